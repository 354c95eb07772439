// Sense data as the driver holds it after a RequestSense (host byte order).
// The transport keeps the last one in its sense cache; the image read takes
// the end-of-page residue and the vendor values from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Unaligned.h"

#pragma pack(push, 1)
struct alignas(4) HexlorSense {
  uint8_t ErrorCode;  // response code
  uint8_t SegNum;
  uint8_t SenseKey;  // low 4 bits: sense key; 0x20: incorrect length
  Unaligned<uint32_t> InfoBytes;  // the residue of an image read
  uint8_t AddLength;
  // After an automatic RequestSense the transport keeps here the number of
  // bytes the failed command's data phase did move.
  uint32_t CommandInfo;
  uint8_t ASC;
  uint8_t ASCQ;
  uint8_t FRUCode;
  uint8_t SenseKeySpecific[3];
  uint8_t ASByte[4];
  // Vendor values A and B are 24 bits: the first byte holds bits 16-23, the
  // next two bits 0-15 in host order.
  uint8_t VendorA[3];
  uint8_t VendorB[3];
  uint32_t VendorC;

  uint8_t Key() const { return SenseKey & 0x0F; }
  bool IncorrectLength() const { return (SenseKey & kIncorrectLength) != 0; }
  uint32_t VendorValueA() const { return Vendor24(VendorA); }
  uint32_t VendorValueB() const { return Vendor24(VendorB); }

  static constexpr uint8_t kIncorrectLength = 0x20;

 private:
  static uint32_t Vendor24(const uint8_t* v) {
    return (uint32_t{v[0]} << 16) | uint32_t{v[1]} | (uint32_t{v[2]} << 8);
  }
};
#pragma pack(pop)

static_assert(sizeof(HexlorSense) == 32 && alignof(HexlorSense) == 4);
static_assert(offsetof(HexlorSense, InfoBytes) == 3);
static_assert(offsetof(HexlorSense, CommandInfo) == 8);
static_assert(offsetof(HexlorSense, ASC) == 12);
static_assert(offsetof(HexlorSense, SenseKeySpecific) == 15);
static_assert(offsetof(HexlorSense, VendorA) == 22);
static_assert(offsetof(HexlorSense, VendorB) == 25);
static_assert(offsetof(HexlorSense, VendorC) == 28);

// The New generation's sense page (44 bytes, big-endian).
inline constexpr size_t kSensePageNewSize = 44;
// A New sense page shorter than this lacks the key, ASC or ASCQ.
inline constexpr size_t kSensePageNewUsable = 9;

// Fills `sense` (zeroed first) from a New sense page.
void SenseFromDeviceNew(const uint8_t (&page)[kSensePageNewSize], HexlorSense& sense);

// First generation: the scanner sends the record in this layout with its
// multi-byte fields big-endian.  Converts in place; its own inverse.
void SenseFromDevice(HexlorSense& sense);
