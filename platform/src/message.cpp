/*
 * Implements per-thread message queues behind PostThreadMessageW, PeekMessageW, GetMessageW and
 * the MsgWait* calls; windows are not supported, so any hWnd fails. OwnQueue creates a thread's
 * MessageQueue on first use and keeps it in a process-wide map keyed by thread id, where posters
 * look it up. A queue is dropped when its thread ends, through the thread-exit hook or a
 * thread_local destructor. Each queue is a Waitable whose sequence word is signalled on every
 * post. GetMessageW, WaitMessage and the wait functions sleep on that word and wake on any post.
 */
#include "platform/message.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "clock_internal.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "thread_internal.h"
#include "waitable.h"

namespace px {
namespace {

class MessageQueue : public Waitable {
 public:
  const char* Kind() const override { return "message queue"; }
  // The word is reported as not shared between processes, matching the private futex wait in
  // SleepUntilPost.
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = false;
    return &seq_;
  }
  // Peeked, never taken: a message-pumping wait leaves the messages to the
  // caller's PeekMessage.
  bool TryAcquire() override { return IsSignaled(); }
  // Signalled while any message is queued or a quit is pending, whatever filter a later Peek uses.
  bool IsSignaled() override {
    std::lock_guard<std::mutex> g(lock_);
    return !messages_.empty() || quit_;
  }

  void Post(const MSG& msg) {
    {
      std::lock_guard<std::mutex> g(lock_);
      messages_.push_back(msg);
    }
    // Signalled after the lock is released, so a woken waiter can take the lock at once to peek.
    SignalWord(&seq_, false);
  }
  void PostQuit(int code) {
    {
      std::lock_guard<std::mutex> g(lock_);
      quit_ = true;
      quit_code_ = code;
    }
    SignalWord(&seq_, false);
  }
  // Returns the earliest message in posting order whose id lies in [min, max]; a filter of 0, 0
  // accepts all, and skipped messages stay in place.
  bool Peek(MSG* out, UINT min, UINT max, bool remove) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if ((min == 0 && max == 0) || (it->message >= min && it->message <= max)) {
        *out = *it;
        if (remove) messages_.erase(it);
        return true;
      }
    }
    // WM_QUIT comes only after every other message, whatever the filter.
    if (quit_ && messages_.empty()) {
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(quit_code_);
      out->time = GetTickCount();
      // Removing the quit clears it, and several PostQuit calls before that collapse into one
      // WM_QUIT carrying the latest code.
      if (remove) quit_ = false;
      return true;
    }
    return false;
  }

  // GetMessageW reads this before peeking, so a post landing between the peek and the sleep
  // changes the count and the sleep returns at once.
  uint32_t Seen() { return seq_.load(std::memory_order_acquire); }
  // Sleeps until a message is posted after `seen` was read, running the pump
  // hook meanwhile.
  void SleepUntilPost(uint32_t seen) {
    // Without a pump hook the futex wait has no timeout; with one, each wait lasts at most
    // kPumpSliceNs, so the hook runs once per slice until a post arrives.
    while (SignalCount(seq_.load(std::memory_order_acquire)) == SignalCount(seen)) {
      timespec slice{0, kPumpSliceNs};
      if (pump) pump();
      uint32_t sleepOn = 0;
      // When PrepareToSleep answers false, the loop ends without sleeping.
      if (!PrepareToSleep(&seq_, seen, &sleepOn)) break;
      syscall(SYS_futex, &seq_, FUTEX_WAIT_PRIVATE, sleepOn, pump ? &slice : nullptr, nullptr, 0);
    }
  }

  // Set by SetThreadPumpHook and SetThreadDispatchHook, which act on the calling thread's own
  // queue.
  std::function<void()> pump;
  std::function<LRESULT(const MSG&)> dispatch;

 private:
  std::mutex lock_;
  std::deque<MSG> messages_;
  bool quit_ = false;
  int quit_code_ = 0;
  std::atomic<uint32_t> seq_{0};
};

struct Queues {
  std::mutex lock;
  std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> by_thread;
};

Queues& AllQueues() {
  // Never destroyed, so thread exits during process teardown still find the map.
  static auto* q = new Queues;
  return *q;
}

void DropQueue(DWORD tid) {
  // Declared before the lock guard, so the last reference is released after the map lock is
  // dropped and the queue's hooks are destroyed outside it.
  std::shared_ptr<MessageQueue> dropped;
  auto& q = AllQueues();
  std::lock_guard<std::mutex> g(q.lock);
  auto it = q.by_thread.find(tid);
  if (it == q.by_thread.end()) return;
  dropped = std::move(it->second);
  q.by_thread.erase(it);
}

// Takes the queue away when a thread that made one ends, whoever made the
// thread.
struct QueueOwner {
  // Zero means this thread never created a queue.
  DWORD tid = 0;
  ~QueueOwner() {
    if (tid) DropQueue(tid);
  }
};
thread_local QueueOwner t_queue_owner;

std::shared_ptr<MessageQueue> FindQueue(DWORD tid) {
  auto& q = AllQueues();
  std::lock_guard<std::mutex> g(q.lock);
  auto it = q.by_thread.find(tid);
  return it == q.by_thread.end() ? nullptr : it->second;
}

void DropOwnQueue() {
  if (t_queue_owner.tid) DropQueue(t_queue_owner.tid);
  // Cleared so the thread_local destructor later finds nothing left to drop.
  t_queue_owner.tid = 0;
}

}  // namespace

std::shared_ptr<MessageQueue> OwnQueue() {
  DWORD tid = GetCurrentThreadId();
  auto& q = AllQueues();
  std::lock_guard<std::mutex> g(q.lock);
  // operator[] inserts an empty slot on first use, and the queue is created under the map lock so
  // two calls on one thread cannot make two.
  auto& slot = q.by_thread[tid];
  if (!slot) {
    slot = std::make_shared<MessageQueue>();
    t_queue_owner.tid = tid;
  }
  return slot;
}

void EnsureThreadQueue() {
  // The thread-exit hook is installed once per process, on the first call.
  static const bool hooked = (AddThreadExitHook(&DropOwnQueue), true);
  (void)hooked;
  OwnQueue();
}

void SetThreadPumpHook(std::function<void()> hook) { OwnQueue()->pump = std::move(hook); }

void SetThreadDispatchHook(std::function<LRESULT(const MSG&)> hook) { OwnQueue()->dispatch = std::move(hook); }

}  // namespace px

extern "C" BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // Fails with ERROR_INVALID_THREAD_ID when the target thread has no queue yet; posting never
  // creates one.
  auto queue = px::FindQueue(idThread);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  MSG msg{};
  msg.message = Msg;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = GetTickCount();
  queue->Post(msg);
  return TRUE;
}

extern "C" void PostQuitMessage(int nExitCode) { px::OwnQueue()->PostQuit(nExitCode); }

extern "C" BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg || hWnd) {
    SetLastError(hWnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the PM_REMOVE bit of wRemoveMsg matters.
  return px::OwnQueue()->Peek(lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

extern "C" BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg || hWnd) {
    SetLastError(hWnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto queue = px::OwnQueue();
  // Retries until a message in the filter is taken; a wakeup by a post outside the filter just
  // loops back to sleep.
  for (;;) {
    uint32_t seen = queue->Seen();
    if (queue->Peek(lpMsg, wMsgFilterMin, wMsgFilterMax, true)) break;
    queue->SleepUntilPost(seen);
  }
  // WM_QUIT yields FALSE, bad arguments yield -1, and any other message yields TRUE.
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

extern "C" BOOL TranslateMessage(const MSG*) { return FALSE; }

extern "C" LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) return 0;
  auto queue = px::OwnQueue();
  // Without a dispatch hook every message answers 0.
  return queue->dispatch ? queue->dispatch(*lpMsg) : 0;
}

extern "C" BOOL WaitMessage() {
  auto queue = px::OwnQueue();
  // Sleeps until a post after this call, even if messages are already queued.
  queue->SleepUntilPost(queue->Seen());
  return TRUE;
}

extern "C" DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                             DWORD dwWakeMask, DWORD dwFlags) {
  std::vector<std::shared_ptr<px::Waitable>> objects;
  if (px::ResolveWaitHandles(nCount, pHandles, &objects) == WAIT_FAILED) return WAIT_FAILED;
  auto queue = px::OwnQueue();
  px::WaitOptions options;
  // Thread messages are all posted messages: any wake mask that includes
  // them (QS_ALLINPUT does) lets the queue end the wait.
  if (dwWakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) options.extra = queue.get();
  options.pump = &queue->pump;
  // MWMO_WAITALL over no handles is treated as a wait for any.
  bool all = (dwFlags & MWMO_WAITALL) != 0 && nCount > 0;
  return px::WaitOnObjects(objects, all, px::RealDeadlineNs(dwMilliseconds), options);
}

extern "C" DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                           DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}
