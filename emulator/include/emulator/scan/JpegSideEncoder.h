// Baseline JPEG as the scanner sends it: only the entropy-coded data of one
// side (no markers, no end-of-image marker), coded with the quantisation
// tables the driver sent, the standard Huffman tables of ITU-T T.81 Annex K,
// one scan, component ids 1-3 (luminance tables 0, chrominance tables 1).
// The driver writes the headers itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace px::emu::scan {

// The scanner codes its sides without restart markers; the end of a side
// reports this interval (0: none) with the side's geometry.
inline constexpr uint16_t kJpegRestartInterval = 0;

struct QuantTables {
  std::array<uint8_t, 64> luminance{};    // natural (row by row) order
  std::array<uint8_t, 64> chrominance{};
};

// The T.81 Annex K tables scaled for an IJG quality 1..100.
QuantTables ScaledQuantTables(int quality);

struct JpegSideFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 3;      // 1 grey, 3 colour (input RGB)
  uint8_t lumaSampling = 0x11;  // horizontal << 4 | vertical: 0x22, 0x21 or 0x11
};

class JpegSideEncoder {
 public:
  // Asks `row` for each of the height lines in turn (width pixels: RGB, 3
  // bytes each, or grey, 1 byte), so that no whole side is held in memory.
  // Returns false with `error` set when libjpeg refuses.
  using RowSource = std::function<void(uint32_t line, uint8_t* row)>;
  static bool Encode(const JpegSideFormat& format, const QuantTables& tables, const RowSource& row,
                     std::vector<uint8_t>& entropy, std::string& error);
};

// A complete standard header for such data (SOI, APP0, DQT, SOF0, DHT with
// the Annex K tables, SOS): what a driver puts in front of a side.  Append
// the entropy data and FF D9 to get a JPEG file.
std::vector<uint8_t> BuildStandardJpegHeader(const JpegSideFormat& format, const QuantTables& tables,
                                             uint16_t dpiX, uint16_t dpiY);

}  // namespace px::emu::scan
