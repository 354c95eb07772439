// The launcher plug-in's read path: ReadBuffer of a 300 dpi A4 colour page
// (2480 x 3508 pixels) in 64,000-byte blocks from the scripted data source,
// which serves the page from memory, beside memcpy of the same blocks in the
// same run.  ReadBuffer includes the source's own copy into the launcher's
// buffer and the swap of red and blue in place.  Counters: read_MBps and
// memcpy_MBps (processor time of each phase) and vs_memcpy, the read's share
// of memcpy's speed.  Goal: at least 1/20 of memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "CTWAINwrap.h"
#include "ScriptedSource.h"

namespace {

constexpr TW_INT32 kWidth = 2480;
constexpr TW_INT32 kLines = 3508;
constexpr ULONG kBlock = 64000;

void BM_ReadBufferA4Colour(benchmark::State& state) {
  ScriptedSource source;
  PageServer server(source);
  ScriptedPage page;
  page.width = kWidth;
  page.length = kLines;
  page.rows.resize(size_t{page.RowBytes()} * kLines);
  for (size_t i = 0; i < page.rows.size(); ++i) page.rows[i] = static_cast<uint8_t>(i * 31 + i / 7441);
  server.pages = {page};
  server.Install();
  KFSCANINFO record{};
  CTWAINwrap wrap;
  const std::wstring path = L"" BTNHAL_SCRIPTED_DS;
  if (wrap.Open(&record, path.c_str()) != KFHARDWARE_STATUS_OK) {
    state.SkipWithError("the scripted source did not open");
    return;
  }
  server.appId = wrap.SessionNumber();
  std::vector<BYTE> buffer(kBlock), copy(kBlock);
  const size_t pageBytes = page.rows.size();
  const size_t rowBytes = page.RowBytes();
  const size_t blockBytes = kBlock / rowBytes * rowBytes;
  double readCpu = 0, copyCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.current = server.sent = 0;
    source.log.clear();
    server.lengths.clear();
    if (wrap.Start(&record) != KFHARDWARE_STATUS_OK) {
      state.SkipWithError("the page did not start");
      return;
    }
    state.ResumeTiming();
    const std::clock_t c0 = std::clock();
    size_t got = 0;
    for (;;) {
      LONG status = 0;
      bool end = false;
      got += wrap.ReadBuffer(&record, buffer.data(), kBlock, &status, &end);
      benchmark::DoNotOptimize(buffer.data());
      if (end || status != 0) break;
    }
    const std::clock_t c1 = std::clock();
    for (size_t pos = 0; pos < pageBytes; pos += blockBytes) {
      std::memcpy(copy.data(), page.rows.data() + pos, std::min(blockBytes, pageBytes - pos));
      benchmark::ClobberMemory();
    }
    const std::clock_t c2 = std::clock();
    readCpu += static_cast<double>(c1 - c0) / CLOCKS_PER_SEC;
    copyCpu += static_cast<double>(c2 - c1) / CLOCKS_PER_SEC;
    state.PauseTiming();
    if (got != pageBytes) {
      state.SkipWithError("the page came short");
      return;
    }
    wrap.FinishPage(&record);
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(pageBytes) * static_cast<double>(state.iterations());
  state.counters["read_MBps"] = bytes / readCpu / 1e6;
  state.counters["memcpy_MBps"] = bytes / copyCpu / 1e6;
  state.counters["vs_memcpy"] = copyCpu / readCpu;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadBufferA4Colour)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
