// Named events and semaphores between real processes.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/mapping.h"
#include "platform/process.h"
#include "platform/sharedlock.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "px_test.h"
#include "px_test_layout.h"

namespace {

// A safety net only: 30 s of real time at scale 100, waited in full only
// when something is broken.
constexpr DWORD kLong = 3000000;

std::wstring W(const std::string& s) { return px::Utf8ToWide(s); }

// Raises a count of "ready" children, so the parent knows they are about to
// wait.
void ReportReady() {
  HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, L"Global\\PxTestReady");
  ReleaseSemaphore(ready, 1, nullptr);
  CloseHandle(ready);
}

// args: event name.  Exits 0 when the event released it, 1 on time-out.
PX_TEST_CHILD(wait_event) {
  HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, W(args.at(0)).c_str());
  if (!ev) return 2;
  ReportReady();
  return WaitForSingleObject(ev, kLong) == WAIT_OBJECT_0 ? 0 : 1;
}

class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetTimeScale(100);
    ready_ = CreateSemaphoreW(nullptr, 0, 100, L"Global\\PxTestReady");
  }
  void TearDown() override {
    CloseHandle(ready_);
    px::SetTimeScale(1);
  }
  void AwaitReady(int children) {
    for (int i = 0; i < children; ++i) ASSERT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  }
  HANDLE ready_ = nullptr;
};

HANDLE ProcessOf(pid_t pid) {
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
}

TEST_F(NamedObjectsTest, AutoResetEventReleasesOneWaitingProcessPerSet) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestAuto");
  pid_t pids[] = {px::test::StartChild("wait_event", {"Global\\PxTestAuto"}),
                  px::test::StartChild("wait_event", {"Global\\PxTestAuto"})};
  HANDLE procs[] = {ProcessOf(pids[0]), ProcessOf(pids[1])};
  AwaitReady(2);

  SetEvent(ev);
  DWORD first = WaitForMultipleObjects(2, procs, FALSE, kLong);
  ASSERT_LT(first, 2u);
  EXPECT_EQ(WaitForSingleObject(procs[1 - first], 20), WAIT_TIMEOUT) << "one set, one waiter";
  SetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(procs[1 - first], kLong), WAIT_OBJECT_0);
  for (pid_t pid : pids) EXPECT_EQ(px::test::WaitChild(pid), 0);
  for (HANDLE p : procs) CloseHandle(p);
  CloseHandle(ev);
}

TEST_F(NamedObjectsTest, ManualResetEventReleasesEveryWaitingProcess) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestManual");
  pid_t pids[3];
  for (auto& pid : pids) pid = px::test::StartChild("wait_event", {"Global\\PxTestManual"});
  AwaitReady(3);
  SetEvent(ev);
  for (pid_t pid : pids) EXPECT_EQ(px::test::WaitChild(pid), 0);
  CloseHandle(ev);
}

// args: session, name.  Exits 0 when the name opens a set event, 3 when it
// does not exist.
PX_TEST_CHILD(open_in_session) {
  px::SetCurrentSessionId(static_cast<DWORD>(std::stoul(args.at(0))));
  HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, W(args.at(1)).c_str());
  if (!ev) return GetLastError() == ERROR_FILE_NOT_FOUND ? 3 : 4;
  DWORD r = WaitForSingleObject(ev, 0);
  CloseHandle(ev);
  return r == WAIT_OBJECT_0 ? 0 : 5;
}

TEST_F(NamedObjectsTest, ServiceLocalNamesAreTheGlobalNamespace) {
  // Made in the global namespace by a user-session process (this one).
  HANDLE global = CreateEventW(nullptr, TRUE, TRUE, L"Global\\PxTestPresent");
  // Made in this process's own session namespace (session 1).
  HANDLE local = CreateEventW(nullptr, TRUE, TRUE, L"PxTestSession1");
  struct Case {
    const char* session;
    const char* name;
    int exit;
  } cases[] = {
      {"0", "PxTestPresent", 0},           // the service's local is global
      {"0", "Local\\PxTestPresent", 0},
      {"0", "Global\\PxTestPresent", 0},
      {"1", "PxTestPresent", 3},           // a user session's local is its own
      {"2", "Global\\PxTestPresent", 0},
      {"1", "PxTestSession1", 0},
      {"1", "Local\\PxTestSession1", 0},
      {"2", "PxTestSession1", 3},
      {"0", "PxTestSession1", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(px::test::WaitChild(px::test::StartChild("open_in_session", {c.session, c.name})), c.exit)
        << "session " << c.session << " opening " << c.name;
  }
  CloseHandle(global);
  CloseHandle(local);
}

// args: name.  Makes a set manual-reset event and holds it until killed.
PX_TEST_CHILD(hold_event) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, W(args.at(0)).c_str());
  if (!ev) return 2;
  ReportReady();
  Sleep(INFINITE);
  return 0;
}

TEST_F(NamedObjectsTest, ObjectLivesWhileAnyHolderLivesAndGoesWithTheLastEvenWhenKilled) {
  pid_t pid = px::test::StartChild("hold_event", {"Global\\PxTestHeld"});
  HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  AwaitReady(1);

  HANDLE ours = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestHeld");
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(WaitForSingleObject(ours, 0), WAIT_OBJECT_0);
  CloseHandle(ours);  // the child still holds it
  HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestHeld");
  ASSERT_NE(again, nullptr);

  TerminateProcess(proc, 1);
  ASSERT_EQ(WaitForSingleObject(proc, kLong), WAIT_OBJECT_0);
  px::test::WaitChild(pid);
  HANDLE still = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestHeld");
  EXPECT_NE(still, nullptr) << "this process still holds it";
  CloseHandle(still);
  CloseHandle(again);

  // Now only a killed process ever held it.
  pid = px::test::StartChild("hold_event", {"Global\\PxTestHeld"});
  AwaitReady(1);
  CloseHandle(proc);
  proc = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  TerminateProcess(proc, 1);
  WaitForSingleObject(proc, kLong);
  px::test::WaitChild(pid);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestHeld"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A new object of the name starts afresh, not in the dead one's state.
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestHeld");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  CloseHandle(proc);
}

// An object whose only holder was killed, under a name nobody makes or
// opens again (a client's raster blocks are named after its process),
// leaves its file; the next process that makes an object in the folder
// removes it.  An object that lives keeps its file.
TEST_F(NamedObjectsTest, TheFileOfAnObjectWhoseHoldersAllDiedIsReclaimed) {
  const auto folder = px::test::Root() / "kernel" / "global";
  const pid_t dead = px::test::StartChild("hold_event", {"Global\\PxTestOnlyTheDead"});
  const pid_t live = px::test::StartChild("hold_event", {"Global\\PxTestStillHeld"});
  AwaitReady(2);
  ASSERT_EQ(kill(dead, SIGKILL), 0);
  px::test::WaitChild(dead);
  ASSERT_TRUE(std::filesystem::exists(folder / "PxTestOnlyTheDead"));
  const pid_t next = px::test::StartChild("hold_event", {"Global\\PxTestNext"});
  AwaitReady(1);
  EXPECT_FALSE(std::filesystem::exists(folder / "PxTestOnlyTheDead"));
  EXPECT_TRUE(std::filesystem::exists(folder / "PxTestStillHeld"));
  for (pid_t pid : {live, next}) {
    kill(pid, SIGKILL);
    px::test::WaitChild(pid);
  }
}

// What a take-off of an entry at an object's name meets: the entry it
// judged replaced by another process's new object before it moves the
// name aside, and yet another process's file put at the free name before
// it can put that object back.  The hook plays both with plain file calls.
struct TakeOffRace {
  std::string path;
  int made = -1;    // the other process's object, held (a shared flock)
  int stages = 0;   // the hook's steps seen
};
TakeOffRace g_race;

void RaceTheTakeOff(int stage) {
  if (stage == 0 && g_race.made < 0) {
    if (unlink(g_race.path.c_str()) != 0) return;
    g_race.made = open(g_race.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (g_race.made >= 0) flock(g_race.made, LOCK_SH);
  } else if (stage == 1 && g_race.stages++ == 0) {
    const int other = open(g_race.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (other >= 0) close(other);
  }
}

// A stray left at a name, this process's to take off.
PX_TEST_CHILD(make_event) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, W(args.at(0)).c_str());
  if (!h) return 1;
  CloseHandle(h);
  return 0;
}

// A take-off removes the entry it judged and nothing else: an object
// another process made at the name meanwhile, which it could not put back,
// is left aside for its holders, and once they let go the next process
// that makes an object in the folder removes it.  (It was removed: its
// holders were left with an object no name led to, and its file gone.)
TEST_F(NamedObjectsTest, ATakeOffRemovesOnlyTheEntryItJudged) {
  const auto folder = px::test::Root() / "kernel" / "global";
  // Each places its stray and answers what holds it open (-1: nothing,
  // -2: it failed).
  struct Stray {
    const char* name;
    std::function<int(const std::string&)> place;
  };
  const Stray strays[] = {
      {"a symbolic link", [](const std::string& at) { return symlink("/nowhere", at.c_str()) == 0 ? -1 : -2; }},
      {"a file no object was made in, held",
       [](const std::string& at) {
         const int fd = open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
         if (fd < 0 || ftruncate(fd, 4096) != 0 || flock(fd, LOCK_SH) != 0) return -2;
         return fd;
       }},
  };
  int row = 0;
  for (const Stray& stray : strays) {
    SCOPED_TRACE(stray.name);
    const std::wstring name = L"Global\\PxTestJudged" + std::to_wstring(row++);
    g_race = TakeOffRace{px::test::ObjectFile(name).string()};
    const int holder = stray.place(g_race.path);
    ASSERT_NE(holder, -2) << strerror(errno);
    px::SetTakeOffHookForTests(&RaceTheTakeOff);
    HANDLE made = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    px::SetTakeOffHookForTests(nullptr);
    ASSERT_NE(made, nullptr) << GetLastError();
    ASSERT_GE(g_race.made, 0) << "the race was not run";
    ASSERT_EQ(g_race.stages, 1) << "the race was not run";
    struct stat other {};
    ASSERT_EQ(fstat(g_race.made, &other), 0);
    EXPECT_EQ(other.st_nlink, 1u) << "the other process's object was removed";
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      struct stat st {};
      if (lstat(e.path().c_str(), &st) == 0 && st.st_ino == other.st_ino) aside.push_back(e.path().filename());
    }
    ASSERT_EQ(aside.size(), 1u) << "not left aside";
    EXPECT_EQ(aside[0].rfind(".aside-", 0), 0u) << aside[0];
    // Its holder lets go; the next process's first create sweeps it.
    close(g_race.made);
    EXPECT_EQ(px::test::WaitChild(px::test::StartChild("make_event", {"Global\\PxTestSweeper"})), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / aside[0])) << "left for good";
    CloseHandle(made);
    if (holder >= 0) close(holder);
  }
}

// Three processes take a semaphore of count 1 in turn and check, in a
// shared counter block, that no two of them are ever inside at once.
struct Turnstile {
  volatile int32_t inside;
  volatile int32_t overlaps;
  volatile int32_t passes;
};

PX_TEST_CHILD(turnstile) {
  HANDLE sem = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, L"Global\\PxTestTurn");
  HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\PxTestTurnCount");
  if (!sem || !map) return 2;
  auto* t = static_cast<Turnstile*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ReportReady();
  for (int i = 0; i < 200; ++i) {
    if (WaitForSingleObject(sem, kLong) != WAIT_OBJECT_0) return 1;
    int before = t->inside;
    t->inside = before + 1;
    if (before != 0) t->overlaps = t->overlaps + 1;
    SwitchToThread();
    t->passes = t->passes + 1;
    t->inside = t->inside - 1;
    ReleaseSemaphore(sem, 1, nullptr);
  }
  UnmapViewOfFile(t);
  return 0;
}

TEST_F(NamedObjectsTest, SemaphoreOfOneOrdersThreeProcesses) {
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, L"Global\\PxTestTurn");
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Turnstile),
                                  L"Global\\PxTestTurnCount");
  auto* t = static_cast<Turnstile*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
  pid_t pids[3];
  for (auto& pid : pids) pid = px::test::StartChild("turnstile");
  AwaitReady(3);
  ReleaseSemaphore(sem, 1, nullptr);  // open the gate once all are at it
  for (pid_t pid : pids) EXPECT_EQ(px::test::WaitChild(pid), 0);
  EXPECT_EQ(t->passes, 600);
  EXPECT_EQ(t->overlaps, 0);
  LONG previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous)) << "the count is back at its maximum";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  UnmapViewOfFile(t);
  CloseHandle(map);
  CloseHandle(sem);
}

TEST_F(NamedObjectsTest, CreateOnAnExistingNameAnswersThatObjectUnchanged) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, L"PxTestTwice");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, L"PxTestTwice");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "still the manual-reset event";
  ResetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);

  // One namespace for every kind.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 1, 1, L"PxTestTwice"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, L"PxTestNever"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(NamedObjectsTest, RightsOfAnOpenAreHonoured) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // a NULL DACL
  HANDLE ev = CreateEventW(&sa, TRUE, FALSE, L"Global\\PxTestRights");
  HANDLE sem = CreateSemaphoreW(&sa, 1, 5, L"Global\\PxTestRightsSem");

  HANDLE sync_only = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestRights");
  EXPECT_FALSE(SetEvent(sync_only));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(ResetEvent(sync_only));
  EXPECT_EQ(WaitForSingleObject(sync_only, 0), WAIT_TIMEOUT);

  HANDLE modify_only = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestRights");
  EXPECT_TRUE(SetEvent(modify_only));
  EXPECT_EQ(WaitForSingleObject(modify_only, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(sync_only, 0), WAIT_OBJECT_0);

  HANDLE sem_sync = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\PxTestRightsSem");
  EXPECT_FALSE(ReleaseSemaphore(sem_sync, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Objects are open to the user and the scanner group, never to others.
  struct stat st;
  ASSERT_EQ(stat((px::test::Root() / "kernel" / "global" / "PxTestRights").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A peer may close an object to others.
  ASSERT_TRUE(px::SetNamedObjectAccessDenied(L"Global\\PxTestRights", TRUE));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestRights"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(px::SetNamedObjectAccessDenied(L"Global\\PxTestRights", FALSE));

  for (HANDLE h : {ev, sem, sync_only, modify_only, sem_sync}) CloseHandle(h);
}

// The folders of the names are closed to others as the objects are: nobody
// outside the user and the scanner group lists the names (client process
// ids among them), whatever the umask; and the sticky bit keeps each
// object's file to its owner, so no member removes another's.
TEST_F(NamedObjectsTest, ObjectFoldersAreClosedToOthers) {
  const mode_t umaskBefore = umask(022);
  HANDLE global = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestFolders");
  px::SetCurrentSessionId(3);
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, L"PxTestFolders");
  umask(umaskBefore);
  ASSERT_NE(global, nullptr);
  ASSERT_NE(local, nullptr);
  const auto kernel = px::test::Root() / "kernel";
  struct stat object;
  ASSERT_EQ(stat((kernel / "global" / "PxTestFolders").c_str(), &object), 0);
  for (const auto& folder : {kernel, kernel / "global", kernel / "session3"}) {
    SCOPED_TRACE(folder.string());
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01770u);
    EXPECT_EQ(st.st_gid, object.st_gid);
  }
  CloseHandle(global);
  CloseHandle(local);
}

// Another member of the scanner group, played by a child started as the
// superuser that becomes the user nobody with the group of the object
// folders as its own: it opens the mapping args[0], says so, and holds it
// until it may close it, last.
PX_TEST_CHILD(member_holds_last) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(1)));
  if (!px::test::BecomeMember(65534, group)) return 100;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, W(args.at(0)).c_str());
  if (!mapping) return 2;
  ReportReady();
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestGo");
  if (!go || WaitForSingleObject(go, kLong) != WAIT_OBJECT_0) return 3;
  CloseHandle(go);
  CloseHandle(mapping);
  return 0;
}

// A member of the scanner group as a person added to it is one: the group
// among its supplementary groups, another as its own.  args: the object's
// name, the group.
PX_TEST_CHILD(supplementary_member_opens) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(1)));
  if (!px::test::BecomeMember(65534, group)) return 100;
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W(args.at(0)).c_str());
  if (!event) return 2;
  const bool set = SetEvent(event) != FALSE;
  CloseHandle(event);
  return set ? 0 : 3;
}

// The group that gives a member the objects need not be its own group: the
// kernel counts its supplementary groups, and so does the check of who may
// use an object's file.
TEST_F(NamedObjectsTest, AMemberByItsSupplementaryGroupOpensTheObjects) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestSupplementary");
  ASSERT_NE(event, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((px::test::Root() / "kernel" / "global" / "PxTestSupplementary").c_str(), &st), 0);
  ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), st.st_gid);
  const pid_t member =
      px::test::StartChild("supplementary_member_opens", {"Global\\PxTestSupplementary", std::to_string(st.st_gid)});
  EXPECT_EQ(px::test::WaitChild(member), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the member did not set the event";
  CloseHandle(event);
}

// In the sticky folder only an object's owner removes its file: a member
// that closes another's mapping last empties the file instead, so none of
// its pages stays on disk, and the object is gone for everyone all the same.
TEST_F(NamedObjectsTest, AMembersLastCloseOfAnothersMappingLeavesNoPageBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  constexpr DWORD kSize = 1 << 20;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, L"Global\\PxTestPages");
  ASSERT_NE(mapping, nullptr);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSize);
  ASSERT_NE(view, nullptr);
  std::memset(view, 0x5A, kSize);
  UnmapViewOfFile(view);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestGo");
  const auto file = px::test::Root() / "kernel" / "global" / "PxTestPages";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), st.st_gid);
  const pid_t member =
      px::test::StartChild("member_holds_last", {"Global\\PxTestPages", std::to_string(st.st_gid)});
  AwaitReady(1);
  CloseHandle(mapping);
  SetEvent(go);
  ASSERT_EQ(px::test::WaitChild(member), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0) << "the member removed the superuser's file";
  EXPECT_EQ(st.st_size, 0);
  // The emptied file is held by nobody: an open finds it so, takes it for
  // the remains of an object that has gone, answers that there is none and
  // removes it (as the superuser here, who owns it).
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\PxTestPages"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(stat(file.c_str(), &st), 0) << "the open that found no holder left the file";
  CloseHandle(go);
}

// Whether this process holds the file of an object whose name no longer
// leads to it: an object nobody else can open, that it takes for the one
// of that name.  Told by the inode: a file made unnamed and linked at its
// name later shows as deleted in /proc/self/fd for good, so the link's
// text says nothing of a file this process made itself.  Nobody removes
// the name while this process holds the object, so the name's inode stays.
bool HoldsAFileRemovedFromItsName(const std::string& file) {
  std::error_code ec;
  const std::string folder =
      std::filesystem::canonical(px::test::Root() / "kernel" / "global", ec).string() + "/";
  struct stat named {};
  const bool hasName = stat((folder + file).c_str(), &named) == 0;
  bool removed = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[4096];
    const ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    if (link.rfind(folder, 0) != 0) continue;
    // The object's file: opened at its name, or made unnamed in its folder
    // ("#<inode> (deleted)"), which only the object of this name is here.
    const std::string leaf = link.substr(folder.size());
    if (leaf != file && leaf != file + " (deleted)" && leaf[0] != '#') continue;
    struct stat held {};
    if (stat(entry.path().c_str(), &held) != 0) continue;
    removed |= !hasName || held.st_dev != named.st_dev || held.st_ino != named.st_ino;
  }
  return removed;
}

// args: name, rounds, and a group for a member of it (else this user).
// Makes or opens the name and closes it again, round after round, beside
// other processes doing the same; every handle it gets must be of the file
// the name leads to while it holds it.  Exits 0 when each was, 1 when one
// was not, 3 when a create or open failed (said on standard error).
PX_TEST_CHILD(churn_name) {
  if (args.size() > 2) {
    const gid_t group = static_cast<gid_t>(std::stoul(args.at(2)));
    if (setgroups(1, &group) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 100;
  }
  const std::wstring name = L"Global\\" + W(args.at(0));
  ReportReady();
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestGo");
  if (!go || WaitForSingleObject(go, kLong) != WAIT_OBJECT_0) return 2;
  const int rounds = std::stoi(args.at(1));
  for (int i = 0; i < rounds; ++i) {
    HANDLE h = i % 3 == 2 ? OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str())
                          : CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!h) {
      if (i % 3 == 2 && GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      std::fprintf(stderr, "round %d: %s answered %u\n", i, i % 3 == 2 ? "open" : "create",
                   static_cast<unsigned>(GetLastError()));
      return 3;
    }
    const bool whole = SetEvent(h) && !HoldsAFileRemovedFromItsName(args.at(0));
    CloseHandle(h);
    if (!whole) return 1;
  }
  return 0;
}

// Processes of the owner and of a member make, open and close one name at
// once, round after round, with no lock between them: none ever holds an
// object that another removed from under its name (which no later open
// would reach), and once all have closed it the object is gone.
TEST_F(NamedObjectsTest, ProcessesThatMakeOpenAndCloseOneNameAtOnceShareOneObject) {
  // Real time: a lock a process holds for a few system calls may be held
  // longer than 50 ms on a busy machine.
  px::SetTimeScale(1);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestGo");
  ASSERT_NE(go, nullptr);
  // Enough rounds to catch a file linked at its name before it is locked
  // (another process may remove it in between): 9 runs in 10 failed so.
  const std::string rounds = "1200";
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> args{"PxTestChurn", rounds};
    if (i % 2 == 1 && geteuid() == 0) {
      struct stat st {};
      ASSERT_EQ(stat((px::test::Root() / "kernel" / "global").c_str(), &st), 0);
      ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), st.st_gid);
      args.push_back(std::to_string(st.st_gid));
    }
    children.push_back(px::test::StartChild("churn_name", args));
  }
  AwaitReady(4);
  SetEvent(go);
  for (pid_t child : children) EXPECT_EQ(px::test::WaitChild(child), 0) << "1: held a removed file";
  // Two last closes at once may each find the other still holding it, and
  // a member's empties the file it may not remove: the file is then left
  // unheld, and the next open takes it for what it is.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestChurn"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(px::test::Root() / "kernel" / "global" / "PxTestChurn"));
  CloseHandle(go);
}

TEST_F(NamedObjectsTest, NamesAreCaseSensitiveAndAnyTextIsSafe) {
  HANDLE upper = CreateEventW(nullptr, TRUE, TRUE, L"PxTestCase");
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"pxtestcase"), nullptr);
  // Separators, dots and non-ASCII text stay inside the namespace folder.
  for (const wchar_t* odd : {L"../../escape", L"a/b\\c", L"..", L"\u00e9v\u00e9nement \u4e8b\u4ef6"}) {
    HANDLE h = CreateEventW(nullptr, TRUE, TRUE, odd);
    ASSERT_NE(h, nullptr) << px::WideToUtf8(odd);
    HANDLE o = OpenEventW(SYNCHRONIZE, FALSE, odd);
    EXPECT_NE(o, nullptr);
    CloseHandle(o);
    CloseHandle(h);
  }
  EXPECT_FALSE(std::filesystem::exists(px::test::Root().parent_path() / "escape"));
  std::wstring too_long(MAX_PATH + 1, L'x');
  EXPECT_EQ(CreateEventW(nullptr, TRUE, TRUE, too_long.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  std::wstring long_ok(MAX_PATH, L'\u00e9');  // longer than a file name once escaped
  HANDLE l = CreateEventW(nullptr, TRUE, TRUE, long_ok.c_str());
  EXPECT_NE(l, nullptr);
  CloseHandle(l);
  CloseHandle(upper);
}

}  // namespace

namespace {

// Takes the named mutex and holds it until killed.
PX_TEST_CHILD(hold_mutex) {
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Global\\PxTestMutex");
  if (!m || GetLastError() == ERROR_ALREADY_EXISTS) return 2;
  ReportReady();
  Sleep(INFINITE);
  return 0;
}

TEST_F(NamedObjectsTest, MutexOfAKilledProcessGoesToTheNextWaiterAsAbandoned) {
  pid_t pid = px::test::StartChild("hold_mutex");
  AwaitReady(1);
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Global\\PxTestMutex");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT) << "an existing mutex is not handed over";
  HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  TerminateProcess(proc, 1);
  EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  px::test::WaitChild(pid);
  CloseHandle(proc);
  CloseHandle(m);
}

HANDLE MakeLock(bool event, const wchar_t* name) {
  return event ? CreateEventW(nullptr, FALSE, TRUE, name) : CreateSemaphoreW(nullptr, 1, 1, name);
}

BOOL GiveBack(bool event, HANDLE lock) { return event ? SetEvent(lock) : ReleaseSemaphore(lock, 1, nullptr); }

bool HasArg(const std::vector<std::string>& args, const char* what) {
  return std::find(args.begin() + 2, args.end(), what) != args.end();
}

// Where a taker forked without exec writes its process id.
std::filesystem::path ForkedTakerPidFile() { return px::test::Root() / "forked-taker.pid"; }

// args: kind (event, semaphore), name, then any of "mark" (the taker marks
// the lock itself), "close" (the taker closes its handle once it took it)
// and "fork": the taker is a child that this process forks without exec
// (it writes its process id to ForkedTakerPidFile), while this process
// lives on beside it, holding the lock's object.  With "fork", "took": this
// process took the lock once and gave it back before it forked; "looks":
// once the taker holds it, this process tries to take it at once, and sets
// "Global\PxTestParentTook" when it got it.  Says so once the lock is
// taken and lives on until killed.
PX_TEST_CHILD(take_lock) {
  const bool event = args.at(0) == "event";
  const std::wstring name = W(args.at(1));
  HANDLE lock = event ? OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str())
                      : OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
  if (!lock) return 2;
  if (HasArg(args, "mark") && !px::GiveBackWhenTakerEnds(lock)) return 3;
  if (HasArg(args, "fork")) {
    if (HasArg(args, "took")) {
      if (WaitForSingleObject(lock, kLong) != WAIT_OBJECT_0) return 5;
      GiveBack(event, lock);
    }
    int taken[2];
    if (pipe(taken) != 0) return 6;
    const pid_t taker = fork();
    if (taker < 0) return 7;
    if (taker == 0) {
      if (WaitForSingleObject(lock, kLong) != WAIT_OBJECT_0) _exit(4);
      std::ofstream(ForkedTakerPidFile()) << getpid() << std::endl;
      (void)!write(taken[1], "t", 1);
      for (;;) pause();
    }
    char t = 0;
    if (read(taken[0], &t, 1) != 1) return 8;
    if (HasArg(args, "looks")) {
      const DWORD look = WaitForSingleObject(lock, 0);
      if (look == WAIT_OBJECT_0 || look == WAIT_ABANDONED_0) {
        HANDLE took = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestParentTook");
        SetEvent(took);
      }
    }
    ReportReady();
    Sleep(INFINITE);
    return 0;
  }
  if (WaitForSingleObject(lock, kLong) != WAIT_OBJECT_0) return 4;
  if (HasArg(args, "close")) CloseHandle(lock);
  ReportReady();
  Sleep(INFINITE);
  return 0;
}

pid_t ForkedTakerPid() {
  pid_t pid = 0;
  std::ifstream(ForkedTakerPidFile()) >> pid;
  return pid;
}

// A lock taken by a process that then ends, however it ends, goes to the
// next waiter - also when the taker is a member that opened it by name and
// knows nothing of the mark, or a child forked without exec - while a live
// taker keeps it for as long as it likes.  A waiter asleep on it is handed
// it by its look every 50 ms, not by the end of its own wait.
TEST_F(NamedObjectsTest, ALockWhoseTakerEndsGoesToTheNextWaiter) {
  struct Row {
    const char* name;
    bool event;
    std::vector<std::string> child;  // how the taker takes it
    bool killed;                     // the taker is killed (else it lives, its handle closed)
  };
  const Row rows[] = {
      {"event, a member's plain wait, killed", true, {}, true},
      {"semaphore, a member's plain wait, killed", false, {}, true},
      {"event, marked by the taker too, killed", true, {"mark"}, true},
      {"event, the handle closed while held", true, {"close"}, false},
      {"semaphore, the handle closed while held", false, {"close"}, false},
      // The forked child's parent never took the lock: it must not take it
      // from its child either.
      {"event, taken by a forked child, its parent looks", true, {"fork", "looks"}, true},
      // The parent took it once: the child's take is the child's own.
      {"semaphore, taken by a forked child of a past taker", false, {"fork", "took"}, true},
  };
  HANDLE parentTook = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestParentTook");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetEvent(parentTook);
    const wchar_t* name = row.event ? L"Global\\PxTestLockEvent" : L"Global\\PxTestLockSemaphore";
    HANDLE lock = MakeLock(row.event, name);
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(px::GiveBackWhenTakerEnds(lock));
    std::vector<std::string> args{row.event ? "event" : "semaphore", px::WideToUtf8(name)};
    args.insert(args.end(), row.child.begin(), row.child.end());
    const pid_t pid = px::test::StartChild("take_lock", args);
    AwaitReady(1);
    const bool forked = HasArg(args, "fork");
    const pid_t taker = forked ? ForkedTakerPid() : pid;
    ASSERT_GT(taker, 0);
    EXPECT_EQ(WaitForSingleObject(parentTook, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the parent took the lock its forked child holds";
    if (row.killed) {
      // A live taker keeps it, however long others wait and look.
      EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_TIMEOUT));
      EXPECT_EQ(WaitForSingleObject(lock, 5000), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    // The next waiter is asleep on the lock when its taker goes; its own
    // wait is far longer than a look (30 s of real time at scale 100).
    using Clock = std::chrono::steady_clock;
    std::atomic<DWORD> got{WAIT_FAILED};
    std::atomic<Clock::time_point> answered{};
    std::thread waiter([&] {
      got = WaitForSingleObject(lock, kLong);
      answered = Clock::now();
    });
    // A taker that closed its handle is gone already: no sleep then.
    if (row.killed) {
      EXPECT_TRUE(px::test::SleeperWithin(lock)) << "the next waiter never went to sleep on the lock";
    }
    HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(taker));
    ASSERT_NE(proc, nullptr);
    const Clock::time_point killed = Clock::now();
    if (row.killed) TerminateProcess(proc, 9);
    waiter.join();
    EXPECT_EQ(got.load(), static_cast<DWORD>(WAIT_ABANDONED_0)) << "the lock is the waiter's, and it is told why";
    // From the kill to the answer: the taker's end and a look, not the
    // waiter's own 30 s.
    EXPECT_LT(answered.load() - killed, std::chrono::seconds(5));
    // Held by this process now: the next wait sees it taken, and once given
    // back it is a plain lock again.
    EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(GiveBack(row.event, lock));
    EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GiveBack(row.event, lock));
    if (!row.killed) TerminateProcess(proc, 9);
    if (forked) kill(pid, SIGKILL);
    px::test::WaitChild(pid);
    CloseHandle(proc);
    CloseHandle(lock);
  }
  CloseHandle(parentTook);
}

// args: name of a marked event.  Once this process's wait found the lock
// free and before it claims its place, it says so ("Global\PxTestAtClaim")
// and waits for "Global\PxTestGoClaim".  Exits 0 when its wait answered
// WAIT_ABANDONED_0, 1 for WAIT_OBJECT_0, 2 when it ran out.
PX_TEST_CHILD(claim_late) {
  HANDLE lock = OpenEventW(EVENT_ALL_ACCESS, FALSE, W(args.at(0)).c_str());
  if (!lock) return 3;
  px::SetBeforeTakerClaimForTests([] {
    HANDLE at = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestAtClaim");
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestGoClaim");
    SetEvent(at);
    WaitForSingleObject(go, kLong);
    CloseHandle(at);
    CloseHandle(go);
  });
  const DWORD r = WaitForSingleObject(lock, 2000);
  return r == WAIT_ABANDONED_0 ? 0 : r == WAIT_OBJECT_0 ? 1 : 2;
}

// A claimer and a dying holder: a process finds the lock free, another
// takes it in the place the first is about to claim and dies before the
// claim.  The claim gives back what the place's dead holder held, so the
// claimer gets the lock (told it was given back) instead of taking the
// dead holder's mark for its own.
TEST_F(NamedObjectsTest, APlaceClaimedFromADeadHolderGivesItsLockBack) {
  HANDLE lock = MakeLock(true, L"Global\\PxTestClaimLock");
  ASSERT_TRUE(px::GiveBackWhenTakerEnds(lock));
  HANDLE at = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestAtClaim");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestGoClaim");
  const pid_t claimer = px::test::StartChild("claim_late", {"Global\\PxTestClaimLock"});
  ASSERT_EQ(WaitForSingleObject(at, kLong), WAIT_OBJECT_0);
  // Nobody holds a place yet: the holder takes the first, the claimer's.
  const pid_t holder = px::test::StartChild("take_lock", {"event", "Global\\PxTestClaimLock"});
  AwaitReady(1);
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  px::test::WaitChild(holder);
  SetEvent(go);
  EXPECT_EQ(px::test::WaitChild(claimer), 0) << "the claimer did not get the dead holder's lock";
  // The claimer ended holding it: it is given back again.
  EXPECT_EQ(WaitForSingleObject(lock, kLong), static_cast<DWORD>(WAIT_ABANDONED_0));
  for (HANDLE h : {lock, at, go}) CloseHandle(h);
}

// With every place of its user held, a take is made unrecorded, and the
// taker is told so once.
TEST_F(NamedObjectsTest, ATakeWithEveryPlaceOfItsUserHeldIsToldOnce) {
  HANDLE free = MakeLock(true, L"Global\\PxTestPlacesFree");
  HANDLE full = MakeLock(false, L"Global\\PxTestPlacesFull");
  for (HANDLE lock : {free, full}) ASSERT_TRUE(px::GiveBackWhenTakerEnds(lock));
  ASSERT_TRUE(px::HoldTakerPlacesForTests(full, 256));
  for (int take = 0; take < 2; ++take) {
    SCOPED_TRACE(take);
    ASSERT_EQ(WaitForSingleObject(free, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(px::TakenWithoutPlace(free));
    ASSERT_EQ(WaitForSingleObject(full, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(px::TakenWithoutPlace(full) != FALSE, take == 0) << "told at the first take only";
    EXPECT_FALSE(px::TakenWithoutPlace(full));
    SetEvent(free);
    ReleaseSemaphore(full, 1, nullptr);
  }
  CloseHandle(free);
  CloseHandle(full);
}

// args: lock name, the group of the object folders.  Another member of the
// scanner group (the user nobody) that holds every taker place of its own
// of the lock, and lives on.
PX_TEST_CHILD(member_holds_places) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(1)));
  if (!px::test::BecomeMember(65534, group)) return 100;
  HANDLE lock = OpenEventW(EVENT_ALL_ACCESS, FALSE, W(args.at(0)).c_str());
  if (!lock) return 2;
  if (!px::HoldTakerPlacesForTests(lock, 256)) return 3;
  ReportReady();
  Sleep(INFINITE);
  return 0;
}

// A member that holds every place it can costs only itself: a process of
// another user still finds a place of its own, and its lock comes back when
// it is killed holding it.
TEST_F(NamedObjectsTest, AMembersTakerPlacesCostOnlyThatMember) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  HANDLE lock = MakeLock(true, L"Global\\PxTestMemberPlaces");
  ASSERT_TRUE(px::GiveBackWhenTakerEnds(lock));
  struct stat st {};
  ASSERT_EQ(stat((px::test::Root() / "kernel" / "global" / "PxTestMemberPlaces").c_str(), &st), 0);
  ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), st.st_gid);
  const pid_t member =
      px::test::StartChild("member_holds_places", {"Global\\PxTestMemberPlaces", std::to_string(st.st_gid)});
  AwaitReady(1);
  const pid_t taker = px::test::StartChild("take_lock", {"event", "Global\\PxTestMemberPlaces"});
  AwaitReady(1);
  ASSERT_EQ(kill(taker, SIGKILL), 0);
  px::test::WaitChild(taker);
  EXPECT_EQ(WaitForSingleObject(lock, kLong), static_cast<DWORD>(WAIT_ABANDONED_0));
  kill(member, SIGKILL);
  px::test::WaitChild(member);
  CloseHandle(lock);
}

// Without the mark an event stays a signal: one that a process took before
// it ended stays taken, as events are (a launcher's press event must not
// fire again because its waiter crashed).  The mark is refused where no
// process can hold the object alone.
TEST_F(NamedObjectsTest, OnlyAMarkedLockIsGivenBack) {
  HANDLE plain = CreateEventW(nullptr, FALSE, TRUE, L"Global\\PxTestPlainEvent");
  const pid_t pid = px::test::StartChild("take_lock", {"event", "Global\\PxTestPlainEvent"});
  AwaitReady(1);
  HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  TerminateProcess(proc, 9);
  px::test::WaitChild(pid);
  EXPECT_EQ(WaitForSingleObject(plain, 20000), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(proc);
  CloseHandle(plain);

  struct Row {
    const char* name;
    HANDLE object;
    DWORD error;
  };
  const Row rows[] = {
      {"manual-reset event", CreateEventW(nullptr, TRUE, TRUE, L"Global\\PxTestManual"), ERROR_INVALID_PARAMETER},
      {"semaphore of two", CreateSemaphoreW(nullptr, 2, 2, L"Global\\PxTestTwo"), ERROR_INVALID_PARAMETER},
      {"unnamed event", CreateEventW(nullptr, FALSE, TRUE, nullptr), ERROR_INVALID_PARAMETER},
      {"a wait-only handle", OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestManual"), ERROR_ACCESS_DENIED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.object, nullptr);
    SetLastError(0);
    EXPECT_FALSE(px::GiveBackWhenTakerEnds(row.object));
    EXPECT_EQ(GetLastError(), row.error);
  }
  for (const Row& row : rows) CloseHandle(row.object);
}

}  // namespace

// Ping-pong across two processes on two auto-reset events: every set must
// wake the other side, whether it is already asleep or still on its way to
// sleep.  A lost wake shows as a wait that times out.
constexpr int kRallies = 3000;
constexpr DWORD kRallyWait = 10000;

PX_TEST_CHILD(rally) {
  HANDLE ping = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestPing");
  HANDLE pong = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestPong");
  if (!ping || !pong) return 2;
  for (int i = 0; i < kRallies; ++i) {
    if (WaitForSingleObject(ping, kRallyWait) != WAIT_OBJECT_0) return 1;
    SetEvent(pong);
  }
  return 0;
}

TEST(NamedObjectsRallyTest, EverySetWakesTheOtherProcess) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestPing");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestPong");
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  pid_t child = px::test::StartChild("rally");
  int missed = 0;
  for (int i = 0; i < kRallies && missed == 0; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, kRallyWait) != WAIT_OBJECT_0) missed = i + 1;
  }
  EXPECT_EQ(missed, 0) << "rally " << missed << " was not answered";
  if (missed) SetEvent(ping);
  EXPECT_EQ(px::test::WaitChild(child), 0);
  CloseHandle(ping);
  CloseHandle(pong);
}
