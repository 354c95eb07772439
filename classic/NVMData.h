// The scanner's non-volatile record: its two formats (132 and 262 bytes),
// their byte order on the wire, the fields clients reach by tag, and the
// whole-record and per-field reads and writes behind the four NVM exports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PX480n.h"

struct DeviceContext;

inline constexpr size_t kNvmRecordLength1 = 132;
inline constexpr size_t kNvmRecordLength2 = 262;
inline constexpr size_t kNvmReadBuffer = 512;

// Multi-byte fields between wire (big-endian) and host order; the swap is
// its own inverse.
void SwapNvmData(NVMData& record);
void SwapNvmData2(NVMData2& record);

// A field reached by tag: its offset in each format (0: not in the format),
// the device's answer size and the value's size.
struct NvmTag {
  uint32_t tag;
  const char* field;
  uint16_t offset1;
  uint16_t offset2;
  uint8_t answerSize;
  uint8_t valueSize;
  uint8_t wordSize;  // 0 text, 1 byte, 2 16-bit words, 4 32-bit value
};
// The row of a tag 1 to 12; null for any other.
const NvmTag* FindNvmTag(uint32_t tag);
// The bytes a write type carries: 1 one, 2 two, 3 four, 4 sixteen, 5
// twenty-four, 6 six; 0 for an unknown type.
uint32_t NvmTypeLength(int32_t type);

// The whole record: read under the caller's lock, converted, logged and
// stored in the model; `copy` (when not null) gets up to `copyLength` bytes
// and `format` the format.  False with lastError set on failure.
bool ReadNVMDataInternal(DeviceContext& context, void* copy, int* format, size_t copyLength);
// Writes a host-order record in its format with the given word, under the
// device lock the caller holds.  False with lastError set on failure.
bool WriteNVMDataInternal(DeviceContext& context, const uint8_t* record, int format, uint16_t word);

// The bodies of the exports; they throw HXError.
void NvmReadExport(DeviceContext& context, void** out, uint32_t tag);
void NvmWriteExport(DeviceContext& context, uint32_t tag, int32_t type, void* data, int32_t writeToDevice);
void NvmTestExport(DeviceContext& context);
void NvmInitializeExport(DeviceContext& context, const NVMInitData* init);
