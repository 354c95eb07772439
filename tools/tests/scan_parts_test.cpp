// The scanning program's parts without a scanner: blocks put together from
// their metadata, sides turned into PNG rows, the settings choices made on
// the driver's own settings document, and the command line.
#include <gtest/gtest.h>
#include <png.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "BlockMetadata.h"
#include "PageAssembler.h"
#include "PageWriter.h"
#include "ScanOptions.h"
#include "SettingsEditor.h"
#include "SideImageWriter.h"
#include "SideStorage.h"
#include "px_test.h"
#include "px_test_png.h"

namespace pxscan {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

BlockMetadata Raw(BlockSide side, uint64_t lineOffset, uint32_t bytesPerLine, uint32_t length = 0) {
  BlockMetadata m;
  m.page = 1;
  m.side = side;
  m.lineOffset = lineOffset;
  m.bytesPerLine = bytesPerLine;
  m.bitsPerPixel = 8;
  m.width = bytesPerLine;
  m.length = length;
  m.pixels = "SingleChannel";
  return m;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(PageAssemblerTest, SimplexBlocksLandAtTheirLineOffsetsInAnyOrder) {
  PageAssembler a;
  std::string error;
  const auto b2 = Bytes({5, 6, 7, 8}), b1 = Bytes({1, 2, 3, 4}), b3 = Bytes({9, 10});
  ASSERT_TRUE(a.AddBlock(Raw(BlockSide::Front, 2, 2), b2.data(), b2.size(), &error)) << error;
  ASSERT_TRUE(a.AddBlock(Raw(BlockSide::Front, 0, 2), b1.data(), b1.size(), &error)) << error;
  ASSERT_TRUE(a.AddBlock(Raw(BlockSide::Front, 4, 2, 5), b3.data(), b3.size(), &error)) << error;
  std::vector<SideImage> sides = a.TakeSides();
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_FALSE(sides[0].back);
  EXPECT_TRUE(sides[0].ended);
  EXPECT_EQ(sides[0].lines, 5u);
  EXPECT_EQ(sides[0].data, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(a.Empty());
}

// The device interleaves chunks of LinesPerSide lines; the blocks cut the
// stream anywhere, also in the middle of a chunk.  The lines of the last
// chunk past the page asked for are not the page's.
TEST(PageAssemblerTest, TwoSidedBlocksAreSplitByLinesPerSide) {
  struct Row {
    uint32_t sideOrder;
    uint32_t pageLines;
    std::vector<uint8_t> front, back;
  };
  // Stream lines (one byte each): 10 11 20 21 12 13 22 23
  const Row rows[] = {{0, 0, Bytes({10, 11, 12, 13}), Bytes({20, 21, 22, 23})},
                      {1, 0, Bytes({20, 21, 22, 23}), Bytes({10, 11, 12, 13})},
                      {0, 3, Bytes({10, 11, 12}), Bytes({20, 21, 22})},
                      {1, 2, Bytes({20, 21}), Bytes({10, 11})},
                      {0, 9, Bytes({10, 11, 12, 13}), Bytes({20, 21, 22, 23})}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "side order " << row.sideOrder << ", page lines " << row.pageLines);
    PageAssembler a;
    a.SetPageLines(row.pageLines);
    std::string error;
    BlockMetadata first = Raw(BlockSide::Both, 0, 1);
    first.linesPerSide = 2;
    first.sideOrder = row.sideOrder;
    BlockMetadata second = first;
    second.lineOffset = 3;
    second.length = 4;
    const auto b1 = Bytes({10, 11, 20}), b2 = Bytes({21, 12, 13, 22, 23});
    ASSERT_TRUE(a.AddBlock(first, b1.data(), b1.size(), &error)) << error;
    ASSERT_TRUE(a.AddBlock(second, b2.data(), b2.size(), &error)) << error;
    std::vector<SideImage> sides = a.TakeSides();
    ASSERT_EQ(sides.size(), 2u);
    EXPECT_EQ(sides[0].data, row.front);
    EXPECT_EQ(sides[1].data, row.back);
    EXPECT_TRUE(sides[1].back);
    EXPECT_EQ(sides[0].lines, row.front.size());
    EXPECT_EQ(sides[1].lines, row.back.size());
  }
  // A one-sided page is held to the page's lines the same way.
  PageAssembler a;
  a.SetPageLines(3);
  std::string error;
  const auto b1 = Bytes({1, 2}), b2 = Bytes({3, 4, 5});
  ASSERT_TRUE(a.AddBlock(Raw(BlockSide::Front, 0, 1), b1.data(), b1.size(), &error)) << error;
  ASSERT_TRUE(a.AddBlock(Raw(BlockSide::Front, 2, 1, 5), b2.data(), b2.size(), &error)) << error;
  std::vector<SideImage> sides = a.TakeSides();
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(sides[0].data, Bytes({1, 2, 3}));
  EXPECT_EQ(sides[0].lines, 3u);
}

// Alternating duplex JPEG: headers first, then the sides' data in turn, each
// addressed in bytes of its own side's stream.
TEST(PageAssemblerTest, JpegBlocksFollowEachSidesByteOffset) {
  PageAssembler a;
  std::string error;
  auto jpeg = [](BlockSide side, uint64_t offset, uint64_t endSize = 0) {
    BlockMetadata m;
    m.page = 2;
    m.side = side;
    m.jpeg = true;
    m.byteOffset = m.lineOffset = offset;
    m.length = endSize != 0 ? 100 : 0;
    m.imageSize = endSize;
    return m;
  };
  const auto fh = Bytes({0xFF, 0xD8}), bh = Bytes({0xFF, 0xD8}), f1 = Bytes({1, 2, 0xFF, 0xD9}),
             b1 = Bytes({3}), b2 = Bytes({4, 0xFF, 0xD9});
  ASSERT_TRUE(a.AddBlock(jpeg(BlockSide::Front, 0), fh.data(), fh.size(), &error));
  ASSERT_TRUE(a.AddBlock(jpeg(BlockSide::Back, 0), bh.data(), bh.size(), &error));
  ASSERT_TRUE(a.AddBlock(jpeg(BlockSide::Front, 2, 6), f1.data(), f1.size(), &error));
  ASSERT_TRUE(a.AddBlock(jpeg(BlockSide::Back, 2), b1.data(), b1.size(), &error));
  ASSERT_TRUE(a.AddBlock(jpeg(BlockSide::Back, 3, 6), b2.data(), b2.size(), &error));
  std::vector<SideImage> sides = a.TakeSides();
  ASSERT_EQ(sides.size(), 2u);
  EXPECT_EQ(sides[0].data, Bytes({0xFF, 0xD8, 1, 2, 0xFF, 0xD9}));
  EXPECT_EQ(sides[1].data, Bytes({0xFF, 0xD8, 3, 4, 0xFF, 0xD9}));
  EXPECT_EQ(SideImageFileName(sides[1]), "page-0002-back.jpg");
}

TEST(PageAssemblerTest, RefusesMetadataThatCannotDescribeTheBlock) {
  const auto line = Bytes({1, 2, 3});
  struct Row {
    const char* what;
    BlockMetadata meta;
  };
  BlockMetadata far = Raw(BlockSide::Front, 1u << 20, 3);
  BlockMetadata noBpl = Raw(BlockSide::Front, 0, 0);
  BlockMetadata noLps = Raw(BlockSide::Both, 0, 3);
  BlockMetadata partLine = Raw(BlockSide::Both, 0, 2);
  partLine.linesPerSide = 16;
  const Row rows[] = {{"beyond the side's limit", far},
                      {"no bytes per line", noBpl},
                      {"two-sided without lines per side", noLps},
                      {"two-sided without whole lines", partLine}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PageAssembler a(1 << 16);
    std::string error;
    EXPECT_FALSE(a.AddBlock(row.meta, line.data(), line.size(), &error));
    EXPECT_FALSE(error.empty());
  }
}

// A side's storage is sized once, with its first block, from what the
// metadata says the side may be (its lines times their bytes; a JPEG
// stream a share of that), and the blocks go straight into it.  Metadata
// whose size is wrong or missing costs a step of storage, never a byte.
TEST(PageAssemblerTest, SidesAreSizedOnceFromTheirMetadataAndKeepEveryByte) {
  constexpr uint32_t kBpl = 1000;
  constexpr uint64_t kLimit = uint64_t(1) << 20;
  // Blocks of 10 lines; line n of the side holds the byte n + 1.
  auto lines = [](uint32_t from, uint32_t count) {
    std::vector<uint8_t> bytes;
    for (uint32_t n = from; n < from + count; ++n) bytes.insert(bytes.end(), kBpl, uint8_t(n + 1));
    return bytes;
  };
  struct Row {
    const char* what;
    uint32_t estimateLength;
    uint64_t estimateImageSize;
    uint32_t delivered;     // lines of the blocks, in blocks of 10
    uint32_t partLine;      // bytes of a line cut off behind them
    uint32_t endLength;     // Length of the last block; 0: the side never ends
    uint32_t lines;         // what the side comes out with
    uint64_t capacity;      // its storage's room; 0: whatever it grew to
  };
  const Row rows[] = {
      {"lines and bytes per line right", 30, 0, 30, 0, 30, 30, 30 * kBpl},
      {"only the image size", 0, 30 * kBpl, 30, 0, 30, 30, 30 * kBpl},
      {"too large", 300, 0, 30, 0, 30, 30, 300 * kBpl},
      {"beyond any side", 4000000, 0, 30, 0, 30, 30, kLimit},
      {"missing", 0, 0, 30, 0, 30, 30, SideStorage::kGrowthStep > kLimit ? kLimit : SideStorage::kGrowthStep},
      {"too small", 12, 0, 30, 0, 30, 30, 0},
      {"a page cut short by its end", 30, 0, 10, 0, 10, 10, 30 * kBpl},
      {"a page cut short without its end", 30, 0, 20, 300, 0, 20, 30 * kBpl},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SideStorage::Clear();
    PageAssembler a(kLimit);
    std::string error;
    for (uint32_t at = 0; at < row.delivered; at += 10) {
      BlockMetadata m = Raw(BlockSide::Front, at, kBpl, at + 10 >= row.delivered ? row.endLength : 0);
      m.estimateLength = row.estimateLength;
      m.estimateImageSize = row.estimateImageSize;
      std::vector<uint8_t> block = lines(at, 10);
      if (at + 10 >= row.delivered) block.insert(block.end(), row.partLine, 0xEE);
      ASSERT_TRUE(a.AddBlock(m, block.data(), block.size(), &error)) << error;
    }
    std::vector<SideImage> sides = a.TakeSides();
    ASSERT_EQ(sides.size(), 1u);
    EXPECT_EQ(sides[0].lines, row.lines);
    EXPECT_EQ(sides[0].data, lines(0, row.lines));
    if (row.capacity != 0) {
      EXPECT_EQ(sides[0].data.capacity(), row.capacity);
    }
  }

  // A JPEG stream, whose size comes with its end: a quarter of the raw side,
  // at least a growth step; the stream ends where its image size says.
  SideStorage::Clear();
  PageAssembler a;
  std::string error;
  BlockMetadata m;
  m.page = 1;
  m.jpeg = true;
  m.estimateImageSize = uint64_t(40) << 20;
  const std::vector<uint8_t> header = Bytes({0xFF, 0xD8}), rest = Bytes({1, 2, 0xFF, 0xD9, 0, 0});
  ASSERT_TRUE(a.AddBlock(m, header.data(), header.size(), &error)) << error;
  m.byteOffset = 2;
  m.length = 100;
  m.imageSize = 6;
  ASSERT_TRUE(a.AddBlock(m, rest.data(), rest.size(), &error)) << error;
  std::vector<SideImage> sides = a.TakeSides();
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(sides[0].data, Bytes({0xFF, 0xD8, 1, 2, 0xFF, 0xD9}));
  EXPECT_EQ(sides[0].data.capacity(), uint64_t(10) << 20);
}

// Storage a finished side hands back serves the next side of its size
// (memory already in use, not fresh memory faulted in page by page); only
// a few large ones are kept.
TEST(SideStorageTest, StorageHandedBackServesTheNextSide) {
  SideStorage::Clear();
  std::vector<uint8_t> first = SideStorage::Take(3 << 20);
  first.assign(1000, 7);
  const uint8_t* where = first.data();
  SideStorage::Give(std::move(first));
  EXPECT_EQ(SideStorage::KeptCount(), 1u);
  EXPECT_EQ(SideStorage::Take(4 << 20).capacity(), size_t(4) << 20);  // too small to serve
  std::vector<uint8_t> again = SideStorage::Take(2 << 20);
  EXPECT_EQ(again.data(), where);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(SideStorage::KeptCount(), 0u);

  SideStorage::Give(std::vector<uint8_t>(1000, 1));  // small: freed
  EXPECT_EQ(SideStorage::KeptCount(), 0u);
  std::vector<std::vector<uint8_t>> many(SideStorage::kMaxKept + 1);
  for (std::vector<uint8_t>& storage : many) storage = SideStorage::Take(1 << 20);
  for (std::vector<uint8_t>& storage : many) SideStorage::Give(std::move(storage));
  EXPECT_EQ(SideStorage::KeptCount(), SideStorage::kMaxKept);
  SideStorage::Clear();
  SideStorage::Give(SideStorage::Take(SideStorage::kMaxKeptBytes / 2 + 1));
  SideStorage::Give(SideStorage::Take(SideStorage::kMaxKeptBytes / 2 + 1));
  EXPECT_EQ(SideStorage::KeptCount(), 1u);
  SideStorage::Clear();
  EXPECT_EQ(SideStorage::KeptBytes(), 0u);
}

SideImage Side(uint32_t bpp, uint32_t width, uint32_t lines, std::vector<uint8_t> data) {
  SideImage s;
  s.bitsPerPixel = bpp;
  s.width = width;
  s.lines = lines;
  s.bytesPerLine = static_cast<uint32_t>(data.size() / lines);
  s.data = std::move(data);
  s.pixels = bpp == 24 ? "RGB" : "SingleChannel";
  s.interleave = "Pixel";
  s.lineOrder = "TopDown";
  s.pixelOrder = "LeftRight";
  s.pixelGender = "BlackIsZero";
  s.bitOrder = "MSBFirst";
  return s;
}

TEST(SideImageWriterTest, RowsComeOutTopDownLeftRightInPngLayout) {
  struct Row {
    const char* what;
    SideImage side;
    std::vector<std::vector<uint8_t>> rows;
  };
  SideImage bgr = Side(24, 2, 1, Bytes({1, 2, 3, 4, 5, 6, 0}));  // one pad byte
  bgr.pixels = "BGR";
  SideImage plane = Side(24, 2, 1, Bytes({1, 2, 3, 4, 5, 6}));
  plane.interleave = "Plane";  // the PX480n still sends RGB triplets
  SideImage line = Side(24, 2, 1, Bytes({1, 2, 3, 4, 5, 6}));
  line.interleave = "Line";
  SideImage flipped = Side(8, 3, 2, Bytes({1, 2, 3, 4, 5, 6}));
  flipped.lineOrder = "BottomUp";
  flipped.pixelOrder = "RightLeft";
  SideImage white = Side(8, 2, 1, Bytes({0, 255}));
  white.pixelGender = "WhiteIsZero";
  SideImage mono = Side(1, 10, 1, Bytes({0b10110000, 0b01000000}));
  mono.pixelOrder = "RightLeft";
  SideImage lsb = Side(1, 10, 1, Bytes({0b00001101, 0b00000010}));
  lsb.bitOrder = "LSBFirst";
  const Row rows[] = {
      {"BGR swapped, padding dropped", bgr, {Bytes({3, 2, 1, 6, 5, 4})}},
      {"Plane is pixel-interleaved", plane, {Bytes({1, 2, 3, 4, 5, 6})}},
      {"Line interleave", line, {Bytes({1, 3, 5, 2, 4, 6})}},
      {"bottom-up, right-left", flipped, {Bytes({6, 5, 4}), Bytes({3, 2, 1})}},
      {"white is zero", white, {Bytes({255, 0})}},
      // bits 1011000001 mirrored over 10 pixels: 1000001101
      {"1-bit mirrored", mono, {Bytes({0b10000011, 0b01000000})}},
      {"1-bit LSB first", lsb, {Bytes({0b10110000, 0b01000000})}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::vector<uint8_t>> got;
    std::string error;
    ASSERT_TRUE(NormalisedRows(row.side, &got, &error)) << error;
    EXPECT_EQ(got, row.rows);
  }
  std::vector<std::vector<uint8_t>> got;
  std::string error;
  EXPECT_FALSE(NormalisedRows(Side(16, 1, 1, Bytes({0, 0})), &got, &error));
  EXPECT_FALSE(NormalisedRows(Side(24, 3, 1, Bytes({0, 0, 0})), &got, &error));  // too narrow
}

TEST(SideImageWriterTest, LineArtPngDecodesToTheSameBits) {
  SideImage side = Side(1, 12, 2, Bytes({0xA5, 0xF0, 0x0F, 0x30}));
  side.page = 7;
  side.xResolution = side.yResolution = 200;
  std::string error;
  ASSERT_TRUE(WriteSideImage(side, px::test::Root(), &error)) << error;

  std::FILE* f = std::fopen((px::test::Root() / "page-0007-front.png").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, info);
  EXPECT_EQ(png_get_image_width(png, info), 12u);
  EXPECT_EQ(png_get_image_height(png, info), 2u);
  EXPECT_EQ(png_get_bit_depth(png, info), 1);
  EXPECT_EQ(png_get_x_pixels_per_meter(png, info), 7874u);
  std::vector<uint8_t> row(png_get_rowbytes(png, info));
  png_read_row(png, row.data(), nullptr);
  EXPECT_EQ(row, Bytes({0xA5, 0xF0}));
  png_read_row(png, row.data(), nullptr);
  EXPECT_EQ(row, Bytes({0x0F, 0x30}));
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
}

// A page gets the mode the user's umask gives any file it saves, as a PNG
// and as the scanner's JPEG.
TEST(SideImageWriterTest, PagesAreWrittenWithTheUsersUmask) {
  struct Row {
    mode_t umask;
    mode_t mode;
  } rows[] = {{022, 0644}, {077, 0600}, {002, 0664}, {027, 0640}};
  SideImage png = Side(8, 2, 1, Bytes({1, 2}));
  SideImage jpeg = png;
  jpeg.jpeg = true;
  jpeg.data = Bytes({0xFF, 0xD8, 0xFF, 0xD9});
  const mode_t before = ::umask(022);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << row.umask);
    ::umask(row.umask);
    for (SideImage* side : {&png, &jpeg}) {
      side->page = row.umask;
      std::string error;
      ASSERT_TRUE(WriteSideImage(*side, px::test::Root(), &error)) << error;
      struct stat st {};
      ASSERT_EQ(::stat((px::test::Root() / SideImageFileName(*side)).c_str(), &st), 0) << SideImageFileName(*side);
      EXPECT_EQ(st.st_mode & 07777, row.mode) << SideImageFileName(*side);
    }
  }
  ::umask(before);
}

using px::test::DecodePng;

std::vector<std::vector<uint8_t>> RowsOf(const SideImage& side) {
  std::vector<std::vector<uint8_t>> rows;
  std::string error;
  EXPECT_TRUE(NormalisedRows(side, &rows, &error)) << error;
  return rows;
}

// The file is a valid PNG of the side: its size, depth, kind and
// resolution, and every pixel of every row.
void ExpectPngOf(const std::filesystem::path& path, const SideImage& side) {
  SCOPED_TRACE(path.filename().string());
  const px::test::PngImage png = DecodePng(path);
  ASSERT_TRUE(png.ok) << "not a PNG libpng reads";
  EXPECT_EQ(png.width, side.width);
  EXPECT_EQ(png.height, side.lines);
  EXPECT_EQ(png.bitDepth, side.bitsPerPixel == 1 ? 1 : 8);
  EXPECT_EQ(png.colour, side.bitsPerPixel == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY);
  const uint32_t perMetre = side.xResolution == 0 ? 0 : uint32_t(side.xResolution / 0.0254 + 0.5);
  EXPECT_EQ(png.xPerMetre, perMetre);
  EXPECT_EQ(png.yPerMetre, perMetre);
  EXPECT_TRUE(png.rows == RowsOf(side)) << "the pixels differ";
}

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  const std::string text = ReadFile(path.c_str());
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Paper-like lines: runs of a few values with noise, so that deflate finds
// matches as on a page and the rows span many chunks.
std::vector<uint8_t> PaperBytes(size_t size, std::mt19937* draw) {
  std::vector<uint8_t> bytes(size);
  uint8_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    if ((*draw)() % 40 == 0) value = uint8_t((*draw)());
    bytes[i] = (*draw)() % 8 == 0 ? uint8_t((*draw)()) : value;
  }
  return bytes;
}

// A page file is a PNG of the side's pixels, and the same bytes whether its
// side came whole or as it was scanned, in blocks of any size cut anywhere
// in a line: at every depth and layout, for images of a few bytes and for
// images of many chunks.  Each run draws its own seed and says it.
TEST(SideImageWriterTest, ASideWrittenAsItComesIsTheFileWrittenInOneGo) {
  const char* seedText = std::getenv("PX_SIDE_WRITER_SEED");
  const uint32_t seed = seedText ? static_cast<uint32_t>(std::stoul(seedText)) : std::random_device{}();
  std::printf("side writer: seed %u (PX_SIDE_WRITER_SEED=%u repeats this run)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 draw(seed);
  struct Row {
    const char* what;
    uint32_t bpp, width, bytesPerLine, lines;
    const char *pixels, *interleave, *lineOrder, *pixelOrder, *gender, *bitOrder;
    uint32_t dpi;
  } rows[] = {
      {"colour page, BGR", 24, 1700, 5100, 60, "BGR", "Pixel", "TopDown", "LeftRight", "BlackIsZero", "MSBFirst", 200},
      {"colour, padded, line interleave", 24, 301, 904, 50, "RGB", "Line", "TopDown", "LeftRight", "BlackIsZero",
       "MSBFirst", 300},
      {"grey mirrored, inverted", 8, 2550, 2552, 40, "SingleChannel", "Pixel", "TopDown", "RightLeft",
       "WhiteIsZero", "MSBFirst", 300},
      {"grey, bottom up", 8, 500, 500, 90, "SingleChannel", "Pixel", "BottomUp", "LeftRight", "BlackIsZero",
       "MSBFirst", 150},
      {"line art LSB first", 1, 2550, 320, 200, "SingleChannel", "Pixel", "TopDown", "LeftRight", "BlackIsZero",
       "LSBFirst", 300},
      {"one line art pixel", 1, 1, 1, 1, "SingleChannel", "Pixel", "TopDown", "LeftRight", "BlackIsZero",
       "MSBFirst", 0},
      {"small grey", 8, 100, 100, 40, "SingleChannel", "Pixel", "TopDown", "LeftRight",
       "BlackIsZero", "MSBFirst", 200},
      {"grey, 16 KB", 8, 100, 100, 162, "SingleChannel", "Pixel", "TopDown", "LeftRight", "BlackIsZero",
       "MSBFirst", 200},
      {"grey, a row more", 8, 100, 100, 163, "SingleChannel", "Pixel", "TopDown", "LeftRight", "BlackIsZero",
       "MSBFirst", 200},
      {"small colour", 24, 17, 51, 5, "RGB", "Pixel", "TopDown", "LeftRight", "BlackIsZero", "MSBFirst", 75},
      {"a column of grey", 8, 1, 1, 400, "SingleChannel", "Pixel", "TopDown", "LeftRight", "BlackIsZero",
       "MSBFirst", 200},
      {"two pixels of colour", 24, 2, 6, 3, "BGR", "Pixel", "TopDown", "RightLeft", "BlackIsZero", "MSBFirst", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SideImage side = Side(row.bpp, row.width, row.lines, PaperBytes(size_t(row.bytesPerLine) * row.lines, &draw));
    side.page = 1;
    side.pixels = row.pixels;
    side.interleave = row.interleave;
    side.lineOrder = row.lineOrder;
    side.pixelOrder = row.pixelOrder;
    side.pixelGender = row.gender;
    side.bitOrder = row.bitOrder;
    side.xResolution = side.yResolution = row.dpi;
    const std::filesystem::path file = px::test::Root() / "page-0001-front.png";

    std::string error;
    std::filesystem::remove(file);  // no page is replaced
    ASSERT_TRUE(WriteSideImage(side, px::test::Root(), &error)) << error;
    ExpectPngOf(file, side);
    const std::vector<uint8_t> whole = FileBytes(file);

    if (!SideFileWriter::WritesAsItComes(side)) continue;
    std::filesystem::remove(file);
    SideFileWriter writer;
    ASSERT_TRUE(writer.Open(side, px::test::Root(), &error)) << error;
    for (size_t at = 0; at < side.data.size();) {
      const size_t piece = std::min<size_t>(side.data.size() - at, 1 + draw() % (3 * row.bytesPerLine));
      ASSERT_TRUE(writer.Add(side.data.data() + at, piece, &error)) << error;
      at += piece;
    }
    EXPECT_EQ(writer.Lines(), row.lines);
    ASSERT_TRUE(writer.Commit(&error)) << error;
    EXPECT_EQ(FileBytes(file), whole) << "written as it came";
  }
}

// Until it is whole a page has no name in its folder, and a side that
// ends in a failure leaves nothing: neither a page under its name nor a
// private file.  A partial last line is not part of the image.
TEST(SideImageWriterTest, APageHasANameOnlyWhenWhole) {
  const std::filesystem::path folder = px::test::Root() / "pages";
  std::filesystem::create_directory(folder);
  std::mt19937 draw(7);
  SideImage side = Side(24, 40, 30, PaperBytes(120 * 30, &draw));
  side.page = 2;
  std::string error;
  {
    SideFileWriter writer;
    ASSERT_TRUE(writer.Open(side, folder, &error)) << error;
    ASSERT_TRUE(writer.Add(side.data.data(), side.data.size() - 50, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }  // the scan failed: the writer goes without a commit
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  SideFileWriter writer;
  ASSERT_TRUE(writer.Open(side, folder, &error)) << error;
  ASSERT_TRUE(writer.Add(side.data.data(), side.data.size() - 50, &error)) << error;
  EXPECT_EQ(writer.Lines(), 29u);
  ASSERT_TRUE(writer.Commit(&error)) << error;
  side.lines = 29;
  ExpectPngOf(folder / "page-0002-front.png", side);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  // A side that ended before its first whole line holds no image.
  SideFileWriter empty;
  ASSERT_TRUE(empty.Open(side, folder, &error)) << error;
  ASSERT_TRUE(empty.Add(side.data.data(), 100, &error)) << error;
  EXPECT_FALSE(empty.Commit(&error));
  EXPECT_NE(error.find("holds no image"), std::string::npos) << error;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// Where the file system takes no unnamed file (here /proc, through which
// an unnamed file is linked in, is not there), a page in the making has no
// name in the folder either, not even a private one a writer killed in the
// middle would leave behind: its bytes wait in memory until it is whole.
TEST(SideImageWriterTest, WithoutUnnamedFilesAPageStillHasNoNameUntilWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace takes the superuser";
  const std::filesystem::path folder = px::test::Root() / "named";
  std::filesystem::create_directory(folder);
  std::mt19937 draw(5);
  SideImage side = Side(24, 200, 60, PaperBytes(600 * 60, &draw));
  side.page = 3;
  const size_t half = side.data.size() / 2;
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      _exit(10);
    }
    SideFileWriter writer;
    std::string error;
    if (!writer.Open(side, folder, &error) || !writer.Add(side.data.data(), half, &error)) _exit(11);
    if (!std::filesystem::is_empty(folder)) _exit(12);
    if (!writer.Add(side.data.data() + half, side.data.size() - half, &error) || !writer.Commit(&error)) _exit(13);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no private /proc; 11: not opened; 12: a name in the folder before the "
                                       "page is whole; 13: not committed";
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"page-0003-front.png"});
  ExpectPngOf(folder / "page-0003-front.png", side);
}

// The page writer takes a side's bytes as the assembler places them and
// compresses them as they come; whatever way they came (in order, a block
// early, a block again with other bytes, bottom up), the page's file is
// the side the assembler ends with, written whole; a page never submitted
// leaves nothing.
TEST(PageWriterTest, ASideHandedOverAsItComesEndsAsTheWholeSide) {
  struct Block {
    uint64_t line;
    uint32_t lines;
    uint8_t fill;  // 0: the side's own bytes
  };
  struct Row {
    const char* what;
    const char* lineOrder;
    std::vector<Block> blocks;
    bool submitted;
  } rows[] = {
      {"in order", "TopDown", {{0, 7, 0}, {7, 13, 0}, {20, 20, 0}}, true},
      {"a block again, other bytes", "TopDown", {{0, 10, 0}, {10, 10, 0x55}, {10, 10, 0}, {20, 20, 0}}, true},
      {"a block again, other bytes, last", "TopDown", {{0, 10, 0}, {10, 30, 0}, {10, 10, 0x33}}, true},
      {"a block early", "TopDown", {{0, 10, 0}, {20, 20, 0}, {10, 10, 0}}, true},
      {"bottom up", "BottomUp", {{0, 20, 0}, {20, 20, 0}}, true},
      {"never submitted", "TopDown", {{0, 20, 0}}, false},
  };
  std::mt19937 draw(11);
  const std::vector<uint8_t> own = PaperBytes(40 * 300, &draw);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::filesystem::path folder = px::test::Root() / row.what;
    std::filesystem::create_directory(folder);
    PageAssembler assembler;
    std::vector<SideImage> sides;
    std::string error;
    {
      PageWriter writer(folder, nullptr);
      assembler.OnArrival([&](const PageAssembler::Arrival& a) {
        writer.Arrived(a.side, 1, a.offset, a.data, a.size, a.inOrder);
      });
      for (size_t i = 0; i < row.blocks.size(); ++i) {
        const Block& b = row.blocks[i];
        BlockMetadata meta = Raw(BlockSide::Front, b.line, 300, i + 1 == row.blocks.size() ? 40 : 0);
        meta.lineOrder = row.lineOrder;
        std::vector<uint8_t> bytes(own.begin() + b.line * 300, own.begin() + (b.line + b.lines) * 300);
        if (b.fill != 0) std::fill(bytes.begin(), bytes.end(), b.fill);
        ASSERT_TRUE(assembler.AddBlock(meta, bytes.data(), bytes.size(), &error)) << error;
      }
      if (row.submitted) {
        sides = assembler.TakeSides();
        ASSERT_EQ(sides.size(), 1u);
        ASSERT_TRUE(writer.Submit({sides[0]}));
        ASSERT_TRUE(writer.Finish(&error)) << error;
      }
    }
    if (!row.submitted) {
      EXPECT_TRUE(std::filesystem::is_empty(folder));
      continue;
    }
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"page-0001-front.png"});
    ExpectPngOf(folder / "page-0001-front.png", sides[0]);
  }
}

// A one-line grey side whose two pixels say which scan, page and side it
// is.
SideImage MarkedSide(uint8_t scan, uint32_t page, bool back) {
  SideImage side = Side(8, 2, 1, Bytes({scan, int(page * 2 + (back ? 1 : 0))}));
  side.page = page;
  side.back = back;
  return side;
}

// A scan into a folder that holds pages already keeps them all and numbers
// its own pages on after the highest there, whatever side or kind those
// are; names that are not pages' do not count.
TEST(PageWriterTest, PagesAlreadyInTheFolderAreKeptAndTheScanGoesOnAfterThem) {
  struct Row {
    const char* what;
    std::vector<std::string> there;
    uint32_t pages;
    bool duplex;
    std::vector<std::string> written;  // for the scan's pages 1, 2, ...
  } rows[] = {
      {"an empty folder", {}, 2, false, {"page-0001-front.png", "page-0002-front.png"}},
      {"an earlier scan's pages", {"page-0001-front.png", "page-0002-front.png"}, 1, false, {"page-0003-front.png"}},
      {"a back, a JPEG, a gap and other names",
       {"page-0004-back.jpg", "page-0002-front.png", "notes.txt", "page-7.png", "page-0009-side.png"},
       1,
       true,
       {"page-0005-front.png", "page-0005-back.png"}},
      {"an earlier duplex scan", {"page-0001-front.png", "page-0001-back.png"}, 1, true,
       {"page-0002-front.png", "page-0002-back.png"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::filesystem::path folder = px::test::Root() / row.what;
    std::filesystem::create_directory(folder);
    for (const std::string& name : row.there) std::ofstream(folder / name) << "kept " << name;
    std::vector<SideImage> sides;
    {
      PageWriter writer(folder, nullptr);
      for (uint32_t page = 1; page <= row.pages; ++page) {
        std::vector<SideImage> pageSides{MarkedSide(1, page, false)};
        if (row.duplex) pageSides.push_back(MarkedSide(1, page, true));
        sides.insert(sides.end(), pageSides.begin(), pageSides.end());
        ASSERT_TRUE(writer.Submit(pageSides));
      }
      std::string error;
      ASSERT_TRUE(writer.Finish(&error)) << error;
    }
    for (const std::string& name : row.there) EXPECT_EQ(ReadFile((folder / name).c_str()), "kept " + name);
    ASSERT_EQ(sides.size(), row.written.size());
    for (size_t i = 0; i < sides.size(); ++i) {
      ExpectPngOf(folder / row.written[i], sides[i]);
    }
    EXPECT_EQ(FilesIn(folder).size(), row.there.size() + row.written.size());
  }
}

// A page whose back another scan's page took the number of, after its
// front had it, moves on to a number free for both its sides; the other
// scan's file stays.
TEST(PageWriterTest, APageWhoseNumberAnotherScanTookMovesOnWithItsSides) {
  const std::filesystem::path folder = px::test::Root() / "moved";
  std::filesystem::create_directory(folder);
  PageNames names(folder);
  const SideImage front = MarkedSide(1, 1, false), back = MarkedSide(1, 1, true);
  std::string error;
  SideFileWriter frontFile;
  ASSERT_TRUE(frontFile.Open(front, folder, &error)) << error;
  ASSERT_TRUE(frontFile.Add(front.data.data(), front.data.size(), &error)) << error;
  ASSERT_TRUE(frontFile.Commit(&names, &error)) << error;
  EXPECT_EQ(names.NameOf(front), folder / "page-0001-front.png");
  std::ofstream(folder / "page-0001-back.png") << "theirs";
  std::ofstream(folder / "page-0002-back.jpg") << "theirs too";
  SideFileWriter backFile;
  ASSERT_TRUE(backFile.Open(back, folder, &error)) << error;
  ASSERT_TRUE(backFile.Add(back.data.data(), back.data.size(), &error)) << error;
  ASSERT_TRUE(backFile.Commit(&names, &error)) << error;
  EXPECT_EQ(names.NameOf(front), folder / "page-0003-front.png");
  EXPECT_EQ(names.NameOf(back), folder / "page-0003-back.png");
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"page-0001-back.png", "page-0002-back.jpg",
                                                       "page-0003-back.png", "page-0003-front.png"}));
  EXPECT_EQ(ReadFile((folder / "page-0001-back.png").c_str()), "theirs");
  ExpectPngOf(folder / "page-0003-front.png", front);
  ExpectPngOf(folder / "page-0003-back.png", back);

  // A side written under its own number replaces nothing either.
  SideImage again = MarkedSide(2, 1, true);
  EXPECT_FALSE(WriteSideImage(again, folder, &error));
  EXPECT_NE(error.find("page-0001-back.png is already there"), std::string::npos) << error;
  EXPECT_EQ(ReadFile((folder / "page-0001-back.png").c_str()), "theirs");
}

// Two scans writing into one folder at once: every page of each is there,
// both of its sides under one number of its own, in the scan's order.
TEST(PageWriterTest, TwoScansIntoOneFolderLoseNoPage) {
  const std::filesystem::path folder = px::test::Root() / "shared";
  std::filesystem::create_directory(folder);
  constexpr uint32_t kPages = 15;
  std::map<std::vector<std::vector<uint8_t>>, std::pair<uint8_t, uint32_t>> whose;  // pixels -> (scan, page)
  for (uint8_t scan : {1, 2})
    for (uint32_t page = 1; page <= kPages; ++page)
      for (bool back : {false, true}) whose[RowsOf(MarkedSide(scan, page, back))] = {scan, page};
  std::vector<std::thread> scans;
  std::string errors[2];
  for (uint8_t scan : {1, 2}) {
    scans.emplace_back([&, scan] {
      PageWriter writer(folder, nullptr, 1);
      for (uint32_t page = 1; page <= kPages; ++page) {
        writer.Submit({MarkedSide(scan, page, false), MarkedSide(scan, page, true)});
      }
      writer.Finish(&errors[scan - 1]);
    });
  }
  for (std::thread& t : scans) t.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  const std::vector<std::string> files = FilesIn(folder);
  ASSERT_EQ(files.size(), 4 * kPages);
  uint32_t last[3] = {0, 0, 0};
  for (size_t i = 0; i < files.size(); i += 2) {
    SCOPED_TRACE(files[i]);
    // Sorted: page-NNNN-back.png before page-NNNN-front.png.
    ASSERT_EQ(files[i].substr(0, 10), files[i + 1].substr(0, 10));
    const auto back = whose.find(DecodePng(folder / files[i]).rows);
    const auto front = whose.find(DecodePng(folder / files[i + 1]).rows);
    ASSERT_NE(back, whose.end());
    ASSERT_NE(front, whose.end());
    EXPECT_EQ(front->second, back->second) << "both sides of one page";
    const auto [scan, page] = front->second;
    EXPECT_EQ(page, last[scan] + 1) << "scan " << int(scan) << " in its order";
    last[scan] = page;
  }
  EXPECT_EQ(last[1], kPages);
  EXPECT_EQ(last[2], kPages);
}

TEST(BlockMetadataTest, ReadsTheDriversTemplateAndRefusesBrokenDocuments) {
  BlockMetadata meta;
  std::string error;
  ASSERT_TRUE(ParseBlockMetadata(ReadFile(PX_METADATA_XML), &meta, &error)) << error;
  EXPECT_EQ(meta.page, 1u);
  EXPECT_EQ(meta.side, BlockSide::Front);
  EXPECT_FALSE(meta.jpeg);
  EXPECT_EQ(meta.bytesPerLine, 5100u);
  EXPECT_EQ(meta.bitsPerPixel, 24u);
  EXPECT_EQ(meta.width, 1700u);
  EXPECT_EQ(meta.linesPerSide, 16u);
  EXPECT_EQ(meta.pixels, "BGR");
  EXPECT_EQ(meta.xResolution, 200u);
  EXPECT_EQ(meta.estimateLength, 2200u);
  EXPECT_EQ(meta.estimateImageSize, 11220000u);

  // A JPEG block carries no line counts; Both and JPG are understood.
  const std::string jpeg =
      "<Result><Address><Page>3</Page><Side>Both</Side><LineOffset>40</LineOffset>"
      "<ByteOffset>40</ByteOffset><NumberOfBytes>9</NumberOfBytes></Address><Format>"
      "<Pixels>RGB</Pixels><Compression>JPG</Compression><BitsPerPixel>24</BitsPerPixel></Format>"
      "<ImageDimensions><Width>10</Width><Length>0</Length></ImageDimensions></Result>";
  ASSERT_TRUE(ParseBlockMetadata(jpeg, &meta, &error)) << error;
  EXPECT_TRUE(meta.jpeg);
  EXPECT_EQ(meta.side, BlockSide::Both);
  EXPECT_EQ(meta.byteOffset, 40u);

  const std::string broken[] = {
      "<Result><Address>",  // not XML
      "<ErrorCode>0</ErrorCode>",
      std::string(jpeg).replace(jpeg.find("Both"), 4, "Left"),
      std::string(jpeg).replace(jpeg.find(">40<"), 4, ">4x<"),
      std::string(jpeg).replace(jpeg.find("JPG"), 3, "RLE"),
      std::string(jpeg).replace(jpeg.find("<Page>3</Page>"), 14, ""),
  };
  for (const std::string& doc : broken) {
    SCOPED_TRACE(doc);
    error.clear();
    EXPECT_FALSE(ParseBlockMetadata(doc, &meta, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(SettingsEditorTest, ChoosesSourcesStreamResolutionAndJpegOnTheSupportedDocument) {
  SettingsEditor editor;
  std::string error;
  ASSERT_TRUE(editor.Load(ReadFile(PX_SETTINGS_XML), &error)) << error;
  ScanOptions options;
  options.mode = ColourMode::Grey;
  options.resolution = 600;
  options.duplex = true;
  options.jpeg = true;
  options.areaWidth = 4000;
  options.areaLength = 5000;
  ASSERT_TRUE(editor.Apply(options, &error)) << error;
  const std::string text = editor.Text();
  EXPECT_EQ(text.find("HardwareSettings"), std::string::npos);
  EXPECT_EQ(text.find("<Buttons"), std::string::npos);
  EXPECT_EQ(text.rfind("<?xml", 0), std::string::npos);
  // Read back as the driver derives its current form: only what is set.
  EXPECT_EQ(SettingsEditor::Summarise(text), "600 dpi, grey, duplex, JPEG, 4.00 x 5.00 in");

  ScanOptions plain;
  ASSERT_TRUE(editor.Load(ReadFile(PX_SETTINGS_XML), &error));
  ASSERT_TRUE(editor.Apply(plain, &error)) << error;
  EXPECT_EQ(SettingsEditor::Summarise(editor.Text()), "200 dpi, colour, simplex, raw, 8.50 x 11.00 in");
  // The page's lines: the area's length at the resolution, none with
  // vertical overscan, which makes the page longer.
  EXPECT_EQ(SettingsEditor::PageLines(editor.Text()), 2200u);
  EXPECT_EQ(SettingsEditor::PageLines(text), 3000u);
  std::string overscan = editor.Text();
  for (size_t at = 0; (at = overscan.find("<Length Default=", at)) != std::string::npos; at += 8) {
    overscan.insert(at + 7, " OverScan=\"On\"");
  }
  ASSERT_NE(overscan, editor.Text());
  EXPECT_EQ(SettingsEditor::PageLines(overscan), 0u);
}

TEST(SettingsEditorTest, MatchesTellsWhetherTheChoicesWereTaken) {
  SettingsEditor editor;
  std::string error;
  ScanOptions asked;
  asked.mode = ColourMode::Grey;
  asked.resolution = 300;
  asked.duplex = true;
  ASSERT_TRUE(editor.Load(ReadFile(PX_SETTINGS_XML), &error));
  ASSERT_TRUE(editor.Apply(asked, &error)) << error;
  const std::string taken = editor.Text();
  std::string why;
  EXPECT_TRUE(SettingsEditor::Matches(taken, asked, &why)) << why;
  struct Row {
    const char* name;
    void (*change)(ScanOptions&);
    const char* why;
  };
  const Row rows[] = {
      {"resolution", [](ScanOptions& o) { o.resolution = 600; }, "the resolution is 300 dpi"},
      {"mode", [](ScanOptions& o) { o.mode = ColourMode::Colour; }, "colour is not selected"},
      {"sides", [](ScanOptions& o) { o.duplex = false; }, "both sides are selected"},
      {"jpeg", [](ScanOptions& o) { o.jpeg = true; }, "JPEG transfer is off"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScanOptions other = asked;
    row.change(other);
    EXPECT_FALSE(SettingsEditor::Matches(taken, other, &why));
    EXPECT_EQ(why, row.why);
  }
  // The area is the driver's to fit.
  ScanOptions area = asked;
  area.areaWidth = 1000;
  EXPECT_TRUE(SettingsEditor::Matches(taken, area, &why));
  EXPECT_FALSE(SettingsEditor::Matches("<Scanner", asked, &why));
}

TEST(BlockMetadataTest, OperationDocumentsListTheirBlocksAndFailures) {
  const std::string block = ReadFile(PX_METADATA_XML);
  const std::string result = block.substr(block.find("<Result>"));
  std::vector<OperationResult> results;
  std::string error;
  ASSERT_TRUE(ParseOperationMetadata("<Operation>" + result + result +
                                         "<Result><ErrorCode>32779</ErrorCode><Description>Lamp warming up"
                                         "</Description></Result></Operation>",
                                     &results, &error))
      << error;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].errorCode, 0u);
  EXPECT_EQ(results[1].meta.numberOfBytes, 100u);
  EXPECT_EQ(results[2].errorCode, 0x800Bu);
  EXPECT_EQ(results[2].description, "Lamp warming up");
  ASSERT_TRUE(ParseOperationMetadata("<Operation/>", &results, &error));
  EXPECT_TRUE(results.empty());
  for (const std::string& doc : {std::string("<Operation>"), result,
                                 std::string("<Operation><Result><Address/></Result></Operation>")}) {
    SCOPED_TRACE(doc.substr(0, 40));
    error.clear();
    EXPECT_FALSE(ParseOperationMetadata(doc, &results, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(SettingsEditorTest, ChoicesTheDocumentDoesNotOfferAreRefused) {
  struct Row {
    const char* what;
    uint32_t resolution;
    ColourMode mode;
    bool jpeg;
    const char* error;
  };
  const Row rows[] = {
      {"resolution", 250, ColourMode::Colour, false, "250 dpi is not offered; choose 200, 300 or 600"},
      {"JPEG line art", 200, ColourMode::LineArt, true, "JPEG transfer is not offered for line art"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SettingsEditor editor;
    std::string error;
    ASSERT_TRUE(editor.Load(ReadFile(PX_SETTINGS_XML), &error));
    ScanOptions options;
    options.resolution = row.resolution;
    options.mode = row.mode;
    options.jpeg = row.jpeg;
    EXPECT_FALSE(editor.Apply(options, &error));
    EXPECT_EQ(error, row.error);
  }
  SettingsEditor editor;
  std::string error;
  EXPECT_FALSE(editor.Load("<Scanner", &error));
}

TEST(ScanOptionsTest, CommandLines) {
  struct Row {
    std::vector<std::string> args;
    bool ok;
    uint32_t resolution = 0;
    ColourMode mode = ColourMode::Colour;
    bool duplex = false, jpeg = false;
    uint32_t width = 0, length = 0;
    ScanDriver driver = ScanDriver::HalInProc;
    uint32_t pages = 0;
  };
  const Row rows[] = {
      {{"--driver", "lldcore", "--pages", "2"}, true, 200, ColourMode::Colour, false, false, 0, 0,
       ScanDriver::LLDCore, 2},
      {{"--driver=halinproc"}, true, 200, ColourMode::Colour, false, false, 0, 0, ScanDriver::HalInProc, 0},
      {{"--driver", "classic", "--pages", "3"}, true, 200, ColourMode::Colour, false, false, 0, 0,
       ScanDriver::Classic, 3},
      {{"--driver", "twain"}, false},
      {{"--pages", "0"}, false},
      {{"--pages", "x"}, false},
      {{}, true, 200, ColourMode::Colour, false, false, 0, 0},
      {{"-r", "300", "--mode=grey", "-d", "-j"}, true, 300, ColourMode::Grey, true, true, 0, 0},
      {{"--mode", "lineart", "--area", "a4"}, true, 200, ColourMode::LineArt, false, false, 8268, 11693},
      {{"-a", "2.5x2"}, true, 200, ColourMode::Colour, false, false, 2500, 2000},
      {{"-a", "254x127mm"}, true, 200, ColourMode::Colour, false, false, 10000, 5000},
      {{"-m", "lineart", "-j"}, false},
      {{"-r"}, false},
      {{"-r", "0"}, false},
      {{"-r", "2x"}, false},
      {{"-m", "sepia"}, false},
      {{"-a", "8.5"}, false},
      {{"-a", "-1x3"}, false},
      {{"--block-size", "0"}, false},
      {{"--block-size", "16383"}, false},
      {{"--block-size=16384"}, true, 200, ColourMode::Colour, false, false, 0, 0},
      {{"--frobnicate"}, false},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ScanOptions o;
    std::string error;
    ASSERT_EQ(ParseScanOptions(row.args, &o, &error), row.ok) << error;
    if (!row.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(o.resolution, row.resolution);
    EXPECT_EQ(o.mode, row.mode);
    EXPECT_EQ(o.duplex, row.duplex);
    EXPECT_EQ(o.jpeg, row.jpeg);
    EXPECT_EQ(o.areaWidth, row.width);
    EXPECT_EQ(o.areaLength, row.length);
    EXPECT_EQ(o.driver, row.driver);
    EXPECT_EQ(o.pages, row.pages);
  }
}

}  // namespace
}  // namespace pxscan
