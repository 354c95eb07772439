// The service's supervisor: a process of the owner's that starts the
// service as its child, starts it again after an abnormal end (as a
// service's recovery actions do), and starts it for the scanner group's
// members, whose launch right the service's registration grants, without
// any of them running code as the owner: a member only asks over the
// supervisor's socket, and the supervisor runs the installed command line.
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "access.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"
#include "platform/winsvc.h"
#include "service_internal.h"

namespace px {
namespace {

using namespace svc;

// An abnormal end is followed by a start after this long, unless the
// service ended more than kMaxRestarts times within kRestartWindowMs: then
// it stays stopped until a start request (the platform clock).
constexpr ULONGLONG kRestartDelayMs = 1000;
constexpr size_t kMaxRestarts = 3;
constexpr ULONGLONG kRestartWindowMs = 60000;
// How long a request waits for a process that gave up its run lock (its
// dispatcher returned) to end: ending can take a while (static destructors,
// a loaded machine, a sanitizer's report), and the asker waits 30 s.
constexpr ULONGLONG kEndingProcessMs = 20000;
// How often an idle supervisor looks whether its service is still installed.
constexpr ULONGLONG kIdleLookMs = 5000;
// The event id the service manager writes for an unexpected end.
constexpr DWORD kEventServiceCrashed = 7031;

class Supervisor {
 public:
  Supervisor(std::wstring name, std::vector<std::wstring> args) : name_(std::move(name)), args_(std::move(args)) {}

  // Starts the service the first time; the result for the starter.
  DWORD Begin(int* lockFd, int* listenFd) {
    folder_ = ServiceFolder(name_, true);
    if (folder_.empty() || ::stat(RootFolder().c_str(), &root_) != 0) return ERROR_ACCESS_DENIED;
    *lockFd = OpenServiceFile(folder_, "supervisor.lock");
    if (*lockFd < 0) return ERROR_ACCESS_DENIED;
    if (flock(*lockFd, LOCK_EX | LOCK_NB) != 0) return kAnotherSupervisor;
    *listenFd = ListenOnServiceSocket(folder_, "supervisor.sock");
    if (*listenFd < 0) return ERROR_ACCESS_DENIED;
    listen_ = *listenFd;
    std::vector<LPCWSTR> argv;
    for (const auto& a : args_) argv.push_back(a.c_str());
    return Start(static_cast<DWORD>(argv.size()), argv.data(), false);
  }

  // Until a stop on purpose, the service's deletion or a stop request.
  void Run() {
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      ULONGLONG wakeAt = restartAt_ ? restartAt_ : now + kIdleLookMs;
      pollfd p[2] = {{listen_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      const int count = pidfd_ >= 0 ? 2 : 1;
      const long long ns = wakeAt > now ? ScaledToRealNs(wakeAt - now) : 0;
      const int ms = pidfd_ >= 0 ? -1 : static_cast<int>(std::min<long long>(ns / 1000000 + 1, 0x7FFFFFFF));
      const int n = poll(p, count, ms);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && count == 2 && p[1].revents) {
        if (!Ended()) return;
        continue;
      }
      if (n > 0 && p[0].revents) {
        if (!Serve()) return;
        continue;
      }
      if (pidfd_ >= 0) continue;
      if (!StillInstalled()) return;  // deleted: nothing to supervise
      if (restartAt_ && GetTickCount64() >= restartAt_) {
        restartAt_ = 0;
        const DWORD e = Start(0, nullptr, false);
        if (e == ERROR_SUCCESS) {
          Say("started again");
        } else if (e != ERROR_SERVICE_ALREADY_RUNNING) {
          Say("could not be started again: error " + std::to_string(e) + "; a start request starts it");
        }
      }
    }
  }

  void End() {
    if (listen_ >= 0) unlink((folder_ + "/supervisor.sock").c_str());
  }

 private:
  DWORD Start(DWORD argc, LPCWSTR* argv, bool forMember) {
    pid_t pid = -1;
    const DWORD e = StartServiceProcess(name_, argc, argv, forMember, &pid);
    if (e != ERROR_SUCCESS) return e;
    child_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return ERROR_SUCCESS;
  }

  // The child ended: collected and judged.  False when the supervisor ends.
  bool Ended() {
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pidfd_);
    pidfd_ = -1;
    const pid_t ended = child_;
    child_ = -1;
    StatusRecord rec{};
    // Without its record (the root or the service gone) the end cannot be
    // judged, and there is nothing to start again.
    if (!StillInstalled() || !ReadStatus(folder_, &rec)) return false;
    const bool read = true;
    const bool reported =
        read && rec.pid == static_cast<uint32_t>(ended) && rec.status.dwCurrentState == SERVICE_STOPPED;
    const bool onSignal = read && (rec.flags & kStatusStoppedOnSignal);
    if (reported && !onSignal) {
      // Stopped by its owner's stop, or by its own decision (with an
      // error it reported): stays stopped, also when its process died on
      // a signal while it ended after that.
      std::string text = "stopped (exit code " + std::to_string(rec.status.dwWin32ExitCode) + ")";
      if (WIFSIGNALED(status))
        text += "; its process then ended on signal " + std::to_string(WTERMSIG(status)) + " (" +
                strsignal(WTERMSIG(status)) + ")";
      Say(text + "; not supervised further");
      return false;
    }
    std::string how;
    if (WIFSIGNALED(status)) {
      how = "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    } else if (reported) {
      how = "stopped on a signal from outside the service manager";
    } else {
      how = "ended with exit status " + std::to_string(WEXITSTATUS(status)) + " without reporting that it stopped";
    }
    const ULONGLONG now = GetTickCount64();
    ends_.push_back(now);
    while (!ends_.empty() && now - ends_.front() > kRestartWindowMs) ends_.pop_front();
    std::string text = "process " + std::to_string(ended) + " " + how + "; it ended " +
                       std::to_string(ends_.size()) + " time(s) within " + std::to_string(kRestartWindowMs / 1000) +
                       " s";
    if (ends_.size() <= kMaxRestarts) {
      restartAt_ = now + kRestartDelayMs;
      text += ": restarted in " + std::to_string(kRestartDelayMs) + " ms (restart " + std::to_string(ends_.size()) +
              " of " + std::to_string(kMaxRestarts) + ")";
    } else {
      text += ": not restarted again; an application's activation or the owner's start starts it";
    }
    Say(text);
    WriteEventLog(name_, EVENTLOG_ERROR_TYPE, kEventServiceCrashed, {Utf8ToWide("The service " + text)});
    return true;
  }

  // One request.  False when the supervisor ends (a stop of the stopped
  // service).
  bool Serve() {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return true;
    PeerIdentity who;
    SupervisorMessage reply{kSupervisorMagic, ERROR_ACCESS_DENIED};
    SupervisorMessage ask{};
    bool keepOn = true;
    if (!PeerAllowed(fd, &who)) {
      Say("a request of process " + std::to_string(who.pid) + " of user " + std::to_string(who.uid) +
          " refused: not of this user or the scanner group");
    } else {
      // A peer that stalls half-way holds the supervisor at most this long.
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!usbbus::RecvAll(fd, &ask, sizeof ask) || ask.magic != kSupervisorMagic) {
        ::close(fd);
        return true;
      }
      // A process whose run lock is free has ended or is ending: it is
      // judged first, once it has ended.
      bool stoppedOnPurpose = false;
      if (pidfd_ >= 0 && !ServiceAlive(folder_)) {
        pollfd p{pidfd_, POLLIN, 0};
        const long long ns = ScaledToRealNs(kEndingProcessMs);
        if (poll(&p, 1, static_cast<int>(ns / 1000000 + 1)) > 0) stoppedOnPurpose = !Ended();
      }
      if (ask.value == kSupervisorStart) {
        if (pidfd_ >= 0) {
          reply.value = ERROR_SERVICE_ALREADY_RUNNING;
        } else if (stoppedOnPurpose && who.uid != geteuid()) {
          // The owner's stop came first: a member does not undo it.
          reply.value = ERROR_SERVICE_NOT_ACTIVE;
          keepOn = false;
        } else {
          reply.value = Start(0, nullptr, who.uid != geteuid());
          if (reply.value == ERROR_SUCCESS) {
            restartAt_ = 0;
            Say("started at the request of process " + std::to_string(who.pid) + " of user " +
                std::to_string(who.uid));
          } else {
            keepOn = !stoppedOnPurpose;
          }
        }
      } else if (ask.value == kSupervisorStop && pidfd_ < 0) {
        reply.value = ERROR_SERVICE_NOT_ACTIVE;
        if (!stoppedOnPurpose) {
          Say("stopped by process " + std::to_string(who.pid) + " of user " + std::to_string(who.uid) +
              " while it waited for its restart; not supervised further");
        }
        keepOn = false;
      } else {
        // A stop of a service that runs again goes to the service itself.
        reply.value = pidfd_ >= 0 ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_INVALID_PARAMETER;
        keepOn = !stoppedOnPurpose;
      }
    }
    send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return keepOn;
  }

  // Whether the service is still installed in the root this supervisor
  // started in (a root removed, or another made at its name, ends it).
  bool StillInstalled() const {
    struct stat now {};
    return ::stat(RootFolder().c_str(), &now) == 0 && now.st_dev == root_.st_dev && now.st_ino == root_.st_ino &&
           ::access(folder_.c_str(), F_OK) == 0 && ServiceInstalled(name_);
  }

  // One line of the service's log (this process's standard error).
  void Say(const std::string& text) const {
    char when[32];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s service manager: %s %s\n", when, WideToUtf8(name_).c_str(), text.c_str());
    std::fflush(stderr);
  }

  std::wstring name_;
  std::vector<std::wstring> args_;
  std::string folder_;
  struct stat root_ {};
  int listen_ = -1;
  pid_t child_ = -1;
  int pidfd_ = -1;
  ULONGLONG restartAt_ = 0;
  std::deque<ULONGLONG> ends_;  // abnormal ends within the window
};

}  // namespace

int RunServiceSupervisor(const std::wstring& name, int reportFd, const std::vector<std::wstring>& args) {
  signal(SIGPIPE, SIG_IGN);
  Supervisor supervisor(name, args);
  int lockFd = -1, listenFd = -1;
  const uint32_t first = supervisor.Begin(&lockFd, &listenFd);
  if (reportFd >= 0) {
    if (write(reportFd, &first, sizeof first) < 0) {
      // The starter went; the service runs all the same.
    }
    ::close(reportFd);
  }
  if (first == ERROR_SUCCESS) supervisor.Run();
  if (first != kAnotherSupervisor) supervisor.End();
  if (listenFd >= 0) ::close(listenFd);
  if (lockFd >= 0) ::close(lockFd);
  return first == ERROR_SUCCESS || first == kAnotherSupervisor ? 0 : 1;
}

}  // namespace px
