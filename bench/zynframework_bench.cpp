// The framework's bookkeeping the host pays per Read and per block: opening
// the client's raster buffer by name, attaching and checking its header,
// and per block the size, used size, view, descriptor copy and boundary,
// beside writing the block's bytes (1 MiB) for scale.  The goal: the
// bookkeeping of a block costs under 5% of filling it from memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "zyn/ZYNFramework.h"

namespace {

constexpr LONGLONG kBlockSize = 1 << 20;
constexpr LONG kBlocks = 8;

IZYNRasterBlocks* g_client = nullptr;
IZYNRasterBlockDescriptor* g_descriptor = nullptr;
BSTR g_name = nullptr;

template <class T>
T* Make(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &p);
  return static_cast<T*>(p);
}

// What the host does with a client's buffer name before it reads.
IZYNRasterBlocks* AttachByName() {
  auto* buffer = Make<IZYNVBuffer>(CLSID_VBuffer, IID_IZYNVBuffer);
  auto* blocks = Make<IZYNRasterBlocks>(CLSID_RasterBlocks, IID_IZYNRasterBlocks);
  buffer->Open(g_name);
  blocks->AttachBuffer(buffer);
  buffer->Release();
  return blocks;
}

void BM_HostOpensAndAttachesTheBuffer(benchmark::State& state) {
  for (auto _ : state) AttachByName()->Release();
}
BENCHMARK(BM_HostOpensAndAttachesTheBuffer);

void BM_HostBookkeepingPerBlock(benchmark::State& state) {
  IZYNRasterBlocks* blocks = AttachByName();
  IZYNRasterBlockDescriptor* current = nullptr;
  blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, reinterpret_cast<void**>(&current));
  for (auto _ : state) {
    for (HRESULT hr = blocks->Begin(); hr == S_OK; hr = blocks->NextBlock()) {
      LONGLONG size = 0;
      BYTE* view = nullptr;
      blocks->get_BlockSize(&size);
      blocks->put_UsedSize(0);
      blocks->MapView(0, size, &view);
      blocks->UnmapView(view);
      blocks->put_UsedSize(size);
      g_descriptor->SetBoundary(1);
      current->CopyDescriptor(g_descriptor);
      blocks->SetBoundary(1);
      benchmark::DoNotOptimize(view);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  current->Release();
  blocks->Release();
}
BENCHMARK(BM_HostBookkeepingPerBlock);

void BM_FillingOneBlock(benchmark::State& state) {
  static char source[kBlockSize];
  std::memset(source, 0x5A, sizeof source);
  g_client->Begin();
  BYTE* view = nullptr;
  g_client->MapView(0, 0, &view);
  for (auto _ : state) {
    std::memcpy(view, source, sizeof source);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_FillingOneBlock);

}  // namespace

int main(int argc, char** argv) {
  // A root of its own, so a run never touches an installation's state.
  const auto dir = std::filesystem::temp_directory_path() / ("px_zyn_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("PX480N_ROOT", dir.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HMODULE module = LoadLibraryW(px::Utf8ToWide(ZYN_FRAMEWORK_MODULE).c_str());
  auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
  int rc = 1;
  if (reg && SUCCEEDED(reg())) {
    g_client = Make<IZYNRasterBlocks>(CLSID_RasterBlocks, IID_IZYNRasterBlocks);
    g_descriptor = Make<IZYNRasterBlockDescriptor>(CLSID_RasterBlockDescriptor, IID_IZYNRasterBlockDescriptor);
    IUnknown* unk = nullptr;
    IZYNVBuffer* buffer = nullptr;
    if (g_client && g_descriptor && g_client->AllocateBlocks(kBlockSize, kBlocks) == S_OK &&
        g_client->GetBuffer(&unk) == S_OK &&
        unk->QueryInterface(IID_IZYNVBuffer, reinterpret_cast<void**>(&buffer)) == S_OK &&
        buffer->get_Name(&g_name) == S_OK) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    }
    if (buffer) buffer->Release();
    if (unk) unk->Release();
    SysFreeString(g_name);
    if (g_descriptor) g_descriptor->Release();
    if (g_client) g_client->Release();
  }
  CoUninitialize();
  std::filesystem::remove_all(dir);
  return rc;
}
