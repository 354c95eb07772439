/*
 * Base low-level driver for one scanner, named by its device path. The constructor finds the
 * device's entry under the image class key to get its friendly name, model and the TWAIN and
 * driver file versions. Exclusive use across processes goes through a named semaphore built from
 * the path's instance identifier: ReserveSemaphore creates it on first use and waits on it, and
 * ReleaseReservedSemaphore gives the count back. GetSupportedSettings builds the process-wide
 * power time-out ranges from the embedded XML resource, the system region and the registry.
 * DoControlCode dispatches firmware version and background data requests.
 */
#include "CZYNBaseLLD.h"

#include <cstring>

#include "lldcore/LLDControlCodes.h"
#include "LLDNames.h"
#include "LLDSupport.h"
#include "common/CFuncTrace.h"
#include "common/DeviceEventNames.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/Utilities.h"
#include "platform/sharedlock.h"
#include "platform/threadsafety.h"

namespace {

// Before the first configuration of the process the ranges are the widest the
// scanner accepts.
px::Mutex g_powerRangesLock;
// Shared by every driver object in the process. Each GetSupportedSettings call overwrites it as a
// whole, and readers get a copy through ProcessPowerRanges.
PowerTimeoutRanges g_powerRanges GUARDED_BY(g_powerRangesLock);

// FindDeviceClassKey enumerates the subkeys of this class key and picks the one whose SymbolicName
// equals the device path.
constexpr wchar_t kImageClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// Canada, Mexico and the United States allow the scanner to stay on for ever;
// everywhere else it must switch itself off within 4 hours by default.
constexpr GEOID kGeoNoForcedOff[] = {39, 166, 244};
constexpr GEOID kGeoUnitedStates = 244;

// Compared with SYSTEM_INFO::wProcessorArchitecture; either value selects the TWAIN_64_PATH
// registry value.
constexpr WORD kProcessorArchitectureIa64 = 6;
constexpr WORD kProcessorArchitectureAmd64 = 9;

}  // namespace

PowerTimeoutRanges ProcessPowerRanges() {
  px::MutexLock hold(g_powerRangesLock);
  return g_powerRanges;
}

void SetProcessPowerRanges(const PowerTimeoutRanges& ranges) {
  px::MutexLock hold(g_powerRangesLock);
  g_powerRanges = ranges;
}

// GetNativeSystemInfo reports the machine's architecture rather than the process's, so a 32-bit
// process on a 64-bit machine still reads TWAIN_64_PATH. Each lookup that finds nothing leaves its
// string empty.
CZYNBaseLLD::CZYNBaseLLD(const std::wstring& devicePath)
    : CLogClient(L"ZYN Base LLD"), m_strDevicePath(devicePath) {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  const bool wide = info.wProcessorArchitecture == kProcessorArchitectureAmd64 ||
                    info.wProcessorArchitecture == kProcessorArchitectureIa64;
  std::wstring twainPath =
      FindDeviceClassKey(wide ? L"TWAIN_64_PATH" : L"TWAIN_DS_PATH", m_strDevicePath);
  if (!twainPath.empty()) m_strTwainVersion = GetFileVersionString(twainPath.c_str());

  m_strFriendlyName = FindDeviceClassKey(L"FriendlyName", m_strDevicePath);
  m_strModelName = FindDeviceClassKey(L"HAL_MODEL", m_strDevicePath);

  std::wstring self = LLDModuleFileName();
  if (!self.empty()) m_strDriverVersion = GetFileVersionString(self.c_str());
}

// Frees the metadata copy kept for CopyBackgroundData and closes both named handles this object
// opened.
CZYNBaseLLD::~CZYNBaseLLD() {
  if (m_bstrLastMetadata != nullptr) SysFreeString(m_bstrLastMetadata);
  CloseNamedSemaphore();
  if (m_hWakeupEvent != nullptr) CloseHandle(m_hWakeupEvent);
}

// The base reports every read as not implemented.
LLDError CZYNBaseLLD::Read(PBYTE, SIZE_T*, BSTR*, DWORD*) { return LLDERR_NOT_IMPLEMENTED; }

// Only code 0 has a text; every other code maps to the same generic string.
std::wstring CZYNBaseLLD::GetLastErrorString(LLDError code) {
  return code == 0 ? L"OK" : L"Unknown Error Code";
}

// Walks the subkeys in index order until enumeration fails or a subkey cannot be opened. It
// returns valueName from the first subkey whose SymbolicName matches devicePath exactly
// (case-sensitive). The result is empty when no subkey matches or the value is absent.
std::wstring CZYNBaseLLD::FindDeviceClassKey(const wchar_t* valueName,
                                             const std::wstring& devicePath) {
  HKEY classKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS) {
    return std::wstring();
  }
  std::wstring result;
  for (DWORD index = 0;; ++index) {
    WCHAR subName[256];
    DWORD subLen = 256;
    if (RegEnumKeyExW(classKey, index, subName, &subLen, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY sub = nullptr;
    if (RegOpenKeyExW(classKey, subName, 0, KEY_READ, &sub) != ERROR_SUCCESS) break;
    std::wstring symbolic;
    bool hasSymbolic = RegReadString(sub, L"SymbolicName", &symbolic);
    if (hasSymbolic && symbolic == devicePath) {
      RegReadString(sub, valueName, &result);
      RegCloseKey(sub);
      break;
    }
    RegCloseKey(sub);
  }
  RegCloseKey(classKey);
  return result;
}

// On every failure *pstr is left null. On success the caller owns the BSTR. Example: a 12-byte
// resource holding the BOM, four characters and one NUL pair decodes to 5 characters and is cut to
// 4.
bool CZYNBaseLLD::GetXMLfromResources(HMODULE module, BSTR* pstr, WORD resourceId) {
  *pstr = nullptr;
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(resourceId), L"XML");
  if (info == nullptr) return false;
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return false;
  const BYTE* bytes = static_cast<const BYTE*>(LockResource(loaded));
  DWORD size = SizeofResource(module, info);
  // The text is UTF-16LE behind its byte-order mark; anything else is not one
  // of our documents.
  if (bytes == nullptr || size < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return false;
  std::wstring text = px::Utf16LeToWide(bytes + 2, size - 2, /*skipBom=*/false);
  // The resource may carry trailing NULs; the document ends at the first.
  size_t nul = text.find(L'\0');
  if (nul != std::wstring::npos) text.resize(nul);
  *pstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pstr != nullptr;
}

// Idempotent. Because the name comes from the friendly name, every object for a scanner with that
// name opens the same auto-reset event, and each SetEvent wakes one waiter.
LLDError CZYNBaseLLD::OpenNamedEvent() {
  if (m_hWakeupEvent != nullptr) return LLDERR_OK;
  std::wstring name = WakeupEventName(m_strFriendlyName);
  m_hWakeupEvent = OpenOrCreateNamedEvent(name, /*manualReset=*/false, /*initialState=*/false);
  if (m_hWakeupEvent == nullptr) {
    PXLOG_ERROR(L"OpenNamedEvent failed to create named event - %s", name.c_str());
    return LLDERR_OUT_OF_MEMORY;
  }
  return LLDERR_OK;
}

// Does nothing until OpenNamedEvent has succeeded.
void CZYNBaseLLD::SetWakeupEvent() {
  if (m_hWakeupEvent != nullptr) SetEvent(m_hWakeupEvent);
}

std::wstring CZYNBaseLLD::InstanceIdFromPath(const std::wstring& devicePath) {
  size_t pid = devicePath.find(L"pid_");
  if (pid == std::wstring::npos) return std::wstring();
  size_t start = devicePath.find(L'#', pid);
  if (start == std::wstring::npos) return std::wstring();
  ++start;
  size_t end = devicePath.find(L'#', start);
  return devicePath.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

// prefix plus instance gives the same name for the same device in every process, which is what
// makes the semaphore exclusive across them.
LLDError CZYNBaseLLD::CreateNamedSemaphore(const std::wstring& prefix) {
  if (m_hSemaphore != nullptr) return LLDERR_OK;
  std::wstring instance = InstanceIdFromPath(m_strDevicePath);
  // A path from elsewhere than the enumeration still needs a name of its own
  // per device: fall back to its letters and digits.
  if (instance.empty()) instance = AlnumOf(m_strDevicePath);
  // The instance identifier stands in for the serial number only until the
  // scanner's own is read: a busy wait closes the handle and the next lock
  // opens it again, which must not put the path's text over the scanner's.
  if (!m_bSerialFromDevice) m_strSerialNumber = instance;
  std::wstring name = prefix + instance;
  m_hSemaphore = OpenOrCreateNamedSemaphore(name);
  if (m_hSemaphore == nullptr) {
    PXLOG_ERROR(L"OpenScanner failed to create named semaphore - %s", name.c_str());
    return LLDERR_OUT_OF_MEMORY;
  }
  return LLDERR_OK;
}

// Creates the semaphore on first use with m_strSemaphorePrefix. An abandoned wait counts as taken.
LLDError CZYNBaseLLD::ReserveSemaphore(DWORD dwTimeout) {
  if (m_hSemaphore == nullptr) {
    LLDError err = CreateNamedSemaphore(m_strSemaphorePrefix);
    if (err != LLDERR_OK) return err;
  }
  DWORD wait = WaitWithMessageLoop(m_hSemaphore, dwTimeout);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0) {
    if (wait == WAIT_ABANDONED_0) {
      PXLOG_WARN(L"ReserveSemaphore: the semaphore's last holder ended while it held it; taken");
    }
    if (px::TakenWithoutPlace(m_hSemaphore)) {
      PXLOG_WARN(L"ReserveSemaphore: taken without a place, every taker place of this user being held: "
                 L"should this process end holding it, it is given back only once no other process that "
                 L"took it so lives");
    }
    return LLDERR_OK;
  }
  // Saved before CloseNamedSemaphore, whose CloseHandle call can overwrite the thread's last
  // error.
  DWORD sysErr = GetLastError();
  // Closing on failure makes the next call open the semaphore afresh through CreateNamedSemaphore.
  CloseNamedSemaphore();
  if (wait == WAIT_TIMEOUT) {
    PXLOG_ERROR(L"OpenScanner failed to reserve the semaphore because is in use");
    return LLDERR_DEVICE_IN_USE;
  }
  PXLOG_ERROR(L"OpenScanner failed to reserve semaphore. GetLastError()=0x%X", sysErr);
  return LLDERR_OUT_OF_MEMORY;
}

// Gives back one count and keeps the handle open for the next reservation.
void CZYNBaseLLD::ReleaseReservedSemaphore() {
  if (m_hSemaphore != nullptr) ReleaseSemaphore(m_hSemaphore, 1, nullptr);
}

void CZYNBaseLLD::CloseNamedSemaphore() {
  if (m_hSemaphore != nullptr) {
    CloseHandle(m_hSemaphore);
    m_hSemaphore = nullptr;
  }
}

// Returns 0 and leaves the shared ranges untouched when the resource is missing. Otherwise it
// starts from the current shared ranges and overrides only what the XML, region and registry
// provide. The result has LLD_RANGE_OFF_TIMEOUT and LLD_RANGE_SLEEP_TIMEOUT set for each node
// found.
DWORD CZYNBaseLLD::GetSupportedSettings() {
  CComBSTR xml;
  if (!GetXMLfromResources(LLDModuleHandle(), &xml.m_str, IDR_XML_SUPPORTED_SETTINGS)) return 0;

  DWORD flags = 0;
  PowerTimeoutRanges ranges = ProcessPowerRanges();
  MSXML6StoreBSTR store;
  if (store.LoadXml(xml.m_str)) {
    if (store.SelectNodes(L"//HardwareSettings/OffTimeout/Range/Value")) {
      GEOID geo = SystemGeoId(kGeoUnitedStates);
      bool noForcedOff = false;
      for (GEOID id : kGeoNoForcedOff) noForcedOff = noForcedOff || id == geo;
      // Outside the listed regions the off time-out becomes 30 to Maximum minutes with 240 as
      // default; inside them it is 0 with default 0.
      ranges.wOffMin = noForcedOff ? 0 : 30;
      ranges.wOffDefault = noForcedOff ? 0 : 240;
      ranges.wOffMax = static_cast<uint16_t>(store.GetAttributeInt(L"Maximum", 4320));
      flags |= LLD_RANGE_OFF_TIMEOUT;
    }
    if (store.SelectNodes(L"//HardwareSettings/SleepTimeout/Range/Value")) {
      ranges.wSleepMin = static_cast<uint16_t>(store.GetAttributeInt(L"Minimum", 0));
      ranges.wSleepMax = static_cast<uint16_t>(store.GetAttributeInt(L"Maximum", 240));
      ranges.wSleepDefault = static_cast<uint16_t>(store.GetAttributeInt(L"Default", 15));
      flags |= LLD_RANGE_SLEEP_TIMEOUT;
    }
  }

  // The installation may narrow the sleep range for a market; an inverted
  // range in the registry is ignored.
  std::wstring keyPath = L"Software\\Tolvane\\" + m_strModelName + L"\\SleepTime\\";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                    &key) == ERROR_SUCCESS) {
    DWORD maxValue = 0;
    DWORD minValue = 0;
    // If Max is absent, maxValue stays 0, so only Min 0 passes the check and gives a 0..0 range.
    RegReadDword(key, L"Max", &maxValue);
    if (RegReadDword(key, L"Min", &minValue) && minValue <= maxValue) {
      ranges.wSleepMin = static_cast<uint16_t>(minValue);
      ranges.wSleepMax = static_cast<uint16_t>(maxValue);
    }
    RegCloseKey(key);
  }
  // Clamps the default into the final range. Example: registry Min 5, Max 10 with XML default 15
  // gives default 10.
  if (ranges.wSleepDefault < ranges.wSleepMin) ranges.wSleepDefault = ranges.wSleepMin;
  if (ranges.wSleepDefault > ranges.wSleepMax) ranges.wSleepDefault = ranges.wSleepMax;
  SetProcessPowerRanges(ranges);
  return flags;
}

LLDError CZYNBaseLLD::GetFirmwareVersion(BSTR* pstrOut) {
  LLDError result = LLDERR_OK;
  BSTR traced = nullptr;
  CFuncTraceHolder trace(CreateFuncTrace(L"GetFirmwareVersion"));
  // The trace is handed the addresses of result and traced, so traced is filled in after the
  // allocation for the trace to see the returned string.
  if (trace) {
    trace->SetReturnDword(&result, L"pstrOut = 0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pstrOut)));
    trace->AddOutputParams({{L"*pstrOut = \r\n%s", &traced, CFuncTrace::KindPointer}});
  }
  *pstrOut = SysAllocStringLen(m_strFirmwareVersion.data(),
                               static_cast<UINT>(m_strFirmwareVersion.size()));
  traced = *pstrOut;
  return result;
}

LLDError CZYNBaseLLD::GetBackgroundData(PVOID pOut, SIZE_T* pstSize, BSTR* pstrOut) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateFuncTrace(L"GetBackgroundData"));
  // When tracing is on, *pstSize is read here, so pstSize must be non-null.
  if (trace) {
    trace->SetReturnDword(&result, L"pOut = 0x%X, *pstOutBuffSize = %d",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(pOut)), static_cast<int>(*pstSize));
  }
  result = CopyBackgroundData(pOut, pstSize, pstrOut);
  return result;
}

// Needs both the stored metadata and background bytes from earlier; otherwise it fails as out of
// sequence.
LLDError CZYNBaseLLD::CopyBackgroundData(PVOID pOut, SIZE_T* pstSize, BSTR* pstrOut) {
  if (m_bstrLastMetadata == nullptr || m_BackgroundData.empty()) {
    PXLOG_ERROR(L"GetBackgroundData failed because ");
    return LLDERR_WRONG_SEQUENCE;
  }
  const SIZE_T stored = m_BackgroundData.size();
  // Size protocol: a too-small buffer gets the required size back with an error, so the caller can
  // retry. Example: 4096 stored bytes and *pstSize 1000 set *pstSize to 4096.
  if (*pstSize < stored) {
    *pstSize = stored;
    PXLOG_ERROR(L"GetBackgroundData failed because ");
    return LLDERR_INVALID_PARAMETER;
  }
  *pstSize = stored;
  // The size is reported even when the output pointers are null.
  if (pOut == nullptr || pstrOut == nullptr) return LLDERR_INVALID_PARAMETER;
  std::memcpy(pOut, m_BackgroundData.data(), stored);
  *pstrOut = SysAllocStringLen(m_bstrLastMetadata, SysStringLen(m_bstrLastMetadata));
  return LLDERR_OK;
}

LLDError CZYNBaseLLD::DoControlCode(DWORD dwControlCode, BSTR, BSTR* pstrOut, PVOID, SIZE_T,
                                    PVOID pOut, SIZE_T* pstActualSizeOut) {
  switch (dwControlCode) {
    case LLD_CC_GET_FIRMWARE_VERSION:
      return GetFirmwareVersion(pstrOut);
    case LLD_CC_GET_BACKGROUND_DATA: {
      // A null size pointer is treated as a zero-size buffer, which fails with the required size
      // whenever data is stored.
      SIZE_T size = pstActualSizeOut != nullptr ? *pstActualSizeOut : 0;
      LLDError err = GetBackgroundData(pOut, &size, pstrOut);
      if (pstActualSizeOut != nullptr) *pstActualSizeOut = size;
      return err;
    }
    // The input BSTR and input buffer are unused by both handled codes.
    default:
      return LLDERR_NOT_IMPLEMENTED;
  }
}
