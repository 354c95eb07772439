// The scan records' dumps and the device form of ImageInfo.
#include <gtest/gtest.h>

#include <cstring>

#include "DebugLog.h"
#include "LogTestSupport.h"
#include "ScanRecords.h"
#include "common/ByteOrder.h"

namespace {


// Each row gives an ImageMode, a bit depth and the mode code expected in the device form; pairs
// the mapping does not know, such as mode 2 at 2 bits or mode 9, expect code 0.
TEST(ScanRecordsTest, ImageInfoDeviceFormByModeAndDepth) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
    uint32_t code;
  } cases[] = {{0, 1, 1}, {3, 8, 1}, {1, 1, 2},  {2, 16, 0x20}, {2, 8, 0x10}, {2, 4, 0x08}, {2, 2, 0},
               {4, 48, 0x200}, {4, 32, 0x100}, {4, 24, 0x80}, {4, 8, 0x40}, {4, 16, 0}, {5, 24, 4}, {9, 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " bits " << int(c.bits));
    ImageInfo info = {};
    info.Version = 200;
    info.Size = sizeof info;
    info.ImageMode = c.mode;
    info.ImageWidth = 2550;
    info.ImageHeight = 3300;
    info.BitsPerPixel = c.bits;
    ImageInfoDeviceForm form = MakeImageInfoDeviceForm(info);
    EXPECT_EQ(form.Version, 100);
    EXPECT_EQ(form.Size, 36);
    // The device form holds its numbers as big-endian bytes, hence ReadBE32.
    EXPECT_EQ(ReadBE32(form.ModeCode), c.code);
    EXPECT_EQ(ReadBE32(form.Width), 2550u);
    EXPECT_EQ(ReadBE32(form.Height), 3300u);
    // Image bytes are whole bytes per line times lines: at 24 bits, 24 * 2550 / 8 = 7650 per line,
    // times 3300 gives 25,245,000; rows with code 0 still expect this count.
    EXPECT_EQ(ReadBE32(form.ImageBytes), (uint32_t(c.bits) * 2550 / 8) * 3300);
  }
}

TEST(ScanRecordsTest, DumpsPrintEveryFieldByTable) {
  // Level 1 matches the level each dump below is called with.
  classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0});
  LogSetup();
  ScanParameter p = {};
  p.Version = 200;
  p.Size = sizeof p;
  p.Contrast = -5;
  p.CtrlMode = 0x1234;
  p.ScanMode = 0x2000004;
  p.Compression = 0x102;
  p.LineNum = 0xFFFFFFFFu;
  p.ExtParam4 = 0xFFFFFFFFu;
  DumpScanParameter(1, p);
  // Without a prefix the dump uses "AP.ScanParameter."; this call swaps in "IO.ScanParameter." for
  // the same fields.
  DumpScanParameter(1, p, "IO.ScanParameter.");
  HWImageProcParam hw = {};
  hw.Version = 200;
  hw.CropDeskewMarginTop.Value = 0x85;  // -5
  hw.ImageHeightResize = 77;
  DumpHWImageProcParam(1, hw);
  ImageInfo info = {};
  info.Size = sizeof info;
  info.BitsPerPixel = 24;
  DumpImageInfo(1, info);
  LogTakeDown();
  auto lines = classic_test::ReadLines(classic_test::PrivateFolder() + "HXDrv.txt");
  auto has = [&](const std::string& text) { return classic_test::HasLineEnding(lines, text); };
  auto count = [&](const std::string& prefix) {
    size_t n = 0;
    // A line counts once if the prefix appears anywhere in it, so each count is the number of
    // fields a dump printed.
    for (const std::string& line : lines) n += line.find(prefix) != std::string::npos;
    return n;
  };
  // Every field after the version, in its column and format.
  EXPECT_TRUE(has("======= Union version = 200 ======="));
  EXPECT_EQ(count("AP.ScanParameter."), 39u);
  EXPECT_EQ(count("IO.ScanParameter."), 39u);
  EXPECT_EQ(count("AP.HWImageProcParam."), 22u);
  EXPECT_EQ(count("AP.ImageInfo."), 5u);
  EXPECT_TRUE(has("AP.ScanParameter.Size    = 116"));
  EXPECT_TRUE(has("IO.ScanParameter.Size    = 116"));
  EXPECT_TRUE(has("AP.ScanParameter.Contrast = -5"));
  // 0x1234 is 4660 in decimal.
  EXPECT_TRUE(has("AP.ScanParameter.CtrlMode = 4660"));
  // LineNum's all-ones value prints as signed decimal -1, while ExtParam4 with the same bits
  // prints in hex.
  EXPECT_TRUE(has("AP.ScanParameter.LineNum = -1"));
  EXPECT_TRUE(has("AP.ScanParameter.ScanMode = 0x02000004"));
  EXPECT_TRUE(has("AP.ScanParameter.Compression = 0x0102"));
  EXPECT_TRUE(has("AP.ScanParameter.ExtParam0 = 0x00000000"));
  EXPECT_TRUE(has("AP.ScanParameter.ExtParam4 = 0xFFFFFFFF"));
  EXPECT_TRUE(has("AP.HWImageProcParam.AutoColor              = 0"));
  // 0x85 reads as -5: the top bit is the sign and the low bits are the size.
  EXPECT_TRUE(has("AP.HWImageProcParam.CropDeskewMarginTop    = -5"));
  EXPECT_TRUE(has("AP.HWImageProcParam.ImageHeightResize      = 77"));
  EXPECT_TRUE(has("AP.ImageInfo.Size         = 36"));
  EXPECT_TRUE(has("AP.ImageInfo.BitsPerPixel = 24"));
}

}  // namespace
