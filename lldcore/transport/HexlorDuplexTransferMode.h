// The duplex transfer mode page (data type 0xB2): how the scanner
// interleaves front and back side data on the bulk pipe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Unaligned.h"

#pragma pack(push, 1)
struct HexlorDuplexTransferMode {
  uint8_t Header[4];
  uint8_t TransferMode;
  Unaligned<uint16_t> Parameter;  // e.g. lines per chunk of an interleaving mode
};
#pragma pack(pop)

static_assert(sizeof(HexlorDuplexTransferMode) == 7);
static_assert(offsetof(HexlorDuplexTransferMode, Parameter) == 5);

// The page arrives big-endian; the parameter is turned into host order.
void DuplexTransferModeFromDevice(HexlorDuplexTransferMode& mode);
