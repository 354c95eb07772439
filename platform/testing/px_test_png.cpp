/*
 * Decodes a whole PNG through libpng's row reader, keeping the file's own header values, read
 * before any transform, apart from the row shape libpng delivers after it. A libpng error longjmps
 * back to the setjmp point, which gives a result with ok false and no rows.
 */
#include "px_test_png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace px::test {

PngImage DecodePng(const std::filesystem::path& path, bool expandTo8) {
  PngImage d;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    d.error = "cannot be opened";
    return d;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    // Depth and colour type are taken before png_read_update_info, so they stay the file's own
    // even when expandTo8 widens the samples.
    d.bitDepth = png_get_bit_depth(png, info);
    d.colour = png_get_color_type(png, info);
    d.xPerMetre = png_get_x_pixels_per_meter(png, info);
    d.yPerMetre = png_get_y_pixels_per_meter(png, info);
    if (expandTo8) png_set_expand_gray_1_2_4_to_8(png);
    png_read_update_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    d.channels = png_get_channels(png, info);
    std::vector<uint8_t> row(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < d.height; ++y) {
      png_read_row(png, row.data(), nullptr);
      d.rows.push_back(row);
    }
    png_read_end(png, nullptr);
    d.ok = true;
  } else {
    d.rows.clear();
    d.error = "libpng refused it";
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return d;
}

}  // namespace px::test
