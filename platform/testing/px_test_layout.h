// The two layouts a root is shared in, and the members of its group, for
// tests that play a hostile member of the scanner group.
//
// The superuser's root: the test's own root, owned by the superuser, read by
// the group its shared files carry.  A plain owner's root: a user of its own
// (uid 5301) whose primary group is that group (the scanner group, or 5300
// where the system has none), with the umask such a user has (002), its root
// made by the platform in a folder of its own.  A test takes the layout's
// owner for the running test process (LayoutOwner) and plays members as
// processes of other users with the layout's group.  All of it takes the
// superuser; a test skips otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace px::test {

enum class Layout { kSuperuser, kPlainOwner };

inline constexpr Layout kLayouts[] = {Layout::kSuperuser, Layout::kPlainOwner};

// "Superuser", "PlainOwner": a parameter's name.
const char* LayoutName(Layout layout);
inline void PrintTo(Layout layout, std::ostream* os) { *os << LayoutName(layout); }

// This process as the owner of the layout's root for the object's life.
// For the plain owner: the real and effective user and group become the
// owner's (the superuser stays the saved user, so the destructor and a
// member's start can go back), its umask 002, and PX480N_ROOT a root the
// platform makes at its first use.  Programs the process starts meanwhile
// are the owner's for good.  For the superuser: the test's root given the
// group and opened to it (0750), as an installation's root is.
class LayoutOwner {
 public:
  // `base`: the folder the plain owner's root is made in (given to the
  // owner; a folder of the test's root when empty), or the superuser's root
  // itself (the test's root when empty).
  explicit LayoutOwner(Layout layout, const std::filesystem::path& base = {});
  ~LayoutOwner();
  LayoutOwner(const LayoutOwner&) = delete;
  LayoutOwner& operator=(const LayoutOwner&) = delete;

  // Whether the process became the owner (false: not the superuser, or the
  // switch failed; the test skips or fails).
  bool ok() const { return ok_; }
  Layout layout() const { return layout_; }
  uid_t owner() const { return owner_; }
  // The group members have (the owner's primary group on the plain layout).
  gid_t group() const { return group_; }

 private:
  Layout layout_;
  bool ok_ = false;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::string savedRoot_;
  std::vector<gid_t> savedGroups_;
  mode_t savedUmask_ = 0;
};

// A small file system of its own (tmpfs of `size`, "12m"), mounted at a
// folder of the test's root in a mount namespace of the test process (and
// of the programs it starts from then on) for the object's life.  Made
// first in a test: a process with threads cannot take a namespace of its
// own.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }
  uint64_t FreeBytes() const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// Starts test child `name` (PX_TEST_CHILD) as user `uid` with `groups`
// (the first its primary group), in this process's root; -1 when it
// cannot be started.  Works from a process that is a LayoutOwner.
pid_t StartChildAs(uid_t uid, const std::vector<gid_t>& groups, const std::string& name,
                   const std::vector<std::string>& args = {});

// Runs `step` in a process of its own that is user `uid` with `groups`;
// its answer (0-99), 100 when the user could not be taken.  The process is a
// fork of a threaded one: `step` makes system calls only (no allocation,
// no lock, nothing of the platform).
int AsUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& step);

// A step of a member (system calls only): opens each of `files` it may
// read and takes a read lock on the whole file, as any reader of a SQLite
// database may; the files stay open (a HeldByUser step keeps them).
// Answers how many it locked.
int ReadLockFiles(const std::vector<std::filesystem::path>& files);

// A member's process that did `step` (system calls only, as for AsUser) and
// holds on to what it took (locks, open files) until Release or the
// object's end.
class HeldByUser {
 public:
  HeldByUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& step);
  ~HeldByUser() { Release(); }
  HeldByUser(const HeldByUser&) = delete;
  HeldByUser& operator=(const HeldByUser&) = delete;
  // The step's answer (0: done; 100: the user not taken; -1: no process).
  int answer() const { return answer_; }
  // Ends the process: what it held is let go.  Its exit code.
  int Release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int answer_ = -1;
};

// The body of a member's process that floods a Unix socket: it connects
// to `path` again and again without a word, keeping its last 512
// connections, until it is killed; it makes the file `ready` once it has
// made 256 or found the socket's backlog full.  Answers only when it cannot go on (2: no socket, 3: the
// connect failed otherwise than on a full backlog).
int FloodSocket(const std::string& path, const std::string& ready);

}  // namespace px::test
