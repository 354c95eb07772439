// The host module's side of the scanner objects: the list of client
// scanner objects, the purge of those whose owner process has ended, the
// clients' requests to leave the buttons alone, and the distribution of
// service events.
//
// Locks: the scanner-list lock before the button-disable lock, never the
// other way.  Neither is held while the module calls into a client scanner
// object: purge and notification take counted snapshots of the list under
// the lock and call each object outside it, in list order.  So a client
// waiting in its lock never holds up another client's calls, the teardown
// of a connection or a stop request.  The service scanner is switched under
// the button-disable lock, but every path that takes a list lock holds a
// reference to it taken before, so its last reference (which closes and
// unloads lldcore) never goes under them, even when the service stops
// meanwhile.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CZYNHALScannerBase.h"
#include "common/CLogClient.h"
#include "platform/setupapi.h"
#include "platform/sync.h"

class CZYNHALServiceModuleT : public IHALScannerParent, public CLogClient {
 public:
  CZYNHALServiceModuleT();
  virtual ~CZYNHALServiceModuleT();

  // IHALScannerParent, for the service's own scanner.
  void ReleaseScanner() override {}
  void PurgeDeadOwners() override;
  void DisableButtonThread(CZYNHALScannerBase* scanner, DWORD processId) override;
  void EnableButtonThread(CZYNHALScannerBase* scanner) override;

  virtual void ForwardDeviceEvent(DWORD dwEventType, const std::wstring& deviceName, REFCLSID clsid);
  virtual void NotifyAllLLDs(DWORD dwEventCode);
  virtual void UpdateButtonPolling();
  // Before an open of the scanner: the service makes its device-present
  // event anew when another process cut its file.  Nothing here.
  virtual void KeepDevicePresentEvent() {}

  // user32's RegisterDeviceNotificationW and UnregisterDeviceNotification,
  // bound by name from the loaded user32.dll (null or FALSE when they cannot
  // be bound), traced.
  HDEVNOTIFY RegisterDeviceNotification(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
  BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

  // The COM class's construction adds its scanner; its release removes it
  // (and its button request).
  void AddScanner(CZYNHALScannerBase* scanner);
  void RemoveScanner(CZYNHALScannerBase* scanner);

  // The service's own button scanner (none for a plain local server).
  // ServiceScanner answers a reference of the caller's own.
  void SetServiceScanner(ScannerRef scanner);
  ScannerRef ServiceScanner();
  // At the service's stop: no reader gets the scanner any more, it hears
  // the stop (its button thread ends) and the module's reference goes.  A
  // control that took the scanner before holds it until it returns.
  void EndServiceScanner();

  // For tests and the idle purge: the client scanners now listed, and the
  // scanners with a button request, in order.
  std::vector<CZYNHALScannerBase*> ScannersForTests();
  std::vector<CZYNHALScannerBase*> ButtonRequestsForTests();

  // The one module of this process (set by the constructor).
  static CZYNHALServiceModuleT* Instance();

 protected:
  std::vector<ScannerRef> Snapshot();

  CRITICAL_SECTION m_csScannerList;
  std::vector<CZYNHALScannerBase*> m_scanners GUARDED_BY(m_csScannerList);
  CRITICAL_SECTION m_csButtonDisable;
  std::vector<CZYNHALScannerBase*> m_buttonDisableOrder GUARDED_BY(m_csButtonDisable);
  std::map<CZYNHALScannerBase*, DWORD> m_buttonDisableProcess GUARDED_BY(m_csButtonDisable);
  std::map<CZYNHALScannerBase*, DWORD> m_buttonDisableSession GUARDED_BY(m_csButtonDisable);

 private:
  px::Mutex m_serviceScannerLock;
  ScannerRef m_serviceScanner GUARDED_BY(m_serviceScannerLock);
};

typedef CZYNHALServiceModuleT CZYNHALScannerServiceModule;
