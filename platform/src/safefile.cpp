#include "platform/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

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

}  // namespace

std::FILE* CreateFileBeside(const std::filesystem::path& folder, const std::string& stem,
                            std::filesystem::path* name) {
  // Where the file system allows it (and /proc can name it later), the file
  // has no name until it is whole, so a writer killed in the middle leaves
  // nothing in the folder.
  int fd = -1;
  if (::access("/proc/self/fd", X_OK) == 0) fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return nullptr;
    }
    name->clear();
    return file;
  }
  std::string pattern = (folder / ("." + stem + ".XXXXXX")).string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int e = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    errno = e;
    return nullptr;
  }
  *name = pattern;
  return file;
}

std::filesystem::path CloseFileBeside(std::FILE* file, const std::filesystem::path& name,
                                      const std::filesystem::path& final, unsigned mode) {
  int e = 0;
  if (std::fflush(file) != 0 || std::ferror(file)) e = errno ? errno : EIO;
  if (!e && ::fchmod(::fileno(file), static_cast<mode_t>(mode)) != 0) e = errno;
  // An unnamed file gets its private name only now, whole.
  std::filesystem::path named = name;
  if (!e && named.empty() && (named = LinkBeside(::fileno(file), final)).empty()) e = errno ? errno : EIO;
  if (std::fclose(file) != 0 && !e) e = errno;
  if (e) {
    if (!named.empty()) ::unlink(named.c_str());
    errno = e;
    return {};
  }
  return named;
}

bool CommitFileBeside(std::FILE* file, const std::filesystem::path& name,
                      const std::filesystem::path& final, unsigned mode) {
  const std::filesystem::path named = CloseFileBeside(file, name, final, mode);
  if (named.empty()) return false;
  if (::rename(named.c_str(), final.c_str()) != 0) {
    const int e = errno;
    ::unlink(named.c_str());
    errno = e;
    return false;
  }
  return true;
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
