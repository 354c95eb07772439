// Control and Read on every path that needs no scanner: the contract checks,
// the codes the export answers itself, unknown handles and the fallback for
// supported settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lldcore/LLDControlCodes.h"
#include "LLDExports.h"
#include "LLDTestSupport.h"
#include "platform/environment.h"
#include "platform/module.h"
#include "platform/root.h"
#include "platform/textconv.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;

constexpr uint64_t kNoHandle = 0;
constexpr uint64_t kUnknownHandle = 0x12345678;

// The host binds the library's two entry points by name; nothing else of it
// is visible.
TEST(Library, ExportsControlAndReadOnly) {
  HMODULE lld = LoadLibraryW(L"lldcore.dll");
  ASSERT_NE(lld, nullptr);
  EXPECT_NE(GetProcAddress(lld, "Control"), nullptr);
  EXPECT_NE(GetProcAddress(lld, "Read"), nullptr);
  for (const char* hidden : {"CloseAllScanners", "GetDeviceListXml", "IsDeviceOn", "LLDErrorText"}) {
    EXPECT_EQ(GetProcAddress(lld, hidden), nullptr) << hidden;
  }
  FreeLibrary(lld);
}

size_t ThreadsOfThisProcess() {
  size_t threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

// The threads of this process once those that have ended are gone: a thread
// joined has returned, but the kernel may list it a moment longer (its
// joiner wakes before the task is released).  Waits at most `boundMs` of
// real time for the count to fall to `expected`.
size_t ThreadsOnceEndedAreGone(size_t expected, int boundMs = 5000) {
  size_t threads = ThreadsOfThisProcess();
  for (int waited = 0; threads > expected && waited < boundMs; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    threads = ThreadsOfThisProcess();
  }
  return threads;
}

// With diagnostics configured, an open starts the diagnostics thread; one
// that fails (here: no scanner there; as well the scanner in use) ends it
// again before it answers, as nothing of the library is left open to log.
// A thread left running there crashed its program once the library was
// unloaded under it.
TEST(Library, AFailedOpenLeavesNoThreadOfTheLibraryRunning) {
  const std::filesystem::path config = px::RootFolder() / "diagnostics.conf";
  std::ofstream(config) << "[PX480n]\n* = 7\n";
  SetEnvironmentVariableW(L"PX480N_DIAG_CONFIG", px::Utf8ToWide(config.string()).c_str());
  HMODULE lld = LoadLibraryW(L"lldcore.dll");
  ASSERT_NE(lld, nullptr);
  auto control = reinterpret_cast<decltype(&Control)>(GetProcAddress(lld, "Control"));
  ASSERT_NE(control, nullptr);
  const size_t before = ThreadsOfThisProcess();
  BSTR path = SysAllocString(lldtest::DevicePath(L"SN1").c_str());
  BSTR result = nullptr;
  BYTE out[8];
  SIZE_T outSize = sizeof(out);
  EXPECT_FALSE(control(nullptr, LLD_CC_OPEN, path, nullptr, nullptr, 0, out, &outSize, &result));
  EXPECT_EQ(ThreadsOnceEndedAreGone(before), before) << "a thread of the failed open still runs";
  SysFreeString(result);
  SysFreeString(path);
  FreeLibrary(lld);
  SetEnvironmentVariableW(L"PX480N_DIAG_CONFIG", nullptr);
}

TEST(Control, NullResultArgumentDoesNothing) {
  BSTR out = reinterpret_cast<BSTR>(0x1);
  BYTE buffer[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  SIZE_T size = sizeof(buffer);
  BSTR path = SysAllocString(lldtest::DevicePath(L"SN1").c_str());
  EXPECT_FALSE(Control(nullptr, LLD_CC_OPEN, path, &out, nullptr, 0, buffer, &size, nullptr));
  EXPECT_FALSE(Control(nullptr, LLD_CC_GET_NAMESPACES, nullptr, &out, nullptr, 0, nullptr,
                       nullptr, nullptr));
  EXPECT_EQ(out, reinterpret_cast<BSTR>(0x1));
  EXPECT_EQ(size, sizeof(buffer));
  EXPECT_EQ(buffer[0], 0xAA);
  SysFreeString(path);
}

// One row per request without a scanner: the code, the handle, which
// arguments are given, and what comes back.
TEST(Control, RequestsWithoutAScanner) {
  struct Row {
    const char* what;
    DWORD code;
    uint64_t handle;
    const wchar_t* strIn;
    bool giveOut;
    bool giveInBuffer;
    BOOL ok;
    LLDError error;
    const wchar_t* description;
  };
  const wchar_t* kUnknown = L"Unknown Error Code";
  const Row rows[] = {
      {"reset hardware is refused before the handle is looked at", LLD_CC_RESET_HARDWARE,
       kUnknownHandle, nullptr, false, false, FALSE, 0x800A, nullptr},
      {"device code with a null handle", LLD_CC_UNLOCK, kNoHandle, nullptr, false, false, FALSE,
       0x8003, nullptr},
      {"device code with an unknown handle", LLD_CC_LOCK, kUnknownHandle, nullptr, false, true,
       FALSE, 0x8003, nullptr},
      {"unknown device code: the handle decides first", 0x94000018u, kUnknownHandle, nullptr,
       false, true, FALSE, 0x8003, nullptr},
      {"unknown code without device bit", 0x00000019u, kNoHandle, nullptr, false, false, FALSE,
       0x800A, nullptr},
      {"running number of the device list with other bits", 0x00000003u, kNoHandle, nullptr,
       true, false, FALSE, 0x800A, nullptr},
      {"device list without pstrOut", LLD_CC_GET_DEVICE_LIST, kNoHandle, nullptr, false, false,
       FALSE, 0x8005, nullptr},
      {"namespaces", LLD_CC_GET_NAMESPACES, kNoHandle, nullptr, true, false, TRUE, 0, kUnknown},
      {"schema without strIn", LLD_CC_GET_SCHEMA, kNoHandle, nullptr, true, false, FALSE, 0x8005,
       nullptr},
      {"schema of a namespace we do not have", LLD_CC_GET_SCHEMA, kNoHandle, L"urn:other", true,
       false, FALSE, 0x8005, nullptr},
      {"schema of the Scanner namespace without its resource", LLD_CC_GET_SCHEMA, kNoHandle,
       L"http://www.tolvane.com/xmlschemas/1.0/Scanner", true, false, FALSE, 0x8002, nullptr},
      {"open without a path", LLD_CC_OPEN, kNoHandle, nullptr, false, false, FALSE, 0x8005,
       nullptr},
      {"close of an unknown handle", LLD_CC_CLOSE, kUnknownHandle, nullptr, false, false, FALSE,
       0x8003, nullptr},
      {"current settings of an unknown handle", LLD_CC_GET_CURRENT, kUnknownHandle, nullptr,
       true, false, FALSE, 0x8003, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DWORD timeout = 100;
    BYTE out[8] = {};
    SIZE_T outSize = sizeof(out);
    ControlCall call =
        CallControl(row.handle, row.code, row.strIn, row.giveOut,
                    row.giveInBuffer ? &timeout : nullptr, row.giveInBuffer ? sizeof(timeout) : 0,
                    out, &outSize);
    EXPECT_EQ(call.ok, row.ok);
    EXPECT_EQ(call.error, row.error);
    if (row.description != nullptr) {
      EXPECT_EQ(call.description, row.description);
    }
  }
}

TEST(Control, DeviceListWithoutScanners) {
  ControlCall call = CallControl(kNoHandle, LLD_CC_GET_DEVICE_LIST);
  EXPECT_TRUE(call.ok);
  EXPECT_EQ(call.out, L"<DeviceList ScannerModel=\"PX480n\">\r\n</DeviceList>");
}

TEST(Control, NamespaceList) {
  ControlCall call = CallControl(kNoHandle, LLD_CC_GET_NAMESPACES);
  ASSERT_TRUE(call.ok);
  EXPECT_EQ(call.out,
            L"<NamespaceList>         <Namespace>http://www.tolvane.com/xmlschemas/1.0/Scanner"
            L"</Namespace>         <Namespace>http://www.tolvane.com/xmlschemas/1.0/ZYNTypes"
            L"</Namespace>         <Namespace>http://www.tolvane.com/xmlschemas/1.0/Transform"
            L"</Namespace>         <Namespace>http://www.tolvane.com/xmlschemas/1.0/Document"
            L"</Namespace>       </NamespaceList>");
}

TEST(Control, OpenWithTooSmallBufferLeavesItUntouched) {
  BYTE out[8];
  std::memset(out, 0xAA, sizeof(out));
  SIZE_T size = 7;
  lldtest::DevicePresent present(lldtest::DevicePath(L"SN1"));
  ControlCall call = CallControl(kNoHandle, LLD_CC_OPEN, lldtest::DevicePath(L"SN1").c_str(),
                                 false, nullptr, 0, out, &size);
  EXPECT_FALSE(call.ok);
  EXPECT_EQ(call.error, 0x8005u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[7], 0xAA);
}

// The host's device-present event guards every open: missing, reset, or a
// path it cannot be named for, and no driver object is made.
TEST(Control, OpenRefusedWhileTheDeviceIsNotPresent) {
  const std::wstring path = lldtest::DevicePath(L"SN1");
  auto open = [](const std::wstring& p) {
    BYTE out[8];
    SIZE_T size = sizeof(out);
    return CallControl(kNoHandle, LLD_CC_OPEN, p.c_str(), false, nullptr, 0, out, &size);
  };
  ControlCall missing = open(path);
  EXPECT_EQ(missing.error, 0x8000u);
  EXPECT_EQ(missing.description, L"Cannot connect to the scanner.");

  lldtest::DevicePresent present(path, /*set=*/false);
  EXPECT_EQ(open(path).error, 0x8000u);
  EXPECT_EQ(open(L"\\\\?\\usb#pid_480e#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}").error,
            0x8000u);
  EXPECT_EQ(open(L"\\\\?\\usb#vid_2ca7&pid_480e#SN1").error, 0x8000u);
}

TEST(Control, SupportedSettingsOfAnUnknownHandleComeFromTheResource) {
  ControlCall call = CallControl(kUnknownHandle, LLD_CC_GET_SUPPORTED);
  EXPECT_TRUE(call.ok);
  EXPECT_EQ(call.error, 0u);
  EXPECT_EQ(call.description, L"Unknown Error Code");
  EXPECT_EQ(call.out.rfind(L"<Scanner", 0), 0u) << std::string(call.out.begin(), call.out.end());
}

TEST(Read, ArgumentChecksReportInTheMetadataArgument) {
  BYTE buffer[16];
  DWORD boundary = 0;
  struct Row {
    const char* what;
    uint64_t handle;
    bool buffer;
    SIZE_T size;
    bool boundary;
    LLDError error;
  };
  const Row rows[] = {
      {"null handle", kNoHandle, true, 16, true, 0x8003},
      {"null buffer", kUnknownHandle, false, 16, true, 0x8005},
      {"zero capacity", kUnknownHandle, true, 0, true, 0x8005},
      {"null boundary", kUnknownHandle, true, 16, false, 0x8005},
      {"unknown handle", kUnknownHandle, true, 16, true, 0x8003},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SIZE_T size = row.size;
    BSTR meta = nullptr;
    EXPECT_FALSE(Read(reinterpret_cast<PVOID>(static_cast<uintptr_t>(row.handle)),
                      row.buffer ? buffer : nullptr, &size, &meta,
                      row.boundary ? &boundary : nullptr));
    ASSERT_NE(meta, nullptr);
    LLDError code = 0;
    std::wstring description;
    ASSERT_TRUE(LLDParseResultDocument(std::wstring(meta, SysStringLen(meta)), &code, &description));
    EXPECT_EQ(code, row.error);
    SysFreeString(meta);
  }
  SIZE_T size = sizeof(buffer);
  EXPECT_FALSE(Read(reinterpret_cast<PVOID>(kUnknownHandle), buffer, &size, nullptr, &boundary));
}


// A log writer that throws while a call logs its failure: the call still
// answers as it would without logging, and the printer tells the debugger.
std::vector<std::wstring>& DebuggerTexts() {
  static std::vector<std::wstring> texts;
  return texts;
}

TEST(Read, LogWriterThatThrowsCostsTheCallNothing) {
  const std::filesystem::path config = px::RootFolder() / "diagnostics.conf";
  std::ofstream(config) << "emitter = " << PX_THROWING_LOGWRITER << "\n\n[PX480n]\n* = 7\n";
  SetEnvironmentVariableW(L"PX480N_DIAG_CONFIG", px::Utf8ToWide(config.string()).c_str());
  px::SetDebugOutputHandler([](const wchar_t* text) { DebuggerTexts().push_back(text); });
  // The diagnostics run, as while a scanner is open (an open that fails ends
  // them again).
  StartLLDDiagnostics();

  BYTE buffer[16];
  SIZE_T size = sizeof(buffer);
  DWORD boundary = 0;
  BSTR meta = nullptr;
  EXPECT_FALSE(Read(nullptr, buffer, &size, &meta, &boundary));
  ASSERT_NE(meta, nullptr);
  LLDError code = 0;
  std::wstring description;
  EXPECT_TRUE(LLDParseResultDocument(std::wstring(meta, SysStringLen(meta)), &code, &description));
  EXPECT_EQ(code, 0x8003u);
  SysFreeString(meta);
  StopLLDDiagnostics();
  px::SetDebugOutputHandler(nullptr);
  EXPECT_NE(std::find(DebuggerTexts().begin(), DebuggerTexts().end(), L"Unhandled exception in _LogFmtError\n"),
            DebuggerTexts().end());
}

}  // namespace
