// The wait loop shared by every wait of the platform.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "clock_internal.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "waitable.h"

namespace px {
namespace {

timespec ToTimespec(long long ns) {
  return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

bool g_no_waitv = false;

thread_local Waitable* t_cutOff = nullptr;

// How often a wait looks whether the owner of a mutex it waits for still
// lives: nobody wakes the waiters of a mutex whose owner died.
constexpr long long kOwnerPollNs = 50LL * 1000 * 1000;

// How often a wait on a named object looks whether the object's file was
// cut short.  A sleeper's futex is keyed on the file's page; once a peer
// cuts the file, no holder can wake that key any more (each one's pages
// are private zero pages from its first touch on), so the sleeper finds
// the cut by touching its word itself.
constexpr long long kCutLookNs = 100LL * 1000 * 1000;

// Sleeps until one of the words no longer holds its expected value, a wake
// arrives, or the real deadline passes.  Spurious returns are fine: the
// caller checks again.
void SleepOnWords(std::vector<futex_waitv>& words, long long deadline) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline != kNoDeadline) {
    ts = ToTimespec(deadline);
    tsp = &ts;
  }
  if (!g_no_waitv) {
    long rc = syscall(SYS_futex_waitv, words.data(), static_cast<unsigned>(words.size()), 0, tsp, CLOCK_MONOTONIC);
    if (rc >= 0 || errno != ENOSYS) return;
    g_no_waitv = true;
  }
  // Kernels before 5.16: sleep on the first word with a short bound so that
  // the others are still seen.
  long long now = RealNowNs();
  long long until = std::min(deadline, now + 2LL * 1000 * 1000);
  timespec rel = ToTimespec(std::max(0LL, until - now));
  int op = FUTEX_WAIT | ((words[0].flags & FUTEX_PRIVATE_FLAG) ? FUTEX_PRIVATE_FLAG : 0);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(words[0].uaddr), op, static_cast<uint32_t>(words[0].val), &rel,
          nullptr, 0);
}

void Snapshot(Waitable* w, futex_waitv* out) {
  bool shared = false;
  std::atomic<uint32_t>* word = w->WaitWord(&shared);
  out->val = word->load(std::memory_order_acquire);
  out->uaddr = reinterpret_cast<uintptr_t>(word);
  out->flags = FUTEX_32 | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  out->__reserved = 0;
}

bool TryAcquireAll(const std::vector<std::shared_ptr<Waitable>>& objects) {
  for (auto& o : objects) {
    if (!o->IsSignaled()) return false;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i]->TryAcquire()) {
      // Taken by someone else between the look and the take: give back what
      // this wait took and go on waiting.
      while (i-- > 0) objects[i]->Unacquire();
      return false;
    }
  }
  return true;
}

}  // namespace

void FutexWakeAll(std::atomic<uint32_t>* word, bool shared) {
  int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, INT_MAX, nullptr, nullptr, 0);
}

Waitable* SetThreadWaitCutOff(Waitable* cutOff) {
  Waitable* before = t_cutOff;
  t_cutOff = cutOff;
  return before;
}

DWORD WaitOnObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool wait_all, long long deadline,
                    const WaitOptions& options) {
  const size_t n = objects.size();
  Waitable* const cutOff = t_cutOff;
  const size_t extra = n + (options.extra ? 1 : 0);
  std::vector<futex_waitv> words(extra + (cutOff ? 1 : 0));
  for (;;) {
    for (size_t i = 0; i < n; ++i) Snapshot(objects[i].get(), &words[i]);
    if (options.extra) Snapshot(options.extra, &words[n]);
    if (cutOff) Snapshot(cutOff, &words[extra]);
    // Looked at after the snapshot touched each object's word: a state lost
    // with its file is not taken for a signal.
    for (auto& o : objects) {
      if (const DWORD failure = o->Failure()) {
        SetLastError(failure);
        return WAIT_FAILED;
      }
    }

    bool poll = false;
    bool shared = false;
    for (size_t i = 0; i < n; ++i) shared |= (words[i].flags & FUTEX_PRIVATE_FLAG) == 0;
    if (wait_all) {
      if (n > 0 && TryAcquireAll(objects)) {
        bool abandoned = false;
        for (auto& o : objects) abandoned |= o->ConsumeAbandoned();
        return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        if (objects[i]->TryAcquire()) {
          return (objects[i]->ConsumeAbandoned() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        }
      }
    }
    for (auto& o : objects) poll |= o->NeedsPolling();
    if (options.extra && options.extra->IsSignaled()) return WAIT_OBJECT_0 + static_cast<DWORD>(n);
    if (cutOff && cutOff->IsSignaled()) return WAIT_TIMEOUT;

    long long now = RealNowNs();
    if (now >= deadline) return WAIT_TIMEOUT;
    long long until = deadline;
    if (options.pump && *options.pump) {
      (*options.pump)();
      until = std::min(deadline, RealNowNs() + kPumpSliceNs);
    }
    if (poll) until = std::min(until, RealNowNs() + kOwnerPollNs);
    if (shared) until = std::min(until, RealNowNs() + kCutLookNs);
    if (words.empty()) {
      SleepUntilRealNs(until);
      continue;
    }
    bool signalled = false;
    for (futex_waitv& w : words) {
      uint32_t sleepOn = 0;
      if (!PrepareToSleep(reinterpret_cast<std::atomic<uint32_t>*>(w.uaddr), static_cast<uint32_t>(w.val), &sleepOn)) {
        signalled = true;
        break;
      }
      w.val = sleepOn;
    }
    if (signalled) continue;
    SleepOnWords(words, until);
  }
}

bool HasSleepersForTests(HANDLE object) {
  auto w = std::dynamic_pointer_cast<Waitable>(LookupAnyHandle(object));
  if (!w) return false;
  bool shared = false;
  return (w->WaitWord(&shared)->load(std::memory_order_acquire) & kSleepersBit) != 0;
}

DWORD ResolveWaitHandles(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<Waitable>>* out) {
  out->clear();
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    // A wait on INVALID_HANDLE_VALUE is almost always a failed open that went
    // unchecked; failing beats waiting forever on the current process.
    if (handles[i] == INVALID_HANDLE_VALUE || handles[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    auto w = std::dynamic_pointer_cast<Waitable>(LookupAnyHandle(handles[i]));
    if (!w) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (!w->CanSynchronize()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    out->push_back(std::move(w));
  }
  return WAIT_OBJECT_0;
}

}  // namespace px

extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

extern "C" DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                        DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<px::Waitable>> objects;
  if (px::ResolveWaitHandles(nCount, lpHandles, &objects) == WAIT_FAILED) return WAIT_FAILED;
  if (bWaitAll) {
    // Waiting for all of one object twice could never be satisfied.
    for (size_t i = 0; i < objects.size(); ++i) {
      for (size_t j = i + 1; j < objects.size(); ++j) {
        if (objects[i]->Identity() == objects[j]->Identity()) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  return px::WaitOnObjects(objects, bWaitAll != FALSE, px::RealDeadlineNs(dwMilliseconds));
}

#include "thread_internal.h"

namespace px {

std::shared_ptr<KernelObject> LookupAnyHandle(HANDLE h) {
  if (h == GetCurrentThread()) {
    auto self = CurrentThreadObject();
    if (!self) SetLastError(ERROR_INVALID_HANDLE);
    return self;
  }
  return LookupHandle(h);
}

}  // namespace px
