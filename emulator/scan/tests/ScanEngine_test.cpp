#include "emulator/scan/ScanEngine.h"
#include "emulator/scan/TestPageSide.h"

#include "ScanTestWindows.h"
#include "px_test_jpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

namespace px::emu::scan {
namespace {

using test::BytesPerLineOf;
using test::LinesOf;
using test::MakeWindow;
using test::PixelsOf;
using test::WindowSpec;

struct Transfer {
  std::vector<uint8_t> data;
  std::optional<ScanSense> sense;
};

// A device with its own clock and counters and a stack of test sheets.
struct Device {
  explicit Device(ScanEngineConfig config = {}) : engine((config.clock = &clock, config)) {
    engine.SetCounterSink([this](uint32_t offset, uint32_t add) { counters[offset] += add; });
  }
  ManualScanClock clock;
  ScanEngine engine;
  std::map<uint32_t, uint32_t> counters;

  void Window(const WindowSpec& spec) { ASSERT_FALSE(engine.SetWindow(MakeWindow(spec)).sense); }
  // Reads one page in reads of `size` bytes until it is complete or stops.
  std::vector<Transfer> ReadPage(size_t size) {
    std::vector<Transfer> out;
    const uint32_t before = engine.Stats().pagesCompleted;
    for (int i = 0; i < 10000 && engine.Stats().pagesCompleted == before; ++i) {
      Transfer t;
      t.data.resize(size);
      ReadOutcome r = engine.Read(kDataImage, t.data);
      t.data.resize(r.bytes);
      t.sense = r.sense;
      out.push_back(std::move(t));
      if (r.sense && r.sense->ascq != kSenseEndOfPage.ascq) break;
    }
    return out;
  }
};

// Valid bytes of a transfer: an end-of-page sense says how many there are.
size_t Valid(const Transfer& t) { return t.sense ? t.sense->information : t.data.size(); }

std::vector<uint8_t> Join(const std::vector<Transfer>& ts, int parity = -1) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < ts.size(); ++i)
    if (parity < 0 || int(i % 2) == parity) out.insert(out.end(), ts[i].data.begin(), ts[i].data.begin() + Valid(ts[i]));
  return out;
}

// The reference: one side scanned alone, simplex, with the same window.
std::vector<uint8_t> ScanAlone(WindowSpec spec, bool back, double sheetLength = 0) {
  // Scanned once per window and sheet: the test table asks for the same
  // references again and again.
  static std::map<std::tuple<std::vector<uint8_t>, double>, std::vector<uint8_t>> done;
  spec.feeder = back ? kFeedAdfBack : kFeedAdfFront;
  const auto key = std::make_tuple(MakeWindow(spec), sheetLength);
  if (auto it = done.find(key); it != done.end()) return it->second;
  Device d;
  d.engine.ClearFeeder();
  Sheet sheet = MakeTestSheet(1);
  sheet.faults.lengthInches = sheetLength;
  d.engine.LoadSheet(sheet);
  d.Window(spec);
  EXPECT_FALSE(d.engine.ReserveUnit(0).sense);
  std::vector<uint8_t> side = Join(d.ReadPage(1 << 20));
  done[key] = side;
  return side;
}

// Grey value of a pixel of a side image in the window's format.
int Mark(const std::vector<uint8_t>& side, const WindowSpec& spec) {
  const uint32_t bpl = BytesPerLineOf(spec), px = PixelsOf(spec);
  const uint32_t line = static_cast<uint32_t>(TestPageSide::kMarkRow * spec.dpi);
  if (side.size() < size_t{line + 1} * bpl) return -2;
  std::vector<uint8_t> grey(px);
  for (uint32_t x = 0; x < px; ++x) {
    const uint8_t* l = &side[size_t{line} * bpl];
    switch (spec.composition) {
      case kCompColor24: grey[x] = l[3 * x + 1]; break;
      case kCompLineArt: grey[x] = (l[x / 8] & (0x80 >> (x % 8))) ? 255 : 0; break;
      default: grey[x] = l[x];
    }
  }
  return TestPageSide::DecodeMark(grey.data(), px, spec.dpi, spec.left);
}

// The same bytes as far as the shorter of the two goes (a chunked side may
// run on past the paper to finish its chunk).
bool SamePrefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  return n > 0 && std::memcmp(a.data(), b.data(), n) == 0;
}

const int kFrontMark = int(TestPageSide::MarkCode(1, false));
const int kBackMark = int(TestPageSide::MarkCode(1, true));

TEST(ScanEngine, ModesDeliverTheSidesTheWindowAsks) {
  enum class Order { Single, Chunks, Alternate, FrontThenBack };
  struct Row {
    const char* name;
    uint32_t composition;
    uint16_t feeder;
    uint8_t duplexMode;
    double sheetLength;  // 0: letter
    Order order;
    uint16_t unit = 1200;  // 300: the classic driver's window
  };
  const Row rows[] = {
      {"line art front", kCompLineArt, kFeedAdfFront, 3, 0, Order::Single},
      {"grey front", kCompGray8, kFeedAdfFront, 3, 0, Order::Single},
      {"colour back only", kCompColor24, kFeedAdfBack, 3, 0, Order::Single},
      {"grey duplex chunks", kCompGray8, kFeedDuplex, kDuplexInterleaved, 0, Order::Chunks},
      {"colour duplex alternate 0", kCompColor24, kFeedDuplex, kDuplexAlternate, 0, Order::Alternate},
      {"line art duplex alternate 7", kCompLineArt, kFeedDuplex, kDuplexAlternate7, 0, Order::Alternate},
      {"grey duplex front then back", kCompGray8, kFeedDuplex, kDuplexSequential, 0, Order::FrontThenBack},
      {"short grey front", kCompGray8, kFeedAdfFront, 3, 1.0, Order::Single},
      {"short colour duplex alternate", kCompColor24, kFeedDuplex, kDuplexAlternate, 1.0, Order::Alternate},
      {"short grey duplex chunks", kCompGray8, kFeedDuplex, kDuplexInterleaved, 1.01, Order::Chunks},
      {"short grey duplex front then back", kCompGray8, kFeedDuplex, kDuplexSequential, 1.0, Order::FrontThenBack},
      {"classic grey duplex alternate 7", kCompGray8, kFeedDuplex, kDuplexAlternate7, 0, Order::Alternate, 300},
      {"classic colour duplex chunks", kCompColor24, kFeedDuplex, kDuplexInterleaved, 0, Order::Chunks, 300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WindowSpec spec;
    spec.composition = row.composition;
    spec.feeder = row.feeder;
    spec.length = 1.6;  // 160 lines: whole reads of 20 lines, whole chunks of 16
    spec.unit = row.unit;
    ScanEngineConfig config;
    config.duplexTransferMode = row.duplexMode;
    config.interleaveLines = 16;
    Device d(config);
    d.engine.ClearFeeder();
    Sheet sheet = MakeTestSheet(1);
    sheet.faults.lengthInches = row.sheetLength;
    d.engine.LoadSheet(sheet);
    d.Window(spec);
    ASSERT_FALSE(d.engine.ReserveUnit(0).sense);

    const uint32_t bpl = BytesPerLineOf(spec);
    const bool duplex = row.feeder == kFeedDuplex;
    const bool isShort = row.sheetLength > 0;
    uint32_t lines = LinesOf(spec);
    if (isShort) lines = static_cast<uint32_t>(std::ceil(row.sheetLength * spec.dpi - 1e-9));
    if (isShort && row.order == Order::Chunks) lines = (lines + 15) / 16 * 16;  // the chunk is finished
    // lldcore reads whole lines, an even number in duplex.
    const size_t readSize = size_t{bpl} * (row.order == Order::Chunks ? 32 : 20);
    const auto transfers = d.ReadPage(readSize);
    ASSERT_FALSE(transfers.empty());

    std::vector<uint8_t> front, back;
    switch (row.order) {
      case Order::Single: (row.feeder == kFeedAdfBack ? back : front) = Join(transfers); break;
      case Order::Alternate:
        front = Join(transfers, 0);
        back = Join(transfers, 1);
        break;
      case Order::FrontThenBack: {
        size_t i = 0;
        for (; i < transfers.size(); ++i) {
          const Transfer& t = transfers[i];
          front.insert(front.end(), t.data.begin(), t.data.begin() + Valid(t));
          if (t.sense || front.size() == size_t{lines} * bpl) break;
        }
        for (++i; i < transfers.size(); ++i) back.insert(back.end(), transfers[i].data.begin(), transfers[i].data.begin() + Valid(transfers[i]));
        break;
      }
      case Order::Chunks: {
        const auto all = Join(transfers);
        ASSERT_EQ(all.size(), size_t{2} * lines * bpl);
        for (size_t pos = 0; pos < all.size(); pos += 2 * 16 * bpl) {
          front.insert(front.end(), all.begin() + pos, all.begin() + pos + 16 * bpl);
          back.insert(back.end(), all.begin() + pos + 16 * bpl, all.begin() + pos + 32 * bpl);
        }
        break;
      }
    }
    if (row.feeder != kFeedAdfBack) {
      EXPECT_EQ(front.size(), size_t{lines} * bpl);
      EXPECT_TRUE(SamePrefix(front, ScanAlone(spec, false, row.sheetLength)));
      EXPECT_EQ(Mark(front, spec), kFrontMark);
    }
    if (duplex || row.feeder == kFeedAdfBack) {
      EXPECT_EQ(back.size(), size_t{lines} * bpl);
      EXPECT_TRUE(SamePrefix(back, ScanAlone(spec, true, row.sheetLength)));
      EXPECT_EQ(Mark(back, spec), kBackMark);
    }
    // The page ends with good status when the sheet fills the window, with
    // the end-of-page sense (width, lines of the side) when it is short.
    int endOfPage = 0;
    for (const Transfer& t : transfers)
      if (t.sense) {
        ++endOfPage;
        EXPECT_EQ(t.sense->ascq, kSenseEndOfPage.ascq);
        EXPECT_EQ(t.sense->key, kSenseEndOfPage.key);
        EXPECT_EQ(t.sense->valueA, PixelsOf(spec));
        EXPECT_EQ(t.sense->valueB, lines);
      }
    const int sidesEnding = (row.order == Order::Chunks || !duplex) ? 1 : 2;
    EXPECT_EQ(endOfPage, isShort ? sidesEnding : 0);
    EXPECT_EQ(d.counters[duplex ? kCounterAdfDuplex : kCounterAdfSimplex], 1u);
    EXPECT_EQ(d.counters[kCounterRoller], 1u);
  }
}

}  // namespace
}  // namespace px::emu::scan

namespace px::emu::scan {
namespace {

std::vector<uint8_t> QuantPage(const QuantTables& t) {
  std::vector<uint8_t> page(kJpegTablePageSize, 0);
  page[2] = 0x64;
  page[3] = 0x84;
  std::copy(t.luminance.begin(), t.luminance.end(), page.begin() + 4);
  std::copy(t.chrominance.begin(), t.chrominance.end(), page.begin() + 68);
  return page;
}

TEST(ScanEngine, JpegSideDecodesToItsSourceWithAStandardHeader) {
  struct Row {
    const char* name;
    uint32_t composition;
    uint8_t sampling;
    uint8_t lumaFactors;
    double sheetLength;
  };
  const Row rows[] = {
      {"colour 4:2:0", kCompColor24, kJpeg420, 0x22, 0},
      {"colour 4:2:2", kCompColor24, kJpeg422, 0x21, 0},
      {"colour 4:4:4", kCompColor24, kJpeg444, 0x11, 0},
      {"grey, short sheet", kCompGray8, kJpegGray, 0x11, 1.0},
  };
  const QuantTables tables = ScaledQuantTables(75);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WindowSpec spec;
    spec.composition = row.composition;
    spec.compression = kCompressJpeg;
    spec.compressArg = row.sampling;
    spec.quality = 0x80;  // the driver sends its tables instead of a quality
    Device d;
    d.engine.ClearFeeder();
    Sheet sheet = MakeTestSheet(1);
    sheet.faults.lengthInches = row.sheetLength;
    d.engine.LoadSheet(sheet);
    ASSERT_FALSE(d.engine.Send(kDataJpegTables, QuantPage(tables)).sense);
    d.Window(spec);
    ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
    // lldcore asks for its buffer less the two bytes of the end-of-image marker.
    const auto transfers = d.ReadPage(4096 - 2);
    ASSERT_TRUE(transfers.back().sense);
    const ScanSense& eop = *transfers.back().sense;
    EXPECT_EQ(eop.asc, kSenseEndOfPage.asc);
    EXPECT_EQ(eop.ascq, kSenseEndOfPage.ascq);
    const uint32_t lines = row.sheetLength ? 100 : LinesOf(spec);
    EXPECT_EQ(eop.valueA, PixelsOf(spec));
    EXPECT_EQ(eop.valueB, lines);

    const std::vector<uint8_t> entropy = Join(transfers);
    EXPECT_EQ(eop.valueC, entropy.size());
    EXPECT_EQ(std::count(entropy.begin(), entropy.end() - 1, 0xFF) > 0, true);
    for (size_t i = 0; i + 1 < entropy.size(); ++i) {  // no markers but stuffing
      if (entropy[i] == 0xFF) {
        ASSERT_EQ(entropy[i + 1], 0x00) << "marker in entropy data at " << i;
      }
    }

    JpegSideFormat format;
    format.width = eop.valueA;
    format.height = eop.valueB;
    format.components = row.composition == kCompColor24 ? 3 : 1;
    format.lumaSampling = row.lumaFactors;
    std::vector<uint8_t> file = BuildStandardJpegHeader(format, tables, spec.dpi, spec.dpi);
    file.insert(file.end(), entropy.begin(), entropy.end());
    file.push_back(0xFF);
    file.push_back(0xD9);
    const px::test::JpegImage image = px::test::DecodeJpeg(file.data(), file.size());
    ASSERT_TRUE(image.ok) << image.error;
    ASSERT_EQ(image.width, PixelsOf(spec));
    ASSERT_EQ(image.height, lines);

    WindowSpec raw = spec;
    raw.compression = kCompressNone;
    const std::vector<uint8_t> source = ScanAlone(raw, false, row.sheetLength);
    ASSERT_EQ(source.size(), image.pixels.size());
    double error = 0;
    for (size_t i = 0; i < source.size(); ++i) error += std::abs(int(source[i]) - int(image.pixels[i]));
    EXPECT_LT(error / source.size(), 3.0);
    EXPECT_EQ(Mark(image.pixels, spec), kFrontMark);
  }
}

}  // namespace
}  // namespace px::emu::scan

namespace px::emu::scan {
namespace {

TEST(ScanEngine, FeederFaultsStopThePageWithTheirSense) {
  struct Row {
    const char* name;
    void (*fault)(SheetFaults&);
    bool emptyFeeder;
    std::optional<SenseCode> reserveSense;
    std::optional<SenseCode> readSense;
    uint32_t linesBeforeSense;
    uint32_t counter;
  };
  const Row rows[] = {
      {"multifeed at reserve", [](SheetFaults& f) { f.multifeed = true; }, false, kSenseMultifeed, std::nullopt, 0,
       kCounterMultifeed},
      {"multifeed on read",
       [](SheetFaults& f) {
         f.multifeed = f.multifeedOnRead = true;
         f.multifeedAfterLines = 30;
       },
       false, std::nullopt, kSenseMultifeed, 30, kCounterMultifeed},
      {"jam", [](SheetFaults& f) { f.jamAfterLines = 45; }, false, std::nullopt, kSenseJam, 45, kCounterJam},
      {"jam after the paper ended", [](SheetFaults& f) { f.jamAfterLines = 500; }, false, std::nullopt, std::nullopt,
       150, kCounterJam},
      {"empty feeder", nullptr, true, kSenseNoPaper, std::nullopt, 0, kCounterRoller},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Device d;
    d.engine.ClearFeeder();
    if (!row.emptyFeeder) {
      Sheet sheet = MakeTestSheet(1);
      if (row.fault) row.fault(sheet.faults);
      d.engine.LoadSheet(sheet);
    }
    WindowSpec spec;
    d.Window(spec);
    const CommandOutcome reserve = d.engine.ReserveUnit(0);
    ASSERT_EQ(reserve.sense.has_value(), row.reserveSense.has_value());
    if (reserve.sense) {
      EXPECT_EQ(reserve.sense->ascq, row.reserveSense->ascq);
      EXPECT_EQ(reserve.sense->key, row.reserveSense->key);
      EXPECT_EQ(d.counters[row.counter], row.emptyFeeder ? 0u : 1u);
      continue;
    }
    const auto transfers = d.ReadPage(BytesPerLineOf(spec) * 10);
    size_t valid = 0;
    for (const Transfer& t : transfers) valid += Valid(t);
    EXPECT_EQ(valid, size_t{row.linesBeforeSense} * BytesPerLineOf(spec));
    if (!row.readSense) {
      EXPECT_EQ(d.counters[row.counter], 0u);
      continue;
    }
    const ScanSense& s = *transfers.back().sense;
    EXPECT_EQ(s.ascq, row.readSense->ascq);
    EXPECT_EQ(d.counters[row.counter], 1u);
    // The stopped page keeps answering with its fault until it is released.
    std::vector<uint8_t> buffer(100);
    const ReadOutcome again = d.engine.Read(kDataImage, buffer);
    ASSERT_TRUE(again.sense);
    EXPECT_EQ(again.sense->ascq, row.readSense->ascq);
    EXPECT_EQ(again.sense->information, 0u);
    EXPECT_EQ(again.bytes, 1u);  // the padding byte
    EXPECT_FALSE(d.engine.ReleaseUnit(0).sense);
    EXPECT_TRUE(d.engine.Read(kDataImage, buffer).sense);  // no page any more
  }
}

// A multi-feed sensed as the sheet leaves: the side comes whole and its end
// reports the end of page with the multi-feed.
TEST(ScanEngine, MultifeedAtTheEndComesWithTheEndOfPage) {
  WindowSpec spec;
  Device d;
  d.engine.ClearFeeder();
  Sheet sheet = MakeTestSheet(1);
  sheet.faults.multifeedAtEnd = true;
  d.engine.LoadSheet(sheet);
  d.Window(spec);
  ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
  const std::vector<Transfer> transfers = d.ReadPage(BytesPerLineOf(spec) * 64);
  EXPECT_EQ(Join(transfers), ScanAlone(spec, false));
  ASSERT_TRUE(transfers.back().sense);
  EXPECT_EQ(transfers.back().sense->asc, kSenseEndOfPageMultifeed.asc);
  EXPECT_EQ(transfers.back().sense->ascq, kSenseEndOfPageMultifeed.ascq);
  EXPECT_EQ(d.counters[kCounterMultifeed], 1u);
}

// Continuous feeding: every sheet's page ends with its own report, also
// when the last read of a sheet ends exactly on its last byte.
TEST(ScanEngine, ContinuousFeedingReportsEverySheetsEnd) {
  WindowSpec spec;
  spec.continuous = true;
  const size_t page = size_t{BytesPerLineOf(spec)} * LinesOf(spec);
  for (const size_t read : {page, page / 3, page / 3 + 7}) {
    SCOPED_TRACE(read);
    Device d;
    d.engine.ClearFeeder();
    for (uint32_t n = 1; n <= 2; ++n) d.engine.LoadSheet(MakeTestSheet(n));
    d.Window(spec);
    ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
    for (uint32_t n = 1; n <= 2; ++n) {
      std::vector<uint8_t> side;
      for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> buffer(read);
        const ReadOutcome r = d.engine.Read(kDataImage, buffer);
        side.insert(side.end(), buffer.begin(), buffer.begin() + (r.sense ? r.sense->information : r.bytes));
        if (r.sense) {
          EXPECT_EQ(r.sense->ascq, kSenseEndOfPage.ascq);
          break;
        }
      }
      EXPECT_EQ(side.size(), page);
      EXPECT_EQ(Mark(side, spec), int(TestPageSide::MarkCode(n, false)));
    }
  }
}

TEST(ScanEngine, JobReservationLimitsThePagesPerJob) {
  Device d;
  WindowSpec spec;
  spec.pagesPerJob = 2;
  d.Window(spec);
  ASSERT_FALSE(d.engine.ReserveUnit(2).sense);
  for (int page = 0; page < 2; ++page) {
    ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
    d.ReadPage(1 << 20);
    ASSERT_FALSE(d.engine.ReleaseUnit(0).sense);
  }
  const CommandOutcome third = d.engine.ReserveUnit(0);
  ASSERT_TRUE(third.sense);
  EXPECT_EQ(third.sense->ascq, kSenseNoPaper.ascq);
  ASSERT_FALSE(d.engine.ReleaseUnit(2).sense);
  ASSERT_FALSE(d.engine.ReserveUnit(2).sense);
  EXPECT_FALSE(d.engine.ReserveUnit(0).sense);  // a new job feeds again
  EXPECT_EQ(d.engine.SheetsInFeeder(), 7u);
}

TEST(ScanEngine, CancelAndReleaseDropTheRestOfThePage) {
  Device d;
  WindowSpec spec;
  d.Window(spec);
  std::vector<uint8_t> buffer(BytesPerLineOf(spec) * 10);
  for (void (*stop)(ScanEngine&) : {+[](ScanEngine& e) { e.Cancel(); }, +[](ScanEngine& e) { e.ReleaseUnit(0); }}) {
    ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
    ASSERT_FALSE(d.engine.Read(kDataImage, buffer).sense);
    stop(d.engine);
    const ReadOutcome r = d.engine.Read(kDataImage, buffer);
    ASSERT_TRUE(r.sense);
    EXPECT_EQ(r.sense->asc, kSenseSequence.asc);
  }
  // The next page is the next sheet, from its top.
  ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
  const std::vector<uint8_t> page = Join(d.ReadPage(1 << 20));
  EXPECT_EQ(Mark(page, spec), int(TestPageSide::MarkCode(3, false)));
  // Reset forgets the window: a page needs a new one.
  d.engine.Reset();
  EXPECT_TRUE(d.engine.ReserveUnit(0).sense);
}

// The read-back job: the host's image comes back unchanged as the page,
// ends with the end-of-page sense, and its information can be read after
// the release; each step out of order is refused.
TEST(ScanEngine, ReadBackHandsTheSentImageBack) {
  Device d;
  WindowSpec spec;
  d.Window(spec);
  auto refused = [](const std::optional<ScanSense>& s) { return s && s->asc == kSenseSequence.asc; };
  std::vector<uint8_t> result(kReadBackInfoSize);
  ASSERT_FALSE(d.engine.ReserveUnit(2).sense);
  EXPECT_TRUE(refused(d.engine.ReserveUnit(kReserveReadBack).sense));      // no image information
  EXPECT_TRUE(refused(d.engine.Send(kDataImage, std::vector<uint8_t>(8)).sense));  // data before it
  uint8_t info[kReadBackInfoSize] = {0, 0, 100, 36, 0, 0, 0, 0x10, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 12};
  EXPECT_TRUE(d.engine.Send(kDataReadBackInfo, std::span<const uint8_t>(info, 19)).sense);  // too short
  ASSERT_FALSE(d.engine.Send(kDataReadBackInfo, info).sense);
  const std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_FALSE(d.engine.Send(kDataImage, std::span<const uint8_t>(image.data(), 5)).sense);
  ASSERT_FALSE(d.engine.Send(kDataImage, std::span<const uint8_t>(image.data() + 5, 7)).sense);
  EXPECT_TRUE(refused(d.engine.Read(kDataReadBackResult, result).sense));  // not released yet
  ASSERT_FALSE(d.engine.ReserveUnit(kReserveReadBack).sense);
  std::vector<uint8_t> buffer(8);
  ReadOutcome r = d.engine.Read(kDataImage, buffer);
  EXPECT_FALSE(r.sense);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), std::vector<uint8_t>(image.begin(), image.begin() + 8));
  r = d.engine.Read(kDataImage, buffer);
  ASSERT_TRUE(r.sense);
  EXPECT_EQ(r.sense->asc, kSenseEndOfPage.asc);
  EXPECT_EQ(r.sense->ascq, kSenseEndOfPage.ascq);
  EXPECT_EQ(r.sense->information, 4u);
  EXPECT_EQ(r.sense->valueA, 4u);  // the image's width, not the window's
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), std::vector<uint8_t>(image.begin() + 8, image.end()));
  EXPECT_EQ(d.engine.Stats().sheetsFed, 0u);
  ASSERT_FALSE(d.engine.ReleaseUnit(kReserveReadBack).sense);
  r = d.engine.Read(kDataReadBackResult, result);
  ASSERT_FALSE(r.sense);
  ASSERT_EQ(r.bytes, kReadBackInfoSize);
  const uint8_t values[24] = {0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x10};
  EXPECT_EQ(0, std::memcmp(result.data() + 4, values, sizeof values));
}

TEST(ScanEngine, ToneTablesAreAppliedAsSent) {
  WindowSpec spec;
  spec.composition = kCompColor24;
  const std::vector<uint8_t> plain = ScanAlone(spec, false);

  Device d;
  d.engine.ClearFeeder();
  d.engine.LoadSheet(MakeTestSheet(1));
  // lldcore's pages: gamma tables of 256 entries inverting red only, and a
  // matrix (little-endian coefficients) that swaps green and blue.
  for (uint8_t index = 0; index < 3; ++index) {
    std::vector<uint8_t> page(8 + 256, 0);
    page[4] = 1;
    page[6] = index;
    page[7] = 0x10;
    for (int v = 0; v < 256; ++v) page[8 + v] = static_cast<uint8_t>(index == 0 ? 255 - v : v);
    ASSERT_FALSE(d.engine.Send(kDataGamma, page).sense);
  }
  const uint16_t swap[9] = {0x400, 0, 0, 0, 0, 0x400, 0, 0x400, 0};
  std::vector<uint8_t> matrix(22, 0);
  matrix[2] = 2;
  matrix[3] = 0x16;
  for (int i = 0; i < 9; ++i) {
    matrix[4 + 2 * i] = static_cast<uint8_t>(swap[i]);
    matrix[5 + 2 * i] = static_cast<uint8_t>(swap[i] >> 8);
  }
  ASSERT_FALSE(d.engine.Send(kDataMatrix, matrix).sense);
  EXPECT_TRUE(d.engine.Send(kDataMatrix, std::vector<uint8_t>(5)).sense);  // malformed: rejected, kept
  d.Window(spec);
  ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
  const std::vector<uint8_t> toned = Join(d.ReadPage(1 << 20));
  ASSERT_EQ(toned.size(), plain.size());
  for (size_t i = 0; i < plain.size(); i += 3) {
    ASSERT_EQ(toned[i], 255 - plain[i]) << i;
    ASSERT_EQ(toned[i + 1], plain[i + 2]) << i;
    ASSERT_EQ(toned[i + 2], plain[i + 1]) << i;
  }
}

TEST(ScanEngine, LineArtIsMsbFirstWithZeroBlack) {
  WindowSpec spec;
  spec.composition = kCompLineArt;
  spec.top = TestPageSide::kMarkRow;  // the first line crosses the mark's bars
  spec.length = 0.32;
  spec.left = TestPageSide::kMarkLeft;
  const std::vector<uint8_t> side = ScanAlone(spec, false);
  ASSERT_EQ(side.size(), size_t{32} * BytesPerLineOf(spec));
  // At 100 dpi each bar is 10 pixels: the start bar is black (0 bits), the
  // bar after it white (1 bits).
  EXPECT_EQ(side[0], 0x00);  // pixels 0-7 black
  EXPECT_EQ(side[1], 0x3F);  // pixels 8-9 black, 10-15 white
  EXPECT_EQ(side[2], 0xFF);
}

TEST(ScanEngine, PaperSpeedAndBusRateRunOnTheEnginesClock) {
  ScanEngineConfig config;
  config.inchesPerSecond = 2;       // half a second per inch of paper
  config.bytesPerSecond = 1000000;  // and a slow bus
  Device d(config);
  WindowSpec spec;  // 1.5 inches, 37500 bytes
  d.Window(spec);
  const uint64_t start = d.clock.NowMicros();
  ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
  std::vector<uint8_t> firstLines(BytesPerLineOf(spec) * 10);
  d.engine.Read(kDataImage, firstLines);
  EXPECT_EQ(d.clock.NowMicros() - start, 50000u);  // 10 lines of paper at 2 inch/s
  d.ReadPage(1 << 20);
  EXPECT_EQ(d.clock.NowMicros() - start, 750000u);  // the whole 1.5 inches
}

// A side whose drawing takes time on the engine's clock.
class SlowSide : public SheetSide {
 public:
  SlowSide(ScanClock& clock, uint64_t microsPerLine)
      : SheetSide(TestPageSide::kLetterWidth, TestPageSide::kLetterHeight), m_clock(clock), m_perLine(microsPerLine) {}
  void RenderLine(const SamplingGrid&, uint32_t, uint32_t, uint8_t*) const override {
    m_clock.SleepUntil(m_clock.NowMicros() + m_perLine);
  }

 private:
  ScanClock& m_clock;
  uint64_t m_perLine;
};

// The bus carries a read from when it comes: the engine's own drawing of
// the lines overlaps it, and counts only where it takes longer.
TEST(ScanEngine, BusTimeRunsFromTheReadNotFromTheDrawing) {
  struct Row {
    const char* name;
    uint64_t drawPerLine;
    uint64_t expected;
  };
  const Row rows[] = {
      {"drawing quicker than the bus", 100, 25000},  // 100 lines of 250 bytes at 1 MB/s
      {"drawing slower than the bus", 1000, 100000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScanEngineConfig config;
    config.bytesPerSecond = 1000000;
    Device d(config);
    d.engine.ClearFeeder();
    Sheet sheet;
    sheet.front = std::make_shared<SlowSide>(d.clock, row.drawPerLine);
    d.engine.LoadSheet(sheet);
    WindowSpec spec;
    d.Window(spec);
    ASSERT_EQ(BytesPerLineOf(spec), 250u);
    ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
    const uint64_t start = d.clock.NowMicros();
    std::vector<uint8_t> lines(BytesPerLineOf(spec) * 100);
    d.engine.Read(kDataImage, lines);
    EXPECT_EQ(d.clock.NowMicros() - start, row.expected);
  }
}

// A side kept from the sheet's first scan is copied, not drawn: its paper
// still takes its time, line by line.
TEST(ScanEngine, PaperSpeedHoldsForSidesKeptFromAnEarlierScan) {
  ScanEngineConfig config;
  config.inchesPerSecond = 2;
  config.prerender = true;
  Device d(config);
  d.engine.ClearFeeder();
  const Sheet sheet = MakeTestSheet(1);
  for (const uint16_t feeder : {kFeedAdfFront, kFeedDuplex}) {
    WindowSpec spec;
    spec.feeder = feeder;
    d.Window(spec);
    // The first scan draws the sheet, the second copies what it drew.
    for (int scan = 0; scan < 2; ++scan) {
      SCOPED_TRACE(std::to_string(feeder) + (scan ? " kept" : " drawn"));
      d.engine.LoadSheet(sheet);
      const uint64_t start = d.clock.NowMicros();
      ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
      // Ten lines: of the front side, or of the front's first chunk of
      // interleaved duplex lines.
      std::vector<uint8_t> firstLines(BytesPerLineOf(spec) * 10);
      d.engine.Read(kDataImage, firstLines);
      EXPECT_EQ(d.clock.NowMicros() - start, 50000u);
      d.ReadPage(1 << 20);
      EXPECT_EQ(d.clock.NowMicros() - start, 750000u);
      ASSERT_FALSE(d.engine.ReleaseUnit(0).sense);
    }
  }
}

TEST(ScanEngine, BackgroundRasterComesOneSidePerReadFrontFirst) {
  Device d;
  WindowSpec spec;
  spec.feeder = kFeedDuplex;
  d.Window(spec);
  const size_t bpl = BytesPerLineOf(spec);
  std::vector<uint8_t> one(bpl), both(2 * bpl);
  ASSERT_FALSE(d.engine.Read(kDataBackgroundRaster, one).sense);
  EXPECT_EQ(one[0], 208);
  ASSERT_FALSE(d.engine.Read(kDataBackgroundRaster, one).sense);
  EXPECT_EQ(one[0], 202);
  ASSERT_FALSE(d.engine.Read(kDataBackgroundRaster, both).sense);  // the classic driver's one read
  EXPECT_EQ(both[0], 208);
  EXPECT_EQ(both[bpl], 202);
}

}  // namespace
}  // namespace px::emu::scan

namespace px::emu::scan {
namespace {

TEST(ScanEngine, SkewedSheetTravelsTurned) {
  WindowSpec spec;
  const std::vector<uint8_t> straight = ScanAlone(spec, false);
  Device d;
  d.engine.ClearFeeder();
  Sheet sheet = MakeTestSheet(1);
  sheet.faults.skewDegrees = 3;
  d.engine.LoadSheet(sheet);
  d.Window(spec);
  ASSERT_FALSE(d.engine.ReserveUnit(0).sense);
  const std::vector<uint8_t> skewed = Join(d.ReadPage(1 << 20));
  ASSERT_EQ(skewed.size(), straight.size());
  EXPECT_NE(skewed, straight);
  EXPECT_EQ(Mark(skewed, spec), kFrontMark);  // still readable a few degrees off
}

}  // namespace
}  // namespace px::emu::scan
