// The client side of local servers: activation (starting the server program
// when nobody listens), the channel of one connection and the proxy manager
// that is the remote object's identity here.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <csignal>
#include <cstring>

#include "access.h"
#include "com_internal.h"
#include "command_line.h"
#include "comwire.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

extern char** environ;

namespace px {

// ---- The channel ------------------------------------------------------------------
ComChannel::~ComChannel() {
  if (fd_ >= 0) close(fd_);
}

void ComChannel::Break() {
  px::MutexLock hold(lock_);
  if (!broken_) shutdown(fd_, SHUT_RDWR);
  broken_ = true;
}

namespace {

// The reason in the server's closing frame (kComFrameClosed), or 0.
HRESULT ClosedReason(const ComFrameHeader& h, const std::vector<uint8_t>& payload) {
  uint32_t why = 0;
  if (h.flags != kComFrameClosed || payload.size() != sizeof why) return 0;
  std::memcpy(&why, payload.data(), sizeof why);
  // Only the one reason the server gives: nothing else is taken from it.
  return static_cast<HRESULT>(why) == kComServerTooBusy ? kComServerTooBusy : 0;
}

// A closing frame the server left before it ended the connection: read
// without waiting, once the request could not be sent.
HRESULT ClosedReasonWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return 0;
  ComFrameHeader h{};
  std::vector<uint8_t> payload;
  if (!detail::ReadFrame(fd, &h, &payload, sizeof(uint32_t), GetTickCount64() + 100)) return 0;
  return ClosedReason(h, payload);
}

}  // namespace

HRESULT ComChannel::Call(uint32_t method, const std::vector<uint8_t>& args, std::vector<uint8_t>* reply) {
  // One call at a time on a connection: the server thread runs them in
  // order anyway, and replies need no matching beyond the call id.
  px::MutexLock hold(lock_);
  if (broken_) return brokenWith_;
  uint32_t id = nextCallId_++;
  ComFrameHeader h{};
  const bool sent = detail::SendFrame(fd_, method, id, 0, args);
  const bool read = sent && detail::ReadFrame(fd_, &h, reply);
  if (read && h.flags == kComFrameReply && h.callId == id && h.method == method) return S_OK;
  // A connection the server closed to make room says so, on this call and
  // every later one; any other end is a server gone.
  const HRESULT closed = read ? ClosedReason(h, *reply) : !sent ? ClosedReasonWaiting(fd_) : 0;
  reply->clear();
  broken_ = true;
  brokenWith_ = closed != 0 ? closed : RPC_E_DISCONNECTED;
  shutdown(fd_, SHUT_RDWR);
  return closed != 0 ? closed : kComServerUnavailable;
}

namespace {

// ---- The proxy manager --------------------------------------------------------------
// The remote object's identity in this process: IUnknown, and one interface
// proxy per interface asked for.  The final Release closes the connection.
class ProxyManager final : public IUnknown {
 public:
  explicit ProxyManager(int fd) : channel_(fd) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    px::MutexLock hold(lock_);
    for (auto& e : proxies_) {
      if (IsEqualIID(e.iid, iid)) {
        IUnknown* itf = e.proxy->Interface();
        itf->AddRef();
        *ppv = itf;
        return S_OK;
      }
    }
    IPxProxyStubFactory* marshaller = detail::FindMarshaller(iid);
    if (!marshaller) return E_NOINTERFACE;
    std::vector<uint8_t> request(reinterpret_cast<const uint8_t*>(&iid),
                                 reinterpret_cast<const uint8_t*>(&iid) + sizeof iid);
    std::vector<uint8_t> reply;
    HRESULT hr = channel_.Call(kComMethodQueryInterface, request, &reply);
    uint32_t result = 0;
    uint16_t number = 0;
    wire::Reader r(reply.data(), reply.size());
    if (SUCCEEDED(hr) && !(r.U32(&result) && r.U16(&number) && r.AtEnd())) {
      channel_.Break();
      hr = kComServerUnavailable;
    }
    if (SUCCEEDED(hr)) hr = static_cast<HRESULT>(result);
    return FAILED(hr) ? (marshaller->Release(), hr) : AddProxyLocked(iid, marshaller, number, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // The interface of activation, number 0.
  HRESULT AddProxy(REFIID iid, IPxProxyStubFactory* marshaller, uint16_t number, void** ppv) {
    px::MutexLock hold(lock_);
    return AddProxyLocked(iid, marshaller, number, ppv);
  }
  ComChannel* channel() { return &channel_; }

 private:
  HRESULT AddProxyLocked(REFIID iid, IPxProxyStubFactory* marshaller, uint16_t number, void** ppv)
      REQUIRES(lock_) {
    ComProxyBase* proxy = nullptr;
    HRESULT hr = marshaller->CreateProxy(iid, this, &channel_, number, &proxy);
    if (FAILED(hr) || !proxy) {
      marshaller->Release();
      return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    proxies_.push_back({iid, proxy, marshaller});
    IUnknown* itf = proxy->Interface();
    itf->AddRef();
    *ppv = itf;
    return S_OK;
  }

  ~ProxyManager() {
    // The proxies' code lives in the marshallers' modules: proxies first.
    for (auto& e : proxies_) {
      delete e.proxy;
      e.marshaller->Release();
    }
  }
  struct Entry {
    IID iid;
    ComProxyBase* proxy;
    IPxProxyStubFactory* marshaller;
  };
  std::atomic<LONG> refs_{0};
  // The proxies by interface: QueryInterface may come from any thread.
  px::Mutex lock_;
  ComChannel channel_;
  std::vector<Entry> proxies_ GUARDED_BY(lock_);
};

// ---- Activation --------------------------------------------------------------------
int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Never waits in connect: a listener whose backlog is full (a member's
  // socket at the class's name that accepts nobody, or a flooded server)
  // answers EAGAIN at once, and the caller's poll tries again until its
  // deadline.  A blocking connect there waited for as long as the member
  // listened.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class Outcome { kAnswered, kNobody };

// How long a server has to answer an activation (platform clock): its
// factory makes one object, a matter of milliseconds; a peer that takes the
// request and never answers must not hold the client for good.
constexpr ULONGLONG kActivationAnswerMs = 30000;

// Sends the activation and reads its answer.  kNobody when the server
// closed without one (it is ending: its class was revoked).
Outcome Activate(int fd, REFCLSID clsid, REFIID iid, HRESULT* hr) {
  std::vector<uint8_t> request(2 * sizeof(IID));
  std::memcpy(request.data(), &clsid, sizeof clsid);
  std::memcpy(request.data() + sizeof clsid, &iid, sizeof iid);
  ComFrameHeader h{};
  std::vector<uint8_t> reply;
  // A server too busy to take the connection answers at accept and closes,
  // maybe before the request is sent: its answer is read all the same.
  detail::SendFrame(fd, kComMethodActivate, 0, 0, request);
  const ULONGLONG answerBy = GetTickCount64() + kActivationAnswerMs;
  if (!detail::ReadFrame(fd, &h, &reply, kComFrameCap, answerBy)) {
    if (GetTickCount64() < answerBy) return Outcome::kNobody;
    *hr = RPC_E_TIMEOUT;
    return Outcome::kAnswered;
  }
  uint32_t result = 0;
  wire::Reader r(reply.data(), reply.size());
  if (h.flags != kComFrameReply || !r.U32(&result) || !r.AtEnd()) {
    *hr = kComServerUnavailable;
    return Outcome::kAnswered;
  }
  *hr = static_cast<HRESULT>(result);
  return Outcome::kAnswered;
}

// The LocalServer32 command line split into arguments; nullopt for no key.
std::optional<std::vector<std::string>> ServerCommand(REFCLSID clsid) {
  std::wstring key = L"CLSID\\" + GuidToString(clsid) + L"\\LocalServer32";
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
  std::vector<wchar_t> buffer(4096);
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), type = 0;
  std::wstring line;
  if (RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ))
    line = buffer.data();
  RegCloseKey(h);
  std::vector<std::string> args;
  if (!line.empty())
    for (const auto& a : SplitCommandLine(line)) args.push_back(WideToUtf8(a));
  return args;
}

// Starts the server detached (its own session, not our child once started),
// answers a pidfd on it, or -1 when it could not be started.
int StartDetached(const std::vector<std::string>& command) {
  std::vector<std::string> argv_s = command;
  argv_s.push_back("-Embedding");
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // No input from its starter's terminal; its output still goes where the
  // starter's goes, so a server's complaints are seen.
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t middle = fork();
  if (middle < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    if (devnull >= 0) close(devnull);
    return -1;
  }
  if (middle == 0) {
    // Only calls safe after fork from here on.
    pid_t server = fork();
    if (server == 0) {
      setsid();
      if (devnull >= 0) dup2(devnull, 0);
      signal(SIGPIPE, SIG_DFL);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    int32_t pid = server;
    (void)!write(pipefd[1], &pid, sizeof pid);
    _exit(0);
  }
  close(pipefd[1]);
  if (devnull >= 0) close(devnull);
  int32_t pid = -1;
  ssize_t n;
  do {
    n = read(pipefd[0], &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof pid || pid <= 0) return -1;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

constexpr ULONGLONG kServerStartMs = 30000;
constexpr DWORD kServerPollMs = 5;

// The service that serves the class (its AppID's LocalService), if any.
std::optional<std::wstring> ServiceOfClass(REFCLSID clsid) {
  WCHAR value[256];
  DWORD size = sizeof value;
  std::wstring key = L"CLSID\\" + GuidToString(clsid);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"AppID", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  key = L"AppID\\" + std::wstring(value);
  size = sizeof value;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"LocalService", RRF_RT_REG_SZ, nullptr, value, &size) !=
          ERROR_SUCCESS ||
      value[0] == 0)
    return std::nullopt;
  return std::wstring(value);
}

}  // namespace

bool detail::WaitUntilServed(const std::function<bool()>& served, const std::function<bool()>& alive,
                             ULONGLONG deadline) {
  for (;;) {
    if (served()) return true;
    // Looked at after the class: a server that served and then ended at
    // once still counts for this try.
    if (!alive() || GetTickCount64() >= deadline) return served();
    Sleep(kServerPollMs);
  }
}

namespace {

// Whether the process listening at the other end of `fd` may serve the
// class: the live process of the service its AppID names, else a process of
// this user (a program started by activation runs as the user that started
// it).  The kernel's word on the listener (SO_PEERCRED), asked before a byte
// is sent: a member of the scanner group that put a socket of its own at the
// class's name learns nothing of the caller.  A caller in a process-id
// namespace of its own is given no id for a listener outside it; for it the
// service's account answers (the superuser, as the system account is, or
// the caller's own user).
bool IsClassServer(int fd, const std::optional<std::wstring>& service) {
  ucred who{};
  socklen_t size = sizeof who;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0) return false;
  if (!service) return who.uid == geteuid();
  if (who.pid > 0) return IsServiceProcess(*service, static_cast<DWORD>(who.pid));
  return who.uid == 0 || who.uid == geteuid();
}

// Connects to the class, starting its server when nobody listens: the
// service its AppID names, else its LocalServer32 program.  Answers the
// connected socket or a failure; CO_E_WRONG_SERVER_IDENTITY when another
// process holds the class's name and its server cannot take it back.
HRESULT ConnectOrStart(REFCLSID clsid, const std::string& path, int* out) {
  const std::optional<std::wstring> service = ServiceOfClass(clsid);
  bool impostor = false;
  // A connection kept only when the class's own server answers.
  auto served = [&] {
    *out = ConnectTo(path);
    if (*out < 0) return false;
    if (IsClassServer(*out, service)) return true;
    close(*out);
    *out = -1;
    impostor = true;
    return false;
  };
  if (served()) return S_OK;
  // A class served by a service: the service manager starts it (once for
  // concurrent activations) and we wait for its class socket.  A service
  // that starts takes its name back from a socket left there.
  if (service) {
    if (impostor && ServiceProcessAlive(*service)) return CO_E_WRONG_SERVER_IDENTITY;
    const HRESULT hr = ActivateLocalService(*service, served);
    return FAILED(hr) && impostor ? CO_E_WRONG_SERVER_IDENTITY : hr;
  }
  // Another user's socket at the name: a server of ours could not remove it.
  if (impostor) return CO_E_WRONG_SERVER_IDENTITY;
  std::optional<std::vector<std::string>> command = ServerCommand(clsid);
  if (!command) return REGDB_E_CLASSNOTREG;
  // Only a program named by its full path is started, and only one that
  // no user but the caller, the root's owner and the superuser could have
  // put there: a member must not get its program run by who activates.
  if (command->empty() || (*command)[0].empty() || (*command)[0][0] != '/') return CO_E_SERVER_EXEC_FAILURE;
  {
    std::error_code ec;
    const std::string real = std::filesystem::canonical((*command)[0], ec).string();
    if (ec) return CO_E_SERVER_EXEC_FAILURE;
    struct stat root {};
    const uid_t owner = ::stat(RootFolder().c_str(), &root) == 0 ? root.st_uid : ::geteuid();
    if (const std::string why = ReplaceableBy(real, owner); !why.empty()) {
      std::fprintf(stderr, "COM: the server of class %s is not started: %s\n",
                   WideToUtf8(GuidToString(clsid)).c_str(), why.c_str());
      return E_ACCESSDENIED;
    }
  }

  // One starter at a time per class: who waits here finds the server the
  // first one started.  The lock is this account's alone, and it is only
  // tried: an activation that finds it held still ends at its deadline.
  const ULONGLONG startBy = GetTickCount64() + kServerStartMs;
  int lock = detail::OpenClassLockFile(path + ".start");
  if (lock < 0) return errno == EACCES ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
  bool ours = false;
  while (!(ours = flock(lock, LOCK_EX | LOCK_NB) == 0)) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (served() || GetTickCount64() >= startBy) break;
    Sleep(kServerPollMs);
  }
  HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
  if (*out >= 0 || served()) {
    hr = S_OK;
  } else if (ours && !impostor) {
    int server = StartDetached(*command);
    if (server >= 0) {
      const auto alive = [server] {
        pollfd p{server, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
      };
      if (detail::WaitUntilServed(served, alive, startBy)) hr = S_OK;
      close(server);
    }
  }
  close(lock);
  return impostor && FAILED(hr) ? CO_E_WRONG_SERVER_IDENTITY : hr;
}

}  // namespace

namespace detail {

HRESULT CreateLocalInstance(REFCLSID clsid, REFIID riid, void** ppv) {
  *ppv = nullptr;
  IPxProxyStubFactory* marshaller = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown)) {
    marshaller = FindMarshaller(riid);
    if (!marshaller) return E_NOINTERFACE;
  }
  std::string path = ClassSocketPath(clsid);
  HRESULT hr = E_FAIL;
  // A server ending as we connect closes without an answer: start anew,
  // a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = -1;
    hr = ConnectOrStart(clsid, path, &fd);
    if (FAILED(hr)) break;
    HRESULT answer = E_FAIL;
    if (Activate(fd, clsid, riid, &answer) == Outcome::kNobody) {
      // A server that is ending, or one that refuses us: after a few
      // tries it is the refusal.
      close(fd);
      hr = E_ACCESSDENIED;
      continue;
    }
    if (FAILED(answer)) {
      close(fd);
      hr = answer;
      break;
    }
    auto* manager = new ProxyManager(fd);
    manager->AddRef();
    if (marshaller) {
      hr = manager->AddProxy(riid, marshaller, 0, ppv);
      marshaller = nullptr;
    } else {
      manager->AddRef();
      *ppv = static_cast<IUnknown*>(manager);
      hr = S_OK;
    }
    manager->Release();
    break;
  }
  if (marshaller) marshaller->Release();
  return hr;
}

}  // namespace detail
}  // namespace px
