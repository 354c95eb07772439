/*
 * Tests the printf-style formatting layer: PxFormat and PxFormatA against the conversions the
 * driver's format strings use, the size-then-format pattern built on _vscwprintf and vswprintf_s,
 * and the overflow rules of swprintf_s, _snwprintf, _snwprintf_s and the StringCch functions. Each
 * check compares the produced text, or the return code and the buffer left behind, with a fixed
 * expectation.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/wformat.h"

namespace {

TEST(WFormat, FormatTextsOfTheDriver) {
  struct Case {
    std::wstring got;
    std::wstring want;
  } cases[] = {
      {PxFormat(L"Pipe=%x Allocate size = %I64d ~ %I64d", 0xbeefu, int64_t{1} << 40, int64_t{-3}),
       L"Pipe=beef Allocate size = 1099511627776 ~ -3"},
      {PxFormat(L"0x%08X 0x%08X 0x%08X ", 1u, 0xC800000Au, 0u), L"0x00000001 0xC800000A 0x00000000 "},
      {PxFormat(L"%s-%04d-%s-%s.%s", L"lld", 7, L"GetSupported", L"Out", L"xml"), L"lld-0007-GetSupported-Out.xml"},
      {PxFormat(L"Global\\%s!%s!%s:F%d!%d", L"{CLSID}", L"PX480n", L"Front", 2, 1),
       L"Global\\{CLSID}!PX480n!Front:F2!1"},
      {PxFormat(L"Parse error in %s: %S\n", L"schema", "bad tag"), L"Parse error in schema: bad tag\n"},
      {PxFormat(L"Date: %d/%d/%d %02d:%02d:%02d", 2026, 12, 14, 9, 5, 0), L"Date: 2026/12/14 09:05:00"},
      {PxFormat(L"MemoryStatus.dwMemoryLoad : %u", 4294967295u), L"MemoryStatus.dwMemoryLoad : 4294967295"},
      {PxFormat(L"%ld %lu %lx", static_cast<LONG>(-2), static_cast<DWORD>(3), static_cast<DWORD>(255)),
       L"-2 3 ff"},
      {PxFormat(L"%I64u %I64x %llu %lld", UINT64_MAX, uint64_t{0xABCDEF012345}, 5ull, -6ll),
       L"18446744073709551615 abcdef012345 5 -6"},
      {PxFormat(L"%.3f|%.2f|%f|%e", 1.23456, 2.0, 0.5, 1500.0), L"1.235|2.00|0.500000|1.500000e+03"},
      {PxFormat(L"%2.2d:%4.4d|%-5d|%+d|%5s|%-5s|%.2s", 3, 42, 7, 9, L"ab", L"ab", L"abc"),
       L"03:0042|7    |+9|   ab|ab   |ab"},
      {PxFormat(L"%c%C%lc%hc %ls %hs %ws", L'\u00e9', 'x', L'y', 'z', L"w", "n", L"v"), L"\u00e9xyz w n v"},
      {PxFormat(L"%*d|%-*d|%.*s", 4, 1, 3, 2, 2, L"xyz"), L"   1|2  |xy"},
      {PxFormat(L"%hd %hu %hhd", 70000, 70000, 300), L"4464 4464 44"},
      {PxFormat(L"%Iu %zu", size_t{12}, size_t{13}), L"12 13"},
      {PxFormat(L"100%% %s %S", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)),
       L"100% (null) (null)"},
      {PxFormat(L"%S", "caf\xC3\xA9"), L"caf\u00e9"},
      {PxFormat(L"%p", reinterpret_cast<void*>(0xA1B2)), L"000000000000A1B2"},
      {PxFormat(L"%k stays %", 1), L"%k stays %"},
  };
  // Among the expectations: %hd and %hu cut 70000 to 16 bits (70000 - 65536 = 4464), %hhd cuts 300
  // to 8 bits (300 - 256 = 44), %p pads to 16 uppercase hex digits, a null string prints (null),
  // %S reads UTF-8 input, and an unknown conversion or a trailing lone % is copied as it stands.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // In the narrow form %s takes a char string and %S a wide one, which comes out as UTF-8.
  EXPECT_EQ(PxFormatA("%s=%S %I64d", "key", L"w\u00e9", int64_t{-1}), "key=w\xC3\xA9 -1");
}

// Returns the length _vscwprintf reports and stores the text vswprintf_s writes, both taken from
// the one va_list ap; a negative result from vswprintf_s leaves *out empty.
int SizeThenFormat(std::wstring* out, const wchar_t* fmt, ...) {
  // The pattern of the log printers: size first, then format from the same list.
  va_list ap;
  va_start(ap, fmt);
  int n = _vscwprintf(fmt, ap);
  // n + 1 leaves room for the terminator; the resize below drops everything past the written text.
  std::wstring buf(static_cast<size_t>(n) + 1, L'?');
  int written = vswprintf_s(buf.data(), buf.size(), fmt, ap);
  va_end(ap);
  buf.resize(static_cast<size_t>(written < 0 ? 0 : written));
  *out = buf;
  return n;
}

TEST(WFormat, SizingDoesNotConsumeTheArguments) {
  std::wstring text;
  // 20 = 3 for abc, a space, 12 digits, a space and 3 for end.
  EXPECT_EQ(SizeThenFormat(&text, L"%s %I64d %s", L"abc", int64_t{123456789012}, L"end"), 20);
  EXPECT_EQ(text, L"abc 123456789012 end");
}

TEST(WFormat, BufferRules) {
  wchar_t buf[8];
  EXPECT_EQ(swprintf_s(buf, 8, L"%d", 1234567), 7);
  EXPECT_STREQ(buf, L"1234567");
  // Seven digits need eight slots with the terminator, so seven slots give -1 and an empty buffer.
  EXPECT_EQ(swprintf_s(buf, 7, L"%d", 1234567), -1);
  EXPECT_STREQ(buf, L"");  // all or nothing

  wmemset(buf, L'#', 8);
  EXPECT_EQ(_snwprintf(buf, 4, L"%s", L"abcd"), 4);  // exactly full: no terminator
  EXPECT_EQ(buf[4], L'#');
  // Text longer than the slots gives -1.
  EXPECT_EQ(_snwprintf(buf, 4, L"%s", L"abcdef"), -1);
  EXPECT_EQ(_snwprintf(buf, 8, L"%s", L"ab"), 2);
  EXPECT_STREQ(buf, L"ab");

  // _TRUNCATE keeps what fits, 7 characters plus terminator, and still returns -1 because the text
  // was cut.
  EXPECT_EQ(_snwprintf_s(buf, 8, _TRUNCATE, L"%s", L"abcdefghij"), -1);
  EXPECT_STREQ(buf, L"abcdefg");
  // A count of 3 copies at most three characters, and the cut again gives -1.
  EXPECT_EQ(_snwprintf_s(buf, 8, 3, L"%s", L"abcdef"), -1);
  EXPECT_STREQ(buf, L"abc");

  // Keeps 3 characters plus terminator and reports the shortfall.
  EXPECT_EQ(StringCchPrintfW(buf, 4, L"%s", L"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(buf, L"abc");
  EXPECT_EQ(StringCchCopyW(buf, 8, L"Front"), S_OK);
  // Front plus Rear needs 9 characters and a terminator; the 8 slots keep 7, FrontRe.
  EXPECT_EQ(StringCchCatW(buf, 8, L"Rear"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(buf, L"FrontRe");
  size_t len = 0;
  EXPECT_EQ(StringCchLengthW(buf, 8, &len), S_OK);
  EXPECT_EQ(len, 7u);

  EXPECT_EQ(swprintf_s(buf, 8, L"%n", &len), -1);  // never writes through an argument
}

}  // namespace
