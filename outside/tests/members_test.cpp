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
// written and read back.  Then the member walks the root: everything it
// can reach there is named in the list of what a member can reach
// (docs/architecture.md).
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ProcessChain.h"
#include "platform/eventlog.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/textconv.h"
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

// A member sets every DUPLEX button event of the launchers it finds in the
// root's kernel/global (their files named as the platform escapes a name,
// %XX), as the host does for a press.  Answers how many it set.
PX_TEST_CHILD(SetTheLaunchersDuplexEvents) {
  int set = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(px::RootFolder() / "kernel" / "global", ec)) {
    const std::string file = e.path().filename().string();
    if (file.find("DUPLEX") == std::string::npos) continue;
    std::string name;
    for (size_t i = 0; i < file.size(); ++i) {
      if (file[i] == '%' && i + 2 < file.size()) {
        name += static_cast<char>(std::stoi(file.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        name += file[i];
      }
    }
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, px::Utf8ToWide("Global\\" + name).c_str());
    if (event && SetEvent(event)) ++set;
    if (event) CloseHandle(event);
  }
  return set;
}

size_t FilesIn(const fs::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

// ---- What a member can reach ------------------------------------------------
// The ways a member may reach an entry, as the list in docs/architecture.md
// names them: "list" a folder's names, "add" names to a folder, "read" a
// file (and so lock it), "write" a file (and so cut it short or link it),
// "connect" to a socket.

// Appends to `out`, one line each ("<path below the root>\t<ways>"), every
// entry below `folder` this process can reach, without following links;
// the entries of this process's own user are its own, and not looked into.
void WalkAsMember(const fs::path& folder, const std::string& below, std::ostream& out) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    const std::string rel = below.empty() ? name : below + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || st.st_uid == getuid()) continue;
    std::string ways;
    const auto way = [&](const char* w) { ways += ways.empty() ? w : std::string(",") + w; };
    const auto opens = [&](int flags) {
      const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) close(fd);
      // A FIFO without a reader refuses a writer only after the access
      // check.
      return fd >= 0 || (S_ISFIFO(st.st_mode) && errno == ENXIO);
    };
    if (S_ISDIR(st.st_mode)) {
      if (opens(O_RDONLY | O_DIRECTORY)) way("list");
      if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) way("add");
    } else if (S_ISSOCK(st.st_mode)) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (path.native().size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.native().size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN) way("connect");
      }
      close(fd);
    } else if (!S_ISLNK(st.st_mode)) {
      if (opens(O_RDONLY)) way("read");
      if (opens(O_WRONLY)) way("write");
    }
    if (!ways.empty()) out << rel << '\t' << ways << '\n';
    if (S_ISDIR(st.st_mode)) WalkAsMember(path, rel, out);
  }
}

// args: the root, the file to write the walk's lines to, then the names at
// the top of the root to pass over (the test's own folders).
PX_TEST_CHILD(WalkTheRoot) {
  const fs::path root = args.at(0);
  std::ostringstream found;
  found << ".\t";
  {
    struct stat st {};
    if (stat(root.c_str(), &st) != 0) return 2;
    found << (access(root.c_str(), R_OK | X_OK) == 0 ? "list" : "")
          << (access(root.c_str(), W_OK | X_OK) == 0 ? ",add" : "") << '\n';
  }
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return 3;
  closedir(dir);
  std::ostringstream below;
  WalkAsMember(root, "", below);
  std::istringstream lines(below.str());
  for (std::string line; std::getline(lines, line);) {
    const std::string top = line.substr(0, line.find_first_of("/\t"));
    if (std::find(args.begin() + 2, args.end(), top) == args.end()) found << line << '\n';
  }
  std::ofstream(args.at(1)) << found.str();
  return 0;
}

// A row of the list: the entries it names (patterns below the root: `*`
// one name or part of one, a last `/**` everything below a folder) and the
// ways a member may reach them.
struct Reachable {
  std::vector<std::string> patterns;
  std::vector<std::string> ways;  // whole words: "read" is not "thread"
  // The layouts whose walks meet the row ("(walks: PlainOwner)" after the
  // ways); empty: every walk.
  std::vector<std::string> walks;
};

// The words of a list ("read, write"; a line's "read,write").
std::vector<std::string> WaysOf(const std::string& text) {
  std::vector<std::string> ways;
  std::string word;
  for (const char c : text + ",") {
    if (c == ',' || c == ' ') {
      if (!word.empty()) ways.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return ways;
}

// The list's rows, read from its table in docs/architecture.md (the first
// column's patterns in backquotes, the second column's ways).
std::vector<Reachable> TheListOfWhatAMemberCanReach() {
  std::ifstream doc(PX_ARCHITECTURE_DOC);
  std::vector<Reachable> rows;
  bool inside = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## What a member can reach";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const size_t second = line.find(" | ", 1);
    const size_t third = line.find(" | ", second + 3);
    if (second == std::string::npos || third == std::string::npos) continue;
    Reachable row;
    const std::string names = line.substr(2, second - 2);
    for (size_t at = names.find('`'); at != std::string::npos; at = names.find('`', names.find('`', at + 1) + 1)) {
      const size_t end = names.find('`', at + 1);
      if (end == std::string::npos) break;
      row.patterns.push_back(names.substr(at + 1, end - at - 1));
    }
    const std::string ways = line.substr(second + 3, third - second - 3);
    const size_t walks = ways.find("(walks:");
    row.ways = WaysOf(ways.substr(0, walks));
    if (walks != std::string::npos)
      row.walks = WaysOf(ways.substr(walks + 7, ways.find(')', walks) - walks - 7));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool Names(const std::string& pattern, const std::string& path) {
  if (pattern.size() > 3 && pattern.compare(pattern.size() - 3, 3, "/**") == 0) {
    const std::string folder = pattern.substr(0, pattern.size() - 3);
    return fnmatch(folder.c_str(), path.c_str(), FNM_PATHNAME) == 0 ||
           fnmatch((folder + "/*").c_str(), path.c_str(), FNM_PATHNAME | FNM_LEADING_DIR) == 0;
  }
  return fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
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
    // Placed as an installer places it (umask 022), whatever this owner's
    // umask: only the owner writes what its launcher trusts.
    const fs::path profiles = px::RootFolder() / "Program Files (x86)" / "Tolvane" / "Keyflow 4.0" / "Profiles";
    const mode_t umaskWas = umask(022);
    fs::create_directories(profiles);
    std::ofstream(profiles / "Quenby Pellix 480n.kf") << kProfile;
    umask(umaskWas);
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

  // The member scans a band of the sheet in the feeder through `driver`
  // (none: the host), into its folder `tag`: one whole page.
  void ScanThrough(const std::vector<std::string>& driver, const std::string& tag) {
    std::vector<std::string> argv{m_stack.Bin("px480n-scan")};
    argv.insert(argv.end(), driver.begin(), driver.end());
    for (const char* a : {"-q", "-a", "8.5x2", "-r", "200", "--pages", "1", "-o"}) argv.push_back(a);
    argv.push_back(MemberFolder(tag).string());
    const int code = AsMember(argv, tag);
    EXPECT_EQ(code, 0) << Said(tag);
    EXPECT_EQ(FilesIn(MemberFolder(tag)), 1u) << "a whole page\n" << Said(tag);
  }
  // The member's launcher serves one press of the scanner's button.
  void PressToTheLauncher() {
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
  }
  // The panel opens for the member.
  void OpenThePanel() {
    const fs::path dump = MemberFolder("panel.txt");
    EXPECT_EQ(AsMember({m_stack.Bin("px480n-panel"), "--dump", dump.string()}, "panel"), 0) << Said("panel");
    EXPECT_GT(Slurp(dump).size(), 0u);
  }

  fs::path m_out, m_home;
  std::optional<px::test::LayoutOwner> m_owner;
  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
};

// Whatever the owner, a member gets a whole page through every path to the
// scanner, the panel and the properties window open for it, and its own
// value of HKEY_CURRENT_USER comes back.
TEST_P(MembersOfTheGroup, EveryMemberScansThroughEveryFrontEnd) {
  struct Row {
    const char* frontEnd;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a scan through the host", [&] { ScanThrough({}, "host"); }},
      {"a scan through lldcore", [&] { ScanThrough({"--driver", "lldcore"}, "lldcore"); }},
      {"a scan through the classic driver", [&] { ScanThrough({"--driver", "classic"}, "classic"); }},
      {"a press to the launcher", [&] { PressToTheLauncher(); }},
      {"the panel opening", [&] { OpenThePanel(); }},
      {"the properties opening",
       [&] {
         const fs::path dump = MemberFolder("sheet.txt");
         EXPECT_EQ(AsMember({m_stack.Bin("px480n-properties"), "--no-qt", "--dump", dump.string()}, "properties"), 0)
             << Said("properties");
         EXPECT_GT(Slurp(dump).size(), 0u);
       }},
      {"a value of its own in HKEY_CURRENT_USER",
       [&] {
         EXPECT_EQ(px::test::WaitChildWithin(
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

// After a scan, a press and the panel's opening, the member walks the root:
// each entry it can list, add to, read, write or connect to is named in the
// list of what a member can reach, with that way, and each row of the list
// names something the walk meets (in the layouts the row gives), so that
// the list says nothing that is not there.  (Before the list, each audit
// found one more channel nobody had looked at.)
TEST_P(MembersOfTheGroup, AMemberReachesOnlyWhatTheListNames) {
  const std::vector<Reachable> list = TheListOfWhatAMemberCanReach();
  ASSERT_GT(list.size(), 5u) << "no list in " << PX_ARCHITECTURE_DOC;
  // A member links only files it may read and write (else any file it
  // can name, the owner's 0600 ones too, and the list's ways say too
  // little).
  EXPECT_EQ(Slurp("/proc/sys/fs/protected_hardlinks"), "1\n") << "the system's protected hard links are off";
  ASSERT_EQ(m_stack.Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(m_stack.Ctl({"stack-sheets", "1"}), 0);
  ScanThrough({}, "host");
  ASSERT_EQ(m_stack.Ctl({"stack-sheets", "1"}), 0);
  PressToTheLauncher();
  OpenThePanel();
  // The stand-in log writer's file, as the owner's diagnostics make it
  // (they are off here): the list has a row for it.
  const int diagnostics = px::OpenRootLogFile("px480n.log");
  ASSERT_GE(diagnostics, 0);
  close(diagnostics);

  const fs::path walked = MemberFolder("walked.txt");
  std::vector<std::string> args{px::RootFolder().string(), walked.string()};
  // The test's own folders, where the root is the test's.
  for (const fs::path& own : {m_out, m_home})
    if (own.parent_path() == px::RootFolder()) args.push_back(own.filename().string());
  ASSERT_EQ(
      px::test::WaitChildWithin(px::test::StartChildAs(kMember, m_owner->MemberGroups(kMember), "WalkTheRoot", args)),
      0);
  std::istringstream lines(Slurp(walked));
  size_t entries = 0;
  std::vector<bool> met(list.size(), false);
  for (std::string line; std::getline(lines, line);) {
    const std::string path = line.substr(0, line.find('\t')), ways = line.substr(line.find('\t') + 1);
    ++entries;
    const auto names = [&](const Reachable& r) {
      return std::any_of(r.patterns.begin(), r.patterns.end(), [&](const std::string& p) { return Names(p, path); });
    };
    for (size_t i = 0; i < list.size(); ++i) met[i] = met[i] || names(list[i]);
    const auto row = std::find_if(list.begin(), list.end(), names);
    if (row == list.end()) {
      ADD_FAILURE() << "a member can reach " << path << " (" << ways << "), which the list does not name";
      continue;
    }
    for (const std::string& way : WaysOf(ways))
      EXPECT_NE(std::find(row->ways.begin(), row->ways.end(), way), row->ways.end())
          << "a member can " << way << " " << path << "; the list says only "
          << ::testing::PrintToString(row->ways);
  }
  const std::string layout = px::test::LayoutName(Layout());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::vector<std::string>& walks = list[i].walks;
    if (!met[i] && (walks.empty() || std::find(walks.begin(), walks.end(), layout) != walks.end()))
      ADD_FAILURE() << "the list names " << ::testing::PrintToString(list[i].patterns)
                    << ", which this walk does not meet";
  }
  EXPECT_GT(entries, 10u);
  if (HasFailure()) std::printf("what the member reached:\n%s", Slurp(walked).c_str());
  std::printf("%s: the member reaches %zu entries of the root\n", px::test::LayoutName(Layout()), entries);
}

// Two users' launchers wait for the scanner's presses: the owner's, then a
// member's.  The owner's serves them and the member's says so (before,
// both waited on the owner's events, and a press scanned every sheet into
// the member's folder while the owner's launcher found the feeder empty);
// the member cannot set the owner's button events for a press nobody made
// (before, the owner's launcher scanned for it); a press scans into the
// owner's folder alone.  Once the owner's launcher ends, the member's
// takes the presses, says so, and serves the next into its own folder.
TEST_P(MembersOfTheGroup, TwoUsersLaunchersServeEachPressInOneFolderAndSayWhose) {
  const auto waitFor = [](const std::function<std::string()>& said, const std::string& words, pid_t process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (said().find(words) == std::string::npos && waitpid(process, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return said().find(words) != std::string::npos;
  };
  const fs::path ownerPresses = m_out / "owner-presses";
  const pid_t owners =
      chain::Spawn({m_stack.Bin("px480n-launcher"), "run", "-o", ownerPresses.string(), "--presses", "1"},
                   "owner-launcher");
  ASSERT_GT(owners, 0);
  const auto ownerSaid = [&] { return Slurp(m_out / "owner-launcher.out") + Slurp(m_out / "owner-launcher.err"); };
  ASSERT_TRUE(waitFor(ownerSaid, "ready: 1 scanner(s)", owners)) << ownerSaid();
  const pid_t members =
      Start({m_stack.Bin("px480n-launcher"), "run", "-o", MemberFolder("presses").string(), "--presses", "1"},
            "launcher");
  ASSERT_GT(members, 0);
  const auto memberSaid = [&] { return Said("launcher"); };
  ASSERT_TRUE(waitFor(memberSaid, "ready: 1 scanner(s)", members)) << memberSaid();
  EXPECT_NE(memberSaid().find("are served by the user with id " + std::to_string(m_owner->owner()) + "'s launcher"),
            std::string::npos)
      << memberSaid();

  EXPECT_EQ(px::test::WaitChildWithin(
                px::test::StartChildAs(kMember, m_owner->MemberGroups(kMember), "SetTheLaunchersDuplexEvents")),
            0)
      << "the member set the owner's button events";

  ASSERT_EQ(m_stack.Ctl({"clear-feeder"}), 0);
  ASSERT_EQ(m_stack.Ctl({"stack-sheets", "1"}), 0);
  EXPECT_EQ(m_stack.Ctl({"press", "simplex", "1"}), 0);
  EXPECT_EQ(chain::Finish(owners, 180), 0) << ownerSaid();
  EXPECT_NE(ownerSaid().find("SIMPLEX F1"), std::string::npos) << ownerSaid();
  EXPECT_EQ(ownerSaid().find("DUPLEX"), std::string::npos) << "a press nobody made\n" << ownerSaid();
  EXPECT_NE(ownerSaid().find("press-0001: done, 1 side(s)\n"), std::string::npos) << ownerSaid();
  EXPECT_EQ(FilesIn(ownerPresses), 1u) << ownerSaid();
  EXPECT_EQ(FilesIn(MemberFolder("presses")), 0u) << memberSaid();

  // The owner's launcher ended: the member's serves the presses.
  EXPECT_TRUE(waitFor(memberSaid, "are served by this launcher now", members)) << memberSaid();
  ASSERT_EQ(m_stack.Ctl({"stack-sheets", "1"}), 0);
  EXPECT_EQ(m_stack.Ctl({"press", "simplex", "1"}), 0);
  EXPECT_EQ(chain::Finish(members, 180), 0) << memberSaid();
  EXPECT_NE(memberSaid().find("press-0001: done, 1 side(s)\n"), std::string::npos) << memberSaid();
  EXPECT_EQ(FilesIn(MemberFolder("presses")), 1u) << memberSaid();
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
