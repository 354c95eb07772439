#include "platform/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::FILE* CreateFileBeside(const std::filesystem::path& folder, const std::string& stem,
                            std::filesystem::path* name) {
  std::string pattern = (folder / ("." + stem + ".XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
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

bool CommitFileBeside(std::FILE* file, const std::filesystem::path& name,
                      const std::filesystem::path& final, unsigned mode) {
  int e = 0;
  if (std::fflush(file) != 0 || std::ferror(file)) e = errno ? errno : EIO;
  if (!e && ::fchmod(::fileno(file), static_cast<mode_t>(mode)) != 0) e = errno;
  if (std::fclose(file) != 0 && !e) e = errno;
  if (!e && ::rename(name.c_str(), final.c_str()) != 0) e = errno;
  if (e) {
    ::unlink(name.c_str());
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
    ::unlink(name.c_str());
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
