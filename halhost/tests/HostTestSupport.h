// Scanner objects over the fake lldcore: the fake's script and call log,
// and a scanner object with this process as its peer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "CZYNHALScannerBase.h"
#include "CZYNHALServiceModuleT.h"
#include "FakeLLD.h"
#include "platform/module.h"
#include "platform/process.h"

namespace haltest {

inline constexpr wchar_t kFakeLLD[] = L"halfakelld.dll";
inline constexpr wchar_t kDevicePath[] =
    L"\\\\?\\usb#vid_2ca7&pid_480e#qp480n0000001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// The fake lldcore, loaded for the test's life (scanner objects load the
// same module, so they share its script and log).
class FakeLLD {
 public:
  FakeLLD() {
    m_module = LoadLibraryW(kFakeLLD);
    EXPECT_NE(m_module, nullptr) << px::LastLoadError();
    m_reset = reinterpret_cast<PFN_FAKELLD_RESET>(GetProcAddress(m_module, "FakeLLD_Reset"));
    m_script = reinterpret_cast<PFN_FAKELLD_SCRIPT>(GetProcAddress(m_module, "FakeLLD_Script"));
    m_count = reinterpret_cast<PFN_FAKELLD_CALLCOUNT>(GetProcAddress(m_module, "FakeLLD_CallCount"));
    m_get = reinterpret_cast<PFN_FAKELLD_GETCALL>(GetProcAddress(m_module, "FakeLLD_GetCall"));
    m_push = reinterpret_cast<PFN_FAKELLD_PUSHTEXT>(GetProcAddress(m_module, "FakeLLD_PushText"));
    m_busy = reinterpret_cast<PFN_FAKELLD_BUSYHANDLES>(GetProcAddress(m_module, "FakeLLD_BusyHandles"));
    m_reset();
  }
  ~FakeLLD() {
    m_reset();
    FreeLibrary(m_module);
  }
  void Reset() { m_reset(); }
  // A second call on a handle answers "in use" while one is in it.
  void BusyHandles(bool busy) { m_busy(busy ? TRUE : FALSE); }
  // Scripts one code's answer.
  void Answer(DWORD code, BOOL ret, DWORD errorCode = 0, DWORD out4 = 0, SIZE_T outBytes = 0, bool noText = false,
              bool waitForRelease = false) {
    FakeLLDScript s{code, ret, errorCode, FALSE, noText ? TRUE : FALSE, out4, outBytes, waitForRelease ? TRUE : FALSE};
    m_script(&s);
  }
  // The output text of the next call of `code` (queued in order).
  void PushText(DWORD code, const std::wstring& text) { m_push(code, text.c_str()); }
  std::vector<FakeLLDCall> Calls() const {
    std::vector<FakeLLDCall> calls(m_count());
    for (size_t i = 0; i < calls.size(); ++i) m_get(i, &calls[i]);
    return calls;
  }
  std::vector<DWORD> Codes() const {
    std::vector<DWORD> codes;
    for (const auto& c : Calls()) codes.push_back(c.code);
    return codes;
  }

 private:
  HMODULE m_module = nullptr;
  PFN_FAKELLD_RESET m_reset = nullptr;
  PFN_FAKELLD_SCRIPT m_script = nullptr;
  PFN_FAKELLD_CALLCOUNT m_count = nullptr;
  PFN_FAKELLD_GETCALL m_get = nullptr;
  PFN_FAKELLD_PUSHTEXT m_push = nullptr;
  PFN_FAKELLD_BUSYHANDLES m_busy = nullptr;
};

// A parent that records what the scanner asks of it.
struct RecordingParent : IHALScannerParent {
  void ReleaseScanner() override { ++releases; }
  void PurgeDeadOwners() override { ++purges; }  // also from the button thread
  void DisableButtonThread(CZYNHALScannerBase*, DWORD processId) override { disabled.push_back(processId); }
  void EnableButtonThread(CZYNHALScannerBase*) override { ++enabled; }
  int releases = 0, enabled = 0;
  std::atomic<int> purges{0};
  std::vector<DWORD> disabled;
};

// A client scanner object whose peer is this process.
inline ScannerRef MakeScanner(IHALScannerParent* parent, const wchar_t* lld = kFakeLLD) {
  auto* s = new CZYNHALScanner(parent, kDevicePath, lld, L"", false);
  const DWORD self = GetCurrentProcessId();
  s->SetPeer(self, OpenProcess(SYNCHRONIZE, FALSE, self), 0, false);
  return ScannerRef::Adopt(s);
}

struct Variant {
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  static Variant UI4(DWORD value) {
    Variant r;
    r.v.vt = VT_UI4;
    r.v.ulVal = value;
    return r;
  }
  VARIANT v;
};

}  // namespace haltest
