// What the launcher stand-in tells the person who started it, through the
// whole stack in real processes (emulator daemon, host service, launcher
// with the plug-in, the data source and the in-process object): its exit
// status after failed presses, a resolution the scanner does not offer, and
// which of scanner and host went away when a scan fails.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ProcessChain.h"
#include "px_test.h"

namespace {

namespace fs = std::filesystem;
using chain::Files;
using chain::Slurp;

const fs::path kBin = fs::path(PX480N_LAUNCHER).parent_path();

class LauncherWords : public ::testing::Test {
 protected:
  void SetUp() override {
    // A band of the sheet keeps each side short.
    const std::string failed = chain::StartLauncherStack(m_stack, kBin, px::test::Root(),
                                                         "[F1]\nresolution=200\ntype=grey\nwidth=8.5\nlength=2\n");
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    if (m_launcher > 0) {
      kill(m_launcher, SIGTERM);
      chain::Finish(m_launcher, 30);
    }
    m_stack.Stop();
  }
  int Ctl(const std::vector<std::string>& args) { return m_stack.Ctl(args); }
  std::string Out(const std::string& tag) const { return Slurp(px::test::Root() / (tag + ".out")); }
  std::string Err(const std::string& tag) const { return Slurp(px::test::Root() / (tag + ".err")); }
  // Waits, generously, for the launcher's standard output to hold `text`.
  bool WaitFor(const std::string& tag, const std::string& text) {
    bool ended = false;
    const bool said = px::test::WaitUntil(
        [&] { return Out(tag).find(text) != std::string::npos || (ended = waitpid(m_launcher, nullptr, WNOHANG) != 0); },
        std::chrono::minutes(3), std::chrono::milliseconds(20));
    if (ended) m_launcher = -1;
    return said && !ended;
  }
  // The launcher's exit code, once it ends by itself.
  int Exit() {
    const int code = chain::Finish(m_launcher, 180);
    m_launcher = -1;
    return code;
  }

  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
  pid_t m_launcher = -1;
};

// Two presses, the first meeting the case's fault, the second a good sheet:
// the launcher scans both and ends failing, and says which press failed and
// why.
TEST_F(LauncherWords, AFailedPressEndsTheRunWithAFailingStatus) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> fault;  // emulator control lines
    const char* said;                             // on standard error; empty: nothing failed
  };
  const Case cases[] = {
      {"good sheets", {{"stack-sheets", "1"}}, ""},
      {"empty feeder", {}, "the feeder is empty; load the paper (KFHARDWARE_STATUS_"},
      {"jam", {{"load-sheet", "test", "jam=100"}}, "the paper jammed in the feeder; clear it (KFHARDWARE_STATUS_PAPERJAM)"},
      {"double feed",
       {{"load-sheet", "test", "multifeed"}},
       "two sheets went in at once; load them again (KFHARDWARE_STATUS_DOUBLE_FEED)"},
      {"cover open", {{"standing", "cover"}}, "the scanner's cover is open; close it (KFHARDWARE_STATUS_LIDOPEN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::string("run-") + std::to_string(&c - cases);
    ASSERT_EQ(Ctl({"clear-feeder"}), 0);
    for (const auto& line : c.fault) ASSERT_EQ(Ctl(line), 0);
    m_launcher = chain::Spawn(
        {PX480N_LAUNCHER, "run", "--presses", "2", "-o", (px::test::Root() / tag).string()}, tag);
    ASSERT_GT(m_launcher, 0);
    ASSERT_TRUE(WaitFor(tag, "ready: 1 scanner(s)")) << Out(tag) << Err(tag);
    ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
    ASSERT_TRUE(WaitFor(tag, "press-0001: done")) << Out(tag) << Err(tag);
    ASSERT_EQ(Ctl({"standing", "none"}), 0);
    ASSERT_EQ(Ctl({"clear-feeder"}), 0);
    ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
    ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
    const int code = Exit();
    const std::string err = Err(tag);
    EXPECT_NE(Out(tag).find("press-0002: done, 1 side(s)\n"), std::string::npos) << Out(tag) << err;
    if (*c.said) {
      EXPECT_EQ(code, 1) << Out(tag) << err;
      EXPECT_NE(err.find(std::string("press 1 (press-0001) failed: ") + c.said), std::string::npos) << err;
      EXPECT_EQ(err.find("press 2"), std::string::npos) << err;
    } else {
      EXPECT_EQ(code, 0) << Out(tag) << err;
      EXPECT_EQ(err, "");
    }
  }
}

// A resolution the data source does not offer is refused by name before a
// sheet is fed: the sheet is still there for an offered one.
TEST_F(LauncherWords, AResolutionNotOfferedIsRefusedAndNoSheetIsFed) {
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  const fs::path refused = px::test::Root() / "refused";
  EXPECT_EQ(chain::Run({PX480N_LAUNCHER, "scan", "-r", "150", "-o", refused.string()}, "refused"), 2)
      << Out("refused") << Err("refused");
  EXPECT_EQ(Err("refused"), "px480n-launcher: 150 dpi is not offered; choose 200, 300 or 600\n") << Out("refused");
  EXPECT_TRUE(Files(refused).empty());

  const fs::path offered = px::test::Root() / "offered";
  EXPECT_EQ(chain::Run({PX480N_LAUNCHER, "scan", "-r", "300", "-o", offered.string()}, "offered"), 0)
      << Out("offered") << Err("offered");
  EXPECT_EQ(Files(offered).size(), 1u) << Out("offered");
  EXPECT_NE(Out("offered").find("(2550 x "), std::string::npos) << Out("offered");
}

// A scan that loses its scanner or its host mid-batch says which went away
// and ends failing.
TEST_F(LauncherWords, AScanThatLosesItsScannerOrHostSaysWhich) {
  struct Case {
    const char* name;
    bool unplug;  // else the host stops
    const char* said;
  };
  const Case cases[] = {
      {"scanner unplugged", true, "the scanner is not connected; plug it in and switch it on (KFHARDWARE_STATUS_"},
      // The plug-in answers a host stopped as it stops a failure or not found,
      // depending on where the scan was.
      {"host stopped", false, "the scanner host "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::string("scan-") + std::to_string(&c - cases);
    ASSERT_EQ(Ctl({"clear-feeder"}), 0);
    ASSERT_EQ(Ctl({"stack-sheets", "50"}), 0);
    m_launcher = chain::Spawn({PX480N_LAUNCHER, "scan", "-o", (px::test::Root() / tag).string()}, tag);
    ASSERT_GT(m_launcher, 0);
    ASSERT_TRUE(WaitFor(tag, "page 1 front")) << Out(tag) << Err(tag);
    if (c.unplug)
      ASSERT_EQ(Ctl({"unplug"}), 0);
    else
      ASSERT_TRUE(m_stack.StopService());
    EXPECT_EQ(Exit(), 1) << Out(tag) << Err(tag);
    EXPECT_NE(Err(tag).find(std::string("px480n-launcher: the scan failed: ") + c.said), std::string::npos)
        << Out(tag) << Err(tag);
    EXPECT_EQ(Out(tag).find("page 50 front"), std::string::npos) << Out(tag);
    if (!c.unplug) {
      // The host stopped in the middle of the scan ends as stopped, not by
      // a crash in its end (its supervisor says which, once it has reaped it).
      const fs::path log = px::test::Root() / "log" / "service-JW_PX480n_0000_0.log";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (Slurp(log).find("not supervised further") == std::string::npos &&
             Slurp(log).find("killed by signal") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_NE(Slurp(log).find("JW_PX480n_0000_0 stopped (exit code 0); not supervised further"), std::string::npos)
          << Slurp(log);
    }
    if (c.unplug) {
      ASSERT_EQ(Ctl({"replug"}), 0);
      ASSERT_EQ(Ctl({"wait-present", "25"}), 0);
    }
  }
}

}  // namespace

// The scanner plugged in and the plug-in registered, but no scanner host
// installed: the launcher says so instead of a bare failure.  The plug-in's
// wait for a host runs on the scaled clock.
TEST(LauncherWordsNoHost, AScanWithoutAHostSaysNoneIsInstalled) {
  setenv("PX480N_MODULE_PATH", kBin.c_str(), 1);
  chain::LogFolder() = px::test::Root();
  const pid_t emulator = chain::Spawn({(kBin / "px480n-emulator").string(), "--unplugged"}, "emulator");
  ASSERT_GT(emulator, 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      kill(pid, SIGTERM);
      chain::Finish(pid, 10);
    }
  } ender{emulator};
  const std::string ctl = (kBin / "px480n-emulatorctl").string();
  for (const char* module : {"libzynframework.so", "libhalinproc.so", "libbtnhal.so"})
    ASSERT_EQ(chain::Run({(kBin / "px_regsvr").string(), "/s", (kBin / module).string()}), 0) << module;
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = chain::Run({ctl, "plug"}, "ctl", 30) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << Slurp(px::test::Root() / "emulator.err");
  ASSERT_EQ(chain::Run({ctl, "stack-sheets", "1"}, "ctl", 30), 0);

  const char* scale = std::getenv("PX_TIME_SCALE");
  const std::string ownScale = scale ? scale : "";
  setenv("PX_TIME_SCALE", "20", 1);
  const int code = chain::Run({PX480N_LAUNCHER, "scan", "-o", (px::test::Root() / "out").string()}, "nohost");
  if (ownScale.empty())
    unsetenv("PX_TIME_SCALE");
  else
    setenv("PX_TIME_SCALE", ownScale.c_str(), 1);
  const std::string err = Slurp(px::test::Root() / "nohost.err");
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("the scan failed: no scanner host is installed; install the scanner's software "
                     "(KFHARDWARE_STATUS_"),
            std::string::npos)
      << Slurp(px::test::Root() / "nohost.out") << err;
}
