// Thin wrappers over the platform's threads, unnamed events and mutexes, as
// the driver's job threads use them.  A thread is never killed: it is asked
// to stop and joined.
#pragma once

#include "platform/wintypes.h"

// Keeps a started thread's handle until it is joined.
struct HXThreadHolder {
  HANDLE handle = nullptr;
};

typedef unsigned(WINAPI* HXThreadProc)(void* arg);

// Starts a thread at once with the default stack; false when it could not.
bool HXStartThread(HXThreadHolder* holder, HXThreadProc proc, void* arg);
// Waits without time-out for the thread to end, closes its handle and
// empties the holder.  An empty holder is left as it is.
void HXJoinThread(HXThreadHolder* holder);
// Ends the calling thread with exit code 0.
[[noreturn]] void HXExitThread();

// Unnamed, auto-reset, created not signalled; null when it cannot be made.
HANDLE HXCreateEvent();
bool HXSetEvent(HANDLE event);
// Waits without time-out.
bool HXWaitEvent(HANDLE event);
// Unnamed, created not owned.
HANDLE HXCreateMutex();
// Takes the mutex without time-out.
bool HXLockMutex(HANDLE mutex);
bool HXUnlockMutex(HANDLE mutex);
// Releases the mutex, waits for the event without time-out and, when that
// wait succeeds, takes the mutex again.
bool HXConditionWait(HANDLE mutex, HANDLE event);
// Closes an event or a mutex and empties the variable.
void HXCloseObject(HANDLE* object);
