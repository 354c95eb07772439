#include "CZYNHALServiceModuleT.h"

#include <algorithm>
#include <atomic>

#include "HALHostService.h"
#include "common/CFuncTrace.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {
std::atomic<CZYNHALServiceModuleT*> g_module{nullptr};

// A function of the user32.dll already loaded, or null.
template <class Function>
Function FromUser32(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 != nullptr ? reinterpret_cast<Function>(GetProcAddress(user32, name)) : nullptr;
}

unsigned PointerWord(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

CZYNHALServiceModuleT* CZYNHALServiceModuleT::Instance() { return g_module.load(); }

CZYNHALServiceModuleT::CZYNHALServiceModuleT() : CLogClient(L"HAL Service Module") {
  CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::CTOR"));
  InitializeCriticalSection(&m_csScannerList);
  InitializeCriticalSection(&m_csButtonDisable);
  ScanInProgress::Reset();
  g_module = this;
}

CZYNHALServiceModuleT::~CZYNHALServiceModuleT() {
  CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::~CTOR"));
  CZYNHALServiceModuleT* self = this;
  g_module.compare_exchange_strong(self, nullptr);
  // Scanner objects still listed belong to their COM objects.
  DeleteCriticalSection(&m_csButtonDisable);
  DeleteCriticalSection(&m_csScannerList);
}

std::vector<ScannerRef> CZYNHALServiceModuleT::Snapshot() {
  std::vector<ScannerRef> snapshot;
  px::ScopedCriticalSection hold(&m_csScannerList);
  snapshot.reserve(m_scanners.size());
  // A listed object is still held by its COM object, so taking a reference
  // here is safe; it keeps the object while the module calls into it.
  for (CZYNHALScannerBase* s : m_scanners) snapshot.emplace_back(s);
  return snapshot;
}

void CZYNHALServiceModuleT::AddScanner(CZYNHALScannerBase* scanner) {
  px::ScopedCriticalSection hold(&m_csScannerList);
  m_scanners.push_back(scanner);
}

void CZYNHALServiceModuleT::RemoveScanner(CZYNHALScannerBase* scanner) {
  // Before the list lock: should the service stop meanwhile, the service
  // scanner's last reference is this one, and it ends outside the locks.
  const ScannerRef service = ServiceScanner();
  px::ScopedCriticalSection hold(&m_csScannerList);
  auto it = std::find(m_scanners.begin(), m_scanners.end(), scanner);
  if (it != m_scanners.end()) m_scanners.erase(it);
  EnableButtonThread(scanner);
}

void CZYNHALServiceModuleT::PurgeDeadOwners() {
  // The service scanner outlives the button-disable lock taken below (see
  // RemoveScanner).
  const ScannerRef service = ServiceScanner();
  for (const ScannerRef& scanner : Snapshot()) {
    if (scanner->IsOwnerAlive()) continue;
    const DWORD owner = scanner->GetOwnerProcessId();
    {
      // Every button request of the ended process goes, also those of its
      // other scanner objects.
      px::ScopedCriticalSection hold(&m_csButtonDisable);
      for (;;) {
        auto it = std::find_if(m_buttonDisableProcess.begin(), m_buttonDisableProcess.end(),
                               [owner](const auto& entry) { return entry.second == owner; });
        if (it == m_buttonDisableProcess.end()) break;
        EnableButtonThread(it->first);
      }
    }
    PXLOG_INFO(L"PurgeDeadOwners: releasing the scanner object of ended process %u", owner);
    scanner->GetParent()->ReleaseScanner();
  }
}

void CZYNHALServiceModuleT::SetServiceScanner(ScannerRef scanner) {
  {
    px::MutexLock hold(m_serviceScannerLock);
    std::swap(m_serviceScanner, scanner);
  }
  // The reference given up goes here, outside the lock.
}

ScannerRef CZYNHALServiceModuleT::ServiceScanner() {
  px::MutexLock hold(m_serviceScannerLock);
  return m_serviceScanner;
}

void CZYNHALServiceModuleT::EndServiceScanner() {
  ScannerRef scanner;
  {
    px::MutexLock hold(m_serviceScannerLock);
    std::swap(m_serviceScanner, scanner);
  }
  if (scanner) scanner->SessionStateChanged(kHalEventStop);
}

void CZYNHALServiceModuleT::DisableButtonThread(CZYNHALScannerBase* scanner, DWORD processId) {
  PurgeDeadOwners();
  // Taken before the list locks: should this be the last reference, the
  // scanner ends outside them.
  const ScannerRef service = ServiceScanner();
  px::ScopedCriticalSection list(&m_csScannerList);
  // A scanner the purge has just taken out records nothing: its request
  // would outlive it.
  if (std::find(m_scanners.begin(), m_scanners.end(), scanner) == m_scanners.end()) return;
  px::ScopedCriticalSection hold(&m_csButtonDisable);
  if (m_buttonDisableProcess.count(scanner) != 0) return;
  m_buttonDisableOrder.push_back(scanner);
  m_buttonDisableProcess[scanner] = processId;
  m_buttonDisableSession[scanner] = WTSGetActiveConsoleSessionId();
  if (service) service->SetButtonPollingEnabled(false);
}

void CZYNHALServiceModuleT::EnableButtonThread(CZYNHALScannerBase* scanner) {
  // Reached also from code 34 with no lock held: this reference outlives
  // the button-disable lock, so UpdateButtonPolling's never is the last.
  const ScannerRef service = ServiceScanner();
  px::ScopedCriticalSection hold(&m_csButtonDisable);
  if (m_buttonDisableProcess.erase(scanner) != 0) {
    m_buttonDisableSession.erase(scanner);
    auto it = std::find(m_buttonDisableOrder.begin(), m_buttonDisableOrder.end(), scanner);
    if (it != m_buttonDisableOrder.end()) m_buttonDisableOrder.erase(it);
  }
  UpdateButtonPolling();
}

void CZYNHALServiceModuleT::UpdateButtonPolling() {
  const ScannerRef service = ServiceScanner();
  if (!service) return;
  bool enabled = true;
  {
    px::ScopedCriticalSection hold(&m_csButtonDisable);
    for (const auto& entry : m_buttonDisableSession) {
      if (entry.second == WTSGetActiveConsoleSessionId()) enabled = false;
    }
  }
  service->SetButtonPollingEnabled(enabled);
}

void CZYNHALServiceModuleT::NotifyAllLLDs(DWORD dwEventCode) {
  CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALScannerServiceModule::NotifyAllLLDs"));
  if (trace) trace->Log(L"dwEventType = 0x%X", dwEventCode);
  if (const ScannerRef service = ServiceScanner()) {
    service->SessionStateChanged(dwEventCode);
    if (dwEventCode == 1) UpdateButtonPolling();
  }
  for (const ScannerRef& scanner : Snapshot()) scanner->SessionStateChanged(dwEventCode);
}

void CZYNHALServiceModuleT::ForwardDeviceEvent(DWORD dwEventType, const std::wstring& deviceName, REFCLSID clsid) {
  if (const ScannerRef service = ServiceScanner()) service->DeviceEvent(dwEventType, deviceName, clsid);
}

HDEVNOTIFY CZYNHALServiceModuleT::RegisterDeviceNotification(HANDLE hRecipient, LPVOID NotificationFilter,
                                                             DWORD Flags) {
  HDEVNOTIFY handle = nullptr;
  CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::RegisterDeviceNotification"));
  if (trace)
    trace->SetReturnPointer(&handle, L"HANDLE hRecipient = 0x%08X, LPVOID NotificationFilter = 0x%08X, DWORD Flags = 0x%08X",
                            PointerWord(hRecipient), PointerWord(NotificationFilter), Flags);
  typedef HDEVNOTIFY (*Register)(HANDLE, LPVOID, DWORD);
  if (const Register bound = FromUser32<Register>("RegisterDeviceNotificationW"))
    handle = bound(hRecipient, NotificationFilter, Flags);
  return handle;
}

BOOL CZYNHALServiceModuleT::UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  LONG done = FALSE;
  CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::UnregisterDeviceNotification"));
  if (trace) trace->SetReturnInt(&done, L"HDEVNOTIFY Handle = 0x%08X", PointerWord(Handle));
  typedef BOOL (*Unregister)(HDEVNOTIFY);
  if (const Unregister bound = FromUser32<Unregister>("UnregisterDeviceNotification")) done = bound(Handle);
  return done;
}

std::vector<CZYNHALScannerBase*> CZYNHALServiceModuleT::ScannersForTests() {
  px::ScopedCriticalSection hold(&m_csScannerList);
  return m_scanners;
}

std::vector<CZYNHALScannerBase*> CZYNHALServiceModuleT::ButtonRequestsForTests() {
  px::ScopedCriticalSection hold(&m_csButtonDisable);
  return m_buttonDisableOrder;
}
