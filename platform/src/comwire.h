// The argument encoding of COM calls between processes: one reader and one
// writer, used by proxies, stubs, the connection loop and the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/comserver.h"

namespace px::wire {

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}
  void U8(uint8_t v) { out_->push_back(v); }
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  // NULL, or the text's UTF-16LE bytes with embedded NULs.
  void BstrBody(BSTR s);
  // False for a VARIANT this encoding does not carry.
  bool VariantBody(const VARIANT& v);

 private:
  std::vector<uint8_t>* out_;
};

// A text as it lies in the frame.
struct WireBstr {
  bool present = false;
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;  // bytes, even
};

struct WireArray {
  uint16_t dims = 0;
  uint16_t features = 0;
  uint32_t elementSize = 0;
  SAFEARRAYBOUND bounds[kComMaxArrayDims] = {};
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct WireVariant {
  uint16_t vt = VT_EMPTY;
  uint8_t data[8] = {};
  bool hasArray = false;
  WireArray array;
};

struct WireArg {
  uint8_t tag = 0;
  int64_t integer = 0;
  WireBstr text;
  WireVariant variant;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool U8(uint8_t* v) { return Take(v, 1); }
  bool U16(uint16_t* v) { return Take(v, 2); }
  bool U32(uint32_t* v) { return Take(v, 4); }
  bool U64(uint64_t* v) { return Take(v, 8); }
  bool Take(void* v, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    std::memcpy(v, p_, n);
    p_ += n;
    return true;
  }
  bool BstrBody(WireBstr* s);
  bool VariantBody(WireVariant* v);
  // One argument of a request, checked whole.
  bool Arg(WireArg* a);
  bool AtEnd() const { return p_ == end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Values made from the frame, owned by the caller.
BSTR MakeBstr(const WireBstr& s);
// A VARIANT holding the wire value; its array (if any) is new.
bool MakeVariant(const WireVariant& w, VARIANT* v);

// The stub's argument store (comwire.cpp): decoded from a request before
// any stub runs; the reply after the call.
// At most `arguments` of them: more is bad stub data.
bool DecodeStubArgs(ComStubArgs& args, const uint8_t* p, size_t n, uint16_t arguments);
bool ReplyStubArgs(ComStubArgs& args, HRESULT hr, std::vector<uint8_t>* out);
// Around the stub's call: the store's copies are held (stub_held.h).
struct StubCallScope {
  explicit StubCallScope(ComStubArgs& args);
  ~StubCallScope();
};

}  // namespace px::wire
