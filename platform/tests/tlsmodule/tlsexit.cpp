// px_tlsexit <hold | lose>: loads px_tlsmodule, makes the main thread's block
// of its thread data, and ends.  "hold" keeps a heap block only through that
// thread data (the leak check at exit must count it reachable), "lose" drops
// one (the check must report it).
//
// Under AddressSanitizer the block is first placed 16 bytes into a page:
// there GCC's sanitizer runtime guesses the block's bounds from the 16 bytes
// before it, which are the allocator's own chunk header.  Exit code 2 when
// the block could not be placed there.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/module.h"

namespace {

using SizeFn = size_t (*)();
using HeldFn = void** (*)();

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kGuessedOffset = 16;

#ifdef __SANITIZE_ADDRESS__
// Reachable to the end: taken only to move the allocator along.
void* g_taken[8192];

// AddressSanitizer hands out the blocks of one size class from a run of its
// own, one after the other: blocks of this size are taken until the next one
// would begin 16 bytes into a page.
bool PlaceNextBlock(size_t size) {
  uintptr_t previous = 0;
  for (void*& slot : g_taken) {
    slot = std::malloc(size);
    const auto at = reinterpret_cast<uintptr_t>(slot);
    if (previous && at > previous && at - previous < kPage && (at + (at - previous)) % kPage == kGuessedOffset) {
      return true;
    }
    previous = at;
  }
  return false;
}
#endif

// A heap block through the thread data, gone again before the check at exit
// (in a frame of its own, so no copy stays in the caller's).
[[gnu::noinline]] void Lose(void** slot) {
  void* volatile* kept = slot;
  *kept = std::malloc(64);
  *kept = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "lose") != 0)) return 64;
  HMODULE module = LoadLibraryW(L"px_tlsmodule.dll");
  if (!module) return 65;
  auto size = reinterpret_cast<SizeFn>(GetProcAddress(module, "PxTlsDataSize"));
  auto held = reinterpret_cast<HeldFn>(GetProcAddress(module, "PxTlsHeld"));
  if (!size || !held) return 65;
#ifdef __SANITIZE_ADDRESS__
  if (!PlaceNextBlock(size())) return 2;
  if (reinterpret_cast<uintptr_t>(held()) % kPage != kGuessedOffset) return 2;
#endif
  void** slot = held();
  if (std::strcmp(argv[1], "hold") == 0) {
    *slot = std::malloc(64);
  } else {
    Lose(slot);
  }
  return 0;
}
