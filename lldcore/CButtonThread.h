// The thread that waits for the scanner's button events and records them in
// the button table.  One per scanner in the whole system: the named token
// event decides which process runs it, and within a process it runs while a
// driver object of the scanner is open.
//
// The thread owns everything it uses (a copy of the device path, its own
// handle to the token, its own device handle and events), so it never
// touches the driver object that started it, and it is stopped only by
// asking: an end event and a cancel of its pending request.
#pragma once

#include <string>

#include "platform/wintypes.h"

class CButtonThread {
 public:
  // Thread results.
  static constexpr DWORD kRunning = 0;
  static constexpr DWORD kRequestFailed = 1;
  static constexpr DWORD kDeviceLost = 0x8000;
  static constexpr DWORD kStartFailed = 0x8002;
  static constexpr DWORD kNoEventObject = 0x8009;

  // At the end of a successful open of a scanner that reports button events.
  // Starts the thread when this process has none running for the path and
  // the token can be taken at once.  Answers 0 when a thread runs or another
  // process holds the token, else the start failure; the open goes on
  // either way.  The thread logs under `logFeature`, the log feature of the
  // driver that starts it.
  static DWORD Start(const std::wstring& devicePath, const std::wstring& logFeature);

  // On the last close of the scanner in this process, or on its removal.
  // Answers 0, or 0x8002 when the thread did not end in time: it is then
  // left to end by itself (it gives the token back when it does).
  static DWORD Stop(const std::wstring& devicePath);

  // Whether this process's thread for the path is alive.
  static bool IsRunning(const std::wstring& devicePath);

  // The pause before the device is opened again after it went away, or a
  // request asked again after it ended without an event, so a scanner that
  // stays unreachable is not hammered; also how long Start and Stop wait
  // for the thread.
  static void SetTimings(DWORD reopenPauseMs, DWORD waitMs);
};
