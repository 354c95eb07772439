// The service program's side: the control dispatcher, the handler's
// registration and the status reports.  A started service process finds its
// name and its run lock (descriptor 3, inherited from the starter) in its
// environment; the dispatcher listens on the service's control socket,
// checks each peer, reads the connections side by side, and hands controls
// to the handler one at a time on its own thread, device events from the
// bus among them.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "access.h"
#include "console_internal.h"
#include "platform/eventlog.h"
#include "platform/setupapi.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "platform/usbbus.h"
#include "platform/winsvc.h"
#include "service_internal.h"

namespace px {
namespace {

using namespace svc;

struct QueuedControl {
  DWORD control;
  DWORD eventType;
  std::vector<uint8_t> data;
  int replyFd;  // -1 for the events nobody waits on
};

class RunningService {
 public:
  std::wstring name;
  std::string folder;
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread listener;
  LPSERVICE_MAIN_FUNCTIONW main = nullptr;
  std::vector<std::wstring> args;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<QueuedControl> queue;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  bool stopped = false;
  bool mainReturned = false;
};

// The one service of this process; it outlives the dispatcher call, since
// late status reports and device events may still name it.
RunningService* g_service = nullptr;
std::mutex g_serviceLock;

SERVICE_STATUS_HANDLE StatusHandle(RunningService* s) { return reinterpret_cast<SERVICE_STATUS_HANDLE>(s); }

void Reply(int fd, DWORD result, const SERVICE_STATUS& status) {
  ControlReply r{kWireMagic, result, status};
  send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void LogRefusal(const std::wstring& source, const std::wstring& text) {
  WriteEventLog(source, EVENTLOG_WARNING_TYPE, 0, {text});
  std::fprintf(stderr, "%s: %s\n", WideToUtf8(source).c_str(), WideToUtf8(text).c_str());
}

// Whether the service takes `control` now; ERROR_SUCCESS or the answer.
DWORD Admit(RunningService* s, DWORD control) {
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

// Whether the event data of a control is what its handler will read: a
// device record whose sizes agree and whose interface name ends inside it,
// a session record of its own size, nothing for the other controls.
bool ValidEventData(DWORD control, const std::vector<uint8_t>& data) {
  switch (control) {
    case SERVICE_CONTROL_DEVICEEVENT: {
      if (data.size() < sizeof(DEV_BROADCAST_HDR)) return false;
      DEV_BROADCAST_HDR h;
      std::memcpy(&h, data.data(), sizeof h);
      if (h.dbch_size != data.size()) return false;
      if (h.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return true;
      size_t nameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
      if (data.size() < nameAt + sizeof(WCHAR) || (data.size() - nameAt) % sizeof(WCHAR)) return false;
      for (size_t at = nameAt; at < data.size(); at += sizeof(WCHAR)) {
        WCHAR c;
        std::memcpy(&c, data.data() + at, sizeof c);
        if (c == 0) return true;
      }
      return false;
    }
    case SERVICE_CONTROL_SESSIONCHANGE:
      return data.size() == sizeof(WTSSESSION_NOTIFICATION);
    default:
      return data.empty();
  }
}

// Whether `user` may send `control`.  Members of the scanner group may ask
// what the service does and send it the service's own controls; stopping,
// pausing or going on again is the owner's (or the superuser's), as on a
// machine where users may query a service but only its administrators
// stop it: a member must not keep the owner's host down.
bool MayControl(uid_t user, DWORD control) {
  if (user == geteuid() || user == 0) return true;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_SHUTDOWN:
      return false;
    default:
      return true;
  }
}

// A peer that is neither this user nor of the scanner group is answered
// ERROR_ACCESS_DENIED before it may send a thing.
void Refuse(RunningService* s, int fd, const PeerIdentity& who) {
  LogRefusal(s->name, L"Control request refused: process " + std::to_wstring(who.pid) + L" of user " +
                          std::to_wstring(who.uid) + L" is not of this user or the scanner group");
  ControlReply r{kWireMagic, ERROR_ACCESS_DENIED, SERVICE_STATUS{}};
  send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  // Whatever it sent is dropped unread, without a reset that could cost
  // it the answer.
  char sink[256];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  close(fd);
}

// A connection of the control socket and what it has sent so far.
struct PendingControl {
  int fd = -1;
  uid_t user = 0;
  uint64_t order = 0;
  long long deadline = 0;  // real ms
  ControlRequest req{};
  size_t got = 0;  // bytes of `req`, then of `data`
  std::vector<uint8_t> data;
};

// Reads what a connection has sent.  True when it is done with: its
// request queued or answered, or the connection closed (cut short, too
// large, not of the wire).
bool ReadControl(RunningService* s, PendingControl& c) {
  uint8_t* at;
  size_t want;
  if (c.got < sizeof c.req) {
    at = reinterpret_cast<uint8_t*>(&c.req) + c.got;
    want = sizeof c.req - c.got;
  } else {
    at = c.data.data() + (c.got - sizeof c.req);
    want = c.req.size - (c.got - sizeof c.req);
  }
  const ssize_t n = want ? recv(c.fd, at, want, MSG_DONTWAIT) : 0;
  if (want && n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (want && n <= 0) {
    close(c.fd);
    return true;
  }
  c.got += static_cast<size_t>(n);
  if (c.got == sizeof c.req) {
    if (c.req.magic != kWireMagic || c.req.size > kMaxControlData) {
      close(c.fd);
      return true;
    }
    c.data.resize(c.req.size);
  }
  if (c.got < sizeof c.req || c.got < sizeof c.req + c.req.size) return false;
  std::lock_guard g(s->lock);
  DWORD e = !MayControl(c.user, c.req.control)           ? ERROR_ACCESS_DENIED
            : ValidEventData(c.req.control, c.data) ? Admit(s, c.req.control)
                                                    : ERROR_INVALID_PARAMETER;
  if (e != ERROR_SUCCESS) {
    Reply(c.fd, e, s->status);
    return true;
  }
  s->queue.push_back(QueuedControl{c.req.control, c.req.eventType, std::move(c.data), c.fd});
  s->changed.notify_all();
  return true;
}

// The control socket's connections, read side by side and bounded per
// user (service_internal.h): a peer that connects and says nothing holds
// its own place only, never another caller's turn.
void Listen(RunningService* s) {
  pthread_setname_np(pthread_self(), "px-svc-listen");
  fcntl(s->listenFd, F_SETFL, fcntl(s->listenFd, F_GETFL) | O_NONBLOCK);
  std::vector<PendingControl> pending;
  std::vector<pollfd> p;
  uint64_t accepted = 0;
  for (;;) {
    p.assign({{s->listenFd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}});
    long long ms = -1;
    const long long now = RealClockMs();
    for (const PendingControl& c : pending) {
      p.push_back({c.fd, POLLIN, 0});
      const long long left = c.deadline > now ? c.deadline - now : 0;
      if (ms < 0 || left < ms) ms = left;
    }
    if (poll(p.data(), p.size(), static_cast<int>(ms)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    const long long after = RealClockMs();
    std::vector<PendingControl> left;
    for (size_t i = 0; i < pending.size(); ++i) {
      PendingControl& c = pending[i];
      if (p[2 + i].revents && ReadControl(s, c)) continue;
      if (after >= c.deadline) {
        close(c.fd);
        continue;
      }
      left.push_back(std::move(c));
    }
    pending = std::move(left);
    if (!p[0].revents) continue;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;
      }
      PeerIdentity who;
      if (!PeerAllowed(fd, &who)) {
        Refuse(s, fd, who);
        continue;
      }
      std::vector<HeldRequest> held;
      for (const PendingControl& c : pending) held.push_back({c.user, c.order, true});
      const size_t room = RoomFor(held, who.uid);
      if (room == kNoRoom) {
        close(fd);
        continue;
      }
      if (room < pending.size()) {
        close(pending[room].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(room));
      }
      PendingControl c;
      c.fd = fd;
      c.user = who.uid;
      c.order = ++accepted;
      c.deadline = RealClockMs() + kRequestMs;
      pending.push_back(std::move(c));
    }
  }
  for (const PendingControl& c : pending) close(c.fd);
}

// Under s->lock: writes the record; a stop also gives up the control socket
// and the run lock, so that the next start may begin.
void Publish(RunningService* s, const SERVICE_STATUS& st) {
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
  std::lock_guard g(s->lock);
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
  std::lock_guard g(s->lock);
  if (s->stopped || !s->handler) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  s->queue.push_back(QueuedControl{control, eventType, std::vector<uint8_t>(bytes, bytes + size), -1});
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
      std::lock_guard g(s->lock);
      if (s->stopped || !s->handler || !(s->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)) return false;
    }
    // Nobody's stop on purpose: the supervisor starts the service again.
    UpdateStatus(s->folder, [](StatusRecord& r) { r.flags |= kStatusStoppedOnSignal; });
    Enqueue(s, SERVICE_CONTROL_SHUTDOWN, 0, nullptr, 0);
    return true;
  });
  EnsureConsoleSignals();
}

void Dispatch(RunningService* s) {
  std::unique_lock lk(s->lock);
  for (;;) {
    auto gaveUp = [s] { return s->mainReturned && (!s->handler || s->status.dwCurrentState == SERVICE_START_PENDING); };
    s->changed.wait(lk, [&] { return !s->queue.empty() || s->stopped || gaveUp(); });
    if (s->stopped) break;
    if (gaveUp()) {
      // ServiceMain gave up before it took controls, or before it ever
      // ran: left so, the service would stay "starting" for good, refusing
      // every control and every new start.
      SERVICE_STATUS st = s->status;
      st.dwCurrentState = SERVICE_STOPPED;
      st.dwControlsAccepted = 0;
      st.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
      Publish(s, st);
      break;
    }
    QueuedControl c = std::move(s->queue.front());
    s->queue.pop_front();
    LPHANDLER_FUNCTION_EX handler = s->handler;
    LPVOID context = s->context;
    lk.unlock();
    DWORD result = handler(c.control, c.eventType, c.data.empty() ? nullptr : c.data.data(), context);
    lk.lock();
    if (c.replyFd >= 0) Reply(c.replyFd, result, s->status);
  }
  for (auto& c : s->queue) {
    if (c.replyFd >= 0) Reply(c.replyFd, ERROR_SERVICE_NOT_ACTIVE, s->status);
  }
  s->queue.clear();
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
    std::lock_guard g(g_serviceLock);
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
      std::lock_guard sg(s->lock);
      Publish(s, st);
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    g_service = fresh.release();
  }
  s->main = lpServiceStartTable->lpServiceProc;
  {
    std::lock_guard g(s->lock);
    Publish(s, s->status);  // the service's own process id and start time
  }
  InstallEventRoutes(s);
  s->listener = std::thread(Listen, s);
  HANDLE mainThread = CreateThread(nullptr, 0, RunServiceMain, s, 0, nullptr);
  if (!mainThread) {
    std::lock_guard g(s->lock);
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
    std::lock_guard g(g_serviceLock);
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
  std::lock_guard g(s->lock);
  s->handler = lpHandlerProc;
  s->context = lpContext;
  return StatusHandle(s);
}

extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  RunningService* s;
  {
    std::lock_guard g(g_serviceLock);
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
  std::lock_guard g(s->lock);
  if (s->stopped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Publish(s, *lpServiceStatus);
  return TRUE;
}
