// Starting the firmware updater with a scripted updater (exit code and
// duration from its argument), and the per-user asking preference.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FirmwareUpdate.h"
#include "HALControlCodes.h"
#include "PanelTestSupport.h"
#include "PropPageRegistry.h"
#include "RBScannerQTModule.h"
#include "common/Utilities.h"
#include "platform/clock.h"
#include "platform/security.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "ui_RBScannerQTModuleConfigPanel.h"

namespace {

using panel_test::ScriptedHAL;

const wchar_t* const kHostClass = L"{A2A672EE-F53B-460B-A4E6-9644ADA2062C}";

// The updater where the set-up puts it: the maker's common files folder.
std::filesystem::path InstallUpdater() {
  std::wstring folder;
  EXPECT_TRUE(GetCommonFilesFolder(folder));
  const std::filesystem::path dir(px::WideToUtf8(folder));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(PX_FAKE_FWUPDATER, dir / "ZYNFWUpd", std::filesystem::copy_options::overwrite_existing);
  return dir;
}

// Each run's arguments, one line per run.
std::vector<std::string> Runs(const std::filesystem::path& dir) {
  std::vector<std::string> runs;
  std::ifstream in(dir / "runs.log");
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

class FirmwareUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_test::EnsureApplication();
    px::SetUserKindForTests(px::UserKind::Elevated);
    panel_test::CaptureMessages();
    dir = InstallUpdater();
    std::filesystem::remove(dir / "runs.log");
    hal.Script(ZYNHAL_CC_INFO, {S_OK, info});
    hal.Script(ZYNHAL_CC_GET_SUPPORTED, {S_OK, supported.c_str()});
  }
  void TearDown() override { firmware_update::ForgetRunningUpdaterForTests(); }

  // A module on a scanner whose device path is `path`, its update button
  // enabled by the refresh (the scanner runs an older firmware).
  std::unique_ptr<RBScannerQTModule> Page(const std::wstring& path) {
    panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass},
                                           {L"FriendlyName", L"Quenby Pellix 480n"},
                                           {L"FIRMWARE_UPDATER", L"ZYNFWUpd.exe"},
                                           {L"SymbolicName", path}});
    auto module = std::make_unique<RBScannerQTModule>();
    QString guid = QString::fromWCharArray(kHostClass);
    module->setGuid(guid);
    module->setModule_Instance(&hal);
    module->ScannerForm()->m_btnUpdateFirmware->setVisible(true);
    panel_test::Messages().clear();
    return module;
  }

  std::filesystem::path dir;
  ScriptedHAL hal;
  const wchar_t* info =
      L"<ZYNScanner><FirmwareVersion>1.07</FirmwareVersion><DefaultFirmwareVersion>1.10</DefaultFirmwareVersion>"
      L"</ZYNScanner>";
  std::wstring supported = panel_test::SupportedDocument(1);
};

TEST(CommandLineTest, ArgumentsQuotedAsWindowsProgramsSplitThem) {
  struct Row {
    const wchar_t* argument;
    const wchar_t* quoted;
  } rows[] = {
      {L"\\\\?\\usb#vid_1a2b&pid_0480#QP0042#{6bdd1fc6}", L"\\\\?\\usb#vid_1a2b&pid_0480#QP0042#{6bdd1fc6}"},
      {L"a b", L"\"a b\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"dir\\ end\\", L"\"dir\\ end\\\\\""},
      {L"", L"\"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(px::WideToUtf8(row.argument));
    EXPECT_EQ(QuoteCommandLineArgument(row.argument), row.quoted);
  }
}

// The command line is the file name, a blank and the device path as one
// argument; the exit code decides the button and the one message; every
// run ends with a refresh.
TEST_F(FirmwareUpdateTest, CommandLineExitCodesAndMessages) {
  struct Row {
    const wchar_t* path;
    const char* run;  // what the updater received
    bool enabledAfter;
    const char* message;
    bool lockedRefresh;  // the refresh asks the scanner, under its lock
  } rows[] = {
      {L"\\\\?\\usb#vid_1a2b#QP0042#{x}", "2|ZYNFWUpd.exe|\\\\?\\usb#vid_1a2b#QP0042#{x}", false, "", true},
      {L"", "1|ZYNFWUpd.exe", false, "", true},
      {L"usb#Quenby Pellix exit=1", "2|ZYNFWUpd.exe|usb#Quenby Pellix exit=1", true,
       "Error Occurred|The firmware update failed.", true},
      {L"exit=2 \"q\"", "2|ZYNFWUpd.exe|exit=2 \"q\"", true,
       "Error Occurred|The scanner is in use by another application.", false},
      {L"exit=3", "2|ZYNFWUpd.exe|exit=3", true, "Error Occurred|No connection with device", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(px::WideToUtf8(row.path));
    std::filesystem::remove(dir / "runs.log");
    auto module = Page(row.path);
    EXPECT_TRUE(module->ScannerForm()->m_btnUpdateFirmware->isEnabled());
    hal.calls.clear();
    module->ScannerForm()->m_btnUpdateFirmware->click();
    ASSERT_EQ(Runs(dir).size(), 1u);
    EXPECT_EQ(Runs(dir)[0], row.run);
    // The refresh enables the button again while the versions differ; after
    // a good run only the refresh may.
    EXPECT_EQ(hal.CallsStartingWith("Control 4").size(), 1u);
    // ...under the scanner's lock, so that the driver asks the scanner,
    // unless the updater found the scanner busy or missing.
    std::vector<std::string> refresh;
    for (const std::string& call : hal.calls) {
      if (call.rfind("Lock", 0) == 0 || call == "Unlock" || call.rfind("Control 4", 0) == 0) refresh.push_back(call);
    }
    const std::vector<std::string> expected =
        row.lockedRefresh ? std::vector<std::string>{"Lock 5000", "Control 4", "Unlock"}
                          : std::vector<std::string>{"Control 4"};
    EXPECT_EQ(refresh, expected);
    std::string messages;
    for (const QString& m : panel_test::Messages()) messages += m.toStdString();
    EXPECT_EQ(messages, row.message);
    EXPECT_TRUE(module->ScannerForm()->m_btnUpdateFirmware->isEnabled());
    EXPECT_FALSE(firmware_update::Busy());
  }
  // Once the scanner reports the default version, a good run leaves the
  // button disabled.
  hal.Script(ZYNHAL_CC_INFO,
             {S_OK, L"<ZYNScanner><FirmwareVersion>1.10</FirmwareVersion><DefaultFirmwareVersion>1.10"
                    L"</DefaultFirmwareVersion></ZYNScanner>"});
  auto module = Page(L"exit=0");
  module->ScannerForm()->m_btnUpdateFirmware->setEnabled(true);
  module->ScannerForm()->m_btnUpdateFirmware->click();
  EXPECT_FALSE(module->ScannerForm()->m_btnUpdateFirmware->isEnabled());
  hal.Script(ZYNHAL_CC_INFO, {S_OK, L"<ZYNScanner><FirmwareVersion>1.10</FirmwareVersion></ZYNScanner>"});
  module->ScannerForm()->m_btnUpdateFirmware->setEnabled(true);
  Page(L"exit=1")->ScannerForm()->m_btnUpdateFirmware->click();

  // A scanner the refresh cannot lock is still read (from the driver's
  // copy), and nothing is unlocked that was not locked.
  hal.Script(ZYNHAL_CC_INFO, {S_OK, info});
  hal.lockResult = HAL_E_BUSY;
  hal.calls.clear();
  std::filesystem::remove(dir / "runs.log");
  Page(L"exit=1")->ScannerForm()->m_btnUpdateFirmware->click();
  ASSERT_EQ(Runs(dir).size(), 1u);
  EXPECT_EQ(hal.CallsStartingWith("Lock").size(), 1u);
  EXPECT_EQ(hal.CallsStartingWith("Control 4").size(), 2u);  // the page's first fill and the refresh
  EXPECT_EQ(hal.CallsStartingWith("Unlock").size(), 0u);
}

// Clicks and direct calls during the run start nothing more.
TEST_F(FirmwareUpdateTest, ADoubleClickStartsOneUpdater) {
  auto module = Page(L"ms=300");
  QPushButton* button = module->ScannerForm()->m_btnUpdateFirmware;
  bool disabledDuringRun = false;
  QTimer::singleShot(20, [&] {
    disabledDuringRun = !button->isEnabled();
    button->click();
    module->on_m_btnUpdateFirmware_clicked();
    module->on_m_btnUpdateFirmware_clicked(true);
  });
  button->click();
  EXPECT_TRUE(disabledDuringRun);
  EXPECT_EQ(Runs(dir).size(), 1u);
}

// Past the 300 s the updater is left running, its handle kept: nothing starts
// and the button stays disabled, saying why, until it has ended.
TEST_F(FirmwareUpdateTest, AnUpdaterPastTheTimeOutBlocksTheNextStart) {
  px::SetTimeScale(2000);  // 300 s in 150 ms
  auto module = Page(L"ms=90000000");  // runs on until the test ends it
  QPushButton* button = module->ScannerForm()->m_btnUpdateFirmware;
  button->click();
  EXPECT_EQ(panel_test::Messages().size(), 1u);
  EXPECT_EQ(panel_test::Messages().back(), "Error Occurred|The firmware updater is still running.");
  EXPECT_FALSE(firmware_update::Busy());
  EXPECT_TRUE(firmware_update::UpdaterStillRunning());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), "An update of the scanner's firmware is running.");
  module->GetScannerInfo();
  EXPECT_FALSE(button->isEnabled());
  module->on_m_btnUpdateFirmware_clicked(false);
  auto second = Page(L"exit=0");  // another page of the process
  second->on_m_btnUpdateFirmware_clicked(false);
  // The one updater writes its line once it got going (a slow start may be
  // later than the wait's end).
  for (int i = 0; i < 2000 && Runs(dir).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Runs(dir).size(), 1u);
  firmware_update::ForgetRunningUpdaterForTests();
  px::SetTimeScale(1);
  EXPECT_TRUE(module->GetScannerInfo());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_NE(button->toolTip(), "An update of the scanner's firmware is running.");
}

TEST_F(FirmwareUpdateTest, NoLimitWaitsToTheEnd) {
  const std::wstring updater = px::Utf8ToWide((dir / "ZYNFWUpd").string());
  ProcessRun run;
  EXPECT_EQ(RunProcessAndWait(updater, px::Utf8ToWide(dir.string()), L"\"ms=200 exit=7\"", 0, -1, &run), 7);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.stillRunning, nullptr);
  // A program that is not there answers the system's error.
  EXPECT_NE(RunProcessAndWait(updater + L"-missing", L"", L"", 0, -1, &run), 0);
  // Without a common files entry the path has no folder: nothing starts.
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"FIRMWARE_UPDATER", L"Nowhere.exe"}});
  std::filesystem::remove(dir / "runs.log");
  auto module = Page(L"");
  panel_test::WriteClassSubkey(L"0000", {{L"FIRMWARE_UPDATER", L"Nowhere.exe"}});
  module->ScannerForm()->m_btnUpdateFirmware->click();
  ASSERT_EQ(panel_test::Messages().size(), 1u);
  EXPECT_EQ(panel_test::Messages()[0], "Error Occurred|The firmware updater could not be started.");
  EXPECT_TRUE(module->ScannerForm()->m_btnUpdateFirmware->isEnabled());
}

// The host deletes the page (and lets its own application go) from inside
// the wait: the slot touches nothing of the page afterwards, and the
// application goes only once the slot has returned.
TEST_F(FirmwareUpdateTest, PageDeletedByItsHostDuringTheRun) {
  PropPageRegistry& registry = ThePropPageRegistry();
  RBScannerQTModule* module = Page(L"ms=300").release();
  QPointer<RBScannerQTModule> watch(module);
  bool appDuringRun = false;
  QTimer::singleShot(30, [&] {
    delete module;
    registry.ReleaseOwnApplication();
    appDuringRun = QCoreApplication::instance() != nullptr;
  });
  const bool own = registry.OwnApplication();
  module->ScannerForm()->m_btnUpdateFirmware->click();
  EXPECT_TRUE(watch.isNull());
  EXPECT_TRUE(appDuringRun);
  EXPECT_EQ(QCoreApplication::instance() == nullptr, own);
  EXPECT_FALSE(firmware_update::Busy());
  EXPECT_TRUE(panel_test::Messages().empty());
  panel_test::EnsureApplication();
}

TEST_F(FirmwareUpdateTest, AskingPreferenceByShortenedName) {
  struct Row {
    const wchar_t* friendlyName;
    const wchar_t* keyName;
  } rows[] = {{L"Quenby Pellix 480n #2", L"Quenby Pellix 480n"},
              {L"Quenby Pellix 480n", L"Quenby Pellix 480n"},
              {L"a#b", L"a#b"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(px::WideToUtf8(row.friendlyName));
    panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"FriendlyName", row.friendlyName}});
    RBScannerQTModule module;
    QString guid = QString::fromWCharArray(kHostClass);
    module.setGuid(guid);
    module.setNotAsking(2);
    const std::wstring key = std::wstring(L"Software\\Tolvane\\FWUpdater\\") + row.keyName;
    DWORD value = 0, size = sizeof(value);
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"NotAsking", RRF_RT_REG_DWORD, nullptr, &value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_FALSE(module.getNotAsking());
    module.setNotAsking(0);
    EXPECT_TRUE(module.getNotAsking());
  }
  // The check box after a refresh: 2 unchecks it; 0, 1 and no value check it.
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"FriendlyName", L"Stored #1"}});
  struct Box {
    int stored;  // -1: no value
    Qt::CheckState state;
  } boxes[] = {{-1, Qt::Checked}, {2, Qt::Unchecked}, {0, Qt::Checked}, {1, Qt::Checked}};
  RBScannerQTModule module;
  QString guid = QString::fromWCharArray(kHostClass);
  module.setGuid(guid);
  module.setModule_Instance(&hal);
  for (const Box& box : boxes) {
    SCOPED_TRACE(box.stored);
    if (box.stored >= 0) module.setNotAsking(box.stored);
    module.GetScannerInfo();
    EXPECT_EQ(module.ScannerForm()->m_chkFW->checkState(), box.state);
  }
  module.setModule_Instance(nullptr);
}

// A preference the user's registry does not keep (its folder or database
// refused) is told to the user once, with the reason, not lost silently.
TEST_F(FirmwareUpdateTest, APreferenceThatIsNotKeptIsToldToTheUser) {
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"FriendlyName", L"Quenby Pellix 480n"}});
  RBScannerQTModule module;
  QString guid = QString::fromWCharArray(kHostClass);
  module.setGuid(guid);
  panel_test::Messages().clear();
  px::RegistrySetDeniedForTests(L"HKEY_CURRENT_USER\\Software\\Tolvane\\FWUpdater", KEY_ALL_ACCESS);
  module.setNotAsking(2);
  px::RegistrySetDeniedForTests(L"");
  ASSERT_EQ(panel_test::Messages().size(), 1u);
  EXPECT_TRUE(panel_test::Messages()[0].startsWith("Attention!|Your firmware update setting could not be saved: "))
      << panel_test::Messages()[0].toStdString();
  EXPECT_TRUE(panel_test::Messages()[0].contains("Access denied")) << panel_test::Messages()[0].toStdString();
  EXPECT_TRUE(module.getNotAsking()) << "nothing was kept";
  panel_test::Messages().clear();
  module.setNotAsking(2);
  EXPECT_TRUE(panel_test::Messages().empty());
  EXPECT_FALSE(module.getNotAsking());
}

// Another user of the scanner group on the page, played by a child started
// as the superuser: becomes uid args[0] with the group args[1]; "set <n>"
// stores NotAsking n through the page, then (as "get" alone does) answers 0
// when the page reads back args[2]'s own value ("ask" or "quiet"), 1 when
// not, 2 when the value is not in the user's registry.
PX_TEST_CHILD(AskingPreferenceOfAMember) {
  if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(std::stoul(args.at(1)))) != 0 ||
      setuid(static_cast<uid_t>(std::stoul(args.at(0)))) != 0)
    return 100;
  panel_test::EnsureApplication();
  RBScannerQTModule module;
  QString guid = QString::fromWCharArray(kHostClass);
  module.setGuid(guid);
  const bool quiet = args.at(2) == "set" ? args.at(4) == "quiet" : args.at(3) == "quiet";
  if (args.at(2) == "set") {
    module.setNotAsking(static_cast<int>(std::stoul(args.at(3))));
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Tolvane\\FWUpdater\\Quenby Pellix 480n", L"NotAsking",
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
      return 2;
  }
  return module.getNotAsking() == !quiet ? 0 : 1;
}

// The preference is each user's own: two members of the group and the
// owner of the root each keep theirs for the same scanner.
TEST_F(FirmwareUpdateTest, EveryUserOfTheGroupKeepsItsOwnAskingPreference) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"FriendlyName", L"Quenby Pellix 480n #2"}});
  RBScannerQTModule module;
  QString guid = QString::fromWCharArray(kHostClass);
  module.setGuid(guid);
  module.setNotAsking(0);
  struct stat root {};
  ASSERT_EQ(::stat(px::test::Root().c_str(), &root), 0);
  ::chmod(px::test::Root().c_str(), 0770);
  const std::string group = std::to_string(root.st_gid);
  const std::vector<std::vector<std::string>> steps = {
      {"5001", group, "set", "2", "quiet"}, {"5002", group, "set", "1", "ask"}, {"5001", group, "get", "quiet"},
      {"5002", group, "get", "ask"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step[0] + " " + step[2]);
    EXPECT_EQ(px::test::WaitChild(px::test::StartChild("AskingPreferenceOfAMember", step)), 0)
        << "1: another's preference, 2: not saved";
  }
  EXPECT_TRUE(module.getNotAsking()) << "the owner's own";
}

}  // namespace
