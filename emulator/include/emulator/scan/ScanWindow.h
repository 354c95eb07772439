// The scan window as the device receives it with SET WINDOW (0xE4): 96
// bytes, big-endian, sent by lldcore and by the classic driver alike.  The
// two drivers differ in a few fields; the device reads what both mean:
//  - positions and sizes are in units of 1/`BaseResolution` inch (lldcore
//    sends 1200, the classic driver 300);
//  - the line count of a duplex window covers both sides in 1/1200-inch
//    windows and one side in the others (lldcore doubles it, the classic
//    driver does not);
//  - brightness and contrast are signed offsets around 0 (lldcore folds its
//    tone into the gamma tables and sends 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace px::emu::scan {

#pragma pack(push, 1)
struct NewWindowRecord {
  uint16_t ApiVersion;        // 0-1
  uint8_t PageCode;           // 2: 0x02
  uint16_t WindowLength;      // 3-4: 96
  uint16_t BaseResolution;    // 5-6: unit of positions, per inch
  uint32_t XStart;            // 7-10
  uint32_t YStart;            // 11-14
  uint32_t Width;             // 15-18
  uint32_t Length;            // 19-22
  uint16_t XRes;              // 23-24
  uint16_t YRes;              // 25-26
  uint32_t PixelsPerLine;     // 27-30
  uint32_t Lines;             // 31-34
  uint32_t BytesPerLine;      // 35-38
  uint32_t CompositionMask;   // 39-42
  uint16_t FeederMode;        // 43-44
  uint8_t Compression;        // 45
  uint8_t CompressArg;        // 46
  uint8_t JpegQuality;        // 47
  uint8_t Reserved48[2];      // 48-49
  int8_t Contrast;            // 50
  int8_t Brightness;          // 51
  uint8_t Halftone;           // 52
  uint8_t Highlight;          // 53
  uint8_t Shadow;             // 54
  uint8_t ImageFlags;         // 55: bit 0 invert, bits 1-3 colour filter
  uint8_t Threshold;          // 56
  uint16_t PagesPerJob;       // 57-58
  uint8_t BackgroundLines;    // 59
  uint16_t FeedLengthMargin;  // 60-61
  uint8_t PaperFlags1;        // 62
  uint8_t PaperFlags2;        // 63
  uint8_t Reserved64[32];     // 64-95
};
#pragma pack(pop)
static_assert(sizeof(NewWindowRecord) == 96, "window record is 96 bytes on the wire");

// Turns the big-endian multi-byte fields of the record into host order.
void NewWindowFromDevice(NewWindowRecord& record);
// The inverse, for tests and tools that build a window.
void NewWindowToDevice(NewWindowRecord& record);

// Composition mask bits (window bytes 39-42).
inline constexpr uint32_t kCompLineArt = 0x001;
inline constexpr uint32_t kCompHalftone = 0x002;
inline constexpr uint32_t kCompErrorDiffusion = 0x004;
inline constexpr uint32_t kCompGray4 = 0x008;
inline constexpr uint32_t kCompGray8 = 0x010;
inline constexpr uint32_t kCompGray16 = 0x020;
inline constexpr uint32_t kCompColor24 = 0x080;
inline constexpr uint32_t kCompColor48 = 0x200;

// Feeder modes (window bytes 43-44).
inline constexpr uint16_t kFeedFlatbed = 0;
inline constexpr uint16_t kFeedAdfFront = 1;
inline constexpr uint16_t kFeedDuplex = 4;
inline constexpr uint16_t kFeedAdfBack = 5;

// Compression byte (45).
inline constexpr uint8_t kCompressNone = 0;
inline constexpr uint8_t kCompressJpeg = 3;
inline constexpr uint8_t kCompressJpegFixed = 4;

// JPEG sampling (byte 46).
inline constexpr uint8_t kJpeg420 = 1;
inline constexpr uint8_t kJpeg422 = 2;
inline constexpr uint8_t kJpeg444 = 3;
inline constexpr uint8_t kJpegGray = 4;

enum class PixelFormat { LineArt, Halftone, ErrorDiffusion, Gray4, Gray8, Gray16, Color24, Color48 };

// What the device makes of a window: checked and derived values.
struct ScanWindow {
  NewWindowRecord raw{};          // host order
  uint32_t unit = 1200;           // positions per inch
  PixelFormat format = PixelFormat::Gray8;
  uint32_t bitsPerPixel = 8;
  uint32_t xres = 0, yres = 0;
  uint32_t pixels = 0;            // pixels per line
  uint32_t bytesPerLine = 0;
  uint32_t sideLines = 0;         // lines per side the window asks for
  bool flatbed = false;
  bool duplex = false;
  bool backOnly = false;
  bool jpeg = false;
  uint8_t jpegSampling = kJpeg444;
  bool invert = false;
  uint8_t colourFilter = 0;       // 0 none, 1 red, 2 green, 3 blue
  uint32_t pagesPerJob = 0;       // 0: continuous feeding
};

enum class WindowError { None, BadLength, BadResolution, BadComposition, BadGeometry, BadCompression, BadFeederMode };

// Parses and checks a window as the device receives it (wire order).
WindowError ParseWindow(std::span<const uint8_t> bytes, ScanWindow& out);
// The same for the first command generation's window: the 8-byte header and
// a 62-, 66- or 71-byte descriptor, positions in 1/1200 inch.
WindowError ParseFirstGenerationWindow(std::span<const uint8_t> bytes, ScanWindow& out);

// A duplex window in this base unit counts the lines of both sides.
inline constexpr uint32_t kBothSidesLineCountUnit = 1200;

}  // namespace px::emu::scan
