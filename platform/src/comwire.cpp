// Arguments of calls between processes: encoding, checked decoding, the
// proxy's call and the stub's argument store.
#include "comwire.h"


#include "com_internal.h"
#include "stub_held.h"

#ifndef DISP_E_BADVARTYPE
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#endif

namespace px::wire {
namespace {

constexpr uint16_t kArrayUi1 = VT_ARRAY | VT_UI1;
// Feature flags that describe the array rather than the client's memory.
constexpr uint16_t kTravellingFeatures = FADF_HAVEVARTYPE | FADF_FIXEDSIZE;

bool PlainVt(uint16_t vt) { return vt == VT_EMPTY || vt == VT_I4 || vt == VT_UI4 || vt == VT_I8 || vt == VT_BOOL; }

}  // namespace

// Writes a marker byte, 0 for a null BSTR and 1 otherwise, then the byte count and the UTF-16
// units. A character above 0xFFFF is split into a surrogate pair: 0x1F600 becomes D83D DE00, so
// the count is 4. A value beyond 0x10FFFF is sent as 0xFFFD.
void Writer::BstrBody(BSTR s) {
  if (!s) {
    U8(0);
    return;
  }
  U8(1);
  UINT n = SysStringLen(s);
  std::u16string utf16;
  utf16.reserve(n);
  for (UINT i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      utf16.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      utf16.push_back(static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c));
    }
  }
  U32(static_cast<uint32_t>(utf16.size() * 2));
  Bytes(utf16.data(), utf16.size() * 2);
}

bool Writer::VariantBody(const VARIANT& v) {
  if (v.vt == kArrayUi1) {
    U16(v.vt);
    SAFEARRAY* a = v.parray;
    if (!a) {
      U8(0);
      return true;
    }
    // Only arrays with 1 to kComMaxArrayDims dimensions and one-byte elements can travel.
    // Returning false here writes nothing more after the vt.
    if (a->cDims == 0 || a->cDims > kComMaxArrayDims || a->cbElements != 1) return false;
    size_t cells = 1;
    for (USHORT i = 0; i < a->cDims; ++i) {
      // The byte count is the product of the element counts, so bounds of 4 and 3 give 12. An
      // overflowing product is refused instead of wrapping.
      if (__builtin_mul_overflow(cells, static_cast<size_t>(a->rgsabound[i].cElements), &cells)) return false;
    }
    // An array larger than a frame may hold is refused before any header is written for it.
    if (cells > kComFrameCap) return false;
    U8(1);
    U16(a->cDims);
    // Only the travelling feature flags are sent, because Reader::VariantBody rejects any other
    // bit.
    U16(static_cast<uint16_t>(a->fFeatures & kTravellingFeatures));
    U32(a->cbElements);
    for (USHORT i = 0; i < a->cDims; ++i) {
      U32(a->rgsabound[i].cElements);
      U32(static_cast<uint32_t>(a->rgsabound[i].lLbound));
    }
    if (cells) Bytes(a->pvData, cells);
    return true;
  }
  // Each of the scalar types accepted by PlainVt travels as its vt and the raw 8-byte data field.
  if (!PlainVt(v.vt)) return false;
  U16(v.vt);
  // The whole data field, whatever the type says.
  Bytes(&v.llVal, 8);
  return true;
}

// No bytes are copied: s->bytes points into the frame, so the decoded text is valid only while
// that buffer lives. An odd size is rejected because each unit is two bytes.
bool Reader::BstrBody(WireBstr* s) {
  uint8_t present = 0;
  if (!U8(&present) || present > 1) return false;
  s->present = present == 1;
  if (!s->present) return true;
  if (!U32(&s->size)) return false;
  // Checking the size against Left() keeps the pointer and the advance of p_ inside the frame.
  if (s->size % 2 != 0 || s->size > Left()) return false;
  s->bytes = p_;
  p_ += s->size;
  return true;
}

bool Reader::VariantBody(WireVariant* v) {
  if (!U16(&v->vt)) return false;
  if (v->vt == kArrayUi1) {
    uint8_t present = 0;
    if (!U8(&present) || present > 1) return false;
    v->hasArray = present == 1;
    if (!v->hasArray) return true;
    WireArray& a = v->array;
    if (!U16(&a.dims) || !U16(&a.features) || !U32(&a.elementSize)) return false;
    if (a.dims == 0 || a.dims > kComMaxArrayDims || a.elementSize != 1) return false;
    // Any feature bit outside the travelling set marks the frame as bad. This mirrors what the
    // writer masks off.
    if ((a.features & ~kTravellingFeatures) != 0) return false;
    size_t cells = 1;
    for (uint16_t i = 0; i < a.dims; ++i) {
      uint32_t count = 0, lower = 0;
      if (!U32(&count) || !U32(&lower)) return false;
      a.bounds[i].cElements = count;
      a.bounds[i].lLbound = static_cast<LONG>(lower);
      // The same overflow-checked product as the writer, built while the bounds are read.
      if (__builtin_mul_overflow(cells, static_cast<size_t>(count), &cells)) return false;
    }
    // The cells must fit in the remaining bytes before a.data is pointed into the frame.
    if (cells > Left()) return false;
    a.data = p_;
    a.size = cells;
    p_ += cells;
    return true;
  }
  if (!PlainVt(v->vt)) return false;
  return Take(v->data, 8);
}

// Decodes one tagged argument. A pointer-to-integer carries only the pointed-to value. A null
// pointer has a tag and no body. An unknown tag fails the whole frame.
bool Reader::Arg(WireArg* a) {
  if (!U8(&a->tag)) return false;
  switch (a->tag) {
    case kComArgI32: {
      uint32_t v = 0;
      if (!U32(&v)) return false;
      a->integer = static_cast<int32_t>(v);
      return true;
    }
    case kComArgI64: {
      uint64_t v = 0;
      if (!U64(&v)) return false;
      a->integer = static_cast<int64_t>(v);
      return true;
    }
    case kComArgI32Ptr: {
      uint32_t v = 0;
      if (!U32(&v)) return false;
      a->integer = static_cast<int32_t>(v);
      return true;
    }
    case kComArgBstr:
    case kComArgBstrPtr:
      return BstrBody(&a->text);
    case kComArgNullPtr:
      return true;
    case kComArgVariantPtr:
      return VariantBody(&a->variant);
    default:
      return false;
  }
}

// Returns nullptr for an absent text and on allocation failure. A present empty text yields an
// allocated empty string, which is what Decode tells apart. Units are read little-endian, two
// bytes each.
BSTR MakeBstr(const WireBstr& s) {
  if (!s.present) return nullptr;
  const size_t units = s.size / 2;
  auto unit = [&](size_t i) { return static_cast<uint32_t>(s.bytes[2 * i] | (s.bytes[2 * i + 1] << 8)); };
  // A unit starts a pair only when it is a high surrogate and the next unit exists and is a low
  // surrogate.
  auto pairAt = [&](size_t i) {
    return unit(i) >= 0xD800 && unit(i) <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF;
  };
  // Counted first, then written straight into the string: no copy between
  // the frame and the BSTR.
  size_t chars = 0;
  // Counts one output character per unit, with each valid pair counting once.
  for (size_t i = 0; i < units; ++i, ++chars)
    if (pairAt(i)) ++i;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(chars));
  if (!out) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = unit(i);
    if (pairAt(i)) {
      // Bytes 3D D8 00 DE give units D83D, DE00, and 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // This is one character, matching what Writer::BstrBody split.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate becomes 0xFFFD.
      c = 0xFFFD;
    }
    out[at++] = static_cast<wchar_t>(c);
  }
  return out;
}

bool MakeVariant(const WireVariant& w, VARIANT* v) {
  VariantInit(v);
  v->vt = w.vt;
  // Every non-array vt copies its 8 data bytes as they came. The reader admits only the plain
  // types here.
  if (w.vt != kArrayUi1) {
    std::memcpy(&v->llVal, w.data, 8);
    return true;
  }
  v->parray = nullptr;
  if (!w.hasArray) return true;
  SAFEARRAY* a = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(VT_UI1, w.array.dims, &a))) return false;
  // Of the travelling flags, only FADF_FIXEDSIZE is applied to the new descriptor.
  a->fFeatures = static_cast<USHORT>(a->fFeatures | (w.array.features & FADF_FIXEDSIZE));
  for (uint16_t i = 0; i < w.array.dims; ++i) a->rgsabound[i] = w.array.bounds[i];
  // If the data cannot be allocated, the descriptor is released so nothing leaks. parray stays
  // null.
  if (FAILED(SafeArrayAllocData(a))) {
    SafeArrayDestroyDescriptor(a);
    return false;
  }
  if (w.array.size) std::memcpy(a->pvData, w.array.data, w.array.size);
  v->parray = a;
  return true;
}

}  // namespace px::wire

namespace px {

using wire::Reader;
using wire::WireArg;
using wire::Writer;

// ---- The proxy's call ---------------------------------------------------------
ComProxyCall::ComProxyCall(ComProxyBase* proxy, uint16_t method) : proxy_(proxy), method_(method) {}

// Each proxy method appends a tag and a body to args_ in call order, and the stub's reads must
// take them in that same order.
void ComProxyCall::I32(int32_t v) {
  Writer w(&args_);
  w.U8(kComArgI32);
  w.U32(static_cast<uint32_t>(v));
}
void ComProxyCall::I64(int64_t v) {
  Writer w(&args_);
  w.U8(kComArgI64);
  w.U64(static_cast<uint64_t>(v));
}
void ComProxyCall::Bstr(BSTR s) {
  Writer w(&args_);
  w.U8(kComArgBstr);
  w.BstrBody(s);
}
void ComProxyCall::I32Ptr(LONG* p) {
  Writer w(&args_);
  if (!p) {
    w.U8(kComArgNullPtr);
    return;
  }
  w.U8(kComArgI32Ptr);
  w.U32(static_cast<uint32_t>(*p));
  // Only non-null pointers are recorded in outs_. Their order is the order of the mark bytes the
  // reply must carry.
  outs_.push_back({kComArgI32Ptr, p});
}
void ComProxyCall::BstrPtr(BSTR* p) {
  Writer w(&args_);
  if (!p) {
    w.U8(kComArgNullPtr);
    return;
  }
  w.U8(kComArgBstrPtr);
  w.BstrBody(*p);
  outs_.push_back({kComArgBstrPtr, p});
}
void ComProxyCall::VariantPtr(VARIANT* p) {
  Writer w(&args_);
  if (!p) {
    w.U8(kComArgNullPtr);
    return;
  }
  w.U8(kComArgVariantPtr);
  // The tag is already written. The flag makes Invoke refuse the call instead of sending it.
  if (!w.VariantBody(*p)) unmarshallable_ = true;
  outs_.push_back({kComArgVariantPtr, p});
}

HRESULT ComProxyCall::Invoke() {
  if (unmarshallable_) return DISP_E_BADVARTYPE;
  // Image bytes never travel here; a call this large is the caller's error.
  if (args_.size() > kComFrameCap) return E_INVALIDARG;
  std::vector<uint8_t> reply;
  // The interface number fills the high 16 bits and the method the low 16: interface 3, method 7
  // gives 0x00030007.
  uint32_t method = (static_cast<uint32_t>(proxy_->iface()) << 16) | method_;
  HRESULT hr = proxy_->channel()->Call(method, args_, &reply);
  // A channel failure is returned as-is, with no out value touched.
  if (hr != S_OK) return hr;

  // The reply is checked whole before any out value changes.
  Reader r(reply.data(), reply.size());
  uint32_t result = 0;
  // A reply that cannot hold even a result breaks the channel, so later calls on it do not read a
  // stream out of step.
  if (!r.U32(&result)) {
    proxy_->channel()->Break();
    return kComServerUnavailable;
  }
  struct Written {
    bool written = false;
    int32_t integer = 0;
    wire::WireBstr text;
    wire::WireVariant variant;
  };
  // A call the server refused before decoding it (its share used up, more
  // than the method takes) is answered with a failure alone: nothing was
  // written.
  if (r.AtEnd() && FAILED(static_cast<HRESULT>(result))) return static_cast<HRESULT>(result);
  // Decoded texts and arrays point into reply, which stays alive until they are turned into BSTRs
  // and variants below.
  std::vector<Written> values(outs_.size());
  for (size_t i = 0; i < outs_.size(); ++i) {
    uint8_t mark = 0;
    // Each recorded pointer has a mark byte, 0 for unchanged or 1 followed by its new value. Any
    // other mark is bad data.
    bool ok = r.U8(&mark) && mark <= 1;
    values[i].written = mark == 1;
    if (ok && values[i].written) {
      switch (outs_[i].kind) {
        case kComArgI32Ptr: {
          uint32_t v = 0;
          ok = r.U32(&v);
          values[i].integer = static_cast<int32_t>(v);
          break;
        }
        case kComArgBstrPtr:
          ok = r.BstrBody(&values[i].text);
          break;
        default:
          ok = r.VariantBody(&values[i].variant);
          break;
      }
    }
    if (!ok) {
      proxy_->channel()->Break();
      return kComServerUnavailable;
    }
  }
  // Trailing bytes mean the reply does not match this call's outs, so it is treated like any other
  // malformed reply.
  if (!r.AtEnd()) {
    proxy_->channel()->Break();
    return kComServerUnavailable;
  }
  for (size_t i = 0; i < outs_.size(); ++i) {
    if (!values[i].written) continue;
    switch (outs_[i].kind) {
      case kComArgI32Ptr:
        *static_cast<LONG*>(outs_[i].target) = values[i].integer;
        break;
      case kComArgBstrPtr: {
        BSTR* target = static_cast<BSTR*>(outs_[i].target);
        // The caller's old string is freed before it is replaced. The new one comes from MakeBstr
        // and is nullptr when the text is absent.
        SysFreeString(*target);
        *target = wire::MakeBstr(values[i].text);
        break;
      }
      default: {
        VARIANT* target = static_cast<VARIANT*>(outs_[i].target);
        // The old contents are cleared before the decoded variant is built in their place.
        VariantClear(target);
        wire::MakeVariant(values[i].variant, target);
        break;
      }
    }
  }
  return static_cast<HRESULT>(result);
}

// ---- The stub's arguments ----------------------------------------------------------
struct ComStubArgs::Impl {
  // text, array and the variant's data field hold the stub's own copies. given is the snapshot
  // that Reply and the destructor compare against.
  struct Slot {
    WireArg wire;
    LONG integer = 0;
    BSTR text = nullptr;      // our copy
    VARIANT variant{};        // what the server sees
    VARIANT given{};          // a shallow record of what it was given
    SAFEARRAY* array = nullptr;  // our array copy
  };
  // Never more than the method takes: reserved once, so the pointers
  // handed to the server stay put.
  std::vector<Slot> slots;
  // Our copies, which server code may free or replace: see stub_held.h.
  std::vector<const void*> held;
  // Cursor for NextOf, where the server code's next read will come from.
  size_t next = 0;

  // Decodes at most `arguments` arguments: one more is bad stub data before
  // anything is made for it, so a frame costs what its method can take.
  bool Decode(const uint8_t* p, size_t n, uint16_t arguments) {
    slots.reserve(arguments);
    Reader r(p, n);
    while (!r.AtEnd()) {
      // A frame with more arguments than the method takes fails before the extra one is decoded.
      if (slots.size() >= arguments) return false;
      WireArg a;
      if (!r.Arg(&a)) return false;
      Slot& s = slots.emplace_back();
      s.wire = a;
      switch (a.tag) {
        case kComArgI32:
        case kComArgI32Ptr:
          s.integer = static_cast<LONG>(a.integer);
          break;
        case kComArgBstr:
        case kComArgBstrPtr:
          s.text = wire::MakeBstr(a.text);
          // A present text that could not be allocated fails the decode. The slots made so far are
          // still released by the destructor.
          if (a.text.present && !s.text) return false;
          if (s.text) held.push_back(s.text);
          // For a pointer, the variant's data field is the slot the server
          // sees; what it holds afterwards tells whether it wrote.
          if (a.tag == kComArgBstrPtr) s.variant.bstrVal = s.text;
          break;
        case kComArgVariantPtr:
          if (!wire::MakeVariant(a.variant, &s.variant)) return false;
          // Only an array the stub allocated is recorded, so that the destructor can destroy it
          // even if the server replaced the variant.
          if (s.variant.vt == (VT_ARRAY | VT_UI1) && s.variant.parray) {
            s.array = s.variant.parray;
            held.push_back(s.array);
          }
          // The copy keeps vt and the data bytes only, so a later comparison detects a new
          // pointer, not changed contents.
          s.given = s.variant;
          break;
        default:
          break;
      }
    }
    return true;
  }

  // The comparison uses vt and the 8 data bytes. For arrays and strings it compares pointer
  // identity.
  static bool SameVariant(const VARIANT& a, const VARIANT& b) {
    return a.vt == b.vt && std::memcmp(&a.llVal, &b.llVal, 8) == 0;
  }

  // Result and written out values; false when a value cannot travel.
  bool Reply(HRESULT hr, std::vector<uint8_t>* out) {
    Writer w(out);
    w.U32(static_cast<uint32_t>(hr));
    // Mark bytes are written only for the three pointer tags, matching the proxy's outs_. A null
    // pointer sent no out entry, and it writes nothing here.
    for (Slot& s : slots) {
      switch (s.wire.tag) {
        case kComArgI32Ptr:
          // The value counts as written only when it differs from what came in. A value of 5 set
          // back to 5 sends 0, and the caller keeps its own 5.
          if (s.integer != static_cast<LONG>(s.wire.integer)) {
            w.U8(1);
            w.U32(static_cast<uint32_t>(s.integer));
          } else {
            w.U8(0);
          }
          break;
        case kComArgBstrPtr: {
          // Written when the server put another text there.
          if (s.variant.bstrVal != s.text) {
            w.U8(1);
            w.BstrBody(s.variant.bstrVal);
          } else {
            w.U8(0);
          }
          break;
        }
        case kComArgVariantPtr: {
          bool written = !SameVariant(s.variant, s.given);
          // An array the server changed in place counts as written too.
          if (!written && s.array && s.wire.variant.hasArray && s.array->pvData &&
              std::memcmp(s.array->pvData, s.wire.variant.array.data, s.wire.variant.array.size) != 0)
            written = true;
          if (written) {
            w.U8(1);
            // A variant the server set to a type that cannot travel makes the whole reply fail.
            if (!w.VariantBody(s.variant)) return false;
          } else {
            w.U8(0);
          }
          break;
        }
        default:
          break;
      }
    }
    return true;
  }

  // The destructor releases everything in two passes, whether decoding finished or not.
  ~Impl() {
    // What the server put in place of our copies goes first, with ours
    // still held (a server may have moved one of ours to another slot)...
    detail::SetStubHeld(&held);
    for (Slot& s : slots) {
      if (s.wire.tag == kComArgBstrPtr && s.variant.bstrVal != s.text) SysFreeString(s.variant.bstrVal);
      if (s.wire.tag == kComArgVariantPtr && !SameVariant(s.variant, s.given)) VariantClear(&s.variant);
    }
    detail::SetStubHeld(nullptr);
    // ...then our copies, whether or not the server freed them.
    for (Slot& s : slots) {
      // Plain text arguments and pointer texts each own one copy in s.text.
      if (s.wire.tag == kComArgBstr || s.wire.tag == kComArgBstrPtr) SysFreeString(s.text);
      // An unchanged variant is never cleared. Its array is released only here, through the
      // recorded pointer.
      if (s.wire.tag == kComArgVariantPtr && s.array) SafeArrayDestroy(s.array);
    }
  }
};

ComStubArgs::ComStubArgs() : impl_(new Impl()) {}
ComStubArgs::~ComStubArgs() { delete impl_; }

namespace {
// Hands out the current slot only when its tag is one of the given tags, and advances the cursor.
// A mismatch or the end returns nullptr and leaves the cursor in place.
ComStubArgs::Impl::Slot* NextOf(ComStubArgs::Impl* impl, std::initializer_list<uint8_t> tags) {
  if (impl->next >= impl->slots.size()) return nullptr;
  auto& s = impl->slots[impl->next];
  for (uint8_t t : tags) {
    if (s.wire.tag == t) {
      ++impl->next;
      return &s;
    }
  }
  return nullptr;
}
}  // namespace

bool ComStubArgs::I32(LONG* v) {
  auto* s = NextOf(impl_, {kComArgI32});
  if (!s) return false;
  *v = s->integer;
  return true;
}
bool ComStubArgs::I64(LONGLONG* v) {
  auto* s = NextOf(impl_, {kComArgI64});
  if (!s) return false;
  *v = s->wire.integer;
  return true;
}
bool ComStubArgs::Bstr(BSTR* v) {
  auto* s = NextOf(impl_, {kComArgBstr});
  if (!s) return false;
  *v = s->text;
  return true;
}
bool ComStubArgs::I32Ptr(LONG** p) {
  auto* s = NextOf(impl_, {kComArgI32Ptr, kComArgNullPtr});
  if (!s) return false;
  *p = s->wire.tag == kComArgNullPtr ? nullptr : &s->integer;
  return true;
}
bool ComStubArgs::BstrPtr(BSTR** p) {
  auto* s = NextOf(impl_, {kComArgBstrPtr, kComArgNullPtr});
  if (!s) return false;
  if (s->wire.tag == kComArgNullPtr) {
    *p = nullptr;
    return true;
  }
  *p = &s->variant.bstrVal;
  return true;
}
bool ComStubArgs::VariantPtr(VARIANT** p) {
  auto* s = NextOf(impl_, {kComArgVariantPtr, kComArgNullPtr});
  if (!s) return false;
  *p = s->wire.tag == kComArgNullPtr ? nullptr : &s->variant;
  return true;
}
// True only when every decoded argument has been read.
bool ComStubArgs::End() const { return impl_->next == impl_->slots.size(); }

}  // namespace px

namespace px::wire {
bool DecodeStubArgs(ComStubArgs& args, const uint8_t* p, size_t n, uint16_t arguments) {
  return args.impl()->Decode(p, n, arguments);
}
bool ReplyStubArgs(ComStubArgs& args, HRESULT hr, std::vector<uint8_t>* out) { return args.impl()->Reply(hr, out); }
// The held list is installed for the server call's duration and removed when the scope ends.
StubCallScope::StubCallScope(ComStubArgs& args) { detail::SetStubHeld(&args.impl()->held); }
StubCallScope::~StubCallScope() { detail::SetStubHeld(nullptr); }
}  // namespace px::wire
