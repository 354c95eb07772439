// Small helpers the stages share for their fast paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ipstage {

// Bits of a byte in reverse order: a compare mask (bit i for sample i)
// becomes the scanner's bit order (sample 0 in the most significant bit).
struct ReverseBitsTable {
  uint8_t v[256];
  constexpr ReverseBitsTable() : v() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 0x80 >> b;
      v[i] = static_cast<uint8_t>(r);
    }
  }
};
inline constexpr ReverseBitsTable kReverseBits{};

// Lines of `lineBytes` in `len`; 0 when the line is empty.
inline size_t LinesIn(size_t len, size_t lineBytes) { return lineBytes == 0 ? 0 : len / lineBytes; }

// Output bytes that no line fills are cleared, so that a short packet never
// hands out what an earlier packet left in the buffer.
inline void ClearTail(uint8_t* out, size_t written, size_t outLen) {
  if (written < outLen) std::memset(out + written, 0, outLen - written);
}

}  // namespace ipstage
