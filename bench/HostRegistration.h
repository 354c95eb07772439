// The host of the host benchmarks, as a client finds it: a copy of the host
// program registered as the first host class, the emulated scanner named in
// its class subkey, and the in-process modules registered.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/StackIdentifiers.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace bench {

inline void SetRegistryString(HKEY hive, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  RegSetKeyValueW(hive, key.c_str(), name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Copies `hostProgram` into `dir` as the first host of the scanner at
// `devicePath` (a plain local server: its AppID has no LocalService) and
// registers `modules` (the framework, then halinproc) with `regsvr`.
// Answers the copy's path.
inline std::filesystem::path RegisterHost(const std::filesystem::path& dir, const std::wstring& devicePath,
                                          const char* hostProgram, const char* regsvr,
                                          std::initializer_list<const char*> modules) {
  SetRegistryString(HKEY_LOCAL_MACHINE,
                    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000",
                    L"SymbolicName", devicePath);
  const std::filesystem::path copy = dir / "JW_PX480n_0000_0";
  std::filesystem::copy_file(hostProgram, copy);
  SetRegistryString(HKEY_CLASSES_ROOT, L"CLSID\\" + px::GuidToString(pxids::kHostClasses[0]) + L"\\LocalServer32",
                    nullptr, L"\"" + px::Utf8ToWide(copy.string()) + L"\"");
  SetRegistryString(HKEY_CLASSES_ROOT, L"AppID\\" + px::GuidToString(pxids::kHostAppIds[0]), nullptr,
                    L"JW_PX480n_0000_0");
  for (const char* module : modules) {
    std::wstring cmd = L"\"" + px::Utf8ToWide(regsvr) + L"\" /s \"" + px::Utf8ToWide(module) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  return copy;
}

}  // namespace bench
