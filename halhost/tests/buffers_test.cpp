// Codes 16, 17, 20 and 21 with the framework stand-in registered: raster
// blocks with checked sizes, and the buffers a client may have the host
// keep open.
#include <thread>

#include "HALControlCodes.h"
#include "HostTestSupport.h"
#include "comtest_support.h"
#include "platform/mapping.h"
#include "platform/textconv.h"
#include "zyn/ZYNFramework.h"

namespace {

using haltest::RecordingParent;

class BuffersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    m_scanner = haltest::MakeScanner(&m_parent);
  }
  void TearDown() override { CZYNHALScannerBase::SetForeignBuffersForTests(false); }
  HRESULT Control(LONG code, const std::wstring& in, std::wstring* out = nullptr) {
    haltest::Variant a, b;
    CComBSTR text(in.c_str());
    BSTR answer = nullptr;
    HRESULT hr = m_scanner->raw_Control(code, text.m_str, &answer, &a.v, &b.v);
    if (out) *out = answer ? std::wstring(answer, SysStringLen(answer)) : L"(untouched)";
    SysFreeString(answer);
    return hr;
  }
  static std::wstring Keep(const std::wstring& name) {
    return L"<Parameters><MMFName>" + name + L"</MMFName><ReqSize>64</ReqSize></Parameters>";
  }
  static std::wstring Drop(const std::wstring& name) {
    return L"<Parameters><MMFName>" + name + L"</MMFName></Parameters>";
  }
  RecordingParent m_parent;
  ScannerRef m_scanner;
};

TEST_F(BuffersTest, RasterBlocksSizes) {
  struct Row {
    const char* name;
    const wchar_t* xml;
    HRESULT hr;
    bool named;
  };
  const Row rows[] = {
      {"no BlockSize: nothing allocated", L"<Allocate><MemSize>4096</MemSize></Allocate>", S_OK, false},
      {"not XML", L"<Allocate>", E_INVALIDARG, false},
      {"BlockSize 0", L"<Allocate><MemSize>4096</MemSize><BlockSize>0</BlockSize></Allocate>", E_INVALIDARG, false},
      {"BlockSize below 0", L"<Allocate><MemSize>4096</MemSize><BlockSize>-8</BlockSize></Allocate>", E_INVALIDARG,
       false},
      {"MemSize -1 given", L"<Allocate><MemSize>-1</MemSize><BlockSize>16384</BlockSize></Allocate>", E_INVALIDARG,
       false},
      // A block holds at least a line of some page the scanner scans: the
      // shortest is the narrowest page's at 200 dpi in line art, 63 bytes.
      {"a block of a byte", L"<Allocate><MemSize>8000000</MemSize><BlockSize>1</BlockSize></Allocate>", E_INVALIDARG,
       false},
      {"a block a byte short of the shortest line", L"<Allocate><MemSize>6200</MemSize><BlockSize>62</BlockSize></Allocate>",
       E_INVALIDARG, false},
      {"blocks of the shortest line each", L"<Allocate><MemSize>6300</MemSize><BlockSize>63</BlockSize></Allocate>",
       S_OK, true},
      {"4 KiB blocks, for a narrow page at a low resolution",
       L"<Allocate><MemSize>65536</MemSize><BlockSize>4096</BlockSize></Allocate>", S_OK, true},
      {"more blocks than a scan uses", L"<Allocate><MemSize>16781312</MemSize><BlockSize>4096</BlockSize></Allocate>",
       E_INVALIDARG, false},
      {"the most blocks a scan uses", L"<Allocate><MemSize>16777216</MemSize><BlockSize>4096</BlockSize></Allocate>",
       S_OK, true},
      {"blocks of a line of the widest colour page at 600 dpi",
       L"<Allocate><MemSize>61200</MemSize><BlockSize>15300</BlockSize></Allocate>", S_OK, true},
      {"four blocks", L"<Allocate><MemSize>65536</MemSize><BlockSize>16384</BlockSize></Allocate>", S_OK, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring out;
    EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATE_RBLOCKS, row.xml, &out), row.hr);
    if (row.named) {
      EXPECT_EQ(out.rfind(L"<Buffer><Name>Global\\ZYNVBuffer.", 0), 0u) << px::WideToUtf8(out);
    } else {
      EXPECT_EQ(out, L"(untouched)");
    }
  }
  // The blocks' own buffer may be kept even where a client's could not.
  std::wstring out;
  ASSERT_EQ(Control(ZYNHAL_CC_ALLOCATE_RBLOCKS,
                    L"<Allocate><MemSize>32768</MemSize><BlockSize>16384</BlockSize></Allocate>", &out),
            S_OK);
  const size_t at = out.find(L"<Name>") + 6;
  const std::wstring name = out.substr(at, out.find(L"</Name>") - at);
  CZYNHALScannerBase::SetForeignBuffersForTests(true);
  EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, Keep(name)), S_OK);
  EXPECT_EQ(Control(ZYNHAL_CC_RELEASE_RBLOCKS, L""), S_OK);
  EXPECT_EQ(Control(ZYNHAL_CC_RELEASEVBUFF, Drop(name)), S_OK);
}

// An in-process object may be called from several threads: one allocating
// and releasing raster blocks while another asks to keep a buffer, which
// is checked against the blocks' name.  The blocks and their name are the
// buffers lock's (the TSan round would see a race otherwise); the foreign
// buffer is refused every time, whichever blocks exist.
TEST_F(BuffersTest, RasterBlocksWhileAnotherThreadKeepsBuffers) {
  CZYNHALScannerBase::SetForeignBuffersForTests(true);
  constexpr int kRounds = 100;
  std::thread blocks([this] {
    for (int i = 0; i < kRounds; ++i) {
      std::wstring out;
      EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATE_RBLOCKS,
                        L"<Allocate><MemSize>32768</MemSize><BlockSize>16384</BlockSize></Allocate>", &out),
                S_OK);
      EXPECT_EQ(out.rfind(L"<Buffer><Name>Global\\ZYNVBuffer.", 0), 0u) << px::WideToUtf8(out);
      EXPECT_EQ(Control(ZYNHAL_CC_RELEASE_RBLOCKS, L""), S_OK);
    }
  });
  for (int i = 0; i < kRounds; ++i)
    EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, Keep(L"Global\\HalTestForeign")), E_ACCESSDENIED);
  blocks.join();
}

TEST_F(BuffersTest, KeptMappings) {
  // Plain named mappings: a client in the host's own process.
  std::vector<HANDLE> mappings;
  for (size_t i = 0; i <= CZYNHALScannerBase::kMaxMappedFiles; ++i) {
    const std::wstring name = L"Global\\HalTestMapping" + std::to_wstring(i);
    mappings.push_back(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()));
  }
  EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, L"<Parameters><MMFName>x</MMFName></Parameters>"), E_INVALIDARG);
  EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, L"nonsense"), E_INVALIDARG);
  EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, Keep(L"Global\\HalTestMissing")),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  for (size_t i = 0; i < CZYNHALScannerBase::kMaxMappedFiles; ++i)
    EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, Keep(L"Global\\HalTestMapping" + std::to_wstring(i))), S_OK) << i;
  // A name kept already, and one more than an object keeps.
  EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, Keep(L"Global\\HalTestMapping0")), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  const std::wstring last = L"Global\\HalTestMapping" + std::to_wstring(CZYNHALScannerBase::kMaxMappedFiles);
  EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, Keep(last)), HRESULT_FROM_WIN32(1816L));
  EXPECT_EQ(Control(ZYNHAL_CC_RELEASEVBUFF, Drop(L"Global\\HalTestMapping0")), S_OK);
  EXPECT_EQ(Control(ZYNHAL_CC_RELEASEVBUFF, Drop(L"global\\haltestmapping1")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Control(ZYNHAL_CC_ALLOCATEVBUFF, Keep(last)), S_OK);
  // The object closes what it keeps when it goes: the mappings live on
  // only through the test's own handles.
  m_scanner = ScannerRef();
  for (HANDLE h : mappings) CloseHandle(h);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\HalTestMapping3"), nullptr);
}

}  // namespace
