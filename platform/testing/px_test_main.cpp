#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/root.h"
#include "px_test.h"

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
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::filesystem::path Root() { return g_root; }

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

}  // namespace px::test

int main(int argc, char** argv) {
  using namespace px::test;
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);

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

  char tmpl[] = "/tmp/px480n-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("mkdtemp");
    return 2;
  }
  g_root = tmpl;
  setenv(px::kRootEnvVar, tmpl, 1);

  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();

  if (!std::getenv("PX_KEEP_TEST_ROOT")) {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
  return rc;
}
