// The records of the service database that the manager and the service
// program share (see service_internal.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "access.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "service_internal.h"

namespace px::svc {
namespace {

const char* const kFolderFiles[] = {"status", "start.lock", "run.lock", "control.sock"};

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

std::string ServiceFolder(const std::wstring& name, bool create) {
  std::filesystem::path dir = RootFolder() / "services";
  std::string path = (dir / EscapeObjectName(FoldCase(name))).string();
  if (!create) return path;
  // chmod after mkdir: the umask may have taken the group's bits.
  if (::mkdir(dir.c_str(), 0770) == 0) {
    ::chmod(dir.c_str(), 0770);
  } else if (errno != EEXIST) {
    return {};
  }
  if (::mkdir(path.c_str(), 0770) == 0) {
    ::chmod(path.c_str(), 0770);
  } else if (errno != EEXIST) {
    return {};
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return path;
}

int OpenServiceFile(const std::string& folder, const char* file) {
  if (folder.empty()) return -1;
  // Neither the folder nor the file is followed when it is a link.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  int fd = openat(dir, file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kObjectMode);
  int e = errno;
  ::close(dir);
  errno = e;
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  if (st.st_size == 0 && st.st_uid == geteuid()) ApplyStandardAccess(fd);
  if (fstat(fd, &st) != 0 || !MayUseFile(st)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

bool ReadStatus(const std::string& folder, StatusRecord* out) {
  Fd fd(OpenServiceFile(folder, "status"));
  if (!fd.Lock(LOCK_SH)) return false;
  StatusRecord r{};
  if (pread(fd.get(), &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) || r.magic != kRecordMagic) return false;
  *out = r;
  return true;
}

bool UpdateStatus(const std::string& folder, const std::function<void(StatusRecord&)>& change) {
  Fd fd(OpenServiceFile(folder, "status"));
  if (!fd.Lock(LOCK_EX)) return false;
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

bool ServiceAlive(const std::string& folder) {
  // A starter holds start.lock exclusively from before the spawn until the
  // child holds run.lock, so a probe under the shared lock never mistakes a
  // starting service for a dead one, nor makes a starter's try fail.
  Fd start(OpenServiceFile(folder, "start.lock"));
  if (!start.Lock(LOCK_SH)) return false;
  Fd run(OpenServiceFile(folder, "run.lock"));
  if (run.get() < 0) return false;
  if (flock(run.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

StatusRecord EffectiveStatus(const std::string& folder) {
  StatusRecord r{};
  if (!ReadStatus(folder, &r)) {
    r.magic = kRecordMagic;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = SERVICE_STOPPED;
    return r;
  }
  if (r.status.dwCurrentState != SERVICE_STOPPED && !ServiceAlive(folder)) {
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
