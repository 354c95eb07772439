// IZYNHAL's proxy and stub over the platform's call marshalling: what lets
// halinproc, cfgpanel and the scanning program call a scanner host object
// in halhost.  The marshaller class (CLSID_ZYNHALProxyStub) lives in
// libzynframework.so; this library is linked there, and into the tests and
// the fuzz target of the stub's decoder.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/comserver.h"
#include "zyn/ZYNFramework.h"

namespace zyn {

// IZYNHAL's methods on the wire, in vtable order after IDispatch's.
enum ZYNHALMethod : uint16_t { kLockScanner, kUnlockScanner, kControl, kRead, kZYNHALMethodCount };

// A stub calling server (it holds a reference).
px::ComStub* NewZYNHALStub(IZYNHAL* server);

// What HKCR\Interface\{IID_IZYNHAL}\ProxyStubClsid32 names.  Each
// reference locks the module that holds it.
class ZYNHALProxyStubFactory final : public IPxProxyStubFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateProxy(REFIID iid, IUnknown* outer, px::ComChannel* channel, uint16_t iface,
                                        px::ComProxyBase** proxy) override;
  HRESULT STDMETHODCALLTYPE CreateStub(REFIID iid, IUnknown* server, px::ComStub** stub) override;

 private:
  std::atomic<ULONG> refs_{0};
};

}  // namespace zyn
