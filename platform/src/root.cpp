#include "platform/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace px {

std::filesystem::path RootFolder() {
  std::filesystem::path root;
  if (const char* env = std::getenv(kRootEnvVar); env && *env) {
    root = env;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    root = std::filesystem::path(xdg) / "px480n";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = std::filesystem::path(home) / ".local" / "share" / "px480n";
  } else {
    root = std::filesystem::path("/tmp") / ("px480n-" + std::to_string(getuid()));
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
