// libhalinproc.so ("halinproc.dll"): the module of the in-process scanner
// object.  Its exports are the in-process server's five; the class is
// registered from registry scripts 101 (AppID) and 104 (class), with the
// type library's keys and the keys of its dual interface's proxy.
#include "ZYNHALPX480nInProc.h"
#include "common/Diagnostics.h"
#include "common/StackIdentifiers.h"
#include "common/Utilities.h"
#include "platform/guid.h"
#include "platform/module.h"

namespace {

// Register runs the AppID script, then the server's own registration, then the proxy script.
constexpr UINT kAppIdScript = 101;
constexpr UINT kClassScript = 104;
constexpr UINT kProxyScript = 105;
constexpr wchar_t kInProcName[] = L"halinproc";
constexpr wchar_t kShortName[] = L"PX480n";

class CZYNHALPX480nInProcModule : public CAtlDllModuleT<CZYNHALPX480nInProcModule> {
 public:
  CZYNHALPX480nInProcModule() { SetTypeLib(pxids::kInProcTypeLib, L"1.0", L"ZYNHALPX480nInProcLib"); }
  // Adds the APPID replacement to every script this module runs.
  HRESULT AddCommonRGSReplacements(px::Registrar* registrar) override {
    registrar->AddReplacement(L"APPID", px::GuidToString(pxids::kInProcAppId));
    return S_OK;
  }

  // Stops at the first failure, so keys written by earlier steps remain.
  HRESULT Register() {
    HRESULT hr = UpdateRegistryFromResource(kAppIdScript, TRUE, {{L"PD_INPROC_NAME", kInProcName}});
    if (FAILED(hr)) return hr;
    hr = RegisterServer(/*bRegTypeLib=*/TRUE);
    if (FAILED(hr)) return hr;
    return UpdateRegistryFromResource(kProxyScript, TRUE, ProxyReplacements());
  }
  // All three steps run even after a failure. The result is the first failure in order: server,
  // then AppID, then proxy.
  HRESULT Unregister() {
    HRESULT result = UnregisterServer(/*bUnRegTypeLib=*/TRUE);
    HRESULT hr = UpdateRegistryFromResource(kAppIdScript, FALSE, {{L"PD_INPROC_NAME", kInProcName}});
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    hr = UpdateRegistryFromResource(kProxyScript, FALSE, ProxyReplacements());
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    return result;
  }

 private:
  static std::vector<std::pair<std::wstring, std::wstring>> ProxyReplacements() {
    return {{L"PROXY_IID", px::GuidToString(pxids::kInProcInterface)}};
  }
};

CZYNHALPX480nInProcModule g_module;

OBJECT_ENTRY_AUTO(pxids::kInProcClass, CZYNHALPX480nInProc)

// This module's own file: a copy under another name registers itself, not
// the program that registers it.
std::wstring ModulePath() {
  wchar_t path[4096];
  // Empty on failure or truncation, which leaves MODULE empty in the class script.
  const DWORD n = GetModuleFileNameW(px::ThisModule(), path, 4096);
  return n > 0 && n < 4096 ? std::wstring(path, n) : std::wstring();
}

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Only process attach does any work: it records the instance and sets up the common files path.
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  SetModuleInstance(instance);
  SetupCommonFilesPath(kCommonFilesPathMarker);
  return TRUE;
}

}  // namespace

PX_DLLMAIN(DllMain)

CZYNHALPX480nInProc::CZYNHALPX480nInProc() {
  m_strShortName = kShortName;
  // Index i here becomes the ID of the i-th HALGUID in the code 0 answer.
  for (int i = 0; i < 10; ++i) m_strHALClasses[i] = px::GuidToString(pxids::kHostClasses[i]);
  m_strModuleName = L"halinproc.dll";
  m_strPanelName = L"cfgpanel.dll";
}

HRESULT WINAPI CZYNHALPX480nInProc::UpdateRegistry(BOOL bRegister) {
  return g_module.UpdateRegistryFromResource(kClassScript, bRegister,
                                             {{L"SHORT_NAME", kShortName},
                                              {L"HAL_CLSID", px::GuidToString(pxids::kInProcClass)},
                                              {L"TLB_ID", px::GuidToString(pxids::kInProcTypeLib)},
                                              {L"MODULE", ModulePath()},
                                              {L"ZYN_MODULE_CATEGORY_ID", kZynModuleCategoryText}});
}

extern "C" PX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  // Diagnostics start on each class-object request and stop when DllCanUnloadNow finds no locks.
  StartDiagnostics(L"Tolvane", L"halinprocHAL");
  return g_module.DllGetClassObject(rclsid, riid, ppv);
}

extern "C" PX_EXPORT HRESULT DllCanUnloadNow() {
  // S_FALSE keeps the module loaded while any lock remains, and diagnostics keep running.
  if (g_module.GetLockCount() != 0) return S_FALSE;
  StopDiagnostics();
  return S_OK;
}

extern "C" PX_EXPORT HRESULT DllRegisterServer() { return g_module.Register(); }

extern "C" PX_EXPORT HRESULT DllUnregisterServer() { return g_module.Unregister(); }

extern "C" PX_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  return g_module.Install(bInstall, pszCmdLine);
}
