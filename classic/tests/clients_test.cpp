// Several client threads on one scanner at once, each calling the driver's
// exports in a random but legal order: jobs and pages started and stopped,
// cancels from the callback and from another thread, status and device
// queries, the NVM record read and tested, the buttons read, the device
// and the driver terminated and initialised again, and
// callbacks that call exports themselves; beside them a thread polls the
// scanner's status, as an application's status display does.  Every call
// must return within a bound and answer one of the codes that call can
// give; the run must scan whole pages, each showing one of the stacked
// sheets; and the scanner then scans a whole page.  The run is seeded: each
// run draws a new seed and prints it before it starts, PX480N_CLIENTS_SEED
// runs one again.  The seed fixes what each thread calls, in which order
// and with what, whatever the calls answer; the threads' interleaving is
// the machine's.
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
// The device's wait (the lock's, and a call's for another thread's turn at
// the job), on the real clock the run keeps.
constexpr auto kDeviceWait = 10s;
// The whole run's bound, below ctest's limit for the test (300 s, 600 s in
// the sanitizer rounds): a run past it has hung late, and ends with its
// seed on the error stream rather than being killed without it.
constexpr auto kRunBound = 240s;
// Pages the run must scan whole: below what a run does (some 10 to 20 of
// its 40 to 60 pages come whole, the others stopped or cancelled by the
// other threads), above a run whose calls are refused.
constexpr int kWholePagesFloor = 4;

uint64_t RunSeed() {
  if (const char* text = std::getenv("PX480N_CLIENTS_SEED")) return std::strtoull(text, nullptr, 0);
  return std::random_device{}() * 0x100000001ull ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// What each thread is calling, for the watchdog: a call past the bound ends
// the program with the call, the thread and the seed.
class Watchdog {
 public:
  explicit Watchdog(uint64_t seed)
      : m_seed(seed), m_start(std::chrono::steady_clock::now()), m_thread([this] { Watch(); }) {}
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
      if (std::chrono::steady_clock::now() - m_start > kRunBound) {
        std::fprintf(stderr, "seed 0x%016" PRIx64 ": the run did not end within %lld s\n", m_seed,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRunBound).count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (size_t i = 0; i < m_slots.size(); ++i) {
        const char* call = m_slots[i].call;
        const auto took = std::chrono::steady_clock::duration(now - m_slots[i].since);
        if (call && took > kCallBound) {
          std::fprintf(stderr, "seed 0x%016" PRIx64 ": %s on %s did not return within %lld s\n", m_seed, call,
                       i < kThreads ? "a client thread" : i < 2 * kThreads ? "a callback" : "the polling thread",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCallBound).count()));
          std::fflush(stderr);
          std::_Exit(1);
        }
      }
    }
  }
  const uint64_t m_seed;
  const std::chrono::steady_clock::time_point m_start;
  std::atomic<bool> m_done{false};
  // One slot a client thread, one for the callbacks of each, and one for
  // the polling thread.
  std::array<Slot, 2 * kThreads + 1> m_slots;
  std::thread m_thread;
};

// The answers each export gave, counted, and the ones no client may get.
class Tally {
 public:
  void Add(const char* call, int32_t answer, std::chrono::steady_clock::duration took = {}) {
    std::lock_guard guard(m_lock);
    ++m_answers[call][answer];
    auto& longest = m_longest[call][answer];
    longest = std::max(longest, took);
  }
  std::string Report() const {
    std::lock_guard guard(m_lock);
    std::string text;
    for (const auto& [call, answers] : m_answers) {
      text += "  " + call + ":";
      for (const auto& [code, n] : answers) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_longest.at(call).at(code)).count();
        text += " " + std::to_string(code) + "x" + std::to_string(n) + " (" + std::to_string(ms) + " ms)";
      }
      text += "\n";
    }
    return text;
  }
  // The answers a call gave that are not among those it may give; a call
  // with no entry may give none.
  std::vector<std::string> Unexpected(const std::map<std::string, std::set<int32_t>>& allowed) const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> wrong;
    for (const auto& [call, answers] : m_answers) {
      const auto may = allowed.find(call);
      for (const auto& [code, n] : answers)
        if (may == allowed.end() || !may->second.count(code))
          wrong.push_back(call + " answered " + std::to_string(code) + " (" + std::to_string(n) + " times)");
    }
    return wrong;
  }

 private:
  mutable std::mutex m_lock;
  std::map<std::string, std::map<int32_t, int>> m_answers;
  // The longest time a call took to give each answer.
  std::map<std::string, std::map<int32_t, std::chrono::steady_clock::duration>> m_longest;
};

// The pages the run scanned whole, and those among them that showed no
// stacked sheet's mark.
struct PageCount {
  std::atomic<int> whole{0};
  std::atomic<int> wrongContent{0};
  std::atomic<int> started{0};
};

// What a page's callback does, drawn when the page starts.
enum class CallbackDoes { kTakeAll, kStopPage, kCancelJob, kCancelByCall, kAskStatus, kListDevices, kStopJob, kEndPage };
constexpr int kCallbackDoes = 8;

// The scan requests the clients choose from: small pages, so that the run
// does many of them.  All are 100 dpi windows of one size, gray or colour:
// a page's size tells which, whichever thread set the parameters.
std::vector<ScanParameter> Requests() {
  using classic_test::Request;
  ScanParameter continuous = Request(kModeGray, 8, 1, 100);
  continuous.CtrlMode = 0x04;
  ScanParameter twoSheets = Request(kModeGray, 8, 1, 100);
  twoSheets.JobPages = 2;
  return {Request(kModeGray, 8, 1, 100), Request(kModeColor, 24, 1, 100), Request(kModeGray, 8, 4, 100), continuous,
          twoSheets};
}

// A page's callback state: kept for the whole run, since the page's thread
// may call it after the call that started the page has returned.
struct PageClient {
  Watchdog* watchdog = nullptr;
  Tally* tally = nullptr;
  PageCount* count = nullptr;
  uint32_t sheets = 0;  // the sheets stacked
  int slot = 0;
  CallbackDoes does = CallbackDoes::kTakeAll;
  int after = 0;  // calls before it does it
  std::atomic<int> calls{0};
  int32_t handle = 0;  // the handle variable the page was started with
  std::vector<uint8_t> data;  // the page's bytes, until it ends
  std::atomic<bool> finished{false};  // the page's last call came

  static int32_t HXAPI Callback(uintptr_t data, int32_t* h, void* buffer, uint32_t size, int32_t, int32_t,
                                const HXStatusList* status) {
    PageClient& self = *reinterpret_cast<PageClient*>(data);
    if (buffer && size) self.data.insert(self.data.end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    bool ended = false, failed = false;
    for (int32_t code : status->Codes) {
      ended = ended || code == HX_ERR_END_OF_PAGE || code == HX_ERR_END_OF_FILE;
      failed = failed || (code && code != HX_ERR_END_OF_PAGE && code != HX_ERR_END_OF_FILE);
    }
    if (ended) self.PageEnded();
    if (ended || failed) self.finished = true;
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
          const int32_t answer = HXGetDeviceList(0, &list, &count);
          // The scanner stays plugged in: a list is never empty.
          return answer == 0 && (count != 1 || !list) ? 1 : answer;
        });
        break;
      case CallbackDoes::kStopJob: call("callback HXStopJob", [&] { return HXStopJob(0, h); }); break;
      case CallbackDoes::kEndPage: call("callback HXStopScan(0)", [&] { return HXStopScan(0, h, 0); }); break;
    }
    return HX_CALLBACK_CONTINUE;
  }

  // A page that came whole is counted, and must show a stacked sheet's
  // mark (the front or the rear of the sheet).
  void PageEnded() {
    for (const ScanParameter& p : Requests()) {
      if (p.JobPages != 1 || p.CtrlMode != 0 || p.ScanMethod != 1) continue;
      if (data.size() != size_t(p.BytesPerLine) * p.LineNum) continue;
      ++count->whole;
      const int mark = classic_test::MarkOf(data, p);
      if (mark < 2 || uint32_t(mark / 2) > sheets) ++count->wrongContent;
      break;
    }
    data.clear();
  }
};

// Changes of the driver's devices that other threads' calls may meet: each
// counted as it begins and as it ends.
class Epochs {
 public:
  static constexpr uint64_t kChanging = ~uint64_t(0);
  // For a change's length.
  class Change {
   public:
    explicit Change(Epochs& e) : m_e(e) { ++m_e.m_begun; }
    ~Change() { ++m_e.m_ended; }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    Epochs& m_e;
  };
  // The changes made so far, or kChanging while one is under way.
  uint64_t Now() const {
    const uint64_t ended = m_ended, begun = m_begun;
    return begun == ended ? ended : kChanging;
  }
  // No change began since `at` (a value of Now()) and none is under way.
  bool Since(uint64_t at) const { return at != kChanging && m_begun == at && m_ended == at; }

 private:
  std::atomic<uint64_t> m_begun{0}, m_ended{0};
};

// One step of a client thread, drawn before the run: the call, and what it
// would use.
struct Step {
  int choice = 0;
  size_t request = 0;
  CallbackDoes does = CallbackDoes::kTakeAll;
  int after = 0;
  bool reopenDriver = false;  // the way back when the device went away
  bool waitForPage = false;   // a page started waits for its last call, as a client does
};

// A thread's steps from its seed alone: the answers the calls get change
// nothing of what the thread calls after.
std::vector<Step> DrawSteps(uint64_t seed) {
  std::mt19937_64 random(seed);
  // The weights of the calls, in the order of the client's switch.
  std::discrete_distribution<int> pick({1, 1, 4, 6, 3, 3, 10, 4, 5, 16, 14, 8, 10, 4, 3, 3, 2, 3});
  std::vector<Step> steps(kCallsPerThread);
  for (Step& step : steps) {
    step.choice = pick(random);
    step.request = size_t(random() % Requests().size());
    step.does = CallbackDoes(random() % kCallbackDoes);
    step.after = int(random() % 4);
    step.reopenDriver = random() % 2 == 0;
    step.waitForPage = random() % 4 != 0;
  }
  return steps;
}

class SeveralClients : public classic_test::ScanFixture {
 protected:
  static constexpr uint32_t kSheets = kThreads * kCallsPerThread + 20;

  void SetUp() override {
    // The seed comes first, on both streams and at once: whatever happens
    // later in the run, it is there to run the run again.
    m_seed = RunSeed();
    std::printf("seed 0x%016" PRIx64 " (PX480N_CLIENTS_SEED runs it again)\n", m_seed);
    std::fflush(stdout);
    std::fprintf(stderr, "seed 0x%016" PRIx64 "\n", m_seed);
    RecordProperty("seed", std::to_string(m_seed));
    ScanFixture::SetUp();
    // Paper for every page the run may start.
    Engine().StackTestSheets(kSheets);
  }

  // One client thread: the steps drawn from its seed.
  void Client(int slot, uint64_t seed) {
    const std::vector<ScanParameter> requests = Requests();
    int32_t h = handle;
    bool gone = false;  // the last call found no device: open it again
    // The driver's rescans (HXInitializeDriver, HXTerminateDriver: each
    // makes new devices, not opened and without parameters) counted before
    // this thread last opened the device, and the device set-ups (those
    // and resets, HXInitializeDevice) before it last set parameters.  A
    // call that finds the device not opened, or without parameters of its
    // own since it was set up, answers -2005 (the parameter check, or the
    // device refusing the window): the test tells that state by these
    // counts.
    uint64_t openedAt = 0, parametersAt = 0;
    auto call = [&](const char* name, auto&& export_call) {
      m_watchdog->Enter(slot, name);
      const auto began = std::chrono::steady_clock::now();
      const int32_t answer = export_call();
      m_watchdog->Leave(slot);
      const auto took = std::chrono::steady_clock::now() - began;
      const bool afterRescan = !m_rescans.Since(openedAt) || !m_setUps.Since(parametersAt);
      // A call that waited the device's 10 s for another thread's turn
      // (a page's end held up by a slow callback, say) answers busy.
      const bool afterTheWait = answer == HX_ERR_DRIVER_BUSY && took >= kDeviceWait;
      const std::string label = answer == HX_ERR_PARAMETER && afterRescan ? std::string(name) + " after a rescan"
                                : afterTheWait                          ? std::string(name) + " after the device's wait"
                                                                        : std::string(name);
      m_tally.Add(label.c_str(), answer, took);
      gone = answer == HX_ERR_SCANNER_NOT_FOUND;
      return answer;
    };
    for (const Step& step : DrawSteps(seed)) {
      // A client whose device went away opens it again, and the driver
      // first when that is gone too.
      const int choice = gone ? (step.reopenDriver ? 0 : 3) : step.choice;
      switch (choice) {
        case 0: {
          Epochs::Change rescan(m_rescans), setUp(m_setUps);
          call("HXInitializeDriver", [] { return HXInitializeDriver(0x0102); });
          break;
        }
        case 1: {
          Epochs::Change rescan(m_rescans), setUp(m_setUps);
          call("HXTerminateDriver", [] { return HXTerminateDriver(0); });
          break;
        }
        case 2:
          call("HXGetDeviceList", [] {
            DeviceListHeader* list = nullptr;
            int32_t count = 0;
            return HXGetDeviceList(0, &list, &count);
          });
          break;
        case 3: {
          int32_t opened = 0;
          const uint64_t rescans = m_rescans.Now();
          Epochs::Change setUp(m_setUps);
          if (call("HXInitializeDevice", [&] { return HXInitializeDevice(0, nullptr, &opened); }) == 0) {
            h = opened;
            openedAt = rescans;
          }
          break;
        }
        case 4: call("HXTerminateDevice", [&] { return HXTerminateDevice(0, &h); }); break;
        case 5: {
          Epochs::Change setUp(m_setUps);
          call("HXResetDevice", [&] { return HXResetDevice(0, &h, 0); });
          break;
        }
        case 6: {
          const ScanParameter& p = requests[step.request];
          const uint64_t setUps = m_setUps.Now();
          if (call("HXSetParameter", [&] { return HXSetParameter(0, &h, &p); }) == 0) parametersAt = setUps;
          break;
        }
        case 7: call("HXStartJob", [&] { return HXStartJob(0, &h); }); break;
        case 8: call("HXStopJob", [&] { return HXStopJob(0, &h); }); break;
        case 9:
        case 13: {
          PageClient& page = NewPage(slot, step);
          page.handle = h;
          const uintptr_t data = reinterpret_cast<uintptr_t>(&page);
          int32_t answer;
          if (choice == 9)
            answer = call("HXStartScan", [&] { return HXStartScan(data, &page.handle, PageClient::Callback, 0x1000); });
          else
            answer = call("HXStartRead", [&] { return HXStartRead(data, &page.handle, PageClient::Callback, 0x1000); });
          if (answer == 0) {
            ++m_pages.started;
            // Another thread may end the page first: then its last call
            // never comes, and the wait ends with its bound.
            for (int waited = 0; step.waitForPage && !page.finished && waited < 2000; ++waited)
              std::this_thread::sleep_for(1ms);
          }
          break;
        }
        case 10: call("HXStopScan(0)", [&] { return HXStopScan(0, &h, 0); }); break;
        case 11: call("HXStopScan(1)", [&] { return HXStopScan(0, &h, 1); }); break;
        case 12: call("HXDeviceStatus", [&] { return HXDeviceStatus(0, &h); }); break;
        case 14: call("HXStopRead", [&] { return HXStopRead(0, &h); }); break;
        case 15:
          call("HXReadNVMData", [&] {
            void* record = nullptr;
            return HXReadNVMData(0, &h, &record, 0, 0);
          });
          break;
        case 16: call("HXTestNVM", [&] { return HXTestNVM(0, &h); }); break;
        case 17:
          call("HXReadPushButton", [&] {
            PushButtonData* buttons = nullptr;
            return HXReadPushButton(0, &h, &buttons);
          });
          break;
      }
    }
  }

  // The application's status display: polls the scanner until the run
  // ends, on the handle it was given.
  void Poller(const std::atomic<bool>& stop) {
    int32_t h = handle;
    while (!stop) {
      m_watchdog->Enter(2 * kThreads, "polling HXDeviceStatus");
      const int32_t answer = HXDeviceStatus(0, &h);
      m_watchdog->Leave(2 * kThreads);
      m_tally.Add("polling HXDeviceStatus", answer);
      std::this_thread::sleep_for(1ms);
    }
  }

  // A new page's callback state, with what its callback will do.
  PageClient& NewPage(int slot, const Step& step) {
    std::lock_guard guard(m_pagesLock);
    PageClient& page = m_pageClients.emplace_back();
    page.watchdog = m_watchdog.get();
    page.tally = &m_tally;
    page.count = &m_pages;
    page.sheets = kSheets;
    page.slot = kThreads + slot;
    page.does = step.does;
    page.after = step.after;
    return page;
  }

  uint64_t m_seed = 0;
  Epochs m_rescans, m_setUps;
  std::unique_ptr<Watchdog> m_watchdog;
  Tally m_tally;
  PageCount m_pages;
  std::mutex m_pagesLock;
  std::deque<PageClient> m_pageClients;
};

// The answers each call may give on these paths.  Every device call may
// find its handle gone (-2019: another thread let the device or the
// driver go).  A page ends short of paper when the feeder runs dry (-2015)
// and reports a cancel as a read aborted (-2010) to the calls that end it.
// Busy answers are the documented ones only: HXDeviceStatus while a job
// runs (-2001), a second page started while one is read (-2001), and the
// callback's calls that could only go on once its page ends (-2000) - a
// call on a client thread answers -2000 only after it waited its turn for
// the device's 10 s.
std::map<std::string, std::set<int32_t>> AllowedAnswers() {
  const int32_t gone = HX_ERR_SCANNER_NOT_FOUND, noPaper = HX_ERR_NO_PAPER, aborted = HX_ERR_READ_ABORTED;
  std::map<std::string, std::set<int32_t>> allowed = {
      {"HXInitializeDriver", {0}},
      {"HXTerminateDriver", {0}},
      {"HXGetDeviceList", {0}},
      {"HXInitializeDevice", {0, gone, noPaper, aborted}},
      {"HXTerminateDevice", {0, gone}},
      {"HXResetDevice", {0, gone, noPaper, aborted}},
      {"HXSetParameter", {0, gone}},
      {"HXStartJob", {0, gone}},
      {"HXStopJob", {0, gone, noPaper, aborted}},
      {"HXStartScan", {0, gone, noPaper, HX_ERR_SCANNER_BUSY}},
      {"HXStartRead", {0, gone, noPaper, HX_ERR_SCANNER_BUSY}},
      {"HXStopScan(0)", {0, gone, noPaper, aborted}},
      {"HXStopRead", {0, gone, noPaper, aborted}},
      {"HXStopScan(1)", {0, gone}},
      {"HXDeviceStatus", {0, gone, HX_ERR_SCANNER_BUSY}},
      // The NVM record's read and test need the device's commands: busy
      // at once while a job holds the device.  The buttons read as none
      // then.
      {"HXReadNVMData", {0, gone, HX_ERR_DRIVER_BUSY}},
      {"HXTestNVM", {0, gone, HX_ERR_DRIVER_BUSY}},
      {"HXReadPushButton", {0, gone}},
      {"polling HXDeviceStatus", {0, gone, HX_ERR_SCANNER_BUSY}},
      {"callback HXStopScan(1)", {0}},
      {"callback HXDeviceStatus", {HX_ERR_SCANNER_BUSY}},
      {"callback HXGetDeviceList", {0}},
      {"callback HXStopJob", {HX_ERR_DRIVER_BUSY}},
      // Its own page's end is refused; a turn another thread holds first
      // is the busy answer.
      {"callback HXStopScan(0)", {HX_ERR_PARAMETER, HX_ERR_DRIVER_BUSY}},
      // A device the driver made anew and no thread has opened, or opened
      // and no thread has given parameters.
      {"HXSetParameter after a rescan", {HX_ERR_PARAMETER}},
      {"HXStartScan after a rescan", {HX_ERR_PARAMETER}},
      {"HXStartRead after a rescan", {HX_ERR_PARAMETER}},
      // A device not opened since the driver made it anew has not been
      // asked what it is: it reads no NVM record.
      {"HXReadNVMData after a rescan", {HX_ERR_PARAMETER}},
      {"HXTestNVM after a rescan", {HX_ERR_PARAMETER}},
  };
  // A page started on a device that has no parameters although this
  // thread gave them since the last set-up: parameters given while
  // another thread's job runs are checked against the job's and not kept
  // (HXSetParameter answers 0), so the device may still have none.  The
  // test cannot tell that state from its own calls.
  allowed["HXStartScan"].insert(HX_ERR_PARAMETER);
  allowed["HXStartRead"].insert(HX_ERR_PARAMETER);
  for (const char* call : {"HXInitializeDevice", "HXTerminateDevice", "HXResetDevice", "HXSetParameter", "HXStartJob",
                           "HXStopJob", "HXStartScan", "HXStartRead", "HXStopScan(0)", "HXStopRead", "HXDeviceStatus",
                           "HXReadPushButton"})
    allowed[std::string(call) + " after the device's wait"] = {HX_ERR_DRIVER_BUSY};
  return allowed;
}

TEST_F(SeveralClients, RandomLegalCallsEndAndTheScannerScansAfter) {
  const uint64_t seed = m_seed;
  m_watchdog = std::make_unique<Watchdog>(seed);
  std::atomic<bool> stop{false};
  std::thread poller([&] { Poller(stop); });
  std::vector<std::thread> clients;
  for (int i = 0; i < kThreads; ++i) clients.emplace_back([this, i, seed] { Client(i, seed + uint64_t(i)); });
  for (std::thread& t : clients) t.join();
  stop = true;
  poller.join();
  m_watchdog->Enter(0, "HXTerminateDriver after the run");
  m_tally.Add("HXTerminateDriver", HXTerminateDriver(0));
  m_watchdog->Leave(0);
  std::printf("answers:\n%s", m_tally.Report().c_str());
  std::printf("pages started %d, whole %d\n", m_pages.started.load(), m_pages.whole.load());

  for (const std::string& wrong : m_tally.Unexpected(AllowedAnswers()))
    ADD_FAILURE() << wrong << " (seed " << seed << ")";
  // Useful work: pages that came whole, each showing a sheet of the stack.
  EXPECT_GE(m_pages.whole, kWholePagesFloor) << "seed " << seed;
  EXPECT_EQ(m_pages.wrongContent, 0) << "seed " << seed;

  // The scanner scans a whole page afterwards.
  Open();
  ScanWholePage(classic_test::Request(kModeGray, 8, 1, 200));
  m_watchdog.reset();
}

}  // namespace
