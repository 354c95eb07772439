/*
 * Exercises the platform's versions of the Win32 synchronization and thread calls: critical
 * sections, auto- and manual-reset events, semaphores, mutexes, waits on one or many handles,
 * thread handles and exit codes, and the scaled clock behind time-outs, sleeps and tick counts.
 * Every test runs under the SyncTest fixture, so its time-outs are in clock time; tests that raise
 * the scale further leave TearDown to put it back to 1. Worker threads get their inputs through
 * the thread parameter and report back through exit codes, semaphores or the struct they were
 * passed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// Every wait in these tests runs on a clock 100 times faster than real time.
class SyncTest : public ::testing::Test {
 protected:
  // At this scale a 3000000 ms time-out below lasts 30 s of real time, and a 20 ms one lasts 0.2
  // ms.
  void SetUp() override { px::SetTimeScale(100); }
  void TearDown() override { px::SetTimeScale(1); }
};

// Shared by all four AddMany threads; value is a plain long, so only the critical section keeps
// increments from being lost.
struct Counter {
  CRITICAL_SECTION cs;
  long value = 0;
};

DWORD WINAPI AddMany(LPVOID p) {
  auto* c = static_cast<Counter*>(p);
  for (int i = 0; i < 20000; ++i) {
    // The inner guard enters a section this thread already holds, which must not block; each guard
    // leaves once as it goes out of scope.
    px::ScopedCriticalSection outer(&c->cs);
    px::ScopedCriticalSection inner(&c->cs);  // recursive entry
    // Read and write kept apart so that any lost update shows as a short total.
    c->value = c->value + 1;
  }
  // Checked through GetExitCodeThread by the test.
  return 7;
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  Counter c;
  InitializeCriticalSection(&c.cs);
  HANDLE threads[4];
  for (auto& t : threads) t = CreateThread(nullptr, 0, AddMany, &c, 0, nullptr);
  // Waiting for all four means every thread has ended before the total is read, which must be 4 *
  // 20000 = 80000.
  ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(c.value, 4 * 20000);
  for (auto t : threads) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
  }
  DeleteCriticalSection(&c.cs);
}

// Answers 1 if this thread could enter the section and 0 if not; a successful entry is left at
// once so the holder's count is unchanged.
DWORD WINAPI TryEnterFromOtherThread(LPVOID p) {
  auto* cs = static_cast<CRITICAL_SECTION*>(p);
  if (!TryEnterCriticalSection(cs)) return 0;
  LeaveCriticalSection(cs);
  return 1;
}

TEST_F(SyncTest, CriticalSectionHeldUntilLastLeave) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // Entered twice by this thread, then left once: the section is still held once.
  EnterCriticalSection(&cs);
  ASSERT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  auto try_other = [&] {
    HANDLE t = CreateThread(nullptr, 0, TryEnterFromOtherThread, &cs, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    // Starts at 99 so a failed GetExitCodeThread reads as neither answer.
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return code;
  };
  EXPECT_EQ(try_other(), 0u) << "still held once";
  LeaveCriticalSection(&cs);
  EXPECT_EQ(try_other(), 1u);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaitAtATime) {
  // Auto-reset and created signalled, so the first wait takes the signal.
  HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the first wait reset it";
  SetEvent(e);
  SetEvent(e);  // sets do not count up
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(SyncTest, ManualResetEventStaysSetUntilReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

struct Waiters {
  HANDLE event;
  HANDLE ready;  // semaphore: one count per thread about to wait
  HANDLE woken;  // semaphore: one count per thread the event released
};

// Counts ready just before waiting, so ready means about to wait, not already waiting; answers 1
// if the event never releases it within the time-out.
DWORD WINAPI WaitAndReport(LPVOID p) {
  auto* w = static_cast<Waiters*>(p);
  ReleaseSemaphore(w->ready, 1, nullptr);
  if (WaitForSingleObject(w->event, 3000000) != WAIT_OBJECT_0) return 1;
  ReleaseSemaphore(w->woken, 1, nullptr);
  return 0;
}

TEST_F(SyncTest, OneSetWakesOneWaiterOfAnAutoResetEventAndAllOfAManualOne) {
  for (BOOL manual : {FALSE, TRUE}) {
    Waiters w{CreateEventW(nullptr, manual, FALSE, nullptr), CreateSemaphoreW(nullptr, 0, 3, nullptr),
              CreateSemaphoreW(nullptr, 0, 3, nullptr)};
    HANDLE threads[3];
    for (auto& t : threads) t = CreateThread(nullptr, 0, WaitAndReport, &w, 0, nullptr);
    // Even if a thread has not reached its wait yet, a set event stays signalled until taken, so
    // the count of wakes does not depend on that timing.
    for (int i = 0; i < 3; ++i) WaitForSingleObject(w.ready, INFINITE);
    SetEvent(w.event);
    int released = manual ? 3 : 1;
    for (int i = 0; i < released; ++i) EXPECT_EQ(WaitForSingleObject(w.woken, 3000000), WAIT_OBJECT_0);
    // A short wait that must find no further wake: one for auto-reset, three for manual.
    EXPECT_EQ(WaitForSingleObject(w.woken, 20), WAIT_TIMEOUT) << "manual=" << manual;
    // Two auto-reset waiters remain; the first two sets wake at least one, and the third wakes the
    // last or, if both already woke, leaves the event set with no one waiting.
    if (!manual) {
      SetEvent(w.event);
      SetEvent(w.event);  // may fold into one set if the first is not taken yet
      EXPECT_EQ(WaitForSingleObject(w.woken, 3000000), WAIT_OBJECT_0);
      SetEvent(w.event);
    }
    // All three threads must have ended whichever way the sets were taken.
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 3000000), WAIT_OBJECT_0);
    for (auto t : threads) CloseHandle(t);
    for (HANDLE h : {w.event, w.ready, w.woken}) CloseHandle(h);
  }
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesToPassItsMaximum) {
  // Starts at 1 with a maximum of 2.
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(s, nullptr);
  LONG previous = -1;
  // Count goes from 1 to 2; previous holds the count before the release.
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 1);
  // A third count would pass the maximum of 2, so the release fails.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT) << "the failed release added nothing";
  // After the two waits the count is 0; releasing 2 reaches the maximum exactly.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  CloseHandle(s);

  // An initial count above the maximum is rejected.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SyncTest, WaitForAnyAnswersTheLowestSignalledIndex) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[2]);
  SetEvent(e[1]);
  // e[1] was set after e[2], yet index 1 is answered: the lowest signalled index wins, not the
  // order of the sets.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  for (auto h : e) CloseHandle(h);
}

TEST_F(SyncTest, WaitForAllTakesNothingUnlessItTakesEverything) {
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {sem, ev};
  // The event is unsignalled, so the wait times out after 20 clock ms.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0) << "the semaphore was left as it was";
  ReleaseSemaphore(sem, 1, nullptr);
  SetEvent(ev);
  // Both are signalled now, so both are taken together: the semaphore drops to 0 and the
  // auto-reset event resets.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

  // The same handle twice in one wait-for-all is rejected as a parameter error.
  HANDLE twice[] = {sem, sem};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(sem);
  CloseHandle(ev);
}

TEST_F(SyncTest, BadHandlesFailTheWait) {
  // Created signalled and closed at once, so it is tested as a stale handle.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(e);
  struct Case {
    HANDLE handle;
    DWORD error;
  } cases[] = {
      {e, ERROR_INVALID_HANDLE},
      {nullptr, ERROR_INVALID_HANDLE},
      {INVALID_HANDLE_VALUE, ERROR_INVALID_HANDLE},
  };
  for (auto& c : cases) {
    EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
  // All null handles, one more than the limit of MAXIMUM_WAIT_OBJECTS.
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1] = {};
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
  // Setting through the closed handle fails as well.
  EXPECT_EQ(SetEvent(e), FALSE);
}

// No bound on how long the wait takes: one on real time would run for an
// hour, past the test's time-out.
TEST_F(SyncTest, TimeOutsRunOnTheScaledClock) {
  // Manual-reset and never set, so only the time-out ends the wait.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An hour of clock time: 36 ms of real time at this scale.
  px::SetTimeScale(100000);
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(e, 3600000), WAIT_TIMEOUT);
  // The elapsed time is read from GetTickCount64, which must run on the same scaled clock as the
  // wait.
  EXPECT_GE(GetTickCount64() - before, 3600000u);
  CloseHandle(e);
}

// No bound on how long a sleep takes: a sleep on real time, or one for a
// count already passed, would run for an hour, past the test's time-out.
TEST_F(SyncTest, SleepUntilPerformanceCountRunsOnTheScaledClock) {
  // An hour in performance counts, taking the counter to count microseconds: 3600 s times 1000000.
  constexpr LONGLONG kHour = 3600LL * 1000000;
  // An hour of clock time: 36 ms of real time at this scale.
  px::SetTimeScale(100000);
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  const LONGLONG target = start.QuadPart + kHour;
  px::SleepUntilPerformanceCount(target);
  QueryPerformanceCounter(&end);
  // The sleep must return no earlier than the target count.
  EXPECT_GE(end.QuadPart, target);
  // A count an hour back, on the real clock: it returns at once.
  px::SetTimeScale(1);
  QueryPerformanceCounter(&start);
  // Nothing is asserted: the test passes only by returning instead of running into its time-out.
  px::SleepUntilPerformanceCount(start.QuadPart - kHour);
}

TEST_F(SyncTest, TickCountStaysMonotonicAcrossScaleChangesAndWraps) {
  // Read at the fixture's scale of 100, then again after the scale changes, which must not move
  // the count back.
  ULONGLONG a = GetTickCount64();
  px::SetTimeScale(1);
  ULONGLONG b = GetTickCount64();
  px::SetTimeScale(1000);
  // At scale 1000, 1000 clock ms take one real ms, yet the tick count must still advance by at
  // least 1000.
  Sleep(1000);  // one real millisecond
  ULONGLONG c = GetTickCount64();
  EXPECT_LE(a, b);
  EXPECT_GE(c - b, 1000u);

  // GetTickCount is the low 32 bits and wraps as on Windows.  5,000 clock ms
  // before the wrap leave 50 ms of real time to read it at scale 100.
  px::SetTimeScale(100);
  // Moves the low 32 bits to 5000 short of the wrap: with low bits of 0x10, it advances by
  // 0x100000000 - 0x10 - 5000.
  px::AdvanceTickCount(0x100000000ULL - (GetTickCount64() & 0xFFFFFFFFULL) - 5000);
  DWORD before_wrap = GetTickCount();
  // 10000 clock ms, 100 ms real at scale 100, run past the wrap 5000 ms ahead.
  Sleep(10000);
  DWORD after_wrap = GetTickCount();
  EXPECT_LT(after_wrap, before_wrap);
  // Unsigned subtraction across the wrap gives the true elapsed time, from 0x100000000 - 5000 to
  // about 5000 being 10000.
  EXPECT_GE(static_cast<DWORD>(after_wrap - before_wrap), 10000u);
}

// The parameter's pointer value becomes the exit code; the test passes 5.
DWORD WINAPI ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// Set only by the destructor of Flag in EndThroughExitThread.
std::atomic<bool> g_unwound{false};

DWORD WINAPI EndThroughExitThread(LPVOID) {
  struct Flag {
    ~Flag() { g_unwound = true; }
  } flag;
  // Ends the thread from inside the function; Flag's destructor runs only if the stack is unwound.
  ExitThread(42);
}

TEST_F(SyncTest, ThreadHandlesReportStillActiveThenTheExitCode) {
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(5), CREATE_SUSPENDED, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(t), tid);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT) << "suspended";
  // ResumeThread answers the suspend count before the call, 1 for a thread created suspended.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(t);

  t = CreateThread(nullptr, 0, EndThroughExitThread, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(g_unwound) << "ExitThread unwinds the stack";
  CloseHandle(t);
}

}  // namespace

namespace {

// Filled in by the worker threads; in ReleaseForeignMutex wait_result holds the last error instead
// of a wait result.
struct MutexProbe {
  HANDLE mutex;
  DWORD wait_result;
  BOOL released;
};

// Waits without blocking and returns without releasing, so a taken mutex is left abandoned.
DWORD WINAPI TakeMutexAndEnd(LPVOID p) {
  auto* m = static_cast<MutexProbe*>(p);
  m->wait_result = WaitForSingleObject(m->mutex, 0);
  return 0;  // ends holding it
}

DWORD WINAPI ReleaseForeignMutex(LPVOID p) {
  auto* m = static_cast<MutexProbe*>(p);
  // Runs on a thread that never took the mutex, so the release must fail.
  m->released = ReleaseMutex(m->mutex);
  m->wait_result = GetLastError();
  return 0;
}

// Waits for the thread to end, so the probe is complete when read afterwards.
void RunThread(LPTHREAD_START_ROUTINE fn, MutexProbe* probe) {
  HANDLE t = CreateThread(nullptr, 0, fn, probe, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

TEST_F(SyncTest, MutexIsRecursiveOwnedAndHandedOnWhenAbandoned) {
  // Created owned by this thread, held once; the wait below makes it twice.
  MutexProbe probe{CreateMutexW(nullptr, TRUE, nullptr), 0, FALSE};
  ASSERT_NE(probe.mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(probe.mutex, 0), WAIT_OBJECT_0) << "the owner enters again";
  RunThread(ReleaseForeignMutex, &probe);
  EXPECT_FALSE(probe.released);
  EXPECT_EQ(probe.wait_result, static_cast<DWORD>(ERROR_NOT_OWNER));
  // This thread still holds the mutex, so the other thread's zero wait times out.
  RunThread(TakeMutexAndEnd, &probe);
  EXPECT_EQ(probe.wait_result, WAIT_TIMEOUT);
  // Two releases match the creation and the wait; the third finds it no longer owned.
  EXPECT_TRUE(ReleaseMutex(probe.mutex));
  EXPECT_TRUE(ReleaseMutex(probe.mutex));
  EXPECT_FALSE(ReleaseMutex(probe.mutex)) << "released as often as taken";

  // Now free, so the thread takes it and ends still holding it.
  RunThread(TakeMutexAndEnd, &probe);
  EXPECT_EQ(probe.wait_result, WAIT_OBJECT_0);
  // The abandoned mutex passes to this thread, told as WAIT_ABANDONED_0.
  EXPECT_EQ(WaitForSingleObject(probe.mutex, INFINITE), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(probe.mutex, 0), WAIT_OBJECT_0) << "abandoned is told once";
  // Two releases for the two times this thread took it, abandoned wait included.
  EXPECT_TRUE(ReleaseMutex(probe.mutex));
  EXPECT_TRUE(ReleaseMutex(probe.mutex));
  CloseHandle(probe.mutex);
}

}  // namespace
