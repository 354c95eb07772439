// Per-thread message queues, without windows.
//
// A thread has a queue from its first message call on, and a thread made by
// CreateThread has one from its start, so a message posted right after
// CreateThread is never lost.  DispatchMessageW hands thread messages to the
// thread's dispatch hook when one is set and otherwise drops them.  While a
// thread waits in MsgWaitForMultipleObjects or GetMessageW its pump hook (if
// any) runs at least every 10 ms, so a thread that also runs a Qt event loop
// keeps processing its own events during the wait.
#pragma once

#include <functional>

#include "platform/sync.h"
#include "platform/wintypes.h"

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

extern "C" {

// Fails with ERROR_INVALID_THREAD_ID when the thread has no queue (it has
// ended, or never made a message call).
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// WM_QUIT comes out of the queue once the messages posted before it are gone.
void PostQuitMessage(int nExitCode);
// hWnd must be NULL (thread messages); min and max 0 take every message.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// FALSE for WM_QUIT, -1 on a bad argument, TRUE otherwise.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
BOOL WaitMessage();

// Waits for the handles or for a message in the caller's queue (WAIT_OBJECT_0
// + nCount).  Any message in the queue counts, not only those that arrived
// since the last look, so a caller that handles one message per wait never
// sleeps on a full queue.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags);

}  // extern "C"

namespace px {

// Runs while the calling thread waits for messages (empty: none).
void SetThreadPumpHook(std::function<void()> hook);
// Receives the calling thread's dispatched thread messages (empty: none).
void SetThreadDispatchHook(std::function<LRESULT(const MSG&)> hook);

}  // namespace px
