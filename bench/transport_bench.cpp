// The transport's cost on the image path: ReadImageData of an A4 300 dpi
// colour page in 512 KiB blocks, beside a plain memcpy of the same bytes,
// and the round trip of one small command.  The scanner is the emulator,
// served in this process.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CHexlorInterface.h"
#include "CUSBDevice.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"

namespace {

constexpr uint32_t kBytesPerLine = 2550 * 3;  // A4 width at 300 dpi, colour
constexpr uint32_t kLines = 3508;
constexpr uint64_t kPageBytes = uint64_t{kBytesPerLine} * kLines;
constexpr DWORD kBlock = 512 * 1024;

struct Scanner {
  px::emu::BusServer bus;
  std::shared_ptr<px::emu::Px480nDevice> device = std::make_shared<px::emu::Px480nDevice>();
  CUSBDevice usb;
  CHexlorInterface hx;

  bool Start() {
    if (!bus.Start()) return false;
    std::string path = bus.Plug(device);
    usb.SetUniqueName(std::wstring(path.begin(), path.end()));
    return usb.OpenAndFlush(true) && hx.SetDevice(&usb, nullptr, 0);
  }
  ~Scanner() {
    usb.Close();
    bus.Stop();
  }

  bool StartPage() {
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
};

void BM_ReadImageDataPage(benchmark::State& state) {
  Scanner s;
  if (!s.Start()) {
    state.SkipWithError("no emulated scanner");
    return;
  }
  std::vector<BYTE> buffer(kBlock);
  uint64_t bytes = 0, commands = 0;
  for (auto _ : state) {
    if (!s.StartPage()) {
      state.SkipWithError("the page did not start");
      return;
    }
    bool endOfPage = false;
    while (!endOfPage) {
      DWORD got = 0;
      if (!s.hx.ReadImageData(buffer.data(), kBlock, &got, &endOfPage, nullptr, nullptr, nullptr, nullptr)) {
        state.SkipWithError("read failed");
        return;
      }
      bytes += got;
      ++commands;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["commands"] = benchmark::Counter(static_cast<double>(commands));
  state.counters["us_per_command"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(buffer.data());
}
BENCHMARK(BM_ReadImageDataPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes moved by memcpy in the same blocks: the ceiling the
// transport is measured against.
void BM_MemcpyPage(benchmark::State& state) {
  std::vector<BYTE> source(kBlock, 0xFF), buffer(kBlock);
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (uint64_t done = 0; done < kPageBytes; done += kBlock) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, kPageBytes - done));
      std::memcpy(buffer.data(), source.data(), n);
      benchmark::ClobberMemory();
      bytes += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpyPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallCommandRoundTrip(benchmark::State& state) {
  Scanner s;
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
BENCHMARK(BM_SmallCommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
