// The lock the classic driver shares with lldcore, with lldcore in a process
// of its own that runs as the host service would (session 0).
#include <gtest/gtest.h>

#include <cstdlib>

#include "ClassicScanner.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "PX480n.h"
#include "common/DeviceEventNames.h"
#include "platform/windows.h"
#include "px_test.h"

namespace {

constexpr wchar_t kHeldEvent[] = L"Global\\classic_lld_held";
constexpr wchar_t kLetGoEvent[] = L"Global\\classic_lld_let_go";

// lldcore's error of one Control call: 0 on success, else the result
// document's ErrorCode.
DWORD CallLld(PFN_LLD_CONTROL control, uint64_t handle, DWORD code, const wchar_t* in, void* pIn, SIZE_T inSize,
              void* pOut, SIZE_T* outSize) {
  BSTR strIn = in ? SysAllocString(in) : nullptr;
  BSTR result = nullptr;
  BOOL ok = control(reinterpret_cast<PVOID>(uintptr_t(handle)), code, strIn, nullptr, pIn, inSize, pOut, outSize,
                    &result);
  DWORD error = 0;
  if (!ok) {
    error = 0xFFFFFFFF;
    if (result) {
      std::wstring doc(result, SysStringLen(result));
      size_t at = doc.find(L"<ErrorCode>");
      if (at != std::wstring::npos) error = DWORD(std::wcstoul(doc.c_str() + at + 11, nullptr, 10));
    }
  }
  SysFreeString(strIn);
  SysFreeString(result);
  return error;
}

// lldcore opens the scanner at args[0] and asks for its lock: with args[1]
// "hold" it keeps it until the parent lets go (exit 0), with "try" it
// answers 0 when it got it, 1 when the scanner was in use.
PX_TEST_CHILD(lldcore_lock) {
  HMODULE lld = LoadLibraryW(L"lldcore.dll");
  if (!lld) return 10;
  auto control = reinterpret_cast<PFN_LLD_CONTROL>(GetProcAddress(lld, "Control"));
  if (!control) return 11;
  std::wstring path = px::Utf8ToWide(args.at(0));
  HANDLE present = CreateEventW(nullptr, TRUE, TRUE, DevicePresentEventName(path).c_str());
  uint64_t handle = 0;
  SIZE_T size = sizeof handle;
  DWORD opened = CallLld(control, 0, LLD_CC_OPEN, path.c_str(), nullptr, 0, &handle, &size);
  // lldcore's open already asks for the lock: a scanner in use refuses it.
  if (opened == 0x8008 && args.at(1) == "try") return 1;
  if (opened != 0) return 12;
  DWORD timeout = 1000;
  DWORD error = CallLld(control, handle, LLD_CC_LOCK, nullptr, &timeout, sizeof timeout, nullptr, nullptr);
  int rc = 0;
  if (args.at(1) == "hold") {
    if (error) return 13;
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kHeldEvent);
    HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, kLetGoEvent);
    if (!held || !letGo) return 14;
    SetEvent(held);
    WaitForSingleObject(letGo, INFINITE);
  } else {
    rc = error == 0 ? 0 : error == 0x8008 ? 1 : 15;
  }
  if (!error) CallLld(control, handle, LLD_CC_UNLOCK, nullptr, nullptr, 0, nullptr, nullptr);
  CallLld(control, handle, LLD_CC_CLOSE, nullptr, nullptr, 0, nullptr, nullptr);
  CloseHandle(present);
  return rc;
}

class LldcoreLockTest : public classic_test::UsbIoTest {
 protected:
  void SetUp() override {
    UsbIoTest::SetUp();
    // lldcore runs in the host service, session 0, where its plain name
    // lands in the global namespace.
    setenv("PX_SESSION_ID", "0", 1);
    m_held = CreateEventW(nullptr, TRUE, FALSE, kHeldEvent);
    m_letGo = CreateEventW(nullptr, TRUE, FALSE, kLetGoEvent);
  }
  void TearDown() override {
    unsetenv("PX_SESSION_ID");
    unsetenv("PX_TIME_SCALE");
    CloseHandle(m_held);
    CloseHandle(m_letGo);
    UsbIoTest::TearDown();
  }
  HANDLE m_held = nullptr;
  HANDLE m_letGo = nullptr;
};

TEST_F(LldcoreLockTest, LldcoresLockKeepsTheClassicDriverOut) {
  pid_t child = px::test::StartChild("lldcore_lock", {scanner.path, "hold"});
  ASSERT_EQ(WaitForSingleObject(m_held, 60000), WAIT_OBJECT_0);
  px::SetTimeScale(50);
  EXPECT_EQ(io->IoLockStart(), HX_ERR_DRIVER_BUSY);
  px::SetTimeScale(1);
  SetEvent(m_letGo);
  EXPECT_EQ(px::test::WaitChild(child), 0);
  EXPECT_EQ(io->IoLockStart(), 0);
  io->IoLockEnd();
}

TEST_F(LldcoreLockTest, TheClassicDriversLockKeepsLldcoreOut) {
  setenv("PX_TIME_SCALE", "20", 1);  // lldcore's wait for the lock runs out sooner
  ASSERT_EQ(io->IoLockStart(), 0);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("lldcore_lock", {scanner.path, "try"})), 1);
  io->IoLockEnd();
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("lldcore_lock", {scanner.path, "try"})), 0);
}

}  // namespace
