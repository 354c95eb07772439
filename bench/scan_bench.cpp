// A duplex A4 300 dpi colour job of pages the emulator rendered once, read
// over the emulator's socket (the bus is served in this process, but every
// driver reaches it as a driver in another process does, with the shared
// bulk window), by both drivers in the same run:
//
// - BM_ReadDuplexA4Colour300: lldcore's Read in 512 KiB blocks, one sheet a
//   job; image MB/s beside a plain memcpy of the same bytes in the same
//   blocks, and the time per block beyond that copy.  The same with JPEG
//   transfer.
// - BM_UsbScanOpenRequestClose: a usbscan open, one small request and the
//   close, as the classic driver pays them for every command.
// - BM_ClassicDuplexA4Colour300/log/sheets: the classic driver's C
//   interface, one HXStartScan / HXStopScan pair per side, a callback that
//   only counts the bytes, with the debug log off (0) or at level 1,
//   buffered (1), in jobs of 1, 5 or 20 sheets.  Its MB/s and pages per
//   minute are set beside lldcore's figure of this run ("vs_lldcore") and,
//   for the logged job, beside the same job unlogged ("vs_log_off").  The
//   resident memory after the job's first sheet and after its last one
//   shows whether a long job grows ("job_resident_growth_KiB", the
//   emulator's command log in this process adds a few KiB a page), and the
//   job's pipes report their high-water marks against their maxima.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ClassicDuplexA4.h"
#include "EmulatedBus.h"
#include "LLDTestSupport.h"
#include "LogTestSupport.h"
#include "PX480n.h"
#include "PrerenderedScanner.h"
#include "Pipe.h"
#include "ScanTestSupport.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/Sheet.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "platform/fileio.h"
#include "platform/textconv.h"
#include "platform/usbscan.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 512 * 1024;
constexpr int kA4Width = 8267, kA4Length = 11693;

px::emu::scan::Px480nScanEngine* g_engine = nullptr;
// One sheet for every job of the run: the emulator renders its sides once
// for each window and keeps them.
px::emu::scan::Sheet g_sheet;
std::wstring g_path;
// lldcore's uncompressed MB/s of this run, and the classic driver's unlogged
// MB/s by sheets a job: the references of the later figures.
double g_lldcoreMBps = 0;
std::map<int64_t, double> g_classicLogOffMBps;

// CPU seconds of the calling thread: the driver's own work, without the
// emulator's threads.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Resident memory of the process in KiB.
double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4.0;
}

// A duplex colour job at 300 dpi of a page of the given size (thousandths
// of an inch) through lldcore's Read.
void DuplexColour(benchmark::State& state, bool jpeg, int width, int length) {
  const uint64_t handle = lldtest::OpenHandle(g_path);
  // Every way out of the benchmark closes the scanner again.
  const std::unique_ptr<void, std::function<void(void*)>> closer(reinterpret_cast<void*>(1), [&](void*) {
    lldtest::CallControl(handle, LLD_CC_UNLOCK);
    lldtest::CallControl(handle, LLD_CC_CLOSE);
  });
  scantest::ScanSetup setup;
  setup.mode = "Color";
  setup.duplex = true;
  setup.jpeg = jpeg;
  setup.dpi = 300;
  setup.left = 0;
  setup.width = width;
  setup.length = length;
  setup.continuous = false;
  DWORD timeout = 10000;
  const bool locked =
      handle != 0 && lldtest::CallControl(handle, LLD_CC_LOCK, nullptr, false, &timeout, sizeof timeout).ok;
  const std::wstring settings = scantest::SettingsDocument(setup);
  const lldtest::ControlCall configured = lldtest::CallControl(handle, LLD_CC_SET_CURRENT, settings.c_str(), false);
  if (!locked || (!configured.ok && configured.error != LLDERR_SETTINGS_ADJUSTED)) {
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
    g_engine->Engine().LoadSheet(g_sheet);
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
    g_engine->Engine().ClearFeeder();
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
  const double mbps = static_cast<double>(bytes) / readSeconds / 1e6;
  if (!jpeg) g_lldcoreMBps = mbps;
  state.counters["read_MBps"] = mbps;
  state.counters["pages_per_minute"] = 2.0 * static_cast<double>(state.iterations()) / readSeconds * 60;
  state.counters["memcpy_MBps"] = static_cast<double>(bytes) / copySeconds / 1e6;
  state.counters["blocks_per_page"] = static_cast<double>(blocks) / static_cast<double>(state.iterations());
  state.counters["us_per_block_beyond_copy"] = (readSeconds - copySeconds) * 1e6 / static_cast<double>(blocks);
  // The reading thread's own CPU time per block beyond the copy: lldcore
  // and the client side of the transport, without the emulator.
  state.counters["cpu_us_per_block_beyond_copy"] =
      (readCpuSeconds - copySeconds) * 1e6 / static_cast<double>(blocks);
  state.counters["resident_growth_KiB"] = ResidentKiB() - residentBefore;
}

// The classic driver's callback: counts the bytes until a status ends the
// page.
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

// Arguments: log (0 off, 1 level 1 buffered), sheets a job.
void ClassicDuplexColour(benchmark::State& state) {
  const bool logged = state.range(0) != 0;
  const int sheets = static_cast<int>(state.range(1));
  classic_test::DebugKey key;
  if (logged) {
    key.debugLevel = 1;
    key.buffered = 1;
  }
  bench::ClassicScanner scanner(key);
  if (!scanner.Open()) {
    state.SkipWithError("the classic driver cannot open the scanner");
    return;
  }
  int32_t& h = *scanner.Handle();
  ScanParameter p = bench::DuplexA4Colour300(sheets);
  if (HXSetParameter(0, &h, &p) != 0) {
    state.SkipWithError("the classic driver refused the parameters");
    return;
  }
  double firstSheetKiB = 0, lastSheetKiB = 0;
  // One job of `sheets` sheets: false when a side fails.
  auto job = [&](uint64_t* bytes) {
    for (int i = 0; i < sheets; ++i) g_engine->Engine().LoadSheet(g_sheet);
    for (int page = 0; page < 2 * sheets; ++page) {
      ClassicCount count;
      if (HXStartScan(reinterpret_cast<uintptr_t>(&count), &h, ClassicCount::Callback, kBlock) != 0) return false;
      while (!count.ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (HXStopScan(0, &h, 0) != 0) return false;
      *bytes += count.bytes;
      if (page == 1) firstSheetKiB = ResidentKiB();
    }
    lastSheetKiB = ResidentKiB();
    return true;
  };
  uint64_t bytes = 0;
  bool warm = false;
  for (int attempt = 0; attempt < 4 && !warm; ++attempt) {
    g_engine->Engine().ClearFeeder();
    warm = job(&bytes);
    if (!warm) HXStopJob(0, &h);
  }
  if (!warm) {
    state.SkipWithError("the classic job failed");
    return;
  }
  Pipe::TakeHighWater();
  const double residentBefore = ResidentKiB();
  bytes = 0;
  double seconds = 0, jobGrowth = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!job(&bytes)) {
      state.SkipWithError("the classic job failed");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    jobGrowth = std::max(jobGrowth, lastSheetKiB - firstSheetKiB);
  }
  const Pipe::HighWater pipes = Pipe::TakeHighWater();
  const double mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["read_MBps"] = mbps;
  state.counters["pages_per_minute"] = 2.0 * sheets * static_cast<double>(state.iterations()) / seconds * 60;
  if (g_lldcoreMBps > 0) state.counters["vs_lldcore"] = mbps / g_lldcoreMBps;
  if (!logged) g_classicLogOffMBps[sheets] = mbps;
  if (logged && g_classicLogOffMBps.count(sheets)) state.counters["vs_log_off"] = mbps / g_classicLogOffMBps[sheets];
  state.counters["resident_growth_KiB"] = ResidentKiB() - residentBefore;
  state.counters["job_resident_growth_KiB"] = jobGrowth;
  // The pipe that came nearest its maximum: its peak storage and its
  // maximum, and how many pipes ever held more than theirs.
  state.counters["pipe_peak_MiB"] = static_cast<double>(pipes.peakTotal) / 1048576.0;
  state.counters["pipe_peak_data_MiB"] = static_cast<double>(pipes.peakData) / 1048576.0;
  state.counters["pipe_max_MiB"] = static_cast<double>(pipes.maximum) / 1048576.0;
  state.counters["pipes_over_max"] = static_cast<double>(pipes.overMaximum);
}

void BM_ReadDuplexA4Colour300(benchmark::State& state) { DuplexColour(state, false, kA4Width, kA4Length); }
void BM_ReadDuplexA4Colour300Jpeg(benchmark::State& state) { DuplexColour(state, true, kA4Width, kA4Length); }
// What a driver that opens the device for every command pays beyond the
// command: an open, one small request (the device descriptor) and the close.
void BM_UsbScanOpenRequestClose(benchmark::State& state) {
  for (auto _ : state) {
    HANDLE h = CreateFileW(g_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      state.SkipWithError("the device does not open");
      return;
    }
    DEVICE_DESCRIPTOR d{};
    DWORD done = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &done, nullptr);
    CloseHandle(h);
    if (!ok) {
      state.SkipWithError("the request failed");
      return;
    }
  }
}

BENCHMARK(BM_UsbScanOpenRequestClose)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ReadDuplexA4Colour300)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadDuplexA4Colour300Jpeg)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
void BM_ClassicDuplexA4Colour300(benchmark::State& state) { ClassicDuplexColour(state); }
BENCHMARK(BM_ClassicDuplexA4Colour300)
    ->ArgNames({"log", "sheets"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 5})
    ->Args({1, 5})
    ->Args({0, 20})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("px_scan_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("PX480N_ROOT", dir.c_str(), 1);
  int rc = 1;
  {
    // The emulated scanner, reached over its socket by both drivers.
    px::emu::testing::EmulatedBus emulated(/*direct=*/false);
    if (emulated.Started()) {
      g_path = bench::PlugPrerendered(emulated, &g_engine);
      g_sheet = px::emu::scan::MakeTestSheet(1);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
      emulated.Stop();
    }
  }
  fs::remove_all(dir);
  return rc;
}
