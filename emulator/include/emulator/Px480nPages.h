// Fixed pages and records of the PX480n: the inquiry page (New) and record
// (first generation), the calibration format, and the layout of the NVRAM
// record.  All in wire order (big-endian).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace px::emu {

struct Px480nOptions;

namespace nvram {
// Offsets in the record body (the format-2 record from its byte 5; format 1
// carries its first 128 bytes from byte 4).
inline constexpr size_t kPadScanCount = 0;
inline constexpr size_t kAdfSimplexCount = 4;
inline constexpr size_t kAdfDuplexCount = 8;
inline constexpr size_t kFlatbedCount = 12;
inline constexpr size_t kBornMonth = 28;
inline constexpr size_t kBornDay = 30;
inline constexpr size_t kBornYear = 32;
inline constexpr size_t kFirstScan = 34;
inline constexpr size_t kVerticalMagnification = 40;
inline constexpr size_t kHorizontalMagnification = 42;
inline constexpr size_t kCcdType = 44;
inline constexpr size_t kScanSpeed = 45;
inline constexpr size_t kSerial = 46;
inline constexpr size_t kSerialLength = 24;
inline constexpr size_t kPowerSavingTime = 70;
inline constexpr size_t kRollerCount = 73;
inline constexpr size_t kMultifeedCount = 77;
inline constexpr size_t kJamCount = 81;
inline constexpr size_t kIdentifyInfo = 86;
inline constexpr size_t kFormalName = 102;
inline constexpr size_t kPreFeed = 119;
inline constexpr size_t kPreFeedTime = 120;
inline constexpr size_t kPowerOffTime = 122;
inline constexpr size_t kPowerOnTime = 124;
inline constexpr size_t kReverseRollerCount = 128;
inline constexpr size_t kPickupRollerCount = 132;

inline constexpr size_t kRecordLength = 128;        // HexlorNVMData
inline constexpr size_t kFormat1PageLength = 132;   // read answer, format 1
inline constexpr size_t kFormat2PageLength = 262;   // read answer, format 2
inline constexpr size_t kFormat1WriteLength = 134;  // Send 0x85, format 1
inline constexpr size_t kFormat2WriteLength = 264;  // Send 0x85, format 2

// Fields read and written one at a time, data type 0xFF + tag.
struct Tag {
  uint16_t tag;
  size_t offset;
  size_t length;
};
inline constexpr Tag kTags[] = {
    {1, kFormalName, 16},      {2, kIdentifyInfo, 16},       {3, kFirstScan, 6},
    {4, kPadScanCount, 4},     {5, kRollerCount, 4},         {6, kPowerSavingTime, 2},
    {7, kPowerOffTime, 2},     {8, kPreFeed, 1},             {9, kPreFeedTime, 1},
    {10, kPowerOnTime, 4},     {11, kReverseRollerCount, 4}, {12, kPickupRollerCount, 4},
};
inline const Tag* FindTag(uint16_t tag) {
  for (const Tag& t : kTags)
    if (t.tag == tag) return &t;
  return nullptr;
}
}  // namespace nvram

namespace pages {
// The answer to the New inquiry (0xE2), 160 bytes, bytes 0-1 left for the
// control-id echo.
std::vector<uint8_t> InquiryPage(const Px480nOptions& options);
// The first generation's 164-byte inquiry record.
std::vector<uint8_t> InquiryRecordFirst(const Px480nOptions& options);
// The 32-byte calibration format record.
std::array<uint8_t, 32> CalibrationFormat();
}  // namespace pages

}  // namespace px::emu
