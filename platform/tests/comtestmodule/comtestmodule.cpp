// A COM in-process server for the platform tests: two classes, their
// registry scripts, the usual exports.
#include <atomic>

#include "comtest.h"
#include "testargs_ps.h"
#include "platform/atlcom.h"
#include "platform/wcrt.h"

namespace {

std::atomic<LONG> g_live{0};

class CTestModule : public CAtlDllModuleT<CTestModule> {
 public:
  CTestModule() { SetTypeLib(LIBID_TestLib, L"1.0", L"PxComTestLib"); }
  HRESULT AddCommonRGSReplacements(px::Registrar* registrar) override {
    registrar->AddReplacement(L"APPID", L"{6A0C1D21-3E55-4B6E-9A10-2F41770C5131}");
    return S_OK;
  }
};
CTestModule g_module;

class CTestWidget : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CTestWidget, &CLSID_TestWidget>,
                    public IDispatchImpl<ITestWidget, &IID_ITestWidget>,
                    public IConnectionPointContainerImpl<CTestWidget> {
 public:
  CTestWidget() { ++g_live; }
  ~CTestWidget() { --g_live; }
  DECLARE_REGISTRY_RESOURCEID(201)

  BEGIN_COM_MAP(CTestWidget)
  COM_INTERFACE_ENTRY(ITestWidget)
  COM_INTERFACE_ENTRY2(IDispatch, ITestWidget)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTestWidget)
  CONNECTION_POINT_ENTRY(IID_ITestWidgetEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT STDMETHODCALLTYPE GetValue(LONG* value) override {
    if (!value) return E_POINTER;
    *value = m_value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(LONG value) override {
    m_value = value;
    // Events reach the sinks in this process only.
    if (px::ConnectionPoint* point = Point(IID_ITestWidgetEvents)) {
      for (IUnknown* sink : point->Sinks()) {
        static_cast<ITestWidgetEvents*>(sink)->Changed(value);
        sink->Release();
      }
    }
    return S_OK;
  }

 private:
  LONG m_value = 0;
};

class CTestCounter : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CTestCounter, &CLSID_TestCounter>,
                     public ITestCounter {
 public:
  CTestCounter() { ++g_live; }
  ~CTestCounter() { --g_live; }
  DECLARE_NOT_AGGREGATABLE(CTestCounter)
  DECLARE_REGISTRY_RESOURCEID(202)

  BEGIN_COM_MAP(CTestCounter)
  COM_INTERFACE_ENTRY(ITestCounter)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE Next(LONG* value) override {
    if (!value) return E_POINTER;
    *value = ++m_count;
    return S_OK;
  }

 private:
  LONG m_count = 0;
};

OBJECT_ENTRY_AUTO(CLSID_TestWidget, CTestWidget)
OBJECT_ENTRY_AUTO(CLSID_TestCounter, CTestCounter)

}  // namespace

namespace {
TestArgsPSFactory g_marshaller;

// The classes, their type library and the ITestArgs marshaller (script 203).
HRESULT Register() {
  HRESULT hr = g_module.DllRegisterServer();
  return FAILED(hr) ? hr : g_module.UpdateRegistryFromResource(203, TRUE);
}
HRESULT Unregister() {
  HRESULT hr = g_module.UpdateRegistryFromResource(203, FALSE);
  HRESULT hr2 = g_module.DllUnregisterServer();
  return FAILED(hr) ? hr : hr2;
}
}  // namespace

extern "C" PX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (IsEqualCLSID(rclsid, CLSID_TestArgsPS)) return g_marshaller.QueryInterface(riid, ppv);
  return g_module.DllGetClassObject(rclsid, riid, ppv);
}
extern "C" PX_EXPORT HRESULT DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }
extern "C" PX_EXPORT HRESULT DllRegisterServer() { return Register(); }
extern "C" PX_EXPORT HRESULT DllUnregisterServer() { return Unregister(); }
// "user" (as a whole, without case) registers for the calling user only.
extern "C" PX_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  g_module.m_bPerUserRegistration = pszCmdLine && _wcsicmp(pszCmdLine, L"user") == 0;
  HRESULT hr = bInstall ? Register() : Unregister();
  if (bInstall && FAILED(hr)) Unregister();
  g_module.m_bPerUserRegistration = false;
  return hr;
}
extern "C" PX_EXPORT LONG PxComTestLiveObjects() { return g_live.load(); }
