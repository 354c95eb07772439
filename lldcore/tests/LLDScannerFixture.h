// A test with one emulated PX480n plugged in, present for the host, and
// handles opened and locked through Control.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lldcore/LLDControlCodes.h"
#include "EmulatedBus.h"
#include "LLDTestSupport.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace lldtest {

class ScannerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_harness.Started());
    const px::emu::testing::Scanner& scanner = m_harness.Plug(MakeDevice());
    m_device = scanner.device;
    m_path = scanner.widePath;
  }
  void TearDown() override { m_harness.Stop(); }
  // The scanner plugged in by SetUp; a test that needs other options or
  // another scan engine gives its own.
  virtual std::shared_ptr<px::emu::Px480nDevice> MakeDevice() {
    return std::make_shared<px::emu::Px480nDevice>();
  }

  uint64_t Open() {
    const uint64_t handle = OpenHandle(m_path);
    EXPECT_NE(handle, 0u);
    return handle;
  }
  static ControlCall Lock(uint64_t handle, DWORD timeout = 1000) {
    return CallControl(handle, LLD_CC_LOCK, nullptr, false, &timeout, sizeof(timeout));
  }
  uint64_t OpenLocked() {
    const uint64_t handle = Open();
    EXPECT_TRUE(Lock(handle).ok);
    return handle;
  }

  px::emu::testing::EmulatedBus m_harness;
  px::emu::BusServer& m_bus = m_harness.Bus();
  std::shared_ptr<px::emu::Px480nDevice> m_device;
  std::wstring m_path;
};

// What the scanner sends arrives on another thread: a test asks until the
// answer is there.
using px::test::WaitUntil;

}  // namespace lldtest
