/*
 * Builds the answers the emulated scanner gives about itself: the 160-byte New inquiry page, the
 * 164-byte inquiry record and the 32-byte calibration format. Both inquiry builders start from a
 * zero-filled buffer, write the fixed geometry and resolutions from the constants here, set the
 * ability bits the options switch on, and copy in the vendor, product and revision texts. The
 * revision comes from the options when a flash set one, else from the model's constant.
 */
#include "emulator/Px480nPages.h"

#include <cstring>

#include "common/ByteOrder.h"
#include "emulator/Px480nDevice.h"
#include "emulator/Px480nIdentity.h"

namespace px::emu::pages {
namespace {

// Geometry the scanner reports, in 1/300 inch and dots per inch.
constexpr uint32_t kUnitsPerInch = 300;
constexpr uint32_t kAdfMaxWidth = 2550;    // 8.5 in
constexpr uint32_t kAdfMaxLength = 4200;   // 14 in
constexpr uint16_t kOpticalDpi = 600;
constexpr uint16_t kMaxDpi = 600;

// Page offsets of the New inquiry answer.  Both drivers read this page:
// lldcore maps it into its 164-byte record, the classic driver reads the
// bytes where they stand.
constexpr size_t kPageLength = 0xA0;
constexpr size_t kVersion = 0x02;
constexpr size_t kLength = 0x03;
constexpr size_t kDeviceType = 0x05;
constexpr size_t kVendorOffset = 0x08;
constexpr size_t kProductOffset = 0x0A;
constexpr size_t kRevisionOffset = 0x0C;
constexpr size_t kBaseUnit = 0x10;
constexpr size_t kAdfWidth = 0x18;     // 24 bits
constexpr size_t kAdfLength = 0x1B;    // 24 bits
constexpr size_t kScanMethods = 0x36;
constexpr size_t kOpticalRes = 0x3A;
constexpr size_t kMaxResOther = 0x3C;
constexpr size_t kMaxRes = 0x3E;
constexpr size_t kAlignments = 0x46;   // 6 bytes: line art, grey, colour, halftone, grey 4-bit, diffusion
constexpr size_t kButtonCount = 0x4C;
constexpr size_t kAbility88 = 0x58;
constexpr size_t kAbility89 = 0x59;
constexpr size_t kAbility91 = 0x5B;
constexpr size_t kYccAbility = 0x5D;
constexpr size_t kImageProcessing = 0x62;  // 4 bytes
constexpr size_t kLineAlignments = 0x70;   // 8 bytes
constexpr size_t kVendorText = 0x80;
constexpr size_t kProductText = 0x89;
constexpr size_t kRevisionText = 0x9A;

// Ability bits.
constexpr uint8_t kXYResolutionsMayDiffer = 0x04;  // byte 0x58
constexpr uint8_t kNvramFieldsWritable = 0x02;     // byte 0x59
constexpr uint8_t kNvramRecordWritable = 0x04;
constexpr uint8_t kNvramFieldsReadable = 0x08;
constexpr uint8_t kNvramRecordReadable = 0x10;
constexpr uint8_t kPowerOffTimer = 0x40;
constexpr uint8_t kTruncLengths = 0x01;            // byte 0x5B
constexpr uint8_t kJpegSet0 = 0x08;                // byte 0x5D
constexpr uint16_t kMethodBits = 0x007C;

// Copies the text without its terminating NUL; the zero-filled buffer supplies the padding, and
// the text must fit before the next field.
void PutText(std::vector<uint8_t>& p, size_t at, const char* text) {
  std::memcpy(&p[at], text, std::strlen(text));
}

// The revision the scanner runs: the model's until a flash replaced it.
const char* Revision(const Px480nOptions& options) {
  // The pointer refers into options, so it is handed straight to PutText and not kept.
  return options.firmwareRevision.empty() ? kFirmwareRevision : options.firmwareRevision.c_str();
}

}  // namespace

std::vector<uint8_t> InquiryPage(const Px480nOptions& options) {
  std::vector<uint8_t> p(kPageLength, 0);
  p[kVersion] = 2;
  // The page states its own length, 0xA0 = 160, big-endian at bytes 3 and 4.
  WriteBE16(&p[kLength], uint16_t(kPageLength));
  p[kDeviceType] = 6;  // scanner
  // These words point a reader at each text: vendor at 0x80, product at 0x89, revision at 0x9A,
  // which leaves the revision six bytes before the page ends.
  WriteBE16(&p[kVendorOffset], kVendorText);
  WriteBE16(&p[kProductOffset], kProductText);
  WriteBE16(&p[kRevisionOffset], kRevisionText);
  WriteBE16(&p[kBaseUnit], kUnitsPerInch);
  // Three-byte fields: 2550 units is 8.5 inches and 4200 is 14 inches at 300 units per inch.
  WriteBE24(&p[kAdfWidth], kAdfMaxWidth);
  WriteBE24(&p[kAdfLength], kAdfMaxLength);
  WriteBE16(&p[kScanMethods], kMethodBits);
  WriteBE16(&p[kOpticalRes], kOpticalDpi);
  WriteBE16(&p[kMaxResOther], kMaxDpi);
  WriteBE16(&p[kMaxRes], kMaxDpi);
  const uint8_t alignments[6] = {8, 1, 1, 8, 2, 8};
  std::memcpy(&p[kAlignments], alignments, sizeof alignments);
  p[kButtonCount] = 2;
  p[kAbility88] = kXYResolutionsMayDiffer;
  // The NVRAM read and write bits are set on every page; only the power-off timer bit depends on
  // the options.
  p[kAbility89] = kNvramFieldsWritable | kNvramRecordWritable | kNvramFieldsReadable |
                  kNvramRecordReadable | (options.powerOffAbility ? kPowerOffTimer : 0);
  p[kAbility91] = options.truncLengths ? kTruncLengths : 0;
  p[kYccAbility] = kJpegSet0;
  if (options.imageProcessing) p[kImageProcessing] = 0x01;
  for (size_t i = 0; i < 8; ++i) p[kLineAlignments + i] = 1;
  PutText(p, kVendorText, kInquiryVendor);
  PutText(p, kProductText, kInquiryProduct);
  PutText(p, kRevisionText, Revision(options));
  // Runs last, once every byte above is in place, with the classic driver's setting from the
  // options.
  ApplyClassicInquiryBits(options.classicInquiry, p);
  return p;
}

std::vector<uint8_t> InquiryRecordFirst(const Px480nOptions& options) {
  std::vector<uint8_t> r(164, 0);
  r[0] = 6;
  r[2] = 2;
  // Byte 4 counts the bytes after it: 164 - 5 = 159.
  r[4] = uint8_t(r.size() - 5);
  PutText(r, 8, kInquiryVendor);
  PutText(r, 16, kInquiryProduct);
  PutText(r, 32, Revision(options));
  // Resolutions here are in hundreds of dpi: 600 / 100 = 6.
  r[37] = kOpticalDpi / 100;
  r[38] = kMaxDpi / 100;
  // Four 16-bit maxima, at bytes 40, 42, 44 and 46, each 600.
  for (size_t at = 40; at <= 46; at += 2) WriteBE16(&r[at], kMaxDpi);
  r[51] = 0x04;  // AbilityEx2: button events
  r[52] = 0x10;  // AbilityEx3: colour matrix
  // Only 16 bits here, unlike the page's 24; 2550 and 4200 both fit.
  WriteBE16(&r[85], uint16_t(kAdfMaxWidth));
  WriteBE16(&r[87], uint16_t(kAdfMaxLength));
  WriteBE16(&r[89], kOpticalDpi / 100);
  r[92] = 2;
  r[94] = options.truncLengths ? 0x04 : 0;
  r[95] = 0x06;
  r[149] = options.powerOffAbility ? 0x05 : 0;
  if (options.imageProcessing) r[160] = 0x01;
  return r;
}

std::array<uint8_t, 32> CalibrationFormat() {
  std::array<uint8_t, 32> c{};
  // 2550 units × 600 dpi / 300 units per inch = 5100 pixels, the ADF width sampled at optical
  // resolution.
  WriteBE16(&c[0], uint16_t(kAdfMaxWidth * kOpticalDpi / kUnitsPerInch));  // pixels per line
  c[2] = 1;    // bytes per channel
  c[3] = 16;   // lines
  c[6] = c[7] = c[8] = 0x80;
  WriteBE16(&c[9], 0x3FFF);
  WriteBE16(&c[11], 0x3FFF);
  WriteBE16(&c[13], 0x3FFF);
  WriteBE16(&c[15], 0x0100);
  WriteBE16(&c[17], 0x0100);
  WriteBE16(&c[19], 0x0100);
  c[21] = 0x80;
  WriteBE16(&c[22], 0x3FFF);
  WriteBE16(&c[24], 0x0100);
  return c;
}

}  // namespace px::emu::pages
