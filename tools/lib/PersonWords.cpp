#include "PersonWords.h"

#include <grp.h>
#include <sys/stat.h>

#include <vector>

#include "platform/root.h"

namespace pxscan {

namespace {

// LLDERR_CANNOT_CONNECT, and the command set's "Device or Bus Reset
// Detected" that lldcore reports for a page the scanner no longer holds.
constexpr uint32_t kCannotConnect = 0x8000;
constexpr uint32_t kDeviceReset = 32;

std::string GroupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::string DriverErrorWords(uint32_t code) {
  switch (code) {
    case kCannotConnect:
      return kNotConnectedWords;
    case kDeviceReset:
      return "the scanner lost power or was reset during the page; take out the sheet it held and scan it again";
    default:
      return "";
  }
}

std::string JoinGroupWords(const std::filesystem::path& sharedFile) {
  // The file's group is the scanner group where the system has one, else
  // the group of the user who set the stack up: either way the one to join.
  struct stat st {};
  std::string group;
  if (stat(sharedFile.c_str(), &st) == 0 || stat(px::RootFolder().c_str(), &st) == 0) group = GroupName(st.st_gid);
  return "ask the administrator to add this user to the " +
         (group.empty() ? std::string("scanner group") : "group \"" + group + "\"") +
         ", then log in again";
}

std::string RegistryDeniedWords(const std::string& what, const std::string& detail) {
  return "access denied: this user may not read the registry, where " + what + " is installed (" + detail + "); " +
         JoinGroupWords(px::RootFolder() / "registry.db");
}

}  // namespace pxscan
