// How the scanner wants its calibration: pixels per line, gains, shading
// and dark-shading targets.  Held in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Unaligned.h"

#pragma pack(push, 1)
struct alignas(4) HexlorCalibrationFormat {
  uint16_t PixelPerLine;
  uint8_t BytesPerChannel;
  uint8_t lineCount;
  uint8_t Flag;
  uint8_t Ability1;
  uint8_t RGain;
  uint8_t GGain;
  uint8_t BGain;
  Unaligned<uint16_t> RShading;
  Unaligned<uint16_t> GShading;
  Unaligned<uint16_t> BShading;
  Unaligned<uint16_t> RDarkShading;
  Unaligned<uint16_t> GDarkShading;
  Unaligned<uint16_t> BDarkShading;
  uint8_t TrueGrayGain;
  uint16_t TrueGrayShadingTarget;
  uint16_t TrueGrayDarkShading;
  uint8_t Reserved[6];
};
#pragma pack(pop)

static_assert(sizeof(HexlorCalibrationFormat) == 32 && alignof(HexlorCalibrationFormat) == 4);
static_assert(offsetof(HexlorCalibrationFormat, RShading) == 9);
static_assert(offsetof(HexlorCalibrationFormat, BDarkShading) == 19);
static_assert(offsetof(HexlorCalibrationFormat, TrueGrayGain) == 21);
static_assert(offsetof(HexlorCalibrationFormat, TrueGrayShadingTarget) == 22);
static_assert(offsetof(HexlorCalibrationFormat, TrueGrayDarkShading) == 24);

// Between host order and wire order, in either direction.
void CalibrationFormatByteSwap(HexlorCalibrationFormat& format);
