// The device file over usbscan: time-outs, pending completion, reconnection
// after the scanner was unplugged, pipe reset on a stall and the flush on
// open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "EmulatedScanner.h"

namespace transport_test {
namespace {

using px::emu::Fault;

// Sends a New RequestSense block by hand, leaving its answer on bulk in.
bool SendRequestSenseBlock(CUSBDevice& usb) {
  BYTE block[12] = {0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44, 0};
  IO_BLOCK_EX request{};
  request.uLength = sizeof block;
  request.pbyData = block;
  request.bRequest = 0x04;
  request.bmRequestType = 0x40;
  DWORD returned = 0;
  return usb.DeviceIoControl(IOCTL_SEND_USB_REQUEST, &request, sizeof request, block, sizeof block, &returned,
                             false) != FALSE;
}

TEST_P(TransportPathTest, OpenOfAnOpenDeviceKeepsItsHandle) {
  HANDLE h = usb.GetHandle();
  EXPECT_TRUE(usb.Open());
  EXPECT_EQ(usb.GetHandle(), h);
  usb.SetUniqueName(scanner.path);  // the same path: nothing happens
  EXPECT_EQ(usb.GetHandle(), h);
  EXPECT_EQ(usb.GetVendorId(), px::model::kVendorId);
  EXPECT_EQ(usb.GetProductId(), px::model::kProductId);
}

TEST_P(TransportPathTest, OpenOfAnAbsentScannerFailsWithFileNotFound) {
  CUSBDevice other;
  other.SetUniqueName(px::model::DevicePath(L"NOSUCHSERIAL"));
  EXPECT_FALSE(other.Open());
  EXPECT_EQ(other.GetLastSystemError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CHexlorInterface h;
  ASSERT_TRUE(h.SetDevice(&other, &hx.m_Inquiry, 0));
  EXPECT_EQ(h.GetIoErrorCode(), kHexlorCannotConnect);
}

TEST_P(TransportPathTest, ReadWithNothingQueuedTimesOutAndLeavesTheBufferAlone) {
  usb.SetTimeout(1000);
  BYTE buffer[64];
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(usb.Read(buffer, sizeof buffer, false), 0u);
  EXPECT_EQ(usb.GetLastSystemError(), static_cast<DWORD>(ERROR_WAIT_TIMEOUT));
  EXPECT_EQ(hx.GetIoErrorCode(), kHexlorTimeoutExpired);
  // The cancelled read has completed: the answer to the next command is not
  // swallowed by it, and the old buffer stays untouched.
  EXPECT_TRUE(hx.ReserveUnitNew(0));
  for (BYTE b : buffer) ASSERT_EQ(b, 0xAA);
}

TEST_P(TransportPathTest, AnAnswerThatComesLaterThanTheCallCompletesThePendingRead) {
  Fault slow;
  slow.kind = Fault::Kind::kSlow;
  slow.opcode = 0xE6;
  slow.delayMs = 2000;  // well inside the command time-out
  scanner.device->ArmFault(slow);
  EXPECT_TRUE(hx.ReserveUnitNew(0));
}

TEST_P(TransportPathTest, WaitOnDeviceEventCompletesWhenAButtonIsPressed) {
  std::thread press([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scanner.device->PressButton(2, false, 5);
  });
  BYTE record[16] = {};
  DWORD returned = 0;
  EXPECT_TRUE(usb.DeviceIoControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, record, sizeof record, &returned, false));
  press.join();
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(record[0] & 0x80, 0x80);
  EXPECT_EQ(record[1], 2);
}

TEST_P(TransportPathTest, AReplugIsRecoveredOnceByReopening) {
  // The first generation sends its command block with the retry flag.
  hx.m_bNewCommands = false;
  const std::string path(scanner.path.begin(), scanner.path.end());
  scanner.bus.Unplug(path);
  ASSERT_TRUE(scanner.bus.Replug(path));
  EXPECT_TRUE(hx.TestUnitReady()) << "error " << hx.m_ulLastError;
  EXPECT_TRUE(usb.IsOpen());
}

TEST_P(TransportPathTest, AScannerThatStaysAwayClosesTheDevice) {
  hx.m_bNewCommands = false;
  scanner.bus.Unplug(std::string(scanner.path.begin(), scanner.path.end()));
  EXPECT_FALSE(hx.TestUnitReady());
  EXPECT_EQ(hx.m_ulLastError, kHexlorCannotConnect);
  EXPECT_FALSE(usb.IsOpen()) << "the failed recovery leaves the device closed";
}

TEST_P(TransportPathTest, AStalledPipeIsResetBeforeTheReadIsTriedAgain) {
  usb.SetTimeout(1000);
  Fault stall;
  stall.kind = Fault::Kind::kStall;
  stall.opcode = 0xE3;
  stall.times = 2;
  scanner.device->ArmFault(stall);

  BYTE sense[44];
  ASSERT_TRUE(SendRequestSenseBlock(usb));
  EXPECT_EQ(usb.Read(sense, sizeof sense, false), 0u);
  EXPECT_EQ(usb.GetLastSystemError(), static_cast<DWORD>(ERROR_GEN_FAILURE)) << "without retry the stall stands";
  EXPECT_EQ(usb.Read(sense, sizeof sense, false), 0u);
  EXPECT_EQ(usb.GetLastSystemError(), static_cast<DWORD>(ERROR_GEN_FAILURE));

  ASSERT_TRUE(usb.ResetPipe(CUSBDevice::kPipeRead));
  ASSERT_TRUE(SendRequestSenseBlock(usb));
  usb.Read(sense, sizeof sense, true);
  EXPECT_NE(usb.GetLastSystemError(), static_cast<DWORD>(ERROR_GEN_FAILURE))
      << "with retry the pipe was reset and the read tried once more";
  EXPECT_TRUE(hx.ReserveUnitNew(0)) << "the pipe works again";
}

TEST_P(TransportPathTest, OpenAndFlushDropsWhatAnEarlierUserLeftBehind) {
  // A command whose answer nobody read.
  ASSERT_TRUE(SendRequestSenseBlock(usb));
  CUSBDevice fresh;
  fresh.SetUniqueName(scanner.path);
  ASSERT_TRUE(fresh.OpenAndFlush(true));
  EXPECT_EQ(fresh.GetTimeout(), CDevice::kDefaultTimeout);
  CHexlorInterface h;
  ASSERT_TRUE(h.SetDevice(&fresh, nullptr, 0)) << "the first answer read is the inquiry's own";
  EXPECT_EQ(h.m_Inquiry.ProductQualifier, kHexlorDeviceTypeScanner);
  fresh.Close();
}

// One instantiation for the cases of every file of the suite.
INSTANTIATE_TEST_SUITE_P(Paths, TransportPathTest, ::testing::Values(true, false), PathName);

}  // namespace

}  // namespace transport_test
