// Helpers of the COM tests: the registration command and registry checks.
#pragma once

#include <string>

#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace px::test {

inline const std::wstring& ComTestModule() {
  static const std::wstring path = Utf8ToWide(PX_COMTEST_MODULE);
  return path;
}

// Runs a command line and waits for it; answers its exit code (1000 when it
// cannot start).
inline DWORD RunCommandLine(std::wstring cmd) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1000;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1001;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

// Runs the registration command with `args`; answers its exit code.
inline DWORD RunRegsvr(const std::wstring& args) {
  return RunCommandLine(L"\"" + Utf8ToWide(PX_REGSVR) + L"\" /s " + args);
}

inline void SetDefaultValue(HKEY hive, const std::wstring& key, const std::wstring& value) {
  RegSetKeyValueW(hive, key.c_str(), nullptr, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace px::test
