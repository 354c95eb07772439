// The PX480n's identity, which the drivers (lldcore, the classic driver)
// and the emulated scanner share so that a scanner found on the bus is
// always the one the drivers look for: its USB numbers, the names the
// scanner and its installation report, and the device interface path the
// image class enumeration hands out for it.  Header only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/usbids.h"

namespace px::model {

// USB identity.  Ours to choose: the scanner speaks a vendor protocol, no
// class driver binds these numbers.
inline constexpr uint16_t kVendorId = 0x2CA7;
inline constexpr uint16_t kProductId = 0x480E;

// Names as the scanner and the installation report them.
inline constexpr const char* kVendorName = "Quenby Incorporated";
inline constexpr const char* kProductName = "Quenby Pellix 480n";
inline constexpr const char* kModelName = "PX480n";
inline constexpr const wchar_t* kFriendlyName = L"Quenby Pellix 480n";
inline constexpr const wchar_t* kModelNameW = L"PX480n";

// What the device's installation writes beside it: the driver's provider
// and its TWAIN data source, below each of the twain_32 and twain_64
// folders.
inline constexpr const wchar_t* kProviderName = L"Tolvane";
inline constexpr const wchar_t* kDataSourcePath = L"PX480n\\PX480n.ds";

// "\\?\usb#vid_2ca7&pid_480e#<serial>#{6bdd1fc6-...}", all in lower case as
// the enumeration gives it.
inline std::wstring DevicePath(const std::wstring& serial) {
  return px::UsbInterfacePath(kVendorId, kProductId, serial);
}

}  // namespace px::model
