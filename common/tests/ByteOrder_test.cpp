// The byte order of the device's fields (common/ByteOrder.h), the one rule
// both ends of the wire take.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "common/ByteOrder.h"

namespace {

using Read = uint32_t (*)(const uint8_t*);
using Write = void (*)(uint8_t*, uint32_t);

// Each field read from bytes that differ in every position, and written
// back into a buffer whose neighbouring bytes must stay as they were.
TEST(ByteOrder, FieldsReadAndWrittenHighByteFirst) {
  struct Row {
    const char* name;
    int width;  // bytes
    Read read;
    Write write;     // none for the fields only the device writes
    uint32_t value;  // of the bytes 0x12 0x34 0x56 0x78
  };
  const Row rows[] = {
      {"BE16", 2, [](const uint8_t* p) -> uint32_t { return ReadBE16(p); },
       [](uint8_t* p, uint32_t v) { WriteBE16(p, uint16_t(v)); }, 0x1234},
      {"BE24", 3, ReadBE24, WriteBE24, 0x123456},
      {"BE32", 4, ReadBE32, WriteBE32, 0x12345678},
      {"LE16", 2, [](const uint8_t* p) -> uint32_t { return ReadLE16(p); }, nullptr, 0x3412},
  };
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.read(bytes), row.value);
    if (!row.write) continue;
    std::array<uint8_t, 6> out;
    out.fill(0xEE);
    row.write(&out[1], row.value);
    EXPECT_EQ(out[0], 0xEE);
    for (int i = 0; i < row.width; ++i) EXPECT_EQ(out[1 + i], bytes[i]) << i;
    for (size_t i = 1 + row.width; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  }
}

TEST(ByteOrder, HighBitsAndExtremes) {
  const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ReadBE16(ff), 0xFFFFu);
  EXPECT_EQ(ReadBE24(ff), 0xFFFFFFu);
  EXPECT_EQ(ReadBE32(ff), 0xFFFFFFFFu);
  // A 24-bit field keeps the low three bytes of what it is given.
  uint8_t out[3] = {};
  WriteBE24(out, 0xAABBCCDD);
  EXPECT_EQ(ReadBE24(out), 0xBBCCDDu);
  static_assert(SwapBytes(uint16_t{0x1234}) == 0x3412);
  static_assert(SwapBytes(uint32_t{0x12345678}) == 0x78563412u);
  static_assert(SwapBytes(int16_t{-2}) == int16_t(0xFEFF));
  // Swapped where it lies, a big-endian field reads as the host's value.
  const uint8_t wire[] = {0x01, 0x02, 0x03, 0x04};
  uint32_t host = 0;
  std::memcpy(&host, wire, sizeof host);
  EXPECT_EQ(SwapBytes(host), ReadBE32(wire));
}

}  // namespace
