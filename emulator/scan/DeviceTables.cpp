#include "emulator/scan/DeviceTables.h"

#include "common/ByteOrder.h"

#include <algorithm>

namespace px::emu::scan {
namespace {
constexpr size_t kGammaHeader = 8;
constexpr size_t kMatrixPageWithHeader = 22;  // lldcore: 4-byte header, coefficients little-endian
constexpr size_t kMatrixPagePlain = 18;       // classic driver: coefficients big-endian
constexpr size_t kTruncPageSize = 10;
constexpr uint8_t kTruncLengthPage = 0x64;
}  // namespace

double MatrixCoefficient(uint16_t raw) {
  const double magnitude = ((raw >> 10) & 0x3) + std::min<uint16_t>(raw & 0x3FF, 999) / 1000.0;
  return (raw & 0x1000) ? -magnitude : magnitude;
}

bool DeviceTables::SetGamma(std::span<const uint8_t> page) {
  if (page.size() <= kGammaHeader) return false;
  const int index = page[6] & 0x03;
  const auto table = page.subspan(kGammaHeader);
  // Tables of 512 bytes or more hold two-byte entries; with every high byte
  // zero they are 8-bit values written wide.
  const bool wide = table.size() >= 512;
  const size_t entries = wide ? table.size() / 2 : table.size();
  bool highUsed = false;
  if (wide)
    for (size_t i = 0; i < entries; ++i) highUsed |= table[2 * i] != 0;
  std::array<uint8_t, 256> lut{};
  for (size_t v = 0; v < 256; ++v) {
    const size_t e = v * entries / 256;
    lut[v] = !wide ? table[e] : highUsed ? table[2 * e] : table[2 * e + 1];
  }
  gamma[index] = lut;
  lastGamma = index;
  return true;
}

bool DeviceTables::SetMatrix(std::span<const uint8_t> page) {
  std::array<double, 9> m{};
  if (page.size() == kMatrixPageWithHeader) {
    for (int i = 0; i < 9; ++i) m[i] = MatrixCoefficient(ReadLE16(&page[4 + 2 * i]));
  } else if (page.size() == kMatrixPagePlain) {
    for (int i = 0; i < 9; ++i) m[i] = MatrixCoefficient(ReadBE16(&page[2 * i]));
  } else {
    return false;
  }
  matrix = m;
  return true;
}

bool DeviceTables::SetQuant(std::span<const uint8_t> page) {
  if (page.size() < kJpegTablePageSize) return false;
  QuantTables t;
  std::copy_n(page.begin() + 4, 64, t.luminance.begin());
  std::copy_n(page.begin() + 68, 64, t.chrominance.begin());
  quant = t;
  return true;
}

bool DeviceTables::SetTrunc(uint16_t type, std::span<const uint8_t> page) {
  const bool head = type == kDataTruncHead;
  // The first command generation sends the bare length words: the length,
  // then (in the 4-byte form) its high word.
  if (page.size() == 2 || page.size() == 4) {
    (head ? truncHead : truncTail) = ReadBE16(&page[0]);
    return true;
  }
  if (page.size() < kTruncPageSize) return false;
  if (page[2] == kTruncLengthPage) {
    (head ? truncHead : truncTail) = ReadBE16(&page[6]);
  } else {
    classicTune[head ? 1 : 0].assign(page.begin(), page.end());
  }
  return true;
}

}  // namespace px::emu::scan
