// The driver logic for scanners that speak the Hexlor command set: one object
// per open handle.  It owns the handle's device file, command-set object and
// settings object, carries the state word through open, lock, scan and close,
// and shares the device with other processes (the per-device semaphore) and
// with the classic 32-bit driver (the old-driver lock).
#pragma once

#include <memory>
#include <string>

#include "CHexlorInterface.h"
#include "CUSBDevice.h"
#include "CZYNBaseLLD.h"
#include "CZYNScannerSettingsBase.h"
#include "HexlorInq.h"
#include "HexlorNVMData.h"

class CScannerSettings_HX;

// m_ulStatus values.
inline constexpr ULONG LLD_STATUS_CLOSED = 0;
inline constexpr ULONG LLD_STATUS_OPEN = 1;
inline constexpr ULONG LLD_STATUS_LOCKED = 2;
inline constexpr ULONG LLD_STATUS_WARMING_UP = 3;
inline constexpr ULONG LLD_STATUS_SCANNING = 4;

// Read boundary: the job ended.
inline constexpr DWORD LLD_BOUNDARY_JOB_END = 6;

class CZYNHexlorLLD : public CZYNBaseLLD, public ISettingsOwner {
 public:
  explicit CZYNHexlorLLD(const std::wstring& devicePath);
  ~CZYNHexlorLLD() override;

  LLDError DoControlCode(DWORD dwControlCode, BSTR strIn, BSTR* pstrOut, PVOID pIn,
                         SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut) override;
  std::wstring GetLastErrorString(LLDError code) override;

  virtual ULONG GetStatus();
  virtual LLDError LockScanner(PVOID pIn, SIZE_T stSizeIn);
  virtual LLDError UnlockScanner();
  LLDError OpenScanner() override;
  LLDError CloseScanner() override;
  virtual LLDError ResetCurrentSettings(BSTR* pstrOut);
  virtual LLDError ResetHardware();
  virtual LLDError CancelOperation();

  virtual LLDError GetScannerInfoString(BSTR* pstrOut);
  virtual LLDError GetScannerSupportedString(BSTR* pstrOut);
  virtual LLDError GetScannerCurrentString(BSTR* pstrOut);
  virtual LLDError SetScannerCurrentString(BSTR strIn);

  virtual LLDError PollSensor(PVOID pOut, BSTR strIn);
  virtual LLDError PollButton(PVOID pOut, BSTR strIn);
  virtual LLDError PollButtons(BSTR* pstrOut);
  virtual LLDError WriteFirmware(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError WriteDefaultFirmware();
  virtual LLDError GetIndicator(PVOID pOut, SIZE_T* pstActualSizeOut, BSTR strIn);
  virtual LLDError SetIndicator(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError ResetScannerCounter(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError ExecControl(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError SessionStateChanged(PVOID pIn, SIZE_T stSizeIn);

  virtual bool SetPowerSavingTime(uint16_t minutes);
  virtual bool SetPowerOffTime(uint16_t minutes);
  virtual bool CheckInquiryAbility(const HexlorInq& inq);
  // What the settings object asks of its owner.
  bool GetXmlResource(WORD wResourceId, BSTR* pstrXml) override;
  PowerTimeoutRanges GetPowerRanges() override;
  // A hook for models that adjust the document after the device data went
  // in; nothing to do for this one.
  void AdjustSettingsDocument(MSXML6StoreBSTR*) override {}
  bool IsNewGeneration() override { return m_bNewGeneration != 0; }
  virtual bool CanUpdateFirmware() { return false; }
  virtual LLDError GetScannerCfg(bool reserved);

  virtual bool LoadOldLLDSyncObject();
  virtual bool UnLoadOldLLDSyncObject();
  virtual bool ReleaseOldLLDSyncObject();
  virtual bool LockOldLLDSyncObject(DWORD dwTimeout);

  CScannerSettings_HX* Settings() { return m_pSettings.get(); }
  CUSBDevice& ScannerDevice() { return m_ScannerDevice; }
  CHexlorInterface& HexlorScanner() { return m_HexlorScanner; }

 protected:
  // Device commands of the generation the model speaks.
  bool CmdInquiry(HexlorInq* inq);
  bool CmdReadNVRAM(HexlorNVMData* nvm);
  bool CmdTestUnitReady();
  bool CmdResetUnit();
  bool CmdReleaseUnit(uint8_t control);

  // The reopen of a device file closed under a live handle (device removal);
  // never flushes: only the semaphore's holder may drop queued data.
  void ReconnectIfNeeded(DWORD dwControlCode);

  LLDError DispatchControlCode(DWORD dwControlCode, BSTR strIn, BSTR* pstrOut, PVOID pIn,
                               SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut);

  // Answer of an operation that is not built yet.
  LLDError NotYet(const wchar_t* operation);

  // Button thread hooks, filled with the button thread: start after a
  // successful open, stop on the last close or on device removal.
  virtual void StartButtonThread() {}
  virtual LLDError StopButtonThread() { return LLDERR_OK; }

  CUSBDevice m_ScannerDevice;
  CHexlorInterface m_HexlorScanner;
  std::unique_ptr<CScannerSettings_HX> m_pSettings;

  HANDLE m_hButtonThreadToken = nullptr;
  std::wstring m_strOldLockPrefix;
  HANDLE m_hOldLLDSyncObject = nullptr;
  // What this object took of the old-driver lock: only its own hold is ever
  // given back, never one that another handle of the process took.
  bool m_bOldLockHeld = false;
  // Whether this object holds one count of the per-device semaphore.
  bool m_bSemaphoreHeld = false;

  BYTE m_bNewGeneration = 0;
  BYTE m_bWindowLength71 = 0;
  BYTE m_bWindowLength66 = 0;
  BYTE m_bReconnect = 1;
  BYTE m_bBlockInterleave = 0;
  DWORD m_dwInterleaveLines = 1;
  DWORD m_dwInterleaveLines2 = 1;

  DWORD m_dwButtonThreadWait = 1000;
  DWORD m_dwShortCommandTimeout = 500;
  DWORD m_dwFlashTimeout = 120000;
  DWORD m_dwReleaseTimeout = 10000;
  DWORD m_dwDataReadTimeout = 5000;

  // Scan state reset on lock and cancel; the scan path fills the rest.
  BYTE m_BackgroundKey[3] = {0, 0xFF, 0xFF};
  DWORD m_nJobPages = 0;
  uint64_t m_ullSideBytes[2] = {0, 0};

  // Whether this object counts in the process's open objects.
  bool m_bCounted = false;
};
