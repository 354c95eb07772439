// The proxy and stub of ITestArgs, as a marshaller module hands them out.
#include "comtest.h"
#include "platform/comserver.h"
#include "testargs_ps.h"

namespace {

enum Method : uint16_t { kPing, kControl, kAdd, kInfo, kMethodCount };

class TestArgsProxy final : public ITestArgs, public px::ComProxyBase {
 public:
  using ComProxyBase::ComProxyBase;
  PX_COM_PROXY_IUNKNOWN

  HRESULT STDMETHODCALLTYPE Ping() override { return px::ComProxyCall(this, kPing).Invoke(); }
  HRESULT STDMETHODCALLTYPE Control(LONG code, BSTR textIn, BSTR* textOut, VARIANT* bufIn, VARIANT* bufOut) override {
    px::ComProxyCall call(this, kControl);
    call.I32(code);
    call.Bstr(textIn);
    call.BstrPtr(textOut);
    call.VariantPtr(bufIn);
    call.VariantPtr(bufOut);
    return call.Invoke();
  }
  HRESULT STDMETHODCALLTYPE Add(LONG a, LONGLONG b, LONG* sum) override {
    px::ComProxyCall call(this, kAdd);
    call.I32(a);
    call.I64(b);
    call.I32Ptr(sum);
    return call.Invoke();
  }
  HRESULT STDMETHODCALLTYPE Info(LONG what, LONG* value) override {
    px::ComProxyCall call(this, kInfo);
    call.I32(what);
    call.I32Ptr(value);
    return call.Invoke();
  }
};

class TestArgsStub final : public px::ComStub {
 public:
  explicit TestArgsStub(ITestArgs* server) : server_(server) { server_->AddRef(); }
  ~TestArgsStub() override { server_->Release(); }
  uint16_t MethodCount() const override { return kMethodCount; }
  px::ComMethodShape Shape(uint16_t method) const override {
    // The tests send the largest frames through Control.
    static constexpr uint16_t kArguments[kMethodCount] = {0, 5, 3, 2};
    return {kArguments[method], method == kControl ? px::kComFrameCap : 64u};
  }
  HRESULT Invoke(uint16_t method, px::ComStubArgs& args) override {
    switch (method) {
      case kPing:
        return args.End() ? server_->Ping() : px::kComBadStubData;
      case kControl: {
        LONG code;
        BSTR in;
        BSTR* out;
        VARIANT *a, *b;
        if (!args.I32(&code) || !args.Bstr(&in) || !args.BstrPtr(&out) || !args.VariantPtr(&a) ||
            !args.VariantPtr(&b) || !args.End())
          return px::kComBadStubData;
        return server_->Control(code, in, out, a, b);
      }
      case kAdd: {
        LONG a;
        LONGLONG b;
        LONG* sum;
        if (!args.I32(&a) || !args.I64(&b) || !args.I32Ptr(&sum) || !args.End()) return px::kComBadStubData;
        return server_->Add(a, b, sum);
      }
      case kInfo: {
        LONG what;
        LONG* value;
        if (!args.I32(&what) || !args.I32Ptr(&value) || !args.End()) return px::kComBadStubData;
        return server_->Info(what, value);
      }
      default:
        return px::kComBadStubData;
    }
  }

 private:
  ITestArgs* server_;
};

}  // namespace

HRESULT TestArgsPSFactory::QueryInterface(REFIID iid, void** ppv) {
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPxProxyStubFactory)) {
    *ppv = static_cast<IPxProxyStubFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT TestArgsPSFactory::CreateProxy(REFIID iid, IUnknown* outer, px::ComChannel* channel, uint16_t iface,
                                       px::ComProxyBase** proxy) {
  *proxy = nullptr;
  if (!IsEqualIID(iid, IID_ITestArgs)) return E_NOINTERFACE;
  *proxy = new TestArgsProxy(outer, channel, iface);
  return S_OK;
}

HRESULT TestArgsPSFactory::CreateStub(REFIID iid, IUnknown* server, px::ComStub** stub) {
  *stub = nullptr;
  if (!IsEqualIID(iid, IID_ITestArgs)) return E_NOINTERFACE;
  ITestArgs* itf = nullptr;
  if (FAILED(server->QueryInterface(IID_ITestArgs, reinterpret_cast<void**>(&itf)))) return E_NOINTERFACE;
  *stub = new TestArgsStub(itf);
  itf->Release();
  return S_OK;
}
