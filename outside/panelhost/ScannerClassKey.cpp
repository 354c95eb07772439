/*
 * Walks the image class key's subkeys under HKLM in enumeration order, reading each one's host,
 * in-process and panel values and handing them to the caller's test until one passes. A denied or
 * missing class key becomes a sentence in `error`. Host refusals that the person can act on become
 * advice rather than a bare code.
 */
#include "ScannerClassKey.h"

#include "PersonWords.h"
#include "platform/com.h"
#include "platform/textconv.h"
#include "platform/usbids.h"
#include "platform/winreg.h"

namespace {

std::wstring ReadText(HKEY key, const wchar_t* name) {
  wchar_t buffer[512] = {};
  // One wchar_t is held back and the buffer starts zeroed, so the text stays terminated even when
  // the stored value lacks its terminator.
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  // A failed query or a value of another type reads as empty, which callers' tests can treat as
  // absent.
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return L"";
  }
  return buffer;
}

}  // namespace

bool FindScannerClassKey(const std::wstring& subkey, const std::function<bool(const ScannerClassKey&)>& usable,
                         ScannerClassKey& found, std::wstring& error) {
  HKEY classKey = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, px::kImageClassKey, 0, KEY_READ, &classKey);
  // Access denied is told apart from a missing key, because only the first is fixed by
  // permissions.
  if (opened == ERROR_ACCESS_DENIED) {
    error = px::Utf8ToWide(pxscan::RegistryDeniedWords("the scanner", px::RegistryFailure()));
    return false;
  }
  if (opened != ERROR_SUCCESS) {
    error = L"no scanner is installed (the image class key is missing)";
    return false;
  }
  bool any = false;
  // Ends at the first accepted subkey, or when enumeration stops returning names.
  for (DWORD i = 0; !any; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(classKey, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // A named subkey must match exactly; every other one is skipped.
    if (!subkey.empty() && subkey != name) continue;
    HKEY key = nullptr;
    // A subkey this user cannot open is skipped rather than ending the search.
    if (RegOpenKeyExW(classKey, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    ScannerClassKey values;
    values.path = std::wstring(px::kImageClassKey) + L"\\" + name;
    values.halClsid = ReadText(key, L"HAL_CLSID");
    values.inprocClsid = ReadText(key, L"INPROC_CLSID");
    values.configUi = ReadText(key, L"CONFIG_UI");
    RegCloseKey(key);
    if (usable(values)) {
      found = values;
      any = true;
    }
  }
  RegCloseKey(classKey);
  return any;
}

std::wstring ScannerOpenFailure(long hr, const std::wstring& again, const std::wstring& fallback) {
  if (static_cast<HRESULT>(hr) == pxscan::kHostNotConnected)
    return px::Utf8ToWide(pxscan::kNotConnectedWords) + L", then open " + again + L" again";
  if (static_cast<HRESULT>(hr) == pxscan::kHostNotAService)
    return px::Utf8ToWide(pxscan::kNotAServiceWords) + L", then open " + again + L" again";
  return fallback + px::HResultText(static_cast<HRESULT>(hr));
}
