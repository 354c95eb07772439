// Decodes a PNG file in a test, as a reader sees the page a program wrote:
// libpng checks every chunk's CRC and the image data's checksum on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace px::test {

struct PngImage {
  bool ok = false;
  std::string error;  // why not, when not ok
  uint32_t width = 0, height = 0;
  int channels = 0, bitDepth = 0;         // the file's own
  int colour = 0;                         // PNG's colour type
  uint32_t xPerMetre = 0, yPerMetre = 0;  // PNG's resolution, 0 where not told
  std::vector<std::vector<uint8_t>> rows;  // top down
};

// With `expandTo8`, rows of fewer bits a sample (line art) come a byte a
// sample, 0 black and 255 white; the depth told stays the file's.
PngImage DecodePng(const std::filesystem::path& path, bool expandTo8 = false);

}  // namespace px::test
