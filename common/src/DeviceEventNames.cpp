/*
 * Builds global event names: one from the part of a device path that runs from "VID_" up to the
 * image-class GUID, one from a friendly name.
 */
#include "common/DeviceEventNames.h"

#include "common/Utilities.h"

namespace {

constexpr const wchar_t* kImageClassGuid = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

}  // namespace

std::wstring DevicePresentEventName(const std::wstring& devicePath) {
  std::wstring upper = ToUpperCopy(devicePath);
  size_t begin = upper.find(L"VID_");
  if (begin == std::wstring::npos) return {};
  size_t guid = upper.find(kImageClassGuid, begin);
  // The GUID must come right after a '#' that ends the VID part, so "X#VID_1&PID_2#{GUID}" yields
  // "Global\ZYN_VID_1_PID_2_ON".
  if (guid == std::wstring::npos || guid == begin || upper[guid - 1] != L'#') return {};
  std::wstring part = upper.substr(begin, guid - 1 - begin);
  ReplaceChar(part, L'&', L'_');
  return L"Global\\ZYN_" + part + L"_ON";
}

std::wstring WakeupEventName(const std::wstring& friendlyName) {
  std::wstring name = friendlyName;
  // Only the first '#' is removed.
  if (size_t hash = name.find(L'#'); hash != std::wstring::npos) name.erase(hash, 1);
  return L"Global\\PX480nLLD_WakeupTransaction" + name;
}
