#include "PersonWords.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>

#include <vector>

#include "platform/root.h"
#include "platform/sync.h"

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

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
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

std::string DeniedFileWords(const std::filesystem::path& file) {
  struct stat st {}, folder {};
  if (stat(file.c_str(), &st) != 0) {
    return "access denied: this user may not reach " + file.string() + "; " + JoinGroupWords(file.parent_path());
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string owner = UserName(st.st_uid), path = file.string();
  std::string words = "access denied: this user may not open " + path + " (it belongs to " + owner + ":" +
                      GroupName(st.st_gid) + ", mode " + mode + "); ";
  // The folder carries the group its files are shared with.
  if (stat(file.parent_path().c_str(), &folder) == 0 && folder.st_gid != st.st_gid) {
    const std::string group = GroupName(folder.st_gid);
    return words + "ask " + owner + ", its owner, or the scanner's administrator to give it the group \"" + group +
           "\" (chgrp " + group + " " + path + ")";
  }
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    return words + "ask " + owner + ", its owner, or the scanner's administrator to let the group read and write it "
                   "(chmod g+rw " + path + ")";
  }
  return words + JoinGroupWords(file);
}

std::string DamagedFileWords(const std::filesystem::path& file) {
  return file.string() + " was cut short by another user of the scanner group while a program held it; it is made "
                         "anew once no program holds it: end the programs that use the scanner (the scanner's host "
                         "among them, which its owner restarts), then scan again";
}

std::string SharedObjectsWords() {
  HANDLE probe = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PX480nSharedObjectsProbe");
  const DWORD error = probe == nullptr ? GetLastError() : ERROR_SUCCESS;
  if (probe != nullptr) CloseHandle(probe);
  if (error == ERROR_ACCESS_DENIED && !px::ObjectFileAtFault().empty()) return DeniedFileWords(px::ObjectFileAtFault());
  if (error == ERROR_DISK_FULL) return RootFullWords();
  return "";
}

std::string RootFullWords() {
  return "the file system of the scanner's root (" + px::RootFolder().string() +
         ") is full; free room on it (or ask the scanner's administrator to), then scan again";
}

std::string RegistryDeniedWords(const std::string& what, const std::string& detail) {
  return "access denied: this user may not read the registry, where " + what + " is installed (" + detail + "); " +
         JoinGroupWords(px::RootFolder() / "registry.members.db");
}

}  // namespace pxscan
