// YCC, gamma and sample-layout stages.
#include <gtest/gtest.h>

#include "IPTestSupport.h"
#include "stages/IPStages.h"

using namespace iptest;

namespace {

IPYccToRgbParam YccToRgb(uint32_t pixel) {
  IPYccToRgbParam p{};
  p.Pixel = pixel;
  p.fYCCRPart = 0.299;
  p.fYCCGPart = 0.587;
  p.fYCCBPart = 0.114;
  return p;
}

const IPRgbToYccParam kToYcc{2, 0, 0.299, 0.587, 0.114};

// A pair of Orlet 4:2:2 lines of one pixel: Y0, Y1, Cb, Cr.
Bytes Orlet(uint8_t y0, uint8_t y1, uint8_t cb, uint8_t cr) { return {y0, y1, cb, cr}; }
// A pair of Q5 lines of two pixels: one block.
Bytes Q5(uint8_t y, uint8_t cb, uint8_t cr) { return {y, y, y, y, cr, cb}; }

TEST(YccStages, DeviceCoefficients) {
  ipstage::YccCoefficients k;
  ASSERT_TRUE(ipstage::MakeYccCoefficients(0.299, 0.587, 0.114, &k));
  EXPECT_EQ(k.crR, 2804);
  EXPECT_EQ(k.crG, -1428);
  EXPECT_EQ(k.cbG, -688);
  EXPECT_EQ(k.cbB, 3544);
}

TEST(YccStages, Cases) {
  IPYccToRgbParam gamma = YccToRgb(1);
  gamma.blApplyGamma = 1;
  for (int i = 0; i < 256; ++i) {
    gamma.bRedTable[i] = static_cast<uint8_t>(255 - i);
    gamma.bGreenTable[i] = static_cast<uint8_t>(i / 2);
    gamma.bBlueTable[i] = 7;
  }
  IPYccToGrayParam grayGamma{};
  grayGamma.Pixel = 2;
  grayGamma.blApplyGamma = 1;
  for (int i = 0; i < 256; ++i) grayGamma.bTable[i] = static_cast<uint8_t>(255 - i);
  IPGammaParam swGamma{3, 2, {}};
  for (int i = 0; i < 256; ++i) {
    swGamma.bTable[0][i] = static_cast<uint8_t>(i + 1);
    swGamma.bTable[1][i] = static_cast<uint8_t>(i * 2);
    swGamma.bTable[2][i] = static_cast<uint8_t>(255 - i);
  }
  struct Row {
    const char* name;
    StageResult result;
    Bytes expected;
  } rows[] = {
      {"Orlet: white", RunStage(29, YccToRgb(1), Orlet(255, 255, 128, 128)), {255, 255, 255, 255, 255, 255}},
      {"Q5: white", RunStage(16, YccToRgb(2), Q5(255, 128, 128)), Bytes(12, 255)},
      {"Orlet: quotient 433 is clamped", RunStage(29, YccToRgb(1), Orlet(255, 0, 128, 255)),
       {255, 164, 255, 178, 0, 0}},
      {"Q5: quotient 433 is clamped", RunStage(16, YccToRgb(2), Q5(255, 128, 255)),
       {255, 164, 255, 255, 164, 255, 255, 164, 255, 255, 164, 255}},
      {"Orlet: quotient -179 is clamped", RunStage(29, YccToRgb(1), Orlet(0, 100, 128, 0)),
       {0, 91, 0, 0, 191, 100}},
      {"Orlet: gamma tables", RunStage(29, gamma, Orlet(255, 0, 128, 128)), {0, 127, 7, 255, 0, 7}},
      {"Q5: layout of a block",
       RunStage(16, YccToRgb(2), {10, 20, 30, 40, 128, 128}),
       {10, 10, 10, 30, 30, 30, 20, 20, 20, 40, 40, 40}},
      {"Q5: an odd last line stays unconverted", RunStage(16, YccToRgb(2), Bytes{10, 20, 30, 40, 128, 128, 9, 9, 9}),
       {10, 10, 10, 30, 30, 30, 20, 20, 20, 40, 40, 40, 0, 0, 0, 0, 0, 0}},
      {"Orlet: an odd last line stays unconverted", RunStage(29, YccToRgb(2), Bytes{9, 9, 9, 9, 128, 128, 128, 128, 5, 5, 5, 5}),
       {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0}},
      {"TrueGray: luma planes only", RunStage(30, IPYccToGrayParam{2, 0, {}, {}}, {1, 2, 3, 4, 5, 6, 7, 8}),
       {1, 2, 3, 4}},
      {"TrueGray: through the table", RunStage(30, grayGamma, {1, 2, 3, 4, 5, 6, 7, 8}), {254, 253, 252, 251}},
      {"TrueGray: an odd last line stays unconverted",
       RunStage(30, IPYccToGrayParam{2, 0, {}, {}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9}), {1, 2, 3, 4, 0, 0}},
      {"to Q5: black", RunStage(17, kToYcc, Bytes(12, 0)), {0, 0, 0, 0, 128, 128}},
      {"to Q5: red", RunStage(17, kToYcc, {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}), {76, 76, 76, 76, 0, 85}},
      {"to Q5: an odd line is one line fewer", RunStage(17, kToYcc, Bytes(18, 0)), {0, 0, 0, 0, 128, 128, 0, 0, 0}},
      {"KP350 pack", RunStage(18, IPPixelParam{2}, {1, 2, 3, 4, 5, 6, 7}), {1, 3, 5, 2, 4, 6, 0}},
      {"background unpack", RunStage(26, IPPixelParam{2}, {1, 3, 5, 2, 4, 6}), {1, 2, 3, 4, 5, 6}},
      {"software gamma, three tables", RunStage(28, swGamma, {1, 1, 1, 2, 2, 2, 9}), {2, 2, 254, 3, 4, 253, 0}},
      {"software gamma, one table", RunStage(28, IPGammaParam{1, 4, {}}, {1, 2, 3, 4}), {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.error, 0);
    EXPECT_EQ(row.result.out, row.expected);
  }
}

// The vector paths against the per-pixel definition, at widths that leave
// tails, with and without the output tables.
TEST(YccStages, FastPathsGiveThePlainBytes) {
  for (uint32_t width : {2u, 15u, 16u, 17u, 33u, 47u, 2480u}) {
    for (uint8_t gamma : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", gamma " << int{gamma});
      IPYccToRgbParam p = YccToRgb(width);
      p.blApplyGamma = gamma;
      const Bytes tables = RandomBytes(3 * 256, width + 1);
      std::memcpy(p.bRedTable, tables.data(), 256);
      std::memcpy(p.bGreenTable, tables.data() + 256, 256);
      std::memcpy(p.bBlueTable, tables.data() + 512, 256);
      const Bytes orlet = RandomBytes(4 * width * 5 + 3, width);  // five pairs and a bit
      EXPECT_EQ(RunStage(29, p, orlet, 0, FastFlags()).out, RunStage(29, p, orlet, 0, PlainFlags()).out);
      IPYccToRgbParam even = p;  // Q5 lines have whole blocks of two pixels
      even.Pixel = width + width % 2;
      const Bytes q5 = RandomBytes(even.Pixel / 2 * 6 * 5 + 3, width + 2);
      const StageResult q5Fast = RunStage(16, even, q5, 0, FastFlags());
      ASSERT_EQ(q5Fast.error, 0);
      EXPECT_EQ(q5Fast.out, RunStage(16, even, q5, 0, PlainFlags()).out);
      const Bytes rgb = RandomBytes(width * 3 * 7, width + 3);
      const IPRgbToYccParam toYcc{width, 0, 0.299, 0.587, 0.114};
      EXPECT_EQ(RunStage(17, toYcc, rgb, 0, FastFlags()).out, RunStage(17, toYcc, rgb, 0, PlainFlags()).out);
    }
  }
}

// A raw line whose pixel q carries q in its first two bytes.
Bytes NumberedRawLine(size_t pixels, size_t pixelBytes) {
  Bytes raw(pixels * pixelBytes);
  for (size_t q = 0; q < pixels; ++q) {
    raw[q * pixelBytes] = static_cast<uint8_t>(q);
    raw[q * pixelBytes + 1] = static_cast<uint8_t>(q >> 8);
    for (size_t l = 2; l < pixelBytes; ++l) raw[q * pixelBytes + l] = static_cast<uint8_t>(l);
  }
  return raw;
}

size_t PixelNumber(const Bytes& out, size_t pixel, size_t pixelBytes) {
  return out[pixel * pixelBytes] | (out[pixel * pixelBytes + 1] << 8);
}

TEST(YccStages, OrletCisPackInterleavesThreeSegments) {
  struct Row {
    uint32_t resolution, pixelSize, left, pixels;
    uint8_t reverse;
    size_t rawLine;
    // output pixel -> raw pixel
    std::vector<std::pair<size_t, size_t>> expect;
  } rows[] = {
      {300, 3, 0, 2580, 0, 7740, {{0, 0}, {1, 3}, {859, 2577}, {860, 1}, {1720, 2}, {2579, 2579}}},
      {300, 3, 0, 2580, 1, 7740, {{0, 2579}, {1, 2576}, {2579, 0}}},
      {300, 3, 860, 10, 0, 7740, {{0, 1}, {9, 28}}},
      // 5160 pixels of 30 bytes: offsets far beyond 16 bits
      {600, 30, 5150, 10, 0, 154800, {{0, 5132}, {9, 5159}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.resolution << " dpi, " << row.pixelSize << " bytes, left " << row.left
                                    << ", reverse " << int{row.reverse});
    const IPCisPackParam p{row.resolution, row.pixelSize, row.left, row.pixels, row.reverse, {}, {}};
    Bytes raw = NumberedRawLine(row.rawLine / row.pixelSize, row.pixelSize);
    raw.insert(raw.end(), raw.begin(), raw.end());  // two lines
    raw.push_back(1);                               // and a partial one
    const StageResult r = RunStage(31, p, raw);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.out.size(), 2 * row.pixels * row.pixelSize);
    for (auto [out, in] : row.expect) {
      EXPECT_EQ(PixelNumber(r.out, out, row.pixelSize), in) << out;
      EXPECT_EQ(PixelNumber(r.out, row.pixels + out, row.pixelSize), in) << out;
      if (row.pixelSize > 2) {
        EXPECT_EQ(r.out[out * row.pixelSize + 2], 2);
      }
    }
  }
}

TEST(YccStages, RgbCisPackReordersSectionsAndCutsThem) {
  // Four sections of four pixels, one byte each: pixel m of section s at 4m + s.
  Bytes raw(16);
  for (int m = 0; m < 4; ++m)
    for (int s = 0; s < 4; ++s) raw[4 * m + s] = static_cast<uint8_t>(s * 10 + m);
  IPRgbCisPackParam plain{4, 1, 0, 16, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}, 0};
  EXPECT_EQ(RunStage(32, plain, raw).out, (Bytes{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}));

  IPRgbCisPackParam cut = plain;
  cut.blNotCutUnUsedPixels = 0;
  cut.blNotReorderSection = 0;
  cut.bCutSection0Left = 1;
  cut.bCutSection3Right = 2;
  const uint8_t order[4] = {3, 2, 1, 0};
  std::memcpy(cut.bSectionOrder, order, 4);
  // 13 pixels mapped; the rest of the line is white.
  EXPECT_EQ(RunStage(32, cut, raw).out,
            (Bytes{30, 31, 20, 21, 22, 23, 10, 11, 12, 13, 1, 2, 3, 0xFF, 0xFF, 0xFF}));
  cut.blReverse = 1;
  EXPECT_EQ(RunStage(32, cut, raw).out,
            (Bytes{3, 2, 1, 13, 12, 11, 10, 23, 22, 21, 20, 31, 30, 0xFF, 0xFF, 0xFF}));

  // Two bytes per pixel: the second byte is in the second plane.
  Bytes raw2(32);
  for (int i = 0; i < 32; ++i) raw2[i] = static_cast<uint8_t>(i);
  IPRgbCisPackParam two = plain;
  two.dwBytesPerPixel = 2;
  two.dwLeft = 4;
  two.dwPixels = 2;
  EXPECT_EQ(RunStage(32, two, raw2).out, (Bytes{1, 17, 5, 21}));
}

TEST(YccStages, RecordsThatCannotRun) {
  IPYccToRgbParam badLuma = YccToRgb(4);
  badLuma.fYCCGPart = 0.0;
  IPYccToRgbParam farOut = YccToRgb(4);
  farOut.fYCCRPart = -3.0;  // quotients beyond the lookup tables
  IPRgbCisPackParam rgb{4, 1, 0, 16, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, {0, 1, 2, 3}, 0};
  IPRgbCisPackParam wideCut = rgb;
  wideCut.blNotCutUnUsedPixels = 0;
  wideCut.bCutSection2Left = 3;
  wideCut.bCutSection2Right = 2;
  IPRgbCisPackParam badOrder = rgb;
  badOrder.blNotReorderSection = 0;
  badOrder.bSectionOrder[1] = 4;
  IPRgbCisPackParam pastMap = rgb;
  pastMap.dwLeft = 1;
  IPRgbCisPackParam noBytes = rgb;
  noBytes.dwBytesPerPixel = 0;
  struct Row {
    const char* name;
    int error;
  } rows[] = {
      {"Q5 to RGB Pixel 1", CreateError(16, YccToRgb(1))},
      {"Q5 to RGB Pixel 0", CreateError(16, YccToRgb(0))},
      {"Q5 to RGB Pixel 15", CreateError(16, YccToRgb(15))},
      {"Q5 to RGB Kg 0", CreateError(16, badLuma)},
      {"to Q5 Pixel 1", CreateError(17, IPRgbToYccParam{1, 0, 0.299, 0.587, 0.114})},
      {"to Q5 Kr 1", CreateError(17, IPRgbToYccParam{4, 0, 1.0, 0.0, 0.0})},
      {"KP350 Pixel 0", CreateError(18, IPPixelParam{0})},
      {"unpack Pixel 0", CreateError(26, IPPixelParam{0})},
      {"gamma 0 samples", CreateError(28, IPGammaParam{0, 4, {}})},
      {"gamma 4 samples", CreateError(28, IPGammaParam{4, 4, {}})},
      {"gamma 0 pixels", CreateError(28, IPGammaParam{3, 0, {}})},
      {"Orlet Pixel 0", CreateError(29, YccToRgb(0))},
      {"Orlet quotients off the tables", CreateError(29, farOut)},
      {"TrueGray Pixel 0", CreateError(30, IPYccToGrayParam{})},
      {"CIS pixel size 0", CreateError(31, IPCisPackParam{600, 0, 0, 10, 0, {}, {}})},
      {"CIS past the map", CreateError(31, IPCisPackParam{300, 3, 2000, 581, 0, {}, {}})},
      {"CIS offsets past 32 bits", CreateError(31, IPCisPackParam{600, 0x100000, 0, 1, 0, {}, {}})},
      {"RGB CIS cuts wider than a section", CreateError(32, wideCut)},
      {"RGB CIS section 4", CreateError(32, badOrder)},
      {"RGB CIS past the line", CreateError(32, pastMap)},
      {"RGB CIS 0 bytes per pixel", CreateError(32, noBytes)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error, HX_ERR_PARAMETER);
  }
  EXPECT_EQ(CreateError(31, IPCisPackParam{300, 3, 2000, 580, 0, {}, {}}), 0);
}

}  // namespace
