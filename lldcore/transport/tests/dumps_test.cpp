// The record dumps of the data channel, text for text: support reads these
// lines in customers' logs, so a label, a line break or a number format that
// moves is a change they see.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HexlorDumps.h"

namespace {

// Only the fields the dump formats differently are set; value initialization leaves the rest zero,
// so the expected text also shows how zero fields print. For example, MaxGrayXRes 600 must appear
// as 0x0258 and ADFMaxLength 4200 as 0x1068, four hex digits for a sixteen-bit field.
HexlorInq InquiryFixture() {
  HexlorInq q{};
  q.ProductQualifier = 6;
  q.AdditionalLength = 0x9F;
  q.SIDReserved[0] = 1;
  q.SIDReserved[1] = 2;
  q.Addr = 0x0C;
  std::memcpy(q.VendorIdent, "QUENBY  ", 8);
  std::memcpy(q.ProductIdent, "PX480n", 6);
  std::memcpy(q.ProductReversion, "1.05", 4);
  q.OpticalResolution = 6;
  q.MaxGrayXRes = 600;
  q.MaxColorYRes = 0x1234;
  q.AbilityEx2 = 0x04;
  q.HalftoneNum = 2;
  q.HalftoneIndex[0] = 0xA1;
  q.HalftoneIndex[1] = 0xA2;
  q.MaxShadingTarget = 0xFFEE;
  q.ADFMaxLength = 4200;
  // All twelve model bytes are filled, but the dump lists only the first ten followed by " (...)",
  // so bytes eleven and twelve must not show.
  for (int i = 0; i < 12; ++i) q.ByModelFields[i] = static_cast<uint8_t>(i + 1);
  q.AbilityEx7 = 0x80;
  q.ADFHardMaxLength = 0x0102;
  q.AbilityEx8 = 0x81;
  return q;
}

// The text pins every label, separator and line break. Arrays print as comma-separated two-digit
// hex, so SIDReserved shows both of its bytes and HalftoneIndex shows all ten, zeros included.
const wchar_t kInquiryText[] =
    L"\nProductQualifier: 0x06\nRMB_DType: 0x00\nIVersion: 0x00\nAENC: 0x00\nAdditionalLength: 0x9F\n"
    L"SIDReserved: 0x01,0x02"
    L"\nAddr: 0x0C\nVendorIdent: QUENBY  \nProductIdent: PX480n\nProductReversion: 1.05\n"
    L"Ability: 0x00\nOpticalResolution: 0x06\nMaximumResolution: 0x00\nExtendedAbility: 0x00\n"
    L"MaxGrayXRes: 0x0258\nMaxGrayYRes: 0x0000\nMaxColorXRes: 0x0000\nMaxColorYRes: 0x1234\n"
    L"MaxSizeReadByDriver: 0x0000\nAbilityEx1: 0x00\nAbilityEx2: 0x04\nAbilityEx3: 0x00\nLineDif: 0x00\n"
    L"ColorPixelBound: 0x00\nGrayPixelBound: 0x00\nGray4bitsPixelBound: 0x00\nLineartPixelBound: 0x00\n"
    L"HalftonePixelBound: 0x00\nErrorDiffusionPixelBound: 0x00\nChannelsPerPixel: 0x00\nBitsPerChannel: 0x00\n"
    L"ScannerType: 0x00\nHalftoneNum: 0x02\nErrorDiffusionNum: 0x00\n"
    L"HalftoneIndex: 0xA1,0xA2,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00"
    L"\nMaxShadingTarget: 0xFFEE\nTransparencyMaxWidth: 0x0000\nTransparencyMaxLength: 0x0000\n"
    L"FlatbedMaxWidth: 0x0000\nFlatbedMaxLength: 0x0000\nADFMaxWidth: 0x0000\nADFMaxLength: 0x1068\n"
    L"OpticalResEx: 0x0000\nASICShadingTableType: 0x00\nButtonNumber: 0x00\nAbilityEx4: 0x00\n"
    L"AbilityEx5: 0x00\nAbilityEx6: 0x00\n"
    L"ByModelFields: 0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A (...)"
    L"\nAbilityEx7: 0x80\nYCbCrCapability: 0x00\nADFHardMaxLengthHighByte: 0x00\nADFHardMaxLength: 0x0102\n"
    L"AbilityEx8: 0x81\n\n";

// Counters and dates print in decimal, while the CCD type and scan speed print in hex.
// LeadingEdgeFlatbed -5 checks that a signed field keeps its sign.
HexlorNVMData NVRAMFixture() {
  HexlorNVMData n{};
  n.PadScanCount = 11;
  n.ADFSingleModeScanCount = 22;
  n.ADFDuplexModeScanCount = 3000000000u;  // above 2^31: printed unsigned
  n.FlatbedScanCount = 44;
  n.LeadingEdgeFlatbed = -5;
  n.SideEdgeADFRearPage = 7;
  n.BornMonth = 4;
  n.BornDay = 17;
  n.BornYear = 2024;
  n.FirstScanYear = 2025;
  n.VerticalMagnification = 1000;
  n.CCDType = 0x1A;
  n.ScanSpeed = 0x02;
  std::memcpy(n.SerialNumber, "QP480N0000001", 13);
  n.PowerSavingTime = 15;
  n.AutoFeed = 1;
  n.RollerCount = 123456;
  n.MultifeedCount = 3;
  n.JamCount = 2;
  std::memcpy(n.IdentifyInfo, "ID", 2);
  std::memcpy(n.FormalName, "PX480n", 6);
  return n;
}

// This is the dump character for character. The duplex count appears once before the list and
// again in its place. The serial number and the roller count run straight into the next label with
// no line break, so those joins are part of what support reads.
const wchar_t kNVRAMText[] =
    L"\nADF Duplex Mode Scan Count: 3000000000\nPad Scan Count: 11\nADF Single Mode Scan Count: 22\n"
    L"ADF Duplex Mode Scan Count: 3000000000\nFletbed Scan Count: 44\nLeading Edge Fletbed: -5\n"
    L"Side Edge Fletbed: 0\nLeading Edge ADF Front Page: 0\nSide Edge ADF Front Page: 0\n"
    L"Leading Edge ADF Rear Page: 0\nSide Edge ADF Rear Page: 7\nBorn Month: 4\nBorn Day: 17\nBorn Year: 2024\n"
    L"First Scan Month: 0\nFirst Scan Day: 0\nFirst Scan Year: 2025\nVertical Magnification: 1000\n"
    L"Horizontal Magnification: 0\nCCD Type: 0x1A\nScan Speed: 0x02\nSN: QP480N0000001"
    L"Power Saving Time: 15\nAuto Feed: 1\nRoller Count: 123456Multifeed Count: 3\nJam Count: 2\n"
    L"Identify Info: ID\nFormal Name: PX480n\n\n";

// CommandInfo 0x04030201 comes out as 0x01,0x02,0x03,0x04, low byte first, while InfoBytes 100
// prints in decimal. Only the third SenseKeySpecific byte and the first ASByte are set, so each
// list must show its value in place among zeros.
HexlorSense SenseFixture() {
  HexlorSense s{};
  s.ErrorCode = 0x70;
  s.SenseKey = 0x23;
  s.InfoBytes = 100;
  s.AddLength = 0x18;
  s.CommandInfo = 0x04030201;
  s.ASC = 0x80;
  s.ASCQ = 0x04;
  s.SenseKeySpecific[2] = 9;
  s.ASByte[0] = 0xAB;
  return s;
}

// The separators differ: most fields use "=", the byte lists use ":", and the qualifier label has
// no space before its "=". The comparison holds them exactly as written.
const wchar_t kSenseText[] =
    L"\nErrorCode = 0x70\nSegNum = 0x00\nSenseKey = 0x23\nInfoBytes = 100\nAddLength = 0x18\n"
    L"CommandInfo: 0x01,0x02,0x03,0x04\nAdditional Sense Code = 0x80\nAdditional Sense Qualifier= 0x04\n"
    L"SenseKeySpecific: 0x00,0x00,0x09\nASByte: 0xAB,0x00,0x00,0x00\n";

// The values make the width of each hex field visible: Data.Length 71 becomes 0x0047, XRes 300
// becomes 0x012C, the 32-bit Width 10200 becomes 0x000027D8 and PixelNum 7650 becomes 0x1DE2.
// MFDlevel -2 checks a signed decimal. JPEGQuality is set although the expected text ends at
// MFDlevel, so the dump must leave it out.
HexlorWindow WindowFixture() {
  HexlorWindow w{};
  w.Data.Length = kWindowDescriptorLength71;
  w.Desc.XRes = 300;
  w.Desc.YRes = 300;
  w.Desc.XStart = 0x1234;
  w.Desc.Width = 10200;
  w.Desc.Length = 14040;
  w.Desc.ImageComp = 5;
  w.Desc.BitsPerChannel = 8;
  w.Desc.HalftoneNum = 0x0102;
  w.Desc.Reserved2[0] = 1;
  w.Desc.Reserved2[3] = 0x20;
  w.Desc.ADF = 0x80;
  w.Desc.PixelNum = 7650;
  w.Desc.LineNum = 3510;
  w.Desc.BExposure = 0x0ABC;
  w.Desc.SetCapEx1 = 0x90;
  w.Desc.PagesPerJob = 0xFF;
  w.Desc.MFDenable = 0x12;
  w.Desc.MFDlevel = -2;
  w.Desc.JPEGQuality = 80;
  return w;
}

const wchar_t kWindowText[] =
    L"\nData.Reserved: 0x00,0x00,0x00,0x00,0x00,0x00\nData.Length: 0x0047\nDesc.Identify: 0x00\n"
    L"Desc.Reserved: 0x00\nDesc.XRes: 0x012C\nDesc.YRes: 0x012C\nDesc.XStart: 0x00001234\n"
    L"Desc.YStart: 0x00000000\nDesc.Width: 0x000027D8\nDesc.Length: 0x000036D8\nDesc.Brightness: 0x00\n"
    L"Desc.Threshold: 0x00\nDesc.Contrast: 0x00\nDesc.ImageComp: 0x05\nDesc.BitsPerChannel: 0x08\n"
    L"Desc.HalftoneNum: 0x0102\nDesc.RIF: 0x00\nDesc.BitOrder: 0x0000\nDesc.CompressType: 0x00\n"
    L"Desc.CompressArg: 0x00\nDesc.wPaperLength: 0x0000\nDesc.Reserved2: 0x01,0x00,0x00,0x20"
    L"\nDesc.VendorSP: 0x00\nDesc.VSPLength: 0x00\nDesc.ADF: 0x80\nDesc.Highlight: 0x00\nDesc.Shadow: 0x00\n"
    L"Desc.PixelNum: 0x1DE2\nDesc.LineNum: 0x0DB6\nDesc.UseTrans: 0x00\nDesc.IRExposureFactor: 0x00\n"
    L"Desc.RExposure: 0x0000\nDesc.GExposure: 0x0000\nDesc.BExposure: 0x0ABC\nDesc.SetCapEx1: 0x90\n"
    L"Desc.AutofocusLinesPerSteps: 0x00\nDesc.HiBytePixelNum: 0x00\nDesc.HiByteLineNum: 0x00\n"
    L"Desc.BackgroundLines: 0x00\nDesc.PagesPerJob: 0xFF\nDesc.MFDenable: 0x12\nDesc.MFDlevel: -2\n";

// Sixteen-bit calibration values print with no fixed width: RShading 0x0F00 shows as 0xF00 and
// TrueGrayDarkShading 0x0005 as 0x05. PixelPerLine, BytesPerChannel and lineCount print in
// decimal.
HexlorCalibrationFormat CalibrationFixture() {
  HexlorCalibrationFormat f{};
  f.PixelPerLine = 5104;
  f.BytesPerChannel = 2;
  f.lineCount = 16;
  f.Flag = 0x81;
  f.RGain = 0x10;
  f.RShading = 0x0F00;
  f.BDarkShading = 0x0012;
  f.TrueGrayGain = 0x33;
  f.TrueGrayShadingTarget = 0x0E00;
  f.TrueGrayDarkShading = 0x0005;
  return f;
}

const wchar_t kCalibrationText[] =
    L"\nPixel Per Line = 5104\nBytes Per Channel = 2\nlineCount = 16\nFlag = 0x81\nAbility1 = 0x00\n"
    L"R Gain = 0x10\nG Gain = 0x00\nB Gain = 0x00\nR Shading = 0xF00\nG Shading = 0x00\nB Shading = 0x00\n"
    L"R DarkShading = 0x00\nG DarkShading = 0x00\nB DarkShading = 0x12\nTrue Gray Gain = 0x33\n"
    L"True Gray ShadingTarget = 0xE00\nTrue Gray DarkShading = 0x05\n\n";

// Each row dumps its fixture once, when the array is built, and compares the whole text. A moved
// label or line break in any of the five records therefore fails here, and SCOPED_TRACE names the
// record.
TEST(HexlorDumps, EachRecordDumpsAsSupportReadsIt) {
  struct Row {
    const char* record;
    std::wstring dump;
    const wchar_t* expected;
  } rows[] = {
      {"inquiry", InquiryDump(InquiryFixture()), kInquiryText},
      {"NVRAM", NVRAMDump(NVRAMFixture()), kNVRAMText},
      {"sense", SenseDump(SenseFixture()), kSenseText},
      {"window", WindowDump(WindowFixture()), kWindowText},
      {"calibration format", CalibrationFormatDump(CalibrationFixture()), kCalibrationText},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.record);
    EXPECT_EQ(r.dump, r.expected);
  }
}

// The trunc value packs two lengths. 0x00012345 gives Length 9029 from the low sixteen bits 0x2345
// and Hort Length 1 from the bits above them, while 300 leaves Hort Length 0. The flash dump gets
// twelve bytes but lists ten. The two button layouts differ only by the line break before Func
// Num.
TEST(HexlorDumps, SmallPagesOfBothGenerations) {
  const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  HexlorButtonStatus buttons{};
  buttons.Status = 0x81;
  buttons.Index[0] = 2;
  buttons.FuncNum = 5;
  struct Row {
    const char* page;
    std::wstring dump;
    const wchar_t* expected;
  } rows[] = {
      {"trunc head", TruncLenDump(true, 0x00012345), L"\nTrunk Head\nLength: 9029\nHort Length: 1\n\n"},
      {"trunc tail", TruncLenDump(false, 300), L"\nTrunk Tail\nLength: 300\nHort Length: 0\n\n"},
      {"flash, first ten bytes without a mark",
       FlashRAMDump(bytes, sizeof bytes),
       L"\ndtq: 0x0002\nFlash RAM: 0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A\n\n"},
      {"background raster", BackgroundRasterDump(bytes, 3), L"\nBackground Raster: 0x01,0x02,0x03\n"},
      {"buttons, New", ButtonStatusDump(buttons, false),
       L"\nStatus: 0x81Index: 0x02,0x00,0x00,0x00,0x00Func Num: 0x05\n\n"},
      {"buttons, first generation", ButtonStatusDump(buttons, true),
       L"\nStatus: 0x81Index: 0x02,0x00,0x00,0x00,0x00\nFunc Num: 0x05\n\n"},
      {"a transfer's first bytes", FirstBytesText(bytes, sizeof bytes),
       L"0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.page);
    EXPECT_EQ(r.dump, r.expected);
  }
}

// When a text field is full and has no terminator, the dump prints exactly the field's width, 24
// characters for the serial and 16 for the identify info, and stops there. The zeroed formal name
// still prints as an empty line.
TEST(HexlorDumps, TextFieldsStopAtTheirWidthWithoutATerminator) {
  HexlorNVMData n{};
  std::memset(n.SerialNumber, 'S', sizeof n.SerialNumber);
  std::memset(n.IdentifyInfo, 'I', sizeof n.IdentifyInfo);
  const std::wstring dump = NVRAMDump(n);
  EXPECT_NE(dump.find(L"SN: " + std::wstring(24, L'S') + L"Power Saving Time"), std::wstring::npos);
  EXPECT_NE(dump.find(L"Identify Info: " + std::wstring(16, L'I') + L"\nFormal Name: \n"), std::wstring::npos);
}

}  // namespace
