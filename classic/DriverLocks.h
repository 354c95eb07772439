// The driver's two process-wide locks, and the order in which a thread
// takes them with a device's job turn (DeviceContext::jobTurn): the driver
// lock, a job turn, then the list lock.  The job turn is declared between
// the two (DeviceContext.h), so clang's analysis (-Wthread-safety-beta)
// reports a function that takes one of the three while it holds one that
// comes after it.  The locks are objects of the namespace, not statics of
// their accessors, so that the analysis can name them; both are made
// before any code runs (constinit) and need no clean-up.
#pragma once

#include "platform/threadsafety.h"

namespace driver_locks {
extern px::RecursiveMutex driverLock;
extern px::Mutex listLock ACQUIRED_AFTER(driverLock);
}  // namespace driver_locks

// The driver lock (recursive): the driver-level exports (HXInitializeDriver,
// HXTerminateDriver, HXGetDeviceList, HXInitializeDevice) run one at a time
// under it.  Device exports never take it: a driver-level export may wait
// for one of them (a page's read thread whose callback cancels, say), so they
// find their context under the short list lock alone.  A page's AP thread
// only tries it (its holder may be waiting for that page).
inline px::RecursiveMutex& DriverLock() RETURN_CAPABILITY(driver_locks::driverLock) {
  return driver_locks::driverLock;
}
// The list lock: held only while the device lists are read or changed,
// never while a context is used or goes.
inline px::Mutex& ListLock() RETURN_CAPABILITY(driver_locks::listLock) { return driver_locks::listLock; }
