// The conversion of settings into the scan window, gamma tables and matrix:
// one row per settings document, the window fields expected beside it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "SettingsTestSupport.h"

using namespace settings_test;

namespace {

// A settings document made from the defaults by a few edits.
class Doc {
 public:
  // Copies only the XML text. Every edit reloads the store from that text, so a copy never needs
  // the other object's store and each copy gets its own.
  Doc(const Doc& other) : xml(other.xml) {}
  Doc& operator=(const Doc& other) {
    xml = other.xml;
    return *this;
  }

 public:
  // Starts from the compiled-in supported-settings document. In that document Mono1 and Mono2 are
  // the set streams, every frame is 8500 by 11000, and 300 dpi is the current resolution.
  Doc() : xml(SupportedSettings()) {}

  // Makes `id` the one set stream of its image source.
  Doc& Stream(const std::wstring& id, const std::wstring& side = L"Front1") {
    // Selects every stream of the given side and removes IsSet from each one. Then exactly one
    // stream, `id`, is set afterwards. If `id` is not a stream of that side, Each finds no node
    // and fails the test.
    const std::wstring streams = kAdf + L"/ImageSources/List/Item[@ID=\"" + side + L"\"]/Streams/List/Item";
    Each(streams, [&] { store.RemoveAttribute(L"IsSet"); });
    return Attr(settings_test::Stream(id, side), L"IsSet", L"true");
  }
  // Sets Mono2 on the back and marks the back image source as set. The front side keeps whatever
  // stream it already had, so Letter().Duplex() scans colour in front and line art behind.
  Doc& Duplex() {
    Stream(L"Mono2", L"Back1");
    return Attr(kAdf + L"/ImageSources/List/Item[@ID=\"Back1\"]", L"IsSet", L"true");
  }
  // Makes `value` the current choice of every Enum at the path.
  Doc& Choose(const std::wstring& enumPath, const std::wstring& value) {
    // Compares each Value's text with `value`. Only an exact match becomes current, and every
    // other Value loses IsCurrent. A value that is not offered leaves the Enum with no current
    // choice, which is what the "no current resolution" row relies on.
    Each(enumPath + L"/Enum/Value", [&] {
      std::wstring text;
      store.GetText(text);
      if (text == value) {
        store.SetAttribute(L"IsCurrent", L"true");
      } else {
        store.RemoveAttribute(L"IsCurrent");
      }
    });
    return *this;
  }
  Doc& Text(const std::wstring& xpath, const std::wstring& text) {
    // Replaces the text of every match, not just the first one.
    Each(xpath, [&] { store.SetText(text.c_str()); });
    return *this;
  }
  // Sets or overwrites the attribute on every node the expression selects.
  Doc& Attr(const std::wstring& xpath, const std::wstring& name, const std::wstring& value) {
    Each(xpath, [&] { store.SetAttribute(name.c_str(), value.c_str()); });
    return *this;
  }
  // Adds an element, given as XML, as the last child of each match.
  Doc& Add(const std::wstring& xpath, const std::wstring& element) {
    // Parses the element once in its own store, so it can be appended to several matches without
    // being parsed again.
    MSXML6StoreSTL part;
    part.LoadXml(element.c_str());
    // Moves to the root so that AppendNodeFrom copies the parsed element itself.
    part.MoveToRoot();
    Each(xpath, [&] { store.AppendNodeFrom(&part); });
    return *this;
  }
  // Returns a reference to the text, which the next edit on this Doc replaces.
  const std::wstring& Xml() const { return xml; }

 private:
  // Runs `edit` with the store on each node the expression selects.
  void Each(const std::wstring& xpath, const std::function<void()>& edit) {
    // Reloading on every call makes each edit act on the result of the previous one. The store
    // keeps no state between calls.
    store.LoadXml(xml.c_str());
    // Saves a context for every match before changing anything, so the edits cannot disturb the
    // walk through the selection.
    std::vector<XmlStoreContext*> nodes;
    if (store.SelectNodes(xpath.c_str())) {
      do nodes.push_back(store.SaveContext());
      while (store.MoveToNextSelected());
    }
    // An expression that matches nothing fails the test and prints the path. Because ASSERT
    // returns from this void function, `xml` keeps its text from before the edit.
    ASSERT_FALSE(nodes.empty()) << px::WideToUtf8(xpath);
    for (XmlStoreContext* node : nodes) {
      // Restores the saved position, so `edit` sees the store on that node. Each context is freed
      // once its edit has run.
      store.RestoreContext(node);
      edit();
      store.FreeContext(node);
    }
    // Writes the edited document back into `xml`; later calls and Xml() read it from there.
    store.GetXml(xml);
  }
  std::wstring xml;
  MSXML6StoreSTL store;
};

// Paths to the front-side streams in the default document, built once and shared by the rows
// below.
const std::wstring kColor = Stream(L"Color1");
const std::wstring kGray = Stream(L"Gray1");
const std::wstring kMono = Stream(L"Mono1");

using Fields = std::map<std::string, int64_t>;

// Reads a window field by the name used in the expected maps, so each row can list just the fields
// it checks.
int64_t Field(const HexlorWindowDescriptor& w, const std::string& name) {
  // The accessor table is built once, on the first call. FixedLength and PaperFlags are read from
  // bytes 0 and 3 of Reserved2, and wrapped fields are unwrapped with get(). An unknown name makes
  // at() throw std::out_of_range, so a misspelt key fails the test.
  static const std::map<std::string, std::function<int64_t(const HexlorWindowDescriptor&)>> fields = {
      {"XRes", [](auto& d) { return d.XRes; }},
      {"YRes", [](auto& d) { return d.YRes; }},
      {"XStart", [](auto& d) { return d.XStart.get(); }},
      {"YStart", [](auto& d) { return d.YStart.get(); }},
      {"Width", [](auto& d) { return d.Width.get(); }},
      {"Length", [](auto& d) { return d.Length.get(); }},
      {"Brightness", [](auto& d) { return d.Brightness; }},
      {"Threshold", [](auto& d) { return d.Threshold; }},
      {"Contrast", [](auto& d) { return d.Contrast; }},
      {"ImageComp", [](auto& d) { return d.ImageComp; }},
      {"BitsPerChannel", [](auto& d) { return d.BitsPerChannel; }},
      {"HalftoneNum", [](auto& d) { return d.HalftoneNum.get(); }},
      {"RIF", [](auto& d) { return d.RIF; }},
      {"CompressType", [](auto& d) { return d.CompressType; }},
      {"CompressArg", [](auto& d) { return d.CompressArg; }},
      {"FixedLength", [](auto& d) { return d.Reserved2[0]; }},
      {"PaperFlags", [](auto& d) { return d.Reserved2[3]; }},
      {"VendorSP", [](auto& d) { return d.VendorSP; }},
      {"VSPLength", [](auto& d) { return d.VSPLength; }},
      {"ADF", [](auto& d) { return d.ADF; }},
      {"Highlight", [](auto& d) { return d.Highlight; }},
      {"Shadow", [](auto& d) { return d.Shadow; }},
      {"BytesPerLine", [](auto& d) { return d.BytesPerLine(); }},
      {"Lines", [](auto& d) { return d.Lines(); }},
      {"RExposure", [](auto& d) { return d.RExposure.get(); }},
      {"SetCapEx1", [](auto& d) { return d.SetCapEx1; }},
      {"PagesPerJob", [](auto& d) { return d.PagesPerJob; }},
      {"MFDenable", [](auto& d) { return d.MFDenable; }},
      {"MFDlevel", [](auto& d) { return d.MFDlevel; }},
      {"JPEGQuality", [](auto& d) { return d.JPEGQuality; }},
  };
  // Every accessor widens its field to int64_t, so one map type serves both byte fields and wider
  // fields.
  return fields.at(name)(w);
}

class Conversion : public ::testing::Test {
 protected:
  // The settings object needs InitSettings with an owner before any conversion. A failure there
  // stops the test before its rows run.
  void SetUp() override { ASSERT_TRUE(InitSettings(settings, owner)); }
  Owner owner;
  CScannerSettings_HX settings;
};

// A colour letter page from the feeder, 300 dpi, simplex, without JPEG.
Doc Letter() {
  // The default document scans Mono1. Letter switches the front to Color1 and turns JPEG transfer
  // off, so the window carries no compression.
  Doc d;
  d.Stream(L"Color1").Choose(kColor + L"/Format/JPEGTransfer", L"Off");
  return d;
}

// All rows convert into the same settings object in turn. Each row must therefore give its full
// result from its own document, whatever the previous row left behind.
TEST_F(Conversion, WindowsOfSettings) {
  struct Row {
    const char* name;
    std::function<Doc()> doc;
    Fields expected;
  };
  // The first row lists every field. Later rows list only the fields their edit is about. As a
  // worked example, the letter's XStart centres a width of 10200 inside 2592 * 4: (10368 - 10200)
  // / 2 gives 84. When the frame is wider than that, the width is clamped to 10368 and XStart is
  // 0.
  const std::vector<Row> rows = {
      {"letter colour", Letter,
       {{"XRes", 300}, {"YRes", 300}, {"XStart", (2592 * 4 - 10200) / 2}, {"YStart", 0}, {"Width", 10200},
        {"BytesPerLine", 7650}, {"Lines", 3328}, {"Length", 13312}, {"ImageComp", 5}, {"BitsPerChannel", 8},
        {"HalftoneNum", 127}, {"Threshold", 128}, {"RIF", 3}, {"CompressType", 0}, {"FixedLength", 0},
        {"ADF", 0xE0}, {"SetCapEx1", 0x80}, {"PagesPerJob", 0}, {"VendorSP", 0xFF}, {"VSPLength", 29},
        {"Highlight", 255}, {"Shadow", 0}, {"RExposure", 100}, {"MFDenable", 0}, {"MFDlevel", 0},
        {"Brightness", 0}, {"Contrast", 0}, {"PaperFlags", 0}}},
      {"letter colour duplex", [] { return Letter().Duplex(); },
       {{"Lines", 6656}, {"Length", 13312}, {"SetCapEx1", 0x90}, {"BytesPerLine", 7650}}},
      {"back side only",
       [] {
         // First clears IsSet on the front source, then sets the back source, then makes Color2
         // the back's one set stream.
         Doc d = Letter();
         d.Attr(kAdf + L"/ImageSources/List/Item[@ID=\"Front1\"]", L"IsSet", L"false");
         return d.Attr(kAdf + L"/ImageSources/List/Item[@ID=\"Back1\"]", L"IsSet", L"true").Stream(L"Color2", L"Back1");
       },
       {{"SetCapEx1", 0x88}}},
      {"single sheet", [] { return Letter().Choose(kAdf + L"/OperatingModes", L"Single"); },
       {{"SetCapEx1", 0x00}, {"PagesPerJob", 1}}},
      {"wider than the feeder", [] { return Letter().Text(kColor + L"/Frame/Width", L"9000"); },
       {{"XStart", 0}, {"Width", 10368}, {"BytesPerLine", 2592 * 3}}},
      {"frame off the left edge is not centred",
       [] { return Letter().Text(kColor + L"/Frame/Left", L"1000").Text(kColor + L"/Frame/Width", L"4000"); },
       {{"XStart", 1200}, {"Width", 4800}}},
      {"long feeder page keeps its length", [] { return Letter().Text(kColor + L"/Frame/Length", L"14000"); },
       {{"Lines", 4224}, {"YStart", 0}}},
      {"long flatbed page is cut",
       [] {
         // This row differs from the feeder row with the same length: a flatbed source turns the
         // 14000 length into 3520 lines, not 4224, with YStart 0 and ADF 0x60.
         return Letter().Attr(kAdf, L"Type", L"Flatbed").Text(kColor + L"/Frame/Length", L"14000").Text(
             kColor + L"/Frame/Top", L"500");
       },
       {{"Lines", 3520}, {"YStart", 0}, {"ADF", 0x60}, {"XStart", 0}}},
      {"auto overscan on top",
       [] {
         // Auto overscan on Top gives 3520 lines, but On only on Width keeps 3328. The overscan
         // attribute on the vertical frame fields therefore decides the line count.
         return Letter().Text(kColor + L"/Frame/Width", L"6000").Attr(kColor + L"/Frame/Top", L"OverScan", L"Auto");
       },
       {{"BytesPerLine", 2100 * 3}, {"Lines", 3520}}},
      {"horizontal overscan only", [] {
         // Overscan on the width alone widens the line to 2100 pixels, 6300 bytes, and leaves the
         // line count at the letter's 3328.
         return Letter().Text(kColor + L"/Frame/Width", L"6000").Attr(kColor + L"/Frame/Width", L"OverScan", L"On");
       },
       {{"BytesPerLine", 2100 * 3}, {"Lines", 3328}}},
      {"jpeg colour", [] { return Doc().Stream(L"Color1"); },
       {{"CompressType", 2}, {"CompressArg", 2}, {"JPEGQuality", 75}, {"Lines", 3304}, {"BytesPerLine", 7650}}},
      {"jpeg colour 4:4:4 fixed length",
       [] {
         // With subsampling 1 chosen, compression type and argument are both 3 rather than the
         // default 2. Even with length detection off, FixedLength stays 0 because JPEG is on.
         return Doc().Stream(L"Color1").Choose(kColor + L"/Format/CompressionSubSamping", L"1").Choose(
             kAdf + L"/LengthDetection", L"Off");
       },
       {{"CompressType", 3}, {"CompressArg", 3}, {"FixedLength", 0}}},
      {"jpeg ratio 100", [] { return Doc().Stream(L"Color1").Text(kColor + L"/Format/CompressionRatio/Range/Value", L"100"); },
       {{"JPEGQuality", 92}}},
      {"jpeg ratio 0", [] { return Doc().Stream(L"Color1").Text(kColor + L"/Format/CompressionRatio/Range/Value", L"0"); },
       {{"JPEGQuality", 24}}},
      {"jpeg grey", [] { return Doc().Stream(L"Gray1"); },
       {{"CompressType", 2}, {"CompressArg", 4}, {"JPEGQuality", 75}, {"ImageComp", 2}, {"ADF", 0xF0}}},
      {"fixed length without jpeg", [] { return Letter().Choose(kAdf + L"/LengthDetection", L"Off"); },
       {{"CompressType", 0}, {"FixedLength", 1}}},
      {"fixed length is off with overscan",
       [] {
         return Letter().Choose(kAdf + L"/LengthDetection", L"Off").Attr(kColor + L"/Frame/Length", L"OverScan", L"On");
       },
       {{"FixedLength", 0}}},
      {"mono defaults", [] { return Doc(); },
       {{"ImageComp", 0}, {"BitsPerChannel", 1}, {"HalftoneNum", 0}, {"BytesPerLine", 319}, {"Lines", 3328},
        {"Threshold", 128}, {"ADF", 0xF0}, {"CompressType", 0}}},
      {"threshold 0 becomes 1", [] { return Doc().Text(kMono + L"/ImageQuality/Threshold/Range/Value", L"0"); },
       {{"Threshold", 1}}},
      {"inverted line art", [] { return Doc().Text(kMono + L"/ImageQuality/Invert/Enum/Value", L"On"); },
       {{"RIF", 0x83}}},
      {"inverted grey is not inverted by the window",
       [] { return Doc().Stream(L"Gray1").Text(kGray + L"/ImageQuality/Invert/Enum/Value", L"On"); }, {{"RIF", 3}}},
      {"filter green on grey",
       [] {
         // JPEG must be off for this row. Choosing the filter value Green changes ADF from grey's
         // 0xF0 to 0xD0.
         return Doc().Stream(L"Gray1").Choose(kGray + L"/Format/JPEGTransfer", L"Off").Text(
             kGray + L"/ImageQuality/Filters/Enum/Value", L"Green");
       },
       {{"ADF", 0xD0}}},
      {"halftone pattern 2",
       [] { return Doc().Text(kMono + L"/ImageQuality/BitDepthReductions/Enum/Value", L"Halftone2"); },
       {{"ImageComp", 1}, {"HalftoneNum", 2}, {"BytesPerLine", 319}}},
      {"error diffusion",
       [] { return Doc().Text(kMono + L"/ImageQuality/BitDepthReductions/Enum/Value", L"ErrorDiffusion"); },
       {{"ImageComp", 1}, {"HalftoneNum", 3}}},
      {"double feed detection",
       [] {
         // Appends a DFD sensor that is enabled at sensitivity 2 with StopAndContinue. This gives
         // MFDenable 0x18 and MFDlevel 127, and leaves SetCapEx1 at 0x80.
         return Doc().Add(kAdf + L"/Sensors/List",
                          L"<Item Name=\"Sensor\" ID=\"DFD1\" Type=\"DFD\"><Sensitivities><Range><Value>2</Value>"
                          L"</Range></Sensitivities><IsEnabled>On</IsEnabled><Action>StopAndContinue</Action></Item>");
       },
       {{"MFDenable", 0x18}, {"MFDlevel", 127}, {"SetCapEx1", 0x80}}},
      {"double feed detection that only reports",
       [] {
         // A disabled sensor whose action is only Notify leaves detection at 0 but sets SetCapEx1
         // to 0xC0.
         return Doc().Add(kAdf + L"/Sensors/List",
                          L"<Item Name=\"Sensor\" ID=\"DFD1\" Type=\"DFD\"><IsEnabled>Off</IsEnabled>"
                          L"<Action>Notify</Action></Item>");
       },
       {{"MFDenable", 0}, {"MFDlevel", 0}, {"SetCapEx1", 0xC0}}},
      {"long document mode and paperweight",
       [] {
         // Both elements are appended as the last children of the ADF source. Together they set
         // PaperFlags, byte 3 of Reserved2, to 0x28.
         return Doc()
             .Add(kAdf, L"<LongDocumentMode><Enum><Value IsCurrent=\"true\">On</Value></Enum></LongDocumentMode>")
             .Add(kAdf, L"<Paperweight><Enum><Value IsCurrent=\"true\">On</Value></Enum></Paperweight>");
       },
       {{"PaperFlags", 0x28}}},
      {"600 dpi", [] { return Letter().Choose(kColor + L"/Resolutions", L"600"); },
       {{"XRes", 600}, {"YRes", 600}, {"BytesPerLine", 5100 * 3}, {"Lines", 6624}, {"Length", 13248}}},
  };
  // Each row builds a fresh Doc from its lambda, so the edits of one row never reach another.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Doc doc = row.doc();
    // ASSERT stops the whole loop, so rows after a refused document are not checked.
    ASSERT_TRUE(settings.ConvertXmlToSettings(doc.Xml().c_str()));
    // None of these documents holds a second document source, so two sources must never be
    // reported.
    EXPECT_FALSE(settings.m_bTwoSources);
    // The reference points into the settings object and is read again after each row's conversion.
    const HexlorWindowDescriptor& w = settings.GetWindowDescription()->Desc;
    // The field name goes into the failure message, because a row checks many fields under one
    // trace.
    for (const auto& [name, value] : row.expected) EXPECT_EQ(Field(w, name), value) << name;
  }
}

// Converts a valid letter first, so that each refused document has a known window it must leave
// untouched.
TEST_F(Conversion, RefusedSettingsKeepThePreviousWindow) {
  ASSERT_TRUE(settings.ConvertXmlToSettings(Letter().Xml().c_str()));
  // Keeps a copy of the whole window structure to compare against byte for byte.
  const HexlorWindow before = *settings.GetWindowDescription();
  struct Row {
    const char* name;
    std::function<Doc()> doc;
  };
  // Each row breaks one rule: a halftone pattern or bit-depth reduction the scanner lacks, DFD
  // sensitivity 3, no set stream, no current resolution, zero width, negative left, a short gamma
  // table, a short matrix, or no set source.
  const std::vector<Row> rows = {
      {"halftone pattern beyond the scanner's", [] {
         return Doc().Text(kMono + L"/ImageQuality/BitDepthReductions/Enum/Value", L"Halftone3");
       }},
      {"unknown bit-depth reduction", [] {
         return Doc().Text(kMono + L"/ImageQuality/BitDepthReductions/Enum/Value", L"Dither");
       }},
      {"double feed sensitivity 3", [] {
         return Doc().Add(kAdf + L"/Sensors/List",
                          L"<Item Name=\"Sensor\" Type=\"DFD\"><Sensitivities><Range><Value>3</Value></Range>"
                          L"</Sensitivities><IsEnabled>On</IsEnabled><Action>Stop</Action></Item>");
       }},
      {"no set stream", [] { return Doc().Attr(kMono, L"IsSet", L"false"); }},
      {"no current resolution", [] { return Doc().Choose(kMono + L"/Resolutions", L"1200"); }},
      {"frame without width", [] { return Doc().Text(kMono + L"/Frame/Width", L"0"); }},
      {"negative left", [] { return Doc().Text(kMono + L"/Frame/Left", L"-5"); }},
      {"broken gamma table", [] { return Doc().Text(kMono + L"/ImageQuality/Gamma/EightBit/Gray", L"0x00 0x01"); }},
      {"broken matrix", [] { return Doc().Text(kMono + L"/ImageQuality/Matrix/TwelveBitMatrix", L"0x400"); }},
      {"no document source", [] { return Doc().Attr(kAdf, L"IsSet", L"false"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A refused conversion must return false and leave the window exactly as the letter set it.
    EXPECT_FALSE(settings.ConvertXmlToSettings(row.doc().Xml().c_str()));
    EXPECT_EQ(std::memcmp(settings.GetWindowDescription(), &before, sizeof(before)), 0);
    EXPECT_FALSE(settings.m_bTwoSources);
  }
  // Text that does not parse as XML is refused as well.
  EXPECT_FALSE(settings.ConvertXmlToSettings(L"<Scanner>"));
}

// Each row checks sample entries of the gamma tables that a grey stream's tone settings produce.
TEST_F(Conversion, ToneGoesIntoTheGammaTables) {
  struct Row {
    const char* name;
    std::function<Doc()> doc;
    std::vector<std::pair<int, int>> points;  // level -> table entry, all three channels
  };
  // The grey tone settings are all relative to this path.
  const std::wstring q = kGray + L"/ImageQuality";
  // WhiteLevel 255 is set because the document's default of 235 would bend the top of every table.
  // With 255, the neutral row is the identity.
  auto gray = [q] {
    return Doc().Stream(L"Gray1").Text(q + L"/WhiteLevel/Range/Value", L"255");
  };
  // Sample entries: brightness 200 lifts level 0 to 143 and level 128 to 199. Contrast 200 spreads
  // levels 64 and 192 to 26 and 229. With black level 10 and white level 200, level 9 maps to 0
  // and level 201 maps to 255.
  const std::vector<Row> rows = {
      {"neutral", gray, {{0, 0}, {1, 1}, {128, 128}, {254, 254}, {255, 255}}},
      {"brightness 200", [=] { return gray().Text(q + L"/Brightness/Range/Value", L"200"); },
       {{0, 143}, {128, 199}, {255, 255}}},
      {"contrast 200", [=] { return gray().Text(q + L"/Contrast/Range/Value", L"200"); }, {{64, 26}, {192, 229}}},
      {"gamma 2.0", [=] { return gray().Text(q + L"/GammaCorrection/Range/Value", L"2.0"); },
       {{64, 127}, {128, 180}}},
      {"white and black levels",
       [=] { return gray().Text(q + L"/WhiteLevel/Range/Value", L"200").Text(q + L"/BlackLevel/Range/Value", L"10"); },
       {{9, 0}, {10, 10}, {200, 200}, {201, 255}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(settings.ConvertXmlToSettings(row.doc().Xml().c_str()));
    BYTE *red, *green, *blue;
    WORD size = 0;
    // GetGammaTable hands back pointers into the settings object and the byte count of each table.
    // With one-byte entries that count is 256.
    settings.GetGammaTable(&red, &green, &blue, &size);
    EXPECT_EQ(size, 256);
    // Grey fills all three channels with the same table, so each point is checked in red, green
    // and blue.
    for (auto [level, entry] : row.points) {
      EXPECT_EQ(red[level], entry) << level;
      EXPECT_EQ(green[level], entry) << level;
      EXPECT_EQ(blue[level], entry) << level;
    }
  }
  // Colour: each channel is its own value combined with the main one.
  const std::wstring c = kColor + L"/ImageQuality";
  // Main brightness becomes 150 and Red becomes 178. The expectations imply channel plus main
  // minus 128: red gives 178 + 22 = 200, and green stays on its default, giving 128 + 22 = 150.
  // Blue uses gamma 2.0 with the brightness of 150.
  Doc color = Letter();
  color.Text(c + L"/WhiteLevel/Range/Value", L"255")
      .Text(c + L"/Brightness[@DependsOnValue=\"Main\"]/Range/Value", L"150")
      .Text(c + L"/Brightness[@DependsOnValue=\"Red\"]/Range/Value", L"178")
      .Text(c + L"/GammaCorrection[@DependsOnValue=\"Blue\"]/Range/Value", L"2.0")
      .Text(c + L"/Matrix/TwelveBitMatrix", L"0x401 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x402");
  // The matrix text must parse as nine entries, or the conversion would be refused as in the
  // broken-matrix row.
  ASSERT_TRUE(settings.ConvertXmlToSettings(color.Xml().c_str()));
  BYTE *red, *green, *blue;
  settings.GetGammaTable(&red, &green, &blue, nullptr);
  // ComputeToneCurvePoint is given level, brightness, contrast and gamma, so the table is compared
  // with the same formula, not with hard-coded bytes.
  EXPECT_EQ(red[0], CZYNScannerSettingsBase::ComputeToneCurvePoint(0, 200, 128, 1.0));
  EXPECT_EQ(green[0], CZYNScannerSettingsBase::ComputeToneCurvePoint(0, 150, 128, 1.0));
  EXPECT_EQ(blue[64], CZYNScannerSettingsBase::ComputeToneCurvePoint(64, 150, 128, 2.0));
  // Only the first and last matrix entries differ from the default, so these two prove that the
  // matrix text was read in order.
  EXPECT_EQ(settings.GetMartix()[0], 0x401);
  EXPECT_EQ(settings.GetMartix()[8], 0x402);
}

// With wideGamma in the inquiry, each table holds two bytes per level, 512 in all.
TEST(ConversionWideGamma, OnlyTheValueByteOfATwoByteEntryIsToned) {
  Owner owner;
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner, Inquiry(/*wideGamma=*/true)));
  const std::wstring q = kGray + L"/ImageQuality";
  Doc doc;
  doc.Stream(L"Gray1").Text(q + L"/WhiteLevel/Range/Value", L"255").Text(q + L"/Brightness/Range/Value", L"200");
  ASSERT_TRUE(settings.ConvertXmlToSettings(doc.Xml().c_str()));
  BYTE *red, *green, *blue;
  WORD size = 0;
  settings.GetGammaTable(&red, &green, &blue, &size);
  EXPECT_EQ(size, 512);
  // Each high byte, at an even index, stays 0. The toned value goes into the odd byte: 143 at
  // level 0 and 199 at level 128, the same as the one-byte brightness-200 row.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(red[2 * i], 0) << i;
  EXPECT_EQ(red[1], 143);
  EXPECT_EQ(red[2 * 128 + 1], 199);
}

TEST_F(Conversion, TwoSourcesFeederFirst) {
  // A second source, a feeder scanning at 600 dpi, set beside the ADF.
  Doc doc = Letter();
  // Copies the ADF source as XML to build a second source beside it.
  MSXML6StoreSTL feeder;
  ASSERT_TRUE(feeder.LoadXml(doc.Xml().c_str()));
  ASSERT_TRUE(feeder.SelectNodes(kAdf.c_str()));
  std::wstring item;
  feeder.GetContextXml(item);
  // Replace changes only the first ID and Type, which are the source item's own attributes.
  // ReplaceAll moves the current and default mark from 300 to 600 in every stream of the copy.
  item = Replace(Replace(item, L"ID=\"ADF\"", L"ID=\"Feeder1\""), L"Type=\"ADF\"", L"Type=\"Feeder\"");
  item = ReplaceAll(item, L"<Value IsCurrent=\"true\" IsDefault=\"true\">300</Value>", L"<Value>300</Value>");
  item = ReplaceAll(item, L"<Value>600</Value>", L"<Value IsCurrent=\"true\">600</Value>");
  // The copy becomes the last child of the DocumentSources list.
  doc.Add(L"/Scanner/DocumentSources/List", item);

  // With two set sources, the conversion reports two sources and selects Feeder1 first, even
  // though it comes after the ADF in the list.
  ASSERT_TRUE(settings.ConvertXmlToSettings(doc.Xml().c_str()));
  EXPECT_TRUE(settings.m_bTwoSources);
  EXPECT_FALSE(settings.m_bUseSecondSource);
  EXPECT_EQ(settings.GetSelectedSourceID(), L"Feeder1");
  EXPECT_EQ(static_cast<int>(settings.GetWindowDescription()->Desc.XRes), 600);
  // The window read back follows m_bUseSecondSource: 600 dpi for Feeder1, 300 for the ADF, with no
  // new conversion in between.
  settings.m_bUseSecondSource = true;
  EXPECT_EQ(settings.GetSelectedSourceID(), L"ADF");
  EXPECT_EQ(static_cast<int>(settings.GetWindowDescription()->Desc.XRes), 300);
  // Every conversion starts on the first set again.
  ASSERT_TRUE(settings.ConvertXmlToSettings(Letter().Xml().c_str()));
  EXPECT_FALSE(settings.m_bUseSecondSource);
  EXPECT_FALSE(settings.m_bTwoSources);
}

// Width 6000 with overscan on Length gives 200 at top and at bottom.
TEST_F(Conversion, OverscanAmountsFollowTheFrame) {
  Doc doc = Letter();
  doc.Text(kColor + L"/Frame/Width", L"6000").Attr(kColor + L"/Frame/Length", L"OverScan", L"On");
  ASSERT_TRUE(settings.ConvertXmlToSettings(doc.Xml().c_str()));
  EXPECT_EQ(settings.GetTopOverscanAmount(), 200u);
  EXPECT_EQ(settings.GetBottomOverscanAmount(), 200u);
  // A document without overscan brings the amount back to 0, so it does not linger from the
  // earlier conversion.
  ASSERT_TRUE(settings.ConvertXmlToSettings(Letter().Xml().c_str()));
  EXPECT_EQ(settings.GetTopOverscanAmount(), 0u);
}

}  // namespace
