// The command object's own logic on a scripted transport: sense data, image
// reads and their page ends, the deferred multiple feed, and the lock shared
// with lldcore across processes.
#include <gtest/gtest.h>

#include <deque>

#include "DebugLog.h"
#include "IoObject.h"
#include "LogTestSupport.h"
#include "PX480n.h"
#include "common/DeviceLockName.h"
#include "platform/windows.h"
#include "px_test.h"

namespace {

// A transport that answers from a script: each command ends as the next
// step says (ok, or the error code and the transfer size of its sense).
class ScriptedIo : public IoObject {
 public:
  // A default Step is a success. code and transfer are used only when ok is false.
  struct Step {
    bool ok = true;
    int32_t code = 0;
    uint32_t transfer = 0;
  };
  // Consumed front to back, one step per command. Once it is empty, every further command
  // succeeds. commands counts every DoIo call.
  std::deque<Step> script;
  int commands = 0;

  // Stands in for the device. A failing step sets the error code and the page's transfer size as a
  // sense would, then the result goes through FilterAfterIo. That way the tests exercise
  // IoObject's own handling after a command.
  bool DoIo(uint8_t* block, void* buffer, uint32_t in, uint32_t out) override {
    ++commands;
    Step s = script.empty() ? Step{} : script.front();
    if (!script.empty()) script.pop_front();
    if (!s.ok) {
      m_lErrorCode = s.code;
      m_page.transferSize = s.transfer;
    }
    return FilterAfterIo(block, buffer, in, out, s.ok);
  }
  bool GetButtonStatus(uint8_t*) override { return false; }
  using IoObject::m_page;
};

// Each row fills a zeroed sense buffer with a response code, a key and a two-byte condition, then
// checks the result and the code. A row's before value is the code already set, which response
// 0x71 leaves alone, returning true only when there is none. The page fields are filled only when
// a code results. Otherwise transferSize stays 0.
TEST(ProcessSenseTest, SensePagesToCodesAndPageInformation) {
  struct Row {
    const char* name;
    uint8_t response, key;
    uint16_t condition;
    int32_t before, code;
    bool result;
  } rows[] = {
      {"no sense", 0x70, 0, 0x0000, 0, 0, true},
      {"key 0, multiple feed", 0x70, 0, 0x8005, 0, HX_ERR_MULTIFEED, false},
      {"key 2, no paper", 0x70, 2, 0x8003, 0, HX_ERR_NO_PAPER, false},
      {"key 2 alone: warming up", 0x70, 2, 0x0000, 0, HX_ERR_WARMING_UP, false},
      {"key 6 with condition 0x0006 keeps the key", 0x70, 6, 0x0006, 0, HX_ERR_HANDSHAKE_TIMEOUT, false},
      {"key 5, invalid field", 0x70, 5, 0x2400, 0, HX_ERR_UNKNOWN, false},
      {"key 5, parameter list", 0x70, 5, 0x2600, 0, HX_ERR_PARAMETER, false},
      {"key 11: aborted", 0x7F, 11, 0x0000, 0, HX_ERR_READ_ABORTED, false},
      {"end of page", 0x70, 0, 0x8004, 0, HX_ERR_END_OF_PAGE, false},
      {"end of page with multiple feed", 0xF0, 0, 0x8016, 0, HX_ERR_EOP_MULTIFEED, false},
      {"busy", 0x70, 0, 0xA001, 0, HX_ERR_SCANNER_BUSY, false},
      {"unknown condition", 0x70, 0, 0x7777, 0, HX_ERR_UNKNOWN, false},
      {"response 0x71 leaves the code", 0x71, 2, 0x8003, HX_ERR_SKEW, HX_ERR_SKEW, false},
      {"response 0x71 with no code", 0x71, 2, 0x8003, 0, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedIo io;
    io.m_lErrorCode = r.before;
    auto s = io.SenseBufferForTest();
    std::fill(s.begin(), s.end(), 0);
    s[4] = r.response;
    s[5] = r.key;
    s[7] = uint8_t(r.condition >> 8);
    s[8] = uint8_t(r.condition);
    s[9] = 0, s[10] = 0, s[11] = 0x12, s[12] = 0x34;   // transfer size
    s[19] = 0, s[20] = 0, s[21] = 0, s[22] = 7;        // width
    s[31] = 0xAB, s[32] = 0xCD;                        // restart interval
    s[37] = 0, s[38] = 0, s[39] = 1, s[40] = 0;        // mode bits
    EXPECT_EQ(io.ProcessSense(), r.result);
    EXPECT_EQ(io.m_lErrorCode, r.code);
    if (r.code) {
      // Bytes 11 and 12 give 0x1234 = 4,660. Mode bytes 0, 0, 1, 0 give 0x100.
      EXPECT_EQ(io.Page().transferSize, 0x1234u);
      EXPECT_EQ(io.Page().width, 7u);
      EXPECT_EQ(io.Page().restartInterval, 0xABCDu);
      EXPECT_EQ(io.Page().scanMode, 0x100u);
    } else {
      EXPECT_EQ(io.Page().transferSize, 0u);
    }
  }
}

// Each call asks for 1,000 bytes. With both sides given, the front and the rear each take one
// script step, front first. A transfer size above the request is cut to 1,000, so 5,000 becomes
// 1,000. A start of page is counted as an end of page. A failure reports size 0. The debug key is
// written before LogSetup so that the front-only row's mismatch line is logged.
TEST(ReadImageTest, EndsOfPageByTable) {
  using Step = ScriptedIo::Step;
  const Step ok{};
  auto fail = [](int32_t code, uint32_t transfer = 0) { return Step{false, code, transfer}; };
  struct Row {
    const char* name;
    bool front, rear;
    std::vector<Step> steps;
    bool result;
    int32_t code;
    uint32_t size;
  } rows[] = {
      {"front read whole", true, false, {ok}, true, 0, 1000},
      {"front ends its page", true, false, {fail(HX_ERR_END_OF_PAGE, 300)}, false, HX_ERR_END_OF_PAGE, 300},
      {"transfer size beyond the request is cut", true, false, {fail(HX_ERR_END_OF_PAGE, 5000)}, false,
       HX_ERR_END_OF_PAGE, 1000},
      {"start of page counts as an end", true, false, {fail(HX_ERR_START_OF_PAGE, 10)}, false, HX_ERR_END_OF_PAGE,
       10},
      {"end of file", true, false, {fail(HX_ERR_END_OF_FILE, 20)}, false, HX_ERR_END_OF_FILE, 20},
      {"accepted code", true, false, {fail(HX_ERR_MULTI_END_OF_PAGE)}, true, HX_ERR_MULTI_END_OF_PAGE, 1000},
      {"failure", true, false, {fail(HX_ERR_PAPER_JAM)}, false, HX_ERR_PAPER_JAM, 0},
      {"multiple feed without deferral fails", true, false, {fail(HX_ERR_MULTIFEED)}, false, HX_ERR_MULTIFEED, 0},
      {"both end alike", true, true, {fail(HX_ERR_END_OF_PAGE, 400), fail(HX_ERR_END_OF_PAGE, 400)}, false,
       HX_ERR_END_OF_PAGE, 400},
      {"only the front ends", true, true, {fail(HX_ERR_END_OF_PAGE, 400), ok}, false, HX_ERR_END_OF_PAGE, 400},
      {"rear alone", false, true, {fail(HX_ERR_END_OF_PAGE, 70)}, false, HX_ERR_END_OF_PAGE, 70},
      {"front fails, rear not read", true, true, {fail(HX_ERR_PAPER_JAM)}, false, HX_ERR_PAPER_JAM, 0},
  };
  classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0});
  LogSetup();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedIo io;
    io.script.assign(r.steps.begin(), r.steps.end());
    std::vector<uint8_t> front(1000), rear(1000);
    // 12345 is never a valid result, so every row shows that size was written.
    uint32_t size = 12345;
    EXPECT_EQ(io.ReadImage(nullptr, r.front ? front.data() : nullptr, r.rear ? rear.data() : nullptr, 1000, 0,
                           &size),
              r.result);
    EXPECT_EQ(io.m_lErrorCode, r.code);
    EXPECT_EQ(size, r.size);
    // The script must be used up exactly. In the "front fails" row this shows that no rear command
    // was issued.
    EXPECT_TRUE(io.script.empty());
  }
  LogTakeDown();
  EXPECT_TRUE(classic_test::HasLineEnding(
      classic_test::ReadLines(LogFilePath()),
      "IoObject::ReadImage() detect error : Front EOP=1 RearEOP=0, not both page have EOP"));
}

// The front ends its page at 300 bytes while the rear reads all 1,000. The call returns false, but
// each side keeps its own size, and the rear reports its own success through rearResult.
TEST(ReadImageTest, ReadImageExKeepsEachSidesPageAndResult) {
  ScriptedIo io;
  io.script = {{false, HX_ERR_END_OF_PAGE, 300}, {}};
  std::vector<uint8_t> front(1000), rear(1000);
  uint32_t frontSize = 0, rearSize = 0;
  bool rearResult = false;
  EXPECT_FALSE(io.ReadImageEx(nullptr, front.data(), rear.data(), 1000, 0, &frontSize, &rearSize, &rearResult));
  EXPECT_TRUE(rearResult);
  EXPECT_EQ(io.m_lErrorCode, HX_ERR_END_OF_PAGE);
  EXPECT_EQ(frontSize, 300u);
  EXPECT_EQ(rearSize, 1000u);
  EXPECT_EQ(io.FrontPage().transferSize, 300u);
}

// A multiple feed on the window command is held: SetWindow succeeds, a multiple feed is pending
// and the code stays 0. A read with last argument 0x99 still succeeds. The first read with 0 fails
// with HX_ERR_MULTIFEED and clears the pending state, and the next one succeeds. The script is
// empty after SetWindow, so the reads themselves never fail.
TEST(MultifeedTest, AMultifeedOnTheWindowIsReportedByTheFirstGoodImageRead) {
  ScriptedIo io;
  std::vector<uint8_t> window(64, 0), image(100);
  io.script = {{false, HX_ERR_MULTIFEED, 0}};
  EXPECT_TRUE(io.SetWindow(window.data(), 64)) << "held, not reported";
  EXPECT_TRUE(io.MultifeedPending());
  EXPECT_EQ(io.m_lErrorCode, 0);
  EXPECT_TRUE(io.ReadData(image.data(), 100, 0x99)) << "not an image read";
  EXPECT_FALSE(io.ReadData(image.data(), 100, 0));
  EXPECT_EQ(io.m_lErrorCode, HX_ERR_MULTIFEED);
  EXPECT_FALSE(io.MultifeedPending());
  EXPECT_TRUE(io.ReadData(image.data(), 100, 0)) << "reported once";

  // With bit 3 of byte 62 set the window command reports it itself.
  window[62] = 0x08;
  io.script = {{false, HX_ERR_MULTIFEED, 0}};
  EXPECT_FALSE(io.SetWindow(window.data(), 64));
  EXPECT_EQ(io.m_lErrorCode, HX_ERR_MULTIFEED);
}

TEST(LockNameTest, TheClassicNameIsLldcoresInTheGlobalNamespace) {
  const char* paths[] = {
      "\\\\?\\usb#vid_2ca7&pid_480e#qp480n0000001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
      "\\\\.\\usbscan0",
      "a-b{c}d#e&f?g\\h",
      "",
  };
  // The classic name is always "Global\\" followed by DeviceLockName of the wide path. The cases
  // include an empty path and a path full of separator characters.
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::wstring wide = px::Utf8ToWide(path);
    EXPECT_EQ(px::Utf8ToWide(GetLockName(path)), L"Global\\" + DeviceLockName(kDeviceLockPrefix, wide));
  }
  // A fixed input is pinned to a fixed name, so any change to how the name is derived fails here.
  EXPECT_EQ(GetLockName("x-{1}#&?\\"), "Global\\YTHjl7940BDDBMZx1");
}

// ---- The lock across processes ----------------------------------------------

constexpr wchar_t kHeldEvent[] = L"Global\\classic_test_held";
constexpr wchar_t kLetGoEvent[] = L"Global\\classic_test_let_go";

// Holds the lock named args[0] until the parent lets go.
PX_TEST_CHILD(hold_lock) {
  // The lock is an auto-reset event created signalled. A zero-timeout wait that succeeds takes it,
  // and SetEvent gives it back. Return values 2, 3 and 4 identify where the child failed.
  HANDLE lock = CreateEventW(nullptr, FALSE, TRUE, px::Utf8ToWide(args.at(0)).c_str());
  if (!lock || WaitForSingleObject(lock, 0) != WAIT_OBJECT_0) return 2;
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kHeldEvent);
  HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, kLetGoEvent);
  if (!held || !letGo) return 3;
  SetEvent(held);
  if (WaitForSingleObject(letGo, INFINITE) != WAIT_OBJECT_0) return 4;
  SetEvent(lock);
  CloseHandle(lock);
  return 0;
}

// 0 when the lock named args[0] was free (and is given back), 1 when taken.
PX_TEST_CHILD(try_lock) {
  // Only succeeds in taking the lock when it is free, and then returns it at once, so probing
  // never changes who holds it.
  HANDLE lock = CreateEventW(nullptr, FALSE, TRUE, px::Utf8ToWide(args.at(0)).c_str());
  if (!lock) return 2;
  DWORD wait = WaitForSingleObject(lock, 0);
  if (wait == WAIT_OBJECT_0) SetEvent(lock);
  CloseHandle(lock);
  return wait == WAIT_OBJECT_0 ? 0 : 1;
}

class LockTest : public ::testing::Test {
 protected:
  // Both handshake events are manual-reset and start unsignalled. The device record's lock name
  // comes from GetLockName, which is the same name the child processes receive.
  void SetUp() override {
    m_held = CreateEventW(nullptr, TRUE, FALSE, kHeldEvent);
    m_letGo = CreateEventW(nullptr, TRUE, FALSE, kLetGoEvent);
    TargetRecord t{};
    CopyText(t.devicePath, kPath);
    CopyText(t.lockName, GetLockName(kPath).c_str());
    ASSERT_TRUE(io.InitializeDevice(t));
  }
  void TearDown() override {
    CloseHandle(m_held);
    CloseHandle(m_letGo);
    // Restores the time scale that one test raises, so that later tests are not affected.
    px::SetTimeScale(1);
  }
  int TryLock() { return px::test::WaitChild(px::test::StartChild("try_lock", {GetLockName(kPath)})); }

  static constexpr const char* kPath = "\\\\?\\usb#vid_2ca7&pid_480e#sn1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  ScriptedIo io;
  HANDLE m_held = nullptr;
  HANDLE m_letGo = nullptr;
};

TEST_F(LockTest, AnotherProcessHoldingTheLockGivesDriverBusyAfterTenSeconds) {
  px::SetTimeScale(50);
  pid_t child = px::test::StartChild("hold_lock", {GetLockName(kPath)});
  // Waits until the child really holds the lock. The 600,000 ms limit only bounds a hung child.
  ASSERT_EQ(WaitForSingleObject(m_held, 600000), WAIT_OBJECT_0);
  DWORD start = GetTickCount();
  // While another process holds the lock, IoLockStart gives up with HX_ERR_DRIVER_BUSY after at
  // least 10,000 ticks. It also sets the error code and leaves this object without the lock.
  EXPECT_EQ(io.IoLockStart(), HX_ERR_DRIVER_BUSY);
  EXPECT_GE(GetTickCount() - start, 10000u);
  EXPECT_EQ(io.m_lErrorCode, HX_ERR_DRIVER_BUSY);
  EXPECT_FALSE(io.LockHeld());
  EXPECT_EQ(TryLock(), 1) << "the holder's lock stays taken";
  SetEvent(m_letGo);
  EXPECT_EQ(px::test::WaitChild(child), 0);
  // After the child has let go and exited, the lock can be taken. TryLock returning 1 and then 0
  // shows that IoLockEnd is what releases it.
  EXPECT_EQ(io.IoLockStart(), 0);
  EXPECT_EQ(TryLock(), 1);
  io.IoLockEnd();
  EXPECT_EQ(TryLock(), 0);
}

// A second IoLockStart on a lock this object already holds answers busy in under 1,000 ticks. It
// does not overwrite the code already set, and the first hold stays in place.
TEST_F(LockTest, ALockThisObjectHoldsAnswersBusyAtOnceAndStaysHeld) {
  ASSERT_EQ(io.IoLockStart(), 0);
  io.m_lErrorCode = HX_ERR_END_OF_PAGE;  // the IO thread's error
  DWORD start = GetTickCount();
  EXPECT_EQ(io.IoLockStart(), HX_ERR_DRIVER_BUSY);
  EXPECT_LT(GetTickCount() - start, 1000u);
  EXPECT_EQ(io.m_lErrorCode, HX_ERR_END_OF_PAGE);
  EXPECT_TRUE(io.LockHeld());
  EXPECT_EQ(TryLock(), 1) << "still the job's";
  io.IoLockEnd();
  EXPECT_EQ(TryLock(), 0);
}

}  // namespace
