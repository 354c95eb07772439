// The driver's USB transport over usbscan: lists the image devices, opens the
// device file anew for every command, sends the 12-byte block as a vendor
// control request, moves the data phase on the bulk pipes, reads the 3-byte
// status, polls the interrupt pipe for the buttons and passes raw phases
// through for HXSCSICommand.
#pragma once

#include <string>
#include <vector>

#include "IoObject.h"
#include "platform/fileio.h"

class CUsbIO : public IoObject {
 public:
  // Pieces of a bulk read at low and full speed.
  static constexpr uint32_t kSlowReadPiece = 204800;
  static constexpr DWORD kTestHandleLimitMs = 3000;

  CUsbIO();
  ~CUsbIO() override;

  // The USB image devices as target records (the model's are named and
  // carry their serial number).
  static std::vector<TargetRecord> GetDeviceList();

  bool InitializeDevice(const TargetRecord& target) override;
  void TerminateDevice() override;
  bool CheckDevice() override;
  bool DoIo(uint8_t* block, void* buffer, uint32_t inLength, uint32_t outLength) override;
  // Operation 2 control out, 3 bulk in, 4 bulk out; no status phase.
  bool DoIoPass(void* buffer, uint32_t length, int operation) override;
  // A non-blocking poll of the interrupt pipe: the 8-byte report, zeros when
  // none has come.
  bool GetButtonStatus(uint8_t* status8) override;

  // Waits while the device still answers the handle test, at most 3,000 ms;
  // true when that time ran out (the device is still there).
  bool WaitTestHandleFail(HANDLE device);

  uint32_t SpeedMbps() const { return m_speedMbps; }
  bool TimeoutFlag() const { return m_timeoutFlag; }
  bool ModernSystem() const { return m_modernSystem; }

 private:
  // How one phase of a command went: whole, short (or its data carried a
  // foreign control id: the status still decides), or a transfer failed.
  enum class Phase { kWhole, kShort, kIoError };
  // What a command came to: a good status after whole phases; a check
  // condition whose sense reported nothing (good) or a code (the sense's is
  // the command's); a device that answered but failed the command (a short
  // or foreign phase, a bad status); a transfer that failed.
  enum class Outcome { kGood, kSenseGood, kSense, kFailed, kIoError };

  // The command's phases on an open device: the block, the data in or
  // out, the status.
  Outcome RunCommand(HANDLE device, uint8_t* block, uint8_t* data, uint32_t inLength, uint32_t outLength,
                     uint32_t* delivered);
  Phase ReadDataPhase(HANDLE device, uint8_t* data, uint32_t length, uint16_t dataType, uint32_t* delivered);
  Phase WriteDataPhase(HANDLE device, uint8_t* data, uint32_t length, uint16_t dataType);
  Outcome StatusPhase(HANDLE device, const uint8_t* block, bool phasesWhole);

  bool InitializeDevice(const TargetRecord& target, bool mayRefind);
  HANDLE OpenDevice(bool overlapped = false) const;
  void SetTimeouts(HANDLE device) const;
  void DetectUsbSpeed();
  // Reads `length` bytes from bulk in (in pieces at low and full speed); a
  // short read ends the phase.  False on an I/O failure.
  bool ReadBulk(HANDLE device, uint8_t* buffer, uint32_t length, uint32_t* got, const char* failText);
  void CloseInterrupt(bool cancel);

  bool m_timeoutFlag = false;
  bool m_modernSystem = false;
  HANDLE m_interruptFile = INVALID_HANDLE_VALUE;
  OVERLAPPED m_overlapped{};
  uint8_t m_interruptBuffer[8] = {};
  bool m_interruptPending = false;
  DWORD m_interruptBytes = 0;
  std::string m_hubPath;
  uint32_t m_hubIndex = 0;
  uint32_t m_hubPort = 0;
  uint32_t m_speedMbps = 0;
};

// Makes a CUsbIO and opens the target's device; null when it cannot.
CUsbIO* CreateUsbIo(const TargetRecord& target);

// Reads the manufacturer, product and serial string descriptors (each may be
// null); false when a request fails.
bool ReadStringDescriptors(HANDLE device, std::string* vendor, std::string* model, std::string* serial);

// The text of a string descriptor: (length - 2) / 2 UTF-16 characters after
// its header, never beyond the `received` bytes; empty for a bad header.
std::string StringDescriptorText(const uint8_t* descriptor, size_t received);
