// px480n-scan run as a user runs it, against the emulated scanner served
// from this test process: the pages it writes decode to the sheets' size,
// and a scan that cannot happen ends with a clear message and a non-zero
// exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "EmulatedBus.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/TestPageSide.h"
#include "platform/clock.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "px_test_jpeg.h"
#include "px_test_png.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ScanRun {
  int exitCode = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Another user, one of no group the stack shares with: uid and gid 5001
// (no account needed), which a program the superuser starts can become.
constexpr uid_t kOutsider = 5001;

// The program as a child process, its output kept in files of the root
// ("<tag>.out", "<tag>.err"); answers its process id, or -1.  `outsider`
// runs it as kOutsider.
pid_t StartScan(const std::vector<std::string>& args, const std::string& driver = "lldcore",
                const std::string& tag = "scan", bool outsider = false) {
  const fs::path out = px::test::Root() / (tag + ".out"), err = px::test::Root() / (tag + ".err");
  // The scanner is served from this test process, without a host: the
  // program drives lldcore (or the classic driver) directly.
  std::vector<std::string> argv{PX480N_SCAN, "--driver", driver};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = outFd >= 0 && errFd >= 0 ? fork() : -1;
  if (pid == 0) {
    if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
    if (outsider && (setgroups(0, nullptr) != 0 || setgid(kOutsider) != 0 || setuid(kOutsider) != 0)) _exit(126);
    execve(cargv[0], cargv.data(), environ);
    _exit(127);
  }
  close(outFd);
  close(errFd);
  return pid;
}

// Waits for the program started by StartScan and collects what it said.
ScanRun FinishScan(pid_t pid, const std::string& tag = "scan") {
  const fs::path out = px::test::Root() / (tag + ".out"), err = px::test::Root() / (tag + ".err");
  ScanRun run;
  if (pid < 0) return run;
  // A watchdog only: a hung program fails the test instead of the suite.
  run.exitCode = px::test::WaitChildWithin(pid, std::chrono::seconds(90));
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
}

// Until page 1 is whole under its name in `folder` (where a name is
// claimed first, the claim is empty until the page is renamed over it).
bool PageOneWritten(const fs::path& folder) {
  return px::test::WaitUntil(
      [&] {
        std::error_code ec;
        const uintmax_t size = fs::file_size(folder / "page-0001-front.png", ec);
        return !ec && size > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1));
}

ScanRun RunScan(const std::vector<std::string>& args, const std::string& driver = "lldcore") {
  return FinishScan(StartScan(args, driver));
}

using Decoded = px::test::PngImage;
using px::test::DecodePng;

// The test sheet's identifying mark (sheet number and side) in a grey image
// scanned at 200 dpi from the paper's left edge, or -1.
int MarkOf(const Decoded& grey) {
  using px::emu::scan::TestPageSide;
  const double dpi = 200;
  for (double y = TestPageSide::kMarkRow - TestPageSide::kMarkBar;
       y <= TestPageSide::kMarkRow + TestPageSide::kMarkBar; y += 1 / dpi) {
    const size_t line = static_cast<size_t>(y * dpi);
    if (line >= grey.rows.size()) break;
    const int code = TestPageSide::DecodeMark(grey.rows[line].data(), grey.width, dpi);
    if (code >= 0) return code;
  }
  return -1;
}

Decoded DecodeJpeg(const fs::path& path) {
  Decoded d;
  const std::string bytes = Slurp(path);
  if (bytes.size() < 4) return d;
  const px::test::JpegImage image =
      px::test::DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  d.ok = image.ok;
  d.width = image.width;
  d.height = image.height;
  d.channels = static_cast<int>(image.components);
  return d;
}

class ScanJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver gives the scanner 500 ms to take a page; the emulator in
    // this process renders and compresses that page first, which a build
    // with sanitizers on a loaded machine may not do in time.  A slower
    // clock, which the program inherits, keeps the time-outs out of the way.
    px::SetTimeScale(0.25);
    ASSERT_TRUE(m_harness.Started());
    const px::emu::testing::Scanner& scanner =
        m_harness.Plug({}, std::make_unique<px::emu::scan::Px480nScanEngine>(), /*announce=*/false);
    m_device = scanner.device;
    m_path = scanner.path;
    m_output = px::test::TestFolder("scans");
  }
  void TearDown() override {
    m_harness.Stop();
    px::SetTimeScale(1);
  }

  std::string Emulator(const std::string& verb, const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(m_device->Control(verb, args, &reply)) << verb << ": " << reply;
    return reply;
  }
  std::vector<std::string> Files() const { return FilesIn(m_output); }
  static std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  px::emu::testing::EmulatedBus m_harness;
  px::emu::BusServer& m_bus = m_harness.Bus();
  std::shared_ptr<px::emu::Px480nDevice> m_device;
  std::string m_path;
  fs::path m_output;
};

TEST_F(ScanJobTest, SimplexColourPagesArePngsOfTheScannedArea) {
  Emulator("stack-sheets", {"2"});
  ScanRun run = RunScan({"-o", m_output, "-r", "200", "-m", "colour", "-a", "4x3.2"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png", "page-0002-front.png"}));
  for (const std::string& name : Files()) {
    SCOPED_TRACE(name);
    Decoded png = DecodePng(m_output / name);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 800u);
    EXPECT_EQ(png.height, 640u);
    EXPECT_EQ(png.channels, 3);
  }
  EXPECT_NE(run.out.find("Page 1: page-0001-front.png (800 x 640)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 pages, 2 images"), std::string::npos) << run.out;
  // Named as the other drivers name it, not by its device path.
  EXPECT_NE(run.out.find("Scanner: Quenby Pellix 480n (device 0, through lldcore)\n"), std::string::npos) << run.out;
}

// A short sheet: length detection ends the page at the paper's end.
TEST_F(ScanJobTest, DuplexGreyGivesBothSidesOfTheSheetAtItsSize) {
  Emulator("clear-feeder", {});
  // "loaded test page N": the sheet number its mark carries.
  const std::string reply = Emulator("load-sheet", {"test", "length=2"});
  const uint32_t sheet = static_cast<uint32_t>(std::stoul(reply.substr(reply.rfind(' ') + 1)));
  ScanRun run = RunScan({"-o", m_output, "-m", "grey", "--duplex", "-q"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"page-0001-back.png", "page-0001-front.png"}));
  for (const std::string& name : Files()) {
    SCOPED_TRACE(name);
    Decoded png = DecodePng(m_output / name);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 1700u);  // 8.5 inch at 200 dpi
    // 2 inch is 400 lines; interleaving both sides in chunks of 32 lines, the
    // scanner finishes the chunk it has begun.
    EXPECT_EQ(png.height, 416u);
    EXPECT_EQ(png.channels, 1);
    EXPECT_EQ(png.bitDepth, 8);
    // The right side of the right sheet: the interleaved sides were split
    // by the metadata's lines per side and side order.
    const bool back = name.find("back") != std::string::npos;
    EXPECT_EQ(MarkOf(png), int(px::emu::scan::TestPageSide::MarkCode(sheet, back)));
  }
  EXPECT_EQ(run.out.find("Page 1"), std::string::npos);  // quiet: the summary only
  EXPECT_NE(run.out.find("1 page, 2 images"), std::string::npos) << run.out;
}

// Duplex pages as long as the area asked for, as simplex ones: the
// device's interleaved chunks of 32 lines run past it (the driver rounds
// the window up to them), and those lines are not the page's.
TEST_F(ScanJobTest, DuplexPagesAreAsLongAsTheAreaAskedFor) {
  struct Row {
    const char* resolution;
    const char* area;
    uint32_t width, height;
  } rows[] = {{"200", "8.5x11", 1700, 2200}, {"300", "8.5x11", 2550, 3300}, {"200", "4x3.1", 800, 620}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.resolution) + " dpi, " + row.area);
    Emulator("stack-sheets", {"1"});
    const fs::path folder = m_output / (std::string(row.resolution) + "-" + row.area);
    ScanRun run = RunScan({"-o", folder.string(), "-m", "grey", "--duplex", "-r", row.resolution, "-a", row.area});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(FilesIn(folder), (std::vector<std::string>{"page-0001-back.png", "page-0001-front.png"}));
    for (const std::string& name : FilesIn(folder)) {
      SCOPED_TRACE(name);
      const Decoded png = DecodePng(folder / name);
      ASSERT_TRUE(png.ok);
      EXPECT_EQ(png.width, row.width);
      EXPECT_EQ(png.height, row.height);
    }
  }
}

// A scan into a folder that holds an earlier scan's pages keeps them and
// numbers its own on after them.
TEST_F(ScanJobTest, ASecondScanIntoTheFolderGoesOnAfterItsPages) {
  Emulator("stack-sheets", {"3"});
  ScanRun first = RunScan({"-o", m_output, "-a", "4x2", "-q", "--pages", "2"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  ScanRun second = RunScan({"-o", m_output, "-a", "4x2", "-m", "grey", "--pages", "1"});
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png", "page-0002-front.png", "page-0003-front.png"}));
  EXPECT_EQ(DecodePng(m_output / "page-0001-front.png").channels, 3);
  EXPECT_EQ(DecodePng(m_output / "page-0002-front.png").channels, 3);
  EXPECT_EQ(DecodePng(m_output / "page-0003-front.png").channels, 1);
  EXPECT_NE(second.out.find("Page 1: page-0003-front.png (800 x 400)"), std::string::npos) << second.out;
}

TEST_F(ScanJobTest, JpegSidesAreWrittenAsDeliveredAndDecode) {
  Emulator("stack-sheets", {"1"});
  ScanRun run = RunScan({"-o", m_output, "--jpeg", "--duplex", "-a", "4x3.2"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"page-0001-back.jpg", "page-0001-front.jpg"}));
  for (const std::string& name : Files()) {
    SCOPED_TRACE(name);
    Decoded jpeg = DecodeJpeg(m_output / name);
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.width, 800u);
    EXPECT_EQ(jpeg.height, 640u);
    EXPECT_EQ(jpeg.channels, 3);
  }
}

// An area below the scanner's smallest is raised to it by the driver, and
// the program says so.
TEST_F(ScanJobTest, LineArtIsOneBitPngAndAdjustedAreaIsReported) {
  Emulator("stack-sheets", {"1"});
  ScanRun run = RunScan({"-o", m_output, "-m", "lineart", "-a", "1x1"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("the driver adjusted the settings"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("Settings: 200 dpi, line art, simplex, raw, 2.50 x 2.00 in"), std::string::npos)
      << run.out;
  Decoded png = DecodePng(m_output / "page-0001-front.png");
  ASSERT_TRUE(png.ok);
  // 2.5 x 2 inch: 500 pixels rounded up to the scanner's line-art granule of
  // 8; 400 lines, of the 416 the window is rounded up to (the scanner's
  // 32-line granule).
  EXPECT_EQ(png.width, 504u);
  EXPECT_EQ(png.height, 400u);
  EXPECT_EQ(png.bitDepth, 1);
}

// A jam on the second sheet: the first page stays, the message names the
// jam, the exit code says the scan failed.
TEST_F(ScanJobTest, JamKeepsFinishedPagesAndFailsClearly) {
  Emulator("clear-feeder", {});
  Emulator("load-sheet", {"test"});
  Emulator("load-sheet", {"test", "jam=100"});
  ScanRun run = RunScan({"-o", m_output, "-m", "grey", "-a", "4x3.2"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("the scan failed after 1 page(s): the paper jammed in the feeder; clear it (An item is "
                         "jammed in the scanner."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png"}));
}

// A multi-feed, whether the scanner finds it when it takes the sheet,
// during its read or with its end, ends a scan through the classic driver
// at once with the driver's text, as on the other paths: the page before it
// is written whole, the program fails.
TEST_F(ScanJobTest, ClassicDriverStopsAtAMultifeed) {
  for (const char* fault : {"multifeed", "multifeed-read=200", "multifeed-end"}) {
    SCOPED_TRACE(fault);
    Emulator("clear-feeder", {});
    const std::string first = Emulator("load-sheet", {"test"});
    Emulator("load-sheet", {"test", fault});
    Emulator("load-sheet", {"test"});
    m_output = px::test::Root() / fault;
    ScanRun run = RunScan({"-o", m_output, "-m", "grey", "-q"}, "classic");
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("the scan failed on page 2: several sheets were fed at once (error -3101)"),
              std::string::npos)
        << run.err;
    ASSERT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png"}));
    const Decoded page = DecodePng(m_output / "page-0001-front.png");
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(MarkOf(page), int(px::emu::scan::TestPageSide::MarkCode(
                                static_cast<uint32_t>(std::stoul(first.substr(first.rfind(' ') + 1))), false)));
  }
}

// A page that cannot be written (the folder closed to the program after
// the first page) stops the job: the scanner is released for the next
// one, the pages before it stay.
TEST_F(ScanJobTest, UnwritablePageStopsTheScan) {
  ASSERT_TRUE(px::test::DropFileAccessOverride());
  Emulator("stack-sheets", {"3"});
  // A sheet passes in about half a second of the test's clock: time to
  // close the folder between two pages.
  Emulator("scan-timing", {"20", "100000000"});
  fs::create_directories(m_output);
  const pid_t scan = StartScan({"-o", m_output, "-m", "grey", "-a", "3x3"});
  PageOneWritten(m_output);
  ::chmod(m_output.c_str(), 0555);
  ScanRun run = FinishScan(scan);
  ::chmod(m_output.c_str(), 0755);
  Emulator("scan-timing", {"off"});
  EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
  const std::string failed = "cannot write " + (m_output / "page-0002-front.png").string() + ": Permission denied; ";
  // Which sheet left the feeder unwritten, told once: the page's own,
  // stopped in the scanner where the write failed (or, where the write
  // failed only once the page was read, that page).
  EXPECT_TRUE(run.err.find(failed + "the sheet in the scanner was ejected unread") != std::string::npos ||
              run.err.find(failed + "page 2 was read from the feeder and not written") != std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("cannot write"), run.err.rfind("cannot write")) << run.err;
  EXPECT_EQ(Files(), std::vector<std::string>{"page-0001-front.png"});

  Emulator("stack-sheets", {"1"});
  run = RunScan({"-o", m_output, "-m", "grey", "-a", "3x3"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// An output folder the program may not write in is found before the
// scanner feeds: the sheets stay in the feeder for the next scan.
TEST_F(ScanJobTest, UnwritableFolderIsFoundBeforeASheetIsFed) {
  ASSERT_TRUE(px::test::DropFileAccessOverride());
  fs::create_directories(m_output);
  ::chmod(m_output.c_str(), 0555);
  for (const char* driver : {"lldcore", "classic"}) {
    SCOPED_TRACE(driver);
    Emulator("stack-sheets", {"2"});
    ScanRun run = RunScan({"-o", m_output, "-m", "grey", "-a", "3x3"}, driver);
    EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot write in the output folder " + m_output.string() + ": Permission denied"),
              std::string::npos)
        << run.err;
    const fs::path next = px::test::Root() / (std::string("next-") + driver);
    run = RunScan({"-o", next, "-m", "grey", "-a", "3x3"}, driver);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(FilesIn(next).size(), 2u);
  }
  EXPECT_TRUE(Files().empty());
}

// Links another user planted in a shared output folder: the pages neither
// replace them nor write through them (they take the next numbers), the
// files they point at stay as they were, a dangling one makes nothing, and
// the program warns that others can write in the folder.
TEST_F(ScanJobTest, PlantedLinksInTheOutputFolderAreNotFollowed) {
  Emulator("stack-sheets", {"2"});
  fs::create_directories(m_output);
  ::chmod(m_output.c_str(), 0777);
  const fs::path victim = px::test::Root() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, m_output / "page-0001-front.png");
  fs::create_symlink(px::test::Root() / "made-by-link", m_output / "page-0002-front.png");
  ScanRun run = RunScan({"-o", m_output, "-m", "grey", "-a", "3x3"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("warning: " + m_output.string() + " is writable by every user"), std::string::npos)
      << run.err;
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(px::test::Root() / "made-by-link"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png", "page-0002-front.png", "page-0003-front.png",
                                               "page-0004-front.png"}));
  EXPECT_TRUE(fs::is_symlink(m_output / "page-0001-front.png"));
  EXPECT_TRUE(fs::is_symlink(m_output / "page-0002-front.png"));
  for (const std::string name : {"page-0003-front.png", "page-0004-front.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::is_symlink(m_output / name));
    EXPECT_TRUE(DecodePng(m_output / name).ok);
  }
}

TEST_F(ScanJobTest, ScanThatCannotStartSaysWhy) {
  struct Row {
    const char* what;
    bool unplug;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Row rows[] = {
      {"no scanner", true, {}, 3, "px480n-scan: no PX480n scanner is connected; plug it in and switch it on\n"},
      {"resolution not offered", false, {"-r", "250"}, 2, "250 dpi is not offered; choose 200, 300 or 600"},
      {"bad option", false, {"--colour"}, 2, "unknown option \"--colour\""},
  };
  for (const char* driver : {"lldcore", "classic"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(driver) + ": " + row.what);
      if (row.unplug) m_bus.Unplug(m_path);
      std::vector<std::string> args{"-o", m_output};
      args.insert(args.end(), row.args.begin(), row.args.end());
      ScanRun run = RunScan(args, driver);
      EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
      // Nothing is made for a scan that cannot start, not even the folder.
      EXPECT_FALSE(fs::exists(m_output));
      if (row.unplug) m_path = m_bus.Plug(m_device);
    }
  }
}

// A user the stack does not serve (of no group it shares with) is told it
// lacks the right, not that nothing is there: the bus, as a device node
// would, and the registry where the host is installed, refuse it.
TEST_F(ScanJobTest, AUserWithoutTheRightIsToldAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  // Anyone may pass through the root; its files keep their own modes.
  chmod(px::test::Root().c_str(), 0711);
  chmod(m_output.parent_path().c_str(), 0711);
  // The registry as the stack's set-up leaves it.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const struct {
    const char* driver;
    const char* message;
  } rows[] = {
      {"lldcore", "px480n-scan: access denied: this user may not reach the scanners' bus"},
      {"classic", "px480n-scan: access denied: this user may not reach the scanners' bus"},
      {"halinproc", "px480n-scan: access denied: this user may not read the registry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.driver);
    ScanRun run = FinishScan(StartScan({"-o", m_output}, row.driver, "scan", /*outsider=*/true));
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(m_output));
  }
}

// What a scan killed before its page took its name left under a private
// name (a half page where the file system takes no unnamed file, a whole
// one before the rename over a page of its name), which no live writer
// holds, goes with the next scan into the folder; other hidden files stay.
TEST_F(ScanJobTest, WhatAKilledScanLeftIsRemovedByTheNextScanIntoTheFolder) {
  fs::create_directories(m_output);
  for (const char* left : {".page-0002-front.png.Ab3dEf", ".page-0001-back.jpg.linked", ".notes.txt.abcdef"})
    std::ofstream(m_output / left) << "half a page";
  Emulator("stack-sheets", {"1"});
  ScanRun run = RunScan({"-o", m_output, "-m", "grey", "-a", "3x3", "-q"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{".notes.txt.abcdef", "page-0001-front.png"}));
}

// Standard output read by a program that leaves after a few lines
// (`px480n-scan | head -3`): the scan stops at the next progress line as at
// Ctrl-C, the pages written kept whole, the words on standard error, and
// the program ends by its own exit, not by the signal a write to a pipe
// without a reader raises.
TEST_F(ScanJobTest, AClosedOutputStopsTheScanAsCtrlCDoes) {
  for (const char* driver : {"lldcore", "classic"}) {
    SCOPED_TRACE(driver);
    m_output = px::test::Root() / (std::string("head-") + driver);
    Emulator("stack-sheets", {"4"});
    int lines[2];
    ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
    const fs::path err = px::test::Root() / "head.err";
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv{PX480N_SCAN, "--driver", driver, "-o", m_output, "-m", "grey", "-a", "3x3"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(lines[1], 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
      execve(cargv[0], cargv.data(), environ);
      _exit(127);
    }
    close(lines[1]);
    close(errFd);
    ASSERT_GT(pid, 0);
    // What `head -3` reads: the scanner, the settings and the first page.
    std::FILE* head = fdopen(lines[0], "r");
    char line[512];
    std::string read;
    for (int i = 0; i < 3 && std::fgets(line, sizeof line, head) != nullptr; ++i) read += line;
    std::fclose(head);
    ASSERT_NE(read.find("Page 1: page-0001-front.png"), std::string::npos) << read;
    const ScanRun run = FinishScan(pid, "head");
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_NE(run.err.find("px480n-scan: standard output cannot be written; scan cancelled after "), std::string::npos)
        << run.err;
    const std::vector<std::string> pages = Files();
    ASSERT_FALSE(pages.empty());
    for (const std::string& name : pages) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(DecodePng(m_output / name).ok);
    }
  }
}

// A scanning program killed in the middle of a page leaves the scanner
// holding that page half read.  The next scan must not take the rest of
// that sheet for a page: its pages are whole sheets, each with its own mark.
TEST_F(ScanJobTest, ScanKilledMidPageLeavesNoHalfPageToTheNext) {
  Emulator("clear-feeder", {});
  std::vector<uint32_t> sheets;
  for (int i = 0; i < 4; ++i) {
    const std::string reply = Emulator("load-sheet", {"test", "length=3"});
    sheets.push_back(static_cast<uint32_t>(std::stoul(reply.substr(reply.rfind(' ') + 1))));
  }
  // Paper moves slowly enough for the kill to land inside the second page:
  // half a second a sheet on the device's clock.
  Emulator("scan-timing", {"6", "30000000"});
  const std::string second = "test page " + std::to_string(sheets[1]);
  const pid_t pid = StartScan({"-o", m_output, "-m", "grey", "-q", "--block-size", "65536"});
  ASSERT_GT(pid, 0);
  // The first page is written while the second is read; a quarter of a
  // second later the second sheet is half way through the scanner.
  PageOneWritten(m_output);
  Sleep(250);
  kill(pid, SIGKILL);
  FinishScan(pid);
  const std::string job = Emulator("job", {});
  const size_t at = job.find("page in progress: " + second + ", ");
  ASSERT_NE(at, std::string::npos) << job;
  ASSERT_NE(job.compare(at, std::string::npos, "page in progress: " + second + ", 0 "), 0) << job;
  ASSERT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png"}));
  const Decoded whole = DecodePng(m_output / "page-0001-front.png");
  ASSERT_TRUE(whole.ok);
  EXPECT_EQ(MarkOf(whole), int(px::emu::scan::TestPageSide::MarkCode(sheets[0], false)));

  Emulator("scan-timing", {"off"});
  m_output = px::test::Root() / "again";
  ScanRun run = RunScan({"-o", m_output, "-m", "grey", "-q"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The half-read sheet went out of the scanner; the sheets after it are
  // the new job's pages, whole.
  ASSERT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png", "page-0002-front.png"}));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Decoded png = DecodePng(m_output / Files()[i]);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, whole.width);
    EXPECT_EQ(png.height, whole.height);
    EXPECT_EQ(MarkOf(png), int(px::emu::scan::TestPageSide::MarkCode(sheets[2 + i], false)));
  }
  EXPECT_NE(Emulator("job", {}).find("ReleaseUnit page: " + second + " (ejected unread)"), std::string::npos)
      << Emulator("job", {});
}

// A page is compressed into its file as its blocks come, not once it is
// whole: while the call that returns the page's last block is still in
// the scanner (it releases the page, looks at the feeder and draws the
// next sheet in before it returns: from then on a killed program loses
// two sheets), the program already holds the page's file, unnamed, with
// the lines before that block in it; what is left when the call returns
// is the last block and the file's name.  The scanner holds its answer to
// the page's release, the first of those three commands: lldcore waits a
// minute for it (half a second only for the reservation's).
TEST_F(ScanJobTest, APageIsCompressedAsItsBlocksCome) {
  Emulator("clear-feeder", {});
  Emulator("stack-sheets", {"2"});
  Emulator("fault", {"hold", "0xE7", "2"});  // the first page's release
  const pid_t pid = StartScan({"-o", m_output, "-m", "grey", "-q", "--block-size", "65536"});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Emulator("held", {}).rfind("1 answer(s) held", 0) != 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the scan ended before the first page's release";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The writer's thread catches up with the blocks it was handed: the
  // file stops growing.
  long long seen = -1;
  for (int look = 0, same = 0; same < 5 && look < 100; ++look) {
    const long long now = px::test::UnnamedFileBytes(pid, m_output);
    same = now > 0 && now == seen ? same + 1 : 0;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(seen, 0) << "no page file open while the page's last block was held";
  EXPECT_TRUE(Files().empty()) << "the page has its name before its last block";
  Emulator("release", {});
  ScanRun run = FinishScan(pid);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(Files(), (std::vector<std::string>{"page-0001-front.png", "page-0002-front.png"}));
  const long long whole = static_cast<long long>(fs::file_size(m_output / "page-0001-front.png"));
  EXPECT_GT(seen, whole / 2) << "the page's file, while its last block was held, had " << seen << " of " << whole
                             << " bytes";
  EXPECT_TRUE(DecodePng(m_output / "page-0001-front.png").ok);
}

TEST_F(ScanJobTest, EmptyFeederFailsWithTheDriversText) {
  Emulator("clear-feeder", {});
  ScanRun run = RunScan({"-o", m_output});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("px480n-scan: the scan failed: "), std::string::npos) << run.err;
  EXPECT_TRUE(Files().empty());
}

// The classic driver and lldcore scan the same sheets into the same files:
// as many sides, pixel for pixel the same images, each showing its sheet.
TEST_F(ScanJobTest, ClassicDriverWritesTheSamePagesAsLLDCore) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> files;
    const char* area = "8.5x2";  // the full width: the sheets' marks are in view
    uint32_t width = 1700;
  };
  const std::vector<std::string> simplex{"page-0001-front.png", "page-0002-front.png"};
  const std::vector<std::string> duplex{"page-0001-back.png", "page-0001-front.png", "page-0002-back.png",
                                        "page-0002-front.png"};
  const Row rows[] = {
      {"simplex grey", {"-m", "grey"}, simplex},
      {"duplex grey", {"-m", "grey", "--duplex"}, duplex},
      {"simplex colour", {"-m", "colour"}, simplex},
      {"duplex colour", {"-m", "colour", "--duplex"}, duplex},
      // Line art keeps whole bytes a line: an area of 8 inches, centred.
      {"line art", {"-m", "lineart"}, simplex, "8x2", 1600},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path lld = m_output / ("lldcore-" + std::to_string(n)), classic = m_output / ("classic-" + std::to_string(n));
    ++n;
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-a", row.area, "-q"});
    auto into = [&](const fs::path& folder) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"-o", folder.string()});
      return a;
    };
    Emulator("stack-sheets", {"2"});
    ScanRun run = RunScan(into(lld));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    Emulator("stack-sheets", {"2"});  // the same two sheets again
    run = RunScan(into(classic), "classic");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("2 pages, " + std::to_string(row.files.size()) + " images"), std::string::npos)
        << run.out;
    ASSERT_EQ(FilesIn(classic), row.files);
    ASSERT_EQ(FilesIn(lld), row.files);
    for (const std::string& name : row.files) {
      SCOPED_TRACE(name);
      const Decoded a = DecodePng(lld / name), b = DecodePng(classic / name);
      ASSERT_TRUE(a.ok && b.ok);
      EXPECT_EQ(b.width, row.width);
      EXPECT_EQ(b.height, 400u);
      EXPECT_EQ(b.channels, a.channels);
      EXPECT_EQ(b.bitDepth, a.bitDepth);
      // The same pixels: line art bit for bit; grey and colour within the
      // small tone step lldcore's default curve adds (it lifts the paper's
      // white to 255, the classic driver hands over what the sensor saw).
      const int tolerance = b.bitDepth == 1 ? 0 : 10;
      int worst = 0;
      for (size_t y = 0; y < a.rows.size() && y < b.rows.size(); ++y) {
        for (size_t x = 0; x < a.rows[y].size() && x < b.rows[y].size(); ++x) {
          worst = std::max(worst, std::abs(int(a.rows[y][x]) - int(b.rows[y][x])));
        }
      }
      EXPECT_LE(worst, tolerance) << "the drivers' images differ";
      if (b.channels == 1 && b.bitDepth == 8) {
        const uint32_t sheet = name[8] - '0';
        EXPECT_EQ(MarkOf(b), int(px::emu::scan::TestPageSide::MarkCode(sheet, name.find("back") != std::string::npos)));
      }
    }
  }
}

// A page limit leaves every other sheet in the feeder, whichever driver:
// the driver is told, the scanner draws in no sheet past the last page (no
// sheet leaves it unread), and the pages are the first sheets, numbered on
// across lldcore's jobs of a sheet each.
TEST_F(ScanJobTest, PageLimitLeavesTheRestInTheFeeder) {
  for (const char* driver : {"lldcore", "classic"}) {
    SCOPED_TRACE(driver);
    Emulator("stack-sheets", {"10"});
    const fs::path folder = m_output / driver;
    ScanRun run = RunScan({"-o", folder.string(), "-m", "grey", "-a", "8.5x2", "-q", "--pages", "5"}, driver);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("5 pages, 5 images"), std::string::npos) << run.out;
    EXPECT_NE(Emulator("sheets", {}).find("5 sheet(s) in the feeder"), std::string::npos) << Emulator("sheets", {});
    EXPECT_EQ(Emulator("job", {}).find("ejected"), std::string::npos) << Emulator("job", {});
    const std::vector<std::string> files = FilesIn(folder);
    ASSERT_EQ(files.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "page-%04u-front.png", i + 1);
      SCOPED_TRACE(name);
      ASSERT_EQ(files[i], name);
      const Decoded png = DecodePng(folder / name);
      ASSERT_TRUE(png.ok);
      EXPECT_EQ(MarkOf(png), int(px::emu::scan::TestPageSide::MarkCode(i + 1, false)));
    }
  }
  // More pages than sheets: the scan ends with the feeder, without a failure.
  Emulator("stack-sheets", {"2"});
  ScanRun run = RunScan({"-o", (m_output / "more").string(), "-m", "grey", "-a", "4x2", "-q", "--pages", "5"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("2 pages, 2 images"), std::string::npos) << run.out;
  EXPECT_TRUE(run.err.empty()) << run.err;
}

// JPEG pages as the classic driver delivers them; a page limit leaves the
// other sheets in the feeder.
TEST_F(ScanJobTest, ClassicDriverJpegSidesAndPageLimit) {
  Emulator("stack-sheets", {"3"});
  ScanRun run = RunScan({"-o", m_output, "--jpeg", "--duplex", "-a", "4x3.2", "--pages", "1"}, "classic");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"page-0001-back.jpg", "page-0001-front.jpg"}));
  for (const std::string& name : Files()) {
    SCOPED_TRACE(name);
    const Decoded jpeg = DecodeJpeg(m_output / name);
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.width, 800u);
    EXPECT_EQ(jpeg.height, 640u);
    EXPECT_EQ(jpeg.channels, 3);
  }
  EXPECT_NE(Emulator("sheets", {}).find("2 sheet(s) in the feeder"), std::string::npos) << Emulator("sheets", {});

}

// The classic driver and lldcore in two processes share the scanner through
// its lock: each scans all its sheets, and neither driver's job has a
// command of the other inside it, whichever starts first.
TEST_F(ScanJobTest, ClassicDriverAndLLDCoreShareTheScanner) {
  // The classic driver's commands carry the program's control id (1) in
  // bytes 1-2 of the block; lldcore's carry 0.
  auto isClassic = [](const px::emu::CommandRecord& r) {
    return r.block.size() > 2 && r.block[1] == 0 && r.block[2] == 1;
  };
  // Paper moves slowly enough for the jobs to meet: a quarter of a second a
  // sheet on the device's clock.
  Emulator("scan-timing", {"6", "15000000"});
  for (bool classicFirst : {true, false}) {
    SCOPED_TRACE(classicFirst ? "classic first" : "lldcore first");
    // Enough for both: neither draws in a sheet past its page limit.
    Emulator("stack-sheets", {"6"});
    const size_t from = m_device->CommandLog().size();
    const fs::path classicOut = m_output / (classicFirst ? "c1" : "c2");
    const fs::path lldOut = m_output / (classicFirst ? "l1" : "l2");
    const std::vector<std::string> common{"-m", "grey", "-a", "4x2", "--pages", "3", "-q"};
    auto args = [&](const fs::path& folder) {
      std::vector<std::string> a = common;
      a.insert(a.end(), {"-o", folder.string()});
      return a;
    };
    // The second starts while the first is in its job.
    const pid_t first = classicFirst ? StartScan(args(classicOut), "classic") : StartScan(args(lldOut));
    ASSERT_GT(first, 0);
    px::test::WaitUntil([&] { return !FilesIn(classicFirst ? classicOut : lldOut).empty(); });
    const pid_t second = classicFirst ? StartScan(args(lldOut), "lldcore", "second")
                                      : StartScan(args(classicOut), "classic", "second");
    const ScanRun one = FinishScan(first), two = FinishScan(second, "second");
    EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
    EXPECT_EQ(two.exitCode, 0) << two.out << two.err;
    EXPECT_EQ(FilesIn(classicOut).size(), 3u);
    EXPECT_EQ(FilesIn(lldOut).size(), 3u);

    const auto log = m_device->CommandLog();
    for (bool classic : {true, false}) {
      SCOPED_TRACE(classic ? "the classic job" : "lldcore's job");
      // The job: from its reservation of the unit to its release.
      size_t begin = log.size(), end = 0;
      for (size_t i = from; i < log.size(); ++i) {
        const auto& block = log[i].block;
        if (isClassic(log[i]) != classic || block.empty()) continue;
        if (block[0] == 0xE6 && begin == log.size()) begin = i;
        if (block[0] == 0xE7) end = i;
      }
      ASSERT_LT(begin, end);
      for (size_t i = begin; i <= end; ++i) EXPECT_EQ(isClassic(log[i]), classic) << "command " << i;
    }
  }
}

}  // namespace

