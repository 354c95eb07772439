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

#include "HalClient.h"
#include "comtest_support.h"
#include "common/DeviceEventNames.h"
#include "common/StackIdentifiers.h"
#include "common/Utilities.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winsvc.h"
#include "px_test.h"
#include "StackFixture.h"

namespace {

using paneltest::Quoted;
using paneltest::ReadDump;
using paneltest::StackFixture;
using paneltest::WaitUntil;
namespace fs = std::filesystem;

constexpr char kSerial[] = "QP480NSHEET01";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class SheetStackTest : public StackFixture {
 protected:
  void SetUp() override { StartSheetStack(kCopyAlone); }
  // The stack with the host installed so; the model's HWProps.ini folder is
  // the installer's, which a lone copy of the host does not make.
  void StartSheetStack(Install install) {
    px::SetUserKindForTests(px::UserKind::Elevated);
    StartStack(PX_PROPERTIES, kSerial);
    if (HasFatalFailure()) return;
    StartHostService(install);
    std::wstring folder;
    ASSERT_TRUE(GetProgramFilesX86Folder(L"PX480n", folder));
    m_ini = fs::path(px::WideToUtf8(folder)) / "HWProps.ini";
    if (install == kCopyAlone) fs::create_directories(m_ini.parent_path());
  }

  // Runs the sheet with these options and a dump; its "name: value" lines.
  std::map<std::string, std::string> Sheet(const std::wstring& options, DWORD* exitCode) {
    const fs::path dump = px::test::Root() / "sheet.txt";
    fs::remove(dump);
    *exitCode = px::test::RunCommandLine(Quoted(PX_PROPERTIES) + L" --dump " + Quoted(dump) + options);
    return ReadDump(dump);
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

// The sheet's own buttons speak the user's language, as the pages do, and
// opening the window says nothing on standard error.
TEST_F(SheetStackTest, ButtonsInTheUsersLanguageAndNoWarnings) {
  struct Row {
    const char* locale;
    const char* page0;
    const char* ok;
    const char* cancel;
    const char* apply;
    const char* help;
  } rows[] = {{"en_US", "Device settings", "OK", "Cancel", "&Apply", "Help"},
              {"de_DE", "Geräteeinstellungen", "OK", "Abbrechen", "Ü&bernehmen", "Hilfe"},
              {"ru_RU", "Параметры устройства", "ОК", "Отмена", "&Применить", "Справка"},
              {"zh_TW", nullptr, "確定", "取消", "套用(&A)", "說明"}};
  // The run-time folder a desktop session gives its programs (Qt says
  // when a shell without one starts it).  Under the leak checker, its
  // count of the suppressions it used is not the window's to say.
  const fs::path runtime = px::test::Root() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    const fs::path dump = px::test::Root() / "sheet.txt", err = px::test::Root() / "sheet.err",
                   script = px::test::Root() / "sheet.sh";
    fs::remove(dump);
    std::ofstream(script) << "exec env -u LC_ALL -u LC_MESSAGES LANG=" << row.locale
                          << ".UTF-8 LSAN_OPTIONS=\"${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0\" "
                          << "XDG_RUNTIME_DIR='" << runtime.string() << "' '" << PX_PROPERTIES << "' --dump '"
                          << dump.string() << "' --cancel 2>'" << err.string() << "'\n";
    ASSERT_EQ(px::test::RunCommandLine(L"/bin/bash " + Quoted(script)), 0u) << ReadFile(err);
    std::map<std::string, std::string> texts = ReadDump(dump);
    if (row.page0) {
      EXPECT_EQ(texts["page 0"], row.page0);
    }
    EXPECT_EQ(texts["button 0"], row.ok);
    EXPECT_EQ(texts["button 1"], row.cancel);
    EXPECT_EQ(texts["button 2"], row.apply);
    EXPECT_EQ(texts["button 3"], row.help);
    EXPECT_EQ(ReadFile(err), "");
  }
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

// The stack as the set-up installs it, the model's folder made by the
// installer's script and not by the test: OK writes the driver options
// into HWProps.ini there, where a missing folder had the page say they
// could not be saved and the window wait in that message.
class SheetAsInstalledTest : public SheetStackTest {
 protected:
  void SetUp() override { StartSheetStack(kSetUpScript); }
};

TEST_F(SheetAsInstalledTest, OkWritesTheDriverOptionsIntoTheInstalledFolder) {
  ASSERT_FALSE(fs::exists(m_ini));
  const fs::path dump = px::test::Root() / "sheet.txt";
  // A window waiting in a message ends at the watchdog instead.
  const DWORD exitCode = px::test::RunCommandLine(L"/usr/bin/timeout 60 " + Quoted(PX_PROPERTIES) + L" --dump " +
                                                  Quoted(dump) + L" --apply --ok");
  ASSERT_EQ(exitCode, 0u);
  std::map<std::string, std::string> texts = ReadDump(dump);
  EXPECT_EQ(texts["created 1"], "1");
  const std::string ini = ReadFile(m_ini);
  EXPECT_NE(ini.find("[TWAIN]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("DriversProfile="), std::string::npos) << ini;
}

// The properties opened while an application scans through the host: the
// host answers the panel's connect "in use" (170), and the window says so in
// the words the panel uses, not that the panel made no page.  Once the scan
// has ended the same window opens.
TEST_F(SheetStackTest, PropertiesDuringAScanSayTheScannerIsInUse) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    pxscan::HalClient client;
    ASSERT_EQ(client.Create(pxids::kInProcClass), S_OK);
    std::vector<std::wstring> hosts;
    ASSERT_EQ(client.ListHosts(&hosts), S_OK);
    ASSERT_FALSE(hosts.empty());
    ASSERT_EQ(client.Connect(hosts.front()), S_OK);
    ASSERT_EQ(client.Lock(10000), S_OK);
    std::wstring settings;
    ASSERT_EQ(client.Control(7, nullptr, &settings), S_OK);
    pxscan::HalJob job(client);
    ASSERT_EQ(job.Allocate(64 * 1024, 1), S_OK);
    ASSERT_EQ(job.Configure(settings), S_OK);
    // One block of the first page: the scan is in progress.
    const pxscan::HalJob::Step step = job.Produce();
    ASSERT_EQ(step.hr, S_OK) << step.error;
    ASSERT_NE(step.boundary, 6);

    const fs::path err = px::test::Root() / "sheet.err", script = px::test::Root() / "sheet.sh";
    std::ofstream(script) << "exec '" << PX_PROPERTIES << "' --apply --ok 2>'" << err.string() << "'\n";
    const DWORD exitCode = px::test::RunCommandLine(L"/bin/bash " + Quoted(script));
    EXPECT_NE(exitCode, 0u);
    const std::string said = ReadFile(err);
    EXPECT_NE(said.find("the scanner is in use by another application"), std::string::npos) << said;
    EXPECT_EQ(said.find("made no page"), std::string::npos) << said;
    job.DropPage();
    client.Control(11, nullptr, nullptr);  // the scan cancelled; the lock goes with the client
  }
  CoUninitialize();
  DWORD exitCode = 99;
  std::map<std::string, std::string> texts = Sheet(L" --cancel", &exitCode);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["created 0"], "1");
}

}  // namespace
