/*
 * Checks the INI profile calls GetPrivateProfileStringW, GetPrivateProfileIntW and
 * WritePrivateProfileStringW against one file under the test root. The fixture makes the folder,
 * writes and reads the file's raw bytes, and wraps string reads in a fixed buffer. The tests cover
 * lookup rules, writes that create, replace and delete, refusal of text that would add lines or
 * sections, and keeping a UTF-16 file's encoding and other lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/profile.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace {

class Profile : public ::testing::Test {
 protected:
  // The folder must exist before any write, because a write never creates a missing folder. path_
  // names the same file that WriteFile and ReadFile touch.
  void SetUp() override {
    dir_ = px::test::Root() / "Program Files (x86)" / "Tolvane" / "PX480n";
    std::filesystem::create_directories(dir_);
    path_ = px::Utf8ToWide((dir_ / "HWProps.ini").string());
  }
  // Binary mode keeps "\r\n" and "\n" bytes exactly as given, since the tests compare line endings
  // byte for byte.
  void WriteFile(const std::string& bytes) {
    std::ofstream out(dir_ / "HWProps.ini", std::ios::binary);
    out << bytes;
  }
  std::string ReadFile() {
    std::ifstream in(dir_ / "HWProps.ini", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The 64-character buffer holds at most 63 characters plus the terminator. The default "dflt"
  // lets a test tell a missing key from one that is present but empty.
  std::wstring Get(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"dflt") {
    wchar_t buf[64];
    GetPrivateProfileStringW(section, key, def, buf, 64, path_.c_str());
    return buf;
  }
  std::filesystem::path dir_;
  std::wstring path_;
};

// The file mixes CRLF and LF endings, padded names, a duplicate key in another case, and a second
// section whose name matches the first "[ twain ]" without regard to case.
TEST_F(Profile, ReadsWithWindowsRules) {
  WriteFile(
      "; driver options\r\n"
      "[HAL]\r\n"
      "UpdateCountersInRegistry = 1\r\n"
      "[ twain ]\n"
      "  TWAIN_AutoXfer=  12abc  \n"
      "DriversProfile=\"My preset\"\n"
      "TWAIN_Topmost=\n"
      "Neg=-3\n"
      "Hex=0x1F\n"
      "Word=yes\n"
      "twain_autoxfer=99\n"
      "[TWAIN]\n"
      "Late=1\n");
  // want is UINT because GetPrivateProfileIntW returns UINT, so -3 is compared as its unsigned
  // wrap.
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    INT def;
    UINT want;
  } ints[] = {
      {L"HAL", L"UpdateCountersInRegistry", 0, 1},
      {L"hal", L"updatecountersinregistry", 0, 1},  // case-insensitive
      {L"TWAIN", L"TWAIN_AutoXfer", 0, 12},           // leading digits, first entry wins
      {L"TWAIN", L"Neg", 0, static_cast<UINT>(-3)},
      {L"TWAIN", L"Hex", 0, 31},
      {L"TWAIN", L"Word", 7, 0},           // present without digits
      {L"TWAIN", L"TWAIN_Topmost", 7, 0},  // present and empty
      {L"TWAIN", L"Missing", 7, 7},
      {L"TWAIN", L"Late", 7, 7},  // the second [TWAIN] is never read
      {L"Nowhere", L"x", 5, 5},
  };
  for (const auto& c : ints)
    EXPECT_EQ(GetPrivateProfileIntW(c.section, c.key, c.def, path_.c_str()), c.want) << c.section << L"/" << c.key;

  EXPECT_EQ(Get(L"TWAIN", L"DriversProfile"), L"My preset");  // quotes dropped
  EXPECT_EQ(Get(L"TWAIN", L"TWAIN_Topmost"), L"");
  EXPECT_EQ(Get(L"TWAIN", L"Missing", L"@Last@used@  "), L"@Last@used@");  // default, trailing blanks cut
  EXPECT_EQ(Get(L"TWAIN", L"Missing", nullptr), L"");

  wchar_t small[5];
  // A 5-character buffer takes "My p" and its terminator, and the call returns 4, the count copied
  // without the terminator.
  EXPECT_EQ(GetPrivateProfileStringW(L"TWAIN", L"DriversProfile", L"", small, 5, path_.c_str()), 4u);
  EXPECT_STREQ(small, L"My p");

  wchar_t list[64];
  // A null key lists the section's key names, each ending in a null, plus one final null. n leaves
  // out that final null: 24 characters and one null give n = 25, so n + 1 = 26.
  DWORD n = GetPrivateProfileStringW(L"HAL", nullptr, L"", list, 64, path_.c_str());
  EXPECT_EQ(std::wstring(list, n + 1), std::wstring(L"UpdateCountersInRegistry\0\0", 26));
  // A null section lists every section header as written but trimmed: 3+1 + 5+1 + 5+1 = 16 = n,
  // plus the final null gives 17.
  n = GetPrivateProfileStringW(nullptr, nullptr, L"", list, 64, path_.c_str());
  EXPECT_EQ(std::wstring(list, n + 1), std::wstring(L"HAL\0twain\0TWAIN\0\0", 17));
}

TEST_F(Profile, WritesCreateReplaceAndDelete) {
  ASSERT_TRUE(WritePrivateProfileStringW(L"TWAIN", L"TWAIN_AutoXfer", L"1", path_.c_str()));  // creates the file
  ASSERT_TRUE(WritePrivateProfileStringW(L"TWAIN", L"DriversProfile", L"_", path_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(L"twain", L"TWAIN_AUTOXFER", L"0", path_.c_str()));  // replaces
  ASSERT_TRUE(WritePrivateProfileStringW(L"HAL", L"UpdateCountersInRegistry", L"1", path_.c_str()));
  // The replacing write keeps the key's first spelling, TWAIN_AutoXfer. A new section is appended
  // after a blank line.
  EXPECT_EQ(ReadFile(), "[TWAIN]\r\nTWAIN_AutoXfer=0\r\nDriversProfile=_\r\n\r\n[HAL]\r\nUpdateCountersInRegistry=1\r\n");

  ASSERT_TRUE(WritePrivateProfileStringW(L"TWAIN", L"DriversProfile", nullptr, path_.c_str()));
  EXPECT_EQ(Get(L"TWAIN", L"DriversProfile"), L"dflt");
  // A null key removes the whole section and leaves the HAL section as it was.
  ASSERT_TRUE(WritePrivateProfileStringW(L"TWAIN", nullptr, nullptr, path_.c_str()));
  EXPECT_EQ(Get(L"TWAIN", L"TWAIN_AutoXfer"), L"dflt");
  EXPECT_EQ(GetPrivateProfileIntW(L"HAL", L"UpdateCountersInRegistry", 0, path_.c_str()), 1u);

  // A missing folder is not created.
  const std::wstring elsewhere = px::Utf8ToWide((dir_ / "no" / "HWProps.ini").string());
  // The parent folder "no" does not exist, so the write fails instead of creating it.
  EXPECT_FALSE(WritePrivateProfileStringW(L"HAL", L"k", L"v", elsewhere.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Profile, RefusesTextThatWouldAddEntries) {
  ASSERT_TRUE(WritePrivateProfileStringW(L"TWAIN", L"DriversProfile", L"ok", path_.c_str()));
  const struct {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
  } bad[] = {
      {L"TWAIN", L"DriversProfile", L"x\r\nDriversSettingsLock=1"},
      {L"TWAIN", L"DriversProfile", L"x\n[HAL]"},
      {L"TWAIN", L"Drivers\nSettingsLock", L"1"},
      {L"TWAIN", L"a=b", L"1"},
      {L"TWAIN", L"[HAL]", L"1"},
      {L"TW]AIN", L"k", L"1"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(WritePrivateProfileStringW(b.section, b.key, b.value, path_.c_str())) << b.key << L"=" << b.value;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // Every refused write left the file exactly as the first write made it.
  EXPECT_EQ(ReadFile(), "[TWAIN]\r\nDriversProfile=ok\r\n");
}

TEST_F(Profile, KeepsUtf16FilesAndOtherLines) {
  const std::wstring text = L"; keep me\r\n[TWAIN]\r\nDriversProfile=Caf\u00e9\r\n";
  WriteFile(px::WideToUtf16Le(text, true));
  EXPECT_EQ(Get(L"TWAIN", L"DriversProfile"), L"Caf\u00e9");
  ASSERT_TRUE(WritePrivateProfileStringW(L"TWAIN", L"TWAIN_Topmost", L"1", path_.c_str()));
  const std::string bytes = ReadFile();
  // The result still begins with U+FEFF and keeps the comment line, so the new key was appended in
  // the file's own UTF-16 encoding.
  EXPECT_EQ(px::Utf16LeToWide(bytes.data(), bytes.size(), false),
            L"\uFEFF; keep me\r\n[TWAIN]\r\nDriversProfile=Caf\u00e9\r\nTWAIN_Topmost=1\r\n");
}

}  // namespace
