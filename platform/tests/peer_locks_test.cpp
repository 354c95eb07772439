// What another member of the scanner group can do to a lock between
// processes (platform/sharedlock.h) and to the objects of a process that
// forks: write the lock's word, reset its event, hold the byte that marks a
// taker without a place.  A member denies the owner only while it acts: once
// it has ended, a lock it left taken is the next waiter's, as a dead
// holder's is.  The member is another user holding the scanner group as an
// added group, on each layout of the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/root.h"
#include "platform/sharedlock.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "px_test.h"
#include "px_test_layout.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

namespace fs = std::filesystem;

constexpr uid_t kMember = 5303;

fs::path ObjectFile(const std::string& name) { return px::test::ObjectFile(px::Utf8ToWide(name)); }
std::wstring Global(const std::string& name) { return L"Global\\" + px::Utf8ToWide(name); }

// Where a named object's file keeps the lock's word, and the byte whose
// read lock marks a process that took the lock without a place.
const off_t kWordOffset = px::test::kObjectValueWord;
const off_t kWithoutPlaceByte = px::test::kObjectWithoutPlaceByte;

class PeerLocksTest : public ::testing::TestWithParam<px::test::Layout> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
    owner_.emplace(GetParam());
    ASSERT_TRUE(owner_->ok());
    px::SetTimeScale(100);
  }
  void TearDown() override {
    px::SetTimeScale(1);
    owner_.reset();
  }

 public:
  std::vector<gid_t> Groups() const { return owner_->MemberGroups(kMember); }

 protected:
  std::optional<px::test::LayoutOwner> owner_;
};

// Writes `value` into the word at `at` of the object's file (its value
// word by default): system calls only.
int WriteWord(const fs::path& file, int32_t value, off_t at = kWordOffset) {
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  const bool written = pwrite(fd, &value, sizeof value, at) == sizeof value;
  close(fd);
  return written ? 0 : 2;
}
// The flags word of the object's file, or -1.
int64_t FlagsWord(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t flags = 0;
  const bool read = fd >= 0 && pread(fd, &flags, sizeof flags, px::test::kObjectFlagsWord) == sizeof flags;
  if (fd >= 0) close(fd);
  return read ? flags : -1;
}

// A byte lock of `len` bytes from `at` (0: to the end), of `type`.
struct flock ByteLock(short type, off_t at, off_t len = 1) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  return fl;
}

// The value of the lock's word that names the taker place a process
// holds, as a member finds it (F_OFD_GETLK over the places' bytes); the
// first place of `owner` where no process holds one.
int32_t HeldPlaceOrFirstOf(const fs::path& file, uid_t owner) {
  constexpr off_t kTakerLockBase = off_t{1} << 48;
  int64_t place = int64_t{owner} * 256;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock fl = ByteLock(F_WRLCK, kTakerLockBase, 0);
  if (fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) place = fl.l_start - kTakerLockBase;
  if (fd >= 0) close(fd);
  return static_cast<int32_t>(-(place + 2));
}

// args: the event's name.  A member's ResetEvent of the lock.
PX_TEST_CHILD(member_resets_lock) {
  HANDLE lock = OpenEventW(EVENT_MODIFY_STATE, FALSE, px::Utf8ToWide(args.at(0)).c_str());
  return lock && ResetEvent(lock) ? 0 : 2;
}

// args: kind (event, semaphore), the lock's name.  A member's take of the
// lock through a wait, kept until the process is killed; it sets
// "Global\PxTestMemberTook" once it took it.
PX_TEST_CHILD(member_takes_lock) {
  const std::wstring name = px::Utf8ToWide(args.at(1));
  HANDLE lock = args.at(0) == "event" ? OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str())
                                      : OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
  if (!lock || WaitForSingleObject(lock, 0) != WAIT_OBJECT_0) return 2;
  HANDLE took = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestMemberTook");
  if (!took || !SetEvent(took)) return 3;
  Sleep(INFINITE);
  return 0;
}

// What the member does to the owner's lock, and whether the owner waits
// while the member lives on after it.
struct Forge {
  const char* name;
  bool event;    // an auto-reset event, else a semaphore of maximum 1
  bool holds;    // the member lives on holding what it took: the owner waits meanwhile
  bool taken;    // the member left it taken (else free, with a value no take makes)
  std::function<std::shared_ptr<px::test::HeldByUser>(PeerLocksTest&, const std::string& file,
                                                    const std::string& name, pid_t* member)>
      step;
};

// A member that forges the owner's lock's word, or holds it as any taker
// does: while the member lives and holds it, the owner waits as for any
// holder; once the member has ended, the owner's next wait gets the lock
// within a look (50 ms), told that the last holder ended holding it.
TEST_P(PeerLocksTest, ALockAMemberLeftTakenIsGivenBackOnceTheMemberEnds) {
  const auto asMember = [](PeerLocksTest& t, const std::function<int()>& step) {
    EXPECT_EQ(px::test::AsUser(kMember, t.Groups(), step), 0);
    return std::shared_ptr<px::test::HeldByUser>{};
  };
  const Forge rows[] = {
      {"0 written into an event's word", true, false, true,
       [&](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         return asMember(t, [file] { return WriteWord(file, 0); });
       }},
      {"0 written into a semaphore's word", false, false, true,
       [&](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         return asMember(t, [file] { return WriteWord(file, 0); });
       }},
      {"-1 written into the word (a value that names no place)", true, false, true,
       [&](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         return asMember(t, [file] { return WriteWord(file, -1); });
       }},
      // The mark that makes it a lock cleared: a plain count of 0 left,
      // which the owner still takes for a lock nobody holds.
      {"the mark cleared and 0 written into a semaphore's word", false, false, true,
       [&](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         return asMember(t, [file] { return WriteWord(file, 0, px::test::kObjectFlagsWord) + WriteWord(file, 0); });
       }},
      {"the mark cleared and 0 written into an event's word", true, false, true,
       [&](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         return asMember(t, [file] { return WriteWord(file, 0, px::test::kObjectFlagsWord) + WriteWord(file, 0); });
       }},
      {"2 written into the word (free, but no take's value)", false, false, false,
       [&](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         return asMember(t, [file] { return WriteWord(file, 2); });
       }},
      // The owner took the lock once and lives on: a process that holds a
      // place though it holds no lock would never give it back.
      {"the owner's own place written into the word", false, false, true,
       [&](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         const int32_t place = HeldPlaceOrFirstOf(file, geteuid());
         return asMember(t, [file, place] { return WriteWord(file, place); });
       }},
      {"the event reset", true, false, true,
       [](PeerLocksTest& t, const std::string&, const std::string& name, pid_t*) {
         EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChildAs(kMember, t.Groups(), "member_resets_lock", {name})),
                   0);
         return std::shared_ptr<px::test::HeldByUser>{};
       }},
      // As a taker without a place would: it holds the mark while it lives.
      {"0 written by a member that marks itself a taker without a place", true, true, true,
       [](PeerLocksTest& t, const std::string& file, const std::string&, pid_t*) {
         auto held = std::make_shared<px::test::HeldByUser>(kMember, t.Groups(), [file] {
           const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
           struct flock fl = ByteLock(F_RDLCK, kWithoutPlaceByte);
           const int32_t zero = 0;
           return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 &&
                          pwrite(fd, &zero, sizeof zero, kWordOffset) == sizeof zero
                      ? 0
                      : 1;
         });
         EXPECT_EQ(held->answer(), 0);
         return held;
       }},
      {"a member's take", false, true, true,
       [](PeerLocksTest& t, const std::string&, const std::string& name, pid_t* member) {
         HANDLE took = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestMemberTook");
         *member = px::test::StartChildAs(kMember, t.Groups(), "member_takes_lock", {"semaphore", name});
         EXPECT_EQ(WaitForSingleObject(took, 600000), WAIT_OBJECT_0);
         CloseHandle(took);
         return std::shared_ptr<px::test::HeldByUser>{};
       }},
  };
  for (const Forge& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = std::string("PxTestForged") + (row.event ? "Event" : "Semaphore");
    const std::string name = px::WideToUtf8(Global(file));
    HANDLE lock = row.event ? CreateEventW(nullptr, FALSE, TRUE, Global(file).c_str())
                            : CreateSemaphoreW(nullptr, 1, 1, Global(file).c_str());
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(px::GiveBackWhenTakerEnds(lock));
    // The owner has taken it before: it holds a place of its own.
    ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(row.event ? SetEvent(lock) : ReleaseSemaphore(lock, 1, nullptr));

    const int64_t flags = FlagsWord(ObjectFile(file));
    pid_t member = -1;
    std::shared_ptr<px::test::HeldByUser> held = row.step(*this, ObjectFile(file).string(), name, &member);
    if (row.holds) {
      // 5 s of the clock: the member holds it all along.
      EXPECT_EQ(WaitForSingleObject(lock, 5000), static_cast<DWORD>(WAIT_TIMEOUT)) << "the member's hold was lost";
      if (held) {
        EXPECT_EQ(held->Release(), 0);
      }
      if (member > 0) {
        px::test::AsUser(0, {0}, [member] { return kill(member, SIGKILL); });
        px::test::WaitChild(member);
      }
    }
    // The member has ended: the owner's wait, 10 minutes of the clock (6 s
    // here), is answered within a look.
    const auto start = std::chrono::steady_clock::now();
    const DWORD got = WaitForSingleObject(lock, 600000);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: the owner's wait after the member ended: %.1f ms real\n", row.name, took);
    EXPECT_EQ(got, row.taken ? static_cast<DWORD>(WAIT_ABANDONED_0) : static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_LT(took, 2000.0);
    // The record is marked again, for the processes that open it next.
    EXPECT_EQ(FlagsWord(ObjectFile(file)), flags);
    // Held by the owner now, and a plain lock again once given back.
    EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(row.event ? SetEvent(lock) : ReleaseSemaphore(lock, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    CloseHandle(lock);
  }
}

// args: kind (event, semaphore), the lock's name.  A new process of the
// owner's that takes the lock as the classic driver and lldcore do (made or
// opened by its name, marked, a wait of 0): 0 when it took it, 1 when it
// is held, 2 when the open failed.
PX_TEST_CHILD(owner_takes_lock) {
  const std::wstring name = px::Utf8ToWide(args.at(1));
  HANDLE lock = args.at(0) == "event" ? CreateEventW(nullptr, FALSE, TRUE, name.c_str())
                                      : CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  if (!lock || !px::GiveBackWhenTakerEnds(lock)) return 2;
  return WaitForSingleObject(lock, 0) == WAIT_OBJECT_0 ? 0 : 1;
}

// What a member writes into the record of a lock the owner holds: a word
// at an offset.
struct Written {
  const char* name;
  bool event;  // an auto-reset event, else a semaphore of maximum 1
  off_t at;
  uint32_t value;
};

// A member writes into the record of a lock the owner holds what says it is
// another object (the name it was made for, its kind, its magic), and
// ends.  The owner's next process that opens the lock by its name joins
// the held one and waits for it, the file stays at its name, and it takes
// the lock once the holder gives it back.  Before, that open took the held
// file off its name and made a new lock, free, so two processes held "the"
// lock; a kind written answered ERROR_INVALID_HANDLE to every open until
// the holders ended.
TEST_P(PeerLocksTest, WhatAMemberWritesIntoAHeldLocksRecordNeverMakesASecondLock) {
  constexpr off_t kKindOffset = 4, kTagOffset = 56, kMagicOffset = 0;
  const Written rows[] = {
      {"another name's tag written into an event's record", true, kTagOffset, 0x12345679},
      {"another kind (a mapping) written into an event's record", true, kKindOffset, 3},
      {"another kind (an event) written into a semaphore's record", false, kKindOffset, 1},
      {"the magic zeroed in an event's record", true, kMagicOffset, 0},
  };
  for (const Written& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = std::string("PxTestWritten") + (row.event ? "Event" : "Semaphore");
    const std::string name = px::WideToUtf8(Global(file));
    const char* kind = row.event ? "event" : "semaphore";
    HANDLE lock = row.event ? CreateEventW(nullptr, FALSE, TRUE, Global(file).c_str())
                            : CreateSemaphoreW(nullptr, 1, 1, Global(file).c_str());
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(px::GiveBackWhenTakerEnds(lock));
    ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    struct stat before {};
    ASSERT_EQ(stat(ObjectFile(file).c_str(), &before), 0);

    const std::string path = ObjectFile(file).string();
    EXPECT_EQ(px::test::AsUser(kMember, Groups(),
                               [&] {
                                 const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
                                 const bool written =
                                     fd >= 0 && pwrite(fd, &row.value, sizeof row.value, row.at) == sizeof row.value;
                                 if (fd >= 0) close(fd);
                                 return written ? 0 : 1;
                               }),
              0);

    EXPECT_EQ(px::test::WaitChild(px::test::StartChild("owner_takes_lock", {kind, name})), 1)
        << "0: a second lock made and taken while the owner holds the first, 2: not opened";
    struct stat after {};
    EXPECT_EQ(stat(ObjectFile(file).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the held file was taken off its name";
    ASSERT_TRUE(row.event ? SetEvent(lock) : ReleaseSemaphore(lock, 1, nullptr));
    EXPECT_EQ(px::test::WaitChild(px::test::StartChild("owner_takes_lock", {kind, name})), 0);
    CloseHandle(lock);
  }
}

// args: the event's name.  A member's process that makes an event, denies
// its file to everyone (mode 0, so that a forked child's own open of it
// fails), forks a child that closes its handle and ends, and then looks
// whether its own object is still there: the name leads to the file, and
// a new open of it (the mode given back) takes it shared, as a holder
// does.  0 when it is; 3 when the name was removed; 4 when the flock is
// held exclusively.
PX_TEST_CHILD(forked_child_closes_without_its_own_open) {
  const std::wstring name = px::Utf8ToWide(args.at(0));
  const fs::path file = ObjectFile(args.at(0).substr(args.at(0).find('\\') + 1));
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (!event || chmod(file.c_str(), 0) != 0) return 2;
  const pid_t child = fork();
  if (child == 0) _exit(CloseHandle(event) ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 5;
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return 3;
  chmod(file.c_str(), 0660);
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  const bool shared = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  CloseHandle(event);
  return shared ? 0 : 4;
}

// A child forked without exec whose own open of an object's file failed
// shares its parent's: its close of the handle only lets go of its
// descriptor, and never takes its parent's live object away.
TEST_P(PeerLocksTest, AForkedChildWithoutAnOpenOfItsOwnLeavesItsParentsObject) {
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestBeforeFork");  // makes the folders
  ASSERT_NE(first, nullptr);
  const pid_t member = px::test::StartChildAs(kMember, Groups(), "forked_child_closes_without_its_own_open",
                                              {"Global\\PxTestForkedParent"});
  EXPECT_EQ(px::test::WaitChildWithin(member), 0) << "3: the name was removed, 4: the flock left exclusive";
  CloseHandle(first);
}

// A member holds an object's file exclusively for as long as it likes.  A
// caller that opens within a time-out of its own (ObjectWaitsWithin) is
// answered within it, however many opens and creates it makes, each with
// ERROR_SHARING_VIOLATION as without the bound; without one, each waits its
// own 5 s.
TEST_P(PeerLocksTest, OpensWithinACallersTimeOutKeepItWhileAMemberHoldsTheFile) {
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestBeforeHold");  // makes the folders
  ASSERT_NE(first, nullptr);
  const fs::path file = ObjectFile("PxTestHeldLock");
  // Made as the objects' files are: the scanner group's, mode 0660.
  const gid_t group = owner_->group();
  px::test::HeldByUser member(kMember, Groups(), [file, group] {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    return fd >= 0 && fchown(fd, -1, group) == 0 && fchmod(fd, 0660) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0
               ? 0
               : 1;
  });
  ASSERT_EQ(member.answer(), 0);
  // Ten times faster here: a wait gets 100 ms of real time at least.
  px::SetTimeScale(10);
  struct Row {
    const char* name;
    DWORD bound;     // the caller's time-out, clock ms; INFINITE: none
    double within;   // the answer comes within this many clock ms
  };
  const Row rows[] = {
      {"an open and a create within a caller's 2 s", 2000, 2000 + 1000 + 1000},
      {"an open and a create within a caller's 0 ms", 0, 2 * 1000 + 1000},
      {"an open and a create without a bound", INFINITE, 2 * 5000 + 2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    HANDLE opened = nullptr, made = nullptr;
    DWORD openError = 0, madeError = 0;
    {
      const px::ObjectWaitsWithin bound(row.bound);
      opened = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\PxTestHeldLock");
      openError = GetLastError();
      made = CreateSemaphoreW(nullptr, 1, 1, L"Global\\PxTestHeldLock");
      madeError = GetLastError();
    }
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() * 10;
    std::printf("%s: answered after %.0f ms of the clock\n", row.name, took);
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(madeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (row.bound != INFINITE) {
      EXPECT_GE(took, row.bound);
      EXPECT_LT(took, row.within);
    } else {
      EXPECT_GE(took, 2 * 5000.0);
      EXPECT_LT(took, row.within);
    }
    if (opened) CloseHandle(opened);
    if (made) CloseHandle(made);
  }
  EXPECT_EQ(member.Release(), 0);
  CloseHandle(first);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PeerLocksTest, ::testing::ValuesIn(px::test::kLayouts),
                         [](const auto& layout) { return std::string(px::test::LayoutName(layout.param)); });

}  // namespace
