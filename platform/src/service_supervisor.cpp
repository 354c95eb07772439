// The service's supervisor: a process of the owner's that starts the
// service as its child, starts it again after an abnormal end (as a
// service's recovery actions do), and starts it for the scanner group's
// members, whose launch right the service's registration grants, without
// any of them running code as the owner: a member only asks over the
// supervisor's socket, and the supervisor runs the installed command line.
// One thread: each turn of its loop looks at the child, then at the
// requests, read side by side, then at a restart that is due.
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
#include "platform/fsutil.h"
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
// A line about one user's refused or closed connections, or about the
// socket out of descriptors, is said at most this often, with how many
// times it would have been said.
constexpr ULONGLONG kClosedLogMs = 10000;

// Where the service stands, as its supervisor sees it.  The phase changes
// in one place (MoveTo); what a request is answered, and what the loop
// waits for, follow from it.
enum class Phase {
  // Its process, this supervisor's child, runs.
  kRunning,
  // Its process gave up its run lock (it reported SERVICE_STOPPED, or its
  // dispatcher returned) and has yet to end, or ended and its record
  // cannot be read yet: requests wait for the judgement of that end,
  // which says whether it was on purpose.
  kEnding,
  // It ended abnormally, or a start of it failed: started again at
  // restartAt_, kRestartDelayMs after.
  kRestartDue,
  // Past kMaxRestarts within kRestartWindowMs: started again at restartAt_,
  // after kPauseMs, or sooner at a start request.
  kPaused,
  // Stopped on purpose (its owner's stop, or its own), or deleted: nothing
  // to supervise; the supervisor ends once the requests that waited for
  // the end are answered.
  kStoppedOnPurpose,
};

// The service's process while it runs or ends: this supervisor's child.
struct Child {
  pid_t pid = -1;
  // Readable once the process ended; -1 when the kernel gave none, and its
  // end is then looked for (waitpid) every kChildLookMs.
  int pidfd = -1;
  // Ended and collected, its end not judged yet: its wait status, and when
  // (platform clock) it was collected.
  bool collected = false;
  int status = 0;
  ULONGLONG collectedAt = 0;
};
// How often the end of a child without a pidfd is looked for (platform
// clock): at worst its restart comes this much later.
constexpr ULONGLONG kChildLookMs = 100;

// Out of descriptors (or of the kernel's memory for one), the socket is
// left alone this long (real time), or until a connection of the
// supervisor's closes: the connections waiting in its backlog wait there,
// and cost no turn of the loop.
constexpr long long kAcceptPauseMs = 100;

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

// What one wait of the loop found.
struct Turn {
  bool listenReadable = false;
  bool childReadable = false;
  std::vector<int> readable;  // connections with bytes, or their end, waiting
};

// Such a line's count and when it was last said.
struct LineLimit {
  unsigned count = 0;
  ULONGLONG saidAt = 0;
  bool said = false;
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
    // A root whose path leaves no room for the socket's is told as such.
    if (*listenFd < 0) return errno == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ERROR_ACCESS_DENIED;
    listen_ = *listenFd;
    fcntl(listen_, F_SETFL, fcntl(listen_, F_GETFL) | O_NONBLOCK);
    std::vector<LPCWSTR> argv;
    for (const auto& a : args_) argv.push_back(a.c_str());
    return Start(static_cast<DWORD>(argv.size()), argv.data(), false);
  }

  // Until the service is stopped on purpose or deleted, or a stop request
  // of a service waiting for its restart.  Each turn looks at the child
  // first, then at the requests, read side by side, then at a due
  // restart: no peer holds up the look at the child or the restart.
  void Run() {
    using Step = void (Supervisor::*)(const Turn&);
    static constexpr Step kSteps[] = {&Supervisor::LookAtChild,  &Supervisor::ReadRequests,
                                      &Supervisor::AnswerOverdue, &Supervisor::RestartIfDue,
                                      &Supervisor::AcceptSome,    &Supervisor::LookWhetherInstalled};
    nextLook_ = GetTickCount64() + kIdleLookMs;
    Turn turn;
    while (phase_ != Phase::kStoppedOnPurpose && Wait(&turn)) {
      for (Step step : kSteps) {
        (this->*step)(turn);
        if (phase_ == Phase::kStoppedOnPurpose) break;
      }
    }
    Finish();
  }

  void End() {
    if (listen_ >= 0) unlink((folder_ + "/supervisor.sock").c_str());
  }

 private:
  // The one place the phase changes.  A phase that waits for a restart
  // holds its time; the others hold none.
  void MoveTo(Phase next, ULONGLONG restartAt = 0) {
    phase_ = next;
    restartAt_ = WaitsForRestart() ? restartAt : 0;
  }
  bool WaitsForRestart() const { return phase_ == Phase::kRestartDue || phase_ == Phase::kPaused; }
  bool HasChild() const { return phase_ == Phase::kRunning || phase_ == Phase::kEnding; }

  // Waits for the socket, the child, the connections or a time; false when
  // the wait itself failed (the supervisor ends).
  bool Wait(Turn* turn) {
    const long long realNow = RealClockMs();
    const bool accepting = realNow >= acceptPausedUntil_;
    polled_.assign({{accepting ? listen_ : -1, POLLIN, 0}, {HasChild() ? child_.pidfd : -1, POLLIN, 0}});
    for (const Request& r : requests_) polled_.push_back({r.parked ? -1 : r.fd, POLLIN, 0});
    const ULONGLONG now = GetTickCount64();
    ULONGLONG wakeAt = ~0ULL;
    if (HasChild() && child_.pidfd < 0) wakeAt = now + kChildLookMs;
    if (WaitsForRestart()) wakeAt = std::min(restartAt_, nextLook_);
    long long ms = wakeAt == ~0ULL ? -1 : (wakeAt > now ? ScaledToRealNs(wakeAt - now) / 1000000 + 1 : 0);
    const auto until = [&](long long deadline) {
      const long long left = deadline > realNow ? deadline - realNow : 0;
      if (ms < 0 || left < ms) ms = left;
    };
    for (const Request& r : requests_) until(r.deadline);
    if (!accepting) until(acceptPausedUntil_);
    const int n = poll(polled_.data(), polled_.size(), static_cast<int>(std::min<long long>(ms, 0x7FFFFFFF)));
    *turn = Turn{};
    if (n < 0) return errno == EINTR;
    turn->listenReadable = polled_[0].revents != 0;
    turn->childReadable = polled_[1].revents != 0;
    for (size_t i = 0; i < requests_.size(); ++i)
      if (polled_[2 + i].revents) turn->readable.push_back(requests_[i].fd);
    return true;
  }

  DWORD Start(DWORD argc, LPCWSTR* argv, bool forMember) {
    pid_t pid = -1;
    const DWORD e = StartServiceProcess(name_, argc, argv, forMember, &pid);
    if (e != ERROR_SUCCESS) return e;
    child_.pid = pid;
    child_.pidfd = OpenPidfd(pid);
    if (child_.pidfd < 0)
      Say("has no process descriptor for process " + std::to_string(pid) + " (" + std::strerror(errno) +
          "): its end is looked for every " + std::to_string(kChildLookMs) + " ms");
    MoveTo(Phase::kRunning);
    return ERROR_SUCCESS;
  }

  static int OpenPidfd(pid_t pid) {
    if (std::getenv(kSupervisorWithoutPidfdEnv)) {
      errno = ENOSYS;  // as a kernel or a sandbox without pidfd_open
      return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }

  // Collects the child once it ended, judges its end and answers the
  // requests that waited for it.  An end whose record cannot be read (the
  // supervisor out of descriptors) is judged once it can be, looked at
  // every kChildLookMs; past kEndingProcessMs, as an end not on purpose.
  void LookAtChild(const Turn& turn) {
    if (!HasChild()) return;
    const bool justEnded = !child_.collected;
    if (justEnded && !Collect(turn.childReadable)) return;
    const bool gone = Gone();
    StatusRecord rec{};
    const bool read = !gone && ReadStatus(folder_, &rec);
    if (!gone && !read && GetTickCount64() - child_.collectedAt < kEndingProcessMs) {
      if (justEnded)
        Say("process " + std::to_string(child_.pid) + " ended; its end cannot be judged yet (its record cannot be "
            "read): judged once it can be");
      return MoveTo(Phase::kEnding);
    }
    const Child ended = child_;
    child_ = Child{};
    if (gone) {
      MoveTo(Phase::kStoppedOnPurpose);  // nothing to start again
    } else {
      JudgeEnd(ended.pid, ended.status, read ? &rec : nullptr);
    }
    std::vector<int> parked;
    for (const Request& r : requests_)
      if (r.parked) parked.push_back(r.fd);
    // After a stop on purpose, an owner's start among them starts it again.
    for (int fd : parked) Answer(fd);
  }

  // Whether the child ended; collected then, its wait status kept.
  bool Collect(bool readable) {
    int status = 0;
    pid_t got;
    if (child_.pidfd >= 0) {
      if (!readable) return false;
      while ((got = waitpid(child_.pid, &status, 0)) < 0 && errno == EINTR) {
      }
      ::close(child_.pidfd);
      child_.pidfd = -1;
    } else {
      while ((got = waitpid(child_.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (got == 0) return false;  // runs still
    }
    child_.collected = true;
    child_.status = status;
    child_.collectedAt = GetTickCount64();
    return true;
  }

  // Judges the end of the service's process `ended` (its wait status) by
  // its record (null when it could not be read): a stop on purpose, or an
  // end that is followed by a start.
  void JudgeEnd(pid_t ended, int status, const StatusRecord* record) {
    const StatusRecord rec = record ? *record : StatusRecord{};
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
      return MoveTo(Phase::kStoppedOnPurpose);
    }
    std::string how;
    if (WIFSIGNALED(status)) {
      how = "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    } else if (reported) {
      how = "stopped on a signal from outside the service manager";
    } else if (!record) {
      how = "ended with exit status " + std::to_string(WEXITSTATUS(status)) + ", its record unreadable for " +
            std::to_string(kEndingProcessMs / 1000) + " s";
    } else {
      how = "ended with exit status " + std::to_string(WEXITSTATUS(status)) + " without reporting that it stopped";
    }
    const std::string text = "process " + std::to_string(ended) + " " + how + "; it ended " + PlanRestart();
    Say(text);
    WriteEventLog(name_, EVENTLOG_ERROR_TYPE, kEventServiceCrashed, {Utf8ToWide("The service " + text)});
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
      MoveTo(Phase::kRestartDue, now + kRestartDelayMs);
      return text + ": restarted in " + std::to_string(kRestartDelayMs) + " ms (restart " +
             std::to_string(ends_.size()) + " of " + std::to_string(kMaxRestarts) + ")";
    }
    MoveTo(Phase::kPaused, now + kPauseMs);
    return text + ": past " + std::to_string(kMaxRestarts) + " restarts, paused: restarted in " +
           std::to_string(kPauseMs / 1000) + " s (an application's activation or the owner's start starts it "
           "sooner)";
  }

  // A restart whose time has come.  One that fails (its program could not
  // be started: away for a moment, out of descriptors) counts as an end,
  // and is tried again on the same schedule: the service always comes back.
  void RestartIfDue(const Turn&) {
    if (!WaitsForRestart() || GetTickCount64() < restartAt_) return;
    if (Gone()) return MoveTo(Phase::kStoppedOnPurpose);  // nothing to supervise
    const DWORD e = Start(0, nullptr, false);
    if (e == ERROR_SUCCESS) return Say("started again");
    if (e == ERROR_SERVICE_MARKED_FOR_DELETE || e == ERROR_SERVICE_DOES_NOT_EXIST)
      return MoveTo(Phase::kStoppedOnPurpose);
    Say("could not be started again: error " + std::to_string(e) + "; it ended or could not be started " +
        PlanRestart());
  }

  // The service's deletion, looked for every kIdleLookMs while no process
  // of it runs.
  void LookWhetherInstalled(const Turn&) {
    if (HasChild() || GetTickCount64() < nextLook_) return;
    if (Gone()) return MoveTo(Phase::kStoppedOnPurpose);
    nextLook_ = GetTickCount64() + kIdleLookMs;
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
  void AcceptSome(const Turn& turn) {
    if (!turn.listenReadable) return;
    const int outOfDescriptors = AcceptBounded(
        listen_, {[this](uid_t user) { return MakeRoomFor(user); },
                  [this](int fd, const PeerIdentity& who, DWORD error) {
                    unsigned count = 0;
                    if (error == ERROR_ACCESS_DENIED && LineDue(lines_[who.uid], &count))
                      Say(std::to_string(count) + " request(s) of user " + std::to_string(who.uid) + " (process " +
                          std::to_string(who.pid) + ") refused: not of this user or the scanner group");
                    Refuse(fd, error);
                  },
                  [this](int fd, const PeerIdentity& who) {
                    Request r;
                    r.fd = fd;
                    r.who = who;
                    r.order = ++accepted_;
                    r.deadline = RealClockMs() + kRequestMs;
                    requests_.push_back(r);
                  }});
    if (outOfDescriptors != 0) PauseAccepts(outOfDescriptors);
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

  // Reads what the connections have sent; a whole request is answered,
  // or parked until the service's ending process has ended.
  void ReadRequests(const Turn& turn) {
    for (int fd : turn.readable) {
      ReadRequest(fd);
      if (phase_ == Phase::kStoppedOnPurpose) return;
    }
  }

  void ReadRequest(int fd) {
    Request* r = Find(fd);
    if (!r) return;
    const ssize_t n = recv(fd, reinterpret_cast<char*>(&r->ask) + r->got, sizeof r->ask - r->got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return Drop(fd);
    r->got += static_cast<size_t>(n);
    if (r->got < sizeof r->ask) return;
    if (r->ask.magic != kSupervisorMagic) return Drop(fd);
    // A process whose run lock is free has ended or is ending: the request
    // is judged once it has ended.
    if (phase_ == Phase::kRunning && !ServiceAlive(folder_)) MoveTo(Phase::kEnding);
    if (phase_ == Phase::kEnding) {
      r->parked = true;
      r->deadline = RealClockMs() + ScaledToRealNs(kEndingProcessMs) / 1000000 + 1;
      return;
    }
    Answer(fd);
  }

  // Connections past their time: closed while they still owe their bytes;
  // answered once their wait for an ending process is up.
  void AnswerOverdue(const Turn&) {
    const long long now = RealClockMs();
    std::vector<int> late;
    for (const Request& r : requests_)
      if (now >= r.deadline) late.push_back(r.fd);
    for (int fd : late) {
      const Request* r = Find(fd);
      if (!r) continue;
      if (!r->parked) {
        Drop(fd);
      } else {
        Answer(fd);
        if (phase_ == Phase::kStoppedOnPurpose) return;
      }
    }
  }

  // Answers a whole request by the phase the service is in.
  void Answer(int fd) {
    Request* r = Find(fd);
    if (!r) return;
    const PeerIdentity who = r->who;
    DWORD reply;
    switch (r->ask.value) {
      case kSupervisorStart:
        reply = AnswerStart(who);
        break;
      case kSupervisorStop:
        reply = AnswerStop(who);
        break;
      case kSupervisorRestartPlan:
        reply = RestartPlan();
        break;
      default:
        reply = HasChild() ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_INVALID_PARAMETER;
    }
    Reply(fd, reply);
    Drop(fd);
  }

  DWORD AnswerStart(const PeerIdentity& who) {
    if (HasChild()) return ERROR_SERVICE_ALREADY_RUNNING;
    const bool member = who.uid != geteuid();
    // The owner's stop came first: a member does not undo it.
    if (phase_ == Phase::kStoppedOnPurpose && member) return ERROR_SERVICE_NOT_ACTIVE;
    const DWORD e = Start(0, nullptr, member);
    if (e == ERROR_SUCCESS)
      Say("started at the request of process " + std::to_string(who.pid) + " of user " + std::to_string(who.uid));
    return e;
  }

  DWORD AnswerStop(const PeerIdentity& who) {
    // A stop of a service that runs (again) goes to the service itself.
    if (HasChild()) return ERROR_SERVICE_ALREADY_RUNNING;
    // A member may ask for a start, never keep the owner's service down.
    if (who.uid != geteuid() && who.uid != 0) return ERROR_ACCESS_DENIED;
    if (phase_ != Phase::kStoppedOnPurpose) {
      Say("stopped by process " + std::to_string(who.pid) + " of user " + std::to_string(who.uid) +
          " while it waited for its restart; not supervised further");
      MoveTo(Phase::kStoppedOnPurpose);
    }
    return ERROR_SERVICE_NOT_ACTIVE;
  }

  // When the service starts again by itself: 0 while its process runs, the
  // milliseconds left while a restart is due, kNoRestartPlanned when none is.
  DWORD RestartPlan() const {
    if (HasChild()) return 0;
    if (!WaitsForRestart()) return kNoRestartPlanned;
    const ULONGLONG now = GetTickCount64();
    return static_cast<DWORD>(std::min<ULONGLONG>(restartAt_ > now ? restartAt_ - now : 1, kNoRestartPlanned - 1));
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

  // Whether the service is gone from the root this supervisor started in:
  // deleted, or the root removed, or another made at its name.  A look
  // that cannot be made (the database not opened, out of descriptors)
  // finds nothing gone.
  bool Gone() const {
    struct stat now {};
    return ::stat(RootFolder().c_str(), &now) != 0 || now.st_dev != root_.st_dev || now.st_ino != root_.st_ino ||
           ::access(folder_.c_str(), F_OK) != 0 || ServiceDeleted(name_);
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
  Phase phase_ = Phase::kStoppedOnPurpose;  // until the first start
  Child child_;                             // while kRunning or kEnding
  ULONGLONG restartAt_ = 0;                 // while kRestartDue or kPaused
  ULONGLONG nextLook_ = 0;                  // for the service's deletion
  std::deque<ULONGLONG> ends_;              // abnormal ends and failed starts within the window
  std::vector<Request> requests_;
  std::vector<pollfd> polled_;
  uint64_t accepted_ = 0;
  long long acceptPausedUntil_ = 0;  // real ms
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
