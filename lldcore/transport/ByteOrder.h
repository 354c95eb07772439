// The scanner is big-endian on the wire; the driver holds its records in
// host order, which is little-endian on every machine the driver runs on.
// Record conversions swap fields in place (below); command blocks and pages
// are built and read byte by byte with the common byte-order functions.
#pragma once

#include "Unaligned.h"
#include "common/ByteOrder.h"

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
