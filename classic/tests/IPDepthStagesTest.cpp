// Depth, gray and bi-level conversion stages.
#include <gtest/gtest.h>

#include "IPTestSupport.h"

using namespace iptest;

namespace {

// The three weights add up to exactly 1.0, yet the cases below expect white (255, 255, 255) to
// come out as 254, not 255.
const IPColorToGrayParam kModelGray{0, 0, 0.212671, 0.71516, 0.072169, 0, {}};

// Copies the model weights and changes only ColorFilter. The cases expect filters 1, 2 and 3 to
// take the first, second and third sample, and filter 4 to be refused at Create with
// HX_ERR_PARAMETER.
IPColorToGrayParam Filter(uint8_t filter) {
  IPColorToGrayParam p = kModelGray;
  p.ColorFilter = filter;
  return p;
}

// Zero-initialising leaves blCustomHalftoneTable at 0, so the built-in pattern chosen by `index`
// is used.
IPHalftoneParam Halftone(uint32_t pixel, uint8_t index) {
  IPHalftoneParam p{};
  p.Pixel = pixel;
  p.bTableIndex = index;
  return p;
}

// Each row runs its stage while the table is built; the loop then checks each one. Worked
// threshold case: 128, 129, 0, 255 repeated map to bits 1, 0, 1, 0, which gives 0xAA. A set bit
// means dark, and a value equal to the threshold counts as dark. With threshold 255, even 255
// stays dark, so every bit is set.
TEST(DepthStages, Cases) {
  struct Row {
    const char* name;
    StageResult result;
    Bytes expected;
  } rows[] = {
      {"colour 24 to 48 doubles every byte", RunStage(4, IPPixelParam{1}, {1, 2, 3}), {1, 1, 2, 2, 3, 3}},
      {"gray 8 to 16 gives value x 257", RunStage(12, IPPixelParam{2}, {0, 0xA5}), {0, 0, 0xA5, 0xA5}},
      {"white becomes 254 with the model weights", RunStage(6, kModelGray, {255, 255, 255}), {254}},
      {"white to gray 16", RunStage(5, kModelGray, {255, 255, 255, 0, 0, 0}), {254, 254, 0, 0}},
      {"filter 2 takes the second sample", RunStage(5, Filter(2), {10, 20, 30}), {20, 20}},
      {"filter 1 and 3", RunStage(6, Filter(1), {10, 20, 30, 40, 50, 60}), {10, 40}},
      {"filter 3", RunStage(6, Filter(3), {10, 20, 30}), {30}},
      {"a partial pixel is not read", RunStage(6, kModelGray, {0, 0, 0, 255}), {0}},
      {"threshold 128: 128 is dark, 129 white",
       RunStage(13, IPThresholdParam{8, 128, {}}, {128, 129, 0, 255, 128, 129, 0, 255}),
       {0xAA}},
      {"threshold 255 keeps every bit", RunStage(13, IPThresholdParam{8, 255, {}}, Bytes(16, 255)), {0xFF, 0xFF}},
      {"a 10-byte packet gives one byte", RunStage(13, IPThresholdParam{10, 128, {}}, Bytes(10, 200)), {0x00}},
      {"halftone pattern 0, row 0, at 128", RunStage(14, Halftone(8, 0), Bytes(8, 128)), {0x70}},
      {"halftone tile pattern 4, rows 0 and 4",
       [] {
         return RunStage(14, Halftone(8, 4), Bytes(40, 128));
       }(),
       {0x44, 0x44, 0x44, 0xFF, 0x44}},
      {"error diffusion on white clears every bit", RunStage(15, IPPixelParam{16}, Bytes(16 * 4, 255)),
       Bytes(8, 0x00)},
      {"error diffusion on black keeps every bit", RunStage(15, IPPixelParam{16}, Bytes(16 * 4, 0)),
       Bytes(8, 0xFF)},
      {"halftone: a partial line stays 1", RunStage(14, Halftone(16, 0), Bytes(24, 255)), {0x00, 0x00, 0xFF}},
      {"error diffusion: a partial line stays 1", RunStage(15, IPPixelParam{16}, Bytes(24, 255)),
       {0x00, 0x00, 0xFF}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.error, 0);
    EXPECT_EQ(row.result.out, row.expected);
  }
}

// A 10-pixel line gives len 1, yet the last two pixels are still written to out[1]. Pixel 8 (255)
// is the top bit 0, pixel 9 (0) is a dark 1, and the unused low bits are set, giving 0x7F.
TEST(DepthStages, LineartSparesTheBitsOfAPartialByte) {
  IPThresholdParam p{10, 128, {}};
  IPStageItem item{IP_GRAY8_TO_LINEART, &p};
  CImageProcess pipe;
  ASSERT_TRUE(pipe.Create(1, &item));
  const Bytes in = {0, 0, 0, 0, 0, 0, 0, 0, 255, 0};
  const uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_TRUE(pipe.Process(in.data(), in.size(), &out, &len));
  ASSERT_EQ(len, 1u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x7F);  // in the spare bytes after the output
}

// Indices 12, 16 and 200 all match pattern 0, while 8 to 11 reproduce 3 to 6. Pattern 1 is checked
// to differ, so the comparisons are not trivially equal.
TEST(DepthStages, HalftoneIndexOutOfRangeIsPatternZeroAndPatternsRepeat) {
  const Bytes page = RandomBytes(32 * 16, 11);
  const Bytes pattern0 = RunStage(14, Halftone(32, 0), page).out;
  EXPECT_EQ(RunStage(14, Halftone(32, 16), page).out, pattern0);
  EXPECT_EQ(RunStage(14, Halftone(32, 200), page).out, pattern0);
  EXPECT_EQ(RunStage(14, Halftone(32, 12), page).out, pattern0);
  const uint8_t repeats[][2] = {{8, 3}, {9, 4}, {10, 5}, {11, 6}};
  for (const auto& r : repeats) {
    EXPECT_EQ(RunStage(14, Halftone(32, r[0]), page).out, RunStage(14, Halftone(32, r[1]), page).out)
        << int{r[0]};
  }
  EXPECT_NE(RunStage(14, Halftone(32, 1), page).out, pattern0);

  // With a custom table of 64 entries of 99, two 32-pixel lines of 99 come out all dark. Only
  // pixel 3 (100) is white, so the first byte is 1110 1111 (0xEF): a value equal to the table
  // entry is dark.
  IPHalftoneParam custom = Halftone(32, 0);
  custom.blCustomHalftoneTable = 1;
  std::memset(custom.bCustomTable, 99, 64);
  Bytes mid(64, 99);
  mid[3] = 100;
  EXPECT_EQ(RunStage(14, custom, mid).out, (Bytes{0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Fast paths against the plain per-pixel path, at widths that leave tails.
TEST(DepthStages, FastPathsGiveThePlainBytes) {
  // Each page is 11 lines. The widths leave 1 to 7 bytes past any multiple of 8, so both paths
  // must handle a tail.
  for (size_t width : {1u, 7u, 13u, 31u, 33u, 999u}) {
    SCOPED_TRACE(width);
    const Bytes page = RandomBytes(width * 11, static_cast<uint32_t>(width));
    for (uint32_t id : {4u, 12u}) {
      EXPECT_EQ(RunStage(id, IPPixelParam{uint32_t(width)}, page, 0, FastFlags()).out,
                RunStage(id, IPPixelParam{uint32_t(width)}, page, 0, PlainFlags()).out);
    }
    // 0, 127 and 128 sit on the edge between dark and white; 200 is a plain mid case.
    for (uint8_t t : {0, 127, 128, 200}) {
      const IPThresholdParam p{uint32_t(width), t, {}};
      EXPECT_EQ(RunStage(13, p, page, 0, FastFlags()).out, RunStage(13, p, page, 0, PlainFlags()).out);
    }
    for (uint8_t index : {0, 5, 7}) {
      const IPHalftoneParam p = Halftone(uint32_t(width), index);
      EXPECT_EQ(RunStage(14, p, page, 0, FastFlags()).out, RunStage(14, p, page, 0, PlainFlags()).out);
    }
    // Stages 5 and 6 are both compared, with the model weights and with a single-sample filter.
    for (const IPColorToGrayParam& p : {kModelGray, Filter(2)}) {
      EXPECT_EQ(RunStage(5, p, page, 0, FastFlags()).out, RunStage(5, p, page, 0, PlainFlags()).out);
      EXPECT_EQ(RunStage(6, p, page, 0, FastFlags()).out, RunStage(6, p, page, 0, PlainFlags()).out);
    }
  }
}

// A page split into packets of whole lines gives the bits of the page in
// one packet.
TEST(DepthStages, BiLevelStagesCarryThePageAcrossPackets) {
  // A page of 40 by 150 gives 750 bytes. Packets of 7 or 64 lines leave a short last packet, so
  // the bits must still match the single-packet run(0).
  const size_t width = 40, lines = 150;
  const Bytes page = RandomBytes(width * lines, 5);
  for (uint32_t id : {14u, 15u}) {
    SCOPED_TRACE(id);
    auto run = [&](size_t packetLines) {
      return id == 14 ? RunStage(14, Halftone(width, 3), page, packetLines * width)
                      : RunStage(15, IPPixelParam{uint32_t(width)}, page, packetLines * width);
    };
    const Bytes whole = run(0).out;
    ASSERT_EQ(whole.size(), page.size() / 8);
    for (size_t packet : {1u, 7u, 64u}) EXPECT_EQ(run(packet).out, whole) << packet;
  }
}

TEST(DepthStages, ErrorDiffusionSpreadsAMidGray) {
  // Half the bits of a field of 128 are dark, in a pattern, not in a block.
  const size_t width = 64;
  const Bytes out = RunStage(15, IPPixelParam{uint32_t(width)}, Bytes(width * 64, 128)).out;
  size_t dark = 0;
  for (uint8_t b : out) dark += __builtin_popcount(b);
  EXPECT_NEAR(static_cast<double>(dark) / (out.size() * 8), 0.5, 0.05);
  EXPECT_NE(out[0], 0x00);
  EXPECT_NE(out[0], 0xFF);
}

// CreateError returns the error from building the pipeline with the record. Every row must be
// refused with HX_ERR_PARAMETER rather than run.
TEST(DepthStages, RecordsThatCannotRun) {
  struct Row {
    const char* name;
    int error;
  } rows[] = {
      {"halftone Pixel 0", CreateError(14, Halftone(0, 0))},
      {"error diffusion Pixel 0", CreateError(15, IPPixelParam{0})},
      {"colour filter 4", CreateError(6, Filter(4))},
      {"weights that are not numbers", CreateError(5, IPColorToGrayParam{1, 0, 1e300, 0, 0, 0, {}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error, HX_ERR_PARAMETER);
  }
}

}  // namespace
