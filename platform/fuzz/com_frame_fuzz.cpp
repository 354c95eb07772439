// libFuzzer target: the frames and arguments a COM server connection reads,
// served to a stub that takes every argument the frame offers and writes
// each out value, so decoding, the server's view, the reply and the freeing
// of every copy all run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/comserver.h"

namespace {

class RecordingStub final : public px::ComStub {
 public:
  uint16_t MethodCount() const override { return 2; }
  // Method 0 takes up to 64 arguments of any kind, method 1 five.
  px::ComMethodShape Shape(uint16_t method) const override {
    return {static_cast<uint16_t>(method == 0 ? 64 : 5), px::kComFrameCap};
  }
  HRESULT Invoke(uint16_t method, px::ComStubArgs& args) override {
    ++calls_;
    // Method 1 takes a fixed list, as generated stubs do.
    if (method == 1) {
      LONG code;
      BSTR in;
      BSTR* out;
      VARIANT *a, *b;
      if (!args.I32(&code) || !args.Bstr(&in) || !args.BstrPtr(&out) || !args.VariantPtr(&a) ||
          !args.VariantPtr(&b) || !args.End())
        return px::kComBadStubData;
      if (out) *out = SysAllocString(L"reply");  // replaced without freeing
      if (b && a) VariantCopy(b, a);
      return static_cast<HRESULT>(code);
    }
    // Method 0 takes whatever comes, in order.
    while (!args.End()) {
      LONG i;
      LONGLONG l;
      BSTR s;
      LONG* pi;
      BSTR* ps;
      VARIANT* pv;
      if (args.I32(&i) || args.I64(&l) || args.Bstr(&s)) continue;
      if (args.I32Ptr(&pi)) {
        if (pi) ++*pi;
        continue;
      }
      if (args.BstrPtr(&ps)) {
        if (ps) {
          SysFreeString(*ps);
          *ps = SysAllocStringLen(L"x\0y", 3);
        }
        continue;
      }
      if (args.VariantPtr(&pv)) {
        if (pv) {
          VariantClear(pv);
          pv->vt = VT_I8;
          pv->llVal = calls_;
        }
        continue;
      }
      return px::kComBadStubData;
    }
    return S_OK;
  }

 private:
  int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RecordingStub stub;
  std::vector<uint8_t> replies;
  px::ComServeBytesForTests(data, size, &stub, &replies);
  return 0;
}
