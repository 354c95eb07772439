/*
 * Checks TwainValue, a number that is either a plain integer or a raw 16.16 fixed-point value. The
 * tests cover a table of arithmetic results, half-up rounding to three integer widths, the round
 * trip through TW_FIX32, and comparisons across the two kinds. Each arithmetic row pairs a
 * computed value with the raw Number() it must hold and whether IsFixed() must report it as fixed.
 */
#include <gtest/gtest.h>

#include "TwainValue.h"

namespace {

// Every fixed expectation below is written as a multiple of this scale, so 2.5 is 2 * kOne + kOne
// / 2 = 163840.
constexpr int64_t kOne = 65536;  // 1.0 in 16.16

TEST(TwainValue, Operations) {
  // Plain values come from the integer constructor, fixed ones from Fixed(), which takes the raw
  // scaled number, so Fixed(kOne / 2) is 0.5.
  const TwainValue two(2), half = TwainValue::Fixed(kOne / 2), three(3), oneAndHalf = TwainValue::Fixed(kOne * 3 / 2);
  struct Row {
    const char* name;
    TwainValue result;
    int64_t number;
    bool fixed;
  } rows[] = {
      {"plain + plain", two + three, 5, false},
      {"plain + fixed shifts the plain one", two + half, 2 * kOne + kOne / 2, true},
      {"fixed - plain", half - two, kOne / 2 - 2 * kOne, true},
      {"plain * plain", two * three, 6, false},
      {"fixed * plain keeps the scale", half * three, 3 * kOne / 2, true},
      {"fixed * fixed shifts the product", oneAndHalf * oneAndHalf, 9 * kOne / 4, true},
      {"plain / plain is fixed", three / two, 3 * kOne / 2, true},
      {"fixed / plain", oneAndHalf / three, kOne / 2, true},
      {"fixed / fixed", three / half, 6 * kOne, true},
      {"resolution in centimetres", (TwainValue(300) * TwainValue(100)) / TwainValue(254), 30000 * kOne / 254, true},
      {"length in centimetres", (TwainValue::Fixed(8 * kOne + kOne / 2) * TwainValue(254)) / TwainValue(100),
       (8 * kOne + kOne / 2) * 254 / 100, true},
      {"division by zero gives 0", three / TwainValue(0), 0, true},
  };
  // Division rows expect fixed results even from two plain operands: 3 / 2 gives 1.5, raw 98304.
  // The centimetre rows expect the truncated raw value, such as 30000 * 65536 / 254 = 7740472.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.Number(), row.number);
    EXPECT_EQ(row.result.IsFixed(), row.fixed);
  }
}

// Half-up sends ties toward positive infinity: raw 32768 (0.5) rounds to 1, raw -32768 (-0.5)
// rounds to 0, and one raw unit below -0.5 rounds to -1.
TEST(TwainValue, RoundsHalfUpToIntegers) {
  struct Row {
    int64_t raw;
    int64_t rounded;
  } rows[] = {
      {0, 0}, {kOne / 2 - 1, 0}, {kOne / 2, 1}, {kOne * 5 / 2, 3}, {-kOne / 2, 0}, {-kOne / 2 - 1, -1},
      {118 * kOne + 7222, 118},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    // The narrower getters must agree with the 64-bit rounding cast to their width; every row fits
    // in int16.
    EXPECT_EQ(TwainValue::Fixed(row.raw).ToInt64(), row.rounded);
    EXPECT_EQ(TwainValue::Fixed(row.raw).ToInt32(), static_cast<int32_t>(row.rounded));
    EXPECT_EQ(TwainValue::Fixed(row.raw).ToInt16(), static_cast<int16_t>(row.rounded));
  }
  // A plain value is returned as it is, with no scaling.
  EXPECT_EQ(TwainValue(-7).ToInt64(), -7);
}

TEST(TwainValue, Fix32RoundTrips) {
  // Whole is signed and Frac counts 1/65536 steps, so {-1, 0x8000} is -1 + 0.5 = -0.5, the raw
  // -32768 checked below. The table reaches both int16 ends of Whole.
  const TW_FIX32 fixes[] = {{0, 0}, {1, 0x8000}, {-1, 0x8000}, {21, 38666}, {-32768, 0}, {32767, 0xFFFF}};
  for (const auto& f : fixes) {
    SCOPED_TRACE(f.Whole);
    TW_FIX32 back = TwainValue(f).ToFix32();
    EXPECT_EQ(back.Whole, f.Whole);
    EXPECT_EQ(back.Frac, f.Frac);
  }
  // A plain value converts with an empty fraction.
  TW_FIX32 plain = TwainValue(300).ToFix32();
  EXPECT_EQ(plain.Whole, 300);
  EXPECT_EQ(plain.Frac, 0);
  EXPECT_TRUE(TwainValue(TW_FIX32{-1, 0x8000}).IsFixed());
  EXPECT_EQ(TwainValue(TW_FIX32{-1, 0x8000}).Number(), -kOne / 2);
}

TEST(TwainValue, ComparesPlainAndFixedAsNumbers) {
  // Comparisons go by numeric value, so a fixed raw 300 * kOne compares as 300 against a plain
  // 250.
  EXPECT_TRUE(TwainValue::Fixed(300 * kOne) > TwainValue(250));
  EXPECT_FALSE(TwainValue::Fixed(200 * kOne) > TwainValue(250));
  EXPECT_TRUE(TwainValue(250) <= TwainValue::Fixed(250 * kOne));
  EXPECT_TRUE(TwainValue(3) > TwainValue(2));
  EXPECT_TRUE(TwainValue::Fixed(kOne) == TwainValue(1));
}

}  // namespace
