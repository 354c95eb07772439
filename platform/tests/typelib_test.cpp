/*
 * Tests the type library layer: px::WriteTypeLib serializes a px::TypeLibData description,
 * LoadTypeLib and px::ReadTypeLib parse it back, and the resulting ITypeLib and ITypeInfo objects
 * expose library attributes, record layouts, enum constants and references between types. Sample
 * builds one library with two records and an enum that all three tests use, and WriteFile puts its
 * bytes at a fixed path under px::RootFolder so the loaders can open it by name. The registry test
 * adds and removes the library's keys with px::RegisterTypeLibKeys and px::UnregisterTypeLibKeys
 * around LoadRegTypeLib and QueryPathOfRegTypeLib.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/registrar.h"
#include "platform/root.h"
#include "platform/typelib.h"

namespace {

const GUID kLib = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
const GUID kRecordGuid = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

px::TypeLibData Sample() {
  px::TypeLibData lib;
  lib.guid = kLib;
  lib.lcid = 0x409;
  lib.major = 1;
  lib.minor = 2;
  lib.name = "SampleLib";
  lib.doc = "Sample 1.2 Type Library";
  px::TypeLibType point;
  point.kind = TKIND_RECORD;
  point.name = "Point";
  point.size = 8;
  // Members list name, kind, VARTYPE, typeRef and a last value that is the byte offset for
  // per-instance fields; 0xFFFFFFFF stands in the typeRef slot when the type is not user-defined.
  point.members = {{"x", VAR_PERINSTANCE, VT_I4, 0xFFFFFFFFu, 0}, {"y", VAR_PERINSTANCE, VT_I4, 0xFFFFFFFFu, 4}};
  px::TypeLibType box;
  box.kind = TKIND_RECORD;
  box.guid = kRecordGuid;
  box.name = "Box";
  box.doc = "Two corners";
  box.size = 16;
  // Both corners have typeRef 0, the first entry of lib.types, so reading back the reference from
  // "to" yields Point with its 8-byte size.
  box.members = {{"from", VAR_PERINSTANCE, VT_USERDEFINED, 0, 0}, {"to", VAR_PERINSTANCE, VT_USERDEFINED, 0, 8}};
  px::TypeLibType colours;
  colours.kind = TKIND_ENUM;
  colours.name = "Colour";
  colours.size = 4;
  // For VAR_CONST the last value is the constant itself, so member 1, BLUE, reads back as -4.
  colours.members = {{"RED", VAR_CONST, VT_I4, 0xFFFFFFFFu, 1}, {"BLUE", VAR_CONST, VT_I4, 0xFFFFFFFFu, -4}};
  lib.types = {point, box, colours};
  return lib;
}

std::wstring WriteFile(const std::string& bytes) {
  std::string path = (px::RootFolder() / "sample.tlb").string();
  // Every call writes the same file, so each one replaces the library written before.
  std::ofstream(path, std::ios::binary) << bytes;
  return std::wstring(path.begin(), path.end());
}

TEST(TypeLib, ReadsBackWhatWasWritten) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(WriteFile(px::WriteTypeLib(Sample())).c_str(), &lib), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == kLib);
  EXPECT_EQ(attr->lcid, 0x409u);
  EXPECT_EQ(attr->wMinorVerNum, 2);
  lib->ReleaseTLibAttr(attr);
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_STREQ(name, L"SampleLib");
  EXPECT_STREQ(doc, L"Sample 1.2 Type Library");
  SysFreeString(name);
  SysFreeString(doc);
  // Point, Box and Colour.
  EXPECT_EQ(lib->GetTypeInfoCount(), 3u);

  ITypeInfo* box = nullptr;
  // Box is the only type given a GUID, so it is the one found by GUID.
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kRecordGuid, &box), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(box->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_RECORD);
  EXPECT_EQ(ta->cbSizeInstance, 16u);
  EXPECT_EQ(ta->cVars, 2);
  box->ReleaseTypeAttr(ta);
  VARDESC* vd = nullptr;
  // Index 1 is the second member, "to", at byte 8 right after the 8-byte "from".
  ASSERT_EQ(box->GetVarDesc(1, &vd), S_OK);
  EXPECT_EQ(vd->oInst, 8u);
  EXPECT_EQ(vd->elemdescVar.tdesc.vt, VT_USERDEFINED);
  ITypeInfo* point = nullptr;
  ASSERT_EQ(box->GetRefTypeInfo(vd->elemdescVar.tdesc.hreftype, &point), S_OK);
  BSTR names[1] = {};
  UINT count = 0;
  ASSERT_EQ(box->GetNames(vd->memid, names, 1, &count), S_OK);
  EXPECT_STREQ(names[0], L"to");
  SysFreeString(names[0]);
  box->ReleaseVarDesc(vd);
  ASSERT_EQ(point->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->cbSizeInstance, 8u);
  point->ReleaseTypeAttr(ta);
  // Box has two members, so index 2 is past the end.
  EXPECT_EQ(box->GetVarDesc(2, &vd), TYPE_E_ELEMENTNOTFOUND);

  // Types by name, without case; constants as values.
  ITypeInfo* colour = nullptr;
  MEMBERID id = 0;
  // found goes in as the most matches wanted and comes back as the number found.
  USHORT found = 1;
  // The lower case differs from the stored "Colour", and the array is writable because FindName
  // takes a non-const buffer.
  wchar_t wanted[] = L"colour";
  ASSERT_EQ(lib->FindName(wanted, 0, &colour, &id, &found), S_OK);
  ASSERT_EQ(found, 1);
  ASSERT_EQ(colour->GetVarDesc(1, &vd), S_OK);
  EXPECT_EQ(vd->varkind, VAR_CONST);
  EXPECT_EQ(vd->lpvarValue->vt, VT_I4);
  EXPECT_EQ(vd->lpvarValue->lVal, -4);
  colour->ReleaseVarDesc(vd);

  // The library outlives the caller's reference while a type is held.
  EXPECT_EQ(lib->Release(), 3u);
  colour->Release();
  point->Release();
  box->Release();
}

TEST(TypeLib, DamagedBytesAreRefusedAtEveryLength) {
  const std::string bytes = px::WriteTypeLib(Sample());
  px::TypeLibData out;
  ASSERT_EQ(px::ReadTypeLib(bytes, &out), S_OK);
  // Every strict prefix of a valid file must be refused outright, from the empty string up to one
  // byte short.
  for (size_t n = 0; n < bytes.size(); ++n)
    ASSERT_EQ(px::ReadTypeLib(std::string_view(bytes).substr(0, n), &out), TYPE_E_INVDATAREAD) << n;
  EXPECT_EQ(px::ReadTypeLib(bytes + "x", &out), TYPE_E_INVDATAREAD);
  px::TypeLibData bad = Sample();
  // typeRef indexes lib.types, which holds three entries.
  bad.types[1].members[0].typeRef = 7;  // no such type
  EXPECT_EQ(px::ReadTypeLib(px::WriteTypeLib(bad), &out), TYPE_E_INVDATAREAD);
  std::string huge = bytes;
  // The byte before the name text is read as its length, so raising it to 0x7F asks for more bytes
  // than remain.
  huge[huge.find("SampleLib") - 1] = '\x7F';  // a name longer than the file
  EXPECT_EQ(px::ReadTypeLib(huge, &out), TYPE_E_INVDATAREAD);
}

TEST(TypeLib, RegisteredLibrariesAreFoundByVersionAndLocale) {
  ITypeLib* lib = nullptr;
  EXPECT_EQ(LoadRegTypeLib(kLib, 1, 0, 0x409, &lib), TYPE_E_LIBNOTREGISTERED);
  const std::wstring path = WriteFile(px::WriteTypeLib(Sample()));
  ASSERT_EQ(px::RegisterTypeLibKeys(kLib, L"1.2", L"Sample 1.2 Type Library", path, false), S_OK);
  // Registered as version 1.2: the same major with minor 0 or 2 loads, while a higher minor or
  // another major does not.
  struct Row {
    WORD major, minor;
    HRESULT expected;
  } rows[] = {{1, 0, S_OK}, {1, 2, S_OK}, {1, 3, TYPE_E_LIBNOTREGISTERED}, {2, 0, TYPE_E_LIBNOTREGISTERED}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor));
    EXPECT_EQ(LoadRegTypeLib(kLib, row.major, row.minor, 0x409, &lib), row.expected);
    if (SUCCEEDED(row.expected)) {
      EXPECT_EQ(lib->GetTypeInfoCount(), 3u);
      lib->Release();
    }
  }
  BSTR where = nullptr;
  // With locale 0 the lookup still returns the path given at registration.
  ASSERT_EQ(QueryPathOfRegTypeLib(kLib, 1, 0, 0, &where), S_OK);
  EXPECT_EQ(std::wstring(where), path);
  SysFreeString(where);
  EXPECT_EQ(LoadTypeLib(L"/no/such/file.tlb", &lib), TYPE_E_CANTLOADLIBRARY);
  ASSERT_EQ(px::UnregisterTypeLibKeys(kLib, L"1.2", false), S_OK);
  // Once the keys are removed the library is no longer found.
  EXPECT_EQ(LoadRegTypeLib(kLib, 1, 0, 0x409, &lib), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
