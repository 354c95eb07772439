// The owner of a host scanner object, as the object reaches it: the COM
// object that wraps a client's scanner, or the service module for the
// service's own button scanner.
#pragma once

#include "platform/wintypes.h"

class CZYNHALScannerBase;

struct IHALScannerParent {
  // COM object: takes its scanner out of the module's list and lets it go.
  // Module: nothing.
  virtual void ReleaseScanner() = 0;
  // COM object: nothing.  Module: releases every client scanner whose owner
  // process has ended.
  virtual void PurgeDeadOwners() = 0;
  // ZYNHAL_CC_DISABLE_BUTTON_THREAD and ZYNHAL_CC_ENABLE_BUTTON_THREAD: the
  // client asks that the service's button polling leave the scanner alone,
  // and gives it back.
  virtual void DisableButtonThread(CZYNHALScannerBase* scanner, DWORD processId) = 0;
  virtual void EnableButtonThread(CZYNHALScannerBase* scanner) = 0;

 protected:
  ~IHALScannerParent() = default;
};
