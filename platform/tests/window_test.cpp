// Windows without drawing: the messages a window procedure sees, geometry
// through a tree of windows, controls by identifier, properties and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window.h"

namespace {

// Messages RecordingProc sees, in arrival order; SetUp and the tests clear it before the steps
// they check.
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Top-level windows have no control id and log as 0.
  const int id = GetDlgCtrlID(hwnd);
  switch (msg) {
    case WM_CREATE:
      Log().push_back("create " + std::to_string(id));
      // Returning -1 makes CreateWindowExW fail; a test asks for that by passing any non-null
      // create parameter.
      return reinterpret_cast<const CREATESTRUCTW*>(lp)->lpCreateParams ? -1 : 0;
    case WM_DESTROY:
      Log().push_back("destroy " + std::to_string(id));
      return 0;
    case WM_NCDESTROY:
      Log().push_back("ncdestroy " + std::to_string(id));
      return 0;
    case WM_SIZE:
      // The client width and height arrive in the low and high words of lp; WM_MOVE does the same
      // with x and y.
      Log().push_back("size " + std::to_string(LOWORD(lp)) + "x" + std::to_string(HIWORD(lp)));
      return 0;
    case WM_MOVE:
      Log().push_back("move " + std::to_string(LOWORD(lp)) + "," + std::to_string(HIWORD(lp)));
      return 0;
    case WM_SHOWWINDOW:
      Log().push_back(wp ? "show" : "hide");
      return 0;
    case WM_USER + 1:
      // Echoes wp + lp so a test can see SendMessageW reach this procedure and return its value.
      return static_cast<LRESULT>(wp + lp);
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

class WindowTest : public ::testing::Test {
 protected:
  // Registers the class once for the suite; TextsAndProperties unregisters it and registers it
  // again so tests that run after it still find it.
  static void SetUpTestSuite() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = L"PxRecording";
    ASSERT_NE(RegisterClassExW(&wc), 0);
  }
  void SetUp() override { Log().clear(); }
  // The control id travels in the HMENU argument, and the lower-case class name works because
  // class names match without regard to case.
  static HWND Child(HWND parent, int id, int x, int y, int w, int h) {
    return CreateWindowExW(0, L"pxrecording", L"", WS_CHILD | WS_VISIBLE, x, y, w, h, parent,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
  }
};

TEST_F(WindowTest, LifeAndMessages) {
  WNDCLASSEXW again{};
  again.cbSize = sizeof(again);
  again.lpfnWndProc = RecordingProc;
  again.lpszClassName = L"PXRECORDING";
  // The same name in other case counts as already registered.
  EXPECT_EQ(RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  EXPECT_EQ(CreateWindowExW(0, L"Nobody", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);

  HWND top = CreateWindowExW(0, L"PxRecording", L"Sheet", WS_POPUP, 100, 50, 400, 300, nullptr, nullptr, nullptr,
                             nullptr);
  ASSERT_NE(top, nullptr);
  HWND a = Child(top, 1, 10, 10, 50, 20);
  HWND b = Child(top, 2, 10, 40, 50, 20);
  int refuse = 1;
  // A non-null create parameter makes RecordingProc refuse WM_CREATE, so no control with id 3
  // exists.
  EXPECT_EQ(CreateWindowExW(0, L"PxRecording", L"", WS_CHILD, 0, 0, 1, 1, top, reinterpret_cast<HMENU>(3), nullptr,
                            &refuse),
            nullptr);
  EXPECT_EQ(px::ChildWindows(top), (std::vector<HWND>{a, b}));
  EXPECT_EQ(GetDlgItem(top, 2), b);
  EXPECT_EQ(GetDlgItem(top, 3), nullptr);
  EXPECT_EQ(GetParent(a), top);
  EXPECT_EQ(SendMessageW(a, WM_USER + 1, 2, 3), 5);

  Log().clear();
  EXPECT_TRUE(DestroyWindow(top));
  // WM_DESTROY reaches the parent before its children, the children go in reverse order of
  // creation, each child's WM_NCDESTROY follows its WM_DESTROY, and the parent's WM_NCDESTROY
  // comes last.
  EXPECT_EQ(Log(), (std::vector<std::string>{"destroy 0", "destroy 2", "ncdestroy 2", "destroy 1", "ncdestroy 1",
                                             "ncdestroy 0"}));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_EQ(SendMessageW(a, WM_USER + 1, 2, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // A second DestroyWindow on the same handle fails.
  EXPECT_FALSE(DestroyWindow(top));
}

TEST_F(WindowTest, Geometry) {
  HWND top = CreateWindowExW(0, L"PxRecording", L"", WS_POPUP, 100, 50, 400, 300, nullptr, nullptr, nullptr, nullptr);
  HWND page = Child(top, 0, 7, 20, 200, 100);
  HWND inner = Child(page, 5, 6, 6, 30, 40);
  RECT r{};
  ASSERT_TRUE(GetWindowRect(inner, &r));
  // Each parent's offset adds up: 100 + 7 + 6 = 113 and 50 + 20 + 6 = 76, then the 30 by 40 size,
  // with no frame added.
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{113, 76, 143, 116}));
  ASSERT_TRUE(GetClientRect(inner, &r));
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 30, 40}));

  POINT p{113, 76};
  // page's screen origin is (107, 70), so (113, 76) becomes (6, 6).
  ASSERT_TRUE(ScreenToClient(page, &p));
  EXPECT_EQ(p.x, 6);
  EXPECT_EQ(p.y, 6);
  // Adds top's origin (100, 50).
  ASSERT_TRUE(ClientToScreen(top, &p));
  EXPECT_EQ(p.x, 106);
  EXPECT_EQ(p.y, 56);
  POINT pts[2] = {{0, 0}, {1, 1}};
  // inner sits (6 + 7, 6 + 20) = (13, 26) inside top; every point moves by that shift, which comes
  // back packed with x in the low word.
  EXPECT_EQ(MapWindowPoints(inner, top, pts, 2), MAKELONG(13, 26));
  EXPECT_EQ(pts[1].x, 14);
  EXPECT_EQ(pts[1].y, 27);

  Log().clear();
  ASSERT_TRUE(SetWindowPos(inner, nullptr, 0, 0, 60, 40, SWP_NOMOVE | SWP_NOZORDER));
  ASSERT_TRUE(SetWindowPos(inner, nullptr, 8, 9, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  ASSERT_TRUE(SetWindowPos(inner, nullptr, 8, 9, 60, 40, SWP_NOZORDER));  // no change: no notice
  // The first call only resizes and the second only moves, so each logs one notice.
  EXPECT_EQ(Log(), (std::vector<std::string>{"size 60x40", "move 8,9"}));
  ASSERT_TRUE(GetWindowRect(inner, &r));
  // Moved to (8, 9) inside page: 107 + 8 = 115 and 70 + 9 = 79, then the new 60 by 40 size.
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{115, 79, 175, 119}));

  Log().clear();
  EXPECT_TRUE(IsWindowVisible(inner) == FALSE);  // the top window is hidden
  // ShowWindow returns the earlier visibility, FALSE now and TRUE on the repeat, which logs no
  // second show.
  EXPECT_FALSE(ShowWindow(top, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(inner));
  EXPECT_TRUE(ShowWindow(top, SW_SHOW));
  // SWP_HIDEWINDOW delivers WM_SHOWWINDOW with wp 0, logged as hide.
  ASSERT_TRUE(SetWindowPos(top, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_HIDEWINDOW));
  EXPECT_EQ(Log(), (std::vector<std::string>{"show", "hide"}));

  EXPECT_EQ(GetSystemMetrics(SM_CXDLGFRAME), 3);
  EXPECT_TRUE(LockWindowUpdate(top));
  // Only one window is locked at a time: a second lock fails while top holds it, and nullptr
  // releases it.
  EXPECT_FALSE(LockWindowUpdate(page));
  EXPECT_EQ(px::LockedWindowForTests(), top);
  EXPECT_TRUE(LockWindowUpdate(nullptr));
  EXPECT_EQ(px::LockedWindowForTests(), nullptr);
  EXPECT_TRUE(InvalidateRect(top, nullptr, TRUE));
  // Invalidations are counted per window; one call gives 1.
  EXPECT_EQ(px::WindowInvalidations(top), 1);
  DestroyWindow(top);
}

TEST_F(WindowTest, TextsAndProperties) {
  HWND top = CreateWindowExW(0, L"PxRecording", L"First", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  wchar_t text[4] = {};
  // Four slots keep 3 characters plus terminator, and the count copied is returned.
  EXPECT_EQ(GetWindowTextW(top, text, 4), 3);
  EXPECT_EQ(std::wstring(text), L"Fir");
  EXPECT_TRUE(SetWindowTextW(top, L"Scanner Properties"));
  EXPECT_EQ(GetWindowTextLengthW(top), 18);

  int value = 0;
  EXPECT_TRUE(SetPropW(top, L"Widget", &value));
  // Property names match without regard to case.
  EXPECT_EQ(GetPropW(top, L"widget"), &value);
  EXPECT_EQ(RemovePropW(top, L"WIDGET"), &value);
  EXPECT_EQ(GetPropW(top, L"Widget"), nullptr);
  SetPropW(top, L"Widget", &value);
  DestroyWindow(top);
  // Destroying the window drops its properties, and SetPropW on the dead handle fails.
  EXPECT_EQ(GetPropW(top, L"Widget"), nullptr);
  EXPECT_FALSE(SetPropW(top, L"Widget", &value));

  // A class goes once its windows have gone.
  HWND keep = CreateWindowExW(0, L"PxRecording", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(UnregisterClassW(L"PxRecording", nullptr));
  // A class cannot be unregistered while a window of it exists.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  DestroyWindow(keep);
  EXPECT_TRUE(UnregisterClassW(L"PxRecording", nullptr));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = L"PxRecording";
  // Restores the class SetUpTestSuite registered, for tests that run later.
  EXPECT_NE(RegisterClassExW(&wc), 0);
}

}  // namespace
