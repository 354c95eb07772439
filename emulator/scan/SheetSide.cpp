/*
 * Loads a page side from a PNG or binary PNM file into an 8-bit RGB raster and samples it for
 * scanning. LoadSideImage reads the whole file and picks a decoder by its leading bytes. Each
 * decoder builds a RasterSide from the pixels and a resolution: PNG takes it from a pHYs chunk
 * when present, and PNM always uses the default. RenderLine maps each output pixel's grid point
 * back into source pixels, averaging a box when the footprint spans several pixels and
 * interpolating bilinearly otherwise.
 */
#include "emulator/scan/SheetSide.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "common/ByteOrder.h"

namespace px::emu::scan {
namespace {

// A side larger than this is refused rather than loaded: 60 inches at 1200 dpi
// in both directions is far beyond anything the feeder takes.
constexpr uint64_t kMaxSidePixels = 120'000'000;
// Files over 1 GiB are refused before any bytes are read.
constexpr uint64_t kMaxFileBytes = 1ull << 30;
// Pixels per metre divided by this gives dpi, so 11811 per metre is about 300 dpi.
constexpr double kInchesPerMetre = 39.3700787;

bool ReadWholeFile(const std::filesystem::path& file, std::vector<uint8_t>& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot open " + file.string();
    return false;
  }
  // The size comes from seeking to the end, and the stream is then rewound for the read. An empty
  // file succeeds with empty data.
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  if (size > kMaxFileBytes) {
    error = "file too large: " + file.string();
    return false;
  }
  in.seekg(0);
  out.resize(size);
  if (size && !in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size))) {
    error = "cannot read " + file.string();
    return false;
  }
  return true;
}

// The pHYs chunk, when it says pixels per metre, gives the scan resolution.
void FindPngResolution(const std::vector<uint8_t>& data, double& dpiX, double& dpiY) {
  // Walks the chunks after the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, the
  // body and a 4-byte CRC, hence 12 + len per step. The search stops at the first IDAT, since PNG
  // places pHYs before the image data.
  size_t pos = 8;
  while (pos + 12 <= data.size()) {
    const uint32_t len = ReadBE32(&data[pos]);
    const uint8_t* type = &data[pos + 4];
    if (std::memcmp(type, "IDAT", 4) == 0) return;
    if (std::memcmp(type, "pHYs", 4) == 0 && len == 9 && pos + 8 + 9 <= data.size()) {
      const uint8_t* body = &data[pos + 8];
      // Unit 1 is the metre. With any other unit or a zero density, the defaults stay.
      if (body[8] == 1 && ReadBE32(body) > 0 && ReadBE32(body + 4) > 0) {
        dpiX = ReadBE32(body) / kInchesPerMetre;
        dpiY = ReadBE32(body + 4) / kInchesPerMetre;
      }
      return;
    }
    // A length beyond the buffer ends the walk.
    if (len > data.size()) return;
    pos += 12 + size_t{len};
  }
}

LoadResult LoadPng(const std::vector<uint8_t>& data, double defaultDpi) {
  LoadResult result;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Uses libpng's simplified API. The header is read first so the size can be checked before the
  // raster is allocated.
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    result.error = std::string("bad PNG: ") + image.message;
    return result;
  }
  if (image.width == 0 || image.height == 0 || uint64_t{image.width} * image.height > kMaxSidePixels) {
    png_image_free(&image);
    result.error = "PNG image size out of range";
    return result;
  }
  // Every PNG type is converted to 8-bit RGB, three bytes per pixel, and stride 0 means rows are
  // packed.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(size_t{image.width} * image.height * 3);
  png_color white{255, 255, 255};  // transparent areas are plain paper
  if (!png_image_finish_read(&image, &white, rgb.data(), 0, nullptr)) {
    result.error = std::string("bad PNG: ") + image.message;
    png_image_free(&image);
    return result;
  }
  double dpiX = defaultDpi, dpiY = defaultDpi;
  FindPngResolution(data, dpiX, dpiY);
  result.side = std::make_shared<RasterSide>(image.width, image.height, dpiX, dpiY, std::move(rgb));
  return result;
}

// Binary PNM: P4 (bitmap, 1 = black), P5 (grey), P6 (RGB), maxval up to 65535.
LoadResult LoadPnm(const std::vector<uint8_t>& data, double defaultDpi) {
  LoadResult result;
  // Parsing starts after the two-byte magic.
  size_t pos = 2;
  // Skips white space and '#' comments up to the end of the line, then reads one decimal number.
  // It fails when no digit follows or the value exceeds 32 bits.
  auto nextNumber = [&](uint64_t& value) {
    for (;;) {
      while (pos < data.size() && std::isspace(data[pos])) ++pos;
      if (pos < data.size() && data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    if (pos >= data.size() || !std::isdigit(data[pos])) return false;
    value = 0;
    while (pos < data.size() && std::isdigit(data[pos])) {
      value = value * 10 + (data[pos++] - '0');
      if (value > 0xFFFFFFFFull) return false;
    }
    return true;
  };
  const char kind = static_cast<char>(data[1]);
  uint64_t w = 0, h = 0, maxval = 1;
  // P4 has no maxval, so it keeps 1.
  if (!nextNumber(w) || !nextNumber(h) || (kind != '4' && !nextNumber(maxval))) {
    result.error = "bad PNM header";
    return result;
  }
  if (w == 0 || h == 0 || w * h > kMaxSidePixels || maxval == 0 || maxval > 65535) {
    result.error = "PNM image size out of range";
    return result;
  }
  ++pos;  // the single white-space byte before the raster
  const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
  const uint64_t channels = kind == '6' ? 3 : 1;
  // P4 rows are padded to whole bytes, so 10 pixels take 2 bytes. When maxval is above 255,
  // samples take 2 bytes, high byte first.
  const uint64_t rowBytes = kind == '4' ? (w + 7) / 8 : w * channels * sampleBytes;
  if (pos > data.size() || data.size() - pos < rowBytes * h) {
    result.error = "PNM raster truncated";
    return result;
  }
  std::vector<uint8_t> rgb(w * h * 3);
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* src = &data[pos + y * rowBytes];
    for (uint64_t x = 0; x < w; ++x) {
      uint8_t* dst = &rgb[(y * w + x) * 3];
      if (kind == '4') {
        const bool black = (src[x / 8] >> (7 - x % 8)) & 1;
        dst[0] = dst[1] = dst[2] = black ? 0 : 255;
        continue;
      }
      for (uint64_t c = 0; c < 3; ++c) {
        const uint8_t* s = src + (x * channels + (channels == 3 ? c : 0)) * sampleBytes;
        const uint32_t v = sampleBytes == 2 ? (uint32_t{s[0]} << 8 | s[1]) : s[0];
        // Rescales to 0..255 with rounding: at maxval 1023 a sample of 512 gives (130560+511)/1023
        // = 128. Grey images read the same sample for all three channels.
        dst[c] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
      }
    }
  }
  // PNM carries no resolution, so both axes use defaultDpi.
  result.side = std::make_shared<RasterSide>(static_cast<uint32_t>(w), static_cast<uint32_t>(h), defaultDpi,
                                             defaultDpi, std::move(rgb));
  return result;
}

}  // namespace

// The size in inches is pixels over dpi, so 2550 pixels at 300 dpi make 8.5 inches.
RasterSide::RasterSide(uint32_t width, uint32_t height, double dpiX, double dpiY, std::vector<uint8_t> rgb)
    : SheetSide(width / dpiX, height / dpiY), m_pw(width), m_ph(height), m_dpiX(dpiX), m_dpiY(dpiY),
      m_rgb(std::move(rgb)) {}

void RasterSide::RenderLine(const SamplingGrid& g, uint32_t line, uint32_t count, uint8_t* rgb) const {
  // Footprints are in inches, and multiplied by dpi they become source pixels. A 0.01-inch
  // footprint on a 300 dpi image covers 3 pixels and selects a 3x3 box. At 1.5 pixels or fewer in
  // both directions, bilinear interpolation is used instead.
  const double fx = g.footprintX * m_dpiX;  // footprint in source pixels
  const double fy = g.footprintY * m_dpiY;
  const bool box = fx > 1.5 || fy > 1.5;
  const int bw = std::max(1, static_cast<int>(std::lround(fx)));
  const int bh = std::max(1, static_cast<int>(std::lround(fy)));
  for (uint32_t i = 0; i < count; ++i) {
    // Output pixel i of this line sits at origin + line * row step + i * column step, in inches.
    const double x = g.x0 + line * g.rowDx + i * g.colDx;
    const double y = g.y0 + line * g.rowDy + i * g.colDy;
    // Points off the paper leave the caller's bytes untouched.
    if (!OnPaper(x, y)) continue;
    // The 0.5 shift puts integer coordinates at pixel centres.
    const double sx = x * m_dpiX - 0.5, sy = y * m_dpiY - 0.5;
    uint8_t* out = rgb + size_t{i} * 3;
    if (box) {
      // Average over the pixel's footprint, as the sensor integrates light.
      const int x0 = static_cast<int>(std::floor(sx - (bw - 1) / 2.0 + 0.5));
      const int y0 = static_cast<int>(std::floor(sy - (bh - 1) / 2.0 + 0.5));
      uint32_t sum[3] = {0, 0, 0}, n = 0;
      // The box is clipped to the image, and if nothing remains the output keeps its old value.
      for (int yy = std::max(0, y0); yy < std::min<int>(static_cast<int>(m_ph), y0 + bh); ++yy)
        for (int xx = std::max(0, x0); xx < std::min<int>(static_cast<int>(m_pw), x0 + bw); ++xx) {
          const uint8_t* p = Pixel(xx, yy);
          sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], ++n;
        }
      if (n)
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      continue;
    }
    // Clamping repeats the edge pixels, so all four neighbours always exist.
    const double cx = std::clamp(sx, 0.0, m_pw - 1.0), cy = std::clamp(sy, 0.0, m_ph - 1.0);
    const uint32_t ix = static_cast<uint32_t>(cx), iy = static_cast<uint32_t>(cy);
    const uint32_t ix1 = std::min(ix + 1, m_pw - 1), iy1 = std::min(iy + 1, m_ph - 1);
    const double ax = cx - ix, ay = cy - iy;
    for (int c = 0; c < 3; ++c) {
      const double top = Pixel(ix, iy)[c] * (1 - ax) + Pixel(ix1, iy)[c] * ax;
      const double bottom = Pixel(ix, iy1)[c] * (1 - ax) + Pixel(ix1, iy1)[c] * ax;
      out[c] = static_cast<uint8_t>(std::lround(top * (1 - ay) + bottom * ay));
    }
  }
}

LoadResult LoadSideImage(const std::filesystem::path& file, double defaultDpi) {
  LoadResult result;
  std::vector<uint8_t> data;
  if (!ReadWholeFile(file, data, result.error)) return result;
  // A non-positive default becomes 300 dpi.
  if (defaultDpi <= 0) defaultDpi = 300;
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The decoder is chosen by the file's content, not its name.
  if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) return LoadPng(data, defaultDpi);
  if (data.size() >= 3 && data[0] == 'P' && (data[1] == '4' || data[1] == '5' || data[1] == '6'))
    return LoadPnm(data, defaultDpi);
  result.error = "not a PNG or binary PNM file: " + file.string();
  return result;
}

}  // namespace px::emu::scan
