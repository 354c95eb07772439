// IZYNHAL's proxy and stub.
#include "ZYNHALMarshal.h"

#include "platform/atlcom.h"

namespace zyn {
namespace {

// Identity and reference counting belong to the outer object. Each method packs its arguments in
// exactly the order the stub's matching case unpacks them.
class ZYNHALProxy final : public IDispatchImpl<IZYNHAL, &IID_IZYNHAL>, public px::ComProxyBase {
 public:
  using ComProxyBase::ComProxyBase;

  // IUnknown is the remote object's identity; the interface itself answers
  // for IZYNHAL and IDispatch (its base), nothing else.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is answered by the outer object, so identity comparisons see one object.
    if (IsEqualIID(iid, IID_IUnknown)) return outer()->QueryInterface(iid, ppv);
    if (IsEqualIID(iid, IID_IZYNHAL) || IsEqualIID(iid, IID_IDispatch)) {
      // AddRef goes to the outer object, so a held IZYNHAL pointer keeps the whole proxy alive.
      AddRef();
      *ppv = static_cast<IZYNHAL*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer()->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer()->Release(); }
  IUnknown* Interface() override { return static_cast<IZYNHAL*>(this); }

  // No type information travels: IDispatchImpl's dispatch half answers
  // E_NOTIMPL.

  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    px::ComProxyCall call(this, kLockScanner);
    call.I32(lPID);
    call.I32Ptr(lpStatus);
    // The timeout travels as a signed 32-bit value and the stub casts it back. For example,
    // 0xFFFFFFFF goes as -1 and returns as 0xFFFFFFFF.
    call.I32(static_cast<int32_t>(dwTimeout));
    return call.Invoke();
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    px::ComProxyCall call(this, kUnlockScanner);
    call.I32Ptr(lpStatus);
    return call.Invoke();
  }
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    px::ComProxyCall call(this, kControl);
    call.I32(lCC);
    call.Bstr(strXMLIn);
    call.BstrPtr(strXMLOut);
    call.VariantPtr(pvBufIn);
    call.VariantPtr(pvBufOut);
    return call.Invoke();
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    px::ComProxyCall call(this, kRead);
    call.Bstr(strMMRasterName);
    call.Bstr(strMMMetaData);
    call.I32(lSessionBoundary);
    return call.Invoke();
  }
};

class ZYNHALStub final : public px::ComStub {
 public:
  // The stub holds its own reference to the server for its whole life.
  explicit ZYNHALStub(IZYNHAL* server) : server_(server) { server_->AddRef(); }
  ~ZYNHALStub() override { server_->Release(); }
  uint16_t MethodCount() const override { return kZYNHALMethodCount; }
  px::ComMethodShape Shape(uint16_t method) const override { return ZYNHALMethodShape(method); }

  // Every argument is taken and checked before the server is called.
  HRESULT Invoke(uint16_t method, px::ComStubArgs& args) override {
    switch (method) {
      case kLockScanner: {
        LONG pid, timeout;
        LONG* status;
        // End fails if unread data remains. Any mismatch in argument count, type or order returns
        // kComBadStubData without reaching the server.
        if (!args.I32(&pid) || !args.I32Ptr(&status) || !args.I32(&timeout) || !args.End())
          return px::kComBadStubData;
        return server_->LockScanner(pid, status, static_cast<DWORD>(timeout));
      }
      case kUnlockScanner: {
        LONG* status;
        if (!args.I32Ptr(&status) || !args.End()) return px::kComBadStubData;
        return server_->UnlockScanner(status);
      }
      case kControl: {
        LONG code;
        BSTR in;
        BSTR* out;
        VARIANT *bufIn, *bufOut;
        if (!args.I32(&code) || !args.Bstr(&in) || !args.BstrPtr(&out) || !args.VariantPtr(&bufIn) ||
            !args.VariantPtr(&bufOut) || !args.End())
          return px::kComBadStubData;
        return server_->Control(code, in, out, bufIn, bufOut);
      }
      case kRead: {
        BSTR raster, meta;
        LONG boundary;
        if (!args.Bstr(&raster) || !args.Bstr(&meta) || !args.I32(&boundary) || !args.End())
          return px::kComBadStubData;
        return server_->Read(raster, meta, boundary);
      }
      // Method numbers outside the four known ones are refused the same way as bad arguments.
      default:
        return px::kComBadStubData;
    }
  }

 private:
  IZYNHAL* server_;
};

}  // namespace

px::ComStub* NewZYNHALStub(IZYNHAL* server) { return new ZYNHALStub(server); }

HRESULT ZYNHALProxyStubFactory::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPxProxyStubFactory)) {
    *ppv = static_cast<IPxProxyStubFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ZYNHALProxyStubFactory::AddRef() {
  // Each reference is paired with a ModuleLock, and each Release with a ModuleUnlock. The factory
  // is a static object in Module.cpp, so Release never deletes it.
  px::detail::ModuleLock();
  return ++refs_;
}

ULONG ZYNHALProxyStubFactory::Release() {
  px::detail::ModuleUnlock();
  return --refs_;
}

HRESULT ZYNHALProxyStubFactory::CreateProxy(REFIID iid, IUnknown* outer, px::ComChannel* channel, uint16_t iface,
                                            px::ComProxyBase** proxy) {
  if (!proxy) return E_POINTER;
  *proxy = nullptr;
  if (!IsEqualIID(iid, IID_IZYNHAL)) return E_NOINTERFACE;
  *proxy = new ZYNHALProxy(outer, channel, iface);
  return S_OK;
}

HRESULT ZYNHALProxyStubFactory::CreateStub(REFIID iid, IUnknown* server, px::ComStub** stub) {
  if (!stub) return E_POINTER;
  *stub = nullptr;
  if (!IsEqualIID(iid, IID_IZYNHAL) || !server) return E_NOINTERFACE;
  IZYNHAL* itf = nullptr;
  if (FAILED(server->QueryInterface(IID_IZYNHAL, reinterpret_cast<void**>(&itf)))) return E_NOINTERFACE;
  *stub = NewZYNHALStub(itf);
  // The stub took its own reference in its constructor, so the one from QueryInterface is given
  // back here.
  itf->Release();
  return S_OK;
}

}  // namespace zyn
