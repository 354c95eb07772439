// The service program's side: the control dispatcher, the handler's
// registration and the status reports.  A started service process finds its
// name and its run lock (descriptor 3, inherited from the starter) in its
// environment; the dispatcher serves the service's control socket
// (service_control_socket.cpp) on a thread of its own, and hands controls
// to the handler one at a time on its own thread, device events from the
// bus among them.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "console_internal.h"
#include "platform/eventlog.h"
#include "platform/setupapi.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "platform/threadsafety.h"
#include "platform/winsvc.h"
#include "service_control_socket.h"
#include "service_internal.h"

namespace px {
namespace {

using namespace svc;

struct QueuedControl {
  DWORD control;
  DWORD eventType;
  std::vector<uint8_t> data;
  int replyFd;  // -1 for the events nobody waits on
  uid_t user;   // the sender's, for a request with a reply
};

class RunningService {
 public:
  // Set before the service's threads start (lockFd given up by Publish,
  // under the lock, when the service stops).
  std::wstring name;
  std::string folder;
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread listener;
  LPSERVICE_MAIN_FUNCTIONW main = nullptr;
  std::vector<std::wstring> args;

  Mutex lock;
  std::condition_variable changed;
  std::deque<QueuedControl> queue GUARDED_BY(lock);
  LPHANDLER_FUNCTION_EX handler GUARDED_BY(lock) = nullptr;
  LPVOID context GUARDED_BY(lock) = nullptr;
  // What the service has reported; START_PENDING until its first report.
  SERVICE_STATUS status GUARDED_BY(lock){SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  // Whether the service has reported anything but a lone SERVICE_STOPPED.
  bool reported GUARDED_BY(lock) = false;
  // A SERVICE_STOPPED reported before any other report: the end only once
  // ServiceMain returns without another report.  A service module whose
  // status begins as "stopped" (ATL's does) reports it again when it is
  // interrogated between its handler's registration and its first report;
  // taken for its end, the service would go while it starts.
  bool heldStop GUARDED_BY(lock) = false;
  SERVICE_STATUS heldStopStatus GUARDED_BY(lock){};
  bool stopped GUARDED_BY(lock) = false;
  bool mainReturned GUARDED_BY(lock) = false;
  // The request in the handler while its sender waits for the answer: it
  // counts in that user's share of the control socket.
  bool serving GUARDED_BY(lock) = false;
  uid_t servingUser GUARDED_BY(lock) = 0;
};

// The one service of this process; it outlives the dispatcher call, since
// late status reports and device events may still name it.
Mutex g_serviceLock;
RunningService* g_service GUARDED_BY(g_serviceLock) = nullptr;

SERVICE_STATUS_HANDLE StatusHandle(RunningService* s) { return reinterpret_cast<SERVICE_STATUS_HANDLE>(s); }

void Reply(int fd, DWORD result, const SERVICE_STATUS& status) {
  ControlReply r{kWireMagic, result, status};
  send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

// Whether the service takes `control` now; ERROR_SUCCESS or the answer.
DWORD Admit(RunningService* s, DWORD control) REQUIRES(s->lock) {
  if (s->stopped) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == 0 || (control > SERVICE_CONTROL_SESSIONCHANGE && control < 128) || control > 255) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD state = s->status.dwCurrentState;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  if (!s->handler) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  if (state == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD bit = AcceptBitFor(control);
  if (bit && !(s->status.dwControlsAccepted & bit)) {
    return pending ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL;
  }
  return ERROR_SUCCESS;
}

// A whole request from the control socket: answered at once when refused
// or not admitted now, else queued for the handler.
void TakeControl(RunningService* s, int fd, uid_t user, const ControlRequest& req, std::vector<uint8_t>&& data,
                 DWORD refusal) {
  MutexLock g(s->lock);
  const DWORD e = refusal != ERROR_SUCCESS ? refusal : Admit(s, req.control);
  if (e != ERROR_SUCCESS) {
    Reply(fd, e, s->status);
    return;
  }
  s->queue.push_back(QueuedControl{req.control, req.eventType, std::move(data), fd, user});
  s->changed.notify_all();
}

// The requests of the control socket's peers that the handler still owes.
void TakenControls(RunningService* s, std::vector<HeldRequest>& held) {
  MutexLock g(s->lock);
  for (const QueuedControl& c : s->queue)
    if (c.replyFd >= 0) held.push_back({c.user, 0, false});
  if (s->serving) held.push_back({s->servingUser, 0, false});
}

// Writes the record; a stop also gives up the control socket and the run
// lock, so that the next start may begin.
void Publish(RunningService* s, const SERVICE_STATUS& st) REQUIRES(s->lock) {
  s->status = st;
  uint64_t started = 0;
  ProcessStart(static_cast<uint32_t>(getpid()), &started, nullptr);
  UpdateStatus(s->folder, [&](StatusRecord& r) {
    r.pid = static_cast<uint32_t>(getpid());
    r.startTime = started;
    r.status = st;
  });
  if (st.dwCurrentState != SERVICE_STOPPED || s->stopped) return;
  s->stopped = true;
  unlink((s->folder + "/control.sock").c_str());
  uint64_t one = 1;
  if (write(s->wakeFd, &one, sizeof one) < 0) {
    // The listener also ends when the dispatcher closes its socket.
  }
  close(s->lockFd);
  s->lockFd = -1;
  FinishDeletion(s->name);
  s->changed.notify_all();
}

DWORD WINAPI RunServiceMain(LPVOID param) {
  auto* s = static_cast<RunningService*>(param);
  std::vector<std::wstring> args = s->args;
  std::vector<LPWSTR> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  s->main(static_cast<DWORD>(args.size()), argv.data());
  MutexLock g(s->lock);
  s->mainReturned = true;
  s->changed.notify_all();
  return 0;
}

// The service's arguments: its name, then what StartServiceW was given.
std::vector<std::wstring> TakeArguments(const std::wstring& name) {
  std::vector<std::wstring> args{name};
  const char* count = std::getenv(kArgCountEnv);
  long n = count ? std::strtol(count, nullptr, 10) : 0;
  for (long i = 0; i < n && i < 4096; ++i) {
    std::string var = kArgEnvPrefix + std::to_string(i);
    const char* v = std::getenv(var.c_str());
    args.push_back(v ? Utf8ToWide(v) : L"");
    unsetenv(var.c_str());
  }
  unsetenv(kArgCountEnv);
  return args;
}

// Checks that this process is the one the manager started for the service.
DWORD ClaimService(const SERVICE_TABLE_ENTRYW* table, RunningService* s) {
  const char* name = std::getenv(kNameEnv);
  const char* lockText = std::getenv(kLockFdEnv);
  std::wstring source = table->lpServiceName && *table->lpServiceName ? table->lpServiceName : L"Service";
  if (!name || !lockText) {
    LogRefusal(source, L"Not started by the service manager; the service program ends");
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  s->name = Utf8ToWide(name);
  int fd = static_cast<int>(std::strtol(lockText, nullptr, 10));
  // Children of the service are no services.
  unsetenv(kNameEnv);
  unsetenv(kLockFdEnv);
  s->folder = ServiceFolder(s->name, false);
  struct stat mine, file;
  if (fd < 0 || fstat(fd, &mine) != 0 || stat((s->folder + "/run.lock").c_str(), &file) != 0 ||
      mine.st_dev != file.st_dev || mine.st_ino != file.st_ino) {
    LogRefusal(s->name, L"Not started by the service manager; the service program ends");
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    LogRefusal(s->name, L"Another process runs this service; the service program ends");
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  s->lockFd = fd;
  s->args = TakeArguments(s->name);
  return ERROR_SUCCESS;
}

void Enqueue(RunningService* s, DWORD control, DWORD eventType, const void* data, size_t size) {
  MutexLock g(s->lock);
  if (s->stopped || !s->handler) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  s->queue.push_back(QueuedControl{control, eventType, std::vector<uint8_t>(bytes, bytes + size), -1, 0});
  s->changed.notify_all();
}

void InstallEventRoutes(RunningService* s) {
  SetServiceDeviceEventSink([s](HANDLE recipient, DWORD event, PDEV_BROADCAST_DEVICEINTERFACE_W data) {
    if (recipient != reinterpret_cast<HANDLE>(StatusHandle(s))) return;
    Enqueue(s, SERVICE_CONTROL_DEVICEEVENT, event, data, data ? data->dbcc_size : 0);
  });
  // The system going down: the shutdown control for a service that takes it.
  SetShutdownSignalHook([s] {
    {
      MutexLock g(s->lock);
      if (s->stopped || !s->handler || !(s->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)) return false;
    }
    // Nobody's stop on purpose: the supervisor starts the service again.
    UpdateStatus(s->folder, [](StatusRecord& r) { r.flags |= kStatusStoppedOnSignal; });
    Enqueue(s, SERVICE_CONTROL_SHUTDOWN, 0, nullptr, 0);
    return true;
  });
  EnsureConsoleSignals();
}

// ServiceMain returned before it took controls, or before it ever ran.
bool GaveUp(RunningService* s) REQUIRES(s->lock) {
  return s->mainReturned && (!s->handler || s->status.dwCurrentState == SERVICE_START_PENDING);
}

// The service has ended: the controls still queued are answered so.
void AnswerLeft(RunningService* s) REQUIRES(s->lock) {
  for (auto& c : s->queue) {
    if (c.replyFd >= 0) Reply(c.replyFd, ERROR_SERVICE_NOT_ACTIVE, s->status);
  }
  s->queue.clear();
}

void Dispatch(RunningService* s) {
  for (;;) {
    QueuedControl c;
    LPHANDLER_FUNCTION_EX handler;
    LPVOID context;
    {
      MutexLock lk(s->lock);
      while (s->queue.empty() && !s->stopped && !GaveUp(s)) s->changed.wait(lk.Native());
      if (s->stopped) return AnswerLeft(s);
      if (GaveUp(s)) {
        // Left so, the service would stay "starting" for good, refusing
        // every control and every new start.  A stop it reported before
        // any other report was its last word, and says why.
        SERVICE_STATUS st = s->status;
        st.dwCurrentState = SERVICE_STOPPED;
        st.dwControlsAccepted = 0;
        st.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        Publish(s, s->heldStop ? s->heldStopStatus : st);
        return AnswerLeft(s);
      }
      c = std::move(s->queue.front());
      s->queue.pop_front();
      handler = s->handler;
      context = s->context;
      s->serving = c.replyFd >= 0;
      s->servingUser = c.user;
    }
    DWORD result = handler(c.control, c.eventType, c.data.empty() ? nullptr : c.data.data(), context);
    MutexLock lk(s->lock);
    s->serving = false;
    if (c.replyFd >= 0) Reply(c.replyFd, result, s->status);
  }
}

}  // namespace
}  // namespace px

using namespace px;
using namespace px::svc;

extern "C" BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (!lpServiceStartTable || !lpServiceStartTable->lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::unique_ptr<RunningService> fresh(new RunningService);
  RunningService* s = fresh.get();
  {
    MutexLock g(g_serviceLock);
    if (g_service) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    if (DWORD e = ClaimService(lpServiceStartTable, s)) {
      SetLastError(e);
      return FALSE;
    }
    s->listenFd = ListenOnServiceSocket(s->folder, "control.sock");
    s->wakeFd = eventfd(0, EFD_CLOEXEC);
    if (s->listenFd < 0 || s->wakeFd < 0) {
      LogRefusal(s->name, L"The control socket cannot be made; the service program ends");
      SERVICE_STATUS st{
          SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 0, 0, 0};
      MutexLock sg(s->lock);
      Publish(s, st);
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    g_service = fresh.release();
  }
  s->main = lpServiceStartTable->lpServiceProc;
  {
    MutexLock g(s->lock);
    Publish(s, s->status);  // the service's own process id and start time
  }
  InstallEventRoutes(s);
  ControlSocket socket{
      s->name, s->listenFd, s->wakeFd,
      [s](int fd, uid_t user, const ControlRequest& req, std::vector<uint8_t>&& data, DWORD refusal) {
        TakeControl(s, fd, user, req, std::move(data), refusal);
      },
      [s](std::vector<HeldRequest>& held) { TakenControls(s, held); }};
  s->listener = std::thread(ServeControlSocket, std::move(socket));
  HANDLE mainThread = CreateThread(nullptr, 0, RunServiceMain, s, 0, nullptr);
  if (!mainThread) {
    MutexLock g(s->lock);
    s->mainReturned = true;
  }
  Dispatch(s);
  uint64_t one = 1;
  if (write(s->wakeFd, &one, sizeof one) < 0) {
    // Already woken by the stop.
  }
  s->listener.join();
  close(s->listenFd);
  s->listenFd = -1;
  // ServiceMain reports SERVICE_STOPPED as its last act; give it the moment
  // to return, but never hang the program on a service that does not.
  if (mainThread) {
    WaitForSingleObject(mainThread, 5000);
    CloseHandle(mainThread);
  }
  return TRUE;
}

extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                               LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext) {
  RunningService* s;
  {
    MutexLock g(g_serviceLock);
    s = g_service;
  }
  if (!lpHandlerProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!s || !lpServiceName || CompareNoCase(lpServiceName, s->name) != 0) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  MutexLock g(s->lock);
  s->handler = lpHandlerProc;
  s->context = lpContext;
  return StatusHandle(s);
}

extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  RunningService* s;
  {
    MutexLock g(g_serviceLock);
    s = g_service;
  }
  if (!s || hServiceStatus != StatusHandle(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  MutexLock g(s->lock);
  if (s->stopped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED && !s->reported) {
    // Nothing reported yet: the service still starts as far as anyone can
    // tell, and ends so only when ServiceMain returns (Dispatch).
    s->heldStop = true;
    s->heldStopStatus = *lpServiceStatus;
    return TRUE;
  }
  s->reported = true;
  s->heldStop = false;
  Publish(s, *lpServiceStatus);
  return TRUE;
}
