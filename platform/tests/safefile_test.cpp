// Files under a root and in shared folders: a link planted under a fixed
// name is never written through, a root someone else made is not adopted,
// and the files the system shares are made with their final modes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/root.h"
#include "platform/safefile.h"
#include "platform/winreg.h"
#include "px_test.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SafeFile, PlantedLinksAreReplacedNotFollowed) {
  const fs::path dir = px::test::Root() / "shared";
  fs::create_directories(dir);
  const fs::path victim = px::test::Root() / "victim";
  Write(victim, "precious");
  fs::create_symlink(victim, dir / "linked");
  fs::create_symlink(px::test::Root() / "made-by-link", dir / "dangling");

  for (const char* name : {"linked", "dangling"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(px::WriteFileReplacing(dir / name, "page", 4, 0644));
    EXPECT_FALSE(fs::is_symlink(dir / name));
    EXPECT_EQ(Slurp(dir / name), "page");
    EXPECT_EQ(ModeOf(dir / name), 0644u);
  }
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(px::test::Root() / "made-by-link"));
  // Nothing of the private names is left.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2u);

  // A fixed-name file opened in place: a link there is refused.
  fs::create_symlink(victim, dir / "fixed-link");
  EXPECT_LT(px::OpenFixedFile(dir / "fixed-link", O_RDWR, 0660), 0);
  const int fd = px::OpenFixedFile(dir / "fresh", O_RDWR, 0660);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ModeOf(dir / "fresh"), 0660u);
}

// A writer of page-0001-front.png in folder args[0], killed half way.  How
// (args[1]): "unnamed" as the file system allows; "named" where it takes no
// unnamed file (faked: /proc, through which one is linked in, is not
// there); "linked" an unnamed file given its private name, as a commit
// that replaces a page does, killed before the rename; "live" as "named",
// waiting to be killed.
PX_TEST_CHILD(killed_writer) {
  const std::string how = args.size() > 1 ? args[1] : "unnamed";
  if ((how == "named" || how == "live") &&
      (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
    return 3;
  }
  std::filesystem::path name;
  std::FILE* file = px::CreateFileBeside(args.at(0), "page-0001-front.png", &name);
  if (file == nullptr) return 1;
  std::fputs("half a page", file);
  std::fflush(file);
  if (how == "linked") {
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file));
    const fs::path linked = fs::path(args.at(0)) / ".page-0001-front.png.linked";
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) != 0) return 4;
  }
  while (how == "live") ::pause();
  ::kill(::getpid(), SIGKILL);
  return 2;
}

std::vector<std::string> HiddenIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What writers killed before their file took its name left under a private
// name (a half page where the file system takes no unnamed file, a whole
// one linked in for a rename) goes at the next sweep of the folder; a live
// writer's file stays, as do names that are not the caller's kind of file.
TEST(SafeFile, WhatADeadWriterLeftGoesAtTheNextSweepALiveOnesStays) {
  if (geteuid() != 0) GTEST_SKIP() << "a file system without unnamed files is faked in a mount namespace";
  const fs::path dir = px::test::Root() / "dead-writers";
  fs::create_directories(dir);
  const pid_t live = px::test::StartChild("killed_writer", {dir.string(), "live"});
  ASSERT_GT(live, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (HiddenIn(dir).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<std::string> held = HiddenIn(dir);
  ASSERT_EQ(held.size(), 1u);
  for (const char* how : {"named", "linked"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(px::test::WaitChild(px::test::StartChild("killed_writer", {dir.string(), how})), 128 + SIGKILL)
        << "3: no private /proc; 4: not linked";
  }
  Write(dir / ".notes.txt.abcdef", "not a page");
  fs::create_directory(dir / ".page-0002-front.png.folder");
  ASSERT_EQ(HiddenIn(dir).size(), 5u);
  const auto pages = [](const std::string& stem) { return stem.rfind("page-", 0) == 0; };
  EXPECT_EQ(px::RemoveAbandonedFilesBeside(dir, pages), 2u);
  std::vector<std::string> left{held[0], ".notes.txt.abcdef", ".page-0002-front.png.folder"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(HiddenIn(dir), left);

  ::kill(live, SIGKILL);
  EXPECT_EQ(px::test::WaitChild(live), 128 + SIGKILL);
  EXPECT_EQ(px::RemoveAbandonedFilesBeside(dir, pages), 1u);
  EXPECT_EQ(HiddenIn(dir), (std::vector<std::string>{".notes.txt.abcdef", ".page-0002-front.png.folder"}));
}

// A writer killed in the middle of a file (a scanning program killed while
// it writes a page) leaves nothing in the folder: the file has no name
// until it is whole.
TEST(SafeFile, AWriterKilledInTheMiddleLeavesNothing) {
  const fs::path dir = px::test::Root() / "killed-writer";
  fs::create_directories(dir);
  const pid_t writer = px::test::StartChild("killed_writer", {dir.string()});
  ASSERT_GT(writer, 0);
  ASSERT_EQ(px::test::WaitChild(writer), 128 + SIGKILL);
  std::string left;
  for (const auto& e : fs::directory_iterator(dir)) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");

  // The same file, whole: under its name only.
  fs::path name;
  std::FILE* file = px::CreateFileBeside(dir, "page-0001-front.png", &name);
  ASSERT_NE(file, nullptr);
  std::fputs("a page", file);
  ASSERT_TRUE(px::CommitFileBeside(file, name, dir / "page-0001-front.png", 0640));
  left.clear();
  for (const auto& e : fs::directory_iterator(dir)) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "page-0001-front.png ");
  EXPECT_EQ(Slurp(dir / "page-0001-front.png"), "a page");
  EXPECT_EQ(ModeOf(dir / "page-0001-front.png"), 0640u);
}

TEST(SafeFile, RootWithoutHomeIsNotAdoptedFromAnotherUser) {
  const fs::path base = px::test::Root() / "tmp";
  fs::create_directories(base);
  struct Row {
    const char* what;
    void (*make)(const fs::path&);
    bool adopted;
  };
  const Row rows[] = {
      {"missing: made private", [](const fs::path&) {}, true},
      {"the user's own, private", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0700); }, true},
      {"open to every user", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0777); }, false},
      {"group may write", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0770); }, false},
      {"a link to a folder",
       [](const fs::path& p) {
         fs::create_directories(p.string() + ".target");
         fs::create_directory_symlink(p.string() + ".target", p);
       },
       false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path fixed = base / ("px480n-" + std::to_string(++n));
    row.make(fixed);
    const fs::path root = px::RootWithoutHome(fixed);
    EXPECT_EQ(root == fixed, row.adopted) << root;
    EXPECT_EQ(px::CheckFolder(root), px::FolderAccess::kPrivate) << root;
    EXPECT_EQ(ModeOf(root) & 077, 0u) << root;
    EXPECT_EQ(px::RootWithoutHome(fixed), root);  // the same for the whole process
  }
}

// The registry's databases are made with their final modes (the machine's
// and a user's own: their owner's alone; the members read the machine's
// copy) and never through a link planted at their names.
TEST(SafeFile, RegistryDatabasesHaveTheirModesAndFollowNoLink) {
  const std::string uid = std::to_string(::geteuid());
  struct Row {
    HKEY hive;
    fs::path file;  // below the root
    unsigned mode;
  } rows[] = {{HKEY_LOCAL_MACHINE, "registry.db", 0600u},
              {HKEY_CURRENT_USER, fs::path("Users") / uid / "registry.db", 0600u}};
  const std::string saved = px::RootFolder().string();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.string());
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(row.hive, L"Software\\SafeFileTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(ModeOf(px::RootFolder() / row.file), row.mode);
    if (row.hive == HKEY_LOCAL_MACHINE) {
      EXPECT_EQ(ModeOf(px::RootFolder() / "registry.members.db"), 0640u);
    }

    const fs::path other = px::test::Root() / ("other-root-" + std::to_string(++n));
    fs::create_directories((other / row.file).parent_path());
    ::chmod((other / row.file).parent_path().c_str(), 0700);
    const fs::path victim = px::test::Root() / ("victim-" + std::to_string(n) + ".db");
    Write(victim, "not a database");
    fs::create_symlink(victim, other / row.file);
    ::setenv(px::kRootEnvVar, other.c_str(), 1);
    EXPECT_NE(
        RegCreateKeyExW(row.hive, L"Software\\SafeFileTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ::setenv(px::kRootEnvVar, saved.c_str(), 1);
    EXPECT_EQ(Slurp(victim), "not a database");
  }
}

}  // namespace
