/*
 * Models the scanner's classic-driver pages. Send stores the pages the host writes after checking
 * their sizes, and Read builds the pages the host asks for, some from those stored pages and some
 * fixed. Both return false for a type they do not handle; a refusal is reported through sense
 * while the call still returns true.
 */
#include "emulator/Px480nClassicPages.h"

#include <algorithm>

#include "common/ByteOrder.h"

namespace px::emu {

namespace {

constexpr size_t kInquiry88 = 88, kInquiry89 = 89, kInquiry93 = 93, kInquiry96 = 96, kInquiry97 = 97,
                 kInquiry120 = 120;

Sense Refused(uint8_t asc) {
  Sense s;
  s.key = sense::kKeyIllegalRequest;
  s.asc = asc;
  return s;
}

// A page as the host reads it: {0, 0, 1, length} then the body.
std::vector<uint8_t> Page(size_t length) {
  std::vector<uint8_t> p(length, 0);
  if (length > 2) p[2] = 1;
  // Byte 3 holds the length capped at 0xFF, so Page(265) carries 0xFF there.
  if (length > 3) p[3] = uint8_t(std::min<size_t>(length, 0xFF));
  return p;
}

}  // namespace

void ApplyClassicInquiryBits(const ClassicInquiryBits& b, std::vector<uint8_t>& page) {
  // The page needs at least 121 bytes so that every offset up to 120 exists; a shorter page is
  // left unchanged.
  if (page.size() <= kInquiry120) return;
  if (b.generalValue) page[kInquiry96] |= 0x40;
  if (b.generalByte) page[kInquiry96] |= 0x20;
  if (b.generalPages) page[kInquiry96] |= 0x10;
  if (b.endorserPage) page[kInquiry97] |= 0x80;
  if (b.ability88Bit5) page[kInquiry88] |= 0x20;
  if (b.ability89Bit0) page[kInquiry89] |= 0x01;
  // Replaces the high nibble of byte 120 with 1 and keeps the low one: 0x2C becomes 0x1C.
  if (b.gamma16) page[kInquiry120] = uint8_t((page[kInquiry120] & 0x0F) | 0x10);
  if (b.ycc420) page[kInquiry93] |= 0x80;
}

bool SetClassicInquiryBit(ClassicInquiryBits& b, const std::string& name, bool on) {
  struct Row {
    const char* name;
    bool ClassicInquiryBits::*bit;
  } rows[] = {{"value", &ClassicInquiryBits::generalValue},   {"byte", &ClassicInquiryBits::generalByte},
              {"pages", &ClassicInquiryBits::generalPages},   {"endorser", &ClassicInquiryBits::endorserPage},
              {"88bit5", &ClassicInquiryBits::ability88Bit5}, {"89bit0", &ClassicInquiryBits::ability89Bit0},
              {"gamma16", &ClassicInquiryBits::gamma16},      {"ycc420", &ClassicInquiryBits::ycc420}};
  for (const Row& r : rows) {
    if (name == r.name) {
      b.*r.bit = on;
      return true;
    }
  }
  return false;
}

uint32_t ClassicPages::RawLength() const {
  // Line length comes from bytes 4 and 5 of the stored calibration page, read big-endian, and the
  // line count from byte 13, where 0 counts as 1: bytes 0x04 and 0x00 with a count of 0 give 1024.
  uint32_t line = ReadBE16(&calibration_[4]);
  uint32_t lines = calibration_[13] ? calibration_[13] : 1;
  return line * lines;
}

bool ClassicPages::Read(uint16_t type, uint32_t length, std::vector<uint8_t>* data,
                        std::optional<Sense>* sense) const {
  switch (type) {
    case 0x99: {
      // The calibration's result: its raw data's line length and lines, its
      // colour mode and two levels.
      *data = Page(36);
      (*data)[4] = calibration_[4];
      (*data)[5] = calibration_[5];
      (*data)[7] = calibration_[13] ? calibration_[13] : 1;
      (*data)[9] = calibration_[12];
      (*data)[10] = 0x0F;
      (*data)[11] = 0xA0;
      (*data)[12] = 0x00;
      (*data)[13] = 0x20;
      return true;
    }
    case 0x9A: {
      // Raw sensor data, no header: whatever its first bytes are.  Shorter
      // than asked, it ends with the end of the page and its size.
      uint32_t n = std::min(length, RawLength());
      data->resize(n);
      for (uint32_t i = 0; i < n; ++i) (*data)[i] = uint8_t(0xA5 ^ (i * 7));
      // Asking for 2000 bytes against a raw length of 1024 returns 1024 bytes plus a sense whose
      // information field is 1024.
      if (n < length) {
        Sense s;
        s.asc = 0x80;
        s.ascq = 0x04;
        s.information = n;
        *sense = s;
      }
      return true;
    }
    case 0x9D:
      *data = Page(7);
      (*data)[4] = 0x01;
      (*data)[5] = 0x2C;  // 300
      (*data)[6] = 0x03;
      return true;
    case 0xE0:
      *data = e0_.empty() ? Page(20) : e0_;
      return true;
    case 0xE1:
      *data = Page(265);
      if (!e1_.empty()) std::copy(e1_.begin() + 4, e1_.end(), data->begin() + 4);
      return true;
    case 0xE2: {
      // A request for fewer than 7 bytes is refused with illegal-request sense and asc 0x24, and
      // no data is returned.
      if (length < 7) {
        *sense = Refused(0x24);
        return true;
      }
      *data = Page(length);
      (*data)[3] = uint8_t(length >> 8);
      (*data)[4] = uint8_t(length);
      // Bytes 5 onward of a stored E2 page, 260 of them, are copied to offset 7, but only when the
      // reply has room for all of them.
      if (!e2_.empty() && length >= 7 + 260) std::copy(e2_.begin() + 5, e2_.end(), data->begin() + 7);
      return true;
    }
    case 0x8C: {
      *data = endorser_.empty() ? Page(9) : endorser_;
      // The reply is cut or zero-padded to exactly the asked length.
      data->resize(length, 0);
      return true;
    }
    default: return false;
  }
}

bool ClassicPages::Send(uint16_t type, std::span<const uint8_t> page, std::optional<Sense>* sense) {
  // A page of the wrong size is not stored and gives illegal-request sense with asc 0x26.
  auto keep = [&](std::vector<uint8_t>* into, bool ok) {
    if (ok) into->assign(page.begin(), page.end());
    else *sense = Refused(0x26);
    return true;
  };
  switch (type) {
    case 0x93: return keep(&calibration_, page.size() == 20);
    case 0x82: return keep(&shading_, page.size() >= 7);  // the classic driver's shading blocks
    case 0xE0: return keep(&e0_, page.size() == 20);
    case 0xE1: return keep(&e1_, page.size() == 6);
    case 0xE2: return keep(&e2_, page.size() == 265);
    // An endorser page is 9 bytes plus whole 8-byte blocks and carries its own size big-endian at
    // byte 3, so a 17-byte page holding 17 is kept.
    case 0x8C: return keep(&endorser_, page.size() >= 9 && page.size() % 8 == 1 && ReadBE32(&page[3]) == page.size());
    default: return false;
  }
}

}  // namespace px::emu
