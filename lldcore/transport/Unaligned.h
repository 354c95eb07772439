// A multi-byte field at an offset the device's records leave unaligned.
// Records whose size allows it are also aligned as a whole (alignas), so that
// their naturally aligned fields stay plain integers wherever a record lives;
// every other multi-byte field is one of these.
// The value is kept as raw bytes and moved in and out with memcpy, so no
// code ever forms a misaligned pointer to it; it reads and assigns like the
// plain integer it holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

template <class T>
struct Unaligned {
  static_assert(std::is_integral_v<T>);
  uint8_t bytes[sizeof(T)];

  T get() const {
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  void set(T v) { std::memcpy(bytes, &v, sizeof v); }
  operator T() const { return get(); }
  Unaligned& operator=(T v) {
    set(v);
    return *this;
  }
};

static_assert(sizeof(Unaligned<uint16_t>) == 2 && alignof(Unaligned<uint16_t>) == 1);
static_assert(sizeof(Unaligned<uint32_t>) == 4 && alignof(Unaligned<uint32_t>) == 1);
static_assert(std::is_trivially_copyable_v<Unaligned<uint32_t>>);
