// Console control handlers over signals, and the event log.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "px_test.h"
#include "px_test_layout.h"

namespace {

using namespace std::chrono_literals;

std::string g_trace;
BOOL g_answer = FALSE;
HANDLE g_handled = nullptr;
DWORD g_mainThread = 0;

void Append(const std::string& line) {
  std::ofstream(g_trace, std::ios::app) << line << std::endl;
}

BOOL First(DWORD type) {
  Append("first " + std::to_string(type) + " main=" + std::to_string(GetCurrentThreadId() == g_mainThread));
  return FALSE;
}

BOOL Last(DWORD type) {
  Append("last " + std::to_string(type));
  SetEvent(g_handled);
  return g_answer;
}

// Installs two handlers; the one added last answers as told.  Ends with 7
// once a signal was handled and the process was let live.
PX_TEST_CHILD(console_child) {
  g_trace = args.at(0);
  g_answer = args.at(1) == "TRUE";
  g_mainThread = GetCurrentThreadId();
  g_handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (args.size() > 2 && args[2] == "ignore") SetConsoleCtrlHandler(nullptr, TRUE);
  SetConsoleCtrlHandler(First, TRUE);
  SetConsoleCtrlHandler(Last, TRUE);
  Append("ready");
  WaitForSingleObject(g_handled, INFINITE);
  Sleep(50);  // the handler thread answers before the process looks alive
  return 7;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

TEST(ConsoleTest, SignalsReachTheHandlersAndEndTheProcessWhenAllDecline) {
  struct Row {
    int signal;
    DWORD type;
    const char* answer;
    int exit;
  } rows[] = {
      {SIGINT, CTRL_C_EVENT, "TRUE", 7},
      {SIGINT, CTRL_C_EVENT, "FALSE", 128 + SIGINT},
      {SIGTERM, CTRL_CLOSE_EVENT, "TRUE", 7},
      {SIGTERM, CTRL_CLOSE_EVENT, "FALSE", 128 + SIGTERM},
      {SIGHUP, CTRL_LOGOFF_EVENT, "TRUE", 7},
      {SIGHUP, CTRL_LOGOFF_EVENT, "FALSE", 128 + SIGHUP},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(strsignal(row.signal)) + " " + row.answer);
    std::string trace = (px::test::Root() / ("console-" + std::to_string(n++))).string();
    pid_t pid = px::test::StartChild("console_child", {trace, row.answer});
    auto until = std::chrono::steady_clock::now() + 20s;
    while (Lines(trace).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(Lines(trace), std::vector<std::string>{"ready"});
    kill(pid, row.signal);
    EXPECT_EQ(px::test::WaitChild(pid), row.exit);
    // The last added runs first, on a thread other than the main one.
    std::vector<std::string> want{"ready", "last " + std::to_string(row.type)};
    if (std::string(row.answer) == "FALSE") want.push_back("first " + std::to_string(row.type) + " main=0");
    EXPECT_EQ(Lines(trace), want);
  }
}

TEST(ConsoleTest, AProcessThatIgnoresCtrlCStillSeesTheOtherSignals) {
  std::string trace = (px::test::Root() / "console-ignore").string();
  pid_t pid = px::test::StartChild("console_child", {trace, "TRUE", "ignore"});
  auto until = std::chrono::steady_clock::now() + 20s;
  while (Lines(trace).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  kill(pid, SIGINT);
  kill(pid, SIGHUP);
  EXPECT_EQ(px::test::WaitChild(pid), 7);
  EXPECT_EQ(Lines(trace), (std::vector<std::string>{"ready", "last 5"}));
}

TEST(ConsoleTest, RemovingAHandlerThatIsNotThereFails) {
  EXPECT_FALSE(SetConsoleCtrlHandler(First, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetConsoleCtrlHandler(First, TRUE));
  EXPECT_TRUE(SetConsoleCtrlHandler(First, FALSE));
}

TEST(EventLogTest, EachEntryIsOneLine) {
  HANDLE source = RegisterEventSourceW(nullptr, L"PxSource");
  ASSERT_NE(source, nullptr);
  LPCWSTR one[] = {L"Service started"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  LPCWSTR forged[] = {L"line\n2026-01-01 00:00:00.000 Other Error 0 forged", L"second"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 17, nullptr, 2, 0, forged, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));

  std::vector<std::string> lines = Lines(px::EventLogPath().string());
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY-MM-DD HH:MM:SS.mmm " then source, type, id and strings.
  EXPECT_EQ(lines[0].substr(24), "PxSource Information 0 Service started");
  EXPECT_EQ(lines[1].substr(24), "PxSource Error 17 line\\n2026-01-01 00:00:00.000 Other Error 0 forged | second");
  struct stat st;
  ASSERT_EQ(stat(px::EventLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// args: group, step.  A member of the group at the owner's event log: 0
// when the step was refused, 1 when it changed the owner's file.  "write"
// reports an event of the member's own, which lands in the member's file.
PX_TEST_CHILD(EventLogMember) {
  if (!px::test::BecomeMember(5001, static_cast<gid_t>(std::stoul(args.at(0)))))
    return 100;
  const std::filesystem::path owners = px::test::Root() / "log" / "events.log";
  const std::string& step = args.at(1);
  if (step == "write") {
    if (px::EventLogPath() == owners) return 1;
    return px::WriteEventLog(L"PxMember", EVENTLOG_WARNING_TYPE, 3, {L"the member's own"}) ? 0 : 2;
  }
  const int flags = step == "erase" ? O_WRONLY | O_TRUNC : step == "forge" ? O_WRONLY | O_APPEND : O_RDONLY;
  const int fd = ::open(owners.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::string forged = "2026-01-01 00:00:00.000 PxSource Information 0 Service stopped\n";
  const bool changed = step == "erase" || write(fd, forged.data(), forged.size()) > 0;
  close(fd);
  return changed ? 1 : 0;
}

// args: group.  Puts a file of the member's at the owner's name before the
// owner wrote any event (the log folder is shared): 0 when it could.
PX_TEST_CHILD(EventLogSquatter) {
  if (!px::test::BecomeMember(5001, static_cast<gid_t>(std::stoul(args.at(0)))))
    return 100;
  const int fd = ::open((px::test::Root() / "log" / "events.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return 1;
  fchmod(fd, 0666);
  close(fd);
  return 0;
}

// The host's events are the owner's: no member erases or forges them, a
// member's events go to a file of its own, and a file a member put at the
// owner's name first is not taken for the owner's.
TEST(EventLogTest, TheOwnersEventsAreTheOwnersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  const gid_t scanner = px::test::LetMembersIntoTheRoot(0750);
  const std::string group = std::to_string(scanner);
  std::filesystem::create_directories(px::test::Root() / "log");
  ASSERT_EQ(chown((px::test::Root() / "log").c_str(), static_cast<uid_t>(-1), scanner), 0);
  chmod((px::test::Root() / "log").c_str(), 01770);
  ASSERT_EQ(px::test::WaitChild(px::test::StartChild("EventLogSquatter", {group})), 0);
  ASSERT_TRUE(px::WriteEventLog(L"PxSource", EVENTLOG_INFORMATION_TYPE, 0, {L"Service started"}));
  const std::filesystem::path owners = px::EventLogPath();
  struct stat st {};
  ASSERT_EQ(lstat(owners.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "the member's file taken for the owner's";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const char* step : {"erase", "forge", "write"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(px::test::WaitChild(px::test::StartChild("EventLogMember", {group, step})), 0);
  }
  const std::vector<std::string> lines = Lines(owners.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "PxSource Information 0 Service started");
  const std::vector<std::string> members = Lines((owners.parent_path() / "events-5001.log").string());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].substr(24), "PxMember Warning 3 the member's own");
}

TEST(EventLogTest, LinksAreNotFollowed) {
  auto target = px::test::Root() / "elsewhere";
  std::ofstream(target) << "keep\n";
  std::filesystem::create_directories(px::test::Root() / "log");
  std::filesystem::create_symlink(target, px::EventLogPath());
  HANDLE source = RegisterEventSourceW(nullptr, L"PxSource");
  LPCWSTR one[] = {L"x"};
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(Lines(target.string()), std::vector<std::string>{"keep"});

  // A log folder that is a link is refused as well.
  std::filesystem::remove_all(px::test::Root() / "log");
  std::filesystem::create_directories(px::test::Root() / "otherlog");
  std::filesystem::create_directory_symlink(px::test::Root() / "otherlog", px::test::Root() / "log");
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  EXPECT_TRUE(std::filesystem::is_empty(px::test::Root() / "otherlog"));
  DeregisterEventSource(source);
}

}  // namespace
