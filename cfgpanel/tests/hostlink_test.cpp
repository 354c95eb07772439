// The host link: the module's reference to the scanner object, the traced
// Control wrapper, the image class key and the actions without a host.
#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

#include "PanelTestSupport.h"
#include "RBScannerQTModule.h"
#include "platform/security.h"
#include "platform/winreg.h"
#include "ui_RBScannerQTModuleConfigPanel.h"

namespace {

using panel_test::ScriptedHAL;

// The scripted host keeps one reference of its own, so 2 means the module holds exactly one. Each
// setModule_Instance with a host and each notifyChanged reads the scanner again, starting with
// Control 4.
TEST(HostLinkTest, ModuleInstanceTakesOneReferenceAndRefreshes) {
  panel_test::EnsureApplication();
  px::SetUserKindForTests(px::UserKind::Elevated);  // every button enabled
  panel_test::CaptureMessages();
  ScriptedHAL hal;
  const std::wstring info = panel_test::InfoDocument(L"QP480N0000042", L"1.07", 1234, 56);
  const std::wstring supported = panel_test::SupportedDocument(2);
  // Code 4 answers with the info document and code 6 with the supported-settings document. The
  // labels checked below are read from these answers: serial, firmware, pad count 1234 and roller
  // count 56 come from the InfoDocument arguments.
  hal.Script(4, {S_OK, info.c_str()});
  hal.Script(6, {S_OK, supported.c_str()});
  {
    RBScannerQTModule module;
    module.setModule_Instance(&hal);
    EXPECT_EQ(hal.refs, 2);
    // Setting the same object a second time must leave the count at 2. The module either gives
    // back its earlier reference or adds none, so it never holds two.
    module.setModule_Instance(&hal);
    EXPECT_EQ(hal.refs, 2);
    // Two sets so far, and each one refreshed once. notifyChanged below adds the third read.
    EXPECT_EQ(hal.CallsStartingWith("Control 4").size(), 2u);  // refreshed each time
    module.notifyChanged();
    EXPECT_EQ(hal.CallsStartingWith("Control 4").size(), 3u);
    Ui::RBScannerQTModuleConfigPanel* ui = module.ScannerForm();
    EXPECT_EQ(ui->m_lblScnrCfgSerNumVal->text(), "QP480N0000042");
    EXPECT_EQ(ui->m_lblScnrCfgFwVersionVal->text(), "1.07");
    EXPECT_EQ(ui->m_lblScnrCfgPadCtVal->text(), "1234");
    EXPECT_EQ(ui->m_lblScnrCfgRollerCtVal->text(), "56");
    // The simplex count 300 is none of the arguments above, so it comes from one of the helper
    // documents.
    EXPECT_EQ(ui->m_lblScnrCfgScanHistorySimplexVal->text(), "300");

    // Without the host object every action says so and nothing is sent.
    module.setModule_Instance(nullptr);
    // Clearing the link gives back the module's reference, which leaves only the host's own.
    EXPECT_EQ(hal.refs, 1);
    // The call list is emptied here so the check after the loop sees only what the nine clicks
    // send.
    hal.calls.clear();
    // All nine host actions must fail the same way. Each click puts up exactly one message,
    // recorded as title and text joined by '|'.
    for (QPushButton* button : {ui->m_btnScnrCfgPadCtReset, ui->m_btnScnrCfgRollerCtReset, ui->m_btnScnrCfgWake,
                                ui->m_btnScnrCfgSleep, ui->m_btnScnrCfgResetDevice, ui->m_btnScnrCfgTimeoutSet,
                                ui->m_btnScnrCfgTimeoutReset, ui->m_btnScnrCfgOffTimeoutSet,
                                ui->m_btnScnrCfgOffTimeoutReset}) {
      SCOPED_TRACE(button->objectName().toStdString());
      // Cleared for each button, so a count of 1 shows one message per click and not a running
      // total.
      panel_test::Messages().clear();
      button->click();
      ASSERT_EQ(panel_test::Messages().size(), 1u);
      EXPECT_EQ(panel_test::Messages()[0], "Error Occurred|No connection with device");
    }
    EXPECT_TRUE(hal.calls.empty());
    // GetScannerInfo also reports failure when there is no host.
    EXPECT_FALSE(module.GetScannerInfo());
    module.setModule_Instance(&hal);
    // Linking again after a null takes a fresh reference.
    EXPECT_EQ(hal.refs, 2);
  }
  // The module's destructor gave back its reference at the end of the block. This is why hal is
  // declared outside the block: it must outlive the module.
  EXPECT_EQ(hal.refs, 1);  // released with the module
}

// A lock answer of 170, the busy code, must stop the click before any Control is sent. Because no
// lock was taken, no Unlock is sent either.
TEST(HostLinkTest, BusyLockShowsInUseAndSendsNothing) {
  panel_test::EnsureApplication();
  px::SetUserKindForTests(px::UserKind::Elevated);
  panel_test::CaptureMessages();
  ScriptedHAL hal;
  RBScannerQTModule module;
  module.setModule_Instance(&hal);
  // The refresh made by setModule_Instance is cleared away, so only the click's calls are counted.
  hal.calls.clear();
  hal.lockResult = 170;
  module.ScannerForm()->m_btnScnrCfgWake->click();
  EXPECT_TRUE(hal.CallsStartingWith("Control").empty());
  EXPECT_TRUE(hal.CallsStartingWith("Unlock").empty());
  ASSERT_EQ(panel_test::Messages().size(), 1u);
  EXPECT_EQ(panel_test::Messages()[0], "Error Occurred|The scanner is in use by another application.");
}

// With no host, SendHALControl returns E_NOINTERFACE at once. With a host, it hands back the
// host's own result and output text unchanged.
TEST(HostLinkTest, SendHALControl) {
  panel_test::EnsureApplication();
  panel_test::LogCapture log;
  ScriptedHAL hal;  // outlives the module, which releases it
  RBScannerQTModule module;
  BSTR out = nullptr;
  EXPECT_EQ(module.SendHALControl(6, nullptr, &out, nullptr, nullptr), E_NOINTERFACE);

  module.setModule_Instance(&hal);
  struct Row {
    const char* name;
    HRESULT answer;
    bool errorLogged;
  } rows[] = {{"success", S_OK, false}, {"failed (12)", 12, false}, {"busy (170)", 170, false},
              {"failure HRESULT", E_FAIL, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.lines.clear();
    hal.Script(7, {row.answer, L"<Scanner/>"});
    // Reset before each call so the non-null check proves that this call filled it.
    out = nullptr;
    EXPECT_EQ(module.SendHALControl(7, L"<In/>", &out, nullptr, nullptr), row.answer);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, L"<Scanner/>");
    // The caller owns the returned BSTR and frees it.
    SysFreeString(out);
    EXPECT_EQ(log.Contains(LogEntryError, L"SendHALControl Exception caught. Error = 0x80004005, Description: E_FAIL"),
              row.errorLogged);
    // The trace's data line prints the pointers at their full width.
    EXPECT_TRUE(log.Contains(LogEntryInfo, L"lControlCode = [0x00000007], strXMLIn=<In/>, pstrXMLOut=[0x"));
    // The null buffer pointers print as sixteen hex digits, the full 64-bit width.
    EXPECT_TRUE(log.Contains(LogEntryInfo, L"pvBufIn=[0x0000000000000000], pvBufOut=[0x0000000000000000]"));
  }
  // Four rows give four calls, each carrying the input text.
  EXPECT_EQ(hal.CallsStartingWith("Control 7 <In/>").size(), 4u);

  // A host that answers a text nobody asked for: logged and freed.
  log.lines.clear();
  hal.Script(4, {S_OK, L"<ZYNScanner/>"});
  // The host returns text, but the caller passed no output pointer. The module therefore frees the
  // text itself and warns with its content; the trace prints a null input as NULL and the null
  // output pointer as zeros.
  EXPECT_EQ(module.SendHALControl(4, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_TRUE(log.Contains(LogEntryWarning, L"SendHALControl losing orphaned XML output: <ZYNScanner/>"));
  EXPECT_TRUE(log.Contains(LogEntryInfo, L"strXMLIn=NULL, pstrXMLOut=[0x0000000000000000]"));
}

// The HAL_CLSID value the class-key lookups below search for.
const wchar_t* const kHostClass = L"{A2A672EE-F53B-460B-A4E6-9644ADA2062C}";

// Subkey 0000 matches but cannot be read, and 0001 does not match. The lookup must carry on to
// 0002 rather than stop or fail at the unreadable match.
TEST(ClassKeyTest, SubkeyThatCannotBeOpenedIsSkipped) {
  panel_test::EnsureApplication();
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"FriendlyName", L"Locked away"}});
  panel_test::WriteClassSubkey(L"0001", {{L"HAL_CLSID", L"{00000000-0000-0000-0000-000000000000}"}});
  panel_test::WriteClassSubkey(L"0002", {{L"HAL_CLSID", kHostClass},
                                         {L"FriendlyName", L"Quenby Pellix 480n #2"},
                                         {L"HAL_MODEL", L"PX480n"}});
  // Denies KEY_READ on subkey 0000 in the test registry. The deny is cleared at the end so later
  // tests can read the key.
  px::RegistrySetDeniedForTests(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kImageClassKey + L"\\0000", KEY_READ);
  RBScannerQTModule module;
  QString guid = QString::fromWCharArray(kHostClass);
  module.setGuid(guid);
  EXPECT_EQ(module.ClassKeyPath(), std::wstring(kImageClassKey) + L"\\0002");
  EXPECT_EQ(module.FriendlyName(), L"Quenby Pellix 480n #2");
  // The window title is the FriendlyName value followed by " Properties".
  EXPECT_EQ(module.WindowTitle(), "Quenby Pellix 480n #2 Properties");
  EXPECT_EQ(module.HalModel(), L"PX480n");
  // The model folder ends with the HAL_MODEL value between slashes.
  EXPECT_TRUE(module.ModelFolder().ends_with(L"/Tolvane/PX480n/"));
  // A value the key does not have reads as an empty string.
  EXPECT_EQ(module.ReadDeviceClassValue(L"Missing"), L"");
  px::RegistrySetDeniedForTests(L"");
}

// Only a non-empty CombineWith marks the device as combined. An empty value counts the same as no
// value.
TEST(ClassKeyTest, CombinedDevice) {
  panel_test::EnsureApplication();
  struct Row {
    const char* name;
    const wchar_t* combineWith;  // null: absent
    bool combined;
  } rows[] = {{"present", L"{11111111-2222-3333-4444-555555555555}", true}, {"empty", L"", false},
              {"absent", nullptr, false}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row's class differs only in a last digit taken from n. It is written to its own subkey
    // 000n, so a row cannot match an earlier row's subkey.
    const std::wstring host = L"{A2A672EE-F53B-460B-A4E6-9644ADA2062" + std::to_wstring(n) + L"}";
    std::vector<std::pair<std::wstring, std::wstring>> values = {{L"HAL_CLSID", host}};
    if (row.combineWith) values.push_back({L"CombineWith", row.combineWith});
    // n goes up only after the subkey name is made, so the subkey and the class share the same
    // digit.
    panel_test::WriteClassSubkey(L"000" + std::to_wstring(n++), values);
    RBScannerQTModule module;
    QString guid = QString::fromStdWString(host);
    module.setGuid(guid);
    EXPECT_EQ(module.IsCombinedDevice(), row.combined);
  }
}

// The subkey holds the same class in lower case. The lookup compares exactly, so nothing is found.
TEST(ClassKeyTest, NoMatchingSubkey) {
  panel_test::EnsureApplication();
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", L"{a2a672ee-f53b-460b-a4e6-9644ada2062c}"}});
  RBScannerQTModule module;
  QString guid = QString::fromWCharArray(kHostClass);  // the comparison is exact
  module.setGuid(guid);
  EXPECT_EQ(module.ClassKeyPath(), L"");
  EXPECT_EQ(module.FriendlyName(), L"");
  // With no match every value reads empty. The title is left with only " Properties", and the
  // model folder ends in "//" around the empty model.
  EXPECT_EQ(module.WindowTitle(), " Properties");
  EXPECT_EQ(module.HalModel(), L"");
  EXPECT_TRUE(module.ModelFolder().ends_with(L"/Tolvane//"));
  EXPECT_FALSE(module.IsCombinedDevice());
}

}  // namespace

namespace {

// The time-out groups follow the scanner's ranges: a power-off minimum of 0
// means "never", shown one below the shortest time-out.
TEST(ScannerPageTest, TimeoutRangesFromTheSupportedSettings) {
  panel_test::EnsureApplication();
  px::SetUserKindForTests(px::UserKind::Elevated);
  // Worked rows: a power-off minimum below 15 is raised to 15 (10 gives 15), and 20 stays 20. A
  // minimum of 0 gives 14 shown as "Never", and a device value of 0 then shows as 14. A device
  // value below the minimum shows at the minimum (5 with minimum 20 shows 20). The sleep box shows
  // "Never" at 0 only when its own minimum is 0.
  struct Row {
    const char* name;
    int sleepMin, offMin, offDevice;
    int sleepLow;
    const char* sleepNever;
    int offLow;
    const char* offNever;
    int offShown;
  } rows[] = {
      {"power-off minimum 0", 1, 0, 0, 1, "", 14, "Never", 14},
      {"power-off minimum 10", 1, 10, 30, 1, "", 15, "", 30},
      {"power-off minimum 20", 1, 20, 5, 1, "", 20, "", 20},
      {"sleep minimum 0", 0, 0, 240, 0, "Never", 14, "Never", 240},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedHAL hal;
    // Only the two minimums vary. The maximums stay at 240 and 4320, which the checks below
    // expect.
    const std::wstring supported =
        L"<Scanner><HardwareSettings><SleepTimeout><Range><Value Minimum=\"" + std::to_wstring(row.sleepMin) +
        L"\" Maximum=\"240\" Step=\"1\" Default=\"15\">15</Value></Range></SleepTimeout><OffTimeout><Range>"
        L"<Value Minimum=\"" + std::to_wstring(row.offMin) +
        L"\" Maximum=\"4320\" Step=\"1\" Default=\"0\">0</Value></Range></OffTimeout></HardwareSettings></Scanner>";
    // The scanner reports a sleep time of 20 in every row, so the sleep box always shows 20.
    const std::wstring info = L"<ZYNScanner><PowerSaveTimeout>20</PowerSaveTimeout><PowerOffTimeout>" +
                              std::to_wstring(row.offDevice) + L"</PowerOffTimeout></ZYNScanner>";
    hal.Script(4, {S_OK, info.c_str()});
    hal.Script(6, {S_OK, supported.c_str()});
    RBScannerQTModule module;
    module.setModule_Instance(&hal);
    Ui::RBScannerQTModuleConfigPanel* ui = module.ScannerForm();
    EXPECT_EQ(ui->m_spnScnrCfgPwrSave->minimum(), row.sleepLow);
    EXPECT_EQ(ui->m_spnScnrCfgPwrSave->maximum(), 240);
    EXPECT_EQ(ui->m_spnScnrCfgPwrSave->specialValueText(), row.sleepNever);
    EXPECT_EQ(ui->m_spnScnrCfgPwrSave->value(), 20);
    EXPECT_EQ(ui->m_spnScnrCfgPwrOff->minimum(), row.offLow);
    EXPECT_EQ(ui->m_spnScnrCfgPwrOff->maximum(), 4320);
    EXPECT_EQ(ui->m_spnScnrCfgPwrOff->specialValueText(), row.offNever);
    EXPECT_EQ(ui->m_spnScnrCfgPwrOff->value(), row.offShown);
    EXPECT_TRUE(ui->m_spnScnrCfgPwrOff->isEnabled());
    // One image source: the duplex row goes.
    EXPECT_TRUE(ui->m_lblScnrCfgScanHistoryDuplexVal->isHidden());
    // Gives back the module's reference before the host and module of this row go out of scope.
    module.setModule_Instance(nullptr);
  }
}

// "Never" written back stores 0; a number is stored as it stands.
TEST(ScannerPageTest, SettingAPowerOffTimeoutWritesTheCurrentSettings) {
  panel_test::EnsureApplication();
  px::SetUserKindForTests(px::UserKind::Elevated);
  panel_test::CaptureMessages();
  ScriptedHAL hal;
  const std::wstring supported = panel_test::SupportedDocument(2);
  const std::wstring info = panel_test::InfoDocument(L"S", L"1.0", 0, 0);
  // Control 7 returns these current settings, and the write is built from them. Their stored
  // power-off value of 60 must be replaced by the value shown.
  const wchar_t current[] =
      L"<Scanner><HardwareSettings><OffTimeout><Range><Value Minimum=\"0\" Maximum=\"4320\" Default=\"0\">60</Value>"
      L"</Range></OffTimeout></HardwareSettings></Scanner>";
  hal.Script(4, {S_OK, info.c_str()});
  hal.Script(6, {S_OK, supported.c_str()});
  hal.Script(7, {S_OK, current});
  RBScannerQTModule module;
  module.setModule_Instance(&hal);
  Ui::RBScannerQTModuleConfigPanel* ui = module.ScannerForm();
  struct Row {
    int shown;
    const char* written;
  } rows[] = {{14, ">0</Value>"}, {90, ">90</Value>"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    hal.calls.clear();
    ui->m_spnScnrCfgPwrOff->setValue(row.shown);
    ui->m_btnScnrCfgOffTimeoutSet->click();
    // Each click must send exactly one write (code 8), and its document carries the new value.
    const std::vector<std::string> sets = hal.CallsStartingWith("Control 8 ");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NE(sets[0].find(row.written), std::string::npos) << sets[0];
    // The Set button is enabled again once the write returns.
    EXPECT_TRUE(ui->m_btnScnrCfgOffTimeoutSet->isEnabled());
  }
  // The host refusing the write as busy says so.
  hal.Script(8, {170, nullptr});
  ui->m_btnScnrCfgOffTimeoutSet->click();
  ASSERT_FALSE(panel_test::Messages().empty());
  // A write refused with 170 ends in the busy message, which is the last one recorded.
  EXPECT_EQ(panel_test::Messages().back(), "Error Occurred|The scanner is in use by another application.");
  module.setModule_Instance(nullptr);
}

}  // namespace
