// The panel host on the whole stack: the emulated scanner on this process's
// bus, the host copy installed and started as a service, the framework and
// the in-process scanner object registered.  The page shows what the scanner
// itself reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "emulator/Px480nIdentity.h"
#include "comtest_support.h"
#include "common/DeviceEventNames.h"
#include "common/StackIdentifiers.h"
#include "common/Utilities.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "model/px480n.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "px_test.h"
#include "PanelTestSupport.h"
#include "RBScannerQTModule.h"
#include "StackFixture.h"
#include "ui_RBScannerQTModuleConfigPanel.h"
#include "zyn/ZYNFramework.h"

namespace {

using paneltest::Quoted;
using paneltest::ReadDump;
using paneltest::StackFixture;
using paneltest::WaitUntil;
namespace fs = std::filesystem;

const wchar_t* const kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
constexpr char kSerial[] = "QP480NPANEL01";

class PanelStackTest : public StackFixture {
 protected:
  void SetUp() override { StartStack(PX_PANEL_HOST, kSerial); }

  // The page's labels as the panel host shows them.
  std::map<std::string, std::string> PanelTexts(DWORD* exitCode, const std::wstring& options = L"") {
    const std::string dump = (px::test::Root() / "page.txt").string();
    const std::string png = (px::test::Root() / "panel.png").string();
    *exitCode = px::test::RunCommandLine(Quoted(PX_PANEL_HOST) + options + L" --dump " + Quoted(dump) +
                                         L" --screenshot " + Quoted(png));
    return ReadDump(dump);
  }

  // The firmware updater where the set-up puts it.
  static void InstallUpdater() {
    std::wstring folder;
    ASSERT_TRUE(GetCommonFilesFolder(folder));
    const fs::path dir(px::WideToUtf8(folder));
    fs::create_directories(dir);
    fs::copy_file(ZYNFWUPD, dir / "ZYNFWUpd", fs::copy_options::overwrite_existing);
  }

  // The updater behind a script that notes its process id in `pidFile`
  // before it becomes the updater itself.
  static void InstallUpdaterNotingItsId(const fs::path& pidFile) {
    std::wstring folder;
    ASSERT_TRUE(GetCommonFilesFolder(folder));
    const fs::path dir(px::WideToUtf8(folder));
    fs::create_directories(dir);
    fs::copy_file(ZYNFWUPD, dir / "ZYNFWUpd.real", fs::copy_options::overwrite_existing);
    {
      std::ofstream script(dir / "ZYNFWUpd");
      script << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nexec '" << (dir / "ZYNFWUpd.real").string()
             << "' \"$@\"\n";
    }
    fs::permissions(dir / "ZYNFWUpd", fs::perms::owner_all);
  }

  // The in-process scanner object connected to the host, as the panel host
  // connects it; null when it cannot be.
  static IZYNHAL* ConnectedHost() {
    wchar_t inproc[64] = {}, halClass[64] = {};
    DWORD size = sizeof inproc;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kClassKey, L"INPROC_CLSID", RRF_RT_REG_SZ, nullptr, inproc, &size) !=
        ERROR_SUCCESS)
      return nullptr;
    size = sizeof halClass;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kClassKey, L"HAL_CLSID", RRF_RT_REG_SZ, nullptr, halClass, &size) !=
        ERROR_SUCCESS)
      return nullptr;
    CLSID clsid{};
    IZYNHAL* hal = nullptr;
    if (FAILED(CLSIDFromString(inproc, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNHAL, reinterpret_cast<void**>(&hal))))
      return nullptr;
    BSTR document = SysAllocString((std::wstring(L"<HAL_CLSID>") + halClass + L"</HAL_CLSID>").c_str());
    BSTR out = nullptr;
    VARIANT in, bufOut;
    VariantInit(&in);
    VariantInit(&bufOut);
    const HRESULT hr = hal->Control(14, document, &out, &in, &bufOut);
    SysFreeString(document);
    SysFreeString(out);
    if (hr != S_OK) {
      hal->Release();
      return nullptr;
    }
    return hal;
  }

  // The scanner unplugged and plugged in again: the next panel finds it
  // and shows its old firmware.
  void ExpectTheOldFirmwareAfterPowerComesBack() {
    UnplugScanner();
    PlugScanner(kSerial);
    DWORD exitCode = 0;
    std::map<std::string, std::string> texts;
    ASSERT_TRUE(WaitUntil([&] {
      texts = PanelTexts(&exitCode);
      return exitCode == 0 && texts["m_lblScnrCfgSerNumVal"] == kSerial;
    }));
    EXPECT_EQ(texts["m_lblScnrCfgFwVersionVal"], px::emu::kFirmwareRevision);
  }

};

// The host killed while the scanner holds its answer to the page's change
// (the counter reset's NVRAM record, the sleep time's settings): the
// scanner took the change, and the page says once that the host went away
// during it and that the scanner may have taken it, not that there is no
// connection.
TEST_F(PanelStackTest, AChangeTheHostDiedInIsToldOnce) {
  StartHostService();
  panel_test::EnsureApplication();
  px::SetUserKindForTests(px::UserKind::Elevated);  // every button enabled
  panel_test::CaptureMessages();
  const auto hostProcess = [&] {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed);
    return st;
  };
  struct Row {
    const char* name;
    std::function<QPushButton*(Ui::RBScannerQTModuleConfigPanel*)> change;
    std::function<bool()> taken;  // the scanner has the change
  };
  const Row rows[] = {
      {"the pad counter's reset",
       [](Ui::RBScannerQTModuleConfigPanel* ui) { return ui->m_btnScnrCfgPadCtReset; },
       [&] { return m_device->Counter(px::emu::Counter::kPad) == 0; }},
      {"the sleep time",
       [](Ui::RBScannerQTModuleConfigPanel* ui) {
         ui->m_spnScnrCfgPwrSave->setValue(34);
         return ui->m_btnScnrCfgTimeoutSet;
       },
       [&] { return m_device->PowerSavingMinutes() == 34; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(WaitUntil([&] { return hostProcess().dwCurrentState == SERVICE_RUNNING; }));
    // The service manager starts the killed host again.
    ASSERT_TRUE(HostHasTheScanner());
    IZYNHAL* hal = ConnectedHost();
    ASSERT_NE(hal, nullptr);
    RBScannerQTModule module;
    module.setModule_Instance(hal);
    hal->Release();
    Ui::RBScannerQTModuleConfigPanel* ui = module.ScannerForm();
    ASSERT_EQ(ui->m_lblScnrCfgSerNumVal->text().toStdString(), kSerial);
    QPushButton* button = row.change(ui);
    ASSERT_TRUE(button->isEnabled());

    // The scanner takes the change and keeps its answer back; the host dies
    // meanwhile.
    px::emu::Fault hold;
    hold.kind = px::emu::Fault::Kind::kHold;
    hold.opcode = 0xAA;
    m_device->ArmFault(hold);
    const pid_t host = static_cast<pid_t>(hostProcess().dwProcessId);
    ASSERT_GT(host, 0);
    HANDLE process = px::OpenServiceProcess(m_service, SYNCHRONIZE);
    ASSERT_NE(process, nullptr);
    std::thread killer([&] {
      if (WaitUntil([&] { return m_device->HeldAnswers() == 1; })) kill(host, SIGKILL);
      WaitForSingleObject(process, 60000);
      m_device->ReleaseHeldAnswers();
    });
    panel_test::Messages().clear();
    button->click();
    killer.join();
    CloseHandle(process);
    m_device->ClearFaults();
    EXPECT_TRUE(row.taken());
    ASSERT_EQ(panel_test::Messages().size(), 1u);
    EXPECT_EQ(panel_test::Messages()[0].toStdString(),
              "Error Occurred|The scanner host went away during the change. The scanner may have taken it; open the "
              "panel again to see.");
  }
}

TEST_F(PanelStackTest, ShowsTheScannersSerialNumberFirmwareAndCounters) {
  StartHostService();
  wchar_t value[256] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kClassKey, L"CONFIG_UI", RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(value, L"cfgpanel.dll");

  DWORD exitCode = 0;
  std::map<std::string, std::string> texts = PanelTexts(&exitCode);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["m_lblScnrCfgSerNumVal"], kSerial);
  EXPECT_NE(texts["m_lblScnrCfgFwVersionVal"], "X.X");
  EXPECT_FALSE(texts["m_lblScnrCfgFwVersionVal"].empty());
  EXPECT_EQ(texts["m_lblScnrCfgPadCtVal"], std::to_string(m_device->Counter(px::emu::Counter::kPad)));
  EXPECT_EQ(texts["m_lblScnrCfgRollerCtVal"], std::to_string(m_device->Counter(px::emu::Counter::kRoller)));
  EXPECT_EQ(texts["m_lblScnrCfgScanHistorySimplexVal"],
            std::to_string(m_device->Counter(px::emu::Counter::kAdfSimplex)));
  EXPECT_EQ(texts["m_lblScnrCfgJamCtVal"], std::to_string(m_device->Counter(px::emu::Counter::kJam)));
  EXPECT_GT(fs::file_size(px::test::Root() / "panel.png"), 0u);
  // Kept for a person to look at when asked (scripts/panel-screenshots.sh).
  if (const char* folder = std::getenv("PX_PANEL_SCREENSHOTS")) {
    fs::copy_file(px::test::Root() / "panel.png", fs::path(folder) / "panel-host.png",
                  fs::copy_options::overwrite_existing);
  }
}

// Installed as the stack's set-up installs it, the host's lldcore and the
// data source the class key's TWAIN_64_PATH names carry their versions, and
// the page shows them.
TEST_F(PanelStackTest, ShowsTheDriversVersions) {
  StartHostService(kSetUpScript);
  wchar_t dataSource[1024] = {};
  DWORD size = sizeof dataSource;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kClassKey, L"TWAIN_64_PATH", RRF_RT_REG_SZ, nullptr, dataSource, &size),
            ERROR_SUCCESS);
  const fs::path lld = px::test::Root() / "Program Files" / "Tolvane" / "PX480n" / "liblldcore.so";
  const std::string lldVersion = px::WideToUtf8(GetFileVersionString(px::Utf8ToWide(lld.string()).c_str()));
  const std::string dsVersion = px::WideToUtf8(GetFileVersionString(dataSource));
  for (const std::string& version : {lldVersion, dsVersion}) EXPECT_NE(version, "X, X, X, X");

  DWORD exitCode = 0;
  std::map<std::string, std::string> texts = PanelTexts(&exitCode);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["m_lblScnrCfgDrvVersionVal"], lldVersion);
  EXPECT_EQ(texts["m_lblScnrCfgTwainVersionVal"], dsVersion);
}

TEST_F(PanelStackTest, WithoutTheHostTheScannerCannotBeOpened) {
  // The class key has no host yet: the panel host finds no scanner.
  DWORD exitCode = 0;
  PanelTexts(&exitCode);
  EXPECT_EQ(exitCode, 1u);
}

// The page's update writes the default firmware through the real updater;
// the page that ran it shows it on its refresh, and so does the next one.
TEST_F(PanelStackTest, FirmwareUpdateFromThePage) {
  StartHostService();
  InstallUpdater();
  DWORD exitCode = 0;
  std::map<std::string, std::string> texts = PanelTexts(&exitCode);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["m_lblScnrCfgFwVersionVal"], px::emu::kFirmwareRevision);
  texts = PanelTexts(&exitCode, L" --update-firmware");
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts.count("message"), 0u) << texts["message"];
  EXPECT_EQ(m_device->FlashPartsAccepted(), 1u);
  EXPECT_EQ(texts["m_lblScnrCfgFwVersionVal"], PX_FIRMWARE_REVISION);
  EXPECT_EQ(texts["m_lblScnrCfgSerNumVal"], kSerial);
  texts = PanelTexts(&exitCode);
  EXPECT_EQ(texts["m_lblScnrCfgFwVersionVal"], PX_FIRMWARE_REVISION);
}

// A client of the host holds the scanner, as it does through a scan: the
// page's update sends the scanner nothing and the panel says the scanner is
// in use; once the client lets go, the same update goes through.
TEST_F(PanelStackTest, AnUpdateWhileAHostClientHoldsTheScannerIsRefused) {
  StartHostService();
  InstallUpdater();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IZYNHAL* client = nullptr;
  ASSERT_EQ(CoCreateInstance(pxids::kHostClasses[0], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL,
                             reinterpret_cast<void**>(&client)),
            S_OK);
  auto control = [&](LONG code, DWORD value) {
    CComVariant in(static_cast<ULONG>(value));
    CComVariant out;
    BSTR text = nullptr;
    const HRESULT hr = client->Control(code, nullptr, &text, &in, &out);
    SysFreeString(text);
    return hr;
  };
  constexpr LONG kConnect = 14, kSetProcessId = 35;
  ASSERT_EQ(control(kConnect, 0), S_OK);
  ASSERT_EQ(control(kSetProcessId, GetCurrentProcessId()), S_OK);
  LONG status = 0;
  ASSERT_EQ(client->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 10000), S_OK);

  // The updater's wait for the scanner (10 s at its open) in a tenth of the
  // time: the panel and its updater run the faster clock, the host and the
  // emulated scanner keep the real one.
  setenv(px::kTimeScaleEnvVar, "10", 1);
  DWORD exitCode = 0;
  std::map<std::string, std::string> texts = PanelTexts(&exitCode, L" --update-firmware");
  unsetenv(px::kTimeScaleEnvVar);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["message"], "The scanner is in use by another application.");
  EXPECT_EQ(texts["m_lblScnrCfgFwVersionVal"], px::emu::kFirmwareRevision);
  EXPECT_EQ(texts["m_lblScnrCfgSerNumVal"], kSerial);
  for (const px::emu::CommandRecord& record : m_device->CommandLog()) EXPECT_NE(record.dataType, 0x86);
  EXPECT_EQ(m_device->FlashPartsAccepted(), 0u);

  ASSERT_EQ(client->UnlockScanner(&status), S_OK);
  texts = PanelTexts(&exitCode, L" --update-firmware");
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts.count("message"), 0u) << texts["message"];
  EXPECT_EQ(texts["m_lblScnrCfgFwVersionVal"], PX_FIRMWARE_REVISION);
  EXPECT_EQ(m_device->FlashPartsAccepted(), 1u);
  client->Release();
  CoUninitialize();
}

// A write stopped between the part and its record, and a scanner gone
// mid-part: the panel reports the failed run, the scanner keeps its old
// firmware and still answers.
TEST_F(PanelStackTest, AFailedUpdateIsReportedAndTheOldFirmwareRuns) {
  StartHostService();
  InstallUpdater();
  constexpr int kOpSend = 0xAA;
  constexpr int kTypeFlash = 0x86;
  px::emu::Fault record = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, kOpSend, kTypeFlash, 2);
  record.sense = *px::emu::SenseByName("invalid");
  m_device->ArmFault(record);
  DWORD exitCode = 0;
  std::map<std::string, std::string> texts = PanelTexts(&exitCode, L" --update-firmware");
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["message"], "The firmware update failed.");
  EXPECT_EQ(texts["m_lblScnrCfgFwVersionVal"], px::emu::kFirmwareRevision);
  EXPECT_EQ(texts["m_lblScnrCfgSerNumVal"], kSerial);

  // The scanner gone 100 bytes into the part: plugged in again, it runs its
  // old firmware and answers the next panel.
  px::emu::Fault gone = px::emu::Fault::On(px::emu::Fault::Kind::kVanish, kOpSend, kTypeFlash, 1);
  gone.bytes = 100;
  m_device->ArmFault(gone);
  texts = PanelTexts(&exitCode, L" --update-firmware");
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["message"], "The firmware update failed.");
  ExpectTheOldFirmwareAfterPowerComesBack();
  EXPECT_EQ(m_device->FlashPartsAccepted(), 0u);
}

// The updater killed after the part, while the scanner waits for the
// record: the panel reports the failed run; the scanner, once its power came
// back, runs its old firmware and answers the next panel.
TEST_F(PanelStackTest, TheUpdaterKilledBetweenPartAndRecord) {
  StartHostService();
  const fs::path pidFile = px::test::Root() / "updater.pid";
  InstallUpdaterNotingItsId(pidFile);
  constexpr int kOpSend = 0xAA;
  constexpr int kTypeFlash = 0x86;
  m_device->ArmFault(px::emu::Fault::On(px::emu::Fault::Kind::kNoAnswer, kOpSend, kTypeFlash, 2));
  DWORD exitCode = 0;
  std::map<std::string, std::string> texts;
  std::thread panel([&] { texts = PanelTexts(&exitCode, L" --update-firmware"); });
  auto partArrived = [&] {
    for (const px::emu::CommandRecord& record : m_device->CommandLog()) {
      if (record.dataType == kTypeFlash && record.length > 10) return true;
    }
    return false;
  };
  DWORD pid = 0;
  const bool arrived = WaitUntil([&] {
    std::ifstream in(pidFile);
    return partArrived() && (in >> pid) && pid != 0;
  });
  if (arrived) {
    HANDLE updater = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    EXPECT_NE(updater, nullptr);
    if (updater) {
      EXPECT_TRUE(TerminateProcess(updater, 9));
      CloseHandle(updater);
    }
  }
  panel.join();
  ASSERT_TRUE(arrived);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(texts["message"], "The firmware update failed.");
  EXPECT_EQ(m_device->FlashPartsAccepted(), 0u);

  // The held record ends with the scanner's power.
  ExpectTheOldFirmwareAfterPowerComesBack();
}

}  // namespace
