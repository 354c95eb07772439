// The scanner operations: the host list, the connect that opens a host, and
// lock, unlock, control and read passed on to that host.
#include "CZYNHALScannerInProc.h"

#include <cstdint>

#include "HALControlCodes.h"
#include "common/CFuncTrace.h"
#include "common/MSXML6Store.h"
#include "common/Utilities.h"
#include "platform/process.h"

namespace {

// Standard commands above this one are refused here with E_NOTIMPL, so no client can send code 35
// through this object. Only Connect sends it, and it sends it straight to the host.
constexpr LONG kHighestStandardCommand = ZYNHAL_CC_ENABLE_BUTTON_THREAD;  // 34
// A nonstandard code with this bit also set stops here with E_NOTIMPL and never reaches the host.
// That happens even when a host is open.
constexpr DWORD kNotStandardNotForwarded = 0x40000000u;

// Pointers are shown as 32-bit numbers in the trace lines.
DWORD PtrWord(const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Only opens a trace; no host exists until a connect names one. The log client's name tags every
// log line this object writes.
CZYNHALScannerInProc::CZYNHALScannerInProc() : CLogClient(L"CZYNHALScannerInProc Interface") {
  CFuncTraceHolder trace(CreateFuncTrace(L"ctor<halinproc>"));
}

// Each pointer released here holds one reference the object took: the host from Connect, the
// buffer and the job from Configure.
CZYNHALScannerInProc::~CZYNHALScannerInProc() {
  PXLOG_INFO(L"~ctor(halinproc)");
  // Releasing the host ends this client's scanner object in the host.
  if (IZYNHAL* host = m_pHAL.exchange(nullptr)) host->Release();
  // Both stay null unless Configure set them, so an object that was never configured releases only
  // its host.
  if (m_pMetaBuffer != nullptr) m_pMetaBuffer->Release();
  if (m_pJob != nullptr) m_pJob->Release();
}

// The root carries the short name, then come ten HALGUID elements with IDs 0 to 9 in class order.
// Each element, and the closing tag, is preceded by 31 blanks. For example, i = 3 gives <HALGUID
// ID="3"> with the fourth class text inside.
std::wstring CZYNHALScannerInProc::HostListDocument() const {
  const std::wstring blanks(31, L' ');
  std::wstring doc = FormatStringCLocale(L"<HALIDList ScannerModel=\"%s\">", m_strShortName.c_str());
  for (int i = 0; i < 10; ++i) {
    doc += blanks;
    doc += FormatStringCLocale(L"<HALGUID ID=\"%d\">%s</HALGUID>", i, m_strHALClasses[i].c_str());
  }
  doc += blanks;
  doc += L"</HALIDList>";
  return doc;
}

// Every return assigns hr because the trace reads the result through &hr when it ends; a plain
// return would log E_FAIL.
HRESULT CZYNHALScannerInProc::raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                          VARIANT* pvBufOut) {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(CreateFuncTrace(L"raw_Control"));
  if (trace) {
    trace->SetReturnHResult(&hr, L"lCC = 0x%08X, strXMLIn = \"%s\", strXMLOut = 0x%08X, pvBufIn = 0x%08X, "
                                 L"pvBufOut = 0x%08X",
                            static_cast<DWORD>(lCC), strXMLIn != nullptr ? strXMLIn : L"", PtrWord(strXMLOut),
                            PtrWord(pvBufIn), PtrWord(pvBufOut));
  }
  // All three pointers are required even for codes that use only some of them; code 0, for
  // example, writes only strXMLOut.
  if (strXMLOut == nullptr || pvBufIn == nullptr || pvBufOut == nullptr) {
    PXLOG_ERROR(L"NULL argument error");
    return hr = E_FAIL;
  }
  // Standard codes are handled in three ways. Code 0 is answered here, connect opens a host, and
  // the rest of 1 to 34 go to Forward, which gives E_NOTIMPL while no host is open. Nonstandard
  // codes need an open host and otherwise get E_FAIL.
  const DWORD code = static_cast<DWORD>(lCC);
  if ((code & ZYNHAL_CCF_NONSTANDARD) == 0) {
    PXLOGDATA_INFO(L"STANDARD CONTROL CODE: CC = 0x%02X, Flags = 0x%02X, Value = 0x%04X", HalCommand(code),
                   HalFlags(code), HalValue(code));
    const LONG command = HalCommand(code);
    // Code 35 is this object's own, sent by the connect.
    if (command > kHighestStandardCommand) return hr = E_NOTIMPL;
    // No host is needed; the answer comes from the identity fields alone.
    if (command == ZYNHAL_CC_GET_SCANNERS) return hr = GetScanners(strXMLOut);
    if (command == ZYNHAL_CC_CONNECT) return hr = Connect(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
    return hr = Forward(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  }
  if ((code & kNotStandardNotForwarded) != 0) return hr = E_NOTIMPL;
  if (Host() == nullptr) {
    PXLOG_ERROR(L"No HAL Service opened");
    return hr = E_FAIL;
  }
  return hr = Forward(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
}

// The host's HRESULT and outputs come back unchanged; this method only logs failures. With no host
// open it gives E_NOTIMPL.
HRESULT CZYNHALScannerInProc::Forward(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                      VARIANT* pvBufOut) {
  IZYNHAL* host = Host();
  if (host == nullptr) return E_NOTIMPL;
  const HRESULT hr = host->Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  if (FAILED(hr)) {
    PXLOG_ERROR(L"CZYNHALScannerInProc::raw_Control HAL Service threw exception 0x%08X on Control",
                static_cast<DWORD>(hr));
  }
  return hr;
}

HRESULT CZYNHALScannerInProc::GetScanners(BSTR* strXMLOut) {
  const std::wstring doc = HostListDocument();
  // The caller owns the new string. On allocation failure, *strXMLOut is left as it was.
  BSTR text = SysAllocStringLen(doc.data(), static_cast<UINT>(doc.size()));
  if (text == nullptr) return E_OUTOFMEMORY;
  *strXMLOut = text;
  return S_OK;
}

// Reads the root text of strXMLIn as a CLSID, creates the host once, then passes this same connect
// code to the host. An existing host is kept even when a later connect names another class; only
// m_halClass records the new one.
HRESULT CZYNHALScannerInProc::Connect(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                      VARIANT* pvBufOut) {
  std::wstring rootText;
  {
    MSXML6StoreSTL store(1);
    if (strXMLIn == nullptr || !store.LoadXml(strXMLIn) || !store.MoveToRoot()) {
      PXLOG_ERROR(L"Couldn't seek to XML root");
      return E_FAIL;
    }
    // Root text that can't be read becomes empty, and CLSIDFromString then fails with E_FAIL.
    if (!store.GetText(rootText)) rootText.clear();
  }
  // The panel's document puts the class on a line of its own ("\r\n\t"
  // before it, "\r\n" after); the blanks around it are layout.
  const size_t first = rootText.find_first_not_of(L" \t\r\n");
  // For "\r\n\t{X}\r\n", first is 3 and the last non-blank sits at 5, so substr(3, 3) keeps "{X}".
  // Text made only of blanks becomes empty.
  rootText = first == std::wstring::npos ? std::wstring()
                                         : rootText.substr(first, rootText.find_last_not_of(L" \t\r\n") - first + 1);
  CLSID halClass = GUID_NULL;
  if (FAILED(CLSIDFromString(rootText.c_str(), &halClass))) {
    PXLOG_ERROR(L"Couldn't parse a CLSID from XML");
    return E_FAIL;
  }
  {
    // Connects on several threads at once create one host between them:
    // the first makes it, the others find it.
    std::lock_guard<std::mutex> hold(m_csObject);
    m_halClass = halClass;
    // Host() is checked again under the mutex. A thread that waited here finds the host the first
    // thread stored.
    if (Host() == nullptr) {
      IZYNHAL* host = nullptr;
      HRESULT hr = CoCreateInstance(halClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL,
                                    reinterpret_cast<void**>(&host));
      if (FAILED(hr) || host == nullptr) {
        PXLOG_ERROR(L"Couldn't CoCreate a \"%s\"", rootText.c_str());
        return FAILED(hr) ? hr : E_NOINTERFACE;
      }
      // The host lets this process lock only once it knows who we are, so
      // it is kept only once it has taken code 35: a host that refused it
      // would answer every lock 170 for good.  The next connect makes a new
      // one and tells it again.
      BSTR out = nullptr;
      // in carries this process's id as VT_UI4; none receives any output and is cleared. in holds
      // no resources, so it needs no clearing.
      VARIANT in, none;
      VariantInit(&in);
      VariantInit(&none);
      in.vt = VT_UI4;
      in.ulVal = GetCurrentProcessId();
      hr = host->Control(ZYNHAL_CC_SET_PROCESS_ID, nullptr, &out, &in, &none);
      SysFreeString(out);
      VariantClear(&none);
      // Any answer other than S_OK releases the new host and is returned as it stands, including
      // success codes such as S_FALSE. In that case no host is stored.
      if (hr != S_OK) {
        PXLOG_ERROR(L"Couldn't CoCreate a \"%s\"", rootText.c_str());
        host->Release();
        return hr;
      }
      // The release store pairs with the acquire load in Host(). A thread that sees the pointer
      // therefore also sees a host that has taken code 35.
      m_pHAL.store(host, std::memory_order_release);
    }
  }
  PXLOG_INFO(L"HAL Service Opened - \"%s\"", rootText.c_str());
  // On an already open host this is the whole connect: the host answers it.
  return Forward(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
}

HRESULT CZYNHALScannerInProc::raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  PXLOG_INFO(L"LockScanner Entered");
  PXLOGDATA_INFO(L"LockScanner Params: PID = 0x%08X, DWORD dwTimeout = %d", static_cast<DWORD>(lPID),
                 static_cast<LONG>(dwTimeout));
  // A zero PID or a null status gives E_INVALIDARG. With no host, the answer is E_NOTIMPL and
  // *lpStatus keeps the caller's value.
  if (lPID == 0 || lpStatus == nullptr) return E_INVALIDARG;
  HRESULT hr = E_NOTIMPL;
  if (IZYNHAL* host = Host()) {
    std::lock_guard<std::mutex> hold(m_csObject);
    *lpStatus = 0;
    // Marks that a lock was asked for; the host keeps who really holds it.
    m_bLocked = true;
    // The host call runs under m_csObject, so locks, unlocks and host creation never overlap. A
    // lock waiting up to dwTimeout holds the mutex that long.
    hr = host->LockScanner(lPID, lpStatus, dwTimeout);
    if (FAILED(hr)) {
      PXLOG_ERROR(L"CZYNHALScannerInProc::raw_LockScanner HAL Service threw exception 0x%08X on LockScanner",
                  static_cast<DWORD>(hr));
    }
  }
  PXLOG_INFO(L"LockScanner Exit. [0x%08X]", static_cast<DWORD>(*lpStatus));
  return hr;
}

HRESULT CZYNHALScannerInProc::raw_UnlockScanner(LONG* lpStatus) {
  PXLOG_INFO(L"UnlockScanner Entered");
  if (lpStatus == nullptr) return E_INVALIDARG;
  HRESULT hr = E_FAIL;
  IZYNHAL* host = Host();
  // Unlock needs an earlier lock request, else E_FAIL. m_bLocked is cleared only when the host's
  // unlock succeeds.
  if (!m_bLocked) {
    hr = E_FAIL;
  } else if (host == nullptr) {
    hr = E_NOTIMPL;
  } else {
    std::lock_guard<std::mutex> hold(m_csObject);
    *lpStatus = 0;
    hr = host->UnlockScanner(lpStatus);
    if (FAILED(hr)) {
      PXLOG_ERROR(L"CZYNHALScannerInProc::raw_UnlockScanner HAL Service threw exception 0x%08X on UnlockScanner",
                  static_cast<DWORD>(hr));
    } else {
      m_bLocked = false;
    }
  }
  PXLOG_INFO(L"UnlockScanner Exit. [0x%08X]", static_cast<DWORD>(*lpStatus));
  return hr;
}

HRESULT CZYNHALScannerInProc::raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(CreateFuncTrace(L"raw_Read"));
  if (trace) {
    trace->SetReturnHResult(&hr, L"strMMRasterName = %s, strMMMetaData = %s, lSessionBoundary = 0x%08X",
                            strMMRasterName != nullptr ? strMMRasterName : L"",
                            strMMMetaData != nullptr ? strMMMetaData : L"", static_cast<DWORD>(lSessionBoundary));
  }
  // The checks run in this order: a lock was requested, the boundary lies within 1 to 6, and a
  // host is open. For example, boundary 7 gives HAL_E_UNKNOWN_SESSION_LEVEL even with a host open,
  // while Produce's 3 passes.
  if (!m_bLocked) return hr = HAL_E_NOT_LOCKED;
  if (lSessionBoundary < 1 || lSessionBoundary > 6) return hr = HAL_E_UNKNOWN_SESSION_LEVEL;
  IZYNHAL* host = Host();
  if (host == nullptr) return hr = E_UNEXPECTED;
  hr = host->Read(strMMRasterName, strMMMetaData, lSessionBoundary);
  if (FAILED(hr)) {
    PXLOG_ERROR(L"CZYNHALScannerInProc::raw_Read HAL Service threw exception 0x%08X on Read", static_cast<DWORD>(hr));
  }
  return hr;
}
