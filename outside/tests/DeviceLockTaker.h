// A member of the scanner group that takes the scanner's device lock by its
// name, as any member can, and lives on until it is killed: the tests of a
// holder that dies.  The parent creates the semaphore kDeviceLockTaken
// first; the child raises it once it holds the lock.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace holdtest {

inline constexpr wchar_t kDeviceLockTaken[] = L"Global\\px_test_device_lock_taken";

// The child's work.  args: the lock's full name.  Returns only on failure.
inline int TakeDeviceLock(const std::vector<std::string>& args) {
  HANDLE lock = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, px::Utf8ToWide(args.at(0)).c_str());
  HANDLE taken = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, kDeviceLockTaken);
  if (!lock || !taken) return 2;
  if (WaitForSingleObject(lock, 60000) != WAIT_OBJECT_0) return 3;
  ReleaseSemaphore(taken, 1, nullptr);
  Sleep(INFINITE);
  return 0;
}

}  // namespace holdtest
