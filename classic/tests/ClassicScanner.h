// A PX480n on the emulated USB bus of this test process (the one harness,
// EmulatedBus.h), and the classic driver's USB object opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CUsbIO.h"
#include "DeviceManager.h"
#include "EmulatedBus.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"

namespace classic_test {

// The scanner plugged in, not announced: the classic driver finds scanners
// on the bus and looks for no device-present event.
struct ClassicScanner {
  // `engine`: the scan engine of this scanner (null: the process's).
  explicit ClassicScanner(px::emu::Px480nOptions options = {}, std::unique_ptr<px::emu::ScanEngine> engine = nullptr)
      : scanner(harness.Plug(std::move(options), std::move(engine), /*announce=*/false)),
        device(scanner.device),
        path(scanner.path) {
    EXPECT_TRUE(harness.Started());
  }

  // The scanner's target record, as the driver lists it.
  TargetRecord Target() const {
    for (const TargetRecord& t : CUsbIO::GetDeviceList())
      if (path == t.devicePath) return t;
    ADD_FAILURE() << "scanner not listed";
    return {};
  }
  // Blocks of the commands logged since `from`.
  std::vector<std::vector<uint8_t>> BlocksSince(size_t from) const {
    std::vector<std::vector<uint8_t>> blocks;
    auto log = device->CommandLog();
    for (size_t i = from; i < log.size(); ++i) blocks.push_back(log[i].block);
    return blocks;
  }
  size_t CommandCount() const { return device->CommandLog().size(); }

  // The scanner pulled out, and put back on its path (its power cycled).
  void Unplug() { harness.Unplug(scanner); }
  bool Replug() { return harness.Replug(scanner, /*announce=*/false); }

  px::emu::testing::EmulatedBus harness;
  px::emu::testing::Scanner& scanner;
  std::shared_ptr<px::emu::Px480nDevice> device;
  std::string path;
};

// A USB object opened on the scanner with control id 0x0102.
class UsbIoTest : public ::testing::Test {
 protected:
  explicit UsbIoTest(px::emu::Px480nOptions options = {}) : scanner(std::move(options)) {}
  void SetUp() override {
    SetDriverCtrlID(0x0102);
    io = std::make_unique<CUsbIO>();
    ASSERT_TRUE(io->InitializeDevice(scanner.Target()));
  }
  void TearDown() override {
    io.reset();
    px::SetTimeScale(1);
  }

  ClassicScanner scanner;
  std::unique_ptr<CUsbIO> io;
};

}  // namespace classic_test
