// Control and Read: the only way into lldcore.  They check the argument
// contract of the code, turn the caller's handle into its driver object with
// the busy mark held for the call, answer the requests that need no device
// (device list, namespaces, schemas, open, close) and report every outcome as
// a result document.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "CLLDDeviceList.h"
#include "CScannerEnum.h"
#include "CScannerLLD.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "LLDExports.h"
#include "LLDResult.h"
#include "LLDSupport.h"
#include "common/CFuncTrace.h"
#include "common/DeviceEventNames.h"
#include "common/Diagnostics.h"
#include "common/Utilities.h"
#include "model/px480n.h"

namespace {

constexpr wchar_t kScannerModel[] = L"PX480n";

// The API level's own log channel.  It binds to the module's sink the first
// time something is logged after the sink exists, and again after each open
// starts the diagnostics thread.  It goes with the library when a host
// unloads it (a heap object would be lost there); the library's device
// list is made after it, so the list's teardown can still log.
CLogClient& ApiLog() {
  static CLogClient log(L"PX48xn LLD API");
  return log;
}
#define APILOG_ERROR(...)                                                                   \
  do {                                                                                      \
    if ((ApiLog()._getFeatureFlag() & LogEntryError) && ApiLog().GetLogObject()) {          \
      ApiLog()._LogFmtError(__VA_ARGS__);                                                   \
    }                                                                                       \
  } while (0)
constexpr wchar_t kCompanyName[] = L"Tolvane";

// The four namespaces lldcore's documents use, with the schema resource of
// each.
struct LLDNamespace {
  const wchar_t* uri;
  WORD schemaResource;
};
constexpr LLDNamespace kNamespaces[] = {
    {L"http://www.tolvane.com/xmlschemas/1.0/Scanner", IDR_XML_SCHEMA_SCANNER},
    {L"http://www.tolvane.com/xmlschemas/1.0/ZYNTypes", IDR_XML_SCHEMA_ZYNTYPES},
    {L"http://www.tolvane.com/xmlschemas/1.0/Transform", IDR_XML_SCHEMA_TRANSFORM},
    {L"http://www.tolvane.com/xmlschemas/1.0/Document", IDR_XML_SCHEMA_DOCUMENT},
};

// Lives from library load to unload; the destructor closes and destroys
// every driver object a caller left open, and ends the diagnostics thread:
// its code goes with the library.
struct LLDLibrary {
  CLLDDeviceList devices;
  ~LLDLibrary() {
    CloseAllScanners();
    StopLLDDiagnostics();
    ReleaseDiagnosticsAtUnload();
  }
};

// Once per process, before the first request: the library knows its own
// module, and the maker's common program folder goes in front of PATH, so
// the libraries installed there are found.  Not done by a static
// initialiser: the common library's own statics may not exist yet then.
void AttachOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetModuleInstance(LLDModuleHandle());
    if (InitCommonFilesFolder()) AddCommonFilesToPath(L"Tolvane2010");
  });
}

LLDLibrary& Library() {
  ApiLog();  // made first, so it outlives the list
  static LLDLibrary library;
  return library;
}

CLLDDeviceList& Devices() { return Library().devices; }

// The diagnostics thread runs while a driver object is open or an open is on
// its way: each open starts it, and the last close, or an open that fails
// with nothing else open or opening, ends it.  No thread of the library
// outlives what uses it, so a program that unloads the library after a
// failed open ("in use") leaves none running there.  Recursive, as the
// start and stop dispatch messages while they wait.
struct DiagnosticsUse {
  std::recursive_mutex lock;
  int opening = 0;  // opens between their start of the thread and their end
};

DiagnosticsUse& Diagnostics() {
  static DiagnosticsUse use;  // no thread of the library outlives it
  return use;
}

void BeginOpenDiagnostics() {
  DiagnosticsUse& use = Diagnostics();
  std::lock_guard<std::recursive_mutex> hold(use.lock);
  ++use.opening;
  StartLLDDiagnostics();
}

// Ends the thread when no object is open and no open is on its way.
void StopDiagnosticsIfUnused(bool endsAnOpen) {
  DiagnosticsUse& use = Diagnostics();
  std::lock_guard<std::recursive_mutex> hold(use.lock);
  if (endsAnOpen) --use.opening;
  if (use.opening == 0 && Devices().Count() == 0) StopLLDDiagnostics();
}

BSTR AllocBstr(const std::wstring& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

uint64_t HandleValue(PVOID pvDevHandle) { return reinterpret_cast<uintptr_t>(pvDevHandle); }

// The exports' calls of the device list and the result document, traced on
// the API log channel.
LLDError LockScannerClass(PVOID pvDevHandle, CZYNBaseLLD** driver) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(ApiLog().CreateFuncTrace(L"LockScannerClass"));
  if (trace) trace->SetReturnDword(&result);
  result = Devices().LockScannerClass(HandleValue(pvDevHandle), driver);
  return result;
}

void UnlockScannerClass(CZYNBaseLLD* driver) {
  CFuncTraceHolder trace(ApiLog().CreateFuncTrace(L"UnlockScannerClass"));
  Devices().UnlockScannerClass(driver);
}

std::wstring TracedLastErrorXml(CZYNBaseLLD* driver, LLDError code) {
  CFuncTraceHolder trace(ApiLog().CreateFuncTrace(L"GetLastError"));
  return GetLastErrorXml(driver, code);
}

LLDError CheckContract(DWORD code, BSTR strIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn,
                       PVOID pOut, SIZE_T* pstActualSizeOut) {
  if ((code & LLD_CCF_STR_IN) && strIn == nullptr) return LLDERR_INVALID_PARAMETER;
  if ((code & LLD_CCF_STR_OUT) && pstrOut == nullptr) return LLDERR_INVALID_PARAMETER;
  if ((code & LLD_CCF_BUF_IN) && (pIn == nullptr || stSizeIn == 0)) {
    return LLDERR_INVALID_PARAMETER;
  }
  if ((code & LLD_CCF_BUF_OUT) &&
      (pOut == nullptr || pstActualSizeOut == nullptr || *pstActualSizeOut == 0)) {
    return LLDERR_INVALID_PARAMETER;
  }
  return LLDERR_OK;
}

// Opens a driver object for the path and lists it.  The object is listed only
// once open, so no other call can reach an object that is still opening.
LLDError OpenScannerClass(BSTR strIn, const DWORD* pdwWait, PVOID pOut, SIZE_T* pstActualSizeOut,
                          CZYNBaseLLD** driver) {
  *driver = nullptr;
  std::wstring path(strIn, SysStringLen(strIn));
  if (!IsDeviceOn(path)) return LLDERR_CANNOT_CONNECT;
  std::unique_ptr<CScannerLLD> scanner(new (std::nothrow) CScannerLLD(path));
  if (!scanner) return LLDERR_OUT_OF_MEMORY;
  LLDError err = pdwWait != nullptr ? scanner->OpenScannerWithin(*pdwWait) : scanner->OpenScanner();
  if (err != LLDERR_OK) return err;
  CZYNBaseLLD* opened = scanner.get();
  // Listed busy: the call that opened it still uses it for its result.
  uint64_t handle = Devices().Add(std::move(scanner), /*busy=*/true);
  std::memcpy(pOut, &handle, sizeof(handle));
  *pstActualSizeOut = sizeof(handle);
  *driver = opened;
  return LLDERR_OK;
}

// An input buffer, optional, names how long the open waits for a scanner in
// use (its first 32-bit word, in ms, as LLD_CC_LOCK's); without it the open
// waits the model's command time-out.
LLDError Open(BSTR strIn, PVOID pIn, SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut,
              CZYNBaseLLD** driver) {
  BeginOpenDiagnostics();
  // The channel binds again, to the sink the diagnostics thread published.
  ApiLog().SetLogObject2(GetModuleLogObjectPtr());
  LLDError err = LLDERR_INVALID_PARAMETER;
  const bool waitGiven = pIn != nullptr && stSizeIn != 0;
  DWORD wait = 0;
  if (waitGiven && stSizeIn >= sizeof(wait)) std::memcpy(&wait, pIn, sizeof(wait));
  if (*pstActualSizeOut < sizeof(uint64_t) || (waitGiven && stSizeIn < sizeof(wait))) {
    *pstActualSizeOut = 0;
  } else {
    std::memset(pOut, 0, sizeof(uint64_t));
    *pstActualSizeOut = 0;
    err = OpenScannerClass(strIn, waitGiven ? &wait : nullptr, pOut, pstActualSizeOut, driver);
  }
  StopDiagnosticsIfUnused(/*endsAnOpen=*/true);
  return err;
}

// The close unlinks the object under the list's lock and releases the device
// outside it: the release can take up to a minute, and other handles must
// not wait for it.
LLDError CloseScannerClass(CZYNBaseLLD* driver) {
  std::unique_ptr<CZYNBaseLLD> owned = Devices().Unlink(driver);
  if (!owned) return LLDERR_INVALID_HANDLE;
  owned->CloseScanner();
  owned.reset();
  StopDiagnosticsIfUnused(/*endsAnOpen=*/false);
  return LLDERR_OK;
}

LLDError ControlWithoutDevice(DWORD code, BSTR strIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn,
                              PVOID pOut, SIZE_T* pstActualSizeOut, CZYNBaseLLD** driver) {
  switch (code) {
    case LLD_CC_GET_DEVICE_LIST:
      *pstrOut = AllocBstr(GetDeviceListXml());
      return LLDERR_OK;
    case LLD_CC_GET_NAMESPACES:
      *pstrOut = AllocBstr(GetNamespaceListXml());
      return LLDERR_OK;
    case LLD_CC_OPEN:
      return Open(strIn, pIn, stSizeIn, pOut, pstActualSizeOut, driver);
    case LLD_CC_GET_SCHEMA:
      return GetSchemaXml(strIn, pstrOut);
    default:
      return LLDERR_NOT_IMPLEMENTED;
  }
}

}  // namespace

bool IsDeviceOn(const std::wstring& devicePath) {
  std::wstring name = DevicePresentEventName(devicePath);
  if (name.empty()) return false;
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (event == nullptr) return false;
  bool on = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return on;
}

std::wstring GetDeviceListXml() {
  std::wstring xml = L"<DeviceList ScannerModel=\"";
  xml += kScannerModel;
  xml += L"\">\r\n";
  std::vector<std::wstring> paths = FindDevices();
  for (size_t i = 0; i < paths.size(); ++i) {
    xml += L"\t<DeviceID ID=\"" + std::to_wstring(i) + L"\"><![CDATA[" + paths[i] +
           L"]]></DeviceID>\r\n";
  }
  xml += L"</DeviceList>";
  return xml;
}

std::wstring GetNamespaceListXml() {
  std::wstring xml = L"<NamespaceList>         <Namespace>";
  for (size_t i = 0; i < std::size(kNamespaces); ++i) {
    if (i > 0) xml += L"</Namespace>         <Namespace>";
    xml += kNamespaces[i].uri;
  }
  xml += L"</Namespace>       </NamespaceList>";
  return xml;
}

LLDError GetSchemaXml(BSTR strIn, BSTR* pstrOut) {
  std::wstring uri(strIn, SysStringLen(strIn));
  for (const LLDNamespace& ns : kNamespaces) {
    if (uri == ns.uri) {
      return CZYNBaseLLD::GetXMLfromResources(LLDModuleHandle(), pstrOut, ns.schemaResource)
                 ? LLDERR_OK
                 : LLDERR_LLD_FAILURE;
    }
  }
  return LLDERR_INVALID_PARAMETER;
}

void CloseAllScanners() {
  for (std::unique_ptr<CZYNBaseLLD>& driver : Devices().UnlinkAll()) {
    driver->CloseScanner();
    driver.reset();
  }
}

extern "C" PX_EXPORT BOOL Control(PVOID pvDevHandle, DWORD dwControlCode, BSTR strIn,
                                  BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                                  SIZE_T* pstActualSizeOut, BSTR* pstrResult) {
  if (pstrResult == nullptr) return FALSE;
  AttachOnce();

  CZYNBaseLLD* driver = nullptr;
  bool held = false;
  LLDError result = LLDERR_OK;
  if (dwControlCode == LLD_CC_RESET_HARDWARE) {
    // Resetting the hardware would drop the state every other handle relies
    // on; hosts never ask for it through here.
    result = LLDERR_NOT_IMPLEMENTED;
  } else {
    if (dwControlCode & LLD_CCF_DEVICE) {
      if (pvDevHandle == nullptr) {
        APILOG_ERROR(L"LockScannerClass failed because pvDevHandle or  g_lst_Devices is empty= NULL");
        result = LLDERR_INVALID_HANDLE;
      } else {
        result = LockScannerClass(pvDevHandle, &driver);
        if (result == LLDERR_DEVICE_IN_USE) {
          APILOG_ERROR(L"LockScannerClass failed because device is used by other program");
        }
        held = result == LLDERR_OK;
      }
    }
    if (result == LLDERR_OK) {
      result = CheckContract(dwControlCode, strIn, pstrOut, pIn, stSizeIn, pOut, pstActualSizeOut);
    }
    if (result == LLDERR_OK) {
      if (dwControlCode == LLD_CC_CLOSE) {
        result = CloseScannerClass(driver);
        // The object is gone: no busy mark to clear, no driver for the text.
        driver = nullptr;
        held = false;
      } else if (dwControlCode & LLD_CCF_DEVICE) {
        result = driver->DoControlCode(dwControlCode, strIn, pstrOut, pIn, stSizeIn, pOut,
                                       pstActualSizeOut);
      } else {
        result = ControlWithoutDevice(dwControlCode, strIn, pstrOut, pIn, stSizeIn, pOut,
                                      pstActualSizeOut, &driver);
      }
    }
  }

  // An unknown or busy handle still gets the compiled-in supported settings:
  // a client can show the scanner's abilities before it owns the device.
  if (result != LLDERR_OK && dwControlCode == LLD_CC_GET_SUPPORTED && pstrOut != nullptr) {
    if (CZYNBaseLLD::GetXMLfromResources(LLDModuleHandle(), pstrOut, IDR_XML_SUPPORTED_SETTINGS)) {
      result = LLDERR_OK;
    } else {
      APILOG_ERROR(
          L"default GetSupportedSettings GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
    }
  }

  // A successful open hands back its new object busy, like a looked-up one.
  if (dwControlCode == LLD_CC_OPEN && driver != nullptr) held = true;
  *pstrResult = AllocBstr(TracedLastErrorXml(driver, result));
  if (held) UnlockScannerClass(driver);
  return result == LLDERR_OK ? TRUE : FALSE;
}

extern "C" PX_EXPORT BOOL Read(PVOID pvDevHandle, PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut,
                               BSTR* pstrMetaOut, DWORD* pdwBoundary) {
  AttachOnce();
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(ApiLog().CreateFuncTrace(L"Read"));
  if (trace) trace->SetReturnDword(&result);
  if (pvDevHandle == nullptr) {
    APILOG_ERROR(L"Read failed because pvDevHandle = NULL");
    result = LLDERR_INVALID_HANDLE;
  } else if (pbyBufferOut == nullptr) {
    APILOG_ERROR(L"Read failed because pbyBufferOut = NULL");
    result = LLDERR_INVALID_PARAMETER;
  } else if (pstActualSizeOut == nullptr) {
    APILOG_ERROR(L"Read failed because pstActualSizeOut = NULL");
    result = LLDERR_INVALID_PARAMETER;
  } else if (*pstActualSizeOut == 0) {
    APILOG_ERROR(L"Read failed because bufSize = 0");
    result = LLDERR_INVALID_PARAMETER;
  } else if (pstrMetaOut == nullptr) {
    APILOG_ERROR(L"Read failed because pstrMetaOut = NULL");
    result = LLDERR_INVALID_PARAMETER;
  } else if (pdwBoundary == nullptr) {
    APILOG_ERROR(L"Read failed because pdwBoundary = NULL");
    result = LLDERR_INVALID_PARAMETER;
  }
  if (pstrMetaOut == nullptr) return FALSE;
  *pstrMetaOut = nullptr;

  CZYNBaseLLD* driver = nullptr;
  if (result == LLDERR_OK) {
    result = LockScannerClass(pvDevHandle, &driver);
    if (result != LLDERR_OK) {
      APILOG_ERROR(L"Read failed because pLLD = NULL");
    } else {
      result = driver->Read(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
    }
  }
  if (result != LLDERR_OK) {
    std::wstring doc = TracedLastErrorXml(driver, result);
    SysFreeString(*pstrMetaOut);
    *pstrMetaOut = AllocBstr(doc);
    APILOG_ERROR(L"Read failed with err = %d, error string = %s", result, doc.c_str());
  }
  if (driver != nullptr) UnlockScannerClass(driver);
  return result == LLDERR_OK ? TRUE : FALSE;
}

std::vector<std::wstring> FindDevices() {
  CScannerEnum scanners;
  scanners.SetVendorId(px::model::kVendorId);
  scanners.SetProductId(px::model::kProductId);
  scanners.FindScanners();
  return scanners.GetScanners();
}

void StartLLDDiagnostics() { StartDiagnostics(kCompanyName, kScannerModel); }

void StopLLDDiagnostics() { StopDiagnostics(); }
