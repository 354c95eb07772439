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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/root.h"
#include "px_test.h"

extern char** environ;

namespace px::test {
namespace {

constexpr uid_t kPlainOwner = 5301;
constexpr gid_t kOwnersGroup = 5300;  // where the system has no scanner group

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

const char* LayoutName(Layout layout) { return layout == Layout::kSuperuser ? "Superuser" : "PlainOwner"; }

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
  owner_ = kPlainOwner;
  group_ = ScannerGroupOr(kOwnersGroup);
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
  ok_ = setgroups(1, &group_) == 0 && setresgid(group_, group_, 0) == 0 && setresuid(owner_, owner_, 0) == 0;
}

LayoutOwner::~LayoutOwner() {
  if (savedRoot_.empty()) return;
  if (layout_ == Layout::kSuperuser) {
    setenv(px::kRootEnvVar, savedRoot_.c_str(), 1);
    return;
  }
  if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0 ||
      setgroups(savedGroups_.size(), savedGroups_.data()) != 0)
    std::abort();  // the rest of the test process must not run as the owner
  umask(savedUmask_);
  setenv(px::kRootEnvVar, savedRoot_.c_str(), 1);
}

SmallFileSystem::SmallFileSystem(const char* size) : folder_(Root() / "small") {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  const std::string options = std::string("size=") + size + ",mode=0770";
  mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

uint64_t SmallFileSystem::FreeBytes() const {
  struct statvfs fs {};
  return statvfs(folder_.c_str(), &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : 0;
}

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
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || groups.empty()) return -1;
  std::vector<std::string> argv_s{self, "--px-child=" + name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser(uid, groups)) _exit(100);
    execve(self, argv.data(), environ);
    _exit(127);
  }
  return pid;
}

int AsUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& step) {
  if (groups.empty()) return 100;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!BecomeUser(uid, groups)) _exit(100);
    _exit(step());
  }
  return WaitChild(pid);
}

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
  if (release_ >= 0) close(release_);
  release_ = -1;
  if (pid_ <= 0) return -1;
  const int code = WaitChild(pid_);
  pid_ = -1;
  return code;
}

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
    if (made >= kKept) close(kept[made % kKept]);
    kept[made % kKept] = fd;
    if (++made == 256) on();
  }
}

}  // namespace px::test
