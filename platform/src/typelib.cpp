// Type libraries in our compact format, and the ITypeLib/ITypeInfo objects
// over them.
//
// Format "PXTL" version 1, little-endian:
//   "PXTL" u32 version
//   GUID libid (16, as in memory: Data1..Data4), u32 lcid, u16 major,
//   u16 minor, u16 flags, u16 reserved, str name, str doc
//   u32 type count, then per type:
//     u16 kind, u16 alignment, u16 flags, u16 reserved, GUID, str name,
//     str doc, u32 size, u32 implemented count + u32 each,
//     u32 member count, then per member: str name, u16 varkind, u16 vt,
//     u32 type reference, i32 offset or value
//   str = u32 byte length + UTF-8 bytes
#include "platform/typelib.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/com.h"
#include "platform/fileio.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

extern "C" const IID IID_ITypeLib{0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_ITypeInfo{0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace px {
namespace {

constexpr char kMagic[4] = {'P', 'X', 'T', 'L'};
// ReadTypeLib rejects any other version with TYPE_E_INVDATAREAD.
constexpr uint32_t kVersion = 1;
// Far more than any library holds; keeps a damaged count from asking for
// gigabytes before the bytes run out.
constexpr uint32_t kMaxCount = 0x10000;
// Member ids of fields and constants, as type libraries number them.
constexpr MEMBERID kFirstMemberId = 0x40000000;

// Builds the byte image by appending to out; Raw copies each value's in-memory bytes, so U16 and
// U32 emit the host's byte order, and Str puts the length before the bytes.
class Writer {
 public:
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  // Writes the fields one by one, so struct padding never reaches the output and every GUID takes
  // exactly 16 bytes.
  void Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Raw(g.Data4, 8);
  }
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  void Raw(const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
  std::string out;
};

// Reads fields from the front of a byte view with a sticky failure flag: after the first short
// read ok_ stays false and every later read yields zero or empty, so callers check ok() once
// instead of after every field.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool Raw(void* p, size_t n) {
    // On failure p is left as it was, which is why U16 and U32 start from 0.
    if (rest_.size() < n) return ok_ = false;
    std::memcpy(p, rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  uint16_t U16() {
    uint16_t v = 0;
    Raw(&v, 2);
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    Raw(&v, 4);
    return v;
  }
  GUID Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    Raw(g.Data4, 8);
    return g;
  }
  std::string Str() {
    uint32_t n = U32();
    // A length longer than the bytes left fails before anything is allocated.
    if (!ok_ || n > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string s(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return s;
  }
  // A count whose entries need at least `each` bytes apiece.
  uint32_t Count(size_t each) {
    // Example: Count(16) reading 3 with 40 bytes left needs 48, so the read fails and 0 is
    // returned, leaving the caller's loop empty.
    uint32_t n = U32();
    if (n > kMaxCount || n * each > rest_.size()) ok_ = false;
    return ok_ ? n : 0;
  }
  bool ok() const { return ok_; }
  // ReadTypeLib also requires this, so trailing bytes make the data invalid.
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// Malformed UTF-8 comes out as replacement characters; the caller owns the returned string.
BSTR Bstr(const std::string& utf8) {
  std::wstring w = Utf8ToWide(utf8);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

class TypeLibObject;

// Describes type index_ of a TypeLibObject. The constructor adds a reference to the library and
// Release drops it after deleting this object, so the data read through Type() outlives every
// TypeInfoObject; a new object starts with the one reference handed to its creator.
class TypeInfoObject final : public ITypeInfo {
 public:
  TypeInfoObject(TypeLibObject* lib, UINT index);
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeInfo)) {
      *ppv = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT, FUNCDESC** ppFuncDesc) override {
    // The format stores no functions, so every index is not found.
    if (ppFuncDesc) *ppFuncDesc = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
  HRESULT STDMETHODCALLTYPE Invoke(PVOID, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override;
  HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override {
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* pBstrMops) override {
    if (pBstrMops) *pBstrMops = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
  // Pairs with the new in GetTypeAttr; ReleaseVarDesc below pairs with GetVarDesc.
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC*) override {}
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) override {
    if (!pVarDesc) return;
    // GetVarDesc allocates a VARIANT only for constants; other kinds keep the instance offset in
    // the same union, so deleting it there would free a non-pointer.
    if (pVarDesc->varkind == VAR_CONST) delete pVarDesc->lpvarValue;
    delete pVarDesc;
  }

 private:
  // Private, so only Release can delete the object.
  virtual ~TypeInfoObject() = default;
  const TypeLibType& Type() const;
  // The member a member id names, or null.
  const TypeLibMember* Member(MEMBERID memid) const {
    const auto& members = Type().members;
    if (memid < kFirstMemberId) return nullptr;
    size_t i = static_cast<size_t>(memid - kFirstMemberId);
    return i < members.size() ? &members[i] : nullptr;
  }

  std::atomic<ULONG> refs_{1};
  TypeLibObject* lib_;
  UINT index_;
};

// Owns the parsed TypeLibData and serves it through ITypeLib; each GetTypeInfo call creates a new
// TypeInfoObject, so two calls for one index return distinct objects sharing this data.
class TypeLibObject final : public ITypeLib {
 public:
  explicit TypeLibObject(TypeLibData data) : data_(std::move(data)) {}
  const TypeLibData& data() const { return data_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeLib)) {
      *ppv = static_cast<ITypeLib*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(data_.types.size()); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= data_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = new TypeInfoObject(this, index);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (!pTKind) return E_INVALIDARG;
    if (index >= data_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = data_.types[index].kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (!ppTinfo) return E_INVALIDARG;
    *ppTinfo = nullptr;
    if (guid == GUID{}) return TYPE_E_ELEMENTNOTFOUND;
    // The first type with a matching GUID wins.
    for (size_t i = 0; i < data_.types.size(); ++i)
      if (data_.types[i].guid == guid) return GetTypeInfo(static_cast<UINT>(i), ppTinfo);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (!ppTLibAttr) return E_INVALIDARG;
    *ppTLibAttr = new TLIBATTR{data_.guid, data_.lcid, SYS_WIN64, data_.major, data_.minor, data_.flags};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                             BSTR* pBstrHelpFile) override {
    // Index -1 means the library itself, an in-range index means that type, and any other negative
    // index is not found; the help context is always 0 and the help file null, and the caller owns
    // the name and doc strings.
    const std::string* name = &data_.name;
    const std::string* doc = &data_.doc;
    if (index >= 0) {
      if (static_cast<size_t>(index) >= data_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
      name = &data_.types[index].name;
      doc = &data_.types[index].doc;
    } else if (index != -1) {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (pBstrName) *pBstrName = Bstr(*name);
    if (pBstrDocString) *pBstrDocString = Bstr(*doc);
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
    if (!szNameBuf || !pfName) return E_INVALIDARG;
    *pfName = Find(szNameBuf) >= 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                                     USHORT* pcFound) override {
    if (!szNameBuf || !ppTInfo || !rgMemId || !pcFound) return E_INVALIDARG;
    // On input *pcFound is the room in the caller's arrays, so 0 searches nothing; at most one
    // result comes back, the first matching type, with MEMBERID_NIL as its member id.
    int i = *pcFound ? Find(szNameBuf) : -1;
    *pcFound = 0;
    if (i < 0) return S_OK;
    GetTypeInfo(static_cast<UINT>(i), ppTInfo);
    rgMemId[0] = MEMBERID_NIL;
    *pcFound = 1;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

 private:
  ~TypeLibObject() = default;
  // Converts each stored name on every call and returns the first case-insensitive match, or -1.
  int Find(LPCOLESTR name) const {
    for (size_t i = 0; i < data_.types.size(); ++i)
      if (CompareNoCase(Utf8ToWide(data_.types[i].name), name) == 0) return static_cast<int>(i);
    return -1;
  }

  std::atomic<ULONG> refs_{1};
  TypeLibData data_;
};

TypeInfoObject::TypeInfoObject(TypeLibObject* lib, UINT index) : lib_(lib), index_(index) { lib_->AddRef(); }

ULONG TypeInfoObject::Release() {
  ULONG n = --refs_;
  if (n == 0) {
    // lib_ is copied first because members cannot be read after delete this; the library is
    // released last, since that may destroy it.
    TypeLibObject* lib = lib_;
    delete this;
    lib->Release();
  }
  return n;
}

// index_ was checked against the type count in GetTypeInfo, the only place these objects are
// created.
const TypeLibType& TypeInfoObject::Type() const { return lib_->data().types[index_]; }

// cVars counts the members while cFuncs stays 0; lcid and version numbers come from the library,
// since the format keeps them only there.
HRESULT TypeInfoObject::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  if (!ppTypeAttr) return E_INVALIDARG;
  const auto& t = Type();
  auto* a = new TYPEATTR{};
  a->guid = t.guid;
  a->lcid = lib_->data().lcid;
  a->memidConstructor = MEMBERID_NIL;
  a->memidDestructor = MEMBERID_NIL;
  a->cbSizeInstance = t.size;
  a->typekind = t.kind;
  a->cVars = static_cast<WORD>(t.members.size());
  a->cImplTypes = static_cast<WORD>(t.implemented.size());
  a->cbSizeVft = t.kind == TKIND_INTERFACE ? static_cast<WORD>(3 * sizeof(void*)) : 0;
  a->cbAlignment = t.alignment;
  a->wTypeFlags = t.flags;
  a->wMajorVerNum = lib_->data().major;
  a->wMinorVerNum = lib_->data().minor;
  *ppTypeAttr = a;
  return S_OK;
}

// Member ids follow the index rule in Member. Constants carry their value as a VT_I4 VARIANT;
// other kinds use the stored value as oInst.
HRESULT TypeInfoObject::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
  if (!ppVarDesc) return E_INVALIDARG;
  *ppVarDesc = nullptr;
  const auto& members = Type().members;
  if (index >= members.size()) return TYPE_E_ELEMENTNOTFOUND;
  const auto& m = members[index];
  auto* d = new VARDESC{};
  d->memid = kFirstMemberId + static_cast<MEMBERID>(index);
  d->varkind = m.kind;
  d->elemdescVar.tdesc.vt = m.vt;
  // ReadTypeLib checked that such references are type indices within this library.
  if (m.vt == VT_USERDEFINED) d->elemdescVar.tdesc.hreftype = m.typeRef;
  if (m.kind == VAR_CONST) {
    d->lpvarValue = new VARIANT{};
    d->lpvarValue->vt = VT_I4;
    d->lpvarValue->lVal = m.value;
  } else {
    d->oInst = static_cast<ULONG>(m.value);
  }
  *ppVarDesc = d;
  return S_OK;
}

// MEMBERID_NIL names the type and member ids name members; at most one name is returned, and
// cMaxNames 0 succeeds with *pcNames 0.
HRESULT TypeInfoObject::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  if (!rgBstrNames || !pcNames) return E_INVALIDARG;
  *pcNames = 0;
  const std::string* name = memid == MEMBERID_NIL ? &Type().name : nullptr;
  if (const auto* m = Member(memid)) name = &m->name;
  if (!name) return TYPE_E_ELEMENTNOTFOUND;
  if (cMaxNames == 0) return S_OK;
  rgBstrNames[0] = Bstr(*name);
  *pcNames = 1;
  return S_OK;
}

// An HREFTYPE here is simply an index into the library's types, which lets GetRefTypeInfo pass it
// straight to GetTypeInfo.
HRESULT TypeInfoObject::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
  if (!pRefType) return E_INVALIDARG;
  const auto& impl = Type().implemented;
  if (index >= impl.size()) return TYPE_E_ELEMENTNOTFOUND;
  *pRefType = impl[index];
  return S_OK;
}

HRESULT TypeInfoObject::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
  if (!pImplTypeFlags) return E_INVALIDARG;
  if (index >= Type().implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
  *pImplTypeFlags = index == 0 ? 1 : 0;  // IMPLTYPEFLAG_FDEFAULT for the first
  return S_OK;
}

// Only the first name is looked up, as a member name; any further names get MEMBERID_NIL. With
// cNames 2 and a match at member i, pMemId becomes {0x40000000 + i, MEMBERID_NIL} and the result
// is DISP_E_UNKNOWNNAME even though the first id is set.
HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
  const auto& members = Type().members;
  for (size_t i = 0; i < members.size(); ++i) {
    if (rgszNames[0] && CompareNoCase(Utf8ToWide(members[i].name), rgszNames[0]) == 0) {
      pMemId[0] = kFirstMemberId + static_cast<MEMBERID>(i);
      for (UINT k = 1; k < cNames; ++k) pMemId[k] = MEMBERID_NIL;
      return cNames > 1 ? DISP_E_UNKNOWNNAME : S_OK;
    }
  }
  for (UINT k = 0; k < cNames; ++k) pMemId[k] = MEMBERID_NIL;
  return DISP_E_UNKNOWNNAME;
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                         BSTR* pBstrHelpFile) {
  // MEMBERID_NIL asks about the type itself, which the library answers under this type's index.
  if (memid == MEMBERID_NIL) return lib_->GetDocumentation(static_cast<INT>(index_), pBstrName, pBstrDocString,
                                                           pdwHelpContext, pBstrHelpFile);
  const auto* m = Member(memid);
  if (!m) return TYPE_E_ELEMENTNOTFOUND;
  if (pBstrName) *pBstrName = Bstr(m->name);
  // Members keep only a name, so the doc string is always null.
  if (pBstrDocString) *pBstrDocString = nullptr;
  if (pdwHelpContext) *pdwHelpContext = 0;
  if (pBstrHelpFile) *pBstrHelpFile = nullptr;
  return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_INVALIDARG;
  // An out-of-range reference fails in GetTypeInfo with TYPE_E_ELEMENTNOTFOUND.
  return lib_->GetTypeInfo(hRefType, ppTInfo);
}

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (ppTLib) {
    // The added reference belongs to the caller, who must release it.
    lib_->AddRef();
    *ppTLib = lib_;
  }
  if (pIndex) *pIndex = index_;
  return S_OK;
}

// The bytes of a module's TYPELIB resource `id`.
HRESULT ReadModuleTypeLib(const std::wstring& file, UINT id, TypeLibData* out) {
  // The module is loaded only to reach its resource; ReadTypeLib copies everything into strings
  // and vectors, so the data outlives FreeLibrary.
  HMODULE module = LoadLibraryW(file.c_str());
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  HRESULT hr = TYPE_E_CANTLOADLIBRARY;
  if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), L"TYPELIB")) {
    const void* bytes = LockResource(LoadResource(module, res));
    DWORD size = SizeofResource(module, res);
    if (bytes) hr = ReadTypeLib(std::string_view(static_cast<const char*>(bytes), size), out);
  }
  FreeLibrary(module);
  return hr;
}

// The registered path of a library version, by the registry's rules.
HRESULT RegisteredPath(REFGUID guid, WORD major, WORD minor, LCID lcid, std::wstring* path) {
  // Version subkeys under TypeLib\{guid} are named "major.minor" in hex.
  std::wstring base = L"TypeLib\\" + GuidToString(guid);
  HKEY lib = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &lib) != ERROR_SUCCESS)
    return TYPE_E_LIBNOTREGISTERED;
  std::wstring best;
  long bestMinor = -1;
  for (DWORD i = 0;; ++i) {
    wchar_t name[64];
    DWORD n = 64;
    if (RegEnumKeyExW(lib, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    unsigned maj = 0, min = 0;
    wchar_t extra = 0;
    // Exactly two conversions means nothing follows the minor number: "1.a" is major 1, minor 10,
    // while "1.0-x" converts a third character and is skipped.
    if (swscanf(name, L"%x.%x%lc", &maj, &min, &extra) != 2) continue;
    // Picks the highest minor at or above the requested one with the same major: asking 1.2 with
    // keys 1.0, 1.3 and 1.a chooses 1.a.
    if (maj != major || min < minor || static_cast<long>(min) <= bestMinor) continue;
    best = name;
    bestMinor = static_cast<long>(min);
  }
  RegCloseKey(lib);
  if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
  wchar_t hex[16];
  // Tries the exact locale, then its primary language (low 10 bits), then neutral: 0x409 tries the
  // subkeys 409, 9 and 0, each under win64.
  const LCID tries[] = {lcid, static_cast<LCID>(lcid & 0x3FF), 0};
  for (LCID l : tries) {
    swprintf(hex, 16, L"%x", l);
    std::wstring key = base + L"\\" + best + L"\\" + hex + L"\\win64";
    wchar_t value[4096];
    // RegGetValueW takes the size in bytes; an empty value moves on to the next locale.
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) ==
            ERROR_SUCCESS &&
        value[0]) {
      *path = value;
      return S_OK;
    }
  }
  return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace

// Fields must appear in exactly the order ReadTypeLib reads them; reserved fields are written as 0
// and are skipped when read.
std::string WriteTypeLib(const TypeLibData& data) {
  Writer w;
  w.Raw(kMagic, 4);
  w.U32(kVersion);
  w.Guid(data.guid);
  w.U32(data.lcid);
  w.U16(data.major);
  w.U16(data.minor);
  w.U16(data.flags);
  w.U16(0);
  w.Str(data.name);
  w.Str(data.doc);
  w.U32(static_cast<uint32_t>(data.types.size()));
  for (const auto& t : data.types) {
    w.U16(static_cast<uint16_t>(t.kind));
    w.U16(t.alignment);
    w.U16(t.flags);
    w.U16(0);
    w.Guid(t.guid);
    w.Str(t.name);
    w.Str(t.doc);
    w.U32(t.size);
    w.U32(static_cast<uint32_t>(t.implemented.size()));
    for (DWORD ref : t.implemented) w.U32(ref);
    w.U32(static_cast<uint32_t>(t.members.size()));
    for (const auto& m : t.members) {
      w.Str(m.name);
      w.U16(static_cast<uint16_t>(m.kind));
      w.U16(m.vt);
      w.U32(m.typeRef);
      // Stored as a bit pattern; ReadTypeLib casts it back to LONG, so negative constants keep
      // their value.
      w.U32(static_cast<uint32_t>(m.value));
    }
  }
  return w.out;
}

// Parses into a local and moves it into *out only at the end, so *out is untouched on every
// failure.
HRESULT ReadTypeLib(std::string_view bytes, TypeLibData* out) {
  if (!out) return E_INVALIDARG;
  Reader r(bytes);
  char magic[4] = {};
  if (!r.Raw(magic, 4) || std::memcmp(magic, kMagic, 4) != 0 || r.U32() != kVersion) return TYPE_E_INVDATAREAD;
  TypeLibData d;
  d.guid = r.Guid();
  d.lcid = r.U32();
  d.major = r.U16();
  d.minor = r.U16();
  d.flags = r.U16();
  r.U16();
  d.name = r.Str();
  d.doc = r.Str();
  // The smallest type takes 48 bytes, the smallest member 16.
  uint32_t types = r.Count(48);
  // Once a read fails the loops stop early, and the check after them reports the failure.
  for (uint32_t i = 0; i < types && r.ok(); ++i) {
    TypeLibType t;
    uint16_t kind = r.U16();
    // Kinds above TKIND_UNION and varkinds above VAR_DISPATCH are rejected at once.
    if (kind > TKIND_UNION) return TYPE_E_INVDATAREAD;
    t.kind = static_cast<TYPEKIND>(kind);
    t.alignment = r.U16();
    t.flags = r.U16();
    r.U16();
    t.guid = r.Guid();
    t.name = r.Str();
    t.doc = r.Str();
    t.size = r.U32();
    uint32_t impl = r.Count(4);
    for (uint32_t k = 0; k < impl && r.ok(); ++k) t.implemented.push_back(r.U32());
    uint32_t members = r.Count(16);
    for (uint32_t k = 0; k < members && r.ok(); ++k) {
      TypeLibMember m;
      m.name = r.Str();
      uint16_t varkind = r.U16();
      if (varkind > VAR_DISPATCH) return TYPE_E_INVDATAREAD;
      m.kind = static_cast<VARKIND>(varkind);
      m.vt = r.U16();
      m.typeRef = r.U32();
      m.value = static_cast<LONG>(r.U32());
      t.members.push_back(std::move(m));
    }
    d.types.push_back(std::move(t));
  }
  // Unread trailing bytes are rejected as well as short data.
  if (!r.ok() || !r.done()) return TYPE_E_INVDATAREAD;
  // References must name a type of this library.
  for (const auto& t : d.types) {
    for (DWORD ref : t.implemented)
      if (ref >= d.types.size()) return TYPE_E_INVDATAREAD;
    for (const auto& m : t.members)
      if (m.vt == VT_USERDEFINED && m.typeRef >= d.types.size()) return TYPE_E_INVDATAREAD;
  }
  *out = std::move(d);
  return S_OK;
}

// The new library starts with one reference, which passes to the caller.
HRESULT CreateTypeLib(TypeLibData data, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = new TypeLibObject(std::move(data));
  return S_OK;
}

}  // namespace px

// A file that begins with the four magic bytes is read in this format; any other name is a module
// path, optionally ending in a separator and a resource number.
extern "C" HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!szFile || !pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  std::wstring file = szFile;
  px::TypeLibData data;
  HRESULT hr = TYPE_E_CANTLOADLIBRARY;
  // A file in our own format first.
  std::ifstream in(px::FileNameToPath(file.c_str()), std::ios::binary);
  std::string head(4, '\0');
  if (in && in.read(head.data(), 4) && head == "PXTL") {
    in.seekg(0);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hr = px::ReadTypeLib(bytes, &data);
  } else {
    // A module, or "module\N" for its resource N.
    UINT id = 1;
    size_t sep = file.find_last_of(L"\\/");
    // Only an all-digit last part of at most five digits counts as a resource number, which keeps
    // stoul far inside UINT's range: "lib.dll\3" reads resource 3 of lib.dll, while "dir/lib.dll"
    // uses resource 1.
    if (sep != std::wstring::npos && sep + 1 < file.size() &&
        file.find_first_not_of(L"0123456789", sep + 1) == std::wstring::npos && file.size() - sep - 1 <= 5) {
      id = static_cast<UINT>(std::stoul(file.substr(sep + 1)));
      file.resize(sep);
    }
    hr = px::ReadModuleTypeLib(file, id, &data);
  }
  if (FAILED(hr)) return hr;
  return px::CreateTypeLib(std::move(data), pptlib);
}

extern "C" HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName) {
  if (!lpbstrPathName) return E_INVALIDARG;
  std::wstring path;
  HRESULT hr = px::RegisteredPath(guid, wMaj, wMin, lcid, &path);
  if (FAILED(hr)) return hr;
  *lpbstrPathName = SysAllocString(path.c_str());
  return S_OK;
}

extern "C" HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  std::wstring path;
  HRESULT hr = px::RegisteredPath(rguid, wVerMajor, wVerMinor, lcid, &path);
  if (FAILED(hr)) return hr;
  // The registered path goes through LoadTypeLib, so it may name a file in this format, a module,
  // or a module with a resource number.
  return LoadTypeLib(path.c_str(), pptlib);
}
