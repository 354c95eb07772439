// Windows without drawing: a process's tree of windows, each with its class's
// window procedure, its rectangle, text, control identifier, visibility and
// properties.  Nothing is painted and no input arrives; a toolkit that draws
// (Qt) follows a window through its procedure's messages (WM_SIZE, WM_MOVE,
// WM_SHOWWINDOW) and may keep its widget in a window property.
//
// Geometry: a top-level window's rectangle is in screen coordinates, a
// child's in its parent's client coordinates.  A window has no frame, so its
// client area is its whole rectangle.  Every call runs on the caller's
// thread; SendMessageW calls the procedure directly (the windows belong to
// the one user-interface thread of the process).  Windows are not shared
// between processes.
#pragma once

#include <vector>

#include "platform/message.h"
#include "platform/wintypes.h"

typedef WORD ATOM;
typedef struct PxMenu__* HMENU;
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HBRUSH;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW;

typedef struct tagWINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
} WINDOWPOS;

#define WM_CREATE 0x0001u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_SHOWWINDOW 0x0018u
#define WM_WINDOWPOSCHANGED 0x0047u
#define WM_NCDESTROY 0x0082u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u

#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_SYSMENU 0x00080000u
#define WS_TABSTOP 0x00010000u

#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_SHOWNA 8

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u

#define SIZE_RESTORED 0

#define GWLP_WNDPROC (-4)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8

#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L

extern "C" {

// A class name once per process; 0 and ERROR_CLASS_ALREADY_EXISTS after.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
// Refused while windows of the class exist.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
// Sends WM_CREATE (lParam the CREATESTRUCTW); a procedure answering -1
// ends the window and the call answers NULL.  A child's hMenu is its
// control identifier.  CW_USEDEFAULT places or sizes at 0.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// WM_DESTROY to the window, then its children are destroyed (last made
// first), then WM_NCDESTROY; its properties go with it.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// WM_SETTEXT, WM_GETTEXT and WM_GETTEXTLENGTH on the window's text; 0 for
// everything else.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// The window's procedure on the calling thread; 0 and
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
HWND GetParent(HWND hWnd);
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
// Moves and sizes in the parent's client coordinates (screen for a
// top-level window), then sends WM_WINDOWPOSCHANGED, WM_MOVE when it moved,
// WM_SIZE when its size changed and WM_SHOWWINDOW when SWP_SHOWWINDOW or
// SWP_HIDEWINDOW changes its visibility.  Z-order is not kept.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
// Whether the window was visible before; WM_SHOWWINDOW when it changes.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
// The window and every parent visible.
BOOL IsWindowVisible(HWND hWnd);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL IsWindowEnabled(HWND hWnd);
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int GetWindowTextLengthW(HWND hWnd);
// The child (direct only) with that control identifier.
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint);
BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint);
// Points from one window's client coordinates to another's (NULL: the
// screen); answers the horizontal move in its low word, the vertical in its
// high word.
int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints);
// One window of the process at a time; NULL unlocks.  FALSE while another
// window is locked.
BOOL LockWindowUpdate(HWND hWndLock);
// Counted per window (see px::WindowInvalidations); nothing is drawn.
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
// The dialog frame is 3 by 3; the screen 1920 by 1080.
int GetSystemMetrics(int nIndex);
BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData);
HANDLE GetPropW(HWND hWnd, LPCWSTR lpString);
HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString);
}

namespace px {

// The window whose updates are locked, or NULL.
HWND LockedWindowForTests();
// How often InvalidateRect named the window.
int WindowInvalidations(HWND hWnd);
// The direct children in creation order.
std::vector<HWND> ChildWindows(HWND hWnd);

}  // namespace px
