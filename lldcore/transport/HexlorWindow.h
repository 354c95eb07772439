// The scan window as the driver holds it (host byte order): an 8-byte
// header and one window descriptor.  The first generation sends it as it
// stands after WindowToDevice; the New generation builds its own window
// (HexlorWindowNew) from it.  Lengths and positions are in 1/1200 inch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Unaligned.h"

#pragma pack(push, 1)
struct HexlorWindowHeader {
  uint8_t Reserved[6];
  // Descriptor length sent: 71, 66 or 62 depending on the model.
  Unaligned<uint16_t> Length;
};

struct HexlorWindowDescriptor {
  uint8_t Identify;
  uint8_t Reserved;
  Unaligned<uint16_t> XRes;  // dots per inch
  Unaligned<uint16_t> YRes;
  Unaligned<uint32_t> XStart;
  Unaligned<uint32_t> YStart;
  Unaligned<uint32_t> Width;
  Unaligned<uint32_t> Length;
  uint8_t Brightness;
  uint8_t Threshold;
  uint8_t Contrast;
  uint8_t ImageComp;  // 0 bi-level, 1 dithered, 2 grey, 5 colour
  uint8_t BitsPerChannel;
  Unaligned<uint16_t> HalftoneNum;
  uint8_t RIF;  // 0x80: reverse image
  Unaligned<uint16_t> BitOrder;
  uint8_t CompressType;  // 0 none, otherwise JPEG
  uint8_t CompressArg;
  Unaligned<uint16_t> wPaperLength;
  // Single bytes, never converted: [0] fixed-length flag, [3] paper flags.
  uint8_t Reserved2[4];
  uint8_t VendorSP;
  uint8_t VSPLength;
  uint8_t ADF;  // 0x80: the scan uses the feeder
  uint8_t Highlight;
  uint8_t Shadow;
  Unaligned<uint16_t> PixelNum;  // bytes per line, bits 0-15
  Unaligned<uint16_t> LineNum;   // lines, bits 0-15
  uint8_t UseTrans;
  uint8_t IRExposureFactor;
  Unaligned<uint16_t> RExposure;
  Unaligned<uint16_t> GExposure;
  Unaligned<uint16_t> BExposure;
  uint8_t SetCapEx1;  // 0x80 continuous feeding, 0x10 duplex, 0x08 back side only
  uint8_t AutofocusLinesPerSteps;
  uint8_t HiBytePixelNum;  // bytes per line, bits 16-23
  uint8_t HiByteLineNum;   // lines, bits 16-23
  uint8_t BackgroundLines;
  uint8_t PagesPerJob;
  uint8_t MFDenable;  // multifeed detection switches
  int8_t MFDlevel;    // multifeed detection sensitivity
  uint8_t JPEGQuality;
  uint8_t Reserved3[5];

  uint32_t BytesPerLine() const { return (uint32_t{HiBytePixelNum} << 16) | PixelNum.get(); }
  uint32_t Lines() const { return (uint32_t{HiByteLineNum} << 16) | LineNum.get(); }
};

struct HexlorWindow {
  HexlorWindowHeader Data;
  HexlorWindowDescriptor Desc;
};
#pragma pack(pop)

static_assert(sizeof(HexlorWindowHeader) == 8);
static_assert(sizeof(HexlorWindowDescriptor) == 71);
static_assert(sizeof(HexlorWindow) == 79);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, XStart) == 14);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, Length) == 26);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, HalftoneNum) == 35);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, Reserved2) == 44);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, PixelNum) == 53);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, BExposure) == 63);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, SetCapEx1) == 65);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, PagesPerJob) == 70);
static_assert(offsetof(HexlorWindow, Desc) + offsetof(HexlorWindowDescriptor, JPEGQuality) == 73);

// Descriptor lengths the models use.
inline constexpr uint16_t kWindowDescriptorLength62 = 62;
inline constexpr uint16_t kWindowDescriptorLength66 = 66;
inline constexpr uint16_t kWindowDescriptorLength71 = 71;

// Between host order and wire order, in either direction (its own inverse).
void WindowToDevice(HexlorWindow& window);
