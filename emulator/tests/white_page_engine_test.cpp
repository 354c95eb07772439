/*
 * Checks that the white page engine hands out a window's bytes across reads and ends the page by
 * sense on the read that comes up short.
 */
#include <gtest/gtest.h>

#include <vector>

#include "emulator/scan_interface.h"

namespace px::emu {
namespace {

// Builds a zeroed 96-byte window holding pixels, lines and bytes per line big-endian at offsets
// 27, 31 and 35; 100, for example, is written as 00 00 00 64.
std::vector<uint8_t> NewWindow(uint32_t pixels, uint32_t lines, uint32_t bytesPerLine) {
  std::vector<uint8_t> w(96, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put32(27, pixels);
  put32(31, lines);
  put32(35, bytesPerLine);
  return w;
}

TEST(WhitePageEngine, PageEndsWithGoodStatusWhenFilledAndEndOfPageWhenShort) {
  auto engine = MakeWhitePageEngine();
  CommandOrigin origin;
  auto window = NewWindow(100, 10, 100);
  ASSERT_FALSE(engine->SetWindow(window, origin));
  ASSERT_FALSE(engine->Reserve(0, origin));

  std::vector<uint8_t> buf(600);
  ReadAnswer a = engine->Read(0, buf, origin);
  EXPECT_EQ(a.bytes, 600u);
  EXPECT_FALSE(a.sense);

  // 100 bytes per line times 10 lines gives 1000, so 400 remain after the first 600; the sense's
  // information repeats that count.
  a = engine->Read(0, buf, origin);  // 400 left of 1000
  EXPECT_EQ(a.bytes, 400u);
  ASSERT_TRUE(a.sense);
  EXPECT_EQ(a.sense->asc, 0x80);
  EXPECT_EQ(a.sense->ascq, 0x04);
  EXPECT_EQ(a.sense->information, 400u);
  EXPECT_EQ(a.sense->vendorA, 100u);
  EXPECT_EQ(a.sense->vendorB, 10u);

  // Nothing left: one padding byte, and the page still ends by sense.
  ASSERT_FALSE(engine->Reserve(0, origin));
  buf.assign(1000, 0);
  a = engine->Read(0, buf, origin);
  EXPECT_EQ(a.bytes, 1000u);
  EXPECT_FALSE(a.sense);
  a = engine->Read(0, buf, origin);
  // With the 1000 bytes already read, the single byte returned carries no data, so information is
  // 0.
  EXPECT_EQ(a.bytes, 1u);
  ASSERT_TRUE(a.sense);
  EXPECT_EQ(a.sense->information, 0u);
}

}  // namespace
}  // namespace px::emu
