// One time-out shared by waits made one after another (a lock, then a
// second lock; a connect, then a lock): each wait gets what is left of it,
// counted on the platform clock from the construction, so the waits together
// never last longer than the time-out.  INFINITE stays INFINITE.
#pragma once

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/wintypes.h"

class WaitDeadline {
 public:
  explicit WaitDeadline(DWORD timeoutMs) : m_start(GetTickCount64()), m_timeoutMs(timeoutMs) {}

  // What is left, 0 once the time-out has passed.
  DWORD Left() const {
    if (m_timeoutMs == INFINITE) return INFINITE;
    const ULONGLONG spent = GetTickCount64() - m_start;
    return spent >= m_timeoutMs ? 0 : static_cast<DWORD>(m_timeoutMs - spent);
  }

 private:
  ULONGLONG m_start;
  DWORD m_timeoutMs;
};
