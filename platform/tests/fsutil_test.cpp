/*
 * Drives the platform's file system calls over a scratch tree under the test root, then the
 * wide-character C runtime helpers. The file system test builds a folder, adds files, lists them
 * with a wildcard, then moves, copies and deletes them, and checks the error code each failure
 * leaves. The temp file test covers generated and fixed unique numbers, a missing folder, and a
 * path too long for the caller's buffer. The string test covers parsing, comparing, bounded copies
 * and number formatting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <climits>
#include <fstream>
#include <set>
#include <string>

#include "platform/fsutil.h"
#include "platform/textconv.h"
#include "platform/wcrt.h"
#include "px_test.h"

namespace {

// Turns a path into the wide form the W calls take, going through its UTF-8 string.
std::wstring W(const std::filesystem::path& p) { return px::Utf8ToWide(p.string()); }

TEST(FsUtil, FoldersFilesAndErrors) {
  const auto root = px::test::Root();
  const std::wstring twain = W(root / "Windows" / "twain_32");
  // CreateDirectoryW makes no parent folders, and Windows/twain_32 does not exist yet, so this
  // fails with ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(CreateDirectoryW((twain + L"/Tolvane").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // SHCreateDirectoryExW creates every missing folder along the path, and the test expects a '\'
  // separator to work like '/'.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, (twain + L"\\Tolvane").c_str(), nullptr), ERROR_SUCCESS);  // '\' joins too
  // SHCreateDirectoryExW reports an existing folder in its return value, while CreateDirectoryW on
  // the next line reports it through the last error.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, (twain + L"/Tolvane").c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW((twain + L"/Tolvane").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileAttributesW((twain + L"/Tolvane").c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);

  const std::wstring ds = twain + L"/Tolvane/PX480n.ds";
  std::ofstream(px::WideToUtf8(ds)) << "ds";
  std::ofstream(px::WideToUtf8(twain + L"/Tolvane/PX480n.dll")) << "dll";
  std::ofstream(px::WideToUtf8(twain + L"/Tolvane/Other.DS")) << "ds";
  EXPECT_TRUE(PathFileExistsW(ds.c_str()));
  EXPECT_EQ(GetFileAttributesW(ds.c_str()), FILE_ATTRIBUTE_NORMAL);

  // The host's sweep of stale data sources lists "*.ds" without case.
  WIN32_FIND_DATAW data;
  // The pattern matches "Other.DS" and "PX480n.ds" but not "PX480n.dll".
  HANDLE find = FindFirstFileW((twain + L"/Tolvane/*.ds").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::set<std::wstring> names{data.cFileName};
  while (FindNextFileW(find, &data)) names.insert(data.cFileName);
  // A listing that runs out of entries leaves ERROR_NO_MORE_FILES.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));
  EXPECT_EQ(names, (std::set<std::wstring>{L"Other.DS", L"PX480n.ds"}));
  // No match in an existing folder gives ERROR_FILE_NOT_FOUND, while a missing folder on the next
  // call gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(FindFirstFileW((twain + L"/Tolvane/*.xyz").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW((twain + L"/Nope/*.ds").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // Without MOVEFILE_REPLACE_EXISTING, an existing target refuses the move.
  EXPECT_FALSE(MoveFileExW(ds.c_str(), (twain + L"/Tolvane/PX480n.dll").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(ds.c_str(), (twain + L"/Tolvane/Moved.ds").c_str(), 0));
  // With bFailIfExists TRUE the first copy succeeds, because the move left the name free, and the
  // second fails because the first copy now holds it.
  EXPECT_TRUE(CopyFileW((twain + L"/Tolvane/Moved.ds").c_str(), ds.c_str(), TRUE));
  EXPECT_FALSE(CopyFileW((twain + L"/Tolvane/Moved.ds").c_str(), ds.c_str(), TRUE));
  EXPECT_TRUE(DeleteFileW(ds.c_str()));
  EXPECT_FALSE(DeleteFileW(ds.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileW((twain + L"/Tolvane").c_str()));  // a folder is no file
  // The folder still holds the .dll, Other.DS and Moved.ds, so removing it fails with
  // ERROR_DIR_NOT_EMPTY.
  EXPECT_FALSE(RemoveDirectoryW((twain + L"/Tolvane").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
}

TEST(FsUtil, TempFileNames) {
  const std::wstring temp = W(px::test::Root());
  wchar_t name[MAX_PATH];
  // A unique number of 0 asks the call to pick a number and create the file. Only the first three
  // characters of the prefix go into the name, which is why the test looks for "/EPM".
  const UINT n = GetTempFileNameW(temp.c_str(), L"EPMX", 0, name);
  ASSERT_NE(n, 0u);
  EXPECT_TRUE(PathFileExistsW(name));  // created, so nobody else takes it
  EXPECT_TRUE(std::wstring(name).find(L"/EPM") != std::wstring::npos);
  wchar_t second[MAX_PATH];
  ASSERT_NE(GetTempFileNameW(temp.c_str(), L"EPM", 0, second), 0u);
  EXPECT_STRNE(name, second);
  // A nonzero unique number is used as given, in hexadecimal, and is the answer.
  EXPECT_EQ(GetTempFileNameW(temp.c_str(), L"EPM", 0x1AB, second), 0x1ABu);
  EXPECT_TRUE(std::wstring(second).ends_with(L"/EPM1AB.tmp"));
  char narrow[MAX_PATH];
  // A folder that does not exist gives 0.
  EXPECT_EQ(GetTempFileNameA((px::test::Root() / "missing").c_str(), "EPM", 0, narrow), 0u);

  // A name too long for the caller's buffer is refused and leaves no file.
  const std::filesystem::path deep = px::test::Root() / std::string(240, 'd');
  std::filesystem::create_directories(deep);
  EXPECT_EQ(GetTempFileNameW(W(deep).c_str(), L"EPM", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(GetTempFileNameA(deep.c_str(), "EPM", 0, narrow), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(deep));
}

TEST(WCrt, StringHelpers) {
  struct Case {
    const wchar_t* in;
    int want;
  } ints[] = {{L"  42abc", 42}, {L"-7", -7}, {L"+3", 3}, {L"abc", 0}, {L"", 0}, {L"99999999999", INT_MAX}};
  // _wtoi skips leading spaces, accepts a sign, stops at the first non-digit, answers 0 when no
  // digits are found, and saturates at INT_MAX on overflow.
  for (const auto& c : ints) EXPECT_EQ(_wtoi(c.in), c.want) << c.in;
  EXPECT_EQ(_wtoi(nullptr), 0);

  EXPECT_EQ(_wcsicmp(L"HAL_Model", L"hal_model"), 0);
  EXPECT_LT(_wcsicmp(L"a", L"B"), 0);
  // Only the first 8 characters are compared, "LastUsed" against "LASTUSED", so the trailing "X"
  // does not count.
  EXPECT_EQ(_wcsnicmp(L"LastUsed.xml", L"LASTUSEDX", 8), 0);
  EXPECT_EQ(lstrlenW(nullptr), 0);

  wchar_t buf[6];
  EXPECT_EQ(wcscpy_s(buf, 6, L"12345"), 0);
  // "123456" needs 7 slots in a 6-slot buffer. The copy answers ERANGE and leaves the buffer
  // empty, as the next line checks.
  EXPECT_EQ(wcscpy_s(buf, 6, L"123456"), ERANGE);
  EXPECT_STREQ(buf, L"");
  EXPECT_EQ(wcscpy_s(buf, 6, L"ab"), 0);
  EXPECT_EQ(wcscat_s(buf, 6, L"cde"), 0);
  // "abcde" already fills 5 of the 6 slots, so appending "f" would need 7 and is refused.
  EXPECT_EQ(wcscat_s(buf, 6, L"f"), ERANGE);
  // The count includes the terminator, so 4 copies three characters.
  EXPECT_STREQ(lstrcpynW(buf, L"abcdefgh", 4), L"abc");
  EXPECT_EQ(_itow_s(-12, buf, 6, 10), 0);
  EXPECT_STREQ(buf, L"-12");
  // -1 in base 16 is the 8 digits of its 32-bit form plus a terminator, 9 slots, against the 6 of
  // buf.
  EXPECT_EQ(_itow_s(-1, buf, 6, 16), ERANGE);  // "ffffffff" does not fit
  EXPECT_EQ(_ultow_s(255, buf, 6, 16), 0);
  EXPECT_STREQ(buf, L"ff");
  wchar_t up[] = L"px480n";
  // The size includes the terminator: 6 letters plus 1.
  EXPECT_EQ(_wcsupr_s(up, 7), 0);
  EXPECT_STREQ(up, L"PX480N");
}

}  // namespace
