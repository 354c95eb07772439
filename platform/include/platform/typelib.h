// Type libraries: what a module says about its records, enumerations,
// interfaces and classes, read by whoever needs a layout at run time (the
// launcher reads the scan record's size and field offsets from btnhal's).
//
// A type library here is a resource of type "TYPELIB" in a compact format of
// our own ("PXTL"), made at build time by `px::WriteTypeLib` from a
// `px::TypeLibData` (a module's build tool fills it from its header with
// sizeof and offsetof), or a file holding those bytes.
//
// What it promises:
// - `LoadTypeLib(file)`: a file in that format, or a module whose TYPELIB
//   resource 1 it reads ("file\N" names resource N).  `LoadRegTypeLib`
//   follows HKCR "TypeLib\{libid}\<major>.<minor>\<lcid>\win64" (what the
//   registrar writes), taking the highest minor version at least the one
//   asked for with the same major, and the locale given, its primary
//   language or 0.
// - `ITypeLib` and `ITypeInfo` answer what the data hold: the library's
//   attributes and documentation, each type's kind, identifier, size,
//   alignment, its fields (offset and type, a record field of a record type
//   referring to that type's information) or its constants (a VT_I4 value),
//   a class's interfaces, names and documentation.
// - Functions are not described: an interface has no FUNCDESCs
//   (GetFuncDesc answers TYPE_E_ELEMENTNOTFOUND), and nothing is invoked
//   through type information (E_NOTIMPL).
// - Bad bytes never crash a reader: `px::ReadTypeLib` checks every count
//   and length against what is left and answers TYPE_E_INVDATAREAD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/oleauto.h"
#include "platform/wintypes.h"

#ifndef TYPE_E_ELEMENTNOTFOUND
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802BL)
#endif
#ifndef TYPE_E_LIBNOTREGISTERED
#define TYPE_E_LIBNOTREGISTERED ((HRESULT)0x8002801DL)
#endif
#ifndef TYPE_E_CANTLOADLIBRARY
#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4AL)
#endif
#ifndef TYPE_E_INVDATAREAD
#define TYPE_E_INVDATAREAD ((HRESULT)0x80028018L)
#endif

typedef LONG MEMBERID;
typedef DWORD HREFTYPE;
#define MEMBERID_NIL ((MEMBERID)-1)
#ifndef VT_USERDEFINED
#define VT_USERDEFINED ((VARTYPE)29)
#endif

enum TYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
};
enum VARKIND { VAR_PERINSTANCE = 0, VAR_STATIC = 1, VAR_CONST = 2, VAR_DISPATCH = 3 };
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};
struct IDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
};
struct ELEMDESC {
  TYPEDESC tdesc;
  IDLDESC idldesc;
};
struct VARDESC {
  MEMBERID memid;
  LPOLESTR lpstrSchema;
  union {
    ULONG oInst;          // VAR_PERINSTANCE: the field's offset
    VARIANT* lpvarValue;  // VAR_CONST: the constant
  };
  ELEMDESC elemdescVar;
  WORD wVarFlags;
  VARKIND varkind;
};
struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};
struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};
typedef TYPEATTR* LPTYPEATTR;
typedef VARDESC* LPVARDESC;
typedef TLIBATTR* LPTLIBATTR;

struct ITypeComp;
struct FUNCDESC;
struct ITypeLib;
enum INVOKEKIND { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };

struct ITypeInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                                     DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName,
                                                BSTR* pBstrName, WORD* pwOrdinal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) = 0;
  // index -1: the library's own name and documentation.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                                     DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
  // Types by name, without case (members are not searched).
  virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo,
                                             MEMBERID* rgMemId, USHORT* pcFound) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;

 protected:
  ~ITypeLib() = default;
};

extern "C" const IID IID_ITypeLib;
extern "C" const IID IID_ITypeInfo;

extern "C" {
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// The registered module path of a library (the same look-up).
HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName);
}

namespace px {

// What a type library holds, as the build tool writes it and the reader
// gives it back.
struct TypeLibMember {
  std::string name;
  VARKIND kind = VAR_PERINSTANCE;
  VARTYPE vt = VT_I4;
  // For VT_USERDEFINED: the index of the member's type in the library.
  DWORD typeRef = 0xFFFFFFFFu;
  // VAR_PERINSTANCE: the offset; VAR_CONST: the value (VT_I4).
  LONG value = 0;
};
struct TypeLibType {
  TYPEKIND kind = TKIND_RECORD;
  GUID guid{};
  std::string name;
  std::string doc;
  ULONG size = 0;
  WORD alignment = 4;
  WORD flags = 0;
  std::vector<DWORD> implemented;  // a class's interfaces, by type index
  std::vector<TypeLibMember> members;
};
struct TypeLibData {
  GUID guid{};
  LCID lcid = 0;
  WORD major = 1;
  WORD minor = 0;
  WORD flags = 0;
  std::string name;
  std::string doc;
  std::vector<TypeLibType> types;
};

std::string WriteTypeLib(const TypeLibData& data);
// S_OK, or TYPE_E_INVDATAREAD for bytes that are not a whole, consistent
// library (type references are checked against the type count).
HRESULT ReadTypeLib(std::string_view bytes, TypeLibData* out);
// A type library object over data already read.
HRESULT CreateTypeLib(TypeLibData data, ITypeLib** pptlib);

}  // namespace px
