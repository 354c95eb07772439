// Names of the kernel objects lldcore shares with the host and with the
// classic driver.  The lock shared with the classic driver is named by the
// common rule (common/DeviceLockName.h: DeviceLockName, kDeviceLockPrefix,
// AlnumOf); lldcore runs inside the host service, whose own namespace is the
// global one, and names it without "Global\".
#pragma once

#include <string>

#include "common/DeviceLockName.h"
#include "platform/wintypes.h"

// Per-device semaphore "Global\PX480nLLD_<instance>"; the wake-up event is
// this prefix + "WakeupTransaction" + the friendly name.
inline constexpr wchar_t kSemaphorePrefix[] = L"Global\\PX480nLLD_";

// The host's device event "removal complete".
inline constexpr DWORD kDeviceEventRemoveComplete = 0x8004;

// "Global\" + letters and digits of the path + "_ButtonThreadEvent".
std::wstring ButtonThreadTokenName(const std::wstring& devicePath);
