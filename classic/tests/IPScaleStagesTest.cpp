// The scalers: Bilinear Scale, Nearest Scale, High Quality Scale up.
#include <gtest/gtest.h>

#include <numeric>

#include "IPTestSupport.h"

using namespace iptest;

namespace {

IPScaleParam ByLength(uint32_t srcW, uint32_t srcL, uint32_t dstW, uint32_t dstL, bool color = false) {
  return IPScaleParam{srcW, srcL, dstW, dstL, {0, 0}, 0, uint8_t(color), 0, 0};
}

IPScaleParam ByRate(uint32_t srcW, uint32_t dstW, uint32_t num, uint32_t den, bool color = false) {
  return IPScaleParam{srcW, 0, dstW, 0, {num, den}, 0, uint8_t(color), 1, 0};
}

Bytes Line(const Bytes& page, size_t lineBytes, size_t index) {
  return Bytes(page.begin() + index * lineBytes, page.begin() + (index + 1) * lineBytes);
}

TEST(ScaleStages, BilinearOneToOneKeepsTheLines) {
  for (bool color : {false, true}) {
    const size_t line = color ? 3 * 37 : 37;
    const Bytes page = RandomBytes(line * 50, 3);
    for (size_t packet : {0u, 1u, 7u}) {
      for (uint32_t flags : {FastFlags(), uint32_t{IP_CPU_SSE}}) {  // fixed-point and float weights
        SCOPED_TRACE(testing::Message() << "colour " << color << ", packet " << packet << ", flags " << flags);
        const StageResult r = RunStage(19, ByLength(37, 50, 37, 50, color), page, packet * line, flags);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.out, page);
      }
    }
  }
}

TEST(ScaleStages, BilinearColourUpscalingRepeatsTheLastPixel) {
  const Bytes line = {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 150, 100};  // 4 colour pixels
  Bytes page = line;
  page.insert(page.end(), line.begin(), line.end());
  const StageResult r = RunStage(19, ByLength(4, 2, 10, 2, true), page);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.out.size(), 2u * 30);
  for (size_t y = 0; y < 2; ++y) {
    const uint8_t* out = r.out.data() + y * 30;
    EXPECT_EQ(Bytes(out, out + 3), Bytes(line.begin(), line.begin() + 3));
    // positions 3.2 and 3.6 lie beyond the last source pixel
    for (size_t x : {8u, 9u}) EXPECT_EQ(Bytes(out + 3 * x, out + 3 * x + 3), (Bytes{200, 150, 100})) << x;
    // position 2.8: between the third and the last pixel, per channel
    EXPECT_GT(out[21], 70);
    EXPECT_LT(out[21], 200);
    EXPECT_GT(out[23], 90);
    EXPECT_LT(out[23], 100);
  }
}

TEST(ScaleStages, BilinearCountsLinesFromThePageStart) {
  const Bytes page = RandomBytes(8 * 100, 4);
  const StageResult r = RunStage(19, ByLength(8, 100, 8, 50), page, 30 * 8);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.packetLengths, (std::vector<size_t>{15 * 8, 15 * 8, 15 * 8, 5 * 8}));
}

// However the page is split, the scalers give the page's line count.
TEST(ScaleStages, PageTotalsUnderAnySplit) {
  struct Row {
    const char* name;
    uint32_t id;
    IPScaleParam param;
    size_t srcLines, lineBytes, outLineBytes, expectedLines;
  } rows[] = {
      {"bilinear down", 19, ByLength(30, 200, 20, 130), 200, 30, 20, 130},
      {"bilinear up", 19, ByLength(30, 100, 45, 170, true), 100, 90, 135, 170},
      {"nearest down", 20, ByLength(30, 200, 20, 130), 200, 30, 20, 130},
      {"nearest up", 20, ByLength(30, 100, 45, 170, true), 100, 90, 135, 170},
      {"nearest by rate 2/3", 20, ByRate(30, 30, 2, 3), 200, 30, 30, 133},
      {"bilinear by rate 3/2", 19, ByRate(30, 30, 3, 2), 101, 30, 30, 151},
  };
  for (const Row& row : rows) {
    const Bytes page = RandomBytes(row.srcLines * row.lineBytes, 6);
    for (size_t packet : {0u, 1u, 7u, 64u}) {
      SCOPED_TRACE(testing::Message() << row.name << ", packets of " << packet);
      const StageResult r = RunStage(row.id, row.param, page, packet * row.lineBytes);
      ASSERT_EQ(r.error, 0);
      EXPECT_EQ(r.out.size(), row.expectedLines * row.outLineBytes);
    }
  }
}

TEST(ScaleStages, FloatWeightsFollowTheFixedPointResult) {
  const Bytes page = RandomBytes(3 * 41 * 60, 7);
  const IPScaleParam p = ByLength(41, 60, 29, 43, true);
  const StageResult fixed = RunStage(19, p, page, 3 * 41 * 16, FastFlags());
  const StageResult floats = RunStage(19, p, page, 3 * 41 * 16, IP_CPU_SSE);
  ASSERT_EQ(fixed.out.size(), floats.out.size());
  for (size_t i = 0; i < fixed.out.size(); ++i) {
    ASSERT_NEAR(fixed.out[i], floats.out[i], 2) << i;
  }
}

// The AVX2 gathers and sums against the plain loops, gray and colour, up
// and down, at widths that leave tails.
TEST(ScaleStages, BilinearFastPathGivesThePlainBytes) {
  struct Row {
    uint32_t srcW, srcL, dstW, dstL;
    bool color;
  } rows[] = {{37, 60, 23, 41, false}, {37, 60, 59, 77, true}, {2480, 20, 1654, 13, true}, {9, 9, 17, 5, false},
              {1, 5, 3, 5, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.srcW << "x" << row.srcL << " to " << row.dstW << "x" << row.dstL);
    const IPScaleParam p = ByLength(row.srcW, row.srcL, row.dstW, row.dstL, row.color);
    const size_t line = row.srcW * (row.color ? 3 : 1);
    const Bytes page = RandomBytes(line * row.srcL, row.srcW);
    for (size_t packet : {0u, 7u}) {
      EXPECT_EQ(RunStage(19, p, page, packet * line, FastFlags()).out,
                RunStage(19, p, page, packet * line, PlainFlags()).out);
    }
  }
}

TEST(ScaleStages, BilinearToOneLineTakesTheFirst) {
  const Bytes page = RandomBytes(16 * 10, 8);
  const StageResult r = RunStage(19, ByLength(16, 10, 16, 1), page);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.out, Line(page, 16, 0));
}

TEST(ScaleStages, BilinearReachesBackNoFurtherThanItsHistory) {
  // One output line per four source lines, fed a line at a time and past the
  // page's expected length: the eighth line's taps point seven lines back,
  // beyond the five kept.
  const Bytes page = RandomBytes(8 * 8, 9);
  const StageResult r = RunStage(19, ByLength(8, 4, 8, 1), page, 8);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.out.size(), 2u * 8);
  EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 8), Line(page, 8, 0));
  EXPECT_EQ(Bytes(r.out.begin() + 8, r.out.end()), Line(page, 8, 2));  // the oldest line kept
}

TEST(ScaleStages, NearestSelection) {
  Bytes page(4 * 8);
  std::iota(page.begin(), page.end(), 0);  // 8 lines of 4 gray pixels
  // rate 1/2: lines 0 and 2 of each packet of 4; pixels 0 and 2
  StageResult r = RunStage(20, ByRate(4, 2, 1, 2), page, 16);
  EXPECT_EQ(r.packetLengths, (std::vector<size_t>{4, 4}));
  EXPECT_EQ(r.out, (Bytes{0, 2, 8, 10, 16, 18, 24, 26}));

  // twice the lines: each source line twice
  r = RunStage(20, ByLength(4, 2, 4, 4), Bytes(page.begin(), page.begin() + 8));
  EXPECT_EQ(r.out, (Bytes{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}));

  // colour: whole pixels
  r = RunStage(20, ByLength(4, 1, 2, 1, true), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(r.out, (Bytes{1, 2, 3, 7, 8, 9}));

  // bi-level: every second bit
  IPScaleParam bits = ByLength(16, 1, 8, 1);
  bits.blBilevel = 1;
  r = RunStage(20, bits, Bytes{0xAA, 0xF0});
  EXPECT_EQ(r.out, (Bytes{0xFC}));
}

TEST(ScaleStages, HighQualityScaleUpRepeatsPixelsAndLines) {
  const StageResult r = RunStage(21, ByLength(2, 1, 4, 2), Bytes{5, 9});
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.out, (Bytes{5, 5, 9, 9, 5, 5, 9, 9}));
  const StageResult color = RunStage(21, ByLength(1, 1, 2, 1, true), Bytes{1, 2, 3});
  EXPECT_EQ(color.out, (Bytes{1, 2, 3, 1, 2, 3}));
}

TEST(ScaleStages, RecordsThatCannotRun) {
  IPScaleParam narrowBits = ByLength(7, 10, 8, 10);
  narrowBits.blBilevel = 1;
  struct Row {
    const char* name;
    IPScaleParam param;
  } rows[] = {
      {"destination width 0", ByLength(8, 10, 0, 10)},
      {"source width 0", ByLength(0, 10, 8, 10)},
      {"destination length 0", ByLength(8, 10, 8, 0)},
      {"source length 0", ByLength(8, 0, 8, 10)},
      {"rate 0/2", ByRate(8, 8, 0, 2)},
      {"rate 1/0", ByRate(8, 8, 1, 0)},
  };
  for (const Row& row : rows) {
    for (uint32_t id : {19u, 20u, 21u}) {
      SCOPED_TRACE(testing::Message() << row.name << ", stage " << id);
      if (id == 21 && row.param.blYByRate) continue;  // stage 21 scales by the lengths only
      EXPECT_EQ(CreateError(id, row.param), HX_ERR_PARAMETER);
    }
  }
  EXPECT_EQ(CreateError(20, narrowBits), HX_ERR_PARAMETER);  // 7 bits make no byte
}

}  // namespace
