/*
 * Wraps the Win32 thread, event and mutex calls behind the HX names. HXStartThread passes proc and
 * arg to the new thread in a heap record; ThreadEntry copies that record, frees it and then calls
 * proc. HXConditionWait builds a wait from one mutex and one event in three steps: unlock, wait,
 * relock.
 */
#include "HXThread.h"

#include <new>

#include "platform/sync.h"
#include "platform/thread.h"

namespace {

struct StartRecord {
  HXThreadProc proc;
  void* arg;
};

DWORD WINAPI ThreadEntry(LPVOID param) {
  // The record is copied before the delete so that proc and arg stay usable. Once CreateThread
  // succeeds, the new thread owns the record.
  StartRecord record = *static_cast<StartRecord*>(param);
  delete static_cast<StartRecord*>(param);
  return record.proc(record.arg);
}

}  // namespace

bool HXStartThread(HXThreadHolder* holder, HXThreadProc proc, void* arg) {
  if (!holder || !proc) return false;
  auto* record = new (std::nothrow) StartRecord{proc, arg};
  if (!record) return false;
  HANDLE thread = CreateThread(nullptr, 0, ThreadEntry, record, 0, nullptr);
  // When no thread was made, ThreadEntry never runs, so the record is freed here instead.
  if (!thread) {
    delete record;
    return false;
  }
  holder->handle = thread;
  return true;
}

void HXJoinThread(HXThreadHolder* holder) {
  if (!holder || !holder->handle) return;
  WaitForSingleObject(holder->handle, INFINITE);
  CloseHandle(holder->handle);
  holder->handle = nullptr;
}

void HXExitThread() { ExitThread(0); }

HANDLE HXCreateEvent() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

bool HXSetEvent(HANDLE event) { return event && SetEvent(event); }

bool HXWaitEvent(HANDLE event) { return event && WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0; }

HANDLE HXCreateMutex() { return CreateMutexW(nullptr, FALSE, nullptr); }

bool HXLockMutex(HANDLE mutex) { return mutex && WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0; }

bool HXUnlockMutex(HANDLE mutex) { return mutex && ReleaseMutex(mutex); }

// The unlock and the wait are separate steps, but an auto-reset event stays signalled until it is
// waited on, so a set between them is not lost. A false return after the unlock leaves the mutex
// released.
bool HXConditionWait(HANDLE mutex, HANDLE event) {
  if (!HXUnlockMutex(mutex)) return false;
  if (!HXWaitEvent(event)) return false;
  return HXLockMutex(mutex);
}

void HXCloseObject(HANDLE* object) {
  if (object && *object) {
    CloseHandle(*object);
    *object = nullptr;
  }
}
