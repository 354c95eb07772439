#include "platform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "access.h"
#include "platform/safefile.h"

namespace px {

// Without a home, the root is a fixed name in /tmp, which any user can make
// first and fill with links, sockets and a scanner of their own.
std::filesystem::path RootWithoutHome(const std::filesystem::path& fixed) {
  if (::mkdir(fixed.c_str(), 0700) == 0) return fixed;
  struct stat st {};
  if (CheckFolder(fixed) == FolderAccess::kPrivate && ::lstat(fixed.c_str(), &st) == 0 &&
      !(st.st_mode & (S_IWGRP | S_IWOTH))) {
    return fixed;
  }
  static std::mutex lock;
  static std::map<std::filesystem::path, std::filesystem::path> replacements;
  std::lock_guard<std::mutex> guard(lock);
  std::filesystem::path& replacement = replacements[fixed];
  if (replacement.empty()) {
    std::string pattern = fixed.string() + "-XXXXXX";
    // Nothing usable: a name that cannot be created, so nothing is written.
    replacement = ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern)
                                                       : std::filesystem::path("/nonexistent/px480n");
    std::fprintf(stderr,
                 "px480n: %s is not the user's own private folder; using %s instead "
                 "(set PX480N_ROOT to share a root between processes)\n",
                 fixed.c_str(), replacement.c_str());
  }
  return replacement;
}

namespace {

// What members write in, made by the root's owner (members may not add a
// name to the root) so that none is refused: sticky, with the group.
void MakeMembersFolders() {
  for (const char* shared : {"kernel/global", "com", "Users", "log"}) SharedRootSubfolder(shared);
}

}  // namespace

std::filesystem::path RootFolder() {
  std::filesystem::path root;
  if (const char* env = std::getenv(kRootEnvVar); env && *env) {
    root = env;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    root = std::filesystem::path(xdg) / "px480n";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = std::filesystem::path(home) / ".local" / "share" / "px480n";
  } else {
    return RootWithoutHome(std::filesystem::path("/tmp") / ("px480n-" + std::to_string(getuid())));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    std::filesystem::create_directories(root.parent_path(), ec);
    // Read by the group the shared files carry, written by its owner alone.
    if (::mkdir(root.c_str(), 0700) == 0) {
      const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        ApplyStandardAccess(fd, kRootMode);
        ::close(fd);
      }
      MakeMembersFolders();
    }
  }
  return root;
}

std::filesystem::path RootSubfolder(const std::filesystem::path& relative) {
  std::filesystem::path dir = RootFolder();
  // Each missing folder made 0755 at most (the umask may narrow it): no
  // folder of the root that holds programs or records is made writable by
  // the group, whatever the umask of the process that made it first.
  for (const auto& part : relative) {
    dir /= part;
    ::mkdir(dir.c_str(), 0755);
  }
  return dir;
}

namespace {

// Who may place files in a folder of the root that members only read.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Takes the group's and others' write from `name` in `dir` and everything
// below it that this user owns (sockets excepted: members connect to
// them); `*why` gets the first thing that cannot be made safe.
void NarrowTree(int dir, const char* name, const std::filesystem::path& path, int depth, std::string* why) {
  if (!why->empty()) return;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!TrustedOwner(st.st_uid)) {
    *why = path.string() + " belongs to user " + std::to_string(st.st_uid) +
           ", not to the root's owner: only the root's owner may place files there; remove it";
    return;
  }
  if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (st.st_uid != ::geteuid() ||
        ::fchmodat(dir, name, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH), 0) != 0) {
      *why = path.string() + " may be written by others and cannot be narrowed";
      return;
    }
  }
  if (!S_ISDIR(st.st_mode) || depth > 16) return;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* list = ::fdopendir(fd);
  if (list == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(list)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    NarrowTree(::dirfd(list), entry->d_name, path / entry->d_name, depth + 1, why);
  }
  ::closedir(list);
}

}  // namespace

std::string PrepareRoot() {
  const std::filesystem::path root = RootFolder();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return root.string() + " is no folder of its own (a link, or missing)";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    // Another user's root: its owner prepares it.
    ::close(fd);
    return {};
  }
  std::string why;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ApplyStandardAccess(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH | S_ISVTX));
  }
  for (const char* trusted : kTrustedFolders) NarrowTree(fd, trusted, root / trusted, 0, &why);
  ::close(fd);
  MakeMembersFolders();
  return why;
}

}  // namespace px
