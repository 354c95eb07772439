// The quantisation pair the driver sends for a window's JPEG quality and
// writes into the JFIF header of each side: the JPEG standard's base tables
// scaled by the IJG quality rule.
#include <algorithm>

#include "JpegTables.h"

namespace {

// The base tables of the JPEG standard (luminance, chrominance), natural order.
constexpr BYTE kBaseLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr BYTE kBaseChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

}  // namespace

void ComputeQuantTables(int quality, BYTE* luminance, BYTE* chrominance) {
  quality = std::clamp(quality, 1, 100);
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  for (int i = 0; i < 64; ++i) {
    const int l = (kBaseLuminance[i] * scale + 50) / 100;
    const int c = (kBaseChrominance[i] * scale + 50) / 100;
    luminance[i] = static_cast<BYTE>(std::clamp(l, 1, 255));
    chrominance[i] = static_cast<BYTE>(std::clamp(c, 1, 255));
  }
}
