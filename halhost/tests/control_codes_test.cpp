// The host control codes over the fake lldcore: which LLD code each host
// code becomes, with which arguments, and what the client gets back.
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "HALControlCodes.h"
#include "HostTestSupport.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "platform/com.h"
#include "platform/process.h"
#include "zyn/ZYNFramework.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using haltest::FakeLLD;
using haltest::RecordingParent;

// Rows that keep this default expect the fake's call log to stay empty after the host call; any
// other value expects exactly one call with that code.
constexpr DWORD kNoCall = 0;

// One VARIANT to build: its type and a 64-bit payload, which the loop writes through llVal so that
// the narrower I4 and UI4 members read its low bytes on this little-endian platform.
struct VariantIn {
  VARTYPE vt = VT_EMPTY;
  LONGLONG data = 0;
};

// One host control code case. The members down to the output flags set up the call; the rest say
// what the host must return, send to the fake lldcore, and leave in strXMLOut and pvBufOut.
struct Row {
  const char* name;
  LONG code;
  bool open = true;                  // code 14 first
  std::optional<FakeLLDScript> answer;  // the fake's answer for the LLD code
  const wchar_t* textIn = nullptr;
  VariantIn in;
  VariantIn out;
  // Either flag swaps the output variant for a string or a four-byte array. The loop then checks
  // that the host left the VARIANT's bytes exactly as they were.
  bool outIsBstr = false;  // pvBufOut holds a string
  bool outIsArray = false; // pvBufOut holds an array
  // Expected.
  HRESULT hr = S_OK;
  DWORD lldCode = kNoCall;
  // False for calls made without a device; the recorded device handle must then be 0 instead of
  // kFakeLLDHandle.
  bool withDevice = true;
  // Bytes of input data the host passes on. When non-zero, the loop copies that many into a zeroed
  // LONGLONG and compares it with inValue, e.g. 4 bytes holding 1 for the lamp.
  SIZE_T sizeIn = 0;
  LONGLONG inValue = 0;
  const wchar_t* textOut = L"keep";  // L"keep": strXMLOut untouched
  // Left empty, the output variant is not checked. When set, its type must be unchanged and ulVal
  // must equal it: e.g. 99 replaced by 4 for 0x103, or 7 kept when code 26 is refused.
  std::optional<LONGLONG> outData;
};

// A scripted answer in which lldcore returns FALSE with the given error. Rows using it expect
// HAL_E_LLD_FAILED, except for LLDERR_DEVICE_IN_USE, which they expect as HAL_E_BUSY.
FakeLLDScript Fails(DWORD code, DWORD error = LLDERR_INVALID_PARAMETER) {
  return FakeLLDScript{code, FALSE, error, FALSE, FALSE, 0, 0, FALSE};
}
// A successful answer carrying out4, the value that rows such as the sensor and button polls
// expect back in pvBufOut.
FakeLLDScript Gives(DWORD code, DWORD out4) { return FakeLLDScript{code, TRUE, 0, FALSE, FALSE, out4, 0, FALSE}; }

class ControlCodes : public ::testing::Test {
 protected:
  // Every test runs with the active console session set to this process's own session.
  void SetUp() override { px::SetActiveConsoleSessionId(px::CurrentSessionId()); }
  FakeLLD m_lld;
  RecordingParent m_parent;
};

TEST_F(ControlCodes, HostCodesBecomeLLDCodes) {
  // Codes 33 and 35 are tried with this process's id, which 35 accepts, and with the next id,
  // which both reject with E_INVALIDARG.
  const DWORD self = GetCurrentProcessId();
  const Row rows[] = {
      {.name = "0 device list, no device", .code = 0, .lldCode = LLD_CC_GET_DEVICE_LIST, .withDevice = false,
       .textOut = L"<Out code=\"20000003\"/>"},
      {.name = "0 refused", .code = 0, .answer = Fails(LLD_CC_GET_DEVICE_LIST), .hr = HAL_E_LLD_FAILED,
       .lldCode = LLD_CC_GET_DEVICE_LIST, .withDevice = false, .textOut = L"<Out code=\"20000003\"/>"},
      {.name = "bit 31: non-standard", .code = static_cast<LONG>(0x80000003u), .hr = E_NOTIMPL},
      {.name = "0x103 is 3 with value 1", .code = 0x103, .answer = Gives(LLD_CC_STATUS, 4), .out = {VT_I4, 99},
       .lldCode = LLD_CC_STATUS, .outData = 4},
      {.name = "flag bits are only logged", .code = 0x05000004, .lldCode = LLD_CC_INFO,
       .textOut = L"<Out code=\"A0000009\"/>"},
      {.name = "3 without an open device", .code = 3, .open = false, .out = {VT_I4, 99}, .hr = E_FAIL,
       .outData = 0},
      {.name = "3 into a string", .code = 3, .outIsBstr = true, .hr = E_INVALIDARG},
      {.name = "5 sensor", .code = 5, .answer = Gives(LLD_CC_POLL_SENSOR, 1), .textIn = L"PaperPresentADF",
       .out = {VT_UI4, 0}, .lldCode = LLD_CC_POLL_SENSOR, .textOut = L"keep", .outData = 1},
      {.name = "5 output not I4", .code = 5, .out = {VT_EMPTY, 0}, .hr = E_INVALIDARG},
      {.name = "5 refused: the result comes back", .code = 5, .answer = Fails(LLD_CC_POLL_SENSOR),
       .textIn = L"Nope", .out = {VT_I4, 0}, .hr = HAL_E_LLD_FAILED, .lldCode = LLD_CC_POLL_SENSOR,
       .textOut = L"<Result><ErrorCode>32773</ErrorCode><Description>fake</Description></Result>", .outData = 0},
      {.name = "7 current settings", .code = 7, .lldCode = LLD_CC_GET_CURRENT, .textOut = L"<Out code=\"A000000C\"/>"},
      {.name = "8 busy", .code = 8, .answer = Fails(LLD_CC_SET_CURRENT, LLDERR_DEVICE_IN_USE), .textIn = L"<Scanner/>",
       .hr = HAL_E_BUSY, .lldCode = LLD_CC_SET_CURRENT, .textOut = L"<Out code=\"C000000D\"/>"},
      {.name = "8 refused", .code = 8, .answer = Fails(LLD_CC_SET_CURRENT), .textIn = L"<Scanner/>",
       .hr = HAL_E_LLD_FAILED, .lldCode = LLD_CC_SET_CURRENT, .textOut = L"<Out code=\"C000000D\"/>"},
      {.name = "8 without an answer text leaves strXMLOut",
       .code = 8, .answer = FakeLLDScript{LLD_CC_SET_CURRENT, TRUE, 0, FALSE, TRUE, 0, 0, FALSE}, .textIn = L"<Scanner/>",
       .lldCode = LLD_CC_SET_CURRENT, .textOut = L"keep"},
      {.name = "10 refused by lldcore", .code = 10, .answer = Fails(LLD_CC_RESET_HARDWARE), .hr = HAL_E_LLD_FAILED,
       .lldCode = LLD_CC_RESET_HARDWARE},
      {.name = "10 answered 0x800A", .code = 10, .lldCode = LLD_CC_RESET_HARDWARE},
      {.name = "13 firmware", .code = 13, .textIn = L"<Firmware/>", .lldCode = LLD_CC_WRITE_FIRMWARE,
       .textOut = L"<Out code=\"D0000012\"/>"},
      {.name = "18 lamp on", .code = 18, .textIn = L"//Item[@ID=\"Lamp1\"]", .in = {VT_UI4, 1},
       .lldCode = LLD_CC_CONTROL, .sizeIn = 4, .inValue = 1, .textOut = L"<Out code=\"D0000016\"/>"},
      {.name = "18 value not UI4", .code = 18, .in = {VT_I4, 1}, .hr = E_FAIL},
      {.name = "19 counter reset", .code = 19, .textIn = L"/ZYNScanner/ADFJamCount", .in = {VT_UI4, 0},
       .lldCode = LLD_CC_RESET_SCANNER_COUNTER, .sizeIn = 4, .textOut = L"<Out code=\"D0000017\"/>"},
      {.name = "22 default firmware", .code = 22, .lldCode = LLD_CC_WRITE_DEFAULT_FIRMWARE},
      {.name = "24 into an array", .code = 24, .in = {VT_UI4, 0}, .outIsArray = true, .hr = E_INVALIDARG},
      {.name = "26 cleaning status", .code = 26, .answer = Gives(LLD_CC_GET_CLEANING_STATUS, 3), .in = {VT_UI4, 5},
       .out = {VT_UI4, 0}, .lldCode = LLD_CC_GET_CLEANING_STATUS, .sizeIn = 4, .inValue = 5,
       .textOut = L"<Out code=\"B800001F\"/>", .outData = 3},
      {.name = "26 refused (not on this scanner)", .code = 26,
       .answer = Fails(LLD_CC_GET_CLEANING_STATUS, LLDERR_NOT_IMPLEMENTED), .in = {VT_UI4, 5}, .out = {VT_UI4, 7},
       .hr = HAL_E_LLD_FAILED, .lldCode = LLD_CC_GET_CLEANING_STATUS, .sizeIn = 4, .inValue = 5,
       .textOut = L"<Out code=\"B800001F\"/>", .outData = 7},
      {.name = "28 colours I8", .code = 28, .in = {VT_I8, 0x0102030405060708LL}, .lldCode = LLD_CC_SET_LCD_COLORS,
       .sizeIn = 8, .inValue = 0x0102030405060708LL},
      {.name = "28 colours not I8", .code = 28, .in = {VT_UI4, 1}, .hr = E_FAIL},
      {.name = "29 not an array", .code = 29, .in = {VT_UI4, 1}, .hr = E_FAIL},
      {.name = "31 button", .code = 31, .answer = Gives(LLD_CC_POLL_BUTTON, 1), .textIn = L"2", .out = {VT_I4, 0},
       .lldCode = LLD_CC_POLL_BUTTON, .outData = 1},
      {.name = "31 output a string", .code = 31, .outIsBstr = true, .hr = E_INVALIDARG},
      {.name = "32 without input", .code = 32, .in = {VT_I4, 3}, .lldCode = LLD_CC_POLL_BUTTONS,
       .textOut = L"<Out code=\"A000001B\"/>"},
      {.name = "32 with UI4 input", .code = 32, .in = {VT_UI4, 3}, .lldCode = LLD_CC_POLL_BUTTONS, .sizeIn = 4,
       .inValue = 3, .textOut = L"<Out code=\"A000001B\"/>"},
      {.name = "1 reserved", .code = 1},
      {.name = "36 nothing", .code = 36},
      {.name = "0xFF nothing", .code = 0xFF},
      {.name = "33 other process", .code = 33, .in = {VT_UI4, self + 1}, .hr = E_INVALIDARG},
      {.name = "35 I4", .code = 35, .in = {VT_I4, static_cast<LONGLONG>(self)}, .hr = E_FAIL},
      {.name = "35 other process", .code = 35, .in = {VT_UI4, self + 1}, .hr = E_INVALIDARG},
      {.name = "35 own process", .code = 35, .in = {VT_UI4, self}},
  };
  // Each row gets its own scanner, so no open device or other state carries over from the row
  // before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_lld.Reset();
    ScannerRef scanner = haltest::MakeScanner(&m_parent);
    haltest::Variant none;
    BSTR out = nullptr;
    // Connecting first gives the scanner an open device. Rows with open false test the path
    // without one, e.g. code 3 answering E_FAIL.
    if (row.open) {
      ASSERT_EQ(scanner->raw_Control(ZYNHAL_CC_CONNECT, nullptr, &out, &none.v, &none.v), S_OK);
    }
    // Cleared again so the log holds only the call under test, not the connect.
    m_lld.Reset();
    if (row.answer) {
      FakeLLDScript a = *row.answer;
      // Rows without a script meet the fake's own answer for that code, as the expected output
      // texts of codes 0, 7 and 13 show.
      m_lld.Answer(a.code, a.ret, a.errorCode, a.out4, a.outBytes, a.noTextOut);
    }
    haltest::Variant in, outV;
    in.v.vt = row.in.vt;
    // The whole 64-bit payload is written, so an I8 row such as code 28 sends all eight bytes,
    // while I4 and UI4 rows see only the low four.
    in.v.llVal = row.in.data;
    outV.v.vt = row.out.vt;
    outV.v.llVal = row.out.data;
    if (row.outIsBstr) {
      outV.v.vt = VT_BSTR;
      // The client's own string: the host must refuse with E_INVALIDARG and neither free nor
      // replace it.
      outV.v.bstrVal = SysAllocString(L"client text");
    }
    if (row.outIsArray) {
      outV.v.vt = VT_ARRAY | VT_UI1;
      outV.v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    }
    // A bitwise copy, not VariantCopy, so the later memcmp checks that the type and the very same
    // pointer are unchanged.
    const VARIANT before = outV.v;
    CComBSTR keep(L"keep");
    // text starts as keep's buffer, so if the host leaves strXMLOut alone it still reads "keep". A
    // replacement string is freed below, while keep frees its own.
    BSTR text = keep.m_str;
    // A null row text gives a null BSTR, which the log must show as a call without input text.
    CComBSTR textIn(row.textIn);
    EXPECT_EQ(scanner->raw_Control(row.code, textIn.m_str, &text, &in.v, &outV.v), row.hr);

    const auto calls = m_lld.Calls();
    if (row.lldCode == kNoCall) {
      EXPECT_TRUE(calls.empty());
    } else {
      // A host code maps to a single LLD call; e.g. 0x103 must reach lldcore only once, as
      // LLD_CC_STATUS.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].code, row.lldCode);
      EXPECT_EQ(calls[0].device, row.withDevice ? kFakeLLDHandle : 0u);
      EXPECT_EQ(calls[0].hasTextIn != 0, row.textIn != nullptr);
      if (row.textIn) {
        EXPECT_STREQ(calls[0].textIn, row.textIn);
      }
      EXPECT_EQ(calls[0].sizeIn, row.sizeIn);
      if (row.sizeIn) {
        LONGLONG value = 0;
        std::memcpy(&value, calls[0].in, row.sizeIn);
        EXPECT_EQ(value, row.inValue);
      }
    }
    EXPECT_STREQ(text, row.textOut);
    if (text != keep.m_str) SysFreeString(text);
    // ulVal is widened to LONGLONG. The expected values are small and non-negative, so this
    // matches for both VT_I4 and VT_UI4 outputs.
    if (row.outData) {
      EXPECT_EQ(outV.v.vt, row.out.vt);
      EXPECT_EQ(static_cast<LONGLONG>(outV.v.ulVal), *row.outData);
    }
    if (row.outIsBstr || row.outIsArray) {
      // What the client's VARIANT held is untouched.
      EXPECT_EQ(std::memcmp(&before, &outV.v, sizeof before), 0);
    }
  }
}

TEST_F(ControlCodes, MissingArgumentsAndLibrary) {
  ScannerRef scanner = haltest::MakeScanner(&m_parent);
  haltest::Variant v;
  BSTR out = nullptr;
  // Missing arguments come before everything, also before bit 31.
  EXPECT_EQ(scanner->raw_Control(static_cast<LONG>(0x80000004u), nullptr, &out, nullptr, &v.v), E_FAIL);
  EXPECT_EQ(scanner->raw_Control(4, nullptr, &out, &v.v, nullptr), E_FAIL);
  EXPECT_EQ(scanner->raw_Control(4, nullptr, nullptr, &v.v, &v.v), E_FAIL);
  EXPECT_TRUE(m_lld.Calls().empty());

  // Without lldcore, codes that need it fail; the host's own codes work.
  ScannerRef orphan = haltest::MakeScanner(&m_parent, L"no-such-lld.dll");
  EXPECT_FALSE(orphan->IsLLDLoaded());
  // Codes that need lldcore fail with E_FAIL, while the host's own codes on the next line still
  // answer S_OK.
  for (LONG code : {0, 3, 4, 7, 14, 18, 30}) EXPECT_EQ(orphan->raw_Control(code, nullptr, &out, &v.v, &v.v), E_FAIL) << code;
  for (LONG code : {1, 15, 17, 34, 36}) EXPECT_EQ(orphan->raw_Control(code, nullptr, &out, &v.v, &v.v), S_OK) << code;
  // Code 35 with this process's id records it in the parent's disabled list, and code 33 then
  // counts one enable; both work without lldcore.
  haltest::Variant pid = haltest::Variant::UI4(GetCurrentProcessId());
  EXPECT_EQ(orphan->raw_Control(35, nullptr, &out, &pid.v, &v.v), S_OK);
  EXPECT_EQ(orphan->raw_Control(33, nullptr, &out, &pid.v, &v.v), S_OK);
  EXPECT_EQ(m_parent.disabled, std::vector<DWORD>{GetCurrentProcessId()});
  EXPECT_EQ(m_parent.enabled, 1);
}

TEST_F(ControlCodes, RasterBlocksWithoutTheFrameworkAnswerItsFailure) {
  void* p = nullptr;
  // The expected HRESULT is whatever COM itself returns here for the raster blocks class. The host
  // must pass that same failure on and leave the output string null.
  const HRESULT expected = CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_ALL, IID_IZYNRasterBlocks, &p);
  ASSERT_TRUE(FAILED(expected));
  ScannerRef scanner = haltest::MakeScanner(&m_parent);
  haltest::Variant none;
  CComBSTR in(L"<Allocate><MemSize>8</MemSize><BlockSize>4</BlockSize></Allocate>");
  BSTR out = nullptr;
  EXPECT_EQ(scanner->raw_Control(ZYNHAL_CC_ALLOCATE_RBLOCKS, in.m_str, &out, &none.v, &none.v), expected);
  EXPECT_EQ(out, nullptr);
}

// The host passes a session notification to a client's handle while the
// client calls: lldcore answers the second call on a handle "in use", but
// the client made no other call, so its call waits for the notification
// and goes through.  (A scan started right after the scanner's arrival
// failed as "in use by another application".)
TEST_F(ControlCodes, ACallThatMeetsTheHostsOwnNotificationWaitsForIt) {
  ScannerRef scanner = haltest::MakeScanner(&m_parent);
  haltest::Variant none;
  BSTR out = nullptr;
  ASSERT_EQ(scanner->raw_Control(ZYNHAL_CC_CONNECT, nullptr, &out, &none.v, &none.v), S_OK);
  SysFreeString(out);
  m_lld.Reset();
  // The fake now answers a second call on a handle that is already in a call as "in use".
  m_lld.BusyHandles(true);
  // This answer is held inside lldcore until the release event is set, which keeps the
  // notification's call open on the handle.
  m_lld.Answer(LLD_CC_SESSION_STATE_CHANGED, TRUE, 0, 0, 0, false, true);  // held in lldcore
  m_lld.Answer(LLD_CC_STATUS, TRUE, 0, 4);
  // Manual reset, so once set it releases every held call. It is created before either thread
  // starts.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, kFakeLLDReleaseEvent);
  // Polls the log every millisecond for up to 20 seconds and reports whether n calls have arrived.
  const auto callsReach = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_lld.Calls().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_lld.Calls().size() >= n;
  };
  std::thread notification([&] { scanner->SessionStateChanged(0x8000); });  // the scanner's arrival
  // The notification is now inside lldcore, holding the handle.
  ASSERT_TRUE(callsReach(1));
  std::atomic<HRESULT> status(E_UNEXPECTED);
  std::atomic<LONG> value(0);
  std::thread call([&] {
    haltest::Variant in, result;
    result.v.vt = VT_I4;
    BSTR text = nullptr;
    status = scanner->raw_Control(3, nullptr, &text, &in.v, &result.v);
    value = result.v.lVal;
    SysFreeString(text);
  });
  ASSERT_TRUE(callsReach(2));  // the client's call met the handle in the notification
  // Letting the notification finish lets the waiting client call go through.
  SetEvent(release);
  notification.join();
  call.join();
  ResetEvent(release);
  CloseHandle(release);
  EXPECT_EQ(status.load(), S_OK);
  // 4 is the out4 of the LLD_CC_STATUS answer scripted above.
  EXPECT_EQ(value.load(), 4);
  const std::vector<DWORD> codes = m_lld.Codes();
  // The first LLD_CC_STATUS is the call refused as in use; the second is the one that succeeded
  // after the notification.
  EXPECT_EQ(codes, (std::vector<DWORD>{LLD_CC_SESSION_STATE_CHANGED, LLD_CC_STATUS, LLD_CC_STATUS}));
}

TEST_F(ControlCodes, PassThroughArray) {
  ScannerRef scanner = haltest::MakeScanner(&m_parent);
  haltest::Variant none;
  BSTR out = nullptr;
  ASSERT_EQ(scanner->raw_Control(ZYNHAL_CC_CONNECT, nullptr, &out, &none.v, &none.v), S_OK);
  haltest::Variant in;
  in.v.vt = VT_ARRAY | VT_UI1;
  // Three input bytes. Every case sends this same array, and the last case's log must show sizeIn
  // 3.
  in.v.parray = SafeArrayCreateVector(VT_UI1, 0, 3);

  struct Case {
    const char* name;
    const wchar_t* text;
    std::optional<FakeLLDScript> answer;
    HRESULT hr;
    LONG elements;  // -1: no array back
  };
  // Each text holds space-separated hex words. The cases vary whether data is wanted, the word
  // count and the requested size, as their names say.
  const Case cases[] = {
      {"three words, data wanted, shortened", L"0x00000001 0x00000000 0x00000010 ",
       FakeLLDScript{LLD_CC_PASS_THROUGH, TRUE, 0, FALSE, FALSE, 0, 6, FALSE}, S_OK, 6},
      {"no data wanted", L"0x00000000 0x00000000 0x00000010 ", std::nullopt, S_OK, -1},
      {"two words", L"0x00000001 0x00000000", std::nullopt, HAL_E_LLD_FAILED, -1},
      {"over the transport's limit", L"0x00000001 0x00000000 0x7FFFFFFF ", std::nullopt, E_INVALIDARG, -1},
      // The answer is what lldcore produced: nothing, not the room asked.
      {"refused: no array comes back", L"0x00000001 0x00000000 0x00100000 ",
       Fails(LLD_CC_PASS_THROUGH, LLDERR_NOT_IMPLEMENTED), HAL_E_LLD_FAILED, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_lld.Reset();
    // Only scripted cases set an answer. out4 is 0, and the script's byte count is what lldcore
    // produces, e.g. 6 though 0x10 were asked, which gives the shortened array.
    if (c.answer) m_lld.Answer(c.answer->code, c.answer->ret, c.answer->errorCode, 0, c.answer->outBytes);
    haltest::Variant result;
    BSTR text = nullptr;
    CComBSTR words(c.text);
    EXPECT_EQ(scanner->raw_Control(ZYNHAL_CC_PASS_THROUGH, words.m_str, &text, &in.v, &result.v), c.hr);
    SysFreeString(text);
    // Failures and the no-data case must leave the result VARIANT empty, with no array allocated.
    if (c.elements < 0) {
      EXPECT_EQ(result.v.vt, VT_EMPTY);
      continue;
    }
    ASSERT_EQ(result.v.vt, VT_ARRAY | VT_UI1);
    SAFEARRAY* a = result.v.parray;
    EXPECT_EQ(a->cDims, 1u);
    EXPECT_EQ(a->cbElements, 1u);
    // The array must be one-dimensional, hold single bytes, and be fixed-size.
    EXPECT_NE(a->fFeatures & FADF_FIXEDSIZE, 0);
    EXPECT_EQ(a->rgsabound[0].cElements, static_cast<ULONG>(c.elements));
    // Every case that reaches here succeeds, so every returned byte must be 0xAB.
    const BYTE want = c.hr == S_OK ? 0xAB : 0;
    for (LONG i = 0; i < c.elements; ++i) EXPECT_EQ(static_cast<BYTE*>(a->pvData)[i], want);
  }
  // The input array's bytes and count reach lldcore.
  const auto calls = m_lld.Calls();
  ASSERT_FALSE(calls.empty());
  // The log holds only the refused last case, so even a call that lldcore refuses received the
  // three input bytes and their count.
  EXPECT_EQ(calls.back().sizeIn, 3u);
}

}  // namespace
