// The in-process object as its tests meet it: the framework and the module
// registered in the test's root, the fake host serving, the module's log
// written to a file, and small helpers for the calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FakeHost.h"
#include "comtest_support.h"
#include "common/StackIdentifiers.h"
#include "platform/com.h"
#include "platform/environment.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/textconv.h"
#include "px_test.h"
#include "zyn/ZYNFramework.h"

namespace inproctest {

inline constexpr HRESULT kNotLocked = static_cast<HRESULT>(0xE0010001u);
inline constexpr HRESULT kBadLevel = static_cast<HRESULT>(0xE0010007u);

// An interface pointer released at the end of its scope.
template <class T>
using Obj = px::Held<T>;

inline std::wstring Wide(BSTR b) { return b == nullptr ? std::wstring() : std::wstring(b, SysStringLen(b)); }

// Control with the arguments a client passes: an input text, a VT_UI4 in
// and an empty out; the output text is answered through `out`.
inline HRESULT Control(IZYNHAL* hal, LONG code, const wchar_t* text = nullptr, std::wstring* out = nullptr,
                       DWORD value = 0) {
  VARIANT in, result;
  VariantInit(&in);
  VariantInit(&result);
  in.vt = VT_UI4;
  in.ulVal = value;
  BSTR xml = text != nullptr ? SysAllocString(text) : nullptr;
  BSTR answer = nullptr;
  const HRESULT hr = hal->Control(code, xml, &answer, &in, &result);
  if (out != nullptr) *out = Wide(answer);
  SysFreeString(xml);
  SysFreeString(answer);
  VariantClear(&result);
  return hr;
}

inline std::wstring ConnectDocument(const std::wstring& classText) {
  return L"<HAL_CLSID>" + classText + L"</HAL_CLSID>";
}

inline HRESULT Connect(IZYNHAL* hal, int instance = 0) {
  return Control(hal, 14, ConnectDocument(px::GuidToString(pxids::kHostClasses[instance])).c_str());
}

inline std::string LogText() {
  std::ifstream file(px::test::Root() / "halinproc.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class InProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module's log: every channel of its component, into one file.
    const std::filesystem::path config = px::test::Root() / "diagnostics.conf";
    std::ofstream(config) << "emitter = " << PX_LOGWRITER << "\n[halinprocHAL]\n* = 7\n";
    SetEnvironmentVariableW(L"PX480N_DIAG_CONFIG", px::Utf8ToWide(config.string()).c_str());
    SetEnvironmentVariableW(L"PX480N_LOG_FILE", px::Utf8ToWide((px::test::Root() / "halinproc.log").string()).c_str());
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(HALINPROC_MODULE) + L"\""), 0u);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (WantsHost()) {
      m_host = std::make_unique<fakehost::Process>();
      ASSERT_TRUE(m_host->Serving());
    }
  }
  void TearDown() override {
    m_host.reset();
    CoUninitialize();
  }
  virtual bool WantsHost() const { return true; }

  // A new in-process object.
  static IZYNHAL* Create() {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(pxids::kInProcClass, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNHAL, &p), S_OK);
    return static_cast<IZYNHAL*>(p);
  }
  static LONG Pid() { return static_cast<LONG>(GetCurrentProcessId()); }

  std::unique_ptr<fakehost::Process> m_host;
};

}  // namespace inproctest
