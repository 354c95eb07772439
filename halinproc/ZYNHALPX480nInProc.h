// ZYNHALPX480nInProc, the in-process scanner object applications and
// framework pipelines create in their own process.  One COM object serves
// IZYNHAL, IZYNModule, IZYNMemMgr and IZYNUIModule over the one
// implementation class; IZYNHAL's and IZYNModule's Control are the same
// operation.  Calls may come on any thread; the object can be aggregated.
#pragma once

#include "CZYNHALScannerInProc.h"
#include "common/StackIdentifiers.h"
#include "platform/atlcom.h"
#include "zyn/ZYNFramework.h"

class CZYNHALPX480nInProc : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CZYNHALPX480nInProc, &pxids::kInProcClass>,
                            public IDispatchImpl<IZYNHAL>,
                            public IDispatchImpl<IZYNMemMgr>,
                            public IDispatchImpl<IZYNUIModule>,
                            public IDispatchImpl<IZYNModule>,
                            public CZYNHALScannerInProc {
 public:
  CZYNHALPX480nInProc();

  // Registered by the module with its own replacements (HalInProcModule.cpp).
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CZYNHALPX480nInProc)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNHAL)
  COM_INTERFACE_ENTRY(IZYNHAL)
  COM_INTERFACE_ENTRY(IZYNModule)
  COM_INTERFACE_ENTRY(IZYNMemMgr)
  COM_INTERFACE_ENTRY(IZYNUIModule)
  END_COM_MAP()

  // IZYNHAL
  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    return raw_LockScanner(lPID, lpStatus, dwTimeout);
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override { return raw_UnlockScanner(lpStatus); }
  // IZYNHAL and IZYNModule
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    return raw_Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    return raw_Read(strMMRasterName, strMMMetaData, lSessionBoundary);
  }
  // IZYNModule
  HRESULT STDMETHODCALLTYPE Configure(IUnknown* memMgr, IUnknown* modPrecursor, IUnknown* uiParent, IUnknown* job,
                                      BSTR strSettings) override {
    return CZYNHALScannerInProc::Configure(memMgr, modPrecursor, uiParent, job, strSettings);
  }
  HRESULT STDMETHODCALLTYPE Produce(IUnknown* plData) override { return CZYNHALScannerInProc::Produce(plData); }
  // IZYNMemMgr
  HRESULT STDMETHODCALLTYPE CreateMMFile(BSTR strName, LONG lReqSize) override {
    return CZYNHALScannerInProc::CreateMMFile(strName, lReqSize);
  }
  HRESULT STDMETHODCALLTYPE ReleaseMMFile(BSTR strName) override {
    return CZYNHALScannerInProc::ReleaseMMFile(strName);
  }
  // IZYNUIModule
  HRESULT STDMETHODCALLTYPE DLLPath(BSTR* strDLLPath) override { return raw_DLLPath(strDLLPath); }
};
