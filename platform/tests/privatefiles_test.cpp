// The per-user private folder, private files and creation times.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fileio.h"
#include "platform/handles.h"
#include "platform/privatefiles.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace {

std::wstring W(const std::filesystem::path& p) { return px::Utf8ToWide(p.string()); }

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateFilesTest, TheFolderIsTheUsersAlone) {
  std::filesystem::path dir = px::UserPrivateFolder();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(ModeOf(dir), 0700u);
  ::chmod(dir.c_str(), 0777);
  EXPECT_EQ(px::UserPrivateFolder(), dir);
  EXPECT_EQ(ModeOf(dir), 0700u) << "narrowed again";

  std::filesystem::remove(dir);
  std::filesystem::create_directories(px::test::Root() / "elsewhere");
  ASSERT_EQ(::symlink((px::test::Root() / "elsewhere").c_str(), dir.c_str()), 0);
  EXPECT_TRUE(px::UserPrivateFolder().empty());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

// Another user of the scanner group, played by a child started as the
// superuser that becomes uid args[0] with the group args[1]: its own
// private folder beside the superuser's, which answers 0.
PX_TEST_CHILD(PrivateFolderOfAMember) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(std::stoul(args.at(1)))) != 0 || setuid(uid) != 0)
    return 100;
  const std::filesystem::path dir = px::UserPrivateFolder();
  if (dir.empty()) return 1;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || st.st_uid != uid || (st.st_mode & 07777) != 0700) return 2;
  return 0;
}

// The users' folder is shared by the root's users: each member makes its
// own private folder there (sticky: none removes another's).
TEST(PrivateFilesTest, EveryMemberMakesItsOwnFolderBesideTheOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  const std::filesystem::path mine = px::UserPrivateFolder();
  ASSERT_FALSE(mine.empty());
  const std::filesystem::path users = mine.parent_path();
  EXPECT_EQ(ModeOf(users), 01770u);
  struct stat root {};
  ASSERT_EQ(::stat(px::test::Root().c_str(), &root), 0);
  ::chmod(px::test::Root().c_str(), 0770);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("PrivateFolderOfAMember", {"5001", std::to_string(root.st_gid)})),
            0)
      << "1: no folder, 2: not its own";
  EXPECT_EQ(ModeOf(mine), 0700u);
}

TEST(PrivateFilesTest, FilesAreMadePrivateAndNoLinkIsFollowed) {
  std::filesystem::path dir = px::UserPrivateFolder();
  std::filesystem::path file = dir / "page.raw";
  HANDLE h = px::CreatePrivateFileW(W(file).c_str(), GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(std::filesystem::file_size(file), 3u);

  std::filesystem::path target = px::test::Root() / "target.txt";
  { std::ofstream(target) << "keep"; }
  std::filesystem::path link = dir / "link.raw";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(px::CreatePrivateFileW(W(link).c_str(), GENERIC_WRITE, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(std::filesystem::file_size(target), 4u);
  EXPECT_EQ(px::CreatePrivateFileW(W(dir).c_str(), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE)
      << "a folder is no file";
}

TEST(PrivateFilesTest, CreationTimeIsKeptAndCanBeSet) {
  std::filesystem::path file = px::UserPrivateFolder() / "log.txt";
  FILETIME before, created, set{0x12345678u, 0x01D00000u}, back;
  GetSystemTimeAsFileTime(&before);
  HANDLE h = px::CreatePrivateFileW(W(file).c_str(), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(px::GetFileCreationTime(W(file).c_str(), &created));
  EXPECT_GE(CompareFileTime(&created, &before), 0);
  ASSERT_TRUE(px::SetFileCreationTime(W(file).c_str(), &set));
  ASSERT_TRUE(px::GetFileCreationTime(W(file).c_str(), &back));
  EXPECT_EQ(CompareFileTime(&back, &set), 0);
  // Appending later keeps it.
  h = px::CreatePrivateFileW(W(file).c_str(), GENERIC_WRITE, OPEN_ALWAYS);
  CloseHandle(h);
  ASSERT_TRUE(px::GetFileCreationTime(W(file).c_str(), &back));
  EXPECT_EQ(CompareFileTime(&back, &set), 0);
  EXPECT_FALSE(px::GetFileCreationTime(W(file.string() + ".missing").c_str(), &back));
}

}  // namespace
