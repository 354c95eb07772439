// Every member of the scanner group scans, whoever set the stack up, on a
// machine whose administrator made the scanner group and added people to
// it: the owner of the root is the superuser, a plain owner whose primary
// group is its own (the scanner group added), or a plain owner whose
// primary group is the scanner group; a member holds the scanner group only
// as an added group.  The root is made by the platform at its first use, or
// by the scripts the README gives (scripts/stack.sh), at the name
// PX480N_ROOT gives or fresh; nothing is done by hand to either.  The
// whole stack runs in real processes of the owner (emulator daemon, host
// service), and each front end a member uses runs as that member: a scan
// through the host, through lldcore and through the classic driver, a
// press of the scanner's button to the launcher, the panel and the
// properties window opening, a value of its own in HKEY_CURRENT_USER
// written and read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ProcessChain.h"
#include "platform/root.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "px_test_layout.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

namespace fs = std::filesystem;
using chain::Slurp;

const fs::path kBin = fs::path(PX480N_LAUNCHER).parent_path();
constexpr uid_t kMember = 5001;

// The launcher's profile: F1 grey, a band of the sheet across its width.
constexpr char kProfile[] = "[F1]\nresolution=200\ntype=grey\nwidth=8.5\nlength=2\n";

// A member's value of its own in HKEY_CURRENT_USER: its uid, written and
// read back.  0, or 1 when not written, 2 when not read back as written.
PX_TEST_CHILD(MemberOwnValue) {
  const DWORD mine = static_cast<DWORD>(getuid());
  if (RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tolvane\\PX480n", L"Member", REG_DWORD, &mine, sizeof mine) !=
      ERROR_SUCCESS)
    return 1;
  DWORD back = 0, size = sizeof back;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Tolvane\\PX480n", L"Member", RRF_RT_REG_DWORD, nullptr, &back,
                   &size) != ERROR_SUCCESS ||
      back != mine)
    return 2;
  return 0;
}

size_t FilesIn(const fs::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

// Who made the root the members share.
enum class MadeBy { kPlatform, kScriptsAtItsName, kScriptsFresh };

const char* MadeByName(MadeBy by) {
  switch (by) {
    case MadeBy::kPlatform: return "ThePlatform";
    case MadeBy::kScriptsAtItsName: return "TheScriptsAtItsName";
    case MadeBy::kScriptsFresh: return "TheScriptsFresh";
  }
  return "?";
}
void PrintTo(MadeBy by, std::ostream* os) { *os << MadeByName(by); }

using Owner = std::tuple<px::test::Layout, MadeBy>;

class MembersOfTheGroup : public ::testing::TestWithParam<Owner> {
 protected:
  px::test::Layout Layout() const { return std::get<0>(GetParam()); }
  MadeBy Maker() const { return std::get<1>(GetParam()); }

  // As the owner, before anything of the stack runs: the root made the way
  // scripts/stack.sh makes it (stack_make_root), at `base`/root or fresh in
  // `base`; PX480N_ROOT names it.  Empty on success, else what failed.
  std::string RootByTheScripts(const fs::path& base) {
    const fs::path named = base / "root";
    std::vector<std::string> argv{"env"};
    if (Maker() == MadeBy::kScriptsFresh) {
      argv.insert(argv.end(), {"-u", px::kRootEnvVar, "TMPDIR=" + base.string()});
    } else {
      argv.push_back(std::string(px::kRootEnvVar) + "=" + named.string());
    }
    argv.insert(argv.end(), {"bash", "-c", "source \"$0\" && stack_make_root && printf %s \"$PX480N_ROOT\"",
                             PX_STACK_SCRIPT});
    if (chain::Run(argv, "make-root") != 0) return "stack_make_root failed: " + Slurp(m_out / "make-root.err");
    const std::string root = Slurp(m_out / "make-root.out");
    if (root.empty() || !fs::is_directory(root)) return "stack_make_root made no root: " + root;
    setenv(px::kRootEnvVar, root.c_str(), 1);
    return {};
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
    ASSERT_TRUE(px::test::OnAdministeredMachine());
    setenv("PX480N_MODULE_PATH", kBin.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Folders made while this process is the superuser: the programs'
    // output, the owner's; the member's home and its scans, the member's.
    m_out = px::test::Root() / "out";
    m_home = px::test::Root() / "member-home";
    fs::create_directories(m_out);
    fs::create_directories(m_home);
    // The scripts make the root in a folder of the owner's (for the
    // superuser, one the scanner group enters, as the test's root is).
    const fs::path base = px::test::Root() / "owner";
    if (Maker() != MadeBy::kPlatform) fs::create_directories(base);
    m_owner.emplace(Layout(), Maker() == MadeBy::kPlatform ? fs::path() : base);
    ASSERT_TRUE(m_owner->ok());
    // As the superuser still (the saved user) for the owner's folder.
    ASSERT_EQ(px::test::AsUser(0, {0}, [this] {
      return chown(m_out.c_str(), m_owner->owner(), m_owner->group()) != 0 ||
                     chown(m_home.c_str(), kMember, kMember) != 0 || chmod(m_home.c_str(), 0755) != 0
                 ? 1
                 : 0;
    }), 0);
    chain::LogFolder() = m_out;
    if (Maker() != MadeBy::kPlatform) {
      const std::string made = RootByTheScripts(base);
      ASSERT_TRUE(made.empty()) << made;
    }
    const std::string failed = m_stack.Start({"libzynframework.so", "libhalinproc.so", "libbtnhal.so"});
    ASSERT_TRUE(failed.empty()) << failed << "\n" << Slurp(m_out / "install.err");
    const fs::path profiles = px::RootFolder() / "Program Files (x86)" / "Tolvane" / "Keyflow 4.0" / "Profiles";
    fs::create_directories(profiles);
    std::ofstream(profiles / "Quenby Pellix 480n.kf") << kProfile;
  }
  void TearDown() override {
    m_stack.Stop();
    m_owner.reset();
  }
  // Runs `argv` as the member, its output in "<tag>.out" and "<tag>.err";
  // its exit code (-1 when it hung past three minutes).
  int AsMember(const std::vector<std::string>& argv, const std::string& tag) {
    return chain::Finish(Start(argv, tag), 180);
  }
  pid_t Start(const std::vector<std::string>& argv, const std::string& tag) {
    return px::test::StartProgramAs(kMember, m_owner->MemberGroups(kMember), argv, m_out / (tag + ".out"),
                                    m_out / (tag + ".err"), m_home);
  }
  std::string Said(const std::string& tag) const {
    return Slurp(m_out / (tag + ".out")) + Slurp(m_out / (tag + ".err"));
  }
  // The member's folder `name` in its home, for what it writes.
  fs::path MemberFolder(const std::string& name) const { return m_home / name; }

  fs::path m_out, m_home;
  std::optional<px::test::LayoutOwner> m_owner;
  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
};

// Whatever the owner, a member gets a whole page through every path to the
// scanner, the panel and the properties window open for it, and its own
// value of HKEY_CURRENT_USER comes back.
TEST_P(MembersOfTheGroup, EveryMemberScansThroughEveryFrontEnd) {
  const std::string scan = m_stack.Bin("px480n-scan");
  const std::vector<std::string> band{"-q", "-a", "8.5x2", "-r", "200", "--pages", "1", "-o"};
  const auto scanWith = [&](const std::vector<std::string>& driver, const std::string& tag) {
    std::vector<std::string> argv{scan};
    argv.insert(argv.end(), driver.begin(), driver.end());
    argv.insert(argv.end(), band.begin(), band.end());
    argv.push_back(MemberFolder(tag).string());
    const int code = AsMember(argv, tag);
    EXPECT_EQ(code, 0) << Said(tag);
    EXPECT_EQ(FilesIn(MemberFolder(tag)), 1u) << "a whole page\n" << Said(tag);
  };
  struct Row {
    const char* frontEnd;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a scan through the host", [&] { scanWith({}, "host"); }},
      {"a scan through lldcore", [&] { scanWith({"--driver", "lldcore"}, "lldcore"); }},
      {"a scan through the classic driver", [&] { scanWith({"--driver", "classic"}, "classic"); }},
      {"a press to the launcher",
       [&] {
         const pid_t launcher =
             Start({m_stack.Bin("px480n-launcher"), "run", "-o", MemberFolder("presses").string(), "--presses", "1"},
                   "launcher");
         ASSERT_GT(launcher, 0);
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
         while (Said("launcher").find("ready: 1 scanner(s)") == std::string::npos &&
                waitpid(launcher, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         ASSERT_NE(Said("launcher").find("ready: 1 scanner(s)"), std::string::npos) << Said("launcher");
         EXPECT_EQ(m_stack.Ctl({"press", "simplex", "1"}), 0);
         EXPECT_EQ(chain::Finish(launcher, 180), 0) << Said("launcher");
         EXPECT_NE(Said("launcher").find("press-0001: done, 1 side(s)\n"), std::string::npos) << Said("launcher");
       }},
      {"the panel opening",
       [&] {
         const fs::path dump = MemberFolder("panel.txt");
         EXPECT_EQ(AsMember({m_stack.Bin("px480n-panel"), "--dump", dump.string()}, "panel"), 0) << Said("panel");
         EXPECT_GT(Slurp(dump).size(), 0u);
       }},
      {"the properties opening",
       [&] {
         const fs::path dump = MemberFolder("sheet.txt");
         EXPECT_EQ(AsMember({m_stack.Bin("px480n-properties"), "--no-qt", "--dump", dump.string()}, "properties"), 0)
             << Said("properties");
         EXPECT_GT(Slurp(dump).size(), 0u);
       }},
      {"a value of its own in HKEY_CURRENT_USER",
       [&] {
         EXPECT_EQ(px::test::WaitChild(
                       px::test::StartChildAs(kMember, m_owner->MemberGroups(kMember), "MemberOwnValue")),
                   0)
             << "1: not written, 2: not read back";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frontEnd);
    ASSERT_EQ(m_stack.Ctl({"clear-feeder"}), 0);
    ASSERT_EQ(m_stack.Ctl({"stack-sheets", "1"}), 0);
    const auto start = std::chrono::steady_clock::now();
    row.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s, root by %s, %s: %.2f s\n", px::test::LayoutName(Layout()), MadeByName(Maker()), row.frontEnd,
                took.count());
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, MembersOfTheGroup,
                         ::testing::Combine(::testing::ValuesIn(px::test::kLayouts),
                                            ::testing::Values(MadeBy::kPlatform, MadeBy::kScriptsAtItsName,
                                                              MadeBy::kScriptsFresh)),
                         [](const auto& owner) {
                           return std::string(px::test::LayoutName(std::get<0>(owner.param))) + "_RootBy" +
                                  MadeByName(std::get<1>(owner.param));
                         });

}  // namespace
