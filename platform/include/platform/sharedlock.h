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
// gets a lock so given back within 50 ms of the taker's end (a waiter looks
// every 50 ms: nothing wakes it when a process dies), and that one wait
// answers WAIT_ABANDONED_0 + i instead of WAIT_OBJECT_0 + i: the lock is
// taken, and the caller can say in its log that the last taker ended
// holding it.  A process that closes its last handle of the object while it
// holds it gives it back too.  The mark stays with the object for every
// process that opens it, and is set by each of the lock's users on its own
// open (an object made without it, by someone else, gets it then).
//
// A process is recorded as the taker by a place of its own among the
// object's takers, claimed at each take and let go of when the process
// gives the lock back: a value names a process only while that process
// holds the lock, and a process that waits, or took the lock once and
// lives on, holds no place.  Each user has 256 places of every such
// object: the processes of one user, however many, never take another
// user's.  With all 256 of its user's places held by live processes, a
// process's take is made without a place (TakenWithoutPlace tells the
// taker once): the process is then marked, until it gives the lock back
// itself, as one that may hold the lock without a place.
//
// A lock whose value says taken while no live process holds it - its place
// held by nobody (its taker ended or gave it back, or a member wrote a
// place of its own choosing into it), or a value that names no place (a
// member wrote 0 into it, or reset the event) while no process is marked
// as a taker without a place - is given back as a dead holder's is: a
// member denies the owner only while one of its processes holds the lock.
//
// A child forked without exec is one more process to the lock: it holds the
// object by an open of its own (made as it forks), claims a place of its
// own at each take, waits while its parent holds the lock as any other
// process does, and gives back what it took when it ends.  Its parent's
// place and hold stay the parent's.
//
// FALSE with ERROR_INVALID_HANDLE for another kind of handle,
// ERROR_ACCESS_DENIED for a handle that may not change the object,
// ERROR_INVALID_PARAMETER for an unnamed object, a manual-reset event or a
// semaphore of another maximum.
BOOL GiveBackWhenTakerEnds(HANDLE object);

// TRUE once per process and lock, after its first take that was made
// unrecorded (every place of this process's user held), so the caller says
// so once, where it logs the lock's other news; FALSE otherwise.
BOOL TakenWithoutPlace(HANDLE object);

// Tests: holds the first `count` (at most 256) places of the calling user
// of the object, as as many other processes of the user that took it would,
// for the rest of the process's life.  FALSE when one of them was held.
BOOL HoldTakerPlacesForTests(HANDLE object, DWORD count);
// Tests: `hook` runs once, in the next take of a marked lock by this
// process, after the take found the lock free and before it claims this
// process's place.
void SetBeforeTakerClaimForTests(void (*hook)());

}  // namespace px
