// Decodes a JPEG stream in a test, to check what a scan produced: the
// scanner's own JPEG sides, the driver's pages, the files a program wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace px::test {

struct JpegImage {
  bool ok = false;            // decoded to the end without a fatal error
  int warnings = 0;           // what the decoder put up with (corrupt data it skipped)
  std::string error;          // the decoder's message when not ok
  uint32_t width = 0, height = 0, components = 0;
  std::vector<uint8_t> pixels;  // rows top down, `components` bytes a pixel
};

JpegImage DecodeJpeg(const uint8_t* data, size_t size);

}  // namespace px::test
