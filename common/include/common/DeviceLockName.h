// The name of the per-scanner lock the classic driver shares with lldcore:
// a named auto-reset event, called the model's prefix ("YTHjl7940BDDBMZ")
// followed by the ASCII letters and digits of the device path, in order.
// The classic driver puts "Global\" in front; lldcore runs inside the host
// service, whose own namespace is the global one, and names it without.
// Both drivers build the name here, so they always meet on one event.
// Header only: the classic driver does not link the common library.
#pragma once

#include <string>
#include <string_view>

// The PX480n's prefix of the lock's name.
inline constexpr wchar_t kDeviceLockPrefix[] = L"YTHjl7940BDDBMZ";

// The ASCII letters and digits of a text, in order; every other character
// is left out.
inline std::wstring AlnumOf(std::wstring_view text) {
  std::wstring out;
  for (wchar_t c : text) {
    if ((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) out += c;
  }
  return out;
}

// The lock's name without a namespace: prefix + the letters and digits of
// the device path.
inline std::wstring DeviceLockName(std::wstring_view prefix, std::wstring_view devicePath) {
  return std::wstring(prefix) + AlnumOf(devicePath);
}
