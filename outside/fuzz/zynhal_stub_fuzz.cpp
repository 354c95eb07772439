// libFuzzer target: frames of IZYNHAL calls as a host connection reads them,
// decoded by IZYNHAL's stub and served by a recording server that writes
// every out value, so decoding, the server's view, the reply and the freeing
// of every copy all run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/RecordingHAL.h"
#include "../zynframework/ZYNHALMarshal.h"

namespace {

class Server final : public zyn::test::RecordingHAL {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  void Record(const std::string& line) override { bytes_ += line.size(); }

 private:
  ULONG refs_ = 1;
  size_t bytes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server server;
  px::ComStub* stub = zyn::NewZYNHALStub(&server);
  std::vector<uint8_t> replies;
  px::ComServeBytesForTests(data, size, stub, &replies);
  delete stub;
  return 0;
}
