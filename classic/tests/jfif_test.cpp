// The JFIF writer: quantisation tables, unit counts, raw device data
// finished into files that decode, complete files joined with restart
// markers, and damaged input refused without reading past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "JfifWriter.h"
#include "JpegTestSupport.h"
#include "px_test_jpeg.h"

namespace {

using jpegtest::Bytes;

// Frees the writer's state when it goes out of scope. File copies the first length bytes of the
// writer's buffer.
struct Writer {
  JfifWriter w;
  ~Writer() { JfifFree(&w); }
  Bytes File() const { return Bytes(w.buffer, w.buffer + w.length); }
};

// Looks for the two bytes next to each other, as a marker appears in a file. The i + 1 < size
// bound also makes an empty or one-byte vector return false.
bool Contains(const Bytes& b, uint8_t x, uint8_t y) {
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == x && b[i + 1] == y) return true;
  return false;
}

TEST(JfifQuantTablesTest, ScaleFollowsQualityTypeAndFormat) {
  uint8_t luma[64], chroma[64];
  // Blocks below 40000, quality 8, base 1.0: scale 40.5, every entry 4.
  ASSERT_EQ(JfifQuantTables(8, 1, 0, 100, 100, luma, chroma), 1);
  EXPECT_TRUE(std::all_of(luma, luma + 64, [](uint8_t v) { return v == 4; }));
  // Formats 1 and 2 share base 1.6; format 0 and 3 differ from it.
  uint8_t l1[64], c1[64], l2[64], c2[64], l0[64], c0[64], l3[64], c3[64];
  const int w = 2550, h = 3300;
  // Both the quality and the type are held fixed, so only the format changes between these four
  // calls.
  ASSERT_EQ(JfifQuantTables(3, 3, 1, w, h, l1, c1), 1);
  ASSERT_EQ(JfifQuantTables(3, 3, 2, w, h, l2, c2), 1);
  ASSERT_EQ(JfifQuantTables(3, 3, 0, w, h, l0, c0), 1);
  ASSERT_EQ(JfifQuantTables(3, 3, 3, w, h, l3, c3), 1);
  EXPECT_EQ(0, std::memcmp(l1, l2, 64));
  EXPECT_EQ(0, std::memcmp(c1, c2, 64));
  EXPECT_NE(0, std::memcmp(l1, l0, 64));
  EXPECT_NE(0, std::memcmp(l1, l3, 64));
  // Larger images at the same quality get finer tables, never below 4.
  EXPECT_TRUE(std::all_of(l0, l0 + 64, [](uint8_t v) { return v >= 4; }));
  // Bad arguments.
  EXPECT_EQ(JfifQuantTables(3, 3, 0, w, h, nullptr, c0), -1);
  EXPECT_EQ(JfifQuantTables(3, 2, 0, w, h, l0, c0), -1);
  EXPECT_EQ(JfifQuantTables(3, 3, 4, w, h, l0, c0), -1);
}

TEST(JfifMcuCountTest, Table) {
  struct Case {
    int sampling, bpp, width, height, result, count;
  } cases[] = {
      {3, 24, 100, 32, 1, 14},  {3, 24, 100, 30, -1, 0},  {0, 24, 100, 32, 1, 13 * 4},
      {1, 24, 100, 32, 1, 7 * 4}, {2, 24, 100, 32, 1, 13 * 2}, {3, 8, 100, 32, 1, 13 * 4},
      {0, 1, 100, 32, -3, 0},   {4, 24, 100, 32, -1, 0},   {0, 8, 0, 32, -1, 0},
      {0, 8, 4096, 2048, -8, 512 * 256},
  };
  // count starts at -7, so each row shows whether the count was written. Rows returning -1 or -3
  // expect 0. The 4,096 × 2,048 row returns -8 yet still stores 512 × 256.
  for (const Case& c : cases) {
    int count = -7;
    EXPECT_EQ(JfifMcuCount(c.sampling, c.bpp, c.width, c.height, &count), c.result) << c.sampling << "/" << c.height;
    EXPECT_EQ(count, c.count) << c.sampling << "/" << c.height;
  }
}

TEST(JfifWriterTest, GrayRawDataGetsA386ByteHeaderAndDecodes) {
  const int w = 200, h = 96;
  uint8_t luma[64], chroma[64];
  ASSERT_EQ(JfifQuantTables(3, 1, 0, w, h, luma, chroma), 1);
  Bytes image = jpegtest::SmoothImage(w, h, 1);
  Bytes entropy = jpegtest::EntropyData(jpegtest::EncodeJpeg(image, w, h, 1, 0, luma));
  Writer x;
  // Delivered in three pieces, as the device's image packets bring it.
  size_t a = entropy.size() / 3, b = 2 * entropy.size() / 3;
  ASSERT_EQ(JfifAppend(&x.w, entropy.data(), static_cast<int64_t>(a), 0), 1);
  ASSERT_EQ(JfifAppend(&x.w, entropy.data() + a, static_cast<int64_t>(b - a), 0), 1);
  ASSERT_EQ(JfifAppend(&x.w, entropy.data() + b, static_cast<int64_t>(entropy.size() - b), 0), 1);
  x.w.bitsPerPixel = 8, x.w.width = w, x.w.height = h, x.w.xDensity = 300, x.w.yDensity = 300;
  x.w.lumaTable = luma;
  ASSERT_EQ(JfifAppend(&x.w, nullptr, 0, 1), 1);
  Bytes file = x.File();
  // The file is the header, the entropy data unchanged at offset 386, and a 2-byte end marker.
  ASSERT_EQ(file.size(), 386 + entropy.size() + 2);
  EXPECT_TRUE(std::equal(entropy.begin(), entropy.end(), file.begin() + 386));
  EXPECT_EQ(file[20], 0xFF);
  EXPECT_EQ(file[21], 0xFE);  // the comment follows SOI and APP0
  auto decoded = px::test::DecodeJpeg(file.data(), file.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.warnings, 0);
  EXPECT_EQ(decoded.width, static_cast<uint32_t>(w));
  EXPECT_LT(jpegtest::MeanAbsDiff(decoded.pixels, image), 4.0);
}

TEST(JfifWriterTest, ColourRawDataWithEachSamplingDecodesCloseToItsSource) {
  const int w = 160, h = 64;
  for (int sampling = 0; sampling < 4; ++sampling) {
    uint8_t luma[64], chroma[64];
    ASSERT_EQ(JfifQuantTables(3, 3, sampling == 3 ? 3 : sampling, w, h, luma, chroma), 1);
    Bytes image = jpegtest::SmoothImage(w, h, 3, 5);
    Bytes entropy = jpegtest::EntropyData(jpegtest::EncodeJpeg(image, w, h, 3, sampling, luma, chroma));
    Writer x;
    ASSERT_EQ(JfifAppend(&x.w, entropy.data(), static_cast<int64_t>(entropy.size()), 0), 1);
    // The writer is told the same sampling the data was encoded with, and both tables.
    x.w.bitsPerPixel = 24, x.w.width = w, x.w.height = h, x.w.sampling = sampling;
    x.w.xDensity = x.w.yDensity = 200;
    x.w.lumaTable = luma, x.w.chromaTable = chroma;
    ASSERT_EQ(JfifAppend(&x.w, nullptr, 0, 1), 1);
    Bytes file = x.File();
    auto decoded = px::test::DecodeJpeg(file.data(), file.size());
    ASSERT_TRUE(decoded.ok) << sampling << ": " << decoded.error;
    EXPECT_EQ(decoded.warnings, 0) << sampling;
    EXPECT_LT(jpegtest::MeanAbsDiff(decoded.pixels, image), 6.0) << sampling;
  }
}

TEST(JfifWriterTest, CompleteChunksAreJoinedWithRestartMarkers) {
  const int w = 100, chunk = 16, h = 3 * chunk;
  Bytes image = jpegtest::SmoothImage(w, h, 3, 9);
  const size_t chunkBytes = static_cast<size_t>(w) * chunk * 3;
  Writer x;
  // Each appended chunk here is a complete JPEG file. The sampling and bit depth are read from the
  // chunks themselves, as the checks after the loop show. Only the total height is set before
  // finishing.
  x.w.restartInterval = -1;
  x.w.chunkHeight = chunk;
  for (int i = 0; i < 3; ++i) {
    Bytes part(image.begin() + static_cast<long>(i * chunkBytes), image.begin() + static_cast<long>((i + 1) * chunkBytes));
    Bytes jpeg = jpegtest::EncodeJpeg(part, w, chunk, 3, 3);
    ASSERT_EQ(JfifAppend(&x.w, jpeg.data(), static_cast<int64_t>(jpeg.size()), 0), 1) << i;
  }
  EXPECT_EQ(x.w.chunks, 3);
  EXPECT_EQ(x.w.sampling, 3);
  EXPECT_EQ(x.w.bitsPerPixel, 24);
  x.w.height = h;
  x.w.xDensity = x.w.yDensity = 300;
  ASSERT_EQ(JfifAppend(&x.w, nullptr, 0, 1), 1);
  Bytes file = x.File();
  // Three chunks are joined by two restart markers, RST0 and RST1, with no RST2. The file ends
  // with EOI and contains a DRI segment.
  EXPECT_TRUE(Contains(file, 0xFF, 0xD0));
  EXPECT_TRUE(Contains(file, 0xFF, 0xD1));
  EXPECT_FALSE(Contains(file, 0xFF, 0xD2));
  EXPECT_EQ(file[file.size() - 2], 0xFF);
  EXPECT_EQ(file[file.size() - 1], 0xD9);
  EXPECT_TRUE(Contains(file, 0xFF, 0xDD));
  auto decoded = px::test::DecodeJpeg(file.data(), file.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.warnings, 0);
  EXPECT_EQ(decoded.height, static_cast<uint32_t>(h));
  EXPECT_LT(jpegtest::MeanAbsDiff(decoded.pixels, image), 4.0);
}

TEST(JfifWriterTest, DamagedOrOversizedHeadersAreRefused) {
  const int w = 32, h = 16;
  Bytes good = jpegtest::EncodeJpeg(jpegtest::SmoothImage(w, h, 1), w, h, 1);
  struct Case {
    const char* what;
    Bytes data;
  };
  std::vector<Case> cases;
  {
    Bytes b = good;  // the first segment's length points past the data
    // Bytes 4 and 5 are the length of the segment after SOI.
    b[4] = 0x7F, b[5] = 0xFF;
    cases.push_back({"length past the data", b});
  }
  {
    Bytes b = good;
    b[4] = 0, b[5] = 1;
    cases.push_back({"length below two", b});
  }
  cases.push_back({"cut inside the header", Bytes(good.begin(), good.begin() + 40)});
  {
    // A 1,500-byte comment in front: the header no longer fits.
    Bytes b(good.begin(), good.begin() + 2);
    for (uint8_t byte : {0xFF, 0xFE, 0x05, 0xDE}) b.push_back(byte);
    b.insert(b.end(), 1500 - 2, 'x');
    b.insert(b.end(), good.begin() + 2, good.end());
    cases.push_back({"header beyond the reserve", b});
  }
  {
    Bytes b = good;  // no start-of-scan: the entropy data follows a junk byte
    for (size_t i = 2; i + 1 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xDA) b[i + 1] = 0xDB;
    cases.push_back({"no start of scan", b});
  }
  for (const Case& c : cases) {
    // Exactly the bytes of the case, so a read past them is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size()]);
    std::memcpy(exact.get(), c.data.data(), c.data.size());
    Writer x;
    EXPECT_EQ(JfifAppend(&x.w, exact.get(), static_cast<int64_t>(c.data.size()), 0), -4) << c.what;
    // A refused first chunk leaves no buffer allocated.
    EXPECT_EQ(x.w.buffer, nullptr) << c.what;
  }
  // A later chunk with a damaged header is refused too, the file kept.
  Writer x;
  x.w.restartInterval = -1;
  ASSERT_EQ(JfifAppend(&x.w, good.data(), static_cast<int64_t>(good.size()), 0), 1);
  int64_t length = x.w.length;
  Bytes bad = good;
  bad[4] = 0x7F;
  EXPECT_EQ(JfifAppend(&x.w, bad.data(), static_cast<int64_t>(bad.size()), 0), -4);
  // A damaged later chunk is refused without changing the file built so far.
  EXPECT_EQ(x.w.length, length);
}

TEST(JfifWriterTest, CallerBufferLimitsAndEmptyFinish) {
  Writer empty;
  // Finishing with nothing appended gives -4, and a null writer gives -1.
  EXPECT_EQ(JfifAppend(&empty.w, nullptr, 0, 1), -4);
  EXPECT_EQ(JfifAppend(nullptr, nullptr, 0, 0), -1);
  Writer bad;
  bad.w.restartInterval = 70000;
  // 70,000 does not fit the 16-bit restart interval a JPEG DRI segment holds.
  EXPECT_EQ(JfifAppend(&bad.w, nullptr, 0, 0), -8);

  // The writer uses this buffer as given and never replaces it with one of its own.
  std::vector<uint8_t> own(1024 + 100);
  Writer x;
  x.w.buffer = own.data();
  x.w.capacity = static_cast<int64_t>(own.size());
  Bytes data(50, 0x11);
  ASSERT_EQ(JfifAppend(&x.w, data.data(), 50, 0), 1);
  EXPECT_EQ(JfifAppend(&x.w, data.data(), 50, 0), -4);  // no room for it and its end marker
  // One-bit data: the 20-byte bi-level header, no end marker.
  x.w.bitsPerPixel = 1, x.w.width = 400, x.w.height = 1;
  ASSERT_EQ(JfifAppend(&x.w, nullptr, 0, 1), 1);
  EXPECT_EQ(x.w.buffer, own.data());
  // The 50 bytes end up after the 20-byte header, starting at offset 20.
  ASSERT_EQ(x.w.length, 20 + 50);
  const uint8_t header[20] = {0, 0, 1, 0, 0, 0, 0x01, 0x90, 0, 0, 0, 1, 0, 0, 0, 0x80, 0x10, 0, 0, 0x40};
  EXPECT_EQ(0, std::memcmp(own.data(), header, 20));
  EXPECT_EQ(own[20], 0x11);
}

TEST(JfifWriterTest, ManyChunksGrowTheBufferGeometrically) {
  Writer x;
  Bytes piece(3 * 1024 * 1024, 0x22);
  int grows = 0;
  int64_t capacity = 0;
  // Fifty appends of 3 MiB each. A grow is counted every time the capacity changes.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(JfifAppend(&x.w, piece.data(), static_cast<int64_t>(piece.size()), 0), 1);
    if (x.w.capacity != capacity) ++grows, capacity = x.w.capacity;
  }
  EXPECT_LT(grows, 15);
  // The buffer ends up holding every appended byte plus at least 1,024 more.
  EXPECT_GE(x.w.length, 1024 + 50 * static_cast<int64_t>(piece.size()));
}

}  // namespace
