#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "waitable.h"

namespace px {

// A thread made by CreateThread.  Signalled once the thread has ended.
class ThreadObject : public Waitable, public std::enable_shared_from_this<ThreadObject> {
 public:
  explicit ThreadObject(bool suspended);
  const char* Kind() const override { return "thread"; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override;
  bool TryAcquire() override;
  bool IsSignaled() override;

  void Started(DWORD tid);
  DWORD WaitForId();
  void WaitUntilResumed();
  DWORD Resume();
  void Finish(DWORD code);
  DWORD ExitCode() const;
  int priority() const { return priority_.load(std::memory_order_relaxed); }
  void set_priority(int p) { priority_.store(p, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> ended_{0};
  std::atomic<DWORD> exit_code_{0};
  std::atomic<DWORD> tid_{0};
  std::atomic<uint32_t> suspended_;
  std::atomic<int> priority_{0};
};

// The object of the calling thread when CreateThread made it, else null.
std::shared_ptr<ThreadObject> CurrentThreadObject();

// Run on the ending thread before its handle is signalled (the message
// queue drops itself here).
void AddThreadExitHook(void (*hook)());
void RunThreadExitHooks();

// Gives the calling thread its message queue.
void EnsureThreadQueue();

}  // namespace px
