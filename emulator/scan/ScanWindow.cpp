/*
 * Turns a scanner's window descriptor into a checked ScanWindow. ParseWindow copies the newer
 * fixed-layout record straight from the bytes and swaps it to host order.
 * ParseFirstGenerationWindow instead picks fields from fixed offsets of the older
 * header-plus-descriptor layout and fills a NewWindowRecord with them. Both paths end in
 * CheckWindow, which checks resolution, composition, feeder mode, geometry and compression, and
 * derives pixel counts, line sizes and JPEG settings from them.
 */
#include "emulator/scan/ScanWindow.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/ByteOrder.h"

namespace px::emu::scan {
namespace {

// The one place that knows which window fields are multi-byte.
void SwapWindow(NewWindowRecord& r) {
  // The record is big-endian, so a big-endian host leaves it as it is. A byte swap undoes itself,
  // which is why both directions share this function.
  if constexpr (std::endian::native == std::endian::big) return;
  r.ApiVersion = SwapBytes(r.ApiVersion);
  r.WindowLength = SwapBytes(r.WindowLength);
  r.BaseResolution = SwapBytes(r.BaseResolution);
  r.XStart = SwapBytes(r.XStart);
  r.YStart = SwapBytes(r.YStart);
  r.Width = SwapBytes(r.Width);
  r.Length = SwapBytes(r.Length);
  r.XRes = SwapBytes(r.XRes);
  r.YRes = SwapBytes(r.YRes);
  r.PixelsPerLine = SwapBytes(r.PixelsPerLine);
  r.Lines = SwapBytes(r.Lines);
  r.BytesPerLine = SwapBytes(r.BytesPerLine);
  r.CompositionMask = SwapBytes(r.CompositionMask);
  r.FeederMode = SwapBytes(r.FeederMode);
  r.PagesPerJob = SwapBytes(r.PagesPerJob);
  r.FeedLengthMargin = SwapBytes(r.FeedLengthMargin);
}

// One accepted composition. Its mask must equal CompositionMask exactly, and bits is the pixel
// depth used to size lines.
struct FormatRow {
  uint32_t mask;
  PixelFormat format;
  uint32_t bits;
};

constexpr FormatRow kFormats[] = {
    {kCompLineArt, PixelFormat::LineArt, 1},
    {kCompHalftone, PixelFormat::Halftone, 1},
    {kCompErrorDiffusion, PixelFormat::ErrorDiffusion, 1},
    {kCompGray4, PixelFormat::Gray4, 4},
    {kCompGray8, PixelFormat::Gray8, 8},
    {kCompGray16, PixelFormat::Gray16, 16},
    {kCompColor24, PixelFormat::Color24, 24},
    {kCompColor48, PixelFormat::Color48, 48},
};

// Both X and Y resolution must fall within this range, in dots per inch.
constexpr uint32_t kMinResolution = 50;
constexpr uint32_t kMaxResolution = 1200;
// Nothing wider or longer than this passes the feeder or the glass.
constexpr uint64_t kMaxInches = 300;
// A cap on pixels per line at any resolution. At 300 dpi, 300 inches would be 90000 pixels, so
// this is the bound that applies there.
constexpr uint32_t kMaxPixels = 65535;
constexpr uint32_t kMaxJpegSize = 65500;  // a baseline frame holds 16-bit sizes

}  // namespace

void NewWindowFromDevice(NewWindowRecord& record) { SwapWindow(record); }
void NewWindowToDevice(NewWindowRecord& record) { SwapWindow(record); }

namespace {

// Writes out only when every check passes, so on any error out is left unchanged. Geometry fields
// are in steps of 1/unit inch, where unit is BaseResolution, or 1200 when that is zero.
WindowError CheckWindow(const NewWindowRecord& record, ScanWindow& out) {
  ScanWindow w;
  w.raw = record;
  const NewWindowRecord& r = w.raw;

  w.unit = r.BaseResolution ? r.BaseResolution : 1200;
  w.xres = r.XRes;
  // A zero YRes means the same as XRes.
  w.yres = r.YRes ? r.YRes : r.XRes;
  if (w.xres < kMinResolution || w.xres > kMaxResolution || w.yres < kMinResolution ||
      w.yres > kMaxResolution)
    return WindowError::BadResolution;

  const FormatRow* row = nullptr;
  // This is equality, not a bit test, so the mask must equal one row's mask.
  for (const FormatRow& f : kFormats)
    if (r.CompositionMask == f.mask) row = &f;
  if (!row) return WindowError::BadComposition;
  w.format = row->format;
  w.bitsPerPixel = row->bits;

  switch (r.FeederMode) {
    case kFeedFlatbed: w.flatbed = true; break;
    case kFeedAdfFront: break;
    case kFeedDuplex: w.duplex = true; break;
    case kFeedAdfBack: w.backOnly = true; break;
    default: return WindowError::BadFeederMode;
  }

  // A zero PixelsPerLine is derived from Width: Width 10200 at unit 1200 and 300 dpi gives
  // 10200*300/1200 = 2550 pixels.
  uint64_t pixels = r.PixelsPerLine;
  if (pixels == 0) pixels = uint64_t{r.Width} * w.xres / w.unit;
  if (pixels == 0 || pixels > kMaxPixels || pixels > kMaxInches * w.xres) return WindowError::BadGeometry;
  w.pixels = static_cast<uint32_t>(pixels);
  // Lines round up to whole bytes, so 2550 line-art pixels need (2550+7)/8 = 319 bytes.
  // BytesPerLine may add up to 64 bytes of padding, so 319..383 pass.
  const uint64_t minBytes = (pixels * w.bitsPerPixel + 7) / 8;
  uint64_t bpl = r.BytesPerLine ? r.BytesPerLine : minBytes;
  if (bpl < minBytes || bpl > minBytes + 64) return WindowError::BadGeometry;
  w.bytesPerLine = static_cast<uint32_t>(bpl);

  uint64_t lines = r.Lines;
  // With duplex and this unit, Lines counts both sides together and is halved to give one side.
  const bool countsBothSides = w.duplex && w.unit == kBothSidesLineCountUnit;
  // Lines and length both 0xFFFFFFFF: an open-ended page, the paper decides.
  const bool openEnded = r.Lines == 0xFFFFFFFFu && r.Length == 0xFFFFFFFFu;
  // Both the 32-bit and the 16-bit all-ones value mean no count. Unless Length is also all-ones,
  // the count then comes from Length.
  if (lines == 0xFFFFFFFFu || lines == 0xFFFFu) lines = 0;  // open-ended: the paper decides
  if (countsBothSides) lines /= 2;
  // Length 13200 at unit 1200 and 300 dpi gives 3300 lines.
  if (lines == 0 && !openEnded) lines = uint64_t{r.Length} * w.yres / w.unit;
  // An open-ended page gets the longest side allowed: 300 inches at yres, which is 90000 lines at
  // 300 dpi.
  if (lines == 0) lines = kMaxInches * w.yres;
  if (lines > kMaxInches * w.yres) return WindowError::BadGeometry;
  w.sideLines = static_cast<uint32_t>(lines);
  // Offsets are in unit steps, so the limit is 300 inches expressed in that unit.
  if (uint64_t{r.XStart} > kMaxInches * w.unit || uint64_t{r.YStart} > kMaxInches * w.unit)
    return WindowError::BadGeometry;

  switch (r.Compression) {
    case kCompressNone: break;
    case kCompressJpeg:
    case kCompressJpegFixed:
      w.jpeg = true;
      // Both image dimensions must fit the JPEG size fields. Only Gray8 and Color24 may be
      // compressed.
      if (w.pixels > kMaxJpegSize || w.sideLines > kMaxJpegSize) return WindowError::BadCompression;
      if (w.format == PixelFormat::Gray8) {
        w.jpegSampling = kJpegGray;
      } else if (w.format == PixelFormat::Color24) {
        // Colour JPEG takes its sampling from CompressArg when that lies within
        // kJpeg420..kJpeg444, and otherwise uses kJpeg444.
        w.jpegSampling = (r.CompressArg >= kJpeg420 && r.CompressArg <= kJpeg444) ? r.CompressArg : kJpeg444;
      } else {
        return WindowError::BadCompression;
      }
      break;
    default: return WindowError::BadCompression;
  }

  // ImageFlags bit 0 inverts the image. Bits 1-3 pick a colour filter, and values 4-7 fall back to
  // 0.
  w.invert = (r.ImageFlags & 0x01) != 0;
  w.colourFilter = (r.ImageFlags >> 1) & 0x07;
  if (w.colourFilter > 3) w.colourFilter = 0;
  w.pagesPerJob = r.PagesPerJob;
  out = w;
  return WindowError::None;
}

}  // namespace

WindowError ParseWindow(std::span<const uint8_t> bytes, ScanWindow& out) {
  // Older descriptors stop after byte 63; everything after it is reserved.
  constexpr size_t kMinimumLength = 64;
  // Shorter buffers are refused. Buffers between 64 bytes and sizeof r leave the tail zeroed by
  // r{}, and longer ones are cut at sizeof r.
  if (bytes.size() < kMinimumLength) return WindowError::BadLength;
  NewWindowRecord r{};
  std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
  NewWindowFromDevice(r);
  return CheckWindow(r, out);
}

// Reads big-endian fields at fixed offsets. Positions are in 1/1200 inch because BaseResolution is
// forced to 1200.
WindowError ParseFirstGenerationWindow(std::span<const uint8_t> b, ScanWindow& out) {
  // Header (8 bytes) and a descriptor of 62, 66 or 71 bytes.
  constexpr size_t kShortest = 8 + 62;
  if (b.size() < kShortest) return WindowError::BadLength;
  NewWindowRecord r{};
  r.BaseResolution = 1200;
  r.XRes = ReadBE16(&b[10]);
  r.YRes = ReadBE16(&b[12]);
  r.XStart = ReadBE32(&b[14]);
  r.YStart = ReadBE32(&b[18]);
  r.Width = ReadBE32(&b[22]);
  r.Length = ReadBE32(&b[26]);
  r.Brightness = static_cast<int8_t>(b[30]);
  r.Threshold = b[31];
  r.Contrast = static_cast<int8_t>(b[32]);
  const uint8_t imageComp = b[33];
  // Bytes per line is a 24-bit value: b[67] is the high byte above the 16-bit value at offset 53.
  const uint32_t bytesPerLine = uint32_t{b[67]} << 16 | ReadBE16(&b[53]);
  r.BytesPerLine = bytesPerLine;
  // Pixels per line follows from bytes per line: 8 per byte for 1-bit modes, 1 for grey and a
  // third for colour. So 319 line-art bytes give 2552 pixels, which still needs exactly 319 bytes
  // in CheckWindow.
  switch (imageComp) {
    case 0: r.CompositionMask = kCompLineArt, r.PixelsPerLine = bytesPerLine * 8; break;
    case 1: r.CompositionMask = kCompHalftone, r.PixelsPerLine = bytesPerLine * 8; break;
    case 2: r.CompositionMask = kCompGray8, r.PixelsPerLine = bytesPerLine; break;
    case 5: r.CompositionMask = kCompColor24, r.PixelsPerLine = bytesPerLine / 3; break;
    default: return WindowError::BadComposition;
  }
  // Bit 7 of byte 37 becomes the invert flag.
  r.ImageFlags = (b[37] & 0x80) ? 0x01 : 0x00;
  r.Lines = uint32_t{b[68]} << 16 | ReadBE16(&b[55]);
  const uint8_t adf = b[50], cap = b[65];
  // If bit 7 of byte 50 is clear the window is flatbed. Otherwise byte 65 picks duplex (bit 4)
  // ahead of back-only (bit 3), and front is the default.
  r.FeederMode = !(adf & 0x80) ? kFeedFlatbed : (cap & 0x10) ? kFeedDuplex : (cap & 0x08) ? kFeedAdfBack : kFeedAdfFront;
  // Any non-zero code other than 3 is taken as plain JPEG.
  r.Compression = b[40] == 0 ? kCompressNone : b[40] == 3 ? kCompressJpegFixed : kCompressJpeg;
  r.CompressArg = b[41];
  // These are optional trailing bytes of the longer descriptors, and absent ones read as zero.
  r.PagesPerJob = b.size() > 70 ? b[70] : 0;
  r.JpegQuality = b.size() > 73 ? b[73] : 0;
  return CheckWindow(r, out);
}

}  // namespace px::emu::scan
