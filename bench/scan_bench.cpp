// The same job through the classic driver's C interface (HXStartScan per
// side, a callback that only counts the bytes) follows as
// BM_ClassicDuplexA4Colour300, beside lldcore's figure of the same run: with
// the debug log off (0) and at level 1, buffered (1).
//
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

#include <atomic>
#include <chrono>
#include <thread>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "LogTestSupport.h"
#include "PX480n.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDError.h"
#include "ScanTestSupport.h"
#include "emulator/scan/Sheet.h"
#include "platform/textconv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 512 * 1024;
constexpr int kA4Width = 8267, kA4Length = 11693;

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

// The classic driver's job of `sheets` sheets: one HXStartScan / HXStopScan
// pair per side, the callback counting the bytes.
struct ClassicCount {
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> ended{false};
  static int32_t HXAPI Callback(uintptr_t data, int32_t*, void*, uint32_t size, int32_t, int32_t,
                                const HXStatusList* status) {
    ClassicCount& self = *reinterpret_cast<ClassicCount*>(data);
    self.bytes += size;
    for (int32_t code : status->Codes) {
      if (code != 0) self.ended = true;
    }
    return HX_CALLBACK_CONTINUE;
  }
};

void ClassicDuplexColour(benchmark::State& state) {
  const bool logged = state.range(0) != 0;
  classic_test::DebugKey key;
  if (logged) {
    key.debugLevel = 1;
    key.buffered = 1;
  }
  classic_test::WriteDebugKey(key);
  px::emu::scan::ScanEngineConfig config;
  config.prerender = true;
  config.testSheets = 0;
  scantest::EmulatedScanner scanner({}, config);
  const px::emu::scan::Sheet sheet = px::emu::scan::MakeTestSheet(1);
  int32_t h = 0;
  if (HXInitializeDriver(0x0102) != 0 || HXInitializeDevice(0, nullptr, &h) != 0) {
    state.SkipWithError("the classic driver cannot open the scanner");
    return;
  }
  const std::unique_ptr<void, std::function<void(void*)>> closer(&h, [&](void*) {
    HXStopJob(0, &h);
    HXTerminateDevice(0, &h);
    HXTerminateDriver(0);
  });
  ScanParameter p{};
  p.Version = 200;
  p.Size = sizeof p;
  p.BaseRes = 300;
  p.XRes = p.YRes = 300;
  p.Width = kA4Width * 300 / 1000;
  p.Length = kA4Length * 300 / 1000;
  p.PixelNum = p.Width;
  p.LineNum = p.Length;
  p.BitsPerPixel = 24;
  p.BytesPerLine = p.PixelNum * 3;
  p.ScanMode = 4;
  p.ScanMethod = 4;
  p.Contrast = p.Brightness = int8_t(-128);
  p.JobPages = 2;  // one sheet, both sides
  p.ExtParam0 = 0x10;
  if (HXSetParameter(0, &h, &p) != 0) {
    state.SkipWithError("the classic driver refused the parameters");
    return;
  }
  // One job of one sheet: false when a side fails.
  auto job = [&](uint64_t* bytes) {
    scanner.Engine().LoadSheet(sheet);
    for (int side = 0; side < 2; ++side) {
      ClassicCount count;
      if (HXStartScan(reinterpret_cast<uintptr_t>(&count), &h, ClassicCount::Callback, kBlock) != 0) return false;
      while (!count.ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (HXStopScan(0, &h, 0) != 0) return false;
      *bytes += count.bytes;
    }
    return true;
  };
  uint64_t bytes = 0;
  bool warm = false;
  for (int attempt = 0; attempt < 4 && !warm; ++attempt) {
    if (!job(&bytes)) scanner.Engine().ClearFeeder();
    warm = job(&bytes);
  }
  if (!warm) {
    state.SkipWithError("the classic job failed");
    return;
  }
  const double residentBefore = ResidentKiB();
  bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!job(&bytes)) {
      state.SkipWithError("the classic job failed");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["read_MBps"] = double(bytes) / seconds / 1e6;
  state.counters["pages_per_minute"] = 2.0 * double(state.iterations()) / seconds * 60;
  state.counters["resident_growth_KiB"] = ResidentKiB() - residentBefore;
  classic_test::DeleteDebugKey();
}

void BM_ReadDuplexA4Colour300(benchmark::State& state) { DuplexColour(state, false, kA4Width, kA4Length); }
void BM_ReadDuplexA4Colour300Jpeg(benchmark::State& state) { DuplexColour(state, true, kA4Width, kA4Length); }
BENCHMARK(BM_ReadDuplexA4Colour300)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadDuplexA4Colour300Jpeg)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_ClassicDuplexA4Colour300(benchmark::State& state) { ClassicDuplexColour(state); }
BENCHMARK(BM_ClassicDuplexA4Colour300)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
