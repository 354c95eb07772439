// The lock the classic driver shares with lldcore, with lldcore in a process
// of its own that runs as the host service would (session 0).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>
#include <utility>

#include "CUsbIO.h"
#include "ClassicScanner.h"
#include "DeviceManager.h"
#include "LldcoreLockChild.h"
#include "PX480n.h"
#include "platform/windows.h"
#include "px_test.h"

namespace {

using classic_test::kHeldEvent;
using classic_test::kLetGoEvent;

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
  // With the lock free lldcore talks to the scanner, on the real clock: a
  // faster one would shorten its command time-outs (500 ms to 25 ms), which
  // a loaded machine runs out.
  unsetenv("PX_TIME_SCALE");
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("lldcore_lock", {scanner.path, "try"})), 0);
}

// The driver's USB object with a hook that runs once, right after the
// object let the lock go: the moment another holder may take it.
class HandingOnUsbIo : public CUsbIO {
 public:
  static inline std::function<void()> afterRelease;
  bool IoLockEnd() override {
    const bool held = LockHeld();
    const bool r = CUsbIO::IoLockEnd();
    if (held) {
      if (auto hook = std::exchange(afterRelease, nullptr)) hook();
    }
    return r;
  }
};

IoObject* CreateHandingOnUsbIo(const TargetRecord& target) {
  auto io = std::make_unique<HandingOnUsbIo>();
  return io->InitializeDevice(target) ? io.release() : nullptr;
}

const IoClassEntry kHandingOnClasses[] = {{CUsbIO::GetDeviceList, CreateHandingOnUsbIo}, {nullptr, nullptr}};

// The driver itself on the scanner, its device opened through that object.
class DriverLockTest : public LldcoreLockTest {
 protected:
  void SetUp() override {
    LldcoreLockTest::SetUp();
    SetIoClassTable(kHandingOnClasses);
    ASSERT_EQ(HXInitializeDriver(0x0102), 0);
    ASSERT_EQ(HXInitializeDevice(0, nullptr, &handle), 0);
  }
  void TearDown() override {
    HandingOnUsbIo::afterRelease = nullptr;
    EXPECT_EQ(HXTerminateDriver(0), 0);
    SetIoClassTable(nullptr);
    LldcoreLockTest::TearDown();
  }
  size_t ResetsSince(size_t from) const {
    size_t n = 0;
    for (const auto& block : scanner.BlocksSince(from)) n += !block.empty() && block[0] == 0xFF;
    return n;
  }
  int32_t handle = 0;
};

// HXResetDevice asks the scanner again (under the lock), then resets it.
// lldcore takes the lock in between: the reset waits for it as every
// command does, and is refused when lldcore keeps it past the lock's wait,
// instead of resetting the scanner under lldcore's scan.
TEST_F(DriverLockTest, AResetWaitsForTheLockLldcoreHolds) {
  pid_t child = -1;
  HandingOnUsbIo::afterRelease = [&] {
    child = px::test::StartChild("lldcore_lock", {scanner.path, "hold"});
    ASSERT_EQ(WaitForSingleObject(m_held, 60000), WAIT_OBJECT_0);
    px::SetTimeScale(50);  // the lock's 10 s wait runs out in 200 ms
  };
  const size_t from = scanner.CommandCount();
  EXPECT_EQ(HXResetDevice(0, &handle, 0), HX_ERR_DRIVER_BUSY);
  px::SetTimeScale(1);
  ASSERT_GT(child, 0);
  EXPECT_EQ(ResetsSince(from), 0u);
  SetEvent(m_letGo);
  EXPECT_EQ(px::test::WaitChild(child), 0);
  // With the lock free again the reset goes.
  EXPECT_EQ(HXResetDevice(0, &handle, 0), 0);
  EXPECT_EQ(ResetsSince(from), 1u);
}

// Four threads of the client call at once while lldcore, in its process,
// holds the scanner: whether a call waits for the device's turn behind the
// others' calls or at the lock itself, each answers -2000 when its own 10 s
// are over, counted from its own call - never 10 s after the call ahead of
// it let the turn go.
TEST_F(DriverLockTest, ThreadsQueuedBehindAnotherProcessEachWaitTenSecondsFromTheirCall) {
  const pid_t child = px::test::StartChild("lldcore_lock", {scanner.path, "hold"});
  ASSERT_EQ(WaitForSingleObject(m_held, 60000), WAIT_OBJECT_0);
  ScanParameter p{};
  p.Version = 200;
  p.Size = sizeof p;
  const std::function<int32_t(int32_t*)> calls[] = {
      [&](int32_t* h) { return HXSetParameter(0, h, &p); },
      [](int32_t* h) { return HXResetDevice(0, h, 0); },
      [](int32_t* h) { return HXStartScan(0, h, nullptr, 0x1000); },
      [&](int32_t* h) { return HXSetParameter(0, h, &p); },
  };
  constexpr size_t kThreads = std::size(calls);
  int32_t answers[kThreads] = {};
  ULONGLONG waited[kThreads] = {};
  px::SetTimeScale(10);  // the lock's 10 s run out in 1 s
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        int32_t h = handle;
        const ULONGLONG start = GetTickCount64();
        answers[i] = calls[i](&h);
        waited[i] = GetTickCount64() - start;
      });
    }
    for (std::thread& t : threads) t.join();
  }
  px::SetTimeScale(1);
  for (size_t i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i);
    EXPECT_EQ(answers[i], HX_ERR_DRIVER_BUSY);
    EXPECT_GE(waited[i], 9000u);
    EXPECT_LT(waited[i], 19000u);  // not behind another call's 10 s
  }
  SetEvent(m_letGo);
  EXPECT_EQ(px::test::WaitChild(child), 0);
  // The scanner free again, a call goes.
  EXPECT_EQ(HXResetDevice(0, &handle, 0), 0);
}

}  // namespace
