/*
 * Turns the scanner's binary records into readable log text. Each record type has a table of
 * DumpLine rows giving a field's offset, width, display kind and printf format; Dump walks a table
 * in order, copies each field out of the packed record and appends one formatted piece through
 * Appendf. The macros build those rows from the structure definitions, so offsets and sizes follow
 * the structures. Smaller records such as truncation lengths, button status and raw buffers are
 * formatted directly, with hex groups going through HexBytesText.
 */
#include "HexlorDumps.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "ByteOrder.h"
#include "common/Utilities.h"

namespace {

void Appendf(std::wstring& out, const wchar_t* fmt, ...) {
  wchar_t buf[256];
  va_list ap;
  va_start(ap, fmt);
  // vswprintf returns a negative count when the text would not fit the 256-character buffer or the
  // format fails, so such a line is dropped entirely rather than appended in part.
  int n = std::vswprintf(buf, sizeof buf / sizeof buf[0], fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

// A fixed-width text field of single-byte characters, up to its first NUL.
std::wstring Text(const uint8_t* field, size_t size) {
  // Each byte is widened to the code point of the same value, with no code-page conversion; a
  // 4-byte field holding 'A', 'B', 0, 'C' yields L"AB", and a field with no NUL yields all size
  // bytes.
  const size_t n = strnlen(reinterpret_cast<const char*>(field), size);
  std::wstring out;
  for (size_t i = 0; i < n; ++i) out += static_cast<wchar_t>(field[i]);
  return out;
}

// How one field of a record is shown: as a number of its width (signed or
// not), as the hex of its bytes, or as text.
enum class Show : uint8_t { kU8, kU16, kU32, kS8, kS16, kS32, kHex, kText };

// One line of a dump: a format with exactly one conversion, which takes the
// field at `offset` of the record.  Groups and texts use "%ls".
struct DumpLine {
  const wchar_t* format;
  size_t offset;
  Show show;
  size_t size;  // bytes of a kHex or kText field
};

template <class T>
T Field(const uint8_t* p) {
  T v;
  // memcpy reads the field without assuming alignment, which matters because the records are
  // packed and fields sit at odd offsets such as 9; the value keeps whatever byte order the record
  // holds.
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <size_t N>
std::wstring Dump(const void* record, const DumpLine (&lines)[N], std::wstring out = {}) {
  const auto* raw = static_cast<const uint8_t*>(record);
  for (const DumpLine& l : lines) {
    const uint8_t* p = raw + l.offset;
    switch (l.show) {
      // The unsigned{} and int{} wrappers give each argument the type its %X, %u or %d conversion
      // expects after vararg promotion; for kS8 a stored byte 0xFF becomes -1.
      case Show::kU8: Appendf(out, l.format, unsigned{p[0]}); break;
      case Show::kU16: Appendf(out, l.format, unsigned{Field<uint16_t>(p)}); break;
      case Show::kU32: Appendf(out, l.format, Field<uint32_t>(p)); break;
      case Show::kS8: Appendf(out, l.format, int{Field<int8_t>(p)}); break;
      case Show::kS16: Appendf(out, l.format, int{Field<int16_t>(p)}); break;
      case Show::kS32: Appendf(out, l.format, Field<int32_t>(p)); break;
      // The temporary string from HexBytesText lives until the end of the full expression, so its
      // c_str pointer stays valid through Appendf.
      case Show::kHex: Appendf(out, l.format, HexBytesText(p, static_cast<long>(l.size)).c_str()); break;
      case Show::kText: Appendf(out, l.format, Text(p, l.size).c_str()); break;
    }
  }
  return out;
}

// A number under its label, in hexadecimal of the field's width.
#define HEX_OF_WIDTH(label, type)                                                      \
  sizeof(type) == 1 ? label L": 0x%02X\n" : sizeof(type) == 2 ? label L": 0x%04X\n" \
                                                               : label L": 0x%08X\n"
// Pairs with HEX_OF_WIDTH: both choose by sizeof, so a 2-byte field gets Show::kU16 and a label
// followed by ": 0x%04X" and a newline, while any width above 2 falls to the 32-bit choice.
#define SHOW_OF_WIDTH(type) (sizeof(type) == 1 ? Show::kU8 : sizeof(type) == 2 ? Show::kU16 : Show::kU32)

// Inquiry: each field under its own name.  The field after a byte group
// starts its line with a line break of its own.
#define INQ_ROW(format, field, show) {format, offsetof(HexlorInq, field), show, sizeof(HexlorInq::field)}
// L"" #field joins the stringized member name onto an empty wide literal, so the member name
// itself becomes the wide label.
#define INQ_NUM(field) INQ_ROW(HEX_OF_WIDTH(L"" #field, HexlorInq::field), field, SHOW_OF_WIDTH(HexlorInq::field))
#define INQ_TEXT(field) INQ_ROW(L"" #field L": %ls\n", field, Show::kText)
#define INQ_GROUP(field) INQ_ROW(L"" #field L": %ls", field, Show::kHex)
// Rows run in the structure's field order; the entries that spell out their own format do so to
// open with the line break that follows a hex group, or, for AbilityEx8, to end with a blank line.
const DumpLine kInquiryLines[] = {
    INQ_NUM(ProductQualifier), INQ_NUM(RMB_DType), INQ_NUM(IVersion), INQ_NUM(AENC), INQ_NUM(AdditionalLength),
    INQ_GROUP(SIDReserved),
    INQ_ROW(L"\nAddr: 0x%02X\n", Addr, Show::kU8),
    INQ_TEXT(VendorIdent),
    INQ_TEXT(ProductIdent),
    INQ_TEXT(ProductReversion),
    INQ_NUM(Ability), INQ_NUM(OpticalResolution), INQ_NUM(MaximumResolution), INQ_NUM(ExtendedAbility),
    INQ_NUM(MaxGrayXRes), INQ_NUM(MaxGrayYRes), INQ_NUM(MaxColorXRes), INQ_NUM(MaxColorYRes),
    INQ_NUM(MaxSizeReadByDriver), INQ_NUM(AbilityEx1), INQ_NUM(AbilityEx2), INQ_NUM(AbilityEx3), INQ_NUM(LineDif),
    INQ_NUM(ColorPixelBound), INQ_NUM(GrayPixelBound), INQ_NUM(Gray4bitsPixelBound), INQ_NUM(LineartPixelBound),
    INQ_NUM(HalftonePixelBound), INQ_NUM(ErrorDiffusionPixelBound), INQ_NUM(ChannelsPerPixel),
    INQ_NUM(BitsPerChannel), INQ_NUM(ScannerType), INQ_NUM(HalftoneNum), INQ_NUM(ErrorDiffusionNum),
    INQ_GROUP(HalftoneIndex),
    INQ_ROW(L"\nMaxShadingTarget: 0x%04X\n", MaxShadingTarget, Show::kU16),
    INQ_NUM(TransparencyMaxWidth), INQ_NUM(TransparencyMaxLength), INQ_NUM(FlatbedMaxWidth),
    INQ_NUM(FlatbedMaxLength), INQ_NUM(ADFMaxWidth), INQ_NUM(ADFMaxLength), INQ_NUM(OpticalResEx),
    INQ_NUM(ASICShadingTableType), INQ_NUM(ButtonNumber), INQ_NUM(AbilityEx4), INQ_NUM(AbilityEx5),
    INQ_NUM(AbilityEx6),
    INQ_GROUP(ByModelFields),
    INQ_ROW(L"\nAbilityEx7: 0x%02X\n", AbilityEx7, Show::kU8),
    INQ_NUM(YCbCrCapability), INQ_NUM(ADFHardMaxLengthHighByte), INQ_NUM(ADFHardMaxLength),
    INQ_ROW(L"AbilityEx8: 0x%02X\n\n", AbilityEx8, Show::kU8),
};
#undef INQ_GROUP
#undef INQ_TEXT
#undef INQ_NUM
#undef INQ_ROW

// NVRAM, spelled as service has always read it: the duplex count opens the
// dump and comes again in its place; the serial number and the roller
// count end without a line break.
#define NVM(format, field, show) {format, offsetof(HexlorNVMData, field), show, sizeof(HexlorNVMData::field)}
// Counts are unsigned 32-bit and edge offsets signed 16-bit, so an edge stored as 0xFFFE prints as
// -2.
const DumpLine kNVRAMLines[] = {
    NVM(L"\nADF Duplex Mode Scan Count: %u\n", ADFDuplexModeScanCount, Show::kU32),
    NVM(L"Pad Scan Count: %u\n", PadScanCount, Show::kU32),
    NVM(L"ADF Single Mode Scan Count: %u\n", ADFSingleModeScanCount, Show::kU32),
    NVM(L"ADF Duplex Mode Scan Count: %u\n", ADFDuplexModeScanCount, Show::kU32),
    NVM(L"Fletbed Scan Count: %u\n", FlatbedScanCount, Show::kU32),
    NVM(L"Leading Edge Fletbed: %d\n", LeadingEdgeFlatbed, Show::kS16),
    NVM(L"Side Edge Fletbed: %d\n", SideEdgeFlatbed, Show::kS16),
    NVM(L"Leading Edge ADF Front Page: %d\n", LeadingEdgeADFFrontPage, Show::kS16),
    NVM(L"Side Edge ADF Front Page: %d\n", SideEdgeADFFrontPage, Show::kS16),
    NVM(L"Leading Edge ADF Rear Page: %d\n", LeadingEdgeADFRearPage, Show::kS16),
    NVM(L"Side Edge ADF Rear Page: %d\n", SideEdgeADFRearPage, Show::kS16),
    NVM(L"Born Month: %u\n", BornMonth, Show::kU16),
    NVM(L"Born Day: %u\n", BornDay, Show::kU16),
    NVM(L"Born Year: %u\n", BornYear, Show::kU16),
    NVM(L"First Scan Month: %u\n", FirstScanMonth, Show::kU16),
    NVM(L"First Scan Day: %u\n", FirstScanDay, Show::kU16),
    NVM(L"First Scan Year: %u\n", FirstScanYear, Show::kU16),
    NVM(L"Vertical Magnification: %u\n", VerticalMagnification, Show::kU16),
    NVM(L"Horizontal Magnification: %u\n", HorizontalMagnification, Show::kU16),
    NVM(L"CCD Type: 0x%02X\n", CCDType, Show::kU8),
    NVM(L"Scan Speed: 0x%02X\n", ScanSpeed, Show::kU8),
    NVM(L"SN: %ls", SerialNumber, Show::kText),
    NVM(L"Power Saving Time: %u\n", PowerSavingTime, Show::kU16),
    NVM(L"Auto Feed: %u\n", AutoFeed, Show::kU8),
    NVM(L"Roller Count: %u", RollerCount, Show::kU32),
    NVM(L"Multifeed Count: %u\n", MultifeedCount, Show::kU32),
    NVM(L"Jam Count: %u\n", JamCount, Show::kU32),
    NVM(L"Identify Info: %ls\n", IdentifyInfo, Show::kText),
    NVM(L"Formal Name: %ls\n\n", FormalName, Show::kText),
};
#undef NVM

#define SENSE(format, field, show) {format, offsetof(HexlorSense, field), show, sizeof(HexlorSense::field)}
// InfoBytes is read as a signed 32-bit value in the record's stored byte order; CommandInfo,
// SenseKeySpecific and ASByte print as hex of their full declared size.
const DumpLine kSenseLines[] = {
    SENSE(L"\nErrorCode = 0x%02X\n", ErrorCode, Show::kU8),
    SENSE(L"SegNum = 0x%02X\n", SegNum, Show::kU8),
    SENSE(L"SenseKey = 0x%02X\n", SenseKey, Show::kU8),
    SENSE(L"InfoBytes = %d\n", InfoBytes, Show::kS32),
    SENSE(L"AddLength = 0x%02X\n", AddLength, Show::kU8),
    SENSE(L"CommandInfo: %ls\n", CommandInfo, Show::kHex),
    SENSE(L"Additional Sense Code = 0x%02X\n", ASC, Show::kU8),
    SENSE(L"Additional Sense Qualifier= 0x%02X\n", ASCQ, Show::kU8),
    SENSE(L"SenseKeySpecific: %ls", SenseKeySpecific, Show::kHex),
    SENSE(L"\nASByte: %ls\n", ASByte, Show::kHex),
};
#undef SENSE

// The window under the labels of its dump: "Data." for the header,
// "Desc." for the descriptor.  JPEGQuality and the reserved tail have no line.
#define WIN(format, part, field, show)                                                          \
  {format, offsetof(HexlorWindow, part) + offsetof(decltype(HexlorWindow::part), field), show, \
   sizeof(decltype(HexlorWindow::part)::field)}
// Through WIN, the offset adds the member's position inside Desc to Desc's position inside
// HexlorWindow, so each row addresses the field within the whole window record.
#define DESC(field) \
  WIN(HEX_OF_WIDTH(L"Desc." #field, HexlorWindowDescriptor::field), Desc, field, SHOW_OF_WIDTH(HexlorWindowDescriptor::field))
// Hex-group rows leave the line open and the next row begins with its own break, as in the inquiry
// table; MFDlevel is the one field shown signed.
const DumpLine kWindowLines[] = {
    WIN(L"\nData.Reserved: %ls", Data, Reserved, Show::kHex),
    WIN(L"\nData.Length: 0x%04X\n", Data, Length, Show::kU16),
    DESC(Identify), DESC(Reserved), DESC(XRes), DESC(YRes), DESC(XStart), DESC(YStart), DESC(Width), DESC(Length),
    DESC(Brightness), DESC(Threshold), DESC(Contrast), DESC(ImageComp), DESC(BitsPerChannel), DESC(HalftoneNum),
    DESC(RIF), DESC(BitOrder), DESC(CompressType), DESC(CompressArg), DESC(wPaperLength),
    WIN(L"Desc.Reserved2: %ls", Desc, Reserved2, Show::kHex),
    WIN(L"\nDesc.VendorSP: 0x%02X\n", Desc, VendorSP, Show::kU8),
    DESC(VSPLength), DESC(ADF), DESC(Highlight), DESC(Shadow), DESC(PixelNum), DESC(LineNum), DESC(UseTrans),
    DESC(IRExposureFactor), DESC(RExposure), DESC(GExposure), DESC(BExposure), DESC(SetCapEx1),
    DESC(AutofocusLinesPerSteps), DESC(HiBytePixelNum), DESC(HiByteLineNum), DESC(BackgroundLines),
    DESC(PagesPerJob), DESC(MFDenable),
    WIN(L"Desc.MFDlevel: %d\n", Desc, MFDlevel, Show::kS8),
};
#undef DESC
#undef WIN

// The 16-bit fields print with the same "0x%02X" as the bytes.
#define CAL(format, field, show) \
  {format, offsetof(HexlorCalibrationFormat, field), show, sizeof(HexlorCalibrationFormat::field)}
// The multi-byte fields, Unaligned ones included, are read by the same memcpy at their odd
// offsets, such as RShading at 9; nothing here swaps, so the dump shows whatever byte order the
// record currently holds.
const DumpLine kCalibrationLines[] = {
    CAL(L"\nPixel Per Line = %d\n", PixelPerLine, Show::kU16),
    CAL(L"Bytes Per Channel = %d\n", BytesPerChannel, Show::kU8),
    CAL(L"lineCount = %d\n", lineCount, Show::kU8),
    CAL(L"Flag = 0x%02X\n", Flag, Show::kU8),
    CAL(L"Ability1 = 0x%02X\n", Ability1, Show::kU8),
    CAL(L"R Gain = 0x%02X\n", RGain, Show::kU8),
    CAL(L"G Gain = 0x%02X\n", GGain, Show::kU8),
    CAL(L"B Gain = 0x%02X\n", BGain, Show::kU8),
    CAL(L"R Shading = 0x%02X\n", RShading, Show::kU16),
    CAL(L"G Shading = 0x%02X\n", GShading, Show::kU16),
    CAL(L"B Shading = 0x%02X\n", BShading, Show::kU16),
    CAL(L"R DarkShading = 0x%02X\n", RDarkShading, Show::kU16),
    CAL(L"G DarkShading = 0x%02X\n", GDarkShading, Show::kU16),
    CAL(L"B DarkShading = 0x%02X\n", BDarkShading, Show::kU16),
    CAL(L"True Gray Gain = 0x%02X\n", TrueGrayGain, Show::kU8),
    CAL(L"True Gray ShadingTarget = 0x%02X\n", TrueGrayShadingTarget, Show::kU16),
    CAL(L"True Gray DarkShading = 0x%02X\n\n", TrueGrayDarkShading, Show::kU16),
};
#undef CAL

}  // namespace

// The length is narrowed to LONG for FormatHexBytes; every hex group of the tables above is
// formatted here.
std::wstring HexBytesText(const void* data, long length) {
  return FormatHexBytes(nullptr, static_cast<const BYTE*>(data), static_cast<LONG>(length));
}

// Each wrapper hands its record to Dump as raw bytes with its own table; only the inquiry dump
// adds a leading prefix.
std::wstring InquiryDump(const HexlorInq& inq) { return Dump(&inq, kInquiryLines, L"\n"); }

std::wstring NVRAMDump(const HexlorNVMData& nvm) { return Dump(&nvm, kNVRAMLines); }

std::wstring SenseDump(const HexlorSense& sense) { return Dump(&sense, kSenseLines); }

std::wstring WindowDump(const HexlorWindow& window) { return Dump(&window, kWindowLines); }

std::wstring CalibrationFormatDump(const HexlorCalibrationFormat& format) { return Dump(&format, kCalibrationLines); }

std::wstring FirstBytesText(const void* data, uint32_t length) {
  // Shows at most the first 10 bytes: a 4096-byte buffer prints 10, a 3-byte one prints 3.
  return HexBytesText(data, static_cast<long>(length < 10 ? length : 10));
}

std::wstring TruncLenDump(bool head, uint32_t value) {
  std::wstring out;
  // The low 16 bits print as Length and the high 16 bits as the second value, so 0x00200100 gives
  // 256 and 32.
  Appendf(out, L"\nTrunk %ls\nLength: %d\nHort Length: %d\n\n", head ? L"Head" : L"Tail",
          static_cast<int>(value & 0xFFFF), static_cast<int>(value >> 16));
  return out;
}

std::wstring FlashRAMDump(const void* data, uint32_t length) {
  // The opening lines are fixed text; only the leading bytes shown depend on the data.
  return L"\ndtq: 0x0002\nFlash RAM: " + FirstBytesText(data, length) + L"\n\n";
}

std::wstring BackgroundRasterDump(const void* raster, uint32_t length) {
  return L"\nBackground Raster: " + FirstBytesText(raster, length) + L"\n";
}

std::wstring ButtonStatusDump(const HexlorButtonStatus& status, bool breakAfterIndex) {
  std::wstring out;
  // Status runs straight into Index with no separator, and breakAfterIndex only decides whether
  // Func Num starts a new line; all five index bytes are shown as hex.
  Appendf(out, L"\nStatus: 0x%02XIndex: %ls%lsFunc Num: 0x%02X\n\n", unsigned{status.Status},
          HexBytesText(status.Index, sizeof status.Index).c_str(), breakAfterIndex ? L"\n" : L"",
          unsigned{status.FuncNum});
  return out;
}
