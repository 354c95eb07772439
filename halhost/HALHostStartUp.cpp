/*
 * Derives a host copy's identity from its program path and fills in the values read from the
 * device's class subkey; HostStartUp prepares the process before doing so.
 */
#include "HALHostStartUp.h"

#include <cwchar>

#include "common/StackIdentifiers.h"
#include "common/Utilities.h"
#include "platform/module.h"
#include "platform/winreg.h"

HRESULT ReadClassKeyString(const std::wstring& classKeyPath, const wchar_t* valueName, std::wstring& out) {
  if (classKeyPath.empty()) return E_FAIL;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKeyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return E_FAIL;
  wchar_t buffer[260] = {};
  DWORD type = 0;
  DWORD bytes = sizeof buffer;
  const LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  // A value longer than the 260-character buffer fails with ERROR_MORE_DATA, and a non-string type
  // fails here as well; in both cases out is left unchanged.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return E_FAIL;
  if (bytes == 0) {
    out.clear();
    return S_OK;
  }
  const DWORD chars = bytes / sizeof(wchar_t);
  // Only data of whole characters that ends in a terminator is accepted, so an unterminated string
  // is refused rather than read past.
  if (bytes % sizeof(wchar_t) != 0 || buffer[chars - 1] != L'\0') return E_FAIL;
  out.assign(buffer, chars - 1);
  return S_OK;
}

int StartUpIdentity(const std::wstring& programPath, HALStartUpIdentity* id) {
  if (programPath.empty() || programPath.size() >= 260) return -1;
  // The file name: after the last folder separator, up to its last '.'.
  const size_t slash = programPath.find_last_of(L"\\/");
  std::wstring file = slash == std::wstring::npos ? programPath : programPath.substr(slash + 1);
  const size_t dot = file.rfind(L'.');
  id->baseName = dot == std::wstring::npos ? file : file.substr(0, dot);

  // Underscores are searched in the whole path, not just in the file name. Example:
  // C:\Dir\JW_A_0003_1.exe gives 0003 as the class-key index and 1 as the instance digit.
  const size_t last = programPath.rfind(L'_');
  if (last == std::wstring::npos || last == 0) return -1;
  const size_t before = programPath.rfind(L'_', last - 1);
  if (before == std::wstring::npos) return -1;
  const std::wstring middle = programPath.substr(before + 1, last - before - 1);
  // A shorter middle part leaves classKeyPath and modulePath empty, but start-up goes on;
  // HasClassKey then finds no key and registration refuses.
  if (middle.size() >= 4) {
    id->classKeyIndex = middle.substr(0, 4);
    id->classKeyPath = std::wstring(kImageClassKey) + id->classKeyIndex;
    id->modulePath = programPath;
  }
  if (last + 1 >= programPath.size()) return -1;
  const wchar_t digit = programPath[last + 1];
  if (digit < L'0' || digit > L'9') return -1;

  id->instance = digit - L'0';
  // The digit selects this copy's host class and AppID, so copies with the same digit share both.
  id->hostClass = pxids::kHostClasses[id->instance];
  id->classIdText = px::GuidToString(id->hostClass);
  id->appIdText = px::GuidToString(pxids::kHostAppIds[id->instance]);
  id->instanceText = std::to_wstring(id->instance);
  id->shortName = L"PX480n";
  id->lldFileName = L"lldcore.dll";
  id->typeLibText = px::GuidToString(pxids::kHostTypeLib);
  id->categoryText = px::GuidToString(pxids::kHostCategory);
  // The results are ignored: a missing or unreadable value leaves its field at its empty default.
  ReadClassKeyString(id->classKeyPath, L"FIRMWARE_UPDATER", id->firmwareUpdater);
  ReadClassKeyString(id->classKeyPath, L"FriendlyName", id->friendlyName);
  ReadClassKeyString(id->classKeyPath, L"SymbolicName", id->symbolicName);
  ReadClassKeyString(id->classKeyPath, L"DeviceInstanceID", id->deviceInstanceId);
  return 0;
}

int HostStartUp(const std::wstring& programPath, HALStartUpIdentity* id) {
  SetModuleInstance(GetModuleHandleW(nullptr));
  SetupCommonFilesPath(L"Tolvane2010");
  return StartUpIdentity(programPath, id);
}
