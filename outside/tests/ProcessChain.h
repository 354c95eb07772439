// Programs of the build run as their own processes, for the tests and
// benchmarks that drive the whole chain (emulator daemon, host service,
// clients): started with their output in files, waited for with a bound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace chain {

namespace fs = std::filesystem;

// Where the programs' output files go: the root the process runs in (a
// test's, and its children's), unless a test says otherwise; never beside
// other runs' files in the system's temporary folder.
inline fs::path& LogFolder() {
  static fs::path folder = [] {
    const char* root = std::getenv("PX480N_ROOT");
    return root && *root ? fs::path(root) : fs::temp_directory_path();
  }();
  return folder;
}

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a program, its output in "<tag>.out" and "<tag>.err" of the log
// folder; answers its process id, -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& tag) {
  const fs::path out = LogFolder() / (tag + ".out"), err = LogFolder() / (tag + ".err");
  std::vector<std::string> argv = args;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits at most `seconds` (then kills it); the exit code, 128 + signal when
// killed, -1 when it hung and was killed, -2 for no process.  The CPU the
// process used goes to *usage where given.
inline int Finish(pid_t pid, double seconds, struct rusage* usage = nullptr) {
  if (pid < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  struct rusage own {};
  if (usage == nullptr) usage = &own;
  while (wait4(pid, &status, WNOHANG, usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, usage);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int Run(const std::vector<std::string>& args, const std::string& tag = "run", double seconds = 120) {
  return Finish(Spawn(args, tag), seconds);
}

// The files of a folder by name, with their bytes.
inline std::map<std::string, std::string> Files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = Slurp(e.path());
  return files;
}

// The emulator daemon with one scanner and its host installed and started
// as a service, as the installer leaves them; `bin` is the build's program
// folder, `installHost` scripts/install-host.sh.  Empty on success, else
// what failed.
class Stack {
 public:
  static constexpr const char* kService = "JW_PX480n_0000_0";
  Stack(fs::path bin, std::string installHost) : m_bin(std::move(bin)), m_install(std::move(installHost)) {}
  ~Stack() { Stop(); }
  std::string Start(const std::vector<std::string>& modules) {
    m_emulator = Spawn({Bin("px480n-emulator"), "--unplugged"}, "emulator");
    if (m_emulator < 0) return "the emulator did not start";
    for (const std::string& module : modules)
      if (Run({Bin("px_regsvr"), "/s", Bin(module.c_str())}) != 0) return module + " did not register";
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = Ctl({"plug"}) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) return "the emulator does not serve: " + Slurp(LogFolder() / "emulator.err");
    if (Run({"bash", m_install, m_bin.string(), "0000", "0"}, "install") != 0)
      return "the host was not installed: " + Slurp(LogFolder() / "install.err");
    if (Ctl({"unplug"}) != 0) return "unplug failed";
    if (!StartService()) return "the service did not start";
    if (Ctl({"replug"}) != 0) return "replug failed";
    // lldcore opens the scanner only once the host has taken its arrival.
    if (Ctl({"wait-present", "25"}) != 0) return "the host did not take the scanner's arrival";
    return {};
  }
  bool StartService() {
    m_service = Run({Bin("px480n-service"), "start", kService}) == 0;
    return m_service;
  }
  bool StopService() {
    const bool stopped = Run({Bin("px480n-service"), "stop", kService}) == 0;
    m_service = false;
    return stopped;
  }
  void Stop() {
    if (m_service) StopService();
    if (m_emulator > 0) {
      kill(m_emulator, SIGTERM);
      Finish(m_emulator, 10);
      m_emulator = -1;
    }
  }
  int Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{Bin("px480n-emulatorctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, "ctl", 30);
  }
  std::string Bin(const char* name) const { return (m_bin / name).string(); }

 private:
  fs::path m_bin;
  std::string m_install;
  pid_t m_emulator = -1;
  bool m_service = false;
};

// The stack of the launcher's tests, in `root`: modules found beside the
// programs in `bin`, the program output in `root`, the plug-in, the
// in-process object and the framework registered, and the launcher's
// profile for the scanner's base name written.  Empty on success, else what
// failed.
inline std::string StartLauncherStack(Stack& stack, const fs::path& bin, const fs::path& root,
                                      const std::string& profile) {
  setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
  LogFolder() = root;
  const std::string failed = stack.Start({"libzynframework.so", "libhalinproc.so", "libbtnhal.so"});
  if (!failed.empty()) return failed;
  const fs::path profiles = root / "Program Files (x86)" / "Tolvane" / "Keyflow 4.0" / "Profiles";
  fs::create_directories(profiles);
  std::ofstream(profiles / "Quenby Pellix 480n.kf") << profile;
  return {};
}

}  // namespace chain
