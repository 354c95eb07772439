/*
 * Lets tests act as other users and machine setups when run as the superuser. Once
 * WantAdministeredMachine has been called, EnterAdministeredMachineIfWanted binds extended copies
 * of the group and passwd files in a private mount namespace, and an environment variable passes
 * that state on to children. LayoutOwner changes the process's ids and the platform root for its
 * lifetime and restores them in its destructor. The fork helpers switch ids through BecomeUser,
 * which needs the saved user to still be the superuser.
 */
#include "px_test_layout.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/root.h"
#include "px_test.h"

extern char** environ;

namespace px::test {
namespace {

constexpr uid_t kPlainOwner = 5301;          // primary group: the scanner group
constexpr uid_t kPlainOwnerOwnGroup = 5311;  // primary group: its own (5311)
// The users the tests play: a passwd and a group entry each.
constexpr uid_t kFirstPlayedUser = 5000, kLastPlayedUser = 5399;

// Set by WantAdministeredMachine and by a successful entry in this process.
std::atomic<bool> g_wanted{false};
std::atomic<bool> g_entered{false};
// Set in the processes below one that entered (children, services).
constexpr const char* kEnteredVar = "PX_TEST_ADMINISTERED_MACHINE";

// A file that cannot be read gives an empty string.
std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether an entry of `database` (passwd or group text) has `name` or the
// id `id` (third field).
bool HasEntry(const std::string& database, const std::string& name, unsigned id) {
  std::istringstream lines(database);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + ":", 0) == 0) return true;
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b != std::string::npos && std::strtoul(line.c_str() + b + 1, nullptr, 10) == id &&
        line.compare(b + 1, std::to_string(id).size() + 1, std::to_string(id) + ":") == 0)
      return true;
  }
  return false;
}

// Binds a file holding `text` over `target` (in this mount namespace).
bool LayOver(const char* target, const std::string& text) {
  std::string folder = (TemporaryFolder() / "px480n-machine-XXXXXX").string();
  if (!mkdtemp(folder.data())) return false;
  const std::string file = folder + "/db";
  bool ok = false;
  if (FILE* out = std::fopen(file.c_str(), "we")) {
    ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fclose(out) == 0 && ok;
  }
  ok = ok && chmod(file.c_str(), 0644) == 0 && mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  // The mount keeps the file; nothing is left behind in /tmp.
  unlink(file.c_str());
  rmdir(folder.c_str());
  return ok;
}

// The scanner group where the system has one, else `otherwise`.
gid_t ScannerGroupOr(gid_t otherwise) {
  struct group grp;
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r("scanner", &grp, buffer, sizeof buffer, &found) == 0 && found) return found->gr_gid;
  return otherwise;
}

// In a forked child: becomes `uid` with `groups` (the superuser first, which
// a LayoutOwner keeps as its saved user).  System calls only.
bool BecomeUser(uid_t uid, const std::vector<gid_t>& groups) {
  if (setresuid(0, 0, 0) != 0) return false;
  return setgroups(groups.size(), groups.data()) == 0 && setresgid(groups[0], groups[0], groups[0]) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

}  // namespace

gid_t MachineScannerGroup() { return ScannerGroupOr(getegid()); }

gid_t LetMembersIntoTheRoot(unsigned mode) {
  const gid_t group = MachineScannerGroup();
  // Failure is answered as (gid_t)-1.
  if (chown(Root().c_str(), static_cast<uid_t>(-1), group) != 0 || chmod(Root().c_str(), mode) != 0)
    return static_cast<gid_t>(-1);
  return group;
}

// The primary group is the one numbered like the uid, followed by `group`.
bool BecomeMember(uid_t uid, gid_t group) { return BecomeUser(uid, {static_cast<gid_t>(uid), group}); }

bool WantAdministeredMachine() {
  g_wanted.store(true);
  return true;
}

// The environment variable lets children and services started from an entered process know they
// are in it too.
bool OnAdministeredMachine() { return g_entered.load() || std::getenv(kEnteredVar) != nullptr; }

// Returns true when entry is not wanted or already done. Returns false when the caller is not the
// superuser or any step fails. Mounts are made private recursively so the later bind mounts stay
// inside this namespace.
bool EnterAdministeredMachineIfWanted() {
  if (!g_wanted.load() || OnAdministeredMachine()) return true;
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string groups = ReadWhole("/etc/group"), users = ReadWhole("/etc/passwd");
  // A missing final newline is added, so appended entries start on lines of their own.
  if (!groups.empty() && groups.back() != '\n') groups += '\n';
  if (!users.empty() && users.back() != '\n') users += '\n';
  // The administrator's scanner group where the system has one; the
  // superuser given it, as the installation's owner.
  if (!HasEntry(groups, "scanner", static_cast<unsigned>(-1)))
    groups += "scanner:x:" + std::to_string(kScannerGroupId) + ":root\n";
  // Covers every uid from 5000 to 5399 except kScannerGroupId, named owner5301, owner5311 or
  // memberN. An entry is added only when neither its name nor its id is already taken.
  for (uid_t uid = kFirstPlayedUser; uid <= kLastPlayedUser; ++uid) {
    if (uid == kScannerGroupId) continue;
    const std::string name = uid == kPlainOwner || uid == kPlainOwnerOwnGroup ? "owner" + std::to_string(uid)
                                                                               : "member" + std::to_string(uid);
    const std::string id = std::to_string(uid);
    if (!HasEntry(groups, name, uid)) groups += name + ":x:" + id + ":\n";
    if (!HasEntry(users, name, uid)) users += name + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
  }
  if (!LayOver("/etc/group", groups) || !LayOver("/etc/passwd", users)) return false;
  setenv(kEnteredVar, "1", 1);
  g_entered.store(true);
  return true;
}

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::kSuperuser: return "Superuser";
    case Layout::kPlainOwner: return "PlainOwner";
    case Layout::kPlainOwnerOwnGroup: return "PlainOwnerOwnGroup";
  }
  return "?";
}

// For a caller who is not the superuser nothing changes and ok_ keeps its default. The superuser
// layout only sets the group and mode 0750, plus the root variable when a folder is given. Plain
// owners get their own 0750 folder, the test root is made 0755 so they can pass through it, and
// umask becomes 002 before the ids switch.
LayoutOwner::LayoutOwner(Layout layout, const std::filesystem::path& ownersFolder) : layout_(layout) {
  if (geteuid() != 0) return;
  const std::filesystem::path testRoot = Root();
  const char* root = std::getenv(px::kRootEnvVar);
  if (layout == Layout::kSuperuser) {
    // The group the superuser's shared files carry.
    group_ = ScannerGroupOr(getegid());
    const std::filesystem::path at = ownersFolder.empty() ? testRoot : ownersFolder;
    ok_ = chown(at.c_str(), static_cast<uid_t>(-1), group_) == 0 && chmod(at.c_str(), 0750) == 0;
    if (!ownersFolder.empty()) {
      ok_ = ok_ && chmod(testRoot.c_str(), 0755) == 0;
      savedRoot_ = root ? root : "";
      setenv(px::kRootEnvVar, ownersFolder.c_str(), 1);
    }
    return;
  }
  owner_ = layout == Layout::kPlainOwner ? kPlainOwner : kPlainOwnerOwnGroup;
  group_ = ScannerGroupOr(kScannerGroupId);
  // The owner's primary group, then its added ones.
  std::vector<gid_t> ownerGroups{group_};
  if (layout == Layout::kPlainOwnerOwnGroup) ownerGroups = {static_cast<gid_t>(owner_), group_};
  // The owner's folder, in which the platform makes its root.
  const std::filesystem::path base = ownersFolder.empty() ? testRoot / "plain-owner" : ownersFolder;
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec || chown(base.c_str(), owner_, group_) != 0 || chmod(base.c_str(), 0750) != 0 ||
      chmod(testRoot.c_str(), 0755) != 0)
    return;
  savedRoot_ = root ? root : "";
  const int count = getgroups(0, nullptr);
  savedGroups_.resize(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) getgroups(count, savedGroups_.data());
  setenv(px::kRootEnvVar, (base / "root").c_str(), 1);
  savedUmask_ = umask(002);
  // The saved ids stay the superuser's: the destructor goes back to it.
  ok_ = setgroups(ownerGroups.size(), ownerGroups.data()) == 0 &&
        setresgid(ownerGroups[0], ownerGroups[0], 0) == 0 && setresuid(owner_, owner_, 0) == 0;
}

LayoutOwner::~LayoutOwner() {
  if (savedRoot_.empty()) return;
  if (layout_ == Layout::kSuperuser) {
    setenv(px::kRootEnvVar, savedRoot_.c_str(), 1);
    return;
  }
  // The uid is taken back through the saved id first, since restoring the gids and groups needs
  // the superuser.
  if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0 ||
      setgroups(savedGroups_.size(), savedGroups_.data()) != 0)
    std::abort();  // the rest of the test process must not run as the owner
  umask(savedUmask_);
  setenv(px::kRootEnvVar, savedRoot_.c_str(), 1);
}

SmallFileSystem::SmallFileSystem(const char* size) : folder_(Root() / "small") {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // The whole process stays in the new mount namespace, so the tmpfs is seen only here and in the
  // children started later. mounted_ stays false when any step fails.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  const std::string options = std::string("size=") + size + ",mode=0770";
  mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

uint64_t SmallFileSystem::FreeBytes() const {
  struct statvfs fs {};
  // f_bavail times f_frsize, for example 256 free blocks of 4096 bytes give 1048576. The answer is
  // 0 when statvfs fails.
  return statvfs(folder_.c_str(), &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : 0;
}

// Each file gets a read lock from offset 0 to its end. The descriptors are never closed, so the
// locks last until the process exits. The count covers only the files actually locked.
int ReadLockFiles(const std::vector<std::filesystem::path>& files) {
  int held = 0;
  for (const std::filesystem::path& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ++held;
  }
  return held;
}

pid_t StartChildAs(uid_t uid, const std::vector<gid_t>& groups, const std::string& name,
                   const std::vector<std::string>& args) {
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the size minus one keep one in place.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || groups.empty()) return -1;
  std::vector<std::string> argv_s{self, "--px-child=" + name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // In the child, exit 100 means the id switch failed and exit 127 means execve failed.
    if (!BecomeUser(uid, groups)) _exit(100);
    execve(self, argv.data(), environ);
    _exit(127);
  }
  return pid;
}

// args[0] must be a path, because execve does not search PATH. The output files are created by the
// parent before the ids change. HOME is replaced only when `home` is given. If either open fails
// there is no fork and the answer is -1.
pid_t StartProgramAs(uid_t uid, const std::vector<gid_t>& groups, const std::vector<std::string>& args,
                     const std::filesystem::path& out, const std::filesystem::path& err,
                     const std::filesystem::path& home) {
  if (args.empty() || groups.empty()) return -1;
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string homeVar = "HOME=" + home.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (home.empty() || std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
  if (!home.empty()) env.push_back(const_cast<char*>(homeVar.c_str()));
  env.push_back(nullptr);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = outFd >= 0 && errFd >= 0 ? fork() : -1;
  if (pid == 0) {
    // dup2 clears close-on-exec on descriptors 1 and 2, so they survive execve while the originals
    // close.
    if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 || !BecomeUser(uid, groups)) _exit(100);
    execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  return pid;
}

int AsUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& step) {
  if (groups.empty()) return 100;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!BecomeUser(uid, groups)) _exit(100);
    // The step's return value becomes the exit code, so only its low 8 bits reach WaitChild.
    _exit(step());
  }
  return WaitChild(pid);
}

// The child runs `step`, reports one byte, then blocks until the release pipe's write end closes,
// so whatever the step opened or locked stays held. answer_ is -1 when the fork failed or the
// child died before writing.
HeldByUser::HeldByUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& step) {
  int answer[2], release[2];
  if (groups.empty() || pipe2(answer, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(answer[0]);
    close(answer[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(answer[0]);
    close(release[1]);
    // The step's result is cut to one byte, and 100 marks a failed id switch.
    const unsigned char result = BecomeUser(uid, groups) ? static_cast<unsigned char>(step()) : 100;
    if (write(answer[1], &result, 1) != 1) _exit(101);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(answer[1]);
  close(release[0]);
  release_ = release[1];
  unsigned char result = 0;
  ssize_t got;
  while ((got = read(answer[0], &result, 1)) < 0 && errno == EINTR) {
  }
  close(answer[0]);
  answer_ = pid_ > 0 && got == 1 ? result : -1;
}

int HeldByUser::Release() {
  // Closing the write end makes the child's read return 0, and the child then exits with 0.
  if (release_ >= 0) close(release_);
  release_ = -1;
  if (pid_ <= 0) return -1;
  const int code = WaitChild(pid_);
  pid_ = -1;
  return code;
}

// Opens nonblocking connections to a Unix stream socket without end. It returns only on failure: 2
// for a path that is too long or a socket that cannot be made, 3 for a connect error other than
// EAGAIN. The `ready` file is created at the 256th connection or the first EAGAIN, whichever comes
// first.
int FloodSocket(const std::string& path, const std::string& ready) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.data(), path.size());
  constexpr size_t kKept = 512;
  int kept[kKept];
  bool said = false;
  const auto on = [&] {
    if (!said) close(open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    said = true;
  };
  for (size_t made = 0;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 2;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      if (errno != EAGAIN) return 3;
      // The backlog is full: it stays so while the listener takes nothing.
      on();
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
      continue;
    }
    // Only the latest 512 connections stay open: at made=600 the connection stored at made=88 is
    // closed before its slot is reused.
    if (made >= kKept) close(kept[made % kKept]);
    kept[made % kKept] = fd;
    if (++made == 256) on();
  }
}

}  // namespace px::test
