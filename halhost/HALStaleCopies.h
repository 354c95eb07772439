// The removal of stale host copies and TWAIN data-source files, run when a
// scanner of this model arrives: copies "JW_*.exe" in the copies folder that
// no device class key names as HAL_PATH lose their service and are
// unregistered or their service and AppID key deleted, then the file goes;
// "*.ds" files (with their ".dll") that no class key names as TWAIN_DS_PATH
// or TWAIN_64_PATH are deleted.
//
// Safeguards: the running program's own file and service are never touched;
// nothing is deleted when any class key or path value cannot be read whole
// (an unreadable key would make a named file look orphaned); paths compare
// as the platform reads them ('\' or '/') without case; an unregistration
// run is bounded and then ended through its own process handle.
#pragma once

#include <string>

#include "platform/wintypes.h"

struct StaleCopyRemoval {
  // The running program's full path, and this object's device path.
  std::wstring ownProgram;
  std::wstring ownDevicePath;
  // How long a copy's " -UnregServer" run may take before it is ended.
  DWORD unregisterWaitMs = 30000;
  // How long a copy's service may take to stop before its process is ended.
  DWORD stopWaitMs = 15000;

  // The clean-up for the arrival of `arrivingName`; nothing unless it is a
  // device with this object's vendor and product.
  void Run(const std::wstring& arrivingName) const;
};

// The vendor and product of a device path ("vid_%X&pid_%X" after the first
// "vid_", without case); false when either is missing or 0.
bool DeviceIds(const std::wstring& name, unsigned& vendor, unsigned& product);

// Stops a service and waits up to `waitMs`, then ends its process through a
// handle the service manager vouches for.  True when it ended stopped.
bool StopService(const std::wstring& name, DWORD waitMs = 15000);

// One line "<local time> <text>\r\n" of the co-installer log, the root's
// "log/CoInstaller.log" (never created in a missing folder, never through a
// link).
void CoInstallerLog(const wchar_t* format, ...);
