// The scanner page: information, counters, time-outs and the locked actions.
#include <QtCore/QPointer>
#include <QtWidgets/QMessageBox>

#include "FirmwareUpdate.h"
#include "HALControlCodes.h"
#include "PropPageRegistry.h"
#include "RBScannerQTModule.h"
#include "common/CFuncTrace.h"
#include "common/MSXML6Store.h"
#include "common/Utilities.h"
#include "platform/comserver.h"
#include "platform/process.h"
#include "ui_RBScannerQTModuleConfigPanel.h"

namespace {

// How long LockForAction and the refresh after a firmware run wait for the scanner's lock.
constexpr DWORD kLockTimeoutMs = 5000;
// The firmware updater's exit codes beside 0 (written or already current)
// and 1 (failed).
constexpr int kUpdaterScannerBusy = 2;
// ReportFirmwareUpdate gives both codes their own message and refreshes after them without the
// lock.
constexpr int kUpdaterScannerNotFound = 3;

// The XPath of each time-out group's value in the settings documents.
struct TimeoutGroup {
  // Searched in the GET_SUPPORTED document by FillTimeoutGroups to set the spin box's range.
  const wchar_t* supportedPath;
  // Searched in the current settings document by SetTimeout; the selected node's text receives the
  // new value.
  const wchar_t* setPath;
  // Searched in the current settings document by ResetTimeout; the selected node's Default
  // attribute is read.
  const wchar_t* resetPath;
};
// For sleep, the set and reset paths are the same descendant search.
constexpr TimeoutGroup kSleepGroup = {L"/.//HardwareSettings/SleepTimeout/Range/Value", L"//SleepTimeout/Range/Value",
                                      L"//SleepTimeout/Range/Value"};
constexpr TimeoutGroup kOffGroup = {L"/.//HardwareSettings/OffTimeout/Range/Value",
                                    L"/.//HardwareSettings/OffTimeout/Range/Value",
                                    L"//./HardwareSettings/OffTimeout/Range/Value"};

// The name is appended to the root, so "SerialNumber" is looked up as "/ZYNScanner/SerialNumber".
// It is false when the node is missing or its text cannot be read.
bool ReadText(MSXML6StoreSTL& store, const wchar_t* name, std::wstring& out) {
  return store.SelectNodes((std::wstring(L"/ZYNScanner/") + name).c_str()) && store.GetText(out);
}

// True whenever the node exists, even when its text is not a number. The value is then whatever
// GetTextInt gives with defaultValue.
bool ReadInt(MSXML6StoreSTL& store, const wchar_t* name, LONG defaultValue, LONG& out) {
  if (!store.SelectNodes((std::wstring(L"/ZYNScanner/") + name).c_str())) return false;
  out = store.GetTextInt(defaultValue);
  return true;
}

// The values a time-out element of the settings takes: Minimum to Maximum in
// Steps; 0 ("Never") only where the minimum is 0.
struct TimeoutRange {
  LONG minimum;
  LONG maximum;
  LONG step;
  bool Accepts(LONG value) const {
    if (value < minimum || value > maximum) return false;
    // With minimum 15, maximum 240 and step 5: 35 passes, since (35 − 15) % 5 = 0, while 37 and
    // 250 fail. The 64-bit difference cannot overflow. A step of 1, 0 or less skips the modulo,
    // which also avoids dividing by zero.
    return step <= 1 || (int64_t{value} - minimum) % step == 0;
  }
};

TimeoutRange ReadTimeoutRange(MSXML6StoreSTL& store) {
  // Attributes of the node selected last. When they are absent, every value from 0 to 0x7FFFFFFF
  // is accepted.
  TimeoutRange range{store.GetAttributeInt(L"Minimum", 0), store.GetAttributeInt(L"Maximum", 0x7FFFFFFF),
                     store.GetAttributeInt(L"Step", 1)};
  return range;
}

}  // namespace

int RBScannerQTModule::ShowDeviceError(const QString& text) {
  // Returns ShowMessage's answer; the callers in this file ignore it.
  return ShowMessage(QMessageBox::Critical, tr("Error Occurred"), text);
}

QString RBScannerQTModule::HostFailureText(HRESULT answer) {
  // The quota answer and the two capacity answers get their own texts; any other answer is told as
  // a lost connection.
  if (answer == px::kComQuotaExceeded) {
    return tr("This user's share of the scanner host is used up. Close other scanning applications of this user "
              "and try again.");
  }
  if (answer == px::kComServerTooBusy || answer == px::kComOutOfDescriptors) {
    return tr("The scanner host holds too many connections. Try again when other applications have finished.");
  }
  return tr("No connection with device");
}

QString RBScannerQTModule::HostWentAwayText() {
  return tr("The scanner host went away during the change. The scanner may have taken it; open the panel again to "
            "see.");
}

bool RBScannerQTModule::GetScannerInfo() {
  // A module without a host object or without the form reads nothing, leaves the page as it is and
  // reports false.
  if (!m_pHAL || !m_pConfigPanel) return false;
  Ui::RBScannerQTModuleConfigPanel* ui = m_pConfigPanel;
  ui->m_chkFW->setCheckState(getNotAsking() ? Qt::Checked : Qt::Unchecked);

  MSXML6StoreSTL supported(1);
  BSTR text = nullptr;
  if (SendHALControl(ZYNHAL_CC_GET_SUPPORTED, nullptr, &text, nullptr, nullptr) == 0 && text) {
    if (supported.LoadXml(text)) supported.MoveToRoot();
  }
  SysFreeString(text);
  // Reset so that the INFO call's output starts empty.
  text = nullptr;
  // Two or more image source items show the duplex row at the end of this method; one or none
  // hides it.
  const bool severalSources = supported.CountNodes(L"/.//ImageSources/List/Item") > 1;

  bool result = false;
  bool hasSleep = false, hasOff = false;
  // These stay as they are when an element is absent, since ReadInt then leaves them untouched.
  LONG sleepValue = 15, offValue = 0;
  CComVariant in, out;
  HRESULT hr = m_pHAL->Control(ZYNHAL_CC_INFO, nullptr, &text, &in, &out);
  if (SUCCEEDED(hr)) {
    MSXML6StoreSTL info(1);
    if (text && info.LoadXml(text) && info.MoveToRoot()) {
      struct TextRow {
        const wchar_t* name;
        QLabel* label;
        // keep also stores the value read, which is how the firmware version reaches the
        // comparison with the default version below.
        std::wstring* keep;
      } texts[] = {{L"SerialNumber", ui->m_lblScnrCfgSerNumVal, nullptr},
                   {L"FirmwareVersion", ui->m_lblScnrCfgFwVersionVal, &m_strFirmwareVersion},
                   {L"DriverVersion", ui->m_lblScnrCfgDrvVersionVal, nullptr},
                   {L"DateOfFirstScan", ui->m_lblScnrCfgAboutDofsVal, nullptr},
                   {L"TWAINDSVersion", ui->m_lblScnrCfgTwainVersionVal, nullptr}};
      for (const TextRow& row : texts) {
        std::wstring value;
        // A missing element leaves its label showing what it showed before.
        if (!ReadText(info, row.name, value)) continue;
        row.label->setText(QString::fromStdWString(value));
        if (row.keep) *row.keep = value;
      }
      // hasSleep and hasOff tell whether the scanner reports each time-out at all;
      // FillTimeoutGroups enables, or shows, each group from them.
      hasSleep = ReadInt(info, L"PowerSaveTimeout", 15, sleepValue);
      hasOff = ReadInt(info, L"PowerOffTimeout", 0, offValue);
      struct CountRow {
        const wchar_t* name;
        QLabel* label;
      } counts[] = {{L"PadScanCount", ui->m_lblScnrCfgPadCtVal},
                    {L"RollerScanCount", ui->m_lblScnrCfgRollerCtVal},
                    {L"ADFSimplexCount", ui->m_lblScnrCfgScanHistorySimplexVal},
                    {L"ADFDuplexCount", ui->m_lblScnrCfgScanHistoryDuplexVal},
                    {L"ADFJamCount", ui->m_lblScnrCfgJamCtVal}};
      for (const CountRow& row : counts) {
        LONG value = 0;
        if (ReadInt(info, row.name, 0, value)) row.label->setText(QString::number(value));
      }
      std::wstring value;
      // When the element is absent, the default version from an earlier refresh is kept.
      if (ReadText(info, L"DefaultFirmwareVersion", value)) m_strDefaultFirmwareVersion = value;
      // True only once the information document has loaded; a successful call with unreadable text
      // still gives false.
      result = true;
    }
  }
  SysFreeString(text);

  if (SUCCEEDED(hr)) {
    // Runs after any successful INFO call, so a document that did not load leaves both groups
    // switched off or hidden.
    FillTimeoutGroups(supported, hasSleep, sleepValue, hasOff, offValue);
  }

  const bool admin = IsUserAdmin();
  if (firmware_update::UpdaterStillRunning()) {
    ShowFirmwareUpdateRunning();
  } else if (!m_strDefaultFirmwareVersion.empty() && m_strDefaultFirmwareVersion != m_strFirmwareVersion && admin) {
    ui->m_btnUpdateFirmware->setEnabled(true);
    ui->m_btnUpdateFirmware->setToolTip(
        tr("If the scanner's firmware version is out of date, click this button to update the scanner"));
  } else {
    // Only the tooltip is cleared here; the button keeps whatever enabled state it had.
    ui->m_btnUpdateFirmware->setToolTip(QString());
  }
  QPushButton* resets[] = {ui->m_btnScnrCfgPadCtReset, ui->m_btnScnrCfgRollerCtReset,
                           ui->m_btnScnrCfgScanHistorySimplexReset, ui->m_btnScnrCfgScanHistoryDuplexReset,
                           ui->m_btnScnrCfgJamCtReset};
  if (admin) {
    ui->m_btnScnrCfgPadCtReset->setToolTip(tr("Reset the scan count back to 0 after the pad has been replaced"));
    ui->m_btnScnrCfgRollerCtReset->setToolTip(tr("Reset the scan count back to 0 after the rollers have been replaced"));
    // Indices 2 to 4 are the simplex, duplex and jam buttons, which share one tooltip.
    for (int i = 2; i < 5; ++i) resets[i]->setToolTip(tr("Reset the scan count to zero"));
  } else {
    for (QPushButton* b : resets) {
      b->setEnabled(false);
      b->setToolTip(tr("You need administrative privileges to reset this counter"));
    }
    ui->m_chkFW->setEnabled(false);
    // While an updater runs, its own tooltip stays in place.
    if (!firmware_update::UpdaterStillRunning()) {
      ui->m_btnUpdateFirmware->setToolTip(tr("You need administrative privileges to update scanner firmware"));
    }
    ui->m_chkFW->setToolTip(tr("You need administrative privileges to update scanner firmware"));
  }
  ShowRow({ui->m_lblScnrCfgScanHistoryDuplexHdr, ui->m_lblScnrCfgScanHistoryDuplexVal,
           ui->m_btnScnrCfgScanHistoryDuplexReset},
          severalSources);
  // Fitting runs last, after every show and hide, so the page's size matches the rows left
  // visible.
  FitConfigPage();
  return result;
}

void RBScannerQTModule::ShowRow(std::initializer_list<QWidget*> row, bool shown) {
  for (QWidget* w : row) {
    // Only a widget that is visible gets hidden and recorded. A widget that HideModelWidgets
    // already hid is never recorded, so a later refresh with shown true leaves it hidden.
    if (!shown && !w->isHidden()) {
      w->hide();
      m_rowsHiddenByRefresh.insert(w);
    } else if (shown && m_rowsHiddenByRefresh.remove(w)) {
      w->show();
    }
  }
}

void RBScannerQTModule::FillTimeoutGroups(MSXML6StoreSTL& supported, bool hasSleep, LONG sleepValue, bool hasOff,
                                          LONG offValue) {
  Ui::RBScannerQTModuleConfigPanel* ui = m_pConfigPanel;
  QWidget* sleepWidgets[] = {ui->m_spnScnrCfgPwrSave, ui->m_lblScnrCfgPwrSave, ui->m_btnScnrCfgTimeoutSet,
                             ui->m_btnScnrCfgTimeoutReset};
  if (hasSleep) {
    // Without the supported node, the spin box keeps the range it had before.
    if (supported.SelectNodes(kSleepGroup.supportedPath)) {
      const LONG minimum = supported.GetAttributeInt(L"Minimum", 1);
      // At the minimum of 0 the spin box shows "Never" in place of the number.
      if (minimum == 0) ui->m_spnScnrCfgPwrSave->setSpecialValueText(tr("Never"));
      // The fallbacks are 1 to 240 in steps of 1.
      ui->m_spnScnrCfgPwrSave->setRange(minimum, supported.GetAttributeInt(L"Maximum", 240));
      ui->m_spnScnrCfgPwrSave->setSingleStep(supported.GetAttributeInt(L"Step", 1));
    }
    ui->m_spnScnrCfgPwrSave->setValue(sleepValue);
    for (QWidget* w : sleepWidgets) w->setEnabled(true);
    ui->m_spnScnrCfgPwrSave->setToolTip(
        tr("Input the number of minutes you want the scanner to wait before it goes into sleep mode"));
    ui->m_btnScnrCfgTimeoutSet->setToolTip(tr("Save any changes in the sleep mode field"));
    ui->m_btnScnrCfgTimeoutReset->setToolTip(tr("Reset to the default sleep mode timeout"));
  } else {
    for (QWidget* w : sleepWidgets) w->setEnabled(false);
    ui->m_spnScnrCfgPwrSave->setToolTip(tr("This value cannot be adjusted"));
    ui->m_btnScnrCfgTimeoutSet->setToolTip(tr("This value cannot be set"));
    ui->m_btnScnrCfgTimeoutReset->setToolTip(tr("This value cannot be reset"));
  }

  const std::initializer_list<QWidget*> offWidgets = {ui->m_spnScnrCfgPwrOff, ui->m_lblScnrCfgPwrOff,
                                                       ui->m_btnScnrCfgOffTimeoutSet, ui->m_btnScnrCfgOffTimeoutReset};
  // The row is hidden and recorded when the scanner reports no off time-out, and restored once it
  // reports one again.
  ShowRow(offWidgets, hasOff);
  if (!hasOff) return;
  if (IsPowerOffDisabled()) {
    // The row stays visible but disabled, showing 0.
    ui->m_spnScnrCfgPwrOff->setMinimum(0);
    ui->m_spnScnrCfgPwrOff->setValue(0);
    for (QWidget* w : offWidgets) w->setEnabled(false);
    ui->m_spnScnrCfgPwrOff->setToolTip(tr("This value cannot be adjusted"));
    ui->m_btnScnrCfgOffTimeoutSet->setToolTip(tr("This value cannot be set"));
    ui->m_btnScnrCfgOffTimeoutReset->setToolTip(tr("This value cannot be reset"));
    return;
  }
  if (supported.SelectNodes(kOffGroup.supportedPath)) {
    const LONG minimum = supported.GetAttributeInt(L"Minimum", 0);
    LONG lower = minimum;
    if (minimum == 0) {
      // 14 stands for "never": one below the scanner's shortest time-out.
      lower = 14;
      ui->m_spnScnrCfgPwrOff->setSpecialValueText(tr("Never"));
    } else if (minimum <= 15) {
      lower = 15;
    }
    ui->m_spnScnrCfgPwrOff->setRange(lower, supported.GetAttributeInt(L"Maximum", 4320));
    ui->m_spnScnrCfgPwrOff->setSingleStep(supported.GetAttributeInt(L"Step", 1));
    // A typed value between steps moves to the nearest step rather than being refused.
    ui->m_spnScnrCfgPwrOff->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  }
  // Set after the range, so Qt clamps a value outside it. For example, offValue 0 with a lower
  // bound of 14 shows 14, which reads "Never".
  ui->m_spnScnrCfgPwrOff->setValue(offValue);
  for (QWidget* w : offWidgets) w->setEnabled(true);
  ui->m_spnScnrCfgPwrOff->setToolTip(
      tr("Input the number of minutes you want the scanner to wait before it turns itself off"));
  ui->m_btnScnrCfgOffTimeoutSet->setToolTip(tr("Save any changes in the power off field"));
  ui->m_btnScnrCfgOffTimeoutReset->setToolTip(tr("Reset to the default power off timeout"));
}

bool RBScannerQTModule::LockForAction(LONG* status) {
  if (!m_pHAL) {
    ShowDeviceError(tr("No connection with device"));
    return false;
  }
  *status = 0;
  // The lock is taken for this process, by its process id.
  const HRESULT hr = m_pHAL->LockScanner(static_cast<LONG>(GetCurrentProcessId()), status, kLockTimeoutMs);
  // A scanner that another application holds has its own message. Any answer other than S_OK ends
  // the action with no unlock, since no lock was taken.
  if (hr == HAL_E_BUSY) {
    ShowDeviceError(tr("The scanner is in use by another application."));
    return false;
  }
  if (hr != S_OK) {
    ShowDeviceError(HostFailureText(hr));
    return false;
  }
  return true;
}

// A locked action's request: the scanner's refusal (12) and a request that
// never reached it are said before the unlock; 0 is the action done.  A host
// that died while it had the request may have passed it to the scanner.
bool RBScannerQTModule::ReportActionAnswer(HRESULT answer) {
  if (answer == px::kComServerUnavailable) {
    ShowDeviceError(HostWentAwayText());
    return false;
  }
  if (answer == HAL_E_LLD_FAILED) {
    ShowDeviceError(tr("The scanner did not accept the request."));
  } else if (FAILED(answer)) {
    ShowDeviceError(HostFailureText(answer));
  }
  // Every answer other than the host's death lets the caller unlock, including a refused or failed
  // request.
  return true;
}

bool RBScannerQTModule::UnlockAfterAction(LONG* status) {
  // m_pHAL is always non-null here, because the lock could not have been taken without it.
  const HRESULT unlocked = m_pHAL->UnlockScanner(status);
  if (unlocked != S_OK) {
    ShowDeviceError(HostFailureText(unlocked));
    return false;
  }
  return true;
}

void RBScannerQTModule::Lamp(bool on) {
  LONG status = 0;
  if (!LockForAction(&status)) return;
  // 1 turns the Lamp1 item on and 0 turns it off.
  CComVariant value(static_cast<ULONG>(on ? 1 : 0));
  CComVariant out;
  BSTR text = nullptr;
  CComBSTR xpath(L"//Item[@ID='Lamp1']");
  const HRESULT hr = m_pHAL->Control(ZYNHAL_CC_CONTROL, xpath.m_str, &text, &value, &out);
  SysFreeString(text);
  // No refresh follows: nothing on the page shows the lamp.
  if (ReportActionAnswer(hr)) UnlockAfterAction(&status);
}

void RBScannerQTModule::ResetButton(const std::wstring& counterName) {
  LONG status = 0;
  if (!LockForAction(&status)) return;
  CComVariant zero(static_cast<ULONG>(0));
  CComVariant out;
  BSTR text = nullptr;
  // For example, "PadScanCount" becomes "/ZYNScanner/PadScanCount".
  CComBSTR xpath((L"/ZYNScanner/" + counterName).c_str());
  const HRESULT hr = m_pHAL->Control(ZYNHAL_CC_RESET_SCANNER_COUNTER, xpath.m_str, &text, &zero, &out);
  SysFreeString(text);
  // The counters are read again only when the host lived through the request and the unlock
  // succeeded.
  if (ReportActionAnswer(hr) && UnlockAfterAction(&status)) GetScannerInfo();
}

void RBScannerQTModule::ResetDevice() {
  LONG status = 0;
  if (!LockForAction(&status)) return;
  CComVariant in, out;
  BSTR text = nullptr;
  const HRESULT hr = m_pHAL->Control(ZYNHAL_CC_RESET_HARDWARE, nullptr, &text, &in, &out);
  SysFreeString(text);
  if (ReportActionAnswer(hr) && UnlockAfterAction(&status)) GetScannerInfo();
  // Emitted whenever the lock was taken, whatever the reset's answer.
  emit moduleSettingsHaveChanged(this);
}

HRESULT RBScannerQTModule::ReadCurrentSettings(MSXML6StoreSTL& store, bool* loaded) {
  CComVariant in, out;
  BSTR current = nullptr;
  const HRESULT answer = m_pHAL->Control(ZYNHAL_CC_GET_CURRENT, nullptr, &current, &in, &out);
  *loaded = answer == 0 && current && store.LoadXml(current);
  SysFreeString(current);
  return answer;
}

void RBScannerQTModule::SetTimeout(bool sleepGroup) {
  if (!m_pHAL) {
    ShowDeviceError(tr("No connection with device"));
    return;
  }
  Ui::RBScannerQTModuleConfigPanel* ui = m_pConfigPanel;
  QPushButton* button = sleepGroup ? ui->m_btnScnrCfgTimeoutSet : ui->m_btnScnrCfgOffTimeoutSet;
  QSpinBox* spin = sleepGroup ? ui->m_spnScnrCfgPwrSave : ui->m_spnScnrCfgPwrOff;
  // Disabled against repeated clicks; every path after the host check enables it again at the end.
  button->setEnabled(false);
  MSXML6StoreSTL store(1);
  bool loaded = false;
  bool outOfRange = false;
  bool sent = false;
  HRESULT answer = ReadCurrentSettings(store, &loaded);
  if (answer == 0) {
    // From here on, a document that does not load, lacks the group's node or refuses the new text
    // keeps answer 1 and ends in the HostFailureText branch.
    answer = 1;
    if (loaded && store.MoveToRoot() && store.SelectNodes((sleepGroup ? kSleepGroup : kOffGroup).setPath)) {
      bool number = false;
      // cleanText drops any prefix and suffix. "45" gives 45, while "Never" and numbers above
      // 0x7FFFFFFF fail to parse and become 0.
      const ULONG minutes = spin->cleanText().toULong(&number);
      const LONG value = number && minutes <= 0x7FFFFFFFu ? static_cast<LONG>(minutes) : 0;
      // lldcore would move a value the scanner does not take into its range
      // and send that instead; the user is told the range and nothing goes.
      const TimeoutRange range = ReadTimeoutRange(store);
      if (!range.Accepts(value)) {
        outOfRange = true;
        ShowDeviceError(tr("The scanner accepts %1 to %2 minutes, in steps of %3.")
                            .arg(range.minimum)
                            .arg(range.maximum)
                            .arg(range.step));
        // The spin box goes back to the value the scanner keeps, or to its own minimum when that
        // text cannot be read.
        spin->setValue(store.GetTextInt(spin->minimum()));
      } else if (store.SetTextInt(value)) {
        std::wstring xml;
        store.GetXml(xml);
        CComBSTR settings(xml.c_str());
        BSTR result = nullptr;
        CComVariant in2, out2;
        // The whole document goes back with only this node's text changed.
        answer = m_pHAL->Control(ZYNHAL_CC_SET_CURRENT, settings.m_str, &result, &in2, &out2);
        sent = true;
        SysFreeString(result);
      }
    }
  }
  if (outOfRange) {
    // Said above; nothing was sent.
  } else if (sent && answer == px::kComServerUnavailable) {
    ShowDeviceError(HostWentAwayText());
  } else if (answer == HAL_E_BUSY) {
    ShowDeviceError(tr("The scanner is in use by another application."));
  } else if (answer == HAL_E_LLD_FAILED) {
    // Refused: the page shows what the scanner keeps, when it still answers.
    ShowDeviceError(GetScannerInfo() ? tr("The scanner did not accept the new setting.")
                                     : tr("No connection with device"));
  } else if (answer != 0) {
    ShowDeviceError(HostFailureText(answer));
  } else {
    GetScannerInfo();
  }
  button->setEnabled(true);
}

void RBScannerQTModule::ResetTimeout(bool sleepGroup) {
  if (!m_pHAL) {
    ShowDeviceError(tr("No connection with device"));
    return;
  }
  Ui::RBScannerQTModuleConfigPanel* ui = m_pConfigPanel;
  QPushButton* button = sleepGroup ? ui->m_btnScnrCfgTimeoutReset : ui->m_btnScnrCfgOffTimeoutReset;
  QSpinBox* spin = sleepGroup ? ui->m_spnScnrCfgPwrSave : ui->m_spnScnrCfgPwrOff;
  button->setEnabled(false);
  MSXML6StoreSTL store(1);
  bool loaded = false;
  HRESULT answer = ReadCurrentSettings(store, &loaded);
  if (answer == 0) {
    answer = 1;
    // A Default attribute that is missing or negative leaves answer 1, which gives the message
    // below.
    if (loaded && store.MoveToRoot() && store.SelectNodes((sleepGroup ? kSleepGroup : kOffGroup).resetPath)) {
      const LONG defaultValue = store.GetAttributeInt(L"Default", -1);
      if (defaultValue >= 0) {
        spin->setValue(defaultValue);
        // SetTimeout reads the settings again, sends the value and gives its own message. answer 0
        // keeps a second message from appearing here.
        SetTimeout(sleepGroup);
        answer = 0;
      }
    }
  }
  if (answer != 0) ShowDeviceError(tr("No connection with device"));
  button->setEnabled(true);
}

void RBScannerQTModule::slotOnLinkActivated(QString link) {
  CFuncTraceHolder trace(CreateFuncTrace(L"slotOnLinkActivated"));
  if (trace) trace->Log(L"link = %s", link.toStdWString().c_str());
  // Only the help link has a handler; any other link is logged as a warning and otherwise ignored.
  if (link == QLatin1String("panel_doc_scnr_help")) {
    QString topic = QStringLiteral("Scanner_Help_CSH.htm");
    QString subtopic = QStringLiteral("docset_scanner_panel");
    emit invokeGlobalHelpTopic(topic, subtopic);
    return;
  }
  PXLOG_WARN(L"There is no handler implemented for the link \"%s\".", link.toStdWString().c_str());
}

void RBScannerQTModule::on_m_btnUpdateFirmware_clicked(bool) {
  // A second click during a run, a missing host or a missing form returns silently.
  if (firmware_update::Busy() || !m_pHAL || !m_pConfigPanel) return;
  QPushButton* button = m_pConfigPanel->m_btnUpdateFirmware;
  if (firmware_update::UpdaterStillRunning()) {
    ShowFirmwareUpdateRunning();
    return;
  }
  firmware_update::SetBusy(true);
  std::wstring updater;
  // When the common files folder is unknown, the FIRMWARE_UPDATER value alone is used as the path.
  if (!GetCommonFilesFolder(updater)) updater.clear();
  updater += ReadDeviceClassValue(L"FIRMWARE_UPDATER");
  const std::wstring devicePath = ReadDeviceClassValue(L"SymbolicName");
  const size_t separator = updater.find_last_of(L"\\/");
  if (separator != 0) {
    const std::wstring folder = separator == std::wstring::npos ? updater : updater.substr(0, separator);
    button->setEnabled(false);
    // The wait runs the page's events: its host may destroy the page (and
    // with the last page the panel's own application) meanwhile.  The
    // module is looked at again only while it lives, and the application's
    // deletion waits for the end of the run.
    QPointer<RBScannerQTModule> alive(this);
    PropPageRegistry& registry = ThePropPageRegistry();
    registry.BeginBlockingRun();
    ProcessRun run;
    // The device path is quoted as the only argument; when it is empty, no argument is passed.
    const int answer = RunProcessAndWait(updater, folder, devicePath.empty() ? std::wstring()
                                                                              : QuoteCommandLineArgument(devicePath),
                                         0, firmware_update::kTimeoutSeconds, &run);
    // An updater still running after the time-out is handed to KeepRunningUpdater.
    if (run.stillRunning) firmware_update::KeepRunningUpdater(run.stillRunning);
    if (alive) ReportFirmwareUpdate(run.started, answer);
    // The blocking run ends last, because ending it may delete the panel's own application.
    firmware_update::SetBusy(false);
    registry.EndBlockingRun();
    return;
  }
  firmware_update::SetBusy(false);
}

void RBScannerQTModule::ShowFirmwareUpdateRunning() {
  // Used both while a refresh finds an updater running and when a click does.
  m_pConfigPanel->m_btnUpdateFirmware->setEnabled(false);
  m_pConfigPanel->m_btnUpdateFirmware->setToolTip(tr("An update of the scanner's firmware is running."));
}

// One message for a run that did not write the firmware, then the page shows
// what the scanner now reports.
void RBScannerQTModule::ReportFirmwareUpdate(bool started, int answer) {
  QPushButton* button = m_pConfigPanel->m_btnUpdateFirmware;
  // The button comes back only after an unsuccessful run with no updater left. After 0, the
  // refresh enables it again only if the versions still differ.
  if (answer != 0 && !firmware_update::UpdaterStillRunning()) button->setEnabled(true);
  if (!started) {
    ShowDeviceError(tr("The firmware updater could not be started."));
  } else if (answer == static_cast<int>(STILL_ACTIVE)) {
    ShowDeviceError(tr("The firmware updater is still running."));
  } else if (answer == kUpdaterScannerBusy) {
    ShowDeviceError(tr("The scanner is in use by another application."));
  } else if (answer == kUpdaterScannerNotFound) {
    ShowDeviceError(tr("No connection with device"));
  } else if (answer != 0) {
    ShowDeviceError(tr("The firmware update failed."));
  }
  // A scanner the updater found busy or missing ran no new firmware, and a
  // lock would only keep the page waiting.
  RefreshAfterFirmwareRun(started && answer != static_cast<int>(STILL_ACTIVE) && answer != kUpdaterScannerBusy &&
                          answer != kUpdaterScannerNotFound);
}

// Unlocked, the driver answers the information from what it read when the
// scanner was opened, which is the firmware from before the update.
void RBScannerQTModule::RefreshAfterFirmwareRun(bool askScanner) {
  LONG status = 0;
  // A lock that cannot be had is not reported; the page is then refreshed unlocked.
  const bool locked = askScanner && m_pHAL &&
                      m_pHAL->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, kLockTimeoutMs) == S_OK;
  GetScannerInfo();
  // Only a lock taken here is released.
  if (locked) m_pHAL->UnlockScanner(&status);
}
// The no-argument form forwards to the bool form; both end in one run.
void RBScannerQTModule::on_m_btnUpdateFirmware_clicked() { on_m_btnUpdateFirmware_clicked(false); }

void RBScannerQTModule::on_m_btnScnrCfgPadCtReset_clicked(bool) { ResetButton(L"PadScanCount"); }
void RBScannerQTModule::on_m_btnScnrCfgPadCtReset_clicked() { on_m_btnScnrCfgPadCtReset_clicked(false); }
void RBScannerQTModule::on_m_btnScnrCfgRollerCtReset_clicked(bool) { ResetButton(L"RollerScanCount"); }
void RBScannerQTModule::on_m_btnScnrCfgRollerCtReset_clicked() { on_m_btnScnrCfgRollerCtReset_clicked(false); }
// Emitted after every reset attempt, whether or not it succeeded.
void RBScannerQTModule::on_m_btnScnrCfgScanHistorySimplexReset_clicked(bool) {
  ResetButton(L"ADFSimplexCount");
  emit moduleSettingsHaveChanged(this);
}
void RBScannerQTModule::on_m_btnScnrCfgScanHistorySimplexReset_clicked() {
  on_m_btnScnrCfgScanHistorySimplexReset_clicked(false);
}
void RBScannerQTModule::on_m_btnScnrCfgScanHistoryDuplexReset_clicked(bool) {
  ResetButton(L"ADFDuplexCount");
  emit moduleSettingsHaveChanged(this);
}
void RBScannerQTModule::on_m_btnScnrCfgScanHistoryDuplexReset_clicked() {
  on_m_btnScnrCfgScanHistoryDuplexReset_clicked(false);
}
void RBScannerQTModule::on_m_btnScnrCfgJamCtReset_clicked(bool) {
  ResetButton(L"ADFJamCount");
  emit moduleSettingsHaveChanged(this);
}
void RBScannerQTModule::on_m_btnScnrCfgJamCtReset_clicked() { on_m_btnScnrCfgJamCtReset_clicked(false); }
// Both forms of each time-out slot call the action directly.
void RBScannerQTModule::on_m_btnScnrCfgTimeoutSet_clicked(bool) { SetTimeout(true); }
void RBScannerQTModule::on_m_btnScnrCfgTimeoutSet_clicked() { SetTimeout(true); }
void RBScannerQTModule::on_m_btnScnrCfgTimeoutReset_clicked(bool) { ResetTimeout(true); }
void RBScannerQTModule::on_m_btnScnrCfgTimeoutReset_clicked() { ResetTimeout(true); }
void RBScannerQTModule::on_m_btnScnrCfgOffTimeoutSet_clicked(bool) { SetTimeout(false); }
void RBScannerQTModule::on_m_btnScnrCfgOffTimeoutSet_clicked() { SetTimeout(false); }
void RBScannerQTModule::on_m_btnScnrCfgOffTimeoutReset_clicked(bool) { ResetTimeout(false); }
void RBScannerQTModule::on_m_btnScnrCfgOffTimeoutReset_clicked() { ResetTimeout(false); }
void RBScannerQTModule::on_m_btnScnrCfgWake_clicked(bool) {
  // Wake reports a settings change, while the sleep slots below do not.
  Lamp(true);
  emit moduleSettingsHaveChanged(this);
}
void RBScannerQTModule::on_m_btnScnrCfgWake_clicked() { on_m_btnScnrCfgWake_clicked(false); }
void RBScannerQTModule::on_m_btnScnrCfgSleep_clicked(bool) { Lamp(false); }
void RBScannerQTModule::on_m_btnScnrCfgSleep_clicked() { Lamp(false); }
// Both forms reset directly; ResetDevice emits the change itself.
void RBScannerQTModule::on_m_btnScnrCfgResetDevice_clicked(bool) { ResetDevice(); }
void RBScannerQTModule::on_m_btnScnrCfgResetDevice_clicked() { ResetDevice(); }
