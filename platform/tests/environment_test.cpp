/*
 * Checks the platform's environment variable, variable expansion, time conversion, locale and geo,
 * version and system info calls against the results the Windows API gives. Each test sets or
 * clears the variables it reads, including the platform's override variables, so its results do
 * not depend on an earlier test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/environment.h"

namespace {

TEST(Environment, VariablesAndExpansion) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"Tolvane2010", L"true"));
  wchar_t buf[16];
  EXPECT_EQ(GetEnvironmentVariableW(L"Tolvane2010", buf, 16), 4u);
  EXPECT_STREQ(buf, L"true");
  // A 4-character buffer cannot hold "true" and its terminator, so the call copies nothing and
  // answers the size it needs: 4 + 1 = 5.
  EXPECT_EQ(GetEnvironmentVariableW(L"Tolvane2010", buf, 4), 5u);  // the size needed, with terminator
  EXPECT_STREQ(std::getenv("Tolvane2010"), "true");                // children inherit it
  // A null value deletes the variable, so the next read answers 0 and sets ERROR_ENVVAR_NOT_FOUND.
  ASSERT_TRUE(SetEnvironmentVariableW(L"Tolvane2010", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(L"Tolvane2010", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));

  SetEnvironmentVariableW(L"PXA", L"one");
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%PXA%\\x", L"one\\x"},
      {L"%NOPE%", L"%NOPE%"},
      {L"%pxa%", L"one"},  // names compare without case, as "Path" finds PATH
      {L"50% %PXA%", L"50% one"},
      {L"%%", L"%%"},
      {L"tail%", L"tail%"},
  };
  // Each expected count includes the terminator. For example "%PXA%\\x" becomes "one\\x", 5
  // characters, so n is 6. Unknown names, a lone '%' and "%%" stay in the output as written.
  for (const auto& c : cases) {
    wchar_t out[64];
    DWORD n = ExpandEnvironmentStringsW(c.in, out, 64);
    EXPECT_EQ(n, std::wcslen(c.out) + 1) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // With no buffer and size 0, the call answers only the size needed: "one" plus its terminator is
  // 4.
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%PXA%", nullptr, 0), 4u);
}

TEST(Environment, FileTimeConversions) {
  // Fields run year, month, day of week, day, hour, minute, second, milliseconds. The day of week
  // is given as 0 here and is filled in on the way back.
  SYSTEMTIME st{2026, 12, 0, 14, 13, 5, 9, 250};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2026);
  EXPECT_EQ(back.wDay, 14);
  EXPECT_EQ(back.wDayOfWeek, 1);  // a Monday
  EXPECT_EQ(back.wMilliseconds, 250);

  SYSTEMTIME epoch{1970, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  // The epoch expressed in 100-nanosecond ticks counted from 1601.
  EXPECT_EQ(px::FileTimeToTicks(ft), 116444736000000000ULL);

  // April has no 31st day, so the conversion is refused.
  SYSTEMTIME bad{2026, 4, 0, 31, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));

  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_GE(now.wYear, 2024);
}

TEST(Environment, GeoIdIsSettable) {
  DWORD geo = 0;
  unsetenv(px::kGeoIdEnvVar);
  // With LOCALE_RETURN_NUMBER the answer is a DWORD written into the buffer, and the buffer size
  // is counted in WCHARs: 4 / 2 = 2.
  EXPECT_GT(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID | LOCALE_RETURN_NUMBER,
                           reinterpret_cast<LPWSTR>(&geo), sizeof geo / sizeof(WCHAR)),
            0);
  // With the override variable unset, the answer is this default.
  EXPECT_EQ(geo, 244u);
  setenv(px::kGeoIdEnvVar, "94", 1);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 94);
  wchar_t text[8];
  // In text form the answer is "94" plus its terminator, 3 characters.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID, text, 8), 3);
  EXPECT_STREQ(text, L"94");
  EXPECT_EQ(GetGeoInfoW(94, GEO_ISO2, text, 8, 0), 3);
  EXPECT_STREQ(text, L"DE");
  setenv(px::kGeoIdEnvVar, "junk", 1);
  // A value that does not parse falls back to the same default as an unset variable.
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 244);

  OSVERSIONINFOW os{};
  // A zero dwOSVersionInfoSize is refused.
  EXPECT_FALSE(GetVersionExW(&os));  // the size must be set
  os.dwOSVersionInfoSize = sizeof os;
  ASSERT_TRUE(GetVersionExW(&os));
  EXPECT_EQ(os.dwMajorVersion, 10u);
  // The override variable replaces the reported version with its major, minor and build numbers.
  setenv(px::kWindowsVersionEnvVar, "5.1.2600", 1);  // a pre-Vista system for the old code paths
  ASSERT_TRUE(GetVersionExW(&os));
  EXPECT_EQ(os.dwMajorVersion, 5u);
  EXPECT_EQ(os.dwBuildNumber, 2600u);
  unsetenv(px::kWindowsVersionEnvVar);

  SYSTEM_INFO si;
  GetNativeSystemInfo(&si);
#if defined(__x86_64__)
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#endif
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
}

}  // namespace
