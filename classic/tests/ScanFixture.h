// The classic driver on an emulated scanner that scans with the emulator's
// scan engine: the driver initialised with control id 0x0102 and the
// scanner opened as its first device.  The job engine's tests (JobTest),
// the C API's scan tests (ReadTest) and the driver's re-initialisation
// under a scan (ReinitTest) stand on it, each adding its own way to run
// and end a job.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ClassicScanner.h"
#include "DeviceManager.h"
#include "PX480n.h"
#include "emulator/scan/Px480nScanEngine.h"

namespace classic_test {

class ScanFixture : public ::testing::Test {
 protected:
  explicit ScanFixture(px::emu::Px480nOptions options = {}) : scanner(WithScanEngine(std::move(options))) {}
  // A scanner whose scan engine times its reads on `clock`.
  explicit ScanFixture(px::emu::scan::ScanClock& clock)
      : scanner(px::emu::Px480nOptions{}, std::make_unique<px::emu::scan::Px480nScanEngine>(
                                              px::emu::scan::ScanEngineConfig{.clock = &clock})) {}
  void SetUp() override { Open(); }
  void TearDown() override { EXPECT_EQ(HXTerminateDriver(0), 0); }

  // The driver initialised and the scanner opened: its `handle` and its
  // `context`.
  void Open() {
    ASSERT_EQ(HXInitializeDriver(0x0102), 0);
    ASSERT_EQ(HXInitializeDevice(0, nullptr, &handle), 0);
    context = g_pDeviceManager->FindContext(handle);
    ASSERT_NE(context, nullptr);
  }
  // SetUp with a second scanner plugged in beside the first: the driver
  // lists both, and both are opened by their target ids (`scannerIds`,
  // `scannerHandles`; one of them is the first scanner's `handle` again).
  void SetUpWithTwoScanners();
  // One page of `p` in a job of its own through the C API: it comes whole
  // and ends with its HXStopScan.
  void ScanWholePage(const ScanParameter& p);
  px::emu::scan::ScanEngine& Engine() {
    return static_cast<px::emu::scan::Px480nScanEngine&>(scanner.device->Engine()).Engine();
  }
  // With two scanners: the scan engine of the scanner opened as
  // scannerHandles[i].
  px::emu::scan::ScanEngine& EngineOf(int i);

  ClassicScanner scanner;
  int32_t handle = 0;
  DeviceContext* context = nullptr;
  // With two scanners: the second, and both scanners' ids and handles.
  px::emu::testing::Scanner* secondScanner = nullptr;
  std::string scannerIds[2];
  int32_t scannerHandles[2] = {};

 private:
  // The scanner is made with the engine installed for the process.
  static px::emu::Px480nOptions WithScanEngine(px::emu::Px480nOptions options) {
    px::emu::scan::InstallScanEngine();
    return options;
  }
};

// Runs `call` on a thread of its own and answers its result.  A call that
// has not returned within a minute has deadlocked the driver: nothing after
// it can run, so the test program ends there, saying `what` hung.
int32_t ReturnsWithin(const char* what, const std::function<int32_t()>& call);

// A client's request for a window of 2.5 by 1.6 inch at `dpi`, one page,
// neutral contrast and brightness, a multi-feed an error.
ScanParameter Request(uint32_t mode, uint8_t bpp, uint16_t method, uint16_t dpi = 200);

// The sheet and side a page of the client's lines shows, read from the test
// sheet's mark; -1 when it shows none.
int MarkOf(const std::vector<uint8_t>& page, const ScanParameter& p);

}  // namespace classic_test
