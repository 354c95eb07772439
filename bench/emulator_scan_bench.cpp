// The emulator's scan engine: how fast it hands out image data.  With
// pre-rendered pages a driver benchmark measures the driver, not the
// renderer; the other cases show what rendering and JPEG cost per page.
#include "emulator/scan/ScanEngine.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace px::emu::scan;

std::vector<uint8_t> LetterWindow(uint32_t composition, uint32_t bits, uint16_t dpi, uint8_t compression = 0) {
  NewWindowRecord r{};
  r.PageCode = 2;
  r.WindowLength = 96;
  r.BaseResolution = 1200;
  r.Width = 10200;
  r.Length = 13200;
  r.XRes = r.YRes = dpi;
  r.PixelsPerLine = 85 * dpi / 10;
  r.Lines = 11 * dpi;
  r.BytesPerLine = (r.PixelsPerLine * bits + 7) / 8;
  r.CompositionMask = composition;
  r.FeederMode = kFeedAdfFront;
  r.Compression = compression;
  r.CompressArg = kJpeg420;
  r.JpegQuality = 75;
  NewWindowToDevice(r);
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return {p, p + sizeof r};
}

// Feeds the sheet and reads its page to the end; answers the image bytes.
uint64_t ScanPage(ScanEngine& engine, const Sheet& sheet, std::vector<uint8_t>& buffer) {
  uint64_t bytes = 0;
  const uint32_t done = engine.Stats().pagesCompleted;
  engine.LoadSheet(sheet);
  engine.ReserveUnit(0);
  while (engine.Stats().pagesCompleted == done) {
    const ReadOutcome r = engine.Read(kDataImage, buffer);
    bytes += r.bytes;
    if (r.sense && r.sense->ascq != kSenseEndOfPage.ascq) break;
  }
  engine.ReleaseUnit(0);
  return bytes;
}

void BM_PrerenderedColour300(benchmark::State& state) {
  ScanEngineConfig config;
  config.prerender = true;
  config.testSheets = 0;
  ScanEngine engine(config);
  const Sheet sheet = MakeTestSheet(1);
  engine.SetWindow(LetterWindow(kCompColor24, 24, 300));
  std::vector<uint8_t> buffer(512 * 1024);
  ScanPage(engine, sheet, buffer);  // renders the page once; every later scan of it is a copy
  uint64_t bytes = 0;
  for (auto _ : state) bytes += ScanPage(engine, sheet, buffer);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PrerenderedColour300)->Unit(benchmark::kMillisecond);

void RenderedPage(benchmark::State& state, uint32_t composition, uint32_t bits, uint16_t dpi, uint8_t compression) {
  ScanEngineConfig config;
  config.testSheets = 0;
  ScanEngine engine(config);
  const Sheet sheet = MakeTestSheet(1);
  engine.SetWindow(LetterWindow(composition, bits, dpi, compression));
  std::vector<uint8_t> buffer(128 * 1024);
  uint64_t bytes = 0;
  for (auto _ : state) bytes += ScanPage(engine, sheet, buffer);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RenderGrey300(benchmark::State& state) { RenderedPage(state, kCompGray8, 8, 300, kCompressNone); }
BENCHMARK(BM_RenderGrey300)->Unit(benchmark::kMillisecond);
void BM_RenderLineArt300(benchmark::State& state) { RenderedPage(state, kCompLineArt, 1, 300, kCompressNone); }
BENCHMARK(BM_RenderLineArt300)->Unit(benchmark::kMillisecond);
void BM_RenderJpegColour200(benchmark::State& state) { RenderedPage(state, kCompColor24, 24, 200, kCompressJpeg); }
BENCHMARK(BM_RenderJpegColour200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
