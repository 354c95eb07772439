// The host program as the tests start it: from the build's folder, with the
// test's console session, and installed as one host class's plain local
// server.  HALHOST_PROGRAM names the built program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/StackIdentifiers.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "zyn/ZYNFramework.h"

namespace hosttest {

// One host control code through a client's object: a VT_UI4 value in, the
// text answered (when asked for) out.
inline HRESULT ControlCode(IZYNHAL* hal, LONG code, DWORD value = 0, const wchar_t* textIn = nullptr,
                           std::wstring* textOut = nullptr) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_UI4;
  in.ulVal = value;
  BSTR text = nullptr;
  BSTR xml = textIn ? SysAllocString(textIn) : nullptr;
  const HRESULT hr = hal->Control(code, xml, &text, &in, &out);
  if (textOut && text) textOut->assign(text, SysStringLen(text));
  SysFreeString(xml);
  SysFreeString(text);
  VariantClear(&out);
  return hr;
}

// The host's processes find the build's libraries and lldcore, run on the
// faster clock (lldcore's open waits up to 10,000 ms for a scanner another
// handle has locked; the host inherits the scale) and see this process's
// session as the console's.
inline void PrepareHostProcesses() {
  px::SetTimeScale(10);
  px::SetActiveConsoleSessionId(px::CurrentSessionId());
  const std::string bin = std::filesystem::path(HALHOST_PROGRAM).parent_path().string();
  setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
  setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
}

// The root's program folder, as an installer makes it (written by the
// root's owner alone, whatever the umask).
inline std::filesystem::path HostFolder() { return px::RootSubfolder("Program Files/Tolvane/PX480n"); }

// Copies the host program into the root's program folder as host class
// `index`'s copy and registers it as that class's local server.  Its AppID
// has no LocalService: activation starts it as a plain local server.
inline ::testing::AssertionResult InstallHostCopy(int index) {
  namespace fs = std::filesystem;
  const fs::path folder = HostFolder();
  const fs::path copy = folder / ("JW_PX480n_0000_" + std::to_string(index));
  fs::copy_file(HALHOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
  const std::wstring key = L"CLSID\\" + px::GuidToString(pxids::kHostClasses[index]) + L"\\LocalServer32";
  const std::wstring command = L"\"" + px::Utf8ToWide(copy.string()) + L"\"";
  if (RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << "cannot register the host copy's class";
  const std::wstring appId = L"AppID\\" + px::GuidToString(pxids::kHostAppIds[index]);
  HKEY appKey = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, appId.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &appKey, nullptr) !=
      ERROR_SUCCESS)
    return ::testing::AssertionFailure() << "cannot create the host copy's AppID";
  RegCloseKey(appKey);
  return ::testing::AssertionSuccess();
}

// The processes of this test's host copies (all, or the one named), found by
// their program's path: tests running beside it have copies of the same
// names in their own roots.
inline std::vector<DWORD> HostCopyProcesses(const std::string& file = {}) {
  namespace fs = std::filesystem;
  const fs::path folder = HostFolder();
  std::vector<DWORD> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", unreadable);
    if (unreadable || exe.parent_path() != folder || (!file.empty() && exe.filename() != file)) continue;
    found.push_back(static_cast<DWORD>(std::stoul(name)));
  }
  return found;
}

// Ends this test's hosts.  A host ends by itself 5 s after its last object
// went, real seconds on the real clock that the test run would wait out: the
// host holds the test's output, and ctest waits for that to close.
inline void EndHostCopies() {
  for (DWORD id : HostCopyProcesses()) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) continue;
    TerminateProcess(process, 9);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
}

}  // namespace hosttest
