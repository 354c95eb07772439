/*
 * Tests how the scanner information document is built from identity texts and NVM counters, and
 * how counters are set by name. SampleIdentity and SampleNvm supply the inputs for the document
 * tests. The golden test fixes the element order, tab indents, CRLF line ends and number formats.
 * The other tests cover the optional PowerOffTimeout element, CDATA escaping of device text, and
 * which 4-byte NVM field each counter name selects.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ScannerInfoDocument.h"

namespace {

HexlorNVMData SampleNvm() {
  HexlorNVMData nvm{};
  nvm.PadScanCount = 11;
  nvm.ADFSingleModeScanCount = 22;
  nvm.ADFDuplexModeScanCount = 33;
  // Zero must still print as "0", not be left out.
  nvm.FlatbedScanCount = 0;
  // BornMonth 3 and BornDay 7 come out zero-padded as "2011 03 07" in the golden text.
  nvm.BornYear = 2011;
  nvm.BornMonth = 3;
  nvm.BornDay = 7;
  nvm.FirstScanYear = 2012;
  nvm.FirstScanMonth = 12;
  nvm.FirstScanDay = 31;
  nvm.PowerSavingTime = 15;
  nvm.PowerOffTime = 240;
  nvm.RollerCount = 44;
  nvm.MultifeedCount = 0x80000001u;  // above 2^31: printed unsigned
  // The largest 32-bit value must print in full without wrapping.
  nvm.JamCount = 4294967295u;
  return nvm;
}

ScannerInfoIdentity SampleIdentity() {
  ScannerInfoIdentity id;
  id.ProductName = L"Quenby Pellix 480n";
  id.VendorName = L"Quenby Incorporated";
  // Hex IDs print as four uppercase digits, so 0x1A2 becomes "01A2".
  id.ModelID = 0x1A2;
  id.VendorID = 0x2B5F;
  id.ScannerModel = L"PX480n";
  id.SerialNumber = L"QX0012345";
  id.FirmwareVersion = L"1.07";
  id.DriverVersion = L"2.1.0.4";
  id.TWAINDSVersion = L"2.1.0.4";
  id.DefaultFirmwareVersion = L"1.07";
  id.HasPowerOffTime = true;
  return id;
}

TEST(ScannerInfoDocument, GoldenLayout) {
  const std::wstring expected =
      L"<ZYNScanner>\r\n"
      L"\t<ProductName><![CDATA[Quenby Pellix 480n]]></ProductName>\r\n"
      L"\t<VendorName><![CDATA[Quenby Incorporated]]></VendorName>\r\n"
      L"\t<ModelID><![CDATA[01A2]]></ModelID>\r\n"
      L"\t<VendorID><![CDATA[2B5F]]></VendorID>\r\n"
      L"\t<ScannerModel><![CDATA[PX480n]]></ScannerModel>\r\n"
      L"\t<SerialNumber><![CDATA[QX0012345]]></SerialNumber>\r\n"
      L"\t<FirmwareVersion><![CDATA[1.07]]></FirmwareVersion>\r\n"
      L"\t<DriverVersion><![CDATA[2.1.0.4]]></DriverVersion>\r\n"
      L"\t<TWAINDSVersion><![CDATA[2.1.0.4]]></TWAINDSVersion>\r\n"
      L"\t<DateOfManufacture><![CDATA[2011 03 07]]></DateOfManufacture>\r\n"
      L"\t<DateOfFirstScan><![CDATA[2012 12 31]]></DateOfFirstScan>\r\n"
      L"\t<PowerSaveTimeout>15</PowerSaveTimeout>\r\n"
      L"\t<PowerOffTimeout>240</PowerOffTimeout>\r\n"
      L"\t<PadScanCount>11</PadScanCount>\r\n"
      L"\t<RollerScanCount>44</RollerScanCount>\r\n"
      L"\t<ADFSimplexCount>22</ADFSimplexCount>\r\n"
      L"\t<ADFDuplexCount>33</ADFDuplexCount>\r\n"
      L"\t<ADFMultifeedCount>2147483649</ADFMultifeedCount>\r\n"
      L"\t<ADFJamCount>4294967295</ADFJamCount>\r\n"
      L"\t<FlatbedScanCount>0</FlatbedScanCount>\r\n"
      L"\t<CanUpdateFirmware>0</CanUpdateFirmware>\r\n"
      L"\t<DefaultFirmwareVersion>1.07</DefaultFirmwareVersion>\r\n"
      L"</ZYNScanner>\r\n";
  EXPECT_EQ(BuildScannerInfoDocument(SampleIdentity(), SampleNvm()), expected);
}

// With HasPowerOffTime false, the whole PowerOffTimeout element is dropped, and PadScanCount comes
// right after PowerSaveTimeout.
TEST(ScannerInfoDocument, WithoutPowerOffAbilityPadCountFollowsPowerSave) {
  ScannerInfoIdentity id = SampleIdentity();
  id.HasPowerOffTime = false;
  const std::wstring doc = BuildScannerInfoDocument(id, SampleNvm());
  EXPECT_EQ(doc.find(L"PowerOffTimeout"), std::wstring::npos);
  EXPECT_NE(doc.find(L"<PowerSaveTimeout>15</PowerSaveTimeout>\r\n\t<PadScanCount>"),
            std::wstring::npos);
}

TEST(ScannerInfoDocument, DeviceTextsCannotBreakTheDocument) {
  ScannerInfoIdentity id = SampleIdentity();
  // The serial holds "]]>", control code 0x01 and U+FFFE; the code is expected to drop both odd
  // characters and split the "]]>" across two CDATA sections.
  id.SerialNumber = std::wstring(L"AB]]>C") + L'\x01' + L"D" + L'\xFFFE';
  // Only the last "]]>" is split; the extra leading bracket stays in the first section.
  id.FirmwareVersion = L"]]]>";
  const std::wstring doc = BuildScannerInfoDocument(id, SampleNvm());
  EXPECT_NE(doc.find(L"<SerialNumber><![CDATA[AB]]]]><![CDATA[>CD]]></SerialNumber>"),
            std::wstring::npos);
  EXPECT_NE(doc.find(L"<FirmwareVersion><![CDATA[]]]]]><![CDATA[>]]></FirmwareVersion>"),
            std::wstring::npos);
}

// "] ]>" is not a terminator and stays as it is. Tab, CR and LF are kept, while NUL, 0x1F and
// U+FFFF are removed. In the last case the control code is removed first, so the "]]>" it leaves
// behind is then split.
TEST(ScannerInfoDocument, CDataSafeTextCases) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"", L""},
      {L"plain", L"plain"},
      {L"]]>", L"]]]]><![CDATA[>"},
      {L"]]>]]>", L"]]]]><![CDATA[>]]]]><![CDATA[>"},
      {L"] ]>", L"] ]>"},
      {std::wstring(L"a\tb\r\nc"), std::wstring(L"a\tb\r\nc")},
      {std::wstring(1, L'\0') + L"x" + L'\x1F' + L'\xFFFF', L"x"},
      {std::wstring(L"]]") + L'\x02' + L">", L"]]]]><![CDATA[>"},
  };
  // A failing case is identified by its input length, since the input may not print readably.
  for (const auto& c : cases) EXPECT_EQ(CDataSafeText(c.in), c.out) << c.in.size();
}

TEST(ScannerInfoDocument, CounterNamesSelectTheirFields) {
  struct Case {
    const wchar_t* name;
    size_t offset;
  } cases[] = {
      {L"PadScanCount", 0},      {L"SeparationRollerScanCount", 0},
      {L"RollerScanCount", 73},  {L"ADFSimplexCount", 4},
      {L"ADFDuplexCount", 8},    {L"ADFMultifeedCount", 77},
      {L"ADFJamCount", 81},      {L"FlatbedScanCount", 12},
  };
  for (const auto& c : cases) {
    HexlorNVMData nvm;
    // Every byte is filled with 0xEE, so memcmp catches any write outside the selected 4-byte
    // field. PadScanCount and SeparationRollerScanCount both map to offset 0.
    std::memset(&nvm, 0xEE, sizeof nvm);
    HexlorNVMData expected = nvm;
    std::memset(reinterpret_cast<uint8_t*>(&expected) + c.offset, 0, 4);
    ASSERT_TRUE(SetNVRAMCounter(nvm, c.name, 0)) << c.name;
    EXPECT_EQ(std::memcmp(&nvm, &expected, sizeof nvm), 0) << c.name;
  }
  HexlorNVMData nvm;
  std::memset(&nvm, 0xEE, sizeof nvm);
  HexlorNVMData before = nvm;
  // A non-counter field, a wrong-case name and an empty name are all rejected.
  for (const wchar_t* name : {L"PowerSaveTimeout", L"padscancount", L""}) {
    EXPECT_FALSE(SetNVRAMCounter(nvm, name, 0)) << name;
  }
  // Rejected names must leave every byte untouched.
  EXPECT_EQ(std::memcmp(&nvm, &before, sizeof nvm), 0);
}

}  // namespace
