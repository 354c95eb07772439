// The merge of client documents: one row per document, with the answer and
// what the full form holds afterwards.
#include <gtest/gtest.h>

#include <vector>

#include "LogCaptureSink.h"
#include "SettingsTestSupport.h"

using namespace settings_test;

namespace {

// A client document that names the front Mono1 stream (or another) and
// carries `inner` inside it.
std::wstring InStream(const std::wstring& inner, const std::wstring& stream = L"Mono1") {
  return L"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\">"
         L"<ImageSources><List><Item Name=\"ImageSource\" ID=\"Front1\" IsSet=\"true\"><Streams><List>"
         L"<Item Name=\"Stream\" ID=\"" +
         stream + L"\" IsSet=\"true\">" + inner +
         L"</Item></List></Streams></Item></List></ImageSources></Item></List></DocumentSources></Scanner>";
}

std::wstring Quality(const std::wstring& inner) { return InStream(L"<ImageQuality>" + inner + L"</ImageQuality>"); }

std::wstring RangeOf(const std::wstring& element, const std::wstring& value, const std::wstring& attrs = L"") {
  return L"<" + element + attrs + L"><Range><Value>" + value + L"</Value></Range></" + element + L">";
}

std::wstring Frame(const std::wstring& entries) { return InStream(L"<Frame>" + entries + L"</Frame>"); }

std::wstring Resolution(const std::wstring& dpi) {
  return L"<Resolutions><Enum><Value IsCurrent=\"true\">" + dpi + L"</Value></Enum></Resolutions>";
}

std::wstring Timeouts(const std::wstring& sleep, const std::wstring& off) {
  return L"<Scanner><HardwareSettings>" + RangeOf(L"SleepTimeout", sleep) + RangeOf(L"OffTimeout", off) +
         L"</HardwareSettings></Scanner>";
}

// These XPaths point into the full form, and each starts from the Mono1 stream path that Stream
// builds.
const std::wstring kMonoQ = Stream(L"Mono1") + L"/ImageQuality";
const std::wstring kMonoFrame = Stream(L"Mono1") + L"/Frame";
const std::wstring kBrightness = kMonoQ + L"/Brightness/Range/Value";
const std::wstring kGamma = kMonoQ + L"/GammaCorrection/Range/Value";
// Only the value marked current is selected, so a row reads the dpi that was chosen, not the first
// one offered.
const std::wstring kMonoResolution = Stream(L"Mono1") + L"/Resolutions/Enum/Value[@IsCurrent=\"true\"]";

struct Expect {
  std::wstring xpath;  // in the full form after the merge
  std::wstring text;
};

// One merge case: name labels the failure output through SCOPED_TRACE, client is the document
// passed to SetCurrent, and result is the code it must return.
struct Row {
  const char* name;
  std::wstring client;
  LLDError result;
  std::vector<Expect> expect;
};

class Merge : public ::testing::Test {
 protected:
  // A failed InitSettings aborts the test, so no row ever runs against settings that were never
  // loaded.
  void SetUp() override { ASSERT_TRUE(InitSettings(settings, owner)); }
  std::wstring Full() { return Take(settings.GetSupported()); }
  std::wstring Current() { return Take(settings.GetCurrent()); }
  // Each row merged into the defaults; a refused merge must change nothing.
  void Run(const std::vector<Row>& rows) {
    // Both snapshots are taken once, right after SetUp, and every row is compared against them, so
    // they must stay the pristine defaults.
    const std::wstring fullBefore = Full();
    const std::wstring currentBefore = Current();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Every row starts from the defaults and the device's own power times.
      settings.DeviceData().SetRecords(Inquiry(), Nvm());
      ASSERT_TRUE(settings.Reset());
      // The defaults kept for the resets are not touched by the merges.
      ASSERT_EQ(Full(), fullBefore);
      const LLDError result = settings.SetCurrent(row.client.c_str());
      EXPECT_EQ(result, row.result);
      const std::wstring full = Full();
      MSXML6StoreSTL store;
      ASSERT_TRUE(store.LoadXml(full.c_str()));
      for (const Expect& e : row.expect) {
        std::wstring text = L"<none>";
        if (store.SelectNodes(e.xpath.c_str())) store.GetText(text);
        EXPECT_EQ(text, e.text) << px::WideToUtf8(e.xpath);
      }
      // Only codes other than 0 and LLDERR_SETTINGS_ADJUSTED count as refusals, because an
      // adjusted merge does change the form.
      if (result != 0 && result != LLDERR_SETTINGS_ADJUSTED) {
        // Reset has just restored the defaults, so after a refused merge both forms must still
        // match the snapshots taken after SetUp.
        EXPECT_EQ(full, fullBefore) << "a refused merge changes nothing";
        EXPECT_EQ(Current(), currentBefore);
      }
    }
  }
  Owner owner;
  CScannerSettings_HX settings;
};

// The offered set includes 200, 300 and 600 with 300 as default: a value that is missing or not
// offered falls back to 300, and the first of two current values wins.
TEST_F(Merge, Enums) {
  Run({
      {"resolution 600", InStream(Resolution(L"600")), 0, {{kMonoResolution, L"600"}}},
      {"enum without a current value takes its default",
       InStream(L"<Resolutions><Enum><Value>600</Value></Enum></Resolutions>"), LLDERR_SETTINGS_ADJUSTED,
       {{kMonoResolution, L"300"}}},
      {"enum value not offered", InStream(Resolution(L"1200")), LLDERR_SETTINGS_ADJUSTED,
       {{kMonoResolution, L"300"}}},
      {"two current values keep the first",
       InStream(L"<Resolutions><Enum><Value IsCurrent=\"true\">200</Value><Value IsCurrent=\"true\">600</Value>"
                L"</Enum></Resolutions>"),
       LLDERR_SETTINGS_ADJUSTED, {{kMonoResolution, L"200"}}},
      {"enum without values", InStream(L"<Resolutions><Enum/></Resolutions>"), LLDERR_INVALID_XML, {}},
      {"enum value of another name", InStream(L"<Resolutions><Enum><Dpi IsCurrent=\"true\">600</Dpi></Enum></Resolutions>"),
       LLDERR_INVALID_XML, {}}
  });
}

// Brightness runs from 1 to 255 in steps of 1: values above the range clamp to 255, values below
// it and those that do not parse as numbers go to 1, and 12.5 snaps down to 12. The big row is
// 9223372036855 × 1,000,000 ≈ 9.22e18, which is past the signed 64-bit maximum, and it still
// clamps to 255 rather than wrapping. The gamma rows snap down onto a 0.1 grid between 0.5 and
// 4.0, so 2.25 becomes 2.2, 0.45 becomes 0.5 and 4.05 becomes 4.0.
TEST_F(Merge, Ranges) {
  Run({
      {"brightness 128", Quality(RangeOf(L"Brightness", L"128")), 0, {{kBrightness, L"128"}}},
      {"brightness 128.0 is kept as written", Quality(RangeOf(L"Brightness", L"128.0")), 0, {{kBrightness, L"128.0"}}},
      {"brightness 300", Quality(RangeOf(L"Brightness", L"300")), LLDERR_SETTINGS_ADJUSTED, {{kBrightness, L"255"}}},
      {"brightness 12.5", Quality(RangeOf(L"Brightness", L"12.5")), LLDERR_SETTINGS_ADJUSTED, {{kBrightness, L"12"}}},
      {"brightness 0", Quality(RangeOf(L"Brightness", L"0")), LLDERR_SETTINGS_ADJUSTED, {{kBrightness, L"1"}}},
      {"brightness not a number", Quality(RangeOf(L"Brightness", L"bright")), LLDERR_SETTINGS_ADJUSTED,
       {{kBrightness, L"1"}}},
      {"brightness infinite", Quality(RangeOf(L"Brightness", L"inf")), LLDERR_SETTINGS_ADJUSTED, {{kBrightness, L"255"}}},
      {"brightness minus infinite", Quality(RangeOf(L"Brightness", L"-inf")), LLDERR_SETTINGS_ADJUSTED,
       {{kBrightness, L"1"}}},
      {"brightness nan", Quality(RangeOf(L"Brightness", L"nan")), LLDERR_SETTINGS_ADJUSTED, {{kBrightness, L"1"}}},
      {"brightness huge", Quality(RangeOf(L"Brightness", L"1e300")), LLDERR_SETTINGS_ADJUSTED, {{kBrightness, L"255"}}},
      {"brightness beyond 64 bits of millionths", Quality(RangeOf(L"Brightness", L"9223372036855")),
       LLDERR_SETTINGS_ADJUSTED, {{kBrightness, L"255"}}},
      {"gamma 2.3 is on the grid", Quality(RangeOf(L"GammaCorrection", L"2.3")), 0, {{kGamma, L"2.3"}}},
      {"gamma 0.55", Quality(RangeOf(L"GammaCorrection", L"0.55")), LLDERR_SETTINGS_ADJUSTED, {{kGamma, L"0.5"}}},
      {"gamma 2.25", Quality(RangeOf(L"GammaCorrection", L"2.25")), LLDERR_SETTINGS_ADJUSTED, {{kGamma, L"2.2"}}},
      {"gamma 0.45", Quality(RangeOf(L"GammaCorrection", L"0.45")), LLDERR_SETTINGS_ADJUSTED, {{kGamma, L"0.5"}}},
      {"gamma 4.05", Quality(RangeOf(L"GammaCorrection", L"4.05")), LLDERR_SETTINGS_ADJUSTED, {{kGamma, L"4.0"}}},
      {"range without value", Quality(L"<Brightness><Range/></Brightness>"), LLDERR_INVALID_XML, {}}
  });
}

// At 300 dpi a length of 20000 is accepted, while at 600 dpi 60000 is cut to 59000. A missing Top
// is filled with 0. With Left 1000 and Width 8000 the frame ends at 9000, past 8500, so Width
// drops to 7500 and Left is kept. With Left 7000 and the minimum Width of 2500 the frame ends at
// 9500, so Left falls back to 0. Edges of 2147483647 whose sums overflow 32 bits end as the whole
// page. Only the OverScan choices Auto, On and Off survive: the edge given Sideways loses the
// attribute, and the edge given none gets Off.
TEST_F(Merge, Frames) {
  Run({
      {"long page at 300 dpi", Frame(L"<Top>0</Top><Left>0</Left><Width>8500</Width><Length>20000</Length>"), 0,
       {{kMonoFrame + L"/Length", L"20000"}, {kMonoFrame + L"/Top/@OverScan", L"Off"}}},
      {"long page at 600 dpi",
       InStream(Resolution(L"600") + L"<Frame><Top>0</Top><Left>0</Left><Width>8500</Width><Length>60000</Length></Frame>"),
       LLDERR_SETTINGS_ADJUSTED, {{kMonoFrame + L"/Length", L"59000"}}},
      {"frame without top", Frame(L"<Left>0</Left><Width>8500</Width><Length>11000</Length>"),
       LLDERR_SETTINGS_ADJUSTED, {{kMonoFrame + L"/Top", L"0"}, {kMonoFrame + L"/Length", L"11000"}}},
      {"frame wider than the limits", Frame(L"<Top>0</Top><Left>1000</Left><Width>8000</Width><Length>11000</Length>"),
       LLDERR_SETTINGS_ADJUSTED, {{kMonoFrame + L"/Left", L"1000"}, {kMonoFrame + L"/Width", L"7500"}}},
      {"frame narrower than the limits", Frame(L"<Top>0</Top><Left>0</Left><Width>100</Width><Length>100</Length>"),
       LLDERR_SETTINGS_ADJUSTED, {{kMonoFrame + L"/Width", L"2500"}, {kMonoFrame + L"/Length", L"2000"}}},
      {"frame left beyond the last width", Frame(L"<Top>0</Top><Left>7000</Left><Width>2500</Width><Length>11000</Length>"),
       LLDERR_SETTINGS_ADJUSTED, {{kMonoFrame + L"/Left", L"0"}, {kMonoFrame + L"/Width", L"2500"}}},
      {"frame sums beyond 32 bits",
       Frame(L"<Top>2147483647</Top><Left>2147483647</Left><Width>2147483647</Width><Length>2147483647</Length>"),
       LLDERR_SETTINGS_ADJUSTED,
       {{kMonoFrame + L"/Top", L"0"}, {kMonoFrame + L"/Left", L"0"}, {kMonoFrame + L"/Width", L"8500"},
        {kMonoFrame + L"/Length", L"118000"}}},
      {"frame overscan choices",
       Frame(L"<Top OverScan=\"Auto\">0</Top><Left OverScan=\"Sideways\">0</Left><Width OverScan=\"On\">8500</Width>"
             L"<Length>11000</Length>"),
       0,
       {{kMonoFrame + L"/Top/@OverScan", L"Auto"}, {kMonoFrame + L"/Left/@OverScan", L"<none>"},
        {kMonoFrame + L"/Width/@OverScan", L"On"}, {kMonoFrame + L"/Length/@OverScan", L"Off"}}}
  });
}

TEST_F(Merge, GammaAndMatrixTables) {
  // The gamma curve is read from the resource itself, so the first row sends back a table the form
  // already accepts.
  const std::wstring gamma256 = TextAt(owner.resource, kMonoQ + L"/Gamma/EightBit/Gray");
  // The tables are checked for their entry count: a gamma table of two entries and a matrix of one
  // are refused with LLDERR_XML_INVALID_VALUE, while a matrix of nine entries is stored as
  // written.
  Run({
      {"gamma table", Quality(L"<Gamma><EightBit><Gray>" + gamma256 + L"</Gray></EightBit></Gamma>"), 0, {}},
      {"bad gamma table", Quality(L"<Gamma><EightBit><Gray>0x00 0x01</Gray></EightBit></Gamma>"),
       LLDERR_XML_INVALID_VALUE, {}},
      {"matrix", Quality(L"<Matrix><TwelveBitMatrix>0x100 0x000 0x000 0x000 0x100 0x000 0x000 0x000 0x100"
                         L"</TwelveBitMatrix></Matrix>"),
       0, {{kMonoQ + L"/Matrix/TwelveBitMatrix", L"0x100 0x000 0x000 0x000 0x100 0x000 0x000 0x000 0x100"}}},
      {"bad matrix", Quality(L"<Matrix><TwelveBitMatrix>0x100</TwelveBitMatrix></Matrix>"), LLDERR_XML_INVALID_VALUE, {}}
  });
}

TEST_F(Merge, Lists) {
  // Setting Color1 clears IsSet on Mono1, and IsSelected is carried over. A document with no
  // stream set leaves the default Mono1 set, while an item without an ID or with an unknown ID is
  // refused as invalid XML.
  Run({
      {"colour stream", InStream(L"", L"Color1"), 0,
       {{Stream(L"Color1") + L"/@IsSet", L"true"}, {Stream(L"Mono1") + L"/@IsSet", L"<none>"}}},
      {"selected stream",
       Replace(InStream(L"", L"Gray1"), L"ID=\"Gray1\" IsSet=\"true\"", L"ID=\"Gray1\" IsSet=\"true\" IsSelected=\"true\""),
       0, {{Stream(L"Gray1") + L"/@IsSelected", L"true"}}},
      {"no stream set falls back to the default", Replace(InStream(L"", L"Color1"), L"ID=\"Color1\" IsSet=\"true\"", L"ID=\"Color1\""), 0,
       {{Stream(L"Mono1") + L"/@IsSet", L"true"}}},
      {"set item without ID",
       L"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" IsSet=\"true\"/></List></DocumentSources></Scanner>",
       LLDERR_INVALID_XML, {}},
      {"set item unknown", InStream(L"", L"Color9"), LLDERR_INVALID_XML, {}}
  });
}

TEST_F(Merge, TimeOuts) {
  // An off time shorter than the sleep time is raised to the sleep time without the adjusted code,
  // so 5 becomes 15 and the result is 0; an off time of 0 is kept as 0.
  Run({
      {"power-off before sleep is moved to sleep", Timeouts(L"15", L"5"), 0,
       {{L"//OffTimeout/Range/Value", L"15"}, {L"//SleepTimeout/Range/Value", L"15"}}},
      {"power-off 0 stays off", Timeouts(L"30", L"0"), 0, {{L"//OffTimeout/Range/Value", L"0"}}}
  });
}

TEST_F(Merge, StrangersAndMalformedDocuments) {
  // An element the full form lacks is skipped and the merge still returns 0, while a truncated
  // document and a double quote inside an ID or a DependsOnValue are refused as invalid XML.
  Run({
      {"element unknown to the full form",
       L"<Scanner><Bogus><Enum><Value IsCurrent=\"true\">x</Value></Enum></Bogus></Scanner>", 0, {}},
      {"not XML", L"<Scanner><DocumentSources>", LLDERR_INVALID_XML, {}},
      {"quote in an ID",
       L"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID='ADF\"] | //*[\"' IsSet=\"true\"/>"
       L"</List></DocumentSources></Scanner>",
       LLDERR_INVALID_XML, {}},
      {"quote in DependsOnValue", Quality(RangeOf(L"Brightness", L"1", L" DependsOnValue='Main\"]/..'")),
       LLDERR_INVALID_XML, {}}
  });
}

TEST_F(Merge, TheFullFormSentBackChangesNothingButOverscan) {
  const std::wstring full = Full();
  // The full form is accepted whole as a client document, and the merge must return 0.
  ASSERT_EQ(settings.SetCurrent(full.c_str()), 0u);
  const std::wstring after = Full();
  // The merge gives every Frame edge OverScan="Off"; the 24 expected is six frames with four edges
  // each.
  EXPECT_EQ(Count(after, L"//Frame/*[@OverScan=\"Off\"]"), 6 * 4);
  // Once those added attributes are stripped, the canonical form must match the original, so
  // nothing else moved.
  EXPECT_EQ(Canonical(ReplaceAll(after, L" OverScan=\"Off\"", L"")), Canonical(full));
}

TEST_F(Merge, TheCurrentFormSentBackKeepsTheSelections) {
  // Gray1 at 600 dpi is chosen first, so the round trip has choices that differ from the defaults
  // to preserve.
  ASSERT_EQ(settings.SetCurrent(InStream(Resolution(L"600"), L"Gray1").c_str()), 0u);
  const std::wstring current = Current();
  EXPECT_EQ(settings.SetCurrent(current.c_str()), 0u);
  const std::wstring after = Current();
  EXPECT_EQ(TextAt(after, L"//Item[@Name=\"Stream\"]/@ID"), L"Gray1");
  EXPECT_EQ(TextAt(after, L"//Resolutions/Enum/Value"), L"600");
  EXPECT_EQ(Canonical(ReplaceAll(after, L" OverScan=\"Off\"", L"")), Canonical(current));
  // The window description is checked too, so the hardware-facing description must also follow the
  // current form that was sent back.
  EXPECT_EQ(static_cast<int>(settings.GetWindowDescription()->Desc.ImageComp), 2);
}

TEST_F(Merge, PowerTimesGoToTheDeviceDataCopy) {
  // Power times land in the DeviceData copy: an off time of 10 under a sleep time of 30 is stored
  // as 30, and an off time of 0 stays 0.
  ASSERT_EQ(settings.SetCurrent(Timeouts(L"30", L"10").c_str()), 0u);
  EXPECT_EQ(settings.DeviceData().PowerSavingTime(), 30);
  EXPECT_EQ(settings.DeviceData().PowerOffTime(), 30);
  ASSERT_EQ(settings.SetCurrent(Timeouts(L"45", L"0").c_str()), 0u);
  EXPECT_EQ(settings.DeviceData().PowerSavingTime(), 45);
  EXPECT_EQ(settings.DeviceData().PowerOffTime(), 0);
}

TEST(MergeOfUnusualDocuments, StepZeroInTheFullFormIsRefused) {
  Owner owner;
  // Only the brightness range has this exact attribute text, so its step becomes 0 while its
  // bounds stay 1 and 255.
  owner.resource = ReplaceAll(owner.resource, L"Minimum=\"1\" Maximum=\"255\" Step=\"1\" Default=\"128\"",
                              L"Minimum=\"1\" Maximum=\"255\" Step=\"0\" Default=\"128\"");
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  // With a zero step in the full form itself, the merge fails with LLDERR_LLD_FAILURE instead of
  // adjusting the value.
  EXPECT_EQ(settings.SetCurrent(Quality(RangeOf(L"Brightness", L"100")).c_str()), LLDERR_LLD_FAILURE);
}

TEST(MergeOfUnusualDocuments, ElementsOfOtherModulesAreDropped) {
  Owner owner;
  // An element carrying a ModuleID attribute is inserted before DuplexType, so the full form gains
  // one such element.
  owner.resource = Replace(owner.resource, L"<DuplexType>",
                           L"<Clarex ModuleID=\"7\"><Option>1</Option></Clarex><DuplexType>");
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  ASSERT_EQ(Count(Take(settings.GetSupported()), L"//*[@ModuleID]"), 1);
  // Even an empty Scanner document, which sets nothing, drops the ModuleID element from the full
  // form.
  EXPECT_EQ(settings.SetCurrent(L"<Scanner/>"), 0u);
  EXPECT_EQ(Count(Take(settings.GetSupported()), L"//*[@ModuleID]"), 0);
}

TEST(MergeOfUnusualDocuments, ClarexOptionsAreCopiedWhole) {
  Owner owner;
  // The resource's option holds only A, so finding B afterwards shows that the client's copy
  // replaced it.
  owner.resource = Replace(owner.resource, L"<DuplexType>",
                           L"<ClarexStreamRequestOption><A>1</A></ClarexStreamRequestOption><DuplexType>");
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  const std::wstring client =
      L"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\">"
      L"<ClarexStreamRequestOption><B x=\"2\">3</B></ClarexStreamRequestOption></Item></List></DocumentSources></Scanner>";
  ASSERT_EQ(settings.SetCurrent(client.c_str()), 0u);
  const std::wstring full = Take(settings.GetSupported());
  // The client's B keeps its attribute x="2", A is gone, and the option sits as the ADF item's
  // last child.
  EXPECT_EQ(TextAt(full, kAdf + L"/ClarexStreamRequestOption/B/@x"), L"2");
  EXPECT_EQ(Count(full, kAdf + L"/ClarexStreamRequestOption/A"), 0);
  EXPECT_EQ(Count(full, kAdf + L"/*[last()][self::ClarexStreamRequestOption]"), 1);
}

TEST(MergeOfUnusualDocuments, AChangeTheConversionRefusesIsRolledBack) {
  // A bit-depth reduction the document offers but the scanner (three
  // halftone patterns) cannot do.
  Owner owner;
  // Halftone7 is added after every Threshold default, so the document offers a value the
  // conversion cannot perform.
  owner.resource = ReplaceAll(owner.resource, L"<Value IsCurrent=\"true\" IsDefault=\"true\">Threshold</Value>",
                              L"<Value IsCurrent=\"true\" IsDefault=\"true\">Threshold</Value><Value>Halftone7</Value>");
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  const std::wstring full = Take(settings.GetSupported());
  const std::wstring current = Take(settings.GetCurrent());
  const std::wstring client =
      Quality(L"<BitDepthReductions><Enum><Value IsCurrent=\"true\">Halftone7</Value></Enum></BitDepthReductions>");
  // The failed conversion must restore both forms exactly as they were before the call.
  EXPECT_EQ(settings.SetCurrent(client.c_str()), LLDERR_LLD_FAILURE);
  EXPECT_EQ(Take(settings.GetSupported()), full);
  EXPECT_EQ(Take(settings.GetCurrent()), current);
}

}  // namespace

namespace {

using lldtest::CaptureSink;

TEST(MergeLog, AdjustmentsAndSkipsAreLoggedUnderTheSettingsChannel) {
  CaptureSink sink;
  // The capture sink is attached before InitSettings, and the settings feature is switched on for
  // error and info entries.
  GetModuleLogObjectPtr()->Set(&sink);
  StoreFlagCell(CLogInterface::RegisterFeature(L"CScannerSettings_HX LLD settings"), LogEntryError | LogEntryInfo);
  Owner owner;
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  // Lines logged during initialisation are cleared, so every check below sees only what SetCurrent
  // logged.
  sink.lines.clear();
  const std::wstring client =
      Quality(RangeOf(L"Brightness", L"300") + L"<Sharpness><Enum><Value IsCurrent=\"true\">1</Value></Enum></Sharpness>");
  EXPECT_EQ(settings.SetCurrent(client.c_str()), LLDERR_SETTINGS_ADJUSTED);
  // The sink is detached before the checks, since it is a local that is destroyed when the test
  // returns.
  GetModuleLogObjectPtr()->Set(nullptr);
  const std::wstring channel = L"CScannerSettings_HX LLD settings|";
  const std::wstring brightness = kMonoQ + L"/Brightness/Range";
  // Lines read channel|level|message: level 4 is used for entry and skips, level 1 for the
  // out-of-range brightness. The first captured line is printed to help diagnose a failure.
  EXPECT_TRUE(sink.Has(channel + L"4|SetCurrent Entered.")) << px::WideToUtf8(sink.lines.empty() ? L"" : sink.lines[0]);
  EXPECT_TRUE(sink.Has(channel + L"1|SetCurrent failed because of bad Range (value out of range)- " + brightness));
  EXPECT_TRUE(sink.Has(channel + L"4|SetCurrent skipping " + kMonoQ + L"/Sharpness/Enum"));
}

}  // namespace

namespace {

TEST(MergeOfUnusualDocuments, AskingToEjectBackwardsTurnsTheTrayToTheFront) {
  Owner owner;
  // TwoSources supplies an ADF and a Tray, and each LengthDetection gains an EjectDirection that
  // offers Front and Back, with Back as current and default.
  owner.resource = ReplaceAll(TwoSources(L"Tray"), L"<LengthDetection>",
                           L"<EjectDirection><Enum><Value>Front</Value><Value IsCurrent=\"true\" IsDefault=\"true\">Back"
                           L"</Value></Enum></EjectDirection><LengthDetection>");
  CScannerSettings_HX settings;
  ASSERT_TRUE(InitSettings(settings, owner));
  const std::wstring tray = L"//Item[@ID=\"Tray\"]/EjectDirection/Enum/Value[@IsCurrent=\"true\"]";
  ASSERT_EQ(TextAt(Take(settings.GetSupported()), tray), L"Back");
  const std::wstring client =
      L"<Scanner><DocumentSources><List>"
      L"<Item Name=\"DocumentSource\" ID=\"ADF\" Type=\"ADF\" IsSet=\"true\"><EjectDirection><Enum>"
      L"<Value IsCurrent=\"true\">Back</Value></Enum></EjectDirection></Item>"
      L"<Item Name=\"DocumentSource\" ID=\"Tray\" Type=\"Tray\" IsSet=\"true\"/></List></DocumentSources></Scanner>";
  // The client asks for Back on the ADF while it also sets the Tray. The merge reports an
  // adjustment and turns the tray's eject direction to Front.
  EXPECT_EQ(settings.SetCurrent(client.c_str()), LLDERR_SETTINGS_ADJUSTED);
  EXPECT_EQ(TextAt(Take(settings.GetSupported()), tray), L"Front");
}

}  // namespace
