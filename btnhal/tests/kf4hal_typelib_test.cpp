// The launcher reads the scan record's layout from btnhal's type library.
#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>

#include "btnhal/PX480nKF4HAL.h"
#include "common/StackIdentifiers.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "platform/typelib.h"

namespace {

// Same build-time module path as the module tests; LoadTypeLib reads the type library built into
// that module.
const std::wstring kModule = px::Utf8ToWide(BTNHAL_MODULE);

// Returns the first name of a member id, or an empty string when none comes back.
std::wstring Name(ITypeInfo* info, MEMBERID memid) {
  BSTR name = nullptr;
  UINT count = 0;
  info->GetNames(memid, &name, 1, &count);
  std::wstring text = name ? name : L"";
  SysFreeString(name);
  return text;
}

// Each field or constant of a type by name: its offset or value.
std::map<std::wstring, LONG> Members(ITypeInfo* info) {
  // Constants map to their value and fields to their byte offset; names are the keys, so the map's
  // size counts distinct names.
  std::map<std::wstring, LONG> out;
  TYPEATTR* attr = nullptr;
  info->GetTypeAttr(&attr);
  for (UINT i = 0; i < attr->cVars; ++i) {
    VARDESC* vd = nullptr;
    info->GetVarDesc(i, &vd);
    // lVal reads a constant as a 32-bit LONG, so a value such as 0x80000000 comes back negative
    // and the caller casts it back to ULONG.
    out[Name(info, vd->memid)] = vd->varkind == VAR_CONST ? vd->lpvarValue->lVal : static_cast<LONG>(vd->oInst);
    info->ReleaseVarDesc(vd);
  }
  info->ReleaseTypeAttr(attr);
  return out;
}

ITypeInfo* TypeNamed(ITypeLib* lib, const wchar_t* name) {
  wchar_t buffer[64];
  // FindName takes a writable buffer, so the name is copied into one and cut to 63 characters.
  std::wcsncpy(buffer, name, 63);
  buffer[63] = 0;
  ITypeInfo* info = nullptr;
  MEMBERID id = 0;
  // On input found is the most matches wanted, one; on output it is the number found, zero when
  // the name is absent.
  USHORT found = 1;
  lib->FindName(buffer, 0, &info, &id, &found);
  return found ? info : nullptr;
}

TEST(KF4HALTypeLib, TheScanRecordAsTheLauncherReadsIt) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(kModule.c_str(), &lib), S_OK);
  // Nine type descriptions; index -1 then fetches the library's own name and doc string.
  EXPECT_EQ(lib->GetTypeInfoCount(), 9u);
  BSTR name = nullptr, doc = nullptr;
  lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  EXPECT_STREQ(name, L"PX480nKF4HALLib");
  EXPECT_STREQ(doc, L"PX480nKF4HAL 1.0 Type Library");
  SysFreeString(name);
  SysFreeString(doc);

  ITypeInfo* info = TypeNamed(lib, L"_KFSCANINFO");
  ASSERT_NE(info, nullptr);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_RECORD);
  // The launcher lays the record out from these numbers: 232 bytes, 49 fields, and the field
  // offsets checked below.
  EXPECT_EQ(attr->cbSizeInstance, 232u);
  EXPECT_EQ(attr->cVars, 49);
  info->ReleaseTypeAttr(attr);
  auto fields = Members(info);
  EXPECT_EQ(fields[L"Window"], 112);
  EXPECT_EQ(fields[L"ToneMapParams"], 128);
  EXPECT_EQ(fields[L"ScanHardware"], 156);
  EXPECT_EQ(fields[L"Value"], 216);
  EXPECT_EQ(fields[L"ActiveSide"], 228);

  // The window field refers to its own record.
  VARDESC* vd = nullptr;
  // Window is field index 28; its type refers to another record, resolved through GetRefTypeInfo.
  ASSERT_EQ(info->GetVarDesc(28, &vd), S_OK);
  EXPECT_EQ(Name(info, vd->memid), L"Window");
  ASSERT_EQ(vd->elemdescVar.tdesc.vt, VT_USERDEFINED);
  ITypeInfo* window = nullptr;
  ASSERT_EQ(info->GetRefTypeInfo(vd->elemdescVar.tdesc.hreftype, &window), S_OK);
  info->ReleaseVarDesc(vd);
  ASSERT_EQ(window->GetTypeAttr(&attr), S_OK);
  // The window record is 16 bytes, with yExtent the last member, at offset 12.
  EXPECT_EQ(attr->cbSizeInstance, 16u);
  window->ReleaseTypeAttr(attr);
  EXPECT_EQ(Members(window)[L"yExtent"], 12);
  window->Release();
  info->Release();

  ITypeInfo* clr = TypeNamed(lib, L"_KFCLRPRCSS");
  ASSERT_NE(clr, nullptr);
  ASSERT_EQ(clr->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->cbSizeInstance, 28u);
  clr->ReleaseTypeAttr(attr);
  clr->Release();

  // Each enumeration is checked for its full constant count and for one value, so a dropped or
  // added constant shows up.
  struct Row {
    const wchar_t* type;
    const wchar_t* name;
    ULONG value;
    size_t count;
  } rows[] = {
      {L"_KFSCANCOMMAND", L"KFSCAN_GET_SCANNER_TYPE", 0x230105D, 94},
      {L"_KFSCANCOMMAND", L"KFSCAN_CONFIG", 0x2301009, 94},
      {L"_KFSCANMODE", L"KFSCANMODE_SUPPORT_ZYN_FLB_PRGSVIEW", 0x80000000u, 29},
      {L"_KFSTATUS", L"KFHARDWARE_STATUS_DRIVERBUSY", 0xC0000004u, 66},
      {L"_KFSTATUS", L"KFHARDWARE_STATUS_SYSTEMSTART", 0xFFFFFFFFu, 66},
      {L"_KFSCANHRDW", L"KFSCANHRDW_TRANSPARANCY", 8, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ITypeInfo* e = TypeNamed(lib, row.type);
    ASSERT_NE(e, nullptr);
    auto constants = Members(e);
    EXPECT_EQ(constants.size(), row.count);
    EXPECT_EQ(static_cast<ULONG>(constants[row.name]), row.value);
    e->Release();
  }

  // The class and its interface.
  ITypeInfo* coclass = nullptr;
  // Found by its GUID, the class must implement exactly one interface, whose GUID is the hardware
  // interface's.
  ASSERT_EQ(lib->GetTypeInfoOfGuid(pxids::kButtonPluginClass, &coclass), S_OK);
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_EQ(attr->cImplTypes, 1);
  coclass->ReleaseTypeAttr(attr);
  HREFTYPE ref = 0;
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &ref), S_OK);
  ITypeInfo* iface = nullptr;
  ASSERT_EQ(coclass->GetRefTypeInfo(ref, &iface), S_OK);
  ASSERT_EQ(iface->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == pxids::kHardwareInterface);
  iface->ReleaseTypeAttr(attr);
  BSTR help = nullptr;
  iface->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr);
  EXPECT_STREQ(help, L"IHardwareInterface Interface");
  SysFreeString(help);
  iface->Release();
  coclass->Release();
  lib->Release();
}

// LoadRegTypeLib finds the library only between DllRegisterServer and DllUnregisterServer; 0x409
// is the US English locale id, and the record size it reports must equal the compiled
// sizeof(_KFSCANINFO), tying the library to the header.
TEST(KF4HALTypeLib, RegistrationLeadsLoadRegTypeLibToTheModule) {
  HMODULE module = LoadLibraryW(kModule.c_str());
  ASSERT_NE(module, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  ITypeLib* lib = nullptr;
  EXPECT_EQ(LoadRegTypeLib(pxids::kButtonPluginTypeLib, 1, 0, 0x409, &lib), TYPE_E_LIBNOTREGISTERED);
  ASSERT_EQ(reg(), S_OK);
  ASSERT_EQ(LoadRegTypeLib(pxids::kButtonPluginTypeLib, 1, 0, 0x409, &lib), S_OK);
  ITypeInfo* info = TypeNamed(lib, L"_KFSCANINFO");
  ASSERT_NE(info, nullptr);
  TYPEATTR* attr = nullptr;
  info->GetTypeAttr(&attr);
  EXPECT_EQ(attr->cbSizeInstance, sizeof(_KFSCANINFO));
  info->ReleaseTypeAttr(attr);
  info->Release();
  lib->Release();
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(LoadRegTypeLib(pxids::kButtonPluginTypeLib, 1, 0, 0x409, &lib), TYPE_E_LIBNOTREGISTERED);
  FreeLibrary(module);
}

}  // namespace
