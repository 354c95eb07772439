// The per-device semaphore and the old-driver lock held by another process:
// a second host process for the semaphore, the classic driver for the lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CZYNBaseLLD.h"
#include "EmulatedBus.h"
#include "lldcore/LLDControlCodes.h"
#include "LLDNames.h"
#include "LLDTestSupport.h"
#include "SettingsTestSupport.h"
#include "emulator/Px480nIdentity.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;
using settings_test::TextAt;

constexpr wchar_t kHeldEvent[] = L"Global\\lldcore_test_held";
constexpr wchar_t kLetGoEvent[] = L"Global\\lldcore_test_let_go";

// Holds one named object of the scanner until the parent lets go:
// args[0] "semaphore" or "lock", args[1] the object's name.
PX_TEST_CHILD(hold_named_object) {
  const std::wstring name = px::Utf8ToWide(args.at(1));
  HANDLE object = args.at(0) == "semaphore" ? CreateSemaphoreW(nullptr, 1, 1, name.c_str())
                                            : CreateEventW(nullptr, FALSE, TRUE, name.c_str());
  if (object == nullptr || WaitForSingleObject(object, 0) != WAIT_OBJECT_0) return 2;
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kHeldEvent);
  HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, kLetGoEvent);
  if (held == nullptr || letGo == nullptr) return 3;
  SetEvent(held);
  if (WaitForSingleObject(letGo, INFINITE) != WAIT_OBJECT_0) return 4;
  if (args.at(0) == "semaphore") {
    ReleaseSemaphore(object, 1, nullptr);
  } else {
    SetEvent(object);
  }
  CloseHandle(object);
  return 0;
}

// The classic driver's attempt to take the lock at once: 0 when it got it
// (and gave it back), 1 when the lock was taken.
PX_TEST_CHILD(try_old_driver_lock) {
  HANDLE lock = CreateEventW(nullptr, FALSE, TRUE, px::Utf8ToWide(args.at(0)).c_str());
  if (lock == nullptr) return 2;
  DWORD wait = WaitForSingleObject(lock, 0);
  if (wait == WAIT_OBJECT_0) SetEvent(lock);
  CloseHandle(lock);
  return wait == WAIT_OBJECT_0 ? 0 : 1;
}

class ContentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_harness.Started());
    m_path = m_harness.Plug().widePath;
    m_held = CreateEventW(nullptr, TRUE, FALSE, kHeldEvent);
    m_letGo = CreateEventW(nullptr, TRUE, FALSE, kLetGoEvent);
  }
  void TearDown() override {
    CloseHandle(m_held);
    CloseHandle(m_letGo);
    m_harness.Stop();
  }

  uint64_t Open() {
    uint64_t handle = 0;
    SIZE_T size = sizeof(handle);
    ControlCall call =
        CallControl(0, LLD_CC_OPEN, m_path.c_str(), false, nullptr, 0, &handle, &size);
    EXPECT_TRUE(call.ok) << call.error;
    return handle;
  }
  static LLDError Lock(uint64_t handle, DWORD timeout) {
    return CallControl(handle, LLD_CC_LOCK, nullptr, false, &timeout, sizeof(timeout)).error;
  }
  // Lock waits that must run out pass in a twentieth of their time.
  pid_t Hold(const char* kind, const std::wstring& name) {
    px::SetTimeScale(20);
    pid_t child = px::test::StartChild("hold_named_object", {kind, px::WideToUtf8(name)});
    EXPECT_EQ(WaitForSingleObject(m_held, 600000), WAIT_OBJECT_0);
    return child;
  }
  void LetGo(pid_t child) {
    SetEvent(m_letGo);
    EXPECT_EQ(px::test::WaitChild(child), 0);
  }

  px::emu::testing::EmulatedBus m_harness;
  std::wstring m_path;
  HANDLE m_held = nullptr;
  HANDLE m_letGo = nullptr;
};

// The busy wait closes the semaphore and the next lock opens it again; the
// scanner's information still carries its own serial number, not the
// instance part of the device path.
TEST_F(ContentionTest, SemaphoreHeldByAnotherProcess) {
  const uint64_t handle = Open();
  pid_t child =
      Hold("semaphore", std::wstring(kSemaphorePrefix) + CZYNBaseLLD::InstanceIdFromPath(m_path));
  EXPECT_EQ(Lock(handle, 1000), 0x8008u);
  LetGo(child);
  EXPECT_EQ(Lock(handle, 1000), 0u);
  const ControlCall info = CallControl(handle, LLD_CC_INFO);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(TextAt(info.out, L"/ZYNScanner/SerialNumber"), px::Utf8ToWide(px::emu::kDefaultSerial));
  EXPECT_TRUE(CallControl(handle, LLD_CC_UNLOCK).ok);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

// The classic driver names the lock in the global namespace; lldcore, inside
// the host service (session 0), meets it without the prefix.  A lock it
// cannot take gives the semaphore back, so the device is free again as soon
// as the classic driver lets go.
TEST_F(ContentionTest, OldDriverLockHeldByTheClassicDriver) {
  px::SetCurrentSessionId(0);
  const uint64_t handle = Open();
  pid_t child = Hold("lock", L"Global\\" + DeviceLockName(kDeviceLockPrefix, m_path));
  EXPECT_EQ(Lock(handle, 1000), 0x8008u);
  LetGo(child);
  EXPECT_EQ(Lock(handle, 1000), 0u);
  EXPECT_TRUE(CallControl(handle, LLD_CC_UNLOCK).ok);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

// A process that ends while it holds the semaphore or the classic driver's
// lock - killed, as a crashing client is - keeps neither: the next lock
// gets the device within its normal wait, and after it the device is a
// plain device again.
TEST_F(ContentionTest, AHolderThatIsKilledGivesTheDeviceBack) {
  px::SetCurrentSessionId(0);
  const uint64_t handle = Open();
  struct Row {
    const char* kind;
    std::wstring name;
  };
  const Row rows[] = {
      {"semaphore", std::wstring(kSemaphorePrefix) + CZYNBaseLLD::InstanceIdFromPath(m_path)},
      {"lock", L"Global\\" + DeviceLockName(kDeviceLockPrefix, m_path)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    ResetEvent(m_held);
    pid_t child = Hold(row.kind, row.name);
    // Kept open meanwhile, as the host keeps them: a busy lock closes the
    // driver's own handle of the semaphore.
    HANDLE keep = row.kind == std::string("semaphore") ? OpenSemaphoreW(SYNCHRONIZE, FALSE, row.name.c_str())
                                                       : OpenEventW(SYNCHRONIZE, FALSE, row.name.c_str());
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(Lock(handle, 1000), 0x8008u) << "a live holder keeps it";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    px::test::WaitChild(child);
    EXPECT_EQ(Lock(handle, 10000), 0u);
    EXPECT_TRUE(CallControl(handle, LLD_CC_UNLOCK).ok);
    EXPECT_EQ(Lock(handle, 0), 0u);
    EXPECT_TRUE(CallControl(handle, LLD_CC_UNLOCK).ok);
    CloseHandle(keep);
  }
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

// Another program made the device's semaphore by its name first, as a
// plain CreateSemaphoreW makes it (not marked a lock), and a member of the
// scanner group wrote 0 into its word while nobody holds it: the driver's
// open and lock take the scanner at once, as from a holder that ended.
// Before, the driver marked only a semaphore it made itself: the 0 was a
// count nobody gave back, and every open said "in use" while the file
// lived.
TEST_F(ContentionTest, AZeroWrittenIntoASemaphoreAnotherProgramMadeIsGivenBack) {
  px::SetCurrentSessionId(0);
  px::SetTimeScale(20);
  const std::wstring name = std::wstring(kSemaphorePrefix) + CZYNBaseLLD::InstanceIdFromPath(m_path);
  HANDLE made = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  ASSERT_NE(made, nullptr);
  const std::string file =
      (px::RootFolder() / "kernel" / "global" / px::WideToUtf8(name.substr(name.find(L'\\') + 1))).string();
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  const int32_t taken = 0;
  EXPECT_EQ(pwrite(fd, &taken, sizeof taken, 12), static_cast<ssize_t>(sizeof taken));  // the word
  close(fd);
  const uint64_t handle = Open();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Lock(handle, 0), 0u);
  EXPECT_TRUE(CallControl(handle, LLD_CC_UNLOCK).ok);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
  CloseHandle(made);
}

// One handle holds the device mid-job; another handle of the same process
// opens meanwhile.  The lock the first one took stays taken: the classic
// driver must not get in.
TEST_F(ContentionTest, AnotherHandlesOpenLeavesTheOldDriverLockTaken) {
  px::SetCurrentSessionId(0);
  const uint64_t holder = Open();
  ASSERT_EQ(Lock(holder, 1000), 0u);
  px::SetTimeScale(20);
  const uint64_t second = Open();  // from cached records: the device is held

  const std::string lockName =
      px::WideToUtf8(L"Global\\" + DeviceLockName(kDeviceLockPrefix, m_path));
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("try_old_driver_lock", {lockName})), 1);
  EXPECT_TRUE(CallControl(second, LLD_CC_CLOSE).ok);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("try_old_driver_lock", {lockName})), 1);

  EXPECT_TRUE(CallControl(holder, LLD_CC_UNLOCK).ok);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("try_old_driver_lock", {lockName})), 0);
  EXPECT_TRUE(CallControl(holder, LLD_CC_CLOSE).ok);
}

// Waiters behind a holder each give up within their own time-out, counted
// from their own call.  One handle takes the semaphore and waits for the
// classic driver's lock; a second handle, asking later with a longer
// time-out, gets the semaphore only when the first gives up, and may not
// start a full wait for the classic driver's lock from there.
TEST_F(ContentionTest, EachWaiterBehindAHolderGivesUpWithinItsOwnTimeOut) {
  px::SetCurrentSessionId(0);
  const uint64_t first = Open();
  const uint64_t second = Open();
  const std::wstring lockName = L"Global\\" + DeviceLockName(kDeviceLockPrefix, m_path);
  pid_t child = Hold("lock", lockName);
  px::SetTimeScale(10);
  HANDLE lock = OpenEventW(SYNCHRONIZE, FALSE, lockName.c_str());
  ASSERT_NE(lock, nullptr);

  constexpr DWORD kFirstWait = 10000, kSecondWait = 20000;
  LLDError firstAnswer = 0;
  std::thread firstWaiter([&] { firstAnswer = Lock(first, kFirstWait); });
  // The first waiter holds the semaphore and sleeps on the classic driver's
  // lock before the second asks.
  EXPECT_TRUE(px::test::SleeperWithin(lock)) << "the first waiter never went to sleep on the classic driver's lock";
  const ULONGLONG asked = GetTickCount64();
  const LLDError secondAnswer = Lock(second, kSecondWait);
  const ULONGLONG waited = GetTickCount64() - asked;
  firstWaiter.join();

  EXPECT_EQ(firstAnswer, 0x8008u);
  EXPECT_EQ(secondAnswer, 0x8008u);
  EXPECT_GE(waited, kSecondWait - 100);
  // Started afresh behind the first waiter, the second would wait both
  // time-outs: 30 s.
  EXPECT_LT(waited, kSecondWait + 5000);
  px::SetTimeScale(20);
  CloseHandle(lock);
  LetGo(child);
  EXPECT_TRUE(CallControl(first, LLD_CC_CLOSE).ok);
  EXPECT_TRUE(CallControl(second, LLD_CC_CLOSE).ok);
}

// How long an open waits for a scanner another process holds.  A process
// that has read the scanner once opens it at once from what it read (its
// caller waits at the lock, for the time the caller names); one that has
// not waits for the time it names, or the command time-out.
TEST_F(ContentionTest, AnOpenWaitsForAHeldScannerOnlyWhenItMustReadIt) {
  px::SetCurrentSessionId(0);
  CallControl(Open(), LLD_CC_CLOSE);  // this scanner's records are read
  struct Row {
    const char* name;
    const char* kind;     // the named object another process holds
    bool read;            // this process has read the scanner
    const DWORD* wait;    // the open's time-out, or none
    LLDError answer;
    DWORD atLeast, below;  // ms of the clock the open took
  };
  const DWORD twoSeconds = 2000, short3 = 3;
  const std::wstring semaphore = std::wstring(kSemaphorePrefix);
  const Row rows[] = {
      {"read, semaphore held", "semaphore", true, nullptr, 0, 0, 5000},
      {"read, classic driver's lock held", "lock", true, &twoSeconds, 0, 0, 5000},
      {"not read, semaphore held, 2 s", "semaphore", false, &twoSeconds, 0x8008, 2000 - 100, 2000 + 5000},
      {"not read, classic driver's lock held, 2 s", "lock", false, &twoSeconds, 0x8008, 2000 - 100, 2000 + 5000},
      {"not read, semaphore held, the command time-out", "semaphore", false, nullptr, 0x8008, 10000 - 100,
       10000 + 5000},
      {"a time-out shorter than 4 bytes", "semaphore", true, &short3, 0x8005, 0, 5000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetEvent(m_held);
    ResetEvent(m_letGo);
    // The emulated scanner with records in this process, or one without: a
    // scanner plugged in for this row and never opened.
    std::wstring path = m_path;
    if (!row.read) {
      static int plugged = 0;
      px::emu::Px480nOptions options;
      options.serial = "HELDNEW" + std::to_string(++plugged);
      path = m_harness.Plug(options).widePath;
    }
    const std::wstring name = row.kind == std::string("semaphore")
                                  ? semaphore + CZYNBaseLLD::InstanceIdFromPath(path)
                                  : L"Global\\" + DeviceLockName(kDeviceLockPrefix, path);
    pid_t child = Hold(row.kind, name);
    px::SetTimeScale(5);
    uint64_t handle = 0;
    SIZE_T size = sizeof(handle);
    const ULONGLONG asked = GetTickCount64();
    const ControlCall call = CallControl(0, LLD_CC_OPEN, path.c_str(), false, row.wait,
                                         row.wait == &short3 ? 3 : (row.wait ? sizeof(DWORD) : 0), &handle, &size);
    const ULONGLONG took = GetTickCount64() - asked;
    EXPECT_EQ(call.error, row.answer);
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.below);
    if (call.ok) {
      EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
    }
    LetGo(child);
  }
}

// Another process keeps the file of one of the scanner's locks locked (as a
// member of the scanner group may, where nobody holds the lock): an open
// that must read the scanner and a lock that opens the semaphore again
// each answer within the caller's time-out (and the 100 ms of real time a
// wait for such a file gets at least), with the answer they give today,
// however many creates and opens of the lock they make.
TEST_F(ContentionTest, ALockedFileOfTheScannersLocksCostsACallNoMoreThanItsTimeOut) {
  px::SetCurrentSessionId(0);
  const uint64_t opened = Open();
  // The semaphore closed by a busy wait: the next lock opens it again.
  const std::wstring semaphore = std::wstring(kSemaphorePrefix) + CZYNBaseLLD::InstanceIdFromPath(m_path);
  const pid_t child = Hold("semaphore", semaphore);
  EXPECT_EQ(Lock(opened, 100), 0x8008u);
  LetGo(child);
  px::SetTimeScale(10);
  const auto holdFile = [](const std::wstring& name) {
    const std::string file = px::test::ObjectFile(name).string();
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << file;
    return fd;
  };
  static int plugged = 0;
  px::emu::Px480nOptions options;
  options.serial = "FILEHELD" + std::to_string(++plugged);
  const std::wstring unread = m_harness.Plug(options).widePath;
  const DWORD timeout = 2000;
  struct Row {
    const char* name;
    std::function<LLDError()> call;
    std::wstring held;  // the lock whose file is kept locked
  };
  const Row rows[] = {
      {"an open that must read the scanner",
       [&] {
         uint64_t handle = 0;
         SIZE_T size = sizeof(handle);
         const ControlCall call =
             CallControl(0, LLD_CC_OPEN, unread.c_str(), false, &timeout, sizeof timeout, &handle, &size);
         if (call.ok) CallControl(handle, LLD_CC_CLOSE);
         return call.error;
       },
       std::wstring(kSemaphorePrefix) + CZYNBaseLLD::InstanceIdFromPath(unread)},
      {"a lock that opens the semaphore again", [&] { return Lock(opened, timeout); }, semaphore},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = holdFile(row.held);
    const ULONGLONG asked = GetTickCount64();
    const LLDError answer = row.call();
    const ULONGLONG took = GetTickCount64() - asked;
    close(fd);
    std::printf("%s, its file held: answer 0x%X after %llu ms of the clock (%u asked)\n", row.name,
                static_cast<unsigned>(answer), static_cast<unsigned long long>(took), static_cast<unsigned>(timeout));
    EXPECT_NE(answer, 0u);
    // Two more waits past the time-out at most, 1000 ms of this clock each.
    EXPECT_LT(took, timeout + 2 * 1000 + 1000);
  }
  EXPECT_EQ(Lock(opened, timeout), 0u) << "the files let go of, the scanner is the caller's";
  EXPECT_TRUE(CallControl(opened, LLD_CC_UNLOCK).ok);
  EXPECT_TRUE(CallControl(opened, LLD_CC_CLOSE).ok);
}

}  // namespace
