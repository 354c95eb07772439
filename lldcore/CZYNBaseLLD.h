// The framework base of every driver object: what any scanner model needs
// whatever its command set.  It finds the device's entry in the image class
// key, reads the library's XML resources, keeps the per-device semaphore that
// lets one process at a time drive the scanner, the wake-up event that tells
// the host about device activity, the stored background raster and the power
// time-out ranges, and answers the codes every model answers the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CSettingsDeviceData.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDError.h"
#include "common/CLogClient.h"
#include "platform/windows.h"

// Power time-out ranges in minutes, shared by every driver object of the
// process: each configuration recomputes them from the same resource and
// registry values.
PowerTimeoutRanges ProcessPowerRanges();
void SetProcessPowerRanges(const PowerTimeoutRanges& ranges);

// Bits answered by GetSupportedSettings.
inline constexpr DWORD LLD_RANGE_OFF_TIMEOUT = 0x1;
inline constexpr DWORD LLD_RANGE_SLEEP_TIMEOUT = 0x2;

// XML resource identifiers of the library.
inline constexpr WORD IDR_XML_SUPPORTED_SETTINGS = 110;
inline constexpr WORD IDR_XML_METADATA = 120;
inline constexpr WORD IDR_XML_SCHEMA_ZYNTYPES = 121;
inline constexpr WORD IDR_XML_SCHEMA_TRANSFORM = 123;
inline constexpr WORD IDR_XML_SCHEMA_DOCUMENT = 125;
inline constexpr WORD IDR_XML_SCHEMA_SCANNER = 126;

class CZYNBaseLLD : public CLogClient {
 public:
  explicit CZYNBaseLLD(const std::wstring& devicePath);
  virtual ~CZYNBaseLLD();
  CZYNBaseLLD(const CZYNBaseLLD&) = delete;
  CZYNBaseLLD& operator=(const CZYNBaseLLD&) = delete;

  // Per-device control codes after the export's contract checks.
  virtual LLDError DoControlCode(DWORD dwControlCode, BSTR strIn, BSTR* pstrOut, PVOID pIn,
                                 SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut);
  // One image block; models without a scan path answer 0x800A.
  virtual LLDError Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                        DWORD* pdwBoundary);
  // Reads the power time-out ranges from resource 110, the system's location
  // and the registry; answers LLD_RANGE_* bits.
  virtual DWORD GetSupportedSettings();

  // What the export needs of every driver object.  The open waits for a
  // scanner that another handle or process holds at most dwWaitMs (both of
  // its locks within that one time), the command time-out when the caller
  // names none.
  LLDError OpenScanner() { return OpenScannerWithin(m_dwCommandTimeout); }
  virtual LLDError OpenScannerWithin(DWORD dwWaitMs) {
    (void)dwWaitMs;
    return LLDERR_NOT_IMPLEMENTED;
  }
  virtual LLDError CloseScanner() { return LLDERR_OK; }
  // The text of a code outside the LLD error table (device error texts).
  virtual std::wstring GetLastErrorString(LLDError code);

  // The value of the device's subkey of the image class key whose
  // SymbolicName is exactly devicePath; empty when there is none.
  static std::wstring FindDeviceClassKey(const wchar_t* valueName, const std::wstring& devicePath);
  // An XML resource of `module`: it must begin with the UTF-16LE byte-order
  // mark; the text after it becomes the BSTR.
  static bool GetXMLfromResources(HMODULE module, BSTR* pstr, WORD resourceId);

  // The wake-up event the host polls to measure the scanner's idle time:
  // "Global\PX480nLLD_WakeupTransaction" + the friendly name with its
  // first '#' removed.
  LLDError OpenNamedEvent();
  void SetWakeupEvent();

  // Per-device semaphore: prefix + the device's instance identifier.
  LLDError CreateNamedSemaphore(const std::wstring& prefix);
  LLDError ReserveSemaphore(DWORD dwTimeout);
  void ReleaseReservedSemaphore();
  void CloseNamedSemaphore();

  LLDError GetFirmwareVersion(BSTR* pstrOut);
  LLDError GetBackgroundData(PVOID pOut, SIZE_T* pstSize, BSTR* pstrOut);
  // GetBackgroundData without its trace.
  LLDError CopyBackgroundData(PVOID pOut, SIZE_T* pstSize, BSTR* pstrOut);

  const std::wstring& DevicePath() const { return m_strDevicePath; }
  const std::wstring& FriendlyName() const { return m_strFriendlyName; }
  const std::wstring& ModelName() const { return m_strModelName; }
  ULONG Status() const { return m_ulStatus; }

  // The instance identifier of a device path: the text after the '#' that
  // follows the first "pid_", up to the next '#'.
  static std::wstring InstanceIdFromPath(const std::wstring& devicePath);

 protected:
  std::wstring m_strDevicePath;
  std::wstring m_strFriendlyName;
  std::wstring m_strModelName;
  std::wstring m_strTwainVersion = L"X, X, X, X";
  std::wstring m_strDriverVersion = L"X, X, X, X";
  std::wstring m_strSemaphorePrefix;
  std::wstring m_strFirmwareVersion;
  std::wstring m_strSerialNumber;
  bool m_bSerialFromDevice = false;  // m_strSerialNumber read from the scanner

  HANDLE m_hSemaphore = nullptr;
  HANDLE m_hWakeupEvent = nullptr;

  // Background raster stored by the scan preparation and the last metadata
  // document the image read returned.
  std::vector<BYTE> m_BackgroundData;
  BSTR m_bstrLastMetadata = nullptr;

  ULONG m_ulStatus = 0;
  DWORD m_dwBoundary = LLD_BOUNDARY_JOB_END;
  DWORD m_dwMaxReadBytesColor = 0x80000;
  DWORD m_dwMaxReadBytes = 0x20000;
  DWORD m_dwMaxIndicatorValue = 9;
  DWORD m_dwCommandTimeout = 5000;
};
