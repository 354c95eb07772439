// The module as a plug-in and as a property-sheet page: the plug-in entry,
// the interfaces, pictures and pages, the administrator rule, the change
// notification, and one action per click.
#include <gtest/gtest.h>

#include <QtCore/QLibrary>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QPushButton>

#include "PanelTestSupport.h"
#include "RBPanel.h"
#include "RBScannerQTModule.h"
#include "platform/security.h"
#include "platform/winreg.h"
#include "ui_DriversConfig.h"
#include "ui_RBScannerQTModuleConfigPanel.h"

namespace {

using panel_test::ScriptedHAL;

// QPluginLoader reads only the metadata. QLibrary then calls the exported instance function
// directly, which Qt's plugin macro backs with a static QPointer. The same object comes back while
// it lives, and a new one once it is deleted.
TEST(PluginTest, InstanceIsGuardedAndTheMetadataNamesTheInterface) {
  panel_test::EnsureApplication();
  QPluginLoader loader(QString::fromUtf8(PX_CFGPANEL_MODULE));
  EXPECT_EQ(loader.metaData().value("IID").toString(), "com.tolvane.Parvel.IOrnModule/1.1");

  QLibrary library(QString::fromUtf8(PX_CFGPANEL_MODULE));
  ASSERT_TRUE(library.load()) << library.errorString().toStdString();
  using InstanceFn = QObject* (*)();
  auto instance = reinterpret_cast<InstanceFn>(library.resolve("qt_plugin_instance"));
  ASSERT_NE(instance, nullptr);
  QPointer<QObject> first = instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(instance(), first.data());
  EXPECT_STREQ(first->metaObject()->className(), "RBScannerQTModule");
  // Deleting it clears the guard, which is what lets the next call make a second object.
  delete first.data();
  EXPECT_TRUE(first.isNull());
  QObject* second = instance();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(instance(), second);
  // The second object is deleted too, so the loaded library holds no live instance afterwards.
  delete second;
}

// With several bases, each interface sits at its own address, so every row compares the exact
// pointer. An interface identifier must give the same pointer as its interface name, and an
// unknown name gives null.
TEST(PluginTest, InterfacesByNameAndIdentifier) {
  panel_test::EnsureApplication();
  RBScannerQTModule module;
  QObject* object = &module;
  EXPECT_NE(qobject_cast<IOrnModuleBase*>(object), nullptr);
  EXPECT_NE(qobject_cast<IOrnModuleScanner*>(object), nullptr);
  EXPECT_NE(qobject_cast<IOrnModuleDocPanel*>(object), nullptr);
  EXPECT_NE(qobject_cast<IOrnModuleCfgPanel*>(object), nullptr);
  struct Row {
    const char* name;
    void* expected;
  } rows[] = {
      {"RBScannerQTModule", static_cast<RBScannerQTModule*>(&module)},
      {"CRBScannerQTModuleBase", static_cast<CRBScannerQTModuleBase*>(&module)},
      {"IOrnModuleBase", static_cast<IOrnModuleBase*>(&module)},
      {"IOrnModuleScanner", static_cast<IOrnModuleScanner*>(&module)},
      {"IOrnModuleDocPanel", static_cast<IOrnModuleDocPanel*>(&module)},
      {"IOrnModuleCfgPanel", static_cast<IOrnModuleCfgPanel*>(&module)},
      {"com.tolvane.Parvel.IOrnModule/1.1", static_cast<IOrnModuleBase*>(&module)},
      {"com.tolvane.Parvel.IOrnModuleScanner/1.2", static_cast<IOrnModuleScanner*>(&module)},
      {"com.tolvane.Parvel.IOrnModuleDocPanel/1.1", static_cast<IOrnModuleDocPanel*>(&module)},
      {"com.tolvane.Parvel.IOrnModuleCfgPanel/1.1", static_cast<IOrnModuleCfgPanel*>(&module)},
      {"QWidget", static_cast<QWidget*>(&module)},
      {"IOrnModuleNothing", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(module.qt_metacast(row.name), row.expected);
  }
}

TEST(PluginTest, FixedTextsPicturesAndPages) {
  panel_test::EnsureApplication();
  RBScannerQTModule module;
  EXPECT_EQ(module.getModelCode(), "PX480n");
  EXPECT_EQ(module.getSupportedModels(), QStringList{"PX480n"});
  EXPECT_EQ(module.getScannerName(), "Quenby Pellix 480n");
  // The tab names ignore the index: 0 and 3 give the same text.
  EXPECT_EQ(module.getCfgPanelTabName(0), "&PX480n");
  EXPECT_EQ(module.getDocPanelTabName(3), "&PX480n");
  EXPECT_EQ(module.getFontName(), "QuenbySans-Bold.ttf");
  EXPECT_EQ(module.getModuleType(), 1);
  EXPECT_TRUE(module.isModuleEnabled());
  EXPECT_EQ(module.adjustText("abc"), "abc");
  // The module hands out no scanner page and no document page, only configuration pages.
  EXPECT_EQ(module.getScannerUI(), nullptr);
  EXPECT_EQ(module.getDocPanelUI(0), nullptr);
  const QString style = module.getHeaderStyleSheet();
  EXPECT_TRUE(style.startsWith('{') && style.endsWith('}'));
  EXPECT_TRUE(style.contains("background-image: url(:/images/QZConnector.png);"));
  EXPECT_TRUE(style.contains("stop:0 #EF7D2D,stop:1 #F8B029"));

  // getImage returns a new pixmap for each index, and the caller deletes it. Indexes 5 and 7 give
  // a null pixmap, not a null pointer.
  struct Picture {
    unsigned index;
    QSize size;  // empty: a null pixmap
  } pictures[] = {{0, {256, 256}}, {1, {64, 64}}, {3, {547, 64}}, {4, {114, 32}}, {5, {}}, {7, {}}};
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.index);
    QPixmap* pixmap = module.getImage(p.index);
    ASSERT_NE(pixmap, nullptr);
    EXPECT_EQ(pixmap->isNull(), p.size.isEmpty());
    if (!p.size.isEmpty()) {
      EXPECT_EQ(pixmap->size(), p.size);
    }
    delete pixmap;
  }

  // Page 0 is the scanner form's layoutWidget. There is no page 1.
  QWidget* page = module.getCfgPanelUI(0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->objectName(), "layoutWidget");
  EXPECT_EQ(module.getCfgPanelUI(1), nullptr);
  // The buttons this model does not offer are hidden.
  EXPECT_TRUE(module.ScannerForm()->m_btnScnrCfgWake->isHidden());
  EXPECT_TRUE(module.ScannerForm()->m_chkFW->isHidden());
  EXPECT_FALSE(module.ScannerForm()->m_btnScnrCfgPadCtReset->isHidden());
  EXPECT_EQ(module.ScannerForm()->m_btnScnrCfgSleep->toolTip(), "Set scanner to low power now");

  // The driver options page has no configuration page to hand out.
  RBScannerQTModule drivers(nullptr, nullptr, nullptr, 1, nullptr);
  EXPECT_EQ(drivers.getCfgPanelUI(0), nullptr);
  EXPECT_NE(drivers.DriversForm(), nullptr);
  EXPECT_EQ(drivers.ScannerForm(), nullptr);
}

// Only an elevated administrator gets the six options enabled. The two other kinds get a tooltip
// saying why, and the tip differs between a standard user and a non-elevated administrator. The
// fail-open option stays hidden for every kind.
TEST(PropertySheetTest, AdministratorRuleOnTheDriverOptionsPage) {
  panel_test::EnsureApplication();
  struct Row {
    px::UserKind kind;
    const char* name;
    bool enabled;
    const char* tip;  // of a disabled option
  } rows[] = {
      {px::UserKind::User, "standard user", false, "You need administrative privileges to change this setting."},
      {px::UserKind::Admin, "administrator, not elevated", false,
       "This option can only be changed when the scanner properties windows are opened from the Windows Control "
       "Panel."},
      {px::UserKind::Elevated, "elevated administrator", true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    px::SetUserKindForTests(row.kind);
    // The user kind is set before the page is built, so the page takes the kind of its row.
    RBScannerQTModule page(nullptr, nullptr, nullptr, 1, nullptr);
    Ui::DriversConfig* ui = page.DriversForm();
    ASSERT_NE(ui, nullptr);
    const QList<QWidget*> options = {ui->m_chkDriversDefaultWIAUI, ui->m_chkDriversWIA1, ui->m_chkDriversLock,
                                     ui->m_chkDriversTWAINTopmost, ui->m_cbxDriversProfile,
                                     ui->m_chkDriversTWAINAutoXfer};
    for (QWidget* w : options) {
      SCOPED_TRACE(w->objectName().toStdString());
      EXPECT_EQ(w->isEnabled(), row.enabled);
      if (row.tip) {
        EXPECT_EQ(w->toolTip(), row.tip);
      }
    }
    EXPECT_TRUE(ui->m_chkDriversTWAINFailOpenNotPresent->isHidden());
  }
}

struct ChangeLog {
  std::vector<std::pair<void*, int>> calls;
};
// Casts the user data back to the log and records the pointer as received, so the checks can see
// that the module passes back the same user data.
void RecordChange(void* userData, int changed) {
  static_cast<ChangeLog*>(userData)->calls.push_back({userData, changed});
}

TEST(PropertySheetTest, ChangeNotificationAndApply) {
  panel_test::EnsureApplication();
  // Plug-in mode: no callback, nothing changes and nothing is written.
  RBScannerQTModule plugin;
  plugin.ScannerForm()->m_chkFW->setChecked(!plugin.ScannerForm()->m_chkFW->isChecked());
  // The plug-in has no callback, so toggling the box does not set the changed flag.
  EXPECT_EQ(plugin.Changed(), 0);
  EXPECT_EQ(plugin.ApplyChanges(), 1);

  // Page 0 of a sheet: the callback gets (user data, 1) and the flag stays.
  ChangeLog log;
  RBScannerQTModule page(nullptr, nullptr, &log, 0, &RecordChange);
  EXPECT_EQ(page.Changed(), 0);
  EXPECT_EQ(page.ApplyChanges(), 1);  // unchanged: nothing written
  HKEY key = nullptr;
  // The key cannot be opened after the unchanged apply, which shows that nothing was written.
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tolvane\\FWUpdater\\", 0, KEY_READ, &key), ERROR_SUCCESS);
  page.ScannerForm()->m_chkFW->setCheckState(Qt::Checked);
  ASSERT_EQ(log.calls.size(), 1u);
  // One change gives one callback, carrying the page's user data and 1.
  EXPECT_EQ(log.calls[0], (std::pair<void*, int>{&log, 1}));
  EXPECT_EQ(page.Changed(), 1);
  EXPECT_EQ(page.ApplyChanges(), 1);
  // After the checked box is applied, NotAsking reads true. Unchecking and applying again turns it
  // false.
  EXPECT_TRUE(page.getNotAsking());
  page.ScannerForm()->m_chkFW->setCheckState(Qt::Unchecked);
  EXPECT_EQ(page.ApplyChanges(), 1);
  EXPECT_FALSE(page.getNotAsking());  // NotAsking = 2
  EXPECT_EQ(page.Changed(), 1);
}

// Qt's warnings while the pages are made, collected.
std::vector<QString>& QtWarnings() {
  static std::vector<QString> warnings;
  return warnings;
}

// The module's class carries the slots of both pages: each page connects
// those of its own form's widgets, the plug-in's panel too, and none of
// them warns of the slots whose widgets are on the other page.
TEST(PropertySheetTest, EachPageConnectsItsOwnSlotsWithoutAWarning) {
  panel_test::EnsureApplication();
  QtWarnings().clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // Debug and info output is ignored. Warnings, critical and fatal messages are collected.
        if (type != QtDebugMsg && type != QtInfoMsg) QtWarnings().push_back(text);
      });
  ChangeLog log;
  {
    RBScannerQTModule plugin;
    RBScannerQTModule scanner(nullptr, nullptr, &log, 0, &RecordChange);
    RBScannerQTModule drivers(nullptr, nullptr, &log, 1, &RecordChange);
    scanner.ScannerForm()->m_chkFW->toggle();
    drivers.DriversForm()->m_chkDriversTWAINTopmost->toggle();
  }
  // Qt's previous handler is put back so later tests keep their normal output.
  qInstallMessageHandler(previous);
  // One callback per sheet page's toggle. The plug-in module has no callback.
  EXPECT_EQ(log.calls.size(), 2u);
  std::string said;
  for (const QString& w : QtWarnings()) said += w.toStdString() + "\n";
  EXPECT_TRUE(QtWarnings().empty()) << said;
}

TEST(PropertySheetTest, PageIndexDecidesTheForm) {
  panel_test::EnsureApplication();
  RBScannerQTModule scanner(nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_NE(scanner.ScannerForm(), nullptr);
  EXPECT_EQ(scanner.DriversForm(), nullptr);
  EXPECT_EQ(scanner.getCfgPanelUI(0), scanner.ScannerForm()->layoutWidget);
  // An index that is neither 0 nor 1 builds neither form and gives no page.
  RBScannerQTModule other(nullptr, nullptr, nullptr, 2, nullptr);
  EXPECT_EQ(other.ScannerForm(), nullptr);
  EXPECT_EQ(other.DriversForm(), nullptr);
  EXPECT_EQ(other.getCfgPanelUI(0), nullptr);
}

// Every push button's slot exists with and without its bool; a click must
// still run the action once.
// Current settings both time-outs can be written into (the defaults on a step).
constexpr const wchar_t* kCurrent =
    L"<Scanner><HardwareSettings><SleepTimeout><Range><Value Minimum=\"1\" Maximum=\"240\" Step=\"1\" "
    L"Default=\"15\">20</Value></Range></SleepTimeout><OffTimeout><Range><Value Minimum=\"0\" Maximum=\"4320\" "
    L"Step=\"1\" Default=\"0\">0</Value></Range></OffTimeout></HardwareSettings></Scanner>";

// Runs once as a plug-in (-1, the default constructor) and once as sheet page 0. Each click must
// send its exact call once, with balanced Lock and Unlock counts, and emit the settings signal the
// given number of times.
TEST(ClickTest, EachClickRunsItsActionOnce) {
  panel_test::EnsureApplication();
  // An elevated administrator: the counter resets stay enabled.
  px::SetUserKindForTests(px::UserKind::Elevated);
  panel_test::CaptureMessages();
  for (int pageIndex : {-1, 0}) {
    SCOPED_TRACE(pageIndex);
    ScriptedHAL hal;
    std::unique_ptr<RBScannerQTModule> module(pageIndex < 0 ? new RBScannerQTModule
                                                            : new RBScannerQTModule(nullptr, nullptr, nullptr, 0,
                                                                                    nullptr));
    const QMetaObject* meta = module->metaObject();
    // Both overloads of the slot exist, yet one click must still run the action only once.
    EXPECT_GE(meta->indexOfSlot("on_m_btnScnrCfgPadCtReset_clicked(bool)"), 0);
    EXPECT_GE(meta->indexOfSlot("on_m_btnScnrCfgPadCtReset_clicked()"), 0);
    module->setModule_Instance(&hal);
    Ui::RBScannerQTModuleConfigPanel* ui = module->ScannerForm();
    QSignalSpy changed(module.get(), SIGNAL(moduleSettingsHaveChanged(QObject*)));
    struct Row {
      QPushButton* button;
      const char* call;
      int emitted;
      // Every row locks once unless it says otherwise; only the four time-out rows give 0.
      size_t locks = 1;
    } rows[] = {{ui->m_btnScnrCfgPadCtReset, "Control 19 /ZYNScanner/PadScanCount ui4:0", 0},
                {ui->m_btnScnrCfgRollerCtReset, "Control 19 /ZYNScanner/RollerScanCount ui4:0", 0},
                {ui->m_btnScnrCfgScanHistorySimplexReset, "Control 19 /ZYNScanner/ADFSimplexCount ui4:0", 1},
                {ui->m_btnScnrCfgScanHistoryDuplexReset, "Control 19 /ZYNScanner/ADFDuplexCount ui4:0", 1},
                {ui->m_btnScnrCfgJamCtReset, "Control 19 /ZYNScanner/ADFJamCount ui4:0", 1},
                {ui->m_btnScnrCfgWake, "Control 18 //Item[@ID='Lamp1'] ui4:1", 1},
                {ui->m_btnScnrCfgSleep, "Control 18 //Item[@ID='Lamp1'] ui4:0", 0},
                {ui->m_btnScnrCfgResetDevice, "Control 10", 1},
                // The time-outs take no lock: one read of the settings, one write.
                {ui->m_btnScnrCfgTimeoutSet, "Control 8 ", 0, 0},
                {ui->m_btnScnrCfgTimeoutReset, "Control 8 ", 0, 0},
                {ui->m_btnScnrCfgOffTimeoutSet, "Control 8 ", 0, 0},
                {ui->m_btnScnrCfgOffTimeoutReset, "Control 8 ", 0, 0}};
    // Scripted once for all rows. The time-out actions read these settings with code 7 before they
    // write with code 8.
    hal.Script(7, {S_OK, kCurrent});
    for (const Row& row : rows) {
      SCOPED_TRACE(row.call);
      hal.calls.clear();
      changed.clear();
      // 30 lies within the sleep range 1–240 and 60 within the power-off range 0–4320 of kCurrent.
      // The write is therefore built from values both ranges accept.
      ui->m_spnScnrCfgPwrSave->setValue(30);
      ui->m_spnScnrCfgPwrOff->setValue(60);
      row.button->setEnabled(true);  // the sleep row waits for a refresh that reads it
      row.button->click();
      // The trailing space in "Control 8 " keeps the prefix from matching other codes that begin
      // with 8.
      EXPECT_EQ(hal.CallsStartingWith(row.call).size(), 1u);
      EXPECT_EQ(hal.CallsStartingWith("Lock").size(), row.locks);
      EXPECT_EQ(hal.CallsStartingWith("Unlock").size(), row.locks);
      EXPECT_EQ(changed.count(), row.emitted);
    }
    module->setModule_Instance(nullptr);
  }
  // Across both passes no action put up a message.
  EXPECT_TRUE(panel_test::Messages().empty());
}

// Showing emits shown and viewChanged(true), and hiding emits hidden and viewChanged(false).
// Resizing emits resized at least once, since both the show and the resize may each deliver a
// resize event.
TEST(PanelWidgetTest, ShowHideAndResizeAreSignalled) {
  panel_test::EnsureApplication();
  RBPanel panel;
  QSignalSpy shown(&panel, SIGNAL(shown()));
  QSignalSpy hidden(&panel, SIGNAL(hidden()));
  QSignalSpy resized(&panel, SIGNAL(resized()));
  QSignalSpy view(&panel, SIGNAL(viewChanged(bool)));
  panel.show();
  panel.resize(320, 200);
  // Delivers the pending show and resize events before the hide.
  QApplication::processEvents();
  panel.hide();
  EXPECT_EQ(shown.count(), 1);
  EXPECT_EQ(hidden.count(), 1);
  EXPECT_GE(resized.count(), 1);
  ASSERT_EQ(view.count(), 2);
  EXPECT_TRUE(view.at(0).at(0).toBool());
  EXPECT_FALSE(view.at(1).at(0).toBool());
  // The signal's parameter name recorded in the meta-object must be _bIsDisplayed.
  EXPECT_EQ(panel.metaObject()->method(panel.metaObject()->indexOfSignal("viewChanged(bool)")).parameterNames(),
            QList<QByteArray>{"_bIsDisplayed"});
}

}  // namespace
