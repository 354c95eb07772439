// Shared memory that a peer may cut short.
//
// The files behind named objects and file mappings are mapped by every
// process that holds them, and any user that may write such a file (a member
// of the scanner group) may also truncate it.  Touching a page past the new
// end raises SIGBUS, which would end the process: the host service and every
// client of a scan with it.  The platform installs one SIGBUS handler for
// the regions registered here.  A fault inside one replaces the whole region
// with private zero pages, so the faulting access and every later one
// completes, and marks the region cut short; the region's users look at the
// mark and answer an error for that object alone (ERROR_FILE_CORRUPT).
// A fault anywhere else, and a SIGBUS another process or thread sent
// (kill, sigqueue), goes to the handler that was there before, or does what
// it would have done without this one: a sent one that the process ignored
// is ignored (the guard stays), anything else ends the process by SIGBUS.
#pragma once

#include <cstddef>

namespace px {

// Registers [base, base + length), mapped with protection `prot` (PROT_*),
// before anything touches it.  Answers the region's number for the calls
// below; -1 when the table is full (the region then stays unguarded).
int GuardSharedRegion(void* base, size_t length, int prot);

// Forgets a region before its memory is unmapped.  -1 is ignored.
void UnguardSharedRegion(int region);

// Whether a fault replaced the region's pages: the file was cut short under
// it, and what it held is lost.  False for -1.
bool SharedRegionCutShort(int region);

}  // namespace px
