// The service control manager's calls.  There is no manager process: each
// caller reads the service database (the registry) and the services'
// records (service_internal.h) itself, and speaks to a running service over
// its control socket.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "access.h"
#include "com_internal.h"
#include "command_line.h"
#include "errno_win32.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "process_internal.h"
#include "service_internal.h"

extern char** environ;

namespace px {
namespace {

using namespace svc;

// How long a caller waits for a service's handler to answer a control.
constexpr DWORD kControlTimeoutMs = 30000;
// How long an activation waits for a service to serve its class, and how
// often it looks (scalable clock).
constexpr DWORD kActivationTimeoutMs = 30000;
// Dependencies deeper than this are taken for a cycle.
constexpr int kMaxDependencyDepth = 8;

class ManagerObject final : public KernelObject {
 public:
  explicit ManagerObject(ACCESS_MASK granted) : access(granted) {}
  const char* Kind() const override { return "scmanager"; }
  ACCESS_MASK access;
};

class ServiceObject final : public KernelObject {
 public:
  ServiceObject(std::wstring serviceName, ACCESS_MASK granted) : name(std::move(serviceName)), access(granted) {}
  const char* Kind() const override { return "service"; }
  std::wstring name;
  ACCESS_MASK access;
};

bool Granted(ACCESS_MASK held, ACCESS_MASK want, ACCESS_MASK all) {
  if (held & GENERIC_ALL) return true;
  return (held & want) == want || (held & all) == all;
}

std::shared_ptr<ManagerObject> LookupManager(SC_HANDLE h, ACCESS_MASK want) {
  auto m = LookupHandleAs<ManagerObject>(reinterpret_cast<HANDLE>(h));
  if (m && !Granted(m->access, want, SC_MANAGER_ALL_ACCESS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return m;
}

std::shared_ptr<ServiceObject> LookupService(SC_HANDLE h, ACCESS_MASK want) {
  auto s = LookupHandleAs<ServiceObject>(reinterpret_cast<HANDLE>(h));
  if (s && !Granted(s->access, want, SERVICE_ALL_ACCESS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return s;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::wstring KeyPath(const std::wstring& name) { return std::wstring(kServicesKey) + L"\\" + name; }

// A service name: what Windows takes, less what would reach outside a folder.
bool ValidName(LPCWSTR name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const wchar_t* p = name; *p; ++p, ++n) {
    if (*p == L'/' || *p == L'\\' || *p < 0x20) return false;
  }
  return n <= 256;
}

std::wstring ReadString(const std::wstring& key, LPCWSTR value, DWORD flags) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, flags, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < sizeof(WCHAR)) {
    return {};
  }
  std::wstring text(size / sizeof(WCHAR), L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, flags, nullptr, text.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  text.resize(size / sizeof(WCHAR));
  return text;
}

DWORD ReadDword(const std::wstring& key, LPCWSTR value, DWORD fallback) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS) {
    return fallback;
  }
  return v;
}

struct ServiceConfig {
  std::wstring imagePath;  // expanded
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  std::vector<std::wstring> dependencies;
  bool markedForDelete = false;
};

// The installed name of a service named in any spelling (names compare
// without case); the given spelling when the database cannot be listed.
std::wstring InstalledName(const std::wstring& name) {
  for (const std::wstring& installed : InstalledServices()) {
    if (CompareNoCase(installed, name) == 0) return installed;
  }
  return name;
}

// ERROR_SUCCESS, ERROR_SERVICE_DOES_NOT_EXIST when the name is not
// installed, or the registry's own error (ERROR_CANTOPEN when the database
// cannot be opened: px::RegistryFailure says why).
DWORD ReadConfig(const std::wstring& name, ServiceConfig* c) {
  std::wstring key = KeyPath(name);
  HKEY h = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
  if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (opened != ERROR_SUCCESS) return static_cast<DWORD>(opened);
  RegCloseKey(h);
  std::wstring image = ReadString(key, L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ);
  c->imagePath = image.c_str();
  c->type = ReadDword(key, L"Type", SERVICE_WIN32_OWN_PROCESS);
  c->start = ReadDword(key, L"Start", SERVICE_DEMAND_START);
  c->markedForDelete = ReadDword(key, L"DeleteFlag", 0) != 0;
  std::wstring deps = ReadString(key, L"DependOnService", RRF_RT_REG_MULTI_SZ);
  for (const wchar_t* p = deps.c_str(); p < deps.c_str() + deps.size() && *p; p += std::wcslen(p) + 1) {
    c->dependencies.emplace_back(p);
  }
  return ERROR_SUCCESS;
}

bool SetValue(HKEY key, LPCWSTR name, DWORD type, const void* data, size_t size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)) == ERROR_SUCCESS;
}
bool SetText(HKEY key, LPCWSTR name, DWORD type, const std::wstring& text) {
  return SetValue(key, name, type, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

// An open descriptor, closed at the end of its scope.
struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f = -1) : fd(f) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
};

// The environment of a service process: the starter's, less its session
// and any service variables, plus the service's own.
std::vector<std::string> ServiceEnvironment(const std::wstring& name, DWORD argc, LPCWSTR* argv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.compare(0, 11, "PX_SERVICE_") == 0) continue;
    if (entry.compare(0, std::strlen(kSessionEnvVar) + 1, std::string(kSessionEnvVar) + "=") == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(kSessionEnvVar) + "=0");
  env.push_back(std::string(kNameEnv) + "=" + WideToUtf8(name));
  env.push_back(std::string(kLockFdEnv) + "=" + std::to_string(kChildLockFd));
  DWORD given = 0;
  for (DWORD i = 0; i < argc && argv; ++i) {
    if (!argv[i]) continue;
    env.push_back(std::string(kArgEnvPrefix) + std::to_string(given++) + "=" + WideToUtf8(argv[i]));
  }
  env.push_back(std::string(kArgCountEnv) + "=" + std::to_string(given));
  return env;
}

// Starts a program of the service detached: its own session, standard
// input from /dev/null, output to the service's log, `fd3` (the run lock,
// or the supervisor's report pipe) on descriptor 3.
DWORD SpawnDetached(const std::wstring& name, const std::string& program, std::vector<std::string> args,
                    std::vector<std::string> env, int fd3, pid_t* pid) {
  // The log carries the service's name as installed, whatever spelling
  // started it: one log per service.  The owner's alone (the group reads
  // it): no member forges or cuts it, and a file a member put at its name
  // first is the owner's to remove.
  UniqueFd log(OpenOwnRootLogFile("service-" + EscapeObjectName(InstalledName(name)) + ".log", 0640));
  if (log.fd < 0) return ERROR_ACCESS_DENIED;
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Descriptors above the standard ones, so that every dup2 below changes
  // its target and clears close-on-exec there.
  UniqueFd logHigh(fcntl(log.fd, F_DUPFD_CLOEXEC, 10));
  UniqueFd nullHigh(fcntl(null.fd, F_DUPFD_CLOEXEC, 10));
  UniqueFd fd3High(fcntl(fd3, F_DUPFD_CLOEXEC, 10));
  if (logHigh.fd < 0 || nullHigh.fd < 0 || fd3High.fd < 0) return ERROR_TOO_MANY_OPEN_FILES;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, nullHigh.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, logHigh.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, logHigh.fd, 2);
  posix_spawn_file_actions_adddup2(&actions, fd3High.fd, kChildLockFd);
  std::string root = RootFolder().string();
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argvp, envp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(pid, program.c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(rc);
  return ERROR_SUCCESS;
}

// Starts the service's process with the command line of its ImagePath:
// only a program no other user could have put there, for the owner's own
// start as for a member's request, in a root its owner has prepared
// (PrepareRoot: nothing the owner runs or trusts left writable by a member).
DWORD SpawnService(const std::wstring& name, const ServiceConfig& config, int runLock, DWORD argc, LPCWSTR* argv,
                   bool forMember, pid_t* pid) {
  std::vector<std::wstring> words = SplitCommandLine(config.imagePath);
  if (words.empty() || words[0].empty()) return ERROR_FILE_NOT_FOUND;
  std::string program = ResolveProgramPath(WideToUtf8(words[0]));
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  std::string why = PrepareRoot();
  if (why.empty()) {
    std::error_code ec;
    const std::string real = std::filesystem::canonical(program, ec).string();
    why = ec ? program + " cannot be resolved" : ReplaceableBy(real, ::geteuid());
  }
  if (!why.empty()) {
    std::fprintf(stderr, "service manager: %s not started%s: %s\n", WideToUtf8(name).c_str(),
                 forMember ? " for a member of the scanner group" : "", why.c_str());
    return ERROR_ACCESS_DENIED;
  }
  std::vector<std::string> args;
  for (const auto& w : words) args.push_back(WideToUtf8(w));
  return SpawnDetached(name, program, std::move(args), ServiceEnvironment(name, argc, argv), runLock, pid);
}

// The supervisor program: the service command beside the platform library
// (the platform's own folder, as trusted as the library itself); empty when
// it is not there, and services then start unsupervised.
std::string SupervisorProgram() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&StartServiceW), &info) || !info.dli_fname) return {};
  const std::filesystem::path program = std::filesystem::path(info.dli_fname).parent_path() / "px480n-service";
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return {};
  return program.string();
}

DWORD StartByName(const std::wstring& name, DWORD argc, LPCWSTR* argv, int depth);

// The owner's start: through the service's supervisor, which a first start
// leaves behind (it starts the service again after an abnormal end).  A
// supervisor that lives already is asked; else a new one is started and
// reports the first start's result.  Without the supervisor program the
// service starts unsupervised.
DWORD StartSupervised(const std::wstring& name, const std::string& folder, DWORD argc, LPCWSTR* argv) {
  DWORD answer = ERROR_SUCCESS;
  if (AskSupervisor(folder, kSupervisorStart, &answer)) return answer;
  const std::string program = SupervisorProgram();
  if (program.empty()) {
    pid_t pid = -1;
    const DWORD e = StartServiceProcess(name, argc, argv, false, &pid);
    if (e == ERROR_SUCCESS) AdoptSpawnedChild(pid);
    return e;
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return ERROR_TOO_MANY_OPEN_FILES;
  UniqueFd reading(report[0]);
  std::vector<std::string> args{program, "supervise", WideToUtf8(name)};
  for (DWORD i = 0; i < argc && argv; ++i) {
    if (argv[i]) args.push_back(WideToUtf8(argv[i]));
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "PX_SERVICE_", 11) != 0) env.emplace_back(*e);
  }
  pid_t supervisor = -1;
  DWORD e = SpawnDetached(name, program, std::move(args), std::move(env), report[1], &supervisor);
  ::close(report[1]);
  if (e != ERROR_SUCCESS) return e;
  AdoptSpawnedChild(supervisor);
  // Its word on the first start; nothing (it ended) is a start that failed.
  pollfd p{reading.fd, POLLIN, 0};
  const long long ns = ScaledToRealNs(kActivationTimeoutMs);
  const int ms = static_cast<int>(std::min<long long>(ns / 1000000 + 1, 0x7FFFFFFF));
  int n;
  while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  uint32_t result = ERROR_SERVICE_REQUEST_TIMEOUT;
  if (n > 0) {
    ssize_t got;
    while ((got = ::read(reading.fd, &result, sizeof result)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof result)) result = ERROR_PROCESS_ABORTED;
  }
  if (result != kAnotherSupervisor) return result;
  // Another starter's supervisor took charge just now: it listens once it
  // has made its first start.
  const ULONGLONG until = GetTickCount64() + kActivationTimeoutMs;
  while (GetTickCount64() < until) {
    if (AskSupervisor(folder, kSupervisorStart, &answer)) return answer;
    Sleep(10);
  }
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

DWORD StartDependencies(const ServiceConfig& config, int depth) {
  for (const std::wstring& dep : config.dependencies) {
    // The RPC subsystem every COM server names is always there.
    if (CompareNoCase(dep, L"RPCSS") == 0 || dep.empty() || dep[0] == L'+') continue;
    if (depth >= kMaxDependencyDepth) return ERROR_CIRCULAR_DEPENDENCY;
    DWORD e = StartByName(dep, 0, nullptr, depth + 1);
    if (e == ERROR_CIRCULAR_DEPENDENCY) return e;
    if (e != ERROR_SUCCESS && e != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  return ERROR_SUCCESS;
}

DWORD StartByName(const std::wstring& name, DWORD argc, LPCWSTR* argv, int depth) {
  ServiceConfig config;
  if (DWORD e = ReadConfig(name, &config)) return e;
  if (config.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  std::string folder = ServiceFolder(name, true);
  if (folder.empty()) return ERROR_ACCESS_DENIED;
  // Already running: answered before the dependencies are looked at.
  if (ServiceAlive(folder)) return ERROR_SERVICE_ALREADY_RUNNING;
  if (DWORD e = StartDependencies(config, depth)) return e;

  return StartSupervised(name, folder, argc, argv);
}

}  // namespace

namespace svc {

DWORD StartServiceProcess(const std::wstring& name, DWORD argc, LPCWSTR* argv, bool forMember, pid_t* pid) {
  std::string folder = ServiceFolder(name, true);
  if (folder.empty()) return ERROR_ACCESS_DENIED;
  // One starter at a time; the run lock is the service's "I am running".
  UniqueFd start(OpenServiceFile(folder, "start.lock"));
  if (start.fd < 0) return ERROR_ACCESS_DENIED;
  while (flock(start.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  ServiceConfig config;
  if (DWORD e = ReadConfig(name, &config)) return e;  // deleted meanwhile
  if (config.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  UniqueFd run(OpenServiceFile(folder, "run.lock"));
  if (run.fd < 0) return ERROR_ACCESS_DENIED;
  if (flock(run.fd, LOCK_EX | LOCK_NB) != 0) return ERROR_SERVICE_ALREADY_RUNNING;

  DWORD type = config.type;
  UpdateStatus(folder, [type](StatusRecord& r) {
    r.pid = 0;
    r.startTime = 0;
    r.flags = 0;
    r.status = SERVICE_STATUS{type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  });
  DWORD e = SpawnService(name, config, run.fd, argc, argv, forMember, pid);
  if (e != ERROR_SUCCESS) {
    UpdateStatus(folder, [e](StatusRecord& r) {
      r.status.dwCurrentState = SERVICE_STOPPED;
      r.status.dwWin32ExitCode = e;
    });
    return e;
  }
  uint64_t started = 0;
  ProcessStart(static_cast<uint32_t>(*pid), &started, nullptr);
  UpdateStatus(folder, [pid, started](StatusRecord& r) {
    r.pid = static_cast<uint32_t>(*pid);
    r.startTime = started;
  });
  return ERROR_SUCCESS;
}

bool ServiceDeleted(const std::wstring& name) {
  ServiceConfig config;
  const DWORD e = ReadConfig(name, &config);
  return e == ERROR_SERVICE_DOES_NOT_EXIST || (e == ERROR_SUCCESS && config.markedForDelete);
}

}  // namespace svc

namespace {

// Whether this process is a member of the scanner group (or another user)
// rather than the root's owner or the superuser, the users the service
// manager runs as.
bool CallerIsMember() {
  if (::geteuid() == 0) return false;
  struct stat root {};
  return ::stat(RootFolder().c_str(), &root) == 0 && root.st_uid != ::geteuid();
}

// Sends one control and waits for the handler's answer.
DWORD SendControl(const std::wstring& name, DWORD control, DWORD eventType, const void* data, DWORD size,
                  SERVICE_STATUS* out) {
  // Who sends it is judged first, as Windows checks a handle's access
  // before the service's state: a member's stop is refused whether the
  // service starts, runs, waits for its restart or was stopped, never
  // answered by the moment it came at (1061 while the service started,
  // 1062 once it stopped).
  if (CallerIsMember() && !MemberMaySend(control)) {
    if (out) *out = EffectiveStatus(ServiceFolder(name, false)).status;
    return ERROR_ACCESS_DENIED;
  }
  ServiceConfig config;
  if (DWORD e = ReadConfig(name, &config)) return e;
  if (size > kMaxControlData || (size && !data)) return ERROR_INVALID_PARAMETER;
  std::string folder = ServiceFolder(name, false);
  StatusRecord rec = EffectiveStatus(folder);
  if (out) *out = rec.status;
  if (rec.status.dwCurrentState == SERVICE_STOPPED) {
    // A stop while the service waits for its restart: it stays stopped.
    DWORD answer = 0;
    if (control == SERVICE_CONTROL_STOP && AskSupervisor(folder, kSupervisorStop, &answer) &&
        answer == ERROR_ACCESS_DENIED)
      return ERROR_ACCESS_DENIED;
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (rec.pid == 0) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  UniqueFd sock(usbbus::ConnectSocket(std::filesystem::path(folder) / "control.sock"));
  if (sock.fd < 0) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // its dispatcher is not up yet
  // Only the service's own process may answer for it.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || static_cast<uint32_t>(cred.pid) != rec.pid) {
    return ERROR_ACCESS_DENIED;
  }
  ControlRequest req{kWireMagic, control, eventType, size};
  // A service that refuses the caller answers before it reads, so a failed
  // send may still have an answer waiting.
  bool sent = usbbus::SendAll(sock.fd, &req, sizeof req, data, size);
  pollfd p{sock.fd, POLLIN, 0};
  long long ns = ScaledToRealNs(kControlTimeoutMs);
  int ms = static_cast<int>(std::min<long long>(ns / 1000000 + 1, 0x7FFFFFFF));
  int n;
  while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (n == 0) return sent ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
  ControlReply reply{};
  if (!usbbus::RecvAll(sock.fd, &reply, sizeof reply) || reply.magic != kWireMagic) {
    if (out) *out = EffectiveStatus(folder).status;
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (out) *out = reply.status;
  return reply.result;
}

DWORD Broadcast(DWORD control, DWORD eventType, const void* data, DWORD size) {
  DWORD taken = 0;
  for (const std::wstring& name : InstalledServices()) {
    StatusRecord rec = EffectiveStatus(ServiceFolder(name, false));
    if (rec.status.dwCurrentState != SERVICE_RUNNING) continue;
    if (!(rec.status.dwControlsAccepted & AcceptBitFor(control))) continue;
    if (SendControl(name, control, eventType, data, size, nullptr) == ERROR_SUCCESS) ++taken;
  }
  return taken;
}

}  // namespace

HANDLE OpenServiceProcess(SC_HANDLE hService, DWORD dwDesiredAccess) {
  auto s = LookupService(hService, SERVICE_QUERY_STATUS);
  if (!s) return nullptr;
  std::string folder = ServiceFolder(s->name, false);
  StatusRecord rec = EffectiveStatus(folder);
  if (rec.status.dwCurrentState == SERVICE_STOPPED || rec.pid == 0) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return nullptr;
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(rec.pid), 0));
  if (fd < 0) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return nullptr;
  }
  // The pidfd names whatever process had the id when it was taken; the
  // start time read after it tells whether that is still the service's.
  uint64_t started = 0;
  bool running = false;
  if (!ProcessStart(rec.pid, &started, &running) || !running || started != rec.startTime) {
    ::close(fd);
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return nullptr;
  }
  return ProcessHandleFromPidfd(fd, rec.pid, dwDesiredAccess);
}

BOOL SendServiceControl(SC_HANDLE hService, DWORD dwControl, DWORD dwEventType, const void* data, DWORD size,
                        LPSERVICE_STATUS lpServiceStatus) {
  auto s = LookupService(hService, 0);
  if (!s) return FALSE;
  if (dwControl == 0 || (dwControl > SERVICE_CONTROL_SESSIONCHANGE && dwControl < 128) || dwControl > 255) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD e = SendControl(s->name, dwControl, dwEventType, data, size, lpServiceStatus);
  return e == ERROR_SUCCESS ? TRUE : Fail(e);
}

namespace {
DWORD StartOrFind(const std::wstring& name);
}  // namespace

DWORD StartServiceByName(const std::wstring& name) {
  const DWORD e = StartOrFind(name);
  return e == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SUCCESS : e;
}

namespace {

// StartServiceByName's work, with ERROR_SERVICE_ALREADY_RUNNING kept.
DWORD StartOrFind(const std::wstring& name) {
  DWORD e;
  if (WritesRecords()) {
    e = StartByName(name, 0, nullptr, 0);
  } else {
    // A member runs nothing as the owner: it asks the service's supervisor,
    // which starts the installed command line as the owner's.  Without one
    // the owner stopped the service (or never started it), and starts it.
    ServiceConfig config;
    if (DWORD c = ReadConfig(name, &config)) return c;
    if (!AskSupervisor(ServiceFolder(name, false), kSupervisorStart, &e)) e = ERROR_SERVICE_NOT_ACTIVE;
  }
  return e;
}

}  // namespace

bool ServiceProcessAlive(const std::wstring& name) {
  ServiceConfig config;
  return ReadConfig(name, &config) == ERROR_SUCCESS && ServiceAlive(ServiceFolder(name, false));
}

DWORD ServiceRestartDelay(const std::wstring& name) {
  ServiceConfig config;
  if (ReadConfig(name, &config) != ERROR_SUCCESS) return INFINITE;
  const std::string folder = ServiceFolder(name, false);
  DWORD answer = kNoRestartPlanned;
  if (!AskSupervisor(folder, kSupervisorRestartPlan, &answer)) return ServiceAlive(folder) ? 0 : INFINITE;
  return answer == kNoRestartPlanned ? INFINITE : answer;
}

bool IsServiceProcess(const std::wstring& name, DWORD processId) {
  // The record alone: a service deleted meanwhile still answers for its
  // process while that runs.
  if (processId == 0) return false;
  const StatusRecord rec = EffectiveStatus(ServiceFolder(name, false));
  if (rec.status.dwCurrentState == SERVICE_STOPPED || rec.pid != processId) return false;
  uint64_t started = 0;
  bool running = false;
  return ProcessStart(rec.pid, &started, &running) && running && started == rec.startTime;
}

HRESULT ActivateLocalService(const std::wstring& name, const std::function<bool()>& registered) {
  if (registered()) return S_OK;
  const ULONGLONG deadline = GetTickCount64() + kActivationTimeoutMs;
  for (int ask = 0;; ++ask) {
    const DWORD e = StartOrFind(name);
    if (e != ERROR_SUCCESS && e != ERROR_SERVICE_ALREADY_RUNNING) {
      if (e == ERROR_ACCESS_DENIED) return E_ACCESSDENIED;
      // Stopped by its owner: a member is told so, not that it failed.
      if (e == ERROR_SERVICE_NOT_ACTIVE) return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
      return CO_E_SERVER_EXEC_FAILURE;
    }
    if (detail::WaitUntilServed(registered, [&] { return ServiceProcessAlive(name); }, deadline)) return S_OK;
    // Found running, then gone: it died as we asked, before its supervisor
    // saw the end.  Asked once more, the supervisor starts it.
    if (e != ERROR_SERVICE_ALREADY_RUNNING || ask > 0 || GetTickCount64() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
  }
}

std::vector<std::wstring> InstalledServices() {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[PX_REG_MAX_KEY_NAME + 1];
    DWORD len = PX_REG_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  RegCloseKey(key);
  return names;
}

DWORD BroadcastSessionEvent(DWORD eventType, DWORD session) {
  WTSSESSION_NOTIFICATION n{sizeof n, session};
  return Broadcast(SERVICE_CONTROL_SESSIONCHANGE, eventType, &n, sizeof n);
}

DWORD BroadcastPowerEvent(DWORD eventType) { return Broadcast(SERVICE_CONTROL_POWEREVENT, eventType, nullptr, 0); }

void ChangeConsoleSession(DWORD session) {
  DWORD old = WTSGetActiveConsoleSessionId();
  SetActiveConsoleSessionId(session);
  if (old == session) return;
  if (old != kNoConsoleSession) BroadcastSessionEvent(WTS_CONSOLE_DISCONNECT, old);
  if (session != kNoConsoleSession) BroadcastSessionEvent(WTS_CONSOLE_CONNECT, session);
}

const char* ServiceStateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "unknown";
  }
}

}  // namespace px

using namespace px;
using namespace px::svc;

extern "C" SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName && *lpMachineName) {
    SetLastError(ERROR_INVALID_PARAMETER);  // no remote manager here
    return nullptr;
  }
  if (lpDatabaseName && *lpDatabaseName && CompareNoCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEW) != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The service database is the registry: without it there is no manager
  // to open (px::RegistryFailure says why).
  HKEY machine = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &machine);
  if (opened != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(opened));
    return nullptr;
  }
  RegCloseKey(machine);
  return reinterpret_cast<SC_HANDLE>(InsertHandle(std::make_shared<ManagerObject>(dwDesiredAccess)));
}

extern "C" SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                    DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                    LPCWSTR lpBinaryPathName, LPCWSTR, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                    LPCWSTR lpServiceStartName, LPCWSTR) {
  if (!LookupManager(hSCManager, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!ValidName(lpServiceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!lpBinaryPathName || !*lpBinaryPathName || lpdwTagId ||
      !(dwServiceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) || dwStartType > SERVICE_DISABLED ||
      dwErrorControl > SERVICE_ERROR_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring name = lpServiceName;
  ServiceConfig existing;
  const DWORD looked = ReadConfig(name, &existing);
  if (looked == ERROR_SUCCESS) {
    SetLastError(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  if (looked != ERROR_SERVICE_DOES_NOT_EXIST) {
    SetLastError(looked);
    return nullptr;
  }
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (disposition != REG_CREATED_NEW_KEY) {  // another caller made it first
    RegCloseKey(key);
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  std::wstring deps;
  for (const wchar_t* p = lpDependencies; p && *p; p += std::wcslen(p) + 1) deps.append(p).push_back(L'\0');
  deps.push_back(L'\0');
  bool ok =
      SetText(key, L"ImagePath", REG_EXPAND_SZ, lpBinaryPathName) &&
      SetText(key, L"DisplayName", REG_SZ, lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName) &&
      SetText(key, L"ObjectName", REG_SZ,
              lpServiceStartName && *lpServiceStartName ? lpServiceStartName : L"LocalSystem") &&
      SetValue(key, L"Type", REG_DWORD, &dwServiceType, sizeof dwServiceType) &&
      SetValue(key, L"Start", REG_DWORD, &dwStartType, sizeof dwStartType) &&
      SetValue(key, L"ErrorControl", REG_DWORD, &dwErrorControl, sizeof dwErrorControl) &&
      (deps.size() < 2 || SetValue(key, L"DependOnService", REG_MULTI_SZ, deps.data(), deps.size() * sizeof(WCHAR)));
  RegCloseKey(key);
  if (!ok) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str());
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return reinterpret_cast<SC_HANDLE>(InsertHandle(std::make_shared<ServiceObject>(name, dwDesiredAccess)));
}

extern "C" SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!LookupManager(hSCManager, SC_MANAGER_CONNECT)) return nullptr;
  if (!ValidName(lpServiceName)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  ServiceConfig config;
  if (DWORD e = ReadConfig(lpServiceName, &config)) {
    SetLastError(e);
    return nullptr;
  }
  // A deleted service whose process has ended leaves now.
  if (config.markedForDelete && FinishDeletion(lpServiceName)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return reinterpret_cast<SC_HANDLE>(InsertHandle(std::make_shared<ServiceObject>(lpServiceName, dwDesiredAccess)));
}

extern "C" BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  auto obj = LookupHandle(reinterpret_cast<HANDLE>(hSCObject));
  if (!std::dynamic_pointer_cast<ServiceObject>(obj) && !std::dynamic_pointer_cast<ManagerObject>(obj)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return RemoveHandle(reinterpret_cast<HANDLE>(hSCObject)) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

extern "C" BOOL DeleteService(SC_HANDLE hService) {
  auto s = LookupService(hService, DELETE);
  if (!s) return FALSE;
  ServiceConfig config;
  if (DWORD e = ReadConfig(s->name, &config)) return Fail(e);
  if (config.markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  DWORD one = 1;
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, KeyPath(s->name).c_str(), L"DeleteFlag", REG_DWORD, &one, sizeof one) !=
      ERROR_SUCCESS) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // Gone now when stopped; otherwise when the service reports SERVICE_STOPPED
  // or its ended process is next looked at.
  FinishDeletion(s->name);
  return TRUE;
}

extern "C" BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  auto s = LookupService(hService, SERVICE_START);
  if (!s) return FALSE;
  DWORD e = StartByName(s->name, dwNumServiceArgs, lpServiceArgVectors, 0);
  return e == ERROR_SUCCESS ? TRUE : Fail(e);
}

extern "C" BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  ACCESS_MASK need;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
      need = SERVICE_STOP;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      need = SERVICE_INTERROGATE;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      need = SERVICE_PAUSE_CONTINUE;
      break;
    default:
      if (dwControl < 128 || dwControl > 255) return Fail(ERROR_INVALID_PARAMETER);
      need = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  auto s = LookupService(hService, need);
  if (!s) return FALSE;
  DWORD e = SendControl(s->name, dwControl, 0, nullptr, 0, lpServiceStatus);
  return e == ERROR_SUCCESS ? TRUE : Fail(e);
}

extern "C" BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  SERVICE_STATUS_PROCESS full;
  DWORD needed = 0;
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full), sizeof full, &needed)) {
    return FALSE;
  }
  std::memcpy(lpServiceStatus, &full, sizeof *lpServiceStatus);
  return TRUE;
}

extern "C" BOOL QueryServiceStatusEx(SC_HANDLE hService, int InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                     LPDWORD pcbBytesNeeded) {
  auto s = LookupService(hService, SERVICE_QUERY_STATUS);
  if (!s) return FALSE;
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (!pcbBytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  ServiceConfig config;
  if (DWORD e = ReadConfig(s->name, &config)) return Fail(e);
  StatusRecord rec = EffectiveStatus(ServiceFolder(s->name, false));
  SERVICE_STATUS_PROCESS out{};
  std::memcpy(&out, &rec.status, sizeof rec.status);
  out.dwProcessId = rec.pid;
  std::memcpy(lpBuffer, &out, sizeof out);
  return TRUE;
}
