// Events, semaphores and file mappings share one object record.  For a named
// object the record lies at the start of the object's file under the root
// folder, mapped shared by every process holding it; for an unnamed one it
// lives in this process.  The layout is made of 32-bit words only, so 32-bit
// and 64-bit processes read it alike.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "mapguard.h"
#include "platform/threadsafety.h"
#include "waitable.h"

namespace px {

enum class ObjectKind : uint32_t { kNone = 0, kEvent = 1, kSemaphore = 2, kMapping = 3, kMutex = 4 };

inline constexpr uint32_t kObjectMagic = 0x4F4B5850;  // "PXKO"
inline constexpr uint32_t kObjectManualReset = 0x1;
// A lock between processes (an auto-reset event or a semaphore of maximum 1):
// the process that takes it is written into its value, and the value goes
// back to 1 when that process ends without giving it back.
inline constexpr uint32_t kObjectTakerRecorded = 0x2;

// The value of such a lock while a process holds it: -(slot + 2), where slot
// is the taker's place among the object's takers.  Each user has places of
// its own, kTakerSlots of them (slots uid * kTakerSlots + 0 .. 255), so the
// processes of one user, however many, never take the places of another.
// Each place is held by its process as a lock on one byte of the object's
// file while the process holds the lock, and the kernel drops it when the
// process ends, however it ends.
inline constexpr int32_t kTakerSlots = 256;
// The users whose slots the value can name; others take unrecorded.
inline constexpr int64_t kTakerUsers = (int64_t{INT32_MAX} - 1) / kTakerSlots;
inline constexpr int32_t TakenBySlot(int32_t slot) { return -(slot + 2); }
// -1 for a value that names no slot (any count, and every value a peer may
// have written: INT32_MIN too).
inline constexpr int32_t SlotOfValue(int32_t value) { return value <= -2 ? -(value + 2) : -1; }
// The byte of the object's file whose lock holds taker place `slot`: far
// past any record or mapping data, where nothing is ever written.
inline constexpr off_t kTakerLockBase = off_t{1} << 48;
// The byte whose read lock every process holds that took the lock without
// a place, for as long as it holds the object; below the name lock's.
inline constexpr off_t kWithoutPlaceByte = kTakerLockBase - 2;

struct ObjectRecord {
  uint32_t magic;
  uint32_t kind;                 // ObjectKind
  std::atomic<uint32_t> seq;     // bumped on every set and release
  std::atomic<int32_t> value;    // event: 0 or 1; semaphore: current count;
                                 // mutex: owning thread id, 0 when free
  int32_t maximum;               // semaphore: maximum count; mutex: recursion
  uint32_t flags;                // kObjectManualReset
  uint32_t size_low;             // file mapping: size of the data
  uint32_t size_high;
  std::atomic<int32_t> abandoned_to;  // mutex: thread that took it from a dead owner
  std::atomic<uint32_t> given_back;   // recorded lock: 1 once given back for a taker
                                      // that ended, until the next take
  uint32_t reserved[4];
  // Which name the object was made for (NameTagOf its file's path under
  // kernel/), written when it is laid out: the same file linked at another
  // name by a member is not that name's object.
  uint32_t name_tag[2];
};
static_assert(sizeof(ObjectRecord) == 64);

// An event, semaphore or mapping, shared by all the handles that name it in
// this process.
class SyncObject {
 public:
  virtual ~SyncObject() = default;
  ObjectRecord* record() const { return record_; }
  bool shared() const { return shared_; }
  // What the object is, as its record said when this process opened it:
  // kept here, as any member may write the shared record later.
  ObjectKind kind() const { return kind_; }
  uint64_t size() const { return size_; }
  // Whether an event is manual-reset, as its maker gave it: kept here, like
  // the kind, as any member may write the record's flags later (an
  // auto-reset flag on the device-present event made every zero wait of
  // lldcore reset it).
  bool manual_reset() const { return manual_reset_; }
  // Takes the kind, size and manual-reset flag from the record, once it is
  // made or checked.
  void TakeShapeFromRecord() {
    kind_ = static_cast<ObjectKind>(record_->kind);
    size_ = (uint64_t{record_->size_high} << 32) | record_->size_low;
    manual_reset_ = (record_->flags & kObjectManualReset) != 0;
  }
  // The object is this user's own, made or taken with these flags
  // (CreateOwnEvent): this process keeps them, whatever the record says
  // now, and writes them back into the record whenever it sets or resets
  // the event (PutFlagsRight), so that the processes that open it later
  // read them as its maker gave them.
  void KeepOwnFlags(uint32_t flags) {
    manual_reset_ = (flags & kObjectManualReset) != 0;
    keeps_flags_ = true;
    PutFlagsRight();
  }
  // Writes the kept manual-reset flag back into the record where a peer
  // changed it; nothing for an object this process does not keep.
  void PutFlagsRight() {
    if (!keeps_flags_) return;
    const uint32_t want = manual_reset_ ? kObjectManualReset : 0;
    uint32_t now = __atomic_load_n(&record_->flags, __ATOMIC_ACQUIRE);
    while ((now & kObjectManualReset) != want &&
           !__atomic_compare_exchange_n(&record_->flags, &now, (now & ~kObjectManualReset) | want, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
  }
  // Whether the object is a lock whose taker is recorded
  // (kObjectTakerRecorded).  Once this process marked it so
  // (MarkTakerRecorded) or saw it marked, it keeps that here, as any member
  // may clear the record's mark later: a held or forged value would then
  // read as a plain count nobody gives back.  A cleared mark is put back
  // into the record, so that the processes that open it later read it too.
  bool TakerRecorded() {
    if (!shared_) return false;
    if ((__atomic_load_n(&record_->flags, __ATOMIC_ACQUIRE) & kObjectTakerRecorded) != 0) {
      taker_recorded_.store(true, std::memory_order_relaxed);
      return true;
    }
    if (!taker_recorded_.load(std::memory_order_relaxed)) return false;
    __atomic_fetch_or(&record_->flags, kObjectTakerRecorded, __ATOMIC_ACQ_REL);
    return true;
  }
  void MarkTakerRecorded() {
    taker_recorded_.store(true, std::memory_order_relaxed);
    __atomic_fetch_or(&record_->flags, kObjectTakerRecorded, __ATOMIC_ACQ_REL);
  }
  // Where a file mapping's data lies: a file descriptor and the offset of the
  // data in it (a multiple of the page size).
  int data_fd() const { return data_fd_; }
  uint64_t data_offset() const { return data_offset_; }
  // A named object's file cut short by another process while this one
  // mapped it (mapguard.h): its state is lost, and every use of the object
  // here answers ERROR_FILE_CORRUPT.
  bool CutShort() const { return SharedRegionCutShort(guard_region_); }

  // A recorded lock (kObjectTakerRecorded) of a named object.  Takes it for
  // this process at a place of its own among the object's takers, when the
  // value says free: the place is claimed for the take and held until this
  // process gives the lock back, so that a value naming it names a process
  // that holds the lock.  kTakenAtPlace when taken, kNotFree when another
  // taker came first, kNoPlace when every place of this process's user is
  // held by live processes (the take is then made without one).
  enum TakeAnswer { kTakenAtPlace, kNotFree, kNoPlace };
  TakeAnswer TakeAtPlace() EXCLUDES(taker_lock_);
  // Gives the lock back when no live process holds it though its value says
  // taken: the process written into its value has ended, or the value names
  // no place (a peer wrote it, or reset the event) while no process that
  // took it without a place lives; true when it did.  Never for this
  // process's own take.
  bool ReviveIfTakerEnded() EXCLUDES(taker_lock_);
  // Takes the lock without a place (every place of this process's user
  // held): `free_value` becomes 0.  The process is marked as such a taker
  // first, on its open of the file, so that no other process gives the
  // take back as one nobody holds; false when the lock was not free (the
  // mark goes again, unless this process holds the lock without a place)
  // or the mark cannot be made now.
  bool TakeWithoutPlace(int32_t free_value) EXCLUDES(taker_lock_);
  // After this process gave the lock back: its place goes, unless another
  // of its threads took the lock at it again, and so does its mark as a
  // taker without a place, unless the lock is taken again.
  void GaveBack() EXCLUDES(taker_lock_);
  // Whether the object's file is this process's own open, so that the
  // locks on it are this process's (false in a forked child whose own open
  // could not be made).
  bool HasOwnOpen() EXCLUDES(taker_lock_);
  // Whether the value names this process as the lock's taker.
  bool TakenByThisProcess(int32_t value) EXCLUDES(taker_lock_);
  // A take made without a place: noted, and told once (TakenWithoutPlace).
  void NoteTakenWithoutPlace() { unrecorded_.store(true, std::memory_order_relaxed); }
  bool TellTakenWithoutPlace() {
    return unrecorded_.load(std::memory_order_relaxed) && !unrecorded_told_.exchange(true);
  }

  // A child forked without exec shares its parent's open of the file, and so
  // its flock and byte locks.  Before the fork the object's file is opened
  // once more (ForkPrepare, with the taker lock held over the fork); the
  // child keeps that open as its own and forgets its parent's place
  // (ForkChild), the parent closes it (ForkParent).
  void ForkPrepare() ACQUIRE(taker_lock_);
  void ForkParent() RELEASE(taker_lock_);
  void ForkChild() RELEASE(taker_lock_);

 protected:
  ObjectRecord* record_ = nullptr;
  bool shared_ = false;
  int data_fd_ = -1;
  uint64_t data_offset_ = 0;
  int guard_region_ = -1;  // the mapped record's, for a named object
  ObjectKind kind_ = ObjectKind::kNone;
  uint64_t size_ = 0;
  bool manual_reset_ = false;
  bool keeps_flags_ = false;  // KeepOwnFlags
  std::atomic<bool> taker_recorded_{false};  // TakerRecorded
  // The byte of a named object's file whose read lock says, on each of its
  // holders' opens, what they hold it as; -1 for an unnamed one.
  off_t identity_byte_ = -1;

 private:
  // Orders this process's claims and checks of taker places: they share the
  // process's one open of the object's file, and so its byte locks.
  Mutex taker_lock_;
  int32_t taker_slot_ GUARDED_BY(taker_lock_) = -1;
  // False in a forked child whose own open of the file could not be made:
  // it shares its parent's byte locks, so it neither claims a place nor
  // judges a taker by them.
  bool own_open_ GUARDED_BY(taker_lock_) = true;
  int fork_fd_ GUARDED_BY(taker_lock_) = -1;  // the child's open, between prepare and child
  // This process holds, on its open, the lock that marks a taker without a
  // place (TakeWithoutPlace).
  bool without_place_ GUARDED_BY(taker_lock_) = false;
  // ... and took it so: the mark stays until it gives the lock back.
  bool holds_without_place_ GUARDED_BY(taker_lock_) = false;
  std::atomic<bool> unrecorded_{false};
  std::atomic<bool> unrecorded_told_{false};
};

// How a named object is found or made.
struct ObjectRequest {
  ObjectKind kind = ObjectKind::kNone;
  bool create = false;            // false: open only
  // Initial state, used only when the object is made.
  int32_t value = 0;
  int32_t maximum = 0;
  uint32_t flags = 0;
  uint64_t size = 0;              // mapping data size
  // A create that makes the object this user's own: a name that leads to
  // another user's object is taken from it where this user may remove it
  // (its holders keep theirs) and the object made anew (CreateOwnEvent).
  bool own = false;
  // A create of what one user hands to the host alone: the object's file
  // is open to its creator and the root's owner only
  // (ApplyCreatorAndHostAccess), not to the scanner group.
  bool creator_and_host = false;
  // With own: an object only this user's processes open (CreateOwnEvent,
  // closed to members).  Made 0600 where this user is the host's account;
  // one of this user's found open to the group is taken off its name and
  // made anew, as a member may hold it open already.
  bool closed = false;
};

// Finds or makes the named object.  ERROR_SUCCESS or ERROR_ALREADY_EXISTS
// with *out set; otherwise a Win32 error (ERROR_FILE_NOT_FOUND when opening
// a missing name, ERROR_INVALID_HANDLE when the name belongs to another kind,
// ERROR_ACCESS_DENIED (also for a name that leads to no object made here,
// which this user may not remove), ERROR_FILENAME_EXCED_RANGE, ERROR_DISK_FULL when the
// file system has no room for a new object, ERROR_FILE_CORRUPT for an
// object whose file another process cut short and this one may not replace,
// ERROR_SHARING_VIOLATION when the guard stays held past its time-out).
DWORD AcquireNamedObject(LPCWSTR name, const ObjectRequest& request, std::shared_ptr<SyncObject>* out);

// Finds or makes a named object, or makes an unnamed one (null or empty
// name).  On success *out is set and the answer is ERROR_SUCCESS or
// ERROR_ALREADY_EXISTS; on failure *out is null and the last error is set to
// the answer.
DWORD AcquireObject(LPCWSTR name, const ObjectRequest& request, std::shared_ptr<SyncObject>* out);

// Makes the handle of a named or unnamed event, semaphore or mutex, with
// the last error ERROR_SUCCESS or ERROR_ALREADY_EXISTS; null on failure.
HANDLE MakeHandle(LPCWSTR name, const ObjectRequest& request, ACCESS_MASK access);
// The same for an open of an existing name.
HANDLE OpenNamed(ObjectKind kind, ACCESS_MASK access, LPCWSTR name);
std::shared_ptr<Waitable> MakeMutexHandle(std::shared_ptr<SyncObject> obj, ACCESS_MASK access);

// An object only this process sees.  A file mapping gets its data in an
// anonymous memory file; null (with the last error set) when that fails.
std::shared_ptr<SyncObject> MakeLocalObject(const ObjectRequest& request);

// Holds the first `count` taker places of the calling user of a named
// object by another open of its file, for the rest of the process's life.
bool HoldTakerPlacesForTests(SyncObject* obj, int32_t count);

// When the calling thread's waits for an object's file end at the latest
// (real monotonic ns; kNoDeadline for none): ObjectWaitsWithin.
long long ObjectWaitDeadlineNs();

// Fills a fresh record.
void InitRecord(ObjectRecord* r, const ObjectRequest& request);

// Makes a named object unreachable for other processes' opens (as a denying
// ACL would); used by tests.
DWORD SetNamedObjectDenied(LPCWSTR name, bool denied);

// The user owning a named object's file: its creator.
DWORD NamedObjectOwner(LPCWSTR name, uid_t* owner);

// Whether a named object is still the one its name leads to, whole, made
// for that name, and this user's own file (NamedObjectIsOwn).
bool HeldAsOwnAtItsName(const SyncObject* obj);

}  // namespace px
