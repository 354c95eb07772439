// Names Windows gives USB image devices: the image device interface class,
// its class key, the USB hub interface class, and the device interface path,
// device instance identifier and hardware identifier built from a device's
// vendor and product numbers.  The scanner-specific numbers are the model's
// (model/px480n.h); these are the same for every USB image device.
#pragma once

#include <cstdint>
#include <cwchar>
#include <string>

namespace px {

// The image device interface class (usbscan devices).
inline constexpr const wchar_t* kImageClassGuidLower = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
inline constexpr const wchar_t* kImageClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// The USB hub interface class, for the host controller and hub walk.
inline constexpr const wchar_t* kHubClassGuidLower = L"{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// "\\?\usb#vid_2ca7&pid_480e#<instance>#{6bdd1fc6-...}", all in lower case as
// the enumeration gives it.  The instance part is the USB serial number.
inline std::wstring UsbInterfacePath(uint16_t vid, uint16_t pid, const std::wstring& instance) {
  wchar_t head[64];
  std::swprintf(head, 64, L"\\\\?\\usb#vid_%04x&pid_%04x#", vid, pid);
  std::wstring lower = instance;
  for (wchar_t& c : lower)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  return std::wstring(head) + lower + L"#" + kImageClassGuidLower;
}

// "USB\VID_2CA7&PID_480E\<serial>", the device instance identifier.
inline std::wstring UsbDeviceInstanceId(uint16_t vid, uint16_t pid, const std::wstring& serial) {
  wchar_t head[64];
  std::swprintf(head, 64, L"USB\\VID_%04X&PID_%04X\\", vid, pid);
  return std::wstring(head) + serial;
}

// "USB\VID_2CA7&PID_480E&REV_0100", the first hardware identifier.
inline std::wstring UsbHardwareId(uint16_t vid, uint16_t pid, uint16_t rev) {
  wchar_t text[64];
  std::swprintf(text, 64, L"USB\\VID_%04X&PID_%04X&REV_%04X", vid, pid, rev);
  return text;
}

}  // namespace px
