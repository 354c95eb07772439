// The scanner's properties window on the whole stack: the emulated scanner
// on this process's bus, the host copy started as a service, the framework
// and the in-process scanner object registered, the panel's pages made by
// the property sheet program through the panel's page exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "comtest_support.h"
#include "common/DeviceEventNames.h"
#include "common/Utilities.h"
#include "emulator/BusServer.h"
#include "emulator/DeviceDatabase.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winsvc.h"
#include "px_test.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSerial[] = "QP480NSHEET01";

bool WaitUntil(const std::function<bool()>& done) {
  const ULONGLONG until = GetTickCount64() + 60000;
  while (!done()) {
    if (GetTickCount64() > until) return false;
    Sleep(10);
  }
  return true;
}

std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class SheetStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    px::SetUserKindForTests(px::UserKind::Elevated);
    const std::string bin = fs::path(PX_PROPERTIES).parent_path().string();
    setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
    setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
    px::emu::InstallDeviceDatabase(m_bus);
    ASSERT_TRUE(m_bus.Start());
    px::emu::Px480nOptions options;
    options.serial = kSerial;
    m_device = std::make_shared<px::emu::Px480nDevice>(options);
    m_path = px::Utf8ToWide(m_bus.Plug(m_device));
    ASSERT_EQ(px::test::RunRegsvr(Quoted(ZYNFRAMEWORK_MODULE)), 0u);
    ASSERT_EQ(px::test::RunRegsvr(Quoted(HALINPROC_MODULE)), 0u);
    m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_scm, nullptr);
    StartHostService();
    std::wstring folder;
    ASSERT_TRUE(GetProgramFilesX86Folder(L"PX480n", folder));
    m_ini = fs::path(px::WideToUtf8(folder)) / "HWProps.ini";
    fs::create_directories(m_ini.parent_path());
  }
  void TearDown() override {
    if (m_service) {
      SERVICE_STATUS st{};
      ControlService(m_service, SERVICE_CONTROL_STOP, &st);
      WaitUntil([&] { return QueryServiceStatus(m_service, &st) && st.dwCurrentState == SERVICE_STOPPED; });
      CloseServiceHandle(m_service);
    }
    if (m_scm) CloseServiceHandle(m_scm);
    m_bus.Stop();
  }

  void StartHostService() {
    const fs::path folder = px::test::Root() / "Program Files" / "Tolvane" / "PX480n";
    fs::create_directories(folder);
    const fs::path copy = folder / "JW_PX480n_0000_0.exe";
    fs::copy_file(HALHOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
    ASSERT_EQ(px::test::RunCommandLine(Quoted(copy) + L" -Service"), 0u);
    m_service = OpenServiceW(m_scm, L"JW_PX480n_0000_0", SERVICE_ALL_ACCESS);
    ASSERT_NE(m_service, nullptr);
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] {
      HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, DevicePresentEventName(m_path).c_str());
      const bool set = e && WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
      if (e) CloseHandle(e);
      return set;
    }));
  }

  // Runs the sheet with these options and a dump; its "name: value" lines.
  std::map<std::string, std::string> Sheet(const std::wstring& options, DWORD* exitCode) {
    const fs::path dump = px::test::Root() / "sheet.txt";
    fs::remove(dump);
    *exitCode = px::test::RunCommandLine(Quoted(PX_PROPERTIES) + L" --dump " + Quoted(dump) + options);
    std::map<std::string, std::string> texts;
    std::ifstream in(dump);
    for (std::string line; std::getline(in, line);) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) texts[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return texts;
  }

  // Both pages made and filled from the scanner, Apply enabled by the
  // pages' change calls and disabled by the apply, OK writing the file.
  void ExpectFilledAndWritten(std::map<std::string, std::string>& texts) {
    EXPECT_EQ(texts["pages"], "2");
    EXPECT_EQ(texts["page 0"], "Device settings");
    EXPECT_EQ(texts["page 1"], "Driver settings");
    EXPECT_EQ(texts["created 0"], "1");
    EXPECT_EQ(texts["created 1"], "1");
    EXPECT_NE(texts["caption"].find(" Properties"), std::string::npos) << texts["caption"];
    EXPECT_EQ(texts["apply"], "enabled");
    EXPECT_EQ(texts["after apply"], "disabled");
    EXPECT_EQ(texts["m_lblScnrCfgSerNumVal"], kSerial);
    EXPECT_EQ(texts["m_cbxDriversProfile"], "Last used settings");
    EXPECT_EQ(texts["m_chkDriversTWAINTopmost"], "checked");
    const std::string ini = ReadFile(m_ini);
    EXPECT_NE(ini.find("[TWAIN]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("TWAIN_Topmost=1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("DriversProfile=@Last@used@"), std::string::npos) << ini;
  }

  px::emu::BusServer m_bus;
  std::shared_ptr<px::emu::Px480nDevice> m_device;
  std::wstring m_path;
  SC_HANDLE m_scm = nullptr;
  SC_HANDLE m_service = nullptr;
  fs::path m_ini;
};

TEST_F(SheetStackTest, PagesFilledAppliedAndPictured) {
  std::ofstream(m_ini, std::ios::binary) << "[TWAIN]\r\nTWAIN_Topmost=1\r\n";
  const fs::path pictures = px::test::Root() / "sheet";
  DWORD exitCode = 99;
  std::map<std::string, std::string> texts = Sheet(L" --screenshot " + Quoted(pictures) + L" --apply --ok", &exitCode);
  ASSERT_EQ(exitCode, 0u);
  ExpectFilledAndWritten(texts);
  for (const char* name : {"sheet-page0.png", "sheet-page1.png"}) {
    ASSERT_TRUE(fs::exists(pictures / name)) << name;
    EXPECT_GT(fs::file_size(pictures / name), 0u);
    // Kept for a person to look at when asked (scripts/panel-screenshots.sh).
    if (const char* folder = std::getenv("PX_PANEL_SCREENSHOTS")) {
      fs::copy_file(pictures / name, fs::path(folder) / name, fs::copy_options::overwrite_existing);
    }
  }
  // Cancel writes nothing.
  fs::remove(m_ini);
  texts = Sheet(L" --cancel", &exitCode);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["created 1"], "1");
  EXPECT_FALSE(fs::exists(m_ini));
}

// A sheet without Qt: the panel makes its own application for the pages
// and the same pages result.
TEST_F(SheetStackTest, SheetWithoutQt) {
  std::ofstream(m_ini, std::ios::binary) << "[TWAIN]\r\nTWAIN_Topmost=1\r\n";
  DWORD exitCode = 99;
  std::map<std::string, std::string> texts = Sheet(L" --no-qt --apply --ok", &exitCode);
  ASSERT_EQ(exitCode, 0u);
  ExpectFilledAndWritten(texts);
}

}  // namespace
