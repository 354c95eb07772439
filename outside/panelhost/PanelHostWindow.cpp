#include "PanelHostWindow.h"

#include <QtCore/QPluginLoader>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>
#include <cstdio>

#include "platform/com.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "PersonWords.h"
#include "ScannerClassKey.h"

namespace {

constexpr LONG kConnect = 14;
constexpr LONG kDisconnect = 15;
// The host's answer for a scanner another client holds (ERROR_BUSY).
constexpr HRESULT kScannerInUse = 170;

}  // namespace

PanelHostWindow::PanelHostWindow() { setWindowTitle(QStringLiteral("Tolvane Scanner Panel")); }

PanelHostWindow::~PanelHostWindow() { CloseScanner(); }

bool PanelHostWindow::Open(const std::wstring& subkey, std::wstring& error) {
  ScannerClassKey found;
  auto complete = [](const ScannerClassKey& k) {
    return !k.halClsid.empty() && !k.inprocClsid.empty() && !k.configUi.empty();
  };
  if (!FindScannerClassKey(subkey, complete, found, error)) {
    if (error.empty()) error = L"no scanner with a registered host was found in the image class key";
    return false;
  }
  m_classKeyPath = found.path;
  m_halClsid = found.halClsid;
  const std::wstring& inprocClsid = found.inprocClsid;
  const std::wstring& configUi = found.configUi;

  CLSID inproc{};
  HRESULT hr = CLSIDFromString(inprocClsid.c_str(), &inproc);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(inproc, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNHAL, reinterpret_cast<void**>(&m_pScanner));
  }
  if (FAILED(hr)) {
    const std::string module = hr == CO_E_DLLNOTFOUND ? pxscan::ClassModuleWords(inproc) : "";
    error = L"the in-process scanner object cannot be created: " +
            (module.empty() ? px::HResultText(hr) : px::Utf8ToWide(module));
    return false;
  }
  // The in-process object opens the host class named in the document; the
  // element holds the class alone (its text is taken as it stands here,
  // without the trimming of blanks MSXML does).
  CComBSTR document((L"<HAL_CLSID>" + m_halClsid + L"</HAL_CLSID>").c_str());
  BSTR out = nullptr;
  CComVariant in, bufOut;
  hr = m_pScanner->Control(kConnect, document.m_str, &out, &in, &bufOut);
  SysFreeString(out);
  if (hr == kScannerInUse) {
    // The words of the panel and the properties window for the same case.
    error = L"the scanner is in use by another application; close the panel and open it again when it has finished";
    m_pScanner->Release();
    m_pScanner = nullptr;
    return false;
  }
  if (hr != S_OK) {
    error = ScannerOpenFailure(hr, L"the panel", L"the scanner cannot be opened: ");
    m_pScanner->Release();
    m_pScanner = nullptr;
    return false;
  }
  if (!LoadModule(configUi, error)) return false;
  BuildWindow();
  return true;
}

bool PanelHostWindow::LoadModule(const std::wstring& configUi, std::wstring& error) {
  // The class key names the module by its file name, as Windows would
  // ("cfgpanel.dll"); the platform's module rule finds the file beside the
  // program or on the module path.  A value that is a path is refused: the
  // key names a module of the installation, not any file.
  if (configUi.find_first_of(L"/\\") != std::wstring::npos) {
    error = L"the class key's CONFIG_UI is no module name: " + configUi;
    return false;
  }
  HMODULE module = LoadLibraryW(configUi.c_str());
  if (!module) {
    error = L"the panel module " + configUi + L" cannot be loaded";
    return false;
  }
  wchar_t path[4096] = {};
  GetModuleFileNameW(module, path, 4096);
  QPluginLoader loader(QString::fromWCharArray(path));
  QObject* object = loader.instance();
  FreeLibrary(module);  // the plug-in loader holds it now
  if (!object) {
    error = L"the panel module is no panel plug-in: " + loader.errorString().toStdWString();
    return false;
  }
  m_module = object;
  m_base = qobject_cast<IOrnModuleBase*>(object);
  m_scanner = qobject_cast<IOrnModuleScanner*>(object);
  m_cfgPanel = qobject_cast<IOrnModuleCfgPanel*>(object);
  if (!m_base || !m_scanner || !m_cfgPanel || !qobject_cast<IOrnModuleDocPanel*>(object)) {
    error = L"the panel module lacks one of the panel interfaces";
    return false;
  }
  QString guid = QString::fromStdWString(m_halClsid);
  m_base->setGuid(guid);
  m_base->setModule_Instance(m_pScanner);
  connect(object, SIGNAL(moduleSettingsHaveChanged(QObject*)), this, SLOT(OnModuleSettingsChanged(QObject*)));
  connect(object, SIGNAL(invokeGlobalHelpTopic(QString&, QString&)), this, SLOT(OnHelpTopic(QString&, QString&)));
  return true;
}

void PanelHostWindow::BuildWindow() {
  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);

  auto* header = new QFrame;
  header->setObjectName(QStringLiteral("header"));
  header->setStyleSheet(QStringLiteral("QFrame#header ") + m_scanner->getHeaderStyleSheet());
  header->setMinimumHeight(72);
  auto* row = new QHBoxLayout(header);
  auto* picture = new QLabel;
  QPixmap* image = m_base->getImage(0);
  picture->setPixmap(image->scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  delete image;
  auto* name = new QLabel(m_scanner->getScannerName());
  name->setObjectName(QStringLiteral("scannerName"));
  // The module registered its font from its resources; its family names it.
  const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + m_scanner->getFontName());
  QFont font = name->font();
  if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty()) {
    font.setFamily(QFontDatabase::applicationFontFamilies(id).first());
  }
  font.setBold(true);
  font.setPointSize(16);
  name->setFont(font);
  name->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  row->addWidget(picture);
  row->addWidget(name, 1);
  column->addWidget(header);

  m_tabs = new QTabWidget;
  m_page = m_cfgPanel->getCfgPanelUI(0);
  if (m_page) {
    m_pageOwner = m_page->parentWidget();
    auto* holder = new QWidget;
    // The form places the page for the maker's fonts; it grows to what this
    // system's fonts need.
    m_page->resize(m_page->size().expandedTo(m_page->sizeHint()));
    holder->setMinimumSize(m_page->geometry().right() + 10, m_page->geometry().bottom() + 10);
    m_page->setParent(holder);
    m_page->show();
    m_tabs->addTab(holder, m_cfgPanel->getCfgPanelTabName(0));
  }
  column->addWidget(m_tabs, 1);
  setCentralWidget(central);
  setWindowTitle(m_scanner->getScannerName());
}

QStringList PanelHostWindow::PageTexts() const {
  QStringList texts;
  if (!m_page) return texts;
  for (const QLabel* label : m_page->findChildren<QLabel*>()) {
    if (label->isVisibleTo(m_page)) texts << label->objectName() + QStringLiteral(": ") + label->text();
  }
  return texts;
}

void PanelHostWindow::CloseScanner() {
  if (m_module) {
    // The page goes back to its module, which deletes it with itself.
    if (m_page && m_pageOwner) m_page->setParent(m_pageOwner);
    delete m_module.data();
  }
  m_module = nullptr;
  if (m_pScanner) {
    BSTR out = nullptr;
    CComVariant in, bufOut;
    m_pScanner->Control(kDisconnect, nullptr, &out, &in, &bufOut);
    SysFreeString(out);
    m_pScanner->Release();
    m_pScanner = nullptr;
  }
}

void PanelHostWindow::closeEvent(QCloseEvent* event) {
  CloseScanner();
  event->accept();
}

void PanelHostWindow::OnModuleSettingsChanged(QObject*) {
  if (m_module && m_base) m_base->notifyChanged();
}

void PanelHostWindow::OnHelpTopic(QString& topic, QString& subtopic) {
  std::printf("Help: %s (%s)\n", topic.toUtf8().constData(), subtopic.toUtf8().constData());
  std::fflush(stdout);
}

bool PanelHostWindow::UpdateFirmware(QStringList& messages) {
  if (!m_module) return false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&messages] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      messages << box->text();
      box->accept();
    }
  });
  answer.start(20);
  return QMetaObject::invokeMethod(m_module, "on_m_btnUpdateFirmware_clicked", Qt::DirectConnection);
}
