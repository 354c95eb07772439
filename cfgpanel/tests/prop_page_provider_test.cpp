// The property sheet's entry points against a scripted host class registered
// in the test process: names, page creation and destruction, the shared host
// object, the sheet's geometry, applying, and the panel's own application
// in a process that has none.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionComboBox>
#include <filesystem>
#include <fstream>

#include "HALControlCodes.h"
#include "PanelTestSupport.h"
#include "PropPageProvider.h"
#include "PropPageRegistry.h"
#include "RBScannerQTModule.h"
#include "platform/com.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "px_test.h"
#include "qwinwidget.h"
#include "ui_DriversConfig.h"

namespace {

using panel_test::ScriptedHAL;

const wchar_t* const kInProcClass = L"{5C1B2E7A-30D4-4F2B-9E61-7A8F0C3D2B11}";
const wchar_t* const kHostClass = L"{A2A672EE-F53B-460B-A4E6-9644ADA2062C}";
const CLSID kInProcClsid = {0x5C1B2E7A, 0x30D4, 0x4F2B, {0x9E, 0x61, 0x7A, 0x8F, 0x0C, 0x3D, 0x2B, 0x11}};
const char* const kSetB = ":/translations/zyndriverconfigui_en.qm";

// Hands out the one scripted host object.
class HostFactory : public IClassFactory {
 public:
  explicit HostFactory(ScriptedHAL& hal) : m_hal(hal) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** ppv) override {
    ++created;
    return m_hal.QueryInterface(iid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  int created = 0;

 private:
  ScriptedHAL& m_hal;
};

LRESULT SheetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == PSM_GETTABCONTROL) return GetWindowLongPtrW(hwnd, GWLP_USERDATA);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void RegisterSheetClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = SheetProc;
  wc.lpszClassName = L"TestSheet";
  RegisterClassExW(&wc);
}

HWND Make(HWND parent, int id, RECT r) {
  return CreateWindowExW(0, L"TestSheet", L"", parent ? WS_CHILD | WS_VISIBLE : WS_POPUP, r.left, r.top,
                         r.right - r.left, r.bottom - r.top, parent,
                         reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

RECT Rect(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

// A sheet at (100, 100), 400 by 300: its tab control at (7, 7) in it, the
// page window at (11, 30), buttons OK, Cancel, Apply and Help along the
// bottom.
struct Sheet {
  HWND sheet, tab, page;
  HWND buttons[4];
  Sheet(LONG tabWidth, LONG tabHeight) {
    RegisterSheetClass();
    sheet = Make(nullptr, 0, {100, 100, 500, 400});
    tab = Make(sheet, 0x3020, {7, 7, 7 + tabWidth, 7 + tabHeight});
    SetWindowLongPtrW(sheet, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tab));
    page = Make(sheet, 0, {11, 30, 111, 130});
    const int ids[] = {1, 2, 0x3021, 9};
    for (int i = 0; i < 4; ++i) buttons[i] = Make(sheet, ids[i], {100 + 70 * i, 260, 160 + 70 * i, 283});
  }
  ~Sheet() { DestroyWindow(sheet); }
};

int g_changes = 0;
void Changed(void*, int) { ++g_changes; }

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    px::SetUserKindForTests(px::UserKind::Elevated);
    panel_test::CaptureMessages();
    panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass},
                                           {L"HAL_MODEL", L"PX480n"},
                                           {L"FriendlyName", L"Quenby Pellix 480n"}});
    ASSERT_EQ(CoRegisterClassObject(kInProcClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    g_changes = 0;
  }
  void TearDown() override {
    DestroyHWPropPage(0);
    DestroyHWPropPage(1);
    CoRevokeClassObject(cookie);
    CRBScannerQTModuleBase::SetMessageBoxHookForTests(nullptr);
  }
  int Create(int index, HWND page, const wchar_t* inproc = kInProcClass, const wchar_t* host = kHostClass) {
    return CreateHWPropPage(index, nullptr, page, &g_changes, inproc, host, &Changed);
  }
  size_t Connects() const { return hal.CallsStartingWith("Control 14").size(); }

  ScriptedHAL hal;
  HostFactory factory{hal};
  DWORD cookie = 0;
};

TEST_F(ProviderTest, CountAndNames) {
  EXPECT_EQ(GetHWPPCount(), 2);
  struct Row {
    int index;
    int result;
    const char* name;
  } rows[] = {{0, 1, "Device settings"}, {1, 1, "Driver settings"}, {2, 1, "Application settings"},
              {3, 0, nullptr},           {-1, 0, nullptr}};
  BSTR untouched = SysAllocString(L"mine");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    BSTR name = untouched;
    EXPECT_EQ(GetHWPPName(row.index, &name), row.result);
    if (row.name) {
      EXPECT_EQ(px::WideToUtf8(name), row.name);
      SysFreeString(name);
    } else {
      EXPECT_EQ(name, untouched);
    }
    // Between the requests the process holds no Qt application of the panel.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
  }
  SysFreeString(untouched);
  EXPECT_EQ(GetHWPPName(0, nullptr), 0);
}

// Two pages share one host: code 14 once with the connect document; the
// last destruction unlocks, sends code 15 and lets the host go.
TEST_F(ProviderTest, PagesShareTheHost) {
  Sheet sheet(600, 500);
  HWND second = Make(sheet.sheet, 0, {11, 30, 111, 130});
  EXPECT_EQ(Create(2, sheet.page), 0);
  EXPECT_EQ(factory.created, 0);
  EXPECT_TRUE(ThePropPageRegistry().Pages().empty());

  ASSERT_EQ(Create(0, sheet.page), 1);
  ASSERT_EQ(Create(1, second), 1);
  EXPECT_EQ(factory.created, 1);
  ASSERT_EQ(Connects(), 1u);
  EXPECT_EQ(hal.CallsStartingWith("Control 14")[0],
            "Control 14 <HAL_CLSID>\r\n\t{A2A672EE-F53B-460B-A4E6-9644ADA2062C}\r\n</HAL_CLSID>");
  EXPECT_EQ(ThePropPageRegistry().Pages().size(), 2u);
  // The sheet's caption is the page's title; the widget's window lies in
  // the page window at (6, 6).
  wchar_t caption[100] = {};
  GetWindowTextW(sheet.sheet, caption, 100);
  EXPECT_EQ(std::wstring(caption), L"Quenby Pellix 480n Properties");
  const std::vector<HWND> inside = px::ChildWindows(sheet.page);
  ASSERT_EQ(inside.size(), 1u);
  const RECT page = Rect(sheet.page), widget = Rect(inside[0]);
  EXPECT_EQ(widget.left - page.left, 6);
  EXPECT_EQ(widget.top - page.top, 6);
  EXPECT_EQ(page.right - page.left, widget.right - widget.left + 12);
  EXPECT_EQ(page.bottom - page.top, widget.bottom - widget.top + 32);
  EXPECT_GT(widget.right - widget.left, 100);

  DestroyHWPropPage(5);
  DestroyHWPropPage(1);
  EXPECT_EQ(ThePropPageRegistry().Pages().size(), 1u);
  EXPECT_TRUE(hal.CallsStartingWith("Unlock").empty());
  EXPECT_NE(ThePropPageRegistry().Host(), nullptr);
  EXPECT_TRUE(px::ChildWindows(second).empty()) << "the page's window went with it";

  hal.calls.clear();
  DestroyHWPropPage(0);
  EXPECT_EQ(hal.calls, (std::vector<std::string>{"Unlock", "Control 15"}));
  EXPECT_EQ(ThePropPageRegistry().Host(), nullptr);
  EXPECT_EQ(hal.refs, 1) << "every reference given back";

  // A new first page starts again with code 14.
  ASSERT_EQ(Create(1, sheet.page), 1);
  EXPECT_EQ(factory.created, 2);
  EXPECT_EQ(Connects(), 1u);
}

// What the host class text and code 14 may do to a page.
TEST_F(ProviderTest, HostFailures) {
  Sheet sheet(600, 500);
  struct Row {
    const char* name;
    const wchar_t* inproc;
    const wchar_t* host;
    HRESULT connect;
    int result;
    bool hostHeld;
  } rows[] = {
      {"not braced", L"5C1B2E7A-30D4-4F2B-9E61-7A8F0C3D2B11", kHostClass, S_OK, 1, false},
      {"no class text", nullptr, kHostClass, S_OK, 1, false},
      {"unknown class", L"{00000000-1111-2222-3333-444444444444}", kHostClass, S_OK, 1, false},
      {"busy scanner", kInProcClass, kHostClass, 170, 0, false},
      {"host's 12", kInProcClass, kHostClass, 12, 0, false},
      {"failure", kInProcClass, kHostClass, E_FAIL, 0, false},
      {"no host class text", kInProcClass, nullptr, S_OK, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hal.Script(ZYNHAL_CC_CONNECT, {row.connect, nullptr});
    hal.calls.clear();
    SetLastError(0);
    EXPECT_EQ(Create(1, sheet.page, row.inproc, row.host), row.result);
    // A page not made leaves the host's answer for the sheet to tell the
    // user (170: the scanner is in use by another application).
    if (row.result == 0) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.connect));
    }
    EXPECT_EQ(ThePropPageRegistry().Host() != nullptr, row.hostHeld);
    EXPECT_EQ(ThePropPageRegistry().Pages().size(), static_cast<size_t>(row.result));
    if (!row.hostHeld) {
      EXPECT_EQ(hal.refs, 1);
    }
    DestroyHWPropPage(1);
    EXPECT_TRUE(ThePropPageRegistry().Pages().empty());
  }
  // The host text goes escaped into the connect document.
  EXPECT_EQ(ConnectDocument(L"<a&b>"), L"<HAL_CLSID>\r\n\t&lt;a&amp;b&gt;\r\n</HAL_CLSID>");
  EXPECT_EQ(ConnectDocument(nullptr), L"<HAL_CLSID>\r\n\t\r\n</HAL_CLSID>");
}

// The sheet fitted to the page: a tab control large enough keeps every
// size; a smaller one grows and the sheet and its buttons follow.
TEST_F(ProviderTest, Geometry) {
  struct Row {
    const char* name;
    LONG tabWidth, tabHeight;
    LONG dx, dy;
  } rows[] = {
      // Needed: 3 + (111 - 107) + 200 + 12 = 219 by 3 + (130 - 107) + 100 + 32 = 158:
      // the page window lies wholly inside the tab control.
      {"large enough", 380, 250, 0, 0},
      {"exactly", 219, 158, 0, 0},
      {"one short", 218, 157, 1, 1},
      {"too narrow", 200, 250, 19, 0},
      {"too low", 380, 100, 0, 58},
      {"both", 100, 50, 119, 108},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sheet sheet(row.tabWidth, row.tabHeight);
    HWND widget = Make(sheet.page, 0, {0, 0, 200, 100});
    const RECT sheetBefore = Rect(sheet.sheet), tabBefore = Rect(sheet.tab);
    RECT buttonsBefore[4];
    for (int i = 0; i < 4; ++i) buttonsBefore[i] = Rect(sheet.buttons[i]);
    const int invalidated = px::WindowInvalidations(sheet.sheet);

    FitSheetToPage(sheet.page, widget);

    const RECT page = Rect(sheet.page);
    EXPECT_EQ(page.right - page.left, 212);
    EXPECT_EQ(page.bottom - page.top, 132);
    EXPECT_EQ(Rect(widget).left - page.left, 6);
    const RECT sheetAfter = Rect(sheet.sheet), tabAfter = Rect(sheet.tab);
    EXPECT_EQ(sheetAfter.right - sheetBefore.right, row.dx);
    EXPECT_EQ(sheetAfter.bottom - sheetBefore.bottom, row.dy);
    EXPECT_EQ(tabAfter.right - tabBefore.right, row.dx);
    EXPECT_EQ(tabAfter.bottom - tabBefore.bottom, row.dy);
    for (int i = 0; i < 4; ++i) {
      const RECT b = Rect(sheet.buttons[i]);
      EXPECT_EQ(b.left - buttonsBefore[i].left, row.dx);
      EXPECT_EQ(b.top - buttonsBefore[i].top, row.dy);
      EXPECT_EQ(b.right - b.left, 60);
    }
    EXPECT_EQ(px::WindowInvalidations(sheet.sheet) - invalidated, row.dx || row.dy ? 1 : 0);
    EXPECT_EQ(px::LockedWindowForTests(), nullptr);
  }
}

// Without a sheet, or with a sheet that has no tab control, only the page
// window is sized.
TEST_F(ProviderTest, GeometryWithoutSheetOrTab) {
  RegisterSheetClass();
  HWND lone = Make(nullptr, 0, {0, 0, 50, 50});
  HWND widget = Make(lone, 0, {0, 0, 200, 100});
  FitSheetToPage(lone, widget);
  EXPECT_EQ(Rect(lone).right - Rect(lone).left, 212);

  Sheet sheet(10, 10);
  SetWindowLongPtrW(sheet.sheet, GWLP_USERDATA, 0);  // no tab control
  HWND inner = Make(sheet.page, 0, {0, 0, 200, 100});
  const RECT before = Rect(sheet.sheet);
  FitSheetToPage(sheet.page, inner);
  EXPECT_EQ(Rect(sheet.page).bottom - Rect(sheet.page).top, 132);
  EXPECT_EQ(Rect(sheet.sheet).right, before.right);
  EXPECT_EQ(px::LockedWindowForTests(), nullptr);
  DestroyWindow(lone);
}

// An unchanged page writes nothing; a changed one writes each time.
TEST_F(ProviderTest, ApplyChanges) {
  Sheet sheet(600, 500);
  ASSERT_EQ(CreateHWPropPage(1, nullptr, sheet.page, nullptr, kInProcClass, kHostClass, nullptr), 1);
  RBScannerQTModule* page = ThePropPageRegistry().Pages()[0];
  const std::filesystem::path ini = px::WideToUtf8(page->HwPropsPath());
  std::filesystem::create_directories(ini.parent_path());
  EXPECT_EQ(page->Changed(), 0);
  EXPECT_EQ(ApplyChanges(1), 1);
  EXPECT_FALSE(std::filesystem::exists(ini));
  DestroyHWPropPage(1);

  ASSERT_EQ(Create(1, sheet.page), 1);
  EXPECT_GT(g_changes, 0);
  EXPECT_EQ(ApplyChanges(0), 1);
  EXPECT_FALSE(std::filesystem::exists(ini)) << "another page's index";
  EXPECT_EQ(ApplyChanges(1), 1);
  EXPECT_TRUE(std::filesystem::exists(ini));
  std::filesystem::remove(ini);
  EXPECT_EQ(ApplyChanges(1), 1);
  EXPECT_TRUE(std::filesystem::exists(ini)) << "the changed flag stays";
}

// The preset list was laid out before it had entries; filled, it takes the
// width its longest entry needs, and the page, its holder and the sheet grow
// to hold it.
TEST_F(ProviderTest, PresetListShowsItsLongestEntryWhole) {
  constexpr const char* kPreset =
      "<Scanner><DocumentSources><List><Item Name=\"DocumentSource\"><ImageSources><List>"
      "<Item Name=\"ImageSource\"><Streams><List><Item Name=\"Stream\"/></List></Streams></Item></List>"
      "</ImageSources></Item></List></DocumentSources></Scanner>";
  const std::string longest = "Quarterly reports, colour, both sides, 300 dpi";
  Sheet sheet(100, 50);
  ASSERT_EQ(Create(1, sheet.page), 1);
  const std::filesystem::path presets = ThePropPageRegistry().Pages()[0]->PresetFolder().toStdString();
  DestroyHWPropPage(1);
  std::ofstream(presets / (longest + ".xml")) << kPreset;
  std::ofstream(presets / "Short.xml") << kPreset;

  ASSERT_EQ(Create(1, sheet.page), 1);
  RBScannerQTModule* page = ThePropPageRegistry().Pages()[0];
  QComboBox* list = page->DriversForm()->m_cbxDriversProfile;
  ASSERT_EQ(list->count(), 4);
  QStyleOptionComboBox option;
  option.initFrom(list);
  option.rect = QRect(QPoint(), list->size());
  const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list);
  for (int i = 0; i < list->count(); ++i) {
    SCOPED_TRACE(list->itemText(i).toStdString());
    EXPECT_LE(list->fontMetrics().horizontalAdvance(list->itemText(i)), field.width());
  }
  EXPECT_TRUE(list->findText(QString::fromStdString(longest)) >= 2);
  QWidget* holder = page->parentWidget();
  EXPECT_TRUE(page->rect().contains(list->geometry()));
  EXPECT_TRUE(holder->rect().contains(page->geometry()));
  // The page window and the tab control hold the holder.
  EXPECT_EQ(Rect(sheet.page).right - Rect(sheet.page).left, holder->width() + 12);
  EXPECT_GE(Rect(sheet.tab).right, Rect(sheet.page).right);
  std::filesystem::remove_all(presets);
}

// In a process without Qt the panel's own application lives during the name
// requests and from the first page to the last; the driver options
// catalogues (set B) come and go with it.
TEST_F(ProviderTest, OwnApplicationLifetime) {
  Sheet sheet(600, 500);
  HWND second = Make(sheet.sheet, 0, {11, 30, 111, 130});
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  BSTR name = nullptr;
  ASSERT_EQ(GetHWPPName(1, &name), 1);
  SysFreeString(name);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_FALSE(QFile::exists(QString::fromLatin1(kSetB)));

  ASSERT_EQ(Create(0, sheet.page), 1);
  EXPECT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_TRUE(ThePropPageRegistry().OwnApplication());
  EXPECT_TRUE(QFile::exists(QString::fromLatin1(kSetB)));
  ASSERT_EQ(Create(1, second), 1);

  // Names asked while pages live leave the application alone.
  ASSERT_EQ(GetHWPPName(0, &name), 1);
  SysFreeString(name);
  EXPECT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(ThePropPageRegistry().Pages().size(), 2u);

  DestroyHWPropPage(0);
  EXPECT_NE(QCoreApplication::instance(), nullptr);
  DestroyHWPropPage(1);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_FALSE(ThePropPageRegistry().OwnApplication());
  EXPECT_FALSE(QFile::exists(QString::fromLatin1(kSetB)));
}

// A host program's own application stays its own.
TEST_F(ProviderTest, HostsApplicationKept) {
  int argc = 1;
  char program[] = "sheet";
  char* argv[] = {program, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  Sheet sheet(600, 500);
  BSTR name = nullptr;
  ASSERT_EQ(GetHWPPName(0, &name), 1);
  SysFreeString(name);
  ASSERT_EQ(Create(0, sheet.page), 1);
  DestroyHWPropPage(0);
  EXPECT_EQ(QCoreApplication::instance(), app.get());
  EXPECT_FALSE(ThePropPageRegistry().OwnApplication());
}

// Before Vista inside the shell, one destruction takes every page: run in a
// copy of this program named explorer.exe.
PX_TEST_CHILD(destroy_all_in_explorer) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ScriptedHAL hal;
  HostFactory factory(hal);
  DWORD cookie = 0;
  if (CoRegisterClassObject(kInProcClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK) {
    return 10;
  }
  if (!DestroyAllRuleHolds()) return 11;
  Sheet sheet(600, 500);
  HWND second = Make(sheet.sheet, 0, {11, 30, 111, 130});
  if (CreateHWPropPage(0, nullptr, sheet.page, nullptr, kInProcClass, kHostClass, nullptr) != 1 ||
      CreateHWPropPage(1, nullptr, second, nullptr, kInProcClass, kHostClass, nullptr) != 1) {
    return 12;
  }
  hal.calls.clear();
  DestroyHWPropPage(1);
  if (!ThePropPageRegistry().Pages().empty()) return 13;
  if (hal.calls != std::vector<std::string>{"Unlock", "Control 15"}) return 14;
  if (ThePropPageRegistry().Host() || hal.refs != 1) return 15;
  DestroyHWPropPage(0);
  if (hal.calls.size() != 2) return 16;
  CoRevokeClassObject(cookie);
  return 0;
}

TEST(ProviderRules, DestroyAllInExplorerBeforeVista) {
  EXPECT_FALSE(DestroyAllRuleHolds());
  const std::filesystem::path dir = px::test::Root() / "Windows";
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "Explorer.EXE";
  std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  struct Row {
    const char* winver;
    DWORD exitCode;
  } rows[] = {{"5.1.2600", 0}, {"6.0.6000", 11}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.winver);
    SetEnvironmentVariableW(L"PX480N_WINVER", px::Utf8ToWide(row.winver).c_str());
    std::wstring line = L"\"" + copy.wstring() + L"\" --px-child=destroy_all_in_explorer";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, row.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  SetEnvironmentVariableW(L"PX480N_WINVER", nullptr);
}

}  // namespace
