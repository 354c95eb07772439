#include "CZYNHALServiceModuleT.h"

#include <algorithm>
#include <atomic>

#include "common/CFuncTrace.h"
#include "platform/process.h"

namespace {
std::atomic<CZYNHALServiceModuleT*> g_module{nullptr};
}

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
  px::ScopedCriticalSection hold(&m_csScannerList);
  auto it = std::find(m_scanners.begin(), m_scanners.end(), scanner);
  if (it != m_scanners.end()) m_scanners.erase(it);
  EnableButtonThread(scanner);
}

void CZYNHALServiceModuleT::PurgeDeadOwners() {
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

void CZYNHALServiceModuleT::DisableButtonThread(CZYNHALScannerBase* scanner, DWORD processId) {
  PurgeDeadOwners();
  px::ScopedCriticalSection list(&m_csScannerList);
  // A scanner the purge has just taken out records nothing: its request
  // would outlive it.
  if (std::find(m_scanners.begin(), m_scanners.end(), scanner) == m_scanners.end()) return;
  px::ScopedCriticalSection hold(&m_csButtonDisable);
  if (m_buttonDisableProcess.count(scanner) != 0) return;
  m_buttonDisableOrder.push_back(scanner);
  m_buttonDisableProcess[scanner] = processId;
  m_buttonDisableSession[scanner] = WTSGetActiveConsoleSessionId();
  if (m_pServiceScanner != nullptr) m_pServiceScanner->SetButtonPollingEnabled(false);
}

void CZYNHALServiceModuleT::EnableButtonThread(CZYNHALScannerBase* scanner) {
  px::ScopedCriticalSection hold(&m_csButtonDisable);
  if (m_buttonDisableProcess.erase(scanner) != 0) {
    m_buttonDisableSession.erase(scanner);
    auto it = std::find(m_buttonDisableOrder.begin(), m_buttonDisableOrder.end(), scanner);
    if (it != m_buttonDisableOrder.end()) m_buttonDisableOrder.erase(it);
  }
  UpdateButtonPolling();
}

void CZYNHALServiceModuleT::UpdateButtonPolling() {
  if (m_pServiceScanner == nullptr) return;
  bool enabled = true;
  {
    px::ScopedCriticalSection hold(&m_csButtonDisable);
    for (const auto& entry : m_buttonDisableSession) {
      if (entry.second == WTSGetActiveConsoleSessionId()) enabled = false;
    }
  }
  m_pServiceScanner->SetButtonPollingEnabled(enabled);
}

void CZYNHALServiceModuleT::NotifyAllLLDs(DWORD dwEventCode) {
  CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALScannerServiceModule::NotifyAllLLDs"));
  if (trace) trace->Log(L"dwEventType = 0x%X", dwEventCode);
  if (m_pServiceScanner != nullptr) {
    m_pServiceScanner->SessionStateChanged(dwEventCode);
    if (dwEventCode == 1) UpdateButtonPolling();
  }
  for (const ScannerRef& scanner : Snapshot()) scanner->SessionStateChanged(dwEventCode);
}

void CZYNHALServiceModuleT::ForwardDeviceEvent(DWORD dwEventType, const std::wstring& deviceName, REFCLSID clsid) {
  if (m_pServiceScanner != nullptr) m_pServiceScanner->DeviceEvent(dwEventType, deviceName, clsid);
}

std::vector<CZYNHALScannerBase*> CZYNHALServiceModuleT::ScannersForTests() {
  px::ScopedCriticalSection hold(&m_csScannerList);
  return m_scanners;
}

std::vector<CZYNHALScannerBase*> CZYNHALServiceModuleT::ButtonRequestsForTests() {
  px::ScopedCriticalSection hold(&m_csButtonDisable);
  return m_buttonDisableOrder;
}
