// The settings object: initialisation from the device's records, the full
// and current forms of the defaults, the table parsers and the tone curve.
#include <gtest/gtest.h>

#include <clocale>

#include "SettingsTestSupport.h"

using namespace settings_test;

namespace {

// Init with the default records and resource must succeed, mark the device data initialised and
// call the owner's adjust hook exactly once; each row then pairs a path under
// /Scanner/HardwareSettings with the text the full form must hold there.
TEST(SettingsInit, WritesTheDeviceDataIntoTheFullForm) {
  Owner owner;
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  EXPECT_TRUE(settings.DeviceData().SettingsInitialised());
  EXPECT_EQ(owner.adjustCalls, 1);
  const std::wstring full = Take(settings.GetSupported());
  struct Row {
    const wchar_t* element;
    const wchar_t* text;
  };
  const Row rows[] = {
      {L"SleepTimeout/Range/Value", L"20"},
      {L"SleepTimeout/Range/Value/@Minimum", L"1"},
      {L"SleepTimeout/Range/Value/@Maximum", L"240"},
      {L"SleepTimeout/Range/Value/@Default", L"15"},
      {L"OffTimeout/Range/Value", L"60"},
      {L"OffTimeout/Range/Value/@Minimum", L"0"},
      {L"ProductName", L"Quenby Pellix 480n"},
      {L"VendorName", L"Quenby Incorporated"},
      {L"ModelID", L"18446"},   // 0x480E
      {L"VendorID", L"11431"},  // 0x2CA7
      {L"ScannerModel", L"PX480n"},
      {L"SerialNumber", L"QP480N0000001"},
      {L"FirmwareVersion", L"1.00"},
      {L"DriverVersion", L"1, 0, 0, 7"},
      {L"TWAINDSVersion", L"1, 0, 0, 3"},
      {L"DateOfManufacture", L"2026 03 09"},
      {L"DateOfFirstScan", L"2026 04 01"},
      {L"DatOfFirstScan", L"2010 12 28"},  // the resource's own element stays
      {L"PadScanCount", L"7"},
      {L"RollerScanCount", L"11"},
      {L"ADFSimplexCount", L"100"},
      {L"ADFDuplexCount", L"50"},
      {L"ADFMultifeedCount", L"2"},
      {L"ADFJamCount", L"1"},
      {L"CanUpdateFirmware", L"0"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TextAt(full, std::wstring(L"/Scanner/HardwareSettings/") + row.element), row.text) << row.element;
  }
  // DefaultFirmwareVersion keeps its own value, apart from the FirmwareVersion text written into
  // the full form.
  EXPECT_EQ(settings.DefaultFirmwareVersion(), L"0.12");
  // Counters the resource does not carry are not added.
  EXPECT_EQ(Count(full, L"//ADFCount | //FlatbedScanCount | //SeparationRollerScanCount"), 0);
}

// The resource is edited so that it carries three counter elements it lacks by default; Init must
// then fill each of them, and SetCanUpdateFirmware(true) before Init must show as "1".
TEST(SettingsInit, FillsTheCountersADocumentCarries) {
  Owner owner;
  owner.resource = Replace(owner.resource, L"<ADFJamCount>",
                           L"<ADFCount>0</ADFCount><FlatbedScanCount>0</FlatbedScanCount>"
                           L"<SeparationRollerScanCount>0</SeparationRollerScanCount><ADFJamCount>");
  CScannerSettings_HX settings;
  settings.SetCanUpdateFirmware(true);
  ASSERT_TRUE(InitSettings(settings, owner));
  const std::wstring full = Take(settings.GetSupported());
  EXPECT_EQ(TextAt(full, L"//HardwareSettings/ADFCount"), L"150");
  EXPECT_EQ(TextAt(full, L"//HardwareSettings/FlatbedScanCount"), L"3");
  EXPECT_EQ(TextAt(full, L"//HardwareSettings/SeparationRollerScanCount"), L"7");
  EXPECT_EQ(TextAt(full, L"//HardwareSettings/CanUpdateFirmware"), L"1");
}

TEST(SettingsInit, SerialNumberIsTakenUpToItsEndAndOnlyAsPrintableText) {
  struct Row {
    const char* bytes;  // 24 bytes
    const wchar_t* shown;
  };
  const Row rows[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWX", L"ABCDEFGHIJKLMNOPQRSTUVWX"},  // no terminator: all 24
      {"SN1\0XYZ\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", L"SN1"},
      {"A\x01\x1F<&\xFF" "B\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", L"A?" L"?<&?B"},
  };
  for (const Row& row : rows) {
    HexlorNVMData nvm = Nvm();
    std::memcpy(nvm.SerialNumber, row.bytes, 24);
    Owner owner;
    CScannerSettings_HX settings;
    // '<' and '&' are read back through the XML parser, so they must survive escaping in the
    // document.
    ASSERT_TRUE(InitSettings(settings, owner, Inquiry(), nvm));
    const std::wstring full = Take(settings.GetSupported());
    EXPECT_EQ(TextAt(full, L"//HardwareSettings/SerialNumber"), row.shown);
  }
}

// A zero BornDay marks a record that was never written: Init must fail, IsNvDataValid must be
// false and neither form may exist.
TEST(SettingsInit, RefusesARecordThatWasNeverWritten) {
  HexlorNVMData nvm = Nvm();
  nvm.BornDay = 0;
  Owner owner;
  CScannerSettings_HX settings;
  EXPECT_FALSE(InitSettings(settings, owner, Inquiry(), nvm));
  EXPECT_FALSE(settings.IsNvDataValid());
  EXPECT_EQ(settings.GetSupported(), nullptr);
  EXPECT_EQ(settings.GetCurrent(), nullptr);

  // A zero ProductQualifier in the inquiry is refused as well, even with a good NVM record.
  HexlorInq inq = Inquiry();
  inq.ProductQualifier = 0;
  EXPECT_FALSE(InitSettings(settings, owner, inq, Nvm()));
}

// Both an empty resource and a resource that does not parse make Init fail.
TEST(SettingsInit, FailsWithoutItsResource) {
  Owner owner;
  owner.resource.clear();
  CScannerSettings_HX settings;
  EXPECT_FALSE(InitSettings(settings, owner));
  owner.resource = L"<Scanner><Unclosed></Scanner>";
  EXPECT_FALSE(InitSettings(settings, owner));
}

// The installation's DisableButtons value of the model's key.
void SetDisableButtons(DWORD value) {
  // Writes to the 32-bit registry view of the machine hive, so the test needs write access there;
  // each row of the button test overwrites the value before its Init reads it.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"DisableButtons", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Bit 0x8000 removes the feeder source and bit 0x4000 removes the flatbed (or a tray in its
// place); with both set only the feeder goes, and the bits under 0x4000 change nothing. A resource
// with one source keeps it even when a bit is set.
TEST(SettingsReset, DisableButtonsRemovesOneOfTwoSources) {
  struct Row {
    const char* name;
    std::wstring resource;
    DWORD disable;
    const wchar_t* remaining;  // IDs of the document sources, in order
    bool adfAndFlatbed;
  };
  const Row rows[] = {
      {"buttons enabled", TwoSources(L"Flatbed"), 0, L"ADF,Flatbed", true},
      {"feeder buttons off", TwoSources(L"Flatbed"), 0x8000, L"Flatbed", false},
      {"flatbed buttons off", TwoSources(L"Flatbed"), 0x4000, L"ADF", false},
      {"both bits: the feeder goes", TwoSources(L"Flatbed"), 0xC000, L"Flatbed", false},
      {"tray in place of a flatbed", TwoSources(L"Tray"), 0x4000, L"ADF", false},
      {"other bits mean nothing", TwoSources(L"Flatbed"), 0x3FFF, L"ADF,Flatbed", true},
      {"one source stays", SupportedSettings(), 0x8000, L"ADF", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetDisableButtons(row.disable);
    Owner owner;
    owner.resource = row.resource;
    CScannerSettings_HX settings;
    ASSERT_TRUE(InitSettings(settings, owner));
    // IsButtonsDisabled must answer exactly the two high bits, e.g. 0x3FFF gives 0 and 0xC000
    // gives 0xC000.
    EXPECT_EQ(settings.IsButtonsDisabled(), row.disable & 0xC000);
    const std::wstring full = Take(settings.GetSupported());
    MSXML6StoreSTL store;
    ASSERT_TRUE(store.LoadXml(full.c_str()));
    std::wstring ids;
    // Collects the ID attribute of every DocumentSource item in document order, joined by commas,
    // to compare with the row's expected list.
    if (store.SelectNodes(L"//Item[@Name=\"DocumentSource\"]")) {
      do {
        std::wstring id;
        store.GetAttribute(L"ID", id);
        ids += (ids.empty() ? L"" : L",") + id;
      } while (store.MoveToNextSelected());
    }
    EXPECT_EQ(ids, row.remaining);
    EXPECT_EQ(settings.m_bAdfAndFlatbed, row.adfAndFlatbed);
    // A source was removed when one ID remains and a disable bit is set; e.g. 0x4000 on a
    // two-source resource leaves "ADF".
    const bool removed = std::wstring(row.remaining).find(L',') == std::wstring::npos && row.disable & 0xC000;
    // The one-source resource has nothing removed, so only a two-source resource is checked for
    // its DocumentSourceModes collapsing to one value, SingleSource, that is both current and
    // default.
    if (removed && row.resource != SupportedSettings()) {
      EXPECT_EQ(Count(full, L"//DocumentSourceModes//Value"), 1);
      EXPECT_EQ(TextAt(full, L"//DocumentSourceModes//Value[@IsCurrent=\"true\"][@IsDefault]"), L"SingleSource");
    }
  }
}

// The current form keeps one item per DocumentSource, ImageSource and Stream, and every Enum keeps
// exactly one Value, the current one; Limits, the Indicators, Buttons, Sensors and Controls
// sections and XML comments are all dropped.
TEST(SettingsCurrentForm, OfTheDefaultsHoldsOnlyTheChoices) {
  Owner owner;
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  const std::wstring current = Take(settings.GetCurrent());
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(Count(current, L"//Item[@Name=\"DocumentSource\"]"), 1);
  EXPECT_EQ(TextAt(current, L"//Item[@Name=\"DocumentSource\"]/@ID"), L"ADF");
  EXPECT_EQ(Count(current, L"//Item[@Name=\"ImageSource\"]"), 1);
  EXPECT_EQ(TextAt(current, L"//Item[@Name=\"ImageSource\"]/@ID"), L"Front1");
  EXPECT_EQ(Count(current, L"//Item[@Name=\"Stream\"]"), 1);
  EXPECT_EQ(TextAt(current, L"//Item[@Name=\"Stream\"]/@ID"), L"Mono1");
  EXPECT_GT(Count(current, L"//Enum"), 20);
  EXPECT_EQ(Count(current, L"//Enum[count(*) != 1]"), 0);
  EXPECT_EQ(Count(current, L"//Enum/Value[not(@IsCurrent=\"true\")]"), 0);
  EXPECT_EQ(Count(current, L"//Limits"), 0);
  EXPECT_EQ(Count(current, L"//Indicators | //Buttons | //Sensors | //Controls"), 0);
  EXPECT_EQ(Count(current, L"//comment()"), 0);
  // What is not a choice stays whole.
  EXPECT_EQ(TextAt(current, L"//HardwareSettings/SerialNumber"), L"QP480N0000001");
  EXPECT_EQ(TextAt(current, Stream(L"Mono1") + L"/Frame/Width"), L"8500");
  EXPECT_EQ(TextAt(current, Stream(L"Mono1") + L"/ImageQuality/Threshold/Range/Value"), L"128");
}

// The lambda deletes the HardwareSettings node and re-serialises, so the comparison shows Init
// changes nothing in the resource outside that section.
TEST(SettingsCurrentForm, FullFormDiffersFromTheResourceOnlyInHardwareSettings) {
  Owner owner;
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  auto withoutHardware = [](const std::wstring& xml) {
    MSXML6StoreSTL store;
    EXPECT_TRUE(store.LoadXml(xml.c_str()));
    EXPECT_TRUE(store.SelectNodes(L"//HardwareSettings"));
    EXPECT_TRUE(store.DeleteNode());
    std::wstring out;
    store.GetXml(out);
    return out;
  };
  EXPECT_EQ(withoutHardware(Take(settings.GetSupported())), withoutHardware(owner.resource));
}

// 3300 is 11 inches at 300 dpi; rounding up to a multiple of 32 gives 104 × 32 = 3328.
TEST(SettingsCurrentForm, InitConvertsWithTheDriversLineCounts) {
  // The default Mono1 letter page at 300 dpi is 3300 lines; the driver's
  // simplex granule of 32 makes it 3328 from the first conversion on.
  Owner owner;
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  const HexlorWindowDescriptor& w = settings.GetWindowDescription()->Desc;
  EXPECT_EQ(w.Lines(), 3328u);
  EXPECT_EQ(static_cast<int>(w.ImageComp), 0);
  EXPECT_EQ(static_cast<int>(w.XRes), 300);

  // Counts handed over only after Init still reach the window in use.
  CScannerSettings_HX late;
  late.SetModelNames(L"Quenby Pellix 480n", L"Quenby Incorporated", L"PX480n");
  const HexlorInq inq = Inquiry();
  const HexlorNVMData nvm = Nvm();
  // Init without SetLineCounts uses no granule, so the default window keeps 3300 lines until the
  // counts arrive.
  ASSERT_TRUE(late.Init(&inq, &nvm, L"", L"", &owner));
  EXPECT_EQ(late.GetWindowDescription()->Desc.Lines(), 3300u);
  // Handing the counts over after Init must recompute the window already in use, not only later
  // conversions.
  late.SetLineCounts(32, 32);
  EXPECT_EQ(late.GetWindowDescription()->Desc.Lines(), 3328u);
}

TEST(SettingsTables, GammaAndMatrixTexts) {
  CScannerSettings_HX settings;
  // The default inquiry makes one-byte gamma entries, so the table holds 256 bytes.
  settings.DeviceData().SetRecords(Inquiry(), Nvm());  // one-byte gamma entries
  std::wstring identity;
  // Builds a descending table: token i is 0x%02X of 255 - i, so 256 four-character tokens plus 255
  // separating spaces give 1279 characters.
  for (int i = 0; i < 256; ++i) {
    wchar_t token[8];
    std::swprintf(token, 8, L"0x%02X", 255 - i);
    if (i) identity += L' ';
    identity += token;
  }
  ASSERT_EQ(identity.size(), 1279u);
  struct Row {
    std::wstring text;
    bool parses;
  };
  // Dropping the last character leaves "0x0", so each token needs both hex digits; any whitespace,
  // CR LF included, may separate tokens; a non-hex digit, a prefix other than 0x, a token split by
  // a space and an empty text all fail.
  const Row rows[] = {
      {identity, true},
      {identity.substr(0, 1278), false},                            // one character short
      {L"\n    " + ReplaceAll(identity, L" ", L"\r\n   ") + L"\n", true},  // laid out over lines
      {Replace(identity, L"0xF0", L"0xG0"), false},
      {Replace(identity, L"0xF0", L"0yF0"), false},
      {Replace(identity, L"0xF0 ", L"0xF 0"), false},
      {L"", false},
  };
  for (const Row& row : rows) {
    BYTE table[kGammaTableBytes] = {};
    EXPECT_EQ(settings.ParseGamma(row.text.c_str(), table), row.parses) << px::WideToUtf8(row.text.substr(0, 40));
    if (row.parses) {
      EXPECT_EQ(table[0], 255);
      EXPECT_EQ(table[255], 0);
    }
  }
  BYTE table[kGammaTableBytes];
  // A null table must be refused rather than written.
  EXPECT_FALSE(settings.ParseGamma(identity.c_str(), nullptr));

  // Two-byte entries: a zero byte before each value.
  settings.DeviceData().SetRecords(Inquiry(/*wideGamma=*/true), Nvm());
  ASSERT_TRUE(settings.ParseGamma(identity.c_str(), table));
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1], 255);
  EXPECT_EQ(table[511], 0);
  EXPECT_EQ(table[2 * 16], 0);
  EXPECT_EQ(table[2 * 16 + 1], 255 - 16);
  settings.DeviceData().SetRecords(Inquiry(), Nvm());

  struct MatrixRow {
    const wchar_t* text;
    bool parses;
    WORD first, last;
  };
  // Nine entries of three hex digits; lower-case digits parse, and a two-digit last entry or a
  // non-hex digit fails the whole matrix.
  const MatrixRow matrices[] = {
      {L"0x400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x400", true, 0x400, 0x400},
      {L"0x12B 0x24B 0x072 0x12B 0x24B 0x072 0x12B 0x24B 0xfff", true, 0x12B, 0xFFF},
      {L"0x400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x40", false, 0, 0},
      {L"0x400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0xZ00", false, 0, 0},
  };
  for (const MatrixRow& row : matrices) {
    WORD matrix[kMatrixEntries] = {};
    EXPECT_EQ(settings.ParseMatrix(row.text, matrix), row.parses) << px::WideToUtf8(row.text);
    if (row.parses) {
      EXPECT_EQ(matrix[0], row.first);
      EXPECT_EQ(matrix[8], row.last);
    }
  }
}

// Brightness and contrast 128 with gamma 1.0 leave a level unchanged. The two gamma-2 rows fit 255
// × (level / 255)^(1 / gamma) rounded down: 64 gives 127.7 and so 127, and 128 gives 180.7 and so
// 180.
TEST(SettingsTables, ToneCurvePoints) {
  struct Row {
    int level, brightness, contrast;
    double gamma;
    int out;
  };
  const Row rows[] = {
      {0, 128, 128, 1.0, 0},   {255, 128, 128, 1.0, 255}, {77, 128, 128, 1.0, 77},
      {0, 200, 128, 1.0, 143}, {128, 200, 128, 1.0, 199}, {255, 200, 128, 1.0, 255},
      {64, 128, 200, 1.0, 26}, {192, 128, 200, 1.0, 229}, {64, 128, 128, 2.0, 127},
      {128, 128, 128, 2.0, 180},
      // Gammas the document never holds still give a level.
      {128, 128, 128, 0.0, 0}, {128, 128, 128, -1.0, 255},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CZYNScannerSettingsBase::ComputeToneCurvePoint(row.level, row.brightness, row.contrast, row.gamma),
              row.out)
        << row.level << " b" << row.brightness << " c" << row.contrast << " g" << row.gamma;
  }
  // Every level, not only the sampled ones, is returned unchanged at the neutral settings.
  for (int v = 0; v < 256; ++v) ASSERT_EQ(CZYNScannerSettingsBase::ComputeToneCurvePoint(v, 128, 128, 1.0), v);
}

TEST(SettingsTables, NumbersReadInTheCLocaleWhateverTheProcessLocale) {
  // The locale name is copied into a std::string because the pointer setlocale returns may be
  // overwritten by the next setlocale call.
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  // A locale with a decimal comma, when the system has one.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, name)) break;
  }
  struct Row {
    const wchar_t* text;
    double value;
  };
  // Reading stops at the first character that cannot continue a number: "12abc" gives 12, text
  // with no number gives 0, and "1,5" gives 1 because the comma is never taken as a decimal point.
  const Row rows[] = {{L"1.5", 1.5}, {L" 0.1", 0.1}, {L"-2", -2}, {L"+4.0", 4.0},
                      {L"12abc", 12}, {L"abc", 0},  {L"", 0},   {L"1,5", 1}};
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(CZYNScannerSettingsBase::ParseNumberC(row.text), row.value);
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
