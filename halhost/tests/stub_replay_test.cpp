// The fuzz target's seed sessions replayed through IZYNHAL's stub into a
// real host object over the fake lldcore: every call is answered, and the
// answers are the host's.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../outside/zynframework/ZYNHALMarshal.h"
#include "HALControlCodes.h"
#include "HostTestSupport.h"
#include "ZYNHALScannerClass.h"

namespace {

typedef CComObject<kPD_CLS_CZYNHALSCANNER_0> HostObject;

// The HRESULT of each reply frame, in order.
std::vector<HRESULT> Results(const std::vector<uint8_t>& replies) {
  std::vector<HRESULT> results;
  size_t at = 0;
  while (at + sizeof(px::ComFrameHeader) + 4 <= replies.size()) {
    px::ComFrameHeader header;
    std::memcpy(&header, replies.data() + at, sizeof header);
    HRESULT hr;
    std::memcpy(&hr, replies.data() + at + sizeof header, 4);
    results.push_back(hr);
    at += sizeof header + header.length;
  }
  return results;
}

TEST(StubReplay, SeedSessionsReachTheHost) {
  CZYNHALScannerServiceModule module;
  haltest::FakeLLD lld;
  px::SetActiveConsoleSessionId(px::CurrentSessionId());
  HostIdentity().devicePath = haltest::kDevicePath;
  HostIdentity().lldFileName = haltest::kFakeLLD;
  struct Seed {
    const char* file;
    std::vector<HRESULT> results;
  };
  const Seed seeds[] = {
      // Code 35 with a process id that is not this one's; connect; a lock
      // before code 35 was accepted; status; unlock; disconnect.
      {"connect_lock_status", {E_INVALIDARG, S_OK, E_INVALIDARG, S_OK, S_OK, S_OK}},
      {"pass_through", {S_OK, S_OK, E_INVALIDARG, E_FAIL}},
  };
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.file);
    std::ifstream in(std::filesystem::path(HALHOST_FUZZ_CORPUS) / seed.file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    HostObject* object = nullptr;
    ASSERT_EQ(HostObject::CreateInstance(&object), S_OK);
    object->AddRef();
    px::ComStub* stub = zyn::NewZYNHALStub(object);
    std::vector<uint8_t> replies;
    EXPECT_TRUE(px::ComServeBytesForTests(bytes.data(), bytes.size(), stub, &replies));
    EXPECT_EQ(Results(replies), seed.results);
    delete stub;
    object->Release();
  }
}

}  // namespace
