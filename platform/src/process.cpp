// Process handles over pidfds.  A watcher thread sleeps on every pidfd this
// process waits on and wakes the waiters of a process that ends; zero waits
// look at the pidfd themselves and never depend on the watcher's timing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "process_internal.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "waitable.h"

#ifndef P_PIDFD
// P_PIDFD is the waitid id type that takes a pidfd; defining it here lets the waitid call in
// OnEnded compile when the system headers lack it.
#define P_PIDFD 3
#endif

// The calling process's own environment, which the child inherits when CreateProcessW gets no
// environment block.
extern char** environ;

namespace {

// Raw syscall wrappers; like any syscall() call, they return -1 and set errno on failure.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }

int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

}  // namespace

namespace px {
namespace {

// GetCurrentProcess returns this pseudo handle, which is never inserted in the handle table, so
// LookupProcess and TerminateProcess compare against it before any lookup.
const HANDLE kCurrentProcessPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Shared state of one process, held by every handle to it and, for a started child, by the watcher
// until the child is reaped. exit_code_ and ended_ are written once under lock_ in OnEnded and
// read without the lock after an acquire load of ended_.
class ProcessObject : public std::enable_shared_from_this<ProcessObject> {
 public:
  ProcessObject(int pidfd, DWORD pid, bool spawned) : pidfd_(pidfd), pid_(pid), spawned_(spawned) {}
  ~ProcessObject();

  DWORD pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool spawned() const { return spawned_; }
  // Waiters sleep on this word, and OnEnded signals it once the process has ended.
  std::atomic<uint32_t>* word() { return &seq_; }

  // True once the process has ended; reaps a child this process started.
  bool Ended() {
    // A zero-timeout poll reports POLLIN on a pidfd once the process has exited, so a zero wait
    // sees the end even before the watcher thread has run.
    if (ended_.load(std::memory_order_acquire)) return true;
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    OnEnded();
    return true;
  }
  void OnEnded();
  // Calls Ended() first, so reading the code also reaps a finished child this process started.
  DWORD ExitCode() { return Ended() ? exit_code_.load(std::memory_order_acquire) : STILL_ACTIVE; }
  // The code is recorded only while the end has not been seen yet; OnEnded takes the same lock and
  // then reports this code. ESRCH means the process is already gone, which still counts as
  // success.
  bool Terminate(UINT code) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!ended_.load(std::memory_order_acquire)) terminate_code_ = code, terminated_ = true;
    }
    return pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
  }

 private:
  int pidfd_;
  DWORD pid_;
  bool spawned_;
  std::mutex lock_;
  bool terminated_ = false;
  UINT terminate_code_ = 0;
  std::atomic<uint32_t> seq_{0};
  // Ended() reads this with acquire before it reads the exit code, so the fast path needs no lock.
  std::atomic<uint32_t> ended_{0};
  std::atomic<DWORD> exit_code_{0};
};

// The exit code a Windows caller would see for a process that ended by a
// signal.
DWORD SignalExitCode(int sig) {
  // SIGTERM (15) falls to the default and gives 143; SIGSEGV and SIGBUS both map to the
  // access-violation status.
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return STATUS_ACCESS_VIOLATION;
    case SIGABRT:
      return 3;  // what abort() leaves on Windows
    default:
      return 128u + static_cast<DWORD>(sig);
  }
}

// Runs from the watcher thread or from any Ended() call. The lock and the ended_ check make a
// second caller return at once, so the process is reaped and the word signalled only once.
void ProcessObject::OnEnded() {
  std::lock_guard<std::mutex> g(lock_);
  if (ended_.load(std::memory_order_acquire)) return;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // Only a child this process started is reaped here; the exit of any other
  // child is read without reaping it, so its own waiter still finds it.
  int flags = WEXITED | WNOHANG | (spawned_ ? 0 : WNOWAIT);
  DWORD code = 0;
  // If waitid fails or finds no exit (si_pid stays 0 from the memset), code stays 0. For
  // CLD_EXITED si_status is the exit status; otherwise it is the signal number.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, flags) == 0 && info.si_pid != 0) {
    if (info.si_code == CLD_EXITED) {
      code = static_cast<DWORD>(info.si_status);
    } else {
      code = SignalExitCode(info.si_status);
    }
  }
  // A code recorded by Terminate wins over the SIGKILL status that the kill produced.
  if (terminated_) code = terminate_code_;
  exit_code_.store(code, std::memory_order_release);
  // Stored after the code, so an acquire load of ended_ also sees exit_code_.
  ended_.store(1, std::memory_order_release);
  // Wakes the waiters sleeping on this object's word.
  SignalWord(&seq_, false);
}

// Sleeps on the pidfds of watched processes and reaps the children this
// process started, whether or not a handle to them is still open.
class Watcher {
 public:
  static Watcher& Get() {
    // Never deleted, so the pointer the detached thread holds to it stays valid for the life of
    // the process.
    static auto* w = new Watcher;  // lives as long as the process
    return *w;
  }

  // The pidfd is registered under a fresh id, not the descriptor, so an event for an entry that
  // Remove has already erased finds nothing in watched_. Only a started child gets the strong keep
  // reference.
  void Add(const std::shared_ptr<ProcessObject>& obj) {
    std::lock_guard<std::mutex> g(lock_);
    Start();
    uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, obj->pidfd(), &ev) != 0) return;
    watched_[id] = Entry{obj, obj->spawned() ? obj : nullptr, obj->pidfd()};
  }

  // Called from ~ProcessObject and matches entries by descriptor. A started child's entry holds a
  // strong reference, so its destructor runs only after Run has erased the entry, and this scan
  // then finds nothing.
  void Remove(const ProcessObject* obj) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->second.fd == obj->pidfd()) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        watched_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    // Does not keep the object alive; Run falls back to keep when every handle is gone.
    std::weak_ptr<ProcessObject> object;
    std::shared_ptr<ProcessObject> keep;  // a started child, until reaped
    int fd;
  };

  // Runs under lock_ from Add, so the epoll instance and the detached thread are created once, on
  // the first watched process.
  void Start() {
    if (epoll_ >= 0) return;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&t, &attr, &Watcher::Main, this);
    pthread_attr_destroy(&attr);
  }

  static void* Main(void* self) {
    pthread_setname_np(pthread_self(), "px-procwatch");
    static_cast<Watcher*>(self)->Run();
    return nullptr;
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      // Blocks with no timeout for up to 16 ready pidfds; on an error n is -1 and the loop just
      // waits again.
      int n = epoll_wait(epoll_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        // Declared outside the locked block so that the last reference, possibly the one taken
        // from keep, is dropped after lock_ is released; ~ProcessObject calls Remove, which takes
        // the same mutex.
        std::shared_ptr<ProcessObject> obj;
        {
          std::lock_guard<std::mutex> g(lock_);
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          obj = it->second.object.lock();
          if (!obj) obj = it->second.keep;
          // The entry is removed before OnEnded runs: a pidfd stays readable after exit, and a
          // level-triggered watch would otherwise wake epoll_wait again at once.
          epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          watched_.erase(it);
        }
        // Called outside lock_; it reaps a started child and wakes its waiters.
        if (obj) obj->OnEnded();
      }
    }
  }

  std::mutex lock_;
  int epoll_ = -1;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> watched_;
};

ProcessObject::~ProcessObject() {
  // The watch is removed before the close, so watched_ holds no entry for a descriptor number that
  // can then be reused.
  Watcher::Get().Remove(this);
  close(pidfd_);
}

// Every process object goes through here except the current-process one, so the watcher sees it.
std::shared_ptr<ProcessObject> NewProcessObject(int pidfd, DWORD pid, bool spawned) {
  auto obj = std::make_shared<ProcessObject>(pidfd, pid, spawned);
  Watcher::Get().Add(obj);
  return obj;
}

// One handle to a process, with the rights it was opened with.
class ProcessHandle : public Waitable {
 public:
  ProcessHandle(std::shared_ptr<ProcessObject> obj, ACCESS_MASK access, bool main_thread = false)
      : obj_(std::move(obj)), access_(access), main_thread_(main_thread) {}
  const char* Kind() const override { return main_thread_ ? "thread" : "process"; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = false;
    return obj_->word();
  }
  // Acquiring changes nothing, because an ended process stays signalled for every waiter.
  bool TryAcquire() override { return obj_->Ended(); }
  bool IsSignaled() override { return obj_->Ended(); }
  bool CanSynchronize() const override { return Has(SYNCHRONIZE); }
  // The main thread is an object of its own beside its process.
  const void* Identity() const override { return reinterpret_cast<const char*>(obj_.get()) + main_thread_; }
  // Any one bit of right, or GENERIC_ALL, is enough; GetExitCodeProcess relies on this by passing
  // two query rights together.
  bool Has(ACCESS_MASK right) const { return (access_ & (right | GENERIC_ALL)) != 0; }
  ProcessObject* object() const { return obj_.get(); }

 private:
  std::shared_ptr<ProcessObject> obj_;
  ACCESS_MASK access_;
  bool main_thread_;
};

std::shared_ptr<ProcessHandle> CurrentProcessHandle() {
  // Built once and never freed. It is not made through NewProcessObject, so the watcher never
  // watches this process.
  static auto* self = new std::shared_ptr<ProcessHandle>(std::make_shared<ProcessHandle>(
      std::make_shared<ProcessObject>(pidfd_open(getpid(), 0), GetCurrentProcessId(), false), PROCESS_ALL_ACCESS));
  return *self;
}

// A right of 0 skips the access check, which GetProcessId and GetExitCodeProcess use.
std::shared_ptr<ProcessHandle> LookupProcess(HANDLE h, ACCESS_MASK right) {
  std::shared_ptr<ProcessHandle> p =
      h == kCurrentProcessPseudo ? CurrentProcessHandle() : LookupHandleAs<ProcessHandle>(h);
  if (!p) return nullptr;
  if (right && !p->Has(right)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return p;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file to run for a program name: as given, then beside the running
// program, then on PATH; each also without a ".exe" the file lacks.
std::string ResolveProgram(std::string name) {
  // Windows separators become '/', so "tools\gen.exe" is tried as tools/gen.exe and then as
  // tools/gen.
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> names{name};
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) {
    names.push_back(name.substr(0, name.size() - 4));
  }
  for (const auto& n : names) {
    // A name with a directory part is checked only as given, relative to the working directory,
    // and is never searched for.
    if (n.find('/') != std::string::npos) {
      if (IsFile(n)) return n;
      continue;
    }
    std::error_code ec;
    auto self_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (!ec && IsFile((self_dir / n).string())) return (self_dir / n).string();
    // The "./" prefix keeps a file found in the working directory a path, since posix_spawn runs
    // the result without any PATH search.
    if (IsFile(n)) return "./" + n;
    const char* path = std::getenv("PATH");
    // Empty entries are skipped. With "a::b" the loop tries a, skips the empty entry, then tries
    // b; the <= condition lets the entry after the last colon be tried.
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && IsFile(dir + "/" + n)) return dir + "/" + n;
      start = end + 1;
    }
  }
  // Empty means not found, which CreateProcessW reports as ERROR_FILE_NOT_FOUND.
  return {};
}

// The block is a run of NUL-terminated strings that ends at an empty one, and each string becomes
// one UTF-8 entry.
std::vector<std::string> EnvironmentBlock(LPVOID block, bool unicode) {
  std::vector<std::string> env;
  if (unicode) {
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1) env.push_back(WideToUtf8(p));
  } else {
    for (auto* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) env.emplace_back(p);
  }
  return env;
}

// posix_spawn returns its error number instead of setting errno, so the return code is mapped
// here.
DWORD SpawnErrorToWin32(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

// A process known by a pidfd someone else opened (a COM peer at accept);
// the object owns the descriptor.  Each InsertHandle of it is one handle.
std::shared_ptr<KernelObject> ProcessObjectFromPidfd(int pidfd, DWORD pid) {
  // Only query and SYNCHRONIZE rights are granted, and spawned is false, so this process never
  // reaps it.
  return std::make_shared<ProcessHandle>(NewProcessObject(pidfd, pid, false), PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
}

}  // namespace px

extern "C" HANDLE GetCurrentProcess() { return px::kCurrentProcessPseudo; }

extern "C" HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
  // Pid 0 is rejected before any pidfd_open.
  if (dwProcessId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = pidfd_open(static_cast<pid_t>(dwProcessId), 0);
  if (fd < 0) {
    // EPERM becomes access denied; any other failure, such as no process with that pid, is an
    // invalid parameter.
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Keeps the descriptor from being inherited by programs this process starts later.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // With spawned false, the exit is read with WNOWAIT and the process is never reaped here.
  auto obj = px::NewProcessObject(fd, dwProcessId, false);
  return px::InsertHandle(std::make_shared<px::ProcessHandle>(std::move(obj), dwDesiredAccess));
}

extern "C" DWORD GetProcessId(HANDLE Process) {
  auto p = px::LookupProcess(Process, 0);
  // Returns 0 when the handle is unknown or is not a process.
  return p ? p->object()->pid() : 0;
}

extern "C" BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto p = px::LookupProcess(hProcess, 0);
  if (!p) return FALSE;
  // Either query right is enough.
  if (!p->Has(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *lpExitCode = p->object()->ExitCode();
  return TRUE;
}

extern "C" BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  // The pseudo handle ends this process at once through _exit, which skips atexit handlers, and no
  // access check applies.
  if (hProcess == px::kCurrentProcessPseudo) _exit(static_cast<int>(uExitCode));
  auto p = px::LookupProcess(hProcess, PROCESS_TERMINATE);
  if (!p) return FALSE;
  // A failed SIGKILL is reported as access denied, whatever the errno.
  if (!p->object()->Terminate(uExitCode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

// std::exit runs atexit handlers and static destructors, unlike the _exit in TerminateProcess.
extern "C" void ExitProcess(UINT uExitCode) { std::exit(static_cast<int>(uExitCode)); }

extern "C" BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                               LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                               LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION lpProcessInformation) {
  // CREATE_SUSPENDED is refused because posix_spawn starts the child running.
  if (!lpProcessInformation || (!lpApplicationName && !lpCommandLine) || (dwCreationFlags & CREATE_SUSPENDED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::wstring> args;
  if (lpCommandLine && *lpCommandLine) args = px::SplitCommandLine(lpCommandLine);
  // The program comes from lpApplicationName when one is given, else from the first command-line
  // argument; with no command line, argv holds just the program name.
  std::wstring program_name = lpApplicationName ? std::wstring(lpApplicationName) : (args.empty() ? L"" : args[0]);
  if (args.empty()) args.push_back(program_name);
  std::string program = px::ResolveProgram(px::WideToUtf8(program_name));
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }

  std::vector<std::string> argv_s;
  for (const auto& a : args) argv_s.push_back(px::WideToUtf8(a));
  std::vector<char*> argv;
  // argv and envp point into argv_s and env_s, which must live until posix_spawn returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::vector<char*> envp;
  // Without a block, the child gets this process's environment.
  char** env = environ;
  if (lpEnvironment) {
    env_s = px::EnvironmentBlock(lpEnvironment, (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string cwd;
  if (lpCurrentDirectory && *lpCurrentDirectory) {
    cwd = px::WideToUtf8(lpCurrentDirectory);
    struct stat st;
    // The directory is checked before the spawn, so a bad one yields ERROR_DIRECTORY rather than a
    // mapped spawn error.
    if (stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      posix_spawn_file_actions_destroy(&actions);
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    // The chdir happens only in the child; this process's directory is unchanged.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  pid_t pid = -1;
  // On failure rc holds the error number, and pid is not used.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(px::SpawnErrorToWin32(rc));
    return FALSE;
  }
  // The child is ours and not yet reaped, so its pid cannot have been reused.
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // With spawned true, the watcher keeps the object and reaps the child even after both handles
  // are closed.
  auto obj = px::NewProcessObject(fd, static_cast<DWORD>(pid), true);
  lpProcessInformation->hProcess = px::InsertHandle(std::make_shared<px::ProcessHandle>(obj, PROCESS_ALL_ACCESS));
  // The main thread ends with the process; its handle waits like the process.
  lpProcessInformation->hThread =
      px::InsertHandle(std::make_shared<px::ProcessHandle>(obj, PROCESS_ALL_ACCESS, true));
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  // The pid is reported as the main thread's id.
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

namespace px {

std::string ResolveProgramPath(const std::string& name) { return ResolveProgram(name); }

// The returned object is discarded, so the watcher's keep reference is the only one and holds it
// until the child is reaped. If pidfd_open fails, the child is not adopted.
void AdoptSpawnedChild(pid_t pid) {
  int fd = pidfd_open(pid, 0);
  if (fd < 0) return;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  NewProcessObject(fd, static_cast<DWORD>(pid), true);
}

// With spawned false, the process behind the descriptor is never reaped here; its object closes
// the descriptor once the last reference goes.
HANDLE ProcessHandleFromPidfd(int pidfd, DWORD pid, ACCESS_MASK access) {
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return InsertHandle(std::make_shared<ProcessHandle>(NewProcessObject(pidfd, pid, false), access));
}

}  // namespace px
