// Threads.  A thread handle is signalled when the thread has ended, and
// GetExitCodeThread answers STILL_ACTIVE (259) until then.  There is no
// TerminateThread: a thread is asked to stop (an event it waits on) and left
// to end by itself.
#pragma once

#include "platform/sync.h"
#include "platform/wintypes.h"

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// Starts a thread made with CREATE_SUSPENDED.  Answers the previous suspend
// count (1 the first time, then 0), or (DWORD)-1 on a bad handle.
DWORD ResumeThread(HANDLE hThread);
// Ends the calling thread; its destructors run (the stack is unwound).
[[noreturn]] void ExitThread(DWORD dwExitCode);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetThreadId(HANDLE Thread);
// The pseudo handle (HANDLE)-2 meaning "the calling thread".
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// Priorities are recorded and answered back; the scheduler is left alone.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
BOOL SwitchToThread();

}  // extern "C"

namespace px {

// Names the calling thread for debuggers and logs (at most 15 characters
// are kept).
void SetCurrentThreadName(const char* name);

}  // namespace px
