/*
 * Exercises the platform's GlobalAlloc family through its handle rules. Moveable handles lie in a
 * fixed range, are not handed out twice, and keep a lock count. Fixed blocks are their own memory.
 * A reallocation keeps contents and honors the locks. Handles that are freed, made up, or belong
 * to another kind of object are refused by every call. The last test runs the same allocate, lock,
 * grow and free cycle on two threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/globalmem.h"
#include "platform/sync.h"

namespace {

// The range the moveable handles must fall in: at least 0x10000 and below 2^31.
bool InHandleRange(HGLOBAL h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  return v >= 0x10000 && v < (uintptr_t{1} << 31);
}

// Each block is freed before the next is allocated, yet every new handle must still differ from
// all 63 or fewer handles seen before it.
TEST(GlobalMemory, MoveableHandlesFitThirtyTwoBitsAndAreNeverReused) {
  std::vector<HGLOBAL> seen;
  for (int i = 0; i < 64; ++i) {
    // GHND asks for a moveable, zero-filled block.
    HGLOBAL h = GlobalAlloc(GHND, 22);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(InHandleRange(h)) << h;
    for (HGLOBAL old : seen) EXPECT_NE(h, old);
    seen.push_back(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
  }
}

TEST(GlobalMemory, LockCountsSizeAndZeroInit) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 100u);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(GlobalLock(h), p);  // same memory while it lives
  // Two locks on one block give a lock count of 2.
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 2u);
  EXPECT_TRUE(GlobalUnlock(h));
  SetLastError(1234);
  // The unlock that brings the count to zero answers FALSE and clears the last error to NO_ERROR,
  // which tells it apart from a failed unlock. The next unlock has nothing left to release and
  // sets ERROR_NOT_LOCKED.
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, FixedBlocksAreTheirMemory) {
  // GPTR asks for a fixed, zero-filled block, whose handle is the memory itself, so locking it
  // answers the handle.
  HGLOBAL h = GlobalAlloc(GPTR, 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalLock(h), h);
  EXPECT_EQ(GlobalSize(h), 16u);
  std::memset(h, 0x5A, 16);
  // Growing from 16 bytes to 1 MiB with GMEM_ZEROINIT keeps the first 16 bytes at 0x5A and
  // zero-fills the rest.
  HGLOBAL moved = GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE | GMEM_ZEROINIT);
  ASSERT_NE(moved, nullptr);
  auto* p = static_cast<unsigned char*>(moved);
  EXPECT_EQ(p[15], 0x5A);
  EXPECT_EQ(p[16], 0);
  EXPECT_EQ(GlobalSize(moved), size_t{1} << 20);
  if (moved != h) {
    // When the block moved, the old handle no longer names any block.
    EXPECT_EQ(GlobalSize(h), 0u);
  }
  EXPECT_EQ(GlobalFree(moved), nullptr);
}

TEST(GlobalMemory, MoveableReAllocKeepsTheHandleAndRefusesToMoveALockedBlock) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
  ASSERT_NE(h, nullptr);
  std::memcpy(GlobalLock(h), "abcdefgh", 8);
  // A locked moveable block may shrink in place under the same handle.
  EXPECT_EQ(GlobalReAlloc(h, 4, 0), h);  // shrinking works locked
  // Growing a locked block would have to move it, so the call fails with ERROR_NOT_ENOUGH_MEMORY
  // and the block keeps its 4 bytes.
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(GlobalSize(h), 4u);
  GlobalUnlock(h);
  // Once unlocked, the block grows under the same handle. The 4 bytes it had are kept and the new
  // tail is zeroed.
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
  auto* p = static_cast<char*>(GlobalLock(h));
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  EXPECT_EQ(p[4], 0);
  GlobalUnlock(h);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, FreedStaleAndInventedHandlesAreRefused) {
  HGLOBAL freed = GlobalAlloc(GHND, 4);
  ASSERT_EQ(GlobalFree(freed), nullptr);
  int local = 0;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Row {
    const char* name;
    HGLOBAL h;
  } rows[] = {
      {"freed", freed},
      {"null", nullptr},
      {"one", reinterpret_cast<HGLOBAL>(1)},
      {"settings-block mark", reinterpret_cast<HGLOBAL>(0x4477)},
      {"above the range", reinterpret_cast<HGLOBAL>(uintptr_t{1} << 33)},
      {"a stack address", &local},
      {"an event", event},
  };
  // Every call must refuse each of these handles without touching memory. GlobalFree answers the
  // handle itself when it fails.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetLastError(0);
    EXPECT_EQ(GlobalLock(row.h), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(GlobalUnlock(row.h));
    EXPECT_EQ(GlobalSize(row.h), 0u);
    EXPECT_EQ(GlobalReAlloc(row.h, 10, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalFlags(row.h), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalFree(row.h), row.h);
  }
  // The event is still an event.
  EXPECT_TRUE(SetEvent(event));
  CloseHandle(event);
}

TEST(GlobalMemory, ZeroByteMoveableBlockHasNoMemory) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(h, nullptr);
  // A zero-byte moveable block gets a handle but no memory, so locking it answers null with
  // ERROR_DISCARDED.
  EXPECT_EQ(GlobalLock(h), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISCARDED));
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, TwoThreadsAllocateLockAndFreeAtOnce) {
  std::atomic<int> failures{0};
  auto work = [&failures](unsigned char mark) {
    for (int i = 0; i < 2000; ++i) {
      // Odd iterations allocate moveable blocks and even ones fixed blocks, in sizes from 64 to
      // 113 bytes.
      HGLOBAL h = GlobalAlloc(i % 2 ? GHND : GPTR, 64 + i % 50);
      auto* p = static_cast<unsigned char*>(GlobalLock(h));
      if (!p) {
        ++failures;
        continue;
      }
      // Fills the whole block with this thread's mark, so the checks after the reallocation catch
      // bytes that were lost or came from the other thread.
      std::memset(p, mark, GlobalSize(h));
      GlobalUnlock(h);
      // GMEM_MOVEABLE lets a fixed block move, so g may differ from h, and only g is used from
      // here on.
      HGLOBAL g = GlobalReAlloc(h, 4096, GMEM_MOVEABLE);
      p = static_cast<unsigned char*>(GlobalLock(g));
      // Every block is at least 64 bytes, so byte 63 always lies in the copied part.
      if (!p || p[0] != mark || p[63] != mark) ++failures;
      GlobalUnlock(g);
      if (GlobalFree(g) != nullptr) ++failures;
    }
  };
  std::thread a(work, 0x11), b(work, 0x22);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
