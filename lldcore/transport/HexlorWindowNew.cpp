/*
 * Turns the driver's window descriptor into the New generation's 96-byte window page.
 * BuildWindowNew zeroes the record and fixes its page code, length and 1200 base resolution. It
 * copies the geometry and tone settings, and derives pixels per line, composition mask, feeder
 * mode, compression and three flag bytes from descriptor bits through the helpers above.
 * WindowToDeviceNew is applied once to the built record before it goes out; applying it a second
 * time undoes it.
 */
#include "HexlorWindowNew.h"

#include <cstring>

#include "ByteOrder.h"

namespace {

enum ImageComp : uint8_t { kBiLevel = 0, kDithered = 1, kGrey = 2, kColour = 5 };

struct CompositionRow {
  uint8_t imageComp;
  uint32_t mask;
};
constexpr CompositionRow kCompositionMask[] = {
    {kBiLevel, 0x01},
    {kDithered, 0x02},
    {kGrey, 0x10},
    {kColour, 0x80},
};

// Bi-level and dithered pack eight pixels per byte, so 100 bytes give 800. Grey takes one byte per
// pixel, and colour takes three, so 3000 bytes give 1000. An unlisted composition gives 0.
uint32_t PixelsPerLine(uint8_t imageComp, uint32_t bytesPerLine) {
  switch (imageComp) {
    case kBiLevel:
    case kDithered:
      return bytesPerLine * 8;
    case kGrey:
      return bytesPerLine;
    case kColour:
      return bytesPerLine / 3;
    default:
      return 0;
  }
}

// Duplex is tested before back side only, so a descriptor with both bits set gives 4. Without the
// ADF bit 0x80, the other bits are ignored and the result is 0.
uint16_t FeederMode(const HexlorWindowDescriptor& d) {
  if (!(d.ADF & 0x80)) return 0;
  if (d.SetCapEx1 & 0x10) return 4;  // duplex
  if (d.SetCapEx1 & 0x08) return 5;  // back side only
  return 1;
}

// 0 stays 0, 3 becomes 4, and any other non-zero type becomes 3.
uint8_t Compression(uint8_t compressType) {
  if (compressType == 0) return 0;
  return compressType == 3 ? 4 : 3;
}

}  // namespace

void BuildWindowNew(const HexlorWindow& window, HexlorWindowNew& out) {
  const HexlorWindowDescriptor& d = window.Desc;
  // Zeroing first leaves the reserved bytes at 0, and leaves CompositionMask at 0 when no table
  // row matches the composition.
  std::memset(&out, 0, sizeof out);
  out.PageCode = 0x02;
  out.WindowLength = kWindowNewLength;
  out.BaseResolution = 1200;
  out.XStart = d.XStart.get();
  out.YStart = d.YStart.get();
  out.Width = d.Width.get();
  out.Length = d.Length.get();
  out.XRes = d.XRes;
  out.YRes = d.YRes;
  const uint32_t bytesPerLine = d.BytesPerLine();
  out.PixelsPerLine = PixelsPerLine(d.ImageComp, bytesPerLine);
  out.Lines = d.Lines();
  out.BytesPerLine = bytesPerLine;
  for (const CompositionRow& row : kCompositionMask)
    if (row.imageComp == d.ImageComp) out.CompositionMask = row.mask;
  out.FeederMode = FeederMode(d);
  out.Compression = Compression(d.CompressType);
  out.CompressArg = d.CompressArg;
  out.JPEGQuality = d.JPEGQuality;
  out.Contrast = d.Contrast;
  out.Brightness = d.Brightness;
  out.HalftoneNum = static_cast<uint8_t>(d.HalftoneNum.get());
  out.Highlight = d.Highlight;
  out.Shadow = d.Shadow;
  // RIF bit 0x80 gives 1. Otherwise RIF bits 3 to 5 move down by two, so RIF 0x28 gives 0x0A.
  out.Reverse = (d.RIF & 0x80) ? 1 : static_cast<uint8_t>((d.RIF >> 2) & 0x0E);
  out.Threshold = d.Threshold;
  out.PagesPerJob = d.PagesPerJob;
  out.BackgroundLines = d.BackgroundLines;
  if (d.MFDenable & 0x10) {
    out.MultifeedFlags = static_cast<uint8_t>(((d.SetCapEx1 & 0x40) ? 0 : 0x08) | ((d.MFDenable & 0x08) ? 0x04 : 0));
  } else {
    out.MultifeedFlags = (d.SetCapEx1 & 0x04) ? 0x01 : 0;
  }
  out.FeedFlags = static_cast<uint8_t>(((d.MFDenable & 0x02) ? 0x40 : 0) | ((d.Reserved2[3] & 0x20) ? 0x10 : 0) |
                                       ((d.SetCapEx1 & 0x80) ? 0x01 : 0));
}

// Swaps each multi-byte field of the record; single-byte fields are left as they are.
void WindowToDeviceNew(HexlorWindowNew& w) {
  SwapInPlace(w.Reserved0);
  SwapInPlace(w.WindowLength);
  SwapInPlace(w.BaseResolution);
  SwapInPlace(w.XStart);
  SwapInPlace(w.YStart);
  SwapInPlace(w.Width);
  SwapInPlace(w.Length);
  SwapInPlace(w.XRes);
  SwapInPlace(w.YRes);
  SwapInPlace(w.PixelsPerLine);
  SwapInPlace(w.Lines);
  SwapInPlace(w.BytesPerLine);
  SwapInPlace(w.CompositionMask);
  SwapInPlace(w.FeederMode);
  SwapInPlace(w.PagesPerJob);
  SwapInPlace(w.Reserved60);
}
