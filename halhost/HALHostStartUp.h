// Who a host copy is: the identity a copy takes from its own file name (the
// class-key index after the second-last underscore, the instance digit
// after the last) and the device class key it names.
#pragma once

#include <string>

#include "platform/guid.h"

struct HALStartUpIdentity {
  int instance = -1;
  CLSID hostClass = GUID_NULL;
  std::wstring classIdText;
  std::wstring appIdText;
  std::wstring instanceText;
  std::wstring classKeyIndex;
  std::wstring classKeyPath;
  std::wstring modulePath;
  std::wstring baseName;  // also the service name
  std::wstring shortName;
  std::wstring lldFileName;
  std::wstring typeLibText;
  std::wstring categoryText;
  std::wstring firmwareUpdater;
  std::wstring friendlyName;
  std::wstring symbolicName;
  std::wstring deviceInstanceId;
};

// The image device class key, to which the class-key index is appended.
inline constexpr wchar_t kImageClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\";

// Fills the identity from the program's full path and reads the class-key
// values; 0, or -1 when the path has fewer than two underscores or no digit
// after the last one.
int StartUpIdentity(const std::wstring& programPath, HALStartUpIdentity* id);

// The process's part of the start-up, then the identity: the common
// library learns the program's instance handle, and the maker's common
// program folder goes in front of PATH once.  As StartUpIdentity answers.
int HostStartUp(const std::wstring& programPath, HALStartUpIdentity* id);

// One REG_SZ (or unexpanded REG_EXPAND_SZ) value of the class subkey under
// HKEY_LOCAL_MACHINE, at most 259 characters and terminated; S_OK, or
// E_FAIL with out unchanged.
HRESULT ReadClassKeyString(const std::wstring& classKeyPath, const wchar_t* valueName, std::wstring& out);
