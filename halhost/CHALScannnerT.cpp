#include "CHALScannnerT.h"

#include "platform/comserver.h"
#include "platform/process.h"

HALHostIdentity& HostIdentity() {
  static HALHostIdentity identity;
  return identity;
}

void TakeCallerIdentity(CZYNHALScannerBase* scanner) {
  px::ComCallerIdentity who{};
  if (px::CoGetCallerIdentity(&who) == S_OK) {
    // The kernel's word for who connected, taken before any call.
    scanner->SetPeer(who.processId, who.process, static_cast<DWORD>(who.user), true);
    return;
  }
  // Made in this process (aggregated or plain, in process).
  const DWORD self = GetCurrentProcessId();
  scanner->SetPeer(self, OpenProcess(SYNCHRONIZE, FALSE, self), 0, false);
}
