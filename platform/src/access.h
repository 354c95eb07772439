// Who may reach what this root shares between processes: files made with
// the standard access (mode 0660, the scanner group when it exists), names
// escaped into file names, and the peer check of every socket a platform
// server accepts.  One set of rules for named objects, service records and
// control sockets, and the COM local servers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/eventlog.h"

namespace px {

inline constexpr mode_t kObjectMode = 0660;
// A folder the scanner group shares: the user and the group may make files
// in it, and the sticky bit keeps each file to its owner: only the file's
// owner (or the superuser) removes or renames it, so no member can take
// away another's object or socket and put one of its own in its place.
inline constexpr mode_t kSharedFolderMode = 01770;
// The root: read by the group, written by its owner alone, so that no
// member renames or replaces a folder in it.
inline constexpr mode_t kRootMode = 0750;
// The root's folders that hold programs, records or what the owner's
// processes trust: written by the root's owner (or the superuser) alone,
// at every depth (PrepareRoot).
inline constexpr const char* kTrustedFolders[] = {"Program Files", "Program Files (x86)", "Windows",
                                                  "ProgramData",   "services",            "emulator"};

// The group "scanner", whose members reach the user's objects; (gid_t)-1
// when the system has no such group.
gid_t ScannerGroup();

// The group the files this process shares carry (ApplyStandardAccess): the
// scanner group, or where the system has none, this process's own group.
// Peers of that group are the members (PeerInScannerGroup).
gid_t SharingGroup();

// Whether this process may read and write a file of that status.  Owner and
// group bits apply to everyone, the superuser too, so that an object closed
// to others stays closed in tests that run as root.
bool MayUseFile(const struct stat& st);
// The same for the open file `fd`, whose access list, where it has one
// (ApplyCreatorAndHostAccess), is followed as the kernel follows it: a user
// it names gets that entry's rights, the superuser too.
bool MayUseFile(int fd, const struct stat& st);

// Gives a file (or, with kSharedFolderMode, a folder) the standard access:
// `mode` and, when this user may, the scanner group.
void ApplyStandardAccess(int fd, mode_t mode = kObjectMode);

// Gives a file the access of what one user hands to the host alone (a
// client's raster blocks, mode 0600): its owner, and the root's owner (the
// account the host service runs as, also when it serves members) through
// an access list entry of its own; no group, nobody else.  False, with the
// file left at the standard access and a line on standard error, where the
// file system keeps no access lists: there the host could not open it.
bool ApplyCreatorAndHostAccess(int fd);

// A folder under the root that the scanner group shares (the named objects'
// "kernel/..." folders, the class sockets' "com"): made when missing, and
// every folder of `relative` that this user owns given kSharedFolderMode
// and the scanner group whatever the umask, so nobody else lists the names
// in it and no member removes another's files.
// Once per process and folder; a folder another user made is left to its
// owner.
std::filesystem::path SharedRootSubfolder(const std::filesystem::path& relative);

// A name as a file name: anything but letters, digits, '_', '-' and inner
// dots becomes %XX; very long names keep a prefix and a hash of the whole.
std::string EscapeObjectName(const std::wstring& name);

// The kernel's word on the other end of a Unix-domain socket.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The peer's credentials; false when the kernel gives none.
bool PeerCredentials(int socket, PeerIdentity* who);

// Whether the peer of a connected socket may use this process's objects:
// the same user, or a member of the scanner group (primary or
// supplementary).  `who` gets the peer's credentials either way.
bool PeerAllowed(int socket, PeerIdentity* who);

// Whether the peer of a connected socket belongs to the scanner group (the
// sharing group: this process's own where the system has no scanner group,
// as its files carry), by its primary group or the supplementary groups the
// kernel recorded at connect.  The half of the peer rule for other users.
bool PeerInScannerGroup(int socket, gid_t primaryGroup);

// Tests: treat peers of this user as another user's (this process only), so
// a refusal can be seen without a second account.
void SetForeignPeersForTests(bool foreign);

// The user a peer's connections count against (a server's share per user):
// its user id, or, once a test of this process has called
// SetPeerUserBySessionForTests, its session, kept apart from user ids.
uint64_t PeerUserKey(const PeerIdentity& who);

// Why another user could put a program of its own at `path` (the file or
// a folder above it belongs to someone but the superuser, this user and
// `alsoTrusted`, or others may write it; a sticky folder keeps each file
// to its owner); empty when only they could.  A program is run only when
// this answers empty.
std::string ReplaceableBy(const std::string& path, uid_t alsoTrusted);

// Opens `name` in the folder `dir` (AT_FDCWD: a path) as every log is
// opened (eventlog.h, OpenLogFile).
int OpenLogAt(int dir, const char* name, unsigned mode);

}  // namespace px
