// The layouts a root is shared in, and the members of its group, for tests
// that play other users of the scanner group, on a machine its
// administrator set up for the scanner (AdministeredMachine).
//
// The superuser's root: the test's own root, owned by the superuser, read by
// the scanner group.  A plain owner's root: a user of its own whose primary
// group is the scanner group (uid 5301), or its own group with the scanner
// group added (uid 5311), with the umask such a user has (002), its root
// made by the platform in a folder of its own.  A test takes the layout's
// owner for the running test process (LayoutOwner) and plays members as
// processes of other users holding the scanner group as an added group
// (MemberGroups).  All of it takes the superuser; a test skips otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace px::test {

enum class Layout { kSuperuser, kPlainOwner, kPlainOwnerOwnGroup };

inline constexpr Layout kLayouts[] = {Layout::kSuperuser, Layout::kPlainOwner, Layout::kPlainOwnerOwnGroup};

// The scanner group's id on an administered machine where the system has
// no such group.
inline constexpr gid_t kScannerGroupId = 5300;

// A test program that plays other users names this once (at namespace
// scope): its processes then run on an administered machine.  A group
// database of the scanner's administrator is laid over the system's, in a
// mount namespace of the test program's own, before its first look at a
// group: the scanner group ("scanner", kScannerGroupId unless the system
// has one), and every user the tests play (uids 5000-5399 but 5300) with a
// group of its own by its uid.  A member holds the scanner group as an
// added group, as `adduser person scanner` gives it, never as its own.
#define PX_TEST_ON_AN_ADMINISTERED_MACHINE() \
  static const bool px_test_administered_machine_ = ::px::test::WantAdministeredMachine()

bool WantAdministeredMachine();
// From the test main, first: enters the administered machine when the
// program asked for it and runs as the superuser.  False when it could not
// (the program's tests of other users then fail or skip).
bool EnterAdministeredMachineIfWanted();
// Whether this process runs on the administered machine.
bool OnAdministeredMachine();

// The scanner group as this machine names it; the process's own group
// where it names none.
gid_t MachineScannerGroup();

// The test's root given the scanner group (MachineScannerGroup) and `mode`,
// as an installation's root is: the group, -1 when the root cannot be
// given it.
gid_t LetMembersIntoTheRoot(unsigned mode = 0750);

// In a process of the superuser (or of a LayoutOwner, whose saved user is
// the superuser): becomes member `uid`, a group of its own (its uid) first
// and `group` added.  System calls only.
bool BecomeMember(uid_t uid, gid_t group);

// "Superuser", "PlainOwner", "PlainOwnerOwnGroup": a parameter's name.
const char* LayoutName(Layout layout);
inline void PrintTo(Layout layout, std::ostream* os) { *os << LayoutName(layout); }

// This process as the owner of the layout's root for the object's life.
// For a plain owner: the real and effective user and groups become the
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
  // The group the root's shared files carry and members hold (the scanner
  // group).
  gid_t group() const { return group_; }
  // The groups of member `uid`: a group of its own first (its primary
  // group), the scanner group added.
  std::vector<gid_t> MemberGroups(uid_t uid) const { return {static_cast<gid_t>(uid), group_}; }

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

// Starts program `argv` (a path first) as user `uid` with `groups` (the
// first its primary group), its output in the files `out` and `err` (made
// by this process), HOME set to `home` when given; -1 when it cannot be
// started.  Works from a process that is a LayoutOwner.
pid_t StartProgramAs(uid_t uid, const std::vector<gid_t>& groups, const std::vector<std::string>& argv,
                     const std::filesystem::path& out, const std::filesystem::path& err,
                     const std::filesystem::path& home = {});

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
