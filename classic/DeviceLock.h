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

// Stops the export with the I/O object's error as the device's.
[[noreturn]] inline void FailWithDevice(DeviceContext& context) {
  context.lastError = context.io->m_lErrorCode ? context.io->m_lErrorCode : HX_ERR_UNKNOWN;
  HXFail(0);
}
