/*
 * Supplies the Windows tick and performance counters from CLOCK_MONOTONIC, optionally run faster
 * or slower by a scale read from the environment variable named kTimeScaleEnvVar. One ClockState,
 * made on first use and guarded by its mutex, maps real nanoseconds to tick nanoseconds through a
 * base pair and the scale. Changing the scale or advancing the count only moves the base, so
 * readings never jump backwards. Sleeps turn scaled milliseconds or counter values into absolute
 * real deadlines and wait on them.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "clock_internal.h"

namespace px {
namespace {

// tick(real) = base_tick + (real - base_real) * scale, in nanoseconds.  At
// start-up base_tick = base_real = now, so at scale 1 the tick count is the
// machine's monotonic clock and agrees between processes.
struct ClockState {
  std::mutex lock;
  double scale = 1.0;
  long long base_real_ns = 0;
  // long double keeps fractional nanoseconds that scaling produces, so repeated rebasing does not
  // accumulate rounding.
  long double base_tick_ns = 0;
};

double ScaleFromEnv() {
  const char* s = std::getenv(kTimeScaleEnvVar);
  if (!s || !*s) return 1.0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // Text that does not parse, NaN, infinity, zero or a negative value all fall back to 1.0, e.g.
  // "abc" or "0".
  if (end == s || !std::isfinite(v) || v <= 0) return 1.0;
  return v;
}

ClockState& State() {
  static ClockState* state = [] {
    auto* st = new ClockState;  // outlives static destructors
    st->scale = ScaleFromEnv();
    st->base_real_ns = RealNowNs();
    st->base_tick_ns = static_cast<long double>(st->base_real_ns);
    return st;
  }();
  return *state;
}

// Caller holds st.lock. At scale 2, one real second after base_real_ns gives base_tick_ns plus
// 2e9.
long double TickNsLocked(ClockState& st, long long real) {
  return st.base_tick_ns + static_cast<long double>(real - st.base_real_ns) * st.scale;
}

}  // namespace

long long RealNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SetTimeScale(double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) return;
  auto& st = State();
  {
    std::lock_guard<std::mutex> g(st.lock);
    long long now = RealNowNs();
    // The tick reached under the old scale becomes the new base, so the count continues from where
    // it was at the new rate.
    st.base_tick_ns = TickNsLocked(st, now);
    st.base_real_ns = now;
    st.scale = scale;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", scale);
  // %.17g prints enough digits for the double to read back exactly in ScaleFromEnv.
  setenv(kTimeScaleEnvVar, text, 1);
}

double TimeScale() {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.lock);
  return st.scale;
}

void AdvanceTickCount(ULONGLONG ms) {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.lock);
  st.base_tick_ns += static_cast<long double>(ms) * 1e6L;
}

// At scale 2, 1000 ms becomes 5e8 real ns. The cap keeps RealNowNs() plus the result inside long
// long.
long long ScaledToRealNs(ULONGLONG ms) {
  long double ns = static_cast<long double>(ms) * 1e6L / TimeScale();
  if (ns > 4e18L) return 4000000000000000000LL;
  return static_cast<long long>(ns);
}

void SleepUntilPerformanceCount(LONGLONG count) {
  long long deadline = 0;
  {
    auto& st = State();
    std::lock_guard<std::mutex> g(st.lock);
    // The real instant at which the tick count reaches the count's
    // nanoseconds: the inverse of TickNsLocked.
    const long double tick = static_cast<long double>(count) * 1e3L;
    // A counter value is in microseconds: times 1e3 gives tick ns, then the offset from
    // base_tick_ns divided by scale gives real ns.
    deadline = st.base_real_ns + static_cast<long long>((tick - st.base_tick_ns) / st.scale);
  }
  if (deadline > RealNowNs()) SleepUntilRealNs(deadline);
}

long long RealDeadlineNs(DWORD ms) {
  if (ms == INFINITE) return kNoDeadline;
  return RealNowNs() + ScaledToRealNs(ms);
}

void SleepUntilRealNs(long long deadline) {
  timespec ts{static_cast<time_t>(deadline / 1000000000LL), static_cast<long>(deadline % 1000000000LL)};
  // Restarting with the same absolute time after a signal keeps the deadline from drifting.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace px



extern "C" ULONGLONG GetTickCount64() {
  auto& st = px::State();
  long long now = px::RealNowNs();
  std::lock_guard<std::mutex> g(st.lock);
  return static_cast<ULONGLONG>(px::TickNsLocked(st, now) / 1e6L);
}

// Truncated to 32 bits, so it wraps after 2^32 ms, about 49.7 days of ticks.
extern "C" DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

extern "C" DWORD timeGetTime() { return GetTickCount(); }

extern "C" BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) return FALSE;
  auto& st = px::State();
  long long now = px::RealNowNs();
  std::lock_guard<std::mutex> g(st.lock);
  // Microseconds, matching the fixed frequency of 1,000,000 reported by QueryPerformanceFrequency.
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(px::TickNsLocked(st, now) / 1e3L);
  return TRUE;
}

extern "C" BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) return FALSE;
  lpFrequency->QuadPart = 1000000;
  return TRUE;
}

extern "C" void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    // Never returns; it sleeps in one-hour real steps.
    for (;;) px::SleepUntilRealNs(px::RealNowNs() + 3600LL * 1000000000LL);
  }
  px::SleepUntilRealNs(px::RealDeadlineNs(dwMilliseconds));
}
