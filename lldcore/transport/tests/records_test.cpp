// Device records: layouts, byte-order conversions and the New inquiry
// mapping.  Wire bytes are checked at their offsets, so a field moved or a
// swap forgotten shows up as the byte that differs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "HexlorCalibrationFormat.h"
#include "HexlorDuplexTransferMode.h"
#include "HexlorInq.h"
#include "HexlorNVMData.h"
#include "HexlorSense.h"
#include "HexlorWindow.h"
#include "HexlorWindowNew.h"

namespace {

// The object bytes of a record, so tests can check a field at its wire offset.
template <class T>
const uint8_t* Bytes(const T& rec) {
  return reinterpret_cast<const uint8_t*>(&rec);
}

// Copies all sizeof(T) bytes, so two records compare whole with EXPECT_EQ and a failure shows the
// bytes that differ.
template <class T>
std::vector<uint8_t> Copy(const T& rec) {
  return std::vector<uint8_t>(Bytes(rec), Bytes(rec) + sizeof(T));
}

// A record whose every byte differs, so a conversion that is not its own
// inverse cannot come back unchanged by chance.
template <class T>
T Patterned() {
  // Byte i becomes (i*7+3) mod 256, so byte 0 is 3, byte 1 is 10 and byte 37 is 6. Because 7 is
  // odd, values repeat only every 256 bytes, so exchanging any two neighbouring bytes changes the
  // record.
  T rec;
  auto* p = reinterpret_cast<uint8_t*>(&rec);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return rec;
}

// Reads a big-endian value of four or two bytes at p, or a single byte for any other width.
uint32_t WireValue(const uint8_t* p, int width) {
  return width == 4 ? ReadBE32(p) : width == 2 ? ReadBE16(p) : p[0];
}

// ---- NVRAM -------------------------------------------------------------

TEST(HexlorNVMData, SwapPutsEveryCounterAndDateBigEndianAtItsOffset) {
  HexlorNVMData nvm{};
  nvm.PadScanCount = 0x01020304;
  nvm.ADFSingleModeScanCount = 0x11121314;
  nvm.ADFDuplexModeScanCount = 0x21222324;
  nvm.FlatbedScanCount = 0x31323334;
  // A signed field goes out as its two's complement, so -2 becomes 0xFFFE.
  nvm.LeadingEdgeFlatbed = -2;
  nvm.SideEdgeADFRearPage = 0x1234;
  nvm.BornMonth = 6;
  nvm.BornDay = 0x0102;
  nvm.BornYear = 2026;
  nvm.FirstScanYear = 0x0A0B;
  nvm.HorizontalMagnification = 0xBEEF;
  nvm.CCDType = 0x5A;
  std::memcpy(nvm.SerialNumber, "PX480N-0001", 11);
  nvm.PowerSavingTime = 15;
  nvm.RollerCount = 0x41424344u;
  nvm.MultifeedCount = 0x51525354u;
  nvm.JamCount = 0x61626364u;
  nvm.PowerOffTime = 240;

  // The conversion runs on a copy, so nvm stays in host order for the final comparison.
  HexlorNVMData wire = nvm;
  NVRAMByteSwap(wire);
  const uint8_t* w = Bytes(wire);

  // Each row gives an offset, a width and the big-endian value expected there. The counters at 73,
  // 77 and 81 lie at odd offsets, so the record has no alignment padding before them.
  struct Row {
    size_t offset;
    int width;
    uint32_t value;
  } rows[] = {
      {0, 4, 0x01020304}, {4, 4, 0x11121314}, {8, 4, 0x21222324}, {12, 4, 0x31323334},
      {16, 2, 0xFFFE},    {26, 2, 0x1234},    {28, 2, 6},         {30, 2, 0x0102},
      {32, 2, 2026},      {38, 2, 0x0A0B},    {42, 2, 0xBEEF},    {44, 1, 0x5A},
      {70, 2, 15},        {73, 4, 0x41424344}, {77, 4, 0x51525354}, {81, 4, 0x61626364},
      {122, 2, 240},
  };
  for (const Row& r : rows) EXPECT_EQ(WireValue(w + r.offset, r.width), r.value) << "offset " << r.offset;
  // The serial number at offset 46 is text and must keep its byte order.
  EXPECT_EQ(0, std::memcmp(w + 46, "PX480N-0001", 11)) << "text is not converted";

  // Converting back must return every byte of the original, including fields the rows did not
  // check.
  NVRAMByteSwap(wire);
  EXPECT_EQ(Copy(wire), Copy(nvm));
}

// The first swap must change the patterned record, which proves some field is converted. The
// second swap must restore it exactly, which fails if any field is converted differently in the
// two directions.
TEST(HexlorNVMData, SwapTwiceRestoresEveryByte) {
  const auto nvm = Patterned<HexlorNVMData>();
  auto copy = nvm;
  NVRAMByteSwap(copy);
  EXPECT_NE(Copy(copy), Copy(nvm));
  NVRAMByteSwap(copy);
  EXPECT_EQ(Copy(copy), Copy(nvm));
}

// ---- Window ------------------------------------------------------------

TEST(HexlorWindow, ToDeviceMakesEveryMultiByteFieldBigEndian) {
  HexlorWindow win{};
  win.Data.Length = kWindowDescriptorLength71;
  win.Desc.XRes = 300;
  win.Desc.YRes = 600;
  win.Desc.XStart = 0x1234u;
  win.Desc.YStart = 0x00ABCDEFu;
  win.Desc.Width = 10200u;
  win.Desc.Length = 14040u;
  win.Desc.HalftoneNum = uint16_t{0x0102};
  win.Desc.BitOrder = 0x0304;
  win.Desc.wPaperLength = 0x0506;
  win.Desc.Reserved2[0] = 1;
  win.Desc.Reserved2[3] = 0x20;
  win.Desc.PixelNum = uint16_t{7650};
  win.Desc.LineNum = uint16_t{3508};
  win.Desc.RExposure = uint16_t{0x0A0B};
  win.Desc.GExposure = uint16_t{0x0C0D};
  win.Desc.BExposure = uint16_t{0x0E0F};

  HexlorWindow wire = win;
  WindowToDevice(wire);
  const uint8_t* w = Bytes(wire);
  // XStart is a four-byte field, so 0x1234 must read 00 00 12 34 at offset 14.
  const uint8_t xstart[] = {0x00, 0x00, 0x12, 0x34};
  EXPECT_EQ(0, std::memcmp(w + 14, xstart, 4));
  // The width-one rows check that single bytes stay put: Reserved2[0] at 44 and Reserved2[3] at 47
  // are copied, not swapped.
  struct Row {
    size_t offset;
    int width;
    uint32_t value;
  } rows[] = {
      {6, 2, 71},      {10, 2, 300},     {12, 2, 600},     {18, 4, 0x00ABCDEF}, {22, 4, 10200},
      {26, 4, 14040},  {35, 2, 0x0102},  {38, 2, 0x0304},  {42, 2, 0x0506},     {44, 1, 1},
      {47, 1, 0x20},   {53, 2, 7650},    {55, 2, 3508},    {59, 2, 0x0A0B},     {61, 2, 0x0C0D},
      {63, 2, 0x0E0F},
  };
  for (const Row& r : rows) EXPECT_EQ(WireValue(w + r.offset, r.width), r.value) << "offset " << r.offset;
}

// The patterned record covers every byte, including those after the descriptor fields, so two
// conversions must give each byte back.
TEST(HexlorWindow, ToDeviceTwiceRestoresEveryByteIncludingTheTail) {
  const auto win = Patterned<HexlorWindow>();
  auto copy = win;
  WindowToDevice(copy);
  WindowToDevice(copy);
  EXPECT_EQ(Copy(copy), Copy(win));
}

// Bytes per line is split across two fields: the low sixteen bits go in PixelNum and bits 16 to 23
// in HiBytePixelNum. For example, 0x012345 gives PixelNum 0x2345 and a high byte of 0x01.
HexlorWindow WindowWith(uint8_t imageComp, uint32_t bytesPerLine) {
  HexlorWindow win{};
  win.Desc.ImageComp = imageComp;
  win.Desc.PixelNum = static_cast<uint16_t>(bytesPerLine);
  win.Desc.HiBytePixelNum = static_cast<uint8_t>(bytesPerLine >> 16);
  return win;
}

// Pixels per line follow from bytes per line by composition. Colour (5) divides by three, so 7650
// becomes 2550. Grey (2) keeps the count. Bi-level (0) and dithered (1) multiply by eight, so 319
// becomes 2552. Composition 3 yields zero pixels and no mask. The second row checks that the high
// byte is joined before dividing: 0x012345 is 74565 bytes, giving 24855 pixels.
TEST(HexlorWindowNew, PixelsPerLineAndCompositionMaskFollowTheImageComposition) {
  struct Row {
    uint8_t imageComp;
    uint32_t bytesPerLine;
    uint32_t pixels;
    uint32_t mask;
  } rows[] = {
      {5, 7650, 2550, 0x80},      // colour
      {5, 0x012345, 0x012345 / 3, 0x80},  // bytes per line above 16 bits
      {2, 2550, 2550, 0x10},      // grey
      {0, 319, 319 * 8, 0x01},    // bi-level
      {1, 319, 319 * 8, 0x02},    // dithered
      {3, 1000, 0, 0},            // unknown composition
  };
  for (const Row& r : rows) {
    HexlorWindowNew out;
    BuildWindowNew(WindowWith(r.imageComp, r.bytesPerLine), out);
    EXPECT_EQ(out.PixelsPerLine.get(), r.pixels) << int(r.imageComp);
    EXPECT_EQ(out.CompositionMask.get(), r.mask) << int(r.imageComp);
    // BytesPerLine holds the full recombined value for every composition, the unknown one
    // included.
    EXPECT_EQ(out.BytesPerLine.get(), r.bytesPerLine);
  }
}

// Each row gives the window's ADF, SetCapEx1, MFDenable, CompressType, RIF and paper-flag byte,
// and the New fields they must produce. Without the ADF bit the feeder mode is 0 whatever
// SetCapEx1 holds. With it, SetCapEx1 0x18 gives 4 and 0x08 gives 5. Compression type 1 maps to 3
// and 3 maps to 4. RIF 0x80 gives Reverse 1 and RIF 0x38 gives 0x0E.
TEST(HexlorWindowNew, FeederModeCompressionAndFlags) {
  struct Row {
    uint8_t adf, setCap, mfd, compress, rif, paperFlags;
    uint16_t feeder;
    uint8_t compression, reverse, multifeed, feedFlags;
  } rows[] = {
      {0x00, 0x10, 0x00, 0, 0x00, 0x00, 0, 0, 0, 0x00, 0x00},     // flatbed ignores duplex
      {0x80, 0x00, 0x00, 0, 0x00, 0x00, 1, 0, 0, 0x00, 0x00},     // ADF front
      {0x80, 0x18, 0x00, 1, 0x00, 0x00, 4, 3, 0, 0x00, 0x00},     // duplex wins over back only
      {0x80, 0x08, 0x00, 3, 0x80, 0x00, 5, 4, 1, 0x00, 0x00},     // back only, reverse image
      {0x80, 0x84, 0x00, 0, 0x38, 0x20, 1, 0, 0x0E, 0x01, 0x11},  // RIF bits, paper flag, continuous
      {0x80, 0x00, 0x18, 0, 0x00, 0x00, 1, 0, 0, 0x0C, 0x00},     // multifeed detection on
      {0x80, 0x40, 0x12, 0, 0x00, 0x00, 1, 0, 0, 0x00, 0x40},     // ... with SetCapEx1 0x40
  };
  for (const Row& r : rows) {
    // A fresh window for each row keeps one row's inputs from leaking into the next.
    HexlorWindow win{};
    win.Desc.ADF = r.adf;
    win.Desc.SetCapEx1 = r.setCap;
    win.Desc.MFDenable = r.mfd;
    win.Desc.CompressType = r.compress;
    win.Desc.RIF = r.rif;
    win.Desc.Reserved2[3] = r.paperFlags;
    HexlorWindowNew out;
    BuildWindowNew(win, out);
    SCOPED_TRACE(testing::Message() << "adf " << int(r.adf) << " setcap " << int(r.setCap) << " mfd "
                                    << int(r.mfd));
    EXPECT_EQ(out.FeederMode.get(), r.feeder);
    EXPECT_EQ(out.Compression, r.compression);
    EXPECT_EQ(out.Reverse, r.reverse);
    EXPECT_EQ(out.MultifeedFlags, r.multifeed);
    EXPECT_EQ(out.FeedFlags, r.feedFlags);
  }
}

// Runs a colour window through mapping and then wire conversion, and checks fields at their New
// offsets. The line count at 31 joins HiByteLineNum 0x01 with LineNum 0x1234 into 0x011234. The
// pixel count at 27 is 7650 bytes divided by three.
TEST(HexlorWindowNew, WireFormCarriesHeaderAndGeometryBigEndian) {
  HexlorWindow win = WindowWith(5, 7650);
  win.Desc.XRes = 300;
  win.Desc.YRes = 300;
  win.Desc.XStart = 0x1234u;
  win.Desc.Length = 14040u;
  win.Desc.LineNum = uint16_t{0x1234};
  win.Desc.HiByteLineNum = 0x01;
  win.Desc.HalftoneNum = uint16_t{0x017F};
  win.Desc.PagesPerJob = 0xFF;
  win.Desc.JPEGQuality = 0x80;
  HexlorWindowNew out;
  BuildWindowNew(win, out);
  WindowToDeviceNew(out);
  const uint8_t* w = Bytes(out);
  struct Row {
    size_t offset;
    int width;
    uint32_t value;
  } rows[] = {
      {0, 2, 0},       {2, 1, 0x02},     {3, 2, 96},       {5, 2, 1200},  {7, 4, 0x1234},
      {19, 4, 14040},  {23, 2, 300},     {25, 2, 300},     {27, 4, 2550}, {31, 4, 0x011234},
      {35, 4, 7650},   {39, 4, 0x80},    {47, 1, 0x80},    {52, 1, 0x7F}, {57, 2, 0xFF},
  };
  for (const Row& r : rows) EXPECT_EQ(WireValue(w + r.offset, r.width), r.value) << "offset " << r.offset;
  // Converting a second time must bring the host value back, so one function serves both
  // directions.
  WindowToDeviceNew(out);
  EXPECT_EQ(out.PixelsPerLine.get(), 2550u) << "the conversion is its own inverse";
}

// ---- Sense -------------------------------------------------------------

TEST(HexlorSense, NewPageFillsTheRecordInHostOrder) {
  // The page is zero except for the fields set here, all big-endian as the scanner sends them.
  // Byte 5 holds 0x23, which the record reads as key 3 with the incorrect-length bit set.
  uint8_t page[kSensePageNewSize] = {};
  page[4] = 0x70;
  page[5] = 0x23;  // incorrect length + key 3
  page[7] = 0x80;
  page[8] = 0x04;
  WriteBE32(page + 9, 100);
  WriteBE32(page + 19, 0x00123456);
  WriteBE32(page + 23, 0x00000D7C);
  WriteBE32(page + 27, 0xCAFEF00D);
  HexlorSense sense;
  // Filling the record with 0xEE first shows that every byte the page does not carry is zeroed
  // rather than left over.
  std::memset(&sense, 0xEE, sizeof sense);
  SenseFromDeviceNew(page, sense);
  EXPECT_EQ(sense.ErrorCode, 0x70);
  EXPECT_EQ(sense.Key(), 3);
  EXPECT_TRUE(sense.IncorrectLength());
  EXPECT_EQ(sense.ASC, 0x80);
  EXPECT_EQ(sense.ASCQ, 0x04);
  EXPECT_EQ(sense.InfoBytes.get(), 100u);
  EXPECT_EQ(sense.VendorValueA(), 0x123456u);
  EXPECT_EQ(sense.VendorValueB(), 0xD7Cu);
  EXPECT_EQ(sense.VendorC, 0xCAFEF00Du);
  EXPECT_EQ(sense.CommandInfo, 0u) << "bytes the page does not carry are zero";
  // The 24-bit vendor value has its own byte order in the record. Byte 22 holds bits 16-23, byte
  // 23 bits 0-7 and byte 24 bits 8-15, so 0x123456 lies as 0x12, 0x56, 0x34.
  const uint8_t* raw = Bytes(sense);
  EXPECT_EQ(raw[22], 0x12);
  EXPECT_EQ(raw[23], 0x56);
  EXPECT_EQ(raw[24], 0x34);
}

// The first-generation record is converted in place. The big-endian InfoBytes at offset 3 and
// VendorC at 28 become host values, and bytes 22 to 24 holding 01 02 03 read back as 0x010203.
TEST(HexlorSense, FirstGenerationRecordConvertsInPlace) {
  HexlorSense sense{};
  auto* raw = reinterpret_cast<uint8_t*>(&sense);
  raw[2] = 0x03;
  WriteBE32(raw + 3, 0x00000200);
  raw[22] = 0x01;
  raw[23] = 0x02;  // bits 8-15 first on the wire
  raw[24] = 0x03;
  WriteBE32(raw + 28, 0x01020304);
  SenseFromDevice(sense);
  EXPECT_EQ(sense.InfoBytes.get(), 0x200u);
  EXPECT_EQ(sense.VendorValueA(), 0x010203u);
  EXPECT_EQ(sense.VendorC, 0x01020304u);
}

// ---- Calibration format, duplex transfer mode --------------------------

TEST(HexlorCalibrationFormat, SwapConvertsTheSixteenBitFieldsOnly) {
  // The buffer holds big-endian sixteen-bit values at offsets 0, 9, 19, 22 and 24, and single
  // bytes at 2, 6 and 21. After the swap the words read in host order and the bytes are unchanged.
  // A second swap must restore the wire bytes.
  uint8_t wire[32] = {};
  WriteBE16(wire + 0, 5104);
  wire[2] = 2;
  wire[6] = 0x40;
  WriteBE16(wire + 9, 0x0A0B);
  WriteBE16(wire + 19, 0x0102);
  wire[21] = 0x33;
  WriteBE16(wire + 22, 0xF000);
  WriteBE16(wire + 24, 0x0010);
  HexlorCalibrationFormat format;
  std::memcpy(&format, wire, sizeof format);
  CalibrationFormatByteSwap(format);
  EXPECT_EQ(format.PixelPerLine, 5104);
  EXPECT_EQ(format.BytesPerChannel, 2);
  EXPECT_EQ(format.RGain, 0x40);
  EXPECT_EQ(format.RShading.get(), 0x0A0B);
  EXPECT_EQ(format.BDarkShading.get(), 0x0102);
  EXPECT_EQ(format.TrueGrayGain, 0x33);
  EXPECT_EQ(format.TrueGrayShadingTarget, 0xF000);
  EXPECT_EQ(format.TrueGrayDarkShading, 0x0010);
  CalibrationFormatByteSwap(format);
  EXPECT_EQ(0, std::memcmp(&format, wire, sizeof wire));
}

// Byte 4 is the mode and bytes 5 and 6 are the big-endian parameter, so 0x00 0x20 becomes 32.
TEST(HexlorDuplexTransferMode, ParameterComesToHostOrder) {
  const uint8_t wire[7] = {0, 0, 0, 0, 3, 0x00, 0x20};
  HexlorDuplexTransferMode mode;
  std::memcpy(&mode, wire, sizeof mode);
  DuplexTransferModeFromDevice(mode);
  EXPECT_EQ(mode.TransferMode, 3);
  EXPECT_EQ(mode.Parameter.get(), 32);
}

// ---- Inquiry -----------------------------------------------------------

TEST(HexlorInq, FirstGenerationSwapsTheListedSixteenBitFields) {
  // In the patterned record, each listed offset starts a sixteen-bit field whose two bytes must
  // trade places. isSwapped marks both bytes of each pair, and every unmarked byte must stay as it
  // was.
  const auto inq = Patterned<HexlorInq>();
  auto copy = inq;
  InquiryFromDevice(copy);
  const size_t swapped[] = {40, 42, 44, 46, 48, 75, 77, 79, 81, 83, 85, 87, 89, 131,
                            134, 136, 138, 140, 142, 144, 151};
  const uint8_t* a = Bytes(inq);
  const uint8_t* b = Bytes(copy);
  std::vector<bool> isSwapped(sizeof inq, false);
  for (size_t off : swapped) {
    EXPECT_EQ(b[off], a[off + 1]) << off;
    EXPECT_EQ(b[off + 1], a[off]) << off;
    isSwapped[off] = isSwapped[off + 1] = true;
  }
  for (size_t i = 0; i < sizeof inq; ++i)
    if (!isSwapped[i]) {
      EXPECT_EQ(b[i], a[i]) << "byte " << i << " must stay";
    }
}

// Builds a New inquiry page the way the scanner sends it (big-endian).
struct InquiryPageBuilder {
  std::vector<uint8_t> page;
  // The page starts all zero. Bytes 3 and 4 carry its length big-endian, and byte 5 carries the
  // scanner device type, which comes out as ProductQualifier.
  explicit InquiryPageBuilder(size_t length) : page(length, 0) {
    WriteBE16(&page[3], static_cast<uint16_t>(length));
    page[5] = kHexlorDeviceTypeScanner;
  }
  InquiryPageBuilder& Word(size_t off, uint16_t v) {
    WriteBE16(&page[off], v);
    return *this;
  }
  InquiryPageBuilder& Byte(size_t off, uint8_t v) {
    page[off] = v;
    return *this;
  }
  // Stores the text's offset in the word at wordAt and copies the characters there without a
  // terminator. Any zero that follows them comes from the page's initial fill.
  InquiryPageBuilder& Text(size_t wordAt, size_t at, const char* s) {
    Word(wordAt, static_cast<uint16_t>(at));
    std::memcpy(&page[at], s, std::strlen(s));
    return *this;
  }
};

// Reads `page` as InquiryNew does: a zeroed buffer of at least the minimum
// size, of which `bytesRead` came from the scanner.
HexlorInq Map(const std::vector<uint8_t>& page, size_t bytesRead) {
  // The buffer is at least the minimum page size and zero past bytesRead, so bytes that never
  // arrived read as zero. The page is converted in place before mapping, and bytesRead is passed
  // on so the mapping can stop at what came in.
  std::vector<uint8_t> buf(std::max(kInquiryPageNewMinSize, page.size()), 0);
  std::memcpy(buf.data(), page.data(), std::min(bytesRead, page.size()));
  InquiryFromDeviceNew(buf.data(), buf.size());
  HexlorInq inq{};
  MapInquiryPageNew(buf.data(), buf.size(), bytesRead, inq);
  return inq;
}

// Resolutions are words divided by 100: word 0x3A (600) gives OpticalResolution 6 and word 0x3E
// (1200) gives MaximumResolution 12. Word 0x3C (9999) goes unused for this scanner kind. The
// halftone list at 0x6A is a count of 2 followed by its indices.
TEST(HexlorInq, NewFullPageMapsEveryField) {
  InquiryPageBuilder b(0x90);
  b.Text(0x08, 0x70, "QUENBY  ").Text(0x0A, 0x78, "PX480n").Text(0x0C, 0x88, "1.05");
  b.Word(0x36, 0x0040);
  b.Word(0x13, 2550).Word(0x16, 3508).Word(0x19, 2560).Word(0x1C, 4200).Word(0x1F, 11).Word(0x22, 12);
  b.Byte(0x30, 0x01).Word(0x31, 0x2345);
  b.Word(0x38, 0x0F82);  // bits 1, 7, 8, 9, 10, 11
  b.Word(0x3A, 600).Word(0x3C, 9999).Word(0x3E, 1200);
  b.Word(0x42, 0x6A).Byte(0x6A, 2).Byte(0x6B, 0xA1).Byte(0x6C, 0xA2);
  b.Word(0x44, 0x67).Byte(0x67, 0xFF).Byte(0x68, 0xFF).Byte(0x69, 0xFF);  // bright white: bit 0 of 154 clear
  b.Byte(0x46, 8).Byte(0x47, 4).Byte(0x48, 2).Byte(0x49, 16).Byte(0x4A, 32).Byte(0x4B, 64).Byte(0x4C, 2);
  b.Word(0x50, 0x5050).Word(0x52, 0x5252).Word(0x54, 0x5454).Word(0x56, 0x5656);
  b.Byte(0x58, 0xFF).Byte(0x59, 0xE1).Byte(0x5A, 0x7F).Byte(0x5B, 0x17).Byte(0x5C, 0xC2).Byte(0x5D, 0x09);
  b.Byte(0x60, 0x10).Byte(0x62, 1).Byte(0x65, 4);
  const HexlorInq inq = Map(b.page, b.page.size());

  EXPECT_EQ(inq.ProductQualifier, 6);
  EXPECT_EQ(std::string(inq.VendorIdent, 8), "QUENBY  ");
  EXPECT_EQ(std::string(inq.ProductIdent, 6), "PX480n");
  // The product text is six bytes, so the seventh byte of ProductIdent stays zero.
  EXPECT_EQ(inq.ProductIdent[6], 0);
  EXPECT_EQ(std::string(inq.ProductReversion, 4), "1.05");
  EXPECT_EQ(inq.OpticalResolution, 6);
  EXPECT_EQ(inq.OpticalResEx.get(), 6);
  EXPECT_EQ(inq.MaximumResolution, 12);
  EXPECT_EQ(inq.MaxGrayXRes, 1200);
  EXPECT_EQ(inq.MaxColorYRes, 1200);
  EXPECT_EQ(inq.FlatbedMaxWidth.get(), 2550);
  EXPECT_EQ(inq.FlatbedMaxLength.get(), 3508);
  EXPECT_EQ(inq.ADFMaxWidth.get(), 2560);
  EXPECT_EQ(inq.ADFMaxLength.get(), 4200);
  EXPECT_EQ(inq.TransparencyMaxWidth.get(), 11);
  EXPECT_EQ(inq.TransparencyMaxLength.get(), 12);
  EXPECT_EQ(inq.ADFHardMaxLengthHighByte, 1);
  EXPECT_EQ(inq.ADFHardMaxLength.get(), 0x2345);
  EXPECT_EQ(inq.HalftoneNum, 2);
  EXPECT_EQ(inq.HalftoneIndex[0], 0xA1);
  EXPECT_EQ(inq.HalftoneIndex[1], 0xA2);
  EXPECT_EQ(inq.ErrorDiffusionNum, 0xFF);
  EXPECT_EQ(inq.LineartPixelBound, 8);
  EXPECT_EQ(inq.GrayPixelBound, 4);
  EXPECT_EQ(inq.ColorPixelBound, 2);
  EXPECT_EQ(inq.HalftonePixelBound, 16);
  EXPECT_EQ(inq.Gray4bitsPixelBound, 32);
  EXPECT_EQ(inq.ErrorDiffusionPixelBound, 64);
  EXPECT_EQ(inq.ButtonNumber, 2);
  EXPECT_EQ(inq.ScannerType, 0x40 + 2) << "low byte of word 0x36 plus 2 for feature bit 1";
  EXPECT_EQ(inq.ExtendedAbility, 0x50);
  EXPECT_EQ(inq.AbilityEx1, 0x87);
  EXPECT_EQ(inq.AbilityEx2, 0x25);
  EXPECT_EQ(inq.AbilityEx3, 0x12);
  EXPECT_EQ(inq.AbilityEx4, 0x01);
  EXPECT_EQ(inq.AbilityEx5, 0x0C);  // 0x38 bit 6 clear; bits 7+8 set; 0x5B bit 0
  EXPECT_EQ(inq.AbilityEx6, 0x07);
  EXPECT_EQ(inq.AbilityEx7, 0x91);
  EXPECT_EQ(inq.YCbCrCapability, 0x09);
  EXPECT_EQ(inq.AbilityEx8, 0xA1);
  // The model words do not keep page order: index 0 comes from page word 0x52, then 0x56, 0x50 and
  // 0x54.
  EXPECT_EQ(inq.ModelWords[0], 0x5252);
  EXPECT_EQ(inq.ModelWords[1], 0x5656);
  EXPECT_EQ(inq.ModelWords[2], 0x5050);
  EXPECT_EQ(inq.ModelWords[3], 0x5454);
  const uint8_t* raw = Bytes(inq);
  EXPECT_EQ(raw[148], 0x80);
  EXPECT_EQ(raw[149], 0x05);
  EXPECT_EQ(raw[154], 0x10) << "front white bright, back white dark";
  EXPECT_EQ(raw[155], 0x03);
  EXPECT_EQ(raw[156], 0x60);
  EXPECT_EQ(raw[157], 0x29);
  EXPECT_EQ(raw[158], 0x86);
  EXPECT_EQ(raw[159], 0x10);
  const uint8_t ip[4] = {1, 0, 0, 4};
  EXPECT_EQ(0, std::memcmp(inq.ImageProcessing, ip, 4));
}

TEST(HexlorInq, NewShortPageNeverReadsPastWhatArrived) {
  // The page claims 0x90 bytes and points its texts and lists far into it,
  // but only 0x6A bytes arrive.
  InquiryPageBuilder b(0x90);
  // The vendor text at 0x66 keeps only the four bytes up to 0x69. The halftone count of 9 yields
  // just seven indices, 0x63 to 0x69, so index 7 stays zero although 0xCD sits at 0x6A. The
  // error-diffusion list at 0x6B lies entirely past the end.
  b.Text(0x08, 0x66, "QUENBYXX").Text(0x0A, 0x70, "PX480n");
  b.Word(0x42, 0x62).Byte(0x62, 9).Byte(0x63, 0xAB).Byte(0x6A, 0xCD);
  b.Word(0x44, 0x6B).Byte(0x6B, 0x77).Byte(0x6D, 0xFF).Byte(0x6E, 0xFF).Byte(0x6F, 0xFF);
  const HexlorInq inq = Map(b.page, 0x6A);

  EXPECT_EQ(inq.ProductQualifier, 6);
  EXPECT_EQ(std::string(inq.VendorIdent, 8), std::string("QUEN\0\0\0\0", 8)) << "text cut at the bytes read";
  EXPECT_EQ(inq.ProductIdent[0], 0) << "text offset beyond the bytes read is not followed";
  EXPECT_EQ(inq.HalftoneNum, 9);
  EXPECT_EQ(inq.HalftoneIndex[0], 0xAB);
  EXPECT_EQ(inq.HalftoneIndex[7], 0) << "index bytes stop at the end of what was read";
  EXPECT_EQ(inq.ErrorDiffusionNum, 0);
  // The fixed bits are set whatever the page holds.
  EXPECT_EQ(inq.AbilityEx2 & 0x04, 0x04);
  EXPECT_EQ(inq.AbilityEx3 & 0x10, 0x10);
  EXPECT_EQ(inq.AbilityEx6 & 0x06, 0x06);
  const uint8_t* raw = Bytes(inq);
  EXPECT_EQ(raw[154], 0x11) << "white levels not read count as zero";
}

TEST(HexlorInq, NewTextIsClampedToThePageLengthAndAbsentWhenOffsetIsZero) {
  // The page is 0x74 bytes, so the product text at 0x70 has four bytes before the end. A vendor
  // offset of zero means there is no vendor text, so VendorIdent stays zero.
  InquiryPageBuilder b(0x74);  // the page ends 4 bytes after the product text starts
  b.Text(0x0A, 0x70, "PX48").Word(0x08, 0);
  const HexlorInq inq = Map(b.page, b.page.size());
  EXPECT_EQ(inq.VendorIdent[0], 0);
  EXPECT_EQ(std::string(inq.ProductIdent, 4), "PX48");
  EXPECT_EQ(inq.ProductIdent[4], 0);
}

TEST(HexlorInq, NewMaximumResolutionTakesTheAlternativeWordForSomeScannerKinds) {
  // When the low byte of word 0x36 is 1, the maximum resolution comes from word 0x3C instead of
  // 0x3E. 2400 becomes 24 and also fills MaxGrayYRes.
  InquiryPageBuilder b(0x70);
  b.Word(0x36, 0x0001).Word(0x3C, 2400).Word(0x3E, 1200);
  const HexlorInq inq = Map(b.page, b.page.size());
  EXPECT_EQ(inq.MaximumResolution, 24);
  EXPECT_EQ(inq.MaxGrayYRes, 2400);
}

}  // namespace
