// Several client threads at the scanners at once, each calling the
// driver's exports in a random but legal order: jobs and pages started and
// stopped, cancels from the callback and from another thread, status and
// device queries, the NVM record read, written back and tested, the
// buttons, the sensors and the device's ability read, the device and the
// driver terminated and initialised again, and callbacks that call exports
// themselves; beside them a thread polls the scanners' status, as an
// application's status display does.  One run has one scanner; the others
// have two, each thread at one of them or at both, in one process and in
// two (a second process runs the same kind of plan, at the same scanners,
// at the same time).  Every call must return within a bound and answer one
// of the codes that call can give in its situation; every page that came
// whole must show a sheet of its scanner's stack, the sheets of a scanner
// in feed order across the threads and processes, none read twice, and no
// sheet skipped unless a call that may cost it (a page that did not come
// whole, a cancel, a job stopped, a device reset, opened or let go, the
// driver initialised or let go) came about it; the scanners then scan whole
// pages.  The run is seeded: each run draws a new seed and prints it before
// it starts, PX480N_CLIENTS_SEED runs one again.  The seed fixes what each
// thread calls, in which order and with what, whatever the calls answer;
// the threads' interleaving is the machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PX480n.h"
#include "ScanFixture.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/Sheet.h"
#include "platform/clock.h"
#include "px_test.h"

namespace {

using namespace std::chrono_literals;

// Far above any call's time on a loaded machine under the sanitizers (the
// longest wait the driver knows is the device lock's 10 s): a call past it
// has hung.
constexpr auto kCallBound = 90s;
// The device's wait (the lock's, and a call's for another thread's turn at
// the job), in the platform's clock's milliseconds.
constexpr ULONGLONG kDeviceWaitMs = 10000;
// The whole run's bound, below ctest's limit for the test (300 s, 600 s in
// the sanitizer rounds): a run past it has hung late, and ends with its
// seed on the error stream rather than being killed without it.
constexpr auto kRunBound = 240s;
// The sheets of the second scanner are numbered from here on, so that a
// page's mark tells its scanner.
constexpr uint32_t kSecondScannersSheets = 1000;
// A page read whole may cost at most this many sheets beside its own for
// each call about it that may cost sheets: the page being read and the
// sheet drawn in ahead of it.
constexpr int kSheetsACallMayCost = 2;

// A moment of the machine's monotonic clock, the same in every process.
int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The name a call's answer is counted under: a call that waited the
// device's 10 s in vain is told apart, since only that wait lets most calls
// answer busy.
std::string Labelled(const std::string& call, int32_t answer, ULONGLONG tookMs) {
  return answer == HX_ERR_DRIVER_BUSY && tookMs >= kDeviceWaitMs ? call + " after the device's wait" : call;
}

uint64_t RunSeed() {
  if (const char* text = std::getenv("PX480N_CLIENTS_SEED")) return std::strtoull(text, nullptr, 0);
  return std::random_device{}() * 0x100000001ull ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// What each thread is calling, for the watchdog: a call past the bound ends
// the program with the call, the thread and the seed.
class Watchdog {
 public:
  Watchdog(uint64_t seed, int threads)
      : m_seed(seed),
        m_threads(threads),
        m_start(std::chrono::steady_clock::now()),
        m_slots(std::make_unique<Slot[]>(size_t(2 * threads + 1))),
        m_thread([this] { Watch(); }) {}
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
      for (int i = 0; i < 2 * m_threads + 1; ++i) {
        const char* call = m_slots[size_t(i)].call;
        const auto took = std::chrono::steady_clock::duration(now - m_slots[size_t(i)].since);
        if (call && took > kCallBound) {
          std::fprintf(stderr, "seed 0x%016" PRIx64 ": %s on %s did not return within %lld s\n", m_seed, call,
                       i < m_threads ? "a client thread" : i < 2 * m_threads ? "a callback" : "the polling thread",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCallBound).count()));
          std::fflush(stderr);
          std::_Exit(1);
        }
      }
    }
  }
  const uint64_t m_seed;
  const int m_threads;
  const std::chrono::steady_clock::time_point m_start;
  std::atomic<bool> m_done{false};
  // One slot a client thread, one for the callbacks of each, and one for
  // the polling thread.
  std::unique_ptr<Slot[]> m_slots;
  std::thread m_thread;
};

// The answers each export gave, counted, and the ones no client may get.
class Tally {
 public:
  void Add(const std::string& call, int32_t answer, ULONGLONG tookMs = 0, int n = 1) {
    std::lock_guard guard(m_lock);
    m_answers[call][answer] += n;
    auto& longest = m_longest[call][answer];
    longest = std::max(longest, tookMs);
  }
  std::string Report() const {
    std::lock_guard guard(m_lock);
    std::string text;
    for (const auto& [call, answers] : m_answers) {
      text += "  " + call + ":";
      for (const auto& [code, n] : answers)
        text += " " + std::to_string(code) + "x" + std::to_string(n) + " (" +
                std::to_string(m_longest.at(call).at(code)) + " ms)";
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
  // Each count on a line of its own: "answer <code> <n> <ms> <call>".
  void Write(std::ostream& out) const {
    std::lock_guard guard(m_lock);
    for (const auto& [call, answers] : m_answers)
      for (const auto& [code, n] : answers)
        out << "answer " << code << " " << n << " " << m_longest.at(call).at(code) << " " << call << "\n";
  }

 private:
  mutable std::mutex m_lock;
  std::map<std::string, std::map<int32_t, int>> m_answers;
  // The longest time a call took to give each answer, in clock ms.
  std::map<std::string, std::map<int32_t, ULONGLONG>> m_longest;
};

// Where each scanner's sheets came out, and the calls that may have cost
// sheets: what the feed-order check reads, from every process of a run.
class SheetLog {
 public:
  // A page read whole, showing mark `code`: its first data came at
  // `began`, its end at `at`.
  struct Page {
    int scanner;
    int code;
    int64_t began, at;
    int process = 1;
  };
  // A call (or a page that did not come whole) at `scanner` (-1: both)
  // that may cost sheets, from `begin` to `end`.
  struct Cost {
    int scanner;
    int64_t begin, end;
    std::string what;
    int process = 1;
  };
  void AddPage(Page page) {
    std::lock_guard guard(m_lock);
    m_pages.push_back(page);
  }
  void AddCost(Cost cost) {
    std::lock_guard guard(m_lock);
    m_costs.push_back(std::move(cost));
  }
  void Write(std::ostream& out) const {
    std::lock_guard guard(m_lock);
    for (const Page& p : m_pages) out << "page " << p.scanner << " " << p.code << " " << p.began << " " << p.at << "\n";
    for (const Cost& c : m_costs) out << "cost " << c.scanner << " " << c.begin << " " << c.end << " " << c.what << "\n";
  }
  // Takes a line Write wrote in process `process`; false for any other
  // line.
  bool Read(const std::string& line, int process) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "page") {
      Page p{};
      in >> p.scanner >> p.code >> p.began >> p.at;
      p.process = process;
      AddPage(p);
    } else if (kind == "cost") {
      Cost c{};
      in >> c.scanner >> c.begin >> c.end >> std::ws;
      std::getline(in, c.what);
      c.process = process;
      AddCost(c);
    } else {
      return false;
    }
    return true;
  }
  // The faults of scanner `scanner`'s pages, whose sheets are numbered
  // from `base` + 1: every page after the one before it in feed order,
  // never the same side again, and every sheet skipped paid for by calls
  // that came about it.
  // `skippedSheets` counts the sheets skipped (paid for or not).
  std::vector<std::string> FeedOrderFaults(int scanner, uint32_t base, int* skippedSheets) const {
    std::lock_guard guard(m_lock);
    std::vector<Page> pages;
    for (const Page& p : m_pages)
      if (p.scanner == scanner) pages.push_back(p);
    std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.at < b.at; });
    std::vector<std::string> faults;
    // Before the first page: as if the rear of the sheet before the stack.
    int before = int(2 * base + 1);
    // Since the page before began to come.
    int64_t since = 0;
    for (const Page& p : pages) {
      const std::string where = "scanner " + std::to_string(scanner + 1) + ": sheet " + std::to_string(p.code / 2) +
                                (p.code % 2 ? " (rear)" : "") + " after sheet " + std::to_string(before / 2) +
                                (before % 2 ? " (rear)" : "");
      if (p.code <= before) {
        faults.push_back(where + ": out of feed order or read twice");
      } else {
        // The next side is the rear of the sheet before (a duplex page) or
        // the next sheet's front.
        const int skipped = p.code / 2 - before / 2 - 1;
        if (skipped > 0) {
          *skippedSheets += skipped;
          // The calls about the skip: from the page before (a cancel while it
          // is read may leave it whole and cost the sheet drawn in after it)
          // to this page.
          int costs = 0;
          std::string named;
          for (const Cost& c : m_costs)
            if ((c.scanner == scanner || c.scanner < 0) && c.begin < p.at && c.end > since) {
              ++costs;
              if (named.size() < 200) named += " " + c.what + ";";
            }
          if (skipped > kSheetsACallMayCost * costs)
            faults.push_back(where + ": " + std::to_string(skipped) + " sheets lost, " + std::to_string(costs) +
                             " calls about it:" + named + "\n" + Around(since, p.at));
        }
      }
      before = std::max(before, p.code);
      since = p.began;
    }
    return faults;
  }
  // What came from 2 s before `from` to `to`, in ms from `from`: to
  // tell a fault's story (m_lock held).
  std::string Around(int64_t from, int64_t to) const {
    const int64_t early = from - 2'000'000'000;
    auto ms = [&](int64_t t) { return std::to_string((t - from) / 1'000'000); };
    std::vector<std::pair<int64_t, std::string>> lines;
    for (const Page& p : m_pages)
      if (p.at >= early && p.began <= to)
        lines.emplace_back(p.began, "  " + ms(p.began) + ".." + ms(p.at) + " ms process " +
                                        std::to_string(p.process) + ": scanner " + std::to_string(p.scanner + 1) +
                                        " page whole, sheet " + std::to_string(p.code / 2) + (p.code % 2 ? " (rear)" : ""));
    for (const Cost& c : m_costs)
      if (c.end >= early && c.begin <= to)
        lines.emplace_back(c.begin, "  " + ms(c.begin) + ".." + ms(c.end) + " ms process " +
                                        std::to_string(c.process) + ": " +
                                        (c.scanner < 0 ? std::string("both scanners")
                                                       : "scanner " + std::to_string(c.scanner + 1)) +
                                        " " + c.what);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& [at, line] : lines) text += line + "\n";
    return text;
  }

  size_t Pages(int scanner) const {
    std::lock_guard guard(m_lock);
    return size_t(std::count_if(m_pages.begin(), m_pages.end(), [&](const Page& p) { return p.scanner == scanner; }));
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Page> m_pages;
  std::vector<Cost> m_costs;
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

// The scanners of a run: how many, and their sheets.
struct Stacks {
  int scanners = 1;
  uint32_t sheets = 0;  // stacked at each scanner
  // The scanner whose stack holds the sheet of mark `code`, or -1.
  int ScannerOf(int code) const {
    const uint32_t sheet = uint32_t(code / 2);
    for (int s = 0; s < scanners; ++s) {
      const uint32_t base = s == 0 ? 0 : kSecondScannersSheets;
      if (code >= 2 && sheet > base && sheet <= base + sheets) return s;
    }
    return -1;
  }
};

// A page's callback state: kept for the whole run, since the page's thread
// may call it after the call that started the page has returned.
struct PageClient {
  Watchdog* watchdog = nullptr;
  Tally* tally = nullptr;
  PageCount* count = nullptr;
  SheetLog* sheets = nullptr;
  const Stacks* stacks = nullptr;
  int scanner = 0;  // the scanner the page was started at
  int slot = 0;
  CallbackDoes does = CallbackDoes::kTakeAll;
  int after = 0;  // calls before it does it
  std::atomic<int> calls{0};
  int32_t handle = 0;  // the handle variable the page was started with
  std::vector<uint8_t> data;  // the page's bytes, until it ends
  std::atomic<bool> finished{false};  // the page's last call came
  std::atomic<bool> whole{false};     // the page came whole
  int64_t startBegan = 0, startEnded = 0;  // the call that started it
  int64_t firstDataAt = 0;  // its first data came

  static int32_t HXAPI Callback(uintptr_t data, int32_t* h, void* buffer, uint32_t size, int32_t, int32_t,
                                const HXStatusList* status) {
    PageClient& self = *reinterpret_cast<PageClient*>(data);
    if (buffer && size && self.data.empty()) self.firstDataAt = Now();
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
      const int64_t began = Now();
      self.tally->Add(name, export_call());
      self.watchdog->Leave(self.slot);
      return began;
    };
    // What may cost the sheet drawn in ahead of this one.
    auto cost = [&](int64_t began, const char* what) { self.sheets->AddCost({self.scanner, began, Now(), what}); };
    switch (self.does) {
      case CallbackDoes::kTakeAll: break;
      case CallbackDoes::kStopPage: cost(Now(), "a callback stopping its page"); return HX_CALLBACK_STOP_PAGE;
      case CallbackDoes::kCancelJob: cost(Now(), "a callback cancelling its job"); return HX_CALLBACK_CANCEL_JOB;
      case CallbackDoes::kCancelByCall:
        cost(call("callback HXStopScan(1)", [&] { return HXStopScan(0, h, 1); }), "a callback's HXStopScan(1)");
        break;
      case CallbackDoes::kAskStatus: call("callback HXDeviceStatus", [&] { return HXDeviceStatus(0, h); }); break;
      case CallbackDoes::kListDevices:
        call("callback HXGetDeviceList", [&] {
          DeviceListHeader* list = nullptr;
          int32_t count = 0;
          const int32_t answer = HXGetDeviceList(0, &list, &count);
          // The scanners stay plugged in: a list is never empty.
          return answer == 0 && (count != self.stacks->scanners || !list) ? 1 : answer;
        });
        break;
      case CallbackDoes::kStopJob: call("callback HXStopJob", [&] { return HXStopJob(0, h); }); break;
      case CallbackDoes::kEndPage: call("callback HXStopScan(0)", [&] { return HXStopScan(0, h, 0); }); break;
    }
    return HX_CALLBACK_CONTINUE;
  }

  // A page that came whole is counted and logged, and must show a sheet
  // of a scanner's stack (the front or the rear of the sheet).
  void PageEnded() {
    for (const ScanParameter& p : Requests()) {
      if (p.JobPages != 1 || p.CtrlMode != 0 || p.ScanMethod != 1) continue;
      if (data.size() != size_t(p.BytesPerLine) * p.LineNum) continue;
      ++count->whole;
      whole = true;
      const int mark = classic_test::MarkOf(data, p);
      const int at = stacks->ScannerOf(mark);
      if (at < 0) ++count->wrongContent;
      else sheets->AddPage({at, mark, firstDataAt, Now()});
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

// The calls a thread chooses from, in the order of the client's switch.
enum Choice {
  kInitializeDriver, kTerminateDriver, kGetDeviceList, kInitializeDevice, kTerminateDevice, kResetDevice,
  kSetParameter, kStartJob, kStopJob, kStartScan, kEndPage, kCancel, kDeviceStatus, kStartRead, kStopRead,
  kReadNvm, kTestNvm, kReadButtons, kAbility, kSensor, kWriteNvm, kFlashInfo, kChoices
};

// The weights of the calls: those of one scanner in one process, and the
// control and NVM exports beside them.
const std::vector<double> kOneScannersMix = {1, 1, 4, 6, 3, 3, 10, 4, 5, 16, 14, 8, 10, 4, 3, 3, 2, 3, 0, 0, 0, 0};
// With four threads at two scanners the driver's and the devices' set-ups
// are rarer: each makes every thread's next pages wait for parameters.
const std::vector<double> kFullMix = {0.3, 0.3, 3, 2, 1, 1.5, 10, 4, 4, 16, 14, 6, 6, 4, 3, 3, 2, 3, 3, 3, 3, 2};

// One step of a client thread, drawn before the run: the call, and what it
// would use.
struct Step {
  int choice = 0;
  int scanner = 0;
  size_t request = 0;
  CallbackDoes does = CallbackDoes::kTakeAll;
  int after = 0;
  bool reopenDriver = false;  // the way back when the device went away
  bool waitForPage = false;   // a page started waits for its last call, as a client does
  bool setFirst = false;      // a page started is given its parameters first, where the plan says so
  bool endTwice = false;      // a page ended is ended again, where the plan says so
};

// A thread's steps from its seed alone: the answers the calls get change
// nothing of what the thread calls after.  A thread calls at scanner
// `scanner`, or at either when it is -1.
std::vector<Step> DrawSteps(uint64_t seed, int calls, const std::vector<double>& mix, int scanner,
                            int reopenDriverOneIn) {
  std::mt19937_64 random(seed);
  std::discrete_distribution<int> pick(mix.begin(), mix.end());
  std::vector<Step> steps(static_cast<size_t>(calls));
  for (Step& step : steps) {
    step.choice = pick(random);
    step.request = size_t(random() % Requests().size());
    step.does = CallbackDoes(random() % kCallbackDoes);
    step.after = int(random() % 4);
    step.reopenDriver = random() % uint64_t(reopenDriverOneIn) == 0;
    step.waitForPage = random() % 4 != 0;
    step.scanner = scanner >= 0 ? scanner : int(random() % 2);
    step.setFirst = random() % 4 != 0;
    step.endTwice = random() % 3 == 0;
  }
  return steps;
}

// One process's part of a run: its client threads and its polling thread
// at the scanners the driver lists, and what they were answered.
class ClientRun {
 public:
  struct Plan {
    uint64_t seed = 0;
    int threads = 3;
    int callsPerThread = 200;
    const std::vector<double>* mix = &kOneScannersMix;
    // A thread whose device went away opens the driver again once in so
    // many times, else the device.
    int reopenDriverOneIn = 2;
    // Whether a thread gives a page's parameters right before it starts
    // the page, as most clients do, ends the page it saw end (some twice,
    // the second time with HXStopRead), and opens a device again that
    // the driver made anew (where the steps draw it).
    bool clientHabits = false;
    // How long a thread waits for its page's last call, in ms: another
    // thread may have ended the page, and then it never comes.
    int pageWaitMs = 2000;
    Stacks stacks;
    // The scanners' target ids (empty with one scanner: the first is
    // opened without one).
    std::vector<std::string> ids;
  };

  explicit ClientRun(Plan plan) : m_plan(std::move(plan)), m_watchdog(m_plan.seed, m_plan.threads) {}

  // Runs the threads until each has made its calls, on the handles the
  // caller opened; then lets the driver go.
  void Run(const int32_t (&handles)[2]) {
    std::atomic<bool> stop{false};
    std::thread poller([&] { Poller(stop, handles); });
    std::vector<std::thread> clients;
    for (int i = 0; i < m_plan.threads; ++i)
      clients.emplace_back([this, i, &handles] { ClientThread(*this, i, handles).Run(m_plan.seed + uint64_t(i)); });
    for (std::thread& t : clients) t.join();
    stop = true;
    poller.join();
    m_watchdog.Enter(0, "HXTerminateDriver after the run");
    m_tally.Add("HXTerminateDriver", HXTerminateDriver(0));
    m_watchdog.Leave(0);
    // Every page that did not come whole may have cost sheets.
    std::lock_guard guard(m_pagesLock);
    for (const PageClient& page : m_pageClients)
      if (page.startEnded && !page.whole)
        m_sheets.AddCost({page.scanner, page.startBegan, page.startEnded, "a page that did not come whole"});
  }

  Tally& Answers() { return m_tally; }
  SheetLog& Sheets() { return m_sheets; }
  const PageCount& Pages() const { return m_pages; }
  Watchdog& Dog() { return m_watchdog; }

 private:
  // One client thread: the steps drawn from its seed, each call a function
  // of its own, and what the thread knows of the scanners between them.
  class ClientThread {
   public:
    ClientThread(ClientRun& run, int slot, const int32_t (&handles)[2])
        : m_run(run), m_plan(run.m_plan), m_slot(slot), m_hs{handles[0], handles[1]} {}

    void Run(uint64_t seed) {
      // With two scanners a thread in three calls at both, the others each
      // at one: the threads share the two handles.
      const int at = m_plan.stacks.scanners == 1 ? 0 : m_slot % 3 == 2 ? -1 : m_slot % 2;
      for (const Step& step : DrawSteps(seed, m_plan.callsPerThread, *m_plan.mix, at, m_plan.reopenDriverOneIn)) {
        m_step = &step;
        m_s = step.scanner;
        // A client whose device went away opens it again, and the driver
        // first when that is gone too, or (a client's habit) when the
        // device's open found nothing.
        const bool driverFirst = step.reopenDriver || (m_plan.clientHabits && m_openedLast[m_s]);
        const int choice = m_gone[m_s] ? (driverFirst ? kInitializeDriver : kInitializeDevice) : step.choice;
        m_openedLast[m_s] = choice == kInitializeDevice;
        switch (choice) {
          case kInitializeDriver: InitializeDriver(); break;
          case kTerminateDriver: TerminateDriver(); break;
          case kGetDeviceList: GetDeviceList(); break;
          case kInitializeDevice: InitializeDevice(); break;
          case kTerminateDevice: TerminateDevice(); break;
          case kResetDevice: ResetDevice(); break;
          case kSetParameter: SetParameters(); break;
          case kStartJob: StartJob(); break;
          case kStopJob: StopJob(); break;
          case kStartScan: StartPage(false); break;
          case kStartRead: StartPage(true); break;
          case kEndPage: EndPage(false); break;
          case kCancel: Cancel(); break;
          case kDeviceStatus: DeviceStatus(); break;
          case kStopRead: StopRead(); break;
          case kReadNvm: ReadNvm(); break;
          case kTestNvm: TestNvm(); break;
          case kReadButtons: ReadButtons(); break;
          case kAbility: Ability(); break;
          case kSensor: Sensor(); break;
          case kWriteNvm: WriteNvmBack(); break;
          case kFlashInfo: FlashInfo(); break;
        }
      }
    }

   private:
    // The handle variable of the step's scanner.
    int32_t& Handle() { return m_hs[m_s]; }

    // Calls export `name` at the step's scanner, under the watchdog, and
    // counts its answer.
    template <class Export>
    int32_t Call(const char* name, Export&& exportCall) {
      const int s = m_s;
      m_run.m_watchdog.Enter(m_slot, name);
      const ULONGLONG began = GetTickCount64();
      const int32_t answer = exportCall();
      m_run.m_watchdog.Leave(m_slot);
      const ULONGLONG took = GetTickCount64() - began;
      const bool afterRescan = !m_run.m_rescans.Since(m_openedAt[s]) || !m_run.m_setUps.Since(m_parametersAt[s]);
      // A call that waited the device's 10 s for another thread's turn (a
      // page's end held up by a slow callback, say) or for another
      // process's job answers busy.
      m_run.m_tally.Add(answer == HX_ERR_PARAMETER && afterRescan ? std::string(name) + " after a rescan"
                                                                  : Labelled(name, answer, took),
                        answer, took);
      // A device not found, or (a client's habit) not opened since the
      // driver looked for scanners anew: the client opens it (again).
      m_gone[s] = answer == HX_ERR_SCANNER_NOT_FOUND ||
                  (m_plan.clientHabits && answer == HX_ERR_PARAMETER && !m_run.m_rescans.Since(m_openedAt[s]));
      return answer;
    }
    // A call that may cost sheets at scanner `where` (-1: at both).
    template <class Export>
    int32_t Costly(int where, const char* name, Export&& exportCall) {
      const int64_t began = Now();
      const int32_t answer = Call(name, exportCall);
      m_run.m_sheets.AddCost({where, began, Now(), name});
      return answer;
    }

    void InitializeDriver() {
      std::unique_lock records(m_run.m_recordsRead);
      Epochs::Change rescan(m_run.m_rescans), setUp(m_run.m_setUps);
      Costly(-1, "HXInitializeDriver", [] { return HXInitializeDriver(0x0102); });
    }
    void TerminateDriver() {
      std::unique_lock records(m_run.m_recordsRead);
      Epochs::Change rescan(m_run.m_rescans), setUp(m_run.m_setUps), end(m_run.m_driverEnds);
      Costly(-1, "HXTerminateDriver", [] { return HXTerminateDriver(0); });
    }
    // The list this thread was handed last still reads as it did, whatever
    // the other threads listed since, unless the driver was let go (1: it
    // changed).
    void GetDeviceList() {
      std::shared_lock records(m_run.m_recordsRead);
      if (!m_keptNames.empty() && m_run.m_driverEnds.Since(m_keptAt))
        m_run.m_tally.Add("the last device list, read again", ListedNames(m_keptList) == m_keptNames ? 0 : 1);
      const uint64_t driverEnds = m_run.m_driverEnds.Now();
      const int scanners = m_plan.stacks.scanners;
      Call("HXGetDeviceList", [&] {
        DeviceListHeader* list = nullptr;
        int32_t count = 0;
        const int32_t answer = HXGetDeviceList(0, &list, &count);
        if (answer != 0 || count != scanners || !list) return answer ? answer : 1;
        m_keptList = list;
        m_keptNames = ListedNames(list);
        m_keptAt = driverEnds;
        return int32_t(m_keptNames.size()) == scanners ? 0 : 1;
      });
    }
    void InitializeDevice() {
      int32_t opened = 0;
      const uint64_t rescans = m_run.m_rescans.Now();
      Epochs::Change setUp(m_run.m_setUps);
      const char* id = m_plan.ids.empty() ? nullptr : m_plan.ids[size_t(m_s)].c_str();
      if (Costly(m_s, "HXInitializeDevice", [&] { return HXInitializeDevice(0, id, &opened); }) == 0) {
        Handle() = opened;
        m_openedAt[m_s] = rescans;
      }
    }
    void TerminateDevice() { Costly(m_s, "HXTerminateDevice", [&] { return HXTerminateDevice(0, &Handle()); }); }
    void ResetDevice() {
      Epochs::Change setUp(m_run.m_setUps);
      Costly(m_s, "HXResetDevice", [&] { return HXResetDevice(0, &Handle(), 0); });
    }
    void SetParameters() {
      const ScanParameter& p = m_requests[m_step->request];
      const uint64_t setUps = m_run.m_setUps.Now();
      if (Call("HXSetParameter", [&] { return HXSetParameter(0, &Handle(), &p); }) == 0) m_parametersAt[m_s] = setUps;
    }
    void StartJob() { Call("HXStartJob", [&] { return HXStartJob(0, &Handle()); }); }
    void StopJob() { Costly(m_s, "HXStopJob", [&] { return HXStopJob(0, &Handle()); }); }
    // A page started with HXStartScan, or `read` with HXStartRead, and
    // waited for as the step says.
    void StartPage(bool read) {
      const Step& step = *m_step;
      if (m_plan.clientHabits && step.setFirst) SetParameters();
      PageClient& page = m_run.NewPage(m_slot, step);
      page.handle = Handle();
      const uintptr_t data = reinterpret_cast<uintptr_t>(&page);
      const int64_t began = Now();
      int32_t answer;
      if (!read)
        answer = Call("HXStartScan", [&] { return HXStartScan(data, &page.handle, PageClient::Callback, 0x1000); });
      else
        answer = Call("HXStartRead", [&] { return HXStartRead(data, &page.handle, PageClient::Callback, 0x1000); });
      if (answer != 0) return;
      {
        std::lock_guard guard(m_run.m_pagesLock);
        page.startBegan = began;
        page.startEnded = Now();
      }
      ++m_run.m_pages.started;
      // Another thread may end the page first: then its last call never
      // comes, and the wait ends with its bound.
      for (int waited = 0; step.waitForPage && !page.finished && waited < m_plan.pageWaitMs; ++waited)
        std::this_thread::sleep_for(1ms);
      // A client that saw its page's last call ends the page, the way it
      // started it (and some end it twice).
      if (m_plan.clientHabits && page.finished) EndPage(read);
    }
    void EndPage(bool byStopRead) {
      if (byStopRead) Call("HXStopRead", [&] { return HXStopRead(0, &Handle()); });
      else Call("HXStopScan(0)", [&] { return HXStopScan(0, &Handle(), 0); });
      if (m_plan.clientHabits && m_step->endTwice) Call("HXStopRead", [&] { return HXStopRead(0, &Handle()); });
    }
    void Cancel() { Costly(m_s, "HXStopScan(1)", [&] { return HXStopScan(0, &Handle(), 1); }); }
    void DeviceStatus() { Call("HXDeviceStatus", [&] { return HXDeviceStatus(0, &Handle()); }); }
    void StopRead() { Call("HXStopRead", [&] { return HXStopRead(0, &Handle()); }); }
    void ReadNvm() {
      Call("HXReadNVMData", [&] {
        void* record = nullptr;
        return HXReadNVMData(0, &Handle(), &record, 0, 0);
      });
    }
    void TestNvm() { Call("HXTestNVM", [&] { return HXTestNVM(0, &Handle()); }); }
    void ReadButtons() {
      Call("HXReadPushButton", [&] {
        PushButtonData* buttons = nullptr;
        return HXReadPushButton(0, &Handle(), &buttons);
      });
    }
    void Ability() {
      Call("HXGetDeviceAbility", [&] {
        DeviceAbility* ability = nullptr;
        const int32_t answer = HXGetDeviceAbility(0, &Handle(), &ability);
        return answer == 0 && !ability ? 1 : answer;
      });
    }
    void Sensor() {
      Call("HXSensorStatus", [&] {
        int32_t sensor = 0;
        char status = 0;
        return HXSensorStatus(0, &Handle(), &sensor, &status, 0);
      });
    }
    // The record as the scanner has it, written back to it: what an
    // application that changes one setting does.
    void WriteNvmBack() {
      void* record = nullptr;
      std::shared_lock records(m_run.m_recordsRead);
      if (Call("HXReadNVMData", [&] { return HXReadNVMData(0, &Handle(), &record, 0, 0); }) != 0 || !record) return;
      std::vector<uint8_t> copy(static_cast<uint8_t*>(record),
                                static_cast<uint8_t*>(record) + (static_cast<uint8_t*>(record)[2] == 200 ? 262 : 132));
      Call("HXWriteNVMData", [&] { return HXWriteNVMData(0, &Handle(), 0, 0, copy.data(), 1); });
    }
    void FlashInfo() {
      Call("HXReadFlashRAMInfo", [&] {
        FlashRAMInfo info{};
        const int32_t answer = HXReadFlashRAMInfo(0, &Handle(), &info);
        return answer == 0 && info.Version != 200 ? 1 : answer;
      });
    }

    ClientRun& m_run;
    const Plan& m_plan;
    const int m_slot;
    const std::vector<ScanParameter> m_requests = Requests();
    int32_t m_hs[2];
    // The step under way, and its scanner.
    const Step* m_step = nullptr;
    int m_s = 0;
    // The last call at each scanner found no device: open it again.
    bool m_gone[2] = {false, false};
    // The last call at each device was its open.
    bool m_openedLast[2] = {false, false};
    // The device list this thread was handed last, the names it read
    // then, and the driver's ends before it.
    const DeviceListHeader* m_keptList = nullptr;
    std::vector<std::string> m_keptNames;
    uint64_t m_keptAt = 0;
    // The driver's rescans (HXInitializeDriver, HXTerminateDriver: each
    // makes new devices, not opened and without parameters) counted before
    // this thread last opened each device, and the device set-ups (those
    // and resets, HXInitializeDevice) before it last set parameters.  A
    // call that finds the device not opened, or without parameters of its
    // own since it was set up, answers -2005 (the parameter check, or the
    // device refusing the window): the test tells that state by these
    // counts.
    uint64_t m_openedAt[2] = {0, 0}, m_parametersAt[2] = {0, 0};
  };

  // The application's status display: polls the scanners until the run
  // ends, on the handles it was given.
  void Poller(const std::atomic<bool>& stop, const int32_t (&handles)[2]) {
    int32_t hs[2] = {handles[0], handles[1]};
    const int slot = 2 * m_plan.threads;
    for (int i = 0; !stop; ++i) {
      m_watchdog.Enter(slot, "polling HXDeviceStatus");
      const ULONGLONG began = GetTickCount64();
      const int32_t answer = HXDeviceStatus(0, &hs[i % m_plan.stacks.scanners]);
      const ULONGLONG took = GetTickCount64() - began;
      m_watchdog.Leave(slot);
      m_tally.Add(Labelled("polling HXDeviceStatus", answer, took), answer, took);
      std::this_thread::sleep_for(1ms);
    }
  }

  // A new page's callback state, with what its callback will do.
  PageClient& NewPage(int slot, const Step& step) {
    std::lock_guard guard(m_pagesLock);
    PageClient& page = m_pageClients.emplace_back();
    page.watchdog = &m_watchdog;
    page.tally = &m_tally;
    page.count = &m_pages;
    page.sheets = &m_sheets;
    page.stacks = &m_plan.stacks;
    page.scanner = step.scanner;
    page.slot = m_plan.threads + slot;
    page.does = step.does;
    page.after = step.after;
    return page;
  }

  // The names of a device list's entries.
  static std::vector<std::string> ListedNames(const DeviceListHeader* list) {
    std::vector<std::string> names;
    for (const DeviceListEntry* e = list->First; e && names.size() < 8; e = e->Next)
      names.emplace_back(e->DeviceName ? e->DeviceName : "(none)");
    return names;
  }

  const Plan m_plan;
  // The driver's rescans, device set-ups, and ends (HXTerminateDriver).
  Epochs m_rescans, m_setUps, m_driverEnds;
  // The records the driver hands out live until the driver looks for
  // scanners anew (the device list until it is let go): a client reads
  // them in turn with its own calls of HXInitializeDriver and
  // HXTerminateDriver, as it must.
  std::shared_mutex m_recordsRead;
  Watchdog m_watchdog;
  Tally m_tally;
  SheetLog m_sheets;
  PageCount m_pages;
  std::mutex m_pagesLock;
  std::deque<PageClient> m_pageClients;
};

// The answers each call may give on these paths.  Every device call may
// find its handle gone (-2019: another thread let the device or the
// driver go).  A page ends short of paper when the feeder runs dry (-2015)
// and reports a cancel as a read aborted (-2010) to the calls that end it.
// Busy answers are the documented ones only: HXDeviceStatus while a job
// runs (-2001), a second page started while one is read (-2001), the
// calls that need the device's commands while this process's job holds
// the device (-2000 at once), and the callback's calls that could only go
// on once its page ends (-2000) - any other call on a client thread
// answers -2000 only after it waited its turn for the device's 10 s,
// behind another thread or another process.
std::map<std::string, std::set<int32_t>> AllowedAnswers() {
  const int32_t gone = HX_ERR_SCANNER_NOT_FOUND, noPaper = HX_ERR_NO_PAPER, aborted = HX_ERR_READ_ABORTED;
  std::map<std::string, std::set<int32_t>> allowed = {
      {"HXInitializeDriver", {0}},
      {"HXTerminateDriver", {0}},
      {"HXGetDeviceList", {0}},
      {"the last device list, read again", {0}},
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
      // The NVM record's read, write and test need the device's commands:
      // busy at once while a job holds the device.  The buttons read as
      // none then, the sensor as it was last read; the ability and the
      // flash record come from what the driver keeps.
      {"HXReadNVMData", {0, gone, HX_ERR_DRIVER_BUSY}},
      {"HXWriteNVMData", {0, gone, HX_ERR_DRIVER_BUSY}},
      {"HXTestNVM", {0, gone, HX_ERR_DRIVER_BUSY}},
      {"HXReadPushButton", {0, gone}},
      {"HXSensorStatus", {0, gone}},
      {"HXGetDeviceAbility", {0, gone}},
      {"HXReadFlashRAMInfo", {0, gone}},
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
      // asked what it is: it reads no NVM record and knows no ability.
      {"HXReadNVMData after a rescan", {HX_ERR_PARAMETER}},
      {"HXWriteNVMData after a rescan", {HX_ERR_PARAMETER}},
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
                           "HXReadPushButton", "HXReadNVMData", "HXWriteNVMData", "HXTestNVM", "HXSensorStatus",
                           "HXGetDeviceAbility", "HXReadFlashRAMInfo", "polling HXDeviceStatus"})
    allowed[std::string(call) + " after the device's wait"] = {HX_ERR_DRIVER_BUSY};
  return allowed;
}

// The seed, first on both streams and at once: whatever happens later in
// the run, it is there to run the run again.
uint64_t DrawAndPrintSeed() {
  const uint64_t seed = RunSeed();
  std::printf("seed 0x%016" PRIx64 " (PX480N_CLIENTS_SEED runs it again)\n", seed);
  std::fflush(stdout);
  std::fprintf(stderr, "seed 0x%016" PRIx64 "\n", seed);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

class SeveralClients : public classic_test::ScanFixture {
 protected:
  static constexpr int kThreads = 3;
  static constexpr int kCallsPerThread = 200;
  static constexpr uint32_t kSheets = kThreads * kCallsPerThread + 20;
  // Pages the run must scan whole: a run whose calls are all refused
  // checks nothing.  How many more come whole (some 10 to 20 of 40 to 60
  // started, the others stopped or cancelled by the other threads) is the
  // scheduler's doing: a loaded machine under ThreadSanitizer gave 4.
  static constexpr int kWholePagesFloor = 1;

  void SetUp() override {
    m_seed = DrawAndPrintSeed();
    ScanFixture::SetUp();
    // Paper for every page the run may start.
    Engine().StackTestSheets(kSheets);
  }

  // The checks every run ends with: its answers, its pages and their
  // sheets at each scanner of `stacks`.
  void CheckRun(const Tally& answers, const SheetLog& sheets, const Stacks& stacks, int whole, int wrongContent,
                int wholeFloor) {
    for (const std::string& wrong : answers.Unexpected(AllowedAnswers()))
      ADD_FAILURE() << wrong << " (seed " << m_seed << ")";
    // Useful work: pages that came whole, each showing a sheet of the stack.
    EXPECT_GE(whole, wholeFloor) << "seed " << m_seed;
    EXPECT_EQ(wrongContent, 0) << "seed " << m_seed;
    for (int s = 0; s < stacks.scanners; ++s) {
      int skipped = 0;
      for (const std::string& fault : sheets.FeedOrderFaults(s, s == 0 ? 0 : kSecondScannersSheets, &skipped))
        ADD_FAILURE() << fault << " (seed " << m_seed << ")";
      std::printf("scanner %d: %zu pages whole, %d sheets skipped between them\n", s + 1, sheets.Pages(s), skipped);
    }
  }

  uint64_t m_seed = 0;
};

TEST_F(SeveralClients, RandomLegalCallsEndAndTheScannerScansAfter) {
  ClientRun::Plan plan;
  plan.seed = m_seed;
  plan.threads = kThreads;
  plan.callsPerThread = kCallsPerThread;
  plan.stacks = {1, kSheets};
  ClientRun run(plan);
  run.Run({handle, handle});
  std::printf("answers:\n%s", run.Answers().Report().c_str());
  std::printf("pages started %d, whole %d\n", run.Pages().started.load(), run.Pages().whole.load());
  CheckRun(run.Answers(), run.Sheets(), plan.stacks, run.Pages().whole, run.Pages().wrongContent, kWholePagesFloor);

  // The scanner scans a whole page afterwards.
  run.Dog().Enter(0, "a whole page after the run");
  Open();
  ScanWholePage(classic_test::Request(kModeGray, 8, 1, 200));
  run.Dog().Leave(0);
}

// The part of a two-process run that the second process plays: args are
// the seed, the scanners' target ids and the file its answers and sheets
// go to.  It runs the clients of its plan at both scanners, beside the
// first process's, and writes what it saw; 0 when it got that far.
constexpr int kTwoScannersThreads = 4;
constexpr int kTwoScannersCalls = 100;
// Paper for every page the two processes may start, fewer sheets than the
// second scanner's numbers start from.
constexpr uint32_t kTwoScannersSheets = 2 * kTwoScannersThreads * kTwoScannersCalls;
static_assert(kTwoScannersSheets < kSecondScannersSheets);

ClientRun::Plan TwoScannersPlan(uint64_t seed, std::vector<std::string> ids) {
  ClientRun::Plan plan;
  plan.seed = seed;
  plan.threads = kTwoScannersThreads;
  plan.callsPerThread = kTwoScannersCalls;
  plan.mix = &kFullMix;
  plan.reopenDriverOneIn = 5;
  plan.clientHabits = true;
  // A page takes some tens of ms; under the sanitizers, and more so on a
  // loaded machine, up to a second or more, and a thread that moves on
  // before its page ends leaves it to be cut by the others' calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  plan.pageWaitMs = 2000;
#else
  plan.pageWaitMs = 500;
#endif
  plan.stacks = {2, kTwoScannersSheets};
  plan.ids = std::move(ids);
  return plan;
}

PX_TEST_CHILD(classic_clients) {
  const uint64_t seed = std::strtoull(args.at(0).c_str(), nullptr, 0);
  if (HXInitializeDriver(0x0102) != 0) return 2;
  ClientRun run(TwoScannersPlan(seed, {args.at(1), args.at(2)}));
  // The first process may hold a scanner meanwhile: an open that waited
  // for it in vain leaves the handle to the clients, who open it again
  // when it is not found.
  int32_t handles[2] = {};
  for (int i = 0; i < 2; ++i) {
    const ULONGLONG began = GetTickCount64();
    const int64_t openBegan = Now();
    const int32_t answer = HXInitializeDevice(0, args.at(1 + size_t(i)).c_str(), &handles[i]);
    run.Sheets().AddCost({i, openBegan, Now(), "HXInitializeDevice"});
    const ULONGLONG took = GetTickCount64() - began;
    run.Answers().Add(Labelled("HXInitializeDevice", answer, took), answer, took);
  }
  run.Run(handles);
  std::ofstream out(args.at(3));
  run.Answers().Write(out);
  run.Sheets().Write(out);
  out << "pages " << run.Pages().started << " " << run.Pages().whole << " " << run.Pages().wrongContent << "\n";
  out << "end\n";
  return out.good() ? 0 : 6;
}

// A client of two scanners, both opened, each stacked with its own sheets;
// the platform's clock runs fast, so that a call that waits the device's
// 10 s behind another process's job waits a fraction of it.
class ClientsOfTwoScanners : public SeveralClients {
 protected:
  static constexpr double kTimeScale = 10;

  void SetUp() override {
    m_seed = DrawAndPrintSeed();
    px::SetTimeScale(kTimeScale);
    SetUpWithTwoScanners();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      px::emu::scan::ScanEngine& engine = EngineOf(i);
      engine.ClearFeeder();
      const uint32_t base = i == 0 ? 0 : kSecondScannersSheets;
      for (uint32_t n = 1; n <= kTwoScannersSheets; ++n) engine.LoadSheet(px::emu::scan::MakeTestSheet(base + n));
    }
  }
  void TearDown() override {
    SeveralClients::TearDown();
    px::SetTimeScale(1);
  }

  // Runs this process's clients, and those of a second process beside
  // them when `processes` is 2, and checks what they all saw.
  void RunAndCheck(int processes) {
    ClientRun run(TwoScannersPlan(m_seed, {scannerIds[0], scannerIds[1]}));
    pid_t child = -1;
    const std::filesystem::path childsFile = px::test::Root() / "second-process.txt";
    if (processes == 2) {
      // The second process's seed, derived from the run's.
      const uint64_t seed = m_seed * 0x9E3779B97F4A7C15ull + 1;
      child = px::test::StartChild("classic_clients", {std::to_string(seed), scannerIds[0], scannerIds[1], childsFile.string()});
      ASSERT_GT(child, 0);
    }
    run.Run(scannerHandles);
    int whole = run.Pages().whole, wrongContent = run.Pages().wrongContent, started = run.Pages().started;
    if (child > 0) {
      run.Dog().Enter(0, "the second process");
      const int status = px::test::WaitChild(child);
      run.Dog().Leave(0);
      ASSERT_EQ(status, 0) << "the second process failed (seed " << m_seed << ")";
      std::ifstream in(childsFile);
      std::string line;
      bool ended = false;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "answer") {
          int32_t code = 0;
          int n = 0;
          ULONGLONG ms = 0;
          std::string call;
          fields >> code >> n >> ms >> std::ws;
          std::getline(fields, call);
          m_childAnswers.Add(call, code, ms, n);
        } else if (kind == "pages") {
          int s = 0, w = 0, wrong = 0;
          fields >> s >> w >> wrong;
          started += s;
          whole += w;
          wrongContent += wrong;
        } else if (kind == "end") {
          ended = true;
        } else {
          EXPECT_TRUE(run.Sheets().Read(line, 2)) << line;
        }
      }
      ASSERT_TRUE(ended) << "the second process's report is cut short";
    }
    std::printf("answers:\n%s", run.Answers().Report().c_str());
    if (child > 0) std::printf("the second process's answers:\n%s", m_childAnswers.Report().c_str());
    std::printf("pages started %d, whole %d (scanner 1: %zu, scanner 2: %zu)\n", started, whole,
                run.Sheets().Pages(0), run.Sheets().Pages(1));
    // The second process's answers are checked as the first's, under
    // their own names.
    for (const std::string& wrong : m_childAnswers.Unexpected(AllowedAnswers()))
      ADD_FAILURE() << "second process: " << wrong << " (seed " << m_seed << ")";
    CheckRun(run.Answers(), run.Sheets(), {2, kTwoScannersSheets}, whole, wrongContent, kWholePagesFloor);

    // Each scanner scans a whole page afterwards, and its NVM record keeps
    // none of the record test's values.
    run.Dog().Enter(0, "whole pages after the run");
    ASSERT_EQ(HXInitializeDriver(0x0102), 0);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(scannerIds[i]);
      ASSERT_EQ(HXInitializeDevice(0, scannerIds[i].c_str(), &handle), 0);
      if (EngineOf(i).SheetsInFeeder() == 0) EngineOf(i).StackTestSheets(1);
      ScanWholePage(classic_test::Request(kModeGray, 8, 1, 200));
      void* record = nullptr;
      ASSERT_EQ(HXReadNVMData(0, &handle, &record, 0, 0), 0);
      const uint8_t* bytes = static_cast<const uint8_t*>(record);
      const size_t born = bytes[2] == 200 ? 33 : 32;
      const uint16_t testValues[3] = {1, 2, 3};
      EXPECT_NE(std::memcmp(bytes + born, testValues, sizeof testValues), 0) << "the record test's dates were left";
    }
    run.Dog().Leave(0);
  }

  Tally m_childAnswers;
};

TEST_F(ClientsOfTwoScanners, RandomLegalCallsInOneProcessKeepEachScannersSheetsInOrder) { RunAndCheck(1); }

TEST_F(ClientsOfTwoScanners, RandomLegalCallsInTwoProcessesKeepEachScannersSheetsInOrder) { RunAndCheck(2); }

}  // namespace
