// The one clock of the platform.  GetTickCount, Sleep, timeGetTime and every
// wait time-out run on it, so that tests can run the system's long time-outs
// (10 s lock waits, 2 s button cycles) in a fraction of real time: with a
// time scale of 100 a 10,000 ms time-out passes in 100 ms and the tick count
// moves 100 times faster.  The scale comes from PX_TIME_SCALE at start-up
// (children inherit it) or from px::SetTimeScale.
#pragma once

#include "platform/wintypes.h"

namespace px {

inline constexpr const char* kTimeScaleEnvVar = "PX_TIME_SCALE";

// Sets how many times faster than real time the clock runs (> 0; 1 is real
// time).  Also exported to PX_TIME_SCALE so that child processes follow.
// The tick count stays monotonic across a change of scale.
void SetTimeScale(double scale);
double TimeScale();

// Moves the tick count forward without any real time passing, e.g. to bring
// it near the 32-bit wrap of GetTickCount.  Running waits keep their own
// deadlines.
void AdvanceTickCount(ULONGLONG ms);

// The real-time length of a clock interval, in nanoseconds, for code that
// must wait on something the platform does not wrap (a socket, a poll()).
long long ScaledToRealNs(ULONGLONG ms);

// Sleeps until QueryPerformanceCounter reaches `count` (returns at once when
// it has): to the microsecond, where Sleep rounds to whole milliseconds.
void SleepUntilPerformanceCount(LONGLONG count);

}  // namespace px

extern "C" {
DWORD GetTickCount();
ULONGLONG GetTickCount64();
DWORD timeGetTime();
void Sleep(DWORD dwMilliseconds);

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// A counter of 1,000,000 counts per second of clock time (scaled like the
// tick count).
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
}
