/*
 * Tests the firmware-image helpers one at a time on in-memory data, with no device involved:
 * decimal parsing of description attributes, reading master and slave sizes and offsets from the
 * XML description, checking that the parts fill the image, checking each part's identification,
 * and building the checksum record sent after a part. Because the helpers are called directly,
 * every case states an exact return value or failure text. The description cases fix the order of
 * its checks: XML parse, then the Master element, its Size, its Offset, and the Slave element only
 * when a slave part is expected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FirmwareImage.h"

namespace {

// Builds a test part of size bytes filled with 0x11. It holds the four-byte id in host byte order
// at offset 0, 0xAA and 0xBB at offsets 4 and 5, and the text from offset 8 without its
// terminating zero. Bytes 6 and 7 keep the filler. size must be at least 8 plus the text length.
std::vector<BYTE> Part(const char* text, size_t size, uint32_t id = 0x01020304) {
  std::vector<BYTE> p(size, 0x11);
  std::memcpy(p.data(), &id, 4);
  p[4] = 0xAA;
  p[5] = 0xBB;
  std::memcpy(p.data() + 8, text, std::strlen(text));
  return p;
}

// The accepted range ends at the largest signed 64-bit value, so one more is refused, not just
// values past 64 bits. Only bare decimal digits count: a sign, a leading space, a trailing letter
// or empty text all fail.
TEST(FirmwareImage, ParseNumber) {
  struct Case {
    const wchar_t* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {L"0", true, 0},
      {L"4096", true, 4096},
      {L"9223372036854775807", true, 9223372036854775807ull},
      {L"9223372036854775808", false, 0},
      {L"18446744073709551617", false, 0},
      {L"-1", false, 0},
      {L"+5", false, 0},
      {L" 5", false, 0},
      {L"5x", false, 0},
      {L"", false, 0},
  };
  for (const auto& c : cases) {
    // v starts at 77 so that a success which left v untouched would fail the value check.
    uint64_t v = 77;
    EXPECT_EQ(ParseFirmwareNumber(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uint64_t v;
  // A null text is refused.
  EXPECT_FALSE(ParseFirmwareNumber(nullptr, v));
}

TEST(FirmwareImage, Description) {
  FirmwarePart m, s;
  const wchar_t* why = nullptr;
  // With hasSlave false only the Master element is read, and the slave part keeps size 0.
  ASSERT_EQ(ReadFirmwareDescription(L"<Firmware><Master Size=\"100\" Offset=\"0\"/></Firmware>",
                                    false, &m, &s, &why),
            0u);
  EXPECT_EQ(m.Size, 100u);
  EXPECT_EQ(m.Offset, 0u);
  EXPECT_EQ(s.Size, 0u);

  // With hasSlave true both elements are read, and the master may lie after the slave.
  ASSERT_EQ(ReadFirmwareDescription(L"<Firmware><Master Size=\"100\" Offset=\"40\"/>"
                                    L"<Slave Size=\"40\" Offset=\"0\"/></Firmware>",
                                    true, &m, &s, &why),
            0u);
  EXPECT_EQ(m.Offset, 40u);
  EXPECT_EQ(s.Size, 40u);

  // Each failure returns 0x8006 and names the first step that failed. A master Size of 32 or one
  // past 64 bits fails at the same step as a missing Size, while 100 passes, so that step also
  // checks the size's range.
  struct Case {
    const wchar_t* xml;
    bool hasSlave;
    const wchar_t* failure;
  } cases[] = {
      {L"<Firmware><Master", false, L"WriteFirmware failed because ParseXML failed"},
      {L"<Firmware/>", false, L"WriteFirmware failed because SetContext(/Firmware/Master)"},
      {L"<Firmware><Master Offset=\"0\"/></Firmware>", false,
       L"WriteFirmware failed because GetAttribute(Master/Size)"},
      {L"<Firmware><Master Size=\"32\" Offset=\"0\"/></Firmware>", false,
       L"WriteFirmware failed because GetAttribute(Master/Size)"},
      {L"<Firmware><Master Size=\"18446744073709551650\" Offset=\"0\"/></Firmware>", false,
       L"WriteFirmware failed because GetAttribute(Master/Size)"},
      {L"<Firmware><Master Size=\"100\" Offset=\"-1\"/></Firmware>", false,
       L"WriteFirmware failed because GetAttribute(Master/Offset)"},
      {L"<Firmware><Master Size=\"100\"/></Firmware>", false,
       L"WriteFirmware failed because GetAttribute(Master/Offset)"},
      {L"<Firmware><Master Size=\"100\" Offset=\"0\"/></Firmware>", true,
       L"WriteFirmware failed because SetContext(/Firmware/Slave)"},
      {L"<Firmware><Master Size=\"100\" Offset=\"0\"/><Slave Size=\"x\" Offset=\"0\"/>"
       L"</Firmware>",
       true, L"WriteFirmware failed because GetAttribute(Slave/Size)"},
  };
  for (const auto& c : cases) {
    // why is reset each time so that a text left from the previous row cannot satisfy the check.
    why = nullptr;
    EXPECT_EQ(ReadFirmwareDescription(c.xml, c.hasSlave, &m, &s, &why), 0x8006u) << c.xml;
    ASSERT_NE(why, nullptr) << c.xml;
    EXPECT_STREQ(why, c.failure) << c.xml;
  }
  // Without a slave part the slave element is never looked at.
  EXPECT_EQ(ReadFirmwareDescription(L"<Firmware><Master Size=\"100\" Offset=\"0\"/>"
                                    L"<Slave Size=\"bad\"/></Firmware>",
                                    false, &m, &s, &why),
            0u);
}

// The parts must each end inside the image, must not overlap, must have one of them at offset 0,
// and their sizes must add up exactly to the image size. The kHuge rows show that 64-bit
// wrap-around is caught. For example, kHuge + 0x30 wraps to 0x20, which equals the image size, so
// a sum check alone would pass that row.
TEST(FirmwareImage, LocationCheck) {
  constexpr uint64_t kHuge = 0xFFFFFFFFFFFFFFF0ull;
  struct Case {
    FirmwarePart master, slave;
    uint64_t image;
    bool ok;
  } cases[] = {
      {{100, 0}, {0, 0}, 100, true},             // master only
      {{100, 0}, {50, 100}, 150, true},          // master, then slave
      {{100, 50}, {50, 0}, 150, true},           // slave first
      {{100, 0}, {0, 0}, 101, false},            // sizes do not add up
      {{100, 1}, {0, 0}, 100, false},            // master runs past the end
      {{100, 0}, {50, 50}, 150, false},          // slave starts inside master
      {{100, 10}, {50, 110}, 150, false},        // neither at 0, runs past
      {{100, 50}, {50, 0}, 149, false},
      {{kHuge, 0x20}, {0x30, 0}, 0x20, false},   // sum wraps to the image size
      {{0x20, kHuge}, {0, 0}, 0x20, false},      // offset + size wraps
      {{0x40, 0}, {kHuge, 0x40}, 0x30, false},
  };
  // Rows have no names, so the index is printed to identify a failing one.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(FirmwareLocationsValid(c.master, c.slave, c.image), c.ok) << "case " << i;
  }
}

// Each part must carry its own text at offset 8 and be long enough, and master and slave must
// share an id. A 32-byte master with the right text still fails as BadMasterId, so the length is
// part of that check.
TEST(FirmwareImage, IdentificationChecks) {
  auto master = Part("master firmware", 64);
  auto slave = Part("slave firmware", 40);
  // A null slave with size 0 means there is no slave part.
  EXPECT_EQ(CheckFirmwareIds(master.data(), master.size(), nullptr, 0), FirmwareIdCheck::Ok);
  EXPECT_EQ(CheckFirmwareIds(master.data(), master.size(), slave.data(), slave.size()),
            FirmwareIdCheck::Ok);

  auto typo = Part("master firmwara", 64);
  EXPECT_EQ(CheckFirmwareIds(typo.data(), typo.size(), nullptr, 0),
            FirmwareIdCheck::BadMasterId);
  auto shortMaster = Part("master firmware", 32);
  EXPECT_EQ(CheckFirmwareIds(shortMaster.data(), shortMaster.size(), nullptr, 0),
            FirmwareIdCheck::BadMasterId);

  // The text is right and only the id differs from the master's.
  auto otherId = Part("slave firmware", 40, 0x01020305);
  EXPECT_EQ(CheckFirmwareIds(master.data(), master.size(), otherId.data(), otherId.size()),
            FirmwareIdCheck::DifferentIds);
  // The id is right and one letter differs only in case, so the text comparison is case-sensitive.
  auto badSlave = Part("slave firmwarE", 40);
  EXPECT_EQ(CheckFirmwareIds(master.data(), master.size(), badSlave.data(), badSlave.size()),
            FirmwareIdCheck::BadSlaveId);
}

// The record is 10 bytes: the part's byte sum as 32 bits, low byte first, followed by its first
// six bytes with zeros padding a shorter part. For {1,2,3} the sum is 6, which gives 06 00 00 00
// 01 02 03 00 00 00. A length under 10 is refused with nothing written and len left as it was.
TEST(FirmwareImage, ChecksumRecord) {
  const BYTE three[] = {1, 2, 3};
  BYTE rec[12];
  std::memset(rec, 0x5A, sizeof rec);
  DWORD len = 9;
  EXPECT_EQ(ComputeFirmwareChecksum(three, 3, rec, &len), kFirmwareChecksumBufferTooSmall);
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(rec[0], 0x5A);

  // With room for 12 bytes, exactly 10 are written, len becomes 10, and rec[10] keeps its filler.
  len = sizeof rec;
  ASSERT_EQ(ComputeFirmwareChecksum(three, 3, rec, &len), 0u);
  EXPECT_EQ(len, 10u);
  const BYTE expected3[] = {6, 0, 0, 0, 1, 2, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rec, expected3, 10), 0);
  EXPECT_EQ(rec[10], 0x5A);

  // The sum carries into the upper bytes, low byte first.
  std::vector<BYTE> part = Part("master firmware", 600);
  // From byte 23 on every byte is 0xFF, so those 577 bytes alone add 577 * 255 = 147135. That is
  // past 65535, so the sum reaches its third byte.
  std::fill(part.begin() + 23, part.end(), 0xFF);
  uint32_t sum = 0;
  for (BYTE b : part) sum += b;
  // A length of exactly 10 is enough.
  len = 10;
  ASSERT_EQ(ComputeFirmwareChecksum(part.data(), part.size(), rec, &len), 0u);
  const BYTE expectedSum[] = {BYTE(sum), BYTE(sum >> 8), BYTE(sum >> 16), BYTE(sum >> 24)};
  EXPECT_EQ(std::memcmp(rec, expectedSum, 4), 0);
  EXPECT_EQ(std::memcmp(rec + 4, part.data(), 6), 0);
}

}  // namespace
