// The classic driver's debug log: what a line costs the scanning thread that
// writes it, buffered (formatted into the ring, written by the log's thread)
// and unbuffered (appended to the file at once), and when the level is off.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "DebugLog.h"
#include "platform/winreg.h"

namespace {

void SetUpLog(DWORD level, DWORD buffered) {
  static bool rooted = false;
  if (!rooted) {
    char tmpl[] = "/tmp/px480n-bench-XXXXXX";
    if (mkdtemp(tmpl)) setenv("PX480N_ROOT", tmpl, 1);
    rooted = true;
  }
  LogTakeDown();
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Selvane\\TWAIN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  RegSetValueExW(key, L"DEBUGLEVEL", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
  RegSetValueExW(key, L"BUFFERED_LOG", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&buffered), sizeof buffered);
  RegCloseKey(key);
  LogSetup();
}

void BM_LogLine(benchmark::State& state) {
  SetUpLog(DWORD(state.range(0)), DWORD(state.range(1)));
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(LogMessage(1, "IoObject::ReadImage() block %d size=%d", i++, 65536));
  LogTakeDown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->ArgNames({"level", "buffered"})->Args({1, 1})->Args({1, 0})->Args({0, 1});

}  // namespace

BENCHMARK_MAIN();
