// The device-independent half of the driver's device access: the scanner's
// 12-byte command blocks, sense data to result codes, the deferred multiple
// feed, image reads with their end-of-page handling, and the per-device lock
// shared with lldcore.  The transport (DoIo) is the USB class's.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "TargetRecord.h"
#include "platform/threadsafety.h"
#include "platform/wintypes.h"

// The root of the driver's objects: an error code and a second word.
class HXObj {
 public:
  virtual ~HXObj() = default;
  int32_t m_lErrorCode = 0;
  int32_t m_lReserved = 0;
};

// The scanner's operation codes.
enum class IoOperation : uint8_t {
  RequestSense = 0xE3,
  MediaCheck = 0xE8,
  Inquiry = 0xE2,
  ReserveUnit = 0xE6,
  ReleaseUnit = 0xE7,
  SetWindow = 0xE4,
  ReadData = 0xA8,
  SendData = 0xAA,
  ResetUnit = 0xFF,
};

// The data types of ReadData and SendData (bytes 3-4 of the command block):
// what one read or send of the scanner carries.
enum IoDataType : uint16_t {
  kDataImage = 0x00,                    // image lines (read); a read-back job's image (send)
  kDataReadBackResult = 0x43,           // a read-back image's information, after its release
  kDataCalibrationFormat = 0x60,        // the shading's format
  kDataCalibrationRaster = 0x61,        // its calibration lines, gray layout
  kDataCalibrationColourRaster = 0x62,  // and colour layout
  kDataNvmRecordRead = 0x69,            // the whole NVM record
  kDataGamma = 0x81,                    // one gamma table
  kDataShading = 0x82,                  // one channel's shading values
  kDataColourMatrix = 0x83,             // nine coefficients, without the control id
  kDataNvmRecordWrite = 0x85,
  kDataJpegTables = 0x8B,               // the quantisation tables
  kDataEndorser = 0x8C,                 // the endorser page
  kDataCalibrationControl = 0x93,
  kDataTuneFront = 0x95,                // the scan length's tune values, front
  kDataTuneRear = 0x96,                 // and rear
  kDataHardwareProcessing = 0x98,       // the device's own image processing, one side
  kDataCalibrationResult = 0x99,
  kDataRawData = 0x9A,                  // calibration raw data (read); a read-back image's information (send)
  kDataBackground = 0x9B,               // the background raster
  kDataGeneralValue = 0x9D,             // a general operation's 16-bit value and byte
  kDataReadiness = 0xA0,                // the lamp's readiness
  kDataDuplexTransfer = 0xB2,           // how the device sends a duplex sheet's rear side
  kDataGeneralPage = 0xE0,              // the general operations' pages
  kDataGeneralEntry = 0xE1,
  kDataGeneralEntries = 0xE2,
  kDataNvmField = 0x100,                // NVM field of tag 1; tag n's is 0xFF + n
};

// What the sense data of a failed read says about the page (all from the
// device's report at its end): the transfer size, the page's pixels per
// line, lines, image bytes, bytes per line and mode bits, and its JPEG
// restart interval.
struct PageInformation {
  uint32_t transferSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t imageSize = 0;
  uint32_t bytesPerLine = 0;
  uint32_t scanMode = 0;
  uint16_t restartInterval = 0;
};

// The lock name of a device path: "Global\" and the name lldcore gives the
// same lock (common/DeviceLockName.h: "YTHjl7940BDDBMZ" and the path's
// ASCII letters and digits, in order).
std::string GetLockName(const std::string& path);

// The result code of a sense condition (byte 7 high, byte 8 low); `keep`
// when the condition leaves the sense key's code.
int32_t SenseConditionCode(uint16_t condition, bool* keep);
// The result code of a sense key.
int32_t SenseKeyCode(uint8_t key);

struct DeviceContext;

// How long a call of the client waits for the scanner.  The device's wait
// (IoObject::kLockWaitMs, 10 s) counts from the client's call: the call's
// turn at its device's job (DeviceContext::jobTurn), another thread's hold
// of the I/O object and the lock shared with other processes together end
// by it, so that threads queued one behind the other each give up 10 s
// after their own call, never 10 s after the one ahead of them.  An export
// sets it as it comes in (a scope; one already set on the thread stays);
// the first IoLockStart that takes the lock uses it up, and a later one in
// the same call waits 10 s of its own.  A thread outside any call (the
// job's threads) waits 10 s from each IoLockStart.
class ScannerWait {
 public:
  ScannerWait();
  ~ScannerWait();
  ScannerWait(const ScannerWait&) = delete;
  ScannerWait& operator=(const ScannerWait&) = delete;
  // The calling thread's deadline on the platform's clock (GetTickCount64):
  // its call's, else 10 s from now.
  static ULONGLONG Deadline();
  // The call has the scanner: its later waits are waits of their own.
  static void UsedUp();

 private:
  bool m_set = false;
};

class IoObject : public HXObj {
 public:
  static constexpr size_t kSenseLength = 44;
  static constexpr DWORD kLockWaitMs = 10000;

  IoObject();
  ~IoObject() override;
  IoObject(const IoObject&) = delete;
  IoObject& operator=(const IoObject&) = delete;

  // ---- Device ----
  virtual bool InitializeDevice(const TargetRecord& target);
  virtual void TerminateDevice();
  virtual bool CheckDevice() { return true; }

  // ---- Commands ----
  virtual bool RequestSense(uint8_t selector);
  virtual bool ProcessSense();
  virtual bool MediaCheck(void* buffer, uint32_t length, uint8_t direction);
  virtual bool Inquiry(void* buffer, uint32_t length, uint8_t page);
  virtual bool Inquiry(void* buffer, uint32_t length) { return Inquiry(buffer, length, 0); }
  virtual bool ReserveUnit(uint8_t value);
  virtual bool ReleaseUnit(uint8_t value);
  virtual bool SetWindow(void* window, uint32_t length);
  virtual bool ReadData(void* buffer, uint32_t length, uint16_t dataType);
  virtual bool ReadImage(DeviceContext* context, void* front, void* rear, uint32_t size, uint16_t type,
                         uint32_t* sizeOut);
  virtual bool ReadImageEx(DeviceContext* context, void* front, void* rear, uint32_t size, uint16_t type,
                           uint32_t* frontSizeOut, uint32_t* rearSizeOut, bool* rearResultOut);
  virtual bool SendData(void* buffer, uint32_t length, uint16_t dataType);
  virtual bool ResetUnit();

  // ---- Hooks, kept trivial ----
  // No part of the driver calls them but BeforeReserve, which the IO thread
  // calls before it reserves the unit for a page (and for each sheet of
  // continuous feeding done page by page); it does nothing here.
  virtual bool ProcessEndoserData() { return true; }
  virtual bool ClearBuffer(void* buffer, uint32_t length);
  virtual bool HookFalse1() { return false; }
  virtual bool ClearBufferIfAny(void* buffer, uint32_t length) { (void)buffer, (void)length; return true; }
  virtual bool HookFalse2() { return false; }
  virtual bool HookFalse3() { return false; }
  virtual int HookZero() { return 0; }
  virtual bool HookFalse4() { return false; }
  virtual bool QueryThreeWords(uint32_t* a, uint32_t* b, uint32_t* c);
  virtual void BeforeReserve() {}
  virtual bool HookFalse5() { return false; }
  virtual bool HookTrue() { return true; }
  virtual bool ClearBufferIfAny2(void* buffer, uint32_t length) { (void)buffer, (void)length; return true; }
  virtual bool SendBlockVariant(void* buffer, uint32_t length, uint16_t dataType);
  virtual bool SendBlockVariant2(void* buffer, uint32_t length, uint16_t dataType) {
    return SendBlockVariant(buffer, length, dataType);
  }

  // ---- Transport ----
  // One command with an optional data phase (in or out); sets the error code.
  virtual bool DoIo(uint8_t* block, void* buffer, uint32_t inLength, uint32_t outLength) = 0;
  virtual bool DoIoPass(void* buffer, uint32_t length, int operation) {
    (void)buffer, (void)length, (void)operation;
    return true;
  }
  virtual void FilterBeforeIo() {}
  virtual bool FilterAfterIo(const uint8_t* block, void* buffer, uint32_t inLength, uint32_t outLength, bool result);
  virtual bool GetButtonStatus(uint8_t* status8) = 0;
  virtual bool PrepareReadImage() { return true; }
  virtual bool FinishReadImage() { return true; }

  // ---- The lock shared with lldcore ----
  // 0 when the lock is taken and the device answers; else the result code.
  // The object is one device for every thread of the process: from
  // IoLockStart to IoLockEnd it belongs to one holder (an export's thread,
  // or a job from its start to its end), and the device's commands and
  // this object's state are that holder's.  A call that finds the object
  // held by another thread's export waits its turn, within the lock's
  // 10 s as a wait on the event would: the threads of the process take
  // turns.  It answers -2000 at once, leaving the lock and the error code
  // alone, where its wait could not end before the holder's next call:
  // the object is the job's (KeepForJob), which holds it until the job
  // ends, or the calling thread holds it already.
  virtual int32_t IoLockStart();
  virtual bool IoLockEnd();
  // The holder is the device's job from now on, to its IoLockEnd: another
  // thread's IoLockStart no longer waits for it.
  void KeepForJob();

  // ---- State tests and the driver read ----
  const TargetRecord& Target() const { return m_target; }
  TargetRecord& Target() { return m_target; }
  uint16_t CtrlID() const { return m_ctrlId; }
  bool LockHeld() const;
  // The device's job holds the object (KeepForJob).
  bool HeldForJob() const;
  // The calling thread's last IoLockStart was refused because the device's
  // job held the object (the job may have ended since).
  static bool RefusedForJob();
  HANDLE LockEvent() const { return m_lockEvent; }
  const PageInformation& Page() const { return m_page; }
  const PageInformation& FrontPage() const { return m_frontPage; }
  const PageInformation& RearPage() const { return m_rearPage; }
  const std::array<uint8_t, kSenseLength>& SenseBuffer() const { return m_sense; }
  // The last sense says the command came out of sequence (illegal request,
  // 0x2C00): the device holds no reservation, window or page for it.
  bool OutOfSequence() const;
  std::span<uint8_t, kSenseLength> SenseBufferForTest() { return m_sense; }
  const char* ConnectionStatus() const { return m_connectionStatus; }
  const char* InterfaceText() const { return m_interface; }
  bool MultifeedDeferred() const { return m_multifeedDefer; }
  bool MultifeedPending() const { return m_multifeedPending; }
  void SetTimeout(uint32_t in, uint32_t out);

  // The command block of an operation with the control id, as built at
  // construction.
  std::array<uint8_t, 12> Block(IoOperation op) const;

 protected:
  // The base part of InitializeDevice and TerminateDevice: the lock event.
  bool OpenLockEvent();
  void CloseLockEvent();
  // Re-opens the device once; false (error set, -2019 when the device is
  // gone) when it cannot.
  bool Reinitialize();
  // Sets the lock event again when this object took it.
  void ReleaseLockEvent();

  TargetRecord m_target{};
  uint16_t m_ctrlId = 0;
  uint32_t m_timeoutIn = 0;
  uint32_t m_timeoutOut = 0;
  bool m_multifeedDefer = false;
  bool m_multifeedPending = false;
  bool m_beforeFirstRead = false;
  // The last command's data-in bytes as they arrived, and whether it ended
  // in check condition (the device answered, with sense) rather than an I/O
  // failure: a read refused with sense may still have delivered its block.
  uint32_t m_delivered = 0;
  bool m_checkCondition = false;
  std::array<uint8_t, kSenseLength> m_sense{};
  PageInformation m_page;
  PageInformation m_frontPage;
  PageInformation m_rearPage;
  char m_connectionStatus[16] = "Unknown";
  char m_interface[16] = "Unknown";
  HANDLE m_lockEvent = nullptr;
  bool m_lockHeld = false;  // this object took the lock event (its holder's)
  // The object's holder, across the threads of the process (IoLockStart to
  // IoLockEnd).
  mutable px::Mutex m_holderLock;
  bool m_held GUARDED_BY(m_holderLock) = false;
  bool m_heldForJob GUARDED_BY(m_holderLock) = false;
  std::thread::id m_holderThread GUARDED_BY(m_holderLock);
  // Told when the holder lets the object go or hands it to the job.
  std::condition_variable m_holderChanged;
  std::array<std::array<uint8_t, 12>, 9> m_blocks{};
};
