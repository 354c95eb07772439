/*
 * Registers and unregisters one host copy. Register first checks that the device class subkey
 * named by the copy's file name exists. RegisterAppId then removes any old service entry and runs
 * the AppID script; in service mode it also writes LocalService and the launch and access
 * permissions, and creates the service. RegisterServer then runs the class script, and SetCLSID
 * publishes the copy's class, its file values and its path in the class key. UnregServer undoes
 * this in reverse, with the class script first and then the service and AppID values. Every script
 * run gets the same replacement table built from the start-up identity.
 */
#include "HALHostRegistration.h"

#include <cstdint>
#include <cstdio>

#include "common/CFuncTrace.h"
#include "common/StackIdentifiers.h"
#include "platform/clock.h"
#include "platform/comserver.h"
#include "platform/eventlog.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

namespace {

// Bound on the wait for a deleted service to reach SERVICE_STOPPED in RemoveService; with its 20
// ms pause that is at most about 1500 polls.
constexpr DWORD kStopWaitMs = 30000;

// The values the host publishes in its class key, in the order written.
struct ClassKeyValue {
  const wchar_t* name;
  const wchar_t* text;
};
// SetCLSIDSteps writes these as REG_SZ values of the class key, in this order, after the copy's
// class ids.
constexpr ClassKeyValue kFileValues[] = {
    {L"CONFIG_UI", L"cfgpanel.dll"},       {L"WIA_DRIVER", L"PX480nWIAT.DLL"},
    {L"WIA_UI", L"PX480nWUI.DLL"},         {L"FIRMWARE_UPDATER", L"ZYNFWUpd.exe"},
    {L"COLOR_QA", L"ColorQA.xml"},
};

// "{%08X-...}" with upper-case digits, as the class key carries it.
std::wstring UpperGuid(const GUID& g) {
  // A braced GUID is 32 hex digits, 4 dashes and 2 braces, 38 characters; with the terminator it
  // fits in 40.
  wchar_t text[40];
  std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

LSTATUS SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The size passed counts the terminating null, so a 5-character value is written as 12 bytes.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// A pointer as the traces print it ("0x%08X").
unsigned PointerWord(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

std::wstring Hex(HRESULT hr) {
  wchar_t text[16];
  // Eight hex digits, the 0x prefix and the terminator fit in 16.
  std::swprintf(text, 16, L"0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A program's path as its LocalServer32 command line names it: in double
// quotes, as the registrar on Windows writes an EXE's %MODULE%, so that a
// path with blanks ("Program Files") stays one word.
std::wstring QuotedModulePath(const std::wstring& path) { return L"\"" + path + L"\""; }

}  // namespace

void HostMessage(const std::wstring& serviceName, const std::wstring& text) {
  // The line goes to both places in every mode, so a command-line registration shows it on the
  // console and a service run leaves it in the event log.
  std::fprintf(stderr, "%s: %s\n", px::WideToUtf8(serviceName).c_str(), px::WideToUtf8(text).c_str());
  px::WriteEventLog(serviceName, EVENTLOG_INFORMATION_TYPE, 0, {text});
}

HRESULT WriteClassKeyString(const std::wstring& classKeyPath, const wchar_t* valueName, const std::wstring& value) {
  if (classKeyPath.empty()) return E_FAIL;
  HKEY key = nullptr;
  // The key is opened with KEY_SET_VALUE only and never created: a class subkey that does not
  // exist yields E_FAIL, as does an empty path.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKeyPath.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return E_FAIL;
  const LSTATUS status = SetString(key, valueName, value);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? S_OK : E_FAIL;
}

bool HALHostRegistration::HasClassKey() const {
  // Tests existence only: the key is opened for reading and closed at once. An empty path counts
  // as absent; StartUpIdentity leaves it empty when the file name has no four-character index.
  if (m_id.classKeyPath.empty()) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_id.classKeyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::vector<std::pair<std::wstring, std::wstring>> HALHostRegistration::Replacements() const {
  // The names the registry scripts substitute. MODULE is the quoted program path, for command
  // lines; MODULE_RAW is the same path bare, for values that name the file itself. The other texts
  // come straight from the start-up identity.
  return {{L"APPID", m_id.appIdText},         {L"HAL_NAME", m_id.baseName},
          {L"SHORT_NAME", m_id.shortName},    {L"INSTANCE_NUMBER", m_id.instanceText},
          {L"HAL_CLSID", m_id.classIdText},   {L"TLB_ID", m_id.typeLibText},
          {L"MODULE", QuotedModulePath(m_id.modulePath)},
          {L"MODULE_RAW", m_id.modulePath},   {L"ZYN_HAL_CATEGORY_ID", m_id.categoryText}};
}

HRESULT HALHostRegistration::RemoveService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    HostMessage(m_id.baseName, L"Could not open Service Manager");
    return E_FAIL;
  }
  SC_HANDLE service = OpenServiceW(manager, m_id.baseName.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) {
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    // No service of this name is the usual case for a first registration or a RegServer copy, so
    // it counts as success.
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return S_OK;
    HostMessage(m_id.baseName, L"Could not open service");
    return E_FAIL;
  }
  SERVICE_STATUS status{};
  // A stop that fails because the service is not running, or cannot take the control, is expected
  // and stays silent. Other failures are reported but do not stop the removal.
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
      HostMessage(m_id.baseName, L"Could not stop service");
  }
  // The entry goes once the service has stopped; wait for that so a new
  // entry of the same name can follow at once.
  const bool deleted = DeleteService(service) != FALSE;
  // Polls every 20 ms until the service reports SERVICE_STOPPED, the status query fails or
  // kStopWaitMs passes. A timeout still returns S_OK, because the delete itself succeeded.
  if (deleted) {
    const ULONGLONG until = GetTickCount64() + kStopWaitMs;
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           GetTickCount64() < until)
      Sleep(20);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!deleted) {
    HostMessage(m_id.baseName, L"Could not delete service");
    return E_FAIL;
  }
  return S_OK;
}

bool HALHostRegistration::Install() {
  bool installed = false;
  CFuncTraceHolder trace(m_log.CreateFuncTrace(L"CZYNHALServiceModuleT::Install"));
  // The trace holds the address of installed, so the result must be stored there before the
  // function returns.
  if (trace) trace->SetReturnBool(&installed);
  installed = InstallSteps();
  return installed;
}

bool HALHostRegistration::InstallSteps() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    HostMessage(m_id.baseName, L"Could not open Service Manager");
    return false;
  }
  SC_HANDLE existing = OpenServiceW(manager, m_id.baseName.c_str(), SERVICE_QUERY_CONFIG);
  // An existing entry of this name is left unchanged, with whatever binary path it already has,
  // and is reported as installed.
  if (existing) {
    CloseServiceHandle(existing);
    CloseServiceHandle(manager);
    return true;
  }
  wchar_t path[260];
  const DWORD n = GetModuleFileNameW(nullptr, path, 260);
  SC_HANDLE service = nullptr;
  // GetModuleFileNameW returns the full buffer size, 260, when it truncates. Requiring n below 259
  // refuses a truncated or barely fitting path, and then no service is created.
  if (n > 0 && n < 259) {
    // The path is quoted so that a path with blanks stays one word on the service command line.
    const std::wstring binary = L"\"" + std::wstring(path, n) + L"\"";
    // The dependency list ends with an empty name.
    static const wchar_t kDependencies[] = L"RPCSS\0";
    // The service runs in its own process, starts automatically, and uses the copy's base name as
    // both service name and display name.
    service = CreateServiceW(manager, m_id.baseName.c_str(), m_id.baseName.c_str(), SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                             nullptr, nullptr, kDependencies, nullptr, nullptr);
  }
  CloseServiceHandle(manager);
  if (!service) {
    HostMessage(m_id.baseName, L"Could not start service");
    return false;
  }
  CloseServiceHandle(service);
  return true;
}

HRESULT HALHostRegistration::RegisterAppId(bool bService) {
  HRESULT rc = E_FAIL;
  CFuncTraceHolder trace(m_log.CreateFuncTrace(L"CZYNHALServiceModuleT::RegisterAppId"));
  if (trace) {
    trace->SetReturnHResult(&rc, L"bool bService = %d", bService ? 1 : 0);
    trace->AddOutputParams({{L"rc = 0x%08X", &rc, CFuncTrace::KindDword32}});
  }
  rc = RegisterAppIdSteps(bService);
  return rc;
}

HRESULT HALHostRegistration::RegisterAppIdSteps(bool bService) {
  // The old service entry goes first, so a copy that changes mode or program path does not keep a
  // stale entry. A failure to remove it stops the registration before any registry change.
  HRESULT hr = RemoveService();
  if (FAILED(hr)) return hr;
  hr = m_module.UpdateRegistryFromResource(kAppIdScript, TRUE, Replacements());
  if (FAILED(hr)) return hr;
  HKEY key = nullptr;
  const std::wstring path = L"AppID\\" + m_id.appIdText;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return E_FAIL;
  // LocalService is removed in both modes, so after a RegServer registration COM launches the
  // program as a local server rather than as the service.
  RegDeleteValueW(key, L"LocalService");
  if (!bService) {
    RegCloseKey(key);
    return S_OK;
  }
  LSTATUS status = SetString(key, L"LocalService", m_id.baseName);
  // Launch and access rights: this user and the scanner group, the rule
  // the COM servers enforce; never a grant to everyone.  A descriptor that
  // cannot be built fails the registration.
  const std::vector<uint8_t> permission = px::OwnerAndScannerGroupPermission();
  // 1338 turns a missing descriptor into an error the caller sees, and keeps both permission
  // values from being written below.
  if (status == ERROR_SUCCESS && permission.empty()) status = 1338L;  // ERROR_INVALID_SECURITY_DESCR
  // Each old value is deleted first; after the first failure the remaining values are only
  // deleted, not written.
  for (const wchar_t* name : {L"LaunchPermission", L"AccessPermission"}) {
    RegDeleteValueW(key, name);
    if (status == ERROR_SUCCESS)
      status = RegSetValueExW(key, name, 0, REG_BINARY, permission.data(), static_cast<DWORD>(permission.size()));
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  // The service entry is created last, once the AppID names it.
  return Install() ? S_OK : E_FAIL;
}

HRESULT HALHostRegistration::UnregisterAppId() {
  if (FAILED(RemoveService())) return E_FAIL;
  HKEY key = nullptr;
  const std::wstring path = L"AppID\\" + m_id.appIdText;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"LocalService");
    RegDeleteValueW(key, L"LaunchPermission");
    RegDeleteValueW(key, L"AccessPermission");
    RegCloseKey(key);
  }
  return m_module.UpdateRegistryFromResource(kAppIdScript, FALSE, Replacements());
}

HRESULT HALHostRegistration::RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID) {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(m_log.CreateFuncTrace(L"CZYNHALServiceModuleT::RegisterServer"));
  if (trace) {
    trace->SetReturnHResult(&hr, L"BOOL bRegTypeLib = %d, const CLSID* pCLSID = 0x%08X", bRegTypeLib,
                            PointerWord(pCLSID));
    trace->AddOutputParams({{L"hr = 0x%08X", &hr, CFuncTrace::KindDword32}});
  }
  // bRegTypeLib is only traced: the host never registers the type library.
  hr = RegisterServerSteps(pCLSID);
  return hr;
}

HRESULT HALHostRegistration::RegisterServerSteps(const CLSID* pCLSID) {
  // Every entry of the object map would write the same keys (the copy's
  // own class); one run of the script is the same registry.
  if (pCLSID && !IsEqualCLSID(*pCLSID, m_id.hostClass)) return S_OK;
  const HRESULT hr = m_module.UpdateRegistryFromResource(kClassScript, TRUE, Replacements());
  if (FAILED(hr)) return hr;
  // The class key values are written only after the class script has succeeded.
  return SetCLSID();
}

HRESULT HALHostRegistration::UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(m_log.CreateFuncTrace(L"CZYNHALServiceModuleT::UnregisterServer"));
  if (trace)
    trace->SetReturnHResult(&hr, L"BOOL bUnRegTypeLib = %d, const CLSID* pCLSID = 0x%08X", bUnRegTypeLib,
                            PointerWord(pCLSID));
  // A null class stands for the whole map, so the script runs once; another class id does nothing
  // and keeps S_OK.
  if (!pCLSID || IsEqualCLSID(*pCLSID, m_id.hostClass))
    hr = m_module.UpdateRegistryFromResource(kClassScript, FALSE, Replacements());
  return hr;
}

HRESULT HALHostRegistration::SetCLSID() {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(m_log.CreateFuncTrace(L"CZYNHALScannerServiceModule::SetCLSID"));
  if (trace) {
    trace->SetReturnHResult(&hr, L"void");
    trace->AddOutputParams({{L"hr = 0x%08X", &hr, CFuncTrace::KindDword32}});
  }
  hr = SetCLSIDSteps();
  return hr;
}

HRESULT HALHostRegistration::SetCLSIDSteps() {
  // The key is opened, never created, so a copy whose class subkey is gone fails with E_FAIL.
  if (!HasClassKey()) return E_FAIL;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_id.classKeyPath.c_str(), 0,
                    KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return E_FAIL;
  // HAL_CLSID is written in upper case by UpperGuid, while INPROC_CLSID uses the library's GUID
  // text. The individual write results are not checked, so S_OK only means the key opened.
  SetString(key, L"HAL_CLSID", UpperGuid(m_id.hostClass));
  SetString(key, L"INPROC_CLSID", px::GuidToString(pxids::kInProcClass));
  for (const auto& v : kFileValues) SetString(key, v.name, v.text);
  const DWORD zero = 0;
  RegSetValueExW(key, L"STI_ESC", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  SetString(key, L"IMAGE_PROCESSING", L"OEM1");
  // Where this copy lives, so that the removal of stale copies keeps it.
  SetString(key, L"HAL_PATH", m_id.modulePath);
  RegCloseKey(key);
  return S_OK;
}

HRESULT HALHostRegistration::Register(bool bService) {
  // A missing class key is reported with its reason: no index in the file name gives an empty
  // path; otherwise the named subkey is absent.
  if (!HasClassKey()) {
    HostMessage(m_id.baseName, m_id.classKeyPath.empty()
                                   ? L"Not registered: the file name names no device class key (JW_PX480n_<NNNN>_<D>)"
                                   : L"Not registered: the device class key does not exist: " + m_id.classKeyPath);
    return E_FAIL;
  }
  HRESULT hr = RegisterAppId(bService);
  // RegisterServer runs only after the AppID registration succeeds. Its null class makes the class
  // script run and the class key fill; TRUE for the type library is only traced.
  if (SUCCEEDED(hr)) hr = RegisterServer(TRUE, nullptr);
  if (FAILED(hr)) HostMessage(m_id.baseName, L"Registration failed: " + Hex(hr));
  return hr;
}

HRESULT HALHostRegistration::UnregServer() {
  // Reverses Register: the class script is undone first, and the service and AppID values are
  // removed only when that succeeds.
  HRESULT hr = UnregisterServer(TRUE, nullptr);
  if (SUCCEEDED(hr)) hr = UnregisterAppId();
  if (FAILED(hr)) HostMessage(m_id.baseName, L"Unregistration failed: " + Hex(hr));
  return hr;
}
