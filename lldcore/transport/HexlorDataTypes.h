// The data types of Read and Send.  A page keeps its code in both command
// generations, except the power times, which the New generation moved to
// codes of its own; the IP page and the duplex transfer mode exist only
// there.  Only the command methods use these.
#pragma once

#include <cstdint>

enum HexlorDataType : uint16_t {
  kTypeImage = 0x00,
  kTypeCalibrationFormat = 0x60,
  kTypeNVRAMRead = 0x69,
  kTypeGamma = 0x81,
  kTypeMatrix = 0x83,
  kTypeNVRAMWrite = 0x85,
  kTypeFlash = 0x86,
  kTypeJPEGTables = 0x8B,
  kTypeTruncTail = 0x95,
  kTypeTruncHead = 0x96,
  kTypeIP = 0x98,
  kTypeBackgroundRaster = 0x9B,
  kTypeLamp = 0xA0,  // the lamp status; the first generation also switches the lamp with it
  kTypeButtonStatus = 0xA1,
  kTypePowerSavingTimeFirst = 0xA2,
  kTypeLEDNum = 0xA4,
  kTypePowerOffTimeFirst = 0xA9,
  kTypeDuplexMode = 0xB2,
  kTypePowerSavingTimeNew = 0x105,
  kTypePowerOffTimeNew = 0x106,
};
