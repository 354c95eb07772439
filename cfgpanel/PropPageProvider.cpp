// The scanner property sheet's side of the panel: five C entry points that
// name the pages, make each inside the sheet's page window, apply them and
// destroy them.  Page 0 is the scanner page, page 1 the driver options.  All
// pages share one host object, connected by the first page and
// disconnected after the last.
#include "PropPageProvider.h"

#include <QtCore/QCoreApplication>
#include <algorithm>
#include <cwctype>
#include <new>

#include "HALControlCodes.h"
#include "PropPageRegistry.h"
#include "RBScannerQTModule.h"
#include "common/CFuncTrace.h"
#include "platform/com.h"
#include "platform/environment.h"
#include "platform/module.h"
#include "qmfcapp.h"
#include "qwinwidget.h"

namespace {

const char* const kPageNames[] = {QT_TRANSLATE_NOOP("Global", "Device settings"),
                                  QT_TRANSLATE_NOOP("Global", "Driver settings"),
                                  QT_TRANSLATE_NOOP("Global", "Application settings")};

// The sheet's buttons: OK, Cancel, Apply, Help.
const int kSheetButtons[] = {1, 2, 0x3021, 9};

std::wstring Escaped(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The host object of the sheet's pages: created from its class text and
// connected with code 14.  S_OK without a host when the class cannot be made
// (the pages then live without a device); the failure when code 14 fails.
HRESULT ConnectHost(const wchar_t* classIdToCreate, const wchar_t* halClsid, IZYNHAL** host) {
  *host = nullptr;
  CLSID clsid = GUID_NULL;
  IZYNHAL* created = nullptr;
  if (FAILED(CLSIDFromString(classIdToCreate ? classIdToCreate : L"", &clsid)) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IZYNHAL, reinterpret_cast<void**>(&created))) ||
      !created) {
    return S_OK;
  }
  BSTR document = SysAllocString(ConnectDocument(halClsid).c_str());
  BSTR answer = nullptr;
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  const HRESULT hr = created->Control(ZYNHAL_CC_CONNECT, document, &answer, &in, &out);
  SysFreeString(answer);
  SysFreeString(document);
  VariantClear(&in);
  VariantClear(&out);
  if (hr != S_OK) {
    created->Release();
    return hr;
  }
  *host = created;
  return S_OK;
}

void DisconnectHost(IZYNHAL* host) {
  LONG status = 0;
  host->UnlockScanner(&status);
  BSTR answer = nullptr;
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  host->Control(ZYNHAL_CC_DISCONNECT, nullptr, &answer, &in, &out);
  SysFreeString(answer);
  VariantClear(&in);
  VariantClear(&out);
}

bool ScreenRect(HWND hwnd, RECT& r) { return hwnd && GetWindowRect(hwnd, &r); }
LONG Width(const RECT& r) { return r.right - r.left; }
LONG Height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

std::wstring ConnectDocument(const wchar_t* halClsid) {
  return L"<HAL_CLSID>\r\n\t" + Escaped(halClsid ? halClsid : L"") + L"\r\n</HAL_CLSID>";
}

bool DestroyAllRuleHolds() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExW(&version) || version.dwMajorVersion >= 6) return false;
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring lower(path, n);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  return lower.find(L"explorer.exe") != std::wstring::npos;
}

void FitSheetToPage(HWND pageWindow, HWND widgetWindow) {
  HWND sheet = GetParent(pageWindow);
  HWND tab = sheet ? reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0)) : nullptr;
  if (tab && !IsWindow(tab)) tab = nullptr;
  if (sheet) LockWindowUpdate(sheet);
  RECT s{}, t{}, w{}, p{};
  ScreenRect(sheet, s);
  ScreenRect(tab, t);
  ScreenRect(widgetWindow, w);
  ScreenRect(pageWindow, p);
  const UINT keep = SWP_NOZORDER | SWP_SHOWWINDOW;
  SetWindowPos(pageWindow, nullptr, 0, 0, Width(w) + 12, Height(w) + 32, SWP_NOMOVE | keep);
  if (widgetWindow) SetWindowPos(widgetWindow, nullptr, 6, 6, 0, 0, SWP_NOSIZE | keep);
  // Without the sheet or its tab control there is nothing more to fit.
  if (!sheet || !tab) {
    if (sheet) LockWindowUpdate(nullptr);
    return;
  }
  // The tab control holds the page window from the page's offset in it on:
  // the page's own size plus that offset (and the dialog frame).
  const LONG needWidth = GetSystemMetrics(SM_CXDLGFRAME) + (p.left - t.left) + Width(w) + 12;
  const LONG needHeight = GetSystemMetrics(SM_CYDLGFRAME) + (p.top - t.top) + Height(w) + 32;
  if (Width(t) >= needWidth && Height(t) >= needHeight) {
    LockWindowUpdate(nullptr);
    return;
  }
  SetWindowPos(tab, nullptr, 0, 0, std::max(needWidth, Width(t)), std::max(needHeight, Height(t)), SWP_NOMOVE | keep);
  RECT grown{};
  ScreenRect(tab, grown);
  const LONG dx = grown.right - t.right;
  const LONG dy = grown.bottom - t.bottom;
  SetWindowPos(sheet, nullptr, 0, 0, Width(s) + dx, Height(s) + dy, SWP_NOMOVE | SWP_NOZORDER);
  for (int id : kSheetButtons) {
    HWND button = GetDlgItem(sheet, id);
    RECT b{};
    if (!ScreenRect(button, b)) continue;
    POINT corner{b.left, b.top};
    ScreenToClient(sheet, &corner);
    SetWindowPos(button, nullptr, corner.x + dx, corner.y + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  LockWindowUpdate(nullptr);
  InvalidateRect(sheet, nullptr, TRUE);
}

extern "C" PX_EXPORT int GetHWPPCount() { return ThePropPageRegistry().PageCount(); }

extern "C" PX_EXPORT int GetHWPPName(int index, BSTR* name) {
  PropPageRegistry& registry = ThePropPageRegistry();
  registry.LoadTranslations();
  int result = 0;
  if (name && index >= 0 && index < static_cast<int>(std::size(kPageNames))) {
    const std::wstring text = QCoreApplication::translate("Global", kPageNames[index]).toStdWString();
    *name = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    result = *name ? 1 : 0;
  }
  // The sheet's process holds no Qt application between the name requests
  // and the first page; while pages live it stays.
  if (registry.Pages().empty()) registry.ReleaseOwnApplication();
  return result;
}

extern "C" PX_EXPORT int CreateHWPropPage(int index, void* moduleInstance, HWND pageWindow, void* userData,
                                          const wchar_t* classIdToCreate, const wchar_t* halClsid,
                                          PFN_PAGE_CHANGED changed) {
  PropPageRegistry& registry = ThePropPageRegistry();
  if (index < 0 || index >= registry.PageCount()) return 0;
  if (!registry.Host()) {
    IZYNHAL* host = nullptr;
    const HRESULT connected = ConnectHost(classIdToCreate, halClsid, &host);
    if (connected != S_OK) {
      // No page.  The host's answer (170: the scanner is in use by another
      // application) stays the thread's last error, for the sheet to say
      // why it has no page.
      SetLastError(static_cast<DWORD>(connected));
      return 0;
    }
    registry.SetHost(host);
  }
  if (!registry.OwnApplication() && QMfcApp::pluginInstance(static_cast<HINSTANCE>(moduleInstance))) {
    registry.SetOwnApplication();
  }
  registry.LoadTranslations();

  auto* holder = new (std::nothrow) QWinWidget(pageWindow, nullptr, {});
  if (!holder) return 0;
  auto* page = new (std::nothrow) RBScannerQTModule(nullptr, holder, userData, index, changed);
  if (!page) {
    delete holder;
    return 0;
  }
  holder->show();
  FitSheetToPage(pageWindow, holder->platformWindow());
  QString guid = QString::fromWCharArray(halClsid ? halClsid : L"");
  page->setGuid(guid);
  if (HWND sheet = GetParent(pageWindow)) SetWindowTextW(sheet, page->WindowTitle().toStdWString().c_str());
  page->setModule_Instance(registry.Host());
  page->InitControls();
  // What the page was filled with may have widened it (the preset list,
  // the scanner's texts): the holder and the sheet grow with it.
  if (!holder->rect().contains(page->geometry())) {
    holder->adjustSize();
    FitSheetToPage(pageWindow, holder->platformWindow());
  }
  registry.Pages().push_back(page);
  page->show();
  return 1;
}

extern "C" PX_EXPORT void DestroyHWPropPage(int index) {
  PropPageRegistry& registry = ThePropPageRegistry();
  std::vector<RBScannerQTModule*>& pages = registry.Pages();
  if (pages.empty()) return;
  const bool all = DestroyAllRuleHolds();
  bool found = false;
  for (auto it = pages.begin(); it != pages.end();) {
    RBScannerQTModule* page = *it;
    if (!all && page->PageIndex() != index) {
      ++it;
      continue;
    }
    found = true;
    QWidget* holder = page->parentWidget();
    delete page;
    delete holder;
    if (all) {
      ++it;
      continue;
    }
    pages.erase(it);
    break;
  }
  if (all) pages.clear();
  if (!found || !pages.empty()) return;
  registry.ReleaseOwnApplication();
  if (IZYNHAL* host = registry.Host()) {
    DisconnectHost(host);
    registry.SetHost(nullptr);
  }
}

extern "C" PX_EXPORT int ApplyChanges(int index) {
  // A page's apply may show a message box, whose loop may let the sheet
  // destroy pages: the list is looked at afresh after each page.
  const std::vector<RBScannerQTModule*>& pages = ThePropPageRegistry().Pages();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i]->PageIndex() == index && pages[i]->Changed()) pages[i]->ApplyChanges();
  }
  return 1;
}
