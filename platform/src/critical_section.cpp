/*
 * Recursive critical sections built on a Linux futex. LockCount is the three-state lock word,
 * OwningThread holds the caller's thread id cast to a handle, and RecursionCount holds the depth
 * of nested entries. Enter and TryEnter first check ownership, so the holder re-enters without
 * touching the word. Leave releases only when the depth reaches zero. Initialize and Delete just
 * zero the structure.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// LockCount: 0 free, 1 held, 2 held and someone may sleep on it.
constexpr LONG kFree = 0;
constexpr LONG kHeld = 1;
constexpr LONG kContended = 2;

// Returns the value that was found in the word, so a result equal to expected means the swap took
// place; on failure the builtin writes the current value into the local copy.
LONG CompareExchange(LONG* word, LONG expected, LONG desired) {
  __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
  return expected;
}

void FutexWait(LONG* word, LONG value) {
  syscall(SYS_futex, word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

void FutexWakeOne(LONG* word) { syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0); }

HANDLE SelfTag() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId())); }

bool OwnedByCaller(LPCRITICAL_SECTION cs) {
  return __atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == SelfTag();
}

void TakeOwnership(LPCRITICAL_SECTION cs) {
  __atomic_store_n(&cs->OwningThread, SelfTag(), __ATOMIC_RELAXED);
  cs->RecursionCount = 1;
}

}  // namespace

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}

extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  InitializeCriticalSection(lpCriticalSection);
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

extern "C" BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD) {
  return InitializeCriticalSectionAndSpinCount(lpCriticalSection, dwSpinCount);
}

// The three below are the lock itself, a futex word the analysis of
// platform/threadsafety.h does not see taken; their callers are checked.
extern "C" void EnterCriticalSection(LPCRITICAL_SECTION cs) NO_THREAD_SAFETY_ANALYSIS {
  if (OwnedByCaller(cs)) {
    ++cs->RecursionCount;
    return;
  }
  LONG c = CompareExchange(&cs->LockCount, kFree, kHeld);
  if (c != kFree) {
    do {
      // A first failure marks the word contended before sleeping, so the releasing thread knows it
      // must wake someone. Retries swap free for contended, never for held, because another
      // sleeper may still be waiting.
      if (c == kContended || CompareExchange(&cs->LockCount, kHeld, kContended) != kFree) {
        FutexWait(&cs->LockCount, kContended);
      }
    } while ((c = CompareExchange(&cs->LockCount, kFree, kContended)) != kFree);
  }
  TakeOwnership(cs);
}

extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) NO_THREAD_SAFETY_ANALYSIS {
  if (OwnedByCaller(cs)) {
    ++cs->RecursionCount;
    return TRUE;
  }
  if (CompareExchange(&cs->LockCount, kFree, kHeld) != kFree) return FALSE;
  TakeOwnership(cs);
  return TRUE;
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION cs) NO_THREAD_SAFETY_ANALYSIS {
  // Leaving a section the caller does not hold is a caller's fault; ignoring
  // it keeps the owner's lock intact.
  if (!OwnedByCaller(cs) || cs->RecursionCount <= 0) return;
  if (--cs->RecursionCount > 0) return;
  __atomic_store_n(&cs->OwningThread, nullptr, __ATOMIC_RELAXED);
  // Exchange rather than a plain store lets the releaser see whether a waiter marked the word;
  // only then is the futex woken, and for a single thread.
  if (__atomic_exchange_n(&cs->LockCount, kFree, __ATOMIC_RELEASE) == kContended) FutexWakeOne(&cs->LockCount);
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}
