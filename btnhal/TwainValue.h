// The numbers TWAIN capabilities carry: a plain integer or a 16.16 fixed-point
// value (Whole x 65536 + Frac), in one signed 64-bit number with a flag.
// Arithmetic mixes the two as the capability conversions need: a plain
// operand meets a fixed one shifted into fixed point, and the result is
// fixed when either operand is.
#pragma once

#include <cstdint>

#include "twain/PxTwain.h"

class TwainValue {
 public:
  constexpr TwainValue() = default;
  constexpr TwainValue(int64_t number, bool fixed = false) : number_(number), fixed_(fixed) {}
  constexpr TwainValue(TW_FIX32 fix)
      : number_(int64_t{fix.Whole} * 65536 + fix.Frac), fixed_(true) {}
  static constexpr TwainValue Fixed(int64_t raw) { return TwainValue(raw, true); }

  constexpr int64_t Number() const { return number_; }
  constexpr bool IsFixed() const { return fixed_; }

  // Rounded half up when fixed.
  constexpr int64_t ToInt64() const { return fixed_ ? (number_ + 0x8000) >> 16 : number_; }
  constexpr int32_t ToInt32() const { return static_cast<int32_t>(ToInt64()); }
  constexpr int16_t ToInt16() const { return static_cast<int16_t>(ToInt64()); }
  constexpr TW_FIX32 ToFix32() const {
    int64_t raw = fixed_ ? number_ : number_ * 65536;
    return TW_FIX32{static_cast<TW_INT16>(raw >> 16), static_cast<TW_UINT16>(raw & 0xFFFF)};
  }

  friend constexpr TwainValue operator+(TwainValue a, TwainValue b) {
    bool fixed = a.fixed_ || b.fixed_;
    return TwainValue(a.Raw(fixed) + b.Raw(fixed), fixed);
  }
  friend constexpr TwainValue operator-(TwainValue a, TwainValue b) {
    bool fixed = a.fixed_ || b.fixed_;
    return TwainValue(a.Raw(fixed) - b.Raw(fixed), fixed);
  }
  friend constexpr TwainValue operator*(TwainValue a, TwainValue b) {
    if (a.fixed_ && b.fixed_) return TwainValue((a.number_ * b.number_) >> 16, true);
    return TwainValue(a.number_ * b.number_, a.fixed_ || b.fixed_);
  }
  // The dividend is made fixed first; the result is fixed.  A zero divisor
  // gives 0 rather than a trap.
  friend constexpr TwainValue operator/(TwainValue a, TwainValue b) {
    if (b.number_ == 0) return TwainValue(0, true);
    int64_t dividend = a.Raw(true);
    if (b.fixed_) dividend *= 65536;
    return TwainValue(dividend / b.number_, true);
  }
  // Compared as the arithmetic aligns them, so a plain 250 lies between a
  // fixed 200 and a fixed 300.
  friend constexpr bool operator>(TwainValue a, TwainValue b) {
    bool fixed = a.fixed_ || b.fixed_;
    return a.Raw(fixed) > b.Raw(fixed);
  }
  friend constexpr bool operator<=(TwainValue a, TwainValue b) { return !(a > b); }
  friend constexpr bool operator==(TwainValue a, TwainValue b) {
    bool fixed = a.fixed_ || b.fixed_;
    return a.Raw(fixed) == b.Raw(fixed);
  }

 private:
  constexpr int64_t Raw(bool fixed) const { return fixed && !fixed_ ? number_ * 65536 : number_; }

  int64_t number_ = 0;
  bool fixed_ = false;
};
