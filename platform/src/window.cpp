// Windows without drawing (see platform/window.h): one table per process,
// handles that are never reused, procedures called without the table's lock
// so that they may call back in.
#include "platform/window.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>


namespace {

// What registering a class records: the procedure, copied into each window made from the class,
// and the instance given at registration.
struct WindowClass {
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
};

// One window's state, held in the table under its handle. The procedure is the window's own copy,
// which SetWindowLongPtrW may replace. The children list holds handles in creation order, and
// DestroyWindow takes them from the back.
struct Window {
  std::wstring className;
  WNDPROC proc = nullptr;
  HWND parent = nullptr;
  std::vector<HWND> children;
  RECT rect{};  // parent's client coordinates (screen when top-level)
  std::wstring text;
  DWORD style = 0;
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  bool visible = false;
  bool enabled = true;
  // Counts InvalidateRect calls, since nothing is drawn. Tests read the count through
  // px::WindowInvalidations.
  int invalidations = 0;
  // Keys are lower-cased by SetPropW and LookUpProp, so property names match whatever their case.
  std::map<std::wstring, HANDLE> props;
};

// All classes and windows of the process under one mutex. Each exported function takes the mutex
// for its own reads and writes and lets it go before any window procedure runs.
struct Table {
  std::mutex lock;
  std::map<std::wstring, WindowClass> classes;  // names compared in lower case
  std::map<uintptr_t, Window> windows;
  // The next handle value to hand out. It only grows, by 4 for each window (0x10000, then 0x10004,
  // ...), so a destroyed window's handle is not handed out again.
  uintptr_t next = 0x10000;
  // The window named by LockWindowUpdate. DestroyWindow clears it when that window goes.
  HWND locked = nullptr;
};

Table& TheTable() {
  // The table is never deleted, so no destructor runs at exit under a caller that still reaches
  // it.
  static Table* table = new Table;  // lives as long as the process
  return *table;
}

// A null name becomes an empty string, and each character is lowered with towlower, so "Edit" and
// "EDIT" both give "edit".
std::wstring Lower(LPCWSTR name) {
  std::wstring out = name ? name : L"";
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

uintptr_t Key(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

// The window under the caller's lock; null (and the last error) when gone.
Window* Find(Table& t, HWND hwnd) {
  auto it = t.windows.find(Key(hwnd));
  if (it == t.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// Reads the procedure under the lock and returns it, so the caller can call it after the lock is
// released. Gives null when the handle has no window.
WNDPROC ProcOf(HWND hwnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hwnd);
  return w ? w->proc : nullptr;
}

// The screen position of a window's client origin.
bool Origin(Table& t, HWND hwnd, POINT& out) {
  // Adds each window's top-left corner while walking up the parent chain. A child at (5,5) in a
  // top-level window at (100,50) gives (105,55). The result is false as soon as a window on the
  // chain is gone.
  out = {0, 0};
  for (HWND h = hwnd; h;) {
    Window* w = Find(t, h);
    if (!w) return false;
    out.x += w->rect.left;
    out.y += w->rect.top;
    h = w->parent;
  }
  return true;
}

// Calls the procedure without holding the table lock, so the procedure may call any function here.
// A handle without a window answers 0.
LRESULT Send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC proc = ProcOf(hwnd);
  return proc ? proc(hwnd, msg, wp, lp) : 0;
}

}  // namespace

extern "C" ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  // A size mismatch, a missing or empty name, or a missing procedure all fail before the lock is
  // taken.
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  // Names are keyed in lower case, so a second registration of "EDIT" after "Edit" fails and the
  // first registration stays.
  auto [it, added] = t.classes.emplace(Lower(wc->lpszClassName), WindowClass{wc->lpfnWndProc, wc->hInstance});
  if (!added) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // The atom is 0xC000 plus the class count after the insert, so the first class gets 0xC001 and
  // the second 0xC002.
  return static_cast<ATOM>(0xC000 + t.classes.size());
}

extern "C" BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  const std::wstring name = Lower(lpClassName);
  auto it = t.classes.find(name);
  if (it == t.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // Windows keep the class name as it was given, so each name is lowered before it is compared.
  // The class stays while any window made from it is alive.
  for (const auto& [key, w] : t.windows) {
    if (Lower(w.className.c_str()) == name) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  }
  t.classes.erase(it);
  return TRUE;
}

// The window is built and stored under the lock. WM_CREATE is then sent without the lock, with a
// CREATESTRUCTW holding the caller's own arguments, where CW_USEDEFAULT is left untouched.
extern "C" HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                LPVOID lpParam) {
  Table& t = TheTable();
  HWND hwnd = nullptr;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    auto cls = t.classes.find(Lower(lpClassName));
    if (cls == t.classes.end()) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    Window* parent = nullptr;
    // A parent handle that names no window fails with the error Find sets. A window with a parent
    // but without WS_CHILD is still added to the parent's children.
    if (hWndParent && !(parent = Find(t, hWndParent))) return nullptr;
    if ((dwStyle & WS_CHILD) && !parent) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    Window w;
    w.className = lpClassName;
    w.proc = cls->second.proc;
    w.parent = hWndParent;
    // CW_USEDEFAULT becomes 0, and negative sizes are clamped to 0. For example, X=10 with
    // nWidth=-5 gives left 10 and right 10.
    const int x = X == CW_USEDEFAULT ? 0 : X;
    const int y = Y == CW_USEDEFAULT ? 0 : Y;
    const int cx = nWidth == CW_USEDEFAULT ? 0 : std::max(nWidth, 0);
    const int cy = nHeight == CW_USEDEFAULT ? 0 : std::max(nHeight, 0);
    w.rect = {x, y, x + cx, y + cy};
    w.text = lpWindowName ? lpWindowName : L"";
    w.style = dwStyle;
    // Only child windows take hMenu as their control id. Other windows get 0.
    w.id = (dwStyle & WS_CHILD) ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
    w.visible = (dwStyle & WS_VISIBLE) != 0;
    w.enabled = (dwStyle & WS_DISABLED) == 0;
    const uintptr_t key = t.next;
    t.next += 4;
    hwnd = reinterpret_cast<HWND>(key);
    // The window is stored before WM_CREATE, so its procedure can already query and change it.
    t.windows.emplace(key, std::move(w));
    // The parent pointer was found before the emplace. Inserting into std::map keeps pointers to
    // the other elements valid.
    if (parent) parent->children.push_back(hwnd);
  }
  CREATESTRUCTW cs{lpParam, hInstance,  hMenu, hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
                   lpWindowName, lpClassName, dwExStyle};
  // When the procedure answers -1, the window is destroyed (WM_DESTROY and WM_NCDESTROY are sent)
  // and creation fails.
  if (Send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The procedure may have destroyed the window itself while handling WM_CREATE, and then the
  // caller gets null.
  if (!IsWindow(hwnd)) return nullptr;
  return hwnd;
}

// Runs in this order: WM_DESTROY, then each child destroyed recursively from the last one, then
// WM_NCDESTROY, then removal. The lock is taken afresh for each step and released around every
// Send and recursive call.
extern "C" BOOL DestroyWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) return FALSE;
  Send(hWnd, WM_DESTROY, 0, 0);
  for (;;) {
    HWND child = nullptr;
    {
      Table& t = TheTable();
      std::lock_guard<std::mutex> hold(t.lock);
      Window* w = Find(t, hWnd);
      if (!w) return TRUE;  // the procedure destroyed it already
      if (!w->children.empty()) child = w->children.back();
    }
    // The list is read again on each pass, because procedures may add or remove children in the
    // meantime. A successful child destruction removes that child from this list, and the loop
    // ends when the list is empty.
    if (!child) break;
    if (!DestroyWindow(child)) {
      // Not a window any more: forget it.
      Table& t = TheTable();
      std::lock_guard<std::mutex> hold(t.lock);
      // Without this erase, the same stale handle would stay last and be picked again on every
      // pass.
      if (Window* w = Find(t, hWnd)) std::erase(w->children, child);
    }
  }
  Send(hWnd, WM_NCDESTROY, 0, 0);
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  // A procedure may have destroyed the window while handling WM_NCDESTROY.
  if (!w) return TRUE;
  if (w->parent) {
    if (Window* p = Find(t, w->parent)) std::erase(p->children, hWnd);
  }
  if (t.locked == hWnd) t.locked = nullptr;
  t.windows.erase(Key(hWnd));
  return TRUE;
}

extern "C" BOOL IsWindow(HWND hWnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.windows.count(Key(hWnd)) ? TRUE : FALSE;
}

// Handles only the text messages, and every other message answers 0. For WM_GETTEXT at most
// wParam-1 characters are copied, plus a terminator: with text "Hello" and wParam 4 the buffer
// gets "Hel" and the answer is 3.
extern "C" LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  if (!w) return 0;
  switch (Msg) {
    case WM_SETTEXT:
      // A null string clears the text.
      w->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
      return TRUE;
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      if (!buffer || wParam == 0) return 0;
      const size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      std::wmemcpy(buffer, w->text.data(), n);
      buffer[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w->text.size());
    default:
      return 0;
  }
}

// The procedure is called directly on the calling thread, with no queue in between.
extern "C" LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return Send(hWnd, Msg, wParam, lParam);
}

extern "C" HWND GetParent(HWND hWnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  return w ? w->parent : nullptr;
}

extern "C" BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  POINT origin{};
  // A top-level rect is already in screen coordinates. A child's rect is shifted by the screen
  // origin of its parent's client area.
  if (!w || !lpRect || (w->parent && !Origin(t, w->parent, origin))) return FALSE;
  *lpRect = {w->rect.left + origin.x, w->rect.top + origin.y, w->rect.right + origin.x, w->rect.bottom + origin.y};
  return TRUE;
}

extern "C" BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  if (!w || !lpRect) return FALSE;
  *lpRect = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  return TRUE;
}

// The rect and visibility change under the lock. Messages follow after the lock is released:
// WM_WINDOWPOSCHANGED always, then WM_MOVE, WM_SIZE and WM_SHOWWINDOW, each only for a real
// change. The insert-after handle is ignored.
extern "C" BOOL SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags) {
  WINDOWPOS pos{hWnd, nullptr, X, Y, cx, cy, uFlags};
  bool moved = false, sized = false, shown = false, hidden = false;
  RECT now{};
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> hold(t.lock);
    Window* w = Find(t, hWnd);
    if (!w) return FALSE;
    RECT r = w->rect;
    if (!(uFlags & SWP_NOMOVE)) {
      moved = X != r.left || Y != r.top;
      // A move keeps the size: (0,0,100,50) moved to X=10, Y=20 becomes (10,20,110,70).
      r = {X, Y, X + (r.right - r.left), Y + (r.bottom - r.top)};
    }
    if (!(uFlags & SWP_NOSIZE)) {
      // Negative sizes become 0.
      const int width = std::max(cx, 0), height = std::max(cy, 0);
      sized = width != r.right - r.left || height != r.bottom - r.top;
      r.right = r.left + width;
      r.bottom = r.top + height;
    }
    w->rect = r;
    now = r;
    if ((uFlags & SWP_SHOWWINDOW) && !w->visible) shown = w->visible = true;
    if ((uFlags & SWP_HIDEWINDOW) && w->visible) {
      w->visible = false;
      hidden = true;
    }
  }
  // The message carries the final rect, not the arguments, so with SWP_NOMOVE x and y are the
  // current position.
  pos.x = now.left;
  pos.y = now.top;
  pos.cx = now.right - now.left;
  pos.cy = now.bottom - now.top;
  Send(hWnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
  // MAKELONG puts x in the low word and y in the high word.
  if (moved) Send(hWnd, WM_MOVE, 0, MAKELONG(now.left, now.top));
  if (sized) Send(hWnd, WM_SIZE, SIZE_RESTORED, MAKELONG(pos.cx, pos.cy));
  if (shown || hidden) Send(hWnd, WM_SHOWWINDOW, shown ? TRUE : FALSE, 0);
  return TRUE;
}

extern "C" BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Any command other than SW_HIDE shows the window. The answer is the previous visibility, and
// WM_SHOWWINDOW is sent only on a change.
extern "C" BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  bool was = false;
  const bool show = nCmdShow != SW_HIDE;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> hold(t.lock);
    Window* w = Find(t, hWnd);
    if (!w) return FALSE;
    was = w->visible;
    w->visible = show;
  }
  if (was != show) Send(hWnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  return was ? TRUE : FALSE;
}

// True only when the window and every ancestor above it are visible. A null handle gives FALSE.
extern "C" BOOL IsWindowVisible(HWND hWnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  for (HWND h = hWnd; h;) {
    Window* w = Find(t, h);
    if (!w || !w->visible) return FALSE;
    h = w->parent;
  }
  return hWnd ? TRUE : FALSE;
}

extern "C" BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  bool was = false;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> hold(t.lock);
    Window* w = Find(t, hWnd);
    if (!w) return FALSE;
    was = w->enabled;
    w->enabled = bEnable != FALSE;
  }
  // WM_ENABLE is sent only when the state really changes.
  if (was != (bEnable != FALSE)) Send(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
  return was ? FALSE : TRUE;  // nonzero when it was disabled
}

extern "C" BOOL IsWindowEnabled(HWND hWnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  return w && w->enabled ? TRUE : FALSE;
}

extern "C" BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  if (!IsWindow(hWnd)) return FALSE;
  // The text goes through the procedure, so the procedure may replace or refuse it. The result is
  // the procedure's answer.
  return Send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

extern "C" int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  if (!lpString || nMaxCount <= 0) return 0;
  // The buffer is emptied first, so a gone window, or a procedure that ignores WM_GETTEXT, leaves
  // an empty string.
  lpString[0] = 0;
  return static_cast<int>(Send(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

extern "C" int GetWindowTextLengthW(HWND hWnd) { return static_cast<int>(Send(hWnd, WM_GETTEXTLENGTH, 0, 0)); }

extern "C" HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* dialog = Find(t, hDlg);
  if (!dialog) return nullptr;
  // Only direct children are searched, in creation order, and the first one with the id wins.
  for (HWND child : dialog->children) {
    Window* c = Find(t, child);
    if (c && c->id == nIDDlgItem) return child;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

extern "C" int GetDlgCtrlID(HWND hWnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  // The stored LONG_PTR id is cut down to int.
  return w ? static_cast<int>(w->id) : 0;
}

extern "C" LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  if (!w) return 0;
  switch (nIndex) {
    case GWLP_USERDATA:
      return w->userData;
    case GWLP_ID:
      return w->id;
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

extern "C" LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  if (!w) return 0;
  LONG_PTR old = 0;
  switch (nIndex) {
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = dwNewLong;
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = dwNewLong;
      return old;
    case GWLP_WNDPROC:
      // A null procedure is refused, and the old procedure stays.
      if (!dwNewLong) break;
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
      return old;
    default:
      break;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

extern "C" BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  POINT origin{};
  // Origin includes the window's own position, so subtracting it gives client coordinates.
  if (!lpPoint || !Origin(t, hWnd, origin)) return FALSE;
  lpPoint->x -= origin.x;
  lpPoint->y -= origin.y;
  return TRUE;
}

extern "C" BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  POINT origin{};
  if (!lpPoint || !Origin(t, hWnd, origin)) return FALSE;
  lpPoint->x += origin.x;
  lpPoint->y += origin.y;
  return TRUE;
}

extern "C" int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  POINT from{}, to{};
  // A null handle stands for the screen, with origin (0,0). For example, going from a client
  // origin of (105,55) to one of (100,50) gives dx=5 and dy=5, and the answer is MAKELONG(5,5).
  if ((hWndFrom && !Origin(t, hWndFrom, from)) || (hWndTo && !Origin(t, hWndTo, to))) return 0;
  const LONG dx = from.x - to.x, dy = from.y - to.y;
  for (UINT i = 0; lpPoints && i < cPoints; ++i) {
    lpPoints[i].x += dx;
    lpPoints[i].y += dy;
  }
  // The last error is cleared, so a 0 answer can be told apart from a failure.
  SetLastError(ERROR_SUCCESS);
  return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

extern "C" BOOL LockWindowUpdate(HWND hWndLock) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  if (!hWndLock) {
    t.locked = nullptr;
    return TRUE;
  }
  // One window at a time: a null handle releases the lock, locking the same window again succeeds,
  // and locking another window while one is held fails. The lock is only recorded here.
  if (!Find(t, hWndLock) || (t.locked && t.locked != hWndLock)) return FALSE;
  t.locked = hWndLock;
  return TRUE;
}

extern "C" BOOL InvalidateRect(HWND hWnd, const RECT*, BOOL) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  if (!w) return FALSE;
  // The rectangle and erase arguments are ignored; the call is only counted.
  ++w->invalidations;
  return TRUE;
}

extern "C" int GetSystemMetrics(int nIndex) {
  // Fixed answers: a 1920 by 1080 screen and dialog frames of 3. Every other index answers 0.
  switch (nIndex) {
    case SM_CXSCREEN:
      return 1920;
    case SM_CYSCREEN:
      return 1080;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return 3;
    default:
      return 0;
  }
}

extern "C" BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData) {
  if (!lpString) return FALSE;
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  if (!w) return FALSE;
  // Setting a name that is already there replaces its value.
  w->props[Lower(lpString)] = hData;
  return TRUE;
}

namespace {

// A property's value; taken off the window when remove is set.
HANDLE LookUpProp(HWND hWnd, LPCWSTR name, bool remove) {
  // A missing name, window or property all give null, so a stored null value looks the same as an
  // absent one.
  if (!name) return nullptr;
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  if (!w) return nullptr;
  auto it = w->props.find(Lower(name));
  if (it == w->props.end()) return nullptr;
  HANDLE data = it->second;
  if (remove) w->props.erase(it);
  return data;
}

}  // namespace

extern "C" HANDLE GetPropW(HWND hWnd, LPCWSTR lpString) { return LookUpProp(hWnd, lpString, false); }

extern "C" HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString) { return LookUpProp(hWnd, lpString, true); }

namespace px {

HWND LockedWindowForTests() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.locked;
}

int WindowInvalidations(HWND hWnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  return w ? w->invalidations : 0;
}

// Gives a copy of the children in creation order, or an empty list when the window is gone.
std::vector<HWND> ChildWindows(HWND hWnd) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Window* w = Find(t, hWnd);
  return w ? w->children : std::vector<HWND>{};
}

}  // namespace px
