// The lock the classic driver shares with lldcore, with lldcore in a process
// of its own that runs as the host service would (session 0).
#include <gtest/gtest.h>

#include <cstdlib>

#include "ClassicScanner.h"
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

}  // namespace
