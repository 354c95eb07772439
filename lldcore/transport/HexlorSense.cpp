/*
 * Converts sense data from both command generations into the HexlorSense layout. The New page is
 * copied field by field from fixed big-endian offsets, while the first generation's record is
 * converted in place. Vendor values A and B end up in the record's split 24-bit form.
 */
#include "HexlorSense.h"

#include <cstring>
#include <utility>

#include "ByteOrder.h"

namespace {

// A 32-bit big-endian vendor value into the record's 24-bit form.
void PutVendor24(uint8_t* dst, uint32_t value) {
  // Example: 0x00123456 stores 0x12, 0x56, 0x34, which Vendor24 reads back as 0x123456. Bits 24 to
  // 31 are dropped.
  dst[0] = static_cast<uint8_t>(value >> 16);
  dst[1] = static_cast<uint8_t>(value);
  dst[2] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void SenseFromDeviceNew(const uint8_t (&page)[kSensePageNewSize], HexlorSense& sense) {
  // Zeroing first leaves SegNum, AddLength, CommandInfo and the other fields that are not copied
  // at 0.
  std::memset(&sense, 0, sizeof sense);
  sense.ErrorCode = page[4];
  sense.SenseKey = page[5];
  sense.ASC = page[7];
  sense.ASCQ = page[8];
  sense.InfoBytes = ReadBE32(page + 9);
  PutVendor24(sense.VendorA, ReadBE32(page + 19));
  PutVendor24(sense.VendorB, ReadBE32(page + 23));
  sense.VendorC = ReadBE32(page + 27);
}

void SenseFromDevice(HexlorSense& sense) {
  SwapInPlace(sense.InfoBytes);
  std::swap(sense.VendorA[1], sense.VendorA[2]);
  std::swap(sense.VendorB[1], sense.VendorB[2]);
  SwapInPlace(sense.VendorC);
}
