// The scanner page against a scripted scanner object: the locked actions,
// writing and resetting the time-outs, what the scanner refuses.
#include <gtest/gtest.h>

#include <memory>

#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

#include "HALControlCodes.h"
#include "PanelTestSupport.h"
#include "RBScannerQTModule.h"
#include "platform/security.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "ui_RBScannerQTModuleConfigPanel.h"

namespace {

using panel_test::ScriptedHAL;

// Captured messages read as a title and a text joined by '|'. This text is expected when the lock,
// the request or the unlock fails with E_FAIL, when the information request fails after a refused
// write, and when the current settings lack the time-out element.
constexpr const char* kNoConnection = "Error Occurred|No connection with device";
// Expected when the lock answers 170, or when the sleep time-out write answers 170. In the
// locked-action rows a busy lock is followed by no request and no unlock, so the calls read just
// "L".
constexpr const char* kInUse = "Error Occurred|The scanner is in use by another application.";
// The host's bounds on this user's applications.
constexpr const char* kShareUsedUp =
    "Error Occurred|This user's share of the scanner host is used up. Close other scanning applications of this "
    "user and try again.";
// Two different request failures in the table end in this same text: the lamp request answering
// 0x800706BB and the pad reset answering 0x80070004.
constexpr const char* kTooManyConnections =
    "Error Occurred|The scanner host holds too many connections. Try again when other applications have finished.";
// Expected when the request answers 12. The locked-action rows show that after a refusal the page
// still unlocks and, for the counter and device resets, still refreshes.
constexpr const char* kRefused = "Error Occurred|The scanner did not accept the request.";
// A change the host died in (HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)),
// and what its proxy answers after.
constexpr HRESULT kHostDiedInCall = static_cast<HRESULT>(0x800706BAu);
// Scripted as the unlock answer in the rows where the host died. Those rows expect no "Unlock"
// call at all, so this value only matters if the page wrongly goes on to ask the dead host.
constexpr HRESULT kHostGone = static_cast<HRESULT>(0x80010108u);
// Replaces kNoConnection whenever a request or write answers kHostDiedInCall. The rows expect it
// as the only message, with no refresh and no unlock after it.
constexpr const char* kHostWentAway =
    "Error Occurred|The scanner host went away during the change. The scanner may have taken it; open the panel "
    "again to see.";

// Each test gets a fresh module bound to a ScriptedHAL that already answers the information and
// supported-settings requests. The call log and captured messages are wiped after construction, so
// a test sees only what its own clicks or refreshes cause.
class ScannerPageActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_test::EnsureApplication();
    // Elevated so the buttons that need administrator rights start enabled on the fixture's page.
    px::SetUserKindForTests(px::UserKind::Elevated);
    panel_test::CaptureMessages();
    // Both answers are scripted before the module is bound and its form is taken, because that
    // setup reads them to fill and show the rows.
    hal.Script(ZYNHAL_CC_INFO, {S_OK, info.c_str()});
    hal.Script(ZYNHAL_CC_GET_SUPPORTED, {S_OK, supported.c_str()});
    owned = std::make_unique<RBScannerQTModule>();  // after the application
    owned->setModule_Instance(&hal);
    ui = owned->ScannerForm();
    // Drops the calls and messages made while the page was being set up, so Calls() and Joined()
    // start empty.
    hal.calls.clear();
    panel_test::Messages().clear();
  }
  // Unbinds the scripted HAL so the module holds no pointer to it while it is destroyed.
  void TearDown() override { owned->setModule_Instance(nullptr); }

  // The calls in short: L(ock), C(ontrol <code>), U(nlock); refreshes (the
  // information request) as R.
  std::string Calls() const {
    // Abbreviates the call log in order. For example, the log "Lock 5000", "Control 18
    // //Item[@ID='Lamp1'] ui4:1", "Unlock", "Control 4", "Control 6" becomes "L C18 U R".
    std::string out;
    for (const std::string& call : hal.calls) {
      // rfind(prefix, 0) == 0 is a prefix test. Each refresh also asks for the supported settings,
      // and dropping that call keeps one refresh as a single R.
      if (call.rfind("Control 6", 0) == 0) continue;  // the refresh's supported settings
      if (!out.empty()) out += ' ';
      if (call.rfind("Lock", 0) == 0) {
        out += "L";
      } else if (call == "Unlock") {
        out += "U";
      } else if (call.rfind("Control 4", 0) == 0) {
        // The information request is what marks a refresh.
        out += "R";
      } else {
        // The code is the token after "Control ", which is 8 characters long. For "Control 19
        // /ZYNScanner/RollerScanCount ui4:0" the next space is at index 10, giving the length 10 -
        // 8 = 2 and the text "C19". When there is no further space, the rest of the string is
        // taken.
        out += "C" + call.substr(8, call.find(' ', 8) == std::string::npos ? std::string::npos : call.find(' ', 8) - 8);
      }
    }
    return out;
  }
  std::string Joined() const {
    std::string out;
    // Messages are joined in the order they were shown, separated by " / ". No messages gives "",
    // which is what the rows expect for a clean run. Two messages give "A / B", as in the
    // device-reset row whose refusal is followed by a failing unlock.
    for (const QString& m : panel_test::Messages()) out += (out.empty() ? "" : " / ") + m.toStdString();
    return out;
  }

  // Declared first, so it is destroyed last, after the module that points at it.
  ScriptedHAL hal;
  // The good information answer. RowsComeBackWithAGoodRefresh and HiddenRowsLeaveNoGap script it
  // again to bring a refresh back to good.
  std::wstring info = panel_test::InfoDocument(L"S", L"1.0", 5, 6);
  // Two image sources. With two sources the duplex rows are shown (see
  // SourcesAdministratorAndFirmwareButton).
  std::wstring supported = panel_test::SupportedDocument(2);
  std::unique_ptr<RBScannerQTModule> owned;
  // Taken from the module by ScannerForm; the test never deletes it.
  Ui::RBScannerQTModuleConfigPanel* ui = nullptr;
};

// Lock 170, E_FAIL or S_OK; the request S_OK, 12 or failing; the unlock good
// or not: the calls, the one box and the change signal.
TEST_F(ScannerPageActionsTest, LockedActions) {
  // One row per click. The button is a pointer to a form member, so a single table can drive every
  // button. The lock, request and unlock fields hold the scripted answers. The calls field is what
  // Calls() must read, and changed is how many times moduleSettingsHaveChanged is expected to
  // fire. The table shows a lock failure stops at "L". A failing unlock suppresses the pad reset's
  // refresh. A dead host stops the sequence before the unlock.
  struct Row {
    const char* name;
    QPushButton* Ui::RBScannerQTModuleConfigPanel::*button;
    HRESULT lock, request, unlock;
    const char* calls;
    std::string messages;
    int changed;
  } rows[] = {
      {"lamp on", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgWake, S_OK, S_OK, S_OK, "L C18 U", "", 1},
      {"lamp busy", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgWake, 170, S_OK, S_OK, "L", kInUse, 1},
      {"lamp lock fails", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgSleep, E_FAIL, S_OK, S_OK, "L",
       kNoConnection, 0},
      {"lamp refused", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgSleep, S_OK, 12, S_OK, "L C18 U", kRefused, 0},
      {"lamp request fails", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgSleep, S_OK, E_FAIL, S_OK, "L C18 U",
       kNoConnection, 0},
      {"lamp unlock fails", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgSleep, S_OK, S_OK, E_FAIL, "L C18 U",
       kNoConnection, 0},
      {"pad reset", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgPadCtReset, S_OK, S_OK, S_OK, "L C19 U R", "", 0},
      {"pad reset refused", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgPadCtReset, S_OK, 12, S_OK, "L C19 U R",
       kRefused, 0},
      {"pad reset fails", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgPadCtReset, S_OK, E_FAIL, S_OK,
       "L C19 U R", kNoConnection, 0},
      {"pad reset unlock fails", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgPadCtReset, S_OK, S_OK, E_FAIL,
       "L C19 U", kNoConnection, 0},
      {"jam reset", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgJamCtReset, S_OK, S_OK, S_OK, "L C19 U R", "", 1},
      {"jam reset busy", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgJamCtReset, 170, S_OK, S_OK, "L", kInUse, 1},
      {"device reset", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgResetDevice, S_OK, S_OK, S_OK, "L C10 U R",
       "", 1},
      {"device reset refused, unlock fails", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgResetDevice, S_OK, 12,
       E_FAIL, "L C10 U", std::string(kRefused) + " / " + kNoConnection, 1},
      {"device reset busy", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgResetDevice, 170, S_OK, S_OK, "L",
       kInUse, 0},
      // Said as what happened, not that the device cannot be reached.
      {"lamp lock past the user's share", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgSleep,
       static_cast<HRESULT>(0x80070718u), S_OK, S_OK, "L", kShareUsedUp, 0},
      {"lamp request on a connection closed to make room", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgSleep,
       S_OK, static_cast<HRESULT>(0x800706BBu), S_OK, "L C18 U", kTooManyConnections, 0},
      {"pad reset with the host out of files", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgPadCtReset, S_OK,
       static_cast<HRESULT>(0x80070004u), S_OK, "L C19 U R", kTooManyConnections, 0},
      // The host died with the request: said once, and the dead host is
      // asked nothing more.
      {"lamp request the host died in", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgSleep, S_OK, kHostDiedInCall,
       kHostGone, "L C18", kHostWentAway, 0},
      {"pad reset the host died in", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgPadCtReset, S_OK,
       kHostDiedInCall, kHostGone, "L C19", kHostWentAway, 0},
      {"device reset the host died in", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgResetDevice, S_OK,
       kHostDiedInCall, kHostGone, "L C10", kHostWentAway, 1},
  };
  // Each row starts with an empty log and no messages, so a row's expectations never include calls
  // left over from the row before it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hal.calls.clear();
    panel_test::Messages().clear();
    hal.lockResult = row.lock;
    hal.unlockResult = row.unlock;
    // The same answer is scripted for all three request codes, so a row need not know which code
    // its button sends.
    for (int code : {ZYNHAL_CC_CONTROL, ZYNHAL_CC_RESET_SCANNER_COUNTER, ZYNHAL_CC_RESET_HARDWARE}) {
      hal.Script(code, {row.request, L"<out/>"});
    }
    // Created per row, so the count covers this click only.
    QSignalSpy changed(owned.get(), &RBScannerQTModule::moduleSettingsHaveChanged);
    QPushButton* button = ui->*row.button;
    // Forced on because earlier rows or the page's own rules may have hidden or disabled the
    // button, and click() does nothing on a disabled button.
    button->setVisible(true);
    button->setEnabled(true);
    button->click();
    EXPECT_EQ(Calls(), row.calls);
    EXPECT_EQ(Joined(), row.messages);
    EXPECT_EQ(changed.count(), row.changed);
  }
  // What the requests carry.
  hal.lockResult = hal.unlockResult = S_OK;
  hal.calls.clear();
  ui->m_btnScnrCfgWake->click();
  ui->m_btnScnrCfgSleep->click();
  ui->m_btnScnrCfgRollerCtReset->click();
  // The log was cleared just above, so the first call is the wake button's lock.
  EXPECT_EQ(hal.calls[0], "Lock 5000");
  // CallsStartingWith keeps the log order, so index 0 is the wake request (ui4:1) and index 1 the
  // sleep request (ui4:0), both on Lamp1.
  EXPECT_EQ(hal.CallsStartingWith("Control 18")[0], "Control 18 //Item[@ID='Lamp1'] ui4:1");
  EXPECT_EQ(hal.CallsStartingWith("Control 18")[1], "Control 18 //Item[@ID='Lamp1'] ui4:0");
  // The roller reset sends code 19 with RollerScanCount set to 0. This is the same code as the pad
  // and jam resets, with a different target.
  EXPECT_EQ(hal.CallsStartingWith("Control 19")[0], "Control 19 /ZYNScanner/RollerScanCount ui4:0");
}

// The sleep time-out's current settings: the minimum to 60 in steps of 5.
std::wstring CurrentSleep(int minimum, int value) {
  // For example, CurrentSleep(0, 45) yields a range of 0 to 60 in steps of 5 with default 15 and
  // current value 45. That 45 is what the spin box shows after the page rejects an entry.
  return L"<Scanner><HardwareSettings><SleepTimeout><Range><Value Minimum=\"" + std::to_wstring(minimum) +
         L"\" Maximum=\"60\" Step=\"5\" Default=\"15\">" + std::to_wstring(value) +
         L"</Value></Range></SleepTimeout></HardwareSettings></Scanner>";
}

// Set writes the spin box value and Reset writes the range's Default. After the write, a refresh
// shows PowerSaveTimeout from the information answer. For example, the "in range" row enters 30,
// sends ">30<", and then shows the refreshed 20. When the write answers 170 or the host dies, the
// spin box keeps what was entered (10), or the default 15 after a reset, rather than the value the
// information answer would give.
TEST_F(ScannerPageActionsTest, SettingAndResettingTheSleepTimeout) {
  struct Row {
    const char* name;
    QPushButton* Ui::RBScannerQTModuleConfigPanel::*button;
    int minimum;      // of the current settings
    int entered;      // the spin box before the click
    HRESULT answer8;  // the host's answer to the write
    const char* infoAfter;  // the information answer after the write (null: fails)
    const char* written;    // the value sent, null when nothing goes
    std::string messages;
    // The spin box value expected after the click.
    int shownAfter;
  } rows[] = {
      {"in range", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet, 0, 30, S_OK, "20", ">30<", "", 20},
      {"not on a step", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet, 0, 33, S_OK, "20", nullptr,
       "Error Occurred|The scanner accepts 0 to 60 minutes, in steps of 5.", 45},
      {"above the maximum", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet, 0, 120, S_OK, "20", nullptr,
       "Error Occurred|The scanner accepts 0 to 60 minutes, in steps of 5.", 45},
      {"refused, the scanner still answers", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet, 0, 10, 12,
       "25", ">10<", "Error Occurred|The scanner did not accept the new setting.", 25},
      {"refused, the scanner gone", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet, 0, 10, 12, nullptr,
       ">10<", kNoConnection, 10},
      {"busy", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet, 0, 10, 170, "20", ">10<", kInUse, 10},
      {"reset writes the default", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutReset, 0, 50, S_OK, "15",
       ">15<", "", 15},
      {"reset busy", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutReset, 0, 50, 170, "20", ">15<", kInUse,
       15},
      {"the host died in the write", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet, 0, 10,
       kHostDiedInCall, nullptr, ">10<", kHostWentAway, 10},
      {"reset, the host died in the write", &Ui::RBScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutReset, 0, 50,
       kHostDiedInCall, nullptr, ">15<", kHostWentAway, 15},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The current value is always 45. Rows whose entry is rejected before any write therefore
    // expect 45.
    const std::wstring current = CurrentSleep(row.minimum, 45);
    hal.Script(ZYNHAL_CC_GET_CURRENT, {S_OK, current.c_str()});
    // The write's answer comes with no document.
    hal.Script(ZYNHAL_CC_SET_CURRENT, {row.answer8, nullptr});
    // The wide range lets an entry such as 120 reach the page's own range check, instead of being
    // clamped by the spin box, which clamps any value set outside its range.
    ui->m_spnScnrCfgPwrSave->setRange(0, 240);
    ui->m_spnScnrCfgPwrSave->setValue(row.entered);
    std::wstring after;
    if (row.infoAfter) {
      // Widens each ASCII character, which is enough for the short numeric texts in the rows.
      after = L"<ZYNScanner><PowerSaveTimeout>" + std::wstring(row.infoAfter, row.infoAfter + strlen(row.infoAfter)) +
              L"</PowerSaveTimeout></ZYNScanner>";
      hal.Script(ZYNHAL_CC_INFO, {S_OK, after.c_str()});
    } else {
      // A failing information request lets the "scanner gone" and "host died" rows show that no
      // refreshed value is taken.
      hal.Script(ZYNHAL_CC_INFO, {E_FAIL, nullptr});
    }
    hal.calls.clear();
    panel_test::Messages().clear();
    (ui->*row.button)->click();
    // The trailing space makes the prefix match code 8 alone and not a longer code that starts
    // with 8.
    const std::vector<std::string> writes = hal.CallsStartingWith("Control 8 ");
    if (row.written) {
      ASSERT_EQ(writes.size(), 1u);
      // Only the value as element text is checked, not the rest of the write.
      EXPECT_NE(writes[0].find(row.written), std::string::npos) << writes[0];
    } else {
      EXPECT_TRUE(writes.empty());
    }
    EXPECT_EQ(Joined(), row.messages);
    EXPECT_EQ(ui->m_spnScnrCfgPwrSave->value(), row.shownAfter);
    // Every outcome, including rejection, busy and a dead host, leaves the button usable again.
    EXPECT_TRUE((ui->*row.button)->isEnabled());
  }
}

// "Never" is written as 0 where the minimum is 0, and refused where it is not.
TEST_F(ScannerPageActionsTest, NeverOnlyWhereTheScannerTakesIt) {
  // With minimum 0, the value 0 lies in the range and is written. With minimum 1 it lies below the
  // range, so it is refused with one message and nothing is written.
  for (int minimum : {0, 1}) {
    SCOPED_TRACE(minimum);
    const std::wstring current = CurrentSleep(minimum, 45);
    hal.Script(ZYNHAL_CC_GET_CURRENT, {S_OK, current.c_str()});
    hal.Script(ZYNHAL_CC_SET_CURRENT, {S_OK, nullptr});
    ui->m_spnScnrCfgPwrSave->setRange(0, 240);
    // The spin box shows "Never" at its minimum 0. The value read by the page is still 0.
    ui->m_spnScnrCfgPwrSave->setSpecialValueText("Never");
    ui->m_spnScnrCfgPwrSave->setValue(0);
    hal.calls.clear();
    panel_test::Messages().clear();
    ui->m_btnScnrCfgTimeoutSet->click();
    EXPECT_EQ(hal.CallsStartingWith("Control 8 ").size(), minimum == 0 ? 1u : 0u);
    EXPECT_EQ(panel_test::Messages().size(), minimum == 0 ? 0u : 1u);
  }
}

// A current-settings document without the element: both buttons say so.
TEST_F(ScannerPageActionsTest, NoTimeoutElementInTheCurrentSettings) {
  // The document has no SleepTimeout or OffTimeout element, so all four set and reset buttons have
  // no range to check against.
  hal.Script(ZYNHAL_CC_GET_CURRENT, {S_OK, L"<Scanner/>"});
  for (QPushButton* button : {ui->m_btnScnrCfgTimeoutSet, ui->m_btnScnrCfgTimeoutReset,
                              ui->m_btnScnrCfgOffTimeoutSet, ui->m_btnScnrCfgOffTimeoutReset}) {
    SCOPED_TRACE(button->objectName().toStdString());
    panel_test::Messages().clear();
    hal.calls.clear();
    button->click();
    EXPECT_EQ(Joined(), kNoConnection);
    // No trailing space here, so no call with code 8 at all may be made.
    EXPECT_TRUE(hal.CallsStartingWith("Control 8").empty());
  }
}

}  // namespace

namespace {

// The refresh element by element: a present element fills its widget, an
// absent one leaves it, a counter that is no number reads 0, a failing
// information request changes nothing and answers false.
TEST_F(ScannerPageActionsTest, RefreshRows) {
  // The result and document form the scripted information answer. The answer field is what
  // GetScannerInfo must return, and the last three fields are the label texts expected afterwards.
  struct Row {
    const char* name;
    HRESULT result;
    const wchar_t* document;
    bool answer;
    const char* serial;
    const char* pad;
    const char* firmware;
  } rows[] = {
      {"present", S_OK, L"<ZYNScanner><SerialNumber>QP1</SerialNumber><PadScanCount>12</PadScanCount>"
                        L"<FirmwareVersion>2.0</FirmwareVersion></ZYNScanner>",
       true, "QP1", "12", "2.0"},
      {"absent", S_OK, L"<ZYNScanner><RollerScanCount>3</RollerScanCount></ZYNScanner>", true, "old", "old", "old"},
      {"not a number", S_OK, L"<ZYNScanner><PadScanCount>many</PadScanCount></ZYNScanner>", true, "old", "0",
       "old"},
      {"a nested element is not the scanner's", S_OK,
       L"<ZYNScanner><Other><SerialNumber>no</SerialNumber></Other></ZYNScanner>", true, "old", "old", "old"},
      {"not a document", S_OK, L"<ZYNScanner>", false, "old", "old", "old"},
      {"request fails", E_FAIL, nullptr, false, "old", "old", "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each label starts from "old", so a label the refresh leaves alone still reads "old".
    for (QLabel* label : {ui->m_lblScnrCfgSerNumVal, ui->m_lblScnrCfgPadCtVal, ui->m_lblScnrCfgFwVersionVal}) {
      label->setText("old");
    }
    hal.Script(ZYNHAL_CC_INFO, {row.result, row.document});
    // Called directly, not through a button, so the return value can be checked.
    EXPECT_EQ(owned->GetScannerInfo(), row.answer);
    EXPECT_EQ(ui->m_lblScnrCfgSerNumVal->text(), row.serial);
    EXPECT_EQ(ui->m_lblScnrCfgPadCtVal->text(), row.pad);
    EXPECT_EQ(ui->m_lblScnrCfgFwVersionVal->text(), row.firmware);
  }
}

// The power-off row: a negative minimum bounds at 15; disabled for the
// machine it shows 0 and takes nothing; without the element it goes.
TEST_F(ScannerPageActionsTest, PowerOffRows) {
  // The low field is the expected spin box minimum. The "minimum -1" row expects 15, not -1. The
  // enabled field covers both the spin box and the set button, and tip is the spin box's tool tip.
  struct Row {
    const char* name;
    const wchar_t* offMinimum;
    bool disabledForMachine;
    bool present;
    int low;
    int shown;
    bool enabled;
    const char* tip;
  } rows[] = {
      {"minimum -1", L"-1", false, true, 15, 30, true,
       "Input the number of minutes you want the scanner to wait before it turns itself off"},
      {"disabled for the machine", L"0", true, true, 0, 0, false, "This value cannot be adjusted"},
      {"no PowerOffTimeout", L"0", false, false, 0, 0, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This supported document holds only the OffTimeout range and no SleepTimeout, which is why
    // the sleep row is expected to be disabled.
    const std::wstring sup = L"<Scanner><HardwareSettings><OffTimeout><Range><Value Minimum=\"" +
                             std::wstring(row.offMinimum) +
                             L"\" Maximum=\"4320\" Step=\"1\">0</Value></Range></OffTimeout></HardwareSettings></Scanner>";
    const std::wstring doc = row.present ? L"<ZYNScanner><PowerOffTimeout>30</PowerOffTimeout></ZYNScanner>"
                                         : L"<ZYNScanner><SerialNumber>S</SerialNumber></ZYNScanner>";
    hal.Script(ZYNHAL_CC_GET_SUPPORTED, {S_OK, sup.c_str()});
    hal.Script(ZYNHAL_CC_INFO, {S_OK, doc.c_str()});
    // Every row writes the value, 0 or 1, so one row's setting does not carry into the next.
    const DWORD disable = row.disabledForMachine ? 1 : 0;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"software\\tolvane", L"DisablePowerOff", REG_DWORD, &disable,
                    sizeof(disable));
    // A new page per row, so the power-off row is set up from this row's documents and registry
    // value rather than from the fixture's page.
    auto page = std::make_unique<RBScannerQTModule>();
    page->setModule_Instance(&hal);
    Ui::RBScannerQTModuleConfigPanel* form = page->ScannerForm();
    if (!row.present) {
      EXPECT_TRUE(form->m_spnScnrCfgPwrOff->isHidden());
      EXPECT_TRUE(form->m_btnScnrCfgOffTimeoutSet->isHidden());
      EXPECT_TRUE(form->m_btnScnrCfgOffTimeoutReset->isHidden());
      EXPECT_TRUE(form->m_lblScnrCfgPwrOff->isHidden());
      // The sleep row without its element: disabled, saying why.
      EXPECT_FALSE(form->m_spnScnrCfgPwrSave->isEnabled());
      EXPECT_EQ(form->m_btnScnrCfgTimeoutSet->toolTip(), "This value cannot be set");
    } else {
      EXPECT_EQ(form->m_spnScnrCfgPwrOff->minimum(), row.low);
      EXPECT_EQ(form->m_spnScnrCfgPwrOff->value(), row.shown);
      EXPECT_EQ(form->m_spnScnrCfgPwrOff->isEnabled(), row.enabled);
      EXPECT_EQ(form->m_btnScnrCfgOffTimeoutSet->isEnabled(), row.enabled);
      EXPECT_EQ(form->m_spnScnrCfgPwrOff->toolTip(), row.tip);
    }
    // Unbinds before the page is destroyed at the end of the iteration.
    page->setModule_Instance(nullptr);
  }
}

// Each refresh shows or hides the power-off and duplex rows by what it read:
// a refresh that could read neither the information nor the supported
// settings hides them, the next good one shows them again.  The duplex
// counter's reset button stays as the model has it (hidden).
TEST_F(ScannerPageActionsTest, RowsComeBackWithAGoodRefresh) {
  // Lacks PowerOffTimeout, for the row that hides the power-off row.
  const std::wstring noOff = L"<ZYNScanner><SerialNumber>S</SerialNumber></ZYNScanner>";
  // One image source, which hides the duplex rows.
  const std::wstring oneSource = panel_test::SupportedDocument(1);
  struct Row {
    const char* name;
    HRESULT infoResult;
    const wchar_t* info;
    HRESULT supportedResult;
    const wchar_t* supported;
    bool offShown;
    bool duplexShown;
  } rows[] = {
      {"good", S_OK, info.c_str(), S_OK, supported.c_str(), true, true},
      {"neither could be read", 12, nullptr, 12, nullptr, false, false},
      {"good again", S_OK, info.c_str(), S_OK, supported.c_str(), true, true},
      {"no PowerOffTimeout, one source", S_OK, noOff.c_str(), S_OK, oneSource.c_str(), false, false},
      {"both back", S_OK, info.c_str(), S_OK, supported.c_str(), true, true},
  };
  // The rows run on the fixture's one page and in order. Each row checks that the state left by
  // the row before it is undone: "good again" after a failed refresh, and "both back" after a
  // partial one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Answering 12 to both requests makes a refresh that can read neither document.
    hal.Script(ZYNHAL_CC_INFO, {row.infoResult, row.info});
    hal.Script(ZYNHAL_CC_GET_SUPPORTED, {row.supportedResult, row.supported});
    owned->GetScannerInfo();
    for (QWidget* w : {static_cast<QWidget*>(ui->m_spnScnrCfgPwrOff), static_cast<QWidget*>(ui->m_lblScnrCfgPwrOff),
                       static_cast<QWidget*>(ui->m_btnScnrCfgOffTimeoutSet),
                       static_cast<QWidget*>(ui->m_btnScnrCfgOffTimeoutReset)}) {
      SCOPED_TRACE(w->objectName().toStdString());
      EXPECT_EQ(!w->isHidden(), row.offShown);
      // A shown power-off row must also be enabled.
      EXPECT_TRUE(!row.offShown || w->isEnabled());
    }
    EXPECT_EQ(!ui->m_lblScnrCfgScanHistoryDuplexHdr->isHidden(), row.duplexShown);
    EXPECT_EQ(!ui->m_lblScnrCfgScanHistoryDuplexVal->isHidden(), row.duplexShown);
    // The duplex reset button stays hidden in every row, even when the duplex counter shows.
    EXPECT_TRUE(ui->m_btnScnrCfgScanHistoryDuplexReset->isHidden());
  }
}

// The page as the panel host shows it: the first-scan row is hidden, and a
// refresh may hide the power-off row; "Power settings" follows the rows
// above it without a gap, and the page ends below its last row.
TEST_F(ScannerPageActionsTest, HiddenRowsLeaveNoGap) {
  const std::wstring noOff = L"<ZYNScanner><SerialNumber>S</SerialNumber></ZYNScanner>";
  // Page 0 as the panel host gets it. Its former parent is kept so it can be restored.
  QWidget* page = owned->getCfgPanelUI(0);
  QWidget* owner = page->parentWidget();
  QWidget host;
  // A stack-local host. The page is given enough room for its size hint, and the host is 10 pixels
  // larger on each axis.
  page->setParent(&host);
  page->resize(page->size().expandedTo(page->sizeHint()));
  host.resize(page->geometry().bottomRight().x() + 10, page->geometry().bottomRight().y() + 10);
  page->show();
  host.show();
  struct Row {
    const char* name;
    const wchar_t* info;
  } rows[] = {{"every row", info.c_str()}, {"no power-off row", noOff.c_str()}, {"back", info.c_str()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hal.Script(ZYNHAL_CC_INFO, {S_OK, row.info});
    owned->GetScannerInfo();
    // Lets the layout react to the rows the refresh hid or showed before the sizes are checked.
    QApplication::processEvents();
    // The form's vertical spacer between the details and "Power settings".
    EXPECT_EQ(ui->m_glytScannerConfigPanel->itemAtPosition(1, 0)->geometry().height(), 0);
    // The page fits its size hint, with no extra height below the last row.
    EXPECT_EQ(page->height(), page->sizeHint().height());
  }
  // Puts the page back under its former owner, since the local host deletes its children when it
  // goes out of scope.
  page->setParent(owner);
}

// What the scanner and the driver report is shown as it stands, never as
// markup: a serial number that reads as rich text draws no picture.
TEST_F(ScannerPageActionsTest, ScannerTextsArePlainText) {
  // Markup with an image and bold text. Shown as plain text it stays a single line of characters.
  const QString markup = QStringLiteral("<img src=\":/images/PX48xn.png\"><b>QP</b>");
  const std::wstring value = markup.toStdWString();
  struct Row {
    const wchar_t* element;
    QLabel* Ui::RBScannerQTModuleConfigPanel::*label;
  } rows[] = {{L"SerialNumber", &Ui::RBScannerQTModuleConfigPanel::m_lblScnrCfgSerNumVal},
              {L"FirmwareVersion", &Ui::RBScannerQTModuleConfigPanel::m_lblScnrCfgFwVersionVal},
              {L"DriverVersion", &Ui::RBScannerQTModuleConfigPanel::m_lblScnrCfgDrvVersionVal},
              {L"TWAINDSVersion", &Ui::RBScannerQTModuleConfigPanel::m_lblScnrCfgTwainVersionVal},
              {L"DateOfFirstScan", &Ui::RBScannerQTModuleConfigPanel::m_lblScnrCfgAboutDofsVal}};
  for (const Row& row : rows) {
    SCOPED_TRACE(px::WideToUtf8(row.element));
    // CDATA hands the markup through the XML reader as text. PadScanCount gives a plain counter to
    // compare heights against.
    const std::wstring doc = std::wstring(L"<ZYNScanner><") + row.element + L"><![CDATA[" + value + L"]]></" +
                             row.element + L"><PadScanCount>7</PadScanCount></ZYNScanner>";
    hal.Script(ZYNHAL_CC_INFO, {S_OK, doc.c_str()});
    ASSERT_TRUE(owned->GetScannerInfo());
    QLabel* label = ui->*row.label;
    // text() returns what was set whatever the format, so this check alone does not prove plain
    // text. The height check below does: an image drawn as rich text would make the label taller.
    EXPECT_EQ(label->text(), markup);
    // One line of text, as high as the counter beside it.
    EXPECT_EQ(label->sizeHint().height(), ui->m_lblScnrCfgPadCtVal->sizeHint().height());
  }
}

// One or two image sources; the administrator rule; the firmware button by
// the two versions and the user.
TEST_F(ScannerPageActionsTest, SourcesAdministratorAndFirmwareButton) {
  // The sources field sets whether the duplex rows show (two sources). The user field sets whether
  // the resets and the firmware check box are enabled (elevated only). The firmware button needs
  // an elevated user and a default version that differs from the scanner's 1.07: 1.10 enables it,
  // 1.07 or no default does not.
  struct Row {
    const char* name;
    int sources;
    px::UserKind user;
    const wchar_t* defaultVersion;  // null: absent
    bool duplexShown;
    bool resetsEnabled;
    bool firmwareEnabled;
    const char* firmwareTip;
  } rows[] = {
      {"elevated, newer firmware", 2, px::UserKind::Elevated, L"1.10", true, true, true,
       "If the scanner's firmware version is out of date, click this button to update the scanner"},
      {"elevated, same firmware", 1, px::UserKind::Elevated, L"1.07", false, true, false, ""},
      {"elevated, no default", 2, px::UserKind::Elevated, nullptr, true, true, false, ""},
      {"administrator not elevated", 2, px::UserKind::Admin, L"1.10", true, false, false,
       "You need administrative privileges to update scanner firmware"},
      {"standard user", 1, px::UserKind::User, L"1.10", false, false, false,
       "You need administrative privileges to update scanner firmware"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the page is built, since its setup reads the user kind. SetUp sets it back to
    // elevated for the next test.
    px::SetUserKindForTests(row.user);
    const std::wstring sup = panel_test::SupportedDocument(row.sources);
    const std::wstring doc = std::wstring(L"<ZYNScanner><FirmwareVersion>1.07</FirmwareVersion>") +
                             (row.defaultVersion ? std::wstring(L"<DefaultFirmwareVersion>") + row.defaultVersion +
                                                       L"</DefaultFirmwareVersion>"
                                                 : std::wstring()) +
                             L"</ZYNScanner>";
    hal.Script(ZYNHAL_CC_GET_SUPPORTED, {S_OK, sup.c_str()});
    hal.Script(ZYNHAL_CC_INFO, {S_OK, doc.c_str()});
    auto page = std::make_unique<RBScannerQTModule>();
    page->setModule_Instance(&hal);
    Ui::RBScannerQTModuleConfigPanel* form = page->ScannerForm();
    EXPECT_EQ(form->m_lblScnrCfgScanHistoryDuplexVal->isHidden(), !row.duplexShown);
    EXPECT_EQ(form->m_lblScnrCfgScanHistoryDuplexHdr->isHidden(), !row.duplexShown);
    EXPECT_EQ(form->m_btnScnrCfgPadCtReset->isEnabled(), row.resetsEnabled);
    EXPECT_EQ(form->m_btnScnrCfgJamCtReset->isEnabled(), row.resetsEnabled);
    // The firmware check box follows the same rule as the counter resets.
    EXPECT_EQ(form->m_chkFW->isEnabled(), row.resetsEnabled);
    EXPECT_EQ(form->m_btnScnrCfgPadCtReset->toolTip(),
              row.resetsEnabled ? "Reset the scan count back to 0 after the pad has been replaced"
                                : "You need administrative privileges to reset this counter");
    EXPECT_EQ(form->m_btnUpdateFirmware->isEnabled(), row.firmwareEnabled);
    EXPECT_EQ(form->m_btnUpdateFirmware->toolTip(), row.firmwareTip);
    page->setModule_Instance(nullptr);
  }
}

// A known link emits invokeGlobalHelpTopic with a topic and a subtopic. An unknown link emits
// nothing and logs a warning.
TEST_F(ScannerPageActionsTest, HelpLinks) {
  panel_test::LogCapture log;
  QStringList help;
  // The signal passes both strings by non-const reference, so the lambda takes QString& to match.
  QObject::connect(owned.get(), &RBScannerQTModule::invokeGlobalHelpTopic,
                   [&](QString& topic, QString& subtopic) { help << topic << subtopic; });
  owned->slotOnLinkActivated("panel_doc_scnr_help");
  EXPECT_EQ(help, QStringList({"Scanner_Help_CSH.htm", "docset_scanner_panel"}));
  owned->slotOnLinkActivated("elsewhere");
  // Still 2 entries, so the unknown link emitted nothing.
  EXPECT_EQ(help.size(), 2);
  EXPECT_TRUE(log.Contains(LogEntryWarning, L"There is no handler implemented for the link \"elsewhere\"."));
}

}  // namespace
