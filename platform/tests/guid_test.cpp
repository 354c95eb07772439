/*
 * Checks GUID text conversion and generation. Parsing accepts hex in either case but only the
 * exact braced, dashed form. Every formatter writes upper case, so a created GUID survives a round
 * trip through its text.
 */
#include <gtest/gtest.h>

#include "platform/guid.h"

namespace {

constexpr GUID kSample{0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

TEST(Guid, ParsesEitherCaseAndFormatsUpperCase) {
  GUID g{};
  EXPECT_EQ(CLSIDFromString(L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}", &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, kSample));
  EXPECT_EQ(px::GuidToString(g), L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");

  wchar_t buf[kGuidStringChars];
  // The count returned includes the terminator, so it equals the full buffer size. With one
  // character less nothing is written and the call returns 0.
  EXPECT_EQ(StringFromGUID2(kSample, buf, kGuidStringChars), kGuidStringChars);
  EXPECT_STREQ(buf, L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
  EXPECT_EQ(StringFromGUID2(kSample, buf, kGuidStringChars - 1), 0);

  LPOLESTR task = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &task), S_OK);
  EXPECT_STREQ(task, buf);
  CoTaskMemFree(task);
}

TEST(Guid, RejectsAnythingButTheBracedForm) {
  const wchar_t* bad[] = {
      L"6BDD1FC6-810F-11D0-BEC7-08002BE2092F",     // no braces
      L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F",    // one brace
      L"{6BDD1FC6-810F-11D0-BEC708002BE2092F}",    // missing dash
      L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092G}",   // not hex
      L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F} ",  // trailing space
      L"",
  };
  for (const wchar_t* text : bad) {
    // Seeded with a non-null value so the check below shows that a failed parse clears the output
    // instead of leaving it as it was.
    GUID g = kSample;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING) << text;
    EXPECT_TRUE(IsEqualGUID(g, GUID_NULL));
  }
}

TEST(Guid, CreatedGuidsDifferAndRoundTrip) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(IsEqualGUID(a, b));
  // The top nibble of Data3 is the version field, and 4 marks a randomly generated GUID.
  EXPECT_EQ((a.Data3 >> 12), 4);
  EXPECT_TRUE(IsEqualGUID(*px::ParseGuid(px::GuidToString(a)), a));
}

}  // namespace
