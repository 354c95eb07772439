/*
 * Checks that SHGetFolderPathW maps each supported CSIDL to a fixed path under px::test::Root()
 * and that each such directory exists, while an unsupported CSIDL fails and leaves an empty
 * string. The per-user application-data folders and the temporary path resolve into
 * px::UserPrivateFolder() instead. GetSystemWow64DirectoryW is checked only for the size it
 * reports when the buffer is too small.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/privatefiles.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace {

TEST(ShellFolders, AllLieUnderTheRootAndExist) {
  const std::filesystem::path root = px::test::Root();
  struct Case {
    int csidl;
    const char* relative;
  } cases[] = {
      {CSIDL_COMMON_APPDATA, "ProgramData"},
      {CSIDL_PROGRAM_FILES, "Program Files"},
      {CSIDL_PROGRAM_FILESX86 | CSIDL_FLAG_CREATE, "Program Files (x86)"},
      {CSIDL_PROGRAM_FILES_COMMON, "Program Files/Common Files"},
      {CSIDL_PROGRAM_FILES_COMMONX86, "Program Files (x86)/Common Files"},
      {CSIDL_WINDOWS, "Windows"},
      {CSIDL_SYSTEM, "Windows/System32"},
  };
  for (const auto& c : cases) {
    wchar_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << c.relative;
    EXPECT_EQ(std::filesystem::path(px::WideToUtf8(path)), root / c.relative);
    EXPECT_TRUE(std::filesystem::is_directory(root / c.relative));
  }
  // No CSIDL is queried for these two, so only their existence is checked.
  EXPECT_TRUE(std::filesystem::is_directory(root / "Windows" / "twain_32"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Windows" / "twain_64"));

  wchar_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005 /* My Documents */, nullptr, 0, path), E_INVALIDARG);
  EXPECT_EQ(path[0], L'\0');

  // The user's own: application data and temporary files in its private
  // folder, no other user's to see or to plant a link in.
  const std::filesystem::path own = px::UserPrivateFolder();
  ASSERT_FALSE(own.empty());
  for (const auto& [csidl, relative] : {std::pair{CSIDL_APPDATA, "AppData/Roaming"},
                                        std::pair{CSIDL_LOCAL_APPDATA, "AppData/Local"}}) {
    ASSERT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << relative;
    EXPECT_EQ(std::filesystem::path(px::WideToUtf8(path)), own / relative);
    EXPECT_TRUE(std::filesystem::is_directory(own / relative));
  }
  // A zero-size call answers the length needed including the terminator; the second call answers
  // the length written without it, hence needed - 1.
  const DWORD needed = GetTempPathW(0, nullptr);
  std::wstring temp(needed, L'\0');
  EXPECT_EQ(GetTempPathW(needed, temp.data()), needed - 1);
  EXPECT_EQ(temp.substr(0, needed - 1), px::Utf8ToWide((own / "Temp").string()) + L"/");
  // A 4-character buffer is too small, so the call answers the size needed, terminator included.
  EXPECT_EQ(GetSystemWow64DirectoryW(path, 4), px::Utf8ToWide((root / "Windows/SysWOW64").string()).size() + 1);
}

}  // namespace
