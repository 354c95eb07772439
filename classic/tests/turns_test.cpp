// The threads of one client at one scanner: a thread that polls the
// scanner while another scans takes turns with it and never makes it fail;
// the records two threads ask for at once are never torn; and the calls a
// page's own callback makes that could only go on once the page ends are
// refused at once, changing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceManager.h"
#include "PX480n.h"
#include "ScanFixture.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/TestPageSide.h"

namespace {

using classic_test::MarkOf;
using classic_test::Request;
using namespace std::chrono_literals;
namespace scan = px::emu::scan;

// One page's client: the bytes, the page's end, and whatever its callback
// is told to do on its first call.
struct PageClient {
  std::vector<uint8_t> data;
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  bool failed = false;
  std::function<void(int32_t* h)> onFirstCall;
  int calls = 0;

  static int32_t HXAPI Callback(uintptr_t self, int32_t* h, void* buffer, uint32_t size, int32_t, int32_t,
                                const HXStatusList* status) {
    PageClient& c = *reinterpret_cast<PageClient*>(self);
    if (c.calls++ == 0 && c.onFirstCall) c.onFirstCall(h);
    if (buffer && size) c.data.insert(c.data.end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    bool end = false, error = false;
    for (int32_t code : status->Codes) {
      if (code == HX_ERR_END_OF_PAGE || code == HX_ERR_END_OF_FILE) end = true;
      else if (code) error = true;
    }
    std::lock_guard guard(c.lock);
    c.ended = c.ended || end || error;
    c.failed = c.failed || error;
    c.changed.notify_all();
    return HX_CALLBACK_CONTINUE;
  }
  bool WaitEnded() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 60s, [&] { return ended; });
  }
};

class TakingTurns : public classic_test::ScanFixture {
 protected:
  // One sheet in a job of its own, every answer recorded under `label`:
  // true when the page came whole and shows the sheet `sheet`.
  bool ScanSheet(const ScanParameter& p, int sheet, std::map<std::string, int32_t>* wrong) {
    auto expectZero = [&](const char* call, int32_t answer) {
      if (answer != 0) (*wrong)[std::string(call) + " answered " + std::to_string(answer)]++;
      return answer == 0;
    };
    if (!expectZero("HXSetParameter", HXSetParameter(0, &handle, &p))) return false;
    PageClient page;
    if (!expectZero("HXStartScan", HXStartScan(reinterpret_cast<uintptr_t>(&page), &handle, PageClient::Callback, 0)))
      return false;
    const bool ended = page.WaitEnded();
    expectZero("HXStopScan", HXStopScan(0, &handle, 0));
    return ended && !page.failed && page.data.size() == size_t(p.BytesPerLine) * p.LineNum &&
           MarkOf(page.data, p) == int(scan::TestPageSide::MarkCode(uint32_t(sheet), false));
  }
};

// A thread polls the scanner's status in a loop while another sets the
// parameters and scans sheet after sheet, resets and opens the device
// again: the scanning thread's calls wait their turn and all succeed, every
// page whole and the right sheet; the poller is told the scanner is busy
// while a job runs, never anything else but success.
TEST_F(TakingTurns, APollingThreadNeverFailsAScan) {
  constexpr int kRuns = 3, kSheets = 6;
  Engine().ClearFeeder();
  Engine().StackTestSheets(kRuns * kSheets);
  const ScanParameter p = Request(kModeGray, 8, 1, 100);
  std::atomic<bool> stop{false};
  std::mutex pollLock;
  std::map<int32_t, int> polled;
  std::thread poller([&] {
    int32_t h = handle;
    while (!stop) {
      const int32_t answer = HXDeviceStatus(0, &h);
      std::lock_guard guard(pollLock);
      ++polled[answer];
    }
  });
  std::map<std::string, int32_t> wrong;
  int whole = 0;
  for (int run = 0; run < kRuns; ++run) {
    for (int sheet = 1; sheet <= kSheets; ++sheet) whole += ScanSheet(p, run * kSheets + sheet, &wrong) ? 1 : 0;
    const int32_t reset = HXResetDevice(0, &handle, 0);
    if (reset) wrong["HXResetDevice answered " + std::to_string(reset)]++;
    int32_t again = 0;
    const int32_t opened = HXInitializeDevice(0, nullptr, &again);
    if (opened) wrong["HXInitializeDevice answered " + std::to_string(opened)]++;
  }
  stop = true;
  poller.join();
  for (const auto& [what, n] : wrong) ADD_FAILURE() << what << " (" << n << " times)";
  EXPECT_EQ(whole, kRuns * kSheets);
  for (const auto& [answer, n] : polled)
    EXPECT_TRUE(answer == 0 || answer == HX_ERR_SCANNER_BUSY || answer == HX_ERR_DRIVER_BUSY)
        << "HXDeviceStatus answered " << answer << " " << n << " times";
  EXPECT_GT(polled[0], 0);
}

// Two threads ask for the same records on one handle while the main
// thread scans and a third stores gamma tables and NVM values: the ability
// record each is handed stays as it was built while the other thread asks
// again (it is put in place only when it changes), no record is torn or
// freed under a thread (ThreadSanitizer, in the round of threads, sees
// every record the context keeps for its exports, handed out or kept for a
// later call, built and put in place under its lock, and the inquiry the
// records come from left alone when the device, opened again, answers as
// before), and the pages come whole.
TEST_F(TakingTurns, RecordsTwoThreadsAskForAreNeverTorn) {
  Engine().ClearFeeder();
  Engine().StackTestSheets(3);
  DeviceAbility* first = nullptr;
  ASSERT_EQ(HXGetDeviceAbility(0, &handle, &first), 0);
  DeviceAbility expected;
  std::memcpy(&expected, first, sizeof expected);
  const std::string model = expected.Texts[1];
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::mutex failLock;
  std::map<std::string, int> failures;
  auto fail = [&](const char* call, int32_t answer) {
    std::lock_guard guard(failLock);
    ++failures[std::string(call) + " answered " + std::to_string(answer)];
  };
  // The calls each asking thread makes besides the ability record, one row
  // each: the record or value the context keeps for it, and whether the
  // call needs the device (refused -2000 while the job holds it).
  struct Ask {
    const char* call;
    std::function<int32_t(int32_t* h)> run;
    bool needsDevice;
  };
  RawDataControl raw{};
  raw.Version = 200;
  raw.Size = sizeof raw;
  raw.Value4 = 0x0100;
  raw.ColorMode = 2;
  const Ask asks[] = {
      // Its content changes with each page: read it only when no other
      // thread asks (the record stays valid until the next call).
      {"HXRequestImageInfo", [](int32_t* h) { ImageInformation* i = nullptr; return HXRequestImageInfo(0, h, &i); },
       false},
      {"HXReadPushButton", [](int32_t* h) { PushButtonData* b = nullptr; return HXReadPushButton(0, h, &b); }, false},
      // The feeder's last status, kept for the calls made while a job runs.
      {"HXSensorStatus",
       [](int32_t* h) {
         int32_t sensor = 0;
         char status = 0;
         return HXSensorStatus(0, h, &sensor, &status, 0);
       },
       false},
      // The raw data's control, kept for the shading calibration, whose
      // result the flash information reads.
      {"HXSendRawDataControl", [&](int32_t* h) { return HXSendRawDataControl(0, h, &raw); }, false},
      {"HXShadingCalibration", [](int32_t* h) { return HXShadingCalibration(0, h, 4); }, true},
      {"HXReadFlashRAMInfo", [](int32_t* h) { FlashRAMInfo i{}; return HXReadFlashRAMInfo(0, h, &i); }, false},
      {"HXSendControlRawData",
       [](int32_t* h) {
         CalibrationControl control{};
         control.Version = 200;
         control.Size = 20;
         control.Value4 = 0x0100;
         CalibrationResult result{};
         return HXSendControlRawData(0, h, &control, &result);
       },
       true},
  };
  auto asker = [&] {
    int32_t h = handle;
    while (!stop) {
      DeviceAbility* a = nullptr;
      if (const int32_t r = HXGetDeviceAbility(0, &h, &a); r != 0 || !a) {
        fail("HXGetDeviceAbility", r);
        continue;
      }
      DeviceAbility copy;
      std::memcpy(&copy, a, sizeof copy);
      if (std::memcmp(&copy, &expected, sizeof copy) != 0 || model != copy.Texts[1]) ++torn;
      for (const Ask& ask : asks) {
        const int32_t r = ask.run(&h);
        if (r != 0 && !(ask.needsDevice && r == HX_ERR_DRIVER_BUSY)) fail(ask.call, r);
      }
    }
  };
  std::thread one(asker), two(asker);
  std::thread tables([&] {
    int32_t h = handle;
    std::vector<char> table(256);
    for (int round = 0; !stop; ++round) {
      // Two tables that differ, each near the identity: the pages' marks
      // stay readable whichever a page is scanned with.
      for (int i = 0; i < 256; ++i) table[size_t(i)] = char(i);
      table[255] = char(round % 2 ? 254 : 255);
      if (const int32_t r = HXSetGamma(0, &h, table.data(), 256, 8, 0, 0)) fail("HXSetGamma", r);
      uint32_t value = uint32_t(round);
      if (const int32_t r = HXWriteNVMData(0, &h, 4, 3, &value, 0)) fail("HXWriteNVMData", r);
      void* nvm = nullptr;
      const int32_t read = HXReadNVMData(0, &h, &nvm, 0, 0);
      // While a job holds the device its commands wait for the job's end.
      if (read != 0 && read != HX_ERR_DRIVER_BUSY) fail("HXReadNVMData", read);
      std::this_thread::sleep_for(1ms);
    }
  });
  const ScanParameter p = Request(kModeColor, 24, 1, 100);
  std::map<std::string, int32_t> wrong;
  int whole = 0;
  for (int sheet = 1; sheet <= 3; ++sheet) whole += ScanSheet(p, sheet, &wrong) ? 1 : 0;
  // The device opened again while the others ask: its inquiry, read again,
  // is the same, and the records built from it stay whole.
  for (int again = 0; again < 3; ++again) {
    int32_t opened = 0;
    if (const int32_t r = HXInitializeDevice(0, nullptr, &opened)) wrong["HXInitializeDevice answered " + std::to_string(r)]++;
  }
  stop = true;
  one.join();
  two.join();
  tables.join();
  for (const auto& [what, n] : wrong) ADD_FAILURE() << what << " (" << n << " times)";
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(torn, 0);
  for (const auto& [what, n] : failures) ADD_FAILURE() << what << " (" << n << " times)";
}

class FromTheCallback : public TakingTurns {};

// From the callback of its own page, a reset, an initialisation of its
// device and a stop of its job could only go on once the page ends: each
// is refused at once with -2000 and changes nothing, so the page comes
// whole, and a next job scans whole pages.
TEST_F(FromTheCallback, ResetInitializeAndStopJobAreRefusedAndChangeNothing) {
  Engine().ClearFeeder();
  Engine().StackTestSheets(2);
  const ScanParameter p = Request(kModeGray, 8, 1, 100);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  int32_t reset = 1, opened = 1, stopped = 1, opening = 0;
  PageClient page;
  page.onFirstCall = [&](int32_t* h) {
    reset = HXResetDevice(0, h, 0);
    opened = HXInitializeDevice(0, nullptr, &opening);
    stopped = HXStopJob(0, h);
  };
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&page), &handle, PageClient::Callback, 0x1000), 0);
  ASSERT_TRUE(page.WaitEnded());
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  EXPECT_EQ(reset, HX_ERR_DRIVER_BUSY);
  EXPECT_EQ(opened, HX_ERR_DRIVER_BUSY);
  EXPECT_EQ(stopped, HX_ERR_DRIVER_BUSY);
  EXPECT_EQ(opening, 0);  // no handle written
  EXPECT_FALSE(page.failed);
  EXPECT_EQ(page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
  EXPECT_EQ(MarkOf(page.data, p), int(scan::TestPageSide::MarkCode(1, false)));
  EXPECT_EQ(context->lastError, 0);

  std::map<std::string, int32_t> wrong;
  EXPECT_TRUE(ScanSheet(p, 2, &wrong));
  for (const auto& [what, n] : wrong) ADD_FAILURE() << what;
}

// The device list asked for from a callback while another thread holds the
// driver (ending it, say, and waiting for this page): the last list, with
// its count, and success - never an empty list that reads as no scanner.
TEST_F(FromTheCallback, TheDeviceListWhileTheDriverIsHeldIsTheLastOne) {
  DeviceListHeader* before = nullptr;
  int32_t count = 0;
  ASSERT_EQ(HXGetDeviceList(0, &before, &count), 0);
  ASSERT_EQ(count, 1);
  const ScanParameter p = Request(kModeGray, 8, 1, 100);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  int32_t answer = 1, listed = -1;
  DeviceListHeader* list = nullptr;
  PageClient page;
  page.onFirstCall = [&](int32_t*) { answer = HXGetDeviceList(0, &list, &listed); };
  DriverLock().lock();
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&page), &handle, PageClient::Callback, 0), 0);
  const bool ended = page.WaitEnded();
  DriverLock().unlock();
  ASSERT_TRUE(ended);
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(list, before);
}

// A device opened again answers its reset's result: with the scanner gone
// the reset fails, and so does the initialisation; back, it opens.
TEST_F(TakingTurns, InitializingAnOpenDeviceAnswersItsReset) {
  scanner.Unplug();
  int32_t again = 0;
  EXPECT_EQ(HXInitializeDevice(0, nullptr, &again), HX_ERR_SCANNER_NOT_FOUND);
  EXPECT_EQ(again, 0);
  ASSERT_TRUE(scanner.Replug());
  EXPECT_EQ(HXInitializeDevice(0, nullptr, &again), 0);
  EXPECT_EQ(again, handle);
}

}  // namespace
