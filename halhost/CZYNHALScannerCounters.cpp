// The scanner's usage counters, copied from its information document into
// HKLM "Software\Tolvane\PX480n\Info\<serial number>" as REG_DWORD values,
// each written only when it differs from the stored one.
#include <cwctype>

#include "CZYNHALScannerBase.h"
#include "lldcore/LLDControlCodes.h"
#include "platform/winreg.h"

namespace {

// The value names, in the order they are stored.  The information document
// carries seven of them; the others store 0.
constexpr const wchar_t* kCounterNames[] = {
    L"PadScanCount",     L"SeparationRollerScanCount", L"RollerScanCount", L"ADFCount",
    L"ClearRollerScanCount", L"ADFSimplexCount",        L"ADFDuplexCount",  L"ADFMultifeedCount",
    L"ADFJamCount",      L"FlatbedScanCount",
};

// The decimal number a counter's text starts with (0 when none), held at
// the largest DWORD.
DWORD CounterValue(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  ULONGLONG value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<ULONGLONG>(text[i] - L'0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<DWORD>(value);
}

// A serial number that can name one registry key: no separators, no
// control characters.
bool UsableAsKeyName(const std::wstring& serial) {
  for (wchar_t c : serial)
    if (c == L'\\' || c == L'/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

void CZYNHALScannerBase::StoreCountersInRegistry() {
  if (!m_bUpdateCounters || m_pfnControl == nullptr) return;
  BSTR text = nullptr;
  CComBSTR empty(L"");
  const LLDAnswer answer = CallLLD(LLD_CC_INFO, true, empty.m_str, &text, nullptr, 0, nullptr, nullptr);
  const std::wstring document = text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
  SysFreeString(text);
  if (!answer.ok || document.empty()) {
    PXLOG_ERROR(L"StoreCountersInRegistry: no scanner information: \"%s\"", answer.ForLog());
    return;
  }
  // Each counter by its own element, so a name inside another name or
  // inside the serial's text is never taken for it.
  MSXML6StoreSTL store(1);
  if (!store.LoadXml(document.c_str()) || !store.MoveToRoot()) {
    PXLOG_ERROR(L"StoreCountersInRegistry: the scanner information does not parse");
    return;
  }
  DWORD values[std::size(kCounterNames)] = {};
  for (size_t i = 0; i < std::size(kCounterNames); ++i) {
    std::wstring value;
    if (store.GetElementText((std::wstring(L"/ZYNScanner/") + kCounterNames[i]).c_str(), value))
      values[i] = CounterValue(value);
  }
  std::wstring serial;
  store.GetElementText(L"/ZYNScanner/SerialNumber", serial);
  if (serial.empty()) {
    PXLOG_ERROR(L"StoreCountersInRegistry: the scanner reports no serial number; nothing is stored");
    return;
  }
  if (!UsableAsKeyName(serial) || serial.size() > 255) {
    PXLOG_ERROR(L"StoreCountersInRegistry: the serial number cannot name a key; nothing is stored");
    return;
  }

  const std::wstring path = L"Software\\Tolvane\\PX480n\\Info\\" + serial;
  HKEY key = nullptr;
  const LSTATUS created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                          KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) {
    PXLOG_ERROR(L"StoreCountersInRegistry: RegCreateKeyEx failed with %d", static_cast<int>(created));
    return;
  }
  for (size_t i = 0; i < std::size(kCounterNames); ++i) {
    DWORD stored = 0xFFFFFFFFu, type = 0, size = sizeof stored;
    if (RegQueryValueExW(key, kCounterNames[i], nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof stored)
      stored = 0xFFFFFFFFu;
    if (stored == values[i] && type == REG_DWORD) continue;
    RegSetValueExW(key, kCounterNames[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&values[i]), sizeof values[i]);
  }
  RegCloseKey(key);
}
