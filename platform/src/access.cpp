#include "access.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/comserver.h"
#include "platform/root.h"
#include "platform/textconv.h"

namespace px {
namespace {

// Users allowed to reach the scanner's objects besides their owner.
constexpr const char* kScannerGroup = "scanner";
// Longest escaped name kept whole in a file name.
constexpr size_t kMaxFileName = 200;

std::atomic<bool> g_foreignPeers{false};
// Set only by a test's own call (SetPeerUserBySessionForTests): nothing a
// process inherits or is handed changes how its peers are counted.
std::atomic<bool> g_peerUserBySession{false};

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// The peer's supplementary groups as the kernel recorded them at connect.
bool PeerInGroup(int socket, gid_t group) {
  std::vector<gid_t> groups(64);
  socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
    if (errno != ERANGE) return false;
    groups.resize(len / sizeof(gid_t) + 1);
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
  }
  groups.resize(len / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

gid_t ScannerGroup() {
  static const gid_t gid = [] {
    group grp;
    group* found = nullptr;
    char buf[4096];
    if (getgrnam_r(kScannerGroup, &grp, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
    return static_cast<gid_t>(-1);
  }();
  return gid;
}

gid_t SharingGroup() {
  const gid_t scanner = ScannerGroup();
  return scanner != static_cast<gid_t>(-1) ? scanner : getegid();
}

// Whether the process has `group` as its own or among its supplementary
// groups (as a person added to a group has it), as the kernel counts it.
bool InGroup(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

bool MayUseFile(const struct stat& st) {
  mode_t need_user = S_IRUSR | S_IWUSR, need_group = S_IRGRP | S_IWGRP;
  if (st.st_uid == geteuid()) return (st.st_mode & need_user) == need_user;
  if (InGroup(st.st_gid) || (st.st_gid == ScannerGroup() && ScannerGroup() != static_cast<gid_t>(-1)) ||
      geteuid() == 0) {
    return (st.st_mode & need_group) == need_group;
  }
  return false;
}

namespace {

constexpr char kAccessAclName[] = "system.posix_acl_access";

struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// The file's access list, as the kernel keeps it (none: a file with its
// mode bits alone).
bool ReadAccessAcl(int fd, std::vector<AclEntry>* out) {
  unsigned char buffer[sizeof(posix_acl_xattr_header) + 64 * sizeof(posix_acl_xattr_entry)];
  const ssize_t n = fgetxattr(fd, kAccessAclName, buffer, sizeof buffer);
  if (n < static_cast<ssize_t>(sizeof(posix_acl_xattr_header))) return false;
  posix_acl_xattr_header header;
  std::memcpy(&header, buffer, sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return false;
  out->clear();
  for (size_t at = sizeof header; at + sizeof(posix_acl_xattr_entry) <= static_cast<size_t>(n);
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry e;
    std::memcpy(&e, buffer + at, sizeof e);
    out->push_back(AclEntry{le16toh(e.e_tag), le16toh(e.e_perm), le32toh(e.e_id)});
  }
  return !out->empty();
}

// Whether `perm` (an entry's rights) gives reading and writing.
bool ReadsAndWrites(unsigned perm) { return (perm & (ACL_READ | ACL_WRITE)) == (ACL_READ | ACL_WRITE); }

// The account the root's host service runs as: the root's owner.
uid_t HostAccount() {
  struct stat st {};
  return ::stat(RootFolder().c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

bool MayUseFile(int fd, const struct stat& st) {
  std::vector<AclEntry> acl;
  if (!ReadAccessAcl(fd, &acl)) return MayUseFile(st);
  // The kernel's order: the owner, a user named, the groups, everybody.
  // The superuser counts as the file's group, as for a file without a list.
  const uid_t me = geteuid();
  if (st.st_uid == me) return (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
  unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE, other = 0;
  for (const AclEntry& e : acl) {
    if (e.tag == ACL_MASK) mask = e.perm;
    if (e.tag == ACL_OTHER) other = e.perm;
  }
  for (const AclEntry& e : acl)
    if (e.tag == ACL_USER && e.id == me) return ReadsAndWrites(e.perm & mask);
  bool inAGroup = false;
  for (const AclEntry& e : acl) {
    const bool mine = (e.tag == ACL_GROUP_OBJ && (InGroup(st.st_gid) || me == 0)) || (e.tag == ACL_GROUP && InGroup(e.id));
    if (!mine) continue;
    if (ReadsAndWrites(e.perm & mask)) return true;
    inAGroup = true;
  }
  return !inAGroup && me != 0 && ReadsAndWrites(other);
}

bool ApplyCreatorAndHostAccess(int fd) {
  fchmod(fd, 0600);
  const uid_t host = HostAccount();
  struct stat st {};
  if (host == static_cast<uid_t>(-1) || fstat(fd, &st) != 0) return false;
  if (host == st.st_uid) return true;  // the host's own: nobody else needs it
  // In the kernel's order: the owner, the users named, the owning group,
  // the mask, everybody else.
  const AclEntry entries[] = {{ACL_USER_OBJ, ACL_READ | ACL_WRITE, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
                              {ACL_USER, ACL_READ | ACL_WRITE, host},
                              {ACL_GROUP_OBJ, 0, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
                              {ACL_MASK, ACL_READ | ACL_WRITE, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
                              {ACL_OTHER, 0, static_cast<uint32_t>(ACL_UNDEFINED_ID)}};
  unsigned char buffer[sizeof(posix_acl_xattr_header) + std::size(entries) * sizeof(posix_acl_xattr_entry)];
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  std::memcpy(buffer, &header, sizeof header);
  size_t at = sizeof header;
  for (const AclEntry& e : entries) {
    const posix_acl_xattr_entry le{htole16(e.tag), htole16(e.perm), htole32(e.id)};
    std::memcpy(buffer + at, &le, sizeof le);
    at += sizeof le;
  }
  if (fsetxattr(fd, kAccessAclName, buffer, at, 0) == 0) return true;
  // Without access lists the host could not open it: the standard access,
  // said once, as the scanner group may read it.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    std::fprintf(stderr,
                 "px: the file system of %s keeps no access lists (%s): a client's raster blocks there are open to "
                 "the scanner group\n",
                 RootFolder().c_str(), std::strerror(errno));
  ApplyStandardAccess(fd);
  return false;
}

void ApplyStandardAccess(int fd, mode_t mode) {
  if (ScannerGroup() != static_cast<gid_t>(-1)) {
    if (fchown(fd, static_cast<uid_t>(-1), ScannerGroup()) != 0) {
      // Not a member of the scanner group: the user's own group keeps it.
    }
  }
  fchmod(fd, mode);
}

std::filesystem::path SharedRootSubfolder(const std::filesystem::path& relative) {
  static std::mutex lock;
  static auto* done = new std::set<std::string>;  // outlives threads still at work at exit
  const std::filesystem::path root = RootFolder();
  const std::filesystem::path folder = RootSubfolder(relative);
  {
    std::lock_guard<std::mutex> hold(lock);
    if (done->count(folder.string())) return folder;
  }
  std::filesystem::path at = root;
  for (const auto& part : relative) {
    at /= part;
    // The folder itself, never what a link there leads to.
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) ApplyStandardAccess(fd, kSharedFolderMode);
    ::close(fd);
  }
  std::lock_guard<std::mutex> hold(lock);
  done->insert(folder.string());
  return folder;
}

std::string EscapeObjectName(const std::wstring& name) {
  std::string utf8 = WideToUtf8(name);
  std::string out;
  for (unsigned char c : utf8) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 (c == '.' && !out.empty());
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HexDigit(c >> 4);
      out += HexDigit(c);
    }
  }
  if (out.size() > kMaxFileName) {
    // Too long for a file name: keep a prefix and a hash of the whole.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ULL;
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, kMaxFileName) + tail;
  }
  return out;
}

bool PeerCredentials(int socket, PeerIdentity* who) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
  *who = PeerIdentity{cred.pid, cred.uid, cred.gid};
  return true;
}

bool PeerAllowed(int socket, PeerIdentity* who) {
  PeerIdentity cred;
  if (!PeerCredentials(socket, &cred)) return false;
  if (who) *who = cred;
  if (g_foreignPeers.load()) return false;
  if (cred.uid == geteuid()) return true;
  return PeerInScannerGroup(socket, cred.gid);
}

bool PeerInScannerGroup(int socket, gid_t primaryGroup) {
  const gid_t group = SharingGroup();
  return primaryGroup == group || PeerInGroup(socket, group);
}

void SetForeignPeersForTests(bool foreign) { g_foreignPeers.store(foreign); }

uint64_t PeerUserKey(const PeerIdentity& who) {
  if (g_peerUserBySession.load(std::memory_order_relaxed)) {
    const pid_t session = getsid(who.pid);
    // Apart from every user id; a peer gone already counts as its user.
    if (session > 0) return (uint64_t{1} << 32) | static_cast<uint32_t>(session);
  }
  return who.uid;
}

void SetPeerUserBySessionForTests(bool bySession) { g_peerUserBySession.store(bySession); }

std::string ReplaceableBy(const std::string& path, uid_t alsoTrusted) {
  std::filesystem::path at(path);
  for (bool file = true;; file = false) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return at.string() + " cannot be looked at";
    const bool trusted = st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == alsoTrusted;
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (file || !(st.st_mode & S_ISVTX));
    if (!trusted || othersWrite || (!file && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))) {
      return at.string() + (trusted ? " may be written by others" : " belongs to another user");
    }
    if (!at.has_parent_path() || at.parent_path() == at) return {};
    at = at.parent_path();
  }
}

int OpenRootLogFile(const std::string& file) {
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
    errno = EINVAL;
    return -1;
  }
  int root = ::open(RootFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  bool made = mkdirat(root, "log", 0700) == 0;
  if (!made && errno != EEXIST) {
    int e = errno;
    ::close(root);
    errno = e;
    return -1;
  }
  int dir = openat(root, "log", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  ::close(root);
  if (dir < 0) {
    errno = e;
    return -1;
  }
  // Shared by the members, who append to the event log: sticky, so no
  // member removes or replaces another's file (say, by a FIFO).
  struct stat folder {};
  if (fstat(dir, &folder) == 0 && folder.st_uid == geteuid() && (made || (folder.st_mode & 07777) != kSharedFolderMode))
    ApplyStandardAccess(dir, kSharedFolderMode);
  int fd = OpenLogAt(dir, file.c_str(), kObjectMode);
  e = errno;
  ::close(dir);
  if (fd < 0) {
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size == 0 && st.st_uid == geteuid()) ApplyStandardAccess(fd);
  errno = 0;
  return fd;
}

int OpenOwnRootLogFile(const std::string& file, unsigned mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = OpenRootLogFile(file);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
      if ((st.st_mode & 07777) != mode) ::fchmod(fd, static_cast<mode_t>(mode));
      return fd;
    }
    if (fd >= 0) ::close(fd);
    // Another user's file (or none that could be opened): removed where this
    // user may, the sticky folder's owner; nobody else removes it.
    const std::filesystem::path path = RootFolder() / "log" / file;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid() || ::unlink(path.c_str()) != 0) break;
  }
  errno = EACCES;
  return -1;
}

int OpenLogAt(int dir, const char* name, unsigned mode) {
  // Never blocks on a FIFO put under the name: only a plain file is taken.
  const int fd = openat(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Appends of a plain file never wait; the descriptor is handed on (a
  // service's output) as a plain one.
  fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

int OpenLogFile(const std::filesystem::path& path, unsigned mode) { return OpenLogAt(AT_FDCWD, path.c_str(), mode); }

}  // namespace px
