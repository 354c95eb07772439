/*
 * Tests the platform's OLE automation layer: BSTR allocation and lengths, the CComBSTR and
 * CComVariant wrappers, who owns what in VARIANT copy and clear, and SAFEARRAY descriptors,
 * locking, bounds, copy and resize. Each test releases what it allocates, so any leak left behind
 * comes from the calls under test.
 */
#include <gtest/gtest.h>

#include "platform/oleauto.h"

namespace {

TEST(Bstr, LengthsAndEmbeddedNul) {
  // A null BSTR reads as an empty string of length zero. Freeing null does nothing, and allocating
  // from null returns null.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);

  BSTR empty = SysAllocString(L"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  SysFreeString(empty);

  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  // The given count is copied exactly, so the embedded NUL counts toward the length. That gives 3
  // characters and 3 * sizeof(WCHAR) bytes.
  BSTR b = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 3 * sizeof(WCHAR));
  EXPECT_EQ(b[2], L'b');
  EXPECT_EQ(b[3], L'\0');  // terminated past the length
  SysFreeString(b);

  // A null source with a count still allocates that many characters, starting with a zero.
  BSTR zeroed = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(zeroed), 4u);
  EXPECT_EQ(zeroed[0], L'\0');
  SysFreeString(zeroed);

  // The byte length is kept exactly. The character length is the byte length divided by
  // sizeof(WCHAR), rounded down, which gives 1 here.
  BSTR odd = SysAllocStringByteLen("abcde", 5);  // not a whole WCHAR
  EXPECT_EQ(SysStringByteLen(odd), 5u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  EXPECT_EQ(std::memcmp(odd, "abcde", 5), 0);
  SysFreeString(odd);
}

TEST(Bstr, ReAllocFromItsOwnText) {
  BSTR b = SysAllocString(L"scanner");
  // The source points into the string being replaced ("scanner" + 4 is "ner"), so it must be read
  // before the old string is released.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 4, 3));
  EXPECT_STREQ(b, L"ner");
  // Reallocating from null succeeds and leaves b null.
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
}

TEST(CComBSTR, OwnsCopiesAndAppends) {
  CComBSTR a(L"PX");
  // The copy gets its own BSTR, and == compares contents, not pointers.
  CComBSTR b = a;
  EXPECT_NE(a.m_str, b.m_str);
  EXPECT_TRUE(a == b);
  b.Append(L"480");
  b += L"n";
  b.Append(L'!');
  EXPECT_TRUE(b == L"PX480n!");
  EXPECT_EQ(b.Length(), 7u);

  // A default CComBSTR holds null. It compares equal to "", Copy gives null, and Append allocates
  // from nothing.
  CComBSTR empty;
  EXPECT_TRUE(!empty);
  EXPECT_TRUE(empty == L"");  // NULL reads as ""
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.Copy(), nullptr);
  empty.Append(L"x");
  EXPECT_TRUE(empty == L"x");

  // Detach hands the string out and clears m_str. Attach then takes that same pointer.
  BSTR raw = b.Detach();
  EXPECT_EQ(b.m_str, nullptr);
  CComBSTR c;
  c.Attach(raw);
  c = static_cast<LPCOLESTR>(c);  // self-assignment keeps the text
  EXPECT_TRUE(c == L"PX480n!");

  BSTR* out = &c;  // out-parameter use
  EXPECT_EQ(*out, c.m_str);

  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  // This constructor takes a length and a pointer. Comparison uses the full length, so "a\0b" does
  // not equal "a".
  CComBSTR n(3, withNul);
  CComBSTR n2 = n;
  EXPECT_EQ(n2.Length(), 3u);
  EXPECT_TRUE(n == n2);
  EXPECT_FALSE(n == CComBSTR(L"a"));
}

TEST(Variant, ClearAndCopyOwnership) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"//Item[@ID='Lamp1']");

  VARIANT copy;
  VariantInit(&copy);
  copy.vt = VT_BSTR;
  // VariantCopy clears the destination first, which releases "old".
  copy.bstrVal = SysAllocString(L"old");  // freed by the copy
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  EXPECT_NE(copy.bstrVal, v.bstrVal);
  EXPECT_STREQ(copy.bstrVal, v.bstrVal);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_STREQ(copy.bstrVal, L"//Item[@ID='Lamp1']");
  VariantClear(&copy);

  // Copying a VT_BSTR whose bstrVal is null yields null rather than an empty allocation.
  VARIANT nullBstr;
  VariantInit(&nullBstr);
  nullBstr.vt = VT_BSTR;  // a NULL BSTR is a valid empty string
  VARIANT c2;
  VariantInit(&c2);
  EXPECT_EQ(VariantCopy(&c2, &nullBstr), S_OK);
  EXPECT_EQ(c2.bstrVal, nullptr);
  EXPECT_EQ(VariantClear(&c2), S_OK);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);

  // The constructor overload picks vt from the argument type: ULONG gives VT_UI4, LONGLONG gives
  // VT_I8, and bool is stored as VARIANT_TRUE.
  CComVariant ui(static_cast<ULONG>(1));
  EXPECT_EQ(ui.vt, VT_UI4);
  CComVariant i8(static_cast<LONGLONG>(-5));
  EXPECT_EQ(i8.vt, VT_I8);
  CComVariant flag(true);
  EXPECT_EQ(flag.boolVal, VARIANT_TRUE);
}

TEST(SafeArray, ByteArrayAsTheHostBuildsIt) {
  // The pass-through output: a descriptor filled field by field, then data.
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_ARRAY | VT_UI1;
  // The buffer is sized from cElements at SafeArrayAllocData time (16 bytes). Lowering it to 4
  // afterwards gives an upper bound of 0 + 4 - 1 = 3.
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &out.parray), S_OK);
  out.parray->cbElements = 1;
  out.parray->rgsabound[0].lLbound = 0;
  out.parray->rgsabound[0].cElements = 16;
  out.parray->fFeatures = FADF_FIXEDSIZE;
  ASSERT_EQ(SafeArrayAllocData(out.parray), S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&data)), S_OK);
  data[15] = 0xAB;
  // An array held by SafeArrayAccessData is not freed by clear. A second unaccess with no access
  // held answers E_UNEXPECTED.
  EXPECT_EQ(VariantClear(&out), DISP_E_ARRAYISLOCKED);  // still accessed: kept
  ASSERT_EQ(SafeArrayUnaccessData(out.parray), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(out.parray), E_UNEXPECTED);
  out.parray->rgsabound[0].cElements = 4;  // the size the device returned

  LONG lo = -1, hi = -1;
  EXPECT_EQ(SafeArrayGetLBound(out.parray, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(out.parray, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 3);
  // Dimension 2 of a one-dimensional array is out of range.
  EXPECT_EQ(SafeArrayGetUBound(out.parray, 2, &hi), DISP_E_BADINDEX);

  VARIANT copy;
  VariantInit(&copy);
  // The copy follows the current cElements (4), not the 16 bytes allocated.
  ASSERT_EQ(VariantCopy(&copy, &out), S_OK);
  EXPECT_NE(copy.parray, out.parray);
  EXPECT_EQ(copy.parray->rgsabound[0].cElements, 4u);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(copy.parray, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(VariantClear(&out), S_OK);
}

TEST(SafeArray, VectorsOfOwnedElements) {
  // With zero elements, the upper bound is 0 + 0 - 1 = -1.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(empty, nullptr);
  LONG hi = 0;
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
  EXPECT_EQ(hi, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
  EXPECT_EQ(SafeArrayCreateVector(static_cast<VARTYPE>(0x7F), 0, 1), nullptr);

  // This is a vector of two BSTRs with lower bound 1, whose elements start null. The copy
  // duplicates the set string and keeps the null one null.
  SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 1, 2);
  ASSERT_NE(strings, nullptr);
  static_cast<BSTR*>(strings->pvData)[0] = SysAllocString(L"front");
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(strings, &copy), S_OK);
  EXPECT_STREQ(static_cast<BSTR*>(copy->pvData)[0], L"front");
  EXPECT_EQ(static_cast<BSTR*>(copy->pvData)[1], nullptr);
  // The bound is {cElements 1, lLbound 1}, so the upper bound becomes 1 + 1 - 1 = 1, dropping the
  // second element.
  SAFEARRAYBOUND shrink{1, 1};
  EXPECT_EQ(SafeArrayRedim(copy, &shrink), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(copy, 1, &hi), S_OK);
  EXPECT_EQ(hi, 1);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);  // leak-checked under ASan
  EXPECT_EQ(SafeArrayDestroy(strings), S_OK);
}

}  // namespace
