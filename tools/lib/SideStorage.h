// Storage for the bytes of scanned sides, kept from one page to the next.
//
// A side of an A4 colour page is tens of megabytes.  Memory fresh from the
// system is mapped in page by page on its first write, and on a virtual
// machine each of those faults costs tens of microseconds: filling fresh
// storage costs a hundred times the copy into storage already used.  So a
// side's storage that its reader is done with (the page is on disk, or the
// page was dropped) is handed back here, and the next side of about that
// size takes it again instead of new memory.
//
// Storage comes out empty with at least the capacity asked for; bytes are
// appended into it, never zero-filled first.  What is handed back is kept
// only while few and small enough (kMaxKept, kMaxKeptBytes); the rest is
// freed.  Any thread may take and hand back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SideImage.h"

namespace pxscan {

class SideStorage {
 public:
  // What is kept: a page or two of sides, up to an A4 600 dpi colour duplex
  // page.
  static constexpr size_t kMaxKept = 8;
  static constexpr uint64_t kMaxKeptBytes = uint64_t(512) << 20;
  // Smaller storage is not worth keeping: it comes from the heap anyway.
  static constexpr size_t kMinKeptBytes = size_t(1) << 20;

  // A side whose size is not known starts with this much room; storage
  // that runs out doubles (a few large steps, not a copy a block).
  static constexpr uint64_t kGrowthStep = uint64_t(4) << 20;
  // The room a side gets before its first byte, at most `limit`: a raw
  // side's bytes as the window lets them be (its lines times their bytes);
  // for a JPEG stream, whose size comes only with its end, a quarter of
  // that (documents compress to far less), at least kGrowthStep; with no
  // raw size known (0), kGrowthStep.
  static uint64_t FirstRoom(uint64_t rawBytes, bool jpeg, uint64_t limit = UINT64_MAX);

  // Empty storage with room for at least `capacity` bytes: the smallest
  // kept one that is large enough, else new.  An allocation that fails
  // gives storage without the room (the appends that follow fail on their
  // own).
  static std::vector<uint8_t> Take(size_t capacity);
  // Hands storage back once its bytes are no longer needed.
  static void Give(std::vector<uint8_t>&& bytes);
  // Hands back every side of a page.
  static void Give(std::vector<SideImage>&& sides);
  // Frees what is kept (an application that ends its scanning early).
  static void Clear();
  // What is kept now: storages and their bytes of capacity.
  static size_t KeptCount();
  static uint64_t KeptBytes();
};

}  // namespace pxscan
