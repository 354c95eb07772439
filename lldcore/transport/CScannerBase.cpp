/*
 * Binds one transport device by kind and routes each command block through DoSCSICommand, which
 * dumps the block before sending, hands it to the virtual ExecuteCommand, and dumps read-back data
 * afterwards. The base ExecuteCommand sends nothing and returns false, so a working command path
 * needs an override of it.
 */
#include "CScannerBase.h"

#include "CSCSIDevice.h"
#include "CUSBDevice.h"

bool CScannerBase::SetDevice(CDevice* device, int kind) {
  // Both pointers are cleared first, so a failed or repeated call never keeps an earlier binding;
  // dynamic_cast gives null when the object is not of the requested kind, and a null device also
  // yields false.
  m_pUSBDevice = nullptr;
  m_pSCSIDevice = nullptr;
  switch (kind) {
    case kKindUSB:
      m_pUSBDevice = dynamic_cast<CUSBDevice*>(device);
      break;
    case kKindSCSI:
      m_pSCSIDevice = dynamic_cast<CSCSIDevice*>(device);
      break;
    default:
      PXLOG_ERROR(L"Attempt to set an incompatible device object failed.");
      break;
  }
  return m_pUSBDevice || m_pSCSIDevice;
}

bool CScannerBase::ExecuteCommand(const BYTE*, DWORD, void*, DWORD, int) {
  PXLOG_INFO(L"DoSCSICommand Entered.");
  PXLOG_INFO(L"DoSCSICommand Exit. [%s]", L"FALSE");
  return false;
}

bool CScannerBase::DoSCSICommand(const BYTE* block, DWORD blockLength, void* data, DWORD dataLength, int direction) {
  PXLOG_INFO(L"DoSCSICommand Entered.");
  if (DataOn(LogEntryInfo)) {
    std::wstring dump = L"Before Sending Command:\n";
    dump += direction == kDataIn ? L"(Read Data)\n" : direction == kDataOut ? L"(Write Data)\n" : L"(No Data)\n";
    dump += L"Cmd [" + std::to_wstring(blockLength) + L"]: " + FormatHexBytes(GetLogObject(), block, static_cast<LONG>(blockLength)) + L"\n";
    if (direction == kDataOut && data)
      dump += L"Data [" + std::to_wstring(dataLength) + L"]:" + FormatHexBytes(GetLogObject(), static_cast<const BYTE*>(data), static_cast<LONG>(dataLength)) + L"\n";
    LogData(dump);
  }
  bool ok = false;
  // With a SCSI device bound nothing is sent and the call returns false.
  if (!m_pSCSIDevice) ok = ExecuteCommand(block, blockLength, data, dataLength, direction);
  // Read data is dumped only after a successful transfer, since only then does the buffer hold the
  // answer.
  if (ok && direction == kDataIn && data && DataOn(LogEntryInfo)) {
    std::wstring dump = L"After Sending Command:\n(Read Data)\n";
    dump += L"Cmd [" + std::to_wstring(blockLength) + L"]: " + FormatHexBytes(GetLogObject(), block, static_cast<LONG>(blockLength)) + L"\n";
    dump += L"Data [" + std::to_wstring(dataLength) + L"]: " + FormatHexBytes(GetLogObject(), static_cast<const BYTE*>(data), static_cast<LONG>(dataLength)) + L"\n";
    LogData(dump);
  }
  PXLOG_INFO(L"DoSCSICommand Exit. [%s]", ok ? L"TRUE" : L"FALSE");
  return ok;
}
