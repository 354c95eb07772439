// The per-user private folder, private files and creation times.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/fileio.h"
#include "platform/handles.h"
#include "platform/privatefiles.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "px_test_layout.h"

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

  // A link at the name is never followed: the user's folder is another
  // of its own beside it, found again by every later call.
  std::filesystem::remove(dir);
  const std::filesystem::path elsewhere = px::test::Root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
  const std::filesystem::path instead = px::UserPrivateFolder();
  ASSERT_FALSE(instead.empty());
  EXPECT_EQ(instead.parent_path(), dir.parent_path());
  EXPECT_EQ(instead.filename().string().rfind(dir.filename().string() + ".", 0), 0u) << instead;
  EXPECT_EQ(ModeOf(instead), 0700u);
  EXPECT_EQ(px::UserPrivateFolder(), instead);
  EXPECT_EQ(px::UserPrivateFolderName(), instead);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Another user of the scanner group, played by a child started as the
// superuser that becomes uid args[0] with the group args[1]: its own
// private folder beside the superuser's, which answers 0.  With args[2]
// "squatted", a user that comes after a member took the name of its folder:
// its folder is another of its own, where it keeps its registry.  1 no
// folder, 2 not its own, 3 the squatted name answered, 4 registry not kept.
PX_TEST_CHILD(PrivateFolderOfAMember) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (!px::test::BecomeMember(uid, static_cast<gid_t>(std::stoul(args.at(1))))) return 100;
  const std::filesystem::path dir = px::UserPrivateFolder();
  if (dir.empty()) return 1;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700)
    return 2;
  if (args.size() < 3) return 0;
  if (dir.filename() == args.at(0)) return 3;
  const DWORD one = 1;
  DWORD back = 0, size = sizeof back;
  if (RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tolvane", L"Kept", REG_DWORD, &one, sizeof one) !=
          ERROR_SUCCESS ||
      RegGetValueW(HKEY_CURRENT_USER, L"Software\\Tolvane", L"Kept", RRF_RT_REG_DWORD, nullptr, &back, &size) !=
          ERROR_SUCCESS ||
      back != 1 || !std::filesystem::exists(dir / "registry.db"))
    return 4;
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
  const gid_t group = px::test::LetMembersIntoTheRoot(0770);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("PrivateFolderOfAMember", {"5001", std::to_string(group)})),
            0)
      << "1: no folder, 2: not its own";
  EXPECT_EQ(ModeOf(mine), 0700u);
}

// A member that takes the name of another user's folder before that user
// came (a folder of its own, a link into the owner's records, a FIFO)
// denies that user nothing: the user's folder is one of its own beside it,
// and nothing is written where the link leads.
TEST(PrivateFilesTest, AMemberThatTakesAnotherUsersNameDeniesItNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  ASSERT_FALSE(px::UserPrivateFolder().empty());
  const DWORD one = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane", L"Made", REG_DWORD, &one, sizeof one),
            ERROR_SUCCESS);
  const std::filesystem::path users = px::test::Root() / "Users";
  const std::filesystem::path records = px::test::Root() / "services";
  std::filesystem::create_directories(records);
  constexpr uid_t kSquatter = 5001;
  struct Row {
    const char* name;
    const char* victim;
    std::function<int(const std::filesystem::path&)> squat;  // 0 when made
  } rows[] = {
      {"a folder of the member's", "5011", [](const std::filesystem::path& at) { return ::mkdir(at.c_str(), 0777); }},
      {"a link into the owner's records", "5012",
       [&](const std::filesystem::path& at) { return ::symlink(records.c_str(), at.c_str()); }},
      {"a FIFO", "5013", [](const std::filesystem::path& at) { return ::mkfifo(at.c_str(), 0666); }},
  };
  const gid_t group = px::test::LetMembersIntoTheRoot(0750);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path at = users / row.victim;
    ASSERT_EQ(row.squat(at), 0);
    ASSERT_EQ(::lchown(at.c_str(), kSquatter, group), 0);
    EXPECT_EQ(px::test::WaitChild(
                  px::test::StartChild("PrivateFolderOfAMember", {row.victim, std::to_string(group), "squatted"})),
              0)
        << "1: no folder, 2: not its own, 3: the squatted name, 4: registry not kept";
  }
  EXPECT_TRUE(std::filesystem::is_empty(records));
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
