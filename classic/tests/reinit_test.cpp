// The driver re-initialised while its client still uses it, through the C
// API against the emulated scanner in process: a cancel from the page's
// callback while HXTerminateDriver, HXInitializeDriver or HXInitializeDevice
// waits for that page; device exports on several threads while the driver's
// devices come and go; and a device context let go with its job running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ClassicScanner.h"
#include "ScanFixture.h"
#include "DeviceManager.h"
#include "JobEngine.h"
#include "PX480n.h"
#include "emulator/scan/Px480nScanEngine.h"

namespace {

using classic_test::ClassicScanner;
namespace scan = px::emu::scan;
using namespace std::chrono_literals;

// A driver-level call that never returns has deadlocked the driver: nothing
// after it can run, so the test program ends here with the reason.
constexpr auto kCallBound = 60s;

int32_t ReturnsWithin(const char* what, const std::function<int32_t()>& call) {
  std::packaged_task<int32_t()> task(call);
  std::future<int32_t> result = task.get_future();
  std::thread caller(std::move(task));
  const auto start = std::chrono::steady_clock::now();
  if (result.wait_for(kCallBound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s: the driver is deadlocked\n", what,
                 static_cast<long long>(kCallBound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  caller.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::testing::Test::RecordProperty(std::string(what) + "_ms", std::to_string(ms.count()));
  return result.get();
}

// A gray letter-size page: at 300 dpi long enough to be under way when the
// client's other thread steps in; at 100 dpi a quick one.
ScanParameter Page(uint16_t dpi) {
  ScanParameter p{};
  p.Version = 200;
  p.Size = sizeof p;
  p.BaseRes = 300;
  p.ScanMode = kModeGray;
  p.BitsPerPixel = 8;
  p.XRes = p.YRes = dpi;
  p.Width = 2550;
  p.Length = 3300;
  p.PixelNum = p.BytesPerLine = 2550 * dpi / 300;
  p.LineNum = 3300 * dpi / 300;
  p.ScanMethod = 1;
  p.Contrast = p.Brightness = int8_t(-128);
  p.JobPages = 1;
  p.ExtParam0 = 0x10;
  return p;
}

// A client whose callback cancels the job, as the driver allows from any
// thread, once the driver-level call on its other thread has begun to wind
// the job down (that call raises the job's cancel first, then waits for the
// page's read thread, which is this callback's).
struct CancellingClient {
  DeviceContext* context = nullptr;
  std::atomic<bool> reading{false};
  std::atomic<bool> cancelled{false};
  std::atomic<int32_t> cancelAnswer{1};

  static int32_t HXAPI Callback(uintptr_t data, int32_t* h, void*, uint32_t, int32_t, int32_t,
                                const HXStatusList*) {
    CancellingClient& self = *reinterpret_cast<CancellingClient*>(data);
    if (self.cancelled) return HX_CALLBACK_CONTINUE;
    self.reading = true;
    for (int i = 0; i < 60000 && !self.context->job.Cancelled(); ++i) std::this_thread::sleep_for(1ms);
    self.cancelAnswer = HXStopScan(0, h, 1);
    self.cancelled = true;
    return HX_CALLBACK_CONTINUE;
  }
};

class ReinitTest : public classic_test::ScanFixture {
 protected:
  // Starts a long page and waits until its callback runs.
  void StartPage(CancellingClient& client) {
    const ScanParameter p = Page(300);
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    client.context = context;
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, CancellingClient::Callback, 0x1000), 0);
    for (int i = 0; i < 60000 && !client.reading; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(client.reading);
  }
  // A page of the next job scans whole.
  void ScansAgain() {
    struct Whole {
      std::atomic<uint64_t> bytes{0};
      std::atomic<bool> ended{false};
      static int32_t HXAPI Callback(uintptr_t data, int32_t*, void*, uint32_t size, int32_t, int32_t,
                                    const HXStatusList* status) {
        Whole& self = *reinterpret_cast<Whole*>(data);
        self.bytes += size;
        for (int32_t code : status->Codes)
          if (code) self.ended = true;
        return HX_CALLBACK_CONTINUE;
      }
    } page;
    const ScanParameter p = Page(100);
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&page), &handle, Whole::Callback, 0), 0);
    for (int i = 0; i < 60000 && !page.ended; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
    EXPECT_EQ(page.bytes, uint64_t(p.BytesPerLine) * p.LineNum);
  }
};

// Each driver-level call that stops a running job waits for the page's read
// thread; the callback's cancel must not wait for that call in turn.
struct DriverCallRow {
  const char* name;
  int32_t (*call)();
  bool contextStays;  // the device keeps its context (a reset) or gets a new one
};

// Rows print as their names in test listings.
void PrintTo(const DriverCallRow& row, std::ostream* os) { *os << row.name; }

class CancelFromTheCallback : public ReinitTest, public ::testing::WithParamInterface<DriverCallRow> {};

TEST_P(CancelFromTheCallback, NeverWaitsForTheDriver) {
  const DriverCallRow& row = GetParam();
  CancellingClient client;
  StartPage(client);
  EXPECT_EQ(ReturnsWithin(row.name, row.call), 0);
  EXPECT_TRUE(client.cancelled);
  EXPECT_EQ(client.cancelAnswer, 0);
  if (row.contextStays) {
    EXPECT_FALSE(context->jobActive);
    EXPECT_FALSE(context->job.readThread.handle);
    EXPECT_FALSE(context->io->LockHeld());
  } else {
    if (g_pDeviceManager) {
      EXPECT_EQ(HXTerminateDriver(0), 0);
    }
    EXPECT_EQ(HXDeviceStatus(0, &handle), HX_ERR_SCANNER_NOT_FOUND);
    Open();
  }
  ScansAgain();
}

const DriverCallRow kDriverCalls[] = {
    {"HXTerminateDriver", [] { return HXTerminateDriver(0); }, false},
    {"HXInitializeDriver", [] { return HXInitializeDriver(0x0102); }, false},
    {"HXInitializeDevice", [] {
       int32_t h = 0;
       return HXInitializeDevice(0, nullptr, &h);
     }, true},
};

INSTANTIATE_TEST_SUITE_P(Read, CancelFromTheCallback, ::testing::ValuesIn(kDriverCalls),
                         [](const ::testing::TestParamInfo<DriverCallRow>& row) {
                           return std::string(row.param.name);
                         });

// A context let go with its job still running (a job an export started on
// one of the client's threads while another took the driver down) ends the
// job before it goes: no job thread outlives it.
TEST_F(ReinitTest, AContextLetGoWithItsJobRunningEndsTheJobFirst) {
  struct Quiet {
    static int32_t HXAPI Callback(uintptr_t, int32_t*, void*, uint32_t, int32_t, int32_t, const HXStatusList*) {
      return HX_CALLBACK_CONTINUE;
    }
  };
  const ScanParameter p = Page(300);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  ASSERT_EQ(HXStartScan(0, &handle, Quiet::Callback, 0x1000), 0);
  ASSERT_TRUE(context->jobActive);
  g_pDeviceManager->ClearDevices();
  context = nullptr;
  EXPECT_EQ(HXDeviceStatus(0, &handle), HX_ERR_SCANNER_NOT_FOUND);
  // The device and its lock are free for the next driver.
  ASSERT_EQ(HXTerminateDriver(0), 0);
  Open();
  ScansAgain();
}

// Device exports looping on two threads while the main thread brings the
// driver up, opens the device and takes the driver down again: each export
// answers from a context that lives until it returns, or -2019 when its
// device is gone; -2000 while another thread holds the device.  Both
// threads ask the device's status; the second also reads the feeder, whose
// record is the handle's (a client asks for it on one thread at a time).
TEST(ReinitUnderUse, DeviceExportsOnSeveralThreadsWhileTheDriverComesAndGoes) {
  ClassicScanner scanner;
  constexpr int kRounds = 200;
  constexpr int kThreads = 2;
  std::atomic<bool> stop{false};
  std::atomic<int> answeredFromADevice{0};
  std::mutex tallyLock;
  std::map<int32_t, int> answers;
  auto client = [&](bool feeder) {
    std::map<int32_t, int> mine;
    bool counted = false;
    for (int32_t h = 1; !stop;) {
      std::vector<int32_t> got = {HXDeviceStatus(0, &h)};
      if (feeder) {
        int32_t sensor = 0;
        char status = 0;
        got.push_back(HXSensorStatus(0, &h, &sensor, &status, 0));
      }
      for (const int32_t answer : got) {
        ++mine[answer];
        if (answer == 0 && !counted) {
          counted = true;
          ++answeredFromADevice;
        }
      }
    }
    std::lock_guard guard(tallyLock);
    for (const auto& [code, n] : mine) answers[code] += n;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(client, i == 1);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(HXInitializeDriver(0x0102), 0);
    int32_t h = 0;
    const int32_t opened = HXInitializeDevice(0, nullptr, &h);
    EXPECT_TRUE(opened == 0 || opened == HX_ERR_DRIVER_BUSY) << opened;
    // The first round waits until every thread has had an answer from the
    // device, so that the rounds meet exports under way.
    for (int wait = 0; i == 0 && wait < 60000 && answeredFromADevice < kThreads; ++wait)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(HXTerminateDriver(0), 0);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answeredFromADevice, kThreads);
  for (const auto& [code, n] : answers) {
    EXPECT_TRUE(code == 0 || code == HX_ERR_SCANNER_NOT_FOUND || code == HX_ERR_DRIVER_BUSY)
        << code << " answered " << n << " times";
  }
  int32_t h = 1;
  EXPECT_EQ(HXDeviceStatus(0, &h), HX_ERR_SCANNER_NOT_FOUND);
}

}  // namespace
