// The quantisation pair the driver sends for a window's JPEG quality and
// writes into the JFIF header of each side: the JPEG standard's base tables
// scaled by the IJG quality rule.
#include <algorithm>

#include "JpegTables.h"
#include "JpegStandardTables.h"

using jpegstd::kBaseChrominance;
using jpegstd::kBaseLuminance;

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
