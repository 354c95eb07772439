// The launcher plug-in's device discovery: which installed instance of the
// model this object stands for, where its data source lies, the list of
// installed friendly names and the profile files seeded for numbered
// instances.  The 500 ms waits between retries run on the platform clock.
#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "CKF4ZYNHAL.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/setupapi.h"
#include "platform/shellfolders.h"
#include "platform/winreg.h"
#include "zyn/ZYNFramework.h"

namespace {

// The device's driver property is appended to this root to form the class key that holds
// FriendlyName and the three data-source values.
constexpr wchar_t kClassRoot[] = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";
// Six tries 500 ms apart cap a retry loop at roughly three seconds for each device.
constexpr int kTries = 6;
constexpr DWORD kRetryMs = 500;

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// Case-insensitive comparison by lowering both copies; used to match the current friendly name in
// multi-scanner mode.
bool SameText(const std::wstring& a, const std::wstring& b) { return Lower(a) == Lower(b); }

// A string property of a device (the first string of a list); empty when missing.
std::wstring DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
  // The call is given 260 bytes, 130 wide characters, so index 130 stays free and is forced to a
  // terminator even when the property fills the space without one.
  wchar_t buffer[131] = {};
  if (!SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, reinterpret_cast<PBYTE>(buffer),
                                         260, nullptr))
    return {};
  buffer[130] = L'\0';
  return buffer;
}

// A string value of an open key, at most 260 characters; false when missing.
bool ReadString(HKEY key, const wchar_t* name, std::wstring* out) {
  // As in DeviceProperty, the size passed leaves the last slot for a terminator; a value of any
  // type other than REG_SZ or REG_EXPAND_SZ counts as missing and leaves *out as it was.
  wchar_t buffer[261] = {};
  DWORD type = 0;
  DWORD bytes = 260 * sizeof(wchar_t);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  buffer[260] = L'\0';
  *out = buffer;
  return true;
}

// The profile file of a friendly name; empty when the folder is unknown or
// the name would leave the profile folder.
std::wstring ProfilePath(const std::wstring& friendlyName) {
  // Any slash, backslash or ".." is refused, so the name can only produce a file directly inside
  // the Profiles folder.
  if (friendlyName.empty() || friendlyName.find_first_of(L"\\/") != std::wstring::npos ||
      friendlyName.find(L"..") != std::wstring::npos)
    return {};
  wchar_t folder[MAX_PATH] = {};
  // Where the 32-bit original saw "Program Files".
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, folder))) return {};
  return std::wstring(folder) + L"\\Tolvane\\Keyflow 4.0\\Profiles\\" + friendlyName + L".kf";
}

}  // namespace

std::wstring DevicePathFromSymbolicName(const std::wstring& symbolicName) {
  size_t at = symbolicName.find(L"\\USB");
  if (at == std::wstring::npos) at = symbolicName.find(L"\\usb");
  if (at == std::wstring::npos) return {};
  std::wstring path = L"\\\\?" + Lower(symbolicName.substr(at));
  const std::wstring usb = L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  const std::wstring image = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  for (size_t p = path.find(usb); p != std::wstring::npos; p = path.find(usb, p + image.size()))
    path.replace(p, usb.size(), image);
  return path;
}

bool CKF4ZYNHAL::ReadDeviceClassKey(const std::wstring& keyPath, std::wstring* friendlyName, std::wstring* dsPath,
                                    std::wstring* inprocClsid, std::wstring* halClsid, bool friendlyOnly) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool ok = true;
  // In friendly-only mode the three data-source outputs are not touched, so callers may pass null
  // for them.
  if (friendlyOnly) {
    ok = ReadString(key, L"FriendlyName", friendlyName);
  } else {
    // Each value is read even when one before it is missing: the caller
    // keeps what was read after its last try.
    const bool ds = ReadString(key, L"TWAIN_DS_PATH", dsPath);
    const bool inproc = ReadString(key, L"INPROC_CLSID", inprocClsid);
    const bool hal = ReadString(key, L"HAL_CLSID", halClsid);
    ok = ds && inproc && hal;
  }
  RegCloseKey(key);
  return ok;
}

// A case-insensitive substring test against the two configured IDs; an empty ID never matches. The
// primary ID is checked first and never touches *byAlternative, which is only ever set to true.
bool CKF4ZYNHAL::MatchesModel(const std::wstring& hardwareId, bool* byAlternative) const {
  const std::wstring id = Lower(hardwareId);
  if (!m_strHardwareId.empty() && id.find(Lower(m_strHardwareId)) != std::wstring::npos) return true;
  if (!m_strAltHardwareId.empty() && id.find(Lower(m_strAltHardwareId)) != std::wstring::npos) {
    if (byAlternative) *byAlternative = true;
    return true;
  }
  return false;
}

// The search stops at the first started device whose hardware ID matches. It returns S_OK even
// when none is found, and only *status (1) tells a match apart. m_bFoundByAltId is set here but
// never cleared.
HRESULT CKF4ZYNHAL::FindInstalledDevices(long* status) {
  if (status) *status = 0;
  m_strDevicePath.clear();
  m_strTwainDsPath.clear();
  m_strInProcClass.clear();
  m_strHostClass.clear();
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_IMAGE, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return E_FAIL;
  const bool multiScanner = (static_cast<ULONG>(m_defaults.SupportedDataTypes) & KFSCANMODE_SUPPORT_MULTISCANNER) != 0;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    const std::wstring driver = DeviceProperty(set, &info, SPDRP_DRIVER);
    if (driver.empty()) continue;
    const std::wstring keyPath = kClassRoot + driver;
    std::wstring name;
    bool named = false;
    for (int t = 0; t < kTries && !named; ++t) {
      named = ReadDeviceClassKey(keyPath, &name, nullptr, nullptr, nullptr, true);
      if (named) break;
      // Only a driver key containing the image class string is retried; any other key gets a
      // single try. A name still missing after the sixth try still costs a final sleep.
      if (Upper(driver).find(L"6BDD1FC6-810F-11D0-BEC7-08002BE2092F") == std::wstring::npos) break;
      Sleep(kRetryMs);
    }
    const std::wstring current = m_bstrFriendlyName.m_str ? m_bstrFriendlyName.m_str : L"";
    // With multi-scanner support, only the device whose friendly name equals the current one is
    // considered; an unnamed device is skipped.
    if (multiScanner && !(named && SameText(name, current))) continue;
    const std::wstring hardwareId = DeviceProperty(set, &info, SPDRP_HARDWAREID);
    if (hardwareId.empty()) continue;
    ULONG devStatus = 0, problem = 0;
    if (CM_Get_DevNode_Status(&devStatus, &problem, info.DevInst, 0) != CR_SUCCESS || !(devStatus & DN_STARTED))
      continue;
    bool byAlternative = false;
    if (!MatchesModel(hardwareId, &byAlternative)) continue;
    if (byAlternative) m_bFoundByAltId = true;
    if (status) *status = 1;
    // The sleep is skipped after the last try, so there are at most five waits. The three members
    // keep whatever the final attempt managed to read.
    for (int t = 0; t < kTries; ++t) {
      if (ReadDeviceClassKey(keyPath, nullptr, &m_strTwainDsPath, &m_strInProcClass, &m_strHostClass, false)) break;
      if (t + 1 < kTries) Sleep(kRetryMs);
    }
    // The class key is recorded even when the data-source values could not all be read.
    m_strClassKeyPath = keyPath;
    HKEY hw = nullptr;
    if (CM_Open_DevNode_Key(info.DevInst, KEY_READ, 0, RegDisposition_OpenExisting, &hw, CM_REGISTRY_HARDWARE) ==
        CR_SUCCESS) {
      std::wstring symbolic;
      if (ReadString(hw, L"SymbolicName", &symbolic)) m_strDevicePath = DevicePathFromSymbolicName(symbolic);
      RegCloseKey(hw);
    }
    break;
  }
  SetupDiDestroyDeviceInfoList(set);
  return S_OK;
}

// The result is a colon-separated list of every matching, named device in enumeration order, for
// example "Model:Model#2", stored in m_bstrFriendlyName. That member is cleared first, so a failed
// enumeration leaves it empty.
void CKF4ZYNHAL::CopyProfilesForFriendlyNames() {
  std::wstring list;
  m_bstrFriendlyName = L"";
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_IMAGE, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    if (!MatchesModel(DeviceProperty(set, &info, SPDRP_HARDWAREID), nullptr)) continue;
    const std::wstring driver = DeviceProperty(set, &info, SPDRP_DRIVER);
    if (driver.empty()) continue;
    const std::wstring keyPath = kClassRoot + driver;
    std::wstring name;
    bool named = false;
    DWORD uninstalled = 0;
    for (int t = 0; t < kTries && !named; ++t) {
      HKEY key = nullptr;
      // A key that cannot be opened ends the tries at once; only a missing FriendlyName is
      // retried.
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) break;
      named = ReadString(key, L"FriendlyName", &name);
      if (named) {
        // Uninstalled is read only once the name is found; a missing or non-DWORD value counts as
        // 0.
        DWORD type = 0, bytes = sizeof uninstalled;
        if (RegQueryValueExW(key, L"Uninstalled", nullptr, &type, reinterpret_cast<LPBYTE>(&uninstalled), &bytes) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
          uninstalled = 0;
      }
      RegCloseKey(key);
      if (!named) Sleep(kRetryMs);
    }
    if (!named) continue;
    if (name.find(L'#') != std::wstring::npos) {
      // A numbered instance starts from the base name's profile; an existing
      // one is never overwritten.
      const std::wstring dest = ProfilePath(name);
      const std::wstring src = ProfilePath(m_strBaseFriendlyName);
      if (!dest.empty() && !src.empty() && GetFileAttributesW(dest.c_str()) == INVALID_FILE_ATTRIBUTES &&
          uninstalled == 0)
        CopyFileW(src.c_str(), dest.c_str(), TRUE);
    }
    // Names marked as uninstalled still go into the list; only their profile copy is skipped.
    if (!list.empty()) list += L":";
    list += name;
  }
  SetupDiDestroyDeviceInfoList(set);
  m_bstrFriendlyName = list.c_str();
}

// The option is asked of the framework module. S_OK answers through the VT_BOOL variant, while any
// other success code, such as S_FALSE, counts as no.
bool CKF4ZYNHAL::QueryOemFeature(const wchar_t* name) {
  if (!name || !*name) return false;
  IZYNModule* module = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ZYNFrameworkModule, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNModule,
                              reinterpret_cast<void**>(&module))) ||
      !module)
    return false;
  BSTR in = SysAllocString(name);
  BSTR out = nullptr;
  VARIANT none, answer;
  VariantInit(&none);
  VariantInit(&answer);
  answer.vt = VT_BOOL;
  answer.boolVal = VARIANT_FALSE;
  const HRESULT hr = module->Control(ZYN_CC_QUERY_OPTION, in, &out, &none, &answer);
  bool yes = false;
  if (hr == S_OK)
    yes = answer.vt == VT_BOOL && answer.boolVal == VARIANT_TRUE;
  else if (FAILED(hr))
    // A module that cannot answer leaves the shipped option on.
    yes = std::wcscmp(name, L"OEM1") == 0;
  // Freeing runs on every path after creation, including when no output string was returned.
  SysFreeString(in);
  SysFreeString(out);
  VariantClear(&answer);
  module->Release();
  return yes;
}
