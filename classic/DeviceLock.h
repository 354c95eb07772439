// The per-device lock (shared with lldcore) held around an export's
// commands, and the way a failed command stops the export.
#pragma once

#include "DeviceContext.h"
#include "HXError.h"

class DeviceLock {
 public:
  // A lock that cannot be taken stops the export with the lock's code.  A
  // busy device (-2000: the device's job, another thread's export, another
  // process or lldcore holds it) refuses this call only: the device's
  // lastError is its holder's and stays as it is.  A device that is gone
  // or cannot be locked at all is the device's error.
  explicit DeviceLock(DeviceContext& context) : m_io(*context.io) {
    int32_t code = m_io.IoLockStart();
    if (code) {
      if (code != HX_ERR_DRIVER_BUSY && !context.jobActive) context.lastError = code;
      HXFail(code);
    }
  }
  ~DeviceLock() { m_io.IoLockEnd(); }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  IoObject& m_io;
};

// The code of the command that has just failed, which becomes the device's
// lastError.  Read while the caller still holds the device lock that ran
// the command: once it is let go, another thread's command resets the I/O
// object's code, and another thread's call the device's lastError.
inline int32_t FailedCommandCode(DeviceContext& context) {
  const int32_t code = context.io->m_lErrorCode ? context.io->m_lErrorCode : HX_ERR_UNKNOWN;
  context.lastError = code;
  return code;
}

// Stops the export with the failed command's code (FailedCommandCode):
// called under the device lock that ran the command, and answered as it
// stands, never read again from the device's lastError.
[[noreturn]] inline void FailWithDevice(DeviceContext& context) { HXFail(FailedCommandCode(context)); }
