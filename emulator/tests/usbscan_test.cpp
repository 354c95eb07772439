// The usbscan layer of the platform against the emulator's bus server, as a
// driver uses it: command blocks by control request, data and status on the
// bulk pipes, overlapped waits, cancel, time-outs and unplugging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "model/px480n.h"
#include "emulator/Px480nIdentity.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"
#include "platform/usbscan.h"
#include "CommandRequest.h"
#include "px_test.h"

namespace px::emu {
namespace {

std::vector<uint8_t> ReadBlock(uint16_t type, uint32_t length) {
  std::vector<uint8_t> b(12, 0);
  b[0] = 0xA8;
  b[3] = uint8_t(type >> 8);
  b[4] = uint8_t(type);
  for (int i = 0; i < 4; ++i) b[7 + i] = uint8_t(length >> (24 - 8 * i));
  return b;
}

// Bounds a wait for what a fault would make wait for ever.
constexpr DWORD kHangMs = 30000;

// Every case runs twice: with the handle reaching the bus in this process
// directly, and over the socket (with the shared bulk window) as another
// process's handle does.
class UsbScan : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_.SetDirectAccess(GetParam());
    ASSERT_TRUE(server_.Start());
    device_ = std::make_shared<Px480nDevice>(Px480nOptions{}, MakeEngine());
    path_ = Utf8ToWide(server_.Plug(device_));
  }
  void TearDown() override {
    usbbus::SetRequestHookForTests(nullptr);
    if (endHeld_) {
      SetEvent(endHeld_);
      server_.SetConnectionEndHookForTests(nullptr);
      CloseHandle(endHeld_);
    }
  }
  // Over the socket, the bus sees no connection end until the test ends
  // (TearDown lets them go): a handle's close must end its waiting requests
  // itself, as the system's clean-up of a handle does, before it returns.
  void HoldConnectionEnds() {
    endHeld_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE held = endHeld_;
    server_.SetConnectionEndHookForTests([held] { WaitForSingleObject(held, kHangMs); });
  }
  virtual std::unique_ptr<ScanEngine> MakeEngine() { return MakeWhitePageEngine(); }

  HANDLE Open(bool overlapped = true) {
    return CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, overlapped ? 0x40800004u : 0, nullptr);
  }

  static BOOL SendBlock(HANDLE h, std::vector<uint8_t> block) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = SendCommandBlock(h, block, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
  }

  // Sends the indicator page (Send 0xA4 of 12 bytes) with `bytes` of data;
  // answers the bytes the device took.
  static DWORD SendLed(HANDLE h, uint8_t number, size_t bytes = 12) {
    std::vector<uint8_t> send = ReadBlock(0xA4, 12);
    send[0] = 0xAA;
    if (!SendBlock(h, send)) return 0;
    std::vector<uint8_t> page(bytes, 0);
    page[4] = number;
    DWORD written = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!WriteFile(h, page.data(), DWORD(bytes), &written, &ov)) GetOverlappedResult(h, &ov, &written, TRUE);
    CloseHandle(ov.hEvent);
    return written;
  }

  // One overlapped read; answers the error (0 done) and the bytes.
  static DWORD ReadPipe(HANDLE h, std::vector<uint8_t>* data, DWORD max) {
    data->assign(max, 0);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    DWORD error = 0;
    if (!ReadFile(h, data->data(), max, &n, &ov)) {
      error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        // Data another request took never comes: the wait is bounded, and
        // the read is then cancelled and answers WAIT_TIMEOUT.
        if (WaitForSingleObject(ov.hEvent, kHangMs) != WAIT_OBJECT_0) {
          CancelIo(h);
          GetOverlappedResult(h, &ov, &n, TRUE);
          CloseHandle(ov.hEvent);
          data->clear();
          return WAIT_TIMEOUT;
        }
        error = GetOverlappedResult(h, &ov, &n, FALSE) ? 0 : GetLastError();
      }
    }
    CloseHandle(ov.hEvent);
    data->resize(n);
    return error;
  }

  BusServer server_;
  std::shared_ptr<Px480nDevice> device_;
  std::wstring path_;
  HANDLE endHeld_ = nullptr;
};

TEST_P(UsbScan, CommandDataAndStatusOverTheBus) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SendBlock(h, ReadBlock(0xA0, 5)));
  std::vector<uint8_t> data, status;
  EXPECT_EQ(ReadPipe(h, &data, 5), 0u);
  EXPECT_EQ(data.size(), 5u);
  EXPECT_EQ(data[4], 1);  // lamp ready
  EXPECT_EQ(ReadPipe(h, &status, 3), 0u);
  EXPECT_EQ(status, (std::vector<uint8_t>{0, 0, 0}));

  // A data phase out: the LED page.
  std::vector<uint8_t> send = ReadBlock(0xA4, 12);
  send[0] = 0xAA;
  ASSERT_TRUE(SendBlock(h, send));
  std::vector<uint8_t> page(12, 0);
  page[4] = 4;
  DWORD written = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!WriteFile(h, page.data(), 12, &written, &ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &written, TRUE));
  }
  EXPECT_EQ(written, 12u);
  EXPECT_EQ(ReadPipe(h, &status, 3), 0u);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(device_->LedNumber(), 4);

  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  ov.Internal = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.usVendorId, model::kVendorId);
  EXPECT_EQ(d.usProductId, model::kProductId);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

TEST_P(UsbScan, SynchronousHandleAndStringDescriptors) {
  HANDLE h = Open(false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  GET_USB_DESCRIPTOR_PARAMETERS p{USB_STRING_DESCRIPTOR_TYPE, 3, 0x0409};
  uint8_t buf[128] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_USB_DESCRIPTOR, &p, sizeof p, buf, sizeof buf, &n, nullptr));
  ASSERT_GE(n, 2u);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ(Utf16LeToWide(buf + 2, buf[0] - 2), Utf8ToWide(emu::kDefaultSerial));

  ASSERT_TRUE(SendBlock(h, ReadBlock(0xB2, 7)));
  uint8_t data[7];
  ASSERT_TRUE(ReadFile(h, data, 7, &n, nullptr));
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(data[4], 3);
  ASSERT_TRUE(ReadFile(h, data, 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  CloseHandle(h);
}

// A synchronous handle used by several threads at once: a read that waits
// does not hold up another thread's request on the same handle, and CancelIo
// from a third ends the read.
TEST_P(UsbScan, SynchronousHandleServesSeveralThreadsAtOnce) {
  HANDLE h = Open(false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE readTakenIn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  usbbus::SetRequestHookForTests([&](uint32_t op) {
    if (op == usbbus::kRead || op == usbbus::kReadWindow) SetEvent(readTakenIn);
  });
  std::atomic<bool> readEnded{false};
  DWORD readError = 0;
  std::thread reader([&] {
    uint8_t buf[64];
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) readError = GetLastError();
    readEnded = true;
  });
  for (int i = 0; i < 20; ++i) {
    DEVICE_DESCRIPTOR d{};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, nullptr)) << i;
    EXPECT_EQ(d.usVendorId, model::kVendorId);
  }
  EXPECT_FALSE(readEnded);
  // Once the handle has taken the read in, one cancel ends it, whether or
  // not the read has reached the bus yet.
  ASSERT_EQ(WaitForSingleObject(readTakenIn, kHangMs), WAIT_OBJECT_0);
  usbbus::SetRequestHookForTests(nullptr);
  ASSERT_TRUE(CancelIo(h));
  reader.join();
  EXPECT_EQ(readError, DWORD(ERROR_OPERATION_ABORTED));
  // The handle still works.
  ASSERT_TRUE(SendBlock(h, ReadBlock(0xA0, 5)));
  uint8_t data[5];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, data, 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  ASSERT_TRUE(ReadFile(h, data, 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  CloseHandle(readTakenIn);
  CloseHandle(h);
}

// A cancel that comes after the handle has taken a read in but before the
// read has gone to the bus ends the read: it never reaches the bus, where
// nothing would end it, and the cancel does not wait for it.
TEST_P(UsbScan, CancelEndsAReadNotYetOnTheBus) {
  for (const bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped ? "overlapped handle" : "synchronous handle");
    HANDLE h = Open(overlapped);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE takenIn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    usbbus::SetRequestHookForTests([&](uint32_t op) {
      if (op != usbbus::kRead && op != usbbus::kReadWindow) return;
      SetEvent(takenIn);
      WaitForSingleObject(go, INFINITE);
    });
    DWORD readError = 0;
    std::thread reader([&] {
      uint8_t buf[64];
      DWORD n = 0;
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!ReadFile(h, buf, sizeof buf, &n, overlapped ? &ov : nullptr)) {
        readError = GetLastError();
        if (readError == ERROR_IO_PENDING)
          readError = GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : GetLastError();
      }
      CloseHandle(ov.hEvent);
    });
    const bool held = WaitForSingleObject(takenIn, kHangMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(held);
    // The cancel runs on a thread of its own: one that waited for the held
    // read would hang the test.
    HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread canceller([&] {
      CancelIo(h);
      SetEvent(cancelled);
    });
    const bool returned = held && WaitForSingleObject(cancelled, kHangMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(returned) << "the cancel waits for a read it did not end";
    usbbus::SetRequestHookForTests(nullptr);
    SetEvent(go);
    // A read the cancel missed waits on the bus: stopping the bus ends it,
    // and with it the cancel.
    if (!returned) server_.Stop();
    reader.join();
    canceller.join();
    for (HANDLE e : {takenIn, go, cancelled}) CloseHandle(e);
    if (!returned) {
      CloseHandle(h);
      return;
    }
    EXPECT_EQ(readError, DWORD(ERROR_OPERATION_ABORTED));
    // The read never reached the device: the next command's data is the
    // first thing the handle reads.
    ASSERT_TRUE(SendBlock(h, ReadBlock(0xA0, 5)));
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadPipe(h, &data, 5), 0u);
    EXPECT_EQ(data.size(), 5u);
    EXPECT_EQ(ReadPipe(h, &data, 3), 0u);
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0}));
    CloseHandle(h);
  }
}

TEST_P(UsbScan, PendingReadEndsByCancelTimeOutUnplugOrStop) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buf(64);

  // Nothing queued: the read pends; GetOverlappedResult without wait says so;
  // CancelIo ends it with 995 before it returns.
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  ASSERT_FALSE(ReadFile(h, buf.data(), 64, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(CancelIo(h));
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  // usbscan's own time-out: 258 (on the scaled clock).
  SetTimeScale(1000);
  USBSCAN_TIMEOUT t{2, 2, 2};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr) ||
              GetOverlappedResult(h, &ov, &n, TRUE));
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadPipe(h, &data, 64), DWORD(ERROR_WAIT_TIMEOUT));
  t = {0, 0, 0};
  DeviceIoControl(h, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, &ov);
  GetOverlappedResult(h, &ov, &n, TRUE);
  SetTimeScale(1);

  // Unplug while a read waits: it fails with "device not connected", and so
  // does everything on the old handle after a re-plug; a new open works.
  ResetEvent(ov.hEvent);
  ASSERT_FALSE(ReadFile(h, buf.data(), 64, &n, &ov));
  std::string path = WideToUtf8(path_);
  std::thread unplug([&] { server_.Unplug(path); });
  unplug.join();
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(server_.Replug(path));
  EXPECT_FALSE(SendBlock(h, ReadBlock(0xA0, 5)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
  HANDLE again = Open();
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SendBlock(again, ReadBlock(0xA0, 5)));
  std::vector<uint8_t> data5, status;
  EXPECT_EQ(ReadPipe(again, &data5, 5), 0u);
  EXPECT_EQ(ReadPipe(again, &status, 3), 0u);

  // The bus stops under the handle: the waiting read and what comes later
  // fail as with a lost device, and the handle still closes.
  ResetEvent(ov.hEvent);
  ASSERT_FALSE(ReadFile(again, buf.data(), 64, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  server_.Stop();
  EXPECT_FALSE(GetOverlappedResult(again, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_FALSE(SendBlock(again, ReadBlock(0xA0, 5)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_TRUE(CloseHandle(again));
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

TEST_P(UsbScan, ButtonEventReachesTheWaitingRequest) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t rec[16] = {};
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, rec, 16, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
  device_->PressButton(3, true);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(rec[0], 0xC1);
  EXPECT_EQ(rec[1], 3);

  // A second wait, cancelled.
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, rec, 16, &n, &ov));
  ASSERT_TRUE(CancelIo(h));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  // Closing the handle ends a waiting request as cancelled, too.
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, rec, 16, &n, &ov));
  CloseHandle(h);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Internal, ULONG_PTR(0xC0000000u | ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
}

// A driver that opens the device for every command: each open starts
// afresh whether or not it rides on a connection an earlier handle left
// (its time-outs and its overlapped mode are its own), and a device
// unplugged between two commands fails the next open.
TEST_P(UsbScan, EveryOpenStartsAfreshOnAConnectionAClosedHandleLeft) {
  DWORD n = 0;
  {
    // A synchronous handle with a short read time-out.
    HANDLE h = Open(false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    USBSCAN_TIMEOUT t{1, 1, 1};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr));
    CloseHandle(h);
  }
  {
    // The next, overlapped, has the time-out of a new open (none): on the
    // scaled clock the earlier handle's second would be long gone.
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetTimeScale(1000);
    std::vector<uint8_t> buf(64);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(ReadFile(h, buf.data(), 64, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 100), WAIT_TIMEOUT);
    SetTimeScale(1);
    ASSERT_TRUE(CancelIo(h));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
  }
  // A command a handle, and meanwhile another thread opening and closing
  // handles of its own.
  auto commands = [&](int count, int* good) {
    for (int i = 0; i < count; ++i) {
      HANDLE h = Open(i % 2 == 0);
      if (h == INVALID_HANDLE_VALUE) continue;
      std::vector<uint8_t> data, status;
      if (SendBlock(h, ReadBlock(0xA0, 5)) && ReadPipe(h, &data, 5) == 0 && data.size() == 5 &&
          ReadPipe(h, &status, 3) == 0 && status == std::vector<uint8_t>{0, 0, 0})
        ++*good;
      CloseHandle(h);
    }
  };
  int good = 0, described = 0;
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) {
      HANDLE h = Open(i % 2 == 1);
      if (h == INVALID_HANDLE_VALUE) continue;
      DEVICE_DESCRIPTOR d{};
      DWORD got = 0;
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      BOOL ok = DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &got, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &got, TRUE);
      if (ok && d.usVendorId == model::kVendorId) ++described;
      CloseHandle(ov.hEvent);
      CloseHandle(h);
    }
  });
  commands(50, &good);
  other.join();
  EXPECT_EQ(good, 50);
  EXPECT_EQ(described, 50);

  const std::string path = WideToUtf8(path_);
  server_.Unplug(path);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(server_.Replug(path));
  good = 0;
  commands(3, &good);
  EXPECT_EQ(good, 3);
  EXPECT_EQ(device_->ProtocolViolations(), 0u);
}

TEST_P(UsbScan, NothingServesTheBus) {
  server_.Stop();
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

PX_TEST_CHILD(usbscan_lamp_reader) {
  std::wstring path = Utf8ToWide(args.at(0));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 10;
  std::vector<uint8_t> block = ReadBlock(0xA1, 21);
  if (!SendCommandBlock(h, block)) return 11;
  DWORD n = 0;
  uint8_t data[21];
  if (!ReadFile(h, data, 21, &n, nullptr) || n != 21) return 12;
  uint8_t status[3];
  if (!ReadFile(h, status, 3, &n, nullptr) || n != 3 || status[2] != 0) return 13;
  CloseHandle(h);
  return data[11];  // the function number on the indicator
}

TEST_P(UsbScan, TwoProcessesShareTheDevice) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SendLed(h, 6), 12u);
  std::vector<uint8_t> status;
  EXPECT_EQ(ReadPipe(h, &status, 3), 0u);
  pid_t child = test::StartChild("usbscan_lamp_reader", {WideToUtf8(path_)});
  EXPECT_EQ(test::WaitChild(child), 6);
  CloseHandle(h);
  EXPECT_EQ(device_->ProtocolViolations(), 0u);
}

// Zero-length phases, answers shorter than asked and data beyond the
// announced length: the device is strict, whichever way the handle goes.
TEST_P(UsbScan, PhaseLengthsAreStrict) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> data, status;
  // A read of no bytes has no data phase: the status comes first.
  ASSERT_TRUE(SendBlock(h, ReadBlock(0xA0, 0)));
  EXPECT_EQ(ReadPipe(h, &status, 64), 0u);
  EXPECT_EQ(status, (std::vector<uint8_t>{0, 0, 0}));
  // The lamp page is 5 bytes: asked for 64, it comes short and the status
  // is a check condition, never good.
  ASSERT_TRUE(SendBlock(h, ReadBlock(0xA0, 64)));
  EXPECT_EQ(ReadPipe(h, &data, 64), 0u);
  EXPECT_EQ(data.size(), 5u);
  EXPECT_EQ(ReadPipe(h, &status, 3), 0u);
  EXPECT_EQ(status[2], 2);
  // Data beyond the announced 12 bytes is not taken and is counted.
  EXPECT_EQ(SendLed(h, 5, 20), 12u);
  EXPECT_EQ(ReadPipe(h, &status, 3), 0u);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(device_->LedNumber(), 5);
  EXPECT_EQ(device_->ProtocolViolations(), 1u);
  CloseHandle(h);
}

// A scan side whose every byte tells where it lies in the page.
class PatternEngine final : public ScanEngine {
 public:
  static constexpr uint64_t kPageBytes = (9u << 20) + 4093;
  static uint8_t At(uint64_t pos) { return uint8_t((pos * 31) ^ (pos >> 11)); }

  void Attach(ScanHost*) override {}
  Outcome SetWindow(std::span<const uint8_t>, const CommandOrigin&) override { return std::nullopt; }
  Outcome Reserve(uint8_t, const CommandOrigin&) override {
    pos_ = 0;
    return std::nullopt;
  }
  Outcome Release(uint8_t, const CommandOrigin&) override { return std::nullopt; }
  Outcome StartScan(const CommandOrigin&) override { return std::nullopt; }
  MediaAnswer MediaCheck(const CommandOrigin&) override { return {0x21, std::nullopt}; }
  ReadAnswer Read(uint16_t, std::span<uint8_t> buffer, const CommandOrigin&) override {
    size_t n = size_t(std::min<uint64_t>(buffer.size(), kPageBytes - pos_));
    for (size_t i = 0; i < n; ++i) buffer[i] = At(pos_ + i);
    pos_ += n;
    if (n == buffer.size()) return {n, std::nullopt};
    Sense end;
    end.key = sense::kKeyMediumError | sense::kIncorrectLength;
    end.asc = sense::kAscVendor;
    end.ascq = sense::kAscqEndOfPage;
    end.information = uint32_t(buffer.size() - n);
    return {n, end};
  }
  bool ServesRead(uint16_t type) const override { return type == 0; }
  Outcome SendTable(uint16_t, uint16_t, std::span<const uint8_t>, const CommandOrigin&) override {
    return std::nullopt;
  }
  DuplexTransferMode GetDuplexTransferMode() const override { return {}; }
  void SetDuplexTransferMode(const DuplexTransferMode&) override {}
  void Cancel() override {}
  void Reset() override {}
  bool Control(const std::string&, const std::vector<std::string>&, std::string*) override { return false; }

 private:
  uint64_t pos_ = 0;
};

class UsbScanImage : public UsbScan {
 protected:
  std::unique_ptr<ScanEngine> MakeEngine() override { return std::make_unique<PatternEngine>(); }
};

// Image data comes whole and in order whatever the transfer and read sizes:
// read whole into the caller's buffer, taken in pieces, and larger than the
// shared window.  Only the last command ends in check condition.
TEST_P(UsbScanImage, ImageDataArrivesWholeWhateverTheReadSize) {
  struct Row {
    uint32_t transfer;  // the command's transfer length
    uint32_t read;      // bytes asked of each ReadFile
  };
  const Row rows[] = {{512 << 10, 512 << 10}, {64 << 10, 20000}, {9 << 20, 9 << 20}};
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Over the socket the handle has its window (mapped by the handle and by
  // the server, both in this process); directly it needs none.
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  size_t first = text.find("px480n-bulk");
  size_t mappings = first == std::string::npos ? 0 : 1 + (text.find("px480n-bulk", first + 1) != std::string::npos);
  EXPECT_EQ(mappings, GetParam() ? 0u : 2u);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "transfer " << row.transfer << " read " << row.read);
    std::vector<uint8_t> reserve(12, 0);
    reserve[0] = 0xE6;
    ASSERT_TRUE(SendBlock(h, reserve));
    std::vector<uint8_t> status;
    ASSERT_EQ(ReadPipe(h, &status, 3), 0u);
    uint64_t pos = 0, checks = 0;
    bool ended = false;
    while (!ended) {
      ASSERT_TRUE(SendBlock(h, ReadBlock(0, row.transfer)));
      uint64_t got = 0;
      bool wrong = false;
      while (got < row.transfer) {
        std::vector<uint8_t> data;
        ASSERT_EQ(ReadPipe(h, &data, row.read), 0u);
        ASSERT_FALSE(data.empty());
        for (size_t i = 0; i < data.size() && !wrong; ++i) wrong = data[i] != PatternEngine::At(pos + i);
        ASSERT_FALSE(wrong) << "at " << pos;
        pos += data.size();
        got += data.size();
        if (data.size() < row.read) break;  // a short packet ends the transfer
      }
      ASSERT_EQ(ReadPipe(h, &status, 3), 0u);
      ASSERT_EQ(status.size(), 3u);
      ended = status[2] == 2;
      checks += ended;
    }
    EXPECT_EQ(pos, PatternEngine::kPageBytes);
    EXPECT_EQ(checks, 1u);
    // The check condition is the end of the page, as the log has it too.
    EXPECT_EQ(device_->CommandLog().back().status, 2);
  }
  EXPECT_EQ(device_->ProtocolViolations(), 0u);
  CloseHandle(h);
}

// A driver that opens the device for every command, as the classic driver
// does: each handle's read arrives whole and in order through the window a
// closed handle left (and the server's mapping of it), also after a handle
// that was closed while its read still waited, and while a second handle
// holds a window of its own.  The bus hears of no closed connection before
// the end: a read left waiting on a closed handle would take the next
// handle's data whenever the next command outran the bus's view of the
// close.
TEST_P(UsbScanImage, AHandleACommandReadsThroughTheWindowsOfClosedHandles) {
  constexpr uint32_t kTransfer = 476160;
  HoldConnectionEnds();
  HANDLE other = Open();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  {
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> reserve(12, 0), status;
    reserve[0] = 0xE6;
    ASSERT_TRUE(SendBlock(h, reserve));
    ASSERT_EQ(ReadPipe(h, &status, 3), 0u);
    CloseHandle(h);
  }
  uint64_t pos = 0;
  for (int command = 0; command < 6; ++command) {
    SCOPED_TRACE(testing::Message() << "command " << command);
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (command == 3) {
      // A read with nothing to take waits; the handle closes under it.
      std::vector<uint8_t> buf(kTransfer);
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      ASSERT_FALSE(ReadFile(h, buf.data(), kTransfer, &n, &ov));
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      CloseHandle(h);
      CloseHandle(ov.hEvent);
      continue;
    }
    ASSERT_TRUE(SendBlock(h, ReadBlock(0, kTransfer)));
    std::vector<uint8_t> data, status;
    ASSERT_EQ(ReadPipe(h, &data, kTransfer), 0u);
    ASSERT_EQ(data.size(), kTransfer);
    size_t wrong = 0;
    while (wrong < data.size() && data[wrong] == PatternEngine::At(pos + wrong)) ++wrong;
    EXPECT_EQ(wrong, data.size()) << "first wrong byte";
    pos += data.size();
    ASSERT_EQ(ReadPipe(h, &status, 3), 0u);
    EXPECT_EQ(status, (std::vector<uint8_t>{0, 0, 0}));
    CloseHandle(h);
  }
  EXPECT_EQ(device_->ProtocolViolations(), 0u);
  CloseHandle(other);
}

// Starts an overlapped wait for a button event into `rec`: false when the
// request could not be made.
bool StartEventWait(HANDLE h, uint8_t (&rec)[16], OVERLAPPED* ov) {
  *ov = OVERLAPPED{};
  ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  return DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, rec, sizeof rec, &n, ov) ||
         GetLastError() == ERROR_IO_PENDING;
}

// Waits for a button event on the device at args[0] and ends with the wait
// in flight, as a host does that is killed: no close, no cancel.
PX_TEST_CHILD(wait_for_event_and_end) {
  HANDLE h = CreateFileW(Utf8ToWide(args.at(0)).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0x40800004u, nullptr);
  static uint8_t rec[16];
  static OVERLAPPED ov;
  _exit(h != INVALID_HANDLE_VALUE && StartEventWait(h, rec, &ov) ? 0 : 3);
}

// Another process's handles, over the socket.
class UsbScanOfAnotherProcess : public UsbScan {};

// A button event made once the process whose request waited for it has
// ended goes to the next request, whether or not the bus has dropped that
// process's requests yet (here it drops none until the test ends, as a
// loaded machine's bus may not for a while): a press just after a host
// died was lost to the host that started next.
TEST_P(UsbScanOfAnotherProcess, AnEventOutlivesTheWaitOfAProcessThatEnded) {
  HoldConnectionEnds();
  // The bus has read the child's request, and its hang-up after it.
  HANDLE met = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE held = endHeld_;
  server_.SetConnectionEndHookForTests([met, held] {
    SetEvent(met);
    WaitForSingleObject(held, kHangMs);
  });
  ASSERT_EQ(px::test::WaitChild(px::test::StartChild("wait_for_event_and_end", {WideToUtf8(path_)})), 0);
  ASSERT_EQ(WaitForSingleObject(met, kHangMs), WAIT_OBJECT_0);
  device_->PressButton(2, false);
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t rec[16] = {};
  OVERLAPPED ov;
  ASSERT_TRUE(StartEventWait(h, rec, &ov));
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, kHangMs), WAIT_OBJECT_0) << "the press was lost";
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(rec[0], 0x81);
  EXPECT_EQ(rec[1], 2);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  SetEvent(held);
  server_.SetConnectionEndHookForTests(nullptr);
  CloseHandle(met);
}

INSTANTIATE_TEST_SUITE_P(Paths, UsbScanOfAnotherProcess, ::testing::Values(false),
                         [](const auto&) { return "Socket"; });
INSTANTIATE_TEST_SUITE_P(Paths, UsbScan, ::testing::Values(true, false),
                         [](const auto& path) { return path.param ? "Direct" : "Socket"; });
INSTANTIATE_TEST_SUITE_P(Paths, UsbScanImage, ::testing::Values(true, false),
                         [](const auto& path) { return path.param ? "Direct" : "Socket"; });

// Offers a memfd as the bulk window of a raw bus connection; answers the
// server's reply code.
uint32_t OfferWindow(bool sealed) {
  int fd = usbbus::ConnectSocket(usbbus::SocketPath());
  EXPECT_GE(fd, 0);
  int mem = ::memfd_create("window", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::ftruncate(mem, 1 << 20), 0);
  if (sealed) {
    EXPECT_EQ(::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  }
  usbbus::FrameHeader h{0, usbbus::kWindow, 1, 1 << 20, 0}, reply{};
  EXPECT_TRUE(usbbus::SendFrameWithDescriptor(fd, h, mem));
  EXPECT_EQ(::recv(fd, &reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
  ::close(mem);
  ::close(fd);
  return reply.a;
}

// The server writes into a client's window only when the client cannot
// shrink it under the mapping.
TEST(UsbBus, BulkWindowMustBeSealedAgainstShrinking) {
  BusServer server;
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(OfferWindow(true), 0u);
  EXPECT_EQ(OfferWindow(false), DWORD(ERROR_INVALID_PARAMETER));
}

// Spinning for a frame only looks: what waits stays for the receive, and a
// peer that hung up ends the spin as the receive then sees.
TEST(UsbBus, SpinningForAFrameTakesNothingAndSeesThePeerGo) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  usbbus::SpinUntilReadable(pair[0], std::chrono::microseconds(50));  // nothing yet
  const char sent[] = "frame";
  ASSERT_TRUE(usbbus::SendAll(pair[1], sent, sizeof sent));
  usbbus::SpinUntilReadable(pair[0], std::chrono::microseconds(50));
  char got[sizeof sent] = {};
  ASSERT_TRUE(usbbus::RecvAll(pair[0], got, sizeof got));
  EXPECT_STREQ(got, sent);
  ::close(pair[1]);
  usbbus::SpinUntilReadable(pair[0], std::chrono::hours(1));
  EXPECT_FALSE(usbbus::RecvAll(pair[0], got, 1));
  ::close(pair[0]);
}

TEST(FileIo, PlainFilesReadWriteSeekAndSize) {
  std::string path = (test::Root() / "plain.bin").string();
  std::wstring name = Utf8ToWide(path);
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);  // end of file
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);

  EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  std::wstring missing = Utf8ToWide((test::Root() / "none" / "x").string());
  EXPECT_EQ(CreateFileW(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
}  // namespace px::emu
