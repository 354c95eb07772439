/*
 * Builds test images, encodes them to baseline JPEG in memory with libjpeg, and takes files apart
 * for comparison. SmoothImage makes interleaved samples that EncodeJpeg compresses into a complete
 * file. EntropyData then strips that file down to its scan bytes, and MeanAbsDiff scores how close
 * two equal-size sample arrays are. The functions share no state and can be called in any order.
 */
#include "JpegTestSupport.h"
#include "common/ByteOrder.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace jpegtest {

Bytes SmoothImage(int width, int height, int components, uint32_t seed) {
  Bytes out(static_cast<size_t>(width) * height * components);
  std::mt19937 rng(seed);
  // The seed only shifts the sine bands, by 0 to 63 rows, so different seeds give different but
  // equally smooth images.
  const double phase = rng() % 64;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double dx = x - width / 2.0, dy = y - height / 2.0;
      // The +1 keeps the divisor positive. At the centre, for example x=5, y=5 in a 10 by 10
      // image, dx=dy=0 and disc is exactly 1.
      double disc = std::exp(-(dx * dx + dy * dy) / (0.1 * width * height + 1));
      for (int c = 0; c < components; ++c) {
        double v = 40 + 120.0 * x / width + 60.0 * disc + 20 * std::sin((y + phase + 13 * c) / 23.0);
        out[(static_cast<size_t>(y) * width + x) * components + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  return out;
}

Bytes EncodeJpeg(const Bytes& pixels, int width, int height, int components, int sampling, const uint8_t* luma,
                 const uint8_t* chroma) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates `out` and grows it while compressing. It is copied at the end and then
  // released with free.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults depend on in_color_space, so the colour space must be set before this call.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (luma) {
    unsigned int table[64];
    for (int i = 0; i < 64; ++i) table[i] = luma[i];
    // A scale of 100 keeps the given entries as they are, and forcing baseline limits them to
    // 1..255. The chroma table is only added when a luma table is given too.
    jpeg_add_quant_table(&info, 0, table, 100, TRUE);
    if (chroma) {
      for (int i = 0; i < 64; ++i) table[i] = chroma[i];
      jpeg_add_quant_table(&info, 1, table, 100, TRUE);
    }
  }
  if (components == 3) {
    // This overrides libjpeg's default factors for component 0. For example, sampling 3 gives 2x2
    // luma against 1x1 chroma, and sampling 0 gives 1x1 for every component.
    info.comp_info[0].h_samp_factor = (sampling == 1 || sampling == 3) ? 2 : 1;
    info.comp_info[0].v_samp_factor = (sampling == 2 || sampling == 3) ? 2 : 1;
  }
  // Without optimisation the standard Huffman tables are written unchanged.
  info.optimize_coding = FALSE;
  info.write_JFIF_header = FALSE;
  jpeg_start_compress(&info, TRUE);
  const int stride = width * components;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<size_t>(info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  Bytes result(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return result;
}

Bytes EntropyData(const Bytes& jpeg) {
  // Starts past the 2-byte start-of-image marker. Each segment's big-endian length counts its own
  // 2 length bytes, so a DQT of length 67 at offset 2 puts the next marker at 71.
  size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    uint8_t marker = jpeg[pos + 1];
    size_t len = ReadBE16(&jpeg[pos + 2]);
    pos += 2 + len;
    if (marker == 0xDA) break;
  }
  size_t end = jpeg.size();
  // Drops the trailing end-of-image marker when it is present.
  if (end >= 2 && jpeg[end - 2] == 0xFF && jpeg[end - 1] == 0xD9) end -= 2;
  return Bytes(jpeg.begin() + static_cast<long>(pos), jpeg.begin() + static_cast<long>(end));
}

double MeanAbsDiff(const Bytes& a, const Bytes& b) {
  // A size mismatch or empty input returns a huge value, so any closeness threshold fails. For
  // example, {10,20} against {12,17} gives (2+3)/2 = 2.5.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

}  // namespace jpegtest
