/*
 * Brings inquiry data from both command generations into the driver's host-order HexlorInq. For
 * the first generation, InquiryFromDevice only byte-swaps the record's 16-bit fields in place. For
 * the New generation, InquiryFromDeviceNew first swaps the page's listed 16-bit fields.
 * MapInquiryPageNew then reads those words as little-endian, so the swap must come first. It moves
 * resolutions, sizes, pixel bounds, texts and capability bits into the record. Every page read is
 * checked against the buffer size, and followed offsets are also limited to the bytes actually
 * received.
 */
#include "HexlorInq.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"

void InquiryFromDevice(HexlorInq& inq) {
  SwapInPlace(inq.MaxGrayXRes);
  SwapInPlace(inq.MaxGrayYRes);
  SwapInPlace(inq.MaxColorXRes);
  SwapInPlace(inq.MaxColorYRes);
  SwapInPlace(inq.MaxSizeReadByDriver);
  SwapInPlace(inq.MaxShadingTarget);
  SwapInPlace(inq.TransparencyMaxWidth);
  SwapInPlace(inq.TransparencyMaxLength);
  SwapInPlace(inq.FlatbedMaxWidth);
  SwapInPlace(inq.FlatbedMaxLength);
  SwapInPlace(inq.ADFMaxWidth);
  SwapInPlace(inq.ADFMaxLength);
  SwapInPlace(inq.OpticalResEx);
  SwapInPlace(inq.ADFHardMaxLength);
  SwapInPlace(inq.ModelWords);
  SwapInPlace(inq.ModelWord151);
}

namespace {

// Page offsets of the New inquiry page's 16-bit fields.
constexpr uint8_t kInquiryPageNewWords[] = {
    0x00, 0x03, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x13, 0x16, 0x19, 0x1C, 0x1F,
    0x22, 0x24, 0x26, 0x28, 0x2A, 0x2C, 0x2E, 0x31, 0x34, 0x36, 0x38, 0x3A,
    0x3C, 0x3E, 0x40, 0x42, 0x44, 0x50, 0x52, 0x54, 0x56, 0x5E,
};

// Page offsets of the mapping below.
enum : size_t {
  kPageLength = 0x03,
  kDeviceType = 0x05,
  // The words at kVendorTextAt, kProductTextAt, kRevisionTextAt, kHalftoneAt and kErrorDiffusionAt
  // hold page offsets to follow, not values.
  kVendorTextAt = 0x08,
  kProductTextAt = 0x0A,
  kRevisionTextAt = 0x0C,
  kFlatbedWidth = 0x13,
  kFlatbedLength = 0x16,
  kAdfWidth = 0x19,
  kAdfLength = 0x1C,
  kTransparencyWidth = 0x1F,
  kTransparencyLength = 0x22,
  kAdfHardMaxHigh = 0x30,
  kAdfHardMax = 0x31,
  kScannerKind = 0x36,
  kFeatures = 0x38,
  kOpticalRes = 0x3A,
  kMaxResAlt = 0x3C,
  kMaxRes = 0x3E,
  kHalftoneAt = 0x42,
  kErrorDiffusionAt = 0x44,
  kLineartBound = 0x46,
  kGrayBound = 0x47,
  kColorBound = 0x48,
  kHalftoneBound = 0x49,
  kGray4Bound = 0x4A,
  kErrorDiffusionBound = 0x4B,
  kButtons = 0x4C,
  kModel50 = 0x50,
  kModel52 = 0x52,
  kModel54 = 0x54,
  kModel56 = 0x56,
  kAbility58 = 0x58,
  kAbility59 = 0x59,
  kAbility5A = 0x5A,
  kAbility5B = 0x5B,
  kAbility5C = 0x5C,
  kYCbCr = 0x5D,
  kAbility60 = 0x60,
  kImageProcessing = 0x62,
  kWhiteFront = 0x67,  // three bytes
  kWhiteBack = 0x6D,   // three bytes
};

// Bit(v, n) is bit n of v. If(c, bits) yields bits or 0, so each record capability byte is built
// by OR-ing If terms.
bool Bit(unsigned value, unsigned bit) { return (value >> bit) & 1u; }
uint8_t If(bool cond, uint8_t bits) { return cond ? bits : 0; }

}  // namespace

// A listed offset is swapped only when both of its bytes lie below size. With size 0x50, the words
// at 0x50 and above stay as sent, while 0x44 is still swapped.
void InquiryFromDeviceNew(uint8_t* page, size_t size) {
  for (uint8_t off : kInquiryPageNewWords) {
    if (off + 2u > size) continue;
    std::swap(page[off], page[off + 1]);
  }
}

void MapInquiryPageNew(const uint8_t* page, size_t size, size_t bytesRead, HexlorInq& inq) {
  // After this clamp, every check against bytesRead also keeps the read inside the buffer.
  bytesRead = std::min(bytesRead, size);
  // byte and word return 0 past the buffer end. They check size, not bytesRead, and rely on the
  // buffer's zeroed tail for the part the scanner did not send.
  auto byte = [&](size_t off) -> unsigned { return off < size ? page[off] : 0u; };
  auto word = [&](size_t off) -> unsigned { return off + 1 < size ? ReadLE16(page + off) : 0u; };
  // An offset the page points at is only followed when it lies inside what
  // the scanner actually sent.
  auto readable = [&](size_t off) { return off != 0 && off < bytesRead; };
  const unsigned pageLength = word(kPageLength);
  auto text = [&](size_t wordAt, char* field, size_t fieldSize) {
    size_t at = word(wordAt);
    if (!readable(at)) return;
    size_t n = fieldSize;
    // A text is cut at the smallest of three limits: the field size, the announced page length
    // past its offset, and the bytes read past it. Example: offset 0x60, page length 0x66,
    // bytesRead 0x70 and field 8 give min(8, 6, 16) = 6 bytes. The rest of the field keeps the
    // caller's zeroes, and nothing is NUL-terminated.
    n = std::min(n, pageLength > at ? pageLength - at : 0);
    n = std::min(n, bytesRead - at);
    std::memcpy(field, page + at, n);
  };

  const unsigned features = word(kFeatures);
  const unsigned f = byte(kFeatures);  // the low byte of the feature word
  const unsigned a58 = byte(kAbility58), a59 = byte(kAbility59), a5A = byte(kAbility5A),
                 a5B = byte(kAbility5B), a5C = byte(kAbility5C);

  inq.ProductQualifier = static_cast<uint8_t>(byte(kDeviceType));
  text(kVendorTextAt, inq.VendorIdent, sizeof inq.VendorIdent);
  text(kProductTextAt, inq.ProductIdent, sizeof inq.ProductIdent);
  text(kRevisionTextAt, inq.ProductReversion, sizeof inq.ProductReversion);

  // The page gives dpi and the record holds hundreds of dpi, so a word of 600 stores 6.
  // OpticalResEx gets the same hundreds value, masked to 8 bits.
  const unsigned optical = word(kOpticalRes) / 100;
  inq.OpticalResolution = static_cast<uint8_t>(optical);
  inq.OpticalResEx = static_cast<uint16_t>(optical & 0xFF);
  // Non-zero low 6 bits of the scanner-kind byte select the alternate word. A value of 1200 there
  // gives MaximumResolution 12 and 1200 in all four Max*Res fields.
  const unsigned maxRes = (byte(kScannerKind) & 0x3F) ? word(kMaxResAlt) : word(kMaxRes);
  inq.MaximumResolution = static_cast<uint8_t>(maxRes / 100);
  inq.MaxGrayXRes = inq.MaxGrayYRes = inq.MaxColorXRes = inq.MaxColorYRes = static_cast<uint16_t>(maxRes);

  // Page bits are moved to the record bits the driver tests. Example: a58 = 0xA4 gives
  // ExtendedAbility 0x40, and AbilityEx1 0x80 | ((0xA4 >> 2) & 7) = 0x81. AbilityEx2 always has
  // 0x04 and AbilityEx3 always has 0x10.
  inq.ExtendedAbility = If(Bit(a58, 7), 0x40) | If(Bit(a58, 6), 0x10);
  inq.AbilityEx1 = If(Bit(a58, 5), 0x80) | static_cast<uint8_t>((a58 >> 2) & 0x07);
  inq.AbilityEx2 = If(Bit(a58, 1), 0x20) | If(Bit(a58, 0), 0x01) | 0x04;
  inq.AbilityEx3 = If(Bit(a59, 7), 0x02) | 0x10;

  inq.ColorPixelBound = static_cast<uint8_t>(byte(kColorBound));
  inq.GrayPixelBound = static_cast<uint8_t>(byte(kGrayBound));
  inq.Gray4bitsPixelBound = static_cast<uint8_t>(byte(kGray4Bound));
  inq.LineartPixelBound = static_cast<uint8_t>(byte(kLineartBound));
  inq.HalftonePixelBound = static_cast<uint8_t>(byte(kHalftoneBound));
  inq.ErrorDiffusionPixelBound = static_cast<uint8_t>(byte(kErrorDiffusionBound));
  // The kind byte plus 2 when feature bit 1 is set; kind 1 with that bit gives 3.
  inq.ScannerType = static_cast<uint8_t>(byte(kScannerKind) + (Bit(f, 1) ? 2 : 0));

  if (size_t at = word(kHalftoneAt); readable(at)) {
    inq.HalftoneNum = page[at];
    // readable ensured at < bytesRead, so this subtraction cannot wrap. An offset of bytesRead - 1
    // yields the count byte and copies no indices.
    size_t n = std::min<size_t>(sizeof inq.HalftoneIndex, bytesRead - at - 1);
    std::memcpy(inq.HalftoneIndex, page + at + 1, n);
  }
  if (size_t at = word(kErrorDiffusionAt); readable(at)) inq.ErrorDiffusionNum = page[at];

  inq.TransparencyMaxWidth = static_cast<uint16_t>(word(kTransparencyWidth));
  inq.TransparencyMaxLength = static_cast<uint16_t>(word(kTransparencyLength));
  inq.FlatbedMaxWidth = static_cast<uint16_t>(word(kFlatbedWidth));
  inq.FlatbedMaxLength = static_cast<uint16_t>(word(kFlatbedLength));
  inq.ADFMaxWidth = static_cast<uint16_t>(word(kAdfWidth));
  inq.ADFMaxLength = static_cast<uint16_t>(word(kAdfLength));
  inq.ButtonNumber = static_cast<uint8_t>(byte(kButtons));

  inq.AbilityEx4 = If(Bit(a59, 5), 0x01);
  // 0x08 requires both feature-word bits 7 and 8.
  inq.AbilityEx5 = If(Bit(f, 6), 0x20) | If(Bit(features, 7) && Bit(features, 8), 0x08) | If(Bit(a5B, 0), 0x04);
  // 0x02 and 0x04 are always set, so every New page reports that the device delivers the
  // background raster.
  inq.AbilityEx6 = 0x06 | If(Bit(features, 8), 0x01);
  inq.AbilityEx7 = If(Bit(features, 9) || Bit(a5A, 5), 0x80) | If(Bit(a5B, 1), 0x10) | If(Bit(a59, 0), 0x01);
  inq.YCbCrCapability = static_cast<uint8_t>(byte(kYCbCr));
  inq.ADFHardMaxLengthHighByte = static_cast<uint8_t>(byte(kAdfHardMaxHigh));
  inq.ADFHardMaxLength = static_cast<uint16_t>(word(kAdfHardMax));
  inq.AbilityEx8 = If(Bit(a5A, 0) || Bit(a5A, 1), 0x80) | If(Bit(a5C, 1), 0x20) | If(Bit(a5A, 3), 0x01);

  // The four page words fill the first four slots in 0x52, 0x56, 0x50, 0x54 order. Slots 4 and 5
  // keep the caller's zeroes.
  inq.ModelWords[0] = static_cast<uint16_t>(word(kModel52));
  inq.ModelWords[1] = static_cast<uint16_t>(word(kModel56));
  inq.ModelWords[2] = static_cast<uint16_t>(word(kModel50));
  inq.ModelWords[3] = static_cast<uint16_t>(word(kModel54));
  // The unnamed capability bytes are addressed by their record offset.
  uint8_t* raw = reinterpret_cast<uint8_t*>(&inq);
  // Indices 148 and 149 fall in ModelBytes146, and 154 to 159 in ModelAbility. The header's offset
  // static_asserts pin them.
  raw[148] = If(Bit(f, 7), 0x80);
  raw[149] = If(Bit(a59, 6), 0x05);

  auto average = [&](size_t at) { return (byte(at) + byte(at + 1) + byte(at + 2)) / 3; };
  // Three bytes are averaged with integer division. Front bytes 120, 130 and 140 average 130,
  // which is above 128, so 0x01 stays clear.
  raw[154] = If(average(kWhiteFront) <= 128, 0x01) | If(average(kWhiteBack) <= 128, 0x10);
  // Inverted: a clear page bit sets the record bit.
  raw[155] = If(!Bit(f, 5), 0x01) | If(!Bit(f, 4), 0x02);
  raw[156] = static_cast<uint8_t>(a5A & 0x60);
  raw[157] = If(Bit(a5A, 2), 0x20) | If(Bit(a5A, 4), 0x08) | If(Bit(a5B, 2), 0x01);
  raw[158] = If(Bit(a5B, 4), 0x80) | If(Bit(features, 11) || Bit(a5C, 6), 0x04) |
                 If(Bit(features, 10) || Bit(a5C, 7), 0x02);
  raw[159] = If(Bit(byte(kAbility60), 4), 0x10);
  // Offsets past the buffer read as 0. A non-zero byte here makes the driver ask for the
  // image-processing page.
  for (size_t i = 0; i < sizeof inq.ImageProcessing; ++i)
    inq.ImageProcessing[i] = static_cast<uint8_t>(byte(kImageProcessing + i));
}
