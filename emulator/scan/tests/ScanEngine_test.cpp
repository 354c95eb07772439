#include "emulator/scan/ScanEngine.h"
#include "emulator/scan/TestPageSide.h"

#include "ScanTestWindows.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <map>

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
  Device d;
  spec.feeder = back ? kFeedAdfBack : kFeedAdfFront;
  d.engine.ClearFeeder();
  Sheet sheet = MakeTestSheet(1);
  sheet.faults.lengthInches = sheetLength;
  d.engine.LoadSheet(sheet);
  d.Window(spec);
  EXPECT_FALSE(d.engine.ReserveUnit(0).sense);
  return Join(d.ReadPage(1 << 20));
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WindowSpec spec;
    spec.composition = row.composition;
    spec.feeder = row.feeder;
    spec.length = 1.6;  // 160 lines: whole reads of 20 lines, whole chunks of 16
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
