// Pages per minute at the scanner's speed: a batch of duplex A4 300 dpi
// colour sheets in one job, with the emulator's realistic timing (paper at
// 5.75 inch/s, the bus at 30 MB/s), sides the emulator drew once and keeps,
// over its socket, through each way an application scans:
//
// - BM_LLDcoreRead/drawn:0: lldcore's Read in 512 KiB blocks, continuous
//   feeding; drawn:1 the same with every side drawn afresh, as the
//   emulator's daemon does (its drawing must not slow the scanner it models);
// - BM_HostProduce/assemble:1: the scanning program's way to the host,
//   halinproc in this process over a host daemon, HalJob::Produce into 8
//   raster blocks of 512 KiB with every page's sides put together
//   (tools/lib) and their storage handed back for the next page, as the
//   scanning program does once a page is on disk; assemble:0 the same
//   Produce calls with the blocks only counted;
// - BM_ClassicCallback: the classic driver's C interface, one HXStartScan /
//   HXStopScan pair per side, a callback that counts the bytes.
//
// Per sheet, in the steady state of the job (from one sheet's end to the
// next's, as the application has them): the wall time (sheet_s) beside the
// sheet's paper time (its length at the paper speed) and bus time (its bytes
// at the bus rate); vs_paper_or_bus is the wall time over the larger of the
// two, and the goal is 1.10 at most.  From the scanner's command log, whose
// records carry when each command came and when its answer was ready, per
// page: scan_ms from the page's reservation to its last block, made of
// first_block_ms (to its first block), reads_ms (the scanner answering its
// other reads: paper and bus) and between_reads_ms (the drivers' and the
// client's time between them); turn_ms from a page's last block to the next
// reservation (turn_commands commands and our work between them), gap_ms
// from a page's last block to the next page's first.  After the run, each
// path's sheet times and one of its turns command by command.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClassicDuplexA4.h"
#include "EmulatedBus.h"
#include "HalClient.h"
#include "HostRegistration.h"
#include "LLDTestSupport.h"
#include "PrerenderedScanner.h"
#include "ScanTestSupport.h"
#include "SideStorage.h"
#include "common/StackIdentifiers.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/ScanEngine.h"
#include "emulator/scan/Sheet.h"
#include "emulator/scan/TestPageSide.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "zyn/ZYNFramework.h"

namespace {

namespace fs = std::filesystem;
using px::emu::CommandRecord;
using px::emu::scan::kRealisticBytesPerSecond;
using px::emu::scan::kRealisticInchesPerSecond;

constexpr size_t kBlock = 512 * 1024;
constexpr int kA4Width = 8267, kA4Length = 11693;  // thousandths of an inch
constexpr int kDpi = 300;
constexpr LONG kBlocksPerProduce = 8;  // as the scanning program

// New command opcodes and the page reservation's control byte.
constexpr uint8_t kOpRead = 0xA8;
constexpr uint8_t kOpSend = 0xAA;
constexpr uint8_t kOpReserve = 0xE6;
constexpr uint8_t kOpRelease = 0xE7;
constexpr uint8_t kReservePage = 0;
constexpr uint16_t kDataImage = 0x00;

struct Named {
  int code;
  const char* name;
};

constexpr Named kOpcodes[] = {
    {kOpRead, "Read"},
    {kOpSend, "Send"},
    {0xE2, "Inquiry"},
    {0xE3, "RequestSense"},
    {0xE4, "SetWindow"},
    {kOpReserve, "ReserveUnit"},
    {kOpRelease, "ReleaseUnit"},
    {0xE8, "MediaCheck"},
    {0xFF, "ResetFW"},
};

constexpr Named kDataTypes[] = {
    {kDataImage, "image"},
    {0x60, "calibration format"},
    {0x61, "grey calibration raster"},
    {0x62, "colour calibration raster"},
    {0x69, "NVRAM"},
    {0x81, "gamma table"},
    {0x82, "shading"},
    {0x83, "matrix"},
    {0x8B, "JPEG tables"},
    {0x95, "tail trunc"},
    {0x96, "head trunc"},
    {0x98, "image processing"},
    {0x9B, "background raster"},
    {0xA0, "lamp status"},
    {0xB2, "duplex transfer mode"},
};

template <size_t N>
const char* NameOf(const Named (&table)[N], int code) {
  for (const Named& row : table)
    if (row.code == code) return row.name;
  return nullptr;
}

std::wstring g_path;
std::wstring g_settings;
px::emu::Px480nDevice* g_device = nullptr;
px::emu::scan::Px480nScanEngine* g_engine = nullptr;
px::emu::scan::Sheet g_sheet;
// One turn between two pages of each path, printed after the run.
std::vector<std::string> g_turns;

uint64_t NowMicros() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<uint64_t>(counter.QuadPart);
}

std::string CommandName(const CommandRecord& r) {
  if (r.framing != px::emu::Framing::kNew || r.block.size() < 12) return "first-generation command";
  const uint8_t op = r.block[0];
  const char* name = NameOf(kOpcodes, op);
  std::string text = name ? name : "opcode " + std::to_string(op);
  if (op == kOpRead || op == kOpSend) {
    const char* type = NameOf(kDataTypes, r.dataType);
    text += " " + (type ? std::string(type) : "type " + std::to_string(r.dataType)) + ", " +
            std::to_string(r.length) + " B";
  }
  if (op == kOpReserve || op == kOpRelease) text += " " + std::to_string(r.block[11]);
  return text;
}

bool IsPageReservation(const CommandRecord& r) {
  return r.framing == px::emu::Framing::kNew && r.block.size() >= 12 && r.block[0] == kOpReserve &&
         r.block[11] == kReservePage;
}

bool IsImageRead(const CommandRecord& r) {
  return r.framing == px::emu::Framing::kNew && r.block.size() >= 12 && r.block[0] == kOpRead &&
         r.dataType == kDataImage;
}

double Ms(uint64_t from, uint64_t to) { return to > from ? double(to - from) / 1000.0 : 0.0; }

// What a job gave the application: when it started, when it had each sheet
// whole, and the image bytes.
struct JobTrace {
  bool ok = false;
  std::string error;
  uint64_t start = 0;
  std::vector<uint64_t> sheetEnds;
  uint64_t bytes = 0;
};

// One page of the job as the scanner saw it.
struct DevicePage {
  uint64_t reserved = 0;    // its page reservation came
  uint64_t firstBlock = 0;  // its first image block was ready
  uint64_t lastBlock = 0;   // its last one
  size_t lastRead = 0;      // index of that read in the log
  size_t reservation = 0;   // index of the reservation
  // Between its first and last block: the time the scanner took to answer
  // the image reads (waiting for paper or bus), and the time between one
  // read's answer and the next read (the driver's and the client's).
  double readsMs = 0, betweenReadsMs = 0;
};

std::vector<DevicePage> DevicePages(const std::vector<CommandRecord>& log) {
  std::vector<DevicePage> pages;
  for (size_t i = 0; i < log.size(); ++i) {
    if (IsPageReservation(log[i])) {
      pages.push_back({log[i].receivedMicros, 0, 0, 0, i});
    } else if (IsImageRead(log[i]) && !pages.empty()) {
      DevicePage& p = pages.back();
      if (p.firstBlock == 0) {
        p.firstBlock = log[i].answeredMicros;
      } else {
        p.readsMs += Ms(log[i].receivedMicros, log[i].answeredMicros);
        p.betweenReadsMs += Ms(p.lastBlock, log[i].receivedMicros);
      }
      p.lastBlock = log[i].answeredMicros;
      p.lastRead = i;
    }
  }
  // A reservation that read nothing (the feeder ran empty) is no page.
  pages.erase(std::remove_if(pages.begin(), pages.end(), [](const DevicePage& p) { return p.firstBlock == 0; }),
              pages.end());
  return pages;
}

// The turn from page k's last block to page k+1's first, command by
// command: when each ran (from the last block), what the scanner took to
// answer it, and the time before it that was ours (our code, the
// transport's round trips).
std::string DescribeTurn(const std::vector<CommandRecord>& log, const DevicePage& page,
                         const DevicePage& next) {
  std::string out = "  from a page's last block to the next page's first block:\n";
  char line[200];
  const uint64_t t0 = page.lastBlock;
  uint64_t previous = t0;
  double ours = 0, device = 0;
  size_t commands = 0;
  for (size_t i = page.lastRead + 1; i < log.size(); ++i) {
    const CommandRecord& r = log[i];
    const double before = Ms(previous, r.receivedMicros);
    const double answer = Ms(r.receivedMicros, r.answeredMicros);
    ours += before;
    device += answer;
    ++commands;
    std::snprintf(line, sizeof line, "  %+9.2f ms  %-44s (%.2f ms before it; the scanner answers in %.2f ms)\n",
                  Ms(t0, r.receivedMicros), CommandName(r).c_str(), before, answer);
    out += line;
    previous = r.answeredMicros;
    if (r.answeredMicros >= next.firstBlock && IsImageRead(r)) break;
  }
  std::snprintf(line, sizeof line,
                "  gap %.2f ms: %zu commands, %.2f ms waiting on the scanner (paper and bus), %.2f ms between "
                "commands (our work and the transport)\n",
                Ms(t0, next.firstBlock), commands, device, ours);
  out += line;
  return out;
}

// Sets the counters of a batch of jobs of `sheets` sheets each.
void Report(benchmark::State& state, const char* path, const std::vector<JobTrace>& jobs,
            const std::vector<std::vector<CommandRecord>>& logs, int sheets) {
  double steady = 0, first = 0, bytes = 0;
  double scan = 0, firstBlock = 0, reads = 0, between = 0, turn = 0, gap = 0, period = 0, turnCommands = 0;
  size_t scans = 0, turns = 0;
  for (size_t j = 0; j < jobs.size(); ++j) {
    const JobTrace& t = jobs[j];
    steady += Ms(t.sheetEnds.front(), t.sheetEnds.back()) / 1000.0 / double(sheets - 1);
    first += Ms(t.start, t.sheetEnds.front()) / 1000.0;
    bytes += double(t.bytes) / double(sheets);
    const std::vector<DevicePage> pages = DevicePages(logs[j]);
    for (size_t k = 0; k < pages.size(); ++k) {
      scan += Ms(pages[k].reserved, pages[k].lastBlock);
      firstBlock += Ms(pages[k].reserved, pages[k].firstBlock);
      reads += pages[k].readsMs;
      between += pages[k].betweenReadsMs;
      ++scans;
      if (k + 1 == pages.size()) continue;
      turn += Ms(pages[k].lastBlock, pages[k + 1].reserved);
      gap += Ms(pages[k].lastBlock, pages[k + 1].firstBlock);
      period += Ms(pages[k].reserved, pages[k + 1].reserved);
      turnCommands += double(pages[k + 1].reservation - pages[k].lastRead);
      ++turns;
    }
    if (j + 1 == jobs.size() && pages.size() >= 2) {
      // Each sheet's wall time as the application had it, then a turn in
      // the middle of the job.
      std::string text = std::string(path) + ": the sheets in seconds, the first from the job's start:";
      char value[16];
      for (size_t i = 0; i < t.sheetEnds.size(); ++i) {
        std::snprintf(value, sizeof value, " %.3f", Ms(i ? t.sheetEnds[i - 1] : t.start, t.sheetEnds[i]) / 1000.0);
        text += value;
      }
      const size_t k = pages.size() / 2 - 1;
      g_turns.push_back(text + "\n" + DescribeTurn(logs[j], pages[k], pages[k + 1]));
    }
  }
  const double n = double(jobs.size());
  const double paper = kA4Length / 1000.0 / kRealisticInchesPerSecond;
  const double bus = bytes / n / kRealisticBytesPerSecond;
  const double sheet = steady / n;
  state.counters["sheet_s"] = sheet;
  state.counters["paper_s"] = paper;
  state.counters["bus_s"] = bus;
  state.counters["vs_paper_or_bus"] = sheet / std::max(paper, bus);
  state.counters["sheets_per_minute"] = 60.0 / sheet;
  state.counters["first_sheet_s"] = first / n;
  if (scans) {
    // scan = first block + reads + between reads.
    state.counters["scan_ms"] = scan / double(scans);
    state.counters["first_block_ms"] = firstBlock / double(scans);
    state.counters["reads_ms"] = reads / double(scans);
    state.counters["between_reads_ms"] = between / double(scans);
  }
  if (turns) {
    state.counters["device_sheet_s"] = period / double(turns) / 1000.0;
    state.counters["turn_ms"] = turn / double(turns);
    state.counters["turn_commands"] = turnCommands / double(turns);
    state.counters["gap_ms"] = gap / double(turns);
  }
}

// Runs a job of state.range(0) sheets per iteration with `job`, after the
// same job without timing: the emulator draws the sides once for the job's
// window and keeps them.  With `drawn` the timed jobs draw every side
// afresh, as the emulator's daemon does.
void Measure(benchmark::State& state, const char* path, const std::function<JobTrace(int)>& job,
             bool drawn = false) {
  const int sheets = static_cast<int>(state.range(0));
  px::emu::scan::ScanEngine& engine = g_engine->Engine();
  engine.SetTiming(0, 0);
  // Drawing a side can take the scanner longer than the driver waits for
  // it; the next attempt finds it drawn.
  JobTrace warm;
  for (int attempt = 0; attempt < 4 && !warm.ok; ++attempt) {
    engine.ClearFeeder();
    for (int i = 0; i < sheets; ++i) engine.LoadSheet(g_sheet);
    warm = job(sheets);
  }
  if (!warm.ok) {
    state.SkipWithError(("the warm-up job failed: " + warm.error).c_str());
    return;
  }
  engine.SetTiming(kRealisticInchesPerSecond, kRealisticBytesPerSecond);
  if (drawn) engine.SetPrerender(false);
  std::vector<JobTrace> jobs;
  std::vector<std::vector<CommandRecord>> logs;
  for (auto _ : state) {
    engine.ClearFeeder();
    for (int i = 0; i < sheets; ++i) engine.LoadSheet(g_sheet);
    JobTrace t = job(sheets);
    if (!t.ok || t.sheetEnds.size() != size_t(sheets)) {
      engine.SetTiming(0, 0);
      engine.SetPrerender(true);
      state.SkipWithError(("the job failed: " + t.error).c_str());
      return;
    }
    std::vector<CommandRecord> log = g_device->CommandLog();
    log.erase(std::remove_if(log.begin(), log.end(),
                             [&](const CommandRecord& r) { return r.receivedMicros < t.start; }),
              log.end());
    jobs.push_back(std::move(t));
    logs.push_back(std::move(log));
  }
  engine.SetTiming(0, 0);
  engine.SetPrerender(true);
  Report(state, path, jobs, logs, sheets);
}

// Arguments: sheets, and whether the emulator draws every side afresh.
void BM_LLDcoreRead(benchmark::State& state) {
  const bool drawn = state.range(1) != 0;
  const uint64_t handle = lldtest::OpenHandle(g_path);
  const std::unique_ptr<void, std::function<void(void*)>> closer(reinterpret_cast<void*>(1), [&](void*) {
    lldtest::CallControl(handle, LLD_CC_UNLOCK);
    lldtest::CallControl(handle, LLD_CC_CLOSE);
  });
  DWORD timeout = 10000;
  const bool locked =
      handle != 0 && lldtest::CallControl(handle, LLD_CC_LOCK, nullptr, false, &timeout, sizeof timeout).ok;
  const lldtest::ControlCall configured = lldtest::CallControl(handle, LLD_CC_SET_CURRENT, g_settings.c_str(), false);
  if (!locked || (!configured.ok && configured.error != LLDERR_SETTINGS_ADJUSTED)) {
    state.SkipWithError("scanner not ready");
    return;
  }
  std::vector<BYTE> buffer(kBlock);
  PVOID device = reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle));
  Measure(state, drawn ? "lldcore's Read, sides drawn" : "lldcore's Read", [&](int) {
    JobTrace t;
    t.start = NowMicros();
    for (;;) {
      SIZE_T size = kBlock;
      BSTR meta = nullptr;
      DWORD boundary = 0;
      const BOOL ok = ::Read(device, buffer.data(), &size, &meta, &boundary);
      if (!ok) t.error = px::WideToUtf8(std::wstring(meta ? meta : L"", meta ? SysStringLen(meta) : 0));
      SysFreeString(meta);
      if (!ok) return t;
      t.bytes += size;
      if (boundary == 3 || boundary == 6) t.sheetEnds.push_back(NowMicros());
      if (boundary == 6) break;
    }
    t.ok = true;
    return t;
  }, drawn);
}

// Arguments: sheets, and whether every page's sides are put together (the
// scanning program's HalJob) or the blocks are only counted.
void BM_HostProduce(benchmark::State& state) {
  const bool assemble = state.range(1) != 0;
  pxscan::HalClient hal;
  pxscan::HalJob job(hal);
  IZYNRasterBlocks* blocks = nullptr;
  const HRESULT hr = [&] {
    HRESULT r = hal.Create(pxids::kInProcClass);
    if (r == S_OK) r = hal.Connect(px::GuidToString(pxids::kHostClasses[0]));
    if (r == S_OK) r = hal.Lock(10000);
    if (r == S_OK) r = job.Allocate(kBlock, kBlocksPerProduce);
    if (r == S_OK)
      r = CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks,
                           reinterpret_cast<void**>(&blocks));
    if (r == S_OK) r = blocks->AllocateBlocks(kBlock, kBlocksPerProduce);
    return r;
  }();
  const std::unique_ptr<IZYNRasterBlocks, void (*)(IZYNRasterBlocks*)> hold(blocks, [](IZYNRasterBlocks* b) {
    if (b) b->Release();
  });
  if (hr != S_OK) {
    state.SkipWithError(("scanner not ready: " + pxscan::DescribeHResult(hr)).c_str());
    return;
  }
  // One Produce into the bare blocks: their bytes, and a page end for each
  // block whose boundary is 3 or more; false when it failed.
  auto produce = [&](JobTrace& t, LONG* last) {
    blocks->Begin();
    const HRESULT produced = hal.Module()->Produce(reinterpret_cast<IUnknown*>(blocks));
    if (produced != S_OK) {
      t.error = "Produce: " + pxscan::DescribeHResult(produced);
      return false;
    }
    for (LONG i = 0; i < kBlocksPerProduce; ++i) {
      LONG boundary = 0;
      LONGLONG used = 0;
      blocks->SelectBlock(i);
      blocks->GetBoundary(&boundary);
      if (boundary == 0) break;
      blocks->get_UsedSize(&used);
      t.bytes += static_cast<uint64_t>(used);
      if (boundary >= 3) t.sheetEnds.push_back(NowMicros());
      *last = boundary;
    }
    return true;
  };
  Measure(state, assemble ? "the host through halinproc, pages put together" : "the host through halinproc",
          [&](int) {
    JobTrace t;
    t.start = NowMicros();
    // Every job is configured afresh, as the scanning program does.
    const HRESULT configured = job.Configure(g_settings);
    if (configured != S_OK) {
      t.error = "Configure: " + pxscan::DescribeHResult(configured);
      return t;
    }
    for (LONG boundary = 0; boundary != 6;) {
      if (!assemble) {
        if (!produce(t, &boundary)) return t;
        continue;
      }
      pxscan::HalJob::Step step = job.Produce();
      if (step.hr != S_OK) {
        t.error = "Produce: " + pxscan::DescribeHResult(step.hr) + " " + step.error;
        return t;
      }
      t.bytes += step.bytes;
      for (size_t i = 0; i < step.pages.size(); ++i) t.sheetEnds.push_back(NowMicros());
      // Done with the pages, as the scanning program is once they are on
      // disk: their storage serves the next ones.
      for (std::vector<pxscan::SideImage>& page : step.pages) pxscan::SideStorage::Give(std::move(page));
      boundary = step.boundary;
    }
    t.ok = true;
    return t;
  });
}

// The classic driver's callback: counts the bytes and notes when a status
// ends the page.
struct ClassicPage {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> endedAt{0};
  static int32_t HXAPI Callback(uintptr_t data, int32_t*, void*, uint32_t size, int32_t, int32_t,
                                const HXStatusList* status) {
    ClassicPage& self = *reinterpret_cast<ClassicPage*>(data);
    self.bytes += size;
    for (int32_t code : status->Codes)
      if (code != 0 && self.endedAt == 0) self.endedAt = NowMicros();
    return HX_CALLBACK_CONTINUE;
  }
};

void BM_ClassicCallback(benchmark::State& state) {
  bench::ClassicScanner scanner;
  if (!scanner.Open()) {
    state.SkipWithError("the classic driver cannot open the scanner");
    return;
  }
  int32_t* h = scanner.Handle();
  Measure(state, "the classic driver", [&](int sheets) {
    JobTrace t;
    ScanParameter p = bench::DuplexA4Colour300(sheets);
    t.start = NowMicros();
    if (HXSetParameter(0, h, &p) != 0) {
      t.error = "the parameters were refused";
      return t;
    }
    for (int page = 0; page < 2 * sheets; ++page) {
      ClassicPage read;
      if (HXStartScan(reinterpret_cast<uintptr_t>(&read), h, ClassicPage::Callback, kBlock) != 0) {
        t.error = "HXStartScan of page " + std::to_string(page);
        HXStopJob(0, h);
        return t;
      }
      while (read.endedAt == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (HXStopScan(0, h, 0) != 0) {
        t.error = "HXStopScan of page " + std::to_string(page);
        HXStopJob(0, h);
        return t;
      }
      t.bytes += read.bytes;
      if (page % 2 == 1) t.sheetEnds.push_back(read.endedAt);
    }
    t.ok = true;
    return t;
  });
}

// Jobs of 10 sheets: the steady state over nine turns between pages.
BENCHMARK(BM_LLDcoreRead)
    ->ArgNames({"sheets", "drawn"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_HostProduce)
    ->ArgNames({"sheets", "assemble"})
    ->Args({10, 1})
    ->Args({10, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ClassicCallback)->ArgName("sheets")->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("px_pages_per_minute_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("PX480N_ROOT", dir.c_str(), 1);
  const std::string bin = fs::path(HALHOST_PROGRAM).parent_path().string();
  setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
  setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
  px::SetActiveConsoleSessionId(px::CurrentSessionId());
  int rc = 1;
  {
    // The emulated scanner, reached over its socket by every driver.
    px::emu::testing::EmulatedBus emulated(/*direct=*/false);
    if (emulated.Started()) {
      g_path = bench::PlugPrerendered(emulated, &g_engine);
      g_device = emulated.At(0).device.get();
      // An A4 sheet: the window's length is the paper's.
      g_sheet.name = "A4 test sheet";
      const double width = kA4Width / 1000.0, length = kA4Length / 1000.0;
      g_sheet.front = std::make_shared<px::emu::scan::TestPageSide>(1, false, width, length);
      g_sheet.back = std::make_shared<px::emu::scan::TestPageSide>(1, true, width, length);
      scantest::ScanSetup setup;
      setup.mode = "Color";
      setup.duplex = true;
      setup.dpi = kDpi;
      setup.left = 0;
      setup.width = kA4Width;
      setup.length = kA4Length;
      setup.continuous = true;
      g_settings = scantest::SettingsDocument(setup);
      bench::RegisterHost(dir, g_path, HALHOST_PROGRAM, PX_REGSVR, {ZYNFRAMEWORK_MODULE, HALINPROC_MODULE});
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      for (const std::string& turn : g_turns) std::printf("\n%s", turn.c_str());
      rc = 0;
      emulated.Stop();
    }
  }
  fs::remove_all(dir);
  return rc;
}
