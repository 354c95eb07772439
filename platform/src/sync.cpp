// Events and semaphores.
#include "platform/sync.h"
#include "platform/sharedlock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "clock_internal.h"
#include "kernel_object.h"

namespace px {
namespace {

// The object this thread's last take found given back from a taker that had
// ended, until the wait that made the take reports it (WAIT_ABANDONED_0).
thread_local const SyncObject* t_took_given_back = nullptr;

std::atomic<void (*)()> g_before_claim{nullptr};

// The end of this thread's waits for objects' files (ObjectWaitsWithin).
thread_local long long t_object_wait_deadline = kNoDeadline;

// Takes a recorded lock for this process: a free value (1, or any count a
// peer wrote) becomes this process's mark.  A lock that no live process
// holds is given back first.
bool TakeRecorded(SyncObject* obj) {
  ObjectRecord* r = obj->record();
  obj->ReviveIfTakerEnded();
  if (r->value.load(std::memory_order_acquire) <= 0) return false;
  if (g_before_claim.load(std::memory_order_relaxed) != nullptr) {
    if (auto hook = g_before_claim.exchange(nullptr)) hook();
  }
  switch (obj->TakeAtPlace()) {
    case SyncObject::kTakenAtPlace:
      break;
    case SyncObject::kNotFree:
      return false;
    case SyncObject::kNoPlace:
      if (!obj->TakeWithoutPlace(r->value.load(std::memory_order_acquire))) return false;
      obj->NoteTakenWithoutPlace();
      break;
  }
  const bool given_back = r->given_back.exchange(0, std::memory_order_acq_rel) != 0;
  t_took_given_back = given_back ? obj : nullptr;
  return true;
}

class LocalObject : public SyncObject {
 public:
  explicit LocalObject(int data_fd) {
    record_ = &storage_;
    shared_ = false;
    data_fd_ = data_fd;
  }
  ~LocalObject() override {
    if (data_fd_ >= 0) close(data_fd_);
  }

 private:
  ObjectRecord storage_{};
};

// One handle to an event or a semaphore, with the rights it was opened with.
class SyncHandle : public Waitable {
 public:
  SyncHandle(std::shared_ptr<SyncObject> obj, ACCESS_MASK access) : obj_(std::move(obj)), access_(access) {}

  const char* Kind() const override {
    return obj_->kind() == ObjectKind::kEvent ? "event" : "semaphore";
  }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = obj_->shared();
    return &rec()->seq;
  }
  bool TryAcquire() override {
    ObjectRecord* r = rec();
    if (Recorded()) return TakeRecorded(obj_.get());
    // An object that may be marked a lock later (GiveBackWhenTakerEnds) and
    // is taken before: the take is one without a place, so that nobody
    // gives it back as a lock no process holds while this one lives.
    if (MayBecomeALock() && obj_->TakeWithoutPlace(r->value.load(std::memory_order_acquire))) return true;
    if (obj_->kind() == ObjectKind::kEvent) {
      if (obj_->manual_reset()) return r->value.load(std::memory_order_acquire) != 0;
      int32_t expected = 1;
      return r->value.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    int32_t count = r->value.load(std::memory_order_acquire);
    while (count > 0) {
      if (r->value.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  bool IsSignaled() override {
    if (Recorded()) obj_->ReviveIfTakerEnded();
    return rec()->value.load(std::memory_order_acquire) > 0;
  }
  void Unacquire() override {
    ObjectRecord* r = rec();
    if (Recorded()) {
      r->value.store(1, std::memory_order_release);
      obj_->GaveBack();
    } else if (obj_->kind() == ObjectKind::kEvent) {
      if (obj_->manual_reset()) return;
      r->value.store(1, std::memory_order_release);
    } else {
      r->value.fetch_add(1, std::memory_order_acq_rel);
    }
    SignalWord(&r->seq, obj_->shared());
  }
  bool ConsumeAbandoned() override {
    if (t_took_given_back != obj_.get()) return false;
    t_took_given_back = nullptr;
    return true;
  }
  // A lock held by another process can go free without anyone setting it:
  // when that process ends, or when the value says taken and no process
  // holds it.  Nobody wakes the word then, so waits look.
  bool NeedsPolling() override {
    if (!Recorded()) return false;
    int32_t value = rec()->value.load(std::memory_order_acquire);
    return value <= 0 && !obj_->TakenByThisProcess(value);
  }
  bool CanSynchronize() const override { return (access_ & (SYNCHRONIZE | GENERIC_ALL)) != 0; }
  const void* Identity() const override { return obj_.get(); }
  DWORD Failure() override { return obj_->CutShort() ? ERROR_FILE_CORRUPT : ERROR_SUCCESS; }

  // A lock between processes whose taker is recorded (GiveBackWhenTakerEnds).
  // A manual-reset event, as this process holds it, never is: a mark a
  // member wrote into one is not taken up.
  bool Recorded() const {
    if (obj_->kind() == ObjectKind::kEvent && obj_->manual_reset()) return false;
    return obj_->TakerRecorded();
  }
  // A named auto-reset event or semaphore of maximum 1.
  bool MayBecomeALock() const {
    if (!obj_->shared()) return false;
    return obj_->kind() == ObjectKind::kEvent ? !obj_->manual_reset() : rec()->maximum == 1;
  }
  bool CanModify() const { return (access_ & (EVENT_MODIFY_STATE | GENERIC_WRITE | GENERIC_ALL)) != 0; }
  ObjectRecord* rec() const { return obj_->record(); }
  bool shared() const { return obj_->shared(); }
  ObjectKind kind() const { return obj_->kind(); }
  SyncObject* object() const { return obj_.get(); }

 private:
  std::shared_ptr<SyncObject> obj_;
  ACCESS_MASK access_;
};

bool HasName(LPCWSTR name) { return name && *name; }

// The create of an event.
ObjectRequest EventRequest(BOOL manualReset, BOOL initialState) {
  ObjectRequest req;
  req.kind = ObjectKind::kEvent;
  req.create = true;
  req.value = initialState ? 1 : 0;
  req.flags = manualReset ? kObjectManualReset : 0;
  return req;
}

}  // namespace

HANDLE MakeHandle(LPCWSTR name, const ObjectRequest& request, ACCESS_MASK access) {
  std::shared_ptr<SyncObject> obj;
  DWORD status = AcquireObject(name, request, &obj);
  if (!obj) return nullptr;
  std::shared_ptr<Waitable> handle;
  if (request.kind == ObjectKind::kMutex) {
    handle = MakeMutexHandle(std::move(obj), access);
  } else {
    handle = std::make_shared<SyncHandle>(std::move(obj), access);
  }
  HANDLE h = InsertHandle(std::move(handle));
  SetLastError(status);
  return h;
}

HANDLE OpenNamed(ObjectKind kind, ACCESS_MASK access, LPCWSTR name) {
  if (!HasName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ObjectRequest req;
  req.kind = kind;
  return MakeHandle(name, req, access);
}

namespace {

// The answer of a change of a named object: its file may have been cut
// short by a peer, before or during the change, which is then lost.
BOOL Changed(const SyncHandle& s) {
  if (!s.object()->CutShort()) return TRUE;
  SetLastError(ERROR_FILE_CORRUPT);
  return FALSE;
}

// The handle's object when it is of this kind and the handle may change it.
std::shared_ptr<SyncHandle> LookupModifiable(HANDLE h, ObjectKind kind) {
  auto s = std::dynamic_pointer_cast<SyncHandle>(LookupHandle(h));
  if (!s || s->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!s->CanModify()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return s;
}

}  // namespace

DWORD AcquireObject(LPCWSTR name, const ObjectRequest& request, std::shared_ptr<SyncObject>* out) {
  out->reset();
  if (HasName(name)) {
    DWORD status = AcquireNamedObject(name, request, out);
    if (status != ERROR_SUCCESS && status != ERROR_ALREADY_EXISTS) {
      out->reset();
      SetLastError(status);
    }
    return status;
  }
  if (!request.create) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  *out = MakeLocalObject(request);
  return *out ? ERROR_SUCCESS : GetLastError();
}

std::shared_ptr<SyncObject> MakeLocalObject(const ObjectRequest& request) {
  int fd = -1;
  if (request.kind == ObjectKind::kMapping) {
    fd = memfd_create("px-mapping", MFD_CLOEXEC);
    // Reserved now: a sparse memory file would fault at the first write
    // that finds no memory left.
    if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(request.size)) != 0) {
      if (fd >= 0) close(fd);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  auto obj = std::make_shared<LocalObject>(fd);
  InitRecord(obj->record(), request);
  obj->TakeShapeFromRecord();
  return obj;
}

}  // namespace px

using px::ObjectKind;
using px::ObjectRequest;

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return px::MakeHandle(lpName, px::EventRequest(bManualReset, bInitialState), EVENT_ALL_ACCESS);
}

extern "C" HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
  ObjectRequest req;
  req.kind = ObjectKind::kEvent;
  req.create = true;
  req.value = (dwFlags & CREATE_EVENT_INITIAL_SET) ? 1 : 0;
  req.flags = (dwFlags & CREATE_EVENT_MANUAL_RESET) ? px::kObjectManualReset : 0;
  (void)sa;
  return px::MakeHandle(lpName, req, dwDesiredAccess ? dwDesiredAccess : EVENT_ALL_ACCESS);
}

extern "C" HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return px::OpenNamed(ObjectKind::kEvent, dwDesiredAccess, lpName);
}

extern "C" BOOL SetEvent(HANDLE hEvent) {
  auto s = px::LookupModifiable(hEvent, ObjectKind::kEvent);
  if (!s) return FALSE;
  s->object()->PutFlagsRight();
  s->rec()->value.store(1, std::memory_order_release);
  if (s->Recorded()) s->object()->GaveBack();
  px::SignalWord(&s->rec()->seq, s->shared());
  return px::Changed(*s);
}

extern "C" BOOL ResetEvent(HANDLE hEvent) {
  auto s = px::LookupModifiable(hEvent, ObjectKind::kEvent);
  if (!s) return FALSE;
  s->object()->PutFlagsRight();
  s->rec()->value.store(0, std::memory_order_release);
  return px::Changed(*s);
}

extern "C" HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ObjectRequest req;
  req.kind = ObjectKind::kSemaphore;
  req.create = true;
  req.value = lInitialCount;
  req.maximum = lMaximumCount;
  return px::MakeHandle(lpName, req, SEMAPHORE_ALL_ACCESS);
}

extern "C" HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return px::OpenNamed(ObjectKind::kSemaphore, dwDesiredAccess, lpName);
}

extern "C" BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount) {
  auto s = px::LookupModifiable(hSemaphore, ObjectKind::kSemaphore);
  if (!s) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  px::ObjectRecord* r = s->rec();
  int32_t value = r->value.load(std::memory_order_acquire);
  int32_t count;
  do {
    // A recorded lock's value names its taker while it is held: a count of 0.
    count = value < 0 ? 0 : value;
    // Past the maximum nothing changes: the count stays as it was.
    if (static_cast<int64_t>(count) + lReleaseCount > r->maximum) {
      // A record cut short reads a maximum of 0: the object is lost, not full.
      SetLastError(s->object()->CutShort() ? ERROR_FILE_CORRUPT : ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
  } while (!r->value.compare_exchange_weak(value, count + lReleaseCount, std::memory_order_acq_rel));
  if (lpPreviousCount) *lpPreviousCount = count;
  if (s->Recorded()) s->object()->GaveBack();
  px::SignalWord(&r->seq, s->shared());
  return px::Changed(*s);
}

namespace px {

BOOL GiveBackWhenTakerEnds(HANDLE object) {
  auto s = std::dynamic_pointer_cast<SyncHandle>(LookupHandle(object));
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!s->CanModify()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ObjectRecord* r = s->rec();
  const bool lock = s->kind() == ObjectKind::kEvent ? !s->object()->manual_reset() : r->maximum == 1;
  // Only a named object has other processes to give it back to; only an
  // object that one process at a time can hold has a taker to record.
  if (!s->shared() || !lock) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s->object()->MarkTakerRecorded();
  return TRUE;
}

HANDLE CreateOwnEvent(BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName, BOOL bClosedToMembers) {
  ObjectRequest req = EventRequest(bManualReset, bInitialState);
  req.own = true;
  req.closed = bClosedToMembers != FALSE;
  return MakeHandle(lpName, req, EVENT_ALL_ACCESS);
}

BOOL NamedObjectIsOwn(HANDLE object) {
  auto s = std::dynamic_pointer_cast<SyncHandle>(LookupHandle(object));
  return s && s->shared() && HeldAsOwnAtItsName(s->object()) ? TRUE : FALSE;
}

BOOL TakenWithoutPlace(HANDLE object) {
  auto s = std::dynamic_pointer_cast<SyncHandle>(LookupHandle(object));
  return s && s->object()->TellTakenWithoutPlace() ? TRUE : FALSE;
}

BOOL HoldTakerPlacesForTests(HANDLE object, DWORD count) {
  auto s = std::dynamic_pointer_cast<SyncHandle>(LookupHandle(object));
  return s && count <= static_cast<DWORD>(kTakerSlots) &&
                 HoldTakerPlacesForTests(s->object(), static_cast<int32_t>(count))
             ? TRUE
             : FALSE;
}

void SetBeforeTakerClaimForTests(void (*hook)()) { g_before_claim.store(hook); }

ObjectWaitsWithin::ObjectWaitsWithin(DWORD timeoutMs) : outer_(t_object_wait_deadline) {
  t_object_wait_deadline = std::min(outer_, RealDeadlineNs(timeoutMs));
}

ObjectWaitsWithin::~ObjectWaitsWithin() { t_object_wait_deadline = outer_; }

long long ObjectWaitDeadlineNs() { return t_object_wait_deadline; }

}  // namespace px

