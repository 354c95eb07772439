// The metadata document of image blocks: generated on a driver object whose
// scan state a test sets, against the settings documents of the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "MetaDataTestSupport.h"
#include "common/MSXML6StoreBSTR.h"
#include "platform/textconv.h"

using namespace metadata_test;

namespace {

// Calls GenerateMetaData with document source ADF, passing a and b through, and returns the
// document text. On failure it checks that out was set to null and returns the marker text
// "<failed>". When ok is given, it receives the raw result.
std::wstring Generate(MetaDataDriver& d, const HexlorWindowDescriptor& w, DWORD lines, DWORD bytes,
                      bool end, DWORD a = 0, DWORD b = 0, bool* ok = nullptr) {
  // out starts as a non-null value so that a failure which leaves it untouched is caught by the
  // null check below.
  BSTR out = reinterpret_cast<BSTR>(1);
  const bool result = d.GenerateMetaData(w, lines, bytes, end, &out, L"ADF", a, b, 0);
  if (ok) *ok = result;
  if (!result) {
    EXPECT_EQ(out, nullptr);
    return L"<failed>";
  }
  return Take(out);
}

// The text of every element named in "Name=text Name=text ..." ("-" for an
// absent element, "" for an empty one); element names are unique in the
// document.
void ExpectElements(const std::wstring& doc, const std::wstring& expected) {
  // Pairs are split on single spaces, so expected texts cannot contain spaces, and empty pairs
  // from repeated spaces are skipped. A value with nothing after "=" expects an empty element.
  size_t at = 0;
  while (at < expected.size()) {
    size_t end = expected.find(L' ', at);
    if (end == std::wstring::npos) end = expected.size();
    const std::wstring pair = expected.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find(L'=');
    const std::wstring name = pair.substr(0, eq);
    std::wstring want = pair.substr(eq + 1);
    if (want == L"-") want = L"<none>";
    // Each name is looked up anywhere in the document through //name, and both sides are compared
    // as UTF-8 so that gtest prints them readably.
    EXPECT_EQ(px::WideToUtf8(TextAt(doc, L"//" + name)), px::WideToUtf8(want)) << px::WideToUtf8(name);
  }
}


// One row holds the settings the driver is built with, the block state applied before generating,
// the window, the block's line and byte counts, whether the block ends its side, and the two
// values passed through as a and b.
struct Case {
  const char* name;
  ScanSetup setup;
  BlockState state;
  HexlorWindowDescriptor window;
  DWORD lines, bytes;
  bool end;
  DWORD a, b;
  const wchar_t* expected;
};

// The state's counts include the current block, so offsets are the counts minus the block. In the
// first row, 200 lines minus the 100-line block gives LineOffset 100 and ByteOffset 100 * 7500 =
// 750000. In the last interleaved row, 7016 minus 40 gives 6976, and ImageSize is 7016 * 7500 =
// 52620000. In the fixed-length JPEG row, AddLines 208 is 3508 minus Length 3300. The frame values
// 1001 and 999, scaled by 300/1000 and truncated, give 300 and 299. Line art gives a Width of 313
// * 8 = 2504.
const Case kCases[] = {
    {"simplex colour block mid-page", {}, {.frontLines = 200, .frontBytes = 200 * kColorLine},
     Window(300, kColorLine, kA4Lines, false), 100, 100 * kColorLine, false, 0, 0,
     L"Page=1 Side=Front ScanMode=Simplex OverScan=Off LineOffset=100 NumberOfLines=100 "
     L"ByteOffset=750000 NumberOfBytes=750000 DocumentSource=ADF ImageSource=Front1 Stream=Color1 "
     L"Pixels=RGB Interleave=Plane Compression=None BytesPerLine=7500 BitsPerPixel=24 Width=2500 "
     L"Length=0 AddLines=0 ImageSize=0 EstimateLength=3508 EstimateImageSize=26310000 X=300 Y=300"},
    {"last block of a simplex side", {}, {.frontLines = kA4Lines, .frontBytes = kA4Lines * kColorLine},
     Window(300, kColorLine, kA4Lines, false), 58, 58 * kColorLine, true, 0, 0,
     L"LineOffset=3450 NumberOfLines=58 ByteOffset=25875000 NumberOfBytes=435000 Length=3508 AddLines=0 "
     L"ImageSize=26310000"},
    {"back side of a duplex page sent side by side", {.duplex = true},
     {.back = true, .frontLines = kA4Lines, .frontBytes = kA4Lines * kColorLine, .backLines = 64, .backBytes = 64 * kColorLine},
     Window(300, kColorLine, 2 * kA4Lines, true), 64, 64 * kColorLine, false, 0, 0,
     L"Side=Back ScanMode=Duplex ImageSource=Back1 Stream=Color2 LineOffset=0 NumberOfLines=64 "
     L"EstimateLength=3508 EstimateImageSize=26310000 LinesPerSide=16 SideOrder=0"},
    {"interleaved duplex block", {.duplex = true},
     {.frontLines = 128, .frontBytes = 128 * kColorLine, .blockInterleave = true},
     Window(300, kColorLine, 2 * kA4Lines, true), 64, 64 * kColorLine, false, 0, 0,
     L"Side=Both ScanMode=Duplex ImageSource= Stream= ImageSourceFrontSide=Front1 StreamFrontSide=Color1 "
     L"ImageSourceBackSide=Back1 StreamBackSide=Color2 LinesPerSide=32 SideOrder=0 LineOffset=64 "
     L"NumberOfLines=64 ByteOffset=480000 NumberOfBytes=480000 Length=0 ImageSize=0 EstimateLength=3508 "
     L"Pixels=RGB BitsPerPixel=24 Width=2500 Compression=None"},
    {"last interleaved duplex block", {.duplex = true},
     {.frontLines = 2 * kA4Lines, .frontBytes = 2 * kA4Lines * kColorLine, .blockInterleave = true},
     Window(300, kColorLine, 2 * kA4Lines, true), 40, 40 * kColorLine, true, 0, 0,
     L"Side=Both LineOffset=6976 NumberOfLines=40 ByteOffset=52320000 NumberOfBytes=300000 Length=3508 "
     L"AddLines=0 ImageSize=52620000"},
    {"interleaved duplex, back side first on even pages", {.duplex = true},
     {.page = 2, .frontLines = 64, .frontBytes = 64 * kColorLine, .blockInterleave = true, .pageSideOrder = true},
     Window(300, kColorLine, 2 * kA4Lines, true), 64, 64 * kColorLine, false, 0, 0,
     L"Side=Both Page=2 SideOrder=1 LinesPerSide=32"},
    {"JPEG duplex goes one side at a time", {.duplex = true},
     {.back = true, .frontBytes = 90000, .backBytes = 623 + 40000},
     Window(300, kColorLine, 2 * kA4Lines, true, 2), 5, 40000, false, 2500, 0,
     L"Side=Back ScanMode=Duplex Compression=JPG NumberOfLines=- BytesPerLine=- LineOffset=623 "
     L"ByteOffset=623 NumberOfBytes=40000 Width=2500 Length=0 AddLines=0 ImageSize=0 BitsPerPixel=24"},
    {"JPEG header block", {}, {.frontBytes = 623},
     Window(300, kColorLine, kA4Lines, false, 2), 0, 623, false, 0, 0,
     L"Compression=JPG LineOffset=0 ByteOffset=0 NumberOfBytes=623 Width=0"},
    {"end of a fixed-length JPEG side short of its lines", {}, {.frontBytes = 700000},
     Window(300, kColorLine, kA4Lines, false, 3), 0, 100002, true, 2500, 3300,
     L"LineOffset=599998 ByteOffset=599998 NumberOfBytes=100002 Width=2500 Length=3300 AddLines=208 "
     L"ImageSize=700000"},
    {"end of a JPEG side without fixed length", {}, {.frontBytes = 700000},
     Window(300, kColorLine, kA4Lines, false, 2), 0, 100002, true, 2500, 3300,
     L"Length=3300 AddLines=0 ImageSize=700000"},
    {"duplex feeder page 1 is turned over", {.duplex = true},
     {.feederPage = true, .frontLines = 32, .frontBytes = 32 * kColorLine},
     Window(300, kColorLine, 2 * kA4Lines, true), 32, 32 * kColorLine, false, 0, 0,
     L"Side=Back ImageSource=Back1 Stream=Color2 LineOrder=BottomUp PixelOrder=RightLeft LineOffset=0 "
     L"ImageFromTheStream=1"},
    {"simplex feeder page 1 keeps its side, reverses its order", {},
     {.feederPage = true, .frontLines = 32, .frontBytes = 32 * kColorLine},
     Window(300, kColorLine, kA4Lines, false), 32, 32 * kColorLine, false, 0, 0,
     L"Side=Front Stream=Color1 LineOrder=BottomUp PixelOrder=RightLeft"},
    {"page 2 after a feeder page", {.duplex = true},
     {.page = 2, .feederPage = true, .feederPages = 1, .frontLines = 32, .frontBytes = 32 * kColorLine},
     Window(300, kColorLine, 2 * kA4Lines, true), 32, 32 * kColorLine, false, 0, 0,
     L"Page=2 ImageFromTheStream=1 Side=Front LineOrder=TopDown PixelOrder=LeftRight"},
    {"line art is a single channel", {.mode = ScanSetup::kMono},
     {.frontLines = 64, .frontBytes = 64 * 313}, Window(300, 313, kA4Lines, false), 64, 64 * 313, false, 0, 0,
     L"Stream=Mono1 Pixels=SingleChannel Interleave=Pixel BitsPerPixel=1 Width=2504 BytesPerLine=313"},
    {"grey", {.mode = ScanSetup::kGray},
     {.frontLines = 64, .frontBytes = 64 * 2500}, Window(300, 2500, kA4Lines, false), 64, 64 * 2500, false, 0, 0,
     L"Stream=Gray1 Pixels=SingleChannel Interleave=Pixel BitsPerPixel=8 Width=2500"},
    {"frame position in whole pixels", {.frameLeft = L"1001", .frameTop = L"999"},
     {.frontLines = 64, .frontBytes = 64 * kColorLine}, Window(300, kColorLine, kA4Lines, false), 64,
     64 * kColorLine, false, 0, 0, L"Left=300 Top=299"},
    {"overscan needs the device's ability", {.topOverscan = true},
     {.frontLines = 64, .frontBytes = 64 * kColorLine}, Window(300, kColorLine, kA4Lines, false), 64,
     64 * kColorLine, false, 0, 0, L"OverScan=Off"},
    {"overscan on", {.overscanAbility = true, .topOverscan = true},
     {.frontLines = 64, .frontBytes = 64 * kColorLine}, Window(300, kColorLine, kA4Lines, false), 64,
     64 * kColorLine, false, 0, 0, L"OverScan=On"},
};

// Rows print as their names in test listings, not as their bytes (which
// hold addresses and change from one listing to the next).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MetaDataCases : public ::testing::TestWithParam<Case> {};

TEST_P(MetaDataCases, Document) {
  const Case& c = GetParam();
  MetaDataDriver d(c.setup);
  ASSERT_TRUE(d.m_bInit);
  // Apply sets the driver's scan state to the row's block state before generation.
  Apply(d, c.state);
  bool ok = false;
  const std::wstring doc = Generate(d, c.window, c.lines, c.bytes, c.end, c.a, c.b, &ok);
  ASSERT_TRUE(ok);
  // Only the listed names are checked here. The count after this call is 42 for compressed windows
  // and 44 otherwise, which fits the JPEG rows where NumberOfLines and BytesPerLine are absent.
  ExpectElements(doc, c.expected);
  // The template's elements, in its order, and no others.
  EXPECT_EQ(Count(doc, L"/Result/*/*") + Count(doc, L"/Result/*[not(*)]"),
            c.window.CompressType != 0 ? 44 - 2 : 44);
}

// Test names are built from the row names with every character other than a letter or digit
// replaced by an underscore, since gtest parameter names allow only those.
INSTANTIATE_TEST_SUITE_P(Blocks, MetaDataCases, ::testing::ValuesIn(kCases),
                         [](const auto& test) {
                           std::string name;
                           for (const char* p = test.param.name; *p; ++p) {
                             // The cast to unsigned char keeps isalnum defined for characters
                             // outside the ASCII range.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The whole document of a block, to hold the element order and the words
// that do not change.
TEST(MetaData, GoldenSimplexColourBlock) {
  MetaDataDriver d(ScanSetup{});
  ASSERT_TRUE(d.m_bInit);
  // With page 3 and 300 lines counted, a 100-line block gives LineOffset 200 and ByteOffset 200 *
  // 7500 = 1500000, and ImageFromTheStream is 3 here.
  Apply(d, {.page = 3, .frontLines = 300, .frontBytes = 300 * kColorLine});
  EXPECT_EQ(px::WideToUtf8(Generate(d, Window(300, kColorLine, kA4Lines, false), 100, 100 * kColorLine, false)),
            "<Result><Address><Page>3</Page><Image>1</Image><Side>Front</Side><ScanMode>Simplex</ScanMode>"
            "<OverScan>Off</OverScan><LineOffset>200</LineOffset><NumberOfLines>100</NumberOfLines>"
            "<ByteOffset>1500000</ByteOffset><NumberOfBytes>750000</NumberOfBytes><DocumentSource>ADF</DocumentSource>"
            "<ImageSource>Front1</ImageSource><ImageSourceFrontSide/><ImageSourceBackSide/><Stream>Color1</Stream>"
            "<StreamFrontSide/><StreamBackSide/><LinesPerSide>16</LinesPerSide><SideOrder>0</SideOrder>"
            "<ImageFromTheStream>3</ImageFromTheStream><ScannerInterface>USB</ScannerInterface>"
            "<USB_VID>2CA7</USB_VID><USB_PID>480E</USB_PID><USB_MI>00</USB_MI></Address>"
            "<Format><Pixels>RGB</Pixels><Interleave>Plane</Interleave><Alignment>1</Alignment>"
            "<Compression>None</Compression><LineOrder>TopDown</LineOrder><PixelOrder>LeftRight</PixelOrder>"
            "<PixelGender>BlackIsZero</PixelGender><BitOrder>MSBFirst</BitOrder><BytesPerLine>7500</BytesPerLine>"
            "<BitsPerPixel>24</BitsPerPixel></Format><ImageDimensions><Top>0</Top><Left>0</Left>"
            "<Width>2500</Width><Length>0</Length><AddLines>0</AddLines></ImageDimensions>"
            "<Resolutions><X>300</X><Y>300</Y></Resolutions><EstimateLength>3508</EstimateLength>"
            "<EstimateImageSize>26310000</EstimateImageSize><ImageSize>0</ImageSize>"
            "<GammaApplied>0</GammaApplied></Result>");
}

// Settings a document cannot be made from fail the generation with no
// document; the read turns that into its own failure.
TEST(MetaData, FailsWithoutADocument) {
  {
    // A stream without bits per pixel has no width.
    MetaDataDriver d(ScanSetup{.zeroBitDepth = true});
    ASSERT_TRUE(d.m_bInit);
    Apply(d, {.frontLines = 64, .frontBytes = 64 * kColorLine});
    bool ok = true;
    // Only ok is checked here, because Generate itself asserts that out is null on failure.
    Generate(d, Window(300, kColorLine, kA4Lines, false), 64, 64 * kColorLine, false, 0, 0, &ok);
    EXPECT_FALSE(ok);
  }
  MetaDataDriver d(ScanSetup{});
  ASSERT_TRUE(d.m_bInit);
  Apply(d, {.frontLines = 64, .frontBytes = 64 * kColorLine});
  // Flatbed, a source holding quotes and XPath operators, and the empty text each fail with out
  // left null.
  for (const wchar_t* source : {L"Flatbed", L"ADF\"] | //Item[@ID=\"", L""}) {
    // out starts null here, unlike in Generate, so this only checks that nothing was stored.
    BSTR out = nullptr;
    EXPECT_FALSE(d.GenerateMetaData(Window(300, kColorLine, kA4Lines, false), 64, 64 * kColorLine, false,
                                    &out, source, 0, 0, 0))
        << px::WideToUtf8(source);
    EXPECT_EQ(out, nullptr);
  }
}

// The documents built from what was kept are those of a full generation,
// character for character, and the driver keeps a fixed amount for them.
TEST(MetaData, KeptDocumentsEqualFreshOnes) {
  struct JobCase {
    ScanSetup setup;
    bool interleaved;
    uint8_t compressType;
  };
  for (const JobCase& job : {JobCase{{}, false, 0}, JobCase{{.duplex = true}, false, 0},
                             JobCase{{.duplex = true}, true, 0}, JobCase{{.duplex = true}, false, 3},
                             JobCase{{.mode = ScanSetup::kMono}, false, 0}}) {
    MetaDataDriver kept(job.setup), fresh(job.setup);
    ASSERT_TRUE(kept.m_bInit && fresh.m_bInit);
    // kept keeps its cache, while fresh has it disabled, so every document fresh returns is a full
    // generation.
    fresh.m_MetaDataCache.SetEnabled(false);
    const uint32_t bytesPerLine = job.setup.mode == ScanSetup::kMono ? 313 : kColorLine;
    const HexlorWindowDescriptor window =
        Window(300, bytesPerLine, job.setup.duplex ? 2 * kA4Lines : kA4Lines, job.setup.duplex, job.compressType);
    size_t n = 0;
    for (const JobBlock& block : Job(job.setup, job.interleaved, job.compressType, 3)) {
      Apply(kept, block.state);
      Apply(fresh, block.state);
      // Both drivers get the same state and block, so any difference comes from reusing kept data.
      const std::wstring a = Generate(kept, window, block.lines, block.bytes, block.end, block.a, block.b);
      const std::wstring b = Generate(fresh, window, block.lines, block.bytes, block.end, block.a, block.b);
      ASSERT_EQ(px::WideToUtf8(a), px::WideToUtf8(b)) << "block " << n;
      ++n;
    }
    // The cache never holds more than kEntries, and kept must get more than three quarters of its
    // blocks from it. n * 3 / 4 is integer division, so for 10 blocks at least 8 hits are needed.
    EXPECT_LE(kept.m_MetaDataCache.Size(), CMetaDataCache::kEntries);
    EXPECT_GT(kept.m_MetaDataCache.Hits(), n * 3 / 4);
    // With its cache disabled, fresh records no hits at all.
    EXPECT_EQ(fresh.m_MetaDataCache.Hits(), 0u);
  }
}

// A change of the current settings between blocks shows at once.
TEST(MetaData, SettingsChangeReachesTheNextBlock) {
  MetaDataDriver d(ScanSetup{});
  ASSERT_TRUE(d.m_bInit);
  Apply(d, {.frontLines = 64, .frontBytes = 64 * kColorLine});
  const HexlorWindowDescriptor window = Window(300, kColorLine, kA4Lines, false);
  ExpectElements(Generate(d, window, 64, 64 * kColorLine, false), L"Stream=Color1 Left=0");
  // The new Left goes into the full-form store, and UpdateCurrent makes it current. The next block
  // then shows Left = 2000 * 300 / 1000 = 600, so the first block's kept document is not reused.
  MSXML6StoreBSTR* full = d.Settings()->FullFormStore();
  ASSERT_TRUE(full->SelectNodes((Stream(L"Color1") + L"/Frame/Left").c_str()));
  ASSERT_TRUE(full->SetText(L"2000"));
  ASSERT_TRUE(d.Settings()->UpdateCurrent());
  ExpectElements(Generate(d, window, 64, 64 * kColorLine, false), L"Stream=Color1 Left=600");
}

}  // namespace
