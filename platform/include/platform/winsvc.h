// The service control manager and the service program's side of it.
//
// The service database is the registry: HKLM
// "SYSTEM\CurrentControlSet\services\<name>" with ImagePath, Type, Start,
// ErrorControl, DependOnService, ObjectName and DisplayName, as an installer
// writes them.  There is no manager process: every process of the root reads
// the database and the services' status records itself.
//
// What a caller may rely on:
// - A service runs as the user who starts it ("LocalSystem" is only
//   recorded), detached (its own session and process group, no terminal),
//   with standard output and error in "<root>/log/service-<name>.log", in
//   terminal session 0, with the command line its ImagePath holds.  Exactly
//   one process per service, also when several processes start it at once.
// - Status records (state, accepted controls, exit codes, process id) and
//   control requests are reachable by the owning user and the scanner group
//   only (files 0660, a control socket whose peer is checked by the kernel's
//   credentials).
// - A service whose process ended without reporting SERVICE_STOPPED shows
//   SERVICE_STOPPED with ERROR_PROCESS_ABORTED; the next start works.
// - The manager never kills.  A caller that must end a hung service takes
//   px::OpenServiceProcess, whose handle is checked against the service's
//   process id and start time, so a reused id never names another process.
// - The dependency "RPCSS" always counts as running; other dependencies are
//   started first.  Automatic start is recorded; nothing boots services.
// - Controls reach the service's handler one at a time, in arrival order, on
//   the thread that called StartServiceCtrlDispatcherW.  ControlService
//   waits for the handler's answer (30 s on the scalable clock, then
//   ERROR_SERVICE_REQUEST_TIMEOUT).
// - SIGTERM to a running service that accepts SERVICE_ACCEPT_SHUTDOWN
//   arrives as SERVICE_CONTROL_SHUTDOWN (see console.h for the other
//   signals).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#ifndef ERROR_CALL_NOT_IMPLEMENTED
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#endif
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_NO_THREAD 1054L
#define ERROR_SERVICE_DATABASE_LOCKED 1055L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_INVALID_SERVICE_ACCOUNT 1057L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_CIRCULAR_DEPENDENCY 1059L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_EXCEPTION_IN_SERVICE 1064L
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#define ERROR_PROCESS_ABORTED 1067L
#define ERROR_SERVICE_DEPENDENCY_FAIL 1068L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L
#define ERROR_SERVICE_NOT_IN_EXE 1083L
#define ERROR_INVALID_LEVEL 124L
#ifndef CO_E_SERVER_EXEC_FAILURE
#define CO_E_SERVER_EXEC_FAILURE ((HRESULT)0x80080005L)
#endif

// Manager and service access rights.
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0xF01FFu
#ifndef DELETE
#define DELETE 0x00010000u
#endif

// Service types, start types, error control.
#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u
#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_ERROR_SEVERE 0x00000002u
#define SERVICE_ERROR_CRITICAL 0x00000003u

// States.
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

// Controls a service accepts.
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010u
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020u
#define SERVICE_ACCEPT_POWEREVENT 0x00000040u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080u

// Controls.
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u
#define SERVICE_CONTROL_NETBINDADD 0x00000007u
#define SERVICE_CONTROL_NETBINDREMOVE 0x00000008u
#define SERVICE_CONTROL_NETBINDENABLE 0x00000009u
#define SERVICE_CONTROL_NETBINDDISABLE 0x0000000Au
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000Bu
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0000000Cu
#define SERVICE_CONTROL_POWEREVENT 0x0000000Du
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000Eu

// Session change event types (control 14).
#define WTS_CONSOLE_CONNECT 0x1u
#define WTS_CONSOLE_DISCONNECT 0x2u
#define WTS_REMOTE_CONNECT 0x3u
#define WTS_REMOTE_DISCONNECT 0x4u
#define WTS_SESSION_LOGON 0x5u
#define WTS_SESSION_LOGOFF 0x6u
#define WTS_SESSION_LOCK 0x7u
#define WTS_SESSION_UNLOCK 0x8u

// Power event types (control 13).
#define PBT_APMSUSPEND 0x0004u
#define PBT_APMRESUMECRITICAL 0x0006u
#define PBT_APMRESUMEAUTOMATIC 0x0012u

#define SC_STATUS_PROCESS_INFO 0
#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001u
#define SERVICES_ACTIVE_DATABASEW L"ServicesActive"

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;
static_assert(sizeof(SERVICE_STATUS) == 28);

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

// The record of a session change (control 14).
typedef struct tagWTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;
static_assert(sizeof(WTSSESSION_NOTIFICATION) == 8);

extern "C" {

// The manager.  lpMachineName must be NULL or empty (no remote manager).
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
// ERROR_SERVICE_EXISTS when the name is installed, ERROR_SERVICE_MARKED_FOR_DELETE
// while a deleted service still runs, ERROR_INVALID_NAME for names with '/',
// '\' or control characters.
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword);
// ERROR_SERVICE_DOES_NOT_EXIST when not installed.
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);
// Removes the entry at once when the service is stopped; otherwise marks it,
// and the entry goes when the service stops (ERROR_SERVICE_MARKED_FOR_DELETE
// meanwhile for a second delete, a start or a create of the name).
BOOL DeleteService(SC_HANDLE hService);
// ERROR_SERVICE_ALREADY_RUNNING while a process of the service lives.
// Answers once the process has been started (state SERVICE_START_PENDING).
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
// Controls 1 to 4, 6 to 10 and 128 to 255.  A member of the scanner group
// (any user but the root's owner and the superuser) may send an interrogate
// and the service's own controls (128-255); any other control of a member's
// is ERROR_ACCESS_DENIED whatever the service's state, judged before it is
// looked at.  Else ERROR_SERVICE_NOT_ACTIVE when the service does not run,
// ERROR_INVALID_SERVICE_CONTROL for a control it does not accept,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops.  A handler's
// answer other than NO_ERROR is the call's error.  lpServiceStatus gets the
// status after the control in every case.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// InfoLevel SC_STATUS_PROCESS_INFO; cbBufSize at least sizeof(SERVICE_STATUS_PROCESS)
// (else ERROR_INSUFFICIENT_BUFFER with *pcbBytesNeeded).
BOOL QueryServiceStatusEx(SC_HANDLE hService, int InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize, LPDWORD pcbBytesNeeded);

// The service program.  Runs on the calling thread until the service has
// reported SERVICE_STOPPED (or its ServiceMain returned without registering a
// handler: the service then shows SERVICE_STOPPED with
// ERROR_SERVICE_REQUEST_TIMEOUT).  A SERVICE_STOPPED reported before any
// other report ends the service only when ServiceMain then returns without
// another report; until then it shows SERVICE_START_PENDING.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in
// a program the manager did not start, ERROR_SERVICE_ALREADY_RUNNING when
// another instance holds the service; both are written to the event log.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// The status handle is also the recipient RegisterDeviceNotificationW takes
// with DEVICE_NOTIFY_SERVICE_HANDLE.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

}  // extern "C"

namespace px {

// A handle to the service's running process for the caller that must end a
// hung service (PROCESS_TERMINATE, SYNCHRONIZE, ...).  The process is the
// one the service started: its id and start time are checked against the
// status record after the handle is taken.  ERROR_SERVICE_NOT_ACTIVE when
// the service does not run or its record names a process that is not it.
HANDLE OpenServiceProcess(SC_HANDLE hService, DWORD dwDesiredAccess);

// Sends any control as the system would (shutdown, device, power, session
// events and those ControlService takes), with its event type and record.
// Answers the handler's result as the last error (FALSE when it is not
// NO_ERROR), like ControlService.  Also the test hook for device events the
// bus never sends (0x8002, records of another class).
BOOL SendServiceControl(SC_HANDLE hService, DWORD dwControl, DWORD dwEventType, const void* data, DWORD size,
                        LPSERVICE_STATUS lpServiceStatus);

// Makes `session` the console session of the root (WTSGetActiveConsoleSessionId
// in every process) and tells every running service that accepts session
// changes: WTS_CONSOLE_DISCONNECT with the old session, then
// WTS_CONSOLE_CONNECT with the new one (none for px::kNoConsoleSession).
void ChangeConsoleSession(DWORD session);
// Sends control 14 with `eventType` and `session`, or control 13 with a
// power event type, to every running service that accepts it.  Answers how
// many services took it.
DWORD BroadcastSessionEvent(DWORD eventType, DWORD session);
DWORD BroadcastPowerEvent(DWORD eventType);

// For activation by service (an AppID's LocalService): starts the service
// unless its process lives; ERROR_SUCCESS when it runs or was started, else
// the error StartServiceW would give.  A member of the scanner group asks
// the service's supervisor, which starts it as the owner's;
// ERROR_SERVICE_NOT_ACTIVE when there is none (the owner stopped the
// service, or never started it: the owner starts it).
DWORD StartServiceByName(const std::wstring& name);
// Whether a process of the service lives (starting, running or stopping).
bool ServiceProcessAlive(const std::wstring& name);

// Whether a service that does not run comes back by itself, for a caller
// that tells a person: 0 while its process runs, the milliseconds (platform
// clock) until its supervisor starts it again after an abnormal end or a
// restart that failed, or INFINITE when nothing will (no supervisor: its
// owner stopped it, never started it, or its first start failed).  A start
// request (a member's activation) starts it sooner in the second case.
DWORD ServiceRestartDelay(const std::wstring& name);
// Whether `processId` is the live process of the service, as its record
// names it (a process that merely reuses the id never passes): who may
// answer for a class the service serves.
bool IsServiceProcess(const std::wstring& name, DWORD processId);

// Activation of a COM class whose AppID names a service (LocalService):
// starts the service unless it runs, then waits until `registered` answers
// true (its class is served).  CO_E_SERVER_EXEC_FAILURE when the service
// cannot start, stops first, or has not registered within 30 s of the
// scalable clock; E_ACCESSDENIED when this user may not have it started,
// HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE) when a member finds it
// stopped by its owner.  Concurrent activations start the service once.
HRESULT ActivateLocalService(const std::wstring& name, const std::function<bool()>& registered);

// The service's supervisor (`px480n-service supervise <name> [argument...]`,
// which an owner's start runs with `reportFd` 3): starts the service with
// the arguments, writes that start's Win32 result (4 bytes) to `reportFd`
// and closes it, then starts the service again after each abnormal end (a
// signal, an end without reporting SERVICE_STOPPED, or a stop on SIGTERM
// from outside the manager: at most 3 times within 60 s, 1 s after the end,
// on the platform clock; each end and start a line of the service's log
// and the ends an event-log entry) and serves start requests of the owner
// and the scanner group's members.  Returns once the service stopped on
// purpose (it reported SERVICE_STOPPED itself), was stopped by a stop
// request while it waited for its restart, or was deleted.
int RunServiceSupervisor(const std::wstring& name, int reportFd, const std::vector<std::wstring>& args);

// The installed services' names, in registry order.
std::vector<std::wstring> InstalledServices();
// The name of a state ("SERVICE_RUNNING"), "unknown" for others.
const char* ServiceStateName(DWORD state);

}  // namespace px
