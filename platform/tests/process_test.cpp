#include <gtest/gtest.h>

#include <fstream>

#include "../src/command_line.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "px_test.h"
#include "px_test_layout.h"

namespace {

// A safety net only: 30 s of real time at scale 100, waited in full only
// when something is broken.
constexpr DWORD kLong = 3000000;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { px::SetTimeScale(100); }
  void TearDown() override { px::SetTimeScale(1); }
};

PX_TEST_CHILD(sleep_forever) {
  Sleep(INFINITE);
  return 0;
}

PX_TEST_CHILD(exit_with) { return std::stoi(args.at(0)); }

TEST_F(ProcessTest, OpenProcessSeesAKilledChildAsEndedBeforeAnyoneReapsIt) {
  pid_t pid = px::test::StartChild("sleep_forever");
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcessId(h), static_cast<DWORD>(pid));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  ASSERT_TRUE(TerminateProcess(h, 77));
  EXPECT_EQ(WaitForSingleObject(h, kLong), WAIT_OBJECT_0);
  // Not reaped: still a zombie of the test main, and still seen as ended,
  // by this handle and by a new open.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  HANDLE later = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(WaitForSingleObject(later, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(px::test::WaitChild(pid), 128 + 9) << "the child's own parent still reaps it";
  CloseHandle(later);
  CloseHandle(h);

  // A handle without SYNCHRONIZE cannot be waited on; one without
  // PROCESS_TERMINATE cannot kill.
  pid = px::test::StartChild("exit_with", {"3"});
  HANDLE query = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  EXPECT_EQ(WaitForSingleObject(query, 0), WAIT_FAILED);
  EXPECT_FALSE(TerminateProcess(query, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(px::test::WaitChild(pid), 3);
  CloseHandle(query);
}

TEST_F(ProcessTest, OpenProcessOfNoProcessFails) {
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
}

std::wstring Self() {
  char buf[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return px::Utf8ToWide(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

// Writes its working folder and arguments, one a line, to the file named
// by its first argument.
PX_TEST_CHILD(echo_args) {
  std::ofstream out(args.at(0));
  out << std::filesystem::current_path().string() << '\n';
  for (size_t i = 1; i < args.size(); ++i) out << args[i] << '\n';
  return 5;
}

TEST_F(ProcessTest, CreateProcessSplitsTheCommandLineAndRunsInTheGivenFolder) {
  auto out = (px::test::Root() / "args.txt").string();
  auto folder = px::test::Root() / "work";
  std::filesystem::create_directories(folder);
  std::wstring line = L"\"" + Self() + L"\" --px-child=echo_args " + px::Utf8ToWide(out) +
                      L" \"two words\" a\\\\\\\"b \"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             folder.wstring().c_str(), &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 5u);
  std::ifstream in(out);
  std::string cwd, a, b, c;
  std::getline(in, cwd);
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, c);
  EXPECT_EQ(cwd, folder.string());
  EXPECT_EQ(a, "two words");
  EXPECT_EQ(b, "a\\\"b");
  EXPECT_EQ(c, "");
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(ProcessTest, CreateProcessFailuresAndTermination) {
  STARTUPINFOW si{};
  PROCESS_INFORMATION pi{};
  std::wstring missing = L"no-such-program-px.exe";
  EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::wstring line = L"\"" + Self() + L"\" --px-child=sleep_forever";
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"/no/such/folder", &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));

  // The program named apart from the command line; its handles wait alike.
  ASSERT_TRUE(CreateProcessW(Self().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  HANDLE both[] = {pi.hProcess, pi.hThread};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 0xBAADBAAD));
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0xBAADBAADu);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST(CommandLine, SplitsAsWindowsProgramsDo) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"prog", {L"prog"}},
      {L"\"C:\\Program Files\\x.exe\" -UnregServer", {L"C:\\Program Files\\x.exe", L"-UnregServer"}},
      {L"p a\\b \"c d\"", {L"p", L"a\\b", L"c d"}},
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
      {L"p   \t x  ", {L"p", L"x"}},
      {L"p \"\"", {L"p", L""}},
      {L"c:\\dir\\p\\ x", {L"c:\\dir\\p\\", L"x"}},  // no escapes in the program name
  };
  for (const auto& c : cases) EXPECT_EQ(px::SplitCommandLine(c.line), c.args) << px::WideToUtf8(c.line);
}

// args: expected session.  The session passes to children.
PX_TEST_CHILD(check_session) {
  DWORD s = 99;
  ProcessIdToSessionId(GetCurrentProcessId(), &s);
  return s == std::stoul(args.at(0)) ? 0 : 1;
}

TEST_F(ProcessTest, SessionsPassToChildrenAndTheConsoleSessionIsShared) {
  EXPECT_EQ(px::CurrentSessionId(), px::kDefaultUserSession);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("check_session", {"1"})), 0);
  px::SetCurrentSessionId(0);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("check_session", {"0"})), 0);
  px::SetCurrentSessionId(1);

  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  px::SetActiveConsoleSessionId(px::kNoConsoleSession);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  px::SetActiveConsoleSessionId(3);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
}

// args: the scanner group, the console session expected.  A member of the
// group (by an added group) reads the console session: 0 when as expected.
PX_TEST_CHILD(member_console_session) {
  if (!px::test::BecomeMember(5001, static_cast<gid_t>(std::stoul(args.at(0))))) return 100;
  return WTSGetActiveConsoleSessionId() == std::stoul(args.at(1)) ? 0 : 1;
}

// The console session the superuser sets is read by every member of the
// scanner group, whose primary group is its own.
TEST_F(ProcessTest, AMemberReadsTheConsoleSessionTheOwnerSet) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  const gid_t group = px::test::LetMembersIntoTheRoot(0750);
  px::SetActiveConsoleSessionId(3);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("member_console_session", {std::to_string(group), "3"})), 0);
}

}  // namespace
