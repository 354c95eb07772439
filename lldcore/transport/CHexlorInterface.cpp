// The command transport: framing, data and status phases, automatic
// RequestSense and the mapping of failures to device error codes.
#include "CHexlorInterface.h"

#include <cstring>

#include "ByteOrder.h"
#include "CUSBDevice.h"
#include "platform/sync.h"

namespace {

// New generation: the command block travels as a vendor control request.
constexpr BYTE kSendCommandRequest = 0x04;
constexpr BYTE kVendorHostToDevice = 0x40;
constexpr DWORD kNewBlockLength = 12;
constexpr DWORD kFirstBlockLength = 10;
constexpr DWORD kNewStatusLength = 3;
constexpr DWORD kFirstStatusLength = 1;
// The status is read with room to spare: a status unit is exactly its 3 (or
// 1) bytes, so more arriving means the scanner sent data the command never
// asked for, and the "status" would be a stray byte of it.
constexpr DWORD kStatusReadRoom = 64;

// One lock for every command of the process, whichever interface sends it,
// held for the whole command (px::ScopedCriticalSection).  It lives as long
// as the module, and it is recursive because the automatic RequestSense is
// sent from inside the command that needs it.
CRITICAL_SECTION* CommandSection() {
  static CRITICAL_SECTION* section = [] {
    auto* cs = new CRITICAL_SECTION;
    InitializeCriticalSection(cs);
    return cs;
  }();
  return section;
}

}  // namespace

bool CHexlorInterface::ShortAnswer(DWORD needed) {
  if (GetBytesTransferred() >= needed) return false;
  // A fixed page cut short with good status: its fields would read as
  // zeros the scanner never sent.
  PXLOG_ERROR(L"Detected short data phase: %d of %d bytes", static_cast<int>(GetBytesTransferred()),
              static_cast<int>(needed));
  m_ulLastError = kHexlorUnknownError;
  return true;
}

bool CHexlorInterface::Refuse(const wchar_t* why) {
  PXLOG_ERROR(L"%s", why);
  m_ulLastError = kHexlorWrongParameter;
  return false;
}

bool CHexlorInterface::SetDevice(CDevice* device, const HexlorInq* inquiry, DWORD proveTimeout) {
  m_pUSBDevice = nullptr;
  m_pSCSIDevice = nullptr;
  m_pUSBDevice = dynamic_cast<CUSBDevice*>(device);
  if (!m_pUSBDevice) return false;
  if (inquiry) {
    m_Inquiry = *inquiry;
    return true;
  }
  if (proveTimeout) {
    ScopedCommandTimeout prove(*this, proveTimeout);
    if (m_bNewCommands)
      TestUnitReadyNew();
    else
      TestUnitReady();
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::memset(&m_Inquiry, 0, sizeof m_Inquiry);
    if (m_bNewCommands)
      InquiryNew(m_Inquiry);
    else
      Inquiry(m_Inquiry);
    if (m_Inquiry.ProductQualifier == kHexlorDeviceTypeScanner) return true;
  }
  return false;
}

DWORD CHexlorInterface::GetIoErrorCode() const {
  if (!m_pUSBDevice) return kHexlorCannotConnect;
  switch (m_pUSBDevice->GetLastSystemError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return kHexlorCannotConnect;
    case ERROR_WAIT_TIMEOUT:
      return kHexlorTimeoutExpired;
    default:
      return m_pUSBDevice->IsOpen() ? kHexlorUnknownError : kHexlorCannotConnect;
  }
}

DWORD CHexlorInterface::SenseToError(const HexlorSense& sense) { return HexlorSenseToError(sense); }

std::wstring CHexlorInterface::GetLastError(DWORD code) { return HexlorErrorText(code); }

void CHexlorInterface::ResetPipes(DWORD first, DWORD second) {
  m_pUSBDevice->CancelPipeIo(first);
  m_pUSBDevice->ResetPipe(first);
  m_pUSBDevice->CancelPipeIo(second);
  m_pUSBDevice->ResetPipe(second);
}

bool CHexlorInterface::CommandPhase() {
  bool sent;
  if (m_bNewCommands) {
    IO_BLOCK_EX request{};
    request.uOffset = 0;
    request.uLength = kNewBlockLength;
    request.pbyData = m_Block;
    request.uIndex = 0;
    request.bRequest = kSendCommandRequest;
    request.bmRequestType = kVendorHostToDevice;
    request.fTransferDirectionIn = 0;
    PXLOG_INFO(L"Executing Send USB Request");
    DWORD returned = 0;
    sent = m_pUSBDevice->DeviceIoControl(IOCTL_SEND_USB_REQUEST, &request, sizeof request, m_Block, kNewBlockLength,
                                         &returned, false) != FALSE;
  } else {
    sent = m_pUSBDevice->Write(m_Block, kFirstBlockLength, true) == kFirstBlockLength;
  }
  if (!sent) {
    m_ulLastError = GetIoErrorCode();
    PXLOG_ERROR(L"Detected Write Command Phase failure");
    m_pUSBDevice->CancelPipeIo(CUSBDevice::kPipeWrite);
  }
  return sent;
}

bool CHexlorInterface::DataPhase(void* data, DWORD dataLength, int direction, DWORD* moved) {
  if (direction == kDataOut) {
    *moved = m_pUSBDevice->Write(data, dataLength, false);
    // The scanner waits for the whole transfer length announced in the
    // block; a partial write leaves it waiting, so it fails like no write.
    if (*moved == dataLength) return true;
    m_ulLastError = GetIoErrorCode();
    PXLOG_ERROR(L"Detected Write Data Phase failure");
    ResetPipes(CUSBDevice::kPipeWrite, CUSBDevice::kPipeRead);
    return false;
  }
  *moved = m_pUSBDevice->Read(data, dataLength, false);
  // A short read is a good data phase: the status phase decides.
  if (*moved > 0) return true;
  m_ulLastError = GetIoErrorCode();
  PXLOG_ERROR(L"Detected Read Data Phase failure");
  ResetPipes(CUSBDevice::kPipeRead, CUSBDevice::kPipeWrite);
  if (m_ulLastError == kHexlorUnknownError) m_ulLastError = GetIoErrorCode();
  return false;
}

bool CHexlorInterface::StatusPhase() {
  const DWORD length = m_bNewCommands ? kNewStatusLength : kFirstStatusLength;
  BYTE status[kStatusReadRoom] = {};
  if (m_pUSBDevice->Read(status, kStatusReadRoom, false) == length) {
    // The New status echoes block bytes 1-2; anything else is not this
    // command's status.
    if (!m_bNewCommands || (status[0] == m_Block[1] && status[1] == m_Block[2])) {
      m_byStatus = status[length - 1];
      return true;
    }
  }
  m_ulLastError = GetIoErrorCode();
  PXLOG_ERROR(L"Detected Read Status Phase failure");
  ResetPipes(CUSBDevice::kPipeRead, CUSBDevice::kPipeWrite);
  return false;
}

bool CHexlorInterface::ExecuteCommand(const BYTE* block, DWORD blockLength, void* data, DWORD dataLength,
                                      int direction) {
  px::ScopedCriticalSection command(CommandSection());
  if (!m_pUSBDevice) {
    m_ulLastError = kHexlorCannotConnect;
    return false;
  }
  if (!block || blockLength > kMaxCommandBlock) return Refuse(L"Command block missing or longer than 12 bytes");
  if (direction != kNoData && !data && dataLength)
    return Refuse(L"Refusing a data phase without a buffer");
  if (direction != kNoData && (!data || !dataLength)) {
    PXLOG_WARN(L"Detected no data condition and incorrect direction flag, correcting");
    direction = kNoData;
  }
  std::memset(m_Block, 0, sizeof m_Block);
  std::memcpy(m_Block, block, blockLength);
  if (!m_bInSense) {
    std::memset(&m_Sense, 0, sizeof m_Sense);
    m_ulLastError = 0;
  }
  // The status byte belongs to this command alone: a check condition left
  // by the previous one must not start a RequestSense for this one.
  m_byStatus = 0;
  m_ulBytesTransferred = 0;
  m_pUSBDevice->SetTimeout(m_ulCommandTimeout);

  DWORD moved = 0;
  bool statusRead = false;
  bool ok = CommandPhase();
  if (ok && direction != kNoData) {
    ok = DataPhase(data, dataLength, direction, &moved);
    if (ok) PXLOG_INFO(L"Actual bytes transferred = %d", static_cast<int>(moved));
  }
  if (ok) ok = statusRead = StatusPhase();
  m_ulBytesTransferred = moved;

  if (statusRead && m_byStatus == kStatusCheckCondition) {
    PXLOG_WARN(L"Received a check condition status byte.");
    if (!m_bInSense) {
      m_bInSense = true;
      bool sensed = m_bNewCommands ? RequestSenseNew(m_Sense) : RequestSense(m_Sense);
      if (sensed) m_ulLastError = SenseToError(m_Sense);
      m_Sense.CommandInfo = moved;
      m_bInSense = false;
      m_ulBytesTransferred = moved;
      ok = false;
    }
  } else if (statusRead) {
    PXLOG_INFO(L"Status Byte: %02X", m_byStatus);
  }
  // A failed command always leaves a failure code behind.
  if (!ok && m_ulLastError == kHexlorOK) m_ulLastError = kHexlorUnknownError;
  if (!ok && m_ulLastError != kHexlorNoSense)
    PXLOG_ERROR(L"Calling GetLastError(): %s", GetLastError(m_ulLastError).c_str());
  return ok;
}

bool CHexlorInterface::UnitCommand(const wchar_t* name, const BYTE* block, DWORD blockLength, BYTE control) {
  PXLOG_INFO(L"%s Entered", name);
  PXLOGDATA_INFO(L"Control: 0x%02X", control);
  return Exit(name, DoSCSICommand(block, blockLength, nullptr, 0, kNoData));
}

bool CHexlorInterface::SendMinutes(const wchar_t* name, WORD minutes, bool newPage, WORD dataType) {
  PXLOG_INFO(L"%s Entered.", name);
  PXLOGDATA_INFO(L"\nTime: %d", minutes);
  bool ok;
  if (newPage) {
    BYTE page[6] = {};
    page[3] = sizeof page;
    WriteBE16(page + 4, minutes);
    ok = SendNew(dataType, page, sizeof page);
  } else {
    BYTE value[2];
    WriteBE16(value, minutes);
    ok = Send(static_cast<BYTE>(dataType), 0, value, sizeof value);
  }
  return Exit(name, ok);
}
