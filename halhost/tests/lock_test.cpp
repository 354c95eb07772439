// Lock and unlock with the console-session rule, connect and disconnect,
// the release of an object that holds the scanner, the scan-in-progress
// mark and a client object's session notification, over the fake lldcore.
#include <optional>

#include "HALControlCodes.h"
#include "HostTestSupport.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using haltest::FakeLLD;
using haltest::RecordingParent;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    ScanInProgress::Reset();
  }
  void TearDown() override { ScanInProgress::Reset(); }
  static HRESULT Control(const ScannerRef& s, LONG code, VARIANT* in = nullptr) {
    haltest::Variant none, out;
    BSTR text = nullptr;
    HRESULT hr = s->raw_Control(code, nullptr, &text, in ? in : &none.v, &out.v);
    SysFreeString(text);
    return hr;
  }
  static HRESULT SetProcessId(const ScannerRef& s, DWORD pid = GetCurrentProcessId()) {
    haltest::Variant v = haltest::Variant::UI4(pid);
    return Control(s, ZYNHAL_CC_SET_PROCESS_ID, &v.v);
  }
  // A scanner connected, with code 35 sent, ready to lock.
  ScannerRef Ready() {
    ScannerRef s = haltest::MakeScanner(&m_parent);
    EXPECT_EQ(Control(s, ZYNHAL_CC_CONNECT), S_OK);
    EXPECT_EQ(SetProcessId(s), S_OK);
    return s;
  }
  FakeLLD m_lld;
  RecordingParent m_parent;
};

TEST_F(LockTest, LockRules) {
  const LONG self = static_cast<LONG>(GetCurrentProcessId());
  struct Row {
    const char* name;
    bool library = true;
    bool code35 = true;
    std::optional<DWORD> consoleAfter35;  // the console moves after code 35
    std::optional<DWORD> consoleAt35;     // the console while code 35 runs
    std::optional<DWORD> lockError;       // lldcore refuses with this code
    LONG pid = 0;                         // 0: this process
    bool nullStatus = false;
    HRESULT hr;
    bool callsLock;
    bool locked;
  };
  const Row rows[] = {
      {.name = "null status first", .library = false, .nullStatus = true, .hr = E_INVALIDARG, .callsLock = false,
       .locked = false},
      {.name = "process id 0", .pid = -1, .hr = E_INVALIDARG, .callsLock = false, .locked = false},
      {.name = "another process's id", .pid = self + 1, .hr = E_INVALIDARG, .callsLock = false, .locked = false},
      {.name = "no library", .library = false, .hr = E_FAIL, .callsLock = false, .locked = false},
      {.name = "before code 35", .code35 = false, .hr = HAL_E_BUSY, .callsLock = false, .locked = false},
      {.name = "nobody at the console", .consoleAt35 = px::kNoConsoleSession, .hr = HAL_E_BUSY, .callsLock = false,
       .locked = false},
      {.name = "console switched", .consoleAfter35 = 7, .hr = HAL_E_BUSY, .callsLock = false, .locked = false},
      {.name = "granted", .hr = S_OK, .callsLock = true, .locked = true},
      {.name = "in use", .lockError = LLDERR_DEVICE_IN_USE, .hr = HAL_E_BUSY, .callsLock = true, .locked = false},
      {.name = "other refusal", .lockError = LLDERR_WRONG_SEQUENCE, .hr = E_FAIL, .callsLock = true,
       .locked = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_lld.Reset();
    px::SetActiveConsoleSessionId(row.consoleAt35.value_or(px::CurrentSessionId()));
    ScannerRef s = haltest::MakeScanner(&m_parent, row.library ? haltest::kFakeLLD : L"no-such-lld.dll");
    Control(s, ZYNHAL_CC_CONNECT);
    if (row.code35) SetProcessId(s);
    if (row.consoleAfter35) px::SetActiveConsoleSessionId(*row.consoleAfter35);
    if (row.lockError) m_lld.Answer(LLD_CC_LOCK, FALSE, *row.lockError);
    LONG status = 55;
    const LONG pid = row.pid == 0 ? self : row.pid == -1 ? 0 : row.pid;
    EXPECT_EQ(s->raw_LockScanner(pid, row.nullStatus ? nullptr : &status, 1234), row.hr);
    if (!row.nullStatus && row.hr != E_INVALIDARG) {
      EXPECT_EQ(status, 0);
    }
    const auto calls = m_lld.Calls();
    const bool called = !calls.empty() && calls.back().code == LLD_CC_LOCK;
    EXPECT_EQ(called, row.callsLock);
    if (called) {
      EXPECT_EQ(calls.back().sizeIn, 4u);
      EXPECT_EQ(*reinterpret_cast<const DWORD*>(calls.back().in), 1234u);
      EXPECT_EQ(calls.back().device, kFakeLLDHandle);
    }
    EXPECT_EQ(s->IsLocked(), row.locked);
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
  }
}

TEST_F(LockTest, SecondLockUnlockAndRelease) {
  ScannerRef s = Ready();
  LONG status = 0;
  const LONG self = static_cast<LONG>(GetCurrentProcessId());
  ASSERT_EQ(s->raw_LockScanner(self, &status, 100), S_OK);
  m_lld.Reset();
  // A second lock asks lldcore nothing.
  EXPECT_EQ(s->raw_LockScanner(self, &status, 100), S_OK);
  EXPECT_TRUE(m_lld.Calls().empty());

  // A refused unlock keeps the lock, a later one gives it back.
  EXPECT_EQ(s->raw_UnlockScanner(nullptr), E_INVALIDARG);
  m_lld.Answer(LLD_CC_UNLOCK, FALSE, LLDERR_LLD_FAILURE);
  EXPECT_EQ(s->raw_UnlockScanner(&status), E_FAIL);
  EXPECT_TRUE(s->IsLocked());
  m_lld.Reset();
  EXPECT_EQ(s->raw_UnlockScanner(&status), S_OK);
  EXPECT_FALSE(s->IsLocked());
  EXPECT_EQ(m_lld.Codes(), std::vector<DWORD>{LLD_CC_UNLOCK});
  // Unlock without a lock: S_OK, nothing sent.
  m_lld.Reset();
  EXPECT_EQ(s->raw_UnlockScanner(&status), S_OK);
  EXPECT_TRUE(m_lld.Calls().empty());

  // Releasing an object that holds the lock: unlock, then close.
  ASSERT_EQ(s->raw_LockScanner(self, &status, 100), S_OK);
  m_lld.Reset();
  s = ScannerRef();
  EXPECT_EQ(m_lld.Codes(), (std::vector<DWORD>{LLD_CC_UNLOCK, LLD_CC_CLOSE}));
}

TEST_F(LockTest, ConnectAndDisconnect) {
  ScannerRef s = haltest::MakeScanner(&m_parent);
  m_lld.Answer(LLD_CC_OPEN, FALSE, LLDERR_DEVICE_IN_USE);
  EXPECT_EQ(Control(s, ZYNHAL_CC_CONNECT), HAL_E_BUSY);
  // A scanner that is not there is told as such; any other refusal stays
  // the plain failure.
  m_lld.Answer(LLD_CC_OPEN, FALSE, LLDERR_CANNOT_CONNECT);
  EXPECT_EQ(Control(s, ZYNHAL_CC_CONNECT), HAL_E_NOT_CONNECTED);
  EXPECT_FALSE(s->IsScannerOpened());
  m_lld.Answer(LLD_CC_OPEN, FALSE, LLDERR_LLD_FAILURE);
  EXPECT_EQ(Control(s, ZYNHAL_CC_CONNECT), E_FAIL);
  EXPECT_FALSE(s->IsScannerOpened());
  m_lld.Reset();
  ASSERT_EQ(Control(s, ZYNHAL_CC_CONNECT), S_OK);
  ASSERT_EQ(m_lld.Calls().size(), 1u);
  EXPECT_STREQ(m_lld.Calls()[0].textIn, haltest::kDevicePath);
  EXPECT_EQ(m_lld.Calls()[0].capacityOut, 8u);

  // Connecting again gives the first handle back before the new open; with
  // the lock held, the lock goes first.
  ASSERT_EQ(SetProcessId(s), S_OK);
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 10), S_OK);
  m_lld.Reset();
  ASSERT_EQ(Control(s, ZYNHAL_CC_CONNECT), S_OK);
  EXPECT_EQ(m_lld.Codes(), (std::vector<DWORD>{LLD_CC_UNLOCK, LLD_CC_CLOSE, LLD_CC_OPEN}));

  // Code 15: a failing close answers E_FAIL and still forgets the device;
  // then there is nothing left to send.
  m_lld.Reset();
  m_lld.Answer(LLD_CC_CLOSE, FALSE, LLDERR_INVALID_HANDLE);
  EXPECT_EQ(Control(s, ZYNHAL_CC_DISCONNECT), E_FAIL);
  EXPECT_FALSE(s->IsScannerOpened());
  EXPECT_EQ(Control(s, ZYNHAL_CC_DISCONNECT), S_OK);
  EXPECT_EQ(m_lld.Codes(), std::vector<DWORD>{LLD_CC_CLOSE});
}

TEST_F(LockTest, ScanInProgressMark) {
  const DWORD self = GetCurrentProcessId();
  ScannerRef reader = Ready();
  ScannerRef other = haltest::MakeScanner(&m_parent);
  LONG status = 0;
  ASSERT_EQ(reader->raw_LockScanner(static_cast<LONG>(self), &status, 10), S_OK);
  // The reader's read sets the mark: every object's connect answers 170
  // without asking lldcore.
  ScanInProgress::Set(self);
  m_lld.Reset();
  EXPECT_EQ(Control(other, ZYNHAL_CC_CONNECT), HAL_E_BUSY);
  EXPECT_EQ(Control(reader, ZYNHAL_CC_CONNECT), HAL_E_BUSY);
  EXPECT_TRUE(m_lld.Calls().empty());

  // An object whose owner did not set the mark leaves it alone.
  ScannerRef stranger = haltest::MakeScanner(&m_parent);
  stranger->SetPeer(self + 1000, nullptr, 0, false);
  haltest::Variant pid = haltest::Variant::UI4(self + 1000);
  ASSERT_EQ(Control(stranger, ZYNHAL_CC_SET_PROCESS_ID, &pid.v), S_OK);
  EXPECT_EQ(stranger->raw_UnlockScanner(&status), S_OK);
  EXPECT_EQ(Control(stranger, ZYNHAL_CC_DISCONNECT), S_OK);
  EXPECT_TRUE(ScanInProgress::IsSet());

  // The reader's unlock clears it; connects work again.
  EXPECT_EQ(reader->raw_UnlockScanner(&status), S_OK);
  EXPECT_FALSE(ScanInProgress::IsSet());
  EXPECT_EQ(Control(other, ZYNHAL_CC_CONNECT), S_OK);

  // Code 15 and the release of a locked reader clear it too.
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "code 15");
    ScannerRef r = Ready();
    ASSERT_EQ(r->raw_LockScanner(static_cast<LONG>(self), &status, 10), S_OK);
    ScanInProgress::Set(self);
    if (release)
      r = ScannerRef();
    else
      EXPECT_EQ(Control(r, ZYNHAL_CC_DISCONNECT), S_OK);
    EXPECT_FALSE(ScanInProgress::IsSet());
  }
}

TEST_F(LockTest, SessionNotification) {
  ScannerRef s = haltest::MakeScanner(&m_parent);
  // Without a device nothing is sent.
  EXPECT_EQ(s->SessionStateChanged(7), S_OK);
  EXPECT_TRUE(m_lld.Calls().empty());
  ASSERT_EQ(Control(s, ZYNHAL_CC_CONNECT), S_OK);
  m_lld.Reset();
  EXPECT_EQ(s->SessionStateChanged(0x8004), S_OK);
  ASSERT_EQ(m_lld.Calls().size(), 1u);
  EXPECT_EQ(m_lld.Calls()[0].code, LLD_CC_SESSION_STATE_CHANGED);
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(m_lld.Calls()[0].in), 0x8004u);
  m_lld.Answer(LLD_CC_SESSION_STATE_CHANGED, FALSE, LLDERR_INVALID_HANDLE);
  EXPECT_EQ(s->SessionStateChanged(2), HAL_E_LLD_FAILED);
}

// A notification that meets the handle in another call of the object
// (lldcore: 0x8008) waits for the next call on the handle, in order; a
// handle that closes first drops it, and a new handle never hears it.
TEST_F(LockTest, NotificationsHeldWhileTheHandleIsInAnotherCall) {
  ScannerRef s = haltest::MakeScanner(&m_parent);
  ASSERT_EQ(Control(s, ZYNHAL_CC_CONNECT), S_OK);
  const auto notified = [this] {
    std::vector<DWORD> codes;
    for (const auto& c : m_lld.Calls())
      if (c.code == LLD_CC_SESSION_STATE_CHANGED) codes.push_back(*reinterpret_cast<const DWORD*>(c.in));
    return codes;
  };
  m_lld.Answer(LLD_CC_SESSION_STATE_CHANGED, FALSE, LLDERR_DEVICE_IN_USE);
  EXPECT_EQ(s->SessionStateChanged(7), S_OK);
  EXPECT_EQ(s->SessionStateChanged(8), S_OK);
  m_lld.Reset();
  EXPECT_EQ(Control(s, ZYNHAL_CC_GET_CURRENT), S_OK);
  EXPECT_EQ(m_lld.Codes(),
            (std::vector<DWORD>{LLD_CC_GET_CURRENT, LLD_CC_SESSION_STATE_CHANGED, LLD_CC_SESSION_STATE_CHANGED}));
  EXPECT_EQ(notified(), (std::vector<DWORD>{7, 8}));

  m_lld.Answer(LLD_CC_SESSION_STATE_CHANGED, FALSE, LLDERR_DEVICE_IN_USE);
  EXPECT_EQ(s->SessionStateChanged(0x8004), S_OK);
  EXPECT_EQ(Control(s, ZYNHAL_CC_DISCONNECT), S_OK);
  ASSERT_EQ(Control(s, ZYNHAL_CC_CONNECT), S_OK);
  m_lld.Reset();
  EXPECT_EQ(Control(s, ZYNHAL_CC_GET_CURRENT), S_OK);
  EXPECT_TRUE(notified().empty());
}

}  // namespace
