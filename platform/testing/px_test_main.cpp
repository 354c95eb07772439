#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/root.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "px_test.h"
#include "px_test_layout.h"

extern char** environ;

namespace px::test {
namespace {

std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}

std::string g_self;
std::filesystem::path g_root;

constexpr const char* kChildFlag = "--px-child=";

// A child's exit code from its wait status: 128 + the signal that killed it.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool RegisterChild(const char* name, ChildMain fn) {
  Children()[name] = fn;
  return true;
}

pid_t StartChild(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{g_self, std::string(kChildFlag) + name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCode(status);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

int WaitChildWithin(pid_t pid, std::chrono::milliseconds bound) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t ended = 0;
  const bool done = WaitUntil(
      [&] {
        ended = waitpid(pid, &status, WNOHANG);
        return ended != 0 && !(ended < 0 && errno == EINTR);
      },
      bound, std::chrono::milliseconds(5));
  if (!done) {
    // Another user's process: the superuser ends it (a layout's owner
    // keeps the superuser as its saved user).
    if (kill(pid, SIGKILL) != 0 && errno == EPERM) AsUser(0, {0}, [pid] { return kill(pid, SIGKILL) == 0 ? 0 : 1; });
    WaitChild(pid);
    return -1;
  }
  return ended < 0 ? -1 : ExitCode(status);
}

std::filesystem::path Root() { return g_root; }

std::filesystem::path TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp == '/' ? tmp : "/tmp";
}

std::filesystem::path TestFolder(const std::filesystem::path& parent) {
  const std::filesystem::path folder = g_root / parent;
  std::filesystem::create_directories(folder);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return folder;
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised names carry '/'.
  std::replace(name.begin(), name.end(), '/', '_');
  return folder / name;
}

bool DropFileAccessOverride() {
  if (geteuid() != 0) return true;
  const int overrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
  // Out of the bounding set, so no program started later gets them back.
  for (int cap : overrides)
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : overrides) {
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

bool SleeperWithin(void* object, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!px::HasSleepersForTests(object)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<uint8_t> DeviceInterfaceRecord(const std::wstring& name) {
  std::vector<uint8_t> bytes(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR));
  auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
  r->dbcc_size = static_cast<DWORD>(bytes.size());
  r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  r->dbcc_classguid = GUID_DEVINTERFACE_IMAGE;
  std::copy(name.begin(), name.end(), r->dbcc_name);
  return bytes;
}

long long UnnamedFileBytes(pid_t pid, const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
    if (gone || target.rfind(folder.string() + "/", 0) != 0 || target.find(" (deleted)") == std::string::npos)
      continue;
    struct stat st {};
    if (stat(fd.path().c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

namespace {

// The folder of the running test program.
std::filesystem::path ProgramFolder() {
  static const std::filesystem::path folder =
      std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return folder;
}

// Paths handed out as C strings that stay valid for the process.
const char* Kept(const std::filesystem::path& path) {
  static std::mutex lock;
  static std::map<std::string, std::string> kept;
  std::lock_guard<std::mutex> hold(lock);
  const std::string text = path.string();
  return kept.emplace(text, text).first->second.c_str();
}

}  // namespace

const char* BuiltFile(const char* name) { return Kept(ProgramFolder() / name); }

// The build writes the source tree's folder into its bin folder when it is
// configured (see px_test_files).
const char* SourceFile(const char* relative) {
  static const std::filesystem::path tree = [] {
    std::ifstream in(ProgramFolder() / "px-source-dir");
    std::string line;
    std::getline(in, line);
    return std::filesystem::path(line);
  }();
  return Kept(tree / relative);
}

namespace {

// Runs this program with `args`; its exit code (see WaitChild), and what it
// wrote to its standard output in *out when asked.
int RunSelf(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv_s{g_self};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  return spawned == 0 ? WaitChild(pid) : -1;
}

// The full names of the tests the arguments select, as --gtest_list_tests
// gives them ("Suite." lines, then "  Test" lines; parameters follow a '#').
std::vector<std::string> SelectedTests(std::vector<std::string> args) {
  args.push_back("--gtest_list_tests");
  std::string text;
  std::vector<std::string> names;
  if (RunSelf(args, &text) != 0) return names;
  std::string suite;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const bool indented = !line.empty() && line[0] == ' ';
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    std::string word = line.substr(first, line.find_first_of(" \t", first) - first);
    if (!indented) {
      suite = word;
    } else if (!suite.empty()) {
      names.push_back(suite + word);
    }
  }
  return names;
}

// Opens every folder below `path` to its owner, as far as this process
// may (its owner's or the superuser's right): a test leaves folders it
// made unreadable or unwritable.
void OpenUp(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) OpenUp(entry.path());
}

// Whether process `pid` was started in the test's folders: its
// environment names the root (or a root below it) or the temporary folder.
bool StartedIn(const std::string& pid, const std::vector<std::filesystem::path>& folders) {
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    for (const char* var : {"PX480N_ROOT=", "TMPDIR="}) {
      if (entry.rfind(var, 0) != 0) continue;
      const std::string value = entry.substr(std::strlen(var));
      for (const std::filesystem::path& folder : folders)
        if (value == folder.string() || value.rfind(folder.string() + "/", 0) == 0) return true;
    }
  }
  return false;
}

// Ends what the test left running in its folders: a local server that
// outlives its clients, a service, a child the test lost.  Left alone,
// such a process writes into the root after it was removed (a server's
// last log line), and the platform makes the root anew for it.
void EndProcessesStartedIn(const std::vector<std::filesystem::path>& folders) {
  const std::string self = std::to_string(getpid());
  for (int round = 0; round < 100; ++round) {
    bool found = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
      if (!StartedIn(pid, folders)) continue;
      kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
      found = true;
    }
    if (!found) return;
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Removes `folders` once the test process, and every process it forked
// without a new program, has ended, however it ends (a failure, a crash,
// a kill, ctest's time limit), and the processes started in them are
// ended too: from a process of its own outside the test's tree and
// session, which keeps the rights the test may drop
// (DropFileAccessOverride, LayoutOwner), so that the files of the users a
// test played go with the rest.  What cannot be removed is said in a note
// beside them (<root>.left, naming the test), for the test command's
// check of the temporary folder (scripts/own-tmp.sh).
void RemoveWhenDone(const std::vector<std::filesystem::path>& folders, const std::string& test) {
  int ended[2];
  if (pipe2(ended, O_CLOEXEC) != 0) return;
  const pid_t middle = fork();
  if (middle == 0) {
    close(ended[1]);
    if (fork() != 0) _exit(0);
    setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
    char byte;
    while (read(ended[0], &byte, 1) != 0 && errno == EINTR) {
    }
    EndProcessesStartedIn(folders);
    std::string left;
    for (const std::filesystem::path& folder : folders) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (!ec) continue;
      OpenUp(folder);
      ec.clear();
      std::filesystem::remove_all(folder, ec);
      if (ec) left += folder.string() + ": " + ec.message() + "\n";
    }
    if (!left.empty()) {
      std::fprintf(stderr, "The test %s left what cannot be removed:\n%s", test.c_str(), left.c_str());
      if (FILE* note = std::fopen((folders.front().string() + ".left").c_str(), "we")) {
        std::fprintf(note, "%s\n%s", test.c_str(), left.c_str());
        std::fclose(note);
      }
    }
    _exit(0);
  }
  close(ended[0]);
  if (middle > 0) WaitChild(middle);
  // ended[1] stays open for the process's life: its end is the signal.
}

}  // namespace

}  // namespace px::test

int main(int argc, char** argv) {
  using namespace px::test;
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  // Before anything looks at a group or starts a thread.
  if (!EnterAdministeredMachineIfWanted())
    std::fprintf(stderr, "cannot lay the scanner group's database over the system's: %s\n", std::strerror(errno));

  if (argc >= 2 && std::strncmp(argv[1], kChildFlag, std::strlen(kChildFlag)) == 0) {
    // A child runs in the root its parent made.
    const char* root = std::getenv(px::kRootEnvVar);
    g_root = root ? root : "";
    std::string name = argv[1] + std::strlen(kChildFlag);
    auto it = Children().find(name);
    if (it == Children().end()) return 99;
    std::vector<std::string> args(argv + 2, argv + argc);
    return it->second(args);
  }

  // Run with more than one test (by hand, not by ctest, which runs one test a
  // process), each test still gets a process and a root of its own: tests
  // rely on a fresh root and on the state of a fresh process (the registry
  // connection, named objects, the driver's device list).  PX_TEST_ONE_PROCESS=1
  // runs them all in this process instead.
  const std::vector<std::string> args(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  const std::string filter = ::testing::GTEST_FLAG(filter);
  if (!::testing::GTEST_FLAG(list_tests) && filter.find_first_of("*?:-") != std::string::npos &&
      !std::getenv("PX_TEST_ONE_PROCESS")) {
    std::vector<std::string> others;
    for (const std::string& a : args) {
      if (a.rfind("--gtest_filter=", 0) != 0) others.push_back(a);
    }
    const std::vector<std::string> tests = SelectedTests(args);
    if (tests.size() > 1) {
      std::vector<std::string> failed;
      for (const std::string& test : tests) {
        std::vector<std::string> one = others;
        one.push_back("--gtest_filter=" + test);
        if (RunSelf(one, nullptr) != 0) failed.push_back(test);
      }
      std::printf("%zu tests, each in a process of its own: %zu failed\n", tests.size(), failed.size());
      for (const std::string& test : failed) std::printf("  FAILED %s\n", test.c_str());
      return failed.empty() ? 0 : 1;
    }
  }

  std::string tmpl = (TemporaryFolder() / "px480n-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    return 2;
  }
  g_root = tmpl;
  setenv(px::kRootEnvVar, tmpl.c_str(), 1);
  // The test's own temporary folder, for what it and its programs make
  // there (open to the users a test plays, as /tmp is).  Its name is
  // short: roots made in it hold Unix sockets, whose paths have a limit.
  std::string temporary = (TemporaryFolder() / "px-XXXXXX").string();
  if (!mkdtemp(temporary.data()) || chmod(temporary.c_str(), 01777) != 0) {
    perror("mkdtemp");
    return 2;
  }
  setenv("TMPDIR", temporary.c_str(), 1);
  if (!std::getenv("PX_KEEP_TEST_ROOT")) RemoveWhenDone({g_root, std::filesystem::path(temporary)}, filter);

  return RUN_ALL_TESTS();
}
