// Locks between processes that no process keeps by ending.
//
// The scanner's device lock, lldcore's per-device semaphore and the button
// thread's token are named auto-reset events or semaphores of maximum 1
// that one process at a time holds.  As plain events and semaphores, one
// taken by a process that then crashes would stay taken for as long as any
// other process keeps the object open.  The mark below makes the holder the
// process, as a mutex's owner is a thread.
#pragma once

#include "platform/handles.h"
#include "platform/wintypes.h"

namespace px {

// A lock between processes that no process keeps by ending: marks a named
// auto-reset event, or a named semaphore whose maximum is 1, so that a
// process that takes it (a wait that resets the event or takes the count)
// and ends, however it ends, without setting or releasing it gives it back.
// The process, not the thread, holds it: a thread of the taking process may
// give it back, another thread of it waits as any waiter does.  A waiter
// gets a lock so given back within 50 ms of the taker's end, and that one
// wait answers WAIT_ABANDONED_0 + i instead of WAIT_OBJECT_0 + i: the lock
// is taken, and the caller can say in its log that the last taker ended
// holding it.  A process that closes its last handle of the object while it
// holds it gives it back too.  The mark stays with the object for every
// process that opens it, and is set by each of the lock's users on its own
// open (an object made without it, by someone else, gets it then).  A child
// forked without exec shares its parent's hold, as it shares its handles.
// FALSE with ERROR_INVALID_HANDLE for another kind of handle,
// ERROR_ACCESS_DENIED for a handle that may not change the object,
// ERROR_INVALID_PARAMETER for an unnamed object, a manual-reset event or a
// semaphore of another maximum.
BOOL GiveBackWhenTakerEnds(HANDLE object);

}  // namespace px
