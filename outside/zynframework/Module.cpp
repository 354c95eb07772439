// libzynframework.so: the ZYN framework stand-in's in-process server.
// Classes VBuffer, RasterBlocks, RasterBlock Descriptor, Job and the
// framework module, and IZYNHAL's marshaller.
#include "FrameworkObjects.h"
#include "ZYNHALMarshal.h"
#include "platform/wcrt.h"

namespace zyn {
namespace {

class CZYNFrameworkDllModule : public CAtlDllModuleT<CZYNFrameworkDllModule> {};
CZYNFrameworkDllModule g_module;
ZYNHALProxyStubFactory g_marshaller;

OBJECT_ENTRY_AUTO(CLSID_VBuffer, CVBuffer)
OBJECT_ENTRY_AUTO(CLSID_RasterBlocks, CRasterBlocks)
OBJECT_ENTRY_AUTO(CLSID_RasterBlockDescriptor, CRasterBlockDescriptor)

constexpr UINT kMarshallerScript = 306;

HRESULT Register() {
  HRESULT hr = g_module.DllRegisterServer();
  return FAILED(hr) ? hr : g_module.UpdateRegistryFromResource(kMarshallerScript, TRUE);
}

HRESULT Unregister() {
  HRESULT hr = g_module.UpdateRegistryFromResource(kMarshallerScript, FALSE);
  HRESULT hr2 = g_module.DllUnregisterServer();
  return FAILED(hr) ? hr : hr2;
}

}  // namespace
}  // namespace zyn

extern "C" PX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (IsEqualCLSID(rclsid, CLSID_ZYNHALProxyStub)) return zyn::g_marshaller.QueryInterface(riid, ppv);
  return zyn::g_module.DllGetClassObject(rclsid, riid, ppv);
}
extern "C" PX_EXPORT HRESULT DllCanUnloadNow() { return zyn::g_module.DllCanUnloadNow(); }
extern "C" PX_EXPORT HRESULT DllRegisterServer() { return zyn::Register(); }
extern "C" PX_EXPORT HRESULT DllUnregisterServer() { return zyn::Unregister(); }
// "user" (as a whole, without case) registers for the calling user only.
extern "C" PX_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  zyn::g_module.m_bPerUserRegistration = pszCmdLine && _wcsicmp(pszCmdLine, L"user") == 0;
  HRESULT hr = bInstall ? zyn::Register() : zyn::Unregister();
  if (bInstall && FAILED(hr)) zyn::Unregister();
  zyn::g_module.m_bPerUserRegistration = false;
  return hr;
}
