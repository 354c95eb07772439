// The scanner's device file under the usbscan driver: bulk pipes that can
// be reset and cancelled, stale data flushed after opening, and a stalled
// pipe reset before an operation is tried again.
#pragma once

#include "CDevice.h"

class CUSBDevice : public CDevice {
 public:
  // usbscan's pipe types: plain reads and writes on the device file move
  // data on these two.
  static constexpr DWORD kPipeRead = 1;   // bulk in
  static constexpr DWORD kPipeWrite = 2;  // bulk out
  static constexpr DWORD kFlushTimeout = 100;
  static constexpr DWORD kFlushBlock = 1024;
  static constexpr DWORD kFlushMaxReads = 0x100000;

  CUSBDevice() { SetLogFeature(L"USB Device"); }

  void UniqueNameChanged() override;
  bool IoErrorOccurred(DWORD error, int retry, int direction) override;
  virtual bool OpenAndFlush(bool flush);

  BOOL ResetPipe(DWORD pipe);
  BOOL CancelPipeIo(DWORD pipe);

  DWORD GetVendorId() const { return m_dwVendorId; }
  DWORD GetProductId() const { return m_dwProductId; }

 private:
  BOOL PipeRequest(DWORD code, DWORD pipe);

  DWORD m_dwVendorId = 0;
  DWORD m_dwProductId = 0;
};
