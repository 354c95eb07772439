// Scanning through Control and Read against the emulated scanner: one row
// per job (colour mode, sides, duplex transfer mode, JPEG, paper and faults),
// the pages put back together from the blocks and checked against the
// sheets they came from; then the commands a page costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "CZYNHexlorLLD.h"
#include "JpegTables.h"
#include "lldcore/LLDControlCodes.h"
#include "ScanTestSupport.h"
#include "emulator/scan/Sheet.h"

namespace {

using scantest::Block;
using scantest::EmulatedScanner;
using scantest::ScanSetup;

constexpr size_t k64K = 64 * 1024;
constexpr size_t k512K = 512 * 1024;

// A test sheet of the given number cut to a length (inches), or with faults.
px::emu::scan::Sheet ShortSheet(uint32_t number, double inches) {
  px::emu::scan::Sheet s = px::emu::scan::MakeTestSheet(number);
  s.faults.lengthInches = inches;
  return s;
}

struct Row {
  const char* name;
  ScanSetup setup;
  uint8_t duplexMode = 3;
  uint32_t sheets = 2;
  size_t capacity = k64K;
  // Sheets put in instead of the stack (after it is cleared), when given.
  std::function<std::vector<px::emu::scan::Sheet>()> feeder = nullptr;
  // What the job gives.
  LLDError error = 0;
  size_t pages = 2;
  // A short sheet without filling ends its side early: lines per side then.
  uint32_t shortLines = 0;
  // Lines from which the side shows only background (filling), or 0.
  uint32_t filledFrom = 0;
  // The device answers a media check of an empty feeder with "no paper".
  bool emptyFeederSense = false;
  uint32_t lampWarmupMs = 0;
  // A fault armed on the device once the job is set up.
  std::function<void(px::emu::Px480nDevice&)> arm = nullptr;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ScanJobs : public ::testing::TestWithParam<Row> {};

int BitsPerPixel(const std::string& mode) { return mode == "Color" ? 24 : mode == "Gray" ? 8 : 1; }

TEST_P(ScanJobs, DeliversEverySideOfEverySheet) {
  const Row& row = GetParam();
  px::emu::Px480nOptions options;
  options.lampWarmupMs = row.lampWarmupMs;
  EmulatedScanner scanner(options);
  scanner.Engine().SetDuplexTransferMode(row.duplexMode, 32);
  scanner.Engine().SetEmptyFeederSense(row.emptyFeederSense);
  scanner.Engine().StackTestSheets(row.sheets);
  if (row.feeder) {
    scanner.Engine().ClearFeeder();
    for (auto& sheet : row.feeder()) scanner.Engine().LoadSheet(sheet);
  }
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  ASSERT_EQ(scanner.Configure(handle, row.setup), 0u);
  if (row.arm) row.arm(scanner.Device());

  const std::vector<Block> blocks = scanner.ReadJob(handle, row.capacity);
  ASSERT_FALSE(blocks.empty());
  const Block& last = blocks.back();
  EXPECT_EQ(last.boundary, 6u);
  if (row.error != 0) {
    EXPECT_FALSE(last.ok);
    EXPECT_EQ(last.error, row.error);
  } else {
    EXPECT_TRUE(last.ok) << last.error;
  }

  // After a failure the scanner is locked again (warming up when the lamp
  // was not ready) and the device holds no reservation.
  EXPECT_EQ(scanner.Status(handle), row.error == LLDERR_LAMP_WARMING_UP ? 3u : 2u);
  const std::vector<std::string> sent = scanner.CommandNames();
  const auto lastJobCommand = std::find_if(sent.rbegin(), sent.rend(), [](const std::string& c) {
    return c == "ReserveUnit 2" || c == "ReleaseUnit 2" || c == "ReserveUnit 0" || c == "ReleaseUnit 0";
  });
  ASSERT_NE(lastJobCommand, sent.rend());
  EXPECT_EQ(*lastJobCommand, "ReleaseUnit 2");
  if (row.pages == 0) {
    EXPECT_EQ(blocks.size(), 1u);
    scanner.Close(handle);
    return;
  }

  const auto window = scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());
  const uint32_t lineBytes = window->bytesPerLine;
  const uint32_t sideLines = window->sideLines;
  const int bpp = BitsPerPixel(row.setup.mode);
  const double left = double(window->raw.XStart) / window->unit;
  const size_t limit = row.setup.mode == "Color" ? 0x80000 : 0x20000;
  for (const Block& b : blocks) {
    if (!b.ok) continue;
    EXPECT_LE(b.data.size(), std::min(limit, row.capacity));
    if (!row.setup.jpeg) {
      EXPECT_EQ(b.data.size() % lineBytes, 0u);
    }
  }

  std::array<uint8_t, 2> background{};
  if (row.filledFrom) background = scantest::BackgroundFill(scanner.Engine(), lineBytes, bpp);
  const std::vector<scantest::Page> pages = scantest::Assemble(blocks, lineBytes, 32);
  ASSERT_EQ(pages.size(), row.pages);
  for (size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    EXPECT_EQ(pages[p].boundary, p + 1 == pages.size() && row.error == 0 ? 6u : 3u);
    ASSERT_EQ(pages[p].sides.size(), row.setup.duplex ? 2u : 1u);
    for (const scantest::SideImage& side : pages[p].sides) {
      SCOPED_TRACE(side.side == L"Back" ? "back" : "front");
      const bool back = side.side == L"Back";
      const int code = int(2 * (p + 1) + (back ? 1 : 0));
      if (row.setup.jpeg) {
        const scantest::Decoded image = scantest::DecodeJpeg(side.bytes);
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.width, window->pixels);
        EXPECT_EQ(image.height, sideLines);
        EXPECT_EQ(image.components, row.setup.mode == "Color" ? 3u : 1u);
        EXPECT_EQ(scantest::FindMark(image.pixels.data(), image.width * image.components, image.height,
                                     8 * int(image.components), row.setup.dpi, left),
                  code);
        continue;
      }
      const uint32_t lines = row.shortLines ? row.shortLines : sideLines;
      ASSERT_EQ(side.bytes.size(), size_t{lines} * lineBytes);
      EXPECT_EQ(scantest::FindMark(side.bytes.data(), lineBytes, lines, bpp, row.setup.dpi, left), code);
      if (row.filledFrom) {
        // Background filling: every line after the paper repeats the
        // side's own background.
        const uint8_t fill = side.bytes[size_t{row.filledFrom} * lineBytes];
        EXPECT_EQ(int(fill), int(background[back ? 1 : 0]));
        const auto first = side.bytes.begin() + size_t{row.filledFrom} * lineBytes;
        EXPECT_TRUE(std::all_of(first, side.bytes.end(), [&](uint8_t v) { return v == fill; }));
      }
    }
  }
  scanner.Close(handle);
}

ScanSetup Setup(const char* mode, bool duplex = false, bool jpeg = false) {
  ScanSetup s;
  s.mode = mode;
  s.duplex = duplex;
  s.jpeg = jpeg;
  return s;
}

ScanSetup Fixed(ScanSetup s) {
  s.lengthDetection = false;
  return s;
}

ScanSetup Single(ScanSetup s) {
  s.continuous = false;
  return s;
}

std::vector<px::emu::scan::Sheet> OneShortSheet() { return {ShortSheet(1, 1.2)}; }

// Sheet 1, then sheet 2 with a fault.
std::vector<px::emu::scan::Sheet> SecondSheet(const std::function<void(px::emu::scan::SheetFaults&)>& fault) {
  std::vector<px::emu::scan::Sheet> sheets{px::emu::scan::MakeTestSheet(1), px::emu::scan::MakeTestSheet(2)};
  fault(sheets[1].faults);
  return sheets;
}

// A check condition on the nth command of this opcode from now on.
std::function<void(px::emu::Px480nDevice&)> FailOn(int opcode, uint32_t nth, const char* sense) {
  return [=](px::emu::Px480nDevice& device) {
    px::emu::Fault fault;
    fault.opcode = opcode;
    fault.nth = nth;
    fault.sense = *px::emu::SenseByName(sense);
    device.ArmFault(fault);
  };
}
constexpr int kOpReserveUnit = 0xE6;
constexpr int kOpMediaCheck = 0xE8;

std::vector<px::emu::scan::Sheet> FirstSheet(const std::function<void(px::emu::scan::SheetFaults&)>& fault) {
  std::vector<px::emu::scan::Sheet> sheets{px::emu::scan::MakeTestSheet(1)};
  fault(sheets[0].faults);
  return sheets;
}

// A 2-inch window at 200 dpi has 400 lines per side; a 1.2-inch sheet gives
// 240 of them (256 where the device finishes its 32-line chunks).
INSTANTIATE_TEST_SUITE_P(
    Jobs, ScanJobs,
    ::testing::Values(
        Row{.name = "simplex_grey", .setup = Setup("Gray")},
        Row{.name = "simplex_colour", .setup = Setup("Color")},
        Row{.name = "simplex_line_art", .setup = Setup("Mono")},
        Row{.name = "duplex_grey_interleaved", .setup = Setup("Gray", true), .duplexMode = 3},
        Row{.name = "duplex_colour_alternating", .setup = Setup("Color", true), .duplexMode = 0},
        Row{.name = "duplex_grey_sequential", .setup = Setup("Gray", true), .duplexMode = 5},
        Row{.name = "duplex_line_art_alternating7", .setup = Setup("Mono", true), .duplexMode = 7},
        Row{.name = "simplex_colour_jpeg", .setup = Setup("Color", false, true)},
        Row{.name = "simplex_grey_jpeg", .setup = Setup("Gray", false, true)},
        Row{.name = "duplex_colour_jpeg_interleaved_mode", .setup = Setup("Color", true, true), .duplexMode = 3},
        Row{.name = "duplex_colour_jpeg_alternating", .setup = Setup("Color", true, true), .duplexMode = 0},
        Row{.name = "duplex_grey_jpeg_sequential", .setup = Setup("Gray", true, true), .duplexMode = 5},
        Row{.name = "single_page_job", .setup = Single(Setup("Gray")), .sheets = 3, .pages = 1},
        Row{.name = "three_sheets_small_blocks", .setup = Setup("Gray", true), .sheets = 3, .capacity = 8000,
            .pages = 3},
        Row{.name = "large_blocks_colour", .setup = Setup("Color", true), .duplexMode = 5, .capacity = 4 * k512K},
        Row{.name = "short_sheet_filled", .setup = Fixed(Setup("Gray")), .feeder = OneShortSheet, .pages = 1,
            .filledFrom = 240},
        Row{.name = "short_sheet_filled_duplex_sequential", .setup = Fixed(Setup("Gray", true)), .duplexMode = 5,
            .feeder = OneShortSheet, .pages = 1, .filledFrom = 240},
        Row{.name = "short_sheet_filled_duplex_alternating", .setup = Fixed(Setup("Color", true)), .duplexMode = 0,
            .feeder = OneShortSheet, .pages = 1, .filledFrom = 240},
        Row{.name = "short_sheet_filled_interleaved", .setup = Fixed(Setup("Gray", true)), .duplexMode = 3,
            .feeder = OneShortSheet, .pages = 1, .filledFrom = 256},
        Row{.name = "short_sheet_filled_line_art", .setup = Fixed(Setup("Mono")), .feeder = OneShortSheet,
            .pages = 1, .filledFrom = 240},
        Row{.name = "short_sheet_detected", .setup = Setup("Gray"), .feeder = OneShortSheet, .pages = 1,
            .shortLines = 240},
        // 200 lines of 500 bytes in blocks of 100 lines: the side's last
        // device block holds nothing.
        Row{.name = "empty_last_block", .setup = Setup("Gray"), .capacity = 50000,
            .feeder = [] { return std::vector{ShortSheet(1, 1.0)}; }, .pages = 1, .shortLines = 200},
        Row{.name = "empty_last_block_filled", .setup = Fixed(Setup("Gray")), .capacity = 50000,
            .feeder = [] { return std::vector{ShortSheet(1, 1.0)}; }, .pages = 1, .filledFrom = 200},
        // The feeder and the sheets in it.
        Row{.name = "empty_feeder", .setup = Setup("Gray"), .sheets = 0, .error = 7, .pages = 0},
        Row{.name = "empty_feeder_reported_as_no_paper", .setup = Setup("Gray"), .sheets = 0, .error = 7,
            .pages = 0, .emptyFeederSense = true},
        Row{.name = "continuous_end_reported_as_no_paper", .setup = Setup("Gray", true), .sheets = 2,
            .emptyFeederSense = true},
        Row{.name = "continuous_end_reported_as_no_paper_jpeg", .setup = Setup("Color", true, true), .sheets = 2,
            .emptyFeederSense = true},
        // Two sheets pulled in behind the first: its page arrives whole, the
        // next call reports them.
        Row{.name = "deferred_multifeed", .setup = Setup("Gray"),
            .feeder = [] { return SecondSheet([](auto& f) { f.multifeed = true; }); }, .error = 10, .pages = 1},
        Row{.name = "multifeed_while_reading", .setup = Setup("Gray"),
            .feeder = [] { return FirstSheet([](auto& f) { f.multifeed = f.multifeedOnRead = true, f.multifeedAfterLines = 100; }); },
            .error = 10, .pages = 0},
        // What fails after a page's data is complete (the look at the
        // feeder, the next page's reservation) comes with the next call:
        // the page arrives whole.
        Row{.name = "feeder_check_fails_after_a_page", .setup = Setup("Gray"), .error = 4, .pages = 1,
            .arm = FailOn(kOpMediaCheck, 2, "cover")},
        Row{.name = "next_page_jams_when_reserved", .setup = Setup("Gray", true), .error = 8, .pages = 1,
            .arm = FailOn(kOpReserveUnit, 3, "jam")},
        Row{.name = "next_page_jams_after_a_filled_page", .setup = Fixed(Setup("Gray")),
            .feeder = [] { return std::vector{ShortSheet(1, 1.2), ShortSheet(2, 1.2)}; }, .error = 8, .pages = 1,
            .filledFrom = 240, .arm = FailOn(kOpReserveUnit, 3, "jam")},
        Row{.name = "jam", .setup = Setup("Gray", true),
            .feeder = [] { return SecondSheet([](auto& f) { f.jamAfterLines = 100; }); }, .error = 8, .pages = 1},
        Row{.name = "lamp_warming_up", .setup = Setup("Gray"), .error = LLDERR_LAMP_WARMING_UP, .pages = 0,
            .lampWarmupMs = 600000}),
    [](const ::testing::TestParamInfo<Row>& test) { return std::string(test.param.name); });

}  // namespace
