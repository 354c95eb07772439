// The pipeline object, its stage table, output buffers and the dump.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CImageProcess.h"
#include "DebugLog.h"
#include "IPTestSupport.h"
#include "LogTestSupport.h"

using namespace iptest;

namespace {

TEST(ImageProcess, StageTableRowsAreUniqueAndSized) {
  const uint32_t expected[][2] = {{4, 4},    {5, 40},   {6, 40},   {12, 4},   {13, 8},  {14, 72},
                                  {15, 4},   {16, 1064}, {17, 32}, {18, 4},   {19, 28}, {20, 28},
                                  {21, 28},  {22, 20},  {23, 16},  {26, 4},   {28, 776}, {29, 1064},
                                  {30, 264}, {31, 28},  {32, 32},  {33, 8},   {34, 16}, {35, 12},
                                  {0xFFFE, 4}};
  size_t rows = 0;
  for (const IPStageRow* row = g_IPStageTable; row->id != IP_END_OF_TABLE; ++row) ++rows;
  EXPECT_EQ(rows, std::size(expected));
  for (const auto& e : expected) {
    const IPStageRow* row = FindStageRow(e[0]);
    ASSERT_NE(row, nullptr) << e[0];
    EXPECT_EQ(row->paramSize, e[1]) << e[0];
    EXPECT_NE(row->process, nullptr) << e[0];
  }
  for (uint32_t id : {1u, 2u, 3u, 7u, 8u, 9u, 10u, 11u, 24u, 25u, 27u}) {
    EXPECT_EQ(FindStageRow(id), nullptr) << id;
    EXPECT_NE(StageName(id), nullptr) << id;
  }
}

TEST(ImageProcess, ProcessorFlagsHaveTheX86_64Baseline) {
  const uint32_t flags = ReadProcessorFlags();
  EXPECT_TRUE(flags & IP_CPU_SSE);
  EXPECT_TRUE(flags & IP_CPU_SSE2);
  CImageProcess pipe;
  ASSERT_TRUE(pipe.Create(0, nullptr));
  EXPECT_EQ(pipe.GetCpuFlags(), flags);
}

TEST(ImageProcess, WithoutStagesThePacketComesBackUnchanged) {
  CImageProcess pipe;
  ASSERT_TRUE(pipe.Create(0, nullptr));
  ASSERT_TRUE(pipe.ResetAll());
  const Bytes in = RandomBytes(100, 1);
  const uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_TRUE(pipe.Process(in.data(), in.size(), &out, &len));
  EXPECT_EQ(out, in.data());
  EXPECT_EQ(len, in.size());
}

// A small list of the model's kind: crop, scale, width, copy.
struct ModelList {
  IPCutParam cut{1, 0, {}, 10, 1, 1, 2};
  IPScaleParam scale{8, 0, 4, 0, {1, 2}, 0, 1, 1, 0};
  IPWidthParam width{12, 16, 0x55, {}};
  IPPixelParam copy{4};
  IPStageItem items[4] = {{IP_CUT_IMAGE, &cut}, {IP_NEAREST_SCALE, &scale}, {IP_MODIFY_WIDTH, &width},
                          {IP_NO_PROCESSING, &copy}};
};

TEST(ImageProcess, AnEmptyPacketRunsEveryStageAndGivesNothing) {
  ModelList list;
  CImageProcess pipe;
  ASSERT_TRUE(pipe.Create(4, list.items));
  ASSERT_TRUE(pipe.ResetAll());
  const uint8_t byte = 0;
  const uint8_t* out = nullptr;
  size_t len = 99;
  ASSERT_TRUE(pipe.Process(&byte, 0, &out, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_NE(out, nullptr);  // the last stage's buffer
  for (uint32_t i = 0; i < 4; ++i) {
    size_t stageLen = 99;
    const uint8_t* data = nullptr;
    ASSERT_TRUE(pipe.GetStageOutput(i, &stageLen, &data)) << i;
    EXPECT_EQ(stageLen, 0u) << i;
    EXPECT_NE(data, nullptr) << i;
  }
}

TEST(ImageProcess, StageOutputsChainAndThePastTheEndIndexHasNone) {
  ModelList list;
  CImageProcess pipe;
  ASSERT_TRUE(pipe.Create(4, list.items));
  ASSERT_TRUE(pipe.ResetAll());
  const Bytes page = RandomBytes(30 * 6, 2);  // 6 lines of 10 colour pixels
  const uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_TRUE(pipe.Process(page.data(), page.size(), &out, &len));
  size_t cutLen = 0, scaleLen = 0, widthLen = 0;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(pipe.GetStageOutput(0, &cutLen, &data));
  EXPECT_EQ(cutLen, 4u * 24);  // 2 top lines cut, 8 of 10 pixels kept
  ASSERT_TRUE(pipe.GetStageOutput(1, &scaleLen, &data));
  EXPECT_EQ(scaleLen, 2u * 12);  // half the lines, half the pixels
  ASSERT_TRUE(pipe.GetStageOutput(2, &widthLen, &data));
  EXPECT_EQ(widthLen, 2u * 16);
  EXPECT_EQ(len, widthLen);
  EXPECT_EQ(out[12], 0x55);
  EXPECT_EQ(out[16 + 15], 0x55);

  size_t past = 7;
  const uint8_t* none = page.data();
  EXPECT_FALSE(pipe.GetStageOutput(4, &past, &none));
  EXPECT_EQ(past, 0u);
  EXPECT_EQ(none, nullptr);
}

TEST(ImageProcess, FrontAndRearFromOneListKeepSeparateState) {
  IPCutParam cut{0, 0, {}, 4, 0, 0, 3};  // three top lines dropped per page
  IPStageItem item{IP_CUT_IMAGE, &cut};
  CImageProcess front, rear;
  ASSERT_TRUE(front.Create(1, &item));
  ASSERT_TRUE(rear.Create(1, &item));
  cut.dwCutTop = 0;  // the pipelines have their own copies
  ASSERT_TRUE(front.ResetAll());
  ASSERT_TRUE(rear.ResetAll());
  const Bytes two = RandomBytes(8, 3);
  const uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_TRUE(front.Process(two.data(), two.size(), &out, &len));
  EXPECT_EQ(len, 0u);
  ASSERT_TRUE(front.Process(two.data(), two.size(), &out, &len));
  EXPECT_EQ(len, 4u);  // page lines 2 and 3: one dropped
  ASSERT_TRUE(rear.Process(two.data(), two.size(), &out, &len));
  EXPECT_EQ(len, 0u);  // the rear page has not seen the front's lines
  ASSERT_TRUE(front.ResetAll());
  ASSERT_TRUE(front.Process(two.data(), two.size(), &out, &len));
  EXPECT_EQ(len, 0u);  // a new page drops its top lines again
}

TEST(ImageProcess, AStageErrorStaysForThePipelinesLife) {
  // 1 source byte to 4 GB per line: no packet may grow that far.
  IPWidthParam width{1, 0xFFFFFFFFu, 0, {}};
  IPPixelParam copy{1};
  IPStageItem items[] = {{IP_NO_PROCESSING, &copy}, {IP_MODIFY_WIDTH, &width}};
  CImageProcess pipe;
  ASSERT_TRUE(pipe.Create(2, items));
  ASSERT_TRUE(pipe.ResetAll());
  const Bytes lines(2, 7);
  const uint8_t* out = lines.data();
  size_t len = 5;
  EXPECT_FALSE(pipe.Process(lines.data(), lines.size(), &out, &len));
  EXPECT_EQ(pipe.GetError(), HX_ERR_MEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  size_t stageLen = 0;
  const uint8_t* data = nullptr;
  EXPECT_TRUE(pipe.GetStageOutput(0, &stageLen, &data));
  EXPECT_FALSE(pipe.GetStageOutput(1, &stageLen, &data));

  // An empty packet would fit, but the pipeline stays failed.
  EXPECT_FALSE(pipe.Process(lines.data(), 0, &out, &len));
  EXPECT_EQ(pipe.GetError(), HX_ERR_MEMORY);
  EXPECT_FALSE(pipe.ResetAll());
}

TEST(ImageProcess, ListsThatCannotBeBuilt) {
  const IPDuplexParam duplex{100, 1, {}};
  const IPPixelParam pixel{100};
  struct Row {
    const char* name;
    IPStageItem items[2];
    uint32_t count;
  } rows[] = {
      {"MR706 face down", {{IP_MR706_DUPLEX_TO_FACE_DOWN, &duplex}}, 1},
      {"MR706 face up", {{IP_NO_PROCESSING, &pixel}, {IP_MR706_DUPLEX_TO_FACE_UP, &duplex}}, 2},
      {"Q5 shift", {{IP_Q5_SHIFT_BUG, &duplex}}, 1},
      {"named without a stage", {{IP_GRAY16_TO_GRAY8, &pixel}}, 1},
      {"unknown id", {{99, &pixel}}, 1},
      {"end marker", {{IP_END_OF_TABLE, &pixel}}, 1},
      {"missing record", {{IP_NO_PROCESSING, nullptr}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CImageProcess pipe;
    EXPECT_FALSE(pipe.Create(row.count, row.items));
    EXPECT_EQ(pipe.GetError(), HX_ERR_PARAMETER);
    const uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_FALSE(pipe.Process(nullptr, 0, &out, &len));
  }
}

TEST(ImageProcess, AFailedInitStopsCreateAndLaterStagesNeverStart) {
  IPPixelParam good{8};
  IPCutParam bad{0, 0, {}, 10, 6, 6, 0};  // 12 pixels cut from 10
  IPStageItem items[] = {{IP_GRAY8_TO_ERROR_DIFFUSION, &good}, {IP_CUT_IMAGE, &bad}, {IP_NO_PROCESSING, &good}};
  CImageProcess pipe;
  EXPECT_FALSE(pipe.Create(3, items));
  EXPECT_EQ(pipe.GetError(), HX_ERR_PARAMETER);
  size_t len = 1;
  const uint8_t* data = nullptr;
  EXPECT_FALSE(pipe.GetStageOutput(2, &len, &data));
}

TEST(ImageProcess, OutputBuffersAreAlignedSparedAndReused) {
  IPStageContext ctx;
  ASSERT_TRUE(EnsureOutput(&ctx, 1000));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.out) % 16, 0u);
  EXPECT_EQ(ctx.outCapacity, 1032u);
  std::memset(ctx.out, 1, 1032);  // the spare bytes are the stage's
  uint8_t* first = ctx.out;
  ASSERT_TRUE(EnsureOutput(&ctx, 1000));
  EXPECT_EQ(ctx.out, first);
  ASSERT_TRUE(EnsureOutput(&ctx, 10));
  EXPECT_EQ(ctx.out, first);
  EXPECT_EQ(ctx.outCapacity, 1032u);
  ASSERT_TRUE(EnsureOutput(&ctx, 1001));
  EXPECT_EQ(ctx.outCapacity, 1033u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.out) % 16, 0u);

  EXPECT_FALSE(EnsureOutput(&ctx, size_t{1} << 40));
  EXPECT_EQ(ctx.error, HX_ERR_MEMORY);
  EXPECT_EQ(ctx.outCapacity, 0u);
  EXPECT_EQ(ctx.out, nullptr);
}

// Every id the dump knows, with records whose values show where each line
// comes from.
TEST(ImageProcess, DumpOfEveryStageId) {
  const IPPixelParam pixel{2480};
  const IPColorToGrayParam gray{2480, 0, 0.212671, 0.71516, 0.072169, 2, {}};
  const IPThresholdParam threshold{1728, 128, {}};
  IPHalftoneParam halftone{};
  halftone.Pixel = 1728;
  halftone.bTableIndex = 4;
  IPYccToRgbParam ycc{};
  ycc.Pixel = 1240;
  ycc.fYCCRPart = 0.299;
  ycc.fYCCGPart = 0.587;
  ycc.fYCCBPart = 0.114;
  ycc.blApplyGamma = 1;
  const IPRgbToYccParam toYcc{1240, 0, 0.299, 0.587, 0.114};
  const IPScaleParam scale{2480, 3508, 1654, 2339, {2, 3}, 0, 1, 0, 0};
  const IPCutParam cut{1, 1, {}, 2552, 36, 36, 12};
  const IPLineDiffParam lineDiff{2480, {0, 4, 8}};
  const IPDuplexParam duplex{2480, 1, {}};
  IPYccToGrayParam yccGray{};
  yccGray.Pixel = 1240;
  const IPGammaParam gamma{};
  const IPCisPackParam cis{600, 3, 20, 5100, 1, {}, {}};
  const IPRgbCisPackParam rgbCis{1296, 3, 8, 5000, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, {3, 2, 1, 0}, 0};
  const IPMirrorParam mirror{2480, 3};
  const IPPaddingParam padding{7440, 6, 9, 255, {}};
  const IPWidthParam width{7440, 7448, 0, {}};
  const IPStageItem items[] = {
      {1, &pixel},   {2, &gray},   {3, &gray},      {4, &pixel},   {5, &gray},       {6, &gray},
      {7, &pixel},   {8, &pixel},  {9, &pixel},     {10, &pixel},  {11, &pixel},     {12, &pixel},
      {13, &threshold}, {14, &halftone}, {15, &pixel}, {16, &ycc}, {17, &toYcc},     {18, &pixel},
      {19, &scale},  {20, &scale}, {21, &scale},    {22, &cut},    {23, &lineDiff},  {24, &duplex},
      {25, &duplex}, {26, &pixel}, {27, &duplex},   {28, &gamma},  {29, &ycc},       {30, &yccGray},
      {31, &cis},    {32, &rgbCis}, {33, &mirror},  {34, &padding}, {35, &width},    {0xFFFE, &pixel},
      {99, &pixel},
  };
  const std::string expected =
      "ImageProcess Stage 0 : Color 48 to Color 24\n"
      " -> Pixel : 2480\n"
      "ImageProcess Stage 1 : Color 48 to Gray 16\n"
      " -> Pixel : 2480\n -> CofficientR : 0.213\n -> CofficientG : 0.715\n -> CofficientB : 0.072\n"
      " -> ColorFilter : 2\n"
      "ImageProcess Stage 2 : Color 48 to Gray 8\n"
      " -> Pixel : 2480\n -> CofficientR : 0.213\n -> CofficientG : 0.715\n -> CofficientB : 0.072\n"
      " -> ColorFilter : 2\n"
      "ImageProcess Stage 3 : Color 24 to Color 48\n -> Pixel : 2480\n"
      "ImageProcess Stage 4 : Color 24 to Gray 16\n"
      " -> Pixel : 2480\n -> CofficientR : 0.213\n -> CofficientG : 0.715\n -> CofficientB : 0.072\n"
      " -> ColorFilter : 2\n"
      "ImageProcess Stage 5 : Color 24 to Gray 8\n"
      " -> Pixel : 2480\n -> CofficientR : 0.213\n -> CofficientG : 0.715\n -> CofficientB : 0.072\n"
      " -> ColorFilter : 2\n"
      "ImageProcess Stage 6 : Gray 16 to Color 48\n -> Pixel : 2480\n"
      "ImageProcess Stage 7 : Gray 16 to Color 24\n -> Pixel : 2480\n"
      "ImageProcess Stage 8 : Gray 16 to Gray 8\n -> Pixel : 2480\n"
      "ImageProcess Stage 9 : Gray 8 to Color 48\n -> Pixel : 2480\n"
      "ImageProcess Stage 10 : Gray 8 to Color 24\n -> Pixel : 2480\n"
      "ImageProcess Stage 11 : Gray 8 to Gray 16\n -> Pixel : 2480\n"
      "ImageProcess Stage 12 : Gray 8 to Lineart\n -> Pixel : 1728\n -> bThreshold : 128\n"
      "ImageProcess Stage 13 : Gray 8 to Halftone\n -> Pixel : 1728\n -> blCustomHalftoneTable : 0\n"
      " -> bTableIndex : 4\n"
      "ImageProcess Stage 14 : Gray 8 to Error Diffusion\n -> Pixel : 2480\n"
      "ImageProcess Stage 15 : Q5 YCC to Color 24\n -> Pixel : 1240\n -> fYCCRPart : 0.299\n"
      " -> fYCCGPart : 0.587\n -> fYCCBPart : 0.114\n -> blApplyGamma : 1\n"
      "ImageProcess Stage 16 : Color 24 to Q5 YCC\n -> Pixel : 1240\n -> fYCCRPart : 0.299\n"
      " -> fYCCGPart : 0.587\n -> fYCCBPart : 0.114\n"
      "ImageProcess Stage 17 : KP350 Color Pack\n -> Pixel : 2480\n"
      "ImageProcess Stage 18 : Bilinear Scale\n -> dwSrcWidth : 2480\n -> dwSrcLength : 3508\n"
      " -> dwDestWidth : 1654\n -> dwDestLength : 2339\n -> dwYRateFraction : 2/3\n -> blColor : 1\n"
      " -> blYByRate : 0\n"
      "ImageProcess Stage 19 : Nearest Scale\n -> dwSrcWidth : 2480\n -> dwSrcLength : 3508\n"
      " -> dwDestWidth : 1654\n -> dwDestLength : 2339\n -> dwYRateFraction : 2/3\n -> blColor : 1\n"
      " -> blYByRate : 0\n"
      "ImageProcess Stage 20 : High Quality Scale up\n -> dwSrcWidth : 2480\n -> dwSrcLength : 3508\n"
      " -> dwDestWidth : 1654\n -> dwDestLength : 2339\n -> dwYRateFraction : 2/3\n -> blColor : 1\n"
      " -> blYByRate : 0\n"
      "ImageProcess Stage 21 : Cut Image\n -> Pixel : 2552\n -> blColor : 1\n -> blDelayCutTop : 1\n"
      " -> dwCutLeft : 36\n -> dwCutRight : 36\n -> dwCutTop : 12\n"
      "ImageProcess Stage 22 : Line Difference\n -> Pixel : 2480\n -> dwSkipLines[0] : 0\n"
      " -> dwSkipLines[1] : 4\n -> dwSkipLines[2] : 8\n"
      "ImageProcess Stage 23 : MR706 Duplex to Face Down\n -> Pixel : 2480\n -> blColor : 1\n"
      "ImageProcess Stage 24 : MR706 Duplex to Face Up\n -> Pixel : 2480\n -> blColor : 1\n"
      "ImageProcess Stage 25 : Background Color Unpack\n -> Pixel : 2480\n"
      "ImageProcess Stage 26 : Q5 Shift bug\n -> Pixel : 2480\n -> blColor : 1\n"
      "ImageProcess Stage 27 : Software gamma\n"
      "ImageProcess Stage 28 : Orlet YCC422 to C24\n -> Pixel : 1240\n -> fYCCRPart : 0.299\n"
      " -> fYCCGPart : 0.587\n -> fYCCBPart : 0.114\n -> blApplyGamma : 1\n"
      "ImageProcess Stage 29 : Orlet YCC422 to TrueGray\n -> Pixel : 1240\n -> blApplyGamma : 0\n"
      "ImageProcess Stage 30 : Orlet Cis Pack\n -> dwLeft : 20\n -> dwPixels : 5100\n -> dwPixelSize : 3\n"
      " -> dwResolution : 600\n -> blReverse : 1\n"
      "ImageProcess Stage 31 : LD8200 RGB Cis Pack\n -> dwPixelsPerSection : 1296\n -> dwBytesPerPixel : 3\n"
      " -> dwLeft : 8\n -> dwPixels : 5000\n -> blReverse : 0\n -> blNotReorderSection : 1\n"
      " -> blNotCutUnUsedPixels : 0\n -> bSectionOrder[0] : 3\n -> bSectionOrder[1] : 2\n"
      " -> bSectionOrder[2] : 1\n -> bSectionOrder[3] : 0\n -> bCutSection0Left : 1\n"
      " -> bCutSection0Right : 2\n -> bCutSection1Left : 3\n -> bCutSection1Right : 4\n"
      " -> bCutSection2Left : 5\n -> bCutSection2Right : 6\n -> bCutSection3Left : 7\n"
      " -> bCutSection3Right : 8\n"
      "ImageProcess Stage 32 : Horizontal Mirror\n -> dwPixelPerLine : 2480\n -> dwBytePerPixel : 3\n"
      "ImageProcess Stage 33 : Left Right Padding\n -> dwSourceBytesPerLine : 7440\n"
      " -> dwLeftPaddingBytes : 6\n -> dwRightPaddingBytes : 9\n -> bPaddingValue : 255\n"
      "ImageProcess Stage 34 : Modify Width\n -> dwSrcBytesPerLine : 7440\n -> dwDstBytesPerLine : 7448\n"
      " -> bPaddingValue : 0\n"
      "ImageProcess Stage 35 : No Processing\n -> Pixel : 2480\n"
      "ImageProcess Stage 36 : ?\n";
  std::string text;
  for (const std::string& line : FormatImageProcessStages(std::size(items), items)) text += line + "\n";
  EXPECT_EQ(text, expected);
}

// Records of small, zero and odd values, and packets of any length, for
// every stage: each either refuses its record at Create or runs every
// packet; none reads or writes outside its data (the sanitizer build checks
// that).
TEST(ImageProcess, EveryStageSurvivesOddRecordsAndPackets) {
  std::mt19937 gen(2024);
  const uint32_t values[] = {0, 1, 2, 3, 4, 7, 8, 13, 16, 31, 33, 300, 600};
  const double coefficients[] = {0.299, 0.587, 0.114, 0.0, 1.0, -0.5, 0.212671};
  for (const IPStageRow* row = g_IPStageTable; row->id != IP_END_OF_TABLE; ++row) {
    SCOPED_TRACE(row->name);
    int built = 0;
    for (int round = 0; round < 80; ++round) {
      std::vector<uint8_t> record(row->paramSize);
      for (size_t i = 0; i + 4 <= record.size(); i += 4) {
        const uint32_t v = gen() % 3 == 0 ? gen() % 64 : values[gen() % std::size(values)];
        std::memcpy(record.data() + i, &v, 4);
      }
      // The weights of the colour and YCC records are doubles at offset 8.
      if (row->paramSize == 40 || row->paramSize == 32 || row->paramSize == 1064) {
        if (row->id != IP_LD8200_RGB_CIS_PACK) {
          for (size_t i = 8; i < 32; i += 8) {
            const double k = coefficients[gen() % std::size(coefficients)];
            std::memcpy(record.data() + i, &k, 8);
          }
        }
      }
      const IPStageItem item{row->id, record.data()};
      for (uint32_t flags : {FastFlags(), PlainFlags(), uint32_t{IP_CPU_SSE}}) {
        CImageProcess pipe;
        if (!pipe.CreateWithFlags(1, &item, flags)) {
          EXPECT_TRUE(pipe.GetError() == HX_ERR_PARAMETER || pipe.GetError() == HX_ERR_MEMORY) << pipe.GetError();
          continue;
        }
        ++built;
        ASSERT_TRUE(pipe.ResetAll());
        for (int packet = 0; packet < 4; ++packet) {
          const Bytes in = RandomBytes(gen() % 3000, gen());
          const uint8_t* out = nullptr;
          size_t len = 0;
          ASSERT_TRUE(pipe.Process(in.data(), in.size(), &out, &len)) << pipe.GetError();
          if (len) {
            volatile uint8_t sink = out[0] ^ out[len - 1];
            (void)sink;
          }
        }
      }
    }
    EXPECT_GT(built, 0);
  }
}

// After ResetAll a stateful stage gives a page the bytes a fresh pipeline
// gives it, whatever the page before left behind.
TEST(ImageProcess, ResetAllStartsEveryStageOnANewPage) {
  IPHalftoneParam halftone{};
  halftone.Pixel = 24;
  const IPPixelParam diffusion{24};
  const IPScaleParam bilinear{24, 30, 17, 23, {0, 0}, 0, 0, 0, 0};
  const IPScaleParam nearest{24, 30, 17, 23, {0, 0}, 0, 0, 0, 0};
  const IPCutParam cut{0, 1, {}, 24, 2, 3, 4};
  const IPLineDiffParam lineDiff{8, {0, 1, 3}};
  const IPStageItem items[] = {{IP_GRAY8_TO_HALFTONE, &halftone}, {IP_GRAY8_TO_ERROR_DIFFUSION, &diffusion},
                               {IP_BILINEAR_SCALE, &bilinear},    {IP_NEAREST_SCALE, &nearest},
                               {IP_CUT_IMAGE, &cut},              {IP_LINE_DIFFERENCE, &lineDiff}};
  const Bytes first = RandomBytes(24 * 13, 31);   // a page cut short
  const Bytes second = RandomBytes(24 * 30, 32);  // a whole page
  for (const IPStageItem& item : items) {
    SCOPED_TRACE(StageName(item.id));
    auto run = [](CImageProcess& pipe, const Bytes& page) {
      const uint8_t* out = nullptr;
      size_t len = 0;
      EXPECT_TRUE(pipe.ResetAll());
      EXPECT_TRUE(pipe.Process(page.data(), page.size(), &out, &len));
      return Bytes(out, out + len);
    };
    CImageProcess reused, fresh;
    ASSERT_TRUE(reused.Create(1, &item));
    ASSERT_TRUE(fresh.Create(1, &item));
    run(reused, first);
    EXPECT_EQ(run(reused, second), run(fresh, second));
  }
}

TEST(ImageProcess, TheDumpGoesToTheDebugLog) {
  classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0});
  LogSetup();
  const IPCutParam cut{1, 0, {}, 2552, 36, 36, 0};
  const IPPixelParam copy{2480};
  const IPStageItem items[] = {{IP_CUT_IMAGE, &cut}, {IP_NO_PROCESSING, &copy}};
  DumpImageProcessStages(1, 2, items);
  DumpImageProcessStages(2, 2, items);  // above the log's level
  const std::string file = LogFilePath();
  LogTakeDown();
  classic_test::DeleteDebugKey();
  const auto lines = classic_test::ReadLines(file);
  EXPECT_TRUE(classic_test::HasLineEnding(lines, "ImageProcess Stage 0 : Cut Image"));
  EXPECT_TRUE(classic_test::HasLineEnding(lines, " -> dwCutLeft : 36"));
  EXPECT_TRUE(classic_test::HasLineEnding(lines, "ImageProcess Stage 1 : No Processing"));
  size_t stageLines = 0;
  for (const auto& line : lines) stageLines += line.find("ImageProcess Stage") != std::string::npos;
  EXPECT_EQ(stageLines, 2u);
}

}  // namespace
