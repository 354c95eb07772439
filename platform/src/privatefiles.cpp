// The per-user private folder, private files and creation times
// (platform/privatefiles.h).
#include "platform/privatefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "access.h"
#include "errno_win32.h"
#include "file_object.h"
#include "platform/fileio.h"
#include "platform/root.h"

namespace px {

namespace {

constexpr const char* kCreatedAttr = "user.px480n.created";
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ull;

uint64_t ToFileTimeValue(const struct statx_timestamp& ts) {
  return uint64_t(ts.tv_sec) * 10000000ull + ts.tv_nsec / 100 + kEpochDelta;
}

uint64_t NowFileTimeValue() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + kEpochDelta;
}

bool WriteCreated(int fd, uint64_t value) {
  std::string text = std::to_string(value);
  return ::fsetxattr(fd, kCreatedAttr, text.data(), text.size(), 0) == 0;
}

// A folder of the caller's only: no link, a folder, owned by the caller.
bool EnsurePrivateFolder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace

namespace {

// A folder of this user's own (not a link, not made by anyone else).
bool OwnFolder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The users' folder is shared: a member may take the name "<uid>" of a user
// who has not come yet (a folder, a link, a FIFO).  That user's folder is
// then "<uid>.<random>", made by the user: only the user can own a folder,
// so the first such folder (by name) of the user's own is the user's, with
// no record anyone else could write.  Empty when there is none.
std::filesystem::path OwnFolderBeside(const std::filesystem::path& users, const std::string& uid) {
  std::string first;
  if (DIR* list = ::opendir(users.c_str())) {
    while (const dirent* entry = ::readdir(list)) {
      const std::string name = entry->d_name;
      if (name.size() <= uid.size() + 1 || name.compare(0, uid.size() + 1, uid + ".") != 0) continue;
      if ((first.empty() || name < first) && OwnFolder(users / name)) first = name;
    }
    ::closedir(list);
  }
  return first.empty() ? std::filesystem::path() : users / first;
}

// Told once a process: what took the user's name, and where its folder is.
void SayNameTaken(const std::filesystem::path& taken, const std::filesystem::path& instead) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  struct stat st {};
  std::string what = "missing";
  if (::lstat(taken.c_str(), &st) == 0) {
    what = S_ISLNK(st.st_mode)  ? "a link"
           : S_ISDIR(st.st_mode) ? "a folder of user " + std::to_string(st.st_uid)
                                 : "a file of user " + std::to_string(st.st_uid);
  }
  std::fprintf(stderr, "px480n: %s, the name of your private folder, is %s; your folder is %s\n", taken.c_str(),
               what.c_str(), instead.c_str());
}

}  // namespace

std::filesystem::path UserPrivateFolderName() {
  const std::filesystem::path users = RootFolder() / "Users";
  const std::string uid = std::to_string(::geteuid());
  const std::filesystem::path dir = users / uid;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) return dir;
  const std::filesystem::path instead = OwnFolderBeside(users, uid);
  return instead.empty() ? dir : instead;
}

std::filesystem::path UserPrivateFolder() {
  // The parent is shared by the root's users, who each make their own
  // folder in it: sticky, with the scanner group (SharedRootSubfolder),
  // and made by the root's owner (or the superuser), never by a member.
  const std::filesystem::path users = SharedRootSubfolder("Users");
  struct stat st;
  struct stat root {};
  if (::lstat(users.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::stat(RootFolder().c_str(), &root) != 0 ||
      (st.st_uid != 0 && st.st_uid != root.st_uid)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  const std::string uid = std::to_string(::geteuid());
  const std::filesystem::path dir = users / uid;
  if (::mkdir(dir.c_str(), 0700) == 0 || OwnFolder(dir)) {
    if (!EnsurePrivateFolder(dir)) return {};
    return dir;
  }
  std::filesystem::path instead = OwnFolderBeside(users, uid);
  if (instead.empty()) {
    std::string pattern = (users / (uid + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      SetLastError(ErrorFromErrno(errno));
      return {};
    }
    // Two first uses at once each made one: both take the first.
    instead = OwnFolderBeside(users, uid);
  }
  SayNameTaken(dir, instead);
  if (instead.empty() || !EnsurePrivateFolder(instead)) return {};
  return instead;
}

HANDLE CreatePrivateFileW(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool rd = desiredAccess & (GENERIC_READ | GENERIC_ALL);
  bool wr = desiredAccess & (GENERIC_WRITE | GENERIC_ALL);
  flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  int create = 0;
  switch (creationDisposition) {
    case CREATE_NEW: create = O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: create = O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: create = O_CREAT; break;
    case TRUNCATE_EXISTING: create = O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  std::string path = FileNameToPath(name);
  bool created = false;
  int fd = -1;
  if (create & O_CREAT) {
    // First try to make it, so that we know whether it is ours to stamp.
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | (create & O_TRUNC), 0600);
    if (fd >= 0) created = true;
    else if (errno != EEXIST || (create & O_EXCL)) {
      SetLastError(ErrorFromErrno(errno, ERROR_FILE_EXISTS));
      return INVALID_HANDLE_VALUE;
    }
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  if (!created && (create & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
    SetLastError(ErrorFromErrno(errno));
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (created) WriteCreated(fd, NowFileTimeValue());
  SetLastError(!created && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return InsertHandle(MakePlainFile(fd));
}

HANDLE CreatePrivateScratchFile() {
  std::filesystem::path dir = UserPrivateFolder();
  if (dir.empty()) return INVALID_HANDLE_VALUE;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = (dir / "pxpipeXXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  ::fchmod(fd, 0600);
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(MakePlainFile(fd));
}

BOOL GetFileCreationTime(LPCWSTR name, FILETIME* creation) {
  std::string path = FileNameToPath(name);
  uint64_t value = 0;
  char text[32] = {};
  ssize_t n = ::lgetxattr(path.c_str(), kCreatedAttr, text, sizeof text - 1);
  if (n > 0) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    if (end == text) value = 0;
  }
  if (!value) {
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    value = ToFileTimeValue((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
  }
  creation->dwLowDateTime = DWORD(value);
  creation->dwHighDateTime = DWORD(value >> 32);
  return TRUE;
}

BOOL SetFileCreationTime(LPCWSTR name, const FILETIME* creation) {
  std::string path = FileNameToPath(name);
  uint64_t value = (uint64_t(creation->dwHighDateTime) << 32) | creation->dwLowDateTime;
  std::string text = std::to_string(value);
  if (::lsetxattr(path.c_str(), kCreatedAttr, text.data(), text.size(), 0) != 0) {
    SetLastError(errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

ProcessorInfo GetProcessorInfo() {
  ProcessorInfo info;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  auto value = [](const std::string& l) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) return std::string();
    size_t start = l.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : l.substr(start);
  };
  auto key = [](const std::string& l, const char* k) {
    size_t n = std::char_traits<char>::length(k);
    return l.compare(0, n, k) == 0 && (l.size() == n || l[n] == ' ' || l[n] == '\t' || l[n] == ':');
  };
  while (std::getline(in, line)) {
    if (line.empty()) break;  // the first processor is enough
    if (key(line, "model name")) info.brand = value(line);
    else if (key(line, "cpu family")) info.family = std::atoi(value(line).c_str());
    else if (key(line, "model")) info.model = std::atoi(value(line).c_str());
    else if (key(line, "stepping")) info.stepping = std::atoi(value(line).c_str());
    else if (key(line, "cpu MHz")) info.mhz = std::atof(value(line).c_str());
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < 4; ++i) info.affinityCount += CPU_ISSET(i, &set) ? 1 : 0;
  return info;
}

}  // namespace px
