// Turns the sensor's RGB lines into the window's pixel format, applying the
// colour matrix, brightness and contrast, the gamma tables and the
// thresholding, halftoning or error diffusion of the 1-bit formats.
//
// Line layouts:
//  - 1-bit formats: most significant bit first, 0 = black;
//  - grey 4: two pixels per byte, left pixel in the high nibble;
//  - grey 16 and colour 48: big-endian samples;
//  - colour 24: R, G, B per pixel (ColourLayout::PixelRGB), or a line of R
//    samples, then G, then B (ColourLayout::LinePlanes).
// Bytes beyond the pixels up to the window's bytes per line are zero.
#pragma once

#include "emulator/scan/DeviceTables.h"
#include "emulator/scan/ScanWindow.h"

#include <array>
#include <cstdint>
#include <vector>

namespace px::emu::scan {

enum class ColourLayout { PixelRGB, LinePlanes };

class LineConverter {
 public:
  LineConverter(const ScanWindow& window, const DeviceTables& tables, ColourLayout layout);
  // Converts one line of window.pixels RGB pixels into window.bytesPerLine bytes.
  // Lines must come in order: halftone and error diffusion depend on it.
  void Convert(const uint8_t* rgb, uint8_t* out);
  // The grey value (before the 1-bit step) or RGB a pixel of this colour gives.
  void Tone(const uint8_t* rgb, int* out) const;

 private:
  int Grey(const uint8_t* rgb) const;

  ScanWindow m_w;
  ColourLayout m_layout;
  bool m_matrix = false;
  std::array<int, 9> m_m{};  // fixed point, 1.0 = 1024
  std::array<int, 3> m_greyWeights{};
  std::array<std::array<uint8_t, 256>, 3> m_lut{};
  std::array<uint8_t, 256> m_greyLut{};
  int m_threshold = 128;
  uint32_t m_line = 0;
  std::vector<int> m_error, m_nextError;
};

}  // namespace px::emu::scan
