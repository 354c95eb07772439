/*
 * Decision helpers for the service module. They turn registry, device-interface, power and session
 * event data into the names, codes and yes-or-no answers the module acts on, and keep no state
 * between calls.
 */
#include "HALHostService.h"

#include <cstddef>
#include <cwctype>

#include "platform/setupapi.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  // The lengths must match first; then each pair of characters is compared after towupper under
  // the current locale.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

bool NoButtonPollSet() {
  DWORD value = 0, size = sizeof value;
  // RRF_RT_REG_DWORD makes any other value type fail the read, so only a DWORD equal to
  // kNoButtonPoll counts.
  return RegGetValueW(HKEY_LOCAL_MACHINE, L"software\\tolvane\\ZYN", L"NoButtonPoll", RRF_RT_REG_DWORD, nullptr,
                      &value, &size) == ERROR_SUCCESS &&
         value == kNoButtonPoll;
}

std::wstring DeviceEventName(const void* eventData) {
  if (eventData == nullptr) return {};
  const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
  constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  // The size check keeps the name read inside the record: a record shorter than the name's offset
  // is rejected before any name character is touched.
  if (record->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE || record->dbcc_size < kNameOffset ||
      !IsEqualGUID(record->dbcc_classguid, GUID_DEVINTERFACE_IMAGE))
    return {};
  // The name ends at its terminator or at the end of the record.
  const size_t room = (record->dbcc_size - kNameOffset) / sizeof(WCHAR);
  size_t n = 0;
  while (n < room && record->dbcc_name[n] != 0) ++n;
  return std::wstring(record->dbcc_name, n);
}

bool IsOurDevice(const std::wstring& name, const std::wstring& symbolicName, const std::wstring& deviceInstanceId) {
  if (name.empty()) return false;
  // Only the exact spellings USB and usb select the symbolic-name comparison. Any other name,
  // including a mixed-case one, is compared with the device instance id, and an empty id never
  // matches.
  if (name.find(L"USB") != std::wstring::npos || name.find(L"usb") != std::wstring::npos)
    return EqualNoCase(name, symbolicName);
  return !deviceInstanceId.empty() && EqualNoCase(name, deviceInstanceId);
}

DWORD PowerEventCode(DWORD eventType) {
  switch (eventType) {
    case PBT_APMSUSPEND:
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMEAUTOMATIC:
      // Suspend, PBT_APMSUSPEND (4), becomes 0x4004, which is kHalEventSuspend; the two resumes
      // map the same way to kHalEventResumeCritical and kHalEventResumeAutomatic.
      return eventType + 0x4000;
    default:
      return 0;
  }
}

SessionReaction SessionChange(DWORD eventType) {
  switch (eventType) {
    case WTS_CONSOLE_CONNECT:
      return {true, L"WTS_CONSOLE_CONNECT"};
    case WTS_CONSOLE_DISCONNECT:
      return {true, L"WTS_CONSOLE_DISCONNECT"};
    case WTS_REMOTE_CONNECT:
      // Remote connects and disconnects get event-log text but are not passed to the scanners.
      return {false, L"WTS_REMOTE_CONNECT"};
    case WTS_REMOTE_DISCONNECT:
      return {false, L"WTS_REMOTE_DISCONNECT"};
    case WTS_SESSION_LOGON:
      return {true, L"WTS_SESSION_LOGON"};
    case WTS_SESSION_LOGOFF:
      return {true, L"WTS_SESSION_LOGOFF"};
    case WTS_SESSION_LOCK:
      return {true, L"WTS_SESSION_LOCK"};
    case WTS_SESSION_UNLOCK:
      return {true, L"WTS_SESSION_UNLOCK"};
    default:
      return {};
  }
}
