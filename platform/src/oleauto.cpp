/*
 * Implements the BSTR, task-memory, SAFEARRAY and VARIANT routines in portable C++, using the
 * Windows memory layouts. A BSTR keeps a 32-bit byte count just before its text. A typed
 * descriptor keeps its element type 4 bytes before itself. Storage comes from calloc, malloc and
 * realloc and goes back through free. A per-thread pointer list, installed with SetStubHeld, names
 * pointers that the free and destroy calls on that thread leave untouched. SafeArrayDestroy,
 * SafeArrayCopy, VariantClear and VariantCopy call one another, so clearing or copying a variant
 * also clears or copies any array it holds and each VARIANT element inside that array.
 */
#include "platform/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <vector>

#include "stub_held.h"

namespace {

// A BSTR block: [byte count][text][terminator WCHAR].  The count sits right
// before the text as on Windows; the block start is kept 8 bytes before the
// text so that the text stays aligned for any WCHAR access.
constexpr size_t kPrefix = 8;

// Builds a BSTR from bytes of src and returns a pointer to its text, not to the block. For
// example, with a 2-byte OLECHAR, bytes = 3 rounds the body to 4, so the block is 8 + 4 + 2 = 14
// bytes.
BSTR AllocBytes(const void* src, UINT bytes) {
  // Rounded up to a whole WCHAR so that the terminator is always aligned.
  const size_t body = (static_cast<size_t>(bytes) + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) * sizeof(OLECHAR);
  // calloc zeroes the block, so the terminator and any padding byte are already zero.
  auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + body + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t count = bytes;
  // The count fills the last 4 bytes of the prefix, so it ends exactly where the text begins;
  // SysStringByteLen reads it from there.
  std::memcpy(block + kPrefix - sizeof(count), &count, sizeof(count));
  // A null src with a nonzero length yields a zero-filled string of that length.
  if (src && bytes) std::memcpy(block + kPrefix, src, bytes);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

// Inverts the offset that AllocBytes applied; it is valid only for strings that AllocBytes
// returned.
unsigned char* BlockOf(BSTR b) { return reinterpret_cast<unsigned char*>(b) - kPrefix; }

// Ensures cch * sizeof(OLECHAR) cannot wrap UINT in SysAllocStringLen, with one character to
// spare.
bool FitsBytes(UINT cch) { return cch <= std::numeric_limits<UINT>::max() / sizeof(OLECHAR) - 1; }

}  // namespace

extern "C" BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  size_t n = std::wcslen(psz);
  // wcslen returns size_t, so the first test stops the cast to UINT from truncating a huge length.
  if (n > std::numeric_limits<UINT>::max() || !FitsBytes(static_cast<UINT>(n))) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(n));
}

extern "C" BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) {
  if (!FitsBytes(cch)) return nullptr;
  // A null pch gives a zero-filled string of cch characters.
  return AllocBytes(pch, cch * static_cast<UINT>(sizeof(OLECHAR)));
}

extern "C" BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
  // Keeps len far enough below the UINT maximum that the caller's byte count stays representable.
  if (len > std::numeric_limits<UINT>::max() - 2 * sizeof(OLECHAR)) return nullptr;
  return AllocBytes(psz, len);
}

// On failure the old string is left in place and is still owned by the caller.
extern "C" INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // psz may point into the old string, so copy before freeing it.
  BSTR fresh = SysAllocStringLen(psz, len);
  if (!fresh) return FALSE;
  // The old string is freed only once the new one exists, so *pbstr never dangles.
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

extern "C" INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  // A null psz clears the string and still counts as success.
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(std::wcslen(psz)));
}

namespace px::detail {
namespace {
// Holds a pointer to a caller-owned vector, not a copy, so that vector must outlive the time it is
// installed on this thread.
thread_local const std::vector<const void*>* t_stubHeld = nullptr;
}
void SetStubHeld(const std::vector<const void*>* held) { t_stubHeld = held; }
// Does a linear search; it answers false when no list is installed or p is null.
bool StubHolds(const void* p) {
  if (!t_stubHeld || !p) return false;
  for (const void* h : *t_stubHeld)
    if (h == p) return true;
  return false;
}
}  // namespace px::detail

extern "C" void SysFreeString(BSTR bstrString) {
  // Null pointers and pointers on this thread's held list are skipped.
  if (bstrString && !px::detail::StubHolds(bstrString)) std::free(BlockOf(bstrString));
}

extern "C" UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t count;
  // Reads the count that AllocBytes stored; this is only meaningful for strings made by this file.
  std::memcpy(&count, reinterpret_cast<unsigned char*>(bstr) - sizeof(count), sizeof(count));
  return count;
}

// Integer division drops a trailing odd byte left by SysAllocStringByteLen.
extern "C" UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

// A zero-byte request becomes 1 byte so that a success gives a distinct pointer that free accepts.
extern "C" LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
extern "C" LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
extern "C" void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// ---- SAFEARRAY ---------------------------------------------------------------

namespace {

// Element size of each supported type; 0 for a type an array cannot hold.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(IUnknown*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// The returned flag tells ReleaseElements and SafeArrayCopy how to free or duplicate elements; 0
// means plain bytes that are copied bitwise.
USHORT FeatureOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_BSTR;
    case VT_UNKNOWN:
      return FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_DISPATCH;
    case VT_VARIANT:
      return FADF_VARIANT;
    default:
      return 0;
  }
}

// The descriptor carries its element type just before itself, as on Windows
// (FADF_HAVEVARTYPE); 16 bytes keep the descriptor aligned.
constexpr size_t kDescriptorPrefix = 16;

// SAFEARRAY already holds one bound, so only cDims - 1 extra bounds are added; 3 dimensions add 2
// bounds after the 16-byte prefix.
size_t DescriptorBytes(UINT cDims) {
  return kDescriptorPrefix + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
}

void SetVartype(SAFEARRAY* psa, VARTYPE vt) {
  // Writes into the last 4 bytes of the prefix; SafeArrayGetVartype and SafeArrayCopy use the same
  // offset.
  std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(DWORD), &vt, sizeof(vt));
  psa->fFeatures |= FADF_HAVEVARTYPE;
}

// Element count over all dimensions; false when it does not fit in memory.
bool CellCount(const SAFEARRAY* psa, size_t* cells) {
  // The product starts at 1, so any zero-length dimension makes the count 0.
  size_t n = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    if (__builtin_mul_overflow(n, static_cast<size_t>(psa->rgsabound[i].cElements), &n)) return false;
  }
  *cells = n;
  return true;
}

// Releases what the elements own, leaving the storage itself.
void ReleaseElements(SAFEARRAY* psa) {
  size_t cells = 0;
  // With no storage, or with a count that overflows, nothing is released.
  if (!psa->pvData || !CellCount(psa, &cells)) return;
  if (psa->fFeatures & FADF_BSTR) {
    auto* items = static_cast<BSTR*>(psa->pvData);
    // Each slot is nulled as it is freed, so a repeated release finds nothing left to free.
    for (size_t i = 0; i < cells; ++i) SysFreeString(std::exchange(items[i], nullptr));
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* items = static_cast<IUnknown**>(psa->pvData);
    for (size_t i = 0; i < cells; ++i)
      if (IUnknown* p = std::exchange(items[i], nullptr)) p->Release();
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* items = static_cast<VARIANT*>(psa->pvData);
    // VariantClear failures are ignored, and the loop goes on.
    for (size_t i = 0; i < cells; ++i) VariantClear(&items[i]);
  }
}

// Dimension numbers are 1-based and run up to cDims.
bool ValidDim(SAFEARRAY* psa, UINT nDim) { return psa && nDim >= 1 && nDim <= psa->cDims; }

}  // namespace

extern "C" HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_POINTER;
  *ppsaOut = nullptr;
  // cDims is stored in a USHORT, hence the 0xFFFF limit.
  if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
  auto* block = static_cast<unsigned char*>(std::calloc(1, DescriptorBytes(cDims)));
  if (!block) return E_OUTOFMEMORY;
  // The caller gets the address 16 bytes into the block; SafeArrayDestroyDescriptor subtracts the
  // same amount.
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kDescriptorPrefix);
  psa->cDims = static_cast<USHORT>(cDims);
  *ppsaOut = psa;
  return S_OK;
}

extern "C" HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
  ULONG size = ElementSize(vt);
  // Unsupported element types are rejected before anything is allocated.
  if (size == 0) return DISP_E_BADVARTYPE;
  HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
  if (FAILED(hr)) return hr;
  (*ppsaOut)->cbElements = size;
  (*ppsaOut)->fFeatures = FeatureOf(vt);
  SetVartype(*ppsaOut, vt);
  return S_OK;
}

extern "C" HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  size_t cells = 0;
  size_t bytes = 0;
  // An overflowing element count or byte size is reported as out of memory.
  if (!CellCount(psa, &cells) || __builtin_mul_overflow(cells, static_cast<size_t>(psa->cbElements), &bytes))
    return E_OUTOFMEMORY;
  // Zero cells still get 1 byte, so pvData is non-null after a success.
  void* data = std::calloc(1, bytes ? bytes : 1);
  if (!data) return E_OUTOFMEMORY;
  // The old buffer is replaced only after the new allocation succeeds.
  std::free(psa->pvData);
  psa->pvData = data;
  return S_OK;
}

extern "C" HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // Arrays on this thread's held list report success and keep their contents.
  if (px::detail::StubHolds(psa)) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  ReleaseElements(psa);
  // Static, auto and embedded arrays keep their storage pointer; only their elements are released.
  if (!(psa->fFeatures & (FADF_STATIC | FADF_AUTO | FADF_EMBEDDED))) {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

extern "C" HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (px::detail::StubHolds(psa)) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  // Only the descriptor block is freed; the data must already have been destroyed separately.
  std::free(reinterpret_cast<unsigned char*>(psa) - kDescriptorPrefix);
  return S_OK;
}

extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  // Null and held arrays count as success.
  if (!psa || px::detail::StubHolds(psa)) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  // The lock check above runs first, so this call does not fail on a lock, and its result is
  // ignored.
  SafeArrayDestroyData(psa);
  return SafeArrayDestroyDescriptor(psa);
}

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  if (!rgsabound || cDims == 0) return nullptr;
  SAFEARRAY* psa = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  // rgsabound lists the leftmost dimension first; the descriptor keeps it last.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[i] = rgsabound[cDims - 1 - i];
  if (FAILED(SafeArrayAllocData(psa))) {
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  // SAFEARRAYBOUND lists cElements first, then lLbound.
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

extern "C" HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  // The stored type takes priority; the feature flags and element size are fallbacks for
  // descriptors built without one.
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    std::memcpy(pvt, reinterpret_cast<unsigned char*>(psa) - sizeof(DWORD), sizeof(VARTYPE));
  } else if (psa->fFeatures & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else if (psa->cbElements == 1) {
    *pvt = VT_UI1;  // the byte arrays built field by field
  } else {
    return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

extern "C" HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  SAFEARRAY* copy = nullptr;
  HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
  if (FAILED(hr)) return hr;
  // The copy always owns freshly allocated data, so it drops flags that would stop
  // SafeArrayDestroyData from freeing it.
  copy->fFeatures = psa->fFeatures & ~(FADF_STATIC | FADF_AUTO | FADF_EMBEDDED);
  copy->cbElements = psa->cbElements;
  // Copies the type slot whether or not FADF_HAVEVARTYPE is set.
  std::memcpy(reinterpret_cast<unsigned char*>(copy) - sizeof(DWORD),
              reinterpret_cast<unsigned char*>(psa) - sizeof(DWORD), sizeof(DWORD));
  for (UINT i = 0; i < psa->cDims; ++i) copy->rgsabound[i] = psa->rgsabound[i];
  hr = SafeArrayAllocData(copy);
  if (FAILED(hr)) {
    SafeArrayDestroyDescriptor(copy);
    return hr;
  }
  size_t cells = 0;
  // SafeArrayAllocData already succeeded on the same bounds, so this count cannot overflow here.
  CellCount(psa, &cells);
  if (psa->pvData) {
    if (psa->fFeatures & FADF_BSTR) {
      auto* from = static_cast<BSTR*>(psa->pvData);
      auto* to = static_cast<BSTR*>(copy->pvData);
      for (size_t i = 0; i < cells; ++i) {
        // Null strings stay null, because the new storage starts zeroed.
        if (!from[i]) continue;
        to[i] = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(from[i]), SysStringByteLen(from[i]));
        // The loop keeps going after a failure; the partial copy is destroyed below, which frees
        // the strings already made.
        if (!to[i]) hr = E_OUTOFMEMORY;
      }
    } else if (psa->fFeatures & FADF_VARIANT) {
      auto* from = static_cast<VARIANT*>(psa->pvData);
      auto* to = static_cast<VARIANT*>(copy->pvData);
      // Copying stops at the first element that fails.
      for (size_t i = 0; i < cells && SUCCEEDED(hr); ++i) hr = VariantCopy(&to[i], &from[i]);
    } else {
      // Plain and interface elements are copied bitwise; interface pointers then get their own
      // AddRef.
      std::memcpy(copy->pvData, psa->pvData, cells * psa->cbElements);
      if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* items = static_cast<IUnknown**>(copy->pvData);
        for (size_t i = 0; i < cells; ++i)
          if (items[i]) items[i]->AddRef();
      }
    }
  }
  if (FAILED(hr)) {
    // Destroying the copy releases every element that had already been duplicated.
    SafeArrayDestroy(copy);
    return hr;
  }
  *ppsaOut = copy;
  return S_OK;
}

extern "C" HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // Keeps the lock count from wrapping past 0xFFFF back to zero.
  if (psa->cLocks == 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

extern "C" HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

extern "C" UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
extern "C" UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

// Dimension 1 is the leftmost, which the descriptor keeps last.
extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (!ValidDim(psa, nDim)) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (!ValidDim(psa, nDim)) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + static_cast<int64_t>(b.cElements) - 1);
  return S_OK;
}

extern "C" HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  if (psa->fFeatures & FADF_FIXEDSIZE) return E_INVALIDARG;
  size_t oldCells = 0;
  CellCount(psa, &oldCells);
  // Only the leftmost dimension is resized, and it is stored last.
  SAFEARRAYBOUND& last = psa->rgsabound[psa->cDims - 1];  // the leftmost dimension changes
  const SAFEARRAYBOUND saved = last;
  last = *psaboundNew;
  size_t newCells = 0;
  size_t bytes = 0;
  // The old bound is restored, so a failed call leaves the array's shape unchanged.
  if (!CellCount(psa, &newCells) || __builtin_mul_overflow(newCells, static_cast<size_t>(psa->cbElements), &bytes)) {
    last = saved;
    return E_OUTOFMEMORY;
  }
  if (newCells < oldCells && psa->pvData) {
    // Release the elements that fall off the end.
    SAFEARRAY tail = *psa;
    tail.cDims = 1;
    tail.rgsabound[0].cElements = static_cast<ULONG>(oldCells - newCells);
    tail.pvData = static_cast<unsigned char*>(psa->pvData) + newCells * psa->cbElements;
    ReleaseElements(&tail);
  }
  // realloc keeps the leading elements in place.
  void* data = std::realloc(psa->pvData, bytes ? bytes : 1);
  if (!data) {
    last = saved;
    return E_OUTOFMEMORY;
  }
  if (newCells > oldCells)
    std::memset(static_cast<unsigned char*>(data) + oldCells * psa->cbElements, 0, (newCells - oldCells) * psa->cbElements);
  psa->pvData = data;
  return S_OK;
}

// ---- VARIANT -------------------------------------------------------------------

extern "C" void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  // Zeroing every byte clears all payload fields, not just vt.
  std::memset(static_cast<void*>(pvarg), 0, sizeof(VARIANT));
  pvarg->vt = VT_EMPTY;
}

extern "C" HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  // A by-reference variant does not own what it points to, so it is only reset.
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(pvarg->parray);
      // If the array is locked, the variant is returned unchanged along with the error.
      if (FAILED(hr)) return hr;
    } else {
      switch (vt) {
        case VT_BSTR:
          SysFreeString(pvarg->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          if (pvarg->punkVal) pvarg->punkVal->Release();
          break;
        default:
          // Other types at or below VT_UINT own nothing; anything above it except VT_VARIANT is
          // rejected, and the variant is left as it was.
          if ((vt & VT_TYPEMASK) > VT_UINT && vt != VT_VARIANT) return DISP_E_BADVARTYPE;
          break;
      }
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

extern "C" HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  // Clearing the destination here would otherwise destroy the source before it was read.
  if (pvargDest == pvargSrc) return S_OK;
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = pvargSrc->vt;
  // Starts from a bitwise copy, then replaces each owned member with a fresh duplicate.
  VARIANT copy;
  std::memcpy(static_cast<void*>(&copy), pvargSrc, sizeof(VARIANT));
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
      // On failure the destination has already been cleared to VT_EMPTY.
      if (FAILED(hr)) return hr;
    } else if (vt == VT_BSTR) {
      if (pvargSrc->bstrVal) {
        copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                             SysStringByteLen(pvargSrc->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      if (copy.punkVal) copy.punkVal->AddRef();
    }
  }
  // The destination is written only after every duplicate has succeeded.
  std::memcpy(static_cast<void*>(pvargDest), &copy, sizeof(VARIANT));
  return S_OK;
}
