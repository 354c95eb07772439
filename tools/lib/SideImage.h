// One side of one scanned page, put together from its blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pxscan {

// What a side's blocks tell of it from the first one on: which side it is
// and how its bytes lie.  Bytes of one side go on only where its layout
// stays the same.
struct SideLayout {
  uint32_t page = 0;
  bool back = false;
  bool jpeg = false;
  uint32_t width = 0;  // pixels
  uint32_t bytesPerLine = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t xResolution = 0, yResolution = 0;
  std::string pixels, interleave, lineOrder, pixelOrder, pixelGender, bitOrder;

  bool operator==(const SideLayout&) const = default;
};

struct SideImage : SideLayout {
  bool ended = false;  // the side's last block arrived
  uint32_t lines = 0;  // raw sides: lines in data
  uint64_t imageSize = 0;  // JPEG: the stream's size as the driver counted it
  // Raw: lines × bytesPerLine bytes as the device delivered them.  JPEG: the
  // stream, header to end-of-image marker.
  std::vector<uint8_t> data;
};

}  // namespace pxscan
