// Windows as the drivers send them, for the scan engine's tests.
#pragma once

#include "emulator/scan/ScanWindow.h"

#include <cstdint>
#include <vector>

namespace px::emu::scan::test {

// The window in inches and dots per inch. MakeWindow turns it into record bytes. By default it is
// 2.5 by 1.5 inches at 100 dpi, with no compression and one page per job.
struct WindowSpec {
  uint32_t composition = kCompGray8;
  uint16_t feeder = kFeedAdfFront;
  uint16_t unit = 1200;  // 1200: lldcore's window, 300: the classic driver's
  uint16_t dpi = 100;
  double left = 0, top = 0;  // inches
  double width = 2.5, length = 1.5;
  uint8_t compression = kCompressNone;
  uint8_t compressArg = 0;
  uint8_t quality = 0;
  uint16_t pagesPerJob = 1;
  bool continuous = false;  // the feeder goes on with the next sheet by itself
};

// Any composition not listed here counts as 8 bits per pixel. That includes kCompGray8 and masks
// that combine several compositions.
inline uint32_t BitsOf(uint32_t composition) {
  switch (composition) {
    case kCompLineArt: case kCompHalftone: case kCompErrorDiffusion: return 1;
    case kCompGray4: return 4;
    case kCompGray16: return 16;
    case kCompColor24: return 24;
    case kCompColor48: return 48;
    default: return 8;
  }
}

// Rounds to the nearest pixel: 2.5 inches at 100 dpi is 250 pixels, and 1.5 inches is 150 lines.
inline uint32_t PixelsOf(const WindowSpec& s) { return static_cast<uint32_t>(s.width * s.dpi + 0.5); }
inline uint32_t LinesOf(const WindowSpec& s) { return static_cast<uint32_t>(s.length * s.dpi + 0.5); }
// Rounds up to whole bytes: 250 pixels of 24 bits take 750 bytes, and 250 pixels of 1 bit take
// (250 + 7) / 8 = 32.
inline uint32_t BytesPerLineOf(const WindowSpec& s) { return (PixelsOf(s) * BitsOf(s.composition) + 7) / 8; }

inline std::vector<uint8_t> MakeWindow(const WindowSpec& s) {
  NewWindowRecord r{};
  r.PageCode = 2;
  r.WindowLength = 96;
  r.BaseResolution = s.unit;
  // Positions and sizes are in 1/unit inch: a left edge of 1.25 inches at unit 1200 becomes 1500.
  r.XStart = static_cast<uint32_t>(s.left * s.unit + 0.5);
  r.YStart = static_cast<uint32_t>(s.top * s.unit + 0.5);
  r.Width = static_cast<uint32_t>(s.width * s.unit + 0.5);
  r.Length = static_cast<uint32_t>(s.length * s.unit + 0.5);
  r.XRes = r.YRes = s.dpi;
  r.PixelsPerLine = PixelsOf(s);
  // Only a duplex window in 1/1200 inch carries both sides. Its 150 lines are sent as 300; at unit
  // 300 they stay 150.
  const bool bothSides = s.feeder == kFeedDuplex && s.unit == 1200;
  r.Lines = LinesOf(s) * (bothSides ? 2 : 1);
  r.BytesPerLine = BytesPerLineOf(s);
  r.CompositionMask = s.composition;
  r.FeederMode = s.feeder;
  r.Compression = s.compression;
  r.CompressArg = s.compressArg;
  r.JpegQuality = s.quality;
  r.PagesPerJob = s.pagesPerJob;
  // The value-initialised record leaves every other PaperFlags1 bit zero.
  if (s.continuous) r.PaperFlags1 |= 0x01;
  // NewWindowToDevice runs on the record before its bytes are copied. ScanWindow_test expects
  // ParseWindow to give back the values set here.
  NewWindowToDevice(r);
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

}  // namespace px::emu::scan::test
