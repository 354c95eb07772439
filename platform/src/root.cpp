#include "platform/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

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
    std::filesystem::create_directories(root, ec);
    ::chmod(root.c_str(), 0770);
  }
  return root;
}

std::filesystem::path RootSubfolder(const std::filesystem::path& relative) {
  std::filesystem::path dir = RootFolder() / relative;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace px
