// The waiting machinery behind every waitable handle.
//
// Each waitable object exposes one 32-bit word that is bumped (and woken)
// whenever its state changes in a way that may satisfy a waiter.  A waiter
// reads the words of all the objects it waits on, checks the states, and
// sleeps on all the words at once (futex_waitv) until one of them moves or
// its deadline passes.  Words of named objects lie in memory shared between
// processes and are woken without the private flag; words of objects that
// only this process sees are private.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/handles.h"
#include "platform/wintypes.h"

namespace px {

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(sizeof(std::atomic<int32_t>) == 4);

// Wakes every thread (of any process when shared) sleeping on word.
void FutexWakeAll(std::atomic<uint32_t>* word, bool shared);

class Waitable : public KernelObject {
 public:
  // The word a waiter sleeps on; *shared tells whether it is in memory
  // shared with other processes.
  virtual std::atomic<uint32_t>* WaitWord(bool* shared) = 0;
  // Takes the object when it is signalled (an auto-reset event is reset, a
  // semaphore count taken); true when taken.
  virtual bool TryAcquire() = 0;
  // True when TryAcquire would succeed now, without taking anything.
  virtual bool IsSignaled() = 0;
  // Gives back what one successful TryAcquire took (used when a wait for all
  // objects finds one of them gone and must let go of the others).
  virtual void Unacquire() {}
  // Whether this handle may be waited on (opened with SYNCHRONIZE).
  virtual bool CanSynchronize() const { return true; }
  // True once after a successful TryAcquire of this thread took an object
  // whose owner had died (a mutex): the wait answers WAIT_ABANDONED.
  virtual bool ConsumeAbandoned() { return false; }
  // True while the object can change state without anyone waking its word
  // (a mutex whose owner may die): a wait then looks again now and then.
  virtual bool NeedsPolling() { return false; }
  // The object behind the handle, so that two handles of one object compare
  // equal.
  virtual const void* Identity() const { return this; }
  // An object that can no longer be waited on (a named object whose file a
  // peer cut short): the error the wait fails with; ERROR_SUCCESS otherwise.
  virtual DWORD Failure() { return ERROR_SUCCESS; }
};

// A wait word counts the object's signals in its upper 31 bits; bit 0 tells
// that someone may be asleep on it.  A signal wakes only when the bit is set,
// so setting an event nobody waits for (the common case: completions found
// by the caller before it waits, the host's polled wake-up event) costs no
// system call.
inline constexpr uint32_t kSleepersBit = 1;
inline uint32_t SignalCount(uint32_t word) { return word & ~kSleepersBit; }

// Counts a signal on word and wakes its sleepers; the state change must be
// stored before.
inline void SignalWord(std::atomic<uint32_t>* word, bool shared) {
  uint32_t old = word->load(std::memory_order_relaxed);
  while (!word->compare_exchange_weak(old, (old + 2) & ~kSleepersBit, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
  }
  if (old & kSleepersBit) FutexWakeAll(word, shared);
}

// Announces a sleeper on word, which held `seen` when the caller last looked
// at the object's state.  Gives the value to sleep on, or false when a signal
// came in since (the caller looks at the state again instead of sleeping).
// Either the signaller sees the bit and wakes, or the sleeper sees the new
// count: both are read-modify-writes of the one word.
inline bool PrepareToSleep(std::atomic<uint32_t>* word, uint32_t seen, uint32_t* sleepOn) {
  const uint32_t now = word->fetch_or(kSleepersBit, std::memory_order_seq_cst);
  if (SignalCount(now) != SignalCount(seen)) return false;
  *sleepOn = now | kSleepersBit;
  return true;
}

struct WaitOptions {
  // Waited on as one more "any" object after the handles; it is peeked, not
  // taken (the thread's message queue in MsgWaitForMultipleObjects).
  Waitable* extra = nullptr;
  // Called before sleeping and at least every kPumpSliceNs while asleep.
  const std::function<void()>* pump = nullptr;
};

inline constexpr long long kPumpSliceNs = 10LL * 1000 * 1000;

// A thread's cut-off: while one is set for the thread (a local server's
// call in flight) and signalled (the server's service ends), every wait of
// that thread answers WAIT_TIMEOUT once it has found none of its objects
// signalled, at once or as it sleeps, whatever its time-out.  Answers the
// cut-off set before, for the caller to put back.
Waitable* SetThreadWaitCutOff(Waitable* cutOff);

// Waits on objects; answers WAIT_OBJECT_0 + i, WAIT_OBJECT_0 + n for the
// extra object, or WAIT_TIMEOUT.  deadline is a real monotonic instant
// (kNoDeadline for none).
DWORD WaitOnObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool wait_all, long long deadline,
                    const WaitOptions& options = {});

// Resolves handles for a wait; WAIT_FAILED with the last error set when one
// is not waitable.
DWORD ResolveWaitHandles(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<Waitable>>* out);

// The object a pseudo handle stands for (GetCurrentThread,
// GetCurrentProcess), or one from the handle table.
std::shared_ptr<KernelObject> LookupAnyHandle(HANDLE h);

}  // namespace px
