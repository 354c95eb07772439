// An IZYNHAL server for the marshaller's tests and fuzz target: it describes
// every call as one line of text and writes outputs as the code asks.
//
// Control: bit 8 of lCC writes strXMLOut ("reply"), bit 9 writes pvBufOut
// (VT_I4 = lCC), bit 10 writes pvBufIn (VT_I8 = 64); bits 12-14 pick the
// result from kRecordingResults.  LockScanner writes *lpStatus = lPID + 1
// and answers 170 for lPID 170.  Read answers its boundary as the HRESULT.
#pragma once

#include <atomic>
#include <string>

#include "platform/textconv.h"
#include "zyn/ZYNFramework.h"

namespace zyn::test {

inline constexpr HRESULT kRecordingResults[] = {S_OK, 12, 170, S_FALSE, static_cast<HRESULT>(0xE0010001u), E_FAIL};

inline std::string DescribeText(BSTR s) {
  return s ? "'" + px::WideToUtf8(std::wstring(s, SysStringLen(s))) + "'" : "null";
}

inline std::string DescribeVariant(const VARIANT* v) {
  if (!v) return "null";
  switch (v->vt) {
    case VT_EMPTY: return "empty";
    case VT_I4: return "i4:" + std::to_string(v->lVal);
    case VT_UI4: return "ui4:" + std::to_string(v->ulVal);
    case VT_I8: return "i8:" + std::to_string(v->llVal);
    case VT_BOOL: return "bool:" + std::to_string(v->boolVal);
    case VT_ARRAY | VT_UI1: {
      std::string s = "bytes:";
      if (v->parray && v->parray->cDims == 1) {
        const BYTE* data = static_cast<const BYTE*>(v->parray->pvData);
        for (ULONG i = 0; i < v->parray->rgsabound[0].cElements; ++i) s += std::to_string(data[i]) + ",";
      }
      return s;
    }
    default: return "vt:" + std::to_string(v->vt);
  }
}

class RecordingHAL : public IZYNHAL {
 public:
  // Called with each call's line.
  virtual void Record(const std::string& line) = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IZYNHAL)) {
      *ppv = static_cast<IZYNHAL*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    Record("Lock pid=" + std::to_string(lPID) + " status=" + (lpStatus ? std::to_string(*lpStatus) : "null") +
           " timeout=" + std::to_string(dwTimeout));
    if (lpStatus) *lpStatus = lPID + 1;
    return lPID == 170 ? 170 : S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    Record(std::string("Unlock status=") + (lpStatus ? std::to_string(*lpStatus) : "null"));
    if (lpStatus) *lpStatus = 5;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    Record("Control cc=" + std::to_string(lCC & 0xFF) + " in=" + DescribeText(strXMLIn) +
           " out=" + (strXMLOut ? DescribeText(*strXMLOut) : "absent") + " bufIn=" + DescribeVariant(pvBufIn) +
           " bufOut=" + DescribeVariant(pvBufOut));
    // What the stub lent is the stub's: replaced, never freed here.
    if ((lCC & 0x100) && strXMLOut) *strXMLOut = SysAllocString(L"reply");
    if ((lCC & 0x200) && pvBufOut) {
      pvBufOut->vt = VT_I4;
      pvBufOut->lVal = lCC;
    }
    if ((lCC & 0x400) && pvBufIn) {
      pvBufIn->vt = VT_I8;
      pvBufIn->llVal = 64;
    }
    unsigned pick = (static_cast<unsigned>(lCC) >> 12) & 7;
    return pick < std::size(kRecordingResults) ? kRecordingResults[pick] : E_UNEXPECTED;
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    Record("Read raster=" + DescribeText(strMMRasterName) + " meta=" + DescribeText(strMMMetaData) +
           " boundary=" + std::to_string(lSessionBoundary));
    return static_cast<HRESULT>(lSessionBoundary);
  }
};

}  // namespace zyn::test
