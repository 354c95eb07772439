// The marshaller of ITestArgs: one static object per module.
#pragma once

#include <atomic>

#include "platform/atlcom.h"
#include "platform/comserver.h"

class TestArgsPSFactory final : public IPxProxyStubFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  // Each reference locks the module, so a module with live proxies stays.
  ULONG STDMETHODCALLTYPE AddRef() override {
    px::detail::ModuleLock();
    return ++refs_;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    px::detail::ModuleUnlock();
    return --refs_;
  }
  HRESULT STDMETHODCALLTYPE CreateProxy(REFIID iid, IUnknown* outer, px::ComChannel* channel, uint16_t iface,
                                        px::ComProxyBase** proxy) override;
  HRESULT STDMETHODCALLTYPE CreateStub(REFIID iid, IUnknown* server, px::ComStub** stub) override;

 private:
  std::atomic<ULONG> refs_{0};
};
