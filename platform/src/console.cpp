// Console control handlers over signals.  The signal handler only writes the
// signal's number into a pipe; a thread of the platform reads it and runs
// the handlers, so they may do anything a thread may.
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "console_internal.h"

namespace px {
namespace {

struct ConsoleState {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> handlers;  // in the order added
  bool ignoreCtrlC = false;
  std::function<bool()> shutdownHook;
};

ConsoleState& State() {
  static auto* s = new ConsoleState;  // used by a thread that never ends
  return *s;
}

int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (write(g_pipe[1], &b, 1) < 0) {
    // A full pipe already carries enough signals to act on.
  }
  errno = saved;
}

DWORD CtrlTypeOf(int sig) {
  switch (sig) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGHUP:
      return CTRL_LOGOFF_EVENT;
    default:
      return CTRL_CLOSE_EVENT;
  }
}

// Ends the process by the signal, as it would have ended without handlers.
[[noreturn]] void EndBy(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  kill(getpid(), sig);
  _exit(128 + sig);
}

void Deliver(int sig) {
  ConsoleState& s = State();
  std::function<bool()> hook;
  std::vector<PHANDLER_ROUTINE> handlers;
  bool ignore;
  {
    std::lock_guard g(s.lock);
    hook = s.shutdownHook;
    handlers = s.handlers;
    ignore = s.ignoreCtrlC;
  }
  if (sig == SIGTERM && hook && hook()) return;
  DWORD type = CtrlTypeOf(sig);
  if (type == CTRL_C_EVENT && ignore) return;
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(type)) return;
  }
  EndBy(sig);
}

void Loop() {
  pthread_setname_np(pthread_self(), "px-console");
  for (;;) {
    unsigned char b;
    ssize_t n = read(g_pipe[0], &b, 1);
    if (n == 1) {
      Deliver(b);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void EnsureConsoleSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
    fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(Loop).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  });
}

void SetShutdownSignalHook(std::function<bool()> hook) {
  std::lock_guard g(State().lock);
  State().shutdownHook = std::move(hook);
}

}  // namespace px

extern "C" BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  px::ConsoleState& s = px::State();
  {
    std::lock_guard g(s.lock);
    if (!HandlerRoutine) {
      s.ignoreCtrlC = Add != FALSE;
    } else if (Add) {
      s.handlers.push_back(HandlerRoutine);
    } else {
      auto it = std::find(s.handlers.rbegin(), s.handlers.rend(), HandlerRoutine);
      if (it == s.handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      s.handlers.erase(std::next(it).base());
    }
  }
  px::EnsureConsoleSignals();
  return TRUE;
}
