// The scan engine behind the emulator's command core, spoken to the way the
// drivers do: command blocks, data phases, status and sense pages.
#include "emulator/scan/Px480nScanEngine.h"

#include "../../tests/HostSide.h"
#include "ScanTestWindows.h"
#include "common/ByteOrder.h"

#include <gtest/gtest.h>

namespace px::emu::scan {
namespace {

using px::emu::test::Exchange;
using px::emu::test::NewBlock;
using px::emu::test::ReadBlock;
using px::emu::test::RunNew;
using px::emu::test::SendBlock;
using px::emu::test::SensePage;
using test::BytesPerLineOf;
using test::MakeWindow;
using test::WindowSpec;

struct Scanner {
  Scanner() {
    auto engine = std::make_unique<Px480nScanEngine>();
    scan = engine.get();
    device = std::make_unique<Px480nDevice>(Px480nOptions{}, std::move(engine));
  }
  Exchange Reserve(uint8_t control) {
    auto b = NewBlock(0xE6);
    b[11] = control;
    return RunNew(*device, b);
  }
  Exchange Release(uint8_t control) {
    auto b = NewBlock(0xE7);
    b[11] = control;
    return RunNew(*device, b);
  }
  Exchange SetWindow(const std::vector<uint8_t>& window) {
    auto b = NewBlock(0xE4);
    b[10] = 0x60;
    return RunNew(*device, b, 0, window);
  }
  std::string Control(const std::string& verb, const std::vector<std::string>& args = {}) {
    std::string out;
    EXPECT_TRUE(scan->Control(verb, args, &out)) << verb;
    return out;
  }
  Px480nScanEngine* scan;
  std::unique_ptr<Px480nDevice> device;
};

TEST(Px480nScanEngine, DriverSequenceOverTheCommandCore) {
  Scanner s;
  s.Control("clear-feeder");
  EXPECT_NE(s.Control("load-sheet", {"test", "length=1.0"}).find("loaded"), std::string::npos);
  EXPECT_NE(s.Control("sheets").find("1 sheet"), std::string::npos);

  WindowSpec spec;
  spec.feeder = kFeedDuplex;
  const uint32_t bpl = BytesPerLineOf(spec);
  ASSERT_EQ(s.Reserve(2).StatusByte(), 0);
  ASSERT_EQ(s.SetWindow(MakeWindow(spec)).StatusByte(), 0);

  Exchange mode = RunNew(*s.device, ReadBlock(0xB2, 7), 7);
  ASSERT_EQ(mode.data.size(), 7u);
  EXPECT_EQ(mode.data[4], kDuplexInterleaved);
  EXPECT_EQ(ReadBE16(&mode.data[5]), 32);

  // The background raster, one side per read, front first.
  Exchange front = RunNew(*s.device, ReadBlock(0x9B, bpl), bpl);
  Exchange back = RunNew(*s.device, ReadBlock(0x9B, bpl), bpl);
  ASSERT_EQ(front.data.size(), bpl);
  EXPECT_EQ(front.data[0], 208);
  EXPECT_EQ(back.data[0], 202);  // the back plate, through the grey mix

  ASSERT_EQ(s.Reserve(0).StatusByte(), 0);
  // A 1-inch sheet at 100 dpi: 100 lines per side, in 32-line chunks of
  // both sides; the device finishes the chunk it began (128 lines each).
  const uint32_t chunkPair = 2 * 32 * bpl;
  uint64_t total = 0;
  Exchange x;
  for (int i = 0; i < 20; ++i) {
    x = RunNew(*s.device, ReadBlock(0, chunkPair), chunkPair);
    if (x.StatusByte() != 0) break;
    total += x.data.size();
  }
  EXPECT_EQ(total, uint64_t{2} * 128 * bpl);
  ASSERT_EQ(x.StatusByte(), 2);
  const auto sense = SensePage(*s.device);
  EXPECT_EQ(sense[5] & 0x0F, 3);
  EXPECT_EQ(sense[5] & 0x20, 0x20);
  EXPECT_EQ(sense[7], 0x80);
  EXPECT_EQ(sense[8], 0x04);
  EXPECT_EQ(ReadBE32(&sense[9]), 0u);                 // nothing valid in the last transfer
  EXPECT_EQ(ReadBE32(&sense[19]), spec.width * 100);  // pixels
  EXPECT_EQ(ReadBE32(&sense[23]), 128u);              // lines of each side

  ASSERT_EQ(s.Release(0).StatusByte(), 0);
  // The feeder is empty now: status bit 0 clear, and no sense left pending.
  auto media = NewBlock(0xE8);
  media[10] = 5;
  Exchange m = RunNew(*s.device, media, 5);
  EXPECT_EQ(m.StatusByte(), 0);
  EXPECT_EQ(m.data[4] & 1, 0);
  EXPECT_EQ(SensePage(*s.device)[5], 0);
  ASSERT_EQ(s.Reserve(0).StatusByte(), 2);
  const auto noPaper = SensePage(*s.device);
  EXPECT_EQ(noPaper[5], 2);
  EXPECT_EQ(noPaper[8], 0x03);
  ASSERT_EQ(s.Release(2).StatusByte(), 0);

  const std::string job = s.Control("job");
  EXPECT_NE(job.find("SetWindow grey 8"), std::string::npos) << job;
  EXPECT_NE(job.find("ReserveUnit page refused"), std::string::npos) << job;
}

// A sheet loaded as waiting at the feeder position shows in the media
// status (0x20 beside the paper bit) until it is fed.
TEST(Px480nScanEngine, SheetAtTheFeederPosition) {
  Scanner s;
  s.Control("clear-feeder");
  EXPECT_NE(s.Control("load-sheet", {"test", "at-feeder"}).find("loaded"), std::string::npos);
  EXPECT_NE(s.Control("load-sheet", {"test"}).find("loaded"), std::string::npos);
  EXPECT_NE(s.Control("sheets").find("at feeder"), std::string::npos);
  auto media = NewBlock(0xE8);
  media[10] = 5;
  EXPECT_EQ(RunNew(*s.device, media, 5).data.at(4), 0x21);
  WindowSpec spec;
  ASSERT_EQ(s.SetWindow(MakeWindow(spec)).StatusByte(), 0);
  ASSERT_EQ(s.Reserve(0).StatusByte(), 0);
  ASSERT_EQ(s.Release(0).StatusByte(), 0);
  EXPECT_EQ(RunNew(*s.device, media, 5).data.at(4), 0x01);
}

TEST(Px480nScanEngine, ControlVerbsCheckTheirArguments) {
  Scanner s;
  struct Row {
    const char* verb;
    std::vector<std::string> args;
    const char* answerHas;
  };
  const Row rows[] = {
      {"stack-sheets", {"3"}, "3 test sheet"},
      {"stack-sheets", {"many"}, "stack-sheets N"},
      {"duplex-mode", {"5"}, "mode 5"},
      {"duplex-mode", {"8"}, "0..7"},
      {"load-sheet", {"/nonexistent.png"}, "cannot open"},
      {"load-sheet", {"test", "jam=x"}, "bad option"},
      {"scan-timing", {"fast"}, "off|realistic"},
      {"prerender", {"maybe"}, "on|off"},
  };
  for (const Row& row : rows) EXPECT_NE(s.Control(row.verb, row.args).find(row.answerHas), std::string::npos) << row.verb;
  EXPECT_EQ(s.scan->GetDuplexTransferMode().mode, 5);
  EXPECT_NE(s.Control("sheets").find("3 sheet"), std::string::npos);
  std::string out;
  EXPECT_FALSE(s.scan->Control("no-such-verb", {}, &out));
}

}  // namespace
}  // namespace px::emu::scan
