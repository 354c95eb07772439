// Several client threads on one scanner at once, each calling the driver's
// exports in a random but legal order: jobs and pages started and stopped,
// cancels from the callback and from another thread, status and device
// queries, the device and the driver terminated and initialised again, and
// callbacks that call exports themselves.  Every call must return within a
// bound and answer one of the codes a client can be told in that state; the
// scanner then scans a whole page.  The run is seeded: the seed is printed,
// and PX480N_CLIENTS_SEED runs one again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PX480n.h"
#include "ScanFixture.h"
#include "emulator/scan/Px480nScanEngine.h"

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 3;
constexpr int kCallsPerThread = 200;
// Far above any call's time on a loaded machine under the sanitizers (the
// longest wait the driver knows is the device lock's 10 s): a call past it
// has hung.
constexpr auto kCallBound = 90s;

uint64_t RunSeed() {
  if (const char* text = std::getenv("PX480N_CLIENTS_SEED")) return std::strtoull(text, nullptr, 0);
  return std::random_device{}() * 0x100000001ull ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// What each thread is calling, for the watchdog: a call past the bound ends
// the program with the call, the thread and the seed.
class Watchdog {
 public:
  explicit Watchdog(uint64_t seed) : m_seed(seed), m_thread([this] { Watch(); }) {}
  ~Watchdog() {
    m_done = true;
    m_thread.join();
  }
  void Enter(int slot, const char* call) {
    m_slots[size_t(slot)].since = std::chrono::steady_clock::now().time_since_epoch().count();
    m_slots[size_t(slot)].call = call;
  }
  void Leave(int slot) { m_slots[size_t(slot)].call = nullptr; }

 private:
  struct Slot {
    std::atomic<const char*> call{nullptr};
    std::atomic<int64_t> since{0};
  };
  void Watch() {
    while (!m_done) {
      std::this_thread::sleep_for(50ms);
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (size_t i = 0; i < m_slots.size(); ++i) {
        const char* call = m_slots[i].call;
        const auto took = std::chrono::steady_clock::duration(now - m_slots[i].since);
        if (call && took > kCallBound) {
          std::fprintf(stderr, "seed 0x%016" PRIx64 ": %s on %s did not return within %lld s\n", m_seed, call,
                       i < kThreads ? "a client thread" : "a callback",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCallBound).count()));
          std::fflush(stderr);
          std::_Exit(1);
        }
      }
    }
  }
  const uint64_t m_seed;
  std::atomic<bool> m_done{false};
  // One slot a client thread, and one for the callbacks of each.
  std::array<Slot, 2 * kThreads> m_slots;
  std::thread m_thread;
};

// The answers each export gave, counted, and the ones no client may get.
class Tally {
 public:
  void Add(const char* call, int32_t answer) {
    std::lock_guard guard(m_lock);
    ++m_answers[call][answer];
  }
  std::string Report() const {
    std::lock_guard guard(m_lock);
    std::string text;
    for (const auto& [call, answers] : m_answers) {
      text += "  " + call + ":";
      for (const auto& [code, n] : answers) text += " " + std::to_string(code) + "x" + std::to_string(n);
      text += "\n";
    }
    return text;
  }
  std::vector<std::string> Unexpected(const std::set<int32_t>& allowed) const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> wrong;
    for (const auto& [call, answers] : m_answers)
      for (const auto& [code, n] : answers)
        if (!allowed.count(code)) wrong.push_back(call + " answered " + std::to_string(code));
    return wrong;
  }

 private:
  mutable std::mutex m_lock;
  std::map<std::string, std::map<int32_t, int>> m_answers;
};

// What a page's callback does, drawn when the page starts.
enum class CallbackDoes { kTakeAll, kStopPage, kCancelJob, kCancelByCall, kAskStatus, kListDevices, kStopJob, kEndPage };

// A page's callback state: kept for the whole run, since the page's thread
// may call it after the call that started the page has returned.
struct PageClient {
  Watchdog* watchdog = nullptr;
  Tally* tally = nullptr;
  int slot = 0;
  CallbackDoes does = CallbackDoes::kTakeAll;
  int after = 0;  // calls before it does it
  std::atomic<int> calls{0};
  int32_t handle = 0;  // the handle variable the page was started with

  static int32_t HXAPI Callback(uintptr_t data, int32_t* h, void*, uint32_t, int32_t, int32_t,
                                const HXStatusList*) {
    PageClient& self = *reinterpret_cast<PageClient*>(data);
    if (self.calls++ != self.after) return HX_CALLBACK_CONTINUE;
    auto call = [&](const char* name, auto&& export_call) {
      self.watchdog->Enter(self.slot, name);
      self.tally->Add(name, export_call());
      self.watchdog->Leave(self.slot);
    };
    switch (self.does) {
      case CallbackDoes::kTakeAll: break;
      case CallbackDoes::kStopPage: return HX_CALLBACK_STOP_PAGE;
      case CallbackDoes::kCancelJob: return HX_CALLBACK_CANCEL_JOB;
      case CallbackDoes::kCancelByCall: call("callback HXStopScan(1)", [&] { return HXStopScan(0, h, 1); }); break;
      case CallbackDoes::kAskStatus: call("callback HXDeviceStatus", [&] { return HXDeviceStatus(0, h); }); break;
      case CallbackDoes::kListDevices:
        call("callback HXGetDeviceList", [&] {
          DeviceListHeader* list = nullptr;
          int32_t count = 0;
          return HXGetDeviceList(0, &list, &count);
        });
        break;
      case CallbackDoes::kStopJob: call("callback HXStopJob", [&] { return HXStopJob(0, h); }); break;
      case CallbackDoes::kEndPage: call("callback HXStopScan(0)", [&] { return HXStopScan(0, h, 0); }); break;
    }
    return HX_CALLBACK_CONTINUE;
  }
};

// The scan requests the clients choose from: small pages, so that the run
// does many of them.
std::vector<ScanParameter> Requests() {
  using classic_test::Request;
  ScanParameter continuous = Request(kModeGray, 8, 1, 100);
  continuous.CtrlMode = 0x04;
  ScanParameter twoSheets = Request(kModeGray, 8, 1, 100);
  twoSheets.JobPages = 2;
  return {Request(kModeGray, 8, 1, 100), Request(kModeColor, 24, 1, 100), Request(kModeGray, 8, 4, 100), continuous,
          twoSheets};
}

class SeveralClients : public classic_test::ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    // Paper for every page the run may start.
    Engine().StackTestSheets(kThreads * kCallsPerThread + 20);
  }

  // One client thread: `calls` exports drawn from its own generator.
  void Client(int slot, uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::vector<ScanParameter> requests = Requests();
    int32_t h = handle;
    bool gone = false;  // the last call found no device: open it again
    auto call = [&](const char* name, auto&& export_call) {
      m_watchdog->Enter(slot, name);
      const int32_t answer = export_call();
      m_watchdog->Leave(slot);
      m_tally.Add(name, answer);
      gone = answer == HX_ERR_SCANNER_NOT_FOUND;
      return answer;
    };
    // The weights of the calls, in the order of the switch below.
    std::discrete_distribution<int> pick({1, 1, 4, 6, 3, 3, 10, 4, 5, 16, 14, 8, 10, 4, 3});
    for (int i = 0; i < kCallsPerThread; ++i) {
      // A client whose device went away opens it again, and the driver
      // first when that is gone too.
      int choice = pick(random);
      if (gone) choice = random() % 2 ? 3 : 0;
      switch (choice) {
        case 0: call("HXInitializeDriver", [] { return HXInitializeDriver(0x0102); }); break;
        case 1: call("HXTerminateDriver", [] { return HXTerminateDriver(0); }); break;
        case 2:
          call("HXGetDeviceList", [] {
            DeviceListHeader* list = nullptr;
            int32_t count = 0;
            return HXGetDeviceList(0, &list, &count);
          });
          break;
        case 3: {
          int32_t opened = 0;
          if (call("HXInitializeDevice", [&] { return HXInitializeDevice(0, nullptr, &opened); }) == 0) h = opened;
          break;
        }
        case 4: call("HXTerminateDevice", [&] { return HXTerminateDevice(0, &h); }); break;
        case 5: call("HXResetDevice", [&] { return HXResetDevice(0, &h, 0); }); break;
        case 6: {
          const ScanParameter& p = requests[random() % requests.size()];
          call("HXSetParameter", [&] { return HXSetParameter(0, &h, &p); });
          break;
        }
        case 7: call("HXStartJob", [&] { return HXStartJob(0, &h); }); break;
        case 8: call("HXStopJob", [&] { return HXStopJob(0, &h); }); break;
        case 9:
        case 13: {
          PageClient& page = NewPage(slot, random);
          page.handle = h;
          const uintptr_t data = reinterpret_cast<uintptr_t>(&page);
          if (choice == 9)
            call("HXStartScan", [&] { return HXStartScan(data, &page.handle, PageClient::Callback, 0x1000); });
          else
            call("HXStartRead", [&] { return HXStartRead(data, &page.handle, PageClient::Callback, 0x1000); });
          break;
        }
        case 10: call("HXStopScan(0)", [&] { return HXStopScan(0, &h, 0); }); break;
        case 11: call("HXStopScan(1)", [&] { return HXStopScan(0, &h, 1); }); break;
        case 12: call("HXDeviceStatus", [&] { return HXDeviceStatus(0, &h); }); break;
        case 14: call("HXStopRead", [&] { return HXStopRead(0, &h); }); break;
      }
    }
  }

  // A new page's callback state, with what its callback will do.
  PageClient& NewPage(int slot, std::mt19937_64& random) {
    std::lock_guard guard(m_pagesLock);
    PageClient& page = m_pages.emplace_back();
    page.watchdog = m_watchdog.get();
    page.tally = &m_tally;
    page.slot = kThreads + slot;
    page.does = CallbackDoes(random() % 8);
    page.after = int(random() % 4);
    return page;
  }

  std::unique_ptr<Watchdog> m_watchdog;
  Tally m_tally;
  std::mutex m_pagesLock;
  std::deque<PageClient> m_pages;
};

TEST_F(SeveralClients, RandomLegalCallsEndAndTheScannerScansAfter) {
  const uint64_t seed = RunSeed();
  std::printf("seed 0x%016" PRIx64 " (PX480N_CLIENTS_SEED runs it again)\n", seed);
  RecordProperty("seed", std::to_string(seed));
  m_watchdog = std::make_unique<Watchdog>(seed);
  std::vector<std::thread> clients;
  for (int i = 0; i < kThreads; ++i) clients.emplace_back([this, i, seed] { Client(i, seed + uint64_t(i)); });
  for (std::thread& t : clients) t.join();
  m_watchdog->Enter(0, "HXTerminateDriver after the run");
  EXPECT_EQ(HXTerminateDriver(0), 0);
  m_watchdog->Leave(0);
  std::printf("answers:\n%s", m_tally.Report().c_str());

  // What a client may be told on these paths: busy (the device or the
  // driver held by another thread), the scanner busy with a page, a stop
  // of the page from its own callback, a page read aborted by a cancel,
  // the feeder empty, the handle gone.
  const std::set<int32_t> allowed = {0,
                                     HX_ERR_DRIVER_BUSY,
                                     HX_ERR_SCANNER_BUSY,
                                     HX_ERR_PARAMETER,
                                     HX_ERR_READ_ABORTED,
                                     HX_ERR_NO_PAPER,
                                     HX_ERR_SCANNER_NOT_FOUND};
  for (const std::string& wrong : m_tally.Unexpected(allowed)) ADD_FAILURE() << wrong << " (seed " << seed << ")";

  // The scanner scans a whole page afterwards.
  Open();
  ScanWholePage(classic_test::Request(kModeGray, 8, 1, 200));
  m_watchdog.reset();
}

}  // namespace
