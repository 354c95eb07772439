/*
 * Hosts a configuration panel module's property pages in a sheet of windows. Open finds a scanner
 * class key entry that names a CONFIG_UI module, loads it by bare name, resolves its five exports
 * and reads the page names. It then builds the sheet, tab, page and button windows and asks the
 * panel to create one page in each page window. When the sheet is built with Qt, each window has a
 * mirroring widget that MirrorProc keeps in step with the window's size, place, visibility,
 * enabled state and text. Button clicks come back through Click as WM_COMMAND to SheetProc, and
 * the panel reports edits through PageChanged. Close runs once, tearing down the pages before the
 * windows and the dialog.
 */
#include "PropertySheet.h"

#include <QtCore/QDir>
#include <QtCore/QLocale>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <algorithm>
#include <iterator>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "qwinwidget.h"
#include "ScannerClassKey.h"

namespace {

// The top-level sheet's class and the class of every child window; MakeWindow chooses between them
// by whether there is a parent.
const wchar_t* const kSheetClass = L"PxPropertySheet";
const wchar_t* const kItemClass = L"PxPropertySheetItem";
// Set on a page window whose widget is one of the tab widget's pages: the
// tab widget places it.
const wchar_t* const kTabPageProperty = L"PxPropertySheet.TabPage";
// SheetProc answers it with the tab window, m_hTab.
constexpr UINT kGetTabControl = WM_USER + 116;  // PSM_GETTABCONTROL

// Window ids given as each child's menu id; WM_COMMAND brings them back to SheetProc, and
// MakeWindow creates the kApply window disabled.
constexpr int kOk = 1;
constexpr int kCancel = 2;
constexpr int kApply = 0x3021;
constexpr int kHelp = 9;
constexpr int kTabControl = 0x3020;
// The host's answer for a scanner another client holds (ERROR_BUSY).
constexpr DWORD kScannerInUse = 170;

// The function-local static registers both classes once per process. Their default procedure
// serves only until MakeWindow installs SheetProc or MirrorProc.
void RegisterClasses() {
  static const bool done = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpszClassName = kSheetClass;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); };
    RegisterClassExW(&wc);
    wc.lpszClassName = kItemClass;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

// The widget that mirrors a window, or null for a window without one.
QWidget* MirrorOf(HWND hwnd) { return static_cast<QWidget*>(GetPropW(hwnd, kQtHostWidgetProperty)); }

}  // namespace

// If no catalogue loads, translate answers empty and BuildSheet falls back to the source label.
PropertySheet::PropertySheet(bool withQt) : m_bQt(withQt) {
  // English, the catalogues' source, where none matches the locale.
  (void)m_words.load(QLocale::system(), QStringLiteral("propsheet"), QStringLiteral("_"), QStringLiteral(":/propsheet"));
}

PropertySheet::~PropertySheet() {
  Close();
  // The panel stays loaded: its Qt objects (plug-in instance, fonts) may be
  // known to an application that outlives this sheet.
}

bool PropertySheet::Open(const std::wstring& subkey, std::wstring& error) {
  ScannerClassKey found;
  // The first entry with a non-empty CONFIG_UI is taken; any error FindScannerClassKey gave is
  // kept.
  if (!FindScannerClassKey(subkey, [](const ScannerClassKey& k) { return !k.configUi.empty(); }, found, error)) {
    if (error.empty()) error = L"no scanner with a configuration panel was found in the image class key";
    return false;
  }
  const std::wstring& configUi = found.configUi;
  m_inprocClsid = found.inprocClsid;
  m_halClsid = found.halClsid;
  // A module name, found where modules are looked for; the class key names
  // no files.
  if (configUi.find_first_of(L"/\\") != std::wstring::npos) {
    // Either slash refuses the name, such as /tmp/elsewhere/cfgpanel.dll.
    error = L"the panel must be named without a folder: " + configUi;
    return false;
  }
  m_hPanel = LoadLibraryW(configUi.c_str());
  if (!m_hPanel) {
    error = L"the panel " + configUi + L" cannot be loaded";
    return false;
  }
  m_pfnCount = reinterpret_cast<CountFn>(GetProcAddress(m_hPanel, "GetHWPPCount"));
  m_pfnName = reinterpret_cast<NameFn>(GetProcAddress(m_hPanel, "GetHWPPName"));
  m_pfnCreate = reinterpret_cast<CreateFn>(GetProcAddress(m_hPanel, "CreateHWPropPage"));
  m_pfnDestroy = reinterpret_cast<DestroyFn>(GetProcAddress(m_hPanel, "DestroyHWPropPage"));
  m_pfnApply = reinterpret_cast<ApplyFn>(GetProcAddress(m_hPanel, "ApplyChanges"));
  // All five exports are needed; a missing one fails the whole panel.
  if (!m_pfnCount || !m_pfnName || !m_pfnCreate || !m_pfnDestroy || !m_pfnApply) {
    error = L"the panel " + configUi + L" offers no property pages";
    return false;
  }

  // At most 16 pages; a negative count makes none.
  const int count = std::clamp(m_pfnCount(), 0, 16);
  for (int i = 0; i < count; ++i) {
    BSTR name = nullptr;
    QString text = QStringLiteral("Page %1").arg(i + 1);
    // The panel's name is used only when the call returns non-zero with a string; otherwise the
    // fallback is 1-based, such as Page 1.
    if (m_pfnName(i, &name) && name) text = QString::fromWCharArray(name, static_cast<int>(SysStringLen(name)));
    SysFreeString(name);
    m_names.push_back(text);
  }
  // The windows must exist first, since each page is created inside its page window.
  if (!BuildSheet(count, error)) return false;
  DWORD why = 0;  // the panel's reason for the first page it did not make
  for (int i = 0; i < count; ++i) {
    // Cleared before each create, so a failed create's last error is its own; why keeps only the
    // first failure's error.
    SetLastError(0);
    // The sheet is passed as the user data PageChanged receives.
    m_created.push_back(m_pfnCreate(i, GetModuleHandleW(nullptr), m_pages[static_cast<size_t>(i)], this,
                                    m_inprocClsid.c_str(), m_halClsid.c_str(), &PropertySheet::PageChanged));
    if (m_created.back() == 0 && why == 0) why = GetLastError();
  }
  // Open fails only when every page failed; with some pages made it succeeds with those.
  if (std::none_of(m_created.begin(), m_created.end(), [](int c) { return c != 0; })) {
    // The panel leaves the host's answer as the last error: the same words
    // as the panel's own for the scanner another application holds.
    if (why == kScannerInUse) {
      error = L"the scanner is in use by another application; close the properties and open them again when it "
              L"has finished";
    } else if (why != 0) {
      // Any other error code is worded by ScannerOpenFailure.
      error = ScannerOpenFailure(static_cast<long>(why), L"the properties",
                                 L"the panel made no page: the scanner cannot be opened: ");
    } else {
      error = L"the panel made no page";
    }
    return false;
  }
  return true;
}

HWND PropertySheet::MakeWindow(HWND parent, const wchar_t* text, int id, RECT r, QWidget* mirror) {
  // No parent makes the popup sheet; a parent makes a visible child. Apply starts disabled until a
  // page reports a change.
  const DWORD style = (parent ? WS_CHILD | WS_VISIBLE : WS_POPUP) | (id == kApply ? WS_DISABLED : 0);
  HWND hwnd = CreateWindowExW(0, parent ? kItemClass : kSheetClass, text, style, r.left, r.top, r.right - r.left,
                              r.bottom - r.top, parent, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr,
                              nullptr);
  if (!hwnd) return nullptr;
  // Messages sent while CreateWindowExW runs reach only the class's default procedure. The
  // procedure is swapped afterwards, so the mirror's first geometry and enabled state are copied
  // by hand below.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC,
                    reinterpret_cast<LONG_PTR>(parent ? &PropertySheet::MirrorProc : &PropertySheet::SheetProc));
  if (mirror) {
    SetPropW(hwnd, kQtHostWidgetProperty, mirror);
    mirror->setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
    mirror->setEnabled(IsWindowEnabled(hwnd) != FALSE);
  }
  return hwnd;
}

bool PropertySheet::BuildSheet(int pages, std::wstring& error) {
  RegisterClasses();
  // Without Qt, m_pDialog and m_pTabs stay null and no window has a mirror.
  if (m_bQt) {
    m_pDialog = new QDialog;
    m_pTabs = new QTabWidget(m_pDialog);
  }
  m_hSheet = MakeWindow(nullptr, L"Properties", 0, {120, 80, 560, 500}, m_pDialog);
  m_hTab = m_hSheet ? MakeWindow(m_hSheet, L"", kTabControl, {7, 7, 433, 377}, m_pTabs) : nullptr;
  if (!m_hTab) {
    error = L"the sheet's windows cannot be made";
    return false;
  }
  for (int i = 0; i < pages; ++i) {
    QWidget* pageWidget = nullptr;
    if (m_bQt) {
      pageWidget = new QWidget;
      m_pTabs->addTab(pageWidget, m_names[static_cast<size_t>(i)]);
    }
    // Pages get no mirror through MakeWindow; their widget is attached below with kTabPageProperty
    // as well, so MirrorProc leaves their placing to the tab widget.
    HWND page = MakeWindow(m_hSheet, L"", 0, {11, 30, 429, 373}, nullptr);
    if (!page) {
      error = L"the sheet's windows cannot be made";
      return false;
    }
    if (pageWidget) {
      SetPropW(page, kQtHostWidgetProperty, pageWidget);
      SetPropW(page, kTabPageProperty, pageWidget);
    }
    m_pages.push_back(page);
  }
  const struct {
    int id;
    const char* label;
  } buttons[] = {{kOk, QT_TRANSLATE_NOOP("PropertySheet", "OK")},
                 {kCancel, QT_TRANSLATE_NOOP("PropertySheet", "Cancel")},
                 {kApply, QT_TRANSLATE_NOOP("PropertySheet", "&Apply")},
                 {kHelp, QT_TRANSLATE_NOOP("PropertySheet", "Help")}};
  // The buttons stand at the right, 75 wide, or as wide as the longest
  // word of the user's language needs.
  QString labels[std::size(buttons)];
  QPushButton* pushes[std::size(buttons)] = {};
  // Widened only by Qt's size hints; without Qt every button is 75 wide.
  LONG width = 75;
  for (size_t i = 0; i < std::size(buttons); ++i) {
    labels[i] = m_words.translate("PropertySheet", buttons[i].label);
    if (labels[i].isEmpty()) labels[i] = QString::fromLatin1(buttons[i].label);
    if (m_bQt) {
      pushes[i] = new QPushButton(labels[i], m_pDialog);
      const int id = buttons[i].id;
      // A Qt click follows the same path as a window click: Click sends WM_COMMAND to SheetProc.
      QObject::connect(pushes[i], &QPushButton::clicked, [this, id] { Click(id); });
      width = std::max<LONG>(width, pushes[i]->sizeHint().width());
    }
  }
  // The row ends at the tab's right edge: at width 75, x starts at 433 - 320 + 5 = 118, and the
  // fourth button spans 358 to 433.
  LONG x = 433 - LONG(std::size(buttons)) * (width + 5) + 5;
  for (size_t i = 0; i < std::size(buttons); ++i) {
    HWND hwnd = MakeWindow(m_hSheet, labels[i].toStdWString().c_str(), buttons[i].id, {x, 385, x + width, 408},
                           pushes[i]);
    // Kept for PageChanged and Apply, which enable and disable it.
    if (buttons[i].id == kApply) m_hApply = hwnd;
    m_buttons.push_back(hwnd);
    x += width + 5;
  }
  return true;
}

LRESULT PropertySheet::SheetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<PropertySheet*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Lets a panel find the tab window through the sheet.
  if (self && msg == kGetTabControl) return reinterpret_cast<LRESULT>(self->m_hTab);
  if (self && msg == WM_COMMAND) {
    switch (LOWORD(wp)) {
      case kOk:
        self->Apply();
        // OK applies the changes before closing the dialog.
        if (self->m_pDialog) self->m_pDialog->accept();
        return 0;
      case kCancel:
        if (self->m_pDialog) self->m_pDialog->reject();
        return 0;
      case kApply:
        self->Apply();
        return 0;
      default:
        // Every command is consumed here; only messages other than commands reach MirrorProc.
        return 0;  // Help: the panel has no help of its own
    }
  }
  // The sheet's own mirror, the dialog, follows the sheet window like any other.
  return MirrorProc(hwnd, msg, wp, lp);
}

LRESULT PropertySheet::MirrorProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  QWidget* mirror = MirrorOf(hwnd);
  // Tab pages ignore size, move and show, since the tab widget lays them out itself.
  const bool placedByTabs = GetPropW(hwnd, kTabPageProperty) != nullptr;
  if (mirror) {
    switch (msg) {
      case WM_SIZE:
        if (!placedByTabs) mirror->resize(LOWORD(lp), HIWORD(lp));
        break;
      case WM_MOVE:
        // Coordinates are read as signed shorts so negative positions survive. Move and show reach
        // only child widgets; the top-level dialog is only resized.
        if (!placedByTabs && mirror->parentWidget()) mirror->move(static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
        break;
      case WM_SHOWWINDOW:
        if (!placedByTabs && mirror->parentWidget()) mirror->setVisible(wp != 0);
        break;
      case WM_ENABLE:
        mirror->setEnabled(wp != 0);
        break;
      case WM_SETTEXT: {
        const QString text = QString::fromWCharArray(lp ? reinterpret_cast<const wchar_t*>(lp) : L"");
        // Buttons take the text and the top-level widget takes it as its title; other widgets
        // ignore it.
        if (auto* push = qobject_cast<QPushButton*>(mirror)) {
          push->setText(text);
        } else if (!mirror->parentWidget()) {
          mirror->setWindowTitle(text);
        }
        break;
      }
      case WM_NCDESTROY:
        // The last message a window receives, so its properties are removed here.
        RemovePropW(hwnd, kQtHostWidgetProperty);
        RemovePropW(hwnd, kTabPageProperty);
        break;
      default:
        break;
    }
  }
  // Always passed on, so the window itself keeps its text and state.
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The panel's callback; a zero changed flag is ignored, and each non-zero call counts once and
// enables Apply.
void PropertySheet::PageChanged(void* userData, int changed) {
  auto* self = static_cast<PropertySheet*>(userData);
  if (!self || !changed) return;
  ++self->m_nChanges;
  EnableWindow(self->m_hApply, TRUE);
}

void PropertySheet::Click(int id) {
  // Does nothing once Close has cleared the sheet.
  if (m_hSheet) SendMessageW(m_hSheet, WM_COMMAND, static_cast<WPARAM>(id), 0);
}

void PropertySheet::Apply() {
  for (size_t i = 0; i < m_created.size(); ++i) {
    // Only pages the panel created are applied.
    if (m_created[i]) m_pfnApply(static_cast<int>(i));
  }
  EnableWindow(m_hApply, FALSE);
}

int PropertySheet::Exec() {
  // Without Qt there is no dialog to run, and the answer is 0.
  if (!m_pDialog) return 0;
  m_pDialog->show();
  return m_pDialog->exec();
}

void PropertySheet::Close() {
  // The destructor calls Close too, so it must run only once.
  if (m_bClosed) return;
  m_bClosed = true;
  for (size_t i = 0; i < m_created.size(); ++i) {
    // Pages are destroyed while their windows still exist.
    if (m_created[i]) m_pfnDestroy(static_cast<int>(i));
  }
  if (m_hSheet) DestroyWindow(m_hSheet);
  m_hSheet = m_hTab = m_hApply = nullptr;
  m_buttons.clear();
  // Deleting the dialog also deletes its tab widget and buttons, which Qt parents to it, so
  // m_pTabs is only cleared.
  delete m_pDialog;
  m_pDialog = nullptr;
  m_pTabs = nullptr;
}

// One line per fact, such as "page 0: Page 1" and "created 0: 1", for checking the sheet without
// looking at it.
QStringList PropertySheet::Texts() const {
  QStringList lines;
  lines << QStringLiteral("pages: %1").arg(m_names.size());
  for (size_t i = 0; i < m_names.size(); ++i) {
    lines << QStringLiteral("page %1: %2").arg(i).arg(m_names[i]);
    if (i < m_created.size()) lines << QStringLiteral("created %1: %2").arg(i).arg(m_created[i]);
  }
  wchar_t caption[512] = {};
  // After Close there is no sheet, and the caption line is empty.
  if (m_hSheet) GetWindowTextW(m_hSheet, caption, 512);
  lines << QStringLiteral("caption: ") + QString::fromWCharArray(caption);
  for (size_t i = 0; i < m_buttons.size(); ++i) {
    wchar_t label[128] = {};
    GetWindowTextW(m_buttons[i], label, 128);
    lines << QStringLiteral("button %1: %2").arg(i).arg(QString::fromWCharArray(label));
  }
  lines << QStringLiteral("apply: ") + (ApplyEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"));
  lines << QStringLiteral("changes: %1").arg(m_nChanges);
  // The pages' widgets, from whichever Qt application holds them.
  if (!QApplication::instance()) return lines;
  QStringList widgets;
  // Every widget of the application is searched, the panel's among them; only labels, check boxes
  // and lists named with the m_lbl, m_chk or m_cbx prefix are listed, sorted by line.
  for (QWidget* w : QApplication::allWidgets()) {
    const QString name = w->objectName();
    if (auto* label = qobject_cast<QLabel*>(w); label && name.startsWith(QLatin1String("m_lbl"))) {
      widgets << name + QStringLiteral(": ") + label->text();
    } else if (auto* box = qobject_cast<QCheckBox*>(w); box && name.startsWith(QLatin1String("m_chk"))) {
      widgets << name + QStringLiteral(": ") + (box->isChecked() ? QStringLiteral("checked") : QStringLiteral("unchecked"));
    } else if (auto* list = qobject_cast<QComboBox*>(w); list && name.startsWith(QLatin1String("m_cbx"))) {
      widgets << name + QStringLiteral(": ") + list->currentText();
    }
  }
  widgets.sort();
  return lines + widgets;
}

bool PropertySheet::Screenshots(const QString& folder, QStringList& written) {
  // Qt mode only; m_pTabs exists whenever m_pDialog does.
  if (!m_pDialog || !QDir().mkpath(folder)) return false;
  m_pDialog->show();
  bool ok = true;
  for (int i = 0; i < m_pTabs->count(); ++i) {
    m_pTabs->setCurrentIndex(i);
    // Lets the newly shown tab lay itself out and paint before it is grabbed.
    QApplication::processEvents();
    const QString file = QDir(folder).filePath(QStringLiteral("sheet-page%1.png").arg(i));
    const QPixmap shot = m_pDialog->grab();
    // A failed page is skipped and the rest are still written, but the answer becomes false.
    if (shot.isNull() || !shot.save(file, "PNG")) {
      ok = false;
    } else {
      written << QStringLiteral("%1 (%2 x %3)").arg(file).arg(shot.width()).arg(shot.height());
    }
  }
  m_pTabs->setCurrentIndex(0);
  return ok;
}
