// Mutexes: owned by one thread at a time, recursive, and handed on as
// abandoned when the owning thread ends without releasing them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel_object.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace px {
namespace {

int32_t Self() { return static_cast<int32_t>(GetCurrentThreadId()); }

// Thread ids are unique across the machine while the thread lives, so the
// owner's id alone tells whether it still runs, in any process.  A process
// that was killed but not yet reaped still answers kill(); its state in
// /proc tells that it has ended.
bool ThreadAlive(int32_t tid) {
  if (kill(tid, 0) != 0 && errno != EPERM) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* paren = std::strrchr(buf, ')');
  if (!paren || paren[1] != ' ') return true;
  char state = paren[2];
  return state != 'Z' && state != 'X';
}

class MutexHandle : public Waitable {
 public:
  MutexHandle(std::shared_ptr<SyncObject> obj, ACCESS_MASK access) : obj_(std::move(obj)), access_(access) {}
  const char* Kind() const override { return "mutex"; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = obj_->shared();
    return &rec()->seq;
  }
  bool TryAcquire() override {
    ObjectRecord* r = rec();
    const int32_t self = Self();
    int32_t owner = r->value.load(std::memory_order_acquire);
    for (;;) {
      if (owner == self) {
        ++r->maximum;  // only the owner touches the recursion count
        return true;
      }
      bool abandoned = owner != 0 && !ThreadAlive(owner);
      if (owner != 0 && !abandoned) return false;
      if (r->value.compare_exchange_weak(owner, self, std::memory_order_acq_rel)) {
        r->maximum = 1;
        if (abandoned) r->abandoned_to.store(self, std::memory_order_relaxed);
        return true;
      }
    }
  }
  bool IsSignaled() override {
    int32_t owner = rec()->value.load(std::memory_order_acquire);
    return owner == 0 || owner == Self() || !ThreadAlive(owner);
  }
  void Unacquire() override { Release(); }
  bool ConsumeAbandoned() override {
    int32_t self = Self();
    return rec()->abandoned_to.compare_exchange_strong(self, 0, std::memory_order_relaxed);
  }
  bool NeedsPolling() override { return rec()->value.load(std::memory_order_relaxed) != 0; }
  bool CanSynchronize() const override { return (access_ & (SYNCHRONIZE | GENERIC_ALL)) != 0; }
  const void* Identity() const override { return obj_.get(); }

  bool Release() {
    ObjectRecord* r = rec();
    if (r->value.load(std::memory_order_acquire) != Self()) return false;
    if (--r->maximum > 0) return true;
    r->value.store(0, std::memory_order_release);
    SignalWord(&r->seq, obj_->shared());
    return true;
  }

 private:
  ObjectRecord* rec() const { return obj_->record(); }
  std::shared_ptr<SyncObject> obj_;
  ACCESS_MASK access_;
};

HANDLE CreateMutexCommon(LPCWSTR name, bool owned, ACCESS_MASK access) {
  ObjectRequest req;
  req.kind = ObjectKind::kMutex;
  req.create = true;
  // Only a mutex made by this call starts owned; an existing one is answered
  // as it is.
  req.value = owned ? Self() : 0;
  req.maximum = owned ? 1 : 0;
  return MakeHandle(name, req, access);
}

}  // namespace

std::shared_ptr<Waitable> MakeMutexHandle(std::shared_ptr<SyncObject> obj, ACCESS_MASK access) {
  return std::make_shared<MutexHandle>(std::move(obj), access);
}

}  // namespace px

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  return px::CreateMutexCommon(lpName, bInitialOwner != FALSE, MUTEX_ALL_ACCESS);
}

extern "C" HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
  return px::CreateMutexCommon(lpName, (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0,
                               dwDesiredAccess ? dwDesiredAccess : MUTEX_ALL_ACCESS);
}

extern "C" HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return px::OpenNamed(px::ObjectKind::kMutex, dwDesiredAccess, lpName);
}

extern "C" BOOL ReleaseMutex(HANDLE hMutex) {
  auto m = px::LookupHandleAs<px::MutexHandle>(hMutex);
  if (!m) return FALSE;
  if (!m->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}
