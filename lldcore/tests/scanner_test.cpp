// Driver objects against the emulated scanner: open, status, lock, close,
// the checks of the dispatcher on an open handle, the busy mark, opens from
// cached records while another handle drives the device, and the reconnect
// after the scanner was unplugged and plugged in again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "lldcore/LLDControlCodes.h"
#include "LLDScannerFixture.h"
#include "LLDTestSupport.h"
#include "emulator/BusServer.h"
#include "emulator/DeviceDatabase.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/textconv.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;

class ScannerTest : public lldtest::ScannerFixture {
 protected:
  uint64_t Open() {
    uint64_t handle = 0;
    SIZE_T size = sizeof(handle);
    ControlCall call =
        CallControl(0, LLD_CC_OPEN, m_path.c_str(), false, nullptr, 0, &handle, &size);
    EXPECT_TRUE(call.ok) << call.error;
    EXPECT_EQ(call.description, L"OK");
    EXPECT_EQ(size, sizeof(handle));
    return handle;
  }
  static DWORD Status(uint64_t handle) {
    DWORD status = 0xFFFFFFFF;
    SIZE_T size = sizeof(status);
    ControlCall call = CallControl(handle, LLD_CC_STATUS, nullptr, false, nullptr, 0, &status, &size);
    EXPECT_TRUE(call.ok) << call.error;
    EXPECT_EQ(size, sizeof(status));
    return status;
  }
};

TEST_F(ScannerTest, DeviceListNamesThePluggedScanner) {
  ControlCall list = CallControl(0, LLD_CC_GET_DEVICE_LIST);
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.out, L"<DeviceList ScannerModel=\"PX480n\">\r\n\t<DeviceID ID=\"0\"><![CDATA[" +
                          m_path + L"]]></DeviceID>\r\n</DeviceList>");
}

TEST_F(ScannerTest, OpenStatusLockUnlockClose) {
  const uint64_t handle = Open();
  EXPECT_EQ(Status(handle), 1u);
  EXPECT_TRUE(Lock(handle, 1000).ok);
  EXPECT_EQ(Status(handle), 2u);
  EXPECT_TRUE(CallControl(handle, LLD_CC_UNLOCK).ok);
  EXPECT_EQ(Status(handle), 1u);

  ControlCall close = CallControl(handle, LLD_CC_CLOSE);
  EXPECT_TRUE(close.ok);
  EXPECT_EQ(close.description, L"Unknown Error Code");
  DWORD status = 0;
  SIZE_T size = sizeof(status);
  EXPECT_EQ(CallControl(handle, LLD_CC_STATUS, nullptr, false, nullptr, 0, &status, &size).error,
            0x8003u);
}

// Per-device codes on an open, unlocked handle: what the dispatcher and the
// driver object answer.
TEST_F(ScannerTest, CodesOnAnOpenHandle) {
  const uint64_t handle = Open();
  struct Row {
    const char* what;
    DWORD code;
    SIZE_T inSize;
    SIZE_T outCapacity;
    BOOL ok;
    LLDError error;
    SIZE_T outSize;  // *pstActualSizeOut afterwards
  };
  const Row rows[] = {
      {"status with room for 2 bytes", LLD_CC_STATUS, 0, 2, FALSE, 0x8005, 2},
      {"session code with an extra bit is unknown", 0x94000018u, 4, 8, FALSE, 0x800A, 8},
      {"unknown running number", 0x80000019u, 0, 8, FALSE, 0x800A, 8},
      {"lock with a 3-byte time-out", LLD_CC_LOCK, 3, 8, FALSE, 0x8005, 8},
      {"unlock when not locked", LLD_CC_UNLOCK, 0, 8, FALSE, 0x8007, 8},
      {"reset hardware when not locked", LLD_CC_RESET_HARDWARE, 0, 8, FALSE, 0x800A, 8},
      {"cancel with nothing to cancel", LLD_CC_CANCEL_OPERATION, 0, 8, TRUE, 0, 8},
      {"session change with one byte", LLD_CC_SESSION_STATE_CHANGED, 1, 8, FALSE, 0x8005, 8},
      {"session change other than removal", LLD_CC_SESSION_STATE_CHANGED, 4, 8, TRUE, 0, 8},
      {"background data before any scan", LLD_CC_GET_BACKGROUND_DATA, 0, 8, FALSE, 0x8007, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DWORD in = 0x8000;  // a device event other than removal
    BYTE out[8];
    std::memset(out, 0xAA, sizeof(out));
    SIZE_T size = row.outCapacity;
    ControlCall call =
        CallControl(handle, row.code, nullptr, true, &in, row.inSize, out, &size);
    EXPECT_EQ(call.ok, row.ok);
    EXPECT_EQ(call.error, row.error);
    EXPECT_EQ(size, row.outSize);
    if (!row.ok) {
      EXPECT_EQ(out[0], 0xAA);
    }
  }
  // Locked: a second lock is out of sequence.
  ASSERT_TRUE(Lock(handle, 1000).ok);
  EXPECT_EQ(Lock(handle, 1000).error, 0x8007u);
  EXPECT_EQ(CallControl(handle, LLD_CC_CLOSE).error, 0u);
}

TEST_F(ScannerTest, SettingsDocumentsOfAnOpenHandle) {
  const uint64_t handle = Open();
  ControlCall supported = CallControl(handle, LLD_CC_GET_SUPPORTED);
  ASSERT_TRUE(supported.ok) << supported.error;
  EXPECT_EQ(supported.description, L"OK");
  EXPECT_NE(supported.out.find(L"<Scanner"), std::wstring::npos);

  ControlCall current = CallControl(handle, LLD_CC_GET_CURRENT);
  ASSERT_TRUE(current.ok) << current.error;
  ControlCall reset = CallControl(handle, LLD_CC_RESET_SETTINGS);
  ASSERT_TRUE(reset.ok) << reset.error;
  EXPECT_EQ(reset.out, current.out);

  ControlCall firmware = CallControl(handle, LLD_CC_GET_FIRMWARE_VERSION);
  ASSERT_TRUE(firmware.ok);
  EXPECT_EQ(firmware.out, L"1.00");
}

// A call on a handle whose earlier call has not returned fails at once; the
// earlier call is not disturbed, and supported settings still come from the
// compiled-in document.
TEST_F(ScannerTest, BusyMarkFromASecondThread) {
  const uint64_t waiting = Open();
  const uint64_t holder = Open();
  ASSERT_TRUE(Lock(holder, 1000).ok);

  std::atomic<bool> done{false};
  ControlCall first;
  std::thread t([&] {
    // Until the holder lets go; a refusal while the main thread's own call
    // marks the handle is retried.
    do {
      first = Lock(waiting, 600000);
    } while (first.error == 0x8008u);
    done = true;
  });
  bool sawBusy = false;
  ControlCall supported;
  while (!done && !sawBusy) {
    DWORD status = 0;
    SIZE_T size = sizeof(status);
    ControlCall call = CallControl(waiting, LLD_CC_STATUS, nullptr, false, nullptr, 0, &status, &size);
    if (call.error == 0x8008u) {
      sawBusy = true;
      EXPECT_EQ(call.description, L"The scanner is in use by another application.");
      supported = CallControl(waiting, LLD_CC_GET_SUPPORTED);
    }
  }
  ASSERT_TRUE(sawBusy);
  EXPECT_TRUE(supported.ok);
  EXPECT_EQ(supported.description, L"Unknown Error Code");
  EXPECT_NE(supported.out.find(L"<Scanner"), std::wstring::npos);

  EXPECT_TRUE(CallControl(holder, LLD_CC_UNLOCK).ok);
  t.join();
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_EQ(Status(waiting), 2u);
}

// While another handle drives the scanner, an open in a process that knows
// the device's records proceeds from them, sends nothing, and leaves the
// device to its holder until it can lock.
TEST_F(ScannerTest, OpenFromCachedRecordsWhileTheDeviceIsHeld) {
  const uint64_t holder = Open();
  ASSERT_TRUE(Lock(holder, 1000).ok);
  const size_t commandsBefore = m_device->CommandLog().size();
  // The open waits its ten seconds for the device in half a second.
  px::SetTimeScale(20);

  const uint64_t second = Open();
  EXPECT_EQ(m_device->CommandLog().size(), commandsBefore);
  EXPECT_EQ(Lock(second, 100).error, 0x8008u);
  ControlCall firmware = CallControl(second, LLD_CC_GET_FIRMWARE_VERSION);
  EXPECT_EQ(firmware.out, L"1.00");

  EXPECT_TRUE(CallControl(holder, LLD_CC_UNLOCK).ok);
  EXPECT_TRUE(Lock(second, 100).ok);
}

// The host forwards the removal; the next request on the handle reopens the
// device file on the scanner plugged in again.
TEST_F(ScannerTest, ReconnectAfterUnplugAndReplug) {
  const uint64_t handle = Open();
  ASSERT_TRUE(Lock(handle, 1000).ok);
  ASSERT_EQ(Status(handle), 2u);

  const std::string path = px::WideToUtf8(m_path);
  m_bus.Unplug(path);
  DWORD removal = 0x8004;
  EXPECT_TRUE(CallControl(handle, LLD_CC_SESSION_STATE_CHANGED, nullptr, false, &removal,
                          sizeof(removal))
                  .ok);
  EXPECT_EQ(Status(handle), 1u);  // readiness test fails: no device

  ASSERT_TRUE(m_bus.Replug(path));
  EXPECT_EQ(Status(handle), 2u);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

}  // namespace
