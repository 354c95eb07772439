// The scanner's button report: which buttons were pressed and the function
// number shown on the segment indicator at the time.  Single bytes only, so
// it needs no byte-order conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct HexlorButtonStatus {
  uint8_t Status;    // 0x80 | 0x40 for a long press | number of indices
  uint8_t Index[5];  // button indices
  uint8_t FuncNum;   // function number
  uint8_t Reserved[9];
};
#pragma pack(pop)

static_assert(sizeof(HexlorButtonStatus) == 16);
static_assert(offsetof(HexlorButtonStatus, FuncNum) == 6);
