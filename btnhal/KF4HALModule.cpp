// libbtnhal.so ("btnhal.dll"): the launcher plug-in's in-process server.
// Its type library PX480nKF4HALLib (resource TYPELIB 1) describes the
// launcher contract's records and enumerations; registration writes the
// library's TypeLib keys with this module's path.
#include "common/StackIdentifiers.h"
#include "platform/atlcom.h"
#include "platform/wcrt.h"

namespace {

class CKF4HALModule : public CAtlDllModuleT<CKF4HALModule> {
 public:
  CKF4HALModule() { SetTypeLib(pxids::kButtonPluginTypeLib, L"1.0", L"PX480nKF4HAL 1.0 Type Library"); }
};
CKF4HALModule g_module;

}  // namespace

extern "C" PX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_module.DllGetClassObject(rclsid, riid, ppv);
}
extern "C" PX_EXPORT HRESULT DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }
extern "C" PX_EXPORT HRESULT DllRegisterServer() { return g_module.DllRegisterServer(); }
extern "C" PX_EXPORT HRESULT DllUnregisterServer() { return g_module.DllUnregisterServer(); }
// "user" (as a whole, without case) registers for the calling user only.
extern "C" PX_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  g_module.m_bPerUserRegistration = pszCmdLine && _wcsicmp(pszCmdLine, L"user") == 0;
  HRESULT hr = bInstall ? g_module.DllRegisterServer() : g_module.DllUnregisterServer();
  if (bInstall && FAILED(hr)) g_module.DllUnregisterServer();
  g_module.m_bPerUserRegistration = false;
  return hr;
}
