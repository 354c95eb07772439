// The launcher stand-in through the whole stack, every part its own process:
// the emulator daemon serving the scanner, the host installed and started as
// a service with its button thread, and the launcher with the plug-in, the
// data source and the in-process object.  A press on the emulated scanner
// reaches the launcher through the host's events, and the pages it writes
// equal those of the direct lldcore path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "DeviceLockTaker.h"
#include "ProcessChain.h"
#include "ScannerHolder.h"
#include "common/DeviceLockName.h"
#include "emulator/ControlChannel.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "px_test.h"

namespace {

namespace fs = std::filesystem;
using chain::Files;
using chain::Finish;
using chain::Slurp;

const fs::path kBin = fs::path(PX480N_LAUNCHER).parent_path();

int RunProgram(const std::vector<std::string>& args, const std::string& tag = "run") { return chain::Run(args, tag); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

PX_TEST_CHILD(launcher_holder) { return holdtest::HoldScanner(args); }

PX_TEST_CHILD(take_device_lock) { return holdtest::TakeDeviceLock(args); }

// The launcher's profile of the base name: F1 colour, F2 grey duplex, a
// band of the sheet across its whole width.
constexpr char kProfile[] =
    "[F1]\nresolution=200\ntype=colour\nwidth=8.5\nlength=2\n"
    "[F2]\nresolution=200\ntype=grey\nduplex=1\nwidth=8.5\nlength=2\n";

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = chain::StartLauncherStack(m_stack, kBin, px::test::Root(), kProfile);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    if (m_launcher > 0) {
      kill(m_launcher, SIGTERM);
      Finish(m_launcher, 30);
    }
    m_stack.Stop();
  }
  int Ctl(const std::vector<std::string>& args) { return m_stack.Ctl(args); }
  // The launcher waiting for presses, once it says it is ready.
  void StartLauncher() {
    m_launcher = chain::Spawn({PX480N_LAUNCHER, "run", "-o", (px::test::Root() / "presses").string()}, "launcher");
    ASSERT_GT(m_launcher, 0);
    ASSERT_TRUE(WaitFor("ready: 1 scanner(s)")) << Output();
  }
  std::string Output() const { return Slurp(px::test::Root() / "launcher.out") + Slurp(px::test::Root() / "launcher.err"); }
  // Waits, generously, for the launcher's output to hold `text` `times` times.
  bool WaitFor(const std::string& text, size_t times = 1) {
    const auto said = [&] { return Count(Output(), text) >= times; };
    px::test::WaitUntil([&] { return said() || waitpid(m_launcher, nullptr, WNOHANG) != 0; }, std::chrono::minutes(3),
                        std::chrono::milliseconds(20));
    return said();
  }
  // How many answers the emulated scanner holds back, asked over its
  // control socket from this process: a look takes well under a
  // millisecond, so a kill can follow the hold before any driver's wait for
  // the answer runs out.  -1 when the emulator did not answer.
  static int HeldAnswers() {
    std::string reply;
    if (!px::emu::SendControl("held", &reply)) return -1;
    return std::atoi(reply.c_str());
  }
  // Waits, generously, until the emulated scanner holds one answer (a
  // "hold" fault met); false when `client` ended first.
  static bool AnswerHeld(pid_t client) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client > 0 && std::chrono::steady_clock::now() < deadline) {
      if (HeldAnswers() == 1) return true;
      if (waitpid(client, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The direct path's pages of `sheets` fresh test sheets.
  // The host, just started, may still hold the scanner while it takes its
  // arrival: the direct path is asked again, on a fresh feeder, a few times.
  std::map<std::string, std::string> Direct(const std::string& folder, int sheets, std::vector<std::string> options) {
    std::vector<std::string> argv{PX480N_SCAN, "-q", "-a", "8.5x2", "-r", "200", "--driver", "lldcore",
                                  "-o", (px::test::Root() / folder).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    int code = -1;
    for (int attempt = 0; attempt < 10 && code != 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      fs::remove_all(px::test::Root() / folder);
      EXPECT_EQ(Ctl({"stack-sheets", std::to_string(sheets)}), 0);
      code = RunProgram(argv, "direct");
    }
    EXPECT_EQ(code, 0) << Slurp(px::test::Root() / "direct.err");
    return Files(px::test::Root() / folder);
  }
  std::map<std::string, std::string> Press(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "press-%04d", n);
    return Files(px::test::Root() / "presses" / name);
  }
  static std::string Names(const std::map<std::string, std::string>& files) {
    std::string s;
    for (const auto& [name, bytes] : files) s += name + " ";
    return s;
  }

  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
  pid_t m_launcher = -1;
};

TEST_F(Launcher, ListsItsScannersAndWritesItsPresentations) {
  // A second and a third scanner of the model, installed as "#2" and "#3":
  // each plug-in object finds its own by its number.
  ASSERT_EQ(Ctl({"plug", "PX2SECOND"}), 0);
  ASSERT_EQ(RunProgram({PX480N_LAUNCHER, "list"}, "list"), 0) << Slurp(px::test::Root() / "list.err");
  std::string list = Slurp(px::test::Root() / "list.out");
  EXPECT_NE(list.find("scanner \"Quenby Pellix 480n\": installed"), std::string::npos) << list;
  EXPECT_NE(list.find("scanner \"Quenby Pellix 480n #2\": installed"), std::string::npos) << list;
  EXPECT_EQ(list.find("#3"), std::string::npos) << list;
  ASSERT_EQ(Ctl({"plug", "PX3THIRD"}), 0);
  ASSERT_EQ(RunProgram({PX480N_LAUNCHER, "list"}, "list"), 0) << Slurp(px::test::Root() / "list.err");
  list = Slurp(px::test::Root() / "list.out");
  EXPECT_NE(list.find("scanner \"Quenby Pellix 480n #3\": installed"), std::string::npos) << list;
  EXPECT_NE(list.find("events (9): DUPLEX:SIMPLEX:F1,F2,F3,F4,F5,F6,F7,F8,F9"), std::string::npos) << list;
  // Unplugged, it stays listed and is not found.
  ASSERT_EQ(Ctl({"unplug", "--serial", "PX2SECOND"}), 0);
  ASSERT_EQ(RunProgram({PX480N_LAUNCHER, "list"}, "list"), 0);
  list = Slurp(px::test::Root() / "list.out");
  EXPECT_NE(list.find("scanner \"Quenby Pellix 480n\": installed"), std::string::npos) << list;
  EXPECT_NE(list.find("scanner \"Quenby Pellix 480n #2\": not found"), std::string::npos) << list;
  EXPECT_NE(list.find("scanner \"Quenby Pellix 480n #3\": installed"), std::string::npos) << list;

  const fs::path icons = px::test::Root() / "icons";
  ASSERT_EQ(RunProgram({PX480N_LAUNCHER, "icons", icons.string()}, "icons"), 0) << Slurp(px::test::Root() / "icons.err");
  const auto files = Files(icons);
  ASSERT_EQ(files.size(), 3u) << Names(files);
  for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.substr(1, 3), "PNG") << name;
  const std::string out = Slurp(px::test::Root() / "icons.out");
  EXPECT_NE(out.find("presentation-0.png (36 x 36)"), std::string::npos) << out;
  EXPECT_NE(out.find("presentation-2.png (48 x 48)"), std::string::npos) << out;
}

TEST_F(Launcher, PressesScanThePagesOfTheDirectPath) {
  const auto simplex = Direct("direct-simplex", 2, {"-m", "colour"});
  ASSERT_EQ(simplex.size(), 2u) << Names(simplex);
  const auto duplex = Direct("direct-duplex", 2, {"-m", "grey", "--duplex"});
  ASSERT_EQ(duplex.size(), 4u) << Names(duplex);

  StartLauncher();
  // A short simplex press of F1: colour, the feeder's two sheets.
  ASSERT_EQ(Ctl({"stack-sheets", "2"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0001: done")) << Output();
  EXPECT_NE(Output().find("press-0001: Quenby Pellix 480n SIMPLEX F1\n"), std::string::npos) << Output();
  EXPECT_NE(Output().find("press-0001: done, 2 side(s)\n"), std::string::npos) << Output();
  EXPECT_TRUE(Press(1) == simplex) << Names(Press(1)) << Output();

  // A long duplex press of F2: the configure event, then both sides in grey.
  ASSERT_EQ(Ctl({"stack-sheets", "2"}), 0);
  ASSERT_EQ(Ctl({"press", "duplex", "long", "2"}), 0);
  ASSERT_TRUE(WaitFor("press-0002: done")) << Output();
  EXPECT_NE(Output().find("press-0002: Quenby Pellix 480n DUPLEX F2 (configure)\n"), std::string::npos) << Output();
  EXPECT_NE(Output().find("press-0002: done, 4 side(s)\n"), std::string::npos) << Output();
  EXPECT_TRUE(Press(2) == duplex) << Names(Press(2)) << Output();
}

TEST_F(Launcher, AJamKeepsThePagesBeforeItAndTheNextPressScans) {
  StartLauncher();
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"load-sheet", "test"}), 0);
  ASSERT_EQ(Ctl({"load-sheet", "test", "jam=100"}), 0);
  ASSERT_EQ(Ctl({"load-sheet", "test"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0001: done")) << Output();
  EXPECT_NE(Output().find("failed: KFHARDWARE_STATUS_PAPERJAM"), std::string::npos) << Output();
  EXPECT_NE(Output().find("press-0001: done, 1 side(s), KFHARDWARE_STATUS_PAPERJAM"), std::string::npos) << Output();
  EXPECT_EQ(Press(1).size(), 1u) << Names(Press(1));

  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0002: done")) << Output();
  EXPECT_NE(Output().find("press-0002: done, 1 side(s)\n"), std::string::npos) << Output();
}

// What a folder holds stays: a press takes the number after the press
// folders there, and a scan's pages go on after the pages there.
TEST_F(Launcher, PressesAndScansKeepWhatTheirFoldersHold) {
  const fs::path presses = px::test::Root() / "presses";
  fs::create_directories(presses / "press-0003");
  fs::create_directories(presses / "press-0001");
  std::ofstream(presses / "press-0001" / "page-0001-front.png") << "earlier";
  StartLauncher();
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0004: done")) << Output();
  EXPECT_NE(Output().find("press-0004: done, 1 side(s)\n"), std::string::npos) << Output();
  EXPECT_EQ(Press(4).size(), 1u) << Names(Press(4));
  EXPECT_EQ(Slurp(presses / "press-0001" / "page-0001-front.png"), "earlier");
  EXPECT_TRUE(Press(3).empty()) << Names(Press(3));

  const fs::path folder = px::test::Root() / "scans";
  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
    ASSERT_EQ(RunProgram({PX480N_LAUNCHER, "scan", "-o", folder.string()}, "scan"), 0)
        << Slurp(px::test::Root() / "scan.out") << Slurp(px::test::Root() / "scan.err");
  }
  EXPECT_EQ(Names(Files(folder)), "page-0001-front.png page-0002-front.png ");
  EXPECT_NE(Slurp(px::test::Root() / "scan.out").find((folder / "page-0002-front.png").string()), std::string::npos)
      << Slurp(px::test::Root() / "scan.out");
}

TEST_F(Launcher, AHostThatStopsOrRestartsNeverEndsTheLauncher) {
  StartLauncher();
  // Restarted between two presses.
  ASSERT_TRUE(m_stack.StopService());
  ASSERT_TRUE(m_stack.StartService());
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0001: done")) << Output();
  EXPECT_NE(Output().find("press-0001: done, 1 side(s)\n"), std::string::npos) << Output();

  // Stopped in the middle of a long batch: the press fails, the launcher
  // stays, and with the host back the next press scans.
  ASSERT_EQ(Ctl({"stack-sheets", "50"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0002: page 1 front")) << Output();
  ASSERT_TRUE(m_stack.StopService());
  ASSERT_TRUE(WaitFor("press-0002: done")) << Output();
  EXPECT_EQ(Output().find("press-0002: done, 50 side(s)"), std::string::npos) << Output();
  EXPECT_EQ(waitpid(m_launcher, nullptr, WNOHANG), 0) << "the launcher ended";
  ASSERT_TRUE(m_stack.StartService());
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0003: done")) << Output();
  EXPECT_NE(Output().find("press-0003: done, 1 side(s)\n"), std::string::npos) << Output();
}

// The host's service, open to look at it.
struct HostService {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      scm ? OpenServiceW(scm, px::Utf8ToWide(chain::Stack::kService).c_str(), SERVICE_QUERY_STATUS) : nullptr;
  HostService() = default;
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;
  ~HostService() {
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
  }
  SERVICE_STATUS_PROCESS Status() const {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed);
    return st;
  }
};

// A host that dies (killed, or ended by SIGTERM or SIGINT, none of them the
// service manager's stop) comes back by itself: the service manager starts
// it again, and a press made just after the death scans with no other
// application to start the host.  The time from each death to its served
// press is printed.
TEST_F(Launcher, APressJustAfterTheHostDiedIsServed) {
  StartLauncher();
  const HostService hostService;
  const SC_HANDLE service = hostService.service;
  ASSERT_NE(service, nullptr);
  const auto host = [&] { return hostService.Status(); };
  int press = 0;
  for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_TRUE(px::test::WaitUntil([&] { return host().dwCurrentState == SERVICE_RUNNING; }));
    const pid_t pid = static_cast<pid_t>(host().dwProcessId);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(Ctl({"clear-feeder"}), 0);
    ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
    // The press comes once the host has ended: one made while it still
    // polls may be read by the dying host and go with it.
    HANDLE process = px::OpenServiceProcess(service, SYNCHRONIZE);
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(GetProcessId(process), static_cast<DWORD>(pid));
    const auto died = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    CloseHandle(process);
    ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
    char done[40];
    std::snprintf(done, sizeof done, "press-%04d: done", ++press);
    ASSERT_TRUE(WaitFor(done)) << Output();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count();
    std::printf("host ended by %s: its press was served %.2f s after the death\n", strsignal(sig), took);
    EXPECT_NE(Output().find(std::string(done) + ", 1 side(s)\n"), std::string::npos) << Output();
    EXPECT_NE(static_cast<pid_t>(host().dwProcessId), pid);
  }
}

// A launcher waiting for presses gets none while the host is down: it
// says once that the host is down and whether it comes back by itself,
// and once that it is back.  A host killed past the supervisor's bound
// comes back after a pause (the owner's start here brings it sooner); one
// its owner stopped does not come back by itself.
TEST_F(Launcher, AHostDownIsToldOnceWithWhetherItComesBackAndAgainWhenBack) {
  StartLauncher();
  const HostService hostService;
  const SC_HANDLE service = hostService.service;
  ASSERT_NE(service, nullptr);
  const auto host = [&] { return hostService.Status(); };
  const std::string down = "the scanner host is down; it starts again by itself in about ";
  const std::string stopped = "the scanner host is down and does not come back by itself";
  const std::string back = "the scanner host is back; presses are served again\n";
  // Four ends within the minute: three restarts a second after each, then
  // the pause.
  for (int end = 1; end <= 4; ++end) {
    SCOPED_TRACE(end);
    ASSERT_TRUE(px::test::WaitUntil([&] { return host().dwCurrentState == SERVICE_RUNNING; }));
    const DWORD pid = host().dwProcessId;
    HANDLE process = px::OpenServiceProcess(service, SYNCHRONIZE | PROCESS_TERMINATE);
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(GetProcessId(process), pid);
    ASSERT_TRUE(TerminateProcess(process, 9));
    ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    CloseHandle(process);
    if (end < 4) {
      ASSERT_TRUE(
          px::test::WaitUntil([&] { return host().dwProcessId != pid && host().dwCurrentState == SERVICE_RUNNING; }));
    }
  }
  // Told, with the pause's length (a look that came in the second before a
  // restart has told that too); not again while it lasts.
  ASSERT_TRUE(px::test::WaitUntil([&] {
    const std::string out = Output();
    const size_t at = out.rfind(down);
    return at != std::string::npos && std::atoi(out.c_str() + at + down.size()) > 10;
  })) << Output();
  const size_t downs = Count(Output(), down), backs = Count(Output(), back);
  ASSERT_TRUE(m_stack.StartService());
  ASSERT_TRUE(WaitFor(back, backs + 1)) << Output();
  EXPECT_EQ(Count(Output(), down), downs) << Output();
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0001: done")) << Output();
  EXPECT_NE(Output().find("press-0001: done, 1 side(s)\n"), std::string::npos) << Output();

  // Stopped by its owner: down for good, until the owner starts it.
  ASSERT_TRUE(m_stack.StopService());
  ASSERT_TRUE(WaitFor(stopped)) << Output();
  ASSERT_TRUE(m_stack.StartService());
  ASSERT_TRUE(WaitFor(back, backs + 2)) << Output();
  EXPECT_EQ(Count(Output(), stopped), 1u) << Output();
}

// A press made while the owner has stopped the host waits for it: once the
// host is back the press is scanned, and that the host is back is said
// before its pages.  A program that scans through lldcore alone meanwhile
// reads the scanner's button events itself (one process in the system
// does): it takes the press and says so.
TEST_F(Launcher, APressHeldWhileTheHostIsStoppedIsServedOrToldWhereItWent) {
  StartLauncher();
  const std::string stopped = "the scanner host is down and does not come back by itself";
  const std::string back = "the scanner host is back; presses are served again\n";
  ASSERT_TRUE(m_stack.StopService());
  ASSERT_TRUE(WaitFor(stopped)) << Output();
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(m_stack.StartService());
  ASSERT_TRUE(WaitFor("press-0001: done")) << Output();
  std::string out = Output();
  EXPECT_NE(out.find("press-0001: done, 1 side(s)\n"), std::string::npos) << out;
  ASSERT_NE(out.find(back), std::string::npos) << out;
  EXPECT_LT(out.find(back), out.find("press-0001: page 1")) << out;

  ASSERT_TRUE(m_stack.StopService());
  ASSERT_TRUE(WaitFor(stopped, 2)) << Output();
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "2"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  EXPECT_EQ(RunProgram({PX480N_SCAN, "-q", "-a", "8.5x2", "--driver", "lldcore", "--pages", "1", "-o",
                        (px::test::Root() / "alone").string()},
                       "alone"),
            0)
      << Slurp(px::test::Root() / "alone.err");
  EXPECT_NE(Slurp(px::test::Root() / "alone.err").find("a press of the scanner's buttons came to this program"),
            std::string::npos)
      << Slurp(px::test::Root() / "alone.err");
  ASSERT_TRUE(m_stack.StartService());
  ASSERT_TRUE(WaitFor(back, 2)) << Output();
}

// A scanner another application holds: the launcher waits for it as long as
// the scanning program does and tells the user it is in use; a press made
// meanwhile scans once the holder has let go.  The holder reads, so the host
// answers the launcher's connect busy at once and the wait runs on the
// launcher's own clock, scaled here.
TEST_F(Launcher, AScannerInUseIsReportedAndAPressScansOnceItIsFree) {
  StartLauncher();
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "2"}), 0);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, holdtest::kHolderHeld);
  HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, holdtest::kHolderLetGo);
  ASSERT_TRUE(held && letGo);
  const std::vector<pxscan::ScannerClassKey> keys = pxscan::FindScannerClassKeys();
  ASSERT_FALSE(keys.empty());
  const pid_t holder = px::test::StartChild(
      "launcher_holder", {px::WideToUtf8(keys[0].inprocClass), px::WideToUtf8(keys[0].halClass), "read", "until"});
  ASSERT_EQ(WaitForSingleObject(held, 120000), WAIT_OBJECT_0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);

  const char* scale = std::getenv("PX_TIME_SCALE");
  const std::string ownScale = scale ? scale : "";
  setenv("PX_TIME_SCALE", "20", 1);
  const auto start = std::chrono::steady_clock::now();
  const int code = RunProgram({PX480N_LAUNCHER, "scan", "-o", (px::test::Root() / "held").string()}, "held");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ownScale.empty())
    unsetenv("PX_TIME_SCALE");
  else
    setenv("PX_TIME_SCALE", ownScale.c_str(), 1);
  const std::string heldOutput = Slurp(px::test::Root() / "held.out") + Slurp(px::test::Root() / "held.err");
  EXPECT_EQ(code, 1) << heldOutput;
  EXPECT_NE(heldOutput.find("KFSCAN_INITIALIZE failed: KFHARDWARE_STATUS_DRIVERBUSY: the scanner is in use by another "
                            "application\n"),
            std::string::npos)
      << heldOutput;
  // 10 s of the launcher's clock.
  EXPECT_GE(took, 0.4);
  EXPECT_TRUE(Files(px::test::Root() / "held").empty());

  // The holder's job is cancelled as it lets go, its sheet ejected; the press
  // scans the next.
  SetEvent(letGo);
  EXPECT_EQ(px::test::WaitChild(holder), 0);
  ASSERT_TRUE(WaitFor("press-0001: done")) << Output();
  EXPECT_NE(Output().find("press-0001: done, 1 side(s)\n"), std::string::npos) << Output();
  EXPECT_EQ(Press(1).size(), 1u) << Names(Press(1));
  CloseHandle(held);
  CloseHandle(letGo);
}

// ---- Ctrl-C in a press ----------------------------------------------------------

// Moments of a press's first page at which the launcher gets Ctrl-C (or
// SIGTERM), each shown by the emulated scanner holding its answer to one
// command, with the sides the press writes before it stops (a duplex page
// is both its sides), the sheets in the feeder, whether the scanner had
// drawn the next one in (it feeds the next sheet as each page ends) and
// whether the launcher has the page in hand: the page's rows reach it as
// they are scanned, so once the first have come; before them it cannot
// know whether a page will come.
struct StopMoment {
  const char* name;
  std::vector<std::string> hold;
  int sig;
  std::vector<std::string> press;
  size_t sides;
  size_t sheets;
  bool nextEjected;
  bool inHand;
};
const StopMoment kStopMoments[] = {
    {"in the job's set-up", {"hold", "0xE4"}, SIGINT, {"simplex", "1"}, 1, 4, true, false},
    {"in the calibration", {"hold", "0xA8", "1", "type=0x60"}, SIGINT, {"simplex", "1"}, 1, 4, true, false},
    {"in the middle of the first page", {"hold", "0xA8", "2", "type=0"}, SIGINT, {"simplex", "1"}, 1, 4, true,
     true},
    {"in the middle of the first page (SIGTERM)", {"hold", "0xA8", "2", "type=0"}, SIGTERM, {"simplex", "1"}, 1, 4,
     true, true},
    {"at the first page's end", {"hold", "0xE7", "2"}, SIGINT, {"simplex", "1"}, 1, 4, true, true},
    {"in the feeder check after the first page", {"hold", "0xE8", "2"}, SIGINT, {"simplex", "1"}, 1, 4, true, true},
    {"in the middle of a duplex first page", {"hold", "0xA8", "2", "type=0"}, SIGINT, {"duplex", "2"}, 2, 4, true,
     true},
    {"in the middle of the only sheet", {"hold", "0xA8", "2", "type=0"}, SIGINT, {"simplex", "1"}, 1, 1, false, true},
};

// Ctrl-C in a press ends its scan after the page in hand: that page is
// written whole, no further page is started, and the sheet the scanner drew
// in as the page ended is ejected unread, the sheets after it staying in
// the feeder.  The launcher says so once, as it was, and exits 130.  The
// sheets lost (drawn in and not written) are printed per moment.
TEST_F(Launcher, CtrlCInAPressStopsAfterThePageInHand) {
  for (const StopMoment& moment : kStopMoments) {
    SCOPED_TRACE(moment.name);
    fs::remove_all(px::test::Root() / "presses");
    StartLauncher();
    ASSERT_EQ(Ctl({"clearfaults"}), 0);
    ASSERT_EQ(Ctl({"clear-feeder"}), 0);
    ASSERT_EQ(Ctl({"stack-sheets", std::to_string(moment.sheets)}), 0);
    std::vector<std::string> fault{"fault"};
    fault.insert(fault.end(), moment.hold.begin(), moment.hold.end());
    ASSERT_EQ(Ctl(fault), 0);
    std::vector<std::string> press{"press"};
    press.insert(press.end(), moment.press.begin(), moment.press.end());
    ASSERT_EQ(Ctl(press), 0);
    ASSERT_TRUE(AnswerHeld(m_launcher)) << Output();
    // The page is in hand once the launcher writes its first rows.
    if (moment.inHand) {
      ASSERT_TRUE(px::test::WaitUntil([&] {
        return px::test::UnnamedFileBytes(m_launcher, px::test::Root() / "presses" / "press-0001") >= 0;
      })) << Output();
    }
    ASSERT_EQ(kill(m_launcher, moment.sig), 0);
    ASSERT_TRUE(WaitFor("(Ctrl-C again ends at once)")) << Output();
    ASSERT_EQ(Ctl({"release"}), 0);
    EXPECT_EQ(Finish(m_launcher, 120), 130) << Output();
    m_launcher = -1;
    const size_t written = Press(1).size();
    ASSERT_EQ(Ctl({"sheets"}), 0);
    const size_t left = std::stoul(Slurp(px::test::Root() / "ctl.out"));
    const size_t pages = 1;
    std::printf("[ Ctrl-C %s: %zu side(s) written, %zu sheet(s) left in the feeder, %zu lost ]\n", moment.name,
                written, left, moment.sheets - std::min(moment.sheets, pages + left));
    EXPECT_EQ(written, moment.sides) << Names(Press(1)) << Output();
    // The page is scanned whole, and no page after it is started.
    const std::string stopping = moment.inHand ? "the page in hand" : "the page being scanned, if there is one";
    EXPECT_NE(Output().find("px480n-launcher: stopping after " + stopping + " (Ctrl-C again ends at once)\n"),
              std::string::npos)
        << Output();
    EXPECT_EQ(left, moment.sheets - pages - (moment.nextEjected ? 1 : 0)) << Output();
    const std::string stopped =
        "px480n-launcher: press 1 (press-0001): the scan was stopped after 1 page(s), which are kept; " +
        std::string(moment.nextEjected ? "the next sheet, which the scanner had drawn in as the page ended, was "
                                         "ejected unread; the sheets after it stay in the feeder\n"
                                       : "the feeder was empty after them\n");
    EXPECT_NE(Output().find(stopped), std::string::npos) << Output();
    // Said once: the closing words are not repeated on the other stream.
    EXPECT_EQ(Count(Output(), "stopped after"), 1u) << Output();
    EXPECT_NE(Output().find("press-0001: done, " + std::to_string(moment.sides) + " side(s), stopped\n"),
              std::string::npos)
        << Output();
  }
}

// The scan command stops the same way: the page in hand written, exit 130.
TEST_F(Launcher, CtrlCInAScanStopsAfterThePageInHand) {
  ASSERT_EQ(Ctl({"stack-sheets", "4"}), 0);
  ASSERT_EQ(Ctl({"fault", "hold", "0xA8", "2", "type=0"}), 0);
  const fs::path folder = px::test::Root() / "scan";
  m_launcher = chain::Spawn({PX480N_LAUNCHER, "scan", "-o", folder.string()}, "launcher");
  ASSERT_TRUE(AnswerHeld(m_launcher)) << Output();
  ASSERT_EQ(kill(m_launcher, SIGINT), 0);
  ASSERT_TRUE(WaitFor("(Ctrl-C again ends at once)")) << Output();
  ASSERT_EQ(Ctl({"release"}), 0);
  EXPECT_EQ(Finish(m_launcher, 120), 130) << Output();
  m_launcher = -1;
  EXPECT_EQ(Files(folder).size(), 1u) << Names(Files(folder));
  EXPECT_NE(Output().find("px480n-launcher: the scan was stopped after 1 page(s), which are kept; the next sheet, "
                          "which the scanner had drawn in as the page ended, was ejected unread; the sheets after it "
                          "stay in the feeder\n"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Count(Output(), "stopped after"), 1u) << Output();
  ASSERT_EQ(Ctl({"sheets"}), 0);
  EXPECT_EQ(Slurp(px::test::Root() / "ctl.out").rfind("2", 0), 0u) << Slurp(px::test::Root() / "ctl.out");
}

// Its output read by a program that has left (`px480n-launcher scan | head
// -1`): the scan stops as at Ctrl-C, after the page in hand, its pages
// kept and the words on standard error, and the launcher ends by its own
// exit, not by the signal a write to a pipe without a reader raises.
TEST_F(Launcher, AClosedOutputStopsAScanAsCtrlCDoes) {
  ASSERT_EQ(Ctl({"stack-sheets", "4"}), 0);
  ASSERT_EQ(Ctl({"fault", "hold", "0xA8", "2", "type=0"}), 0);
  const fs::path folder = px::test::Root() / "scan";
  int lines[2];
  ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
  const fs::path err = px::test::Root() / "launcher.err";
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> argv{PX480N_LAUNCHER, "scan", "-o", folder.string()};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  m_launcher = fork();
  if (m_launcher == 0) {
    if (dup2(lines[1], 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
    execve(cargv[0], cargv.data(), environ);
    _exit(127);
  }
  close(lines[1]);
  close(errFd);
  ASSERT_TRUE(AnswerHeld(m_launcher)) << Output();
  close(lines[0]);  // the reader leaves
  ASSERT_EQ(Ctl({"release"}), 0);
  EXPECT_EQ(Finish(m_launcher, 120), 130) << Output();
  m_launcher = -1;
  const std::string said = Output();
  EXPECT_NE(said.find("px480n-launcher: standard output was closed: the scan was stopped after "), std::string::npos)
      << said;
  EXPECT_EQ(Count(said, "stopped after"), 1u) << said;
  const auto pages = Files(folder);
  EXPECT_FALSE(pages.empty());
  for (const auto& [name, bytes] : pages) EXPECT_EQ(bytes.compare(1, 3, "PNG"), 0) << name;
  // The sheets after the page in hand and the one drawn in stay.
  ASSERT_EQ(Ctl({"sheets"}), 0);
  EXPECT_EQ(std::stoul(Slurp(px::test::Root() / "ctl.out")), 4 - pages.size() - 1) << said;
}

// A second Ctrl-C ends the launcher at once, while the scanner still holds
// its answer.
TEST_F(Launcher, ASecondCtrlCEndsTheLauncherAtOnce) {
  StartLauncher();
  ASSERT_EQ(Ctl({"stack-sheets", "4"}), 0);
  ASSERT_EQ(Ctl({"fault", "hold", "0xA8", "2", "type=0"}), 0);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(AnswerHeld(m_launcher)) << Output();
  ASSERT_EQ(kill(m_launcher, SIGINT), 0);
  ASSERT_TRUE(WaitFor("(Ctrl-C again ends at once)")) << Output();
  ASSERT_EQ(kill(m_launcher, SIGINT), 0);
  EXPECT_EQ(Finish(m_launcher, 60), 128 + SIGINT) << Output();
  m_launcher = -1;
  EXPECT_EQ(Ctl({"held"}), 0);
  EXPECT_EQ(Slurp(px::test::Root() / "ctl.out").rfind("1 answer(s) held", 0), 0u) << "the launcher waited for it";
  EXPECT_EQ(Ctl({"release"}), 0);
}

// ---- What a killed client costs in sheets ------------------------------------

// Moments of a job's first page at which a client is killed, each shown by
// the emulated scanner holding its answer to one command (the fault's
// arguments), with the sheets the job may have drawn in by then and never
// written: none in the set-up, the one in the scanner after it; and what a
// client that reads ahead of its program (the classic driver) loses.
struct KillMoment {
  const char* name;
  std::vector<std::string> hold;
  size_t fed;
  size_t fedReadingAhead;
};
const KillMoment kKillMoments[] = {
    {"in the job's set-up", {"hold", "0xE4"}, 0, 0},
    {"in the middle of the first page", {"hold", "0xA8", "2", "type=0"}, 1, 1},
    {"at the first page's end", {"hold", "0xE7", "2"}, 1, 1},
    {"in the feeder check after the first page", {"hold", "0xE8", "2"}, 1, 1},
    // The job's reservation, the first page's, then the second's, which
    // lldcore sends in the call that ends the first page: the page and the
    // next sheet, as docs/measurements.md says.  The classic driver reads ahead: its
    // client has the first page by then, and the kill comes once it is
    // written (KillAt), so the next sheet alone is lost.
    {"after the next sheet's reservation, before the client has the page", {"hold", "0xE6", "3"}, 2, 1},
};

// The clients a kill may end: a press of the launcher, or the scanning
// program through the host (halinproc), with lldcore or with the classic
// driver in the program, in small blocks so that a page takes several reads.
struct KillFrontEnd {
  const char* name;
  std::vector<std::string> options;  // the program's; none: a launcher press
  bool readsAhead = false;           // the driver scans ahead of its client
};
const KillFrontEnd kKillFrontEnds[] = {
    {"launcher press", {}},
    {"host", {"-m", "grey", "--block-size", "65536"}},
    {"lldcore", {"-m", "grey", "--block-size", "65536", "--driver", "lldcore"}},
    {"classic", {"-m", "grey", "--driver", "classic"}, true},
};

size_t SheetsLost(const KillMoment& moment, const KillFrontEnd& client) {
  return client.readsAhead ? moment.fedReadingAhead : moment.fed;
}

class LauncherKills : public Launcher {
 protected:
  struct Cost {
    size_t written = 0;  // the killed client's pages (sides)
    size_t fed = 0;      // the sheets drawn in for it
    // The sheets drawn in and never written: a client that reads ahead of
    // its program (the classic driver) has written the sheets before the
    // one it loses.
    size_t Lost() const { return fed - std::min(written, fed); }
    // The kill came while the scanner still held its answer.  A driver
    // waits for a short command's answer for half a second (the next
    // sheet's reservation among them), then gives the page it has to its
    // client and reports the reservation's failure at the next call: a
    // kill after that is no longer at the moment asked for.
    bool inTime = true;
  };
  static constexpr size_t kSheets = 4;

  // Kills the client at the moment; the next client, a program that waits
  // for the scanner, scans one page of what is left once the host has let
  // the killed one's job go.  `tag` names the run's folders.
  Cost KillAt(const KillFrontEnd& client, const KillMoment& moment, const std::string& tag) {
    Cost cost;
    const bool press = client.options.empty();
    if (press) StartLauncher();
    EXPECT_EQ(Ctl({"clearfaults"}), 0);
    EXPECT_EQ(Ctl({"stack-sheets", std::to_string(kSheets)}), 0);
    std::vector<std::string> fault{"fault"};
    fault.insert(fault.end(), moment.hold.begin(), moment.hold.end());
    EXPECT_EQ(Ctl(fault), 0);
    const fs::path folder = press ? px::test::Root() / "presses" : px::test::Root() / tag;
    pid_t victim = -1;
    if (press) {
      EXPECT_EQ(Ctl({"press", "simplex", "1"}), 0);
      victim = m_launcher;
    } else {
      std::vector<std::string> argv{PX480N_SCAN, "-q", "-a", "4x3.2", "-o", folder.string()};
      argv.insert(argv.end(), client.options.begin(), client.options.end());
      victim = chain::Spawn(argv, tag);
    }
    EXPECT_TRUE(AnswerHeld(victim)) << (press ? Output() : Slurp(px::test::Root() / (tag + ".err")));
    const bool afterTheFile = client.readsAhead && moment.fedReadingAhead < moment.fed;
    if (afterTheFile) {
      // The driver's own thread waits for the held answer while the client
      // writes the page it already has: killed before that write, the page
      // would be lost too.  The kill waits for the page's file.
      EXPECT_TRUE(px::test::WaitUntil([&] { return Files(folder).count("page-0001-front.png") == 1; }))
          << Slurp(px::test::Root() / (tag + ".err"));
    }
    if (victim > 0) kill(victim, SIGKILL);
    // Still held once the client is dead: no driver of the client gave up
    // waiting for it before the kill.  (The classic driver's case above
    // costs the same either way: its client has the page by then.)
    cost.inTime = afterTheFile || HeldAnswers() == 1;
    const int end = Finish(victim, 30);
    if (cost.inTime) {
      EXPECT_EQ(end, 128 + SIGKILL);
    }
    if (press) m_launcher = -1;
    EXPECT_EQ(Ctl({"release"}), 0);
    const std::map<std::string, std::string> pages = press ? Press(1) : Files(folder);
    // Whole pages only: a page the killed writer had in the making is gone.
    for (const auto& [name, bytes] : pages) EXPECT_NE(name.front(), '.') << name << " was left in the folder";
    cost.written = pages.size();
    fs::remove_all(folder);

    const std::string next = tag + "-next";
    EXPECT_EQ(RunProgram({PX480N_SCAN, "-q", "-a", "4x3.2", "-m", "grey", "--pages", "1", "--lock-timeout", "60000",
                          "-o", (px::test::Root() / next).string()},
                         next),
              0)
        << Slurp(px::test::Root() / (next + ".err"));
    EXPECT_EQ(Files(px::test::Root() / next).size(), 1u);
    EXPECT_EQ(Ctl({"sheets"}), 0);
    const size_t left = std::stoul(Slurp(px::test::Root() / "ctl.out"));
    cost.fed = kSheets - 1 - left;
    std::printf("[ %s killed %s: %zu side(s) written, %zu sheet(s) drawn in ]\n", client.name, moment.name,
                cost.written, cost.fed);
    return cost;
  }

  // KillAt until the kill comes while the scanner holds its answer: on a
  // loaded machine the test may be scheduled too late for the moment.
  Cost KillAtTheMoment(const KillFrontEnd& client, const KillMoment& moment, const std::string& tag) {
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
      const Cost cost = KillAt(client, moment, attempt == 1 ? tag : tag + "-" + std::to_string(attempt));
      if (cost.inTime) return cost;
      std::printf("[ the kill came after the driver had stopped waiting for the held answer: again ]\n");
      if (attempt == kTries) {
        ADD_FAILURE() << "no kill in " << kTries << " came while the scanner held its answer";
        return cost;
      }
    }
  }
};

// A press's client (the launcher) killed while its call runs in the host:
// the host stops the job there, and the press costs the sheet it had in the
// scanner and no other, but after the next sheet's reservation at a page's
// end, where it costs that page and the next sheet.
TEST_F(LauncherKills, ALauncherKilledInAPressCostsOnlyItsSheet) {
  for (const KillMoment& moment : kKillMoments) {
    SCOPED_TRACE(moment.name);
    const Cost cost = KillAtTheMoment(kKillFrontEnds[0], moment, "press-" + std::to_string(&moment - kKillMoments));
    EXPECT_EQ(cost.Lost(), SheetsLost(moment, kKillFrontEnds[0]));
  }
}

// The scanning program with the classic driver in it, killed at each
// moment: the driver scans the next sheet ahead of its client (at the
// page's end the first page is written and the second drawn in), yet the
// death costs the sheet in the scanner and no other.
TEST_F(LauncherKills, AClassicClientKilledCostsOnlyItsSheet) {
  const KillFrontEnd& classic = kKillFrontEnds[std::size(kKillFrontEnds) - 1];
  ASSERT_STREQ(classic.name, "classic");
  for (const KillMoment& moment : kKillMoments) {
    SCOPED_TRACE(moment.name);
    const Cost cost = KillAtTheMoment(classic, moment, "classic-" + std::to_string(&moment - kKillMoments));
    EXPECT_EQ(cost.Lost(), SheetsLost(moment, classic));
  }
}

// Kills of every front end at moments drawn at random: none costs more than
// the killed client's own sheet (and the next one, after its reservation
// at a page's end).  Each run draws its seed and prints it first;
// PX_KILL_SEED repeats one.
TEST_F(LauncherKills, RandomKillsOfEveryFrontEndCostOnlyTheirSheet) {
  const char* seedText = std::getenv("PX_KILL_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 0)) : std::random_device{}();
  std::printf("random kills: seed %u (PX_KILL_SEED=%u repeats this run)\n", seed, seed);
  std::fflush(stdout);
  std::mt19937 draw(seed);
  constexpr int kKills = 6;
  for (int k = 0; k < kKills; ++k) {
    const KillFrontEnd& client = kKillFrontEnds[draw() % std::size(kKillFrontEnds)];
    const KillMoment& moment = kKillMoments[draw() % std::size(kKillMoments)];
    SCOPED_TRACE(std::string(client.name) + " killed " + moment.name);
    const Cost cost = KillAtTheMoment(client, moment, "kill-" + std::to_string(k));
    EXPECT_EQ(cost.Lost(), SheetsLost(moment, client));
  }
}

// ---- Ctrl-C in the scanning program ------------------------------------------

// Moments of a job at which the scanning program gets Ctrl-C, with what it
// writes and the sheets it costs (drawn in and never written) through the
// host, lldcore and the classic driver.  lldcore draws a sheet in with the
// reservation that ends its job's set-up, in the same call, and the next
// sheet in the call that ends a page: a call in flight is not stopped, so
// a stop there costs that sheet, ejected unread (through the host, whose
// call reads the small page whole, the page is written and the next sheet
// goes).  The classic driver's own thread reserves each sheet, and a job
// cancelled by then reserves none; a page it has handed over whole is
// kept.
struct ScanStopMoment {
  const char* name;
  std::vector<std::string> hold;
  size_t pages[3];     // written: host, lldcore, classic
  size_t lost[3];      // sheets drawn in and not written
  const char* said[2];  // which sheet the program says it ejected: host, lldcore
};
constexpr const char* kInTheScanner = "; the sheet in the scanner was ejected unread\n";
constexpr const char* kNextSheet = "; the next sheet, drawn in as the page ended, was ejected unread\n";
const ScanStopMoment kScanStopMoments[] = {
    // The scanner's calibration format, read by every driver's set-up (the
    // classic driver's on its own thread) before the first reservation.
    {"in the job's set-up", {"hold", "0xA8", "1", "type=0x60"}, {1, 0, 0}, {1, 1, 0}, {kNextSheet, kInTheScanner}},
    {"in the middle of the first page", {"hold", "0xA8", "2", "type=0"}, {1, 0, 0}, {1, 1, 1},
     {kNextSheet, kInTheScanner}},
    {"at the first page's end", {"hold", "0xE7", "2"}, {1, 1, 1}, {1, 1, 1}, {kNextSheet, kNextSheet}},
    // The classic driver hands the page over after this look: the page it
    // had not handed over is lost with the cancel, but nothing after it.
    {"in the feeder check after the first page", {"hold", "0xE8", "2"}, {1, 1, 0}, {1, 1, 1},
     {kNextSheet, kNextSheet}},
};

// Ctrl-C of the scanning program through each driver at each moment: the
// pages written whole are kept, exit 130, and the sheets it costs are no
// more than the table says.  The sheets left are counted in the emulated
// scanner's feeder.
TEST_F(LauncherKills, CtrlCInTheScanningProgramCostsAtMostTheSheetInTheScanner) {
  ASSERT_EQ(std::size(kKillFrontEnds), 4u);  // the launcher, then the three drivers
  for (const KillFrontEnd& client : kKillFrontEnds) {
    if (client.options.empty()) continue;  // the launcher's own table is above
    for (const ScanStopMoment& moment : kScanStopMoments) {
      SCOPED_TRACE(std::string(client.name) + ", Ctrl-C " + moment.name);
      const std::string tag = std::string("stop-") + client.name + "-" + std::to_string(&moment - kScanStopMoments);
      ASSERT_EQ(Ctl({"clearfaults"}), 0);
      ASSERT_EQ(Ctl({"clear-feeder"}), 0);
      ASSERT_EQ(Ctl({"stack-sheets", std::to_string(kSheets)}), 0);
      std::vector<std::string> fault{"fault"};
      fault.insert(fault.end(), moment.hold.begin(), moment.hold.end());
      ASSERT_EQ(Ctl(fault), 0);
      const fs::path folder = px::test::Root() / tag;
      std::vector<std::string> argv{PX480N_SCAN, "-q", "-a", "4x3.2", "-o", folder.string()};
      argv.insert(argv.end(), client.options.begin(), client.options.end());
      const pid_t scan = chain::Spawn(argv, tag);
      ASSERT_TRUE(AnswerHeld(scan)) << Slurp(px::test::Root() / (tag + ".err"));
      ASSERT_EQ(kill(scan, SIGINT), 0);
      // The classic driver's client cancels from its own thread: the answer
      // is let go once it has (lldcore's client takes the stop when the
      // call in flight returns).
      if (client.readsAhead) {
        for (int i = 0; i < 6000 && Slurp(px::test::Root() / (tag + ".err")).find("stopping") == std::string::npos; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(Ctl({"release"}), 0);
      EXPECT_EQ(Finish(scan, 120), 130) << Slurp(px::test::Root() / (tag + ".err"));
      const size_t written = Files(folder).size();
      ASSERT_EQ(Ctl({"sheets"}), 0);
      const size_t left = std::stoul(Slurp(px::test::Root() / "ctl.out"));
      const size_t lost = kSheets - std::min(kSheets, written + left);
      std::printf("[ %s, Ctrl-C %s: %zu page(s) written, %zu sheet(s) left in the feeder, %zu lost ]\n", client.name,
                  moment.name, written, left, lost);
      const size_t at = static_cast<size_t>(&client - kKillFrontEnds) - 1;
      EXPECT_EQ(written, moment.pages[at]) << Slurp(px::test::Root() / (tag + ".err"));
      EXPECT_EQ(lost, moment.lost[at]) << Slurp(px::test::Root() / (tag + ".err"));
      if (at < 2) {
        const std::string said = "px480n-scan: scan cancelled after " + std::to_string(moment.pages[at]) +
                                 " page(s)" + moment.said[at];
        EXPECT_NE(Slurp(px::test::Root() / (tag + ".err")).find(said), std::string::npos)
            << Slurp(px::test::Root() / (tag + ".err"));
      }
      fs::remove_all(folder);
    }
  }
}

// A member that took the device lock and was killed leaves no scanner that
// never answers: the host's button thread polls again and the launcher
// scans the press.
TEST_F(Launcher, APressAfterAHolderWasKilledScans) {
  StartLauncher();
  ASSERT_EQ(Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  const std::vector<pxscan::ScannerClassKey> keys = pxscan::FindScannerClassKeys();
  ASSERT_FALSE(keys.empty());
  wchar_t path[512] = {};
  DWORD size = sizeof path;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, keys[0].path.c_str(), L"SymbolicName", RRF_RT_REG_SZ, nullptr, path,
                         &size),
            ERROR_SUCCESS);
  HANDLE taken = CreateSemaphoreW(nullptr, 0, 1, holdtest::kDeviceLockTaken);
  ASSERT_NE(taken, nullptr);
  const pid_t holder = px::test::StartChild(
      "take_device_lock", {px::WideToUtf8(L"Global\\" + DeviceLockName(kDeviceLockPrefix, path))});
  ASSERT_EQ(WaitForSingleObject(taken, 60000), WAIT_OBJECT_0);
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  px::test::WaitChild(holder);
  ASSERT_EQ(Ctl({"press", "simplex", "1"}), 0);
  ASSERT_TRUE(WaitFor("press-0001: done")) << Output();
  EXPECT_NE(Output().find("press-0001: done, 1 side(s)\n"), std::string::npos) << Output();
  EXPECT_EQ(Press(1).size(), 1u) << Names(Press(1));
  CloseHandle(taken);
}

}  // namespace
