// Critical sections, events, semaphores and the waits on every waitable
// handle (events, semaphores, threads, processes).
//
// Unnamed events and semaphores live in the process.  Named ones are shared
// by every process that runs on the same root folder (see platform/README.md
// for how they are kept): "Global\X" is the global namespace, "Local\X" and a
// plain "X" the caller's session, which for a process of session 0 (the
// service) is the global namespace itself.
//
// Every member of the scanner group may write a named object's file.  What
// a member can do to it beyond its rights on Windows answers errors, never a
// fault or an endless wait: a create on a full file system answers
// ERROR_DISK_FULL; an object whose file was cut short answers
// ERROR_FILE_CORRUPT (waits WAIT_FAILED), and a create of its name makes a
// new one; a lock file a member keeps makes a create or open answer
// ERROR_SHARING_VIOLATION after 5 s of the platform clock, or sooner within
// an ObjectWaitsWithin of the calling thread.
#pragma once

#include <string>

#include "platform/handles.h"
#include "platform/threadsafety.h"
#include "platform/wintypes.h"

// ---- Critical sections ----------------------------------------------------
// Recursive, as on Windows: the owning thread may enter again and must leave
// as often as it entered.  The fields keep the Windows names; LockCount is
// the lock word itself (0 free, 1 held, 2 held with waiters).  A lock in
// the sense of platform/threadsafety.h: a member may be GUARDED_BY a
// critical section, Enter and TryEnter acquire the one they are given and
// Leave releases it.
typedef struct CAPABILITY("critical section") _RTL_CRITICAL_SECTION {
  void* DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION, RTL_CRITICAL_SECTION;

// ---- Security attributes --------------------------------------------------
// Accepted for the signatures' sake.  A NULL (or absent) descriptor gives the
// object the platform's standard access: the user and the scanner group.
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// ---- Access rights ----------------------------------------------------------
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u

#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1u)
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u
#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif

#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u

#define MAXIMUM_WAIT_OBJECTS 64
#define ERROR_FILENAME_EXCED_RANGE 206L

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) ACQUIRE(lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) TRY_ACQUIRE(TRUE, lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) RELEASE(lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD dwDesiredAccess);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName);
HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount);

// Mutexes are owned by a thread and recursive.  A mutex whose owning thread
// ended without releasing it (in this process or another) goes to the next
// waiter with WAIT_ABANDONED_0 + i.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD dwDesiredAccess);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// ERROR_NOT_OWNER when the caller does not own the mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// Waits run on the platform clock (platform/clock.h), so time-outs follow the
// time scale.  Results: WAIT_OBJECT_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with
// the last error (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED for a handle
// opened without SYNCHRONIZE, ERROR_INVALID_PARAMETER).
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

}  // extern "C"

// ---- Interlocked operations (full barriers, as on Windows) ----------------
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}

namespace px {

// Holds a critical section for a scope.  Null holds nothing.
class SCOPED_CAPABILITY ScopedCriticalSection {
 public:
  explicit ScopedCriticalSection(LPCRITICAL_SECTION cs) ACQUIRE(cs) : cs_(cs) {
    if (cs_) EnterCriticalSection(cs_);
  }
  ~ScopedCriticalSection() RELEASE() {
    if (cs_) LeaveCriticalSection(cs_);
  }
  ScopedCriticalSection(const ScopedCriticalSection&) = delete;
  ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

 private:
  LPCRITICAL_SECTION cs_;
};

// The file under the root at fault in the calling thread's last create or
// open of a named object: the object's own file that refused it with
// ERROR_ACCESS_DENIED, or the object's file another user cut short
// (ERROR_FILE_CORRUPT).  Empty when that call failed for another reason.
// A front end names it to the person, with its owner, group and mode.
std::string ObjectFileAtFault();

// Tests: calls `hook` (null: none) at two steps of this process's taking
// an entry off a named object's name: 0 once the entry is judged, before
// it is moved aside; 1 once an entry was moved aside, before it is looked
// at.  From the thread that takes it off, holding the process's lock of
// its named objects: the hook makes and opens none.
void SetTakeOffHookForTests(void (*hook)(int stage));

// For the scope's life, every wait of the calling thread's creates and
// opens of named objects for an object's file that another process keeps
// locked ends at the latest `timeoutMs` of the platform clock (INFINITE: no
// bound of its own) after the scope began, instead of after 5 s of its own
// each; such a wait gets 100 ms of real time at least, as a process holds
// these locks for a few system calls (a create, a last close).  A caller
// that waits for something within a time-out of its own (a scanner's lock)
// opens what it waits for within the same time-out, however many opens that
// takes.  An inner scope never ends later than the one around it.
class ObjectWaitsWithin {
 public:
  explicit ObjectWaitsWithin(DWORD timeoutMs);
  ~ObjectWaitsWithin();
  ObjectWaitsWithin(const ObjectWaitsWithin&) = delete;
  ObjectWaitsWithin& operator=(const ObjectWaitsWithin&) = delete;

 private:
  long long outer_;
};

// A named event as CreateEventW makes it, but this user's own: where the
// name leads to an event another user made, that event is taken off the
// name (its holders keep it) and a new one made in its place, as far as
// this user may remove the other's file (the root's owner may remove any).
// For an event the caller sets and others rely on (the host's
// device-present event, the launcher's button events): one that a member
// made first would stay the member's to remove, and to put something else
// at its name, for as long as the caller runs.  Other users' processes
// open it as before.  Whether it is manual-reset is what the caller gives
// here, whatever the record said: the caller's process keeps it, and puts
// it back into the record at each SetEvent and ResetEvent of its own.
//
// Closed (bClosedToMembers): an event only this user's processes may open,
// where this user is the root's owner, whose account the host runs under
// (the launcher's events, which the host alone sets): no member can set,
// reset or wait on it; another user's create or open of the name fails
// with ERROR_ACCESS_DENIED.  Elsewhere the host is another user and must
// open it: it gets the standard access.  This user's own event found open
// to the group is taken off its name and made anew.
HANDLE CreateOwnEvent(BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName, BOOL bClosedToMembers = FALSE);

// Whether `object`, a handle of a named object, is still what its name
// leads to, whole, made for that name and of this user: FALSE once another
// process cut its file or took it off its name, or when another user made
// it.  The maker of an event others rely on looks now and then, and makes
// it anew (CreateOwnEvent) when not.
BOOL NamedObjectIsOwn(HANDLE object);

// Tests: true once a thread, of this process or another, has gone to sleep
// waiting for the object (a wait with a time-out of 0 never sleeps), and
// until the object is next signalled.  A test orders itself after a wait
// in another process this way, with no sleep of its own.  False for a
// handle that is no waitable object.
bool HasSleepersForTests(HANDLE object);

}  // namespace px
