// The tone and compression tables the driver sends before a scan (gamma
// 0x81, matrix 0x83, JPEG quantisation 0x8B, trunc lengths 0x95/0x96,
// image-processing parameters 0x98), as the device keeps them.
#pragma once

#include "emulator/scan/JpegSideEncoder.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace px::emu::scan {

inline constexpr uint16_t kDataImage = 0x00;
inline constexpr uint16_t kDataGamma = 0x81;
inline constexpr uint16_t kDataMatrix = 0x83;
inline constexpr uint16_t kDataJpegTables = 0x8B;
inline constexpr uint16_t kDataTruncTail = 0x95;
inline constexpr uint16_t kDataTruncHead = 0x96;
inline constexpr uint16_t kDataImageProcessing = 0x98;
inline constexpr uint16_t kDataBackgroundRaster = 0x9B;
inline constexpr uint16_t kDataDuplexTransferMode = 0xB2;

inline constexpr size_t kJpegTablePageSize = 132;
inline constexpr size_t kDuplexTransferModePageSize = 7;

struct DeviceTables {
  // 256-entry lookup per gamma table index (0 red, 1 green, 2 blue, 3 grey).
  std::array<std::optional<std::array<uint8_t, 256>>, 4> gamma;
  int lastGamma = -1;  // a grey scan uses the table that came last
  std::optional<std::array<double, 9>> matrix;  // row by row
  std::optional<QuantTables> quant;
  // lldcore's trunc lengths: thousandths of an inch scanned before the
  // leading edge (head) and after the trailing edge (tail).
  uint32_t truncHead = 0, truncTail = 0;
  std::vector<uint8_t> classicTune[2];  // the classic driver's tune blocks, kept as sent
  std::vector<uint8_t> imageProcessing;

  // Each returns false when the page is malformed (the device then rejects
  // the command with an invalid parameter list).
  bool SetGamma(std::span<const uint8_t> page);
  bool SetMatrix(std::span<const uint8_t> page);
  bool SetQuant(std::span<const uint8_t> page);
  bool SetTrunc(uint16_t type, std::span<const uint8_t> page);
  void Clear() { *this = DeviceTables{}; }
};

// Decodes one colour-matrix coefficient: bit 12 sign, bits 10-11 the integer
// part, bits 0-9 thousandths.
double MatrixCoefficient(uint16_t raw);

}  // namespace px::emu::scan
