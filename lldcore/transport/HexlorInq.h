// The scanner's inquiry data as the driver holds it (host byte order).
// Both command generations fill it: the first generation reads it almost
// byte for byte, the New generation maps its own inquiry page into it.
// The driver reads its capability bits from one process-wide copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Unaligned.h"

#pragma pack(push, 1)
struct alignas(4) HexlorInq {
  uint8_t ProductQualifier;  // device type; 6 = scanner
  uint8_t RMB_DType;
  uint8_t IVersion;
  uint8_t AENC;
  uint8_t AdditionalLength;  // first generation: bytes that follow byte 4
  uint8_t SIDReserved[2];
  uint8_t Addr;
  char VendorIdent[8];
  char ProductIdent[16];
  char ProductReversion[4];  // firmware version
  uint8_t Ability;
  uint8_t OpticalResolution;  // hundreds of dpi
  uint8_t MaximumResolution;  // hundreds of dpi
  uint8_t ExtendedAbility;
  uint16_t MaxGrayXRes;  // dpi
  uint16_t MaxGrayYRes;
  uint16_t MaxColorXRes;
  uint16_t MaxColorYRes;
  uint16_t MaxSizeReadByDriver;
  uint8_t AbilityEx1;
  uint8_t AbilityEx2;  // 0x04: the scanner reports button events
  uint8_t AbilityEx3;  // 0x10: colour matrix supported
  uint8_t LineDif;
  uint8_t ColorPixelBound;
  uint8_t GrayPixelBound;
  uint8_t Gray4bitsPixelBound;
  uint8_t LineartPixelBound;
  uint8_t HalftonePixelBound;
  uint8_t ErrorDiffusionPixelBound;
  uint8_t ChannelsPerPixel;
  uint8_t BitsPerChannel;
  uint8_t ScannerType;
  uint8_t HalftoneNum;
  uint8_t ErrorDiffusionNum;
  uint8_t HalftoneIndex[10];
  Unaligned<uint16_t> MaxShadingTarget;
  Unaligned<uint16_t> TransparencyMaxWidth;
  Unaligned<uint16_t> TransparencyMaxLength;
  Unaligned<uint16_t> FlatbedMaxWidth;   // 1/300 inch
  Unaligned<uint16_t> FlatbedMaxLength;  // 1/300 inch
  Unaligned<uint16_t> ADFMaxWidth;       // 1/300 inch
  Unaligned<uint16_t> ADFMaxLength;      // 1/300 inch
  Unaligned<uint16_t> OpticalResEx;
  uint8_t ASICShadingTableType;
  uint8_t ButtonNumber;
  uint8_t AbilityEx4;
  uint8_t AbilityEx5;  // 0x04: trunc lengths / overscan
  uint8_t AbilityEx6;  // 0x02: the device delivers the background raster
  uint8_t ByModelFields[32];
  uint8_t AbilityEx7;
  uint8_t YCbCrCapability;
  uint8_t ADFHardMaxLengthHighByte;
  Unaligned<uint16_t> ADFHardMaxLength;
  uint8_t AbilityEx8;
  uint16_t ModelWords[6];         // bytes 134-145, model values without names
  uint8_t ModelBytes146[5];       // bytes 146-150
  Unaligned<uint16_t> ModelWord151;
  uint8_t ModelAbility[7];        // bytes 153-159, further capability bits
  uint8_t ImageProcessing[4];     // bytes 160-163: any non-zero byte asks for the IP page
};
#pragma pack(pop)

static_assert(sizeof(HexlorInq) == 164 && alignof(HexlorInq) == 4);
static_assert(offsetof(HexlorInq, VendorIdent) == 8);
static_assert(offsetof(HexlorInq, MaxGrayXRes) == 40);
static_assert(offsetof(HexlorInq, AbilityEx1) == 50);
static_assert(offsetof(HexlorInq, HalftoneIndex) == 65);
static_assert(offsetof(HexlorInq, MaxShadingTarget) == 75);
static_assert(offsetof(HexlorInq, OpticalResEx) == 89);
static_assert(offsetof(HexlorInq, ASICShadingTableType) == 91);
static_assert(offsetof(HexlorInq, ByModelFields) == 96);
static_assert(offsetof(HexlorInq, AbilityEx7) == 128);
static_assert(offsetof(HexlorInq, ADFHardMaxLength) == 131);
static_assert(offsetof(HexlorInq, ModelWords) == 134);
static_assert(offsetof(HexlorInq, ModelBytes146) == 146);
static_assert(offsetof(HexlorInq, ModelWord151) == 151);
static_assert(offsetof(HexlorInq, ModelAbility) == 153);
static_assert(offsetof(HexlorInq, ImageProcessing) == 160);

inline constexpr uint8_t kHexlorDeviceTypeScanner = 6;

// First generation: the scanner sends the record in this layout with its
// 16-bit fields big-endian.  Swaps them; its own inverse.
void InquiryFromDevice(HexlorInq& inq);

// New generation inquiry page.  The first 5 bytes announce the page length
// (16-bit, bytes 3-4).  The page buffer the driver reads into is at least
// kInquiryPageNewMinSize bytes, zeroed, so that offsets the mapping reads
// beyond a short answer read as 0.
inline constexpr size_t kInquiryPageNewMinSize = 0x70;
inline constexpr size_t kInquiryPageNewMaxRead = 255;  // the allocation length is one byte

// Turns the page's big-endian 16-bit fields into host order, in place.
// Only fields that lie wholly inside `size` are touched.
void InquiryFromDeviceNew(uint8_t* page, size_t size);

// Maps a converted page into `inq`, which the caller zeroes.  `page` holds
// `size` bytes (at least kInquiryPageNewMinSize); `bytesRead` of them came
// from the scanner, the rest are zero.  Text offsets and lengths are clamped
// to what was read.
void MapInquiryPageNew(const uint8_t* page, size_t size, size_t bytesRead, HexlorInq& inq);
