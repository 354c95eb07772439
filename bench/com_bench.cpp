// The round trip of a COM call to a local server (a second process), beside
// a bare Unix-socket ping-pong of the same bytes: an empty call, and a call
// shaped like the host's Control (a code, two texts, two VARIANTs).  The
// goal is no more than 3 times the ping-pong.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atlcom.h"
#include "platform/comserver.h"
#include "platform/guid.h"
#include "platform/winreg.h"

namespace {

// ---- The interface, its marshaller and the server object -------------------------
struct IBenchHost : IUnknown {
  // Empty is method 0 and Control method 1: the index each proxy method passes to ComProxyCall
  // must match the stub's dispatch in BenchStub::Invoke.
  virtual HRESULT STDMETHODCALLTYPE Empty() = 0;
  virtual HRESULT STDMETHODCALLTYPE Control(LONG code, BSTR in, BSTR* out, VARIANT* bufIn, VARIANT* bufOut) = 0;

 protected:
  // The protected destructor keeps callers from deleting an object through this interface;
  // lifetime goes through Release.
  ~IBenchHost() = default;
};
// The interface ID keys the ProxyStubClsid32 entry that RegisterMarshaller writes, which ties
// IBenchHost to BenchPS.
constexpr IID IID_IBenchHost{0x1B7E2C40, 0x5A61, 0x4F0D, {0x8E, 0x21, 0x33, 0x0A, 0x9C, 0x41, 0x7D, 0x01}};
constexpr CLSID CLSID_BenchHost{0x1B7E2C40, 0x5A61, 0x4F0D, {0x8E, 0x21, 0x33, 0x0A, 0x9C, 0x41, 0x7D, 0x02}};
constexpr CLSID CLSID_BenchPS{0x1B7E2C40, 0x5A61, 0x4F0D, {0x8E, 0x21, 0x33, 0x0A, 0x9C, 0x41, 0x7D, 0x03}};

// The client side of the marshaller: each method packs its arguments in declaration order into a
// ComProxyCall and sends it, so the stub must read them back in exactly that order.
class BenchProxy final : public IBenchHost, public px::ComProxyBase {
 public:
  using ComProxyBase::ComProxyBase;
  PX_COM_PROXY_IUNKNOWN
  HRESULT STDMETHODCALLTYPE Empty() override { return px::ComProxyCall(this, 0).Invoke(); }
  HRESULT STDMETHODCALLTYPE Control(LONG code, BSTR in, BSTR* out, VARIANT* bufIn, VARIANT* bufOut) override {
    // Index 1 reaches the stub's Control branch, which is every method other than 0.
    px::ComProxyCall call(this, 1);
    call.I32(code);
    call.Bstr(in);
    // The out text travels as a pointer; with the null BSTR the benchmark passes, the header's
    // sizes count 2 bytes for it.
    call.BstrPtr(out);
    call.VariantPtr(bufIn);
    call.VariantPtr(bufOut);
    return call.Invoke();
  }
};

class BenchStub final : public px::ComStub {
 public:
  // The stub holds its own reference for its whole life, because CreateStub drops the one
  // QueryInterface gave it right after construction.
  explicit BenchStub(IBenchHost* server) : server_(server) { server_->AddRef(); }
  ~BenchStub() override { server_->Release(); }
  uint16_t MethodCount() const override { return 2; }
  // Method 0 takes no arguments and every other method five, both framed up to kComFrameCap.
  px::ComMethodShape Shape(uint16_t method) const override {
    return {static_cast<uint16_t>(method == 0 ? 0 : 5), px::kComFrameCap};
  }
  HRESULT Invoke(uint16_t method, px::ComStubArgs& args) override {
    // The empty call must carry nothing; leftover data yields kComBadStubData instead of a call.
    if (method == 0) return args.End() ? server_->Empty() : px::kComBadStubData;
    LONG code;
    BSTR in;
    BSTR* out;
    VARIANT *a, *b;
    // Arguments are read in the proxy's order; any failed read or trailing data rejects the call
    // before it reaches the server.
    if (!args.I32(&code) || !args.Bstr(&in) || !args.BstrPtr(&out) || !args.VariantPtr(&a) || !args.VariantPtr(&b) ||
        !args.End())
      return px::kComBadStubData;
    return server_->Control(code, in, out, a, b);
  }

 private:
  IBenchHost* server_;
};

class BenchPS final : public IPxProxyStubFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    *ppv = (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPxProxyStubFactory)) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // g_ps is a static object that nothing frees, so the counts are fixed numbers and not tracked.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The requested interface is ignored: this factory is registered only under IID_IBenchHost, so
  // it always builds a BenchProxy.
  HRESULT STDMETHODCALLTYPE CreateProxy(REFIID, IUnknown* outer, px::ComChannel* channel, uint16_t iface,
                                        px::ComProxyBase** proxy) override {
    *proxy = new BenchProxy(outer, channel, iface);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateStub(REFIID, IUnknown* server, px::ComStub** stub) override {
    IBenchHost* itf = nullptr;
    // QueryInterface adds a reference, which the stub's own AddRef makes safe to release below.
    if (FAILED(server->QueryInterface(IID_IBenchHost, reinterpret_cast<void**>(&itf)))) return E_NOINTERFACE;
    *stub = new BenchStub(itf);
    itf->Release();
    return S_OK;
  }
} g_ps;

// The host's Control in miniature: a text out, a 4-byte value out.
class CBenchHost : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CBenchHost, &CLSID_BenchHost>,
                   public IBenchHost {
 public:
  BEGIN_COM_MAP(CBenchHost)
  COM_INTERFACE_ENTRY(IBenchHost)
  END_COM_MAP()
  HRESULT STDMETHODCALLTYPE Empty() override { return S_OK; }
  // The text is copied into a new BSTR the caller owns (BM_ComCall_Control frees it), and 3 goes
  // into bufOut's ulVal, leaving its vt as the caller set it.
  HRESULT STDMETHODCALLTYPE Control(LONG, BSTR in, BSTR* out, VARIANT*, VARIANT* bufOut) override {
    if (out) *out = SysAllocStringLen(in, SysStringLen(in));
    if (bufOut) bufOut->ulVal = 3;
    return S_OK;
  }
};

// The text both ways: a settings-sized XML request (40 characters).
const wchar_t kText[] = L"<Settings><Sleep>15</Sleep></Settings>  ";

// Registers BenchPS in-process and maps IID_IBenchHost to it in the registry, so this process can
// build proxies and stubs for the interface.
void RegisterMarshaller() {
  DWORD cookie = 0;
  CoRegisterClassObject(CLSID_BenchPS, &g_ps, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  std::wstring key = L"Interface\\" + px::GuidToString(IID_IBenchHost) + L"\\ProxyStubClsid32";
  std::wstring value = px::GuidToString(CLSID_BenchPS);
  // The byte count includes the terminating null: a text of n wide characters is written as (n +
  // 1) * sizeof(wchar_t) bytes.
  RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

pid_t g_server = -1;
// The client's proxy to the server object, null until activation succeeds in main.
IBenchHost* g_host = nullptr;

// ---- The bare ping-pong -------------------------------------------------------------
// Request and reply sizes (header included) of the two calls as the wire
// carries them: the empty call 16 out, 20 back; Control 16 + 5 (code) +
// 86 (text in) + 2 (null text out) + 2 * 11 (VARIANTs) out, 16 + 4 (result)
// + 86 (text written) + 1 (first VARIANT unwritten) + 11 (second written)
// back.
constexpr size_t kEmptyOut = 16, kEmptyBack = 20;
// Summed, Control sends 16 + 5 + 86 + 2 + 22 = 131 bytes and gets 16 + 4 + 86 + 1 + 11 = 118 back.
constexpr size_t kControlOut = 16 + 5 + 86 + 2 + 22, kControlBack = 16 + 4 + 86 + 1 + 11;

// Index 0 is the parent's end, index 1 the echo child's.
int g_ping[2] = {-1, -1};
pid_t g_echo = -1;

// Each request opens with two 32-bit sizes, the whole request and the reply; the loop reads the
// rest and answers with that many bytes, exiting the child once the socket fails or closes.
void EchoLoop(int fd) {
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    uint32_t sizes[2];
    if (recv(fd, sizes, sizeof sizes, MSG_WAITALL) != sizeof sizes) _exit(0);
    // The remaining bytes are read only when the request is longer than its 8-byte size pair: a
    // 16-byte request reads 8 more.
    if (sizes[0] > sizeof sizes && recv(fd, buffer.data(), sizes[0] - sizeof sizes, MSG_WAITALL) < 0) _exit(0);
    if (send(fd, buffer.data(), sizes[1], MSG_NOSIGNAL) != static_cast<ssize_t>(sizes[1])) _exit(0);
  }
}

// The size pair is written into the request's first 8 bytes, so out must be at least 8.
void PingPong(benchmark::State& state, size_t out, size_t back) {
  std::vector<uint8_t> request(out), reply(back);
  uint32_t sizes[2] = {static_cast<uint32_t>(out), static_cast<uint32_t>(back)};
  std::memcpy(request.data(), sizes, sizeof sizes);
  for (auto _ : state) {
    // One send and one blocking full receive form a single round trip per iteration.
    send(g_ping[0], request.data(), out, MSG_NOSIGNAL);
    recv(g_ping[0], reply.data(), back, MSG_WAITALL);
  }
}

void BM_SocketPingPong_EmptyCallBytes(benchmark::State& state) { PingPong(state, kEmptyOut, kEmptyBack); }
BENCHMARK(BM_SocketPingPong_EmptyCallBytes)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ComCall_Empty(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_host->Empty());
}
BENCHMARK(BM_ComCall_Empty)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SocketPingPong_ControlBytes(benchmark::State& state) { PingPong(state, kControlOut, kControlBack); }
BENCHMARK(BM_SocketPingPong_ControlBytes)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ComCall_Control(benchmark::State& state) {
  // The input BSTR is built once outside the loop, so its allocation is not timed.
  CComBSTR in(kText);
  for (auto _ : state) {
    BSTR out = nullptr;
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    // Both VARIANTs get a type; the server writes only b's value.
    a.vt = VT_UI4;
    b.vt = VT_UI4;
    benchmark::DoNotOptimize(g_host->Control(3, in, &out, &a, &b));
    SysFreeString(out);
  }
}
BENCHMARK(BM_ComCall_Control)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // A root of its own, so a run never touches an installation's state.
  const auto dir = std::filesystem::temp_directory_path() / ("px_com_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Set before the forks, so both children inherit the same root.
  setenv("PX480N_ROOT", dir.c_str(), 1);

  // Both servers are forked before any thread exists.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_ping) != 0) return 1;
  // The child closes the parent's end and never returns, since EchoLoop leaves only through _exit.
  g_echo = fork();
  if (g_echo == 0) {
    close(g_ping[0]);
    EchoLoop(g_ping[1]);
  }
  close(g_ping[1]);
  // Each process opens the registry for itself.
  g_server = fork();
  if (g_server == 0) {
    RegisterMarshaller();
    IClassFactory* factory = nullptr;
    CBenchHost::GetClassObject(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    DWORD cookie = 0;
    // Exit code 2 leaves the parent's activation loop to run out its tries.
    if (FAILED(CoRegisterClassObject(CLSID_BenchHost, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
      _exit(2);
    // The server waits here for the parent's SIGTERM.
    pause();
    _exit(0);
  }
  RegisterMarshaller();
  // Activation over the socket once the server listens.
  for (int i = 0; i < 2000 && !g_host; ++i) {
    if (FAILED(CoCreateInstance(CLSID_BenchHost, nullptr, CLSCTX_LOCAL_SERVER, IID_IBenchHost,
                                reinterpret_cast<void**>(&g_host))))
      usleep(5000);
  }
  int rc = 1;
  if (g_host) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_host->Release();
    rc = 0;
  }
  // Both children are stopped and reaped before the private root is removed.
  kill(g_server, SIGTERM);
  kill(g_echo, SIGTERM);
  waitpid(g_server, nullptr, 0);
  waitpid(g_echo, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
