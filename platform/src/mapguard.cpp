// The SIGBUS guard of shared mappings (mapguard.h).
//
// The regions live in a table the signal handler reads without a lock:
// chunks of slots that are made on demand and never freed, each slot's
// fields atomic.  A slot is in use while its base is not 0; registering
// writes the base last, forgetting clears it first.
#include "mapguard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace px {
namespace {

struct Slot {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> length{0};
  std::atomic<int> prot{0};
  std::atomic<bool> cut{false};
};

constexpr int kChunkSlots = 1024;
constexpr int kChunks = 64;  // 65,536 regions a process

struct Chunk {
  Slot slots[kChunkSlots];
};

std::atomic<Chunk*> g_chunks[kChunks];
std::atomic<int> g_chunk_count{0};

struct Table {
  std::mutex lock;
  std::vector<int> free;  // slots of made chunks not in use
};

Table& Regions() {
  static auto* t = new Table;
  return *t;
}

struct sigaction g_previous {};

Slot& SlotOf(int region) {
  return g_chunks[region / kChunkSlots].load(std::memory_order_acquire)->slots[region % kChunkSlots];
}

void OnSigbus(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  // Only a fault of this process's own access (not a SIGBUS sent by
  // someone) names an address.
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    const int chunks = g_chunk_count.load(std::memory_order_acquire);
    for (int c = 0; c < chunks; ++c) {
      Chunk* chunk = g_chunks[c].load(std::memory_order_acquire);
      for (Slot& s : chunk->slots) {
        const uintptr_t base = s.base.load(std::memory_order_acquire);
        const size_t length = s.length.load(std::memory_order_relaxed);
        if (base == 0 || address < base || address - base >= length) continue;
        // Private zero pages in place of the lost ones: the access that
        // faulted runs again and completes, and so does every later one.
        // The swap is the kernel's, as the peer's cut it answers was: the
        // system call itself, so that ThreadSanitizer does not take it for
        // a write of this thread racing with the region's other readers.
        void* p = reinterpret_cast<void*>(syscall(SYS_mmap, base, length, s.prot.load(std::memory_order_relaxed),
                                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
        if (p != MAP_FAILED) {
          s.cut.store(true, std::memory_order_release);
          errno = saved;
          return;
        }
      }
    }
  }
  errno = saved;
  // Not ours: as the process would have seen it without this handler.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;
  // A SIGBUS someone sent (kill, sigqueue) to a process that ignores it is
  // nothing, and the guard stays for the faults to come.
  if (sent && g_previous.sa_handler == SIG_IGN) return;
  // Else its default action ends the process.  A fault comes again on
  // return; a sent signal is sent again, and is delivered once the handler
  // has returned (it is blocked until then).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (sent) raise(SIGBUS);
}

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = &OnSigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

int GuardSharedRegion(void* base, size_t length, int prot) {
  if (base == nullptr || length == 0) return -1;
  static std::once_flag installed;
  std::call_once(installed, &InstallHandler);
  Table& t = Regions();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.free.empty()) {
    const int c = g_chunk_count.load(std::memory_order_relaxed);
    if (c == kChunks) return -1;
    g_chunks[c].store(new Chunk, std::memory_order_release);
    g_chunk_count.store(c + 1, std::memory_order_release);
    for (int i = kChunkSlots - 1; i >= 0; --i) t.free.push_back(c * kChunkSlots + i);
  }
  const int region = t.free.back();
  t.free.pop_back();
  Slot& s = SlotOf(region);
  s.length.store(length, std::memory_order_relaxed);
  s.prot.store(prot, std::memory_order_relaxed);
  s.cut.store(false, std::memory_order_relaxed);
  s.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
  return region;
}

void UnguardSharedRegion(int region) {
  if (region < 0) return;
  Table& t = Regions();
  std::lock_guard<std::mutex> hold(t.lock);
  SlotOf(region).base.store(0, std::memory_order_release);
  t.free.push_back(region);
}

bool SharedRegionCutShort(int region) {
  return region >= 0 && SlotOf(region).cut.load(std::memory_order_acquire);
}

}  // namespace px
