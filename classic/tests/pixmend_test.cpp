// Pixmend through its binder: loading from the driver's folder, refusing a
// library without all entry points, decoding in bands, encoding chunks that
// the JFIF writer joins, and the capacity status.
#include <gtest/gtest.h>

#include <cstring>

#include "CImageLibBinder.h"
#include "DebugLog.h"
#include "JfifWriter.h"
#include "JpegTestSupport.h"
#include "PX480n.h"
#include "px_test_jpeg.h"

namespace {

using jpegtest::Bytes;

class PixmendTest : public ::testing::Test {
 protected:
  // The no-argument Load must succeed before any test body runs; on failure the message names the
  // module path so the folder that was searched is visible.
  void SetUp() override { ASSERT_TRUE(lib.Load()) << GetModulePath(); }
  CImageLibBinder lib;

  // Encodes `lines` raw lines into `out`; answers the status.
  int32_t Encode(const uint8_t* raw, int width, int lines, int components, int sampling, Bytes& out,
                 uint32_t capacity) {
    PixmendEncodeParams p{};
    // Three components are sent as kind 2 and one component as kind 1; kind 0 is the parameter
    // fault that SmallOutputGivesTheCapacityStatus checks.
    p.ImageKind = components == 3 ? 2 : 1;
    p.InImage = {8 * components, width * components, 300, 300, width, lines, components};
    // The second colour value is derived from sampling: sampling 0 gives 15 and sampling 3 gives
    // 63.
    p.OutImage.Color = {2, 16 * sampling + 15};
    p.OutImage.Gray = {2, 15};
    p.outCapacity = capacity;
    // The buffer is zero-filled to exactly the capacity passed in outCapacity, so the encoder's
    // stated room and the real room match.
    out.assign(capacity, 0);
    uint8_t* dst = out.data();
    uint32_t length = 0;
    int32_t status = 0;
    int32_t r = lib.Encode(raw, &dst, &p, &length, &status);
    // A nonzero return and a nonzero status must always come together.
    EXPECT_EQ(r != 0, status != 0);
    // On success the buffer is trimmed to the bytes written; on failure it is emptied, so callers
    // never see partial output.
    out.resize(r == 0 ? length : 0);
    return status;
  }
};

TEST_F(PixmendTest, LoadsFromItsOwnFolderAndRefusesAnIncompleteLibrary) {
  EXPECT_TRUE(lib.IsLoaded());
  EXPECT_NE(lib.LoadedPath().find("Pixmend.dll"), std::string::npos);
  CImageLibBinder incomplete;
  // The binder must refuse the library in pixmend_incomplete and stay unloaded afterwards, rather
  // than keep a half-bound library.
  EXPECT_FALSE(incomplete.Load(GetModulePath() + "/pixmend_incomplete"));
  EXPECT_FALSE(incomplete.IsLoaded());
  CImageLibBinder none;
  EXPECT_FALSE(none.Load(GetModulePath() + "/no_such_folder"));
  CImageLibBinder third;
  // The binder also finds the library under the file name ispixmend.dll.
  ASSERT_TRUE(third.Load(GetModulePath() + "/pixmend_third_name"));
  EXPECT_NE(third.LoadedPath().find("ispixmend.dll"), std::string::npos);
  // Unloaded, the binder answers without calling anything.
  third.Unload();
  int32_t status = 0;
  // Once unloaded, Decode fails even with all-null arguments, and its status maps to a parameter
  // fault.
  EXPECT_NE(third.Decode(nullptr, nullptr, nullptr, nullptr, &status), 0);
  EXPECT_EQ(PixmendStatusToDriverCode(status), HX_ERR_PARAMETER);
}

TEST_F(PixmendTest, BandsDecodeToTheWholeImage) {
  const int w = 120, h = 100;
  for (int components : {1, 3}) {
    Bytes image = jpegtest::SmoothImage(w, h, components);
    Bytes jpeg = jpegtest::EncodeJpeg(image, w, h, components, components == 3 ? 3 : 0);
    uint32_t length = static_cast<uint32_t>(jpeg.size());
    const uint32_t stride = static_cast<uint32_t>(w * components);
    Bytes whole(stride * h), banded(stride * h);
    PixmendDecodeParams p{};
    p.outCapacity = static_cast<uint32_t>(whole.size());
    uint8_t* out = whole.data();
    int32_t status = 0;
    ASSERT_EQ(lib.Decode(jpeg.data(), &out, &p, &length, &status), 0) << status;
    // A whole-image decode reports the full line count and the component count.
    EXPECT_EQ(p.linesDecoded, static_cast<uint32_t>(h));
    EXPECT_EQ(p.components, static_cast<uint32_t>(components));
    // Bands of 16 lines, the last shorter.
    for (int start = 0; start < h; start += 16) {
      PixmendDecodeParams b{};
      b.startLine = static_cast<uint16_t>(start);
      b.lineCount = static_cast<uint16_t>(std::min(16, h - start));
      b.outStride = stride;
      // Capacity stays at 16 lines even for the short last band. Each destination is offset by
      // start × stride, so the bands tile banded with no gap.
      b.outCapacity = 16 * stride;
      uint8_t* dst = banded.data() + static_cast<size_t>(start) * stride;
      ASSERT_EQ(lib.Decode(jpeg.data(), &dst, &b, &length, &status), 0) << start << ": " << status;
    }
    EXPECT_EQ(banded, whole) << components;
    // A band past the last line, and a buffer too small for the band.
    PixmendDecodeParams bad{};
    // startLine equal to h is one line past the last line, so PIXMEND_BAD_BAND is expected.
    bad.startLine = h;
    bad.lineCount = 1;
    bad.outCapacity = stride;
    out = whole.data();
    EXPECT_NE(lib.Decode(jpeg.data(), &out, &bad, &length, &status), 0);
    EXPECT_EQ(status, PIXMEND_BAD_BAND);
    PixmendDecodeParams small{};
    small.lineCount = 16;
    // The buffer holds 15 lines for a 16-line band, which maps to HX_ERR_MEMORY.
    small.outCapacity = stride * 15;
    EXPECT_NE(lib.Decode(jpeg.data(), &out, &small, &length, &status), 0);
    EXPECT_EQ(PixmendStatusToDriverCode(status), HX_ERR_MEMORY);
  }
  // Damaged data is a data fault.
  Bytes junk(500, 0x55);
  // A start-of-image marker followed by filler bytes lets the data pass the first check and then
  // fail as bad data.
  junk[0] = 0xFF, junk[1] = 0xD8;
  uint32_t length = static_cast<uint32_t>(junk.size());
  Bytes out(1000);
  uint8_t* dst = out.data();
  PixmendDecodeParams p{};
  p.outCapacity = 1000;
  int32_t status = 0;
  EXPECT_NE(lib.Decode(junk.data(), &dst, &p, &length, &status), 0);
  EXPECT_EQ(status, PIXMEND_BAD_DATA);
}

TEST_F(PixmendTest, EncodedChunksJoinIntoOneFileCloseToTheSource) {
  const int w = 200, chunk = 32, chunks = 4;
  for (int sampling : {0, 3}) {
    Bytes image = jpegtest::SmoothImage(w, chunk * chunks, 3, 4);
    JfifWriter jw{};
    jw.restartInterval = -1;
    jw.chunkHeight = chunk;
    for (int i = 0; i < chunks; ++i) {
      Bytes encoded;
      ASSERT_EQ(Encode(image.data() + static_cast<size_t>(i) * chunk * w * 3, w, chunk, 3, sampling, encoded, 1 << 20),
                0);
      // Each chunk is appended with the final flag 0.
      ASSERT_EQ(JfifAppend(&jw, encoded.data(), static_cast<int64_t>(encoded.size()), 0), 1);
    }
    // Height and densities are set before the closing call (null data, flag 1), which finishes the
    // file.
    jw.height = chunk * chunks;
    jw.xDensity = jw.yDensity = 300;
    ASSERT_EQ(JfifAppend(&jw, nullptr, 0, 1), 1);
    auto decoded = px::test::DecodeJpeg(jw.buffer, static_cast<size_t>(jw.length));
    // The writer's buffer is freed only after DecodeJpeg has read it.
    JfifFree(&jw);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.warnings, 0);
    EXPECT_EQ(decoded.height, static_cast<uint32_t>(chunk * chunks));
    // Both sampling settings must stay within a mean difference of 3 of the source.
    EXPECT_LT(jpegtest::MeanAbsDiff(decoded.pixels, image), 3.0) << sampling;
  }
}

TEST_F(PixmendTest, SmallOutputGivesTheCapacityStatus) {
  const int w = 64, h = 32;
  Bytes image = jpegtest::SmoothImage(w, h, 1);
  Bytes out;
  // A 64 × 32 gray image does not fit in 200 bytes, so the encoder reports PIXMEND_OUTPUT_FULL.
  EXPECT_EQ(Encode(image.data(), w, h, 1, 0, out, 200), PIXMEND_OUTPUT_FULL);
  EXPECT_EQ(PixmendStatusToDriverCode(PIXMEND_OUTPUT_FULL), HX_ERR_MEMORY);
  // Bad depth and a bi-level kind are parameter faults.
  PixmendEncodeParams p{};
  p.ImageKind = 0;
  uint8_t* dst = out.data();
  uint32_t length = 0;
  int32_t status = 0;
  EXPECT_NE(lib.Encode(image.data(), &dst, &p, &length, &status), 0);
  EXPECT_EQ(PixmendStatusToDriverCode(status), HX_ERR_PARAMETER);
}

}  // namespace
