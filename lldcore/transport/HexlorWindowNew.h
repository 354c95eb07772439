// The New generation's window page (96 bytes), built from the driver's
// HexlorWindow for each SetWindow.  Built in host order, then turned into
// wire order by WindowToDeviceNew.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HexlorWindow.h"
#include "Unaligned.h"

#pragma pack(push, 1)
struct alignas(4) HexlorWindowNew {
  uint16_t Reserved0;
  uint8_t PageCode;                     // 0x02
  Unaligned<uint16_t> WindowLength;     // 96
  Unaligned<uint16_t> BaseResolution;   // 1200: unit of the positions
  Unaligned<uint32_t> XStart;
  Unaligned<uint32_t> YStart;
  Unaligned<uint32_t> Width;
  Unaligned<uint32_t> Length;
  Unaligned<uint16_t> XRes;
  Unaligned<uint16_t> YRes;
  Unaligned<uint32_t> PixelsPerLine;
  Unaligned<uint32_t> Lines;
  Unaligned<uint32_t> BytesPerLine;
  Unaligned<uint32_t> CompositionMask;  // one bit per image composition
  Unaligned<uint16_t> FeederMode;       // 0 flatbed, 1 ADF front, 4 duplex, 5 back only
  uint8_t Compression;                  // 0 none, 3 JPEG, 4 other compression
  uint8_t CompressArg;
  uint8_t JPEGQuality;
  uint8_t Reserved48[2];
  uint8_t Contrast;
  uint8_t Brightness;
  uint8_t HalftoneNum;
  uint8_t Highlight;
  uint8_t Shadow;
  uint8_t Reverse;
  uint8_t Threshold;
  Unaligned<uint16_t> PagesPerJob;
  uint8_t BackgroundLines;
  Unaligned<uint16_t> Reserved60;
  uint8_t MultifeedFlags;
  uint8_t FeedFlags;
  uint8_t Reserved64[32];
};
#pragma pack(pop)

static_assert(sizeof(HexlorWindowNew) == 96 && alignof(HexlorWindowNew) == 4);
static_assert(offsetof(HexlorWindowNew, XStart) == 7);
static_assert(offsetof(HexlorWindowNew, XRes) == 23);
static_assert(offsetof(HexlorWindowNew, PixelsPerLine) == 27);
static_assert(offsetof(HexlorWindowNew, CompositionMask) == 39);
static_assert(offsetof(HexlorWindowNew, FeederMode) == 43);
static_assert(offsetof(HexlorWindowNew, Contrast) == 50);
static_assert(offsetof(HexlorWindowNew, PagesPerJob) == 57);
static_assert(offsetof(HexlorWindowNew, Reserved60) == 60);
static_assert(offsetof(HexlorWindowNew, FeedFlags) == 63);

inline constexpr uint16_t kWindowNewLength = sizeof(HexlorWindowNew);

// Fills `out` (host order) from the driver's host-order window.
void BuildWindowNew(const HexlorWindow& window, HexlorWindowNew& out);

// Between host order and wire order, in either direction (its own inverse).
void WindowToDeviceNew(HexlorWindowNew& window);
