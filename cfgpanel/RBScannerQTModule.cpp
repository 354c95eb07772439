/*
 * Builds the scanner page's form, hides what this model does not offer and fits the page to the
 * rows it shows, in both plug-in and property-sheet mode. Both constructors install the catalogues
 * before setupUi, then connect the form's slots and drop the duplicate no-argument connections,
 * and both run InitVars, which sets the model's strings and registers the bundled fonts. setGuid
 * reads the device class values for the window title and the model folder. A host object from
 * setModule_Instance, or a change notice, refreshes the page through GetScannerInfo, but only once
 * the configuration page exists. ApplyChanges writes either the driver options or the firmware
 * checkbox's answer.
 */
#include "RBScannerQTModule.h"

#include <QtCore/QDir>
#include <QtCore/QMetaMethod>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QLayout>
#include <QtWidgets/QMessageBox>

#include "PropPageRegistry.h"
#include "RBPanel.h"
#include "common/CFuncTrace.h"
#include "common/Utilities.h"
#include "platform/textconv.h"
#include "ui_RBScannerQTModuleConfigPanel.h"

namespace {

// The pictures of getImage, by index; any other index gives the last.
const char* const kImages[] = {":/images/PX48xn.png",        ":/images/AppIcon2.png",     ":/images/AppIcon2.png",
                               ":/images/QZConnector.png",   ":/images/QZLogo.png",       ":/images/CalibrateScanner.png",
                               ":/images/CleanScanner.png"};
// Indices 1 and 2 give the same picture. Index 7 and every index above it give this one.
const char* const kOtherImage = ":/images/Scanner.png";

}  // namespace

RBScannerQTModule::RBScannerQTModule() : CRBScannerQTModuleBase() {
  SetLogFeature(L"Scanner Driver UI");
  // The catalogues go in before setupUi, because setupUi translates the form's texts as it builds
  // them.
  ThePropPageRegistry().LoadTranslations();
  RBPanel* panel = new RBPanel(this);
  m_pConfigPanel = new Ui::RBScannerQTModuleConfigPanel;
  m_pConfigPanel->setupUi(panel);
  m_pCfgPage = m_pConfigPanel->layoutWidget;
  ConnectFormSlots(this);
  // This must follow ConnectFormSlots, because it can only remove connections that already exist.
  DropDuplicateSlotConnections();
  InitVars();
  HideModelWidgets();
  FitConfigPage();
  m_pParentWidget = nullptr;
  m_pfnChanged = nullptr;
  m_pUserData = nullptr;
  m_pConnector = nullptr;
  // -1 matches neither page of the property sheet, so ApplyChanges takes the driver options branch
  // for a plug-in module.
  m_nPageIndex = -1;
  m_bChanged = 0;
}

RBScannerQTModule::RBScannerQTModule(QTPropSheetConnector* connector, QWidget* parent, void* userData, int pageIndex,
                                     PFN_PAGE_CHANGED changed)
    : CRBScannerQTModuleBase(connector, parent, userData, pageIndex, changed) {
  SetLogFeature(L"Scanner Driver UI");
  ThePropPageRegistry().LoadTranslations();
  // Only page 0 owns the form. Other pages keep m_pConfigPanel and m_pCfgPage null, so
  // getCfgPanelUI and GetScannerInfo give nothing for them.
  if (pageIndex == 0) {
    m_pConfigPanel = new Ui::RBScannerQTModuleConfigPanel;
    m_pConfigPanel->setupUi(this);
    ConnectFormSlots(this);
    DropDuplicateSlotConnections();
    m_pCfgPage = m_pConfigPanel->layoutWidget;
    HideModelWidgets();
    // The children are fitted first so that the module's own adjustSize works from their final
    // sizes.
    for (QWidget* child : findChildren<QWidget*>()) child->adjustSize();
    adjustSize();
  }
  InitVars();
}

RBScannerQTModule::~RBScannerQTModule() {
  // Every module's destruction marks the catalogues to be loaded again by the next module's
  // LoadTranslations.
  ThePropPageRegistry().ForgetCatalogues();
  // The form's widgets belong to their Qt parent; only the generated holder of their pointers is
  // deleted here.
  delete m_pConfigPanel;
  m_pConfigPanel = nullptr;
}

// Push-button slots exist with and without their bool argument; Qt's
// connection by name binds both to the one clicked(bool) signal, so every
// click would run its action twice.  The form without argument is let go.
void RBScannerQTModule::DropDuplicateSlotConnections() {
  const QMetaObject* meta = metaObject();
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod slot = meta->method(i);
    const QByteArray name = slot.name();
    // Skips everything that is not a slot taking no arguments and named on_.
    if (slot.methodType() != QMetaMethod::Slot || slot.parameterCount() != 0 || !name.startsWith("on_")) continue;
    // Only a slot that has a bool twin is dropped. on_m_chkFW_stateChanged has no such twin and
    // keeps its connection.
    if (meta->indexOfSlot(name + "(bool)") < 0) continue;
    const int cut = name.lastIndexOf('_');
    // The object name lies between "on_" and the last underscore. For
    // "on_m_btnScnrCfgWake_clicked" the cut falls before "clicked", giving "m_btnScnrCfgWake".
    const QString objectName = QString::fromLatin1(name.mid(3, cut - 3));
    for (QObject* sender : findChildren<QObject*>(objectName)) {
      // The "1" prefix is the code Qt's SLOT() macro puts before a slot signature. Any signal from
      // any child of that name to this slot is removed.
      QObject::disconnect(sender, nullptr, this, ("1" + slot.methodSignature()).constData());
    }
  }
}

void RBScannerQTModule::HideModelWidgets() {
  Ui::RBScannerQTModuleConfigPanel* ui = m_pConfigPanel;
  ui->m_btnScnrCfgSleep->setToolTip(tr("Set scanner to low power now"));
  ui->m_btnScnrCfgWake->setToolTip(tr("Wake scanner from low power now"));
  QWidget* hidden[] = {ui->m_btnScnrCfgScanHistorySimplexReset,
                       ui->m_btnScnrCfgScanHistoryDuplexReset,
                       ui->m_btnScnrCfgJamCtReset,
                       ui->m_btnUpdateFirmware,
                       ui->m_chkFW,
                       ui->m_btnScnrCfgSleep,
                       ui->m_btnScnrCfgWake,
                       ui->m_btnScnrCfgResetDevice,
                       ui->m_lblScnrCfgAboutDofsVal,
                       ui->m_lblScnrCfgAboutDofsHdr};
  // These ten are hidden before any refresh, so ShowRow never records them and never shows them
  // again.
  for (QWidget* w : hidden) w->hide();
}

// The form places the page for its own rows; the page takes the size the
// rows it shows need, so a hidden row leaves no gap.  Page 0 of the property
// sheet, which holds the form itself, follows.
void RBScannerQTModule::FitConfigPage() {
  // A property-sheet page other than 0 has no form, so there is nothing to fit.
  if (!m_pCfgPage) return;
  // The hints of the nested layouts are stale until the layout runs again.
  if (QLayout* layout = m_pCfgPage->layout()) layout->activate();
  m_pCfgPage->adjustSize();
  // On page 0 the module itself is the form's parent, so it must shrink with the page as well.
  if (m_nPageIndex == 0) adjustSize();
}

void RBScannerQTModule::InitVars() {
  CFuncTraceHolder trace(CreateFuncTrace(L"RBScannerQTModule::InitVars"));
  m_strModelCode = QStringLiteral("PX480n");
  // The leading "&" marks the tab's keyboard mnemonic, giving "&PX480n".
  m_strTabName = QStringLiteral("&") + m_strModelCode;
  m_strScannerName = QStringLiteral("Quenby Pellix 480n");
  m_strHeaderStyleSheet = QStringLiteral(
      "{ border-bottom: 2px solid #E67600;   "
      "background-color: qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #EF7D2D,stop:1 #F8B029);   "
      "background-image: url(:/images/QZConnector.png);   "
      "background-repeat: no-repeat;   "
      "background-position: top left; }");
  // Stays empty until setGuid supplies the class id.
  m_strHalClsid.clear();
  // Every file under ":/fonts" is registered on each InitVars call, once per module. Each failed
  // file brings its own warning.
  QDir fonts(QStringLiteral(":/fonts"), QStringLiteral("*"), QDir::Unsorted, QDir::Files);
  for (const QFileInfo& file : fonts.entryInfoList()) {
    if (QFontDatabase::addApplicationFont(file.absoluteFilePath()) < 0) {
      ShowMessage(QMessageBox::Warning, QStringLiteral("Error In Driver UI Module"),
                  QStringLiteral("Unable to load font \"") + file.fileName() + QStringLiteral("\" from the resources."));
    }
  }
  m_strFontName = QStringLiteral("QuenbySans-Bold.ttf");
}

void RBScannerQTModule::setGuid(QString& guid) {
  m_strHalClsid = guid.toStdWString();
  // The class id is stored first, ahead of the registry reads that follow.
  m_strClassKeyPath = FindHalInstanceKey();
  m_strFriendlyName = ReadDeviceClassValue(L"FriendlyName");
  m_strHalModel = ReadDeviceClassValue(L"HAL_MODEL");
  // With a friendly name of "X" and no catalogue, the title is "X Properties".
  m_strWindowTitle = QString::fromStdWString(m_strFriendlyName) + QLatin1Char(' ') +
                     QCoreApplication::translate("RBScannerQTModuleConfigPanel", "Properties");
  m_strModelFolder.clear();
  GetProgramFilesX86Folder(m_strHalModel.c_str(), m_strModelFolder);
}

void RBScannerQTModule::setModule_Instance(IDispatch* instance) {
  TakeHostObject(instance);
  // Plug-in mode and page 0 have a page to fill; other property-sheet pages only keep the host
  // object.
  if (getCfgPanelUI(0)) GetScannerInfo();
}

void RBScannerQTModule::notifyChanged() {
  if (getCfgPanelUI(0)) GetScannerInfo();
}

QPixmap* RBScannerQTModule::getImage(unsigned int index) {
  // For example, index 3 gives QZConnector.png and index 9 gives Scanner.png. A new pixmap is made
  // on each call, and nothing here keeps or deletes it.
  const char* path = index < std::size(kImages) ? kImages[index] : kOtherImage;
  return new QPixmap(QString::fromLatin1(path));
}

// Any index but 0 gives null, and so does index 0 on a page without the form.
QWidget* RBScannerQTModule::getCfgPanelUI(unsigned int index) { return index == 0 ? m_pCfgPage : nullptr; }

void RBScannerQTModule::InitControls() {
  // Each step runs only when its part exists, so the same call serves both pages.
  if (HasAppsSettings()) UpdateAppsSettings();
  if (m_pDriversConfig) InitDriversConfig();
}

int RBScannerQTModule::ApplyChanges() {
  // An unchanged page reports success without writing anything.
  if (!m_bChanged) return 1;
  if (m_nPageIndex != 0) {
    ApplyDriversConfig();
  } else if (m_pConfigPanel) {
    // Checked passes 0 and unchecked passes 2.
    setNotAsking(m_pConfigPanel->m_chkFW->checkState() == Qt::Checked ? 0 : 2);
  }
  return 1;
}

// Both slots only mark the page as changed; ApplyChanges writes later.
void RBScannerQTModule::on_m_cbxAutoLunchFunc_currentIndexChanged(int) { NotifyPageChanged(); }
void RBScannerQTModule::on_m_chkFW_stateChanged(int) { NotifyPageChanged(); }
