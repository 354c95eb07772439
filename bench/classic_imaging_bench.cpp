// The classic driver's image stages on a 300 dpi A4 page (2480 x 3508
// pixels), in packets of whole lines of about 256 KiB (the model's read
// block), each beside a plain memcpy of the same bytes in the same packets,
// measured in the same run.  Counters: stage_MBps and memcpy_MBps of input
// (from the processor time of each phase), and vs_memcpy, the stage's share
// of memcpy's speed.  Goals: every stage at least 1/30 of memcpy; the stages
// that only move bytes (No Processing, Modify Width, Cut Image, Horizontal
// Mirror, Left Right Padding, Color 24 to Color 48, Gray 8 to Gray 16) at
// least half.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "CImageProcess.h"

namespace {

constexpr size_t kWidth = 2480;
constexpr size_t kLines = 3508;
constexpr size_t kBlock = 256 * 1024;

using Bytes = std::vector<uint8_t>;

// A page of smooth content with some noise, so that thresholds and error
// diffusion see a real mix of values.
Bytes MakePage(size_t lineBytes, size_t lines, uint32_t seed) {
  Bytes page(lineBytes * lines);
  std::mt19937 gen(seed);
  for (size_t y = 0; y < lines; ++y) {
    for (size_t x = 0; x < lineBytes; ++x) {
      const unsigned base = static_cast<unsigned>((x * 7 + y * 3) / 11 + ((x / 97 + y / 89) % 2) * 90);
      page[y * lineBytes + x] = static_cast<uint8_t>(base + (gen() & 15));
    }
  }
  return page;
}

const Bytes& Page(size_t lineBytes) {
  static std::vector<std::pair<size_t, Bytes>> pages;
  for (auto& p : pages)
    if (p.first == lineBytes) return p.second;
  pages.emplace_back(lineBytes, MakePage(lineBytes, kLines, static_cast<uint32_t>(lineBytes)));
  return pages.back().second;
}

// Runs the page through a pipeline of one stage and memcpy over the same
// packets, and reports both.
template <typename Param>
void RunPage(benchmark::State& state, uint32_t id, const Param& param, size_t lineBytes, size_t lines = kLines) {
  const Bytes& page = Page(lineBytes);
  const size_t pageBytes = lineBytes * lines;
  const size_t packetLines = std::max<size_t>(1, kBlock / lineBytes);
  const size_t packetBytes = packetLines * lineBytes;
  IPStageItem item{id, &param};
  CImageProcess pipe;
  if (!pipe.Create(1, &item)) {
    state.SkipWithError("the stage did not start");
    return;
  }
  Bytes copy(packetBytes + 32);
  double stageSeconds = 0, copySeconds = 0;
  size_t outBytes = 0;
  using Clock = std::chrono::steady_clock;
  double stageCpu = 0, copyCpu = 0;
  for (auto _ : state) {
    // The stage over the whole page, then memcpy over the same packets, so
    // that each reads the page from where the other left it.
    pipe.ResetAll();
    const auto t0 = Clock::now();
    const std::clock_t c0 = std::clock();
    for (size_t pos = 0; pos < pageBytes; pos += packetBytes) {
      const uint8_t* out = nullptr;
      size_t outLen = 0;
      pipe.Process(page.data() + pos, std::min(packetBytes, pageBytes - pos), &out, &outLen);
      benchmark::DoNotOptimize(out);
      outBytes += outLen;
    }
    const std::clock_t c1 = std::clock();
    const auto t1 = Clock::now();
    for (size_t pos = 0; pos < pageBytes; pos += packetBytes) {
      std::memcpy(copy.data(), page.data() + pos, std::min(packetBytes, pageBytes - pos));
      benchmark::ClobberMemory();
    }
    const std::clock_t c2 = std::clock();
    const double stageTime = std::chrono::duration<double>(t1 - t0).count();
    stageSeconds += stageTime;
    stageCpu += static_cast<double>(c1 - c0) / CLOCKS_PER_SEC;
    copyCpu += static_cast<double>(c2 - c1) / CLOCKS_PER_SEC;
    state.SetIterationTime(stageTime);
  }
  // On a busy machine the processor time of each phase compares them
  // better than the wall clock, which counts the time others ran.
  copySeconds = copyCpu;
  stageSeconds = stageCpu;
  const double bytes = static_cast<double>(pageBytes) * static_cast<double>(state.iterations());
  state.counters["stage_MBps"] = bytes / stageSeconds / 1e6;
  state.counters["memcpy_MBps"] = bytes / copySeconds / 1e6;
  state.counters["vs_memcpy"] = copySeconds / stageSeconds;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(std::to_string(pageBytes / 1000000) + " MB in, " +
                 std::to_string(outBytes / state.iterations() / 1000000) + " MB out");
}

constexpr size_t kColor = kWidth * 3;
constexpr size_t kGray = kWidth;

const IPColorToGrayParam kModelGray{kWidth, 0, 0.212671, 0.71516, 0.072169, 0, {}};

IPYccToRgbParam DeviceYcc() {
  IPYccToRgbParam p{};
  p.Pixel = kWidth;
  p.fYCCRPart = 0.299;
  p.fYCCGPart = 0.587;
  p.fYCCBPart = 0.114;
  return p;
}

// Depth, gray and bi-level conversion.
void BM_Color24ToColor48(benchmark::State& s) { RunPage(s, 4, IPPixelParam{kWidth}, kColor); }
void BM_Color24ToGray16(benchmark::State& s) { RunPage(s, 5, kModelGray, kColor); }
void BM_Color24ToGray8(benchmark::State& s) { RunPage(s, 6, kModelGray, kColor); }
void BM_Gray8ToGray16(benchmark::State& s) { RunPage(s, 12, IPPixelParam{kWidth}, kGray); }
void BM_Gray8ToLineart(benchmark::State& s) { RunPage(s, 13, IPThresholdParam{kWidth, 128, {}}, kGray); }
void BM_Gray8ToHalftone(benchmark::State& s) {
  IPHalftoneParam p{};
  p.Pixel = kWidth;
  RunPage(s, 14, p, kGray);
}
void BM_Gray8ToErrorDiffusion(benchmark::State& s) { RunPage(s, 15, IPPixelParam{kWidth}, kGray); }

// YCC, gamma and sample layout.
void BM_Q5YccToColor24(benchmark::State& s) { RunPage(s, 16, DeviceYcc(), kWidth / 2 * 3); }
void BM_Color24ToQ5Ycc(benchmark::State& s) {
  RunPage(s, 17, IPRgbToYccParam{kWidth, 0, 0.299, 0.587, 0.114}, kColor);
}
void BM_KP350ColorPack(benchmark::State& s) { RunPage(s, 18, IPPixelParam{kWidth}, kColor); }
void BM_BackgroundColorUnpack(benchmark::State& s) { RunPage(s, 26, IPPixelParam{kWidth}, kColor); }
void BM_SoftwareGamma(benchmark::State& s) {
  IPGammaParam p{3, kWidth, {}};
  for (int i = 0; i < 256; ++i) p.bTable[0][i] = p.bTable[1][i] = p.bTable[2][i] = static_cast<uint8_t>(255 - i);
  RunPage(s, 28, p, kColor);
}
void BM_OrletYcc422ToC24(benchmark::State& s) { RunPage(s, 29, DeviceYcc(), 2 * kWidth); }
void BM_OrletYcc422ToTrueGray(benchmark::State& s) {
  RunPage(s, 30, IPYccToGrayParam{kWidth, 0, {}, {}}, 2 * kWidth);
}
void BM_OrletCisPack(benchmark::State& s) { RunPage(s, 31, IPCisPackParam{300, 3, 0, 2580, 0, {}, {}}, 7740); }
void BM_LD8200RgbCisPack(benchmark::State& s) {
  RunPage(s, 32, IPRgbCisPackParam{620, 3, 0, 2480, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, {3, 2, 1, 0}, 0}, kColor);
}

// Scaling, cropping and line geometry: 300 to 200 dpi for the scalers.
void BM_BilinearScale(benchmark::State& s) {
  RunPage(s, 19, IPScaleParam{kWidth, kLines, 1654, 2339, {0, 0}, 0, 1, 0, 0}, kColor);
}
void BM_NearestScale(benchmark::State& s) {
  RunPage(s, 20, IPScaleParam{kWidth, kLines, 1654, 2339, {0, 0}, 0, 1, 0, 0}, kColor);
}
void BM_HighQualityScaleUp(benchmark::State& s) {
  RunPage(s, 21, IPScaleParam{kWidth, kLines, 3720, 5262, {0, 0}, 0, 1, 0, 0}, kColor);
}
void BM_CutImage(benchmark::State& s) { RunPage(s, 22, IPCutParam{1, 0, {}, kWidth, 36, 36, 12}, kColor); }
void BM_CutImageDelayed(benchmark::State& s) {
  RunPage(s, 22, IPCutParam{1, 1, {}, kWidth, 36, 36, 12}, kColor);
}
void BM_LineDifference(benchmark::State& s) { RunPage(s, 23, IPLineDiffParam{kWidth, {0, 2, 4}}, kColor); }
void BM_HorizontalMirror(benchmark::State& s) { RunPage(s, 33, IPMirrorParam{kWidth, 3}, kColor); }
void BM_HorizontalMirrorGray(benchmark::State& s) { RunPage(s, 33, IPMirrorParam{kWidth, 1}, kGray); }
void BM_LeftRightPadding(benchmark::State& s) { RunPage(s, 34, IPPaddingParam{kColor, 12, 12, 255, {}}, kColor); }
void BM_ModifyWidth(benchmark::State& s) { RunPage(s, 35, IPWidthParam{kColor, kColor + 8, 0, {}}, kColor); }
void BM_NoProcessing(benchmark::State& s) { RunPage(s, 0xFFFE, IPPixelParam{kWidth}, kColor); }

#define PIPE_BENCH(fn) BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)
PIPE_BENCH(BM_Color24ToColor48);
PIPE_BENCH(BM_Color24ToGray16);
PIPE_BENCH(BM_Color24ToGray8);
PIPE_BENCH(BM_Gray8ToGray16);
PIPE_BENCH(BM_Gray8ToLineart);
PIPE_BENCH(BM_Gray8ToHalftone);
PIPE_BENCH(BM_Gray8ToErrorDiffusion);
PIPE_BENCH(BM_Q5YccToColor24);
PIPE_BENCH(BM_Color24ToQ5Ycc);
PIPE_BENCH(BM_KP350ColorPack);
PIPE_BENCH(BM_BackgroundColorUnpack);
PIPE_BENCH(BM_SoftwareGamma);
PIPE_BENCH(BM_OrletYcc422ToC24);
PIPE_BENCH(BM_OrletYcc422ToTrueGray);
PIPE_BENCH(BM_OrletCisPack);
PIPE_BENCH(BM_LD8200RgbCisPack);
PIPE_BENCH(BM_BilinearScale);
PIPE_BENCH(BM_NearestScale);
PIPE_BENCH(BM_HighQualityScaleUp);
PIPE_BENCH(BM_CutImage);
PIPE_BENCH(BM_CutImageDelayed);
PIPE_BENCH(BM_LineDifference);
PIPE_BENCH(BM_HorizontalMirror);
PIPE_BENCH(BM_HorizontalMirrorGray);
PIPE_BENCH(BM_LeftRightPadding);
PIPE_BENCH(BM_ModifyWidth);
PIPE_BENCH(BM_NoProcessing);

}  // namespace

BENCHMARK_MAIN();
