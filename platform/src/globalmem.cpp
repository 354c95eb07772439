// Global memory blocks: fixed ones by address, moveable ones by handle.
#include "platform/globalmem.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/handles.h"

namespace {

// Moveable handles must fit a signed 32-bit field and stay clear of small
// numbers that records also carry.
constexpr uintptr_t kLowestHandle = 0x10000;
// Moveable handles must be below 2^31 and fixed blocks are keyed by their address, so Find can
// tell the two apart and tries the fixed table first.
constexpr uintptr_t kHandleLimit = uintptr_t{1} << 31;

// lock guards data, size and locks; a fixed block lives in the fixed table under its address, a
// moveable one in the handle table.
struct GlobalBlock : px::KernelObject {
  const char* Kind() const override { return "global memory"; }
  ~GlobalBlock() override { std::free(data); }
  std::mutex lock;
  void* data = nullptr;
  SIZE_T size = 0;
  // Counted only for moveable blocks; GlobalLock never counts a fixed one.
  UINT locks = 0;
  bool fixed = false;
};

struct FixedTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<GlobalBlock>> blocks;
};

FixedTable& Fixed() {
  // Never deleted, so calls made during static destruction still find the table.
  static FixedTable* table = new FixedTable;  // outlives static destructors
  return *table;
}

// Memory of at least one byte, so that every block has an address.
void* Allocate(SIZE_T bytes, bool zero) {
  // The size recorded stays 0 even though 1 byte is allocated.
  SIZE_T n = bytes ? bytes : 1;
  return zero ? std::calloc(n, 1) : std::malloc(n);
}

// The block a handle or fixed pointer names, or null with
// ERROR_INVALID_HANDLE.
std::shared_ptr<GlobalBlock> Find(HGLOBAL h) {
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto value = reinterpret_cast<uintptr_t>(h);
  {
    auto& t = Fixed();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.blocks.find(value);
    if (it != t.blocks.end()) return it->second;
  }
  if (value < kLowestHandle || value >= kHandleLimit) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return px::LookupHandleAs<GlobalBlock>(h);
}

}  // namespace

extern "C" HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  auto block = std::make_shared<GlobalBlock>();
  block->data = Allocate(dwBytes, (uFlags & GMEM_ZEROINIT) != 0);
  if (!block->data) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  block->size = dwBytes;
  // A fixed block's handle is its own address, which GlobalLock then returns unchanged.
  if (!(uFlags & GMEM_MOVEABLE)) {
    block->fixed = true;
    auto& t = Fixed();
    std::lock_guard<std::mutex> guard(t.lock);
    void* p = block->data;
    t.blocks.emplace(reinterpret_cast<uintptr_t>(p), std::move(block));
    return p;
  }
  HANDLE h = px::InsertHandle(block);
  auto value = reinterpret_cast<uintptr_t>(h);
  // A handle outside the moveable range cannot be told apart from a fixed address, so it is given
  // back and the call fails as if out of memory.
  if (value < kLowestHandle || value >= kHandleLimit) {
    px::RemoveHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return h;
}

extern "C" LPVOID GlobalLock(HGLOBAL hMem) {
  auto block = Find(hMem);
  if (!block) return nullptr;
  std::lock_guard<std::mutex> guard(block->lock);
  if (block->fixed) return block->data;
  // A moveable block of size 0 has no memory to hand out and counts as discarded.
  if (block->size == 0) {
    SetLastError(ERROR_DISCARDED);
    return nullptr;
  }
  // The count stops at GMEM_LOCKCOUNT and does not wrap.
  if (block->locks < GMEM_LOCKCOUNT) ++block->locks;
  return block->data;
}

extern "C" BOOL GlobalUnlock(HGLOBAL hMem) {
  auto block = Find(hMem);
  if (!block) return FALSE;
  std::lock_guard<std::mutex> guard(block->lock);
  if (block->locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  // A block locked twice: the first unlock returns TRUE, the second returns FALSE with NO_ERROR,
  // as the count reaches zero.
  if (--block->locks > 0) return TRUE;
  SetLastError(NO_ERROR);
  return FALSE;
}

extern "C" HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  auto value = reinterpret_cast<uintptr_t>(hMem);
  {
    auto& t = Fixed();
    std::lock_guard<std::mutex> guard(t.lock);
    // Erasing drops the table's reference; a caller still holding the block from Find keeps it
    // alive until it is done.
    if (t.blocks.erase(value)) return nullptr;
  }
  if (value >= kLowestHandle && value < kHandleLimit && px::LookupHandleAs<GlobalBlock>(hMem) &&
      px::RemoveHandle(hMem))
    return nullptr;
  SetLastError(ERROR_INVALID_HANDLE);
  // On failure the handle is returned unchanged.
  return hMem;
}

extern "C" SIZE_T GlobalSize(HGLOBAL hMem) {
  auto block = Find(hMem);
  if (!block) return 0;
  std::lock_guard<std::mutex> guard(block->lock);
  return block->size;
}

extern "C" UINT GlobalFlags(HGLOBAL hMem) {
  auto block = Find(hMem);
  if (!block) return GMEM_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(block->lock);
  // The flags are just the lock count, which is always 0 for a fixed block.
  return block->locks;
}

extern "C" HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  auto block = Find(hMem);
  if (!block) return nullptr;
  std::lock_guard<std::mutex> guard(block->lock);
  const SIZE_T old = block->size;
  const bool zero = (uFlags & GMEM_ZEROINIT) != 0;
  // The memory is not reallocated on a shrink; only the recorded size drops, so a later grow
  // zero-fills from the smaller size.
  if (dwBytes <= old) {  // shrinks stay in place
    block->size = dwBytes;
    return hMem;
  }
  // A fixed block may move only when the caller passes GMEM_MOVEABLE, a moveable one only while it
  // is unlocked.
  const bool mayMove = block->fixed ? (uFlags & GMEM_MOVEABLE) != 0 : block->locks == 0;
  if (!mayMove) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A fixed block is named by its address: it is re-filed under the new one
  // with the table held, so no allocation can take the old address between.
  std::unique_lock<std::mutex> tableGuard;
  if (block->fixed) tableGuard = std::unique_lock<std::mutex>(Fixed().lock);
  void* grown = std::realloc(block->data, dwBytes);
  if (!grown) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Only the new tail is zeroed: growing from 16 to 32 bytes clears bytes 16 to 31.
  if (zero) std::memset(static_cast<char*>(grown) + old, 0, dwBytes - old);
  block->data = grown;
  block->size = dwBytes;
  if (!block->fixed) return hMem;
  // Re-keyed under the new address while tableGuard is still held.
  Fixed().blocks.erase(reinterpret_cast<uintptr_t>(hMem));
  Fixed().blocks.emplace(reinterpret_cast<uintptr_t>(grown), block);
  return grown;
}
