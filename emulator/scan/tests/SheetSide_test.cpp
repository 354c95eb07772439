/*
 * Loads sheet-side images from PNG and binary PNM files, refuses files it cannot use, and renders
 * sides line by line through a SamplingGrid. It also checks that the generated test page carries a
 * readable sheet-and-side mark. Files are written under px::test::Root(). RenderAll samples every
 * line at a chosen dpi into one RGB buffer, and the checks compare those bytes or their averages.
 */
#include "emulator/scan/SheetSide.h"
#include "emulator/scan/TestPageSide.h"

#include "px_test.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

namespace px::emu::scan {
namespace {

// The temporary stream is closed at the end of the statement, so the file is complete before
// LoadSideImage opens it.
std::filesystem::path WriteFile(const std::string& name, const std::string& bytes) {
  const auto path = px::test::Root() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A grid that samples the side at `dpi`, one pixel per source pixel at 100 dpi.
SamplingGrid Grid(double dpi) {
  SamplingGrid g;
  // Samples sit at pixel centres: at 100 dpi the first is 0.005 inch in, each next one 0.01 inch
  // on, and each covers one pixel.
  g.x0 = g.y0 = 0.5 / dpi;
  g.colDx = g.rowDy = 1 / dpi;
  g.footprintX = g.footprintY = 1 / dpi;
  return g;
}

std::vector<uint8_t> RenderAll(const SheetSide& side, double dpi, uint32_t w, uint32_t h) {
  // The 0x55 fill makes any byte that RenderLine leaves unwritten fail a comparison.
  std::vector<uint8_t> rgb(size_t{w} * h * 3, 0x55);
  for (uint32_t y = 0; y < h; ++y) side.RenderLine(Grid(dpi), y, w, &rgb[size_t{y} * w * 3]);
  return rgb;
}

TEST(SheetSide, LoadsPngWithItsResolution) {
  // 4x2 RGB at 200 dpi (7874 pixels per metre).
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 2;
  image.format = PNG_FORMAT_RGB;
  const uint8_t pixels[24] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 200, 201, 202};
  const auto path = px::test::Root() / "side.png";
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, nullptr));
  // Add a pHYs chunk by hand: the simplified writer does not write one.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  // A 9-byte pHYs chunk: 0x1EC2 = 7874 pixels per metre on each axis, unit byte 1 (metres), then
  // four CRC bytes filled in below.
  uint8_t phys[21] = {0, 0, 0, 9, 'p', 'H', 'Y', 's', 0, 0, 0x1E, 0xC2, 0, 0, 0x1E, 0xC2, 1, 0, 0, 0, 0};
  // The CRC covers the type and data, 13 bytes from offset 4, and is stored most significant byte
  // first.
  const uLong crc = crc32(crc32(0, nullptr, 0), phys + 4, 13);
  for (int i = 0; i < 4; ++i) phys[17 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  // The 8-byte signature and the 25-byte IHDR chunk (length, type, 13 data bytes, CRC) come first,
  // so pHYs goes straight after IHDR and before the image data.
  const size_t ihdrEnd = 8 + 25;
  data.insert(ihdrEnd, reinterpret_cast<const char*>(phys), sizeof phys);
  const auto withPhys = WriteFile("phys.png", data);

  // With no pHYs the given 300 dpi applies, so 4 pixels span 4/300 inch.
  LoadResult plain = LoadSideImage(path, 300);
  ASSERT_TRUE(plain.side) << plain.error;
  EXPECT_DOUBLE_EQ(plain.side->WidthInches(), 4.0 / 300);
  const auto rgb = RenderAll(*plain.side, 300, 4, 2);
  // Rendering at the image's own 300 dpi puts one sample on each source pixel, so the bytes match
  // exactly.
  EXPECT_EQ(0, std::memcmp(rgb.data(), pixels, sizeof pixels));

  LoadResult phy = LoadSideImage(withPhys, 300);
  ASSERT_TRUE(phy.side) << phy.error;
  // 7874 pixels per metre is about 199.99 dpi, hence a tolerance rather than equality.
  EXPECT_NEAR(phy.side->WidthInches(), 4.0 / 200, 1e-4);
}

TEST(SheetSide, LoadsBinaryPnm) {
  struct Row {
    const char* name;
    std::string bytes;
    uint8_t firstPixel[3];
  };
  // The 16-bit P5 value 0xFFFF comes out as 255 in all three channels. In P4 a set bit is black,
  // so 0x80 gives a black pixel followed by a white one.
  const Row rows[] = {
      {"p6", std::string("P6\n# comment\n2 1\n255\n") + std::string("\x10\x20\x30\x40\x50\x60", 6), {0x10, 0x20, 0x30}},
      {"p5 16 bit", std::string("P5 2 1 65535\n") + std::string("\xFF\xFF\x00\x00", 4), {255, 255, 255}},
      {"p4", std::string("P4\n2 1\n") + std::string("\x80", 1), {0, 0, 0}},
  };
  for (const Row& row : rows) {
    LoadResult r = LoadSideImage(WriteFile(row.name, row.bytes), 100);
    ASSERT_TRUE(r.side) << row.name << ": " << r.error;
    const auto rgb = RenderAll(*r.side, 100, 2, 1);
    EXPECT_EQ(0, std::memcmp(rgb.data(), row.firstPixel, 3)) << row.name;
    // The two pixels must differ, which catches a loader that repeats the first pixel across the
    // line.
    EXPECT_NE(rgb[0] + rgb[1] + rgb[2], rgb[3] + rgb[4] + rgb[5]) << row.name;
  }
}

TEST(SheetSide, RefusesBadFiles) {
  // The cases are pixel data short of the header's size, sizes the loader must reject, a
  // non-numeric header, a PNG cut off after its signature, and text in neither format.
  const std::pair<const char*, std::string> rows[] = {
      {"truncated pnm", "P6 100 100 255\n\x01\x02"},
      {"huge pnm", "P5 400000 400000 255\n"},
      {"zero size", "P5 0 10 255\n"},
      {"bad header", "P6 abc"},
      {"broken png", std::string("\x89PNG\r\n\x1A\n\x00\x00", 10)},
      {"text", "hello"},
  };
  for (const auto& [name, bytes] : rows) {
    LoadResult r = LoadSideImage(WriteFile(name, bytes));
    EXPECT_FALSE(r.side) << name;
    EXPECT_FALSE(r.error.empty()) << name;
  }
  // A file that does not exist yields no side either.
  EXPECT_FALSE(LoadSideImage(px::test::Root() / "missing.png").side);
}

TEST(SheetSide, DownsamplingAveragesTheFootprint) {
  // A 600 dpi checkerboard of single pixels reads as mid grey at 100 dpi.
  const uint32_t n = 60;
  std::vector<uint8_t> rgb(n * n * 3);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) std::memset(&rgb[(y * n + x) * 3], ((x + y) & 1) ? 255 : 0, 3);
  RasterSide side(n, n, 600, 600, rgb);
  // At 100 dpi each sample's footprint is 6 by 6 source pixels, 18 black and 18 white, averaging
  // 127.5. The 60 pixels at 600 dpi give 10 output pixels.
  const auto out = RenderAll(side, 100, 10, 10);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], 128, 2) << i;
}

TEST(TestPageSide, MarkIdentifiesSheetAndSide) {
  for (uint32_t sheet : {1u, 7u, 1000u}) {
    for (bool back : {false, true}) {
      TestPageSide side(sheet, back);
      const double dpi = 75;
      // The width is truncated: the page's width in inches times 75.
      const uint32_t w = static_cast<uint32_t>(side.WidthInches() * dpi);
      std::vector<uint8_t> rgb(w * 3), grey(w);
      SamplingGrid g = Grid(dpi);
      g.y0 = TestPageSide::kMarkRow;
      side.RenderLine(g, 0, w, rgb.data());
      // Only the green channel is handed to DecodeMark as grey.
      for (uint32_t x = 0; x < w; ++x) grey[x] = rgb[3 * x + 1];
      EXPECT_EQ(TestPageSide::DecodeMark(grey.data(), w, dpi), int(TestPageSide::MarkCode(sheet, back)));
    }
  }
  // Front and back are told apart by more than the mark: the paper tint.
  uint8_t front[3], back[3];
  // Both sides of sheet 1 are sampled at the same point, (4, 0.3).
  TestPageSide(1, false).ColourAt(4, 0.3, front);
  TestPageSide(1, true).ColourAt(4, 0.3, back);
  EXPECT_NE(std::memcmp(front, back, 3), 0);
}

}  // namespace
}  // namespace px::emu::scan
