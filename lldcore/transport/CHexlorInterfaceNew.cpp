// The scanner's own command generation: 12-byte blocks, data pages with a
// header, and the two commands both generations share.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "ByteOrder.h"
#include "CHexlorInterface.h"
#include "HexlorDataTypes.h"
#include "HexlorDumps.h"
#include "HexlorWindowNew.h"

namespace {

// Opcodes of the 12-byte New blocks. Test-unit-ready has no opcode of its own here; readiness is
// judged from the sense, as TestUnitReadyNew shows.
enum : BYTE {
  kOpRead = 0xA8,
  kOpSend = 0xAA,
  kOpInquiry = 0xE2,
  kOpRequestSense = 0xE3,
  kOpSetWindow = 0xE4,
  kOpReserveUnit = 0xE6,
  kOpReleaseUnit = 0xE7,
  kOpMediaCheck = 0xE8,
  kOpResetFW = 0xFF,
};

constexpr DWORD kBlockNew = 12;
constexpr BYTE kProbeLength = 5;
constexpr DWORD kMatrixPage = 22;
constexpr DWORD kNVRAMPage = 134;
constexpr DWORD kJPEGTablesSize = 128;
constexpr DWORD kIPPage = 36;
constexpr DWORD kTruncPage = 10;
constexpr DWORD kLEDPage = 12;
constexpr DWORD kLampPage = 5;
constexpr DWORD kButtonPage = 21;
constexpr DWORD kCalibrationPage = 36;
constexpr DWORD kGammaHeader = 8;
constexpr DWORD kFlashHeader = 9;

struct BlockNew {
  BYTE b[kBlockNew] = {};
  explicit BlockNew(BYTE opcode) { b[0] = opcode; }
};

// The page is value-initialised, so all its bytes start at zero. It is null instead of throwing
// when memory runs out, and every caller checks for null and fails through NoPage.
std::unique_ptr<BYTE[]> ZeroedPage(size_t size) { return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[size]()); }

}  // namespace

// Logs the method's result and returns `ok` unchanged, so every command can end with `return
// Exit(name, result)`.
bool CHexlorInterface::Exit(const wchar_t* name, bool ok) {
  PXLOG_INFO(L"%s Exit. [%s]", name, ok ? L"TRUE" : L"FALSE");
  return ok;
}

// A page that cannot be had fails the method before anything is sent; the
// caller reads m_ulLastError, which must not keep the last command's "OK".
bool CHexlorInterface::NoPage() {
  PXLOG_ERROR(L"No memory for a data page");
  m_ulLastError = kHexlorUnknownError;
  return false;
}

bool CHexlorInterface::ReadNew(WORD dataType, void* buffer, DWORD size) {
  PXLOG_INFO(L"Read Entered");
  BlockNew block(kOpRead);
  // In New blocks, bytes 3-4 hold the data type and bytes 7-10 the 32-bit transfer length, both
  // big-endian. The full DWORD range fits, unlike the first generation's 24-bit limit.
  WriteBE16(block.b + 3, dataType);
  WriteBE32(block.b + 7, size);
  PXLOGDATA_INFO(L"Data Type: 0x%02X", dataType);
  PXLOGDATA_INFO(L"Data size: 0x%04X", size);
  bool ok = DoSCSICommand(block.b, kBlockNew, buffer, size, kDataIn);
  if (DataOn(LogEntryInfo)) LogData(FirstBytesText(buffer, size));
  return Exit(L"Read", ok);
}

bool CHexlorInterface::SendNew(WORD dataType, void* page, DWORD size) {
  PXLOG_INFO(L"Send Entered");
  BlockNew block(kOpSend);
  WriteBE16(block.b + 3, dataType);
  WriteBE32(block.b + 7, size);
  if (DataOn(LogEntryInfo)) LogData(FirstBytesText(page, size));
  bool ok = DoSCSICommand(block.b, kBlockNew, page, size, kDataOut);
  return Exit(L"Send", ok);
}

bool CHexlorInterface::RequestSenseNew(HexlorSense& sense) {
  PXLOG_INFO(L"RequestSense Entered");
  m_bInSense = true;
  BYTE page[kSensePageNewSize] = {};
  BlockNew block(kOpRequestSense);
  // Byte 10 is the one-byte allocation length of New commands. The page is zeroed, so
  // SenseFromDeviceNew still runs on defined bytes after a failed or short answer.
  block.b[10] = kSensePageNewSize;
  bool ok = DoSCSICommand(block.b, kBlockNew, page, kSensePageNewSize, kDataIn);
  // Without its key and codes (bytes 5-8) the page says nothing usable.
  if (ok && ShortAnswer(kSensePageNewUsable)) ok = false;
  SenseFromDeviceNew(page, sense);
  if (DataOn(LogEntryInfo)) LogData(SenseDump(sense));
  m_bInSense = false;
  return Exit(L"RequestSense", ok);
}

bool CHexlorInterface::TestUnitReadyNew() {
  PXLOG_INFO(L"TestUnitReady Entered.");
  bool ok = RequestSenseNew(m_Sense);
  // When the request itself failed, its I/O code stands: a sense read from
  // nothing would claim "no sense" and hide a time-out or a lost device.
  if (ok) m_ulLastError = SenseToError(m_Sense);
  // Ready means the sense came back and its key is 0. Any other key makes the method false, with
  // the mapped code left in m_ulLastError.
  return ok && m_Sense.Key() == 0;
}

bool CHexlorInterface::MediaCheckNew(BYTE* adfStatus) {
  PXLOG_INFO(L"MediaCheck Entered");
  BYTE page[5] = {};
  BlockNew block(kOpMediaCheck);
  block.b[10] = 5;
  bool ok = DoSCSICommand(block.b, kBlockNew, page, sizeof page, kDataIn);
  if (ok && ShortAnswer(sizeof page)) ok = false;
  // The feeder status is byte 4 of the 5-byte page. It is written out even on failure, when it
  // reads 0 from the zeroed page.
  if (adfStatus) *adfStatus = page[4];
  PXLOGDATA_INFO(L"ADF Status : 0x%02X", page[4]);
  if (ok && page[4] == 0) {
    // An empty feeder is reported through the sense data.
    ok = RequestSenseNew(m_Sense);
    if (ok) {
      // A plain unit attention is treated as success. Otherwise only OK and no-sense keep `ok`, so
      // any other mapped sense code fails the check.
      if (HexlorIsPlainUnitAttention(m_Sense)) {
        m_ulLastError = kHexlorOK;
      } else {
        m_ulLastError = SenseToError(m_Sense);
        if (m_ulLastError != kHexlorOK && m_ulLastError != kHexlorNoSense) ok = false;
      }
    }
  }
  return Exit(L"MediaCheck", ok);
}

bool CHexlorInterface::InquiryNew(HexlorInq& inquiry) {
  PXLOG_INFO(L"Inquiry Entered");
  BYTE probe[kProbeLength] = {};
  BlockNew block(kOpInquiry);
  block.b[10] = kProbeLength;
  bool ok = DoSCSICommand(block.b, kBlockNew, probe, sizeof probe, kDataIn);
  if (ok && ShortAnswer(sizeof probe)) ok = false;
  // Bytes 3-4 of the probe give the full page length. A length of 5 or less means the probe
  // already was the whole page, and nothing more is read.
  const size_t length = ReadBE16(probe + 3);
  if (ok && length > kProbeLength) {
    // The allocation length is one byte: a longer page is read up to 255
    // bytes.  The buffer is zeroed and never smaller than the offsets the
    // mapping reads, so a short answer reads as zeros, not as heap.
    const size_t ask = std::min(length, kInquiryPageNewMaxRead);
    // For example, an announced length of 300 asks for only the maximum one-byte read. The buffer
    // still gets at least kInquiryPageNewMinSize bytes, and `received` is clamped to what was both
    // asked for and transferred.
    const size_t size = std::max(ask, kInquiryPageNewMinSize);
    auto page = ZeroedPage(size);
    if (!page) {
      ok = NoPage();
    } else {
      block.b[10] = static_cast<BYTE>(ask);
      ok = DoSCSICommand(block.b, kBlockNew, page.get(), static_cast<DWORD>(ask), kDataIn);
      if (ok) {
        const size_t received = std::min<size_t>(GetBytesTransferred(), ask);
        InquiryFromDeviceNew(page.get(), size);
        MapInquiryPageNew(page.get(), size, received, inquiry);
      }
    }
  }
  if (DataOn(LogEntryInfo)) LogData(InquiryDump(inquiry));
  return Exit(L"Inquiry", ok);
}

bool CHexlorInterface::ReserveUnitNew(BYTE control) {
  BlockNew block(kOpReserveUnit);
  // New reservation commands carry the control byte in byte 11, the last byte of the block.
  block.b[11] = control;
  return UnitCommand(L"ReserveUnit", block.b, kBlockNew, control);
}

bool CHexlorInterface::ReleaseUnitNew(BYTE control) {
  BlockNew block(kOpReleaseUnit);
  block.b[11] = control;
  return UnitCommand(L"ReleaseUnit", block.b, kBlockNew, control);
}

bool CHexlorInterface::SetWindowNew(const HexlorWindow& window) {
  PXLOG_INFO(L"SetWindow Entered");
  // The New window page is built from the host-order record into a separate structure. The
  // caller's const window is never converted.
  HexlorWindowNew page;
  BuildWindowNew(window, page);
  WindowToDeviceNew(page);
  BlockNew block(kOpSetWindow);
  block.b[10] = kWindowNewLength;
  return Exit(L"SetWindow", DoSCSICommand(block.b, kBlockNew, &page, sizeof page, kDataOut));
}

bool CHexlorInterface::ObjectPositionNew() {
  PXLOG_INFO(L"ObjectPosition Entered");
  // No command is sent, so this reports success and leaves m_ulLastError as the previous command
  // set it.
  PXLOGDATA_INFO(L"Function not supported");
  return Exit(L"ObjectPosition", true);
}

bool CHexlorInterface::SendGammaTablesNew(const BYTE* red, const BYTE* green, const BYTE* blue, WORD length) {
  PXLOG_INFO(L"SendGammaTables Entered.");
  const BYTE* tables[3] = {red, green, blue};
  // The 0xFFFF - kGammaHeader cap keeps `pageSize` within the 16-bit field written at bytes 3-4.
  // For example, a table length of 256 gives a 264-byte page with 0x0108 in that field.
  if (!red || !green || !blue || length == 0 || length > 0xFFFF - kGammaHeader)
    return Exit(L"SendGammaTables", Refuse(L"SendGammaTables: tables missing or too long"));
  const DWORD pageSize = length + kGammaHeader;
  auto page = ZeroedPage(pageSize);
  if (!page) return Exit(L"SendGammaTables", NoPage());
  bool ok = true;
  for (WORD index = 0; index < 3 && ok; ++index) {
    // One buffer serves all three colours. It is cleared on each pass, then the size, the colour
    // index (bytes 5-6) and byte 7 are written before the table is copied in after the 8-byte
    // header.
    std::memset(page.get(), 0, pageSize);
    WriteBE16(page.get() + 3, static_cast<uint16_t>(pageSize));
    WriteBE16(page.get() + 5, index);
    page[7] = 0x10;
    std::memcpy(page.get() + kGammaHeader, tables[index], length);
    ok = SendNew(kTypeGamma, page.get(), pageSize);
  }
  return Exit(L"SendGammaTables", ok);
}

bool CHexlorInterface::SendMatrixNew(const WORD* matrix) {
  PXLOG_INFO(L"SendMatrix Entered.");
  if (!matrix) return Exit(L"SendMatrix", Refuse(L"SendMatrix: no matrix"));
  // A 22-byte page: a 4-byte header, then the 18 coefficient bytes starting at byte 4.
  BYTE page[kMatrixPage] = {};
  page[2] = 0x02;
  page[3] = 0x16;
  // The scanner takes these nine coefficients in host order, unlike every
  // other multi-byte field it reads.
  std::memcpy(page + 4, matrix, 9 * sizeof(WORD));
  return Exit(L"SendMatrix", SendNew(kTypeMatrix, page, sizeof page));
}

bool CHexlorInterface::SendNVRAMNew(const HexlorNVMData& nvm) {
  PXLOG_INFO(L"SendNVRAMNew Entered.");
  BYTE page[kNVRAMPage] = {};
  page[2] = 0x01;
  page[3] = 0x86;
  WriteBE16(page + 4, 0x0012);
  // The record goes in after a 6-byte header. It is swapped in a copy, so the caller's record
  // stays in host order.
  HexlorNVMData wire = nvm;
  NVRAMByteSwap(wire);
  std::memcpy(page + 6, &wire, sizeof wire);
  return Exit(L"SendNVRAMNew", SendNew(kTypeNVRAMWrite, page, sizeof page));
}

bool CHexlorInterface::ResetFWNew() {
  PXLOG_INFO(L"ResetFWNew Entered");
  BlockNew block(kOpResetFW);
  return Exit(L"ResetFWNew", DoSCSICommand(block.b, kBlockNew, nullptr, 0, kNoData));
}

bool CHexlorInterface::SendIPNew(BYTE* parameters) {
  PXLOG_INFO(L"SendIPNew Entered.");
  if (!parameters) return Exit(L"SendIPNew", Refuse(L"SendIPNew: no parameters"));
  // The first four bytes of the caller's buffer are overwritten with the page header, and 36 bytes
  // are sent from it. The buffer must therefore hold at least 36 bytes.
  parameters[0] = 0;
  parameters[1] = 0;
  parameters[2] = 0x64;
  parameters[3] = 0x24;
  return Exit(L"SendIPNew", SendNew(kTypeIP, parameters, kIPPage));
}

bool CHexlorInterface::SendTruncLenNew(bool head, DWORD length) {
  PXLOG_INFO(L"SendTruncLen Entered.");
  if (DataOn(LogEntryInfo)) LogData(TruncLenDump(head, length));
  BYTE page[kTruncPage] = {};
  page[2] = 0x64;
  page[3] = 0x0A;
  page[5] = 0x01;
  // Only the low 16 bits of `length` reach the page, at bytes 6-7. For example, 0x12345 is sent as
  // 0x2345.
  WriteBE16(page + 6, static_cast<uint16_t>(length));
  return Exit(L"SendTruncLen", SendNew(head ? kTypeTruncHead : kTypeTruncTail, page, sizeof page));
}

bool CHexlorInterface::SendPowerSavingTimeNew(WORD minutes) {
  return SendMinutes(L"SendPowerSavingTime", minutes, true, kTypePowerSavingTimeNew);
}

bool CHexlorInterface::SendPowerOffTimeNew(WORD minutes) {
  return SendMinutes(L"SendPowerOffTime", minutes, true, kTypePowerOffTimeNew);
}

bool CHexlorInterface::ReadLampStatusNew(BYTE* status) {
  PXLOG_INFO(L"ReadLampStatus Entered.");
  BYTE page[kLampPage] = {};
  bool ok = ReadNew(kTypeLamp, page, sizeof page);
  if (ok && ShortAnswer(sizeof page)) ok = false;
  // The lamp status is byte 4 of the 5-byte page, and a short answer fails the read.
  if (status) *status = page[4];
  PXLOGDATA_INFO(L"Lamp Status: 0x%02X", page[4]);
  return Exit(L"ReadLampStatus", ok);
}

bool CHexlorInterface::ReadCalibrationFormatNew(HexlorCalibrationFormat& format) {
  PXLOG_INFO(L"ReadCalibrationFormat Entered.");
  BYTE page[kCalibrationPage] = {};
  bool ok = ReadNew(kTypeCalibrationFormat, page, sizeof page);
  // The record starts at byte 4 of the 36-byte page. It is copied and swapped whether or not the
  // read succeeded; after a failure it holds whatever the zeroed page and any partial answer left.
  std::memcpy(&format, page + 4, sizeof format);
  CalibrationFormatByteSwap(format);
  return ok;
}

bool CHexlorInterface::ReadNVRAMNew(HexlorNVMData& nvm) {
  PXLOG_INFO(L"ReadNVRAM Entered.");
  // The record is zeroed first, so every early return leaves zeros rather than stale data. That
  // includes a probe saying the page ends at 5 bytes, which still returns true.
  std::memset(&nvm, 0, sizeof nvm);
  BYTE probe[kProbeLength] = {};
  if (!ReadNew(kTypeNVRAMRead, probe, sizeof probe) || ShortAnswer(sizeof probe)) return false;
  // When byte 2 of the probe is 2, the length is the big-endian word at bytes 3-4 and the record
  // starts at byte 5. Otherwise the length is byte 3 alone and the record starts at byte 4.
  const DWORD length = probe[2] == 2 ? ReadBE16(probe + 3) : probe[3];
  if (length <= kProbeLength) return true;
  // Zeroed and never shorter than header plus record: what the scanner does
  // not deliver reads as zero.
  const size_t size = std::max<size_t>(length, 5 + sizeof nvm);
  auto page = ZeroedPage(size);
  if (!page) return NoPage();
  bool ok = ReadNew(kTypeNVRAMRead, page.get(), length);
  const size_t payload = page[2] == 2 ? 5 : 4;
  // Half a record is no record: written back later (a counter reset sends
  // the whole cached record) it would wipe what the scanner did not send.
  if (ok && ShortAnswer(static_cast<DWORD>(payload + sizeof nvm))) ok = false;
  if (ok) {
    std::memcpy(&nvm, page.get() + payload, sizeof nvm);
    NVRAMByteSwap(nvm);
    if (DataOn(LogEntryInfo)) LogData(NVRAMDump(nvm));
  }
  return ok;
}

bool CHexlorInterface::ReadDuplexTransferMode(HexlorDuplexTransferMode& mode) {
  PXLOG_INFO(L"ReadDuplexTransferMode Entered.");
  std::memset(&mode, 0, sizeof mode);
  // This page is read straight into the record with no header. A short answer fails, but the
  // conversion still runs on the zero-filled remainder.
  bool ok = ReadNew(kTypeDuplexMode, &mode, sizeof mode);
  if (ok && ShortAnswer(sizeof mode)) ok = false;
  DuplexTransferModeFromDevice(mode);
  return Exit(L"ReadDuplexTransferMode", ok);
}

bool CHexlorInterface::ReadBackgroundRasterNew(BYTE* buffer, DWORD length) {
  PXLOG_INFO(L"ReadBackgroundRaster Entered.");
  bool ok = ReadNew(kTypeBackgroundRaster, buffer, length);
  if (DataOn(LogEntryInfo)) LogData(BackgroundRasterDump(buffer, length));
  return Exit(L"ReadBackgroundRaster", ok);
}

bool CHexlorInterface::SendJPEGQuantizationTablesNew(const BYTE* tables) {
  PXLOG_INFO(L"SendJPEGQuantizationTables Entered.");
  if (!tables) return Exit(L"SendJPEGQuantizationTables", Refuse(L"SendJPEGQuantizationTables: no tables"));
  BYTE page[4 + kJPEGTablesSize] = {};
  page[2] = 0x64;
  page[3] = 0x84;
  std::memcpy(page + 4, tables, kJPEGTablesSize);
  return Exit(L"SendJPEGQuantizationTables", SendNew(kTypeJPEGTables, page, sizeof page));
}

bool CHexlorInterface::SendLEDNumNew(BYTE number) {
  PXLOG_INFO(L"SendLEDNum Entered.");
  BYTE page[kLEDPage] = {};
  page[2] = 0x02;
  page[3] = 0x0C;
  page[4] = number;
  return Exit(L"SendLEDNum", SendNew(kTypeLEDNum, page, sizeof page));
}

bool CHexlorInterface::SendFlashRAMNew(const BYTE* data, DWORD length) {
  PXLOG_INFO(L"SendFlashRAM Entered.");
  // The cap keeps `length + kFlashHeader` from wrapping a DWORD. The largest accepted length is
  // 0xFFFFFFF6.
  if (!data || length == 0 || length > 0xFFFFFFFFu - kFlashHeader)
    return Exit(L"SendFlashRAM", Refuse(L"SendFlashRAM: no data or too long"));
  if (DataOn(LogEntryInfo)) LogData(FlashRAMDump(data, length));
  const DWORD pageSize = length + kFlashHeader;
  auto page = ZeroedPage(pageSize);
  if (!page) return Exit(L"SendFlashRAM", NoPage());
  // The 9-byte header has byte 2 set, the data length big-endian at bytes 3-6 and a word at 7-8.
  // The data follows from byte 9.
  page[2] = 0x02;
  WriteBE32(page.get() + 3, length);
  WriteBE16(page.get() + 7, 0x0002);
  std::memcpy(page.get() + kFlashHeader, data, length);
  return Exit(L"SendFlashRAM", SendNew(kTypeFlash, page.get(), pageSize));
}

bool CHexlorInterface::ReadButtonStatusNew(HexlorButtonStatus& status) {
  PXLOG_INFO(L"ReadButtonStatus Entered.");
  BYTE page[kButtonPage] = {};
  bool ok = ReadNew(kTypeButtonStatus, page, sizeof page);
  if (ok && ShortAnswer(sizeof page)) ok = false;
  // The button record starts at byte 5 of the 21-byte page. It is copied even after a short
  // answer, from a page zeroed beforehand.
  std::memcpy(&status, page + 5, sizeof status);
  if (DataOn(LogEntryInfo)) LogData(ButtonStatusDump(status, false));
  return Exit(L"ReadButtonStatus", ok);
}

DWORD CHexlorInterface::WaitForUnitReady() {
  // Each probe runs with a 1000 ms time-out instead of the caller's. The guard puts the caller's
  // time-out back on every return path.
  ScopedCommandTimeout unitReady(*this, kUnitReadyTimeout);
  DWORD result = kHexlorNotReady;
  for (int attempt = 0; attempt < kUnitReadyAttempts; ++attempt) {
    if (m_bNewCommands ? TestUnitReadyNew() : TestUnitReady()) {
      result = kHexlorOK;
      break;
    }
    result = m_ulLastError;
    // A time-out ends the loop at once; any other failure is retried, up to 10 probes.
    if (result == kHexlorTimeoutExpired) break;
  }
  // Giving up is a failure even when the last sense carried no code of its own.
  if (result != kHexlorOK && (m_ulLastError == kHexlorOK || m_ulLastError == kHexlorNoSense)) {
    result = kHexlorNotReady;
  }
  if (result != kHexlorOK) m_ulLastError = result;
  return result;
}

bool CHexlorInterface::ReadImageData(BYTE* buffer, DWORD size, DWORD* bytesRead, bool* endOfPage, DWORD* valueA,
                                     DWORD* valueB, DWORD* valueC, DWORD* transferred) {
  PXLOG_INFO(L"ReadImageData Entered.");
  constexpr WORD kImageQualifier = 0x0A0D;
  // Selects the generation by m_bNewCommands. The first form sends the fixed image qualifier with
  // the 24-bit length limit.
  bool ok = m_bNewCommands ? ReadNew(kTypeImage, buffer, size) : Read(kTypeImage, kImageQualifier, buffer, size);
  DWORD count = 0;
  if (ok) {
    // A short transfer with good status is all the scanner had.
    count = std::min(size, GetBytesTransferred());
    if (endOfPage) *endOfPage = false;
  } else {
    const HexlorSense& s = m_Sense;
    constexpr BYTE kMediumError = 3;
    // An end-of-page answer is a medium error or incorrect-length sense with ASC 0x80 and ASCQ
    // 0x04. Any other failure keeps `ok` false and reports zero bytes.
    if ((s.Key() == kMediumError || s.IncorrectLength()) && s.ASC == 0x80 && s.ASCQ == 0x04) {
      const DWORD residue = s.InfoBytes.get();
      // The incoming *endOfPage picks the reading of the sense information field. When it is set,
      // count is size minus the value; otherwise count is the value itself. For example, size
      // 65536 and value 1000 give 64536 or 1000, and a value above `size` gives `size`.
      if (residue > size)
        count = size;
      else
        count = (endOfPage && *endOfPage) ? size - residue : residue;
      // Never more than the data phase delivered into the buffer.
      const DWORD delivered = s.CommandInfo;
      count = std::min(count, delivered);
      if (endOfPage) *endOfPage = true;
      if (valueA) *valueA = s.VendorValueA();
      if (valueB) *valueB = s.VendorValueB();
      if (valueC) *valueC = s.VendorC;
      ok = true;
    }
  }
  if (bytesRead) *bytesRead = count;
  // The sense's command-information value is reported even when the read succeeded. After a good
  // transfer it reflects whatever sense was last stored.
  if (transferred) *transferred = m_Sense.CommandInfo;
  return Exit(L"ReadImageData", ok);
}
