// IZYNHAL between processes: a recording host object in a local server, one
// table of calls with every argument kind, and the proxy's identity.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "RecordingHAL.h"
#include "ZynTestSupport.h"
#include "platform/atlcom.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/winreg.h"
#include "px_test.h"

namespace {

using zyn::test::Text;

// The recording host's class (test only).
constexpr CLSID CLSID_RecordingHost{0x5B0C44E2, 0x1D7A, 0x4C55, {0x9E, 0x21, 0x6A, 0x0F, 0x3B, 0x77, 0x20, 0x01}};

// The log lives under px::RootFolder, so the server process, which appends to it in Record, and
// this test process, which reads it in LastCall, must both resolve the same root folder.
std::filesystem::path CallLog() { return px::RootFolder() / "hal-calls.log"; }

// Reads the whole log and keeps only its final line, the one appended for the most recent call; a
// missing or empty log yields an empty string, which no expected line matches.
std::string LastCall() {
  std::ifstream in(CallLog());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

// Serves IZYNHAL from the child process with RecordingHAL's handling of each call; only Record is
// replaced, so every call the server receives becomes one appended log line. IDispatch is answered
// through IZYNHAL's table.
class CRecordingHost : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CRecordingHost, &CLSID_RecordingHost>,
                       public zyn::test::RecordingHAL {
 public:
  // No registry script: SetUp writes the only registration this class needs, its LocalServer32
  // command.
  DECLARE_NOT_AGGREGATABLE(CRecordingHost)
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CRecordingHost)
  COM_INTERFACE_ENTRY(IZYNHAL)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNHAL)
  END_COM_MAP()
  void Record(const std::string& line) override { std::ofstream(CallLog(), std::ios::app) << line << std::endl; }
};
// Puts the class in ATL's object map, which RegisterClassObjects in the child walks to offer its
// class factory.
OBJECT_ENTRY_AUTO(CLSID_RecordingHost, CRecordingHost)

class CRecordingServerModule : public CAtlExeModuleT<CRecordingServerModule> {};

// The child that COM starts through the LocalServer32 command written in SetUp. It offers the
// class factory, waits in WaitForIdle with 2000, then revokes it, and exits with 5 when the class
// objects cannot be registered.
PX_TEST_CHILD(RecordingHostServer) {
  // A multithreaded apartment takes incoming calls on COM's own threads, so this function needs no
  // message loop while it waits.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CRecordingServerModule module;
  if (FAILED(module.RegisterClassObjects())) return 5;
  module.WaitForIdle(2000);
  module.RevokeClassObjects();
  return 0;
}

// This test program, which serves the recording host when started so.
std::wstring SelfPath() {
  // GetModuleFileNameW returns the buffer size when it truncates and 0 when it fails; both give an
  // empty path rather than a cut one.
  wchar_t path[4096] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  return std::wstring(path, n < 4096 ? n : 0);
}

// Each test gets a fresh proxy: SetUp registers the framework, points the recording host's
// LocalServer32 key at this program, then creates the host out of process, which starts the child.
// The key must be written before CoCreateInstance, which reads it to launch the server.
class ZYNHALMarshal : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetTimeScale(20);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(zyn::test::RegisterFramework(), S_OK);
    // The unnamed default value under HKEY_CLASSES_ROOT\CLSID\{class}\LocalServer32 is the command
    // COM runs; the quotes keep a path with spaces in one argument.
    std::wstring key = L"CLSID\\" + px::GuidToString(CLSID_RecordingHost) + L"\\LocalServer32";
    std::wstring command = L"\"" + SelfPath() + L"\" --px-child=RecordingHostServer";
    // The byte count includes the terminating null: (characters + 1) × 2.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // CLSCTX_LOCAL_SERVER forces a separate process, so hal_ is a proxy and every call below
    // crosses the process boundary.
    ASSERT_EQ(CoCreateInstance(CLSID_RecordingHost, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL,
                               reinterpret_cast<void**>(&hal_)),
              S_OK);
  }
  // The proxy is released before CoUninitialize, while the apartment that holds it still exists;
  // hal_ stays null when SetUp stopped before creating it.
  void TearDown() override {
    if (hal_) hal_->Release();
    CoUninitialize();
  }
  IZYNHAL* hal_ = nullptr;
};

// Builds an argument VARIANT. For a byte array it makes a three-element SAFEARRAY of value,
// value+1 and value+2 (5 gives the 'bytes:5,6,7,' of row 7); for any other type it stores value in
// llVal, the widest union member, whose low bytes the narrower types read, so 5 reads as 5 for
// VT_I4, VT_UI4, VT_I8 and VT_BOOL.
VARIANT Var(VARTYPE vt, LONGLONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  if (vt == (VT_ARRAY | VT_UI1)) {
    v.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
    for (BYTE i = 0; i < 3; ++i) static_cast<BYTE*>(v.parray->pvData)[i] = static_cast<BYTE>(value + i);
  } else {
    v.llVal = value;
  }
  return v;
}

// One row per call: cc carries flags the recording host acts on (kOut fills the string, kBufOut
// the output buffer, kBufIn replaces the input buffer) and, from bit 12, a selector of the result.
// Rows 9 to 13 expect selectors 1 to 5 back as 12, 170, S_FALSE, 0xE0010001 and E_FAIL, so
// positive and custom codes must cross unchanged.
TEST_F(ZYNHALMarshal, ControlCarriesEveryArgumentKindAndResult) {
  constexpr LONG kOut = 0x100, kBufOut = 0x200, kBufIn = 0x400;
  struct Case {
    LONG cc;
    const wchar_t* in;       // null: a null BSTR
    bool outPresent;
    const wchar_t* outInit;  // the client's value (null: NULL)
    bool bufInPresent;
    VARTYPE bufInVt;
    bool bufOutPresent;
    const char* line;        // what the server saw
    HRESULT result;
    const wchar_t* outAfter;  // null: NULL
    const char* bufOutAfter;
    const char* bufInAfter;
  };
  // In rows 6 and 7 the host writes cc itself into the output buffer as an i4: 6 | 0x200 is 518,
  // and 7 | 0x200 | 0x400 is 1543. Row 8 sets kBufOut but passes no buffer, so it stays 'null';
  // rows 3 to 5 show 'client' reaching the host and replaced by 'reply' only when kOut is set.
  const Case cases[] = {
      {1, nullptr, false, nullptr, false, VT_EMPTY, false,
       "Control cc=1 in=null out=absent bufIn=null bufOut=null", S_OK, nullptr, "null", "null"},
      {2, L"", true, nullptr, true, VT_EMPTY, true,
       "Control cc=2 in='' out=null bufIn=empty bufOut=empty", S_OK, nullptr, "empty", "empty"},
      {3, L"<Allocate/>", true, L"client", true, VT_I4, true,
       "Control cc=3 in='<Allocate/>' out='client' bufIn=i4:5 bufOut=empty", S_OK, L"client", "empty", "i4:5"},
      {4 | kOut, L"x", true, L"client", true, VT_UI4, true,
       "Control cc=4 in='x' out='client' bufIn=ui4:5 bufOut=empty", S_OK, L"reply", "empty", "ui4:5"},
      {5 | kOut, L"x", true, nullptr, true, VT_I8, true,
       "Control cc=5 in='x' out=null bufIn=i8:5 bufOut=empty", S_OK, L"reply", "empty", "i8:5"},
      {6 | kBufOut, nullptr, true, nullptr, true, VT_BOOL, true,
       "Control cc=6 in=null out=null bufIn=bool:5 bufOut=empty", S_OK, nullptr, "i4:518", "bool:5"},
      {7 | kBufOut | kBufIn, nullptr, true, nullptr, true, VT_ARRAY | VT_UI1, true,
       "Control cc=7 in=null out=null bufIn=bytes:5,6,7, bufOut=empty", S_OK, nullptr, "i4:1543", "i8:64"},
      {8 | kBufOut, nullptr, true, nullptr, true, VT_EMPTY, false,
       "Control cc=8 in=null out=null bufIn=empty bufOut=null", S_OK, nullptr, "null", "empty"},
      {9 | (1 << 12), nullptr, true, nullptr, true, VT_EMPTY, true,
       "Control cc=9 in=null out=null bufIn=empty bufOut=empty", 12, nullptr, "empty", "empty"},
      {10 | (2 << 12) | kOut, nullptr, true, L"old", true, VT_EMPTY, true,
       "Control cc=10 in=null out='old' bufIn=empty bufOut=empty", 170, L"reply", "empty", "empty"},
      {11 | (3 << 12), nullptr, true, nullptr, true, VT_EMPTY, true,
       "Control cc=11 in=null out=null bufIn=empty bufOut=empty", S_FALSE, nullptr, "empty", "empty"},
      {12 | (4 << 12), nullptr, true, nullptr, true, VT_EMPTY, true,
       "Control cc=12 in=null out=null bufIn=empty bufOut=empty", static_cast<HRESULT>(0xE0010001u), nullptr,
       "empty", "empty"},
      {13 | (5 << 12), nullptr, true, nullptr, true, VT_EMPTY, true,
       "Control cc=13 in=null out=null bufIn=empty bufOut=empty", E_FAIL, nullptr, "empty", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // out is an in-out string: the host logs the client's value (row 3's 'client', row 10's 'old')
    // before any replacement.
    BSTR out = c.outInit ? SysAllocString(c.outInit) : nullptr;
    // Both buffers are rebuilt for every row so no row sees the previous row's results; the input
    // buffer holds 5, which the host's line shows as ':5'.
    VARIANT bufIn = Var(c.bufInVt, 5), bufOut = Var(VT_EMPTY, 0);
    // Absent arguments are passed as null pointers, which the host logs as 'absent' for out and
    // 'null' for the buffers.
    HRESULT hr = hal_->Control(c.cc, Text(c.in), c.outPresent ? &out : nullptr, c.bufInPresent ? &bufIn : nullptr,
                               c.bufOutPresent ? &bufOut : nullptr);
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(LastCall(), c.line);
    if (c.outAfter) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.outAfter);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // DescribeVariant gives 'null' for a missing buffer, so absent and empty buffers stay distinct
    // in the expectations.
    EXPECT_EQ(zyn::test::DescribeVariant(c.bufOutPresent ? &bufOut : nullptr), c.bufOutAfter);
    EXPECT_EQ(zyn::test::DescribeVariant(c.bufInPresent ? &bufIn : nullptr), c.bufInAfter);
    // Frees this row's string and buffers, including whatever the host put there.
    SysFreeString(out);
    VariantClear(&bufIn);
    VariantClear(&bufOut);
  }
}

// Each answer is checked against the argument it came from: a status of 0 comes back as 8 and 3 as
// 5, the second lock's pid 170 comes back as its result, and the unsigned timeout 0xFFFFFFFF must
// arrive as 4294967295, not -1.
TEST_F(ZYNHALMarshal, LockUnlockAndReadCarryTheirArgumentsAndAnswers) {
  LONG status = 0;
  EXPECT_EQ(hal_->LockScanner(7, &status, 10000), S_OK);
  EXPECT_EQ(LastCall(), "Lock pid=7 status=0 timeout=10000");
  EXPECT_EQ(status, 8);
  EXPECT_EQ(hal_->LockScanner(170, nullptr, 0xFFFFFFFFu), 170);
  EXPECT_EQ(LastCall(), "Lock pid=170 status=null timeout=4294967295");
  status = 3;
  EXPECT_EQ(hal_->UnlockScanner(&status), S_OK);
  EXPECT_EQ(LastCall(), "Unlock status=3");
  EXPECT_EQ(status, 5);
  EXPECT_EQ(hal_->UnlockScanner(nullptr), S_OK);
  EXPECT_EQ(LastCall(), "Unlock status=null");

  // Each boundary doubles as the expected result: S_FALSE is logged as 1, and 0xE0010001 as the
  // signed LONG -536805375, which is 3758161921 − 4294967296.
  struct {
    const wchar_t *raster, *meta;
    LONG boundary;
    const char* line;
  } const reads[] = {
      {L"Global\\ZYNVBuffer.1.2.3.RasterBlocks", L"None", 3,
       "Read raster='Global\\ZYNVBuffer.1.2.3.RasterBlocks' meta='None' boundary=3"},
      {nullptr, L"", S_FALSE, "Read raster=null meta='' boundary=1"},
      {L"r", nullptr, 12, "Read raster='r' meta=null boundary=12"},
      {L"r", L"m", static_cast<LONG>(0xE0010001u), "Read raster='r' meta='m' boundary=-536805375"},
  };
  for (const auto& r : reads) {
    EXPECT_EQ(hal_->Read(Text(r.raster), Text(r.meta), r.boundary), static_cast<HRESULT>(r.boundary));
    EXPECT_EQ(LastCall(), r.line);
  }
}

// COM identity across the proxy: IUnknown reached directly and through IDispatch must be one
// pointer, a query for IZYNHAL returns hal_ itself, and interfaces the host does not list, the
// class factory among them, are refused.
TEST_F(ZYNHALMarshal, TheProxyAnswersOnlyItsOwnInterfaces) {
  IUnknown* identity = nullptr;
  IUnknown* again = nullptr;
  void* p = nullptr;
  ASSERT_EQ(hal_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  ASSERT_EQ(hal_->QueryInterface(IID_IDispatch, &p), S_OK);
  static_cast<IDispatch*>(p)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again));
  EXPECT_EQ(again, identity);
  UINT count = 5;
  // The proxy's IDispatch answers GetTypeInfoCount with E_NOTIMPL.
  EXPECT_EQ(static_cast<IDispatch*>(p)->GetTypeInfoCount(&count), E_NOTIMPL);
  static_cast<IDispatch*>(p)->Release();
  again->Release();
  ASSERT_EQ(hal_->QueryInterface(IID_IZYNHAL, &p), S_OK);
  EXPECT_EQ(p, hal_);
  static_cast<IZYNHAL*>(p)->Release();
  for (const IID* iid : {&IID_IZYNModule, &IID_IZYNRasterBlocks, &IID_IClassFactory}) {
    // p is set non-null first so the check below proves QueryInterface clears its out pointer on
    // failure.
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(hal_->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  identity->Release();
}

}  // namespace
