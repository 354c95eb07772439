// Console control handlers over the process's signals.
//
// SetConsoleCtrlHandler installs, at its first call, the process's handling
// of SIGINT, SIGTERM and SIGHUP, which then reach the handlers as
// CTRL_C_EVENT, CTRL_CLOSE_EVENT and CTRL_LOGOFF_EVENT.  The handlers run on
// a thread of their own, most recently added first, until one answers TRUE;
// when every handler answers FALSE the process ends by the signal, as it
// would have without handlers.  SetConsoleCtrlHandler(NULL, TRUE) makes the
// process ignore CTRL_C_EVENT.  In a running service that accepts
// SERVICE_ACCEPT_SHUTDOWN, SIGTERM (the system shutting down) arrives as
// SERVICE_CONTROL_SHUTDOWN instead (winsvc.h).
#pragma once

#include "platform/wintypes.h"

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);

extern "C" {

// Add (TRUE) or remove (FALSE) a handler.  Removing one that is not there
// fails with ERROR_INVALID_PARAMETER.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

}  // extern "C"
