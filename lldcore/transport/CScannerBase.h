// The command base: binds a transport device and wraps each command block
// in DoSCSICommand, which writes the command dumps and hands the block to
// the framing of the derived interface.
#pragma once

#include "CDevice.h"
#include "TransportLog.h"

class CUSBDevice;
class CSCSIDevice;

class CScannerBase : public CTransportLogClient {
 public:
  enum DataDirection : int { kNoData = 0, kDataIn = 1, kDataOut = 2 };
  enum DeviceKind : int { kKindUSB = 0, kKindSCSI = 1 };
  static constexpr DWORD kMaxCommandBlock = 12;

  CScannerBase() : CTransportLogClient(L"Scanner Base") {}
  CScannerBase(const CScannerBase&) = delete;
  CScannerBase& operator=(const CScannerBase&) = delete;
  ~CScannerBase() override = default;

  virtual bool SetDevice(CDevice* device, int kind);
  virtual bool ExecuteCommand(const BYTE* block, DWORD blockLength, void* data, DWORD dataLength, int direction);

  bool DoSCSICommand(const BYTE* block, DWORD blockLength, void* data, DWORD dataLength, int direction);

 protected:
  CUSBDevice* m_pUSBDevice = nullptr;
  CSCSIDevice* m_pSCSIDevice = nullptr;
};
