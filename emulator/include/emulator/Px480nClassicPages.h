// What the emulated PX480n offers the classic driver beyond what lldcore
// uses: the calibration pages (0x93 kept, 0x99 its result, 0x9A its raw
// data), the general-operation pages 0x9D, 0xE0, 0xE1, 0xE2 and 0x8C, and the
// inquiry bits only the classic driver reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/scan_interface.h"

namespace px::emu {

// Inquiry bits only the classic driver reads; all off by default, so that
// lldcore reads the bytes as it always did.
struct ClassicInquiryBits {
  bool generalValue = false;   // byte 96 bit 0x40: a 16-bit value in page 0x9D
  bool generalByte = false;    // byte 96 bit 0x20: a byte in page 0x9D
  bool generalPages = false;   // byte 96 bit 0x10: pages 0xE0, 0xE1, 0xE2
  bool endorserPage = false;   // byte 97 bit 0x80: page 0x8C
  bool ability88Bit5 = false;  // byte 88 bit 5 (0x20)
  bool ability89Bit0 = false;  // byte 89 bit 0x01
  bool gamma16 = false;        // byte 120 high nibble 1: 16-bit gamma tables
  bool ycc420 = false;         // byte 93 bit 0x80: YCC 4:2:0, which the driver makes from RGB
};

// Sets the bits that are on in an inquiry page.
void ApplyClassicInquiryBits(const ClassicInquiryBits& bits, std::vector<uint8_t>& page);
// "value", "byte", "pages", "endorser", "88bit5", "89bit0", "gamma16",
// "ycc420"; false for another name.
bool SetClassicInquiryBit(ClassicInquiryBits& bits, const std::string& name, bool on);

class ClassicPages {
 public:
  // The raw calibration data: the line length (control bytes 4-5) times the
  // lines (control byte 13, 0 counts as 1).
  uint32_t RawLength() const;

  // True when the type is one of these pages; `data` then holds the answer
  // (control id bytes still to be echoed by the caller, except 0x9A) and
  // `sense` a check condition, if any.
  bool Read(uint16_t type, uint32_t length, std::vector<uint8_t>* data, std::optional<Sense>* sense) const;
  bool Send(uint16_t type, std::span<const uint8_t> page, std::optional<Sense>* sense);

 private:
  std::vector<uint8_t> calibration_ = std::vector<uint8_t>(20, 0);
  std::vector<uint8_t> e0_;
  std::vector<uint8_t> e1_;
  std::vector<uint8_t> e2_;
  std::vector<uint8_t> endorser_;
  std::vector<uint8_t> shading_;
};

}  // namespace px::emu
