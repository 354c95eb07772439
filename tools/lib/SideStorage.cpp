#include "SideStorage.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

namespace pxscan {

namespace {

constexpr uint64_t kJpegShareOfRaw = 4;

struct Kept {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> storages;  // each with its capacity, empty
  uint64_t bytes = 0;
};

// Never destroyed: sides may be handed back by threads still running while
// the process ends.  It lies in static storage, not on the heap: a module
// that carries this library (the TWAIN data source) may be unloaded, and
// nothing of its own must stay allocated behind it.
Kept& TheKept() {
  alignas(Kept) static unsigned char room[sizeof(Kept)];
  static Kept* kept = new (room) Kept;
  return *kept;
}

// What is kept goes back when the program ends or the module carrying
// this library is unloaded: the bookkeeping's room goes with the module,
// and storage left in it would stay allocated behind it, reachable from
// nothing.  The bookkeeping itself stays usable, for a side handed back
// by a thread still running while the process ends.
struct GivenBackAtUnload {
  ~GivenBackAtUnload() { SideStorage::Clear(); }
} g_givenBackAtUnload;

}  // namespace

uint64_t SideStorage::FirstRoom(uint64_t rawBytes, bool jpeg, uint64_t limit) {
  const uint64_t room = rawBytes == 0 ? kGrowthStep : jpeg ? std::max(kGrowthStep, rawBytes / kJpegShareOfRaw) : rawBytes;
  return std::min(room, limit);
}

std::vector<uint8_t> SideStorage::Take(size_t capacity) {
  std::vector<uint8_t> taken;
  {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    size_t best = kept.storages.size();
    for (size_t i = 0; i < kept.storages.size(); ++i) {
      const size_t room = kept.storages[i].capacity();
      if (room >= capacity && (best == kept.storages.size() || room < kept.storages[best].capacity())) best = i;
    }
    if (best != kept.storages.size()) {
      taken = std::move(kept.storages[best]);
      kept.storages.erase(kept.storages.begin() + static_cast<std::ptrdiff_t>(best));
      kept.bytes -= taken.capacity();
    }
  }
  if (taken.capacity() < capacity) {
    try {
      taken.reserve(capacity);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  return taken;
}

void SideStorage::Give(std::vector<uint8_t>&& bytes) {
  std::vector<uint8_t> storage = std::move(bytes);
  storage.clear();
  if (storage.capacity() < kMinKeptBytes) return;
  Kept& kept = TheKept();
  std::lock_guard<std::mutex> hold(kept.lock);
  if (kept.storages.size() >= kMaxKept || kept.bytes + storage.capacity() > kMaxKeptBytes) return;
  kept.bytes += storage.capacity();
  kept.storages.push_back(std::move(storage));
}

void SideStorage::Give(std::vector<SideImage>&& sides) {
  for (SideImage& side : sides) Give(std::move(side.data));
  sides.clear();
}

void SideStorage::Clear() {
  std::vector<std::vector<uint8_t>> freed;
  Kept& kept = TheKept();
  std::lock_guard<std::mutex> hold(kept.lock);
  freed.swap(kept.storages);
  kept.bytes = 0;
}

size_t SideStorage::KeptCount() {
  Kept& kept = TheKept();
  std::lock_guard<std::mutex> hold(kept.lock);
  return kept.storages.size();
}

uint64_t SideStorage::KeptBytes() {
  Kept& kept = TheKept();
  std::lock_guard<std::mutex> hold(kept.lock);
  return kept.bytes;
}

}  // namespace pxscan
