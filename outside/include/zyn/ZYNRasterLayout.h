// The layout of a raster-blocks buffer, shared by every process that
// attaches it (the scanning program or halinproc, and the host).  All fields
// are fixed-width little-endian, the same for 32- and 64-bit processes.
//
//   offset 0                  the header (kZynRasterHeaderSize bytes)
//   recordsOffset             one record per block (kZynBlockRecordSize each)
//   firstBlockOffset          block 0; block i at firstBlockOffset + i * stride
//
// Blocks start on a page (4096) boundary and the stride is the block size
// rounded up to 64.  Readers trust nothing here: the other process may change
// any byte at any moment.  Sizes, counts and offsets are copied once at
// attach and checked against the mapping's real size; a used size above its
// block reads as the block size.
#pragma once

#include <cstdint>

namespace zyn {

inline constexpr uint32_t kZynRasterMagic = 0x524E595Au;  // "ZYNR"
inline constexpr uint32_t kZynRasterVersion = 1;
inline constexpr uint32_t kZynRasterHeaderSize = 64;
inline constexpr uint32_t kZynBlockRecordSize = 128;
inline constexpr uint64_t kZynBlockAlignment = 4096;  // the first block
inline constexpr uint64_t kZynBlockStrideAlignment = 64;

// Header field offsets.
enum ZynRasterHeaderField : uint32_t {
  kHdrMagic = 0,             // u32
  kHdrVersion = 4,           // u32
  kHdrHeaderSize = 8,        // u32
  kHdrRecordSize = 12,       // u32
  kHdrBlockCount = 16,       // u32
  kHdrBlockSize = 24,        // u64
  kHdrRecordsOffset = 32,    // u64
  kHdrFirstBlockOffset = 40, // u64
  kHdrBlockStride = 48,      // u64
};

// Block record field offsets.
enum ZynBlockRecordField : uint32_t {
  kRecUsedSize = 0,     // u64
  kRecBoundary = 8,     // i32
  kRecErrorCode = 12,   // i32
  kRecFlags = 16,       // u32: kRecFlagDescribed once a descriptor was copied in
  kRecProperties = 20,  // i32 x 23, in ZYNDescriptorProperty order
};
inline constexpr uint32_t kRecFlagDescribed = 1;

}  // namespace zyn
