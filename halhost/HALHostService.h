// The service side's rules, apart from the module that applies them: which
// device events are this copy's scanner's, what the session and power
// events become, and the registry switch that keeps the service from
// polling the buttons.
#pragma once

#include <string>

#include "platform/wintypes.h"

// Event codes the module passes to its scanner objects.
inline constexpr DWORD kHalEventStop = 0;
inline constexpr DWORD kHalEventArrival = 0x8000;
inline constexpr DWORD kHalEventRemovalFailed = 0x8002;
inline constexpr DWORD kHalEventRemovalComplete = 0x8004;
inline constexpr DWORD kHalEventSuspend = 0x4004;
inline constexpr DWORD kHalEventResumeCritical = 0x4006;
inline constexpr DWORD kHalEventResumeAutomatic = 0x4012;

// HKLM "software\tolvane\ZYN" NoButtonPoll: this REG_DWORD and no other
// value or type keeps the service from making its own button scanner.
inline constexpr DWORD kNoButtonPoll = 93079;
bool NoButtonPollSet();

// The interface path a device event names: the record's name when it is a
// device-interface record of the image class, else empty.  The record is
// checked against its own size before its name is read.
std::wstring DeviceEventName(const void* eventData);

// Whether a device event's name is this copy's scanner: a USB path equal to
// the symbolic name, or else the device instance id; letter case aside.
bool IsOurDevice(const std::wstring& name, const std::wstring& symbolicName, const std::wstring& deviceInstanceId);

// A power event type's code for the scanners (type + 0x4000 for suspend and
// the two resumes), 0 for types the host ignores.
DWORD PowerEventCode(DWORD eventType);

// A session change: whether the scanners hear of it (with the event type as
// code) and the event-log text, null for types the host ignores.
struct SessionReaction {
  bool notify = false;
  const wchar_t* text = nullptr;
};
SessionReaction SessionChange(DWORD eventType);

// Case-insensitive comparison and search, for device names.
bool EqualNoCase(const std::wstring& a, const std::wstring& b);
