// The scanner is big-endian on the wire; the driver holds its records in
// host order, which is little-endian on every machine the driver runs on.
// Record conversions swap fields in place; command blocks and pages are
// built and read byte by byte with the helpers below.
#pragma once

#include <bit>
#include <cstdint>

#include "Unaligned.h"

static_assert(std::endian::native == std::endian::little,
              "device records are converted on the assumption of a little-endian host");

inline uint16_t SwapBytes(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t SwapBytes(uint32_t v) { return __builtin_bswap32(v); }
inline int16_t SwapBytes(int16_t v) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v))); }

template <class T>
inline void SwapInPlace(T& field) {
  field = SwapBytes(field);
}
template <class T>
inline void SwapInPlace(Unaligned<T>& field) {
  field = SwapBytes(field.get());
}
template <class T, size_t N>
inline void SwapInPlace(T (&fields)[N]) {
  for (T& f : fields) SwapInPlace(f);
}

inline uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
