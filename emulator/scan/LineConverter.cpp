/*
 * Turns one line of 8-bit RGB samples into the scan window's output format. The constructor folds
 * the colour matrix, a brightness/contrast curve and the gamma tables into fixed-point weights and
 * lookup tables; Convert then tones each pixel and packs it as colour, grey, or 1-bit by
 * threshold, ordered dither or error diffusion. Convert must run once per line, top to bottom,
 * since the dither row and the diffusion error carry over between lines.
 */
#include "emulator/scan/LineConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace px::emu::scan {
namespace {

// Fixed-point 1.0: matrix coefficients and grey weights are stored times 1024, so 0.5 becomes 512.
constexpr int kOne = 1024;

constexpr uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

LineConverter::LineConverter(const ScanWindow& window, const DeviceTables& tables, ColourLayout layout)
    : m_w(window), m_layout(layout) {
  const auto& m = tables.matrix;
  bool identity = true;
  if (m) {
    for (int i = 0; i < 9; ++i) {
      m_m[i] = static_cast<int>(std::lround((*m)[i] * kOne));
      // Diagonal entries are indices 0, 4 and 8; an identity matrix is skipped in Tone, yet its
      // middle row still sets the grey weights, giving pure green.
      identity &= m_m[i] == ((i % 4 == 0) ? kOne : 0);
    }
  }
  m_matrix = m && !identity;
  // A grey or 1-bit scan reads one colour through the dropout filter, or
  // else mixes the colours by a matrix row (all rows alike in a grey matrix).
  switch (m_w.colourFilter) {
    case 1: m_greyWeights = {kOne, 0, 0}; break;
    case 2: m_greyWeights = {0, kOne, 0}; break;
    case 3: m_greyWeights = {0, 0, kOne}; break;
    default:
      if (m)
        m_greyWeights = {m_m[3], m_m[4], m_m[5]};
      else
        m_greyWeights = {306, 601, 117};  // ITU-R BT.601 luma
  }

  const int brightness = m_w.raw.Brightness, contrast = m_w.raw.Contrast;
  std::array<uint8_t, 256> tone{};
  // Contrast scales the distance from 128 and brightness shifts the result: with both 0, v is
  // unchanged; contrast 128 doubles the slope, so 200 maps to 272 and clamps to 255.
  for (int v = 0; v < 256; ++v) tone[v] = Clamp8((v - 128) * (128 + contrast) / 128 + 128 + brightness);
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) m_lut[c][v] = tables.gamma[c] ? (*tables.gamma[c])[tone[v]] : tone[v];
  // Grey output uses the most recently sent gamma table, whatever its channel, or the tone curve
  // alone when none has arrived.
  for (int v = 0; v < 256; ++v)
    m_greyLut[v] = tables.lastGamma >= 0 ? (*tables.gamma[tables.lastGamma])[tone[v]] : tone[v];
  m_threshold = m_w.raw.Threshold ? m_w.raw.Threshold : 128;
  if (m_w.format == PixelFormat::ErrorDiffusion) {
    // Two extra slots let the diffusion reach one pixel left and one right without bounds checks;
    // pixel x's own error sits at index x + 1.
    m_error.assign(m_w.pixels + 2, 0);
    m_nextError.assign(m_w.pixels + 2, 0);
  }
}

int LineConverter::Grey(const uint8_t* rgb) const {
  // Rounded to nearest; the default weights add up to 1024, so grey stays within 0..255 before the
  // clamp.
  const int g = (m_greyWeights[0] * rgb[0] + m_greyWeights[1] * rgb[1] + m_greyWeights[2] * rgb[2] + kOne / 2) / kOne;
  return m_greyLut[Clamp8(g)];
}

void LineConverter::Tone(const uint8_t* rgb, int* out) const {
  if (m_w.format != PixelFormat::Color24 && m_w.format != PixelFormat::Color48) {
    out[0] = Grey(rgb);
    return;
  }
  int in[3] = {rgb[0], rgb[1], rgb[2]};
  if (m_matrix)
    for (int c = 0; c < 3; ++c)
      in[c] = Clamp8((m_m[3 * c] * rgb[0] + m_m[3 * c + 1] * rgb[1] + m_m[3 * c + 2] * rgb[2] + kOne / 2) / kOne);
  for (int c = 0; c < 3; ++c) out[c] = m_lut[c][in[c]];
}

void LineConverter::Convert(const uint8_t* rgb, uint8_t* out) {
  const uint32_t n = m_w.pixels;
  // Cleared first because the packed formats only OR bits in.
  std::memset(out, 0, m_w.bytesPerLine);
  const bool invert = m_w.invert;
  int v[3];
  switch (m_w.format) {
    case PixelFormat::Color24:
      for (uint32_t x = 0; x < n; ++x) {
        Tone(rgb + 3 * x, v);
        for (int c = 0; c < 3; ++c) {
          const uint8_t s = static_cast<uint8_t>(invert ? 255 - v[c] : v[c]);
          // PixelRGB interleaves the channels per pixel; otherwise each channel fills its own run
          // of n bytes, red, then green, then blue.
          if (m_layout == ColourLayout::PixelRGB)
            out[3 * x + c] = s;
          else
            out[c * n + x] = s;
        }
      }
      break;
    case PixelFormat::Color48:
      for (uint32_t x = 0; x < n; ++x) {
        Tone(rgb + 3 * x, v);
        for (int c = 0; c < 3; ++c) {
          const uint8_t s = static_cast<uint8_t>(invert ? 255 - v[c] : v[c]);
          out[6 * x + 2 * c] = out[6 * x + 2 * c + 1] = s;  // s * 257, big-endian
        }
      }
      break;
    case PixelFormat::Gray8:
    case PixelFormat::Gray16:
    case PixelFormat::Gray4:
      for (uint32_t x = 0; x < n; ++x) {
        int g = Grey(rgb + 3 * x);
        if (invert) g = 255 - g;
        if (m_w.format == PixelFormat::Gray8) {
          out[x] = static_cast<uint8_t>(g);
        } else if (m_w.format == PixelFormat::Gray16) {
          out[2 * x] = out[2 * x + 1] = static_cast<uint8_t>(g);
        } else {
          // Two pixels per byte, the even one in the high nibble; g >> 4 keeps the top four bits,
          // so g = 200 stores 12.
          out[x / 2] |= static_cast<uint8_t>((g >> 4) << ((x & 1) ? 0 : 4));
        }
      }
      break;
    case PixelFormat::LineArt:
    case PixelFormat::Halftone:
      for (uint32_t x = 0; x < n; ++x) {
        const int g = Grey(rgb + 3 * x);
        // Halftone compares against an 8x8 dither cell picked by line and column; entry*4+2
        // spreads 0..63 over 2..254.
        const int limit = m_w.format == PixelFormat::LineArt ? m_threshold : kBayer8[m_line & 7][x & 7] * 4 + 2;
        const bool white = (g >= limit) != invert;
        // Eight pixels per byte, leftmost in the high bit; a set bit marks a pixel at or above the
        // limit, or below it when invert is on.
        if (white) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
      break;
    case PixelFormat::ErrorDiffusion:
      std::fill(m_nextError.begin(), m_nextError.end(), 0);
      for (uint32_t x = 0; x < n; ++x) {
        // Errors are held sixteen times too large so the 7, 3, 5 and 1 sixteenths stay integers;
        // the right neighbour's share goes into this row, the other three into the next.
        const int g = Grey(rgb + 3 * x) + m_error[x + 1] / 16;
        const int q = g >= 128 ? 255 : 0;
        const int e = g - q;
        m_error[x + 2] += e * 7;
        m_nextError[x] += e * 3;
        m_nextError[x + 1] += e * 5;
        m_nextError[x + 2] += e;
        if ((q == 255) != invert) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
      std::swap(m_error, m_nextError);
      break;
  }
  ++m_line;
}

}  // namespace px::emu::scan
