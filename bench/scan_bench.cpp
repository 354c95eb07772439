// A duplex A4 300 dpi colour job through lldcore's Read, from pages the
// emulator rendered once, in 512 KiB blocks: image MB/s beside a plain
// memcpy of the same bytes in the same blocks, and the time per block that
// goes beyond that copy (transport, read state machine and metadata).  The
// same with JPEG transfer, where the blocks are the compressed stream: the
// emulator keeps each side it coded once, and a page has only a few blocks,
// so the page's own commands weigh on each of them.  The emulator serves
// the bus in this process, so its copy of each block into the buffer runs
// on the reading thread and counts as work beyond the copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "lldcore/LLDApi.h"
#include "lldcore/LLDError.h"
#include "ScanTestSupport.h"
#include "emulator/scan/Sheet.h"
#include "platform/textconv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 512 * 1024;

// CPU seconds of the calling thread: the driver's own work, without the
// emulator's threads.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Resident memory of the process in KiB (the emulator's command log, kept
// for the tests, grows by a few KiB a page on its own).
double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4.0;
}

// A duplex colour job at 300 dpi of a page of the given size (thousandths
// of an inch).
void DuplexColour(benchmark::State& state, bool jpeg, int width, int length) {
  px::emu::scan::ScanEngineConfig config;
  config.prerender = true;
  config.testSheets = 0;
  scantest::EmulatedScanner scanner({}, config);
  const px::emu::scan::Sheet sheet = px::emu::scan::MakeTestSheet(1);
  const uint64_t handle = scanner.Open();
  // Every way out of the benchmark closes the scanner again.
  const std::unique_ptr<void, std::function<void(void*)>> closer(&scanner, [&](void*) { scanner.Close(handle); });
  scantest::ScanSetup setup;
  setup.mode = "Color";
  setup.duplex = true;
  setup.jpeg = jpeg;
  setup.dpi = 300;
  setup.left = 0;
  setup.width = width;
  setup.length = length;
  setup.continuous = false;
  const bool locked = scanner.Lock(handle).ok;
  const LLDError configured = scanner.Configure(handle, setup);
  if (!locked || (configured != 0 && configured != LLDERR_SETTINGS_ADJUSTED)) {
    state.SkipWithError("scanner not ready");
    return;
  }
  std::vector<BYTE> buffer(kBlock), copy(kBlock);
  PVOID device = reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle));
  std::vector<size_t> sizes;
  std::wstring failure;
  // One job of one sheet; false when a read fails.
  auto job = [&] {
    sizes.clear();
    scanner.Engine().LoadSheet(sheet);
    for (;;) {
      SIZE_T size = kBlock;
      BSTR meta = nullptr;
      DWORD boundary = 0;
      const BOOL ok = ::Read(device, buffer.data(), &size, &meta, &boundary);
      if (!ok) failure.assign(meta ? meta : L"", meta ? SysStringLen(meta) : 0);
      SysFreeString(meta);
      if (!ok) return false;
      sizes.push_back(size);
      if (boundary == 6) return true;
    }
  };
  // The first scan renders the sheet, which can take the device longer than
  // the driver waits for a block; the later ones only copy it.
  bool warm = false;
  for (int attempt = 0; attempt < 4 && !warm; ++attempt) {
    if (!job()) scanner.Engine().ClearFeeder();
    warm = job();
  }
  if (!warm) {
    state.SkipWithError(("the job failed: " + px::WideToUtf8(failure)).c_str());
    return;
  }
  const double residentBefore = ResidentKiB();

  double readSeconds = 0, copySeconds = 0, readCpuSeconds = 0;
  uint64_t bytes = 0, blocks = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double cpu0 = ThreadSeconds();
    if (!job()) {
      state.SkipWithError("the job failed");
      return;
    }
    const auto t1 = Clock::now();
    readCpuSeconds += ThreadSeconds() - cpu0;
    for (size_t n : sizes) {
      std::memcpy(copy.data(), buffer.data(), n);
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    readSeconds += std::chrono::duration<double>(t1 - t0).count();
    copySeconds += std::chrono::duration<double>(t2 - t1).count();
    for (size_t n : sizes) bytes += n;
    blocks += sizes.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["read_MBps"] = bytes / readSeconds / 1e6;
  state.counters["memcpy_MBps"] = bytes / copySeconds / 1e6;
  state.counters["blocks_per_page"] = static_cast<double>(blocks) / static_cast<double>(state.iterations());
  state.counters["us_per_block_beyond_copy"] = (readSeconds - copySeconds) * 1e6 / static_cast<double>(blocks);
  // The reading thread's own CPU time per block beyond the copy: lldcore
  // and the client side of the transport, without the emulator.
  state.counters["cpu_us_per_block_beyond_copy"] =
      (readCpuSeconds - copySeconds) * 1e6 / static_cast<double>(blocks);
  state.counters["resident_growth_KiB"] = ResidentKiB() - residentBefore;
}

constexpr int kA4Width = 8267, kA4Length = 11693;
void BM_ReadDuplexA4Colour300(benchmark::State& state) { DuplexColour(state, false, kA4Width, kA4Length); }
void BM_ReadDuplexA4Colour300Jpeg(benchmark::State& state) { DuplexColour(state, true, kA4Width, kA4Length); }
BENCHMARK(BM_ReadDuplexA4Colour300)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadDuplexA4Colour300Jpeg)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
