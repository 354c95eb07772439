// Another application holding the scanner, for the tests of the clients
// that must wait for it: a child process that takes the scanner as
// applications do (the in-process object, its host, the host's lock) and
// keeps it.  The parent creates the two manual-reset events below first; the
// child sets kHolderHeld once it holds the scanner and lets go when the
// parent sets kHolderLetGo or its time is up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HalClient.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace holdtest {

inline constexpr wchar_t kHolderHeld[] = L"Global\\px_test_holder_held";
inline constexpr wchar_t kHolderLetGo[] = L"Global\\px_test_holder_let_go";

// The child's work.  args: the in-process class and the host class, braced;
// "lock" (locked only) or "read" (locked and one Produce of a job read, so
// that the host answers every other client's connect busy); how long it
// keeps the scanner in ms of the clock, or "until" for as long as the parent
// does not let go.  Exit code 0 when it held the scanner and let go.
inline int HoldScanner(const std::vector<std::string>& args) {
  if (args.size() != 4) return 9;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 10;
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, kHolderHeld);
  HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, kHolderLetGo);
  if (!held || !letGo) return 11;
  int rc = 0;
  {
    const auto inproc = px::ParseGuid(px::Utf8ToWide(args[0]));
    pxscan::HalClient client;
    std::unique_ptr<pxscan::HalJob> job;
    // The host's own button poll may hold the scanner for a moment.
    if (!inproc || client.Create(*inproc) != S_OK) return 12;
    if (pxscan::RetryWhileBusy([&] { return client.Connect(px::Utf8ToWide(args[1])); }, 10000) != S_OK) return 13;
    if (pxscan::RetryWhileBusy([&] { return client.Lock(10000); }, 10000) != S_OK) return 14;
    if (args[2] == "read") {
      std::wstring current;
      if (client.Control(7, nullptr, &current) != S_OK) return 15;
      job = std::make_unique<pxscan::HalJob>(client);
      if (job->Allocate(64 * 1024, 1) != S_OK || job->Configure(current) != S_OK) return 16;
      if (job->Produce().hr != S_OK) return 17;
    }
    SetEvent(held);
    const DWORD keep = args[3] == "until" ? 600000 : static_cast<DWORD>(std::stoul(args[3]));
    if (WaitForSingleObject(letGo, keep) == WAIT_FAILED) rc = 18;
    // The client unlocks (the host cancels the job) and disconnects as it goes.
  }
  CloseHandle(held);
  CloseHandle(letGo);
  CoUninitialize();
  return rc;
}

}  // namespace holdtest
