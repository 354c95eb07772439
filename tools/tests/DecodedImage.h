// Page files as a reader sees them, for the tests of what the scanning
// program and the client library write: a PNG decoded by libpng, which
// checks every chunk's CRC and the image data's checksum on the way.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace pxtest {

struct DecodedImage {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int channels = 0, bitDepth = 0;
  int colour = 0;                         // PNG's colour type
  uint32_t xPerMetre = 0, yPerMetre = 0;  // PNG's resolution, 0 where not told
  std::vector<std::vector<uint8_t>> rows;
};

inline DecodedImage DecodePng(const std::filesystem::path& path) {
  DecodedImage d;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return d;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    d.channels = png_get_channels(png, info);
    d.bitDepth = png_get_bit_depth(png, info);
    d.colour = png_get_color_type(png, info);
    d.xPerMetre = png_get_x_pixels_per_meter(png, info);
    d.yPerMetre = png_get_y_pixels_per_meter(png, info);
    std::vector<uint8_t> row(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < d.height; ++y) {
      png_read_row(png, row.data(), nullptr);
      d.rows.push_back(row);
    }
    png_read_end(png, nullptr);
    d.ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return d;
}

}  // namespace pxtest
