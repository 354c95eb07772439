// Who may reach what this root shares between processes: files made with
// the standard access (mode 0660, the scanner group when it exists), names
// escaped into file names, and the peer check of every socket a platform
// server accepts.  One set of rules for named objects, service records and
// control sockets, and the COM local servers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace px {

inline constexpr mode_t kObjectMode = 0660;

// The group "scanner", whose members reach the user's objects; (gid_t)-1
// when the system has no such group.
gid_t ScannerGroup();

// Whether this process may read and write a file of that status.  Owner and
// group bits apply to everyone, the superuser too, so that an object closed
// to others stays closed in tests that run as root.
bool MayUseFile(const struct stat& st);

// Gives a file the standard access: mode 0660 and, when this user may, the
// scanner group.
void ApplyStandardAccess(int fd);

// A name as a file name: anything but letters, digits, '_', '-' and inner
// dots becomes %XX; very long names keep a prefix and a hash of the whole.
std::string EscapeObjectName(const std::wstring& name);

// The kernel's word on the other end of a Unix-domain socket.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether the peer of a connected socket may use this process's objects:
// the same user, or a member of the scanner group (primary or
// supplementary).  `who` gets the peer's credentials either way.
bool PeerAllowed(int socket, PeerIdentity* who);

// Tests: treat peers of this user as another user's (this process only), so
// a refusal can be seen without a second account.
void SetForeignPeersForTests(bool foreign);

// Opens "<root>/log/<file>" for appending, made 0660 when new.  Neither the
// folder nor the file is followed when it is a link.  -1 (errno set) on
// failure.
int OpenRootLogFile(const std::string& file);

}  // namespace px
