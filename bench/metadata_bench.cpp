// The metadata document of an image block: a full generation (template and
// settings parsed, forty selections) against the documents the driver keeps
// for a job, over the blocks of an A4 300 dpi colour job in 512 KiB blocks.
#include <benchmark/benchmark.h>

#include "MetaDataTestSupport.h"

namespace {

using namespace metadata_test;

void Blocks(benchmark::State& state, bool keep, bool duplex, bool interleaved, uint8_t compressType) {
  const ScanSetup setup{.duplex = duplex};
  MetaDataDriver d(setup);
  if (!d.m_bInit) {
    state.SkipWithError("settings did not initialise");
    return;
  }
  d.m_MetaDataCache.SetEnabled(keep);
  const HexlorWindowDescriptor window =
      Window(300, kColorLine, duplex ? 2 * kA4Lines : kA4Lines, duplex, compressType);
  // 69 lines of 7500 bytes: the most whole lines in 512 KiB.
  const std::vector<JobBlock> blocks = Job(setup, interleaved, compressType, 2, 69);
  size_t next = 0;
  for (auto _ : state) {
    const JobBlock& b = blocks[next];
    next = (next + 1) % blocks.size();
    Apply(d, b.state);
    BSTR out = nullptr;
    if (!d.GenerateMetaData(window, b.lines, b.bytes, b.end, &out, L"ADF", b.a, b.b, 0)) {
      state.SkipWithError("generation failed");
      return;
    }
    SysFreeString(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["kept_entries"] = static_cast<double>(d.m_MetaDataCache.Size());
}

void BM_MetaDataFresh_SimplexColour(benchmark::State& s) { Blocks(s, false, false, false, 0); }
void BM_MetaDataKept_SimplexColour(benchmark::State& s) { Blocks(s, true, false, false, 0); }
void BM_MetaDataFresh_DuplexInterleaved(benchmark::State& s) { Blocks(s, false, true, true, 0); }
void BM_MetaDataKept_DuplexInterleaved(benchmark::State& s) { Blocks(s, true, true, true, 0); }
void BM_MetaDataKept_DuplexSideBySide(benchmark::State& s) { Blocks(s, true, true, false, 0); }
void BM_MetaDataKept_DuplexJpeg(benchmark::State& s) { Blocks(s, true, true, false, 2); }
BENCHMARK(BM_MetaDataFresh_SimplexColour)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetaDataKept_SimplexColour)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetaDataFresh_DuplexInterleaved)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetaDataKept_DuplexInterleaved)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetaDataKept_DuplexSideBySide)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetaDataKept_DuplexJpeg)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
