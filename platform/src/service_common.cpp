// The records of the service database that the manager and the service
// program share (see service_internal.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "access.h"
#include "platform/clock.h"
#include "platform/usbbus.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "service_internal.h"

namespace px::svc {
namespace {

const char* const kFolderFiles[] = {"status",       "status.lock",     "start.lock",     "run.lock",
                                    "control.sock", "supervisor.lock", "supervisor.sock"};
// The records are written by the root's owner alone (whatever its primary
// group) and read by the group the root's shared files carry.
constexpr mode_t kRecordsFolderMode = 0750;
constexpr mode_t kRecordMode = 0640;

// An open descriptor that is closed at the end of its scope; closing drops
// any flock taken through it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool Lock(int op) {
    while (fd_ >= 0 && flock(fd_, op) != 0) {
      if (errno != EINTR) return false;
    }
    return fd_ >= 0;
  }

 private:
  int fd_;
};

}  // namespace

bool WritesRecords() {
  struct stat root {};
  return ::stat(RootFolder().c_str(), &root) == 0 && root.st_uid == ::geteuid();
}

namespace {

// A records folder as the owner keeps it: its own, not a link, written by
// the owner alone, read by the group.  False for anything else.
bool OwnRecordsFolder(const std::string& path, bool made) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  if (own && (made || (st.st_mode & 07777) != kRecordsFolderMode)) ApplyStandardAccess(fd, kRecordsFolderMode);
  ::close(fd);
  return own;
}

// The mode of a record file: the status is read by the group, the locks
// are the owner's alone (a member holding one would keep the service from
// starting).
mode_t RecordMode(const char* file) { return std::strcmp(file, "status") == 0 ? kRecordMode : 0600; }

}  // namespace

std::string ServiceFolder(const std::wstring& name, bool create) {
  std::filesystem::path dir = RootFolder() / "services";
  std::string path = (dir / EscapeObjectName(FoldCase(name))).string();
  if (!create) return path;
  // Only the root's owner makes or changes records.
  if (!WritesRecords()) return {};
  const bool madeDir = ::mkdir(dir.c_str(), 0700) == 0;
  if (!madeDir && errno != EEXIST) return {};
  if (!OwnRecordsFolder(dir.string(), madeDir)) return {};
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return {};
  if (!OwnRecordsFolder(path, made)) return {};
  return path;
}

int OpenServiceFile(const std::string& folder, const char* file) {
  if (folder.empty()) return -1;
  // Neither the folder nor the file is followed when it is a link.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  const mode_t mode = RecordMode(file);
  int fd = openat(dir, file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(dir);
  errno = e;
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  // Made now, or left by an installation that let the group write it.
  if (st.st_size == 0 || (st.st_mode & 07777) != mode) ApplyStandardAccess(fd, mode);
  return fd;
}

namespace {

// A member's look at the record: read without a lock (a lock a member
// could hold would hold up the service's own reports), twice the same.
bool ReadStatusAsMember(const std::string& folder, StatusRecord* out) {
  const int fd = ::open((folder + "/status").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  struct stat dir {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::stat(folder.c_str(), &dir) == 0 &&
            st.st_uid == dir.st_uid;
  StatusRecord a{}, b{};
  for (int attempt = 0; ok && attempt < 100; ++attempt) {
    ok = pread(fd, &a, sizeof a, 0) == static_cast<ssize_t>(sizeof a) &&
         pread(fd, &b, sizeof b, 0) == static_cast<ssize_t>(sizeof b) && a.magic == kRecordMagic;
    if (ok && std::memcmp(&a, &b, sizeof a) == 0) break;
    if (attempt == 99) ok = false;
  }
  ::close(fd);
  if (ok) *out = a;
  return ok;
}

}  // namespace

// The record is read and written under status.lock, which only the owner
// opens: a member may read the record, and so lock it, but a lock on it
// holds up no writer, since none takes one.
bool ReadStatus(const std::string& folder, StatusRecord* out) {
  if (!WritesRecords()) return ReadStatusAsMember(folder, out);
  Fd lock(OpenServiceFile(folder, "status.lock"));
  if (!lock.Lock(LOCK_SH)) return false;
  Fd fd(OpenServiceFile(folder, "status"));
  StatusRecord r{};
  if (fd.get() < 0 || pread(fd.get(), &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) || r.magic != kRecordMagic)
    return false;
  *out = r;
  return true;
}

bool UpdateStatus(const std::string& folder, const std::function<void(StatusRecord&)>& change) {
  Fd lock(OpenServiceFile(folder, "status.lock"));
  if (!lock.Lock(LOCK_EX)) return false;
  Fd fd(OpenServiceFile(folder, "status"));
  if (fd.get() < 0) return false;
  StatusRecord r{};
  if (pread(fd.get(), &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) || r.magic != kRecordMagic) {
    r = StatusRecord{};
    r.magic = kRecordMagic;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = SERVICE_STOPPED;
  }
  change(r);
  r.magic = kRecordMagic;
  return pwrite(fd.get(), &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
}

namespace {

// Whether a process holds the service's run lock; the caller holds the
// start lock shared.
bool RunLockHeld(const std::string& folder) {
  Fd run(OpenServiceFile(folder, "run.lock"));
  if (run.get() < 0) return false;
  if (flock(run.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

}  // namespace

bool ServiceAlive(const std::string& folder) {
  if (!WritesRecords()) {
    // A member takes no lock: the process the record names, still the one
    // that started then, is the service.
    StatusRecord r{};
    uint64_t started = 0;
    bool running = false;
    return ReadStatusAsMember(folder, &r) && r.status.dwCurrentState != SERVICE_STOPPED &&
           ProcessStart(r.pid, &started, &running) && running && started == r.startTime;
  }
  // A starter holds start.lock exclusively from before the spawn until the
  // child holds run.lock, so a probe under the shared lock never mistakes a
  // starting service for a dead one, nor makes a starter's try fail.
  Fd start(OpenServiceFile(folder, "start.lock"));
  if (!start.Lock(LOCK_SH)) return false;
  return RunLockHeld(folder);
}

StatusRecord EffectiveStatus(const std::string& folder) {
  StatusRecord r{};
  // The owner reads the record and probes the run lock under one hold of
  // the start lock: a start in between (a restart) never pairs the old
  // process's record with the new process's lock.
  Fd start(WritesRecords() ? OpenServiceFile(folder, "start.lock") : -1);
  const bool underStartLock = start.get() >= 0 && start.Lock(LOCK_SH);
  if (!ReadStatus(folder, &r)) {
    r.magic = kRecordMagic;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = SERVICE_STOPPED;
    return r;
  }
  if (r.status.dwCurrentState != SERVICE_STOPPED && !(underStartLock ? RunLockHeld(folder) : ServiceAlive(folder))) {
    r.status.dwCurrentState = SERVICE_STOPPED;
    r.status.dwControlsAccepted = 0;
    r.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    r.status.dwServiceSpecificExitCode = 0;
    r.status.dwCheckPoint = 0;
    r.status.dwWaitHint = 0;
  }
  if (r.status.dwCurrentState == SERVICE_STOPPED) r.pid = 0;
  return r;
}

bool ProcessStart(uint32_t pid, uint64_t* startTime, bool* running) {
  if (pid == 0) return false;
  // Read with plain calls: the process may end while we read, and its file
  // then answers ESRCH, which a stream buffer would throw.
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // After the command's closing parenthesis: state (field 3) ... start time
  // (field 22).
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3 && running) *running = field != "Z" && field != "X" && field != "x";
    if (i == 22) {
      *startTime = std::strtoull(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

bool FinishDeletion(const std::wstring& name) {
  std::wstring key = std::wstring(kServicesKey) + L"\\" + name;
  DWORD flag = 0, size = sizeof flag;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DeleteFlag", RRF_RT_REG_DWORD, nullptr, &flag, &size) !=
          ERROR_SUCCESS ||
      flag == 0) {
    return false;
  }
  // A service that never ran has no folder yet: made here for its locks,
  // and removed with them below.
  std::string folder = ServiceFolder(name, true);
  Fd start(OpenServiceFile(folder, "start.lock"));
  if (!start.Lock(LOCK_EX)) return false;
  Fd run(OpenServiceFile(folder, "run.lock"));
  if (run.get() < 0 || flock(run.get(), LOCK_EX | LOCK_NB) != 0) return false;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  for (const char* f : kFolderFiles) ::unlink((folder + "/" + f).c_str());
  ::rmdir(folder.c_str());
  return true;
}

int ListenOnServiceSocket(const std::string& folder, const char* file) {
  const std::string path = folder + "/" + file;
  sockaddr_un addr;
  if (!usbbus::SocketAddress(path, &addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  if (ScannerGroup() != static_cast<gid_t>(-1) && lchown(path.c_str(), static_cast<uid_t>(-1), ScannerGroup()) != 0) {
    // Not of the scanner group: the user's own group keeps it.
  }
  if (fchmodat(AT_FDCWD, path.c_str(), kObjectMode, AT_SYMLINK_NOFOLLOW) != 0 || listen(fd, 64) != 0) {
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

size_t RoomFor(const std::vector<HeldRequest>& held, uid_t user) {
  std::map<uid_t, size_t> count;
  for (const HeldRequest& h : held) ++count[h.user];
  uid_t from = user;
  if (count[user] < kRequestsPerUser) {
    if (held.size() < kRequestsInAll) return held.size();
    for (const auto& [u, n] : count)
      if (n > count[from]) from = u;
    if (count[from] < count[user] + 2) return kNoRoom;
  }
  size_t oldest = kNoRoom;
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i].user == from && held[i].owing && (oldest == kNoRoom || held[i].order < held[oldest].order)) oldest = i;
  return oldest;
}

int AcceptBounded(int listenFd, const Acceptor& acceptor) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return errno;
      return 0;
    }
    PeerIdentity who;
    if (!PeerAllowed(fd, &who)) {
      acceptor.refuse(fd, who, ERROR_ACCESS_DENIED);
    } else if (!acceptor.makeRoom(who.uid)) {
      acceptor.refuse(fd, who, ERROR_BUSY);
    } else {
      acceptor.take(fd, who);
    }
  }
  return 0;
}

long long RealClockMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool AskSupervisor(const std::string& folder, uint32_t request, DWORD* answer) {
  if (folder.empty()) return false;
  Fd sock(usbbus::ConnectSocket(std::filesystem::path(folder) / "supervisor.sock"));
  if (sock.get() < 0) return false;
  // Only the records' owner supervises: a socket anyone else left there
  // is never asked.
  ucred cred{};
  socklen_t len = sizeof cred;
  struct stat dir {};
  if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || ::stat(folder.c_str(), &dir) != 0 ||
      cred.uid != dir.st_uid) {
    return false;
  }
  const SupervisorMessage ask{kSupervisorMagic, request};
  if (!usbbus::SendAll(sock.get(), &ask, sizeof ask)) return false;
  pollfd p{sock.get(), POLLIN, 0};
  const long long ns = ScaledToRealNs(30000);
  const int ms = static_cast<int>(std::min<long long>(ns / 1000000 + 1, 0x7FFFFFFF));
  int n;
  while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  SupervisorMessage reply{};
  if (n <= 0 || !usbbus::RecvAll(sock.get(), &reply, sizeof reply) || reply.magic != kSupervisorMagic) return false;
  *answer = reply.value;
  return true;
}

bool MemberMaySend(DWORD control) {
  return control == SERVICE_CONTROL_INTERROGATE || (control >= 128 && control <= 255);
}

DWORD AcceptBitFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
      return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT:
      return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE:
      return SERVICE_ACCEPT_SESSIONCHANGE;
    default:
      return 0;  // interrogate, device events, user-defined controls
  }
}

}  // namespace px::svc
