// The scanner model and the scan checks on a crafted inquiry page: the
// adjustments, the window, the stage lists, the gamma curves and the rule
// table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CScanner.h"
#include "InquiryLayout.h"
#include "ScanChecks.h"
#include "common/ByteOrder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sets or clears one bit of the page in place and leaves the other bits of the same byte alone;
// the uint8_t cast keeps the inverted mask to a single byte.
void Set(Bytes& q, inquiry::Bit b) { q[b.byte] |= b.mask; }
void Clear(Bytes& q, inquiry::Bit b) { q[b.byte] &= uint8_t(~b.mask); }

// A version-2 inquiry page as the PX480n gives it, with the bytes the model
// reads set to plain values.
Bytes InquiryPage() {
  using namespace inquiry;
  // The page starts all zero, so any capability bit or field not written below reads as absent or
  // 0 in every test that uses this page.
  Bytes q(265, 0);
  q[kVersion] = 2;
  // The length field names the whole 265-byte page; the version test rewrites it to check how
  // StoreInquiry bounds its copy.
  WriteBE16(&q[kLength], 265);
  WriteBE16(&q[kMethods], 0xFC);  // every scan method
  WriteBE16(&q[kMaxXRes], 600);
  WriteBE16(&q[kMaxYResFeeder], 600);
  WriteBE16(&q[kMaxYResFlatbed], 600);
  // Pixel alignments per mode, which the pixel-boundary rule checks: colour at 8 passes 1,000
  // pixels but refuses 1,001.
  q[kPixelAlignBilevel] = 8, q[kPixelAlignGray] = 1, q[kPixelAlignColor] = 8;
  q[kPixelAlignHalftone] = 8, q[kPixelAlignDiffusion] = 2, q[kPixelAlignGray4] = 2;
  Set(q, kJpegSet0);
  Set(q, kYcc422);
  Set(q, kColorJpegAnyDepth);
  // Every line-alignment byte from bilevel through JPEG colour, both ends included, is set to 1;
  // these bytes lie past offset 100, since a page cut to 100 bytes reads kLineAlignBilevel as 0.
  for (size_t at = kLineAlignBilevel; at <= kLineAlignJpegColor; ++at) q[at] = 1;
  return q;
}

// Width and length are in 300-dpi units, so the defaults make a letter page. PixelNum scales the
// width to res and rounds down to a multiple of 8. At 600 dpi that is 5,100 rounded to 5,096
// pixels and 6,600 lines. BytesPerLine rounds the bits up to whole bytes, so 5,096 pixels at 1 bpp
// take 637 bytes; the 64-bit products keep wide requests from wrapping.
ScanParameter Request(uint32_t mode, uint8_t bpp, uint16_t res, uint32_t width = 2550, uint32_t length = 3300) {
  ScanParameter p{};
  p.Version = 200;
  p.Size = sizeof p;
  p.ScanMode = mode;
  p.BitsPerPixel = bpp;
  p.XRes = p.YRes = res;
  p.Width = width;
  p.Length = length;
  p.PixelNum = uint32_t(uint64_t(res) * width / 300 / 8 * 8);
  p.LineNum = res * length / 300;
  p.BytesPerLine = uint32_t((uint64_t(p.PixelNum) * bpp + 7) / 8);
  p.ScanMethod = 4;
  p.Contrast = 0;
  p.Brightness = 0;
  return p;
}

// Each test gets one CHQ300 holding the crafted page. Adjust returns a reference to the model's
// adjusted parameters, which the next Adjust overwrites.
class ModelTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test at once if the page is refused, so no test body runs on an
  // empty model.
  void SetUp() override { ASSERT_TRUE(model.StoreInquiry(InquiryPage())); }
  // The client parameters must be stored before PrepareJob, which builds the adjusted parameters
  // and the stage lists the tests read.
  const ScanParameter& Adjust(const ScanParameter& p) {
    model.SetClientParameters(p);
    model.PrepareJob(nullptr);
    return model.AdjustedParameters();
  }
  // Collects the ids of one side's stage list in order. The tests expect sides 0 and 1 to match,
  // side 2 to hold the background stages, and side 4 to stay empty.
  std::vector<uint32_t> Ids(int side) const {
    std::vector<uint32_t> ids;
    for (const IPStageItem& item : model.GetStageList(side).Items()) ids.push_back(item.id);
    return ids;
  }
  CHQ300 model;
};

// Capabilities are passed as raw numbers, so negative and very large values are covered too and
// must read as absent.
TEST_F(ModelTest, KeepsItsCapabilitiesAndDefaults) {
  // The model's own numbers; one outside the set's range is none.
  for (int n : {9, 8, 19, 30, 12, 60, 10, 25, 29, 15, 61, 63}) EXPECT_TRUE(model.HasCapability(Capability(n))) << n;
  for (int n : {0, 1, 7, 11, 14, 28, 41, 62, 64, -1, 1000}) EXPECT_FALSE(model.HasCapability(Capability(n))) << n;
  EXPECT_EQ(model.GetDuplexTransferMode(), DuplexTransfer::kSameReadPackets);
  EXPECT_EQ(model.JpegLineUnit(), 32u);
  Adjust(Request(kModeColor, 24, 300));
  // Colour reads in blocks of 0x40000 bytes; gray gets a third of that, 87,381 bytes after integer
  // division.
  EXPECT_EQ(model.ReadBlockSize(), 0x40000u);
  Adjust(Request(kModeGray, 8, 300));
  EXPECT_EQ(model.ReadBlockSize(), 0x40000u / 3);
}

// StoreInquiry refuses version 3. A length above the bytes supplied is cut to the 265 held, and a
// smaller length such as 100 is kept. Inq then answers 0 for any offset past it.
TEST_F(ModelTest, InquiryOfAnotherVersionIsRefusedAndLengthBoundsTheCopy) {
  CHQ300 other;
  Bytes q = InquiryPage();
  q[inquiry::kVersion] = 3;
  EXPECT_FALSE(other.StoreInquiry(q));
  q[inquiry::kVersion] = 2;
  WriteBE16(&q[inquiry::kLength], 4096);  // more than it holds
  ASSERT_TRUE(other.StoreInquiry(q));
  EXPECT_EQ(other.InquiryLength(), 265u);
  WriteBE16(&q[inquiry::kLength], 100);
  ASSERT_TRUE(other.StoreInquiry(q));
  EXPECT_EQ(other.InquiryLength(), 100u);
  EXPECT_EQ(other.Inq(inquiry::kLineAlignBilevel), 0);  // beyond what the device gave
}

// A request snaps up to a resolution the scanner has, capped at its 600 maximum: 250 goes to 300,
// 100 to 200, 400 and 601 to 600. The scale flag is set whenever the asked and scanned values
// differ.
TEST_F(ModelTest, ResolutionsSnapToTheScannersOwn) {
  struct Row {
    uint16_t asked, scanned;
    bool scale;
  } rows[] = {{250, 300, true}, {100, 200, true}, {400, 600, true}, {300, 300, false}, {200, 200, false},
              {600, 600, false}, {201, 300, true}, {601, 600, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.asked);
    const ScanParameter& a = Adjust(Request(kModeColor, 24, r.asked));
    EXPECT_EQ(a.XRes, r.scanned);
    EXPECT_EQ(a.YRes, r.scanned);
    EXPECT_EQ(model.ScaleFlag(), r.scale);
    // The device is asked for the width and length of its own resolution.
    EXPECT_EQ(a.PixelNum, r.scanned * 2550u / 300 / 8 * 8);
    EXPECT_EQ(a.LineNum, r.scanned * 3300u / 300);
  }
}

// Lineart is scanned as gray 8, so each pixel is one byte and BytesPerLine equals PixelNum.
TEST_F(ModelTest, WideLinesAreComputedWithoutWrapping) {
  // 600 dpi across a letter page: 5,100 pixels, 5,096 at the alignment of 8.
  const ScanParameter& a = Adjust(Request(kModeLineart, 1, 600));
  EXPECT_EQ(a.ScanMode, kModeGray);
  EXPECT_EQ(a.BitsPerPixel, 8);
  EXPECT_EQ(a.PixelNum, 5096u);
  EXPECT_EQ(a.BytesPerLine, 5096u);
  EXPECT_EQ(a.LineNum, 6600u);
}

// The all-ones line count marks an open-ended scan. It passes through the adjustment unchanged and
// reaches window bytes 31–34 as four 0xFF bytes, while Length keeps the page's 3,300.
TEST_F(ModelTest, OpenEndedRequestStaysOpenEnded) {
  ScanParameter p = Request(kModeGray, 8, 250);
  p.LineNum = 0xFFFFFFFF;
  const ScanParameter& a = Adjust(p);
  EXPECT_EQ(a.LineNum, 0xFFFFFFFFu);
  EXPECT_EQ(a.Length, 3300u);
  uint8_t window[96];
  model.BuildWindow(0x0102, window);
  EXPECT_EQ(Bytes(window + 31, window + 35), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // The scale goes by the rate of the resolutions.
  ASSERT_EQ(Ids(0), (std::vector<uint32_t>{IP_BILINEAR_SCALE, IP_NO_PROCESSING}));
  // The first stage of side 0 is the scale, so its param is read as an IPScaleParam; the Y rate
  // 250/300 is the asked over the scanned resolution.
  auto* s = static_cast<const IPScaleParam*>(model.GetStageList(0).Items()[0].param);
  EXPECT_EQ(s->blYByRate, 1);
  EXPECT_EQ(s->dwYRateFraction[0], 250u);
  EXPECT_EQ(s->dwYRateFraction[1], 300u);
}

// The page sets kYcc422 but not kYccByDevice, so the model falls back to plain 24-bit colour with
// no compression.
TEST_F(ModelTest, YccWithoutTheDevicesSupportIsScannedAsRgb) {
  ScanParameter p = Request(kModeYcc422, 16, 300);
  const ScanParameter& a = Adjust(p);
  EXPECT_EQ(a.ScanMode, kModeColor);
  EXPECT_EQ(a.BitsPerPixel, 24);
  EXPECT_EQ(a.Compression, 0);
}

// Bytes 0–1 echo the 0x0102 passed to BuildWindow, byte 4 is the 96-byte length, and 0x012C is 300
// dpi. Contrast and brightness are stored offset by -128, so 10 becomes 138.
TEST_F(ModelTest, WindowsByMode) {
  struct Row {
    const char* name;
    uint32_t mode;
    uint8_t bpp;
    uint16_t compression, ctrlMode;
    Bytes modeBits;  // bytes 39-42
    uint8_t b45, b46, b47, b70;
  } rows[] = {
      {"colour", kModeColor, 24, 0, 0, {0, 0, 0, 0x80}, 0, 0, 0, 0},
      {"gray", kModeGray, 8, 0, 0, {0, 0, 0, 0x10}, 0, 0, 0, 0},
      {"lineart as gray", kModeLineart, 1, 0, 0, {0, 0, 0, 0x10}, 0, 0, 0, 0},
      {"colour JPEG", kModeJpegColor2, 24, 130, 0x02, {0, 0, 0, 0x80}, 4, 2, 130, 0},
      {"gray JPEG", kModeJpegGray, 8, 3, 0, {0, 0, 0, 0x10}, 3, 4, 3, 0},
      {"colour with the variant bit", kModeColor, 24, 0, 0x02, {0, 0, 0, 0x80}, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScanParameter p = Request(r.mode, r.bpp, 300);
    p.Compression = r.compression;
    p.CtrlMode = r.ctrlMode;
    p.JobPages = 3;
    p.Contrast = 10;
    p.Brightness = -10;
    p.ExtParam0 = 0x1 | (2 << 6) | 0x400;
    const ScanParameter& a = Adjust(p);
    uint8_t w[96];
    // Filling with 0xEE first shows that the zeros checked at the end were written by BuildWindow
    // and are not leftovers.
    std::memset(w, 0xEE, sizeof w);
    model.BuildWindow(0x0102, w);
    EXPECT_EQ(Bytes(w, w + 7), (Bytes{0x01, 0x02, 2, 0, 96, 0x01, 0x2C}));
    EXPECT_EQ(Bytes(w + 15, w + 19), (Bytes{0, 0, 0x09, 0xF6}));  // 2550
    EXPECT_EQ(Bytes(w + 23, w + 27), (Bytes{0x01, 0x2C, 0x01, 0x2C}));
    EXPECT_EQ(ReadBE32(w + 27), a.PixelNum);
    EXPECT_EQ(Bytes(w + 39, w + 43), r.modeBits);
    EXPECT_EQ(Bytes(w + 43, w + 45), (Bytes{0, 4}));
    EXPECT_EQ(w[45], r.b45);
    EXPECT_EQ(w[46], r.b46);
    EXPECT_EQ(w[47], r.b47);
    EXPECT_EQ(w[50], uint8_t(10 - 128));
    EXPECT_EQ(w[51], uint8_t(-10 - 128));
    EXPECT_EQ(Bytes(w + 57, w + 59), (Bytes{0, 2}));  // 3 pages in duplex: 2 sheets
    EXPECT_EQ(w[59], 1);                              // background lines made 1
    EXPECT_EQ(w[62], 0x80 | 0x60);
    EXPECT_EQ(w[63], 0x20 | 0x10 | 0x04 | 0x01);
    EXPECT_EQ(w[70], r.b70);
    for (int i : {48, 49, 65, 66, 67, 68, 69, 71, 95}) EXPECT_EQ(w[i], 0) << i;
  }
}

// Each row's stage ids are checked on both main sides and the background side. The loops after the
// table then read the params of the halftone and cut stages.
TEST_F(ModelTest, StageListsByRequest) {
  struct Row {
    const char* name;
    ScanParameter request;
    std::vector<uint32_t> main;
    std::vector<uint32_t> background;
  };
  auto halftone = [](uint8_t index) {
    ScanParameter p = Request(kModeHalftone, 1, 300);
    p.DitherIndex = index;
    return p;
  };
  ScanParameter narrow = Request(kModeLineart, 1, 300);
  // The device scans 2,544 pixels, so a cut stage trims the 8 extra on the right.
  narrow.PixelNum = 2536;  // the device gives 2,544: 8 cut off on the right
  narrow.BytesPerLine = 2536 / 8;
  ScanParameter padded = Request(kModeGray, 8, 300);
  // Four bytes more per line than the pixels need, which the model handles with a width-modifying
  // stage.
  padded.BytesPerLine += 4;
  Row rows[] = {
      {"colour", Request(kModeColor, 24, 300), {IP_NO_PROCESSING}, {IP_BACKGROUND_COLOR_UNPACK}},
      {"gray", Request(kModeGray, 8, 300), {IP_NO_PROCESSING}, {}},
      {"lineart", Request(kModeLineart, 1, 300), {IP_GRAY8_TO_LINEART, IP_NO_PROCESSING}, {IP_GRAY8_TO_LINEART}},
      {"dither", Request(kModeDither, 1, 300), {IP_GRAY8_TO_LINEART, IP_NO_PROCESSING}, {IP_GRAY8_TO_LINEART}},
      {"error diffusion",
       Request(kModeErrorDiffusion, 1, 300),
       {IP_GRAY8_TO_ERROR_DIFFUSION, IP_NO_PROCESSING},
       {IP_GRAY8_TO_ERROR_DIFFUSION}},
      {"halftone 1", halftone(1), {IP_GRAY8_TO_HALFTONE, IP_NO_PROCESSING}, {IP_GRAY8_TO_HALFTONE}},
      {"halftone 5", halftone(5), {IP_GRAY8_TO_HALFTONE, IP_NO_PROCESSING}, {IP_GRAY8_TO_HALFTONE}},
      {"halftone 0", halftone(0), {IP_GRAY8_TO_HALFTONE, IP_NO_PROCESSING}, {IP_GRAY8_TO_HALFTONE}},
      {"halftone 6", halftone(6), {IP_GRAY8_TO_ERROR_DIFFUSION, IP_NO_PROCESSING}, {IP_GRAY8_TO_ERROR_DIFFUSION}},
      {"colour at 250 dpi",
       Request(kModeColor, 24, 250),
       {IP_BILINEAR_SCALE, IP_NO_PROCESSING},
       {IP_NEAREST_SCALE, IP_BACKGROUND_COLOR_UNPACK}},
      {"lineart narrower than the device's line",
       narrow,
       {IP_CUT_IMAGE, IP_GRAY8_TO_LINEART, IP_NO_PROCESSING},
       {IP_NEAREST_SCALE, IP_GRAY8_TO_LINEART}},
      {"gray with padded lines", padded, {IP_MODIFY_WIDTH, IP_NO_PROCESSING}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Adjust(r.request);
    EXPECT_EQ(Ids(0), r.main);
    EXPECT_EQ(Ids(1), r.main);
    EXPECT_EQ(Ids(2), r.background);
    EXPECT_TRUE(model.GetStageList(4).Items().empty());
  }
  // DitherIndex n is pattern n - 1; 0 is pattern 0.
  for (uint8_t index : {0, 1, 2, 5}) {
    Adjust(halftone(index));
    auto* h = static_cast<const IPHalftoneParam*>(model.GetStageList(0).Items()[0].param);
    // Index 5 gives pattern 4; 0 and 1 both give pattern 0.
    EXPECT_EQ(h->bTableIndex, index ? index - 1 : 0) << int(index);
    EXPECT_EQ(h->blCustomHalftoneTable, 0);
  }
  // The cut stage carries the device's 2,544-pixel line and removes only the 8 rightmost pixels,
  // with nothing cut on the left or top.
  Adjust(narrow);
  auto* cut = static_cast<const IPCutParam*>(model.GetStageList(0).Items()[0].param);
  EXPECT_EQ(cut->Pixel, 2544u);
  EXPECT_EQ(cut->dwCutRight, 8u);
  EXPECT_EQ(cut->dwCutLeft, 0u);
  EXPECT_EQ(cut->dwCutTop, 0u);
}

// A colour window gives gray 8 and gray 16 by the same weights.
TEST_F(ModelTest, GrayFromColourWeighsAsGray16) {
  // Forces the adjusted window to 24-bit colour after the normal adjustment. A gray request then
  // needs a colour-to-gray stage whose weights can be checked.
  class ColourWindow : public CHQ300 {
   public:
    void AdjustScanParameters() override {
      CHQ300::AdjustScanParameters();
      m_adjusted.ScanMode = kModeColor;
      m_adjusted.BitsPerPixel = 24;
    }
  } colour;
  ASSERT_TRUE(colour.StoreInquiry(InquiryPage()));
  for (uint8_t bpp : {8, 16}) {
    SCOPED_TRACE(int(bpp));
    colour.SetClientParameters(Request(kModeGray, bpp, 300));
    colour.PrepareJob(nullptr);
    const std::vector<IPStageItem>& items = colour.GetStageList(0).Items();
    ASSERT_GE(items.size(), 1u);
    EXPECT_EQ(items[0].id, bpp == 8 ? uint32_t(IP_COLOR24_TO_GRAY8) : uint32_t(IP_COLOR24_TO_GRAY16));
    auto* g = static_cast<const IPColorToGrayParam*>(items[0].param);
    // Both the 8-bit and the 16-bit conversion must use these same three weights.
    EXPECT_DOUBLE_EQ(g->CofficientR, 0.212671);
    EXPECT_DOUBLE_EQ(g->CofficientG, 0.71516);
    EXPECT_DOUBLE_EQ(g->CofficientB, 0.072169);
  }
}

// A YCC request gets lines of its own layout and size from whatever the
// device scans in its place, or is refused by the parameter check: 4:2:0
// is made from RGB or from 4:2:2, 4:2:2 only comes from the device, and
// neither is scaled or padded.
TEST_F(ModelTest, YccRequestsGetTheirOwnLinesOrAreRefused) {
  // 4:2:2 is already on: the device scans YCC itself, its YCC is 4:2:2.
  constexpr uint8_t kDeviceYcc = inquiry::kYccByDevice.mask;
  // Both masks are applied only through the row fields, so each row picks which of the two device
  // bits its page carries.
  constexpr uint8_t kDevice422 = inquiry::kYcc422NotYcc420.mask;
  struct Row {
    const char* name;
    uint32_t mode;
    uint8_t bpp;
    uint8_t byDevice, device422;  // the bits, or 0
    uint16_t dpi;
    int widthChange, paddingBytes;
    const char* refusal;  // null: accepted with these stages and window
    std::vector<uint32_t> main;
    uint32_t window;
  } rows[] = {
      {"4:2:0 from RGB", kModeYcc420, 12, 0, 0, 300, 0, 0, nullptr,
       {IP_COLOR24_TO_Q5YCC, IP_NO_PROCESSING}, kModeColor},
      {"4:2:0 from 4:2:2", kModeYcc420, 12, kDeviceYcc, kDevice422, 300, 0, 0, nullptr,
       {IP_ORLET_YCC422_TO_C24, IP_COLOR24_TO_Q5YCC, IP_NO_PROCESSING}, kModeYcc422},
      {"4:2:0 as the device scans it", kModeYcc420, 12, kDeviceYcc, 0, 300, 0, 0, nullptr, {IP_NO_PROCESSING},
       kModeYcc420},
      {"4:2:2 as the device scans it", kModeYcc422, 16, kDeviceYcc, kDevice422, 300, 0, 0, nullptr,
       {IP_NO_PROCESSING}, kModeYcc422},
      {"4:2:2 from RGB", kModeYcc422, 16, 0, kDevice422, 300, 0, 0, "Not support YCC422", {}, 0},
      {"4:2:2 from 4:2:0", kModeYcc422, 16, kDeviceYcc, 0, 300, 0, 0, "Not support YCC422", {}, 0},
      {"4:2:0 at 250 dpi", kModeYcc420, 12, 0, 0, 250, 0, 0, "Not support YCC at this resolution", {}, 0},
      {"4:2:2 at 400 dpi", kModeYcc422, 16, kDeviceYcc, kDevice422, 400, 0, 0, "Not support YCC at this resolution",
       {}, 0},
      {"4:2:0 with padded lines", kModeYcc420, 12, 0, 0, 300, 0, 3, "Not support YCC line padding", {}, 0},
      {"4:2:0 of an odd width", kModeYcc420, 12, 0, 0, 300, -1, 0, "Pixel boundary is error", {}, 0},
  };
  // 4:2:0 pairs lines, so the input is two pairs of lines.
  constexpr uint32_t kLines = 4;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh page and device for each row, so one row's bits never carry over to the next.
    Bytes q = InquiryPage();
    Set(q, inquiry::kYcc420);
    q[inquiry::kYccByDevice.byte] |= r.byDevice;
    q[inquiry::kYcc422NotYcc420.byte] |= r.device422;
    CHQ300 device;
    ASSERT_TRUE(device.StoreInquiry(q));
    ScanParameter p = Request(r.mode, r.bpp, r.dpi);
    // At 300 dpi PixelNum is 2,544; a change of -1 makes it 2,543, an odd width that the check
    // refuses.
    p.PixelNum = uint32_t(int(p.PixelNum) + r.widthChange);
    // BytesPerLine is rebuilt from the changed width plus any padding: 2,544 pixels at 12 bpp give
    // 3,816 bytes.
    p.BytesPerLine = uint32_t(uint64_t(p.PixelNum) * r.bpp / 8 + uint32_t(r.paddingBytes));
    const char* error = FindParameterError(device, p);
    if (r.refusal) {
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, r.refusal);
      continue;
    }
    ASSERT_EQ(error, nullptr) << error;
    device.SetClientParameters(p);
    device.PrepareJob(nullptr);
    const ScanParameter& w = device.AdjustedParameters();
    EXPECT_EQ(w.ScanMode, r.window);
    std::vector<uint32_t> ids;
    for (const IPStageItem& item : device.GetStageList(0).Items()) ids.push_back(item.id);
    ASSERT_EQ(ids, r.main);
    // Two pairs of lines of the window's format, the first line of a pair
    // dark gray (10), the second light (200), no colour.
    const uint32_t width = w.PixelNum;
    ASSERT_EQ(width, p.PixelNum);
    Bytes in;
    for (uint32_t pair = 0; pair < kLines / 2; ++pair) {
      // The input is built in whatever format the window scans. Colour lines hold 3 bytes per
      // pixel, 4:2:2 holds four planes of width bytes per line pair, and 4:2:0 holds 6-byte blocks
      // for each two pixels of a pair.
      if (w.ScanMode == kModeColor) {
        in.insert(in.end(), size_t(width) * 3, 10);
        in.insert(in.end(), size_t(width) * 3, 200);
      } else if (w.ScanMode == kModeYcc422) {  // planes Y0, Y1, Cb, Cr
        in.insert(in.end(), width, 10);
        in.insert(in.end(), width, 200);
        in.insert(in.end(), size_t(width) * 2, 128);
      } else {  // Q5 blocks: Y0, Y1, Y0, Y1, Cr, Cb
        for (uint32_t b = 0; b < width / 2; ++b) in.insert(in.end(), {10, 200, 10, 200, 128, 128});
      }
    }
    // The stage list is run through a real image pipeline, so the result shows the bytes the
    // client would receive.
    CImageProcess pipeline;
    const auto& items = device.GetStageList(0).Items();
    ASSERT_TRUE(pipeline.Create(uint32_t(items.size()), items.data())) << pipeline.GetError();
    ASSERT_TRUE(pipeline.ResetAll());
    const uint8_t* out = nullptr;
    size_t outLen = 0;
    ASSERT_TRUE(pipeline.Process(in.data(), in.size(), &out, &outLen));
    // The client's lines: their size, and the 4:2:0 blocks or 4:2:2 planes.
    ASSERT_EQ(outLen, size_t(kLines) * p.BytesPerLine);
    // Allows ±2 for rounding in the colour-space conversions.
    auto near = [](int got, int want) { return got >= want - 2 && got <= want + 2; };
    for (size_t i = 0; i < outLen; ++i) {
      int want;
      // 4:2:0 output repeats the 6-byte block of four luma bytes and two neutral chroma bytes.
      // 4:2:2 output is a run of width-byte planes taken in order Y0, Y1, Cb, Cr.
      if (r.mode == kModeYcc420) {
        const size_t k = i % 6;
        want = k == 0 || k == 2 ? 10 : k == 1 || k == 3 ? 200 : 128;
      } else {
        const size_t plane = i / width % 4;
        want = plane == 0 ? 10 : plane == 1 ? 200 : 128;
      }
      ASSERT_TRUE(near(out[i], want)) << "byte " << i << ": " << int(out[i]) << " for " << want;
    }
  }
  // The device scans RGB lines for 4:2:0 in pairs too: an odd count gains
  // one, as a device's own YCC does.
  Bytes q = InquiryPage();
  Set(q, inquiry::kYcc420);
  CHQ300 device;
  ASSERT_TRUE(device.StoreInquiry(q));
  // A length of 3,301 at 300 dpi asks for an odd 3,301 lines.
  ScanParameter odd = Request(kModeYcc420, 12, 300, 2550, 3301);
  device.SetClientParameters(odd);
  device.PrepareJob(nullptr);
  EXPECT_EQ(device.AdjustedParameters().ScanMode, kModeColor);
  // RGB lines scanned for 4:2:0 come in pairs, so the line count rises by one to 3,302 and the
  // background lines stay even.
  EXPECT_EQ(device.AdjustedParameters().LineNum, 3302u);
  EXPECT_EQ(device.AdjustedParameters().byBackgroundLines % 2, 0);
}

TEST_F(ModelTest, DropoutCurvesAtBothEntryWidths) {
  ScanParameter gray = Request(kModeGray, 8, 300);
  // Each filter lifts the curve by a and stretches it by 255/c, capped at 255. For filter 1 at i =
  // 50: 255 × 50 / 105 = 121, plus 31 is 152.
  auto expected = [](int i, int a, int c) { return std::min(255, std::min(255, 255 * i / c) + a); };
  struct Filter {
    uint8_t filter;
    int a, c;
  } filters[] = {{1, 31, 105}, {2, 21, 71}, {3, 15, 75}};
  for (const Filter& f : filters) {
    SCOPED_TRACE(int(f.filter));
    gray.ColorFilter = f.filter;
    // One-byte entries: the table is exactly 256 bytes (a sanitizer build
    // sees any write past it).
    auto narrowTable = std::make_unique<uint8_t[]>(256);
    for (int i = 0; i < 256; ++i) narrowTable[size_t(i)] = uint8_t(i);
    model.AdjustGammaTable(narrowTable.get(), 256, 0, gray);
    auto wideTable = std::make_unique<uint8_t[]>(512);
    // In two-byte entries only the second byte of each pair takes the curve; the 0xAB in the first
    // byte shows it is left untouched.
    for (int i = 0; i < 256; ++i) wideTable[size_t(2 * i)] = 0xAB, wideTable[size_t(2 * i + 1)] = uint8_t(i);
    model.AdjustGammaTable(wideTable.get(), 512, 0, gray);
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(narrowTable[size_t(i)], expected(i, f.a, f.c)) << i;
      EXPECT_EQ(wideTable[size_t(2 * i + 1)], expected(i, f.a, f.c)) << i;
      EXPECT_EQ(wideTable[size_t(2 * i)], 0xAB);
    }
  }
  // Bi-level and colour tables stay as they are.
  for (uint32_t mode : {kModeLineart, kModeColor}) {
    ScanParameter p = Request(mode, mode == kModeColor ? 24 : 1, 300);
    p.ColorFilter = 1;
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = uint8_t(i);
    model.AdjustGammaTable(table, sizeof table, 0, p);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], i);
  }
}

// ---------------------------------------------------------------------------
// The rule table.

TEST(ScanChecksTest, RulesAndTheirTexts) {
  // Each row patches a plain request and a plain page, then names the message FindParameterError
  // must give, or null for a request that passes.
  struct Row {
    const char* name;
    void (*patchRequest)(ScanParameter&);
    void (*patchInquiry)(Bytes&);
    const char* error;  // null: passes
  };
  // Leaves the page as InquiryPage builds it.
  auto none = [](Bytes&) {};
  Row rows[] = {
      {"plain colour", [](ScanParameter&) {}, none, nullptr},
      {"600 by 300 dpi", [](ScanParameter& p) { p.YRes = 300; }, none,
       "Device does not support X/Y resolution different"},
      {"600 by 300 dpi on a device that can", [](ScanParameter& p) { p.YRes = 300; },
       [](Bytes& q) { Set(q, inquiry::kXYResolutionsDiffer); }, nullptr},
      {"over the maximum", [](ScanParameter& p) { p.XRes = p.YRes = 1200; }, none,
       "Resolution exceed device's Maxmum resolution"},
      {"JPEG 4", [](ScanParameter& p) { p.ScanMode = kModeJpegColor1, p.Compression = 4; }, none, nullptr},
      {"JPEG 130", [](ScanParameter& p) { p.ScanMode = kModeJpegColor1, p.Compression = 130; }, none, nullptr},
      {"JPEG 5", [](ScanParameter& p) { p.ScanMode = kModeJpegColor1, p.Compression = 5; }, none,
       "Not support Jpeg compression argument"},
      {"JPEG 128", [](ScanParameter& p) { p.ScanMode = kModeJpegColor1, p.Compression = 128; }, none,
       "Not support Jpeg compression argument"},
      {"JPEG 133", [](ScanParameter& p) { p.ScanMode = kModeJpegColor1, p.Compression = 133; }, none,
       "Not support Jpeg compression argument"},
      {"JPEG without the device's", [](ScanParameter& p) { p.ScanMode = kModeJpegGray; },
       [](Bytes& q) { Clear(q, inquiry::kJpegSet0); }, "Not support set 0 JPEG"},
      {"YCC 4:2:0 unsupported", [](ScanParameter& p) { p.ScanMode = kModeYcc420, p.BitsPerPixel = 12; }, none,
       "Not support YCC"},
      {"unknown mode", [](ScanParameter& p) { p.ScanMode = 9; }, none, "Unknown scan mode"},
      {"open-ended duplex", [](ScanParameter& p) { p.LineNum = 0xFFFFFFFF; }, none, nullptr},
      {"duplex of -2 lines", [](ScanParameter& p) { p.LineNum = 0xFFFFFFFE; }, none, "Line count is too large"},
      {"flatbed method unsupported", [](ScanParameter& p) { p.ScanMethod = 0; },
       [](Bytes& q) { WriteBE16(&q[inquiry::kMethods], 0x04); }, "Device does not support this scan method"},
      {"method 6", [](ScanParameter& p) { p.ScanMethod = 6; }, none, "Device does not support this scan method"},
      {"1,000 pixels", [](ScanParameter& p) { p.PixelNum = 1000, p.BytesPerLine = 3000; }, none, nullptr},
      {"1,001 pixels", [](ScanParameter& p) { p.PixelNum = 1001, p.BytesPerLine = 3003; }, none,
       "Pixel boundary is error"},
      {"error diffusion at the device's 2",
       [](ScanParameter& p) { p.ScanMode = kModeErrorDiffusion, p.BitsPerPixel = 1, p.PixelNum = 1002; }, none,
       "Pixel boundary is error"},
      {"eject direction unsupported", [](ScanParameter& p) { p.ExtParam0 = 2; }, none,
       "FW not support this direction of paper eject"},
      {"eject direction supported", [](ScanParameter& p) { p.ExtParam0 = 2; }, [](Bytes& q) { q[inquiry::kEjectDirections] = 1 << 2; },
       nullptr},
      {"no pixels", [](ScanParameter& p) { p.PixelNum = 0; }, none, "Scan size or resolution is zero"},
      {"no bytes", [](ScanParameter& p) { p.BytesPerLine = 0; }, none, "Scan size or resolution is zero"},
      {"no depth", [](ScanParameter& p) { p.BitsPerPixel = 0; }, none, "Scan size or resolution is zero"},
      {"no X resolution", [](ScanParameter& p) { p.XRes = 0; }, none, "Scan size or resolution is zero"},
      {"no Y resolution", [](ScanParameter& p) { p.YRes = 0; }, none, "Scan size or resolution is zero"},
  };
  // A fresh model per row, so one row's page patch cannot reach the next.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes q = InquiryPage();
    r.patchInquiry(q);
    CHQ300 model;
    ASSERT_TRUE(model.StoreInquiry(q));
    // The base request is 24-bit colour at 600 dpi, the page's maximum, which passes with no
    // patch. The pixel rows keep BytesPerLine at 3 bytes per pixel, so only the width is at fault.
    ScanParameter p = Request(kModeColor, 24, 600);
    r.patchRequest(p);
    const char* error = FindParameterError(model, p);
    if (r.error) {
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, r.error);
    } else {
      EXPECT_EQ(error, nullptr) << error;
    }
  }
}

}  // namespace
