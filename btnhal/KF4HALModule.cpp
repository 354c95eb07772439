// libbtnhal.so ("btnhal.dll"): the launcher plug-in's in-process server.
// It serves the class Scanner_PX480n (apartment-threaded, aggregatable),
// registered from registry scripts 101 (AppID) and 102 (class, with its
// ProgIDs and the launcher's component category of hardware plug-ins), and
// its type library PX480nKF4HALLib (resource TYPELIB 1), which describes the
// launcher contract's records and enumerations.  The launcher finds the
// plug-in through the category, never by file name.
#include "PX480nScanner.h"
#include "common/StackIdentifiers.h"
#include "platform/atlcom.h"
#include "platform/guid.h"

namespace {

constexpr UINT kAppIdScript = 101;
constexpr UINT kClassScript = 102;
constexpr wchar_t kModuleName[] = L"btnhal";
// The registry short name (the launcher's own short name is "PX 480n").
constexpr wchar_t kRegistryShortName[] = L"PX480n";

class CKF4HALModule : public CAtlDllModuleT<CKF4HALModule> {
 public:
  CKF4HALModule() { SetTypeLib(pxids::kButtonPluginTypeLib, L"1.0", L"PX480nKF4HAL 1.0 Type Library"); }
  HRESULT AddCommonRGSReplacements(px::Registrar* registrar) override {
    registrar->AddReplacement(L"APPID", px::GuidToString(pxids::kButtonPluginAppId));
    return S_OK;
  }

  HRESULT Register() {
    HRESULT hr = UpdateRegistryFromResource(kAppIdScript, TRUE, {{L"PD_KF4HAL_NAME", kModuleName}});
    if (FAILED(hr)) return hr;
    return RegisterServer(/*bRegTypeLib=*/TRUE);
  }
  HRESULT Unregister() {
    HRESULT result = UnregisterServer(/*bUnRegTypeLib=*/TRUE);
    HRESULT hr = UpdateRegistryFromResource(kAppIdScript, FALSE, {{L"PD_KF4HAL_NAME", kModuleName}});
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    return result;
  }
};

CKF4HALModule g_module;

OBJECT_ENTRY_AUTO(pxids::kButtonPluginClass, CPX480n_Scanner)

}  // namespace

// MODULE is this module's own file, whatever its name: a copy under another
// name registers itself.
HRESULT WINAPI CPX480n_Scanner::UpdateRegistry(BOOL bRegister) {
  return g_module.UpdateRegistryFromResource(kClassScript, bRegister,
                                             {{L"PD_KF4HAL_NAME", kModuleName},
                                              {L"SHORT_NAME", kRegistryShortName},
                                              {L"KF4HAL_CLSID", px::GuidToString(pxids::kButtonPluginClass)},
                                              {L"TLB_ID", px::GuidToString(pxids::kButtonPluginTypeLib)},
                                              {L"KF4_MODULE_CATEGORY_ID",
                                               px::GuidToString(pxids::kLauncherHardwareCategory)}});
}

extern "C" PX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_module.DllGetClassObject(rclsid, riid, ppv);
}
extern "C" PX_EXPORT HRESULT DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }
extern "C" PX_EXPORT HRESULT DllRegisterServer() { return g_module.Register(); }
extern "C" PX_EXPORT HRESULT DllUnregisterServer() { return g_module.Unregister(); }
extern "C" PX_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  return g_module.Install(bInstall, pszCmdLine);
}
