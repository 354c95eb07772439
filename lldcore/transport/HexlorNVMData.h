// The scanner's non-volatile data: usage counters, registration offsets,
// manufacture and first-scan dates, serial number and power times.  Held in
// host byte order; NVRAMByteSwap turns it to and from the wire order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Unaligned.h"

#pragma pack(push, 1)
struct alignas(4) HexlorNVMData {
  uint32_t PadScanCount;
  uint32_t ADFSingleModeScanCount;
  uint32_t ADFDuplexModeScanCount;
  uint32_t FlatbedScanCount;
  int16_t LeadingEdgeFlatbed;
  int16_t SideEdgeFlatbed;
  int16_t LeadingEdgeADFFrontPage;
  int16_t SideEdgeADFFrontPage;
  int16_t LeadingEdgeADFRearPage;
  int16_t SideEdgeADFRearPage;
  uint16_t BornMonth;
  uint16_t BornDay;  // 0 means the record was never written: the driver refuses it
  uint16_t BornYear;
  uint16_t FirstScanMonth;
  uint16_t FirstScanDay;
  uint16_t FirstScanYear;
  uint16_t VerticalMagnification;
  uint16_t HorizontalMagnification;
  uint8_t CCDType;
  uint8_t ScanSpeed;
  char SerialNumber[24];
  uint16_t PowerSavingTime;  // minutes
  uint8_t AutoFeed;
  Unaligned<uint32_t> RollerCount;
  Unaligned<uint32_t> MultifeedCount;
  Unaligned<uint32_t> JamCount;
  uint8_t Reserved85;
  char IdentifyInfo[16];
  char FormalName[16];
  uint8_t Reserved118[4];
  uint16_t PowerOffTime;  // minutes
  uint8_t Reserved124[4];
};
#pragma pack(pop)

static_assert(sizeof(HexlorNVMData) == 128 && alignof(HexlorNVMData) == 4);
static_assert(offsetof(HexlorNVMData, LeadingEdgeFlatbed) == 16);
static_assert(offsetof(HexlorNVMData, BornMonth) == 28);
static_assert(offsetof(HexlorNVMData, BornDay) == 30);
static_assert(offsetof(HexlorNVMData, CCDType) == 44);
static_assert(offsetof(HexlorNVMData, SerialNumber) == 46);
static_assert(offsetof(HexlorNVMData, PowerSavingTime) == 70);
static_assert(offsetof(HexlorNVMData, RollerCount) == 73);
static_assert(offsetof(HexlorNVMData, MultifeedCount) == 77);
static_assert(offsetof(HexlorNVMData, JamCount) == 81);
static_assert(offsetof(HexlorNVMData, IdentifyInfo) == 86);
static_assert(offsetof(HexlorNVMData, FormalName) == 102);
static_assert(offsetof(HexlorNVMData, PowerOffTime) == 122);

// Between host order and wire order, in either direction (its own inverse).
void NVRAMByteSwap(HexlorNVMData& nvm);
