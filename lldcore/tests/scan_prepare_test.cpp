// What a page costs on the wire (the commands of a job's first page, of a
// later page and of a job's end), the calls that fail before any image data
// moves, and the JPEG pieces the driver writes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "CScannerLLD.h"
#include "CScannerSettings_HX.h"
#include "CZYNHexlorLLD.h"
#include "JpegTables.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "ScanTestSupport.h"
#include "emulator/scan/Sheet.h"

namespace {

using scantest::Block;
using scantest::EmulatedScanner;
using scantest::ScanSetup;
using Names = std::vector<std::string>;

// The commands lldcore sent, without the sense reads that follow a check
// condition (the transport's own).
Names Sent(EmulatedScanner& scanner, size_t from) {
  const std::vector<px::emu::CommandRecord> log = scanner.Device().CommandLog();
  Names all = scanner.CommandNames(from);
  Names out;
  for (size_t i = 0; i < all.size(); ++i) {
    const bool afterCheck = from + i > 0 && log[from + i - 1].status == 2;
    if (all[i] == "RequestSense" && afterCheck) continue;
    out.push_back(all[i]);
  }
  return out;
}

class ScanPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    m_handle = m_scanner.Open();
    ASSERT_TRUE(m_scanner.Lock(m_handle).ok);
  }
  void TearDown() override { m_scanner.Close(m_handle); }
  void Configure(const ScanSetup& setup) { ASSERT_EQ(m_scanner.Configure(m_handle, setup), 0u); }

  EmulatedScanner m_scanner;
  uint64_t m_handle = 0;
};

ScanSetup Grey(bool duplex = false, bool continuous = true) {
  ScanSetup s;
  s.duplex = duplex;
  s.continuous = continuous;
  return s;
}

// The first page of a job releases whatever page an earlier client left
// reserved, reads the lamp, holds the job, sends the window,
// reads the device's duplex mode, sends matrix, gamma and trunc lengths and
// reads the background raster of each side before it reserves the page.
// Later pages send only what can change per page.  A page ends with its
// release and a look at the feeder (whose "empty" the transport confirms
// with a sense read).
TEST_F(ScanPrepare, CommandsOfFirstAndLaterPages) {
  m_scanner.Engine().StackTestSheets(2);
  Configure(Grey());
  size_t mark = m_scanner.CommandCount();
  Block first = m_scanner.Read(m_handle, 64 * 1024);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.boundary, 1u);
  EXPECT_EQ(Sent(m_scanner, mark),
            (Names{"RequestSense", "ReleaseUnit 0", "MediaCheck", "Read 0xA0", "ReserveUnit 2", "SetWindow", "Read 0xB2",
                   "Read 0x60", "Send 0x83", "Send 0x81", "Send 0x81", "Send 0x81", "Send 0x95", "Send 0x96",
                   "Send 0x83", "Read 0x9B", "Read 0x9B", "ReserveUnit 0", "Read 0x00"}));

  // The rest of page 1: its last block releases it, checks the feeder and
  // prepares page 2.
  std::vector<Block> page;
  do {
    mark = m_scanner.CommandCount();
    page.push_back(m_scanner.Read(m_handle, 64 * 1024));
    ASSERT_TRUE(page.back().ok);
  } while (page.back().boundary == 1);
  EXPECT_EQ(page.back().boundary, 3u);
  EXPECT_EQ(Sent(m_scanner, mark),
            (Names{"Read 0x00", "ReleaseUnit 0", "MediaCheck", "RequestSense", "MediaCheck", "SetWindow",
                   "Read 0xB2", "Read 0x60", "Send 0x83", "ReserveUnit 0"}));

  // Page 2 is the last: the feeder is empty after it, so the job ends and
  // the same call gives back the page and then the job.
  std::vector<Block> rest;
  do {
    mark = m_scanner.CommandCount();
    rest.push_back(m_scanner.Read(m_handle, 64 * 1024));
    ASSERT_TRUE(rest.back().ok);
  } while (rest.back().boundary == 1);
  EXPECT_EQ(rest.back().boundary, 6u);
  EXPECT_EQ(Sent(m_scanner, mark),
            (Names{"Read 0x00", "ReleaseUnit 0", "MediaCheck", "RequestSense", "ReleaseUnit 2"}));
  EXPECT_EQ(m_scanner.Status(m_handle), 2u);

  // A second job with the same window: the background raster is read again
  // only because this model's device provides it per job.
  mark = m_scanner.CommandCount();
  m_scanner.Engine().StackTestSheets(1);
  ASSERT_TRUE(m_scanner.Read(m_handle, 64 * 1024).ok);
  const Names second = Sent(m_scanner, mark);
  EXPECT_EQ(std::count(second.begin(), second.end(), "ReserveUnit 2"), 1);
}

// A sheet already waiting at the feeder position lies the other way round:
// the job's first window reads its other side, as a job of one page, and
// the metadata turns the page over.  The sheets behind it are fed as usual.
TEST_F(ScanPrepare, FeederPageIsReadFromItsOtherSide) {
  m_scanner.Engine().ClearFeeder();
  px::emu::scan::Sheet waiting = px::emu::scan::MakeTestSheet(1);
  waiting.atFeederPosition = true;
  m_scanner.Engine().LoadSheet(waiting);
  m_scanner.Engine().LoadSheet(px::emu::scan::MakeTestSheet(2));
  Configure(Grey());
  const size_t mark = m_scanner.CommandCount();
  const Block first = m_scanner.Read(m_handle, 64 * 1024);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(Sent(m_scanner, mark),
            (Names{"RequestSense", "ReleaseUnit 0", "MediaCheck", "Read 0xA0", "ReserveUnit 2", "SetWindow", "Read 0xB2",
                   "Read 0x60", "Send 0x83", "Send 0x81", "Send 0x81", "Send 0x81", "Send 0x95", "Send 0x96",
                   "Send 0x83", "Read 0x9B", "Read 0x9B", "ReserveUnit 0", "Read 0x00"}));
  const auto window = m_scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->backOnly);
  EXPECT_EQ(window->pagesPerJob, 1u);
  EXPECT_EQ(scantest::Element(first.meta, L"LineOrder"), L"BottomUp");
  EXPECT_EQ(scantest::Element(first.meta, L"PixelOrder"), L"RightLeft");

  std::vector<Block> blocks{first};
  for (const Block& b : m_scanner.ReadJob(m_handle, 64 * 1024)) blocks.push_back(b);
  ASSERT_TRUE(blocks.back().ok) << blocks.back().error;
  // Every block of the feeder page is described as one, its last too,
  // although the next page is prepared before that block returns.
  for (const Block& b : blocks) {
    SCOPED_TRACE(testing::Message() << "page " << testing::PrintToString(scantest::Element(b.meta, L"Page")));
    const bool feederPage = scantest::Element(b.meta, L"Page") == L"1";
    EXPECT_EQ(scantest::Element(b.meta, L"LineOrder"), feederPage ? L"BottomUp" : L"TopDown");
    EXPECT_EQ(scantest::Element(b.meta, L"ImageFromTheStream"), L"1");
  }
  const std::vector<scantest::Page> pages = scantest::Assemble(blocks, window->bytesPerLine, 32);
  ASSERT_EQ(pages.size(), 2u);
  const double left = double(window->raw.XStart) / window->unit;
  const uint32_t lines = window->sideLines;
  EXPECT_EQ(scantest::FindMark(pages[0].sides[0].bytes.data(), window->bytesPerLine, lines, 8, 200, left), 3);
  EXPECT_EQ(scantest::FindMark(pages[1].sides[0].bytes.data(), window->bytesPerLine, lines, 8, 200, left), 4);
  // The feeder page does not count as an image of the stream.
  EXPECT_EQ(scantest::Element(blocks.back().meta, L"Page"), L"2");
  EXPECT_EQ(scantest::Element(blocks.back().meta, L"ImageFromTheStream"), L"1");
  EXPECT_EQ(scantest::Element(blocks.back().meta, L"LineOrder"), L"TopDown");
}

// When the sheet after a feeder page waits at the feeder position too, the
// device is reset and the job starts over with the window of the settings:
// the window, tables and background go out again before the page.
TEST_F(ScanPrepare, SheetAfterAFeederPageRestartsTheJob) {
  m_scanner.Engine().ClearFeeder();
  for (uint32_t n : {1u, 2u}) {
    px::emu::scan::Sheet waiting = px::emu::scan::MakeTestSheet(n);
    waiting.atFeederPosition = true;
    m_scanner.Engine().LoadSheet(waiting);
  }
  Configure(Grey());
  std::vector<Block> blocks;
  size_t mark = 0;
  do {
    mark = m_scanner.CommandCount();
    blocks.push_back(m_scanner.Read(m_handle, 64 * 1024));
    ASSERT_TRUE(blocks.back().ok) << blocks.back().error;
  } while (blocks.back().boundary == 1);
  ASSERT_EQ(blocks.back().boundary, 3u);
  EXPECT_EQ(Sent(m_scanner, mark),
            (Names{"Read 0x00", "ReleaseUnit 0", "MediaCheck", "RequestSense", "MediaCheck", "Reset", "ReleaseUnit 0",
                   "ReleaseUnit 2", "SetWindow", "Read 0xB2", "Read 0x60", "Send 0x83", "Send 0x81", "Send 0x81",
                   "Send 0x81", "Send 0x95", "Send 0x96", "Send 0x83", "Read 0x9B", "Read 0x9B", "ReserveUnit 0"}));
  const auto window = m_scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(window->backOnly);
  for (const Block& b : m_scanner.ReadJob(m_handle, 64 * 1024)) blocks.push_back(b);
  ASSERT_TRUE(blocks.back().ok) << blocks.back().error;
  const std::vector<scantest::Page> pages = scantest::Assemble(blocks, window->bytesPerLine, 32);
  ASSERT_EQ(pages.size(), 2u);
  const double left = double(window->raw.XStart) / window->unit;
  EXPECT_EQ(scantest::FindMark(pages[0].sides[0].bytes.data(), window->bytesPerLine, window->sideLines, 8, 200, left), 3);
  EXPECT_EQ(scantest::FindMark(pages[1].sides[0].bytes.data(), window->bytesPerLine, window->sideLines, 8, 200, left), 4);
  EXPECT_EQ(scantest::Element(blocks.back().meta, L"LineOrder"), L"TopDown");
}

// A duplex feeder page comes through with its sides swapped: each side's
// blocks, the page's last one included, go to the side the metadata names.
TEST_F(ScanPrepare, DuplexFeederPageKeepsItsSidesApart) {
  m_scanner.Engine().SetDuplexTransferMode(5, 32);
  m_scanner.Engine().ClearFeeder();
  px::emu::scan::Sheet waiting = px::emu::scan::MakeTestSheet(1);
  waiting.atFeederPosition = true;
  m_scanner.Engine().LoadSheet(waiting);
  m_scanner.Engine().LoadSheet(px::emu::scan::MakeTestSheet(2));
  Configure(Grey(true));
  const std::vector<Block> blocks = m_scanner.ReadJob(m_handle, 64 * 1024);
  ASSERT_TRUE(blocks.back().ok) << blocks.back().error;
  const auto window = m_scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());
  const std::vector<scantest::Page> pages = scantest::Assemble(blocks, window->bytesPerLine, 32);
  ASSERT_EQ(pages.size(), 2u);
  const double left = double(window->raw.XStart) / window->unit;
  const uint32_t lines = window->sideLines;
  // Sheet n shows 2n on its front and 2n + 1 on its back.
  const int marks[2][2] = {{3, 2}, {4, 5}};  // front, back of each page as described
  for (size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    ASSERT_EQ(pages[p].sides.size(), 2u);
    for (const scantest::SideImage& side : pages[p].sides) {
      const int back = side.side == L"Back" ? 1 : 0;
      SCOPED_TRACE(back ? "back" : "front");
      ASSERT_EQ(side.bytes.size(), size_t{lines} * window->bytesPerLine);
      EXPECT_EQ(scantest::FindMark(side.bytes.data(), window->bytesPerLine, lines, 8, 200, left), marks[p][back]);
    }
  }
}

// A single-page job ends on the page's last block: page release, outer
// release, and the scanner is merely locked again.
TEST_F(ScanPrepare, SinglePageJobEndsOnItsLastBlock) {
  m_scanner.Engine().StackTestSheets(3);
  Configure(Grey(true, false));
  const std::vector<Block> blocks = m_scanner.ReadJob(m_handle, 64 * 1024);
  ASSERT_TRUE(blocks.back().ok);
  EXPECT_EQ(blocks.back().boundary, 6u);
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].boundary, 1u) << i;
  }
  EXPECT_EQ(m_scanner.Engine().SheetsInFeeder(), 2u);
  EXPECT_EQ(m_scanner.Status(m_handle), 2u);
}

// Calls that fail before image data moves: each ends the job (boundary 6)
// and gives back what the job held, and the next call starts a new job.
TEST_F(ScanPrepare, FailuresBeforeImageDataEndTheJob) {
  struct Case {
    const char* name;
    ScanSetup setup;
    size_t capacity;
    LLDError error;
  };
  ScanSetup colourJpeg;
  colourJpeg.mode = "Color";
  colourJpeg.jpeg = true;
  // 200 dpi grey, 2.5 inch: 500 bytes per line.
  const Case cases[] = {
      {"buffer below one line", Grey(), 499, LLDERR_INVALID_PARAMETER},
      {"buffer below the JPEG header", colourJpeg, 622, LLDERR_LLD_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_scanner.Engine().StackTestSheets(2);
    Configure(c.setup);
    const size_t mark = m_scanner.CommandCount();
    const Block failed = m_scanner.Read(m_handle, c.capacity);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, c.error);
    EXPECT_EQ(failed.boundary, 6u);
    const Names sent = Sent(m_scanner, mark);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(Names(sent.end() - 2, sent.end()), (Names{"ReleaseUnit 0", "ReleaseUnit 2"}));
    EXPECT_EQ(m_scanner.Status(m_handle), 2u);

    const Block next = m_scanner.Read(m_handle, 64 * 1024);
    EXPECT_TRUE(next.ok) << next.error;
    m_scanner.Engine().ClearFeeder();
    m_scanner.ReadJob(m_handle, 64 * 1024);
  }
}

// A capacity beyond 32 bits is a large buffer, not its low 32 bits: the
// block is as large as a block may be.
TEST_F(ScanPrepare, CapacityBeyond32Bits) {
  m_scanner.Engine().StackTestSheets(1);
  Configure(Grey());
  std::vector<uint8_t> buffer(0x20000);
  SIZE_T size = (SIZE_T{1} << 32) + 100;
  BSTR meta = nullptr;
  DWORD boundary = 0;
  ASSERT_TRUE(::Read(reinterpret_cast<PVOID>(static_cast<uintptr_t>(m_handle)), buffer.data(), &size, &meta,
                     &boundary));
  SysFreeString(meta);
  EXPECT_EQ(size, 0x20000u / 500 * 500);
  EXPECT_EQ(boundary, 1u);
  m_scanner.ReadJob(m_handle, 64 * 1024);
}

TEST(ScanRead, ReadBeforeTheLockChangesNothing) {
  EmulatedScanner scanner;
  const uint64_t handle = scanner.Open();
  const size_t mark = scanner.CommandCount();
  const Block b = scanner.Read(handle, 64 * 1024);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error, LLDERR_WRONG_SEQUENCE);
  EXPECT_EQ(scanner.CommandCount(), mark);
  EXPECT_EQ(scanner.Status(handle), 1u);
  scanner.Close(handle);
}

// The header in front of a JPEG side carries the quantisation pair the
// device was sent for this job, the side's own lines and the full width.
TEST_F(ScanPrepare, JpegHeaderCarriesTheTablesTheDeviceUses) {
  ScanSetup s;
  s.mode = "Color";
  s.jpeg = true;
  s.duplex = true;
  s.width = 4000;  // 800 pixels: more than the low byte of a width
  m_scanner.Engine().StackTestSheets(1);
  Configure(s);
  const Block header = m_scanner.Read(m_handle, 512 * 1024);
  ASSERT_TRUE(header.ok) << header.error;
  ASSERT_EQ(header.data.size(), 623u);
  const std::vector<uint8_t> sent = m_scanner.Device().LastSent(0x8B);
  ASSERT_GE(sent.size(), 128u);
  const uint8_t* luminance = sent.data() + sent.size() - 128;
  // DQT of table 0 at offset 25, in zig-zag order: its first two entries
  // are natural entries 0 and 1.
  EXPECT_EQ(header.data[25], luminance[0]);
  EXPECT_EQ(header.data[26], luminance[1]);
  EXPECT_EQ(header.data[27], luminance[8]);
  const auto window = m_scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());
  // SOF0 after SOI, APP0 and two DQT: height, then width.
  const size_t sof = 2 + 18 + 2 * 69;
  ASSERT_EQ(header.data[sof + 1], 0xC0);
  EXPECT_EQ(header.data[sof + 5] << 8 | header.data[sof + 6], int(window->sideLines));
  EXPECT_EQ(header.data[sof + 7] << 8 | header.data[sof + 8], int(window->pixels));
  m_scanner.ReadJob(m_handle, 512 * 1024);
}

// With alternating sides a duplex JPEG page opens with the front header,
// then the back header, then the sides' data blocks by turns; each side's
// image size counts its own header, data and end marker only.
TEST_F(ScanPrepare, DuplexJpegPageOpensWithBothHeaders) {
  ScanSetup s;
  s.mode = "Color";
  s.jpeg = true;
  s.duplex = true;
  m_scanner.Engine().SetDuplexTransferMode(0, 32);
  m_scanner.Engine().StackTestSheets(1);
  Configure(s);
  const std::vector<Block> blocks = m_scanner.ReadJob(m_handle, 16 * 1024);
  ASSERT_TRUE(blocks.back().ok) << blocks.back().error;
  ASSERT_GE(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].data.size(), 623u);
  EXPECT_EQ(scantest::Element(blocks[0].meta, L"Side"), L"Front");
  EXPECT_EQ(blocks[1].data.size(), 623u);
  EXPECT_EQ(scantest::Element(blocks[1].meta, L"Side"), L"Back");
  EXPECT_EQ(scantest::Element(blocks[2].meta, L"Side"), L"Front");
  EXPECT_EQ(scantest::Element(blocks[3].meta, L"Side"), L"Back");
  size_t bytes[2] = {0, 0};
  std::wstring imageSize[2];
  for (const Block& b : blocks) {
    const int side = scantest::Element(b.meta, L"Side") == L"Back" ? 1 : 0;
    bytes[side] += b.data.size();
    const std::wstring size = scantest::Element(b.meta, L"ImageSize");
    if (size != L"0") imageSize[side] = size;
  }
  EXPECT_EQ(imageSize[0], std::to_wstring(bytes[0]));
  EXPECT_EQ(imageSize[1], std::to_wstring(bytes[1]));
}

// A JPEG side whose data fills the last device read exactly: the device
// ends the side with an empty read (one padding byte on the pipe, no data
// counted), and the block that ends the side holds only the end marker.
TEST_F(ScanPrepare, JpegSideEndingOnAnEmptyRead) {
  ScanSetup s;
  s.mode = "Color";
  s.jpeg = true;
  Configure(s);
  m_scanner.Engine().StackTestSheets(1);
  const std::vector<Block> sized = m_scanner.ReadJob(m_handle, 512 * 1024);
  ASSERT_EQ(sized.size(), 2u);
  ASSERT_TRUE(sized[1].ok);
  const size_t data = sized[1].data.size() - 2;

  m_scanner.Engine().StackTestSheets(1);
  const std::vector<Block> blocks = m_scanner.ReadJob(m_handle, data + 2);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].data.size(), 623u);
  EXPECT_EQ(blocks[1].data.size(), data);
  EXPECT_EQ(blocks[1].boundary, 1u);
  ASSERT_TRUE(blocks[2].ok) << blocks[2].error;
  EXPECT_EQ(blocks[2].data, (std::vector<uint8_t>{0xFF, 0xD9}));
  EXPECT_EQ(blocks[2].boundary, 6u);
  EXPECT_EQ(scantest::Element(blocks[2].meta, L"ImageSize"), std::to_wstring(623 + data + 2));
  std::vector<uint8_t> side;
  for (const Block& b : blocks) side.insert(side.end(), b.data.begin(), b.data.end());
  EXPECT_EQ(side, [&] {
    std::vector<uint8_t> whole;
    for (const Block& b : sized) whole.insert(whole.end(), b.data.begin(), b.data.end());
    return whole;
  }());
  EXPECT_TRUE(scantest::DecodeJpeg(side).ok);
}

// A driver object of our own on the emulated scanner, opened, locked and
// set up for a scan.
void Prepare(CScannerLLD& lld, const ScanSetup& setup) {
  ASSERT_EQ(lld.OpenScanner(), 0u);
  DWORD timeout = 1000;
  ASSERT_EQ(lld.LockScanner(&timeout, sizeof(timeout)), 0u);
  ASSERT_EQ(lld.SetScannerCurrentString(CComBSTR(scantest::SettingsDocument(setup).c_str())), 0u);
}

// The model's driver speaking the first command generation: each page's
// reservation is followed by a Scan command, and no job reservation is held.
class FirstGenerationScanner : public CScannerLLD {
 public:
  explicit FirstGenerationScanner(const std::wstring& path) : CScannerLLD(path) { m_bNewGeneration = 0; }
};

TEST(ScanRead, FirstCommandGenerationScansAJob) {
  EmulatedScanner scanner;
  scanner.Engine().StackTestSheets(2);
  FirstGenerationScanner lld(scanner.Path());
  ASSERT_NO_FATAL_FAILURE(Prepare(lld, Grey()));
  const size_t mark = scanner.CommandCount();
  std::vector<Block> blocks;
  for (int i = 0; i < 200; ++i) {
    Block b;
    b.data.resize(64 * 1024);
    SIZE_T size = b.data.size();
    BSTR meta = nullptr;
    b.error = lld.Read(b.data.data(), &size, &meta, &b.boundary);
    b.ok = b.error == 0;
    b.data.resize(size);
    if (meta != nullptr) b.meta.assign(meta, SysStringLen(meta));
    SysFreeString(meta);
    blocks.push_back(b);
    if (!b.ok || b.boundary == 6) break;
  }
  ASSERT_TRUE(blocks.back().ok) << blocks.back().error << " after " << testing::PrintToString(Sent(scanner, mark));
  EXPECT_EQ(blocks.back().boundary, 6u);
  const auto window = scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());
  const std::vector<scantest::Page> pages = scantest::Assemble(blocks, window->bytesPerLine, 32);
  ASSERT_EQ(pages.size(), 2u);
  const double left = double(window->raw.XStart) / window->unit;
  for (size_t p = 0; p < pages.size(); ++p) {
    ASSERT_EQ(pages[p].sides.size(), 1u);
    const std::vector<uint8_t>& image = pages[p].sides[0].bytes;
    ASSERT_EQ(image.size(), size_t{window->bytesPerLine} * window->sideLines);
    EXPECT_EQ(scantest::FindMark(image.data(), window->bytesPerLine, window->sideLines, 8, 200, left), int(2 * (p + 1)));
  }
  const Names sent = Sent(scanner, mark);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Scan"), 2);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "ReserveUnit 0"), 2);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "ReserveUnit 2"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "ReleaseUnit 2"), 0);
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    if (sent[i] == "ReserveUnit 0") {
      EXPECT_EQ(sent[i + 1], "Scan");
    }
  }
  EXPECT_EQ(lld.Status(), 2u);
  EXPECT_EQ(lld.CloseScanner(), 0u);
}

// A scanner that reads its background with the one-line mini-scan keeps a
// line across the whole feeder per side, front then back; the filling of a
// narrower window takes the back side's value from the back line.
class MiniScanBackground : public CScannerLLD {
 public:
  explicit MiniScanBackground(const std::wstring& path) : CScannerLLD(path) {}
  // The composition the conversion gives a dithered stream.
  void Dither() { m_pSettings->GetWindowDescription()->Desc.ImageComp = 1; }
  LLDError MiniScan(std::vector<BYTE>& buffer) {
    DWORD size = static_cast<DWORD>(buffer.size());
    return ReadBackground(buffer.empty() ? nullptr : buffer.data(), &size);
  }
  BYTE Fill(bool back, const std::vector<BYTE>& raster, bool deviceRaster) {
    m_BackgroundData = raster;
    BYTE& ability = m_HexlorScanner.m_Inquiry.AbilityEx6;
    ability = deviceRaster ? BYTE(ability | 0x02) : BYTE(ability & ~0x02);
    m_Read.backSide = back ? 1 : 0;
    BYTE out[3] = {};
    FillWithBackground(out, sizeof out);
    return out[0];
  }
};

TEST(ScanRead, FillingTakesEachSideFromItsBackgroundLine) {
  EmulatedScanner scanner;
  MiniScanBackground lld(scanner.Path());
  // 2.5 inch grey at 200 dpi: 500 bytes per line.
  ASSERT_NO_FATAL_FAILURE(Prepare(lld, Grey(true)));
  auto lines = [](size_t perLine, BYTE front, BYTE back) {
    std::vector<BYTE> raster(2 * perLine, front);
    std::fill(raster.begin() + perLine, raster.end(), back);
    return raster;
  };
  struct Case {
    const char* name;
    std::vector<BYTE> raster;
    bool deviceRaster;
    BYTE front, back;
  };
  const Case cases[] = {
      {"feeder-wide lines of the mini-scan", lines(1700, 10, 200), false, 10, 200},
      {"window lines of the device", lines(500, 30, 90), true, 30, 90},
      {"raster shorter than a line", lines(100, 40, 120), true, 40, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lld.Fill(false, c.raster, c.deviceRaster), c.front);
    EXPECT_EQ(lld.Fill(true, c.raster, c.deviceRaster), c.back);
  }
  EXPECT_EQ(lld.CloseScanner(), 0u);
}

// The mini-scan: one raw line of each side across the whole feeder, under
// a page reservation that is given back also when a step fails; a buffer
// without room for two lines is refused before anything is sent.
TEST(ScanRead, BackgroundMiniScan) {
  EmulatedScanner scanner;
  scanner.Engine().StackTestSheets(3);
  MiniScanBackground lld(scanner.Path());
  ScanSetup jpeg = Grey();
  jpeg.jpeg = true;
  ASSERT_NO_FATAL_FAILURE(Prepare(lld, jpeg));
  // 8.5 inch of feeder at 200 dpi grey: 1700 pixels, cut to 1696 bytes.
  constexpr size_t kLine = 1696;
  struct Case {
    const char* name;
    size_t buffer;
    int faultOpcode;  // -1: none
    LLDError result;
    Names sent;
  };
  const Case cases[] = {
      {"no buffer", 0, -1, 15, {}},
      {"room for one line", 2 * kLine - 1, -1, 15, {}},
      {"both lines", 2 * kLine, -1, 0,
       {"SetWindow", "Read 0x60", "Send 0x83", "Send 0x81", "Send 0x81", "Send 0x81", "ReserveUnit 0", "Read 0x00",
        "Read 0x00", "ReleaseUnit 0"}},
      {"window refused", 2 * kLine, 0xE4, 4, {"SetWindow", "ReleaseUnit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.faultOpcode >= 0) {
      px::emu::Fault fault;
      fault.opcode = c.faultOpcode;
      fault.sense = *px::emu::SenseByName("cover");
      scanner.Device().ArmFault(fault);
    }
    std::vector<BYTE> buffer(c.buffer, 0xEE);
    const size_t mark = scanner.CommandCount();
    EXPECT_EQ(lld.MiniScan(buffer), c.result);
    EXPECT_EQ(Sent(scanner, mark), c.sent);
    if (c.result == 0) {
      // One duplex line across the feeder, read into the two halves.
      const auto window = scanner.Engine().Window();
      ASSERT_TRUE(window.has_value());
      EXPECT_EQ(window->bytesPerLine, kLine);
      EXPECT_TRUE(window->duplex);
      EXPECT_FALSE(window->jpeg);
      EXPECT_EQ(window->pagesPerJob, 1u);
      EXPECT_NE(buffer[0], 0xEE);
      EXPECT_NE(buffer[2 * kLine - 1], 0xEE);
    }
  }

  // A dithered stream has one bit per pixel like line art: 212 bytes a line.
  ScanSetup mono = Grey();
  mono.mode = "Mono";
  ASSERT_EQ(lld.SetScannerCurrentString(CComBSTR(scantest::SettingsDocument(mono).c_str())), 0u);
  lld.Dither();
  std::vector<BYTE> bits(2 * kLine / 8);
  EXPECT_EQ(lld.MiniScan(bits), 0u);
  const auto window = scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->bytesPerLine, kLine / 8);
  EXPECT_EQ(lld.CloseScanner(), 0u);
}

// Memory running out while a block is described ends the job like any
// failure: the code, no data, the reservations given back, nothing thrown.
class OutOfMemoryScanner : public CScannerLLD {
 public:
  explicit OutOfMemoryScanner(const std::wstring& path) : CScannerLLD(path) {}
  bool GenerateMetaData(HexlorWindowDescriptor, DWORD, DWORD, bool, BSTR*, const std::wstring&, DWORD, DWORD,
                        DWORD) override {
    throw std::bad_alloc();
  }
};

TEST(ScanRead, OutOfMemoryEndsTheJob) {
  EmulatedScanner scanner;
  scanner.Engine().StackTestSheets(1);
  OutOfMemoryScanner lld(scanner.Path());
  ASSERT_NO_FATAL_FAILURE(Prepare(lld, Grey()));
  std::vector<BYTE> buffer(64 * 1024);
  SIZE_T size = buffer.size();
  BSTR meta = nullptr;
  DWORD boundary = 0;
  EXPECT_EQ(lld.Read(buffer.data(), &size, &meta, &boundary), LLDERR_OUT_OF_MEMORY);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(meta, nullptr);
  EXPECT_EQ(boundary, 6u);
  EXPECT_EQ(lld.Status(), 2u);
  const Names sent = Sent(scanner, 0);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(Names(sent.end() - 2, sent.end()), (Names{"ReleaseUnit 0", "ReleaseUnit 2"}));
  EXPECT_EQ(lld.CloseScanner(), 0u);
}

// Each driver object keeps its own quantisation pair: a scan on a second
// scanner between two pages of the first leaves the first one's headers
// with the tables its own device codes with.
TEST(ScanRead, TwoScannersKeepTheirOwnJpegTables) {
  EmulatedScanner scanners;
  const size_t second = scanners.PlugAnother("QP480N0000002");
  ScanSetup low;
  low.mode = "Color";
  low.jpeg = true;
  low.compressionRatio = 5;
  ScanSetup high = low;
  high.compressionRatio = 95;
  const uint64_t a = scanners.Open(0);
  const uint64_t b = scanners.Open(second);
  ASSERT_TRUE(scanners.Lock(a).ok);
  ASSERT_TRUE(scanners.Lock(b).ok);
  ASSERT_EQ(scanners.Configure(a, low), 0u);
  ASSERT_EQ(scanners.Configure(b, high), 0u);
  scanners.Engine(0).StackTestSheets(2);
  scanners.Engine(second).StackTestSheets(1);

  Block block;
  do {
    block = scanners.Read(a, 512 * 1024);
    ASSERT_TRUE(block.ok) << block.error;
  } while (block.boundary == 1);
  ASSERT_EQ(block.boundary, 3u);
  const std::vector<Block> other = scanners.ReadJob(b, 512 * 1024);
  ASSERT_TRUE(other.back().ok);

  const Block header = scanners.Read(a, 512 * 1024);
  ASSERT_TRUE(header.ok);
  ASSERT_EQ(header.data.size(), 623u);
  const std::vector<uint8_t> sentA = scanners.Device(0).LastSent(0x8B);
  const std::vector<uint8_t> sentB = scanners.Device(second).LastSent(0x8B);
  ASSERT_GE(sentA.size(), 128u);
  ASSERT_GE(sentB.size(), 128u);
  const uint8_t* luminanceA = sentA.data() + sentA.size() - 128;
  const uint8_t* luminanceB = sentB.data() + sentB.size() - 128;
  ASSERT_NE(luminanceA[0], luminanceB[0]);
  EXPECT_EQ(header.data[25], luminanceA[0]);
  EXPECT_EQ(header.data[26], luminanceA[1]);
  EXPECT_EQ(header.data[27], luminanceA[8]);
  scanners.ReadJob(a, 512 * 1024);
  scanners.Close(a);
  scanners.Close(b);
}

// Quality 50 is the standard pair; 24 and 92 scale it (first luminance
// entry 16 becomes 33 and 3).
TEST(JpegTables, QualityScalesTheStandardTables) {
  struct Case {
    int quality;
    BYTE firstLuminance, lastLuminance, firstChrominance;
  };
  const Case cases[] = {{50, 16, 99, 17}, {24, 33, 206, 35}, {92, 3, 16, 3}, {100, 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    BYTE l[64], ch[64];
    ComputeQuantTables(c.quality, l, ch);
    EXPECT_EQ(l[0], c.firstLuminance);
    EXPECT_EQ(l[63], c.lastLuminance);
    EXPECT_EQ(ch[0], c.firstChrominance);
  }
}

TEST(JpegTables, HeaderLayoutBySampling) {
  struct Case {
    BYTE compressArg;
    int bitsPerPixel;
    DWORD size;
    BYTE lumaSampling;  // 0: one component
  };
  const Case cases[] = {{4, 8, 328, 0}, {1, 24, 623, 0x22}, {2, 24, 623, 0x21}, {3, 24, 623, 0x11},
                        {0, 24, 613, 0}, {1, 8, 328, 0}};
  BYTE l[64], ch[64];
  ComputeQuantTables(75, l, ch);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.compressArg));
    std::vector<BYTE> buffer(1024, 0xEE);
    ASSERT_TRUE(CZYNHexlorLLD::BuildJfifHeader(buffer.data(), c.compressArg, c.bitsPerPixel, 70000, 300, 300,
                                               200, l, ch));
    ASSERT_EQ(JfifHeaderSize(c.compressArg, c.bitsPerPixel), c.size);
    EXPECT_EQ(buffer[c.size], 0xEE);  // nothing written behind the header
    EXPECT_EQ(buffer[c.size - 1], 0);  // successive approximation of the scan header
    const size_t sof = 2 + 18 + (c.bitsPerPixel == 24 ? 2 : 1) * 69;
    ASSERT_EQ(buffer[sof + 1], 0xC0);
    EXPECT_EQ(buffer[sof + 7] << 8 | buffer[sof + 8], 0xFFFF);  // a width beyond 16 bits is capped
    EXPECT_EQ(buffer[sof + 9], c.lumaSampling ? 3 : 1);
    if (c.lumaSampling) {
      EXPECT_EQ(buffer[sof + 11], c.lumaSampling);
    }
    EXPECT_EQ(buffer[14] << 8 | buffer[15], 300);
    EXPECT_EQ(buffer[16] << 8 | buffer[17], 200);
  }
  EXPECT_FALSE(CZYNHexlorLLD::BuildJfifHeader(nullptr, 4, 8, 10, 10, 300, 300, l, ch));
}

}  // namespace
