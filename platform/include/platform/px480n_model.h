// Identity of the PX480n on the USB bus and in the device database: the
// vendor and product identifiers, the device interface path that the image
// class enumeration hands out, and the model's fixed names.  The driver, the
// emulator and the tools all take these from here so that a scanner found on
// the bus is always the one the driver looks for.
#pragma once

#include <cstdint>
#include <cwchar>
#include <string>

namespace px::model {

// USB identity.  Ours to choose: the scanner speaks a vendor protocol, no
// class driver binds these numbers.
inline constexpr uint16_t kVendorId = 0x2CA7;
inline constexpr uint16_t kProductId = 0x480E;
inline constexpr uint16_t kDeviceRelease = 0x0100;  // bcdDevice
inline constexpr uint16_t kLanguageId = 0x0409;      // string descriptors

// Names as the scanner and the installation report them.
inline constexpr const char* kVendorName = "Quenby Incorporated";
inline constexpr const char* kProductName = "Quenby Pellix 480n";
inline constexpr const char* kModelName = "PX480n";
inline constexpr const wchar_t* kFriendlyName = L"Quenby Pellix 480n";
inline constexpr const wchar_t* kModelNameW = L"PX480n";
// Inquiry texts: 8, 16 and 4 characters, blank-padded.
inline constexpr const char* kInquiryVendor = "QUENBY  ";
inline constexpr const char* kInquiryProduct = "PX480n          ";
inline constexpr const char* kFirmwareRevision = "1.00";
// Serial number of a factory-fresh emulated scanner (NVRAM offset 46 and the
// USB serial string descriptor).
inline constexpr const char* kDefaultSerial = "QP480N0000001";

// The image device interface class (usbscan devices).
inline constexpr const wchar_t* kImageClassGuidLower = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
inline constexpr const wchar_t* kImageClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// The USB hub interface class, for the host controller and hub walk.
inline constexpr const wchar_t* kHubClassGuidLower = L"{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// "\\?\usb#vid_2ca7&pid_480e#<instance>#{6bdd1fc6-...}", all in lower case as
// the enumeration gives it.  The instance part is the USB serial number.
inline std::wstring DevicePath(uint16_t vid, uint16_t pid, const std::wstring& instance) {
  wchar_t head[64];
  std::swprintf(head, 64, L"\\\\?\\usb#vid_%04x&pid_%04x#", vid, pid);
  std::wstring lower = instance;
  for (wchar_t& c : lower)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  return std::wstring(head) + lower + L"#" + kImageClassGuidLower;
}
inline std::wstring DevicePath(const std::wstring& serial) {
  return DevicePath(kVendorId, kProductId, serial);
}

// "USB\VID_2CA7&PID_480E\<serial>", the device instance identifier.
inline std::wstring DeviceInstanceId(uint16_t vid, uint16_t pid, const std::wstring& serial) {
  wchar_t head[64];
  std::swprintf(head, 64, L"USB\\VID_%04X&PID_%04X\\", vid, pid);
  return std::wstring(head) + serial;
}

// "USB\VID_2CA7&PID_480E&REV_0100", the first hardware identifier.
inline std::wstring HardwareId(uint16_t vid, uint16_t pid, uint16_t rev) {
  wchar_t text[64];
  std::swprintf(text, 64, L"USB\\VID_%04X&PID_%04X&REV_%04X", vid, pid, rev);
  return text;
}

}  // namespace px::model
