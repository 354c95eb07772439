// Automation types: BSTR, VARIANT and SAFEARRAY, with the ATL-style BSTR
// holder.  A BSTR here is a WCHAR (wchar_t) string with a 32-bit byte count
// in front of it and a terminator after it, so it may hold embedded NULs and
// still read as a C string.  A NULL BSTR is the empty string: every function
// taking a BSTR accepts NULL.
//
// These values live in one process.  A VARIANT that travels to another
// process is marshalled by whoever carries it; the pointers inside never do.
#pragma once

#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>

#include "platform/wintypes.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;

#ifndef DISP_E_ARRAYISLOCKED
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000DL)
#endif
#ifndef DISP_E_BADINDEX
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#endif

// The reference-counting base of COM objects.  Automation values only need to
// hold and release one; the rest of COM lives elsewhere.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
// Automation by name.  No type information is built on this platform: dual
// interfaces are called through their own methods, and the support classes
// (atlcom.h) answer E_NOTIMPL here.
typedef LONG DISPID;
struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;
struct VARIANT;
struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                                  DISPID* rgDispId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                           UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// Feature flags of a SAFEARRAY descriptor.
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_HAVEVARTYPE 0x0080

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];  // cDims entries; the descriptor is allocated to fit
};
typedef SAFEARRAY* LPSAFEARRAY;

struct VARIANT;
typedef VARIANT VARIANTARG;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    USHORT uiVal;
    CHAR cVal;
    BYTE bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    LONG* plVal;
    ULONG* pulVal;
    BSTR* pbstrVal;
    VARIANT* pvarVal;
    PVOID byref;
    PVOID pvRecord[2];  // a record and its type information (not used here)
  };
};
static_assert(sizeof(VARIANT) == 24);
typedef VARIANT* LPVARIANT;

#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_I8(v) ((v)->llVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_ARRAY(v) ((v)->parray)

extern "C" {
// ---- BSTR ------------------------------------------------------------------
BSTR SysAllocString(const OLECHAR* psz);
// cch characters copied from pch (which may hold NULs), or left zeroed when
// pch is NULL.
BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch);
// len bytes; the byte count need not be a whole number of WCHARs.
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

// ---- Task memory (what StringFromCLSID and friends hand out) ---------------
LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// ---- SAFEARRAY -------------------------------------------------------------
// Element types supported: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4,
// VT_INT, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR,
// VT_VARIANT, VT_UNKNOWN and VT_DISPATCH.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
HRESULT SafeArrayAllocData(SAFEARRAY* psa);
HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

// ---- VARIANT ---------------------------------------------------------------
void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (BSTR, array, interface reference) and leaves
// it VT_EMPTY.  A locked array is left in place with DISP_E_ARRAYISLOCKED.
HRESULT VariantClear(VARIANTARG* pvarg);
// Deep copy: BSTRs and arrays are duplicated, interfaces AddRef'd.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
}

// The BSTR holder of code written with ATL: owns one BSTR, frees it when it
// goes.  A default-constructed holder holds NULL, which reads as "".
class CComBSTR {
 public:
  BSTR m_str = nullptr;

  CComBSTR() = default;
  CComBSTR(LPCOLESTR psz) : m_str(psz ? SysAllocString(psz) : nullptr) {}  // NOLINT: ATL converts
  CComBSTR(int nSize, LPCOLESTR sz) : m_str(SysAllocStringLen(sz, static_cast<UINT>(nSize))) {}
  explicit CComBSTR(int nSize) : m_str(SysAllocStringLen(nullptr, static_cast<UINT>(nSize))) {}
  CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {}
  CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
  ~CComBSTR() { SysFreeString(m_str); }

  CComBSTR& operator=(const CComBSTR& src) {
    if (m_str != src.m_str) {
      BSTR copy = src.Copy();
      SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& src) noexcept {
    if (this != std::addressof(src)) {
      SysFreeString(m_str);
      m_str = src.m_str;
      src.m_str = nullptr;
    }
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR psz) {
    if (psz != m_str) {
      BSTR copy = psz ? SysAllocString(psz) : nullptr;
      SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }

  operator BSTR() const { return m_str; }  // NOLINT: ATL converts
  // The address of the held BSTR, for out parameters.  As in ATL the holder
  // should be empty: whatever it held is not freed here.
  BSTR* operator&() { return &m_str; }
  bool operator!() const { return m_str == nullptr; }

  unsigned int Length() const { return SysStringLen(m_str); }
  unsigned int ByteLength() const { return SysStringByteLen(m_str); }

  // A fresh copy the caller owns (embedded NULs kept); NULL for NULL.
  BSTR Copy() const {
    return m_str ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_str), SysStringByteLen(m_str)) : nullptr;
  }
  HRESULT CopyTo(BSTR* pbstr) const {
    if (!pbstr) return E_POINTER;
    *pbstr = Copy();
    return (*pbstr || !m_str) ? S_OK : E_OUTOFMEMORY;
  }
  void Attach(BSTR src) {
    if (m_str != src) {
      SysFreeString(m_str);
      m_str = src;
    }
  }
  BSTR Detach() { return std::exchange(m_str, nullptr); }
  void Empty() {
    SysFreeString(m_str);
    m_str = nullptr;
  }

  HRESULT Append(LPCOLESTR lpsz, int nLen) {
    if (nLen < 0) return E_INVALIDARG;
    if (!lpsz && nLen != 0) return E_INVALIDARG;
    if (nLen == 0 && m_str) return S_OK;
    UINT old = Length();
    BSTR grown = SysAllocStringLen(nullptr, old + static_cast<UINT>(nLen));
    if (!grown) return E_OUTOFMEMORY;
    if (old) std::memcpy(grown, m_str, old * sizeof(OLECHAR));
    if (nLen) std::memcpy(grown + old, lpsz, static_cast<size_t>(nLen) * sizeof(OLECHAR));
    SysFreeString(m_str);
    m_str = grown;
    return S_OK;
  }
  HRESULT Append(LPCOLESTR lpsz) { return lpsz ? Append(lpsz, static_cast<int>(std::wcslen(lpsz))) : S_OK; }
  HRESULT Append(const CComBSTR& src) { return Append(src.m_str, static_cast<int>(src.Length())); }
  HRESULT Append(OLECHAR ch) { return Append(&ch, 1); }
  HRESULT AppendBSTR(BSTR p) { return Append(p, static_cast<int>(SysStringLen(p))); }
  CComBSTR& operator+=(LPCOLESTR psz) {
    Append(psz);
    return *this;
  }
  CComBSTR& operator+=(const CComBSTR& src) {
    Append(src);
    return *this;
  }

  // Text comparison; NULL and "" are equal, as they are for every BSTR user.
  bool operator==(LPCOLESTR psz) const {
    const OLECHAR* a = m_str ? m_str : L"";
    const OLECHAR* b = psz ? psz : L"";
    return std::wcscmp(a, b) == 0;
  }
  bool operator!=(LPCOLESTR psz) const { return !(*this == psz); }
  bool operator==(const CComBSTR& o) const {
    UINT n = Length();
    return n == o.Length() && (n == 0 || std::wmemcmp(m_str, o.m_str, n) == 0);
  }
  bool operator!=(const CComBSTR& o) const { return !(*this == o); }
};

// A VARIANT that clears itself, for the few places that keep one around.
class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  CComVariant(const VARIANT& src) {  // NOLINT: ATL converts
    VariantInit(this);
    VariantCopy(this, &src);
  }
  CComVariant(const CComVariant& src) : CComVariant(static_cast<const VARIANT&>(src)) {}
  CComVariant(LPCOLESTR psz) {  // NOLINT
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(psz ? psz : L"");
  }
  CComVariant(bool b) {  // NOLINT
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  }
  CComVariant(LONG v, VARTYPE type = VT_I4) {  // NOLINT
    VariantInit(this);
    vt = type;
    lVal = v;
  }
  CComVariant(ULONG v) {  // NOLINT
    VariantInit(this);
    vt = VT_UI4;
    ulVal = v;
  }
  CComVariant(LONGLONG v) {  // NOLINT
    VariantInit(this);
    vt = VT_I8;
    llVal = v;
  }
  CComVariant(SHORT v) {  // NOLINT
    VariantInit(this);
    vt = VT_I2;
    iVal = v;
  }
  ~CComVariant() { VariantClear(this); }
  CComVariant& operator=(const CComVariant& src) {
    if (this != &src) VariantCopy(this, &src);
    return *this;
  }
  HRESULT Clear() { return VariantClear(this); }
  HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
  // Hands the value to dest (which must be clear) and leaves this empty.
  HRESULT Detach(VARIANT* dest) {
    if (!dest) return E_POINTER;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    std::memcpy(static_cast<void*>(dest), static_cast<const VARIANT*>(this), sizeof(VARIANT));
    vt = VT_EMPTY;
    return S_OK;
  }
};
