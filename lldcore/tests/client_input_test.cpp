// What a careless or hostile client can hand Control and Read: missing and
// too small arguments, codes and handles that do not exist, requests out of
// order, settings documents that are broken, huge, nested, carry a DTD or
// values no scanner has, item paths that are not paths, and two threads on
// one handle.  Every row expects a clear code; a refused call leaves the
// settings, the scanner's NVRAM and the handle as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lldcore/LLDApi.h"
#include "emulator/Px480nPages.h"
#include "emulator/Px480nIdentity.h"
#include "lldcore/LLDError.h"
#include "lldcore/LLDControlCodes.h"
#include "ScanTestSupport.h"
#include "SettingsTestSupport.h"
#include "platform/textconv.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;
using scantest::Block;
using scantest::EmulatedScanner;
using scantest::ScanSetup;

// Short names for the tables below.
constexpr LLDError kInvalidHandle = LLDERR_INVALID_HANDLE;
constexpr LLDError kInvalidXml = LLDERR_INVALID_XML;
constexpr LLDError kInvalidParameter = LLDERR_INVALID_PARAMETER;
constexpr LLDError kInvalidValue = LLDERR_XML_INVALID_VALUE;
constexpr LLDError kWrongSequence = LLDERR_WRONG_SEQUENCE;
constexpr LLDError kDeviceInUse = LLDERR_DEVICE_IN_USE;
constexpr LLDError kNotImplemented = LLDERR_NOT_IMPLEMENTED;
constexpr LLDError kAdjusted = LLDERR_SETTINGS_ADJUSTED;

PVOID AsHandle(uint64_t handle) { return reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle)); }

// The arguments of one Control call, each one given or left out.
struct Args {
  bool strIn = true;
  bool strOut = true;
  bool bufIn = true;
  SIZE_T sizeIn = 4;
  bool bufOut = true;
  bool sizeOut = true;
  SIZE_T capacity = 16;
};

struct Outcome {
  BOOL ok = FALSE;
  LLDError error = 0xFFFFFFFF;
  bool wroteResult = false;
  BYTE out[16];
  SIZE_T sizeOut = 0;
};

// A call whose input buffer holds a harmless value (0) and whose output
// buffer is filled with 0xAA, so that a write to it shows.
Outcome CallWith(uint64_t handle, DWORD code, const Args& a, const wchar_t* text = L"x") {
  Outcome o;
  std::memset(o.out, 0xAA, sizeof(o.out));
  DWORD in[4] = {0, 0, 0, 0};
  BSTR strIn = a.strIn ? SysAllocString(text) : nullptr;
  BSTR strOut = nullptr;
  BSTR result = nullptr;
  o.sizeOut = a.capacity;
  o.ok = Control(AsHandle(handle), code, strIn, a.strOut ? &strOut : nullptr, a.bufIn ? in : nullptr,
                 a.sizeIn, a.bufOut ? o.out : nullptr, a.sizeOut ? &o.sizeOut : nullptr, &result);
  if (result != nullptr) {
    std::wstring description;
    o.wroteResult = LLDParseResultDocument(std::wstring(result, SysStringLen(result)), &o.error, &description);
  }
  SysFreeString(strIn);
  SysFreeString(strOut);
  SysFreeString(result);
  return o;
}

DWORD Status(uint64_t handle) {
  DWORD status = 0xFFFFFFFF;
  SIZE_T size = sizeof(status);
  const ControlCall call = CallControl(handle, LLD_CC_STATUS, nullptr, false, nullptr, 0, &status, &size);
  return call.ok ? status : 0xFFFFFFFF;
}

std::wstring CurrentSettings(uint64_t handle) {
  const ControlCall call = CallControl(handle, LLD_CC_GET_CURRENT);
  EXPECT_TRUE(call.ok) << call.error;
  return call.out;
}

// ---- The argument contract of every code ---------------------------------------

struct ContractRow {
  const char* what;
  DWORD code;
  Args args;
  LLDError error;
  const wchar_t* strIn = L"x";
};

constexpr wchar_t kSegment[] = L"/Scanner/Indicators/List/Item[@ID=\"Segment1\"]";

// Each announced argument missing in turn, and the small buffers the handlers
// check themselves.  Nothing reaches the scanner, the output buffer keeps its
// bytes, and the handle is free again afterwards.
TEST(ClientInput, ArgumentContractOfEveryCode) {
  EmulatedScanner scanner;
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  const auto nvram = scanner.Device().NvramRecord();

  auto without = [](auto change) {
    Args a;
    change(a);
    return a;
  };
  const Args noStrIn = without([](Args& a) { a.strIn = false; });
  const Args noStrOut = without([](Args& a) { a.strOut = false; });
  const Args noBufIn = without([](Args& a) { a.bufIn = false; });
  const Args emptyBufIn = without([](Args& a) { a.sizeIn = 0; });
  const Args noBufOut = without([](Args& a) { a.bufOut = false; });
  const Args noSizeOut = without([](Args& a) { a.sizeOut = false; });
  const Args zeroCapacity = without([](Args& a) { a.capacity = 0; });
  const Args capacity2 = without([](Args& a) { a.capacity = 2; });
  const Args sizeIn3 = without([](Args& a) { a.sizeIn = 3; });
  const Args sizeIn1 = without([](Args& a) { a.sizeIn = 1; });

  const ContractRow rows[] = {
      {"lock without a time-out", LLD_CC_LOCK, noBufIn, kInvalidParameter},
      {"lock with an empty time-out", LLD_CC_LOCK, emptyBufIn, kInvalidParameter},
      {"status without a buffer", LLD_CC_STATUS, noBufOut, kInvalidParameter},
      {"status without a size", LLD_CC_STATUS, noSizeOut, kInvalidParameter},
      {"status with no room", LLD_CC_STATUS, zeroCapacity, kInvalidParameter},
      {"status with 2 bytes of room", LLD_CC_STATUS, capacity2, kInvalidParameter},
      {"information without pstrOut", LLD_CC_INFO, noStrOut, kInvalidParameter},
      {"sensor without its path", LLD_CC_POLL_SENSOR, noStrIn, kInvalidParameter},
      {"sensor without a buffer", LLD_CC_POLL_SENSOR, noBufOut, kInvalidParameter},
      {"sensor with 2 bytes of room", LLD_CC_POLL_SENSOR, capacity2, kInvalidParameter},
      {"supported settings without pstrOut", LLD_CC_GET_SUPPORTED, noStrOut, kInvalidParameter},
      {"current settings without pstrOut", LLD_CC_GET_CURRENT, noStrOut, kInvalidParameter},
      {"set settings without a document", LLD_CC_SET_CURRENT, noStrIn, kInvalidParameter},
      {"reset settings without pstrOut", LLD_CC_RESET_SETTINGS, noStrOut, kInvalidParameter},
      {"firmware version without pstrOut", LLD_CC_GET_FIRMWARE_VERSION, noStrOut, kInvalidParameter},
      {"firmware without a description", LLD_CC_WRITE_FIRMWARE, noStrIn, kInvalidParameter},
      {"firmware without an image", LLD_CC_WRITE_FIRMWARE, noBufIn, kInvalidParameter},
      {"firmware with an empty image", LLD_CC_WRITE_FIRMWARE, emptyBufIn, kInvalidParameter},
      {"button with 2 bytes of room", LLD_CC_POLL_BUTTON, capacity2, kInvalidParameter},
      {"button without a size", LLD_CC_POLL_BUTTON, noSizeOut, kInvalidParameter},
      {"indicator without a buffer", LLD_CC_GET_INDICATOR, noBufOut, kInvalidParameter},
      {"indicator with no room", LLD_CC_GET_INDICATOR, zeroCapacity, kInvalidParameter},
      {"indicator with 2 bytes of room", LLD_CC_GET_INDICATOR, capacity2, kInvalidParameter, kSegment},
      {"set indicator without a value", LLD_CC_SET_INDICATOR, noBufIn, kInvalidParameter},
      {"set indicator with a 3-byte value", LLD_CC_SET_INDICATOR, sizeIn3, kInvalidParameter},
      {"control without its path", LLD_CC_CONTROL, noStrIn, kInvalidParameter},
      {"control with a 1-byte value", LLD_CC_CONTROL, sizeIn1, kInvalidParameter},
      {"counter reset without a value", LLD_CC_RESET_SCANNER_COUNTER, emptyBufIn, kInvalidParameter},
      {"counter reset with a 3-byte value", LLD_CC_RESET_SCANNER_COUNTER, sizeIn3, kInvalidParameter},
      {"session change with a 1-byte event", LLD_CC_SESSION_STATE_CHANGED, sizeIn1, kInvalidParameter},
      {"session change with a 3-byte event", LLD_CC_SESSION_STATE_CHANGED, sizeIn3, kInvalidParameter},
      {"buttons without pstrOut", LLD_CC_POLL_BUTTONS, noStrOut, kInvalidParameter},
      {"background data without pstrOut", LLD_CC_GET_BACKGROUND_DATA, noStrOut, kInvalidParameter},
      {"background data without a size, before any scan", LLD_CC_GET_BACKGROUND_DATA, noSizeOut,
       kWrongSequence},
      {"background data without a buffer, before any scan", LLD_CC_GET_BACKGROUND_DATA, noBufOut,
       kWrongSequence},
  };
  for (const ContractRow& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome o = CallWith(handle, row.code, row.args, row.strIn);
    EXPECT_TRUE(o.wroteResult);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, row.error);
    for (BYTE b : o.out) ASSERT_EQ(b, 0xAA);
    // The busy mark went with the call.
    EXPECT_EQ(Status(handle), 2u);
  }
  EXPECT_EQ(scanner.Device().NvramRecord(), nvram);
  scanner.Close(handle);
}

// Codes this driver does not have are unknown whatever their bits; with the
// device bit the handle and the arguments are judged first.
TEST(ClientInput, UnknownCodes) {
  EmulatedScanner scanner;
  const uint64_t handle = scanner.Open();
  struct Row {
    DWORD code;
    uint64_t handle;
    Args args;
    LLDError error;
  };
  const Args all;
  Args noStrIn;
  noStrIn.strIn = false;
  const Row rows[] = {
      {0x94000018u, handle, all, kNotImplemented},     // session change with a stray bit
      {0x80000019u, handle, all, kNotImplemented},     // running numbers without a code
      {0x8000001Au, handle, all, kNotImplemented},
      {0x8000001Cu, handle, all, kNotImplemented},
      {0x8000001Fu, handle, all, kNotImplemented},
      {0x800000FFu, handle, all, kNotImplemented},
      {0x80000000u, handle, all, kNotImplemented},
      {0xFFFFFFFFu, handle, all, kNotImplemented},     // every bit, every argument given
      {0xFFFFFFFFu, handle, noStrIn, kInvalidParameter},
      {0xFFFFFFFFu, 0, all, kInvalidHandle},
      {0x00000000u, 0, all, kNotImplemented},
      {0x0000000Bu, handle, all, kNotImplemented},     // supported settings' number, no bits
      {0x08000004u, 0, all, kNotImplemented},          // open without its string bit
      {0x2000001Bu, 0, all, kNotImplemented},          // buttons without the device bit
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.code);
    const Outcome o = CallWith(row.handle, row.code, row.args);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, row.error);
  }
  EXPECT_EQ(Status(handle), 1u);
  scanner.Close(handle);
}

// ---- Handles ---------------------------------------------------------------------

// A handle that was closed, never issued, or is some address of the caller
// never reaches a driver object; supported settings still come from the
// compiled-in document.
TEST(ClientInput, HandlesThatNameNoOpenScanner) {
  EmulatedScanner scanner;
  const uint64_t live = scanner.Open();
  const uint64_t closed = scanner.Open();
  scanner.Close(closed);
  int local = 0;
  struct Row {
    const char* what;
    uint64_t handle;
  };
  const Row rows[] = {
      {"closed", closed},
      {"never issued", 0x7777},
      {"next to a live one", live + 1000},
      {"an address of the caller", reinterpret_cast<uintptr_t>(&local)},
      {"all bits set", ~uint64_t{0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (DWORD code : {LLD_CC_STATUS, LLD_CC_CLOSE, LLD_CC_UNLOCK, LLD_CC_GET_CURRENT, LLD_CC_SET_CURRENT,
                       LLD_CC_LOCK, LLD_CC_POLL_SENSOR}) {
      const Outcome o = CallWith(row.handle, code, Args{}, L"<Scanner/>");
      EXPECT_FALSE(o.ok) << std::hex << code;
      EXPECT_EQ(o.error, kInvalidHandle) << std::hex << code;
    }
    EXPECT_TRUE(CallControl(row.handle, LLD_CC_GET_SUPPORTED).ok);
    EXPECT_EQ(scanner.Read(row.handle, 4096).error, kInvalidHandle);
  }
  // A second close of the same handle, and the live one untouched by it all.
  EXPECT_EQ(CallControl(closed, LLD_CC_CLOSE).error, kInvalidHandle);
  EXPECT_EQ(Status(live), 1u);
  scanner.Close(live);
}

// Paths that name no scanner of ours open nothing, also when the host's
// device-present event for them exists; the output stays zeroed.
TEST(ClientInput, OpenOfPathsThatAreNoScanner) {
  EmulatedScanner scanner;
  const std::wstring absent = lldtest::DevicePath(L"NOSUCHSCANNER");
  lldtest::DevicePresent present(absent);
  const std::wstring guid = L"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  const std::wstring rows[] = {
      L"",
      std::wstring(100000, L'x'),
      L"\\\\?\\usb#vid_2ca7&pid_480e#" + std::wstring(5000, L'/') + guid,
      L"\\\\?\\usb#vid_2ca7&pid_480e#..\\..\\..#" + guid,
      absent,
  };
  for (const std::wstring& path : rows) {
    SCOPED_TRACE(px::WideToUtf8(path.substr(0, 60)));
    uint64_t handle = ~uint64_t{0};
    SIZE_T size = sizeof(handle);
    const ControlCall call = CallControl(0, LLD_CC_OPEN, path.c_str(), false, nullptr, 0, &handle, &size);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, 0x8000u);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(size, 0u);
  }
  // The scanner that is there still opens.
  const uint64_t handle = scanner.Open();
  EXPECT_EQ(Status(handle), 1u);
  scanner.Close(handle);
}

// ---- Order of requests --------------------------------------------------------------

// Requests that need another state than the handle is in are refused with
// 0x8007 and change nothing; a job interrupted by them goes on or ends as the
// request says.
TEST(ClientInput, RequestsOutOfOrder) {
  EmulatedScanner scanner;
  scanner.Engine().StackTestSheets(2);
  const uint64_t handle = scanner.Open();

  EXPECT_EQ(scanner.Read(handle, 64 * 1024).error, kWrongSequence) << "read before the lock";
  DWORD timeout = 1000;
  EXPECT_EQ(CallControl(handle, LLD_CC_LOCK, nullptr, false, &timeout, 3).error, kInvalidParameter)
      << "lock with a 3-byte time-out";
  EXPECT_EQ(CallControl(handle, LLD_CC_UNLOCK).error, kWrongSequence) << "unlock before the lock";
  ASSERT_TRUE(scanner.Lock(handle).ok);
  EXPECT_EQ(scanner.Lock(handle).error, kWrongSequence) << "second lock";
  EXPECT_EQ(CallControl(handle, LLD_CC_GET_BACKGROUND_DATA, nullptr, true, nullptr, 0, nullptr, nullptr).error,
            kWrongSequence)
      << "background data before a scan";
  ScanSetup setup;
  ASSERT_EQ(scanner.Configure(handle, setup), 0u);
  const std::wstring settings = CurrentSettings(handle);

  // In the middle of the first page.
  const Block first = scanner.Read(handle, 4096);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_NE(first.boundary, 6u);
  ASSERT_EQ(Status(handle), 4u);
  ScanSetup other = setup;
  other.dpi = 300;
  EXPECT_EQ(scanner.Configure(handle, other), kWrongSequence) << "settings changed mid-job";
  EXPECT_EQ(CallControl(handle, LLD_CC_RESET_SETTINGS).error, kWrongSequence) << "settings reset mid-job";
  EXPECT_EQ(scanner.Lock(handle).error, kWrongSequence) << "lock mid-job";
  EXPECT_EQ(CurrentSettings(handle), settings);
  EXPECT_EQ(Status(handle), 4u);

  // The job goes on where it was and ends.
  const std::vector<Block> rest = scanner.ReadJob(handle, 64 * 1024);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(rest.back().ok) << rest.back().error;
  EXPECT_EQ(rest.back().boundary, 6u);
  EXPECT_EQ(Status(handle), 2u);

  // After the job: the feeder is empty, so the next read starts a job that
  // fails at once, and the handle stays locked.
  const Block after = scanner.Read(handle, 64 * 1024);
  EXPECT_FALSE(after.ok);
  EXPECT_NE(after.error, 0u);
  EXPECT_EQ(after.boundary, 6u);
  EXPECT_EQ(Status(handle), 2u);

  // Background data of the job, asked with too little room, says what it needs.
  BYTE tiny[1] = {0xAA};
  SIZE_T size = 0;
  ControlCall background = CallControl(handle, LLD_CC_GET_BACKGROUND_DATA, nullptr, true, nullptr, 0, tiny, &size);
  EXPECT_EQ(background.error, kInvalidParameter);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(tiny[0], 0xAA);
  scanner.Close(handle);
}

// A job that the client unlocks or closes under its reads ends there; the
// scanner is free for the next handle.
TEST(ClientInput, JobEndedUnderItsReads) {
  EmulatedScanner scanner;
  scanner.Engine().StackTestSheets(2);
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  ASSERT_EQ(scanner.Configure(handle, ScanSetup{}), 0u);
  ASSERT_TRUE(scanner.Read(handle, 4096).ok);
  EXPECT_TRUE(CallControl(handle, LLD_CC_UNLOCK).ok);
  EXPECT_EQ(Status(handle), 1u);
  EXPECT_EQ(scanner.Read(handle, 4096).error, kWrongSequence);

  ASSERT_TRUE(scanner.Lock(handle).ok);
  ASSERT_TRUE(scanner.Read(handle, 4096).ok);
  scanner.Close(handle);
  EXPECT_EQ(scanner.Read(handle, 4096).error, kInvalidHandle);

  const uint64_t next = scanner.Open();
  ASSERT_TRUE(scanner.Lock(next).ok);
  EXPECT_EQ(Status(next), 2u);
  scanner.Close(next);
}

// ---- Settings documents -----------------------------------------------------------

const std::wstring kStream =
    L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]/ImageSources/List/Item[@ID=\"Front1\"]"
    L"/Streams/List/Item[@ID=\"Mono1\"]";
const std::wstring kBrightness = kStream + L"/ImageQuality/Brightness[@DependsOnValue=\"Main\"]/Range/Value";
const std::wstring kTop = kStream + L"/Frame/Top";
const std::wstring kResolution = kStream + L"/Resolutions/Enum/Value[@IsCurrent=\"true\"]";
const std::wstring kSleep = L"/Scanner/HardwareSettings/SleepTimeout/Range/Value";

// A partial settings document with `inner` inside the line-art stream of the
// feeder's front side, the one in use by default.
std::wstring InStream(const std::wstring& inner) {
  return L"<Scanner><DocumentSources><List><Item ID=\"ADF\"><ImageSources><List><Item ID=\"Front1\">"
         L"<Streams><List><Item ID=\"Mono1\">" +
         inner + L"</Item></List></Streams></Item></List></ImageSources></Item></List></DocumentSources></Scanner>";
}
std::wstring Brightness(const std::wstring& value) {
  return InStream(L"<ImageQuality><Brightness DependsOnValue=\"Main\"><Range><Value>" + value +
                       L"</Value></Range></Brightness></ImageQuality>");
}
std::wstring Sleep(const std::wstring& value) {
  return L"<Scanner><HardwareSettings><SleepTimeout><Range><Value>" + value +
         L"</Value></Range></SleepTimeout></HardwareSettings></Scanner>";
}
std::wstring Frame(const std::wstring& top, const std::wstring& width) {
  return InStream(L"<Frame><Top>" + top + L"</Top><Left>0</Left><Width>" + width +
                       L"</Width><Length>11000</Length></Frame>");
}
std::wstring Repeat(const std::wstring& piece, int times) {
  std::wstring text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}
std::wstring Nested(int depth) {
  std::wstring doc;
  for (int i = 0; i < depth; ++i) doc += L"<Scanner>";
  for (int i = 0; i < depth; ++i) doc += L"</Scanner>";
  return doc;
}

struct SettingsRow {
  const char* what;
  std::wstring document;
  LLDError error;
  // The text at `path` in the current settings afterwards; empty: the
  // settings must be exactly as before.
  std::wstring path = {};
  std::wstring value = {};
};

// Sends each document to a locked scanner, from the defaults: a refused one
// leaves the settings and the scanner's NVRAM as they were; an accepted or
// adjusted one shows its value at the row's path.
void SendSettingsDocuments(const std::vector<SettingsRow>& rows) {
  EmulatedScanner scanner;
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  for (const SettingsRow& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(CallControl(handle, LLD_CC_RESET_SETTINGS).ok);
    const std::wstring before = CurrentSettings(handle);
    const auto nvram = scanner.Device().NvramRecord();
    const ControlCall call = CallControl(handle, LLD_CC_SET_CURRENT, row.document.c_str(), false);
    EXPECT_EQ(call.error, row.error);
    EXPECT_EQ(call.ok, row.error == 0);
    const std::wstring after = CurrentSettings(handle);
    if (row.path.empty()) {
      if (row.error != 0) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(scanner.Device().NvramRecord(), nvram);
      }
    } else {
      EXPECT_EQ(settings_test::TextAt(after, row.path), row.value);
    }
    EXPECT_EQ(Status(handle), 2u);
  }
  scanner.Close(handle);
}

const std::wstring kLoneSurrogate(1, static_cast<wchar_t>(0xD800));

TEST(ClientInput, SettingsTextsThatAreNoDocument) {
  std::wstring manyUnknown = L"<Scanner>";
  for (int i = 0; i < 20000; ++i) manyUnknown += L"<Unknown a=\"1\">text</Unknown>";
  manyUnknown += L"</Scanner>";
  const std::wstring lone = kLoneSurrogate;
  SendSettingsDocuments({
      // Not a document.
      {"empty", L"", kInvalidXml},
      {"plain text", L"brightness=300", kInvalidXml},
      {"unclosed element", L"<Scanner><SleepTimeout>", kInvalidXml},
      {"two roots", L"<Scanner/><Scanner/>", kInvalidXml},
      {"bad character reference", L"<Scanner>&#0;</Scanner>", kInvalidXml},
      {"nested beyond any settings document", Nested(100000), kInvalidXml},
      {"internal DTD with an entity", L"<!DOCTYPE Scanner [<!ENTITY b \"300\">]>" + Brightness(L"&b;"), kInvalidXml},
      {"external entity",
       L"<!DOCTYPE Scanner [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + Brightness(L"&x;"), kInvalidXml},
      {"entity expansion",
       L"<!DOCTYPE Scanner [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       L"<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><Scanner>&c;</Scanner>",
       kInvalidXml},
      {"quote in an identifier", L"<Scanner><DocumentSources><List><Item ID='ADF\"]|//*[\"'/></List>"
                                 L"</DocumentSources></Scanner>",
       kInvalidXml},
      // Documents that name nothing of ours are no error.
      {"unknown elements only", L"<Bogus><Enum><Value IsCurrent=\"true\">1</Value></Enum></Bogus>", 0},
      {"many unknown elements", manyUnknown, 0},
      {"nested, but within reason", Nested(200), 0},
      {"lone surrogate in an element's text", L"<Scanner><Unknown>" + lone + L"</Unknown></Scanner>", 0},
  });
}

TEST(ClientInput, SettingsValuesOutOfRange) {
  const std::wstring huge(1 << 20, L'9');
  const std::wstring lone = kLoneSurrogate;
  SendSettingsDocuments({
      // Values: in range as written, out of range adjusted to the nearest end.
      {"in range", Brightness(L"200"), 0, kBrightness, L"200"},
      {"in range with decimals", Brightness(L"200.0"), 0, kBrightness, L"200.0"},
      {"above", Brightness(L"300"), kAdjusted, kBrightness, L"255"},
      {"negative", Brightness(L"-5"), kAdjusted, kBrightness, L"1"},
      {"beyond 32 bits", Brightness(L"4294967297"), kAdjusted, kBrightness, L"255"},
      {"beyond 64 bits", Brightness(L"18446744073709551617"), kAdjusted, kBrightness, L"255"},
      {"beyond 64 bits, negative", Brightness(L"-18446744073709551617"), kAdjusted, kBrightness, L"1"},
      {"beyond a double", Brightness(L"1e400"), kAdjusted, kBrightness, L"255"},
      {"beyond a double, negative", Brightness(L"-1e400"), kAdjusted, kBrightness, L"1"},
      {"a million digits", Brightness(huge), kAdjusted, kBrightness, L"255"},
      {"below the smallest double", Brightness(L"1e-400"), kAdjusted, kBrightness, L"1"},
      {"not a number", Brightness(L"NaN"), kAdjusted, kBrightness, L"1"},
      {"infinite", Brightness(L"inf"), kAdjusted, kBrightness, L"255"},
      {"empty value", Brightness(L""), kAdjusted, kBrightness, L"1"},
      {"lone surrogate as the value", Brightness(lone), kAdjusted, kBrightness, L"1"},
      {"no value at all", InStream(L"<ImageQuality><Brightness DependsOnValue=\"Main\"><Range/></Brightness>"
                                        L"</ImageQuality>"),
       kInvalidXml},
      {"sleep time beyond 16 bits", Sleep(L"65537"), kAdjusted, kSleep, L"240"},
      {"sleep time beyond a double", Sleep(L"1e999"), kAdjusted, kSleep, L"240"},
      {"frame beyond 64 bits", Frame(L"99999999999999999999999", L"99999999999999999999999"), kAdjusted, kTop, L"0"},
      {"frame negative beyond 32 bits", Frame(L"-2147483649", L"8500"), kAdjusted, kTop, L"0"},
  });
}

TEST(ClientInput, SettingsChoicesAndTables) {
  SendSettingsDocuments({
      // Choices: one that is not offered falls back to the default; a list
      // item that is not ours, or has no identifier, refuses the document.
      {"resolution not offered", InStream(L"<Resolutions><Enum><Value IsCurrent=\"true\">1200</Value></Enum>"
                                          L"</Resolutions>"),
       kAdjusted, kResolution, L"300"},
      {"resolution choice without values", InStream(L"<Resolutions><Enum/></Resolutions>"), kInvalidXml},
      {"document source that is not ours",
       L"<Scanner><DocumentSources><List><Item ID=\"Flatbed\" IsSet=\"true\"/></List></DocumentSources></Scanner>",
       kInvalidXml},
      {"document source with an identifier of a megabyte",
       L"<Scanner><DocumentSources><List><Item ID=\"" + std::wstring(1 << 20, L'A') +
           L"\" IsSet=\"true\"/></List></DocumentSources></Scanner>",
       kInvalidXml},
      {"document source without an identifier",
       L"<Scanner><DocumentSources><List><Item IsSet=\"true\"/></List></DocumentSources></Scanner>", kInvalidXml},
      // Tables that cannot be parsed are refused whole.
      {"gamma table too short", InStream(L"<ImageQuality><Gamma><EightBit><Gray>0x00 0x01</Gray></EightBit>"
                                              L"</Gamma></ImageQuality>"),
       kInvalidValue},
      {"gamma entry beyond a byte",
       InStream(L"<ImageQuality><Gamma><EightBit><Gray>" + Repeat(L"0x10 ", 255) +
                L"4294967297</Gray></EightBit></Gamma></ImageQuality>"),
       kInvalidValue},
      {"matrix of text", InStream(L"<ImageQuality><Matrix><TwelveBitMatrix>a b c</TwelveBitMatrix></Matrix>"
                                       L"</ImageQuality>"),
       kInvalidValue},
  });
}

// ---- Item paths: sensors, indicators, controls, counters ----------------------------

// The item a request names is a path into our own documents.  Paths that are
// not paths, select nothing, or would take long to walk select nothing
// (0x8006); a path that selects some other node is refused by what that node
// lacks.  Nothing is sent, no counter changes.
TEST(ClientInput, ItemPathsThatAreNotItems) {
  EmulatedScanner scanner;
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  const std::wstring costly = L"//*[count(//*[count(//*[count(//*[count(//*)>0])>0])>0])>0]";
  const std::wstring longPath = L"/" + std::wstring(100000, L'a');
  const std::wstring deepPath = std::wstring(5000, L'(') + L"/*" + std::wstring(5000, L')');
  const DWORD codes[] = {LLD_CC_POLL_SENSOR, LLD_CC_POLL_BUTTON, LLD_CC_GET_INDICATOR,
                         LLD_CC_SET_INDICATOR, LLD_CC_CONTROL, LLD_CC_RESET_SCANNER_COUNTER};
  constexpr LLDError V = kInvalidValue;
  constexpr LLDError F = LLDERR_LLD_FAILURE;  // the selected node has no ID or Type to read
  struct Row {
    const char* what;
    std::wstring path;
    //             sensor button get-ind set-ind control counter
    LLDError expected[6];
  };
  const Row rows[] = {
      {"empty", L"", {V, V, V, V, V, V}},
      {"not a path", L"]]>", {V, V, V, V, V, V}},
      {"a number", L"count(//*)", {V, V, V, V, V, V}},
      {"a text", L"'Counters'", {V, V, V, V, V, V}},
      {"nothing", L"/Nothing/Here", {V, V, V, V, V, V}},
      {"a variable", L"$x", {V, V, V, V, V, V}},
      {"an unknown function", L"foo(//*)", {V, V, V, V, V, V}},
      {"very long", longPath, {V, V, V, V, V, V}},
      {"deeply parenthesised", deepPath, {V, V, V, V, V, V}},
      {"the root", L"/*", {V, F, F, V, V, V}},
      {"every node", L"//node()", {V, F, F, V, V, V}},
      {"an attribute", L"//@ID", {V, F, F, V, V, V}},
      {"a namespace node", L"//namespace::*", {V, V, V, V, V, V}},
  };
  const auto nvram = scanner.Device().NvramRecord();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (size_t i = 0; i < std::size(codes); ++i) {
      DWORD value = 0;
      DWORD out = 0xAAAAAAAA;
      SIZE_T size = sizeof(out);
      const bool input = codes[i] & LLD_CCF_BUF_IN;
      const ControlCall call = CallControl(handle, codes[i], row.path.c_str(), false, input ? &value : nullptr,
                                           input ? sizeof(value) : 0, input ? nullptr : &out,
                                           input ? nullptr : &size);
      EXPECT_FALSE(call.ok) << std::hex << codes[i];
      EXPECT_EQ(call.error, row.expected[i]) << std::hex << codes[i];
    }
  }
  // A path that would walk the document for every node of it, for every
  // node...: given up, as selecting nothing, in our document and in the
  // information document the counters are named in.
  DWORD value = 0;
  DWORD out = 0xAAAAAAAA;
  SIZE_T size = sizeof(out);
  EXPECT_EQ(CallControl(handle, LLD_CC_POLL_SENSOR, costly.c_str(), false, nullptr, 0, &out, &size).error, V);
  EXPECT_EQ(CallControl(handle, LLD_CC_RESET_SCANNER_COUNTER, costly.c_str(), false, &value, sizeof(value)).error, V);
  EXPECT_EQ(scanner.Device().NvramRecord(), nvram);
  EXPECT_EQ(Status(handle), 2u);
  scanner.Close(handle);
}

// Firmware descriptions with a DTD, an entity for a size, or nesting no
// description has, are refused before anything reaches the scanner.
TEST(ClientInput, FirmwareDescriptionsThatAreNotOurs) {
  EmulatedScanner scanner;
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  const std::vector<BYTE> image(4096, 0x5A);
  const std::wstring rows[] = {
      L"<!DOCTYPE Firmware [<!ENTITY s \"4096\">]><Firmware><Master Size=\"&s;\" Offset=\"0\"/></Firmware>",
      L"<!DOCTYPE Firmware SYSTEM \"file:///etc/passwd\"><Firmware><Master Size=\"4096\" Offset=\"0\"/></Firmware>",
      L"<Firmware><Master Size=\"4096\" Offset=\"0\">" + Nested(100000) + L"</Master></Firmware>",
      L"<Firmware><Master Size=\"NaN\" Offset=\"0\"/></Firmware>",
      L"<Firmware><Master Size=\"4096\" Offset=\"-0\" /><Master Size=\"-4096\" Offset=\"0\"/></Firmware>",
      L"",
  };
  const size_t commands = scanner.CommandCount();
  for (const std::wstring& description : rows) {
    SCOPED_TRACE(px::WideToUtf8(description.substr(0, 80)));
    const ControlCall call =
        CallControl(handle, LLD_CC_WRITE_FIRMWARE, description.c_str(), false, image.data(), image.size());
    EXPECT_EQ(call.error, kInvalidValue);
  }
  EXPECT_EQ(scanner.CommandCount(), commands);
  EXPECT_EQ(scanner.Device().FlashPartsAccepted(), 0u);
  scanner.Close(handle);
}

// ---- Two threads on one handle -------------------------------------------------------

// A host that calls one handle from two threads gets an answer for every
// call: the one that finds the handle busy is told so at once.
TEST(ClientInput, TwoThreadsOnOneHandle) {
  EmulatedScanner scanner;
  scanner.Engine().StackTestSheets(1);
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  ASSERT_EQ(scanner.Configure(handle, ScanSetup{}), 0u);

  constexpr int kCalls = 150;
  std::atomic<int> unanswered{0};
  std::set<LLDError> controlCodes, readCodes;
  std::thread control([&] {
    const std::wstring doc = Brightness(L"100");
    for (int i = 0; i < kCalls; ++i) {
      const DWORD code = i % 3 == 0 ? LLD_CC_SET_CURRENT : i % 3 == 1 ? LLD_CC_GET_CURRENT : LLD_CC_POLL_BUTTONS;
      const ControlCall call = CallControl(handle, code, doc.c_str(), code != LLD_CC_SET_CURRENT);
      if (call.error == 0xFFFFFFFF) ++unanswered;
      controlCodes.insert(call.error);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kCalls; ++i) {
      const Block b = scanner.Read(handle, 64 * 1024);
      if (!b.ok && b.meta.empty()) ++unanswered;
      readCodes.insert(b.ok ? 0 : b.error);
    }
  });
  control.join();
  reader.join();
  EXPECT_EQ(unanswered.load(), 0);
  // Settings change only between jobs; reads of the emptied feeder fail.
  for (LLDError e : controlCodes) EXPECT_TRUE(e == 0 || e == kDeviceInUse || e == kWrongSequence) << std::hex << e;
  for (LLDError e : readCodes) EXPECT_NE(e, kInvalidHandle) << std::hex << e;
  const DWORD status = Status(handle);
  EXPECT_TRUE(status == 2 || status == 4) << status;
  scanner.Close(handle);
}

// Two hosts change the power times of two scanners of one process at the
// same moment: each scanner runs the times its own host asked for, and each
// host's current settings show them.
TEST(ClientInput, TwoScannersChangePowerTimesAtOnce) {
  EmulatedScanner scanners;
  const size_t second = scanners.PlugAnother("QP480N0000002");
  const uint64_t handles[2] = {scanners.Open(0), scanners.Open(second)};
  const size_t units[2] = {0, second};
  constexpr int kRounds = 40;
  // Scanner 0 sleeps after 10-39 minutes, scanner 1 after 100-129.
  auto minutes = [](int h, int round) { return (h == 0 ? 10 : 100) + round % 30; };
  auto host = [&](int h) {
    for (int i = 0; i < kRounds; ++i) {
      const int asked = minutes(h, i);
      const ControlCall call = CallControl(handles[h], LLD_CC_SET_CURRENT, Sleep(std::to_wstring(asked)).c_str(), false);
      const int runs = scanners.Device(units[h]).PowerSavingMinutes();
      if (call.error != 0 || runs != asked)
        ADD_FAILURE() << "scanner " << h << " asked for " << asked << " minutes: answer " << std::hex << call.error
                      << std::dec << ", runs " << runs;
    }
  };
  std::thread a(host, 0), b(host, 1);
  a.join();
  b.join();
  for (int h = 0; h < 2; ++h) {
    const std::wstring current = CallControl(handles[h], LLD_CC_GET_CURRENT).out;
    EXPECT_EQ(settings_test::TextAt(current, kSleep), std::to_wstring(minutes(h, kRounds - 1))) << h;
    scanners.Close(handles[h]);
  }
}

// Two scanners of one process with their own serial numbers and power
// times: every document of each, and every power time a settings change
// sends, is its own scanner's, whichever was opened last.
TEST(ClientInput, TwoScannersKeepTheirOwnDeviceData) {
  EmulatedScanner scanners;
  const size_t second = scanners.PlugAnother("QP480N0000002");
  const size_t units[2] = {0, second};
  const std::string serials[2] = {px::emu::kDefaultSerial, "QP480N0000002"};
  const uint16_t sleepMinutes[2] = {20, 120}, offMinutes[2] = {60, 600};
  for (int s = 0; s < 2; ++s) {
    auto be16 = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)}; };
    scanners.Device(units[s]).PatchNvram(px::emu::nvram::kPowerSavingTime, be16(sleepMinutes[s]));
    scanners.Device(units[s]).PatchNvram(px::emu::nvram::kPowerOffTime, be16(offMinutes[s]));
  }
  const uint64_t handles[2] = {scanners.Open(0), scanners.Open(second)};
  const std::wstring kOff = L"/Scanner/HardwareSettings/OffTimeout/Range/Value";
  auto carriesOnly = [&](int s, const std::wstring& doc, const char* what) {
    SCOPED_TRACE(std::string(what) + " of scanner " + std::to_string(s));
    EXPECT_NE(doc.find(px::Utf8ToWide(serials[s])), std::wstring::npos);
    EXPECT_EQ(doc.find(px::Utf8ToWide(serials[1 - s])), std::wstring::npos);
  };
  auto powerTimes = [&](int s, const std::wstring& doc, const char* what) {
    SCOPED_TRACE(std::string(what) + " of scanner " + std::to_string(s));
    EXPECT_EQ(settings_test::TextAt(doc, kSleep), std::to_wstring(sleepMinutes[s]));
    EXPECT_EQ(settings_test::TextAt(doc, kOff), std::to_wstring(offMinutes[s]));
  };
  // The first scanner, opened before the second, after the second's open.
  for (int s : {0, 1}) {
    const ControlCall reset = CallControl(handles[s], LLD_CC_RESET_SETTINGS);
    ASSERT_EQ(reset.error, 0u) << s;
    powerTimes(s, reset.out, "reset");
    const std::wstring supported = CallControl(handles[s], LLD_CC_GET_SUPPORTED).out;
    carriesOnly(s, supported, "supported");
    powerTimes(s, supported, "supported");
    carriesOnly(s, CallControl(handles[s], LLD_CC_INFO).out, "information");
    const ControlCall merged = CallControl(handles[s], LLD_CC_SET_CURRENT, Brightness(L"100").c_str(), false);
    ASSERT_EQ(merged.error, 0u) << s;
    powerTimes(s, CallControl(handles[s], LLD_CC_GET_CURRENT).out, "merged");
  }
  // A change of one power time sends that one; the scanner keeps its other.
  for (int s : {0, 1}) {
    const std::wstring off = L"<Scanner><HardwareSettings><OffTimeout><Range><Value>" +
                             std::to_wstring(offMinutes[s] + 1) +
                             L"</Value></Range></OffTimeout></HardwareSettings></Scanner>";
    ASSERT_EQ(CallControl(handles[s], LLD_CC_SET_CURRENT, off.c_str(), false).error, 0u) << s;
    EXPECT_EQ(scanners.Device(units[s]).PowerSavingMinutes(), sleepMinutes[s]) << s;
    EXPECT_EQ(scanners.Device(units[s]).PowerOffMinutes(), offMinutes[s] + 1) << s;
  }
  for (uint64_t h : handles) scanners.Close(h);
}

// A close from one thread while another keeps calling the same handle: the
// close waits for no one (it is told 0x8008 while a call runs), the other
// thread sees the handle go (0x8003), and nothing uses the freed object.
// The busy mark is no queue: a close that meets calls back to back finds
// the handle free only when it happens to try between two of them, and on
// a loaded machine it may never do.  A client orders its own threads; the
// calling thread here leaves the close its turn once the close has been
// refused a while, by waiting after its call until the close has tried
// twice more: the second of those tries starts after the call ended; and
// the close, refused a while, waits for the call that refused it to end.
TEST(ClientInput, CloseWhileAnotherThreadCalls) {
  constexpr int kRefusalsBeforeTurn = 1000;
  EmulatedScanner scanner;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const uint64_t handle = scanner.Open();
    ASSERT_TRUE(scanner.Lock(handle).ok);
    std::atomic<bool> gone{false};
    std::atomic<int> calls{0};
    std::atomic<int> tries{0};  // the close's, finished
    std::atomic<bool> closeOver{false};
    std::set<LLDError> seen;
    // The caller ends with the first call that began after the close ended:
    // not after a count of calls, which a loaded machine may run through
    // before the closing thread has had its thousand refusals.
    std::thread caller([&] {
      for (int i = 0; !gone; ++i) {
        const bool afterClose = closeOver;
        const LLDError e = i % 2 ? scanner.Read(handle, 4096).error : CallControl(handle, LLD_CC_GET_CURRENT).error;
        seen.insert(e);
        if (e == kInvalidHandle) gone = true;
        calls.fetch_add(1);
        calls.notify_all();
        if (afterClose) break;
        const int before = tries.load();
        if (before < kRefusalsBeforeTurn) continue;
        for (int now = before; now < before + 2 && !closeOver; now = tries.load()) tries.wait(now);
      }
    });
    calls.wait(0);  // the close comes while the other thread calls
    LLDError closed = kDeviceInUse;
    for (int i = 0; closed == kDeviceInUse && i < 100000; ++i) {
      const int callsBefore = calls.load();
      closed = CallControl(handle, LLD_CC_CLOSE).error;
      if (closed != kDeviceInUse) closeOver = true;
      tries.fetch_add(1);
      tries.notify_all();
      // Refused a while: the next try waits for the call that refused it to
      // end, so one long call (a loaded machine's) cannot use up the tries.
      if (closed == kDeviceInUse && i >= kRefusalsBeforeTurn) calls.wait(callsBefore);
    }
    closeOver = true;
    tries.fetch_add(1);
    tries.notify_all();
    caller.join();
    EXPECT_EQ(closed, 0u);
    EXPECT_TRUE(gone);
    for (LLDError e : seen) {
      EXPECT_TRUE(e == 0 || e == kInvalidHandle || e == kDeviceInUse || e < 0x8000) << std::hex << e;
    }
  }
}

}  // namespace
