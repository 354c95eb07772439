// A PX480n on an emulated USB bus served in this test process, with the
// driver's device file and command interface bound to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CHexlorInterface.h"
#include "CUSBDevice.h"
#include "EmulatedBus.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "model/px480n.h"
#include "platform/clock.h"

namespace transport_test {

struct EmulatedScanner {
  // `direct`: the driver's handles reach the bus in this process directly;
  // otherwise over its socket, as a driver in another process does.
  explicit EmulatedScanner(px::emu::Px480nOptions options = {}, bool direct = true)
      : harness(direct),
        bus(harness.Bus()),
        device(harness.Plug(std::move(options), nullptr, /*announce=*/false).device),
        path(harness.At().widePath) {
    EXPECT_TRUE(harness.Started());
  }

  size_t CommandCount() const { return device->CommandLog().size(); }
  // Opcodes of the commands logged since `from`.
  std::vector<uint8_t> OpcodesSince(size_t from) const {
    std::vector<uint8_t> ops;
    auto log = device->CommandLog();
    for (size_t i = from; i < log.size(); ++i) ops.push_back(log[i].block.empty() ? 0 : log[i].block[0]);
    return ops;
  }

  px::emu::testing::EmulatedBus harness;
  px::emu::BusServer& bus;
  std::shared_ptr<px::emu::Px480nDevice> device;
  std::wstring path;
};

// The driver's side, opened and proved as the driver object does it.
class TransportTest : public ::testing::Test {
 protected:
  explicit TransportTest(bool direct = true) : scanner({}, direct) {}

  void SetUp() override {
    // Command time-outs of seconds pass in a fifth of the time; tests that
    // wait for a time-out set short ones of their own.
    px::SetTimeScale(5);
    usb.SetUniqueName(scanner.path);
    ASSERT_TRUE(usb.OpenAndFlush(true));
    ASSERT_TRUE(hx.SetDevice(&usb, nullptr, 0));
  }
  void TearDown() override {
    usb.Close();
    px::SetTimeScale(1);
  }

  EmulatedScanner scanner;
  CUSBDevice usb;
  CHexlorInterface hx;
};

// The same, once with the bus reached directly and once over its socket:
// the device file behaves the same both ways.
class TransportPathTest : public TransportTest, public ::testing::WithParamInterface<bool> {
 protected:
  TransportPathTest() : TransportTest(GetParam()) {}
};

inline std::string PathName(const ::testing::TestParamInfo<bool>& info) {
  return px::emu::testing::ReachName(info.param);
}

}  // namespace transport_test
