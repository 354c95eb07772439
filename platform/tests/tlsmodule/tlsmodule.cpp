// A module with thread data of its own, for the test of a loaded module's
// thread data at the leak check at exit (tlsexit.cpp).
#include <cstddef>

#include "platform/module.h"

namespace {

// The module's only thread-local data: the block the dynamic linker makes
// for it in each thread is this size, the size of the panel's (137 bytes),
// rounded.  AddressSanitizer can place blocks of it 16 bytes into a page
// (its chunks of them are 208 bytes); those of 128 bytes, say, never begin
// there.
struct ThreadData {
  void* held;
  char spare[136];
};
thread_local ThreadData t_data{};

}  // namespace

extern "C" PX_EXPORT size_t PxTlsDataSize() { return sizeof(ThreadData); }
// The calling thread's pointer slot; the first call in a thread makes the
// thread's block.
extern "C" PX_EXPORT void** PxTlsHeld() { return &t_data.held; }
