#include "platform/safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "access.h"

namespace px {

int OpenFixedFile(const std::filesystem::path& path, int flags, unsigned mode) {
  // Exclusive creation first, so that only a file this call made gets the
  // mode; then the existing file, never through a link.
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // A file the group may open carries the group the root's shared files
    // carry (the scanner group), not the creator's primary group: a member
    // holds the scanner group only as a supplementary group.
    if (mode & 070) {
      if (::fchown(fd, static_cast<uid_t>(-1), SharingGroup()) != 0) {
        // Not a member of that group: the user's own group keeps it.
      }
    }
    ::fchmod(fd, static_cast<mode_t>(mode));
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::open(path.c_str(), (flags & ~O_EXCL) | O_NOFOLLOW | O_CLOEXEC);
}

bool ShareWithScannerGroup(const std::filesystem::path& path, unsigned mode) {
  if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), SharingGroup(), AT_SYMLINK_NOFOLLOW) != 0) {
    // Not a member of that group: the user's own group keeps it.
  }
  return ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// A fresh private name for `final` beside it: ".<name>.XXXXXX", six random
// characters.
std::filesystem::path PrivateNameBeside(const std::filesystem::path& final) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 draw{std::random_device{}()};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kChars[draw() % (sizeof kChars - 1)];
  return final.parent_path() / ("." + final.filename().string() + "." + suffix);
}

// Gives the unnamed file `fd` a fresh private name beside `final`: linked
// in under a name that did not exist (a link planted there is never
// followed), to be renamed over `final` at once.  Empty with errno set on
// failure.
std::filesystem::path LinkBeside(int fd, const std::filesystem::path& final) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = PrivateNameBeside(final);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

// A file under a fresh private name ".<stem>.XXXXXX" in `folder`, locked
// (flock) before anything is written: a file nobody holds under such a
// name is a dead writer's.  A sweep may take a name between its creation
// and its lock; such a name is given up for another.  -1 with errno set.
int CreateHeldFile(const std::filesystem::path& folder, const std::string& stem, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string pattern = (folder / ("." + stem + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink != 0) {
      *name = pattern;
      return fd;
    }
    // Taken by a sweep (which removes the name itself).
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::FILE* CreateFileBeside(const std::filesystem::path& folder, const std::string& stem,
                            std::filesystem::path* name) {
  // Where the file system allows it (and /proc can name it later), the file
  // has no name until it is whole, so a writer killed in the middle leaves
  // nothing in the folder.  Its lock holds the private name it may take at
  // the commit (LinkBeside) for as long as this process lives.
  int fd = -1;
  if (::access("/proc/self/fd", X_OK) == 0) fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr || ::flock(fd, LOCK_EX) != 0) {
      const int e = errno;
      if (file != nullptr) std::fclose(file);
      else ::close(fd);
      errno = e;
      return nullptr;
    }
    name->clear();
    return file;
  }
  std::string pattern;
  fd = CreateHeldFile(folder, stem, &pattern);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int e = errno;
    ::unlink(pattern.c_str());
    ::close(fd);
    errno = e;
    return nullptr;
  }
  *name = pattern;
  return file;
}

std::filesystem::path CloseFileBeside(std::FILE* file, const std::filesystem::path& name,
                                      const std::filesystem::path& final, unsigned mode, int* held) {
  int e = 0;
  if (held != nullptr) *held = -1;
  if (std::fflush(file) != 0 || std::ferror(file)) e = errno ? errno : EIO;
  if (!e && ::fchmod(::fileno(file), static_cast<mode_t>(mode)) != 0) e = errno;
  // An unnamed file gets its private name only now, whole.
  std::filesystem::path named = name;
  if (!e && named.empty() && (named = LinkBeside(::fileno(file), final)).empty()) e = errno ? errno : EIO;
  // The lock goes on with the caller until it has named the file: a sweep
  // never finds the private name unheld while this writer lives.
  if (!e && held != nullptr && (*held = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0)) < 0) e = errno;
  if (std::fclose(file) != 0 && !e) e = errno;
  if (e) {
    if (held != nullptr && *held >= 0) ::close(*held);
    if (held != nullptr) *held = -1;
    if (!named.empty()) ::unlink(named.c_str());
    errno = e;
    return {};
  }
  return named;
}

bool CommitFileBeside(std::FILE* file, const std::filesystem::path& name,
                      const std::filesystem::path& final, unsigned mode) {
  int e = 0;
  if (std::fflush(file) != 0 || std::ferror(file)) e = errno ? errno : EIO;
  if (!e && ::fchmod(::fileno(file), static_cast<mode_t>(mode)) != 0) e = errno;
  std::filesystem::path named = name;
  if (!e && named.empty()) {
    // An unnamed file whose final name is free takes it at once, whole:
    // there is no moment at which it has another name.
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (std::fclose(file) != 0) e = errno;
      if (e) ::unlink(final.c_str());
      errno = e;
      return e == 0;
    }
    // A name to replace (a link planted there is replaced, never written
    // through): the file gets a private name beside it first, held by its
    // lock until the rename.
    if (errno != EEXIST || (named = LinkBeside(::fileno(file), final)).empty()) e = errno ? errno : EIO;
  }
  // The private name goes before the file's lock does: a sweep never
  // finds it unheld while this writer lives.
  if (!e && ::rename(named.c_str(), final.c_str()) != 0) e = errno;
  if (e && !named.empty()) ::unlink(named.c_str());
  if (std::fclose(file) != 0 && !e) {
    // Unflushed bytes failed at the close: the file under its final name
    // is not whole.
    e = errno;
    ::unlink(final.c_str());
  }
  if (e) {
    errno = e;
    return false;
  }
  return true;
}

size_t RemoveAbandonedFilesBeside(const std::filesystem::path& folder,
                                  const std::function<bool(const std::string& stem)>& ours) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const int listed = ::dup(dir);
  DIR* list = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (list == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(dir);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(list)) {
    // ".<stem>.XXXXXX"
    const std::string name = entry->d_name;
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') continue;
    if (ours(name.substr(1, name.size() - 8))) names.push_back(name);
  }
  ::closedir(list);
  size_t removed = 0;
  for (const std::string& name : names) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, now {};
    // Only this user's own plain files, and only those no writer holds.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == held.st_dev && now.st_ino == held.st_ino && ::unlinkat(dir, name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::close(dir);
  return removed;
}

namespace {

bool WriteReplacing(const std::filesystem::path& final, const void* data, size_t size, unsigned mode, bool shared) {
  std::filesystem::path name;
  std::FILE* file = CreateFileBeside(final.parent_path(), final.filename().string(), &name);
  if (file == nullptr) return false;
  if (shared && ::fchown(::fileno(file), static_cast<uid_t>(-1), SharingGroup()) != 0) {
    // Not a member of that group: the user's own group keeps it.
  }
  if (size != 0 && std::fwrite(data, 1, size, file) != size) {
    const int e = errno ? errno : EIO;
    std::fclose(file);
    if (!name.empty()) ::unlink(name.c_str());
    errno = e;
    return false;
  }
  return CommitFileBeside(file, name, final, mode);
}

}  // namespace

bool WriteFileReplacing(const std::filesystem::path& final, const void* data, size_t size, unsigned mode) {
  return WriteReplacing(final, data, size, mode, false);
}

bool WriteSharedFileReplacing(const std::filesystem::path& final, const void* data, size_t size, unsigned mode) {
  return WriteReplacing(final, data, size, mode, true);
}

unsigned ModeUnderUmask(unsigned mode) {
  unsigned mask = 022;  // where the kernel does not say (before Linux 4.7)
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = value;
        break;
      }
    }
    std::fclose(status);
  }
  return mode & ~mask & 07777;
}

FolderAccess CheckFolder(const std::filesystem::path& folder, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0) return FolderAccess::kMissing;
  if (S_ISLNK(st.st_mode)) return FolderAccess::kNotOwned;
  if (!S_ISDIR(st.st_mode)) return FolderAccess::kMissing;
  if (st.st_mode & S_IWOTH) return FolderAccess::kOthersCanWrite;
  if (st.st_uid != ::geteuid()) return FolderAccess::kNotOwned;
  return FolderAccess::kPrivate;
}

}  // namespace px
