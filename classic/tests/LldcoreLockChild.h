// A child process in which lldcore, as the host service runs it (session
// 0), opens the scanner and asks for the lock it shares with the classic
// driver.  Entry "lldcore_lock", arguments: the scanner's device path, then
// "hold" (keep the lock until the parent sets kLetGoEvent, after setting
// kHeldEvent; exit 0) or "try" (exit 0 when the lock was free, 1 when the
// scanner was in use).  The parent sets PX_SESSION_ID=0 for the child and
// makes it wait no longer than it must with PX_TIME_SCALE.
#pragma once

namespace classic_test {

inline constexpr wchar_t kHeldEvent[] = L"Global\\classic_lld_held";
inline constexpr wchar_t kLetGoEvent[] = L"Global\\classic_lld_let_go";

}  // namespace classic_test
