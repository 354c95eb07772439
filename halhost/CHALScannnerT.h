// The part of each host COM class that owns its scanner object.
//
// The COM object holds its scanner through a link, which is also the
// scanner's parent (IHALScannerParent).  The link lives as long as either
// side needs it: the purge may still hold the scanner, and call the
// parent's ReleaseScanner, after the COM object has gone.  ReleaseScanner
// runs once: the scanner leaves the module's list and the COM object's
// reference goes; the scanner itself goes with its last reference, after
// the calls that hold it have returned.  A forwarder whose scanner has been
// released answers E_FAIL.
#pragma once

#include <memory>

#include "CZYNHALScannerBase.h"
#include "CZYNHALServiceModuleT.h"

class CHALScannerLink final : public IHALScannerParent {
 public:
  explicit CHALScannerLink(CZYNHALServiceModuleT* module) : m_pModule(module) {}

  void Attach(ScannerRef scanner) {
    px::MutexLock hold(m_lock);
    m_scanner = std::move(scanner);
  }
  ScannerRef Scanner() {
    px::MutexLock hold(m_lock);
    return m_scanner;
  }
  CZYNHALServiceModuleT* Module() const { return m_pModule; }

  void ReleaseScanner() override {
    ScannerRef scanner;
    {
      px::MutexLock hold(m_lock);
      scanner = std::move(m_scanner);
      m_scanner = ScannerRef();
    }
    if (scanner && m_pModule != nullptr) m_pModule->RemoveScanner(scanner.get());
  }
  void PurgeDeadOwners() override {}
  void DisableButtonThread(CZYNHALScannerBase* scanner, DWORD processId) override {
    if (m_pModule != nullptr) m_pModule->DisableButtonThread(scanner, processId);
  }
  void EnableButtonThread(CZYNHALScannerBase* scanner) override {
    if (m_pModule != nullptr) m_pModule->EnableButtonThread(scanner);
  }

 private:
  CZYNHALServiceModuleT* m_pModule;  // set at construction
  px::Mutex m_lock;
  ScannerRef m_scanner GUARDED_BY(m_lock);
};

// The host's identity as the COM classes need it: fixed by the start-up
// before any object exists.
struct HALHostIdentity {
  std::wstring devicePath;
  std::wstring lldFileName = L"lldcore.dll";
  std::wstring updaterName;
  // A plain local server hears no device arrival and keeps no
  // device-present event, so lldcore never opens the scanner in it.
  bool plainLocalServer = false;
};
HALHostIdentity& HostIdentity();

template <class TScanner>
class CHALScannnerT {
 public:
  // Makes the scanner object for the client that is creating this COM
  // object; E_OUTOFMEMORY when it cannot be made.
  HRESULT CreateScanner();
  void ReleaseScanner() {
    if (m_link) m_link->ReleaseScanner();
  }
  ScannerRef Scanner() { return m_link ? m_link->Scanner() : ScannerRef(); }
  CZYNHALServiceModuleT* Module() { return m_link ? m_link->Module() : nullptr; }

 protected:
  std::shared_ptr<CHALScannerLink> m_link;
};

// Who is creating the object: the caller of the connection, or this process.
void TakeCallerIdentity(CZYNHALScannerBase* scanner);

template <class TScanner>
HRESULT CHALScannnerT<TScanner>::CreateScanner() {
  CZYNHALServiceModuleT* module = CZYNHALServiceModuleT::Instance();
  std::shared_ptr<CHALScannerLink> link(new (std::nothrow) CHALScannerLink(module));
  if (!link) return E_OUTOFMEMORY;
  const HALHostIdentity& id = HostIdentity();
  TScanner* scanner =
      new (std::nothrow) TScanner(link.get(), id.devicePath, id.lldFileName, id.updaterName, false);
  if (scanner == nullptr) return E_OUTOFMEMORY;
  scanner->KeepParentAlive(link);
  TakeCallerIdentity(scanner);
  link->Attach(ScannerRef::Adopt(scanner));
  m_link = std::move(link);
  if (module != nullptr) module->AddScanner(scanner);
  return S_OK;
}
