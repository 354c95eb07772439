// The threads of one client at one scanner: a thread that polls the
// scanner while another scans takes turns with it and never makes it fail;
// the records two threads ask for at once are never torn; and the calls a
// page's own callback makes that could only go on once the page ends are
// refused at once, changing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceManager.h"
#include "PX480n.h"
#include "platform/clock.h"
#include "ScanFixture.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/TestPageSide.h"
#include "emulator/Px480nDevice.h"

namespace {

using classic_test::MarkOf;
using classic_test::Request;
using classic_test::ReturnsWithin;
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
  // Whether the poller ever came while no job ran is the scheduler's; once
  // the scans are over the scanner is free, and says so.
  int32_t h = handle;
  EXPECT_EQ(HXDeviceStatus(0, &h), 0);
}

// The ability record without its pointers, and its texts.
struct AbilityValues {
  std::vector<uint8_t> values;
  std::string texts[3];
  bool operator==(const AbilityValues&) const = default;
};

AbilityValues ValuesOf(const DeviceAbility& a) {
  AbilityValues v;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&a);
  v.values.assign(bytes + offsetof(DeviceAbility, Inquiry16), bytes + sizeof a);
  for (int i = 0; i < 3; ++i) {
    char* text = nullptr;
    std::memcpy(&text, bytes + offsetof(DeviceAbility, Texts) + i * sizeof text, sizeof text);
    v.texts[i] = text ? text : "";
  }
  return v;
}

// Threads that ask for the records the driver hands out and hold them
// through their other calls, and a thread that changes what the driver
// keeps meanwhile, each until Stop; what they found wrong is counted.
class RecordAskers {
 public:
  // The second answer of the device's inquiry: two bytes the ability
  // record hands on as they stand (76 and 77), and nothing else reads.
  static inline const std::vector<uint8_t> kPatch = {0xA5, 0x5A};

  RecordAskers(int32_t handle, const DeviceAbility& first) : answerOne(ValuesOf(first)), m_handle(handle) {
    answerTwo = answerOne;
    std::memcpy(answerTwo.values.data() + offsetof(DeviceAbility, Inquiry76) - offsetof(DeviceAbility, Inquiry16),
                kPatch.data(), kPatch.size());
    m_raw.Version = 200;
    m_raw.Size = sizeof m_raw;
    m_raw.Value4 = 0x0100;
    m_raw.ColorMode = 2;
  }

  // An asking thread: the ability, button and NVM records held through the
  // other calls that read what the driver keeps; each must read as it did
  // when it was handed out, and the ability as one of the device's two
  // answers.
  void AskForRecords() {
    int32_t h = m_handle;
    while (!m_stop) {
      DeviceAbility* a = nullptr;
      if (const int32_t r = HXGetDeviceAbility(0, &h, &a); r != 0 || !a) {
        Failed("HXGetDeviceAbility", r);
        continue;
      }
      const AbilityValues ability = ValuesOf(*a);
      if (ability != answerOne && ability != answerTwo) Fail("an ability record of neither answer");
      ++abilities;
      PushButtonData* b = nullptr;
      if (const int32_t r = HXReadPushButton(0, &h, &b); r != 0 || !b) Failed("HXReadPushButton", r);
      const PushButtonData buttons = b ? *b : PushButtonData{};
      void* n = nullptr;
      std::vector<uint8_t> nvm;
      if (const int32_t r = HXReadNVMData(0, &h, &n, 0, 0); r == 0 && n) {
        nvm.assign(static_cast<uint8_t*>(n), static_cast<uint8_t*>(n) + 262);
        ++nvmRecords;
      } else if (r != HX_ERR_DRIVER_BUSY) {
        Failed("HXReadNVMData", r);
      }
      for (const Ask& ask : m_asks) {
        const int32_t r = ask.run(&h);
        if (r != 0 && !(ask.needsDevice && r == HX_ERR_DRIVER_BUSY)) Failed(ask.call, r);
      }
      if (ValuesOf(*a) != ability) Fail("the ability record changed under its holder");
      if (b && std::memcmp(b, &buttons, sizeof buttons) != 0) Fail("the button record changed under its holder");
      if (!nvm.empty() && std::memcmp(n, nvm.data(), nvm.size()) != 0) Fail("the NVM record changed under its holder");
    }
  }

  // A thread that sets gamma tables and a value of the driver's NVM record,
  // another each round, and reads the record back.
  void ChangeTablesAndTheRecord() {
    int32_t h = m_handle;
    std::vector<char> table(256);
    for (int round = 0; !m_stop; ++round) {
      // Two tables that differ, each near the identity: the pages' marks
      // stay readable whichever a page is scanned with.
      for (int i = 0; i < 256; ++i) table[size_t(i)] = char(i);
      table[255] = char(round % 2 ? 254 : 255);
      if (const int32_t r = HXSetGamma(0, &h, table.data(), 256, 8, 0, 0)) Failed("HXSetGamma", r);
      // A value stored in the driver's record only, each round another.
      uint32_t value = uint32_t(round);
      if (const int32_t r = HXWriteNVMData(0, &h, 4, 3, &value, 0)) Failed("HXWriteNVMData", r);
      void* nvm = nullptr;
      const int32_t read = HXReadNVMData(0, &h, &nvm, 0, 0);
      // While a job holds the device its commands wait for the job's end.
      if (read != 0 && read != HX_ERR_DRIVER_BUSY) Failed("HXReadNVMData", read);
      std::this_thread::sleep_for(1ms);
    }
  }

  // Waits, a minute at most, until the askers built some records from the
  // device's latest answer.
  void WaitForRecordsBuilt() {
    const int seen = abilities;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (abilities < seen + 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  void Stop() { m_stop = true; }
  // Each fault the threads found, with how often.
  void Report() const {
    for (const auto& [what, n] : m_failures) ADD_FAILURE() << what << " (" << n << " times)";
  }

  AbilityValues answerOne, answerTwo;
  std::atomic<int> abilities{0}, nvmRecords{0};

 private:
  void Fail(const std::string& what) {
    std::lock_guard guard(m_failLock);
    ++m_failures[what];
  }
  void Failed(const char* call, int32_t answer) { Fail(std::string(call) + " answered " + std::to_string(answer)); }

  // The calls each asking thread makes besides the records it holds, one
  // row each: the record or value the context keeps for it, and whether
  // the call needs the device (refused -2000 while the job holds it).
  struct Ask {
    const char* call;
    std::function<int32_t(int32_t* h)> run;
    bool needsDevice;
  };

  const int32_t m_handle;
  RawDataControl m_raw{};
  const Ask m_asks[6] = {
      {"HXRequestImageInfo", [](int32_t* h) { ImageInformation* i = nullptr; return HXRequestImageInfo(0, h, &i); },
       false},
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
      {"HXSendRawDataControl", [this](int32_t* h) { return HXSendRawDataControl(0, h, &m_raw); }, false},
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
  std::atomic<bool> m_stop{false};
  std::mutex m_failLock;
  std::map<std::string, int> m_failures;
};

// The device opened again while the others ask; with `second` its inquiry
// answers the second answer.  The ability record then is that answer's.
void OpenAgain(classic_test::ClassicScanner& scanner, int32_t handle, const AbilityValues& expected, bool second,
               std::map<std::string, int32_t>* wrong) {
  if (second) {
    px::emu::Fault f = px::emu::Fault::On(px::emu::Fault::Kind::kPatch, 0xE2);
    f.patchAt = 76;
    f.patch = RecordAskers::kPatch;
    f.times = 2;  // the device's open asks twice
    scanner.device->ArmFault(f);
  }
  int32_t opened = 0;
  if (const int32_t r = HXInitializeDevice(0, nullptr, &opened)) (*wrong)["HXInitializeDevice answered " + std::to_string(r)]++;
  DeviceAbility* mine = nullptr;
  ASSERT_EQ(HXGetDeviceAbility(0, &handle, &mine), 0);
  EXPECT_TRUE(ValuesOf(*mine) == expected);
}

// Two threads ask for the same records on one handle while the main
// thread scans and opens the device again, its inquiry answered
// differently every other time, and a third stores gamma tables and NVM
// values: each record a thread is handed (ability, buttons, NVM) stays as
// it was handed until that thread asks again, whatever the others ask or
// store meanwhile; every ability record is the one of the first answer or
// of the second, never a mix; no record is torn or freed under a thread
// (ThreadSanitizer, in the round of threads, sees every record and value
// the context keeps for its exports built aside and put in place under its
// lock); and the pages come whole.  Without ThreadSanitizer a record written
// under its holder shows as a changed copy.
TEST_F(TakingTurns, RecordsTwoThreadsAskForAreNeverTorn) {
  Engine().ClearFeeder();
  Engine().StackTestSheets(3);
  DeviceAbility* first = nullptr;
  ASSERT_EQ(HXGetDeviceAbility(0, &handle, &first), 0);
  RecordAskers askers(handle, *first);
  std::thread one([&] { askers.AskForRecords(); }), two([&] { askers.AskForRecords(); });
  std::thread tables([&] { askers.ChangeTablesAndTheRecord(); });
  const ScanParameter p = Request(kModeColor, 24, 1, 100);
  std::map<std::string, int32_t> wrong;
  int whole = 0;
  for (int sheet = 1; sheet <= 3; ++sheet) whole += ScanSheet(p, sheet, &wrong) ? 1 : 0;
  // The device opened again while the others ask: its inquiry, read again,
  // is the second answer every other time.
  for (int again = 0; again < 6; ++again) {
    SCOPED_TRACE(testing::Message() << "open " << again);
    const bool secondAnswer = again % 2 == 0;
    OpenAgain(scanner, handle, secondAnswer ? askers.answerTwo : askers.answerOne, secondAnswer, &wrong);
    if (HasFatalFailure()) break;
    // The askers build their records from this answer for a while.
    askers.WaitForRecordsBuilt();
  }
  askers.Stop();
  one.join();
  two.join();
  tables.join();
  for (const auto& [what, n] : wrong) ADD_FAILURE() << what << " (" << n << " times)";
  EXPECT_EQ(whole, 3);
  EXPECT_GT(askers.nvmRecords, 0);
  askers.Report();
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

// A page's callback takes its time while the client's thread ends the page
// (HXStopScan waits for the callback, in the device's job turn): another
// thread's call that needs the turn waits the device's 10 s from its call
// at most, then answers -2000 and changes nothing.
TEST_F(TakingTurns, ACallBehindASlowCallbackWaitsTheDevicesWaitAtMost) {
  Engine().ClearFeeder();
  Engine().StackTestSheets(1);
  const ScanParameter p = Request(kModeGray, 8, 1, 100);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  std::mutex lock;
  std::condition_variable changed;
  bool inCallback = false, released = false;
  PageClient page;
  page.onFirstCall = [&](int32_t*) {
    std::unique_lock guard(lock);
    inCallback = true;
    changed.notify_all();
    changed.wait_for(guard, 60s, [&] { return released; });
  };
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&page), &handle, PageClient::Callback, 0x1000), 0);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return inCallback; }));
  }
  std::thread ender([&] { EXPECT_EQ(HXStopScan(0, &handle, 0), 0); });
  // The ender holds the turn once it has told the page's reader to stop.
  for (int i = 0; i < 60000 && !context->read.stop; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(context->read.stop);
  px::SetTimeScale(10);  // the device's 10 s run out in 1 s
  const ULONGLONG start = GetTickCount64();
  const int32_t answer = ReturnsWithin("a call behind the slow callback", [&] {
    int32_t h = handle;
    return HXSetParameter(0, &h, &p);
  });
  const ULONGLONG waited = GetTickCount64() - start;
  px::SetTimeScale(1);
  {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
  ender.join();
  EXPECT_EQ(answer, HX_ERR_DRIVER_BUSY);
  EXPECT_GE(waited, 9000u);
  EXPECT_LT(waited, 19000u);
  // The page ended by its client's thread, the job (of one page) with it;
  // the next job scans.
  EXPECT_FALSE(page.failed);
  EXPECT_FALSE(context->jobActive);
  Engine().StackTestSheets(1);
  std::map<std::string, int32_t> wrong;
  EXPECT_TRUE(ScanSheet(p, 1, &wrong));
  for (const auto& [what, n] : wrong) ADD_FAILURE() << what;
}

// Two threads that meet: each arrives and waits, a minute at most, until
// the other has arrived too.  False when the other never came.
class Meeting {
 public:
  bool ArriveAndWait() {
    std::unique_lock guard(m_lock);
    const int round = m_round;
    if (++m_arrived == 2) {
      m_arrived = 0;
      ++m_round;
      m_changed.notify_all();
      return true;
    }
    return m_changed.wait_for(guard, 60s, [&] { return m_round != round; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_arrived = 0;
  int m_round = 0;
};

// A client of two scanners, both opened.
class TwoScanners : public TakingTurns {
 protected:
  void SetUp() override { SetUpWithTwoScanners(); }
};

// Each scanner's page, from its callback while both pages are read, ends
// the other scanner's page, its job or its device.  Each would wait for
// the other page's reader, which waits for it in turn: both calls are
// refused with -2000 and change nothing, both pages come whole, and each
// scanner's next job scans.
TEST_F(TwoScanners, CallbacksEndingEachOthersPageNeverWaitForEachOther) {
  struct Row {
    const char* name;
    std::function<int32_t(int32_t* h, const char* id)> call;
  };
  const Row rows[] = {
      {"HXStopScan", [](int32_t* h, const char*) { return HXStopScan(0, h, 0); }},
      {"HXStopRead", [](int32_t* h, const char*) { return HXStopRead(0, h); }},
      {"HXStopJob", [](int32_t* h, const char*) { return HXStopJob(0, h); }},
      {"HXResetDevice", [](int32_t* h, const char*) { return HXResetDevice(0, h, 0); }},
      {"HXInitializeDevice",
       [](int32_t*, const char* id) {
         int32_t opened = 0;
         return HXInitializeDevice(0, id, &opened);
       }},
  };
  const ScanParameter p = Request(kModeGray, 8, 1, 100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Meeting reading, called;
    PageClient pages[2];
    int32_t answers[2] = {1, 1};
    for (int i = 0; i < 2; ++i) {
      EngineOf(i).ClearFeeder();
      EngineOf(i).StackTestSheets(2);
      ASSERT_EQ(HXSetParameter(0, &scannerHandles[i], &p), 0);
      const int other = 1 - i;
      pages[i].onFirstCall = [&, i, other](int32_t*) {
        // Both pages are being read; each calls, then waits for the other's
        // call: neither reader ends before both calls are answered.
        EXPECT_TRUE(reading.ArriveAndWait());
        int32_t h = scannerHandles[other];
        answers[i] = row.call(&h, scannerIds[other].c_str());
        EXPECT_TRUE(called.ArriveAndWait());
      };
    }
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&pages[i]), &scannerHandles[i], PageClient::Callback, 0x1000), 0);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(testing::Message() << "scanner " << i);
      EXPECT_EQ(ReturnsWithin("the page's own end", [&] {
                  EXPECT_TRUE(pages[i].WaitEnded());
                  return HXStopScan(0, &scannerHandles[i], 0);
                }),
                0);
      EXPECT_EQ(answers[i], HX_ERR_DRIVER_BUSY);
      EXPECT_FALSE(pages[i].failed);
      EXPECT_EQ(pages[i].data.size(), size_t(p.BytesPerLine) * p.LineNum);
      EXPECT_EQ(MarkOf(pages[i].data, p), int(scan::TestPageSide::MarkCode(1, false)));
      // The job (one page) is over; the next one scans the next sheet.
      PageClient next;
      ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&next), &scannerHandles[i], PageClient::Callback, 0), 0);
      EXPECT_TRUE(next.WaitEnded());
      EXPECT_EQ(HXStopScan(0, &scannerHandles[i], 0), 0);
      EXPECT_FALSE(next.failed);
      EXPECT_EQ(MarkOf(next.data, p), int(scan::TestPageSide::MarkCode(2, false)));
    }
  }
}

// A device opened again (a second HXInitializeDevice) is reset, and the
// reset's answer is not the call's: whether the job it ends has a failed
// page or the scanner is gone, the call answers 0 and writes the handle.
// The job is over either way, and the scanner, back, scans.
TEST_F(TakingTurns, OpeningAnOpenDeviceAgainAnswersAsItsFirstOpen) {
  struct Row {
    const char* name;
    bool failedPage;  // else the scanner is gone
  };
  const Row rows[] = {{"a failed page left to the reset", true}, {"the scanner gone", false}};
  const ScanParameter p = Request(kModeGray, 8, 1, 100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine().ClearFeeder();
    if (row.failedPage) {
      std::string out;
      ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", "jam=100"}, &out)) << out;
      ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
      PageClient page;
      ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&page), &handle, PageClient::Callback, 0), 0);
      ASSERT_TRUE(page.WaitEnded());
      EXPECT_TRUE(page.failed);
    } else {
      scanner.Unplug();
    }
    int32_t again = 0;
    EXPECT_EQ(HXInitializeDevice(0, nullptr, &again), 0);
    EXPECT_EQ(again, handle);
    EXPECT_FALSE(context->jobActive);
    EXPECT_FALSE(context->io->LockHeld());
    if (!row.failedPage) {
      EXPECT_EQ(HXDeviceStatus(0, &handle), HX_ERR_SCANNER_NOT_FOUND);
      ASSERT_TRUE(scanner.Replug());
    }
    Engine().ClearFeeder();
    Engine().StackTestSheets(1);
    std::map<std::string, int32_t> wrong;
    EXPECT_TRUE(ScanSheet(p, 1, &wrong));
    for (const auto& [what, n] : wrong) ADD_FAILURE() << what;
  }
}

}  // namespace
