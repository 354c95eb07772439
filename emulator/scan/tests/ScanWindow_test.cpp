/*
 * Builds window bytes with MakeWindow and checks what ParseWindow makes of them. It covers the
 * duplex line count under each driver unit, the fields of a colour JPEG window, and a table of
 * windows it must refuse with a given WindowError. Each case starts from a default WindowSpec, may
 * change the spec or the built bytes, then parses into a fresh ScanWindow.
 */
#include "emulator/scan/ScanWindow.h"

#include "ScanTestWindows.h"

#include <gtest/gtest.h>

namespace px::emu::scan {
namespace {

using test::MakeWindow;
using test::WindowSpec;

// Every row expects 150 lines per side. The 1200-unit duplex window arrives with 300 lines, so the
// parse must halve it; the other rows arrive with 150.
TEST(ScanWindow, DuplexLineCountDependsOnTheDriversUnit) {
  struct Row {
    uint16_t unit;
    uint16_t feeder;
    uint32_t expectedSideLines;
  };
  // lldcore (1/1200 inch) doubles the line count of a duplex window; the
  // classic driver (1/300 inch) sends the lines of one side.
  for (const Row& row : {Row{1200, kFeedDuplex, 150}, Row{300, kFeedDuplex, 150}, Row{1200, kFeedAdfFront, 150},
                         Row{300, kFeedAdfBack, 150}}) {
    WindowSpec spec;
    spec.unit = row.unit;
    spec.feeder = row.feeder;
    ScanWindow w;
    ASSERT_EQ(ParseWindow(MakeWindow(spec), w), WindowError::None);
    EXPECT_EQ(w.sideLines, row.expectedSideLines) << row.unit << " " << row.feeder;
    EXPECT_EQ(w.unit, row.unit);
    // kCompGray8 takes BitsOf's default of 8 bits, so 250 pixels need 250 bytes.
    EXPECT_EQ(w.pixels, 250u);
    EXPECT_EQ(w.bytesPerLine, 250u);
  }
}

TEST(ScanWindow, FieldsComeOutInHostOrder) {
  WindowSpec spec;
  spec.left = 1.25;
  spec.top = 0.5;
  spec.composition = kCompColor24;
  spec.compression = kCompressJpeg;
  spec.compressArg = kJpeg422;
  ScanWindow w;
  ASSERT_EQ(ParseWindow(MakeWindow(spec), w), WindowError::None);
  // 1.25 and 0.5 inches at the default unit 1200 give 1500 and 600.
  EXPECT_EQ(uint32_t{w.raw.XStart}, 1500u);
  EXPECT_EQ(uint32_t{w.raw.YStart}, 600u);
  // 250 pixels at 24 bits are 750 bytes.
  EXPECT_EQ(w.bytesPerLine, 750u);
  EXPECT_EQ(w.format, PixelFormat::Color24);
  EXPECT_TRUE(w.jpeg);
  EXPECT_EQ(w.jpegSampling, kJpeg422);
  EXPECT_EQ(w.pagesPerJob, 1u);
}

TEST(ScanWindow, RejectsWhatTheDeviceCannotScan) {
  using SpecChange = void (*)(WindowSpec&);
  using ByteChange = void (*)(std::vector<uint8_t>&);
  // A row changes the spec, the finished bytes, or both. A null function is skipped.
  struct Row {
    const char* what;
    WindowError expected;
    SpecChange spec;
    ByteChange bytes;
  };
  const Row rows[] = {
      {"two compositions", WindowError::BadComposition,
       [](WindowSpec& s) { s.composition = kCompGray8 | kCompColor24; }, nullptr},
      {"colour 8", WindowError::BadComposition, [](WindowSpec& s) { s.composition = 0x40; }, nullptr},
      {"resolution 10", WindowError::BadResolution, [](WindowSpec& s) { s.dpi = 10; }, nullptr},
      {"JPEG line art", WindowError::BadCompression,
       [](WindowSpec& s) {
         s.composition = kCompLineArt;
         s.compression = kCompressJpeg;
       },
       nullptr},
      {"JBIG", WindowError::BadCompression, [](WindowSpec& s) { s.compression = 5; }, nullptr},
      {"JPEG taller than a frame", WindowError::BadCompression,
       [](WindowSpec& s) {
         s.compression = kCompressJpeg;
         s.dpi = 300;
         // 250 inches at 300 dpi is 75000 lines, which ParseWindow must refuse under JPEG.
         s.length = 250;
       },
       nullptr},
      {"feeder mode 2", WindowError::BadFeederMode, [](WindowSpec& s) { s.feeder = 2; }, nullptr},
      // 10 bytes per line for 250 grey pixels.
      {"short line", WindowError::BadGeometry, nullptr, [](std::vector<uint8_t>& b) { b[37] = 0, b[38] = 10; }},
      {"truncated", WindowError::BadLength, nullptr, [](std::vector<uint8_t>& b) { b.resize(40); }},
  };
  for (const Row& row : rows) {
    // A fresh default spec for each row keeps one row's change out of the next.
    WindowSpec spec;
    if (row.spec) row.spec(spec);
    std::vector<uint8_t> bytes = MakeWindow(spec);
    if (row.bytes) row.bytes(bytes);
    ScanWindow w;
    // The row's name is printed with a failure, so the failing case can be told apart.
    EXPECT_EQ(ParseWindow(bytes, w), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace px::emu::scan
