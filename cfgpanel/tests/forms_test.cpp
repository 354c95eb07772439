// The two page forms: the widgets the code looks up by name, their tab
// order, and the texts and states the forms set up.
#include <gtest/gtest.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

#include "PanelTestSupport.h"
#include "ui_DriversConfig.h"
#include "ui_RBScannerQTModuleConfigPanel.h"

namespace {

// Follows the focus chain from the first widget and answers the names of
// those in `names`, in chain order.
QStringList TabChain(QWidget* page, const QStringList& names) {
  // The walk starts at the first listed widget, so `names` must not be empty and its first name
  // must exist on the page; the answer is then in chain order from that widget.
  QWidget* first = page->findChild<QWidget*>(names.first());
  QStringList seen;
  QWidget* w = first;
  // The walk stops at the chain's end, after one full turn back to `first`, or once every listed
  // name has been seen, whichever comes first.
  do {
    // Widgets in the chain that are not listed are skipped, and a name is recorded only the first
    // time it is met.
    if (names.contains(w->objectName()) && !seen.contains(w->objectName())) seen << w->objectName();
    w = w->nextInFocusChain();
  } while (w && w != first && seen.size() < names.size());
  // A wrong order shows as a reordered list and a widget outside the chain as a shorter one. For
  // example, a chain A, C, B against names {A, B, C} gives A, C, B, which fails the comparison.
  return seen;
}

// The expected focus order of the scanner page, from the power spin boxes through the counter
// reset buttons to the firmware check box and update button.
const QStringList kScannerTabOrder = {
    "m_spnScnrCfgPwrSave",   "m_btnScnrCfgTimeoutSet",  "m_btnScnrCfgTimeoutReset",
    "m_spnScnrCfgPwrOff",    "m_btnScnrCfgOffTimeoutSet", "m_btnScnrCfgOffTimeoutReset",
    "m_btnScnrCfgSleep",     "m_btnScnrCfgWake",        "m_btnScnrCfgResetDevice",
    "m_btnScnrCfgPadCtReset", "m_btnScnrCfgRollerCtReset", "m_btnScnrCfgScanHistorySimplexReset",
    "m_btnScnrCfgScanHistoryDuplexReset", "m_btnScnrCfgJamCtReset", "m_chkFW", "m_btnUpdateFirmware"};

const QStringList kDriversTabOrder = {
    "m_chkDriversLock", "m_cbxDriversProfile", "m_chkDriversTWAINAutoXfer", "m_chkDriversTWAINAutoClose",
    "m_chkDriversTWAINForceUILess", "m_chkDriversTWAINProfileOverrides", "m_chkDriversTWAINFailOpenNotPresent",
    "m_chkDriversTWAINEndUserCompression", "m_chkDriversTWAINRememberCompression", "m_chkDriversTWAINUnsupportedErr",
    "m_chkDriversTWAINTopmost", "m_chkDriversDefaultWIAUI", "m_chkDriversWIA1"};

// Checks the scanner form as `setupUi` builds it, with no module and no scanner behind it.
TEST(FormsTest, ScannerPageTabOrderAndNames) {
  panel_test::EnsureApplication();
  QWidget page;
  Ui::RBScannerQTModuleConfigPanel ui;
  ui.setupUi(&page);
  EXPECT_EQ(page.objectName(), "RBScannerQTModuleConfigPanel");
  EXPECT_EQ(page.size(), QSize(514, 269));
  EXPECT_EQ(page.baseSize(), QSize(477, 270));
  EXPECT_EQ(page.windowTitle(), "Scanner Config Panel");
  EXPECT_EQ(TabChain(&page, kScannerTabOrder), kScannerTabOrder);
  EXPECT_EQ(ui.layoutWidget->geometry(), QRect(10, 10, 507, 257));

  // The names the module looks up, by kind.
  struct Row {
    const char* name;
    const char* kind;
  } rows[] = {{"m_spnScnrCfgPwrSave", "QSpinBox"},         {"m_spnScnrCfgPwrOff", "QSpinBox"},
              {"m_lblScnrCfgSerNumVal", "QLabel"},         {"m_lblScnrCfgFwVersionVal", "QLabel"},
              {"m_lblScnrCfgDrvVersionVal", "QLabel"},     {"m_lblScnrCfgTwainVersionVal", "QLabel"},
              {"m_lblScnrCfgAboutDofsVal", "QLabel"},      {"m_lblScnrCfgPadCtVal", "QLabel"},
              {"m_lblScnrCfgRollerCtVal", "QLabel"},       {"m_lblScnrCfgScanHistorySimplexVal", "QLabel"},
              {"m_lblScnrCfgScanHistoryDuplexVal", "QLabel"}, {"m_lblScnrCfgJamCtVal", "QLabel"},
              {"m_lblScnrCfgScanHistoryDuplexHdr", "QLabel"}, {"m_chkFW", "QCheckBox"},
              {"m_seprScnrCfg", "QFrame"},                 {"m_seprPowerSettings", "QFrame"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget* w = page.findChild<QWidget*>(row.name);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->inherits(row.kind));
    // Every widget the module looks up by name has its context menu turned off.
    EXPECT_EQ(w->contextMenuPolicy(), Qt::NoContextMenu);
  }

  // The power-save spin box allows 1 to 60 minutes and starts at 15, while power-off starts at 0,
  // its minimum.
  EXPECT_EQ(ui.m_spnScnrCfgPwrSave->minimum(), 1);
  EXPECT_EQ(ui.m_spnScnrCfgPwrSave->maximum(), 60);
  EXPECT_EQ(ui.m_spnScnrCfgPwrSave->value(), 15);
  EXPECT_EQ(ui.m_spnScnrCfgPwrSave->suffix(), " minute(s)");
  EXPECT_TRUE(ui.m_spnScnrCfgPwrSave->isAccelerated());
  EXPECT_EQ(ui.m_spnScnrCfgPwrOff->minimum(), 0);
  EXPECT_EQ(ui.m_spnScnrCfgPwrOff->value(), 0);
  // The buddies let the labels' mnemonics move focus to their spin boxes.
  EXPECT_EQ(ui.m_lblScnrCfgPwrSave->buddy(), ui.m_spnScnrCfgPwrSave);
  EXPECT_EQ(ui.m_lblScnrCfgPwrOff->buddy(), ui.m_spnScnrCfgPwrOff);
  EXPECT_FALSE(ui.m_lblScnrCfgPwrSave->wordWrap());
  EXPECT_TRUE(ui.m_lblScnrCfgPwrOff->wordWrap());
  // The update button is disabled in the form itself.
  EXPECT_FALSE(ui.m_btnUpdateFirmware->isEnabled());
  EXPECT_EQ(ui.m_chkFW->text(), "Check for &firmware update");
  EXPECT_EQ(ui.m_lblScnrCfgSerNumVal->text(), "XXXXXXXXXXXXXXXXXXXXXXX");
  EXPECT_EQ(ui.m_lblScnrCfgPadCtVal->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
  EXPECT_EQ(ui.m_seprScnrCfg->frameShape(), QFrame::VLine);
  EXPECT_EQ(ui.m_seprScnrCfg->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(ui.m_glytScannerConfigPanel->columnStretch(1), 1);
  // The set button shows only an icon, with no text.
  EXPECT_TRUE(ui.m_btnScnrCfgTimeoutSet->text().isEmpty());
  EXPECT_FALSE(ui.m_btnScnrCfgTimeoutSet->icon().isNull());
  EXPECT_FALSE(ui.m_btnScnrCfgJamCtReset->icon().isNull());
}

TEST(FormsTest, DriversPageTabOrderNamesAndTips) {
  panel_test::EnsureApplication();
  QWidget page;
  Ui::DriversConfig ui;
  ui.setupUi(&page);
  EXPECT_EQ(page.objectName(), "DriversConfig");
  EXPECT_EQ(page.size(), QSize(307, 411));
  EXPECT_EQ(page.windowTitle(), "Form");
  EXPECT_EQ(TabChain(&page, kDriversTabOrder), kDriversTabOrder);
  // Each widget in the drivers tab order starts enabled with a tooltip, and those that are check
  // boxes start unchecked.
  for (const QString& name : kDriversTabOrder) {
    SCOPED_TRACE(name.toStdString());
    QWidget* w = page.findChild<QWidget*>(name);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(w->toolTip().isEmpty());
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      EXPECT_FALSE(box->isChecked());
    }
  }
  // The form itself holds no profiles, but it reserves at least 200 pixels of width for the
  // profile combo box.
  EXPECT_EQ(ui.m_cbxDriversProfile->count(), 0);
  EXPECT_GE(ui.m_cbxDriversProfile->minimumWidth(), 200);
  EXPECT_EQ(ui.m_chkDriversTWAINTopmost->toolTip(),
            "Always show the TWAIN interface in front of all other open windows. ");
  // The driver settings stack in one column of 19 rows.
  EXPECT_EQ(ui.m_glytDriverSettings->rowCount(), 19);
  EXPECT_EQ(ui.m_glytDriverSettings->columnCount(), 1);
}

}  // namespace
