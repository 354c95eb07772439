// The in-process scanner object's state and code: it forwards IZYNHAL to
// one scanner host object (a local server the client names with code 14),
// answers code 0 itself with the ten host classes, and takes part in a
// framework pipeline as a source module (Configure, Produce), a memory
// manager (CreateMMFile, ReleaseMMFile) and a UI module (DLLPath).
//
// The object never talks to the scanner: every device call goes to the host,
// whose answers (HRESULTs and the plain 12 and 170) come back unchanged.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/CLogClient.h"
#include "platform/guid.h"
#include "zyn/ZYNFramework.h"

class CZYNHALScannerInProc : public CLogClient {
 public:
  CZYNHALScannerInProc();
  ~CZYNHALScannerInProc() override;
  CZYNHALScannerInProc(const CZYNHALScannerInProc&) = delete;
  CZYNHALScannerInProc& operator=(const CZYNHALScannerInProc&) = delete;

  // The enclosing COM object's memory-manager view; none here.
  virtual IZYNMemMgr* GetMemMgr() { return nullptr; }

  // The scanner interface (IZYNHAL, and IZYNModule's Control).
  virtual HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout);
  virtual HRESULT raw_UnlockScanner(LONG* lpStatus);
  virtual HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary);
  virtual HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);

  // The framework module, memory-manager and UI-module operations.
  virtual HRESULT Configure(IUnknown* memMgr, IUnknown* modPrecursor, IUnknown* uiParent, IUnknown* job,
                            BSTR strSettings);
  virtual HRESULT Produce(IUnknown* plData);
  virtual HRESULT CreateMMFile(BSTR strName, LONG lReqSize);
  virtual HRESULT ReleaseMMFile(BSTR strName);
  virtual HRESULT raw_DLLPath(BSTR* strDLLPath);

  // The host list document, the answer of code 0.
  std::wstring HostListDocument() const;

  // Framework parameter blocks of codes 20 and 21; the name is escaped
  // for XML.
  static std::wstring CreateBlock(const wchar_t* name, LONG size);
  static std::wstring ReleaseBlock(const wchar_t* name);

 protected:
  // Identity values, set by the COM class's constructor.
  std::wstring m_strShortName;
  std::wstring m_strHALClasses[10];
  std::wstring m_strModuleName;
  std::wstring m_strPanelName;

 private:
  HRESULT Forward(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  HRESULT GetScanners(BSTR* strXMLOut);
  HRESULT Connect(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  HRESULT SendHALControl(LONG lControlCode, const wchar_t* strXMLIn);
  // Copies the meta-data block the last read left in the meta buffer into
  // the payload: the operation document as its metadata text, the
  // background data as its front- and back-side data.
  HRESULT StoreMetaBlock(IZYNRasterBlocks* blocks, IZYNRasterBlockDescriptor* descriptor);
  IZYNHAL* Host() const { return m_pHAL.load(std::memory_order_acquire); }

  // Around the host's lock and unlock calls, and the creation of the host.
  std::mutex m_csObject;
  std::atomic<bool> m_bLocked{false};
  // Written once, under m_csObject, by the code 14 whose new host took code 35.
  std::atomic<IZYNHAL*> m_pHAL{nullptr};
  CLSID m_halClass = GUID_NULL;
  IZYNVBuffer* m_pMetaBuffer = nullptr;
  IZYNJob* m_pJob = nullptr;
};
