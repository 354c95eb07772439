/*
 * Implements Win32-style threads over pthreads and futexes. CreateThread hands a shared
 * ThreadObject and the start routine to a detached pthread through a heap ThreadStart, then blocks
 * until the new thread publishes its kernel id. The new thread records itself in thread-local
 * state, waits while created suspended, runs the routine, and on the way out runs the registered
 * exit hooks and marks its object ended, which wakes waiters on the handle. The pseudo handle from
 * GetCurrentThread stands for the caller's own object, which exists only for threads made by
 * CreateThread.
 */
#include "platform/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "thread_internal.h"
#include "waitable.h"

namespace px {

namespace {

thread_local DWORD t_tid = 0;
thread_local ThreadObject* t_self = nullptr;
// Set from the routine's return value or by ExitThread; ExitGuard reads it as the thread ends.
thread_local DWORD t_exit_code = 0;

struct ThreadStart {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

// Publishes the end of the thread even when it leaves by ExitThread (the
// stack unwinds through this guard).
struct ExitGuard {
  ThreadObject* object;
  ~ExitGuard() {
    RunThreadExitHooks();
    object->Finish(t_exit_code);
    t_self = nullptr;
  }
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  std::shared_ptr<ThreadObject> self = std::move(start->object);
  t_self = self.get();
  EnsureThreadQueue();
  // The id is published before the suspension wait, so CreateThread, blocked in WaitForId, returns
  // even for CREATE_SUSPENDED threads.
  self->Started(GetCurrentThreadId());
  self->WaitUntilResumed();
  // Declared after the wait and before the call, so hooks and Finish run once the routine returns
  // or ExitThread unwinds the stack.
  ExitGuard guard{self.get()};
  t_exit_code = start->routine(start->parameter);
  return nullptr;
}

std::mutex g_hooks_lock;
std::vector<void (*)()>& Hooks() {
  // Allocated once and never destroyed, so the list stays usable after static destructors have
  // run.
  static auto* hooks = new std::vector<void (*)()>;
  return *hooks;
}

}  // namespace

void AddThreadExitHook(void (*hook)()) {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  Hooks().push_back(hook);
}

void RunThreadExitHooks() {
  // The list is copied under the lock and run outside it, so a hook may itself call
  // AddThreadExitHook without deadlocking.
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> g(g_hooks_lock);
    hooks = Hooks();
  }
  for (auto hook : hooks) hook();
}

ThreadObject::ThreadObject(bool suspended) : suspended_(suspended ? 1 : 0) {}

std::atomic<uint32_t>* ThreadObject::WaitWord(bool* shared) {
  *shared = false;
  return &seq_;
}

// Only reads ended_ and never clears it, so an ended thread stays signalled for every waiter.
bool ThreadObject::TryAcquire() { return ended_.load(std::memory_order_acquire) != 0; }
bool ThreadObject::IsSignaled() { return TryAcquire(); }

void ThreadObject::Started(DWORD tid) {
  tid_.store(tid, std::memory_order_release);
  FutexWakeAll(reinterpret_cast<std::atomic<uint32_t>*>(&tid_), false);
}

DWORD ThreadObject::WaitForId() {
  DWORD tid;
  // Loops because a futex wait can return early or spuriously; 0 serves as the not-yet-started
  // value.
  while ((tid = tid_.load(std::memory_order_acquire)) == 0) {
    syscall(SYS_futex, &tid_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  return tid;
}

void ThreadObject::WaitUntilResumed() {
  while (suspended_.load(std::memory_order_acquire) != 0) {
    syscall(SYS_futex, &suspended_, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

// Returns 1 when it released a suspended thread and 0 otherwise; only the thread itself waits on
// suspended_, so one wake is enough.
DWORD ThreadObject::Resume() {
  uint32_t was = suspended_.exchange(0, std::memory_order_acq_rel);
  if (was) syscall(SYS_futex, &suspended_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  return was;
}

void ThreadObject::Finish(DWORD code) {
  // The code is stored before the release store to ended_, so anyone whose acquire load in
  // ExitCode sees ended_ also sees the code.
  exit_code_.store(code, std::memory_order_relaxed);
  ended_.store(1, std::memory_order_release);
  SignalWord(&seq_, false);
}

DWORD ThreadObject::ExitCode() const {
  return ended_.load(std::memory_order_acquire) ? exit_code_.load(std::memory_order_relaxed) : STILL_ACTIVE;
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (t_self) return t_self->shared_from_this();
  return nullptr;
}

void SetCurrentThreadName(const char* name) {
  // Linux thread names hold at most 15 characters plus the terminator, so longer names are cut; a
  // null name sets an empty one.
  char text[16] = {};
  for (size_t i = 0; name && name[i] && i < sizeof text - 1; ++i) text[i] = name[i];
  pthread_setname_np(pthread_self(), text);
}

}  // namespace px

namespace {

const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

std::shared_ptr<px::ThreadObject> LookupThread(HANDLE h) {
  // Fails with ERROR_INVALID_HANDLE when the calling thread was not made by CreateThread.
  if (h == kCurrentThreadPseudo) {
    auto self = px::CurrentThreadObject();
    if (!self) SetLastError(ERROR_INVALID_HANDLE);
    return self;
  }
  return px::LookupHandleAs<px::ThreadObject>(h);
}

}  // namespace

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                               LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<px::ThreadObject>((dwCreationFlags & CREATE_SUSPENDED) != 0);
  auto* start = new px::ThreadStart{object, lpStartAddress, lpParameter};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, since the ThreadObject, not pthread_join, carries the end of the thread and its exit
  // code.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Sizes below PTHREAD_STACK_MIN, 0 included, keep the default stack.
  if (dwStackSize >= static_cast<SIZE_T>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, dwStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, px::ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD tid = object->WaitForId();
  if (lpThreadId) *lpThreadId = tid;
  return px::InsertHandle(std::move(object));
}

extern "C" DWORD ResumeThread(HANDLE hThread) {
  auto t = LookupThread(hThread);
  if (!t) return static_cast<DWORD>(-1);
  return t->Resume();
}

extern "C" void ExitThread(DWORD dwExitCode) {
  px::t_exit_code = dwExitCode;
  pthread_exit(nullptr);
}

extern "C" BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = LookupThread(hThread);
  if (!t) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = t->ExitCode();
  return TRUE;
}

extern "C" DWORD GetThreadId(HANDLE Thread) {
  if (Thread == kCurrentThreadPseudo) return GetCurrentThreadId();
  auto t = LookupThread(Thread);
  return t ? t->WaitForId() : 0;
}

extern "C" HANDLE GetCurrentThread() { return kCurrentThreadPseudo; }

extern "C" DWORD GetCurrentThreadId() {
  if (px::t_tid == 0) px::t_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return px::t_tid;
}

extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

extern "C" BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  if (hThread == kCurrentThreadPseudo) {
    // Priorities are only stored and read back; a caller with no object of its own still gets TRUE
    // and nothing is kept.
    if (px::t_self) px::t_self->set_priority(nPriority);
    return TRUE;
  }
  auto t = LookupThread(hThread);
  if (!t) return FALSE;
  t->set_priority(nPriority);
  return TRUE;
}

extern "C" int GetThreadPriority(HANDLE hThread) {
  if (hThread == kCurrentThreadPseudo) return px::t_self ? px::t_self->priority() : THREAD_PRIORITY_NORMAL;
  auto t = LookupThread(hThread);
  return t ? t->priority() : THREAD_PRIORITY_ERROR_RETURN;
}

extern "C" BOOL SwitchToThread() { return sched_yield() == 0; }
