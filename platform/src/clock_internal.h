// Clock helpers shared by the waits of the platform.
#pragma once

#include <climits>

#include "platform/wintypes.h"

namespace px {

inline constexpr long long kNoDeadline = LLONG_MAX;

// CLOCK_MONOTONIC in nanoseconds.
long long RealNowNs();
// The real monotonic instant at which a wait of `ms` clock milliseconds ends,
// or kNoDeadline for INFINITE.
long long RealDeadlineNs(DWORD ms);
void SleepUntilRealNs(long long deadline);

}  // namespace px
