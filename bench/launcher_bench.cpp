// The launcher's path beside the scanning program's, on the same duplex
// colour batch in the same run, every part its own process against the
// emulator daemon and the host service: px480n-launcher scan (btnhal, the
// scanner's data source, halinproc, the host) and px480n-scan (halinproc,
// the host).  Each iteration scans four letter-size sheets at 200 dpi with
// each, the feeder stacked afresh before each.  Counters (wall time of each
// batch, program start included): launcher_ppm and inproc_ppm (pages a
// minute, a page being a sheet), launcher_MBps and inproc_MBps (raw side
// bytes), vs_inproc (the launcher's share of the program's speed).
// Goal: vs_inproc at least 0.7.  PX_BENCH_SCAN_TIMING=realistic runs the
// emulated scanner at its speed (paper and bus), where the programs' own
// work between two pages may cost paper time.
//
// BM_ScanProgramCpu: the scanning program's own CPU a sheet (user and
// system, all its threads, as the kernel counts the process), through the
// host (halinproc, its default) beside lldcore loaded in the program, in
// interleaved pairs: duplex A4 colour at 300 dpi, written as PNG, the
// emulated scanner at its realistic speed.  Each driver scans a batch of
// one sheet and one of kCpuSheets; their difference over the extra sheets
// leaves the program's start and end out.  Counters host_cpu_s and
// lldcore_cpu_s a sheet, host_vs_lldcore their ratio.  Goal:
// host_vs_lldcore at most 0.8 (the host does the driver's work in its own
// process; what is left to the program is placing blocks and compressing).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ProcessChain.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSheets = 4;
// 8.5 x 11 inches at 200 dpi, 3 bytes a pixel.
constexpr double kSideBytes = 1700.0 * 2200.0 * 3.0;

chain::Stack* g_stack = nullptr;

double Timed(const std::vector<std::string>& args, const char* tag, bool* ok) {
  if (g_stack->Ctl({"stack-sheets", std::to_string(kSheets)}) != 0) *ok = false;
  const fs::path out = chain::LogFolder() / tag;
  fs::remove_all(out);
  std::vector<std::string> argv = args;
  argv.push_back(out.string());
  const auto start = std::chrono::steady_clock::now();
  if (chain::Run(argv, tag, 600) != 0) *ok = false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (chain::Files(out).size() != 2 * kSheets) *ok = false;
  return seconds;
}

void BM_LauncherBesideInProc(benchmark::State& state) {
  const std::string bin = fs::path(PX480N_LAUNCHER).parent_path().string();
  double launcher = 0, inproc = 0;
  bool ok = true;
  for (auto _ : state) {
    const double l = Timed({PX480N_LAUNCHER, "scan", "-m", "colour", "-r", "200", "--duplex", "-a", "8.5x11", "-o"},
                           "launcher", &ok);
    const double i = Timed({bin + "/px480n-scan", "-q", "-m", "colour", "-r", "200", "--duplex", "-a", "8.5x11", "-o"},
                           "inproc", &ok);
    launcher += l;
    inproc += i;
    state.SetIterationTime(l + i);
    if (!ok) {
      state.SkipWithError(("a batch failed; see " + chain::LogFolder().string()).c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["launcher_ppm"] = n * kSheets * 60 / launcher;
  state.counters["inproc_ppm"] = n * kSheets * 60 / inproc;
  state.counters["launcher_MBps"] = n * 2 * kSheets * kSideBytes / launcher / 1e6;
  state.counters["inproc_MBps"] = n * 2 * kSheets * kSideBytes / inproc / 1e6;
  state.counters["vs_inproc"] = inproc / launcher;
}
BENCHMARK(BM_LauncherBesideInProc)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

constexpr int kCpuSheets = 4;

// The program's CPU seconds for a batch of `sheets`.
double ProgramCpu(const std::string& driver, int sheets, bool* ok) {
  if (g_stack->Ctl({"stack-sheets", std::to_string(sheets)}) != 0) *ok = false;
  const std::string tag = "cpu-" + driver;
  const fs::path out = chain::LogFolder() / tag;
  fs::remove_all(out);
  const std::string scan = (fs::path(PX480N_LAUNCHER).parent_path() / "px480n-scan").string();
  struct rusage usage {};
  if (chain::Finish(chain::Spawn({scan, "-q", "--driver", driver, "-m", "colour", "-r", "300", "--duplex", "-a",
                                  "a4", "-o", out.string()},
                                 tag),
                    600, &usage) != 0) {
    *ok = false;
  }
  size_t files = 0;
  for (std::error_code ec; const auto& e : fs::directory_iterator(out, ec)) files += e.is_regular_file() ? 1 : 0;
  if (files != size_t(2 * sheets)) *ok = false;
  fs::remove_all(out);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ScanProgramCpu(benchmark::State& state) {
  const char* timing = getenv("PX_BENCH_SCAN_TIMING");
  g_stack->Ctl({"scan-timing", "realistic"});
  double host = 0, lldcore = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const char* driver : {"halinproc", "lldcore"}) {
      const double perSheet = (ProgramCpu(driver, kCpuSheets, &ok) - ProgramCpu(driver, 1, &ok)) / (kCpuSheets - 1);
      (std::string(driver) == "lldcore" ? lldcore : host) += perSheet;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError(("a batch failed; see " + chain::LogFolder().string()).c_str());
      break;
    }
  }
  g_stack->Ctl({"scan-timing", timing != nullptr ? timing : "off"});
  if (!ok) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["host_cpu_s"] = host / n;
  state.counters["lldcore_cpu_s"] = lldcore / n;
  state.counters["host_vs_lldcore"] = host / lldcore;
}
BENCHMARK(BM_ScanProgramCpu)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/px480n-launcher-bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("PX480N_ROOT", folder, 1);
  const std::string bin = fs::path(PX480N_LAUNCHER).parent_path().string();
  setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
  chain::LogFolder() = folder;
  int code = 0;
  {
    chain::Stack stack(bin, PX_INSTALL_HOST);
    const std::string failed = stack.Start({"libzynframework.so", "libhalinproc.so", "libbtnhal.so"});
    if (!failed.empty()) {
      std::fprintf(stderr, "launcher_bench: %s\n", failed.c_str());
      code = 1;
    } else {
      g_stack = &stack;
      if (const char* timing = getenv("PX_BENCH_SCAN_TIMING")) stack.Ctl({"scan-timing", timing});
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      g_stack = nullptr;
    }
  }
  fs::remove_all(folder);
  return code;
}
