// The service scanner's button thread over the fake lldcore: what it sends
// (the call log), the launcher events the test creates, the keep-awake
// clock on the scaled tick count, the event reactions of the service object,
// and the usage counters.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>

#include "HALControlCodes.h"
#include "HostTestSupport.h"
#include "lldcore/LLDControlCodes.h"
#include "common/DeviceEventNames.h"
#include "platform/clock.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "px_test.h"

namespace {

using haltest::FakeLLD;

constexpr wchar_t kFriendly[] = L"Quenby Pellix 480n #2";
constexpr wchar_t kModelKey[] = L"Software\\Tolvane\\PX480n";

using px::test::WaitUntil;

std::wstring Press(int id, int function, const wchar_t* kind) {
  return L"<Buttons>\r\n<Button ID=\"" + std::to_wstring(id) + L"\">\r\n<Event Function=\"" +
         std::to_wstring(function) + L"\">" + kind + L"</Event>\r\n<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" +
         std::to_wstring(id) + L"\"]]]></XPath>\r\n</Button>\r\n</Buttons>";
}
constexpr wchar_t kNothing[] = L"<Buttons>\r\n</Buttons>";

void SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

// An event the launcher would create (manual reset, so a test sees it set).
struct LauncherEvent {
  explicit LauncherEvent(const std::wstring& name) : handle(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
  ~LauncherEvent() { CloseHandle(handle); }
  bool IsSet() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
  HANDLE handle;
};

class ButtonThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetTimeScale(50);
    CZYNHALScannerBase::ResetKeepAwakeClockForTests();
    m_service = ScannerRef::Adopt(new CZYNHALScanner(&m_parent, haltest::kDevicePath, haltest::kFakeLLD, L"", true));
    m_service->SetFriendlyName(kFriendly);
  }
  void TearDown() override {
    if (m_service) m_service->SessionStateChanged(0);
    m_service = ScannerRef();
    px::SetTimeScale(1);
  }
  size_t Count(DWORD code) const {
    size_t n = 0;
    for (const auto& c : m_lld.Calls()) n += c.code == code;
    return n;
  }
  // Waits until the thread has polled `polls` more times.
  bool PolledMore(size_t polls) {
    const size_t before = Count(LLD_CC_POLL_BUTTONS);
    return WaitUntil([&] { return Count(LLD_CC_POLL_BUTTONS) >= before + polls; });
  }

  haltest::RecordingParent m_parent;
  FakeLLD m_lld;
  ScannerRef m_service;
};

TEST_F(ButtonThreadTest, PressesSetTheLaunchersEvents) {
  struct Row {
    const char* what;
    DWORD disable;
    std::wstring document;
    bool configure;
    const wchar_t* button;  // null: no button event
  };
  const Row rows[] = {
      {"long duplex, function 1", 0, Press(3, 1, L"Long"), true, L"DUPLEX:F1!0"},
      {"short simplex, function 1", 0, Press(2, 1, L"Short"), false, L"SIMPLEX:F1!9"},
      {"short duplex, function 4", 0, Press(3, 4, L"Short"), false, L"DUPLEX:F4!3"},
      {"both buttons ignored", 0x3, Press(2, 1, L"Short"), false, nullptr},
      {"long simplex ignored", 0x10000, Press(2, 1, L"Long"), false, nullptr},
      {"short simplex still counts", 0x10000, Press(2, 2, L"Short"), false, L"SIMPLEX:F2!10"},
      {"long duplex ignored", 0x20000, Press(3, 1, L"Long"), false, nullptr},
      {"another button", 0, Press(5, 1, L"Short"), false, nullptr},
      {"a function event alone", 0, L"<Buttons><Event Function=\"3\"/></Buttons>", false, nullptr},
      {"no document", 0, L"not xml", false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetDword(kModelKey, L"DisableButtons", row.disable);
    m_lld.Reset();
    LauncherEvent configure(CZYNHALScanner::LauncherConfigureEvent(kFriendly));
    LauncherEvent simplex9(CZYNHALScanner::LauncherButtonEvent(kFriendly, true, 1));
    LauncherEvent simplex10(CZYNHALScanner::LauncherButtonEvent(kFriendly, true, 2));
    LauncherEvent duplex0(CZYNHALScanner::LauncherButtonEvent(kFriendly, false, 1));
    LauncherEvent duplex3(CZYNHALScanner::LauncherButtonEvent(kFriendly, false, 4));
    m_lld.PushText(LLD_CC_POLL_BUTTONS, row.document);
    ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
    ASSERT_TRUE(m_service->HasButtonThread());
    ASSERT_TRUE(PolledMore(2));
    EXPECT_EQ(configure.IsSet(), row.configure);
    std::vector<std::wstring> set;
    for (const LauncherEvent* e : {&simplex9, &simplex10, &duplex0, &duplex3})
      if (e->IsSet()) set.push_back(e == &simplex9 ? L"SIMPLEX:F1!9" : e == &simplex10 ? L"SIMPLEX:F2!10"
                                                                    : e == &duplex0 ? L"DUPLEX:F1!0" : L"DUPLEX:F4!3");
    EXPECT_EQ(set, row.button ? std::vector<std::wstring>{row.button} : std::vector<std::wstring>{});
    ASSERT_EQ(m_service->SessionStateChanged(0x8004), S_OK);
    EXPECT_FALSE(m_service->HasButtonThread());
  }
  // Each poll is one lock (200 ms, then 1), one query, one unlock.
  const auto calls = m_lld.Calls();
  ASSERT_GE(calls.size(), 4u);
  auto lock = std::find_if(calls.begin(), calls.end(), [](const FakeLLDCall& c) { return c.code == LLD_CC_LOCK; });
  ASSERT_NE(lock, calls.end());
  EXPECT_EQ(lock->sizeIn, 8u);
  DWORD in[2];
  std::memcpy(in, lock->in, sizeof in);
  EXPECT_EQ(in[0], 200u);
  EXPECT_EQ(in[1], 1u);
  EXPECT_EQ((lock + 1)->code, LLD_CC_POLL_BUTTONS);
  EXPECT_EQ((lock + 2)->code, LLD_CC_UNLOCK);
}

TEST_F(ButtonThreadTest, AMissingLauncherEventIsSkipped) {
  // Nobody created the events: the press goes, the thread polls on.
  m_lld.PushText(LLD_CC_POLL_BUTTONS, Press(2, 1, L"Long"));
  ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
  EXPECT_TRUE(PolledMore(3));
  EXPECT_TRUE(m_service->HasButtonThread());
}

TEST_F(ButtonThreadTest, PressesWhilePollingWasOffAreDrained) {
  ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
  LauncherEvent simplex(CZYNHALScanner::LauncherButtonEvent(kFriendly, true, 1));
  m_service->SetButtonPollingEnabled(false);
  // A cycle already past its check may still poll once; give it time to end
  // on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t polls = Count(LLD_CC_POLL_BUTTONS);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a few cycles at scale 50
  EXPECT_EQ(Count(LLD_CC_POLL_BUTTONS), polls) << "no poll while off";

  // Three stale presses: one drained cycle polls them away and one more.
  for (int i = 0; i < 3; ++i) m_lld.PushText(LLD_CC_POLL_BUTTONS, Press(2, 1, L"Short"));
  m_service->SetButtonPollingEnabled(true);
  ASSERT_TRUE(PolledMore(4));
  EXPECT_FALSE(simplex.IsSet());
  // After the drain a new press counts.
  m_lld.PushText(LLD_CC_POLL_BUTTONS, Press(2, 1, L"Short"));
  EXPECT_TRUE(WaitUntil([&] { return simplex.IsSet(); }));
}

TEST_F(ButtonThreadTest, ADrainGivesUpAfterItsBound) {
  ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
  m_service->SetButtonPollingEnabled(false);
  // A cycle already past its check may still poll once; give it time to end
  // on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m_lld.Reset();
  for (int i = 0; i < 100; ++i) m_lld.PushText(LLD_CC_POLL_BUTTONS, Press(3, 1, L"Short"));
  m_service->SetButtonPollingEnabled(true);
  // The drained cycle holds the lock for the bound's polls, then unlocks.
  ASSERT_TRUE(WaitUntil([&] { return Count(LLD_CC_POLL_BUTTONS) >= CZYNHALScanner::kMaxDrainPolls + 1u; }));
  size_t longest = 0, cycle = 0;
  for (const auto& c : m_lld.Calls()) {
    if (c.code == LLD_CC_LOCK) cycle = 0;
    cycle += c.code == LLD_CC_POLL_BUTTONS;
    longest = std::max(longest, cycle);
  }
  EXPECT_EQ(longest, static_cast<size_t>(CZYNHALScanner::kMaxDrainPolls));
}

// ---- Keep-awake ------------------------------------------------------------------------------
TEST_F(ButtonThreadTest, IdleTimeoutFollowsThePeriodAndStops) {
  const std::wstring name = WakeupEventName(kFriendly);
  // Without the wake-up event: never.
  EXPECT_FALSE(m_service->IsIdleTimeoutDue(name, 60, 15));
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(wake, nullptr);
  // Off: no extended time, smaller than the maximum, a maximum of 0.
  EXPECT_FALSE(m_service->IsIdleTimeoutDue(name, 0, 15));
  EXPECT_FALSE(m_service->IsIdleTimeoutDue(name, 10, 15));
  EXPECT_FALSE(m_service->IsIdleTimeoutDue(name, 60, 0));

  // 60 of 15 minutes: the first call acts; then once more than 7.5 minutes
  // have passed since the last action, as long as less than 48.75 minutes
  // have passed since the last activity.
  px::SetTimeScale(1);
  EXPECT_TRUE(m_service->IsIdleTimeoutDue(name, 60, 15));
  const ULONGLONG minute = 60000;
  std::vector<ULONGLONG> actions;  // minutes since the last activity
  for (ULONGLONG m = 1; m <= 60; ++m) {
    px::AdvanceTickCount(minute);
    if (m_service->IsIdleTimeoutDue(name, 60, 15)) actions.push_back(m);
  }
  EXPECT_EQ(actions, (std::vector<ULONGLONG>{8, 16, 24, 32, 40, 48}));

  // Activity restarts the clock: no action at once, then after the period.
  SetEvent(wake);
  EXPECT_FALSE(m_service->IsIdleTimeoutDue(name, 60, 15));
  px::AdvanceTickCount(7 * minute);
  EXPECT_FALSE(m_service->IsIdleTimeoutDue(name, 60, 15));
  px::AdvanceTickCount(minute);
  EXPECT_TRUE(m_service->IsIdleTimeoutDue(name, 60, 15));
  // 70 of 15: the period is 70 mod 15 = 10 minutes.
  px::AdvanceTickCount(9 * minute);
  EXPECT_FALSE(m_service->IsIdleTimeoutDue(name, 70, 15));
  px::AdvanceTickCount(2 * minute);
  EXPECT_TRUE(m_service->IsIdleTimeoutDue(name, 70, 15));
  CloseHandle(wake);
}

TEST_F(ButtonThreadTest, SleepTimeCountsOnlyWithMinEqualToMax) {
  const std::wstring key = std::wstring(kModelKey) + L"\\SleepTime";
  struct Row {
    const char* what;
    int ext, max, min;  // -1: missing
    DWORD extended, maximum;
  };
  const Row rows[] = {
      {"all three, Min = Max", 60, 15, 15, 60, 15},
      {"Min 15, Max 20", 60, 20, 15, 0, 0},
      {"no Min", 60, 15, -1, 0, 0},
      {"no ExtendedSleepTime", -1, 15, 15, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    if (row.ext >= 0) SetDword(key, L"ExtendedSleepTime", static_cast<DWORD>(row.ext));
    if (row.max >= 0) SetDword(key, L"Max", static_cast<DWORD>(row.max));
    if (row.min >= 0) SetDword(key, L"Min", static_cast<DWORD>(row.min));
    DWORD extended = 7, maximum = 7;
    m_service->ReadSleepTime(L"PX480n", extended, maximum);
    EXPECT_EQ(extended, row.extended);
    EXPECT_EQ(maximum, row.maximum);
  }
}

TEST_F(ButtonThreadTest, KeepAwakeSwitchesTheLampOnOnlyUnderItsOwnLock) {
  const std::wstring key = std::wstring(kModelKey) + L"\\SleepTime";
  SetDword(key, L"ExtendedSleepTime", 60);
  SetDword(key, L"Max", 15);
  SetDword(key, L"Min", 15);
  SetDword(kModelKey, L"DisableButtons", 0x8003);  // no buttons, and Lamp2
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, WakeupEventName(kFriendly).c_str());

  // The lock refused: no lamp command, and no unlock of somebody else's lock.
  m_lld.Answer(LLD_CC_LOCK, FALSE, 0x8008);
  ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return Count(LLD_CC_LOCK) >= 3; }));
  EXPECT_EQ(Count(LLD_CC_CONTROL), 0u);
  EXPECT_EQ(Count(LLD_CC_UNLOCK), 0u);
  EXPECT_GT(m_parent.purges.load(), 1) << "a refused poll lock purges";
  ASSERT_EQ(m_service->SessionStateChanged(0x4004), S_OK);

  // Granted: lock without waiting, the lamp on, the wake-up consumed, unlock.
  CZYNHALScannerBase::ResetKeepAwakeClockForTests();
  m_lld.Reset();
  ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
  // The thread may still be between the lamp command and its unlock when
  // the lamp shows up in the log: wait for the call after it as well.
  auto isLamp = [](const FakeLLDCall& c) { return c.code == LLD_CC_CONTROL; };
  std::vector<FakeLLDCall> calls;
  ASSERT_TRUE(WaitUntil([&] {
    calls = m_lld.Calls();
    auto lamp = std::find_if(calls.begin(), calls.end(), isLamp);
    return lamp != calls.end() && lamp + 1 != calls.end();
  }));
  auto lamp = std::find_if(calls.begin(), calls.end(), isLamp);
  ASSERT_NE(lamp, calls.begin());
  EXPECT_EQ(std::wstring(lamp->textIn), L"//Item[@ID=\"Lamp2\"]");
  DWORD value = 0;
  std::memcpy(&value, lamp->in, 4);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ((lamp - 1)->code, LLD_CC_LOCK);
  EXPECT_EQ((lamp - 1)->sizeIn, 4u);
  DWORD timeout = 7;
  std::memcpy(&timeout, (lamp - 1)->in, 4);
  EXPECT_EQ(timeout, 0u);
  ASSERT_NE(lamp + 1, calls.end());
  EXPECT_EQ((lamp + 1)->code, LLD_CC_UNLOCK);
  // With buttons disabled the thread still polls (after the keep-awake of
  // the same cycle), and reports nothing.
  EXPECT_TRUE(WaitUntil([&] { return Count(LLD_CC_POLL_BUTTONS) >= 1u; }));
  CloseHandle(wake);
}

// ---- Event reactions --------------------------------------------------------------------------
TEST_F(ButtonThreadTest, EventReactionsOfTheServiceObject) {
  struct Row {
    DWORD event;
    bool thread;          // a thread runs afterwards
    size_t opens;         // LLD_CC_OPEN calls (a thread started)
    bool resumeNotified;  // 0x4112 sent to lldcore
  };
  const Row rows[] = {
      {2, false, 0, false},     {6, false, 0, false},     {0x8000, true, 1, false}, {7, true, 0, false},
      {0x4012, true, 0, true},  {0x4006, true, 0, true},  {0x4004, false, 0, false}, {0x4006, true, 1, true},
      {0x8002, true, 0, false}, {0x8004, false, 0, false}, {0x4012, true, 1, true},  {8, true, 0, false},
      {0, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "event 0x" << std::hex << row.event);
    m_lld.Reset();
    EXPECT_EQ(m_service->SessionStateChanged(row.event), S_OK);
    EXPECT_EQ(m_service->HasButtonThread(), row.thread);
    EXPECT_EQ(m_service->IsScannerOpened(), row.thread);
    size_t resumed = 0, other = 0;
    for (const auto& c : m_lld.Calls()) {
      if (c.code == LLD_CC_SESSION_STATE_CHANGED) {
        DWORD code = 0;
        std::memcpy(&code, c.in, 4);
        if (code == HAL_EVENT_RESUMED)
          ++resumed;
        else if (code != HAL_EVENT_BEFORE_CLOSE)
          ++other;
      }
    }
    EXPECT_EQ(Count(LLD_CC_OPEN), row.opens);
    EXPECT_EQ(resumed, row.resumeNotified ? 1u : 0u);
    EXPECT_EQ(other, 0u) << "the service object passes no event on";
  }
}

// A parent whose purge waits: the thread never confirms its start.
struct StuckParent : haltest::RecordingParent {
  void PurgeDeadOwners() override {
    ++purges;
    WaitForSingleObject(release, INFINITE);
  }
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~StuckParent() { CloseHandle(release); }
};

TEST_F(ButtonThreadTest, AStartThatNeverConfirmsLeavesLLDCoreLoaded) {
  StuckParent parent;
  ScannerRef service = ScannerRef::Adopt(new CZYNHALScanner(&parent, haltest::kDevicePath, haltest::kFakeLLD, L"", true));
  service->SetFriendlyName(kFriendly);
  px::SetTimeScale(1000);  // the 60 s wait in 60 ms
  EXPECT_EQ(service->SessionStateChanged(0x8000), S_OK);
  EXPECT_TRUE(service->IsLLDLoaded());
  EXPECT_FALSE(service->IsScannerOpened());
  // The thread is still there, asked to stop; nothing polls.
  EXPECT_TRUE(service->HasButtonThread());
  EXPECT_EQ(Count(LLD_CC_POLL_BUTTONS), 0u);
  // Released, it ends by itself without a cycle, and the next arrival starts
  // a thread that runs.
  SetEvent(parent.release);
  EXPECT_TRUE(WaitUntil([&] { return !service->HasButtonThread(); }));
  EXPECT_EQ(Count(LLD_CC_POLL_BUTTONS), 0u);
  px::SetTimeScale(50);
  EXPECT_EQ(service->SessionStateChanged(0x8000), S_OK);
  EXPECT_TRUE(service->HasButtonThread());
  EXPECT_TRUE(PolledMore(1));
  EXPECT_EQ(service->SessionStateChanged(0), S_OK);
  EXPECT_FALSE(service->HasButtonThread());
}

TEST_F(ButtonThreadTest, TheObjectOutlivesAThreadLeftToEnd) {
  StuckParent parent;
  {
    ScannerRef service =
        ScannerRef::Adopt(new CZYNHALScanner(&parent, haltest::kDevicePath, haltest::kFakeLLD, L"", true));
    px::SetTimeScale(1000);
    service->SessionStateChanged(0x8000);
    // The service lets go of its object while the thread still runs.
  }
  SetEvent(parent.release);
  // The thread's own reference ends the object once it returns.
  EXPECT_TRUE(WaitUntil([&] { return parent.purges.load() == 1; }));
  // Time for the thread to return (the parent's event goes with the test).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// ---- Counters ---------------------------------------------------------------------------------
std::wstring Info(const std::wstring& serial, const std::wstring& counters) {
  return L"<ZYNScanner><SerialNumber><![CDATA[" + serial + L"]]></SerialNumber><FirmwareVersion>1.0</FirmwareVersion>" +
         counters + L"</ZYNScanner>";
}

class CountersTest : public ButtonThreadTest {
 protected:
  void SetUp() override {
    ButtonThreadTest::SetUp();
    m_service->SetUpdateCountersForTests(true);
  }
  static std::map<std::wstring, DWORD> Stored(const std::wstring& serial) {
    std::map<std::wstring, DWORD> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\Tolvane\\PX480n\\Info\\" + serial).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
      return values;
    for (DWORD i = 0;; ++i) {
      wchar_t name[64];
      DWORD chars = 64, type = 0, value = 0, size = sizeof value;
      if (RegEnumValueW(key, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        break;
      values[name] = value;
    }
    RegCloseKey(key);
    return values;
  }
};

TEST_F(CountersTest, EachCounterByItsOwnElement) {
  // The serial's text and a longer name hold other counters' names.
  const std::wstring serial = L"RollerScanCount>9<";
  m_lld.PushText(LLD_CC_INFO,
                 Info(serial, L"<PadScanCount>12</PadScanCount><SeparationRollerScanCount>77</SeparationRollerScanCount>"
                              L"<RollerScanCount>5</RollerScanCount><ADFSimplexCount>3</ADFSimplexCount>"
                              L"<ADFDuplexCount>4</ADFDuplexCount><ADFJamCount>1</ADFJamCount>"));
  ASSERT_TRUE(m_service->OpenScanner());
  const auto stored = Stored(serial);
  EXPECT_EQ(stored, (std::map<std::wstring, DWORD>{{L"PadScanCount", 12},
                                                   {L"SeparationRollerScanCount", 77},
                                                   {L"RollerScanCount", 5},
                                                   {L"ADFCount", 0},
                                                   {L"ClearRollerScanCount", 0},
                                                   {L"ADFSimplexCount", 3},
                                                   {L"ADFDuplexCount", 4},
                                                   {L"ADFMultifeedCount", 0},
                                                   {L"ADFJamCount", 1},
                                                   {L"FlatbedScanCount", 0}}));
}

TEST_F(CountersTest, OnlyChangedValuesAreWritten) {
  const std::wstring serial = L"QP480N0000001";
  m_lld.PushText(LLD_CC_INFO, Info(serial, L"<PadScanCount>12</PadScanCount>"));
  m_service->StoreCountersInRegistry();
  EXPECT_EQ(Stored(serial)[L"PadScanCount"], 12u);
  // A value changed behind its back is put right; one more scan is
  // written.
  const DWORD wrong = 5;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (L"Software\\Tolvane\\PX480n\\Info\\" + serial).c_str(),
                            L"ADFJamCount", REG_DWORD, &wrong, sizeof wrong),
            ERROR_SUCCESS);
  m_lld.PushText(LLD_CC_INFO, Info(serial, L"<PadScanCount>12</PadScanCount>"));
  m_service->StoreCountersInRegistry();
  EXPECT_EQ(Stored(serial)[L"PadScanCount"], 12u);
  EXPECT_EQ(Stored(serial)[L"ADFJamCount"], 0u);
  m_lld.PushText(LLD_CC_INFO, Info(serial, L"<PadScanCount>13</PadScanCount>"));
  m_service->StoreCountersInRegistry();
  EXPECT_EQ(Stored(serial)[L"PadScanCount"], 13u);
  EXPECT_EQ(Stored(serial).size(), 10u);

  // With the switch off nothing is asked.
  m_service->SetUpdateCountersForTests(false);
  m_lld.Reset();
  m_service->StoreCountersInRegistry();
  EXPECT_TRUE(m_lld.Calls().empty());
}

TEST_F(CountersTest, ASerialThatCannotNameAKeyWritesNothing) {
  const wchar_t* serials[] = {L"", L"..\\..\\Evil", L"a/b", L"line\nbreak"};
  for (const wchar_t* serial : serials) {
    SCOPED_TRACE(px::WideToUtf8(serial));
    m_lld.PushText(LLD_CC_INFO, Info(serial, L"<PadScanCount>12</PadScanCount>"));
    m_service->StoreCountersInRegistry();
  }
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n\\Info", 0, KEY_READ, &key), ERROR_SUCCESS);
  // A failed query stores nothing either.
  m_lld.Answer(LLD_CC_INFO, FALSE, 0x8007);
  m_service->StoreCountersInRegistry();
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n\\Info", 0, KEY_READ, &key), ERROR_SUCCESS);
}

}  // namespace
