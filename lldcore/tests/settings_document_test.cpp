// The supported-settings document compiled into lldcore, walked against the
// model's description of it: what every setting offers, which choice is
// current and default, and the markers the current form depends on.
#include <gtest/gtest.h>

#include <vector>

#include "SettingsTestSupport.h"

using namespace settings_test;

namespace {

// Every test loads the compiled-in document afresh and starts from its root.
class SupportedSettingsDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    xml = SupportedSettings();
    ASSERT_TRUE(store.LoadXml(xml.c_str()));
    ASSERT_TRUE(store.MoveToRoot());
  }
  // Counts every node the expression selects anywhere in the document.
  int Count(const std::wstring& xpath) { return store.CountNodes(xpath.c_str()); }
  std::wstring Text(const std::wstring& xpath) {
    std::wstring text = L"<none>";
    if (store.SelectNodes(xpath.c_str())) store.GetText(text);
    return text;
  }
  // Names of the element children of the element at xpath, in order.
  std::vector<std::wstring> Children(const std::wstring& xpath) {
    std::vector<std::wstring> names;
    if (!store.SelectNodes((xpath + L"/*").c_str())) return names;
    do {
      std::wstring name;
      store.GetNodeName(name);
      names.push_back(name);
    } while (store.MoveToNextSelected());
    return names;
  }

  std::wstring xml;
  MSXML6StoreSTL store;
};

using Names = std::vector<std::wstring>;

// Without this lower bound, every zero count below would also pass on a document with no Enum at
// all.
TEST_F(SupportedSettingsDocument, EveryEnumHasOneCurrentValueWhichIsItsDefault) {
  ASSERT_GT(Count(L"//Enum"), 100);
  // The current form keeps only current values: an Enum without one would
  // vanish from it.
  EXPECT_EQ(Count(L"//Enum[not(Value[@IsCurrent=\"true\"])]"), 0);
  // Each Enum has one current value and exactly one IsDefault. The current value carries
  // IsDefault, the Enum holds nothing but Value children, and IsCurrent is only ever "true".
  EXPECT_EQ(Count(L"//Enum[count(Value[@IsCurrent=\"true\"]) > 1]"), 0);
  EXPECT_EQ(Count(L"//Enum[count(Value[@IsDefault]) != 1]"), 0);
  EXPECT_EQ(Count(L"//Enum/Value[@IsCurrent=\"true\"][not(@IsDefault)]"), 0);
  EXPECT_EQ(Count(L"//Enum/*[name() != \"Value\"]"), 0);
  EXPECT_EQ(Count(L"//@IsCurrent[. != \"true\"]"), 0);
}

// Each Range holds exactly one Value with all four attributes, a positive step, and text within
// its limits. A non-numeric step gives NaN, which fails "> 0" and is counted.
TEST_F(SupportedSettingsDocument, EveryRangeIsCompleteAndHoldsAValueOnItsGrid) {
  ASSERT_GT(Count(L"//Range/Value"), 50);
  EXPECT_EQ(Count(L"//Range[count(Value) != 1]"), 0);
  EXPECT_EQ(Count(L"//Range/Value[not(@Minimum) or not(@Maximum) or not(@Step) or not(@Default)]"), 0);
  EXPECT_EQ(Count(L"//Range/Value[not(number(@Step) > 0)]"), 0);
  EXPECT_EQ(Count(L"//Range/Value[number(.) < number(@Minimum) or number(.) > number(@Maximum)]"), 0);
  // Only the GammaCorrection ranges may step by something other than 1. Their count must equal the
  // count of all ranges whose step is not "1".
  EXPECT_EQ(Count(L"//Range/Value[@Step != \"1\"]"), Count(L"//GammaCorrection/Range/Value"));
}

TEST_F(SupportedSettingsDocument, TopLevelAndHardwareSettings) {
  EXPECT_EQ(Text(L"/Scanner/@Name"), L"Quenby Pellix 480n");
  // The top-level children are compared as an ordered list, so a reordering fails as surely as a
  // missing element.
  EXPECT_EQ(Children(L"/Scanner"), (Names{L"Indicators", L"Buttons", L"DocumentSourceModes", L"HardwareSettings",
                                          L"DocumentSourceSettingsMode", L"DocumentSources"}));
  struct Row {
    const wchar_t* xpath;
    const wchar_t* text;
  };
  const Row rows[] = {
      {L"/Scanner/Indicators/List/Item[@Name=\"Indicator\"][@Type=\"Segment\"]/@ID", L"Segment1"},
      {L"/Scanner/Buttons/List/Item[@ID=\"Button2\"]/@Type", L"Simplex"},
      {L"/Scanner/Buttons/List/Item[@ID=\"Button3\"]/@Type", L"Duplex"},
      {L"//Item[@ID=\"Button2\"]/Events/List/Item[@ID=\"Long1\"]/@Type", L"Long"},
      {L"//Item[@ID=\"Button2\"]/Events/List/Item[@ID=\"Short1\"]/@Type", L"Up"},
      {L"//Item[@ID=\"Button3\"]/Events/List/Item[@ID=\"Long2\"]/@Type", L"Long"},
      {L"//Item[@ID=\"Button3\"]/Events/List/Item[@ID=\"Short2\"]/@Type", L"Up"},
      {L"/Scanner/DocumentSourceModes/Enum/Value[@IsCurrent=\"true\"]", L"SingleSource"},
      {L"/Scanner/DocumentSourceSettingsMode/Enum/Value[@IsCurrent=\"true\"]", L"Independant"},
      {L"//SleepTimeout/Range/Value", L"15"},
      {L"//SleepTimeout/Range/Value/@Minimum", L"1"},
      {L"//SleepTimeout/Range/Value/@Maximum", L"240"},
      {L"//SleepTimeout/Range/Value/@Default", L"15"},
      {L"//OffTimeout/Range/Value", L"0"},
      {L"//OffTimeout/Range/Value/@Maximum", L"4320"},
      {L"//HardwareSettings/VendorName", L"Tolvane"},
      {L"//HardwareSettings/ModelID", L"PX480n"},
      {L"//HardwareSettings/ScannerModel", L"Pellix 480n"},
      {L"//HardwareSettings/SerialNumber", L"0000000000000"},
      {L"//HardwareSettings/DateOfManufacture", L"2010 12 28"},
      {L"//HardwareSettings/DatOfFirstScan", L"2010 12 28"},
      {L"//HardwareSettings/ADFJamCount", L"0"},
      {L"//HardwareSettings/CanUpdateFirmware", L"0"},
      {L"//HardwareSettings/DefaultFirmwareVersion", L"0.12"},
      {L"//HardwareSettings/PowerSupply/Enum/Value[@IsCurrent=\"true\"]", L"External"},
  };
  // The xpath is printed with each failure, because the rows share one loop.
  for (const Row& row : rows) EXPECT_EQ(Text(row.xpath), row.text) << row.xpath;
  // XPath does not see a namespace declaration as an attribute, so none of these four elements
  // shows an xmlns attribute. The raw text must still carry the empty declaration on each of them,
  // which the literal search checks.
  for (const wchar_t* name : {L"Indicators", L"Buttons", L"DocumentSourceModes", L"DocumentSources"}) {
    EXPECT_EQ(Count(std::wstring(L"/Scanner/") + name + L"[@xmlns]"), 0) << "xmlns is a declaration, not data";
    EXPECT_NE(xml.find(std::wstring(L"<") + name + L" xmlns=\"\">"), std::wstring::npos) << name;
  }
  // Elements the device data adds, not the resource.
  EXPECT_EQ(Count(L"//ProductName | //VendorID | //DateOfFirstScan | //LongLengthAtDPI"), 0);
}

TEST_F(SupportedSettingsDocument, TheFeederSource) {
  EXPECT_EQ(Count(L"//Item[@Name=\"DocumentSource\"]"), 1);
  EXPECT_EQ(Text(kAdf + L"/@Type"), L"ADF");
  EXPECT_EQ(Text(kAdf + L"/@IsSet"), L"true");
  EXPECT_EQ(Count(kAdf + L"[@IsSetByDefault][@Priority=\"1\"]"), 1);
  // The children of the ADF source are compared in order.
  EXPECT_EQ(Children(kAdf),
            (Names{L"Sensors", L"LengthDetection", L"FeederType", L"FeederAlignment", L"LongLengthEnabled", L"Limits",
                   L"OpticalResolution", L"Formats", L"OperatingModes", L"Controls", L"ImageSourceSettingsMode",
                   L"DuplexType", L"AutoFeed", L"ImageSources"}));
  struct Row {
    const wchar_t* rel;
    const wchar_t* text;
  };
  const Row rows[] = {
      {L"/Sensors/List/Item[@ID=\"PaperPresentADF\"][@Name=\"Sensor\"][@Usage=\"Poll\"]/@Type", L"Media"},
      {L"/Sensors/List/Item[@ID=\"Cover1\"][@Name=\"Sensor\"][@Usage=\"Poll\"]/@Type", L"Cover"},
      {L"/LengthDetection/Enum/Value[@IsCurrent=\"true\"]", L"On"},
      {L"/LengthDetection/Enum/Value[2]", L"Off"},
      {L"/FeederType/Enum/Value[@IsCurrent=\"true\"]", L"General"},
      {L"/FeederAlignment/Enum/Value[@IsCurrent=\"true\"]", L"Center"},
      {L"/LongLengthEnabled/Enum/Value[@IsCurrent=\"true\"]", L"Off"},
      {L"/LongLengthEnabled/Enum/Value[2]", L"On"},
      {L"/Limits/Width", L"8500"},
      {L"/Limits/Length", L"14000"},
      {L"/Limits/LongLength", L"118000"},
      {L"/Limits/MinWidth", L"2500"},
      {L"/Limits/MinLength", L"2000"},
      {L"/Limits/LongLengthLines", L"35400"},
      {L"/OpticalResolution/OpticalXResolution", L"600"},
      {L"/OpticalResolution/OpticalYResolution", L"600"},
      {L"/Formats/Enum/Value[@IsCurrent=\"true\"]", L"ReadInterleaveImage"},
      {L"/OperatingModes/Enum/Value[@IsCurrent=\"true\"]", L"Continuous"},
      {L"/OperatingModes/Enum/Value[2]", L"Single"},
      {L"/Controls/List/Item[@ID=\"Load1\"][@Name=\"Control\"]/@Type", L"Load"},
      {L"/Controls/List/Item[@ID=\"Eject1\"][@Name=\"Control\"]/@Type", L"Eject"},
      {L"/Controls/List/Item[@ID=\"Lamp1\"][@Name=\"Control\"]/@Type", L"Lamp"},
      {L"/ImageSourceSettingsMode/Enum/Value[@IsCurrent=\"true\"]", L"ClosestMatch"},
      {L"/DuplexType", L"SinglePass"},
      {L"/AutoFeed/IsEnabled/Enum/Value[1]", L"Off"},
      {L"/AutoFeed/IsEnabled/Enum/Value[@IsCurrent=\"true\"]", L"On"},
      {L"/AutoFeed/Timeout/Range/Value", L"30"},
      {L"/AutoFeed/Timeout/Range/Value/@Maximum", L"255"},
      {L"/ImageSources/List/Item[@ID=\"Front1\"][@IsSet=\"true\"][@IsSetByDefault]/@Type", L"Front"},
      {L"/ImageSources/List/Item[@ID=\"Back1\"][not(@IsSet)][not(@IsSetByDefault)]/@Type", L"Back"},
  };
  // Each relative path is appended to the ADF source path. Value[2] checks the second, non-current
  // choice of an Enum.
  for (const Row& row : rows) EXPECT_EQ(Text(kAdf + row.rel), row.text) << row.rel;
  // Both image sources, front and back, carry Background 255.
  EXPECT_EQ(Count(L"//Item[@Name=\"ImageSource\"][@Background=\"255\"]"), 2);
}

TEST_F(SupportedSettingsDocument, StreamsOfBothSides) {
  // The front and back image sources have the same children and the same current choices.
  for (const wchar_t* side : {L"Front1", L"Back1"}) {
    const std::wstring source = kAdf + L"/ImageSources/List/Item[@ID=\"" + side + L"\"]";
    EXPECT_EQ(Children(source), (Names{L"StreamModes", L"AutoColor", L"StreamSettingsMode", L"Streams"}));
    EXPECT_EQ(Text(source + L"/StreamModes/Enum/Value[@IsCurrent=\"true\"]"), L"SingleStream");
    EXPECT_EQ(Text(source + L"/AutoColor/Enum/Value[@IsCurrent=\"true\"]"), L"Off");
    EXPECT_EQ(Text(source + L"/StreamSettingsMode/Enum/Value[@IsCurrent=\"true\"]"), L"ClosestMatch");
  }
  struct Row {
    const wchar_t* id;
    const wchar_t* type;
    const wchar_t* bitDepth;
    bool set;
  };
  const Row rows[] = {
      {L"Color1", L"Color", L"24", false}, {L"Gray1", L"Gray", L"8", false}, {L"Mono1", L"Mono", L"1", true},
      {L"Color2", L"Color", L"24", false}, {L"Gray2", L"Gray", L"8", false}, {L"Mono2", L"Mono", L"1", true},
  };
  // Six streams: colour, grey and mono on each of the two sides.
  EXPECT_EQ(Count(L"//Item[@Name=\"Stream\"]"), 6);
  for (const Row& row : rows) {
    // The last character of the id picks the side: "1" means Front1, anything else means Back1.
    const std::wstring side = row.id[std::wcslen(row.id) - 1] == L'1' ? L"Front1" : L"Back1";
    const std::wstring s = Stream(row.id, side);
    // Copies each wide character into a char to label failures with the stream id.
    SCOPED_TRACE(testing::Message() << std::string(row.id, row.id + std::wcslen(row.id)));
    EXPECT_EQ(Text(s + L"/@Type"), row.type);
    EXPECT_EQ(Text(s + L"/@BitDepth"), row.bitDepth);
    EXPECT_EQ(Count(s + L"[@IsSet=\"true\"][@IsSetByDefault]"), row.set ? 1 : 0);
    EXPECT_EQ(Children(s), (Names{L"Format", L"Frame", L"Resolutions", L"ImageQuality"}));

    // Builds the expected order of Format children by type. Mono gives Pixels, Alignments,
    // Compressions and the four order elements. Colour inserts Interleaves after Pixels, the three
    // JPEG elements after Alignments, and CompressionSubSamping before LineOrders. Grey takes the
    // JPEG elements but neither of the colour-only ones.
    const bool color = std::wstring(row.type) == L"Color";
    const bool mono = std::wstring(row.type) == L"Mono";
    Names format{L"Pixels"};
    if (color) format.push_back(L"Interleaves");
    format.push_back(L"Alignments");
    if (!mono) format.insert(format.end(), {L"JPEGTransfer", L"Compressions", L"CompressionRatio"});
    if (mono) format.push_back(L"Compressions");
    if (color) format.push_back(L"CompressionSubSamping");
    format.insert(format.end(), {L"LineOrders", L"PixelOrders", L"PixelGenders", L"BitOrders"});
    EXPECT_EQ(Children(s + L"/Format"), format);
    EXPECT_EQ(Text(s + L"/Format/Pixels/Enum/Value[@IsCurrent=\"true\"]"), color ? L"RGB" : L"SingleChannel");
    EXPECT_EQ(Text(s + L"/Format/Alignments/Range/Value"), L"1");
    EXPECT_EQ(Text(s + L"/Format/Compressions/Enum/Value[@IsCurrent=\"true\"]"), L"None");
    // Mono streams offer no JPEG choices, so these checks apply only to colour and grey.
    if (!mono) {
      EXPECT_EQ(Text(s + L"/Format/JPEGTransfer[@Scope=\"DocumentSource\"]/Enum/Value[@IsCurrent=\"true\"]"), L"On");
      EXPECT_EQ(Text(s + L"/Format/Compressions/Enum/Value[2]"), L"JPG");
      EXPECT_EQ(Text(s + L"/Format/CompressionRatio/Range/Value"), L"80");
      EXPECT_EQ(Text(s + L"/Format/CompressionRatio/Range/Value/@Default"), L"1");
    }
    if (color) {
      EXPECT_EQ(Text(s + L"/Format/CompressionSubSamping/Enum/Value[@IsCurrent=\"true\"]"), L"2");
    }
    EXPECT_EQ(Text(s + L"/Format/LineOrders/Enum/Value[@IsCurrent=\"true\"]"), L"TopDown");
    EXPECT_EQ(Text(s + L"/Format/PixelOrders/Enum/Value[@IsCurrent=\"true\"]"), L"LeftRight");
    EXPECT_EQ(Text(s + L"/Format/PixelGenders/Enum/Value[@IsCurrent=\"true\"]"), L"BlackIsZero");
    EXPECT_EQ(Text(s + L"/Format/BitOrders/Enum/Value[@IsCurrent=\"true\"]"), L"MSBFirst");

    EXPECT_EQ(Count(s + L"/Frame[@Scope=\"DocumentSource\"]"), 1);
    EXPECT_EQ(Children(s + L"/Frame"), (Names{L"Top", L"Left", L"Width", L"Length"}));
    // Each Frame child's text must equal its Default attribute.
    EXPECT_EQ(Count(s + L"/Frame/*[. != @Default]"), 0);
    EXPECT_EQ(Text(s + L"/Frame/Width"), L"8500");
    EXPECT_EQ(Text(s + L"/Frame/Length"), L"11000");
    EXPECT_EQ(Text(s + L"/Resolutions[@Scope=\"DocumentSource\"]/Enum/Value[@IsCurrent=\"true\"]"), L"300");
    EXPECT_EQ(Count(s + L"/Resolutions/Enum/Value"), 3);

    // Colour repeats Brightness, Contrast and GammaCorrection four times, for Main, Red, Green and
    // Blue. Other types have one set of the three.
    Names quality{L"Matrix", L"Gamma", L"Invert", L"Mirror", L"RGBChannel"};
    for (int n = 0; n < (color ? 4 : 1); ++n) quality.insert(quality.end(), {L"Brightness", L"Contrast", L"GammaCorrection"});
    quality.insert(quality.end(), {L"Filters", L"Exposure", L"Highlight", L"Shadow", L"WhiteLevel",
                                   L"PredefinedWhiteLevels", L"ThinPaperWhiteLevel", L"ThickPaperWhiteLevel",
                                   L"RegularPaperWhiteLevel", L"BlackLevel"});
    if (mono) quality.insert(quality.end(), {L"Threshold", L"BitDepthReductions"});
    EXPECT_EQ(Children(s + L"/ImageQuality"), quality);
    const std::wstring q = s + L"/ImageQuality";
    EXPECT_EQ(Count(q + L"/RGBChannel/Enum/Value"), color ? 4 : 1);
    for (const wchar_t* ch : {L"Main", L"Red", L"Green", L"Blue"}) {
      // Each channel's ranges must exist once in colour. Grey and mono carry only the Main one.
      const int expected = color || std::wstring(ch) == L"Main" ? 1 : 0;
      const std::wstring dep = std::wstring(L"[@DependsOnValue=\"") + ch + L"\"]/Range/Value";
      EXPECT_EQ(Count(q + L"/Brightness" + dep + L"[@Minimum=\"1\"][@Maximum=\"255\"][@Default=\"128\"]"), expected);
      EXPECT_EQ(Count(q + L"/Contrast" + dep + L"[@Minimum=\"1\"][@Maximum=\"255\"][@Default=\"128\"]"), expected);
      EXPECT_EQ(Count(q + L"/GammaCorrection" + dep + L"[@Minimum=\"0.5\"][@Maximum=\"4.0\"][@Step=\"0.1\"]"),
                expected);
    }
    // Colour and mono streams differ in their default matrix text; both are nine entries.
    EXPECT_EQ(Text(q + L"/Matrix/TwelveBitMatrix"),
              color ? L"0x400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x400"
                    : L"0x12B 0x24B 0x072 0x12B 0x24B 0x072 0x12B 0x24B 0x072");
    EXPECT_EQ(Children(q + L"/Gamma/EightBit"), color ? (Names{L"Red", L"Green", L"Blue"}) : (Names{L"Gray"}));
    // Counts the three Exposure children whose range spans 0 to 65535 and holds 100.
    EXPECT_EQ(Count(q + L"/Exposure/*/Range/Value[@Minimum=\"0\"][@Maximum=\"65535\"][.=\"100\"]"), 3);
    EXPECT_EQ(Text(q + L"/Highlight/Range/Value"), L"255");
    EXPECT_EQ(Text(q + L"/Shadow/Range/Value"), L"0");
    EXPECT_EQ(Text(q + L"/WhiteLevel/Range/Value[@Minimum=\"128\"]"), L"235");
    EXPECT_EQ(Text(q + L"/BlackLevel/Range/Value[@Maximum=\"127\"]"), L"0");
    EXPECT_EQ(Text(q + L"/PredefinedWhiteLevels/Enum/Value[@IsCurrent=\"true\"]"), L"ThinPaper");
    EXPECT_EQ(Count(q + L"/PredefinedWhiteLevels/Enum/Value"), 5);
    EXPECT_EQ(Text(q + L"/ThinPaperWhiteLevel/Enum/Value"), L"235");
    EXPECT_EQ(Text(q + L"/ThickPaperWhiteLevel/Enum/Value"), L"250");
    EXPECT_EQ(Text(q + L"/RegularPaperWhiteLevel/Enum/Value"), L"242");
    if (mono) {
      EXPECT_EQ(Text(q + L"/Threshold/Range/Value"), L"128");
      EXPECT_EQ(Text(q + L"/BitDepthReductions/Enum/Value[@IsCurrent=\"true\"]"), L"Threshold");
    }
  }
}

TEST_F(SupportedSettingsDocument, GammaTablesAreIdentitiesAndParse) {
  CScannerSettings_HX settings;
  // These records give one-byte gamma entries, so ParseGamma fills 256 bytes per table.
  settings.DeviceData().SetRecords(Inquiry(), Nvm());  // one-byte gamma entries
  ASSERT_TRUE(store.SelectNodes(L"//Gamma/EightBit/*"));
  int tables = 0;
  do {
    std::wstring text;
    ASSERT_TRUE(store.GetText(text));
    BYTE table[kGammaTableBytes];
    // Every table text in the document must parse, and must parse to the identity.
    ASSERT_TRUE(settings.ParseGamma(text.c_str(), table));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], i);
    ++tables;
  } while (store.MoveToNextSelected());
  // Each side holds three colour tables plus one grey and one mono table: 2 * 5 = 10.
  EXPECT_EQ(tables, 2 * (3 + 1 + 1));
}

}  // namespace

namespace {

TEST(CompiledDocuments, AreUtf16WithAByteOrderMark) {
  // Both compiled resources are checked: 110 and 120.
  for (WORD id : {WORD{110}, WORD{120}}) {
    const std::string bytes = ResourceBytes(id);
    ASSERT_GT(bytes.size(), 100u) << id;
    // The raw bytes must begin with the UTF-16 little-endian byte order mark and have an even
    // length. The decoded text must then load as XML.
    EXPECT_EQ(bytes.compare(0, 2, "\xFF\xFE"), 0) << id;
    EXPECT_EQ(bytes.size() % 2, 0u) << id;
    MSXML6StoreSTL store;
    EXPECT_TRUE(store.LoadXml(ResourceText(id).c_str())) << id;
  }
}

TEST(CompiledDocuments, MetadataTemplateHoldsEveryElementInOrder) {
  // Resource 120 is the metadata template.
  const std::wstring xml = ResourceText(120);
  struct Group {
    const wchar_t* path;
    std::vector<std::wstring> children;
  };
  // The children of each group are listed in the order the template must hold them.
  const Group groups[] = {
      {L"/Result", {L"Address", L"Format", L"ImageDimensions", L"Resolutions", L"EstimateLength",
                    L"EstimateImageSize", L"ImageSize", L"GammaApplied"}},
      {L"/Result/Address",
       {L"Page", L"Image", L"Side", L"ScanMode", L"OverScan", L"LineOffset", L"NumberOfLines", L"ByteOffset",
        L"NumberOfBytes", L"DocumentSource", L"ImageSource", L"ImageSourceFrontSide", L"ImageSourceBackSide",
        L"Stream", L"StreamFrontSide", L"StreamBackSide", L"LinesPerSide", L"SideOrder", L"ImageFromTheStream",
        L"ScannerInterface", L"USB_VID", L"USB_PID", L"USB_MI"}},
      {L"/Result/Format", {L"Pixels", L"Interleave", L"Alignment", L"Compression", L"LineOrder", L"PixelOrder",
                           L"PixelGender", L"BitOrder", L"BytesPerLine", L"BitsPerPixel"}},
      {L"/Result/ImageDimensions", {L"Top", L"Left", L"Width", L"Length", L"AddLines"}},
      {L"/Result/Resolutions", {L"X", L"Y"}},
  };
  for (const Group& g : groups) {
    // Each group loads its own store, so one group's selection cannot affect another's.
    MSXML6StoreSTL store;
    ASSERT_TRUE(store.LoadXml(xml.c_str()));
    std::vector<std::wstring> names;
    if (store.SelectNodes((std::wstring(g.path) + L"/*").c_str())) {
      do {
        std::wstring name;
        store.GetNodeName(name);
        names.push_back(name);
      } while (store.MoveToNextSelected());
    }
    // A missing, extra or reordered element fails, with the group path printed.
    EXPECT_EQ(names, g.children) << px::WideToUtf8(g.path);
  }
  struct Row {
    const wchar_t* xpath;
    const wchar_t* text;
  };
  const Row rows[] = {
      {L"//Page", L"1"},          {L"//Side", L"Front"},         {L"//ScanMode", L"Simplex"},
      {L"//NumberOfLines", L"100"}, {L"//DocumentSource", L"ADF"}, {L"//ImageSource", L"Front1"},
      {L"//StreamBackSide", L""}, {L"//Stream", L"Mono1"},       {L"//LinesPerSide", L"16"},
      {L"//USB_VID", L"2CA7"},    {L"//USB_PID", L"480E"},       {L"//USB_MI", L"00"},
      {L"//Pixels", L"BGR"},      {L"//Interleave", L"Pixel"},   {L"//BytesPerLine", L"5100"},
      {L"//BitsPerPixel", L"24"}, {L"//ImageDimensions/Width", L"1700"}, {L"//ImageDimensions/Length", L"2200"},
      {L"//Resolutions/X", L"200"}, {L"//EstimateImageSize", L"11220000"}, {L"//ImageSize", L"11220000"},
      {L"//GammaApplied", L"0"},
  };
  // Samples of the template's fixed values are checked through TextAt, one xpath per row.
  for (const Row& row : rows) EXPECT_EQ(TextAt(xml, row.xpath), row.text) << px::WideToUtf8(row.xpath);
}

}  // namespace
