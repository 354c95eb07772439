// The host daemon's round trip: Control with code 36 (transport and
// dispatch only) from a client to the host, beside a bare Unix-socket
// ping-pong of the same bytes; and code 7 (current settings) through the
// host beside lldcore's Control 0xA000000C called in process.  Goals: code
// 36 at most 50 us and no more than 3 times the ping-pong.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "common/StackIdentifiers.h"
#include "EmulatedBus.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "zyn/ZYNFramework.h"

namespace {

namespace fs = std::filesystem;

// The wire sizes of Control(36, NULL, &out, VT_EMPTY, VT_EMPTY): header,
// code, a null text, the text pointer, two VARIANTs out; header, result,
// nothing written back.
constexpr size_t kCallOut = 16 + 5 + 2 + 2 + 2 * 11, kCallBack = 16 + 4 + 1 + 1 + 1;

// The benchmark keeps end 0 of the socket pair; the forked echo child keeps end 1.
int g_ping[2] = {-1, -1};
pid_t g_echo = -1;
IZYNHAL* g_host = nullptr;
PFN_LLD_CONTROL g_control = nullptr;
uint64_t g_handle = 0;

// Every request starts with two uint32 values: the total request size and the reply size. The loop
// reads the rest of the request, then sends back that many bytes of buffer. A short read or a
// failed send, as when the parent's end closes, ends the child with _exit.
void EchoLoop(int fd) {
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    uint32_t sizes[2];
    if (recv(fd, sizes, sizeof sizes, MSG_WAITALL) != sizeof sizes) _exit(0);
    // A request no longer than the size header has nothing left to read.
    if (sizes[0] > sizeof sizes && recv(fd, buffer.data(), sizes[0] - sizeof sizes, MSG_WAITALL) < 0) _exit(0);
    if (send(fd, buffer.data(), sizes[1], MSG_NOSIGNAL) != static_cast<ssize_t>(sizes[1])) _exit(0);
  }
}

// The request is kCallOut = 47 bytes, with the two sizes in its first 8 bytes; the reply is
// kCallBack = 23 bytes, matching the wire sizes of a Control 36 call.
void BM_SocketPingPong_Control36Bytes(benchmark::State& state) {
  std::vector<uint8_t> request(kCallOut), reply(kCallBack);
  uint32_t sizes[2] = {static_cast<uint32_t>(kCallOut), static_cast<uint32_t>(kCallBack)};
  std::memcpy(request.data(), sizes, sizeof sizes);
  for (auto _ : state) {
    send(g_ping[0], request.data(), kCallOut, MSG_NOSIGNAL);
    recv(g_ping[0], reply.data(), kCallBack, MSG_WAITALL);
  }
}
BENCHMARK(BM_SocketPingPong_Control36Bytes)->Repetitions(5)->ReportAggregatesOnly(true);

// Both VARIANTs stay VT_EMPTY and the input text is null; the returned BSTR is freed, which is a
// no-op when it is null.
HRESULT HostControl(LONG code) {
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  BSTR out = nullptr;
  const HRESULT hr = g_host->Control(code, nullptr, &out, &a, &b);
  SysFreeString(out);
  return hr;
}

void BM_Host_Control36(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HostControl(36));
}
BENCHMARK(BM_Host_Control36)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Host_Control7_GetCurrent(benchmark::State& state) {
  for (auto _ : state) {
    if (HostControl(7) != S_OK) state.SkipWithError("code 7 failed");
  }
}
BENCHMARK(BM_Host_Control7_GetCurrent)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LLD_Control_GetCurrent(benchmark::State& state) {
  for (auto _ : state) {
    BSTR out = nullptr, result = nullptr;
    // The handle from LLD_CC_OPEN is kept as a uint64 and turned back into the device pointer
    // here.
    if (!g_control(reinterpret_cast<PVOID>(static_cast<uintptr_t>(g_handle)), LLD_CC_GET_CURRENT, nullptr, &out,
                   nullptr, 0, nullptr, nullptr, &result))
      state.SkipWithError("lldcore failed");
    SysFreeString(out);
    SysFreeString(result);
  }
}
BENCHMARK(BM_LLD_Control_GetCurrent)->Repetitions(5)->ReportAggregatesOnly(true);

// CreateProcessW may write into its command line, hence the mutable copy. code starts at 1, so a
// failed GetExitCodeProcess counts as failure; the result is true only for exit code 0.
bool Run(const std::wstring& command) {
  std::wstring cmd = command;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code == 0;
}

// The byte count includes the terminating null.
void SetString(HKEY hive, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  RegSetKeyValueW(hive, key.c_str(), name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

int main(int argc, char** argv) {
  // A per-process temporary folder becomes PX480N_ROOT, so parallel runs do not share state.
  const fs::path dir = fs::temp_directory_path() / ("px_halhost_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("PX480N_ROOT", dir.c_str(), 1);
  const std::string bin = fs::path(HALHOST_PROGRAM).parent_path().string();
  // These variables point processes started from here at the folder of HALHOST_PROGRAM.
  setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
  setenv("PX480N_MODULE_PATH", bin.c_str(), 1);

  // The echo server is forked before any thread exists.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_ping) != 0) return 1;
  // The child never returns from EchoLoop, and the parent closes end 1 so that only the child
  // holds it.
  g_echo = fork();
  if (g_echo == 0) {
    close(g_ping[0]);
    EchoLoop(g_ping[1]);
  }
  close(g_ping[1]);

  int rc = 1;
  {
    // The emulated scanner, present for lldcore.
    px::emu::testing::EmulatedBus emulated;
    if (!emulated.Started()) return 1;
    // The emulator's device path is stored as SymbolicName under class key 0000.
    const std::wstring path = emulated.Plug().widePath;
    SetString(HKEY_LOCAL_MACHINE,
              L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000",
              L"SymbolicName", path);

    // The host copy for instance 0 of class key 0000, and IZYNHAL's marshaller.
    const fs::path copy = dir / "JW_PX480n_0000_0";
    // The copy's name marks instance 0 of class key 0000.
    fs::copy_file(HALHOST_PROGRAM, copy);
    // Registered as its class's plain local server, as an installer does.
    Run(L"\"" + px::Utf8ToWide(copy.string()) + L"\" -RegServer");
    Run(L"\"" + px::Utf8ToWide(PX_REGSVR) + L"\" /s \"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\"");

    HMODULE lld = LoadLibraryW(L"lldcore.dll");
    g_control = lld ? reinterpret_cast<PFN_LLD_CONTROL>(GetProcAddress(lld, "Control")) : nullptr;
    if (g_control) {
      CComBSTR devicePath(path.c_str());
      SIZE_T size = sizeof g_handle;
      BSTR result = nullptr;
      // On failure g_handle stays 0, which blocks the benchmarks below.
      g_control(nullptr, LLD_CC_OPEN, devicePath.m_str, nullptr, nullptr, 0, &g_handle, &size, &result);
      SysFreeString(result);
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Benchmarks run only if the host is created, lldcore opened the device and Control 14
    // succeeds; otherwise rc stays 1.
    if (SUCCEEDED(CoCreateInstance(pxids::kHostClasses[0], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL,
                                   reinterpret_cast<void**>(&g_host))) &&
        g_handle != 0 && HostControl(14) == S_OK) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    }
    if (g_host) {
      // Control 15 pairs with the Control 14 issued before the benchmarks.
      HostControl(15);
      g_host->Release();
    }
    if (g_handle) {
      BSTR result = nullptr;
      g_control(reinterpret_cast<PVOID>(static_cast<uintptr_t>(g_handle)), LLD_CC_CLOSE, nullptr, nullptr, nullptr,
                0, nullptr, nullptr, &result);
      SysFreeString(result);
    }
    // The emulator is stopped while its bus object is still in scope.
    emulated.Stop();
  }
  // The echo child is terminated and reaped before the temporary folder is removed.
  kill(g_echo, SIGTERM);
  waitpid(g_echo, nullptr, 0);
  fs::remove_all(dir);
  return rc;
}
