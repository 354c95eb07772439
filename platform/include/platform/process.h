// Processes and sessions.
//
// A process handle is signalled when the process has ended.  Handles hold a
// pidfd, so a dead child that nobody has reaped yet counts as ended, and a
// process id reused by a newer process never passes for the one the handle
// was opened on.
//
// Sessions: every process belongs to one terminal-services session.  The
// host service runs in session 0, whose local namespace is the global one;
// user programs default to session 1.  A process's session is set with
// px::SetCurrentSessionId and inherited by the processes it starts (env
// PX_SESSION_ID).
#pragma once

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wintypes.h"

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)

#define DEBUG_PROCESS 0x00000001u
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define DETACHED_PROCESS 0x00000008u
#define NORMAL_PRIORITY_CLASS 0x00000020u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

// The exit code a process killed by the fault of an access violation shows.
#define STATUS_ACCESS_VIOLATION 0xC0000005u

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

extern "C" {

// The pseudo handle (HANDLE)-1 meaning "this process".  It is never
// signalled; waits on it fail with ERROR_INVALID_HANDLE rather than hang.
HANDLE GetCurrentProcess();
// Fails with ERROR_INVALID_PARAMETER when no process has that id.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
DWORD GetProcessId(HANDLE Process);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Kills the process; its exit code is then uExitCode.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
[[noreturn]] void ExitProcess(UINT uExitCode);

// Starts a program.  The command line is split into arguments as Windows
// programs split theirs.  Without lpApplicationName the first argument names
// the program.  A program name is looked up as given, then in the folder of
// the running program, then on PATH; a trailing ".exe" that no file carries
// is dropped.  Standard handles and CREATE_SUSPENDED are not supported.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
// The session of the console user, 0xFFFFFFFF when nobody is at the console.
// One value for every process of the root (px::SetActiveConsoleSessionId).
DWORD WTSGetActiveConsoleSessionId();

}  // extern "C"

namespace px {

inline constexpr const char* kSessionEnvVar = "PX_SESSION_ID";
inline constexpr DWORD kDefaultUserSession = 1;
inline constexpr DWORD kNoConsoleSession = 0xFFFFFFFFu;

// The session of this process (PX_SESSION_ID, else 1).  Setting it also sets
// PX_SESSION_ID so that children follow.
DWORD CurrentSessionId();
void SetCurrentSessionId(DWORD session);

// What WTSGetActiveConsoleSessionId answers in every process of this root.
void SetActiveConsoleSessionId(DWORD session);

// The user this process runs as (its effective user id), the number that
// CoGetCallerIdentity and GetNamedObjectOwner answer for it.
DWORD CurrentUserId();

}  // namespace px
