// Starting the outside firmware updater.  The panel only starts it with the
// scanner's device path and waits, pumping the page's events, for its exit
// code; the updater itself talks to the scanner.  An updater that outlives
// the wait is remembered for the process, so a second one never starts on
// the same scanner while the first still writes.
#pragma once

#include <string>

#include "platform/wintypes.h"

// One argument of a command line, quoted as Windows programs split theirs:
// unchanged unless it is empty or holds a blank, tab or quote.
std::wstring QuoteCommandLineArgument(const std::wstring& argument);

// What became of a run beyond its answer.
struct ProcessRun {
  bool started = false;
  // The process when it still ran at the end of the wait (the caller owns
  // the handle); null otherwise.
  HANDLE stillRunning = nullptr;
};

// Starts programPath (the command line is its file name, a blank and the
// arguments) in workingFolder and waits for it while dispatching the
// thread's messages and Qt's events, timeoutSeconds (-1: no limit).  Answers
// the exit code, STILL_ACTIVE when it still runs at the end of the wait, or
// the system's error code when it could not be started.
int RunProcessAndWait(const std::wstring& programPath, const std::wstring& workingFolder,
                      const std::wstring& arguments, DWORD creationFlags, int timeoutSeconds,
                      ProcessRun* run = nullptr);

namespace firmware_update {

// The updater's time-out.
inline constexpr int kTimeoutSeconds = 300;

// The process-wide busy flag: a run is in progress on some page.
bool Busy();
void SetBusy(bool busy);
// An updater of an earlier run still lives (its handle kept; let go once it
// has ended).
bool UpdaterStillRunning();
// Keeps the handle of an updater that outlived its wait.
void KeepRunningUpdater(HANDLE process);
// Tests: ends and forgets a kept updater.
void ForgetRunningUpdaterForTests();

}  // namespace firmware_update
