// A press's page on its way to its file, through the whole stack in real
// processes.  The scanner draws the next sheet in as it sends a page's last
// block; a press killed from then until its page has a name loses that
// sheet too.  So the data source hands the rows on as the scanner sends
// them, and the launcher writes them as they come: by the time the last
// block is sent, the page is nearly all in its file, which has no name yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ProcessChain.h"
#include "px_test.h"

namespace {

namespace fs = std::filesystem;
using chain::Slurp;
using px::test::UnnamedFileBytes;

const fs::path kBin = fs::path(PX480N_LAUNCHER).parent_path();

using px::test::WaitUntil;

TEST(LauncherStream, APressPageIsInItsFileBeforeTheNextSheetIsReserved) {
  chain::Stack stack(kBin, PX_INSTALL_HOST);
  // A colour band of 8 blocks of the host's a side.
  const std::string failed = chain::StartLauncherStack(stack, kBin, px::test::Root(),
                                                       "[F1]\nresolution=200\ntype=colour\nwidth=8.5\nlength=4\n");
  ASSERT_TRUE(failed.empty()) << failed;
  const fs::path presses = px::test::Root() / "presses";
  const pid_t launcher = chain::Spawn({PX480N_LAUNCHER, "run", "-o", presses.string()}, "launcher");
  ASSERT_GT(launcher, 0);
  struct Ends {
    pid_t pid;
    ~Ends() {
      kill(pid, SIGTERM);
      chain::Finish(pid, 30);
    }
  } ends{launcher};
  auto output = [] { return Slurp(px::test::Root() / "launcher.out"); };
  ASSERT_TRUE(WaitUntil([&] { return output().find("ready: 1 scanner(s)") != std::string::npos; }))
      << output();

  // Which side of the page's is in the making when the next sheet is
  // reserved.  A duplex scanner that sends both sides at once (in turns of
  // 32 lines) ends them in the page's last block: the back's transfer
  // begins only once the front's has ended, so its file begins only after
  // that block.  One that sends the front, then the back, ends the front
  // first: the front is in its file, named, and the back on its way.
  struct Row {
    const char* name;
    const char* side;  // of the press
    const char* duplexMode;
    const char* inTheMaking;  // the page's file being written
    bool frontNamed;
  } rows[] = {
      {"simplex", "simplex", "3", "front", false},
      {"duplex, both sides at once", "duplex", "3", "front", false},
      {"duplex, the front then the back", "duplex", "5", "back", true},
  };
  int press = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++press;
    // The scanner holds its answer to the first page's release (the job's
    // second 0xE7), which lldcore sends in the call that returns the
    // page's last block, before it looks at the feeder and reserves the
    // next sheet in the same call: the launcher's file of the side in the
    // making, without a name yet, has most of it by then (a side written
    // once whole has no file until that block).  lldcore waits a minute
    // for a release's answer (half a second only for a reservation's).
    ASSERT_EQ(stack.Ctl({"duplex-mode", row.duplexMode}), 0);
    ASSERT_EQ(stack.Ctl({"stack-sheets", "3"}), 0);
    ASSERT_EQ(stack.Ctl({"fault", "hold", "0xE7", "2"}), 0);
    ASSERT_EQ(stack.Ctl({"press", row.side, "1"}), 0);
    ASSERT_TRUE(WaitUntil([&] {
      return stack.Ctl({"held"}) == 0 && Slurp(px::test::Root() / "ctl.out").rfind("1 answer(s) held", 0) == 0;
    })) << output();
    char name[32];
    std::snprintf(name, sizeof name, "press-%04d", press);
    const fs::path folder = presses / name;
    const fs::path page = folder / (std::string("page-0001-") + row.inTheMaking + ".png");
    // More than the PNG's head and its first chunk of image data.
    constexpr long long kMoreThanAHead = 16 * 1024;
    long long bytes = -1;
    const bool early = WaitUntil([&] {
      bytes = UnnamedFileBytes(launcher, folder);
      return bytes >= kMoreThanAHead;
    });
    const bool frontNamed = fs::exists(folder / "page-0001-front.png");
    EXPECT_FALSE(fs::exists(page)) << "the side is named only once whole";
    ASSERT_EQ(stack.Ctl({"release"}), 0);
    EXPECT_TRUE(early) << "while the page's last block was held, the launcher's file had " << bytes << " bytes";
    EXPECT_EQ(frontNamed, row.frontNamed);
    const std::string done = std::string(name) + ": done";
    ASSERT_TRUE(WaitUntil([&] { return output().find(done) != std::string::npos; })) << output();
    const std::map<std::string, std::string> pages = chain::Files(folder);
    EXPECT_EQ(pages.size(), std::string(row.side) == "duplex" ? 6u : 3u) << "three sheets and nothing else\n"
                                                                          << output();
    EXPECT_GT(static_cast<long long>(Slurp(page).size()), bytes);
  }
}

}  // namespace
