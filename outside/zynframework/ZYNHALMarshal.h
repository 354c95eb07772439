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

// What each method takes.  Control's request is the largest a client
// sends: a settings document (tens of kilobytes as UTF-16) and the small
// buffers of the codes that carry bytes; 4 MiB leaves room fifty times
// over.  Read carries two buffer names, the lock calls integers.
inline constexpr uint32_t kZYNHALMaxControlRequest = 4u * 1024 * 1024;
inline constexpr uint32_t kZYNHALMaxReadRequest = 64u * 1024;
inline constexpr uint32_t kZYNHALMaxLockRequest = 64;
inline px::ComMethodShape ZYNHALMethodShape(uint16_t method) {
  switch (method) {
    case kLockScanner: return {3, kZYNHALMaxLockRequest};
    case kUnlockScanner: return {1, kZYNHALMaxLockRequest};
    case kControl: return {5, kZYNHALMaxControlRequest};
    case kRead: return {3, kZYNHALMaxReadRequest};
    default: return {0, 0};
  }
}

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
