// The ten host COM classes kPD_CLS_CZYNHALSCANNER_0 to _9: identical apart
// from their class identifier; a host copy serves the one its file name
// selects.  Each object owns one scanner object (CHALScannnerT) and
// forwards IZYNHAL to it.  It can be made plain or aggregated, and offers a
// connection point for _IZYNHALEvents, on which nothing is ever fired.
#pragma once

#include "CHALScannnerT.h"
#include "common/StackIdentifiers.h"
#include "platform/atlcom.h"
#include "zyn/ZYNFramework.h"

// The event interface of the host classes (never fired).
inline constexpr IID DIID__IZYNHALEvents{0x5D3B0C7E, 0x2F1A, 0x4E8B, {0x9C, 0x61, 0x0A, 0x4E, 0x7B, 0x22, 0xD5, 0x90}};

#define PX_HOST_CLASS_ID(n) inline constexpr CLSID CLSID_ZYNHALPX480n_##n = pxids::kHostClasses[n];
PX_HOST_CLASS_ID(0)
PX_HOST_CLASS_ID(1)
PX_HOST_CLASS_ID(2)
PX_HOST_CLASS_ID(3)
PX_HOST_CLASS_ID(4)
PX_HOST_CLASS_ID(5)
PX_HOST_CLASS_ID(6)
PX_HOST_CLASS_ID(7)
PX_HOST_CLASS_ID(8)
PX_HOST_CLASS_ID(9)
#undef PX_HOST_CLASS_ID

template <const CLSID* pclsid>
class CZYNHALScannerClass : public CComObjectRootEx<CComSingleThreadModel>,
                            public CComCoClass<CZYNHALScannerClass<pclsid>, pclsid>,
                            public IConnectionPointContainerImpl<CZYNHALScannerClass<pclsid>>,
                            public IDispatchImpl<IZYNHAL, &IID_IZYNHAL>,
                            public CHALScannnerT<CZYNHALScanner> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CZYNHALScannerClass)
  COM_INTERFACE_ENTRY(IZYNHAL)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNHAL)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CZYNHALScannerClass)
  CONNECTION_POINT_ENTRY(DIID__IZYNHALEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct() { return this->CreateScanner(); }
  void FinalRelease() { this->ReleaseScanner(); }

  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    if (CZYNHALServiceModuleT* module = this->Module()) module->PurgeDeadOwners();
    ScannerRef scanner = this->Scanner();
    return scanner ? scanner->raw_LockScanner(lPID, lpStatus, dwTimeout) : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    ScannerRef scanner = this->Scanner();
    return scanner ? scanner->raw_UnlockScanner(lpStatus) : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    // Only the plain connect code purges first.
    if (lCC == 14) {
      if (CZYNHALServiceModuleT* module = this->Module()) module->PurgeDeadOwners();
    }
    ScannerRef scanner = this->Scanner();
    return scanner ? scanner->raw_Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut) : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    ScannerRef scanner = this->Scanner();
    return scanner ? scanner->raw_Read(strMMRasterName, strMMMetaData, lSessionBoundary) : E_FAIL;
  }
};

typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_0> kPD_CLS_CZYNHALSCANNER_0;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_1> kPD_CLS_CZYNHALSCANNER_1;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_2> kPD_CLS_CZYNHALSCANNER_2;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_3> kPD_CLS_CZYNHALSCANNER_3;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_4> kPD_CLS_CZYNHALSCANNER_4;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_5> kPD_CLS_CZYNHALSCANNER_5;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_6> kPD_CLS_CZYNHALSCANNER_6;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_7> kPD_CLS_CZYNHALSCANNER_7;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_8> kPD_CLS_CZYNHALSCANNER_8;
typedef CZYNHALScannerClass<&CLSID_ZYNHALPX480n_9> kPD_CLS_CZYNHALSCANNER_9;
