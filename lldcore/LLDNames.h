// Names of the kernel objects lldcore shares with the host and with the
// classic driver.
#pragma once

#include <string>

#include "platform/wintypes.h"

// Per-device semaphore "Global\PX480nLLD_<instance>"; the wake-up event is
// this prefix + "WakeupTransaction" + the friendly name.
inline constexpr wchar_t kSemaphorePrefix[] = L"Global\\PX480nLLD_";
// The lock shared with the classic driver.  The classic driver puts
// "Global\" in front; lldcore runs inside the host service, whose own
// namespace is the global one.
inline constexpr wchar_t kOldLLDSyncObjectPrefix[] = L"YTHjl7940BDDBMZ";

// The host's device event "removal complete".
inline constexpr DWORD kDeviceEventRemoveComplete = 0x8004;

// The ASCII letters and digits of a text, in order.
std::wstring AlnumOf(const std::wstring& text);

// "Global\" + letters and digits of the path + "_ButtonThreadEvent".
std::wstring ButtonThreadTokenName(const std::wstring& devicePath);

// prefix + letters and digits of the path.
std::wstring OldLLDSyncObjectName(const std::wstring& prefix, const std::wstring& devicePath);
