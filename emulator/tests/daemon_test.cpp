// The emulator as its own process: px480n-emulator serves the bus, the
// control command drives it, and two processes use its one scanner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/DeviceEventNames.h"
#include "emulator/BusServer.h"
#include "emulator/ControlChannel.h"
#include "emulator/DaemonProcess.h"
#include "platform/fileio.h"
#include "model/px480n.h"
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
  ASSERT_TRUE(emu::SendControl("press simplex long", &reply)) << reply;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(rec[0], 0xC1);
  EXPECT_EQ(rec[1], 2);
  EXPECT_EQ(rec[6], 8);

  // Unplugged by command: the handle is dead; plugged again: a new one works.
  ASSERT_TRUE(emu::SendControl("unplug", &reply)) << reply;
  EXPECT_FALSE(SendCommandBlock(h, send));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
  ASSERT_TRUE(emu::SendControl("plug", &reply)) << reply;
  HANDLE again = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  EXPECT_FALSE(emu::SendControl("no-such-verb", &reply));
  ASSERT_TRUE(emu::SendControl("log", &reply));
  EXPECT_NE(reply.find("AA 00 00 00 A4"), std::string::npos);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}


// Every control command and every driver open is a connection of its own: a
// daemon that runs for months must not keep a thread for each one it served.
TEST(Daemon, ConnectionsThatEndedLeaveNoThreadBehind) {
  BusServer bus;
  ASSERT_TRUE(bus.Start());
  auto processThreads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  std::string reply;
  ASSERT_TRUE(emu::SendControl("list", &reply)) << reply;
  const size_t before = processThreads();
  // Without reaping, each connection would leave its thread: 2,000 here.
  // A loaded machine may still be finishing the last few.
  constexpr size_t kFinishing = 16;
  for (int i = 1; i <= 2000; ++i) {
    ASSERT_TRUE(emu::SendControl("list", &reply)) << i << ": " << reply;
    if (i % 500 == 0) {
      SCOPED_TRACE(i);
      EXPECT_LE(bus.ServingThreads(), kFinishing);
      EXPECT_LE(processThreads(), before + kFinishing);
    }
  }
  bus.Stop();
  EXPECT_EQ(bus.ServingThreads(), 0u);
}

// Control lines go over the emulator's own socket; the bus socket carries
// only what a USB bus carries, and neither takes the other's requests.
TEST(Daemon, ControlLinesHaveASocketOfTheirOwn) {
  BusServer bus;
  ASSERT_TRUE(bus.Start());
  EXPECT_EQ(bus.ControlPath(), ControlSocketPath());
  struct stat st {};
  ASSERT_EQ(::stat(bus.ControlPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  usbbus::FrameHeader reply{};
  std::vector<uint8_t> data;
  ASSERT_TRUE(usbbus::Roundtrip(bus.SocketPath(), kControl, "list", &reply, &data));
  EXPECT_EQ(reply.a, uint32_t(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(data.empty());
  ASSERT_TRUE(usbbus::Roundtrip(bus.ControlPath(), usbbus::kList, {}, &reply, &data));
  EXPECT_EQ(reply.a, uint32_t(ERROR_INVALID_FUNCTION));

  std::string text;
  EXPECT_TRUE(SendControl("list", &text)) << text;
  bus.Stop();
  EXPECT_FALSE(std::filesystem::exists(ControlSocketPath()));
  EXPECT_FALSE(SendControl("list", &text));
  EXPECT_TRUE(text.empty());
}

// A second server on a root that one already serves refuses to start and
// leaves the first one's socket alone; a socket nobody answers on, left by
// a server that died, is replaced.  The socket has its mode from the start.
TEST(Daemon, SecondServerOfOneRootRefusesToStart) {
  BusServer first;
  ASSERT_TRUE(first.Start());
  struct stat st {};
  ASSERT_EQ(::stat(first.SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  {
    BusServer second;
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(second.AlreadyServed());
  }
  std::string reply;
  EXPECT_TRUE(emu::SendControl("list", &reply)) << reply;
  first.Stop();

  // What a server killed with SIGKILL leaves: a socket file nobody listens on.
  sockaddr_un addr;
  ASSERT_TRUE(usbbus::SocketAddress(first.SocketPath(), &addr));
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(dead);
  BusServer after;
  EXPECT_TRUE(after.Start());
  EXPECT_FALSE(after.AlreadyServed());
  EXPECT_TRUE(emu::SendControl("list", &reply)) << reply;
}

// wait-present: a set-up waits for the host to take the scanner's arrival,
// which the host shows by setting the scanner's device-present event.
TEST(Daemon, WaitPresentWaitsForTheHostsDevicePresentEvent) {
  DaemonProcess daemon({"--serial", "DAEMON-4"});
  ASSERT_FALSE(daemon.WaitForScanner().empty());
  const std::string ctl =
      "'" + (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "px480n-emulatorctl").string() +
      "' wait-present ";
  const auto run = [&](const std::string& seconds) {
    const int status = std::system((ctl + seconds + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // No host yet, then a host whose scanner has not arrived.
  EXPECT_EQ(run("0"), 1);
  HANDLE present = CreateEventW(nullptr, TRUE, FALSE, DevicePresentEventName(model::DevicePath(L"DAEMON-4")).c_str());
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(run("0"), 1);
  // The arrival taken, as the waiter waits or before it looks.
  std::thread host([&] { SetEvent(present); });
  EXPECT_EQ(run("60"), 0);
  host.join();
  EXPECT_EQ(run("--serial DAEMON-4 0"), 0);
  EXPECT_EQ(run("--serial NOT-HERE 0"), 1);
  CloseHandle(present);
}

// The daemon says why it does not start beside another.
TEST(Daemon, SecondDaemonSaysAnotherServes) {
  DaemonProcess daemon({"--serial", "DAEMON-2"});
  ASSERT_FALSE(daemon.WaitForScanner().empty());
  const std::filesystem::path err = test::Root() / "second.err";
  const std::string exe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "px480n-emulator").string();
  const std::string command = "'" + exe + "' --serial DAEMON-3 2>'" + err.string() + "' >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("an emulator already serves on " + usbbus::SocketPath().string()), std::string::npos) << text;
  std::vector<usbbus::DeviceEntry> devices;
  ASSERT_TRUE(usbbus::ListPresentDevices(&devices));
  ASSERT_EQ(devices.size(), 1u);
}

}  // namespace
}  // namespace px::emu
