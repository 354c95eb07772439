#include "PersonWords.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/guid.h"
#include "platform/module.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace pxscan {

namespace {

// LLDERR_CANNOT_CONNECT, and the command set's "Device or Bus Reset
// Detected" that lldcore reports for a page the scanner no longer holds.
constexpr uint32_t kCannotConnect = 0x8000;
constexpr uint32_t kDeviceReset = 32;
// LLDERR_PAPER_JAM (the command set's "Paper Jam" too), the command set's
// "An item is jammed in the scanner.", and LLDERR_TIMEOUT.
constexpr uint32_t kPaperJam = 2, kItemJammed = 8;
constexpr uint32_t kTimeout = 0x8001;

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

// The group the root's owner shares its stack with, where the system has
// it: the platform gives the root's shared files that group.
constexpr char kScannerGroup[] = "scanner";

std::optional<gid_t> ScannerGroup() {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(kScannerGroup, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_gid;
  return std::nullopt;
}

// Whether this process holds `gid`, as its own group or an added one.
bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  const int got = count > 0 ? getgroups(count, groups.data()) : 0;
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// "(it belongs to <user>:<group>, mode 0750)".
std::string Belongs(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "(it belongs to " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + ", mode " + mode + ")";
}

// The first folder on the way to `path`, from the top, that this user may
// not enter; empty when it may enter every one.
std::filesystem::path FolderNotEntered(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path.parent_path()) {
    at /= part;
    if (faccessat(AT_FDCWD, at.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) return at;
  }
  return {};
}

// What the owner of a folder does to let the scanner group through it.
std::string LetTheGroupThrough(const std::filesystem::path& folder, const struct stat& st, gid_t scanner) {
  std::string steps;
  if (st.st_gid != scanner) steps = "chgrp " + std::string(kScannerGroup) + " " + folder.string();
  if ((st.st_mode & S_IXGRP) == 0) steps += (steps.empty() ? "" : "; ") + ("chmod g+x " + folder.string());
  return steps;
}

}  // namespace

std::string DriverErrorWords(uint32_t code) {
  switch (code) {
    case kCannotConnect:
      return kNotConnectedWords;
    case kDeviceReset:
      return "the scanner lost power or was reset during the page; take out the sheet it held and scan it again";
    case kPaperJam:
    case kItemJammed:
      return kPaperJamWords;
    case kTimeout:
      return kNoAnswerWords;
    default:
      return "";
  }
}

std::string JoinGroupWords(const std::filesystem::path& sharedFile) {
  // Never the group the root's owner happens to have: joining it is no
  // remedy the owner meant, and may give far more than the scanner.
  const std::optional<gid_t> scanner = ScannerGroup();
  if (!scanner) {
    struct stat root {};
    const std::string owner =
        stat(px::RootFolder().c_str(), &root) == 0 ? UserName(root.st_uid) : std::string("the root's owner");
    return "ask the administrator to make the group \"" + std::string(kScannerGroup) + "\" and add this user and " +
           owner + ", who shares the scanner, to it, then log in again";
  }
  if (!InGroup(*scanner))
    return "ask the administrator to add this user to the group \"" + std::string(kScannerGroup) +
           "\", then log in again";
  // A member all the same: a folder on the way does not let the group in.
  struct stat st {};
  const std::filesystem::path folder = FolderNotEntered(sharedFile);
  if (!folder.empty() && stat(folder.c_str(), &st) == 0) {
    const std::string steps = LetTheGroupThrough(folder, st, *scanner);
    return "this user may not enter " + folder.string() + " " + Belongs(st) + ", which does not let the group \"" +
           kScannerGroup + "\" in; ask " + UserName(st.st_uid) + ", its owner, or the scanner's administrator to " +
           "let it in" + (steps.empty() ? std::string() : " (" + steps + ")");
  }
  const std::string what = stat(sharedFile.c_str(), &st) == 0 ? sharedFile.string() + " " + Belongs(st)
                                                                : sharedFile.string();
  return "this user is a member of the group \"" + std::string(kScannerGroup) + "\" and may still not open " + what +
         "; ask the scanner's administrator to look at it";
}

std::string DeniedFileWords(const std::filesystem::path& file) {
  struct stat st {}, folder {};
  if (stat(file.c_str(), &st) != 0) {
    return "access denied: this user may not reach " + file.string() + "; " + JoinGroupWords(file);
  }
  const std::string owner = UserName(st.st_uid), path = file.string();
  std::string words = "access denied: this user may not open " + path + " " + Belongs(st) + "; ";
  // Shared with the scanner group where the system has one, else with the
  // group the folder's files carry.
  std::optional<gid_t> shared = ScannerGroup();
  if (!shared && stat(file.parent_path().c_str(), &folder) == 0) shared = folder.st_gid;
  if (shared && *shared != st.st_gid) {
    const std::string group = GroupName(*shared);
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

std::string ModuleWords(const std::filesystem::path& module) {
  const std::string words = "this user may not load " + module.string() + ": ";
  struct stat st {};
  const std::filesystem::path folder = FolderNotEntered(module);
  if (!folder.empty() && stat(folder.c_str(), &st) == 0) {
    return words + "it may not enter " + folder.string() + " " + Belongs(st) + "; ask " + UserName(st.st_uid) +
           ", who installed it, to register the scanner's modules from a folder the group \"" + kScannerGroup +
           "\" may enter and read";
  }
  if (stat(module.c_str(), &st) != 0) return words + "there is no such file";
  if (faccessat(AT_FDCWD, module.c_str(), R_OK, AT_EACCESS) != 0) {
    return words + "it may not read it " + Belongs(st) + "; ask " + UserName(st.st_uid) +
           ", who installed it, to let the group \"" + kScannerGroup + "\" read it";
  }
  const std::string why = px::LastLoadError();
  return module.string() + " cannot be loaded" + (why.empty() ? std::string() : ": " + why);
}

std::string ClassModuleWords(const GUID& clsid) {
  const std::wstring key = L"CLSID\\" + px::GuidToString(clsid) + L"\\InprocServer32";
  wchar_t path[4096] = {};
  DWORD size = sizeof path - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
    return "";
  return ModuleWords(px::WideToUtf8(path));
}

std::string RegistryDeniedWords(const std::string& what, const std::string& detail) {
  return "access denied: this user may not read the registry, where " + what + " is installed (" + detail + "); " +
         JoinGroupWords(px::RootFolder() / "registry.members.db");
}

}  // namespace pxscan
