// Global memory: the memory blocks Windows hands out as HGLOBAL, which TWAIN
// data sources and their applications pass to each other (containers,
// settings blocks, transfers).
//
// What it promises:
// - GMEM_FIXED blocks are the memory itself: the HGLOBAL is the pointer, and
//   GlobalLock answers it unchanged.
// - GMEM_MOVEABLE blocks are handles of the process's handle table: never
//   reused, never 0, and always between 0x10000 and 2^31, so a 32-bit record
//   field carries one and small plain numbers (1, 0x4477) are never one.
//   GlobalLock answers the memory and counts the lock; the memory stays at
//   its address until GlobalReAlloc moves an unlocked block or GlobalFree.
// - A stale, freed or invented handle (or pointer) answers NULL (FALSE, 0)
//   with ERROR_INVALID_HANDLE; GlobalFree answers the handle back.  Nothing
//   crashes on a bad handle.
// - Every call is safe from any thread; one block's calls are serialised.
// Not provided: GMEM_DISCARDABLE blocks, GlobalHandle, GlobalFlags beyond
// the lock count, GMEM_MODIFY.
#pragma once

#include "platform/wintypes.h"

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GMEM_LOCKCOUNT 0x00FFu

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif
#ifndef ERROR_DISCARDED
#define ERROR_DISCARDED 157L
#endif

extern "C" {
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The block's memory; NULL for a bad handle or a block of 0 bytes
// (ERROR_DISCARDED, as Windows answers for an empty moveable block).
LPVOID GlobalLock(HGLOBAL hMem);
// TRUE while the block stays locked; FALSE with NO_ERROR once the count is
// 0, FALSE with ERROR_NOT_LOCKED when it was not locked.
BOOL GlobalUnlock(HGLOBAL hMem);
// NULL on success, the handle itself on failure.
HGLOBAL GlobalFree(HGLOBAL hMem);
// The size asked for at allocation (or reallocation); 0 for a bad handle.
SIZE_T GlobalSize(HGLOBAL hMem);
// A moveable block keeps its handle; its memory may move unless it is
// locked (then only a block that fits in place succeeds).  A fixed block
// moves only with GMEM_MOVEABLE, answering the new pointer.  GMEM_ZEROINIT
// clears the bytes a growth adds.  NULL on failure, the block unchanged.
HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// The lock count in the low byte (GMEM_LOCKCOUNT); GMEM_INVALID_HANDLE for
// a bad handle.
UINT GlobalFlags(HGLOBAL hMem);
}

#define GMEM_INVALID_HANDLE 0x8000u
