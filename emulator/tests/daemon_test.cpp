// The emulator as its own process: px480n-emulator serves the bus, the
// control command drives it, and two processes use its one scanner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "emulator/DaemonProcess.h"
#include "platform/fileio.h"
#include "platform/px480n_model.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"
#include "platform/usbscan.h"
#include "CommandRequest.h"
#include "px_test.h"

namespace px::emu {
namespace {

TEST(Daemon, ServesEveryProcessAndObeysTheControlCommand) {
  DaemonProcess daemon({"--serial", "DAEMON-1"});
  ASSERT_FALSE(daemon.WaitForScanner().empty());
  std::wstring path = model::DevicePath(L"DAEMON-1");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  // The LED set here is what a second process reads.
  std::vector<uint8_t> send(12, 0);
  send[0] = 0xAA;
  send[4] = 0xA4;
  send[10] = 12;
  ASSERT_TRUE(SendCommandBlock(h, send) || GetLastError() == ERROR_IO_PENDING);
  std::vector<uint8_t> page(12, 0);
  page[4] = 8;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  if (!WriteFile(h, page.data(), 12, &n, &ov)) {
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  }
  uint8_t status[3];
  if (!ReadFile(h, status, 3, &n, &ov)) {
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  }
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(test::WaitChild(test::StartChild("usbscan_lamp_reader", {WideToUtf8(path)})), 8);

  // A button pressed through the control command reaches a waiting request.
  uint8_t rec[16] = {};
  ResetEvent(ov.hEvent);
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, rec, 16, &n, &ov));
  std::string reply;
  ASSERT_TRUE(usbbus::SendControl("press simplex long", &reply)) << reply;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(rec[0], 0xC1);
  EXPECT_EQ(rec[1], 2);
  EXPECT_EQ(rec[6], 8);

  // Unplugged by command: the handle is dead; plugged again: a new one works.
  ASSERT_TRUE(usbbus::SendControl("unplug", &reply)) << reply;
  EXPECT_FALSE(SendCommandBlock(h, send));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
  ASSERT_TRUE(usbbus::SendControl("plug", &reply)) << reply;
  HANDLE again = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  EXPECT_FALSE(usbbus::SendControl("no-such-verb", &reply));
  ASSERT_TRUE(usbbus::SendControl("log", &reply));
  EXPECT_NE(reply.find("AA 00 00 00 A4"), std::string::npos);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

}  // namespace
}  // namespace px::emu
