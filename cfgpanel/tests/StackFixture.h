// The panel programs on the whole stack: the emulated scanner on this
// process's bus (the one harness, EmulatedBus.h), the framework and the in-process scanner object
// registered, and the host copy of class key 0000 started as a service.
// Everything on the real clock: a faster one would shorten lldcore's device
// and lock time-outs in the host, the updater and the panels alike, which a
// loaded machine then runs out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "EmulatedBus.h"
#include "comtest_support.h"
#include "common/DeviceEventNames.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winsvc.h"
#include "px_test.h"

namespace paneltest {

namespace fs = std::filesystem;

inline bool WaitUntil(const std::function<bool()>& done) {
  const ULONGLONG until = GetTickCount64() + 60000;
  while (!done()) {
    if (GetTickCount64() > until) return false;
    Sleep(10);
  }
  return true;
}

inline std::wstring Quoted(const fs::path& path) { return L"\"" + px::Utf8ToWide(path.string()) + L"\""; }

// A panel program's "name: value" dump lines.
inline std::map<std::string, std::string> ReadDump(const fs::path& dump) {
  std::map<std::string, std::string> texts;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) texts[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return texts;
}

class StackFixture : public ::testing::Test {
 protected:
  // The scanner with this serial number plugged in and the objects
  // registered; the programs find their modules beside `program`.
  void StartStack(const fs::path& program, const char* serial) {
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    const std::string bin = program.parent_path().string();
    setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
    setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
    ASSERT_TRUE(m_harness.Started());
    PlugScanner(serial);
    ASSERT_EQ(px::test::RunRegsvr(Quoted(ZYNFRAMEWORK_MODULE)), 0u);
    ASSERT_EQ(px::test::RunRegsvr(Quoted(HALINPROC_MODULE)), 0u);
    m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_scm, nullptr);
  }
  void TearDown() override {
    if (m_service) {
      SERVICE_STATUS st{};
      ControlService(m_service, SERVICE_CONTROL_STOP, &st);
      WaitUntil([&] { return QueryServiceStatus(m_service, &st) && st.dwCurrentState == SERVICE_STOPPED; });
      CloseServiceHandle(m_service);
    }
    if (m_scm) CloseServiceHandle(m_scm);
    m_harness.Stop();
  }

  // A new scanner of this serial number on the bus, announced by the host
  // once it sees it (the harness does not: the tests wait for the host).
  void PlugScanner(const char* serial) {
    px::emu::Px480nOptions options;
    options.serial = serial;
    m_scanner = &m_harness.Plug(std::move(options), nullptr, /*announce=*/false);
    m_device = m_scanner->device;
    m_path = m_scanner->widePath;
  }
  // The scanner pulled out: the host sees it leave.
  void UnplugScanner() { m_harness.Unplug(*m_scanner); }

  // Installs the host copy of class key 0000 as a service and starts it.
  // kSetUpScript installs it as the stack's set-up does (with lldcore and
  // the TWAIN data source where the class key names them).
  enum Install { kCopyAlone, kSetUpScript };
  void StartHostService(Install install = kCopyAlone) {
    const fs::path folder = px::test::Root() / "Program Files" / "Tolvane" / "PX480n";
    if (install == kSetUpScript) {
      const fs::path bin = fs::path(HALHOST_PROGRAM).parent_path();
      ASSERT_EQ(px::test::RunCommandLine(L"/bin/bash " + Quoted(PX_INSTALL_HOST_SCRIPT) + L" " + Quoted(bin) +
                                         L" 0000 0"),
                0u);
    } else {
      fs::create_directories(folder);
      const fs::path copy = folder / "JW_PX480n_0000_0.exe";
      fs::copy_file(HALHOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
      ASSERT_EQ(px::test::RunCommandLine(Quoted(copy) + L" -Service"), 0u);
    }
    m_service = OpenServiceW(m_scm, L"JW_PX480n_0000_0", SERVICE_ALL_ACCESS);
    ASSERT_NE(m_service, nullptr);
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr));
    ASSERT_TRUE(HostHasTheScanner());
  }
  // Waits until the host has taken the scanner's arrival (its
  // device-present event is set); false after a minute.
  bool HostHasTheScanner() const {
    return WaitUntil([&] {
      HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, DevicePresentEventName(m_path).c_str());
      const bool set = e && WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
      if (e) CloseHandle(e);
      return set;
    });
  }

  px::emu::testing::EmulatedBus m_harness;
  px::emu::testing::Scanner* m_scanner = nullptr;
  std::shared_ptr<px::emu::Px480nDevice> m_device;
  std::wstring m_path;
  SC_HANDLE m_scm = nullptr;
  SC_HANDLE m_service = nullptr;
};

}  // namespace paneltest
