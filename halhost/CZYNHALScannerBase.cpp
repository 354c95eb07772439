#include "CZYNHALScannerBase.h"

#include "CZYNHALServiceModuleT.h"
#include "HALControlCodes.h"
#include "HALHostService.h"
#include "HALStaleCopies.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "common/Utilities.h"
#include "zyn/ZYNFramework.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/profile.h"

// ---- The scan-in-progress mark ----------------------------------------------------
namespace ScanInProgress {
namespace {
px::Mutex g_lock;
bool g_set GUARDED_BY(g_lock) = false;
DWORD g_processId GUARDED_BY(g_lock) = 0;
}  // namespace

void Set(DWORD processId) {
  px::MutexLock hold(g_lock);
  g_set = true;
  g_processId = processId;
}
bool IsSet() {
  px::MutexLock hold(g_lock);
  return g_set;
}
DWORD ProcessId() {
  px::MutexLock hold(g_lock);
  return g_processId;
}
void ClearIfSetBy(DWORD processId) {
  px::MutexLock hold(g_lock);
  // The stored id stays: only the flag says whether a read runs.
  if (g_processId != 0 && g_processId == processId) g_set = false;
}
void Reset() {
  px::MutexLock hold(g_lock);
  g_set = false;
  g_processId = 0;
}
}  // namespace ScanInProgress

// ---- Construction and destruction -----------------------------------------------------
CZYNHALScannerBase::CZYNHALScannerBase(IHALScannerParent* parent, const std::wstring& devicePath,
                                       const std::wstring& lldFileName, const std::wstring& updaterName,
                                       bool serviceObject)
    : CLogClient(L"CZYNHALScannerBase Interface"),
      m_pParent(parent),
      m_strDevicePath(devicePath),
      m_strLLDFileName(lldFileName),
      m_strUpdaterName(updaterName),
      m_bServiceObject(serviceObject) {
  InitializeCriticalSection(&m_csScanner);

  PXLOG_INFO(L"Attempting to load LLD named %s", m_strLLDFileName.c_str());
  m_hLibrary = LoadLibraryW(m_strLLDFileName.c_str());
  if (m_hLibrary == nullptr) {
    PXLOG_ERROR(L"Failed to Load LLD Name: %s, GetLastError=0x%08X", m_strLLDFileName.c_str(), GetLastError());
  } else {
    m_pfnControl = reinterpret_cast<PFN_LLD_CONTROL>(GetProcAddress(m_hLibrary, "Control"));
    if (m_pfnControl == nullptr)
      PXLOG_ERROR(L"Failed to import Control function, GetLastError=0x%08X", GetLastError());
    m_pfnRead = reinterpret_cast<PFN_LLD_READ>(GetProcAddress(m_hLibrary, "Read"));
    if (m_pfnRead == nullptr) PXLOG_ERROR(L"Failed to import Read function, GetLastError=0x%08X", GetLastError());
    if (m_pfnControl == nullptr || m_pfnRead == nullptr) {
      FreeLibrary(m_hLibrary);
      m_hLibrary = nullptr;
      m_pfnControl = nullptr;
      m_pfnRead = nullptr;
    }
  }

  m_pResultStore = std::make_unique<MSXML6StoreSTL>(1);

  // HWProps.ini lies in the model's program folder.
  std::wstring folder;
  if (GetProgramFilesX86Folder(L"PX480n", folder)) {
    const std::wstring ini = folder + L"HWProps.ini";
    m_bUpdateCounters = GetPrivateProfileIntW(L"HAL", L"UpdateCountersInRegistry", 0, ini.c_str()) != 0;
  }
}

CZYNHALScannerBase::~CZYNHALScannerBase() {
  {
    px::MutexLock hold(m_mappedFilesLock);
    for (auto& [name, kept] : m_mappedFiles) {
      PXLOG_INFO(L"Closing orphaned MMFile: %s", name.c_str());
      if (kept.handle != nullptr) CloseHandle(kept.handle);
    }
    m_mappedFiles.clear();
  }
  DropReadBuffers();
  if (m_pRasterBlocks != nullptr) {
    m_pRasterBlocks->Release();
    m_pRasterBlocks = nullptr;
  }
  m_pResultStore.reset();

  {
    px::ScopedCriticalSection hold(&m_csScanner);
    UnlockAndClose(L"Failed to unlock scanner");
  }

  // The button thread holds a reference while it runs, so it has ended (or
  // is returning from this very release) by now.
  for (HANDLE* h : {&m_hButtonThread, &m_hButtonThreadStop, &m_hButtonThreadStarted}) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
  UnloadLLD();
  if (m_hPeerProcess != nullptr) CloseHandle(m_hPeerProcess);
  DeleteCriticalSection(&m_csScanner);
}

ULONG CZYNHALScannerBase::Release() {
  const LONG left = m_refs.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

namespace {
std::atomic<bool> g_foreignBuffers{false};
}

void CZYNHALScannerBase::SetPeer(DWORD processId, HANDLE process, DWORD userId, bool remote) {
  if (m_hPeerProcess != nullptr) CloseHandle(m_hPeerProcess);
  m_dwPeerProcessId = processId;
  m_hPeerProcess = process;
  m_dwPeerUserId = userId;
  m_bPeerRemote = remote;
}

void CZYNHALScannerBase::SetForeignBuffersForTests(bool foreign) { g_foreignBuffers = foreign; }

bool CZYNHALScannerBase::MayOpenBuffer(const std::wstring& name) const {
  // The buffer of this object's own raster blocks.
  if (!m_strRasterBlocksName.empty() && name == m_strRasterBlocksName) return true;
  if (!m_bPeerRemote && !g_foreignBuffers) return true;
  const DWORD user = g_foreignBuffers ? m_dwPeerUserId + 1 : m_dwPeerUserId;
  return zyn::VBufferNameBelongsTo(name.c_str(), user);
}

bool CZYNHALScannerBase::IsOwnerAlive() {
  const DWORD owner = m_dwOwnerProcessId.load();
  if (owner == 0) return true;
  // The peer's handle was taken when it connected: a process that has
  // ended never passes for a later one with the same id.
  if (m_hPeerProcess != nullptr && owner == m_dwPeerProcessId)
    return WaitForSingleObject(m_hPeerProcess, 0) == WAIT_TIMEOUT;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner);
  if (process == nullptr) return false;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

HRESULT CZYNHALScannerBase::CheckClientProcessId(DWORD processId, const wchar_t* operation) {
  if (processId != 0 && processId == m_dwPeerProcessId) return S_OK;
  PXLOG_ERROR(L"%s Failed: process id %u is not the caller's (%u)", operation, processId, m_dwPeerProcessId);
  return E_INVALIDARG;
}

// ---- lldcore ------------------------------------------------------------------------------
CZYNHALScannerBase::LLDAnswer CZYNHALScannerBase::CallLLD(DWORD code, bool withDevice, BSTR textIn, BSTR* textOut,
                                                          PVOID pIn, SIZE_T sizeIn, PVOID pOut, SIZE_T* sizeOut) {
  const uint64_t turns = m_notificationTurns.load();
  LLDAnswer answer = CallLLDOnce(code, withDevice, textIn, textOut, pIn, sizeIn, pOut, sizeOut);
  if (withDevice && !answer.ok && answer.hasResult && WaitedForOwnNotification(turns, answer.result))
    answer = CallLLDOnce(code, withDevice, textIn, textOut, pIn, sizeIn, pOut, sizeOut);
  if (withDevice) AfterHandleCall();
  return answer;
}

bool CZYNHALScannerBase::WaitedForOwnNotification(uint64_t turnsBefore, const std::wstring& result) {
  if ((turnsBefore & 1) == 0 && m_notificationTurns.load() == turnsBefore) return false;
  if (ResultErrorCode(result) != static_cast<LONG>(LLDERR_DEVICE_IN_USE)) return false;
  // The notification holds the state lock while it is in lldcore.
  px::ScopedCriticalSection wait(&m_csScanner);
  return true;
}

CZYNHALScannerBase::LLDAnswer CZYNHALScannerBase::CallLLDOnce(DWORD code, bool withDevice, BSTR textIn,
                                                              BSTR* textOut, PVOID pIn, SIZE_T sizeIn, PVOID pOut,
                                                              SIZE_T* sizeOut) {
  LLDAnswer answer;
  BSTR out = nullptr;
  BSTR result = nullptr;
  PVOID device = withDevice ? reinterpret_cast<PVOID>(static_cast<uintptr_t>(m_hDevice.load())) : nullptr;
  answer.ok = m_pfnControl(device, code, textIn, textOut != nullptr ? &out : nullptr, pIn, sizeIn, pOut, sizeOut,
                           &result);
  // What the client passed in stays its own (the transport frees it); a
  // text lldcore wrote takes its place.
  if (textOut != nullptr && out != nullptr)
    *textOut = out;
  else
    SysFreeString(out);
  if (result != nullptr) {
    answer.hasResult = true;
    answer.result.assign(result, SysStringLen(result));
    SysFreeString(result);
  }
  return answer;
}

LONG CZYNHALScannerBase::ResultErrorCode(const std::wstring& resultDoc) {
  // A store of its own: a read may be using the object's at this moment.
  MSXML6StoreSTL store(1);
  if (!store.LoadXml(resultDoc.c_str()) || !store.MoveToRoot()) return -1;
  return store.GetElementInt(L"/Result/ErrorCode", -1);
}

HRESULT CZYNHALScannerBase::SendHeldNotifications() {
  px::ScopedCriticalSection hold(&m_csScanner);
  HRESULT hr = S_OK;
  while (!m_heldNotifications.empty()) {
    if (m_pfnControl == nullptr || m_hDevice.load() == 0) {
      // The handle is gone, and what it should have heard with it.
      m_heldNotifications.clear();
      break;
    }
    DWORD code = m_heldNotifications.front();
    m_notificationTurns.fetch_add(1);
    LLDAnswer answer =
        CallLLDOnce(LLD_CC_SESSION_STATE_CHANGED, true, nullptr, nullptr, &code, sizeof code, nullptr, nullptr);
    m_notificationTurns.fetch_add(1);
    if (!answer.ok && answer.hasResult &&
        ResultErrorCode(answer.result) == static_cast<LONG>(LLDERR_DEVICE_IN_USE)) {
      // Another call of this object holds the handle; its end sends it.
      PXLOG_INFO(L"ccSessionStateChanged 0x%X held: the device handle is in another call", code);
      break;
    }
    m_heldNotifications.erase(m_heldNotifications.begin());
    if (!answer.ok) {
      PXLOG_ERROR(L"ccSessionStateChanged Failed: \"%s\"", answer.ForLog());
      hr = HAL_E_LLD_FAILED;
    }
  }
  m_bNotificationsHeld = !m_heldNotifications.empty();
  return hr;
}

void CZYNHALScannerBase::ClearScanInProgressOfOwner() { ScanInProgress::ClearIfSetBy(m_dwOwnerProcessId.load()); }

bool CZYNHALScannerBase::UnlockAndClose(const wchar_t* closeFailure) {
  bool closed = true;
  if (m_bLocked) {
    m_bLocked = 0;
    ClearScanInProgressOfOwner();
    PXLOG_INFO(L"Attempting to close the scanner: %s", m_strDevicePath.c_str());
    if (m_pfnControl == nullptr || !CallLLD(LLD_CC_UNLOCK, true, nullptr, nullptr, nullptr, 0, nullptr, nullptr).ok)
      PXLOG_ERROR(L"Failed to unlock scanner");
    DropReadBuffers();
  }
  if (m_bScannerOpened) {
    m_bScannerOpened = 0;
    PXLOG_INFO(L"Attempting to close the scanner: %s", m_strDevicePath.c_str());
    if (m_pfnControl == nullptr || !CallLLD(LLD_CC_CLOSE, true, nullptr, nullptr, nullptr, 0, nullptr, nullptr).ok) {
      PXLOG_ERROR(L"%s", closeFailure);
      closed = false;
    }
    m_hDevice = 0;
    m_deviceCharge.Release();
    // What the closed handle did not hear is not for the next one.
    m_heldNotifications.clear();
    m_bNotificationsHeld = false;
  }
  return closed;
}

// ---- Lock and unlock ------------------------------------------------------------------------
HRESULT CZYNHALScannerBase::raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  if (lPID == 0 || lpStatus == nullptr) return E_INVALIDARG;
  *lpStatus = 0;
  HRESULT hr = CheckClientProcessId(static_cast<DWORD>(lPID), L"LockScanner");
  if (FAILED(hr)) return hr;

  px::MutexLock call(m_lockCall);
  hr = E_FAIL;
  bool ask = false;
  {
    px::ScopedCriticalSection hold(&m_csScanner);
    if (m_hLibrary == nullptr) {
      hr = E_FAIL;
    } else if (m_bLocked) {
      hr = S_OK;
      m_dwOwnerProcessId = static_cast<DWORD>(lPID);
    } else {
      // Only the session at the console may lock, and only once
      // ZYNHAL_CC_SET_PROCESS_ID has recorded it; with nobody at the console no
      // client may.
      const DWORD active = WTSGetActiveConsoleSessionId();
      if (active == px::kNoConsoleSession || active != m_dwOwnerSessionId.load())
        hr = HAL_E_BUSY;
      else
        ask = true;
    }
  }
  if (ask) {
    // The wait for lldcore's lock runs outside the state lock: a session
    // notification or a disconnect of this object does not wait for it.
    DWORD timeout = dwTimeout;
    LLDAnswer answer = CallLLD(LLD_CC_LOCK, true, nullptr, nullptr, &timeout, sizeof timeout, nullptr, nullptr);
    px::ScopedCriticalSection hold(&m_csScanner);
    m_bLocked = answer.ok ? 1 : 0;
    if (answer.ok) {
      hr = S_OK;
      m_dwOwnerProcessId = static_cast<DWORD>(lPID);
    } else {
      hr = answer.hasResult && ResultErrorCode(answer.result) == static_cast<LONG>(LLDERR_DEVICE_IN_USE) ? HAL_E_BUSY
                                                                                                      : E_FAIL;
    }
  }
  PXLOG_INFO(L"LockScanner Exit. lpStatus = [0x%08X]", static_cast<DWORD>(*lpStatus));
  return hr;
}

HRESULT CZYNHALScannerBase::raw_UnlockScanner(LONG* lpStatus) {
  if (lpStatus == nullptr) return E_INVALIDARG;
  *lpStatus = 0;
  px::ScopedCriticalSection hold(&m_csScanner);
  if (m_hLibrary == nullptr) return E_FAIL;
  if (!m_bLocked) return S_OK;
  ClearScanInProgressOfOwner();
  if (!CallLLD(LLD_CC_UNLOCK, true, nullptr, nullptr, nullptr, 0, nullptr, nullptr).ok) return E_FAIL;
  m_bLocked = 0;
  DropReadBuffers();
  return S_OK;
}

// ---- Events, device open and close ---------------------------------------------------------------
HRESULT CZYNHALScannerBase::SessionStateChanged(DWORD dwEventType) {
  PXLOG_INFO(L"dwEventType = 0x%X", dwEventType);
  if (m_bServiceObject) {
    // The service's own scanner: its button thread follows arrival, resume,
    // removal, suspend and stop.
    px::RecursiveMutexLock call(m_buttonThreadCall);
    if (dwEventType == 1 || dwEventType == 5 || dwEventType == kHalEventArrival) {
      // Neither a firmware update nor a calibration is ever due on this model.
      IsFirmwareUpdateNeeded();
      IsCalibrationNeeded();
    }
    const bool resume = dwEventType == kHalEventResumeAutomatic || dwEventType == kHalEventResumeCritical;
    // The stop is the last word: an arrival or resume the dispatcher
    // delivers while the service stops starts no thread again.
    if (dwEventType == kHalEventStop) m_bServiceStopped = true;
    if ((dwEventType == kHalEventArrival || resume) && !m_bServiceStopped) {
      if (!HasButtonThread()) StartButtonThread();
    }
    if (dwEventType == kHalEventStop || dwEventType == kHalEventSuspend || dwEventType == kHalEventRemovalComplete) {
      if (HasButtonThread()) {
        StopButtonThread();
        CloseScanner();
      }
    }
    if (resume && m_hLibrary != nullptr && m_hDevice.load() != 0) {
      DWORD code = HAL_EVENT_RESUMED;
      CallLLD(LLD_CC_SESSION_STATE_CHANGED, true, nullptr, nullptr, &code, sizeof code, nullptr, nullptr);
    }
    return S_OK;
  }
  if (m_hLibrary == nullptr) return S_OK;
  px::ScopedCriticalSection hold(&m_csScanner);
  if (m_hDevice.load() == 0) return S_OK;
  // Behind any held before it; the flag is up before lldcore is asked, so
  // a call that ends meanwhile finds it on its way out.
  m_heldNotifications.push_back(dwEventType);
  m_bNotificationsHeld = true;
  return SendHeldNotifications();
}

DWORD CZYNHALScannerBase::ButtonThread() { return 0; }

HRESULT CZYNHALScannerBase::CreateInConsoleSession(REFCLSID, REFIID, void** ppv) {
  // The console-session moniker serves a firmware-update path this model
  // never takes.
  if (ppv != nullptr) *ppv = nullptr;
  return E_NOTIMPL;
}

bool CZYNHALScannerBase::IsFirmwareUpdateNeeded() { return false; }

HRESULT CZYNHALScannerBase::DeviceEvent(DWORD dwEventType, const std::wstring& deviceName, REFCLSID) {
  // A scanner of this model arriving: copies of the host and data sources
  // that no device names any more go.
  if (dwEventType != kHalEventArrival) return S_OK;
  wchar_t program[260] = {};
  const DWORD n = GetModuleFileNameW(nullptr, program, 260);
  if (n == 0 || n >= 260) return S_OK;
  StaleCopyRemoval removal;
  removal.ownProgram.assign(program, n);
  removal.ownDevicePath = m_strDevicePath;
  removal.Run(deviceName);
  return S_OK;
}

void CZYNHALScannerBase::UnloadLLD() {
  m_pfnControl = nullptr;
  m_pfnRead = nullptr;
  if (m_hLibrary != nullptr) FreeLibrary(m_hLibrary);
  m_hLibrary = nullptr;
}

void CZYNHALScannerBase::KeepDevicePresentEvent() {
  if (CZYNHALServiceModuleT* module = CZYNHALServiceModuleT::Instance()) module->KeepDevicePresentEvent();
}

bool CZYNHALScannerBase::OpenScanner() {
  PXLOG_INFO(L"OpenScanner enter");
  // Another thread may open or close the service object's scanner meanwhile
  // (a stop that timed out leaves its thread to end); one at a time.
  px::RecursiveMutexLock call(m_buttonThreadCall);
  if (!m_bScannerOpened && m_bUnloadLLDOnDeviceRemove && m_hLibrary != nullptr) {
    PXLOG_INFO(L"OpenScanner - !m_bScannerOpened && m_bUnloadLLDOnDeviceRemove");
    CComBSTR path(m_strDevicePath.c_str());
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt > 0) Sleep(500);
      KeepDevicePresentEvent();
      uint64_t handle = 0;
      SIZE_T size = sizeof handle;
      if (CallLLD(LLD_CC_OPEN, false, path.m_str, nullptr, nullptr, 0, &handle, &size).ok) {
        m_hDevice = handle;
        m_bScannerOpened = 1;
        break;
      }
    }
  }
  PXLOG_INFO(L"OpenScanner - exit %d", static_cast<int>(m_bScannerOpened.load()));
  if (m_bScannerOpened && m_bServiceObject) StoreCountersInRegistry();
  return m_bScannerOpened != 0;
}

void CZYNHALScannerBase::CloseScanner() {
  px::RecursiveMutexLock call(m_buttonThreadCall);
  PXLOG_INFO(L"CloseScanner enter %d", static_cast<int>(m_bScannerOpened.load()));
  if (m_bScannerOpened && m_bUnloadLLDOnDeviceRemove && m_hLibrary != nullptr) {
    if (m_hDevice.load() != 0) {
      DWORD code = HAL_EVENT_BEFORE_CLOSE;
      CallLLD(LLD_CC_SESSION_STATE_CHANGED, true, nullptr, nullptr, &code, sizeof code, nullptr, nullptr);
    }
    CallLLD(LLD_CC_CLOSE, true, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    m_bScannerOpened = 0;
    m_hDevice = 0;
  }
  PXLOG_INFO(L"CloseScanner exit");
}

// ---- The model's class -----------------------------------------------------------------------------
CZYNHALScanner::CZYNHALScanner(IHALScannerParent* parent, const std::wstring& devicePath,
                               const std::wstring& lldFileName, const std::wstring& updaterName, bool serviceObject)
    : CZYNHALScannerBase(parent, devicePath, lldFileName, updaterName, serviceObject) {
  m_bUnloadLLDOnDeviceRemove = true;
}

