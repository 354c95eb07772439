/*
 * Checks the px text conversions between wide strings, UTF-8 and UTF-16, both as code units and as
 * little-endian bytes, plus the MultiByteToWideChar and WideCharToMultiByte calls. Round trips
 * must keep characters above U+FFFF, bad input must become U+FFFD while the text around it
 * survives, and the code-page calls must report the needed size on a null buffer and fail with an
 * error code when the buffer is short.
 */
#include <gtest/gtest.h>

#include "platform/textconv.h"

namespace {

TEST(TextConv, Utf8RoundTripKeepsEveryPlane) {
  const std::wstring text = L"Scan \u00e9\u4e2d\U0001F600 end";
  EXPECT_EQ(px::WideToUtf8(text), "Scan \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 end");
  EXPECT_EQ(px::Utf8ToWide(px::WideToUtf8(text)), text);
  EXPECT_EQ(px::Utf16ToWide(px::WideToUtf16(text)), text);
  // A character above U+FFFF becomes a surrogate pair of two UTF-16 units.
  EXPECT_EQ(px::WideToUtf16(L"\U0001F600"), std::u16string(u"\xD83D\xDE00"));
}

TEST(TextConv, BrokenUtf8BecomesReplacementWithoutLosingTheRest) {
  struct Case {
    const char* in;
    std::wstring out;
  } cases[] = {
      {"a\xFF"
       "b",
       L"a\uFFFDb"},                                     // byte that starts nothing
      {"a\xC3", L"a\uFFFD"},                             // cut sequence at the end
      {"\xC3(", L"\uFFFD("},                             // missing continuation
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                     // overlong '/'
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},           // an encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
  };
  // Each byte that cannot belong to a valid sequence yields its own U+FFFD, so the overlong,
  // surrogate and out-of-range inputs give one replacement per byte.
  for (const auto& c : cases) EXPECT_EQ(px::Utf8ToWide(c.in), c.out) << c.in;
  // Going the other way, a lone surrogate and a value past U+10FFFF each encode as the replacement
  // character.
  EXPECT_EQ(px::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(px::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

TEST(TextConv, Utf16LeBytes) {
  const std::string bytes = px::WideToUtf16Le(L"<a>\U0001F600", true);
  // 12 bytes: a 2-byte byte-order mark, 2 for each of the three ASCII characters, and 4 for the
  // surrogate pair, low byte first.
  EXPECT_EQ(bytes, std::string("\xFF\xFE<\0a\0>\0\x3D\xD8\x00\xDE", 12));
  EXPECT_EQ(px::Utf16LeToWide(bytes.data(), bytes.size()), L"<a>\U0001F600");
  // With false the byte-order mark is kept as a U+FEFF character instead of being dropped.
  EXPECT_EQ(px::Utf16LeToWide(bytes.data(), bytes.size(), false), L"\uFEFF<a>\U0001F600");
  // A lone surrogate and an odd trailing byte.
  EXPECT_EQ(px::Utf16LeToWide("\x00\xD8x\x00y", 5), L"\uFFFDx\uFFFD");
}

TEST(TextConv, CodePageCallsProbeAndRefuseShortBuffers) {
  const char* utf8 = "caf\xC3\xA9";
  // The 5 bytes give four characters, plus one for the terminator that the -1 length includes.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0), 5);  // with terminator
  wchar_t wide[5];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 5), 5);
  EXPECT_STREQ(wide, L"caf\u00e9");
  // Four slots hold the characters but not the terminator, so the call returns 0.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, wide, 5), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"caf\u00e9", -1, nullptr, 0, nullptr, nullptr), 6);
  char narrow[6];
  // An explicit length of 4 converts no terminator, so 5 bytes come back, and they match the UTF-8
  // text.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"caf\u00e9", 4, narrow, 6, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(narrow, 5), utf8);
  // The -1 length needs 6 bytes with the terminator, one more than the buffer.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"caf\u00e9", -1, narrow, 5, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
