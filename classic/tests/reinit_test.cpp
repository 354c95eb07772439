// The driver re-initialised while its client still uses it, through the C
// API against the emulated scanner in process: a cancel from the page's
// callback while HXTerminateDriver, HXInitializeDriver or HXInitializeDevice
// waits for that page; device exports on several threads while the driver's
// devices come and go; a device context let go with its job running; two
// threads ending one job; a start that the driver's termination overlaps;
// and driver-level calls from the page's callback.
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
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "px_test.h"

namespace {

using classic_test::ClassicScanner;
using classic_test::ReturnsWithin;
namespace scan = px::emu::scan;
using namespace std::chrono_literals;

using px::test::WaitUntil;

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
// The callback then also calls each driver-level export, as a client might
// from inside its callback: the call on the other thread holds the driver
// while it waits for this page, so each answers the busy driver's -2000 at
// once instead of waiting for it; the device list is handed back as the
// last call built it.
struct CancellingClient {
  DeviceContext* context = nullptr;
  std::atomic<bool> reading{false};
  std::atomic<bool> cancelled{false};
  std::atomic<int32_t> cancelAnswer{1};
  std::map<std::string, int32_t> driverAnswers;  // written before `cancelled`
  int32_t listAnswer = 1, listCount = -1;        // likewise

  static int32_t HXAPI Callback(uintptr_t data, int32_t* h, void*, uint32_t, int32_t, int32_t,
                                const HXStatusList*) {
    CancellingClient& self = *reinterpret_cast<CancellingClient*>(data);
    if (self.cancelled) return HX_CALLBACK_CONTINUE;
    self.reading = true;
    WaitUntil([&] { return self.context->job.Cancelled(); });
    self.cancelAnswer = HXStopScan(0, h, 1);
    DeviceListHeader* list = nullptr;
    int32_t count = -1;
    self.listAnswer = HXGetDeviceList(0, &list, &count);
    self.listCount = count;
    int32_t other = 0;
    self.driverAnswers["HXInitializeDevice"] = HXInitializeDevice(0, nullptr, &other);
    self.driverAnswers["HXInitializeDriver"] = HXInitializeDriver(0x0102);
    self.driverAnswers["HXTerminateDriver"] = HXTerminateDriver(0);
    self.cancelled = true;
    return HX_CALLBACK_CONTINUE;
  }
};

// A client that takes every block and goes on.
struct QuietClient {
  static int32_t HXAPI Callback(uintptr_t, int32_t*, void*, uint32_t, int32_t, int32_t, const HXStatusList*) {
    return HX_CALLBACK_CONTINUE;
  }
};

class ReinitTest : public classic_test::ScanFixture {
 protected:
  // Starts a page of `dpi` whose callback gets `client`, and waits until
  // `called` holds.
  template <class Client>
  void StartPageOf(Client& client, ReadCallback callback, uint16_t dpi, const std::function<bool()>& called) {
    const ScanParameter p = Page(dpi);
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, callback, 0x1000), 0);
    ASSERT_TRUE(WaitUntil(called));
  }
  // Starts a long page and waits until its callback runs.
  void StartPage(CancellingClient& client) {
    client.context = context;
    StartPageOf(client, CancellingClient::Callback, 300, [&] { return client.reading.load(); });
  }
  // After a job a driver-level call or a second thread ended: the device
  // keeps its context with no job, thread or lock left, or its handle is
  // gone and it is opened anew; either way it scans again.
  void AfterTheJob(bool contextStays) {
    if (contextStays) {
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
  // A page of the next job scans whole.
  void ScansAgain() { ScanWholePage(Page(100)); }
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
  EXPECT_EQ(client.driverAnswers.size(), 3u);
  for (const auto& [call, answer] : client.driverAnswers) EXPECT_EQ(answer, HX_ERR_DRIVER_BUSY) << call;
  // The device list is the last one, the scanner on it: never "no scanner".
  EXPECT_EQ(client.listAnswer, 0);
  EXPECT_EQ(client.listCount, 1);
  AfterTheJob(row.contextStays);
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
  const ScanParameter p = Page(300);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  ASSERT_EQ(HXStartScan(0, &handle, QuietClient::Callback, 0x1000), 0);
  ASSERT_TRUE(context->jobActive);
  g_pDeviceManager->ClearDevices();
  context = nullptr;
  EXPECT_EQ(HXDeviceStatus(0, &handle), HX_ERR_SCANNER_NOT_FOUND);
  // The device and its lock are free for the next driver.
  ASSERT_EQ(HXTerminateDriver(0), 0);
  Open();
  ScansAgain();
}

// A continuous job started on one of the client's threads while another
// takes the driver down: the start is under way (its window answered late)
// with no job yet when the termination looks for jobs.  Either the
// termination ends the job the start set up, or the start finds its device
// gone; both return, and the device scans again.
TEST_F(ReinitTest, ATerminationOverlappingAStartEndsItsJob) {
  ScanParameter p = Page(300);
  p.CtrlMode = 0x04;  // continuous feeding
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  px::emu::Fault slow = px::emu::Fault::On(px::emu::Fault::Kind::kSlow, 0xE4);
  slow.delayMs = 300;
  scanner.device->ArmFault(slow);
  const size_t before = scanner.CommandCount();
  std::future<int32_t> started =
      std::async(std::launch::async, [&] { return HXStartScan(0, &handle, QuietClient::Callback, 0x1000); });
  auto windowSent = [&] {
    for (const std::vector<uint8_t>& block : scanner.BlocksSince(before))
      if (!block.empty() && block[0] == 0xE4) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(windowSent));
  EXPECT_EQ(ReturnsWithin("HXTerminateDriver", [] { return HXTerminateDriver(0); }), 0);
  const int32_t start = ReturnsWithin("HXStartScan", [&] { return started.get(); });
  EXPECT_TRUE(start == 0 || start == HX_ERR_SCANNER_NOT_FOUND) << start;
  context = nullptr;
  EXPECT_EQ(HXStopScan(0, &handle, 0), HX_ERR_SCANNER_NOT_FOUND);
  Open();
  ScansAgain();
}

// A continuous job ended without its page's HXStopScan, as a context that
// goes with its job running ends it (cancel, then EndJob) while the page's
// AP thread still reads: that thread stops and is joined before the job's
// end reads the pipe it reads (the two would wait for one end-of-job
// packet).
TEST_F(ReinitTest, AJobEndedUnderItsReadingPageStopsTheReaderFirst) {
  ScanParameter p = Page(300);
  p.CtrlMode = 0x04;  // continuous feeding
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  ASSERT_EQ(HXStartScan(0, &handle, QuietClient::Callback, 0x1000), 0);
  EXPECT_EQ(ReturnsWithin("EndJob", [&] {
              CancelJob(*context);
              EndJob(*context);
              return 0;
            }),
            0);
  EXPECT_FALSE(context->job.readThread.handle);
  EXPECT_FALSE(context->jobActive);
  EXPECT_FALSE(context->io->LockHeld());
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  ScansAgain();
}

// The client's thread ends a page (HXStopScan control 0, waiting for the
// callback that holds the page open) while another thread ends the same job
// its own way.  The job is ended once: the second queues for the job's turn
// behind the first (the context counts it among the turn's waiters) and
// then finds no job, each call answers 0, and the device scans again.  A
// second caller that ran beside the first would cancel the job while the
// page is still held open.
struct SecondEnderRow {
  const char* name;
  int32_t (*call)(int32_t handle);
  bool contextStays;
};

void PrintTo(const SecondEnderRow& row, std::ostream* os) { *os << row.name; }

class TwoThreadsEndOneJob : public ReinitTest, public ::testing::WithParamInterface<SecondEnderRow> {};

TEST_P(TwoThreadsEndOneJob, TheJobEndsOnce) {
  const SecondEnderRow& row = GetParam();
  struct HeldClient {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    static int32_t HXAPI Callback(uintptr_t data, int32_t*, void*, uint32_t, int32_t, int32_t,
                                  const HXStatusList*) {
      HeldClient& self = *reinterpret_cast<HeldClient*>(data);
      if (!self.release) {
        self.inside = true;
        WaitUntil([&] { return self.release.load(); });
      }
      return HX_CALLBACK_CONTINUE;
    }
  } client;
  StartPageOf(client, HeldClient::Callback, 100, [&] { return client.inside.load(); });

  // The page's own end first: it waits for the held callback.
  std::future<int32_t> pageEnd = std::async(std::launch::async, [&] { return HXStopScan(0, &handle, 0); });
  ASSERT_TRUE(WaitUntil([&] { return context->read.stop.load(); }));
  // Then the second, and the callback is let go once that call waits for
  // the job's turn, or has run beside the first: cancelled the job or
  // returned while the page is held.
  const int32_t h = handle;
  std::future<int32_t> second = std::async(std::launch::async, [&] { return row.call(h); });
  WaitUntil([&] {
    return context->jobTurnWaiters.load() > 0 || context->job.Cancelled() ||
           second.wait_for(0s) == std::future_status::ready;
  });
  const bool queued = context->jobTurnWaiters.load() == 1;
  client.release = true;
  EXPECT_TRUE(queued) << "the second caller ran beside the page's end instead of waiting for the job's turn";

  EXPECT_EQ(ReturnsWithin(row.name, [&] { return second.get(); }), 0);
  EXPECT_EQ(ReturnsWithin("HXStopScan", [&] { return pageEnd.get(); }), 0);
  AfterTheJob(row.contextStays);
}

const SecondEnderRow kSecondEnders[] = {
    {"HXTerminateDriver", [](int32_t) { return HXTerminateDriver(0); }, false},
    {"HXInitializeDriver", [](int32_t) { return HXInitializeDriver(0x0102); }, false},
    {"HXInitializeDevice", [](int32_t) {
       int32_t h = 0;
       return HXInitializeDevice(0, nullptr, &h);
     }, true},
    {"HXStopJob", [](int32_t h) { return HXStopJob(0, &h); }, true},
    {"HXTerminateDevice", [](int32_t h) { return HXTerminateDevice(0, &h); }, true},
};

INSTANTIATE_TEST_SUITE_P(Read, TwoThreadsEndOneJob, ::testing::ValuesIn(kSecondEnders),
                         [](const ::testing::TestParamInfo<SecondEnderRow>& row) {
                           return std::string(row.param.name);
                         });

// An export the page's callback calls finds its context without counting
// it: were that count the last, the context would go on the very thread its
// end must wait for.
TEST_F(ReinitTest, TheReadThreadNeverHoldsItsContext) {
  struct CountingClient {
    std::atomic<long> counts{-1};
    std::atomic<int32_t> status{0};
    std::atomic<bool> done{false};
    static int32_t HXAPI Callback(uintptr_t data, int32_t* h, void*, uint32_t, int32_t, int32_t,
                                  const HXStatusList*) {
      CountingClient& self = *reinterpret_cast<CountingClient*>(data);
      if (self.done) return HX_CALLBACK_CONTINUE;
      self.counts = UseDeviceContext(*h).use_count();
      self.status = HXDeviceStatus(0, h);
      self.done = true;
      return HX_CALLBACK_STOP_PAGE;
    }
  } client;
  StartPageOf(client, CountingClient::Callback, 100, [&] { return client.done.load(); });
  EXPECT_EQ(client.counts, 0);
  EXPECT_EQ(client.status, HX_ERR_SCANNER_BUSY);
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  // Elsewhere the context is counted as before.
  EXPECT_GE(UseDeviceContext(handle).use_count(), 2);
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
