// What each front end tells a person in the situations people meet, through
// the whole stack in real processes (emulator daemon, host service, the
// scanning program through the host or lldcore, the launcher with its
// plug-in, the panel and the properties window): one row per situation and
// front end, the words that must name what happened and, where the person
// can do something, what.  The situations come from the emulator (a
// scanner unplugged before or during a scan, its power lost and back in the
// middle of a page) and from other users (one outside the scanner group,
// one in it while the owner's host runs), played as the superuser.
#include <gtest/gtest.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "ProcessChain.h"
#include "px_test.h"
#include "px_test_layout.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

namespace fs = std::filesystem;
using chain::Slurp;

const fs::path kBin = fs::path(PX480N_LAUNCHER).parent_path();

// Other users, no account needed: one of no group the stack shares, and a
// member whose group is the one the root's shared files carry.
constexpr uid_t kOutsiderUid = 5001;
constexpr uid_t kMemberUid = 5003;

// kAddedMember has the group as a supplementary group, as a person added to
// the scanner group has.
enum class Who { kOwner, kOutsider, kMember, kAddedMember };

// The program as a child, as `who`, its output in "<tag>.out" and
// "<tag>.err" of the root; its exit code.
int RunAs(Who who, gid_t shared, const std::vector<std::string>& args, const std::string& tag) {
  const fs::path out = px::test::Root() / (tag + ".out"), err = px::test::Root() / (tag + ".err");
  std::vector<std::string> argv = args;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const fs::path home = px::test::Root() / ("home-" + tag);
  if (who != Who::kOwner) {
    fs::create_directories(home);
    (void)!chown(home.c_str(), who == Who::kOutsider ? kOutsiderUid : kMemberUid, shared);
  }
  const pid_t pid = outFd >= 0 && errFd >= 0 ? fork() : -1;
  if (pid == 0) {
    if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
    if (who != Who::kOwner) {
      const uid_t uid = who == Who::kOutsider ? kOutsiderUid : kMemberUid;
      const gid_t group = who == Who::kMember ? shared : uid;
      const gid_t added[] = {shared};
      if (setgroups(who == Who::kAddedMember ? 1 : 0, added) != 0 || setgid(group) != 0 || setuid(uid) != 0) _exit(126);
      // A user's own home, as a login gives it.
      setenv("HOME", home.c_str(), 1);
    }
    execve(cargv[0], cargv.data(), environ);
    _exit(127);
  }
  close(outFd);
  close(errFd);
  return chain::Finish(pid, 180);
}

struct Row {
  const char* situation;
  const char* frontEnd;
  Who who;
  std::vector<std::vector<std::string>> before;  // emulator control lines
  std::vector<std::string> args;                 // the program and its options; "OUT" an output folder
  int exitCode;  // -1: not looked at
  std::string said;  // on standard error
  bool replug = false;  // the scanner is gone until plugged in again
  bool orScans = false;  // or the scan is made (exit 0) and nothing is said
  std::function<void()> prepare = nullptr;  // done first by the owner, and
  std::function<void()> restore = nullptr;  // undone after the row
};

class FrontEndWords : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PX480N_MODULE_PATH", kBin.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The superuser's root, given the scanner group as an installation's is.
    m_shared = px::test::LetMembersIntoTheRoot(0750);
    ASSERT_NE(m_shared, static_cast<gid_t>(-1));
    chain::LogFolder() = px::test::Root();
    const std::string failed = m_stack.Start({"libzynframework.so", "libhalinproc.so", "libbtnhal.so"});
    ASSERT_TRUE(failed.empty()) << failed;
    // A band of each sheet keeps the launcher's sides short.
    const fs::path profiles = px::test::Root() / "Program Files (x86)" / "Tolvane" / "Keyflow 4.0" / "Profiles";
    fs::create_directories(profiles);
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    m_group = getgrgid_r(m_shared, &entry, buffer, sizeof buffer, &found) == 0 && found ? found->gr_name
                                                                                        : std::to_string(m_shared);
  }
  void TearDown() override { m_stack.Stop(); }
  std::string Bin(const char* name) const { return (kBin / name).string(); }
  int Ctl(const std::vector<std::string>& args) { return m_stack.Ctl(args); }

  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
  gid_t m_shared = 0;
  std::string m_group;
};

TEST_F(FrontEndWords, EachAnswerNamesWhatHappenedAndWhatToDo) {
  const std::string scan = Bin("px480n-scan"), launcher = Bin("px480n-launcher");
  const std::string panel = Bin("px480n-panel"), properties = Bin("px480n-properties");
  const std::string notConnected = "the scanner is not connected; plug it in and switch it on";
  const std::string join = "; ask the administrator to add this user to the group \"" + m_group + "\", then log in again";
  const std::string reset =
      "the scanner lost power or was reset during the page; take out the sheet it held and scan it again "
      "(Device or Bus Reset Detected";
  // The scanner goes in the middle of the first page's third read, or loses
  // power right after that read's answer.
  const std::vector<std::string> vanish{"fault", "vanish:1000", "0xA8", "3", "type=0"};
  const std::vector<std::string> powerCycle{"fault", "powercycle", "0xA8", "3", "type=0"};
  const std::vector<std::string> unplug{"unplug"};
  // A third sheet that jams a tenth of the way in: one cause, one set of
  // words through every front end, each driver's own code beside them.
  const std::vector<std::string> jam{"load-sheet", "test", "jam=100"};
  const std::string jammed = ": the paper jammed in the feeder; clear it (";
  // The scanner holds its answer to the first page's reservation past the
  // driver's half second.
  const std::vector<std::string> lateReservation{"fault", "hold", "0xE6", "2"};
  const std::string late = ": the scanner did not answer in time (The scanner did not respond within a specified time";
  const auto release = [this] { ASSERT_EQ(Ctl({"release"}), 0); };
  // The named objects' files the stack shares (the host's device-present
  // event, the scanner's shared lock), as files made before they got the
  // scanner group were: the superuser's own group.
  const fs::path objects = px::test::Root() / "kernel" / "global";
  const auto objectsOfGroup = [objects](gid_t group) {
    for (const fs::directory_entry& file : fs::directory_iterator(objects)) {
      if (!file.is_regular_file()) continue;
      ASSERT_EQ(chown(file.path().c_str(), static_cast<uid_t>(-1), group), 0);
    }
  };
  const auto objectsOfTheirOwnersGroup = [&] { objectsOfGroup(getegid()); };
  const auto objectsShared = [&] { objectsOfGroup(m_shared); };
  const std::string objectRefused = ": access denied: this user may not open " + objects.string() + "/";
  const std::string objectRemedy = " (it belongs to root:root, mode 0660); ask root, its owner, or the scanner's "
                                   "administrator to give it the group \"" + m_group + "\" (chgrp " + m_group + " " +
                                   objects.string() + "/";
  // The root as an earlier version of the scripts made it: the owner's own
  // group.  A member is told which folder keeps it out and what its owner
  // does, never to join the owner's group.
  const std::string root = px::test::Root().string();
  const auto rootOfTheOwnersGroup = [root] {
    ASSERT_EQ(chown(root.c_str(), static_cast<uid_t>(-1), getegid()), 0);
    ASSERT_EQ(chmod(root.c_str(), 0750), 0);
  };
  const auto rootShared = [root, this] {
    ASSERT_EQ(chown(root.c_str(), static_cast<uid_t>(-1), m_shared), 0);
    ASSERT_EQ(chmod(root.c_str(), 0771), 0);
  };
  const std::string rootRemedy = "; this user may not enter " + root +
                                 " (it belongs to root:root, mode 0750), which does not let the group \"" + m_group +
                                 "\" in; ask root, its owner, or the scanner's administrator to let it in (chgrp " +
                                 m_group + " " + root + ")\n";
  // The modules the stack registers, in the owner's private home (0700):
  // a member's own programs cannot load them, and are told which and why.
  // (The properties window opens all the same: its pages live without the
  // scanner when its object cannot be made.)
  const fs::path home = px::test::Root() / "owner-home";
  const fs::path privateBin = home / "build" / "bin";
  const std::vector<std::string> registered{"libzynframework.so", "libhalinproc.so", "libbtnhal.so"};
  const auto registerFrom = [registered](const fs::path& folder) {
    for (const std::string& module : registered)
      ASSERT_EQ(chain::Run({(kBin / "px_regsvr").string(), "/s", (folder / module).string()}, "regsvr"), 0)
          << Slurp(px::test::Root() / "regsvr.err");
  };
  const auto modulesInAPrivateHome = [&] {
    fs::create_directories(privateBin);
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    for (const std::string& module : registered)
      fs::copy_file(kBin / module, privateBin / module, fs::copy_options::overwrite_existing);
    registerFrom(privateBin);
  };
  const auto modulesOfTheBuild = [&] { registerFrom(kBin); };
  const std::string privateModule = ": this user may not load " + privateBin.string() + "/";
  const std::string privateHome = ": it may not enter " + home.string() +
                                  " (it belongs to root:root, mode 0700); ask root, who installed it, to register the "
                                  "scanner's modules from a folder the group \"" + m_group + "\" may enter and read";
  const Row rows[] = {
      // A member by its added group, refused a file the stack shares: told
      // which file, whose it is and who puts it right.
      {"a shared file refused", "lldcore", Who::kAddedMember, {}, {scan, "--driver", "lldcore", "-o", "OUT"}, 3,
       "px480n-scan: cannot open the scanner host's device-present event (", false, false, objectsOfTheirOwnersGroup,
       objectsShared},
      {"a shared file refused", "lldcore", Who::kAddedMember, {}, {scan, "--driver", "lldcore", "-o", "OUT"}, 3,
       objectRefused, false, false, objectsOfTheirOwnersGroup, objectsShared},
      {"a shared file refused", "lldcore", Who::kAddedMember, {}, {scan, "--driver", "lldcore", "-o", "OUT"}, 3,
       objectRemedy, false, false, objectsOfTheirOwnersGroup, objectsShared},
      {"a shared file refused", "classic", Who::kAddedMember, {}, {scan, "--driver", "classic", "-o", "OUT"}, 3,
       objectRefused, false, false, objectsOfTheirOwnersGroup, objectsShared},
      {"a shared file refused", "classic", Who::kAddedMember, {}, {scan, "--driver", "classic", "-o", "OUT"}, 3,
       objectRemedy, false, false, objectsOfTheirOwnersGroup, objectsShared},
      // The rows that scan through the host come before the scanner is
      // plugged in again by the rows that unplug it (a host that has just
      // taken an arrival may answer a scan's first settings wrongly).
      {"a jam", "host", Who::kOwner, {jam}, {scan, "-o", "OUT"}, 1, jammed + "An item is jammed in the scanner."},
      {"a jam", "lldcore", Who::kOwner, {jam}, {scan, "--driver", "lldcore", "-o", "OUT"}, 1,
       jammed + "An item is jammed in the scanner."},
      {"a jam", "classic", Who::kOwner, {jam}, {scan, "--driver", "classic", "-o", "OUT"}, 1, jammed + "error -2013)"},
      {"a reservation answered late", "host", Who::kOwner, {lateReservation}, {scan, "-o", "OUT"}, 1, late,
       false, false, nullptr, release},
      {"a reservation answered late", "lldcore", Who::kOwner, {lateReservation},
       {scan, "--driver", "lldcore", "-o", "OUT"}, 1, late, false, false, nullptr, release},
      {"power lost mid-scan", "host", Who::kOwner, {powerCycle}, {scan, "-o", "OUT"}, 1, ": " + reset},
      {"power lost mid-scan", "lldcore", Who::kOwner, {powerCycle}, {scan, "--driver", "lldcore", "-o", "OUT"}, 1,
       "the scan failed on page 1: " + reset},
      // The launcher's profile is the installation's: a member scans with
      // the defaults the owner's first run writes, and is told so.
      {"member, host running", "launcher", Who::kMember, {}, {launcher, "scan", "-a", "8.5x2", "-o", "OUT"}, 0,
       "px480n-launcher: warning: the profile " +
           (px::test::Root() / "Program Files (x86)" / "Tolvane" / "Keyflow 4.0" / "Profiles" /
            "Quenby Pellix 480n.kf")
               .string() +
           " is missing and this user may not write it; scanning with the default settings"},

      // A member by a supplementary group: the named objects' access rule
      // may refuse it the host's objects; the words then say so.
      {"member, host running", "lldcore", Who::kAddedMember, {}, {scan, "--driver", "lldcore", "--pages", "1", "-o", "OUT"},
       3, "px480n-scan: access denied: this user may not open the scanner host's device-present event (", false, true},
      {"member, host running", "classic", Who::kAddedMember, {}, {scan, "--driver", "classic", "--pages", "1", "-o", "OUT"},
       3, "px480n-scan: access denied: this user may not open the scanner's shared lock (", false, true},
      // The owner's launcher writes the profile the member found missing.
      {"a jam", "launcher", Who::kOwner, {jam}, {launcher, "scan", "-a", "8.5x2", "-o", "OUT"}, 1,
       "px480n-launcher: the scan failed" + jammed + "KFHARDWARE_STATUS_PAPERJAM)"},
      {"a reservation answered late", "launcher", Who::kOwner, {lateReservation},
       {launcher, "scan", "-a", "8.5x2", "-o", "OUT"}, 1,
       "px480n-launcher: the scan failed: the scanner did not answer in time (KFHARDWARE_STATUS_TIMEOUT)\n", false,
       false, nullptr, release},
      {"power lost mid-scan", "launcher", Who::kOwner, {powerCycle}, {launcher, "scan", "-a", "8.5x2", "-o", "OUT"},
       1,
       "px480n-launcher: the scan failed: the scanner failed during the scan (it may have lost power or been reset); "
       "take out the sheet it held and scan again (KFHARDWARE_STATUS_FAIL)\n"},
      {"outside the group", "host", Who::kOutsider, {}, {scan, "-o", "OUT"}, 3,
       "px480n-scan: access denied: this user may not read the registry, where the PX480n scanner host is installed ("},
      {"outside the group", "host", Who::kOutsider, {}, {scan, "-o", "OUT"}, 3, join + "\n"},
      {"outside the group", "lldcore", Who::kOutsider, {}, {scan, "--driver", "lldcore", "-o", "OUT"}, 3,
       "px480n-scan: access denied: this user may not reach the scanners' bus (" +
           (px::test::Root() / "emulator" / "px480n.sock").string() + ")" + join + "\n"},
      {"outside the group", "classic", Who::kOutsider, {}, {scan, "--driver", "classic", "-o", "OUT"}, 3,
       "px480n-scan: access denied: this user may not reach the scanners' bus (" +
           (px::test::Root() / "emulator" / "px480n.sock").string() + ")" + join + "\n"},
      {"outside the group", "launcher", Who::kOutsider, {}, {launcher, "scan", "-o", "OUT"}, 4,
       "px480n-launcher: access denied: this user may not read the registry, where the launcher's plug-in is "
       "installed ("},
      {"outside the group", "launcher", Who::kOutsider, {}, {launcher, "scan", "-o", "OUT"}, 4, join + "\n"},
      {"outside the group", "panel", Who::kOutsider, {}, {panel, "--dump", "OUT/panel.txt"}, 1,
       "px480n-panel: access denied: this user may not read the registry, where the scanner is installed ("},
      {"outside the group", "properties", Who::kOutsider, {}, {properties, "--no-qt", "--dump", "OUT/sheet.txt"}, 1,
       "px480n-properties: access denied: this user may not read the registry, where the scanner is installed ("},
      {"outside the group", "properties", Who::kOutsider, {}, {properties, "--no-qt", "--dump", "OUT/sheet.txt"}, 1,
       join + "\n"},
      {"a root of its owner's group", "host", Who::kAddedMember, {}, {scan, "-o", "OUT"}, 3, rootRemedy, false, false,
       rootOfTheOwnersGroup, rootShared},
      {"a root of its owner's group", "lldcore", Who::kAddedMember, {}, {scan, "--driver", "lldcore", "-o", "OUT"}, 3,
       rootRemedy, false, false, rootOfTheOwnersGroup, rootShared},
      {"a root of its owner's group", "classic", Who::kAddedMember, {}, {scan, "--driver", "classic", "-o", "OUT"}, 3,
       rootRemedy, false, false, rootOfTheOwnersGroup, rootShared},
      {"a root of its owner's group", "launcher", Who::kAddedMember, {}, {launcher, "scan", "-o", "OUT"}, 4,
       rootRemedy, false, false, rootOfTheOwnersGroup, rootShared},
      {"a root of its owner's group", "panel", Who::kAddedMember, {}, {panel, "--dump", "OUT/panel.txt"}, 1,
       rootRemedy, false, false, rootOfTheOwnersGroup, rootShared},
      {"a root of its owner's group", "properties", Who::kAddedMember, {},
       {properties, "--no-qt", "--dump", "OUT/sheet.txt"}, 1, rootRemedy, false, false, rootOfTheOwnersGroup,
       rootShared},
      {"modules in a private home", "host", Who::kAddedMember, {}, {scan, "-o", "OUT"}, 4,
       privateModule + "libhalinproc.so" + privateHome + "\n", false, false, modulesInAPrivateHome,
       modulesOfTheBuild},
      {"modules in a private home", "launcher", Who::kAddedMember, {}, {launcher, "scan", "-o", "OUT"}, 4,
       privateModule + "libbtnhal.so" + privateHome + "\npx480n-launcher: no hardware plug-in can be created\n", false,
       false, modulesInAPrivateHome, modulesOfTheBuild},
      {"modules in a private home", "panel", Who::kAddedMember, {}, {panel, "--dump", "OUT/panel.txt"}, 1,
       privateModule + "libhalinproc.so" + privateHome + "\n", false, false, modulesInAPrivateHome,
       modulesOfTheBuild},
      {"unplugged mid-scan", "host", Who::kOwner, {vanish}, {scan, "-o", "OUT"}, 1,
       ": " + notConnected + " (Cannot connect to the scanner.", true},
      {"unplugged mid-scan", "lldcore", Who::kOwner, {vanish}, {scan, "--driver", "lldcore", "-o", "OUT"}, 1,
       "the scan failed on page 1: " + notConnected + " (Cannot connect to the scanner.", true},
      // The classic driver tells every failed transfer as a system error;
      // a scanner that answers none since is the one unplugged.
      {"unplugged mid-scan", "classic", Who::kOwner, {vanish}, {scan, "--driver", "classic", "-o", "OUT"}, 1,
       "the scan failed on page 1: " + notConnected + " (error -2023)", true},
      {"unplugged", "host", Who::kOwner, {unplug}, {scan, "-o", "OUT"}, 3, "px480n-scan: " + notConnected + "\n", true},
      {"unplugged", "lldcore", Who::kOwner, {unplug}, {scan, "--driver", "lldcore", "-o", "OUT"}, 3,
       "px480n-scan: no PX480n scanner is connected; plug it in and switch it on\n", true},
      {"unplugged", "launcher", Who::kOwner, {unplug}, {launcher, "scan", "-o", "OUT"}, 3,
       "px480n-launcher: \"Quenby Pellix 480n\": " + notConnected + "\n", true},
      {"unplugged", "panel", Who::kOwner, {unplug}, {panel, "--dump", "OUT/panel.txt"}, 1,
       "px480n-panel: " + notConnected + ", then open the panel again\n", true},
      {"unplugged", "properties", Who::kOwner, {unplug}, {properties, "--no-qt", "--dump", "OUT/sheet.txt"}, 1,
       "px480n-properties: " + notConnected + ", then open the properties again\n", true},
  };
  // Others pass through the root; the scanner group's members use it.
  chmod(px::test::Root().c_str(), 0771);
  for (const Row& row : rows) {
    const std::string name = std::string(row.situation) + " / " + row.frontEnd;
    SCOPED_TRACE(name);
    if (row.who != Who::kOwner && geteuid() != 0) {
      std::printf("skipped %s: playing another user takes the superuser\n", name.c_str());
      continue;
    }
    const std::string tag = "row-" + std::to_string(&row - rows);
    const fs::path out = px::test::Root() / tag;
    fs::create_directories(out);
    if (row.who != Who::kOwner) (void)!chown(out.c_str(), row.who == Who::kOutsider ? kOutsiderUid : kMemberUid, m_shared);
    ASSERT_EQ(Ctl({"clear-feeder"}), 0);
    ASSERT_EQ(Ctl({"stack-sheets", "2"}), 0);
    for (const auto& line : row.before) ASSERT_EQ(Ctl(line), 0);
    if (row.prepare) row.prepare();
    std::vector<std::string> args = row.args;
    for (std::string& a : args)
      if (a.rfind("OUT", 0) == 0) a = (out / "scans").string() + a.substr(3);
    const int code = RunAs(row.who, m_shared, args, tag);
    const std::string err = Slurp(px::test::Root() / (tag + ".err"));
    if (row.orScans && code == 0) {
      EXPECT_EQ(err, "");
    } else {
      if (row.exitCode >= 0) {
        EXPECT_EQ(code, row.exitCode) << Slurp(px::test::Root() / (tag + ".out")) << err;
      }
      EXPECT_NE(err.find(row.said), std::string::npos) << "said:\n" << err << "expected:\n" << row.said;
    }
    if (row.restore) row.restore();
    if (row.replug) {
      ASSERT_EQ(Ctl({"replug"}), 0);
      ASSERT_EQ(Ctl({"wait-present", "25"}), 0);
    }
    ASSERT_EQ(Ctl({"clearfaults"}), 0);
  }
}

// The host copy registered again as a plain local server (-RegServer), as
// an administrator may leave it: the front ends that scan through it
// start it by activation, and are told that it must be a service, not that
// the scanner they see plugged in is unplugged.
TEST_F(FrontEndWords, APlainLocalServerIsToldToBeRegisteredAsAService) {
  const std::string scan = Bin("px480n-scan"), panel = Bin("px480n-panel"), properties = Bin("px480n-properties");
  const std::string launcher = Bin("px480n-launcher");
  const std::string words =
      "the scanner host is registered as a plain local server, which cannot reach the scanner; register it as a "
      "service (its program with -Service, as the installer does)";
  ASSERT_TRUE(m_stack.StopService());
  const fs::path copy =
      px::test::Root() / "Program Files" / "Tolvane" / "PX480n" / (std::string(chain::Stack::kService) + ".exe");
  ASSERT_EQ(chain::Run({copy.string(), "-RegServer"}, "regserver"), 0) << Slurp(px::test::Root() / "regserver.err");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  };
  const Case cases[] = {
      {{scan, "-o", "OUT"}, 3, "px480n-scan: " + words + "\n"},
      {{panel, "--dump", "OUT/panel.txt"}, 1, "px480n-panel: " + words + ", then open the panel again\n"},
      {{properties, "--no-qt", "--dump", "OUT/sheet.txt"}, 1,
       "px480n-properties: " + words + ", then open the properties again\n"},
      {{launcher, "scan", "-o", "OUT"}, 1,
       "px480n-launcher: the scan failed: " + words + " (KFHARDWARE_STATUS_FAIL)\n"},
  };
  ASSERT_EQ(Ctl({"stack-sheets", "1"}), 0);
  for (const Case& c : cases) {
    const std::string tag = "plain-" + std::to_string(&c - cases);
    SCOPED_TRACE(tag + " " + c.args[0]);
    const fs::path out = px::test::Root() / tag;
    fs::create_directories(out);
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a.rfind("OUT", 0) == 0) a = (out / "scans").string() + a.substr(3);
    const int code = RunAs(Who::kOwner, m_shared, args, tag);
    const std::string err = Slurp(px::test::Root() / (tag + ".err"));
    EXPECT_EQ(code, c.exitCode) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << "said:\n" << err << "expected:\n" << c.said;
  }
}

}  // namespace

namespace {

// A member fills the file system of the scanner's root with a file of its
// own in log/, which the group shares: a member's scan that needs room
// there is told that the root's file system is full, whichever front end it
// scans through, never that memory ran out or that something failed; with
// the room back it scans.
TEST(FrontEndWordsFullRoot, AFullRootIsToldAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  // Room for the host's copies and the data source's (some 300 MiB in a
  // sanitizer build, whose libraries are several times larger) and more;
  // the member's fill takes whatever is left.  Taken first, while this
  // process has one thread.
  px::test::SmallFileSystem small("1g");
  if (!small.mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
  px::test::LayoutOwner owner(px::test::Layout::kSuperuser, small.folder());
  ASSERT_TRUE(owner.ok());
  setenv("PX480N_MODULE_PATH", kBin.c_str(), 1);
  chain::LogFolder() = px::test::Root();
  chain::Stack stack{kBin, PX_INSTALL_HOST};
  const std::string failed = stack.Start({"libzynframework.so", "libhalinproc.so"});
  ASSERT_TRUE(failed.empty()) << failed;
  const fs::path fill = small.folder() / "log" / "fill-5003";
  ASSERT_EQ(px::test::AsUser(kMemberUid, {kMemberUid, owner.group()}, [&] {
              const int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              if (fd < 0) return 1;
              for (off_t at = 0; posix_fallocate(fd, at, 1 << 20) == 0; at += 1 << 20) {
              }
              close(fd);
              return 0;
            }),
            0);
  std::printf("left on the root's file system: %llu bytes\n", static_cast<unsigned long long>(small.FreeBytes()));
  const std::string scan = stack.Bin("px480n-scan");
  const std::string full = "the file system of the scanner's root (" + small.folder().string() +
                           ") is full; free room on it (or ask the scanner's administrator to), then scan again\n";
  struct FullRow {
    const char* frontEnd;
    std::vector<std::string> args;
  } rows[] = {
      {"host", {scan, "-q", "-a", "8.5x2", "--pages", "1", "-o", "OUT"}},
      {"lldcore", {scan, "-q", "-a", "8.5x2", "--driver", "lldcore", "--pages", "1", "-o", "OUT"}},
      {"classic", {scan, "-q", "-a", "8.5x2", "--driver", "classic", "--pages", "1", "-o", "OUT"}},
  };
  chmod(px::test::Root().c_str(), 0755);
  for (bool room : {false, true}) {
    if (room) {
      ASSERT_EQ(px::test::AsUser(kMemberUid, {kMemberUid, owner.group()}, [&] { return unlink(fill.c_str()); }), 0);
    }
    for (const FullRow& row : rows) {
      const std::string tag = std::string("full-") + row.frontEnd + (room ? "-room" : "");
      SCOPED_TRACE(tag);
      const fs::path out = px::test::Root() / tag;
      fs::create_directories(out);
      ASSERT_EQ(chown(out.c_str(), kMemberUid, kMemberUid), 0);
      ASSERT_EQ(stack.Ctl({"clear-feeder"}), 0);
      ASSERT_EQ(stack.Ctl({"stack-sheets", "1"}), 0);
      std::vector<std::string> args = row.args;
      args.back() = (out / "scans").string();
      const int code = RunAs(Who::kAddedMember, owner.group(), args, tag);
      const std::string err = Slurp(px::test::Root() / (tag + ".err"));
      std::printf("%s: exit %d: %s", tag.c_str(), code, err.c_str());
      if (room || code == 0) {
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find(full), std::string::npos) << "said:\n" << err << "expected:\n" << full;
      }
    }
  }
}

}  // namespace

namespace {

// The output folder's file system fills in the middle of the second page
// of four (letter pages at the scanner's pace): every front end stops at
// the failed write, the first page whole and nothing of the second under
// any name, and loses the sheet in hand and no more than a sheet its
// driver had drawn in already (the words say the page and which sheet
// went out unread); the sheets after them stay in the feeder for the next
// scan.  Before, every front end read the page to its end and drew the
// next sheet in (the classic driver one more, a press the same as the
// host until its data source stopped reading at the cancel).
TEST(FrontEndWordsFullOutput, AFullDiskMidPageLosesAtMostTheSheetInHand) {
  if (geteuid() != 0) GTEST_SKIP() << "a file system of its own takes the superuser";
  px::test::SmallFileSystem small("256m");  // taken first, while this process has one thread
  if (!small.mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
  chain::Stack stack{kBin, PX_INSTALL_HOST};
  const std::string failed = chain::StartLauncherStack(
      stack, kBin, px::test::Root(), "[F1]\nresolution=300\ntype=grey\nwidth=8.5\nlength=11\n");
  ASSERT_TRUE(failed.empty()) << failed;
  // Paper at the scanner's own pace, as a person's scan goes: the front
  // ends keep up with it.
  ASSERT_EQ(stack.Ctl({"scan-timing", "realistic"}), 0);
  const std::string scan = stack.Bin("px480n-scan"), launcher = stack.Bin("px480n-launcher");
  const std::vector<std::string> area{"-m", "grey", "-r", "300", "-a", "8.5x11"};
  // The page in hand is stopped where its write failed: its sheet, and no
  // page read whole before it, went out unwritten.
  const std::string kEjected =
      "No space left on device; the sheet in the scanner was ejected unread: make room in OUT (or choose "
      "another folder with -o), put that sheet back and scan again\n";
  struct FullRow {
    const char* frontEnd;
    std::vector<std::string> args;
    int exitCode;
    std::string said;
    size_t lost;  // sheets at most
  } rows[] = {
      {"host", {scan, "-o", "OUT"}, 5, kEjected, 1},
      {"lldcore", {scan, "--driver", "lldcore", "-o", "OUT"}, 5, kEjected,
       1},
      {"classic", {scan, "--driver", "classic", "-o", "OUT"}, 5, kEjected,
       1},
      // The data source stops reading the side whose transfer the
      // launcher's cancel ends (it read it to its end before, and the
      // scanner drew the next sheet in meanwhile).
      {"press", {launcher, "scan", "-o", "OUT"}, 1,
       "px480n-launcher: the scan failed: page 2 was not written: cannot write OUT/page-0002-front.png: No space "
       "left on device; the sheet in the scanner was ejected unread: make room in OUT, put that sheet back and scan "
       "again\n",
       1},
  };
  const auto run = [&](std::vector<std::string> args, const fs::path& out, const std::string& tag) {
    for (std::string& a : args)
      if (a == "OUT") a = out.string();
    if (args[0] == scan) args.insert(args.end(), area.begin(), area.end());
    return chain::Run(args, tag, 180);
  };
  // A page's size: the same through the host, lldcore and a press (the
  // same PNG of the same lines), the classic driver's its own.
  std::map<std::string, uintmax_t> pageOf;
  for (const char* driver : {"lldcore", "classic"}) {
    SCOPED_TRACE(driver);
    ASSERT_EQ(stack.Ctl({"stack-sheets", "1"}), 0) << Slurp(px::test::Root() / "ctl.err");
    const fs::path measured = small.folder() / "measure";
    const std::string tag = std::string("measure-") + driver;
    ASSERT_EQ(run({scan, "--driver", driver, "-o", "OUT"}, measured, tag), 0)
        << Slurp(px::test::Root() / (tag + ".err"));
    pageOf[driver] = fs::file_size(measured / "page-0001-front.png");
    fs::remove_all(measured);
  }
  const auto pagesIn = [](const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const FullRow& row : rows) {
    SCOPED_TRACE(row.frontEnd);
    // Room for one page and a half.
    const uintmax_t page = pageOf[std::string(row.frontEnd) == "classic" ? "classic" : "lldcore"];
    const fs::path ballast = small.folder() / "ballast";
    const int fd = open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(small.FreeBytes() - page * 3 / 2)), 0);
    close(fd);

    ASSERT_EQ(stack.Ctl({"stack-sheets", "4"}), 0) << Slurp(px::test::Root() / "ctl.err");
    const std::string tag = std::string("full-output-") + row.frontEnd;
    const fs::path out = small.folder() / tag;
    const int code = run(row.args, out, tag);
    const std::string err = Slurp(px::test::Root() / (tag + ".err"));
    EXPECT_EQ(code, row.exitCode) << err;
    std::string said = row.said;
    for (size_t at = said.find("OUT"); at != std::string::npos; at = said.find("OUT", at + out.string().size()))
      said.replace(at, 3, out.string());
    EXPECT_NE(err.find("cannot write " + (out / "page-0002-front.png").string() + ": No space left on device"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(said), std::string::npos) << "said:\n" << err << "expected:\n" << said;
    // The first page whole, nothing of the second under any name.
    EXPECT_EQ(pagesIn(out), std::vector<std::string>{"page-0001-front.png"});
    // The sheets the full disk did not take stay in the feeder.
    ASSERT_EQ(stack.Ctl({"sheets"}), 0) << Slurp(px::test::Root() / "ctl.err");
    const size_t lost = 4 - 1 - std::stoul(Slurp(px::test::Root() / "ctl.out"));
    std::printf("%s: a page of %ju bytes; %zu sheet(s) lost at the full disk\n", row.frontEnd, page, lost);
    EXPECT_LE(lost, row.lost) << err;
    fs::remove(ballast);
    fs::remove_all(out);
  }
}

// The scanner's lock in the root's global objects.
fs::path DeviceLockFile() {
  for (const auto& e : fs::directory_iterator(px::test::Root() / "kernel" / "global"))
    if (e.path().filename().string().rfind("YTHjl7940BDDBMZ", 0) == 0) return e.path();
  return {};
}

// Another member cuts the scanner's lock short while a member scans through
// lldcore: that scan ends whole or names the damaged file, and a member's
// next scan through the classic driver, which finds the lock damaged while
// the host still holds it, is told which shared file another user damaged
// and what to do, never that no scanner is connected (it is, and in use).
TEST_F(FrontEndWords, AMemberWhoseLockWasCutMidScanIsToldWhichFile) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  const std::string scan = Bin("px480n-scan");
  chmod(px::test::Root().c_str(), 0771);
  fs::path lock;
  for (const char* driver : {"lldcore", "classic"}) {
    SCOPED_TRACE(driver);
    const bool cut = lock.empty();
    const std::string tag = std::string("cut-") + driver;
    const fs::path out = px::test::Root() / tag;
    fs::create_directories(out);
    ASSERT_EQ(chown(out.c_str(), kMemberUid, m_shared), 0);
    ASSERT_EQ(Ctl({"clear-feeder"}), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Ctl({"load-sheet", "test", "length=3"}), 0);
    // Paper moves slowly enough for the cut to land inside the second page.
    if (cut) {
      ASSERT_EQ(Ctl({"scan-timing", "6", "30000000"}), 0);
    }
    const pid_t member = px::test::StartProgramAs(
        kMemberUid, {kMemberUid, m_shared}, {scan, "--driver", driver, "-m", "grey", "-o", out.string()},
        px::test::Root() / (tag + ".out"), px::test::Root() / (tag + ".err"));
    ASSERT_GT(member, 0);
    if (cut) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(out / "page-0001-front.png") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock = DeviceLockFile();
      ASSERT_FALSE(lock.empty());
      EXPECT_EQ(px::test::AsUser(5004, {5004, m_shared}, [&] { return truncate(lock.c_str(), 0) == 0 ? 0 : 1; }), 0);
    }
    const int code = chain::Finish(member, 180);
    if (cut) {
      ASSERT_EQ(Ctl({"scan-timing", "off"}), 0);
    }
    const std::string err = Slurp(px::test::Root() / (tag + ".err"));
    std::printf("%s: exit %d: %s", tag.c_str(), code, err.c_str());
    EXPECT_EQ(err.find("no PX480n scanner is connected"), std::string::npos) << err;
    if (code != 0) {
      EXPECT_NE(err.find(lock.string() + " was cut short by another user of the scanner group while a program held "
                                         "it; it is made anew once no program holds it"),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
