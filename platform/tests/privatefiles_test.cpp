// The per-user private folder, private files and creation times.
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
