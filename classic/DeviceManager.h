// The driver object: its devices by handle, created by HXInitializeDriver
// and destroyed by HXTerminateDriver.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "DeviceContext.h"
#include "platform/wintypes.h"

class DeviceManager {
 public:
  DeviceManager() = default;
  ~DeviceManager() = default;

  // The context of a handle; null when the handle is not in the list.
  DeviceContext* FindContext(int32_t handle);
  // Looks for scanners anew.
  void Rescan();
};

// The process's driver object (null before HXInitializeDriver and after
// HXTerminateDriver), guarded by DriverLock() for creation and destruction.
extern DeviceManager* g_pDeviceManager;
std::recursive_mutex& DriverLock();

// The control identifier HXInitializeDriver stores: the low 16 bits of its
// word, or the high 16 bits when the low ones are 0.  I/O objects read it
// when they are made.
uint16_t DriverCtrlID();
void SetDriverCtrlID(uint32_t word);
