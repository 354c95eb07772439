// The scanning program through the whole stack, every part its own process:
// the emulator daemon serving the scanner, the host installed and started as
// a service, halinproc in the program.  Pages through halinproc equal those
// of the direct lldcore path; two programs share one feeder; a host that
// dies mid-job is reported in one line; a client killed while it holds the
// scanner leaves it to the next client, whichever way each goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceLockTaker.h"
#include "ProcessChain.h"
#include "common/DeviceLockName.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace {

namespace fs = std::filesystem;
using chain::Files;
using chain::Finish;
using chain::Slurp;
using chain::Spawn;

const fs::path kBin = fs::path(PX480N_SCAN).parent_path();
constexpr char kService[] = "JW_PX480n_0000_0";

PX_TEST_CHILD(take_device_lock) { return holdtest::TakeDeviceLock(args); }

int RunProgram(const std::vector<std::string>& args, const std::string& tag = "run", double seconds = 90) {
  return chain::Run(args, tag, seconds);
}

std::string Bin(const char* name) { return (kBin / name).string(); }

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PX480N_MODULE_PATH", kBin.c_str(), 1);
    chain::LogFolder() = px::test::Root();
    m_emulator = Spawn({Bin("px480n-emulator"), "--unplugged"}, "emulator");
    ASSERT_GT(m_emulator, 0);
    ASSERT_EQ(RunProgram({Bin("px_regsvr"), "/s", Bin("libzynframework.so")}), 0);
    ASSERT_EQ(RunProgram({Bin("px_regsvr"), "/s", Bin("libhalinproc.so")}), 0);
    // As the installer does: the scanner's first arrival makes its class
    // key, the host copy registers itself as a service, and the service
    // takes the scanner's next arrival.  The first plug-in is also the sign
    // that the daemon serves.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = Ctl({"plug"}) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << Slurp(px::test::Root() / "emulator.err");
    ASSERT_EQ(RunProgram({"bash", PX_INSTALL_HOST, kBin.string(), "0000", "0"}, "install"), 0)
        << Slurp(px::test::Root() / "install.err");
    ASSERT_EQ(Ctl({"unplug"}), 0);
    ASSERT_EQ(RunProgram({Bin("px480n-service"), "start", kService}), 0);
    m_service = true;
    ASSERT_EQ(Ctl({"replug"}), 0);
    // lldcore opens the scanner only once the host has taken its arrival.
    ASSERT_EQ(Ctl({"wait-present", "25"}), 0);
  }
  void TearDown() override {
    if (m_service) RunProgram({Bin("px480n-service"), "stop", kService});
    if (m_emulator > 0) {
      kill(m_emulator, SIGTERM);
      Finish(m_emulator, 10);
    }
  }
  static int Ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Bin("px480n-emulatorctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, "ctl", 30);
  }
  // The program's arguments: output folder, quiet, a small area.
  static std::vector<std::string> Scan(const std::string& folder, std::vector<std::string> options) {
    std::vector<std::string> argv{PX480N_SCAN, "-q", "-a", "4x3.2", "-o", (px::test::Root() / folder).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  // The device path of the plugged scanner, as the emulator lists it.
  static std::string DevicePath() {
    if (Ctl({"list"}) != 0) return {};
    std::istringstream lines(Slurp(px::test::Root() / "ctl.out"));
    std::string number, state, serial, path;
    while (lines >> number >> state >> serial >> path) {
      if (state == "plugged") return path;
    }
    return {};
  }

  // Whether the program has written a page into `folder`: a page file, not
  // the check file it makes and removes there before it scans.
  static bool HasPage(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().rfind("page-", 0) == 0) return true;
    }
    return false;
  }

  pid_t m_emulator = -1;
  bool m_service = false;
};

TEST_F(Chain, PagesEqualTheDirectPath) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    size_t files;
  };
  const Row rows[] = {
      {"simplex colour", {"-m", "colour"}, 2},
      {"duplex grey", {"-m", "grey", "--duplex"}, 4},
      {"duplex JPEG", {"-m", "colour", "--duplex", "--jpeg"}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::string(row.name).replace(std::string(row.name).find(' '), 1, "-");
    ASSERT_EQ(Ctl({"stack-sheets", "2"}), 0);
    std::vector<std::string> options = row.options;
    ASSERT_EQ(RunProgram(Scan(tag + "-inproc", options), "inproc"), 0) << Slurp(px::test::Root() / "inproc.err");
    ASSERT_EQ(Ctl({"stack-sheets", "2"}), 0);
    options.insert(options.end(), {"--driver", "lldcore"});
    ASSERT_EQ(RunProgram(Scan(tag + "-direct", options), "direct"), 0) << Slurp(px::test::Root() / "direct.err");
    const auto inproc = Files(px::test::Root() / (tag + "-inproc"));
    EXPECT_EQ(inproc.size(), row.files);
    EXPECT_TRUE(inproc == Files(px::test::Root() / (tag + "-direct")));
  }
}

TEST_F(Chain, TwoProgramsShareTheFeeder) {
  // The pages of one program alone, for reference.
  ASSERT_EQ(Ctl({"stack-sheets", "4"}), 0);
  ASSERT_EQ(RunProgram(Scan("reference", {"-m", "grey"}), "reference"), 0) << Slurp(px::test::Root() / "reference.err");
  const auto reference = Files(px::test::Root() / "reference");
  ASSERT_EQ(reference.size(), 4u);

  ASSERT_EQ(Ctl({"stack-sheets", "4"}), 0);
  // The second waits while the first scans (the host answers it busy).
  const pid_t a = Spawn(Scan("a", {"-m", "grey", "--pages", "2", "--lock-timeout", "60000"}), "a");
  const pid_t b = Spawn(Scan("b", {"-m", "grey", "--pages", "2", "--lock-timeout", "60000"}), "b");
  EXPECT_EQ(Finish(a, 90), 0) << Slurp(px::test::Root() / "a.err");
  EXPECT_EQ(Finish(b, 90), 0) << Slurp(px::test::Root() / "b.err");
  // Each page as the program alone made it, no sheet twice.  The first
  // program's page limit draws in no sheet past its last page, so the
  // second finds the other two.
  std::set<std::string> expected;
  for (const auto& [name, bytes] : reference) expected.insert(bytes);
  std::set<std::string> seen;
  for (const char* who : {"a", "b"}) {
    const auto files = Files(px::test::Root() / who);
    EXPECT_EQ(files.size(), 2u) << who;
    for (const auto& [name, bytes] : files) {
      EXPECT_TRUE(expected.count(bytes)) << who << " " << name;
      EXPECT_TRUE(seen.insert(bytes).second) << who << " " << name << " twice";
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

// Through halinproc and the host, as on the direct paths: a page limit
// leaves the other sheets in the feeder.
TEST_F(Chain, PageLimitLeavesTheRestInTheFeeder) {
  ASSERT_EQ(Ctl({"stack-sheets", "10"}), 0);
  ASSERT_EQ(RunProgram(Scan("limit", {"-m", "grey", "--pages", "5"}), "limit"), 0)
      << Slurp(px::test::Root() / "limit.err");
  EXPECT_EQ(Files(px::test::Root() / "limit").size(), 5u);
  ASSERT_EQ(RunProgram({Bin("px480n-emulatorctl"), "sheets"}, "sheets", 30), 0);
  const std::string sheets = Slurp(px::test::Root() / "sheets.out");
  EXPECT_NE(sheets.find("5 sheet(s) in the feeder"), std::string::npos) << sheets;
}

// A host that goes away in the middle of a job - killed, ended by SIGTERM,
// or stopped by its owner - is reported in one line that says so, never
// as a failure of the driver.
struct HostEnd {
  const char* name;
  int signal;  // 0: stopped through the service manager
};

void PrintTo(const HostEnd& end, std::ostream* os) { *os << end.name; }

class LostHost : public Chain, public ::testing::WithParamInterface<HostEnd> {};

TEST_P(LostHost, IsReportedInOneLine) {
  ASSERT_EQ(Ctl({"stack-sheets", "40"}), 0);
  const fs::path folder = px::test::Root() / "lost";
  const pid_t scan = Spawn(Scan("lost", {"-m", "colour", "-r", "300"}), "lost");
  // Once the first page is written, the host goes.
  for (int i = 0; i < 3000 && !HasPage(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(HasPage(folder)) << Slurp(px::test::Root() / "lost.err");
  RunProgram({Bin("px480n-service"), "query", kService}, "query");
  const std::string state = Slurp(px::test::Root() / "query.out");
  const size_t at = state.find("pid ");
  ASSERT_NE(at, std::string::npos) << state;
  const pid_t host = static_cast<pid_t>(std::stol(state.substr(at + 4)));
  ASSERT_GT(host, 0);
  if (GetParam().signal != 0) {
    ASSERT_EQ(kill(host, GetParam().signal), 0);
  } else {
    EXPECT_EQ(RunProgram({Bin("px480n-service"), "stop", kService}, "stop"), 0) << Slurp(px::test::Root() / "stop.err");
  }

  const int code = Finish(scan, 30);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "the program hung";
  const std::string err = Slurp(px::test::Root() / "lost.err");
  EXPECT_NE(err.find("the scanner host"), std::string::npos) << err;
  EXPECT_NE(err.find("is gone"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Ends, LostHost,
                         ::testing::Values(HostEnd{"killed", SIGKILL}, HostEnd{"terminated", SIGTERM},
                                           HostEnd{"stopped", 0}),
                         [](const ::testing::TestParamInfo<HostEnd>& end) { return std::string(end.param.name); });

// The scanning program killed while its call runs in the host, at moments
// the emulated scanner shows by holding its answer to a command: the host
// stops the job there, and the program costs the sheet it had in the
// scanner and no other.  The next program, which waits for the scanner,
// scans one page of what is left.
TEST_F(Chain, AProgramKilledInAHostCallCostsOnlyItsSheet) {
  struct Moment {
    const char* name;
    std::vector<std::string> hold;  // the fault's arguments
    size_t fed;                     // the sheets the killed program drew in
  };
  const Moment moments[] = {
      {"in the job's set-up", {"hold", "0xE4"}, 0},
      {"in the middle of the first page", {"hold", "0xA8", "2", "type=0"}, 1},
      {"at the first page's end", {"hold", "0xE7", "2"}, 1},
      {"in the feeder check after the first page", {"hold", "0xE8", "2"}, 1},
  };
  constexpr size_t kSheets = 4;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    ASSERT_EQ(Ctl({"clearfaults"}), 0);
    ASSERT_EQ(Ctl({"stack-sheets", std::to_string(kSheets)}), 0);
    std::vector<std::string> fault{"fault"};
    fault.insert(fault.end(), moment.hold.begin(), moment.hold.end());
    ASSERT_EQ(Ctl(fault), 0);
    const std::string tag = "killed-" + std::to_string(&moment - moments);
    const pid_t scan = Spawn(Scan(tag, {"-m", "grey"}), tag);
    ASSERT_GT(scan, 0);
    bool held = false;
    for (int i = 0; i < 6000 && !held; ++i) {
      held = Ctl({"held"}) == 0 && Slurp(px::test::Root() / "ctl.out").rfind("1 answer(s) held", 0) == 0;
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held) << Slurp(px::test::Root() / (tag + ".err"));
    ASSERT_EQ(kill(scan, SIGKILL), 0);
    EXPECT_EQ(Finish(scan, 30), 128 + SIGKILL);
    ASSERT_EQ(Ctl({"release"}), 0);
    const size_t pages = Files(px::test::Root() / tag).size();

    const std::string next = tag + "-next";
    EXPECT_EQ(RunProgram(Scan(next, {"-m", "grey", "--pages", "1", "--lock-timeout", "60000"}), next), 0)
        << Slurp(px::test::Root() / (next + ".err"));
    EXPECT_EQ(Files(px::test::Root() / next).size(), 1u);
    ASSERT_EQ(Ctl({"sheets"}), 0);
    const size_t left = std::stoul(Slurp(px::test::Root() / "ctl.out"));
    const size_t fed = kSheets - 1 - left;
    std::printf("[ program killed %s: %zu page(s) written, %zu sheet(s) drawn in ]\n", moment.name, pages, fed);
    EXPECT_EQ(pages, 0u);
    EXPECT_EQ(fed, moment.fed);
  }
}

// A client killed while it holds the scanner - a classic-driver program or
// an in-process lldcore program in the middle of its second page, or a
// member that took the device lock by its name - leaves the scanner to the
// next client at once, through the host, the classic driver and lldcore
// alike, each scanning a whole page.  Each front end is the first to come
// after one of the deaths; the time from the death to its page is printed.
TEST_F(Chain, AClientKilledHoldingTheScannerLeavesItToTheNext) {
  const std::string lockName =
      "Global\\" + px::WideToUtf8(DeviceLockName(kDeviceLockPrefix, px::Utf8ToWide(DevicePath())));
  ASSERT_NE(lockName, "Global\\" + px::WideToUtf8(kDeviceLockPrefix));
  struct FrontEnd {
    const char* name;
    std::vector<std::string> options;
  };
  const FrontEnd frontEnds[] = {{"host", {}}, {"classic", {"--driver", "classic"}}, {"lldcore", {"--driver", "lldcore"}}};
  auto scan = [](const std::string& tag, const std::vector<std::string>& options) {
    std::vector<std::string> argv{PX480N_SCAN, "-a", "4x3.2", "-m", "grey", "-o", (px::test::Root() / tag).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  };
  // What one whole page looks like, from a scanner nobody held.
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  ASSERT_EQ(RunProgram(scan("reference", {"--pages", "1"}), "reference"), 0) << Slurp(px::test::Root() / "reference.err");
  const std::string reference = Slurp(px::test::Root() / "reference.out");
  const size_t at = reference.find("(", reference.find("Page 1: "));
  ASSERT_NE(at, std::string::npos) << reference;
  const std::string size = reference.substr(at, reference.find(")", at) - at + 1);

  struct Holder {
    const char* name;
    std::vector<std::string> options;  // a scanning program's; none: a plain taker of the lock
  };
  const Holder holders[] = {
      {"classic", {"--driver", "classic"}},
      {"lldcore", {"--driver", "lldcore"}},
      {"lock-taker", {}},
  };
  HANDLE taken = CreateSemaphoreW(nullptr, 0, 10, holdtest::kDeviceLockTaken);
  ASSERT_NE(taken, nullptr);
  for (size_t h = 0; h < std::size(holders); ++h) {
    const Holder& holder = holders[h];
    SCOPED_TRACE(holder.name);
    ASSERT_EQ(Ctl({"stack-sheets", "8"}), 0);
    const std::string tag = std::string("holder-") + holder.name;
    pid_t pid = -1;
    if (!holder.options.empty()) {
      pid = Spawn(scan(tag, holder.options), tag);
      // Its first page is written: it is in the middle of its second.
      const fs::path folder = px::test::Root() / tag;
      for (int i = 0; i < 6000 && !HasPage(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(HasPage(folder)) << Slurp(px::test::Root() / (tag + ".err"));
    } else {
      pid = px::test::StartChild("take_device_lock", {lockName});
      ASSERT_EQ(WaitForSingleObject(taken, 60000), WAIT_OBJECT_0);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    if (holder.options.empty()) {
      px::test::WaitChild(pid);
    } else {
      EXPECT_EQ(Finish(pid, 30), 128 + SIGKILL);
    }
    const auto death = std::chrono::steady_clock::now();
    // The next clients, each front end in turn; a different one first after
    // each death.
    for (size_t k = 0; k < std::size(frontEnds); ++k) {
      const FrontEnd& next = frontEnds[(h + k) % std::size(frontEnds)];
      SCOPED_TRACE(next.name);
      const std::string nextTag = tag + "-then-" + next.name;
      ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
      std::vector<std::string> options = next.options;
      options.insert(options.end(), {"--pages", "1"});
      EXPECT_EQ(RunProgram(scan(nextTag, options), nextTag), 0) << Slurp(px::test::Root() / (nextTag + ".err"));
      const std::string out = Slurp(px::test::Root() / (nextTag + ".out"));
      EXPECT_NE(out.find("Page 1: "), std::string::npos) << out;
      EXPECT_NE(out.find(size), std::string::npos) << "a whole page: " << out;
      EXPECT_EQ(Files(px::test::Root() / nextTag).size(), 1u);
      if (k == 0) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - death).count();
        std::printf("[ holder %s killed: the next client, through %s, had its page %.2f s after ]\n", holder.name,
                    next.name, seconds);
      }
    }
  }
  CloseHandle(taken);
}

}  // namespace
