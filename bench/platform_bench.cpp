// Costs of the platform calls that sit on hot paths: formatting a log line,
// reading a registry value (a class's module among them), reading a profile
// integer; and what an HKLM change costs with the members' copy it
// publishes, at the caller and at another thread's call meanwhile.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "platform/winreg.h"

namespace {

// A root of its own, so that a run never touches an installation's state.
void UseScratchRoot() {
  static const bool once = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("px_platform_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("PX480N_ROOT", dir.c_str(), 1);
    return true;
  }();
  (void)once;
}

void BM_PxFormatLogLine(benchmark::State& state) {
  for (auto _ : state) {
    std::wstring line = PxFormat(L"Pipe=%x Write Total=%I64d Free=%I64d Data=%I64d %s", 0xbeefu, int64_t{1} << 30,
                                 int64_t{123456}, int64_t{789}, L"CZYNHALScannerBase::raw_Read");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PxFormatLogLine);

// The C library with an equivalent format, for scale.
void BM_LibcSwprintfLogLine(benchmark::State& state) {
  wchar_t buf[256];
  for (auto _ : state) {
    int n = std::swprintf(buf, 256, L"Pipe=%x Write Total=%lld Free=%lld Data=%lld %ls", 0xbeefu, 1LL << 30, 123456LL,
                          789LL, L"CZYNHALScannerBase::raw_Read");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LibcSwprintfLogLine);

void BM_RegQueryDword(benchmark::State& state) {
  UseScratchRoot();
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  const DWORD value = 0x8000;
  RegSetValueExW(key, L"DisableButtons", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  for (auto _ : state) {
    DWORD v = 0, cb = sizeof v;
    benchmark::DoNotOptimize(RegQueryValueExW(key, L"DisableButtons", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb));
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegQueryDword);

void BM_RegOpenQueryClose(benchmark::State& state) {
  UseScratchRoot();
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"software\\tolvane", L"DisablePowerOff", REG_DWORD, "\0\0\0\0", 4);
  for (auto _ : state) {
    HKEY key = nullptr;
    DWORD v = 0, cb = sizeof v;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\tolvane", 0, KEY_READ | KEY_WOW64_64KEY, &key);
    RegQueryValueExW(key, L"DisablePowerOff", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    RegCloseKey(key);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RegOpenQueryClose);

void BM_RegSetDword(benchmark::State& state) {
  UseScratchRoot();
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n\\Info", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    benchmark::DoNotOptimize(
        RegSetValueExW(key, L"ADFCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegSetDword);

// A root of its own whose machine database holds `megabytes` of values
// besides the stack's own (made once per size; the bound is 16 MiB), for
// the benchmark's life.
class RootHolding {
 public:
  explicit RootHolding(int64_t megabytes) {
    UseScratchRoot();
    saved_ = std::getenv("PX480N_ROOT");
    const auto dir = std::filesystem::path(saved_) / ("holding-" + std::to_string(megabytes) + "mb");
    const bool made = std::filesystem::create_directories(dir);
    setenv("PX480N_ROOT", dir.c_str(), 1);
    const std::vector<BYTE> data(PX_REG_MAX_VALUE_SIZE, 0x5A);
    for (int64_t i = 0; made && i < megabytes; ++i)
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Fill", (L"V" + std::to_wstring(i)).c_str(), REG_BINARY,
                      data.data(), static_cast<DWORD>(data.size()));
  }
  ~RootHolding() { setenv("PX480N_ROOT", saved_.c_str(), 1); }
  RootHolding(const RootHolding&) = delete;
  RootHolding& operator=(const RootHolding&) = delete;

 private:
  std::string saved_;
};

// An HKLM change of the root's owner, which returns once the members' copy
// holds it, with 0 and 14 MB in the machine's database.
void BM_RegSetDwordPublished(benchmark::State& state) {
  RootHolding root(state.range(0));
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    benchmark::DoNotOptimize(
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n\\Info", L"ADFCount", REG_DWORD, &value,
                        sizeof value));
  }
}
BENCHMARK(BM_RegSetDwordPublished)->Arg(0)->Arg(14)->Unit(benchmark::kMillisecond);

// A read of HKLM by one thread while another thread of the process changes
// HKLM without a pause, as a host's threads do: what the reader waits for
// the other's changes, their publication included.
void BM_RegQueryDuringHklmChanges(benchmark::State& state) {
  RootHolding root(state.range(0));
  const DWORD one = 1;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", L"DisableButtons", REG_DWORD, &one, sizeof one);
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    for (DWORD value = 0; !stop.load(); ++value)
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n\\Info", L"ADFCount", REG_DWORD, &value,
                      sizeof value);
  });
  double worst = 0;
  for (auto _ : state) {
    DWORD v = 0, cb = sizeof v;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", L"DisableButtons",
                                          RRF_RT_REG_DWORD, nullptr, &v, &cb));
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  writer.join();
  // The longest a read waited, in milliseconds.
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_RegQueryDuringHklmChanges)->Arg(0)->Arg(14)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Finding a class's module through HKEY_CLASSES_ROOT, as every activation
// does: with the machine's classes alone (0: the user has no registry of
// its own yet), and with the user's own registry beside them (1), which the
// merged view reads first.
void BM_RegClassesRootLookup(benchmark::State& state) {
  UseScratchRoot();
  const std::wstring path = L"CLSID\\{A2A672EE-F53B-460B-A4E6-9644ADA2062C}\\InprocServer32";
  const wchar_t module[] = L"halinproc.dll";
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + path).c_str(), nullptr, REG_SZ, module, sizeof module);
  if (state.range(0) != 0)
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tolvane\\FWUpdater", L"NotAsking", REG_DWORD, "\0\0\0\0", 4);
  for (auto _ : state) {
    HKEY key = nullptr;
    wchar_t text[64];
    DWORD cb = sizeof text;
    RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
    RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &cb);
    RegCloseKey(key);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RegClassesRootLookup)->Arg(0)->Arg(1);

void BM_ProfileInt(benchmark::State& state) {
  UseScratchRoot();
  const std::wstring file = px::Utf8ToWide((std::filesystem::path(std::getenv("PX480N_ROOT")) / "HWProps.ini").string());
  WritePrivateProfileStringW(L"HAL", L"UpdateCountersInRegistry", L"1", file.c_str());
  for (int i = 0; i < 13; ++i)
    WritePrivateProfileStringW(L"TWAIN", (L"Key" + std::to_wstring(i)).c_str(), L"0", file.c_str());
  for (auto _ : state)
    benchmark::DoNotOptimize(GetPrivateProfileIntW(L"HAL", L"UpdateCountersInRegistry", 0, file.c_str()));
}
BENCHMARK(BM_ProfileInt);

// What a thread asleep on an event costs while nothing happens, a second
// of real time at a time: on an unnamed event (arg 0) it sleeps the whole
// second; on a named one (arg 1) it wakes every 100 ms to look whether a
// peer cut the object's file short.  The sleeping thread's own CPU time
// (cpu_us_per_s, kernel and user) and its voluntary context switches
// (wakeups_per_s), a second of real time.
void BM_IdleWaitOnAnEvent(benchmark::State& state) {
  UseScratchRoot();
  px::SetTimeScale(1);
  const bool named = state.range(0) != 0;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, named ? L"Global\\PxBenchIdleWait" : nullptr);
  // The scheduler's own count of the thread's run time, not rusage's
  // (sampled at the tick, far coarser than a wake-up).
  const auto runMicros = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  const double start = runMicros();
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(event, 1000));
  state.counters["cpu_us_per_s"] = benchmark::Counter(runMicros() - start, benchmark::Counter::kIsRate);
  getrusage(RUSAGE_THREAD, &after);
  state.counters["wakeups_per_s"] =
      benchmark::Counter(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw), benchmark::Counter::kIsRate);
  CloseHandle(event);
}
BENCHMARK(BM_IdleWaitOnAnEvent)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
