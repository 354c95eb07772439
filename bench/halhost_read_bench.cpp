// A duplex A4 300 dpi colour job from pages the emulator rendered once, in
// 512 KiB blocks, with the emulator served over its socket to every reader
// (no direct access): lldcore's Read alone into a plain buffer, and once
// more with every page's sides put together as the scanning program's
// lldcore path does; the host's Read in this process into framework raster
// blocks; Read through the socket to a host daemon, where only the call
// crosses and the lines go from lldcore into the client's shared blocks;
// and the whole stack as an application drives it, halinproc in this
// process over the host daemon, Produce by Produce into 8 raster blocks
// (and once more with every page's sides put together and their storage
// handed back, as the scanning program does, but no files written).  Goal:
// every host, halinproc and assembling figure at least half of lldcore's
// MB/s, and a host whose memory does not grow with the pages it reads.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CZYNHALScannerBase.h"
#include "HalClient.h"
#include "HostRegistration.h"
#include "PageAssembler.h"
#include "PrerenderedScanner.h"
#include "SideStorage.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "ScanTestSupport.h"
#include "common/StackIdentifiers.h"
#include "EmulatedBus.h"
#include "emulator/BusServer.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/Sheet.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "zyn/ZYNFramework.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr LONGLONG kBlock = 512 * 1024;
// Room for a whole page of both sides (52 MB), as a client reading to the page
// end holds.
constexpr LONG kBlocks = 128;

px::emu::scan::Px480nScanEngine* g_engine = nullptr;
std::wstring g_path;
std::wstring g_settings;
fs::path g_hostCopy;

// Resident memory of a process in KiB.
double ResidentKiB(const std::string& pid = "self") {
  std::ifstream statm("/proc/" + pid + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4.0;
}

std::string HostPid() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == g_hostCopy) return name;
  }
  return {};
}

// Runs jobs of one sheet with `job` (false: a read failed) and reports MB/s
// and the growth of the reading process's memory.
void Measure(benchmark::State& state, const std::function<bool(uint64_t&)>& job, const std::string& pid) {
  const px::emu::scan::Sheet sheet = px::emu::scan::MakeTestSheet(1);
  uint64_t bytes = 0;
  // The first scan renders the sheet, which can take the device longer than
  // the driver waits for a block.
  bool warm = false;
  for (int attempt = 0; attempt < 4 && !warm; ++attempt) {
    g_engine->Engine().ClearFeeder();
    g_engine->Engine().LoadSheet(sheet);
    warm = job(bytes);
  }
  if (!warm) {
    state.SkipWithError("the job failed");
    return;
  }
  if (pid.empty()) {
    state.SkipWithError("no reading process");
    return;
  }
  const double before = ResidentKiB(pid);
  double seconds = 0;
  bytes = 0;
  for (auto _ : state) {
    g_engine->Engine().LoadSheet(sheet);
    const auto t0 = Clock::now();
    if (!job(bytes)) {
      state.SkipWithError("the job failed");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MBps"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["reader_resident_growth_KiB"] = ResidentKiB(pid) - before;
}

// lldcore's Read into a plain buffer; with assemble, every block also put in
// its side with the block's metadata, as the scanning program's lldcore path
// does, and a page's storage handed back once it ends.
void LLDRead(benchmark::State& state, bool assemble) {
  HMODULE lld = LoadLibraryW(L"lldcore.dll");
  auto control = lld ? reinterpret_cast<PFN_LLD_CONTROL>(GetProcAddress(lld, "Control")) : nullptr;
  auto read = lld ? reinterpret_cast<PFN_LLD_READ>(GetProcAddress(lld, "Read")) : nullptr;
  if (!control || !read) {
    state.SkipWithError("no lldcore");
    return;
  }
  auto call = [&](PVOID device, DWORD code, BSTR in, PVOID pIn, SIZE_T sizeIn, PVOID out, SIZE_T* sizeOut) {
    BSTR result = nullptr;
    const BOOL ok = control(device, code, in, nullptr, pIn, sizeIn, out, sizeOut, &result);
    SysFreeString(result);
    return ok;
  };
  uint64_t handle = 0;
  SIZE_T size = sizeof handle;
  CComBSTR path(g_path.c_str()), settings(g_settings.c_str());
  call(nullptr, LLD_CC_OPEN, path.m_str, nullptr, 0, &handle, &size);
  PVOID device = reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle));
  DWORD timeout = 10000;
  if (handle == 0 || !call(device, LLD_CC_LOCK, nullptr, &timeout, sizeof timeout, nullptr, nullptr)) {
    state.SkipWithError("scanner not ready");
    return;
  }
  call(device, LLD_CC_SET_CURRENT, settings.m_str, nullptr, 0, nullptr, nullptr);
  std::vector<BYTE> buffer(kBlock);
  pxscan::PageAssembler assembler;
  Measure(
      state,
      [&](uint64_t& bytes) {
        for (;;) {
          SIZE_T got = kBlock;
          BSTR meta = nullptr;
          DWORD boundary = 0;
          const BOOL ok = read(device, buffer.data(), &got, &meta, &boundary);
          if (ok && assemble) {
            pxscan::BlockMetadata block;
            std::string error;
            const std::string document = px::WideToUtf8(std::wstring(meta, SysStringLen(meta)));
            if (!pxscan::ParseBlockMetadata(document, &block, &error) ||
                !assembler.AddBlock(block, buffer.data(), got, &error)) {
              SysFreeString(meta);
              return false;
            }
            if (boundary == LLD_BOUNDARY_PAGE_END || boundary == LLD_BOUNDARY_JOB_END)
              pxscan::SideStorage::Give(assembler.TakeSides());
          }
          SysFreeString(meta);
          if (!ok) return false;
          bytes += got;
          if (boundary == 6) return true;
        }
      },
      "self");
  call(device, LLD_CC_UNLOCK, nullptr, nullptr, 0, nullptr, nullptr);
  call(device, LLD_CC_CLOSE, nullptr, nullptr, 0, nullptr, nullptr);
  FreeLibrary(lld);
}

void BM_LLDReadAlone(benchmark::State& state) { LLDRead(state, false); }
void BM_LLDReadAndAssemble(benchmark::State& state) { LLDRead(state, true); }

// The client's raster blocks; a job reads until a block ends it.
struct Client {
  IZYNRasterBlocks* blocks = nullptr;
  IZYNRasterBlockDescriptor* descriptor = nullptr;
  CComBSTR name;
  bool Make() {
    if (FAILED(CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks,
                                reinterpret_cast<void**>(&blocks))) ||
        blocks->AllocateBlocks(kBlock, kBlocks) != S_OK ||
        blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, reinterpret_cast<void**>(&descriptor)) != S_OK)
      return false;
    IUnknown* unknown = nullptr;
    IZYNVBuffer* buffer = nullptr;
    BSTR real = nullptr;
    blocks->GetBuffer(&unknown);
    unknown->QueryInterface(IID_IZYNVBuffer, reinterpret_cast<void**>(&buffer));
    buffer->get_Name(&real);
    name.Attach(real);
    buffer->Release();
    unknown->Release();
    return true;
  }
  ~Client() {
    if (descriptor) descriptor->Release();
    if (blocks) blocks->Release();
  }
  bool Job(const std::function<HRESULT(BSTR)>& read, uint64_t& bytes) {
    for (;;) {
      if (read(name.m_str) != S_OK) return false;
      for (LONG i = 0; i < kBlocks; ++i) {
        LONG boundary = 0;
        LONGLONG used = 0;
        blocks->SelectBlock(i);
        blocks->GetBoundary(&boundary);
        if (boundary == 0) break;
        blocks->get_UsedSize(&used);
        bytes += static_cast<uint64_t>(used);
        if (boundary == 6) return true;
      }
    }
  }
};

struct NoParent : IHALScannerParent {
  void ReleaseScanner() override {}
  void PurgeDeadOwners() override {}
  void DisableButtonThread(CZYNHALScannerBase*, DWORD) override {}
  void EnableButtonThread(CZYNHALScannerBase*) override {}
};

HRESULT Control(const std::function<HRESULT(LONG, BSTR, BSTR*, VARIANT*, VARIANT*)>& control, LONG code,
                DWORD value = 0, const std::wstring& text = L"") {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_UI4;
  in.ulVal = value;
  CComBSTR xml(text.c_str());
  BSTR answer = nullptr;
  const HRESULT hr = control(code, xml.m_str, &answer, &in, &out);
  SysFreeString(answer);
  VariantClear(&out);
  return hr;
}

void BM_HostReadInProcess(benchmark::State& state) {
  NoParent parent;
  ScannerRef scanner = ScannerRef::Adopt(new CZYNHALScanner(&parent, g_path, L"lldcore.dll", L"", false));
  const DWORD self = GetCurrentProcessId();
  scanner->SetPeer(self, OpenProcess(SYNCHRONIZE, FALSE, self), px::CurrentUserId(), false);
  auto control = [&](LONG code, BSTR in, BSTR* out, VARIANT* a, VARIANT* b) {
    return scanner->raw_Control(code, in, out, a, b);
  };
  LONG status = 0;
  Client client;
  if (Control(control, 14) != S_OK || Control(control, 35, self) != S_OK ||
      scanner->raw_LockScanner(static_cast<LONG>(self), &status, 10000) != S_OK ||
      Control(control, 8, 0, g_settings) != S_OK || !client.Make()) {
    state.SkipWithError("scanner not ready");
    return;
  }
  CComBSTR none(L"None");
  Measure(
      state,
      [&](uint64_t& bytes) {
        return client.Job([&](BSTR name) { return scanner->raw_Read(name, none.m_str, 3); }, bytes);
      },
      "self");
  scanner->raw_UnlockScanner(&status);
  Control(control, 15);
}

void BM_HostReadThroughTheSocket(benchmark::State& state) {
  IZYNHAL* host = nullptr;
  const HRESULT created = CoCreateInstance(pxids::kHostClasses[0], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL,
                                           reinterpret_cast<void**>(&host));
  if (FAILED(created)) {
    state.SkipWithError(("no host: " + px::WideToUtf8(px::HResultText(created))).c_str());
    return;
  }
  const std::unique_ptr<IZYNHAL, void (*)(IZYNHAL*)> hold(host, [](IZYNHAL* h) { h->Release(); });
  auto control = [&](LONG code, BSTR in, BSTR* out, VARIANT* a, VARIANT* b) {
    return host->Control(code, in, out, a, b);
  };
  const DWORD self = GetCurrentProcessId();
  LONG status = 0;
  Client client;
  if (Control(control, 14) != S_OK || Control(control, 35, self) != S_OK ||
      host->LockScanner(static_cast<LONG>(self), &status, 10000) != S_OK ||
      Control(control, 8, 0, g_settings) != S_OK || !client.Make()) {
    state.SkipWithError("scanner not ready");
    return;
  }
  CComBSTR none(L"None");
  Measure(
      state,
      [&](uint64_t& bytes) { return client.Job([&](BSTR name) { return host->Read(name, none.m_str, 3); }, bytes); },
      HostPid());
  host->UnlockScanner(&status);
  Control(control, 15);
}

// halinproc over the host daemon: Produce until a block ends the job, into
// the same raster blocks as the host's figures (a page a Produce), or with
// the scanning program's 8 blocks and every page's sides put together.
void InProcJob(benchmark::State& state, bool assemble) {
  pxscan::HalClient hal;
  pxscan::HalJob job(hal);
  Client client;
  if (hal.Create(pxids::kInProcClass) != S_OK || hal.Connect(px::GuidToString(pxids::kHostClasses[0])) != S_OK ||
      hal.Lock(10000) != S_OK || job.Allocate(kBlock, 8) != S_OK || job.Configure(g_settings) != S_OK ||
      !client.Make()) {
    state.SkipWithError("scanner not ready");
    return;
  }
  IUnknown* payload = reinterpret_cast<IUnknown*>(client.blocks);
  Measure(
      state,
      [&](uint64_t& bytes) {
        if (!assemble) return client.Job([&](BSTR) { return hal.Module()->Produce(payload); }, bytes);
        for (;;) {
          pxscan::HalJob::Step step = job.Produce();
          if (step.hr != S_OK) return false;
          bytes += step.bytes;
          // Done with the pages, as the scanning program is once they are
          // on disk: their storage serves the next ones.
          for (std::vector<pxscan::SideImage>& page : step.pages) pxscan::SideStorage::Give(std::move(page));
          if (step.boundary == 6) return true;
        }
      },
      "self");
}

void BM_InProcProduce(benchmark::State& state) { InProcJob(state, false); }
void BM_InProcProduceAndAssemble(benchmark::State& state) { InProcJob(state, true); }

BENCHMARK(BM_LLDReadAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LLDReadAndAssemble)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HostReadInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HostReadThroughTheSocket)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InProcProduce)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InProcProduceAndAssemble)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("px_halhost_read_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("PX480N_ROOT", dir.c_str(), 1);
  const std::string bin = fs::path(HALHOST_PROGRAM).parent_path().string();
  setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
  setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
  px::SetActiveConsoleSessionId(px::CurrentSessionId());

  int rc = 1;
  {
    // The emulated scanner, reached over its socket by every reader.
    px::emu::testing::EmulatedBus emulated(/*direct=*/false);
    if (!emulated.Started()) return 1;
    g_path = bench::PlugPrerendered(emulated, &g_engine);
    scantest::ScanSetup setup;
    setup.mode = "Color";
    setup.duplex = true;
    setup.dpi = 300;
    setup.left = 0;
    setup.width = 8267;
    setup.length = 11693;
    setup.continuous = false;
    g_settings = scantest::SettingsDocument(setup);

    g_hostCopy = bench::RegisterHost(dir, g_path, HALHOST_PROGRAM, PX_REGSVR, {ZYNFRAMEWORK_MODULE, HALINPROC_MODULE});
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
    emulated.Stop();
  }
  fs::remove_all(dir);
  return rc;
}
