// The service's supervisor: a process of the owner's that starts the
// service as its child, starts it again after an abnormal end (as a
// service's recovery actions do), and starts it for the scanner group's
// members, whose launch right the service's registration grants, without
// any of them running code as the owner: a member only asks over the
// supervisor's socket, and the supervisor runs the installed command line.
// One thread: each turn of its loop looks at the child, then at a restart
// that is due, then at the requests, read side by side.
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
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

// An abnormal end is followed by a start after this long; past kMaxRestarts
// ends within kRestartWindowMs, after kPauseMs instead (as a service's
// recovery action for later failures): a service that keeps failing
// starts at most four times a minute, and always comes back (the platform
// clock).
constexpr ULONGLONG kRestartDelayMs = 1000;
constexpr size_t kMaxRestarts = 3;
constexpr ULONGLONG kRestartWindowMs = 60000;
constexpr ULONGLONG kPauseMs = 60000;
// How long a request waits for a process that gave up its run lock (its
// dispatcher returned) to end: ending can take a while (static destructors,
// a loaded machine, a sanitizer's report), and the asker waits 30 s.
constexpr ULONGLONG kEndingProcessMs = 20000;
// How often an idle supervisor looks whether its service is still installed.
constexpr ULONGLONG kIdleLookMs = 5000;
// The event id the service manager writes for an unexpected end.
constexpr DWORD kEventServiceCrashed = 7031;

// Requests are read side by side, bounded as service_internal.h says: a
// peer that says nothing holds its own place and nobody's turn, and
// nothing a peer does delays the look at the service's process or its
// restart.
// One user's closed connections are logged at most this often, with how
// many there were.
constexpr ULONGLONG kClosedLogMs = 10000;

// Out of descriptors (or of the kernel's memory for one), the socket is
// left alone this long (real time), or until a connection of the
// supervisor's closes: the connections waiting in its backlog wait there,
// and cost no turn of the loop.
constexpr long long kAcceptPauseMs = 100;
// How often the end of a child without a pidfd is looked for (platform
// clock): at worst its restart comes this much later.
constexpr ULONGLONG kChildLookMs = 100;

// A line of the log said at most every kClosedLogMs, with how many times
// it would have been said.
struct LineLimit {
  unsigned count = 0;
  ULONGLONG saidAt = 0;
  bool said = false;
};

// A connection with its request, read as its bytes come.
struct Request {
  int fd = -1;
  PeerIdentity who;
  uint64_t order = 0;      // accept order
  long long deadline = 0;  // real ms: to bring its bytes, or (parked) for the process to end
  size_t got = 0;          // bytes of `ask` read
  SupervisorMessage ask{};
  bool parked = false;  // whole; waits for the service's ending process
};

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
    fcntl(listen_, F_SETFL, fcntl(listen_, F_GETFL) | O_NONBLOCK);
    std::vector<LPCWSTR> argv;
    for (const auto& a : args_) argv.push_back(a.c_str());
    return Start(static_cast<DWORD>(argv.size()), argv.data(), false);
  }

  // Until a stop on purpose, the service's deletion or a stop request.
  // Each turn looks at the child first, then at a due restart, then at the
  // peers: no peer holds up the other two.
  void Run() {
    ULONGLONG nextLook = GetTickCount64() + kIdleLookMs;
    std::vector<pollfd> p;
    std::vector<int> readable;
    for (;;) {
      const long long realNow = RealClockMs();
      const bool accepting = realNow >= acceptPausedUntil_;
      p.assign({{accepting ? listen_ : -1, POLLIN, 0}, {pidfd_, POLLIN, 0}});
      for (const Request& r : requests_) p.push_back({r.parked ? -1 : r.fd, POLLIN, 0});
      const ULONGLONG now = GetTickCount64();
      ULONGLONG wakeAt = child_ < 0 ? nextLook : pidfd_ >= 0 ? ~0ULL : now + kChildLookMs;
      if (restartAt_) wakeAt = std::min(wakeAt, restartAt_);
      long long ms = wakeAt == ~0ULL ? -1 : (wakeAt > now ? ScaledToRealNs(wakeAt - now) / 1000000 + 1 : 0);
      const auto until = [&](long long deadline) {
        const long long left = deadline > realNow ? deadline - realNow : 0;
        if (ms < 0 || left < ms) ms = left;
      };
      for (const Request& r : requests_) until(r.deadline);
      if (!accepting) until(acceptPausedUntil_);
      const int n = poll(p.data(), p.size(), static_cast<int>(std::min<long long>(ms, 0x7FFFFFFF)));
      if (n < 0 && errno != EINTR) return Finish();
      if (n < 0) continue;
      readable.clear();
      for (size_t i = 0; i < requests_.size(); ++i)
        if (p[2 + i].revents) readable.push_back(requests_[i].fd);
      int status = 0;
      if (child_ >= 0 && ChildGone(p[1].revents != 0, &status) && !ChildEnded(status)) return Finish();
      for (int fd : readable) {
        if (!ReadRequest(fd)) return Finish();
      }
      if (!AnswerOverdue()) return Finish();
      if (restartAt_ && GetTickCount64() >= restartAt_ && !RestartNow()) return Finish();
      if (p[0].revents) AcceptSome();
      if (child_ < 0 && GetTickCount64() >= nextLook) {
        if (!StillInstalled()) return Finish();
        nextLook = GetTickCount64() + kIdleLookMs;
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
    pidfd_ = OpenPidfd(pid);
    if (pidfd_ < 0)
      Say("has no process descriptor for process " + std::to_string(pid) + " (" + std::strerror(errno) +
          "): its end is looked for every " + std::to_string(kChildLookMs) + " ms");
    return ERROR_SUCCESS;
  }

  static int OpenPidfd(pid_t pid) {
    if (std::getenv(kSupervisorWithoutPidfdEnv)) {
      errno = ENOSYS;  // as a kernel or a sandbox without pidfd_open
      return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }

  // Whether the child ended, collected (its wait status in *status): seen
  // through its pidfd (`readable`), else looked for.  The supervisor is
  // its parent: no other process collects it.
  bool ChildGone(bool readable, int* status) {
    pid_t got;
    if (pidfd_ >= 0) {
      if (!readable) return false;
      while ((got = waitpid(child_, status, 0)) < 0 && errno == EINTR) {
      }
    } else {
      while ((got = waitpid(child_, status, WNOHANG)) < 0 && errno == EINTR) {
      }
    }
    return got != 0;
  }

  // The child ended: judged.  False when the supervisor ends.
  bool Ended(int status) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    const pid_t ended = child_;
    child_ = -1;
    StatusRecord rec{};
    // Without its record (the root or the service gone) the end cannot be
    // judged, and there is nothing to start again.
    if (!StillInstalled() || !ReadStatus(folder_, &rec)) return false;
    const bool reported = rec.pid == static_cast<uint32_t>(ended) && rec.status.dwCurrentState == SERVICE_STOPPED;
    const bool onSignal = (rec.flags & kStatusStoppedOnSignal) != 0;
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
    const std::string text = "process " + std::to_string(ended) + " " + how + "; it ended " + PlanRestart();
    Say(text);
    WriteEventLog(name_, EVENTLOG_ERROR_TYPE, kEventServiceCrashed, {Utf8ToWide("The service " + text)});
    return true;
  }

  // Counts an abnormal end or a failed start within the window and sets
  // the next start: soon within kMaxRestarts, after the pause past them.
  // What the log says of it, after "it ended".
  std::string PlanRestart() {
    const ULONGLONG now = GetTickCount64();
    ends_.push_back(now);
    while (!ends_.empty() && now - ends_.front() > kRestartWindowMs) ends_.pop_front();
    std::string text = std::to_string(ends_.size()) + " time(s) within " + std::to_string(kRestartWindowMs / 1000) +
                       " s";
    if (ends_.size() <= kMaxRestarts) {
      restartAt_ = now + kRestartDelayMs;
      return text + ": restarted in " + std::to_string(kRestartDelayMs) + " ms (restart " +
             std::to_string(ends_.size()) + " of " + std::to_string(kMaxRestarts) + ")";
    }
    restartAt_ = now + kPauseMs;
    return text + ": past " + std::to_string(kMaxRestarts) + " restarts, paused: restarted in " +
           std::to_string(kPauseMs / 1000) + " s (an application's activation or the owner's start starts it "
           "sooner)";
  }

  // A restart whose time has come.  One that fails (its program could not
  // be started: away for a moment, out of descriptors) counts as an end,
  // and is tried again on the same schedule: the service always comes
  // back.  False when the supervisor ends (the service was deleted).
  bool RestartNow() {
    restartAt_ = 0;
    if (!StillInstalled()) return false;  // deleted: nothing to supervise
    const DWORD e = Start(0, nullptr, false);
    if (e == ERROR_SUCCESS) {
      Say("started again");
      return true;
    }
    if (e == ERROR_SERVICE_MARKED_FOR_DELETE || e == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    Say("could not be started again: error " + std::to_string(e) + "; it ended or could not be started " +
        PlanRestart());
    return true;
  }

  // The child ended: judged, then the requests that waited for its end
  // answered.  False when the supervisor ends.
  bool ChildEnded(int status) {
    const bool stoppedOnPurpose = !Ended(status);
    std::vector<int> parked;
    for (const Request& r : requests_)
      if (r.parked) parked.push_back(r.fd);
    bool keepOn = !stoppedOnPurpose;
    for (int fd : parked) keepOn = Answer(fd, stoppedOnPurpose) && keepOn;
    // After a stop on purpose, an owner's start among them keeps it on.
    return stoppedOnPurpose ? child_ >= 0 : keepOn;
  }


  Request* Find(int fd) {
    for (Request& r : requests_)
      if (r.fd == fd) return &r;
    return nullptr;
  }

  void Drop(int fd) {
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (requests_[i].fd != fd) continue;
      ::close(fd);
      requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
      acceptPausedUntil_ = 0;  // a descriptor for the next connection
      return;
    }
  }

  // Takes what the socket has waiting, a bounded number per turn.
  void AcceptSome() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepts(errno);
        return;
      }
      Request r;
      r.fd = fd;
      r.order = ++accepted_;
      r.deadline = RealClockMs() + kRequestMs;
      if (!PeerAllowed(fd, &r.who)) {
        unsigned count = 0;
        if (LineDue(lines_[r.who.uid], &count))
          Say(std::to_string(count) + " request(s) of user " + std::to_string(r.who.uid) + " (process " +
              std::to_string(r.who.pid) + ") refused: not of this user or the scanner group");
        Refuse(fd, ERROR_ACCESS_DENIED);
        continue;
      }
      if (!MakeRoomFor(r.who.uid)) {
        Refuse(fd, ERROR_BUSY);
        continue;
      }
      requests_.push_back(r);
    }
  }

  // Out of descriptors: the connections wait in the socket's backlog
  // until kAcceptPauseMs have passed or a connection closed.
  void PauseAccepts(int error) {
    acceptPausedUntil_ = RealClockMs() + kAcceptPauseMs;
    unsigned count = 0;
    if (LineDue(outOfDescriptors_, &count))
      Say("cannot take a connection (" + std::string(std::strerror(error)) + "), " + std::to_string(count) +
          " time(s): connections wait until one closes");
  }

  // Answers a connection that is not taken, and closes it.
  static void Refuse(int fd, DWORD error) {
    Reply(fd, error);
    ::close(fd);
  }

  // Room for one more connection of `user`: true when there is (a
  // connection still waiting for its bytes may have gone for it).  Whole
  // requests waiting for an ending process count in their user's share.
  bool MakeRoomFor(uid_t user) {
    std::vector<HeldRequest> held;
    for (const Request& r : requests_) held.push_back({r.who.uid, r.order, !r.parked});
    const size_t room = RoomFor(held, user);
    if (room == held.size()) return true;
    if (room == kNoRoom) return false;
    const uid_t from = requests_[room].who.uid;
    unsigned count = 0;
    if (LineDue(lines_[from], &count))
      Say("closed " + std::to_string(count) + " connection(s) of user " + std::to_string(from) +
          " that had not sent a request, to make room");
    Drop(requests_[room].fd);
    return true;
  }

  // Whether a line is due now: the first, then one every kClosedLogMs,
  // with the count since the last (*count).
  static bool LineDue(LineLimit& line, unsigned* count) {
    ++line.count;
    const ULONGLONG now = GetTickCount64();
    if (line.said && now - line.saidAt < kClosedLogMs) return false;
    line.said = true;
    line.saidAt = now;
    *count = line.count;
    line.count = 0;
    return true;
  }

  // Reads what a connection has sent; a whole request is answered, or
  // parked until the service's ending process has ended.  False when the
  // supervisor ends.
  bool ReadRequest(int fd) {
    Request* r = Find(fd);
    if (!r) return true;
    const ssize_t n = recv(fd, reinterpret_cast<char*>(&r->ask) + r->got, sizeof r->ask - r->got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      Drop(fd);
      return true;
    }
    r->got += static_cast<size_t>(n);
    if (r->got < sizeof r->ask) return true;
    if (r->ask.magic != kSupervisorMagic) {
      Drop(fd);
      return true;
    }
    // A process whose run lock is free has ended or is ending: the request
    // is judged once it has ended.
    if (child_ >= 0 && !ServiceAlive(folder_)) {
      r->parked = true;
      r->deadline = RealClockMs() + ScaledToRealNs(kEndingProcessMs) / 1000000 + 1;
      return true;
    }
    return Answer(fd, false);
  }

  // Connections past their time: closed while they still owe their bytes;
  // answered once their wait for an ending process is up.  False when the
  // supervisor ends.
  bool AnswerOverdue() {
    const long long now = RealClockMs();
    std::vector<int> late;
    for (const Request& r : requests_)
      if (now >= r.deadline) late.push_back(r.fd);
    for (int fd : late) {
      const Request* r = Find(fd);
      if (!r) continue;
      if (!r->parked) {
        Drop(fd);
      } else if (!Answer(fd, false)) {
        return false;
      }
    }
    return true;
  }

  // Answers a whole request, after the end of a process it waited for
  // (`stoppedOnPurpose`: that end was a stop on purpose).  False when the
  // supervisor ends (a stop of the stopped service).
  bool Answer(int fd, bool stoppedOnPurpose) {
    Request* r = Find(fd);
    if (!r) return true;
    const PeerIdentity who = r->who;
    const uint32_t kind = r->ask.value;
    DWORD reply = ERROR_INVALID_PARAMETER;
    bool keepOn = true;
    if (kind == kSupervisorStart) {
      if (child_ >= 0) {
        reply = ERROR_SERVICE_ALREADY_RUNNING;
      } else if (stoppedOnPurpose && who.uid != geteuid()) {
        // The owner's stop came first: a member does not undo it.
        reply = ERROR_SERVICE_NOT_ACTIVE;
        keepOn = false;
      } else {
        reply = Start(0, nullptr, who.uid != geteuid());
        if (reply == ERROR_SUCCESS) {
          restartAt_ = 0;
          Say("started at the request of process " + std::to_string(who.pid) + " of user " +
              std::to_string(who.uid));
        } else {
          keepOn = !stoppedOnPurpose;
        }
      }
    } else if (kind == kSupervisorStop && child_ < 0 && who.uid != geteuid() && who.uid != 0) {
      // A member may ask for a start, never keep the owner's service down.
      reply = ERROR_ACCESS_DENIED;
      keepOn = !stoppedOnPurpose;
    } else if (kind == kSupervisorStop && child_ < 0) {
      reply = ERROR_SERVICE_NOT_ACTIVE;
      if (!stoppedOnPurpose) {
        Say("stopped by process " + std::to_string(who.pid) + " of user " + std::to_string(who.uid) +
            " while it waited for its restart; not supervised further");
      }
      keepOn = false;
    } else if (kind == kSupervisorRestartPlan) {
      const ULONGLONG now = GetTickCount64();
      reply = child_ >= 0 ? 0
              : restartAt_ ? static_cast<DWORD>(std::min<ULONGLONG>(restartAt_ > now ? restartAt_ - now : 1,
                                                                     kNoRestartPlanned - 1))
                           : kNoRestartPlanned;
    } else {
      // A stop of a service that runs again goes to the service itself.
      reply = child_ >= 0 ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_INVALID_PARAMETER;
      keepOn = !stoppedOnPurpose;
    }
    Reply(fd, reply);
    Drop(fd);
    return keepOn;
  }

  static void Reply(int fd, DWORD value) {
    const SupervisorMessage reply{kSupervisorMagic, value};
    send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // The supervisor ends: connections still open close unanswered, as they
  // would with its process.
  void Finish() {
    for (const Request& r : requests_) ::close(r.fd);
    requests_.clear();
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
  pid_t child_ = -1;  // the service's process while it runs or ends
  int pidfd_ = -1;    // readable once the child ended; -1 when the kernel gave none
  ULONGLONG restartAt_ = 0;
  std::deque<ULONGLONG> ends_;  // abnormal ends and failed starts within the window
  std::vector<Request> requests_;
  uint64_t accepted_ = 0;
  long long acceptPausedUntil_ = 0;   // real ms
  std::map<uid_t, LineLimit> lines_;  // per user: refused or closed connections
  LineLimit outOfDescriptors_;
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
