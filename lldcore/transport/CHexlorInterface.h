// The scanner's command interface: frames command blocks in either command
// generation, runs the data and status phases on the bulk pipes, turns a
// check condition into a device error code through an automatic
// RequestSense, and serialises every command of the process.
//
// Command methods answer true or false and leave the device error code in
// m_ulLastError.  Records go in and come out in host byte order.
#pragma once

#include <string>

#include "CScannerBase.h"
#include "HexlorButtonStatus.h"
#include "HexlorCalibrationFormat.h"
#include "HexlorDuplexTransferMode.h"
#include "HexlorErrors.h"
#include "HexlorInq.h"
#include "HexlorNVMData.h"
#include "HexlorSense.h"
#include "HexlorWindow.h"

class CHexlorInterface : public CScannerBase {
 public:
  static constexpr DWORD kDefaultCommandTimeout = 5000;
  static constexpr DWORD kUnitReadyTimeout = 1000;
  static constexpr int kUnitReadyAttempts = 10;
  static constexpr BYTE kStatusCheckCondition = 2;
  // The first generation's transfer lengths are 24 bits wide.
  static constexpr DWORD kMaxTransferLength24 = 0xFFFFFF;

  CHexlorInterface() { SetLogFeature(L"Hexlor Device"); }
  ~CHexlorInterface() override = default;

  using CScannerBase::SetDevice;
  bool ExecuteCommand(const BYTE* block, DWORD blockLength, void* data, DWORD dataLength, int direction) override;
  // Binds the device and proves that a scanner answers: copies `inquiry`
  // when given (no command is sent), else reads the inquiry of the current
  // generation into m_Inquiry.
  virtual bool SetDevice(CDevice* device, const HexlorInq* inquiry, DWORD proveTimeout);

  DWORD GetIoErrorCode() const;
  static DWORD SenseToError(const HexlorSense& sense);
  static std::wstring GetLastError(DWORD code);

  // ---- New generation ----
  bool TestUnitReadyNew();
  bool RequestSenseNew(HexlorSense& sense);
  bool MediaCheckNew(BYTE* adfStatus);
  bool InquiryNew(HexlorInq& inquiry);
  bool ReserveUnitNew(BYTE control);
  bool ReleaseUnitNew(BYTE control);
  bool SetWindowNew(const HexlorWindow& window);
  bool ReadNew(WORD dataType, void* buffer, DWORD size);
  bool SendNew(WORD dataType, void* page, DWORD size);
  bool ObjectPositionNew();
  bool SendGammaTablesNew(const BYTE* red, const BYTE* green, const BYTE* blue, WORD length);
  bool SendMatrixNew(const WORD* matrix);  // nine coefficients
  bool SendNVRAMNew(const HexlorNVMData& nvm);
  bool ResetFWNew();
  bool SendIPNew(BYTE* parameters);  // 36 bytes, overwritten with the page
  bool SendTruncLenNew(bool head, DWORD length);
  bool SendPowerSavingTimeNew(WORD minutes);
  bool SendPowerOffTimeNew(WORD minutes);
  bool ReadLampStatusNew(BYTE* status);
  bool ReadCalibrationFormatNew(HexlorCalibrationFormat& format);
  bool ReadNVRAMNew(HexlorNVMData& nvm);
  bool ReadDuplexTransferMode(HexlorDuplexTransferMode& mode);
  bool ReadBackgroundRasterNew(BYTE* buffer, DWORD length);
  bool SendJPEGQuantizationTablesNew(const BYTE* tables);  // 128 bytes
  bool SendLEDNumNew(BYTE number);
  bool SendFlashRAMNew(const BYTE* data, DWORD length);
  bool ReadButtonStatusNew(HexlorButtonStatus& status);

  // ---- Both generations ----
  // 0 when the unit became ready, else a device error code (never 0).
  DWORD WaitForUnitReady();
  // Reads one block of image data.  An end-of-page check condition is not a
  // failure: it yields the bytes that did arrive, sets *endOfPage and hands
  // out the sense's vendor values.
  bool ReadImageData(BYTE* buffer, DWORD size, DWORD* bytesRead, bool* endOfPage, DWORD* valueA, DWORD* valueB,
                     DWORD* valueC, DWORD* transferred);

  // ---- First generation ----
  bool TestUnitReady();
  bool ResetUnit();
  bool RequestSense(HexlorSense& sense);
  bool MediaCheck(BYTE* status, BYTE checkType);
  bool Inquiry(HexlorInq& inquiry);
  bool ReserveUnit(BYTE control);
  bool ReleaseUnit(BYTE control);
  bool Scan(bool preview, bool quality);
  bool SetWindow(HexlorWindow& window);
  bool Read(BYTE dataType, WORD qualifier, void* buffer, DWORD length);
  bool Send(BYTE dataType, WORD qualifier, const void* buffer, DWORD length);
  bool ObjectPosition(BYTE position);
  bool SendGammaTables(const BYTE* red, const BYTE* green, const BYTE* blue, WORD length);
  bool SendMatrix(const WORD* matrix);  // nine entries, host order
  bool SendNVRAM(const HexlorNVMData& nvm);
  bool SendFlashRAM(const BYTE* data, DWORD length);
  bool SendTruncLen(bool head, DWORD value);
  bool LampControl(bool on);
  bool SendPowerSavingTime(WORD minutes);
  bool SendPowerOffTime(WORD minutes);
  bool SendLEDNum(BYTE number);
  bool SendJPEGQuantizationTables(const BYTE* tables);  // 128 bytes
  bool ReadLampStatus(BYTE* status);
  bool ReadCalibrationFormat(HexlorCalibrationFormat& format);
  bool ReadNVRAM(HexlorNVMData& nvm);
  bool ReadBackgroundRaster(BYTE* buffer, DWORD length);
  bool ReadButtonStatus(HexlorButtonStatus& status);

  // The data phase's byte count of the last command.
  DWORD GetBytesTransferred() const { return m_ulBytesTransferred; }
  BYTE GetStatusByte() const { return m_byStatus; }
  // The sense of the last check condition (zero when the last command had
  // none).
  const HexlorSense& LastSense() const { return m_Sense; }

  HexlorInq m_Inquiry{};
  DWORD m_ulLastError = 0;
  DWORD m_ulCommandTimeout = kDefaultCommandTimeout;
  bool m_bLongSense = false;
  bool m_bNewCommands = true;

 private:
  bool CommandPhase();
  bool DataPhase(void* data, DWORD dataLength, int direction, DWORD* moved);
  bool StatusPhase();
  void ResetPipes(DWORD first, DWORD second);
  bool Refuse(const wchar_t* why);
  bool NoPage();
  // Pieces both command generations share: a reservation command with its
  // control byte, and a power time in minutes (a New page of its own, or
  // the bare value of the first generation).
  bool UnitCommand(const wchar_t* name, const BYTE* block, DWORD blockLength, BYTE control);
  bool SendMinutes(const wchar_t* name, WORD minutes, bool newPage, WORD dataType);
  // True (with m_ulLastError set) when the last data phase delivered fewer
  // than `needed` bytes of a page the method interprets.
  bool ShortAnswer(DWORD needed);
  bool Exit(const wchar_t* name, bool ok);

  HexlorSense m_Sense{};
  BYTE m_byStatus = 0;
  bool m_bInSense = false;
  BYTE m_Block[kMaxCommandBlock]{};
  DWORD m_ulBytesTransferred = 0;
};

// The command time-out of one command, or of the few sent together that need
// the same: set for the scope's life, the caller's own put back at its end,
// so that no other command inherits it.
class ScopedCommandTimeout {
 public:
  ScopedCommandTimeout(CHexlorInterface& device, DWORD ms)
      : m_device(device), m_saved(device.m_ulCommandTimeout) {
    device.m_ulCommandTimeout = ms;
  }
  ~ScopedCommandTimeout() { m_device.m_ulCommandTimeout = m_saved; }
  ScopedCommandTimeout(const ScopedCommandTimeout&) = delete;
  ScopedCommandTimeout& operator=(const ScopedCommandTimeout&) = delete;

 private:
  CHexlorInterface& m_device;
  DWORD m_saved;
};
