// The transport's cost on the image path: ReadImageData of an A4 300 dpi
// colour page in 512 KiB blocks from a pre-rendered page of the emulator,
// beside a plain memcpy of the same bytes in the same run, and the round
// trip of one small command.  Each runs three ways: the emulator served in
// this process and reached directly (what tests and the in-process host
// see), the same bus reached over its socket with the shared bulk window,
// and the px480n-emulator daemon in its own process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CHexlorInterface.h"
#include "CUSBDevice.h"
#include "emulator/BusServer.h"
#include "emulator/ControlChannel.h"
#include "emulator/DaemonProcess.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/TestPageSide.h"
#include "platform/usbbus.h"

namespace {

constexpr uint32_t kBytesPerLine = 2550 * 3;  // A4 width at 300 dpi, colour
constexpr uint32_t kLines = 3508;
constexpr uint64_t kPageBytes = uint64_t{kBytesPerLine} * kLines;
constexpr DWORD kBlock = 512 * 1024;

enum class Path { kDirect, kSocket, kDaemon };

px::emu::scan::Sheet A4TestSheet() {
  using px::emu::scan::TestPageSide;
  px::emu::scan::Sheet sheet;
  sheet.name = "A4 test page";
  sheet.front = std::make_shared<TestPageSide>(1, false, TestPageSide::kA4Width, TestPageSide::kA4Height);
  sheet.back = std::make_shared<TestPageSide>(1, true, TestPageSide::kA4Width, TestPageSide::kA4Height);
  return sheet;
}

class Scanner {
 public:
  explicit Scanner(Path path) : path_(path) {}
  ~Scanner() {
    usb_.Close();
    bus_.Stop();
  }

  bool Start() {
    std::string devicePath;
    if (path_ == Path::kDaemon) {
      daemon_ = std::make_unique<px::emu::DaemonProcess>(std::vector<std::string>{"--serial", "BENCH-1"});
      devicePath = daemon_->WaitForScanner();
      std::string reply;
      // Every sheet shares one test page, rendered once and then copied.
      if (devicePath.empty() || !px::emu::SendControl("prerender on", &reply) ||
          !px::emu::SendControl("stack-sheets 10000 same a4", &reply))
        return false;
    } else {
      px::emu::scan::ScanEngineConfig config;
      config.prerender = true;
      config.testSheets = 0;
      auto engine = std::make_unique<px::emu::scan::Px480nScanEngine>(config);
      engine_ = &engine->Engine();
      device_ = std::make_shared<px::emu::Px480nDevice>(px::emu::Px480nOptions{}, std::move(engine));
      bus_.SetDirectAccess(path_ == Path::kDirect);
      if (!bus_.Start()) return false;
      devicePath = bus_.Plug(device_);
    }
    usb_.SetUniqueName(std::wstring(devicePath.begin(), devicePath.end()));
    return usb_.OpenAndFlush(true) && hx.SetDevice(&usb_, nullptr, 0);
  }

  bool StartPage() {
    if (engine_) engine_->LoadSheet(sheet_);
    HexlorWindow window{};
    window.Data.Length = kWindowDescriptorLength71;
    window.Desc.XRes = window.Desc.YRes = 300;
    window.Desc.Width = 10200u;
    window.Desc.Length = 14032u;
    window.Desc.ImageComp = 5;
    window.Desc.BitsPerChannel = 8;
    window.Desc.ADF = 0x80;
    window.Desc.PixelNum = static_cast<uint16_t>(kBytesPerLine);
    window.Desc.LineNum = static_cast<uint16_t>(kLines);
    return hx.SetWindowNew(window) && hx.ReserveUnitNew(0);
  }

  // Reads one page; answers its bytes, 0 on failure.
  uint64_t ReadPage(BYTE* buffer, uint64_t* commands) {
    if (!StartPage()) return 0;
    uint64_t bytes = 0;
    bool endOfPage = false;
    while (!endOfPage) {
      DWORD got = 0;
      if (!hx.ReadImageData(buffer, kBlock, &got, &endOfPage, nullptr, nullptr, nullptr, nullptr)) return 0;
      bytes += got;
      ++*commands;
    }
    return bytes;
  }

  CHexlorInterface hx;

 private:
  Path path_;
  px::emu::BusServer bus_;
  std::unique_ptr<px::emu::DaemonProcess> daemon_;
  std::shared_ptr<px::emu::Px480nDevice> device_;
  px::emu::scan::ScanEngine* engine_ = nullptr;
  px::emu::scan::Sheet sheet_ = A4TestSheet();
  CUSBDevice usb_;
};

void ReadImageDataPage(benchmark::State& state, Path path) {
  Scanner s(path);
  if (!s.Start()) {
    state.SkipWithError("no emulated scanner");
    return;
  }
  std::vector<BYTE> buffer(kBlock);
  uint64_t commands = 0;
  // The first scan renders the page; every later one copies it.
  if (s.ReadPage(buffer.data(), &commands) != kPageBytes) {
    state.SkipWithError("the page did not come whole");
    return;
  }
  uint64_t bytes = 0;
  commands = 0;
  for (auto _ : state) {
    uint64_t page = s.ReadPage(buffer.data(), &commands);
    if (page != kPageBytes) {
      state.SkipWithError("the page did not come whole");
      return;
    }
    bytes += page;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["commands"] = benchmark::Counter(static_cast<double>(commands));
  state.counters["us_per_command"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(buffer.data());
}
BENCHMARK_CAPTURE(ReadImageDataPage, direct, Path::kDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadImageDataPage, socket, Path::kSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadImageDataPage, daemon, Path::kDaemon)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page's worth of bytes copied in the transport's blocks, from `source`:
// walking through it (`walk`) or copying its first block over and over.
void CopyPageInBlocks(benchmark::State& state, const std::vector<BYTE>& source, bool walk) {
  std::vector<BYTE> buffer(kBlock);
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (uint64_t done = 0; done < kPageBytes; done += kBlock) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, kPageBytes - done));
      std::memcpy(buffer.data(), source.data() + (walk ? done : 0), n);
      benchmark::ClobberMemory();
      bytes += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same bytes moved by memcpy in the same blocks from a page of the same
// size: the ceiling the transport is measured against.
void BM_MemcpyPage(benchmark::State& state) {
  std::vector<BYTE> page(kPageBytes);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<BYTE>(i * 131 + 7);
  CopyPageInBlocks(state, page, true);
}
BENCHMARK(BM_MemcpyPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 512 KiB block copied over and over (it stays in the cache): what
// memcpy reaches when memory is not the limit.
void BM_MemcpyCachedBlock(benchmark::State& state) {
  CopyPageInBlocks(state, std::vector<BYTE>(kBlock, 0xFF), false);
}
BENCHMARK(BM_MemcpyCachedBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void SmallCommandRoundTrip(benchmark::State& state, Path path) {
  Scanner s(path);
  if (!s.Start()) {
    state.SkipWithError("no emulated scanner");
    return;
  }
  for (auto _ : state) {
    if (!s.hx.ReserveUnitNew(2)) {
      state.SkipWithError("command failed");
      return;
    }
  }
}
BENCHMARK_CAPTURE(SmallCommandRoundTrip, direct, Path::kDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(SmallCommandRoundTrip, socket, Path::kSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(SmallCommandRoundTrip, daemon, Path::kDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The emulator keeps its page counters in a file under the root and
  // rewrites it for every page; in memory that costs what a scanner's own
  // counters cost, on a disk it would measure the disk.
  char root[] = "/dev/shm/px480n-bench-XXXXXX";
  const bool ownRoot = !std::getenv("PX480N_ROOT") && ::mkdtemp(root);
  if (ownRoot) ::setenv("PX480N_ROOT", root, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ownRoot) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
