/*
 * Quotes command-line arguments, then starts a program and waits for it while messages and Qt
 * events are pumped, answering its exit code. The firmware_update functions keep a process-wide
 * busy flag and the handle of one updater that outlived its wait. RunProcessAndWait hands a
 * still-running process's handle to the caller through ProcessRun. KeepRunningUpdater takes over
 * such a handle and closes any earlier one. UpdaterStillRunning polls the kept handle without
 * waiting and lets it go once that process has ended.
 */
#include "FirmwareUpdate.h"

#include <QtCore/QCoreApplication>
#include <new>
#include <vector>

#include "common/Utilities.h"
#include "platform/handles.h"
#include "platform/message.h"
#include "platform/process.h"

std::wstring QuoteCommandLineArgument(const std::wstring& argument) {
  // An empty argument is not returned as it stands but becomes "".
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

int RunProcessAndWait(const std::wstring& programPath, const std::wstring& workingFolder,
                      const std::wstring& arguments, DWORD creationFlags, int timeoutSeconds, ProcessRun* run) {
  std::wstring args = arguments;
  // A blank is added only when the arguments do not already start with one.
  if (!args.empty() && args[0] != L' ') args.insert(args.begin(), L' ');
  const size_t slash = programPath.find_last_of(L"\\/");
  const std::wstring commandLine = (slash == std::wstring::npos ? programPath : programPath.substr(slash + 1)) + args;

  // CreateProcessW needs a writable command line, so the text is copied into a buffer; running out
  // of memory answers 1.
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
  } catch (const std::bad_alloc&) {
    return 1;
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(programPath.c_str(), buffer.data(), nullptr, nullptr, FALSE, creationFlags, nullptr,
                      workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup, &process)) {
    return static_cast<int>(GetLastError());
  }
  if (run) run->started = true;

  // The page stays responsive: Qt's events run while the wait pumps.
  px::SetThreadPumpHook([] {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  });
  DWORD answer = WaitWithMessageLoop(
      process.hProcess, timeoutSeconds == -1 ? INFINITE : static_cast<DWORD>(timeoutSeconds) * 1000u);
  px::SetThreadPumpHook({});
  DWORD exitCode = 0;
  // The exit code replaces the wait's answer; a process still running reports STILL_ACTIVE here.
  if (GetExitCodeProcess(process.hProcess, &exitCode)) answer = exitCode;

  if (process.hThread) CloseHandle(process.hThread);
  // The handle is kept only when the caller passed run; otherwise it is closed even if the process
  // still runs.
  if (run && answer == STILL_ACTIVE) {
    run->stillRunning = process.hProcess;
  } else {
    CloseHandle(process.hProcess);
  }
  return static_cast<int>(answer);
}

namespace firmware_update {
namespace {
bool g_busy = false;
HANDLE g_runningUpdater = nullptr;
}  // namespace

bool Busy() { return g_busy; }
void SetBusy(bool busy) { g_busy = busy; }

bool UpdaterStillRunning() {
  if (!g_runningUpdater) return false;
  // A zero wait only polls: WAIT_TIMEOUT means the updater has not ended.
  if (WaitForSingleObject(g_runningUpdater, 0) == WAIT_TIMEOUT) return true;
  CloseHandle(g_runningUpdater);
  g_runningUpdater = nullptr;
  return false;
}

void KeepRunningUpdater(HANDLE process) {
  // Only one updater handle is kept; an earlier one is closed.
  if (g_runningUpdater) CloseHandle(g_runningUpdater);
  g_runningUpdater = process;
}

void ForgetRunningUpdaterForTests() {
  if (!g_runningUpdater) return;
  // Ends the updater with exit code 1 and waits for it before closing the handle.
  TerminateProcess(g_runningUpdater, 1);
  WaitForSingleObject(g_runningUpdater, INFINITE);
  CloseHandle(g_runningUpdater);
  g_runningUpdater = nullptr;
}

}  // namespace firmware_update
