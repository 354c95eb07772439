// The first command generation: SCSI-like 6- and 10-byte blocks, with the
// generic Read and Send carrying a data type code and a qualifier.  This
// system's model speaks the New generation; these serve models that keep
// the first.
#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "CHexlorInterface.h"
#include "HexlorDataTypes.h"
#include "HexlorDumps.h"

namespace {

// Opcodes of the first generation's blocks. Opcodes below 0x20 go in a 6-byte block and the rest
// in a 10-byte block, as the calls below pass kShortBlock or kLongBlock.
enum : BYTE {
  kOpTestUnitReady = 0x00,
  kOpRequestSense = 0x03,
  kOpMediaCheck = 0x08,
  kOpInquiry = 0x12,
  kOpReserveUnit = 0x16,
  kOpReleaseUnit = 0x17,
  kOpScan = 0x1B,
  kOpSetWindow = 0x24,
  kOpRead = 0x28,
  kOpSend = 0x2A,
  kOpObjectPosition = 0x31,
};

constexpr WORD kQualifierRead = 0x0A0D;
constexpr WORD kQualifierMatrix = 0x0D0A;
constexpr WORD kQualifierNVRAM = 0x0012;
constexpr WORD kQualifierFlash = 0x0002;
constexpr WORD kQualifierTrunc = 0x0001;
constexpr DWORD kShortBlock = 6;
constexpr DWORD kLongBlock = 10;
constexpr BYTE kInquiryFirstRead = 0x60;
constexpr BYTE kSenseLength = 22;
constexpr BYTE kLongSenseLength = 32;

// A zeroed 10-byte block with only the opcode set. Six-byte commands build the same record and
// pass kShortBlock, so the device sees just bytes 0-5.
struct Block {
  BYTE b[kLongBlock] = {};
  explicit Block(BYTE opcode) { b[0] = opcode; }
};

}  // namespace

bool CHexlorInterface::TestUnitReady() {
  PXLOG_INFO(L"TestUnitReady Entered.");
  Block block(kOpTestUnitReady);
  return Exit(L"TestUnitReady", DoSCSICommand(block.b, kShortBlock, nullptr, 0, kNoData));
}

bool CHexlorInterface::ResetUnit() {
  PXLOG_INFO(L"Reset Unit Entered");
  // Reset reuses the TestUnitReady opcode and sets 0x01 in byte 5 of the 6-byte block. Only that
  // byte tells the two commands apart.
  Block block(kOpTestUnitReady);
  block.b[5] = 0x01;
  return Exit(L"Reset Unit", DoSCSICommand(block.b, kShortBlock, nullptr, 0, kNoData));
}

bool CHexlorInterface::RequestSense(HexlorSense& sense) {
  PXLOG_INFO(L"RequestSense Entered");
  m_bInSense = true;
  // The allocation length in byte 4 is 32 bytes with long sense and 22 otherwise. The record is
  // zeroed first, so any bytes a short answer leaves unfilled read as zero after SenseFromDevice.
  const BYTE length = m_bLongSense ? kLongSenseLength : kSenseLength;
  std::memset(&sense, 0, sizeof sense);
  Block block(kOpRequestSense);
  block.b[4] = length;
  bool ok = DoSCSICommand(block.b, kShortBlock, &sense, length, kDataIn);
  SenseFromDevice(sense);
  if (DataOn(LogEntryInfo)) LogData(SenseDump(sense));
  m_bInSense = false;
  return Exit(L"RequestSense", ok);
}

bool CHexlorInterface::MediaCheck(BYTE* status, BYTE checkType) {
  PXLOG_INFO(L"MediaCheck Entered");
  PXLOGDATA_INFO(L"Check Type: 0x%02X", checkType);
  BYTE adf = 0;
  Block block(kOpMediaCheck);
  // Byte 3 carries the caller's check type. Byte 4 asks for a single status byte, which lands in a
  // local variable so that a null `status` is still allowed.
  block.b[3] = checkType;
  block.b[4] = 0x01;
  bool ok = DoSCSICommand(block.b, kShortBlock, &adf, 1, kDataIn);
  if (status) *status = adf;
  PXLOGDATA_INFO(L"ADF Status : 0x%02X", adf);
  return Exit(L"MediaCheck", ok);
}

bool CHexlorInterface::Inquiry(HexlorInq& inquiry) {
  PXLOG_INFO(L"Inquiry Entered");
  // Clearing the qualifier means a failed or empty first read cannot match the scanner device type
  // and trigger the second read.
  inquiry.ProductQualifier = 0;
  Block block(kOpInquiry);
  // The first read always asks for 0x60 (96) bytes. Only a scanner answer is read again, at its
  // announced length.
  block.b[4] = kInquiryFirstRead;
  bool ok = DoSCSICommand(block.b, kShortBlock, &inquiry, kInquiryFirstRead, kDataIn);
  if (inquiry.ProductQualifier == kHexlorDeviceTypeScanner) {
    InquiryFromDevice(inquiry);
    // The full length is AdditionalLength plus the 5 header bytes, capped at the record size. For
    // example, AdditionalLength 91 gives 96, while a large value is cut to sizeof(HexlorInq).
    const BYTE length = static_cast<BYTE>(std::min<unsigned>(inquiry.AdditionalLength + 5u, sizeof(HexlorInq)));
    // Back to wire order first, so that bytes the second answer does not
    // cover come out of the final conversion as they went in.
    InquiryFromDevice(inquiry);
    block.b[4] = length;
    ok = DoSCSICommand(block.b, kShortBlock, &inquiry, length, kDataIn);
    InquiryFromDevice(inquiry);
  }
  if (DataOn(LogEntryInfo)) LogData(InquiryDump(inquiry));
  return Exit(L"Inquiry", ok);
}

bool CHexlorInterface::ReserveUnit(BYTE control) {
  Block block(kOpReserveUnit);
  block.b[5] = control;
  return UnitCommand(L"ReserveUnit", block.b, kShortBlock, control);
}

bool CHexlorInterface::ReleaseUnit(BYTE control) {
  Block block(kOpReleaseUnit);
  block.b[5] = control;
  return UnitCommand(L"ReleaseUnit", block.b, kShortBlock, control);
}

bool CHexlorInterface::Scan(bool preview, bool quality) {
  PXLOG_INFO(L"Scan Entered");
  PXLOGDATA_INFO(L"Preview: [%s]\nQuality: [%s]\n", preview ? L"TRUE" : L"FALSE", quality ? L"TRUE" : L"FALSE");
  Block block(kOpScan);
  if (quality) block.b[5] = 0x80;
  return Exit(L"Scan", DoSCSICommand(block.b, kShortBlock, nullptr, 0, kNoData));
}

bool CHexlorInterface::SetWindow(HexlorWindow& window) {
  PXLOG_INFO(L"SetWindow Entered");
  // The transfer length is the descriptor length plus the header. It goes out in the single byte 8
  // of the 10-byte block.
  const DWORD length = window.Data.Length + sizeof(HexlorWindowHeader);
  // The record holds at most the 71-byte descriptor; a longer length would
  // send bytes from beyond it.
  if (length > sizeof(HexlorWindow)) return Exit(L"SetWindow", Refuse(L"SetWindow: descriptor length too long"));
  Block block(kOpSetWindow);
  block.b[8] = static_cast<BYTE>(length);
  if (DataOn(LogEntryInfo)) LogData(WindowDump(window));
  // WindowToDevice converts in place and is applied twice. The wire-order bytes are sent, and the
  // second call puts the caller's record back in host order.
  WindowToDevice(window);
  bool ok = DoSCSICommand(block.b, kLongBlock, &window, length, kDataOut);
  WindowToDevice(window);
  return Exit(L"SetWindow", ok);
}

bool CHexlorInterface::Read(BYTE dataType, WORD qualifier, void* buffer, DWORD length) {
  PXLOG_INFO(L"Read Entered");
  PXLOGDATA_INFO(L"Data Type: 0x%02X", dataType);
  PXLOGDATA_INFO(L"Data Type Qualifier: 0x%04X", qualifier);
  // Byte 2 holds the data type, bytes 4-5 the qualifier (big-endian) and bytes 6-8 the 24-bit
  // length. For example, 0x012345 goes out as 01 23 45, so anything above 0xFFFFFF is refused
  // before a command is built.
  if (length > kMaxTransferLength24) return Exit(L"Read", Refuse(L"Read: length does not fit 24 bits"));
  Block block(kOpRead);
  block.b[2] = dataType;
  WriteBE16(block.b + 4, qualifier);
  WriteBE24(block.b + 6, length);
  bool ok = DoSCSICommand(block.b, kLongBlock, buffer, length, kDataIn);
  if (DataOn(LogEntryInfo)) LogData(FirstBytesText(buffer, length));
  return Exit(L"Read", ok);
}

bool CHexlorInterface::Send(BYTE dataType, WORD qualifier, const void* buffer, DWORD length) {
  PXLOG_INFO(L"Send Entered");
  if (length > kMaxTransferLength24) return Exit(L"Send", Refuse(L"Send: length does not fit 24 bits"));
  if (DataOn(LogEntryInfo)) LogData(FirstBytesText(buffer, length));
  Block block(kOpSend);
  block.b[2] = dataType;
  WriteBE16(block.b + 4, qualifier);
  WriteBE24(block.b + 6, length);
  // The buffer is only read in a data-out phase. The const_cast exists because DoSCSICommand takes
  // a non-const pointer.
  return Exit(L"Send", DoSCSICommand(block.b, kLongBlock, const_cast<void*>(buffer), length, kDataOut));
}

bool CHexlorInterface::ObjectPosition(BYTE position) {
  PXLOG_INFO(L"ObjectPosition Entered");
  PXLOGDATA_INFO(L"Position: 0x%02X", position);
  Block block(kOpObjectPosition);
  block.b[1] = position;
  return Exit(L"ObjectPosition", DoSCSICommand(block.b, kLongBlock, nullptr, 0, kNoData));
}

bool CHexlorInterface::SendGammaTables(const BYTE* red, const BYTE* green, const BYTE* blue, WORD length) {
  PXLOG_INFO(L"SendGammaTables Entered.");
  // A zero length or any missing table is refused before anything is sent, so the scanner never
  // receives a partial set of curves.
  if (!red || !green || !blue || length == 0)
    return Exit(L"SendGammaTables", Refuse(L"SendGammaTables: tables missing"));
  if (DataOn(LogEntryInfo)) {
    const long shown = std::min<long>(length, 10);
    LogData(L"\nGamma Red: " + HexBytesText(red, shown) + L"\nGamma Green: " + HexBytesText(green, shown) +
                          L"\nGamma Blue: " + HexBytesText(blue, shown) + L"\n\n");
  }
  const BYTE* tables[3] = {red, green, blue};
  bool ok = true;
  // Each colour goes as its own Send, with the qualifier 0, 1 or 2 for red, green or blue. The
  // loop stops at the first failure, and m_ulLastError then holds that command's code.
  for (WORD index = 0; index < 3 && ok; ++index) ok = Send(kTypeGamma, index, tables[index], length);
  return Exit(L"SendGammaTables", ok);
}

bool CHexlorInterface::SendMatrix(const WORD* matrix) {
  PXLOG_INFO(L"SendMatrix Entered.");
  if (!matrix) return Exit(L"SendMatrix", Refuse(L"SendMatrix: no matrix"));
  // A copy goes to the wire: the caller's matrix stays in host order for
  // the next send.
  WORD wire[9];
  for (int i = 0; i < 9; ++i) wire[i] = SwapBytes(matrix[i]);
  // When the inquiry lacks ability bit 0x10, this only logs the fact. The matrix is still sent,
  // and the scanner's status decides the result.
  if (!(m_Inquiry.AbilityEx3 & 0x10)) PXLOG_INFO(L"SendMatrix Not Supported");
  LogData(L"\nmatrix 3x3: " + HexBytesText(wire, sizeof wire) + L"\n\n");
  return Exit(L"SendMatrix", Send(kTypeMatrix, kQualifierMatrix, wire, sizeof wire));
}

bool CHexlorInterface::SendNVRAM(const HexlorNVMData& nvm) {
  PXLOG_INFO(L"SendNVRAM Entered.");
  if (DataOn(LogEntryInfo)) LogData(NVRAMDump(nvm));
  // Swapped in a copy: the caller's record (often the driver's cached
  // counters) stays in host order.
  HexlorNVMData wire = nvm;
  NVRAMByteSwap(wire);
  return Exit(L"SendNVRAM", Send(kTypeNVRAMWrite, kQualifierNVRAM, &wire, sizeof wire));
}

bool CHexlorInterface::SendFlashRAM(const BYTE* data, DWORD length) {
  PXLOG_INFO(L"SendFlashRAM Entered.");
  if (DataOn(LogEntryInfo)) LogData(FlashRAMDump(data, length));
  return Exit(L"SendFlashRAM", Send(kTypeFlash, kQualifierFlash, data, length));
}

bool CHexlorInterface::SendTruncLen(bool head, DWORD value) {
  PXLOG_INFO(L"SendTruncLen Entered.");
  // The value is split into 16-bit halves, and each half is written big-endian with the low half
  // first. For example, 0x00012345 becomes 23 45 00 01. When m_bLongSense is set, only the first
  // two bytes (the low half) are sent.
  const WORD low = static_cast<WORD>(value), high = static_cast<WORD>(value >> 16);
  if (DataOn(LogEntryInfo)) LogData(TruncLenDump(head, value));
  BYTE data[4];
  WriteBE16(data, low);
  WriteBE16(data + 2, high);
  return Exit(L"SendTruncLen",
              Send(head ? kTypeTruncHead : kTypeTruncTail, kQualifierTrunc, data, m_bLongSense ? 2 : 4));
}

bool CHexlorInterface::LampControl(bool on) {
  PXLOG_INFO(L"LampControl Entered.");
  // The lamp page is one byte: 1 for on, 0 for off, with qualifier 0.
  BYTE data = on ? 1 : 0;
  PXLOGDATA_INFO(L"\nLamp: %d", data);
  return Exit(L"LampControl", Send(kTypeLamp, 0, &data, 1));
}

bool CHexlorInterface::SendPowerSavingTime(WORD minutes) {
  return SendMinutes(L"SendPowerSavingTime", minutes, false, kTypePowerSavingTimeFirst);
}

bool CHexlorInterface::SendPowerOffTime(WORD minutes) {
  return SendMinutes(L"SendPowerOffTime", minutes, false, kTypePowerOffTimeFirst);
}

bool CHexlorInterface::SendLEDNum(BYTE number) {
  PXLOG_INFO(L"SendLEDNum Entered.");
  PXLOGDATA_INFO(L"\nLED Num: %d", number);
  // An 8-byte page with the LED number in byte 0 and zeros after it.
  BYTE data[8] = {number};
  return Exit(L"SendLEDNum", Send(kTypeLEDNum, kQualifierRead, data, sizeof data));
}

bool CHexlorInterface::SendJPEGQuantizationTables(const BYTE* tables) {
  PXLOG_INFO(L"SendJPEGQuantizationTables Entered.");
  if (!tables) return Exit(L"SendJPEGQuantizationTables", Refuse(L"SendJPEGQuantizationTables: no tables"));
  // The 128 bytes are copied into a local buffer, so the pointer handed to the non-const transfer
  // path is this function's own.
  BYTE copy[128];
  std::memcpy(copy, tables, sizeof copy);
  return Exit(L"SendJPEGQuantizationTables", Send(kTypeJPEGTables, kQualifierRead, copy, sizeof copy));
}

bool CHexlorInterface::ReadLampStatus(BYTE* status) {
  PXLOG_INFO(L"ReadLampStatus Entered.");
  BYTE lamp = 0;
  bool ok = Read(kTypeLamp, kQualifierRead, &lamp, 1);
  if (status) *status = lamp;
  PXLOGDATA_INFO(L"Lamp Status: 0x%02X", lamp);
  return Exit(L"ReadLampStatus", ok);
}

bool CHexlorInterface::ReadCalibrationFormat(HexlorCalibrationFormat& format) {
  PXLOG_INFO(L"ReadCalibrationFormat Entered.");
  // The swap runs before the read as well as after. Bytes the scanner does not deliver then come
  // out of the second swap as they went in, rather than reversed.
  CalibrationFormatByteSwap(format);
  bool ok = Read(kTypeCalibrationFormat, kQualifierRead, &format, sizeof format);
  CalibrationFormatByteSwap(format);
  if (DataOn(LogEntryInfo)) LogData(CalibrationFormatDump(format));
  return Exit(L"ReadCalibrationFormat", ok);
}

bool CHexlorInterface::ReadNVRAM(HexlorNVMData& nvm) {
  PXLOG_INFO(L"ReadNVRAM Entered.");
  // Same two-swap pattern as the calibration format: a short read leaves the unfilled fields of
  // the caller's record unchanged, not byte-reversed.
  NVRAMByteSwap(nvm);
  bool ok = Read(kTypeNVRAMRead, kQualifierRead, &nvm, sizeof nvm);
  NVRAMByteSwap(nvm);
  if (DataOn(LogEntryInfo)) LogData(NVRAMDump(nvm));
  return Exit(L"ReadNVRAM", ok);
}

bool CHexlorInterface::ReadBackgroundRaster(BYTE* buffer, DWORD length) {
  PXLOG_INFO(L"ReadBackgroundRaster Entered.");
  bool ok = Read(kTypeBackgroundRaster, kQualifierRead, buffer, length);
  if (DataOn(LogEntryInfo)) LogData(BackgroundRasterDump(buffer, length));
  return Exit(L"ReadBackgroundRaster", ok);
}

bool CHexlorInterface::ReadButtonStatus(HexlorButtonStatus& status) {
  PXLOG_INFO(L"ReadButtonStatus Entered.");
  // The button record is read directly, with no page header. The dump's second argument is true
  // here and false in the New form.
  bool ok = Read(kTypeButtonStatus, kQualifierRead, &status, sizeof status);
  if (DataOn(LogEntryInfo)) LogData(ButtonStatusDump(status, true));
  return Exit(L"ReadButtonStatus", ok);
}
