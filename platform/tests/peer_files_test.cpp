// What another member of the scanner group can do to the files behind named
// objects and mappings, which it may write: cut them short or grow them
// while they are in use, fill the file system they lie on, hold their
// locks.  Each answers an error of that object, or of that call within its
// bound; no process faults or hangs.  The member is another user of the
// root's group where the test may switch users (else the test process plays
// it through a second open of the file), on both layouts: the superuser's
// root and a plain owner's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/mapping.h"
#include "platform/root.h"
#include "platform/sharedlock.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "px_test.h"
#include "px_test_layout.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

namespace fs = std::filesystem;

constexpr DWORD kDataSize = 4 * 4096;

fs::path ObjectFile(const std::string& name) { return px::test::ObjectFile(px::Utf8ToWide(name)); }

std::wstring Global(const std::string& name) { return L"Global\\" + px::Utf8ToWide(name); }

constexpr uid_t kMember = 5302;

// The test process as the owner of the layout's root (the superuser's root
// as it is where the test may not switch users).
class PeerFilesTest : public ::testing::TestWithParam<px::test::Layout> {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      owner_.emplace(GetParam());
      ASSERT_TRUE(owner_->ok());
    } else if (GetParam() != px::test::Layout::kSuperuser) {
      GTEST_SKIP() << "playing a plain owner takes the superuser";
    }
    px::SetTimeScale(100);
  }
  void TearDown() override {
    px::SetTimeScale(1);
    owner_.reset();
  }
  // What a member does to a file; 0 when done.
  int AsMember(const std::function<int()>& step) {
    return owner_ ? px::test::AsUser(kMember, owner_->MemberGroups(kMember), step) : step();
  }
  int CutAsMember(const fs::path& file, off_t size) {
    return AsMember([&] { return truncate(file.c_str(), size) == 0 ? 0 : 1; });
  }

  std::optional<px::test::LayoutOwner> owner_;
};

// One object in use, and what a peer does to its file.
struct Cut {
  const char* name;
  bool mapping;      // a file mapping with a view; else an auto-reset event
  off_t new_size;    // what the peer truncates the file to
  bool lost;         // whether the object's state is lost by it
};

// A file cut short under its users: the next touch of the memory does not
// fault, the object answers ERROR_FILE_CORRUPT from then on, and a create of
// the name makes a new, whole object.  A file grown is harmless.
TEST_P(PeerFilesTest, AFileCutShortUnderItsUsersIsAnErrorOfThatObject) {
  const Cut cuts[] = {
      {"MappingCutToNothing", true, 0, true},
      {"MappingCutInItsData", true, 4096 + kDataSize / 2, true},
      {"MappingCutInItsRecord", true, 100, true},
      {"MappingGrown", true, 4096 + 4 * kDataSize, false},
      {"EventCutToNothing", false, 0, true},
      {"EventGrown", false, 3 * 4096, false},
  };
  for (const Cut& row : cuts) {
    SCOPED_TRACE(row.name);
    const std::wstring name = Global(std::string("PxTestCut") + row.name);
    HANDLE object = row.mapping ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kDataSize,
                                                     name.c_str())
                                : CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(object, nullptr);
    auto* view = row.mapping ? static_cast<unsigned char*>(MapViewOfFile(object, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                             : nullptr;
    if (row.mapping) {
      ASSERT_NE(view, nullptr);
      std::memset(view, 0x5A, kDataSize);
    }

    ASSERT_EQ(CutAsMember(ObjectFile(std::string("PxTestCut") + row.name), row.new_size), 0);

    if (row.mapping) {
      // Every page of the view, as a reader and a writer of the block would.
      unsigned sum = 0;
      for (DWORD i = 0; i < kDataSize; i += 512) sum += view[i];
      for (DWORD i = 0; i < kDataSize; i += 512) view[i] = 0x33;
      (void)sum;
      SetLastError(0);
      EXPECT_EQ(px::CheckMappedView(view + 10), row.lost ? FALSE : TRUE);
      if (row.lost) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
      }
      EXPECT_EQ(MapViewOfFile(object, FILE_MAP_ALL_ACCESS, 0, 0, 0) == nullptr, row.lost);
      UnmapViewOfFile(view);
    } else {
      SetLastError(0);
      EXPECT_EQ(SetEvent(object), row.lost ? FALSE : TRUE);
      if (row.lost) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
      }
      EXPECT_EQ(WaitForSingleObject(object, 0), row.lost ? WAIT_FAILED : WAIT_OBJECT_0);
      if (row.lost) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
      }
    }

    // The name serves again: a create while the broken object is still held
    // here makes a new one (this user may replace the file), which works.
    HANDLE again = row.mapping ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kDataSize,
                                                    name.c_str())
                               : CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), row.lost ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    if (row.mapping) {
      auto* fresh = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0));
      ASSERT_NE(fresh, nullptr);
      std::memset(fresh, 0x11, kDataSize);
      EXPECT_EQ(px::CheckMappedView(fresh), TRUE);
      UnmapViewOfFile(fresh);
    } else {
      EXPECT_TRUE(SetEvent(again));
      EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    }
    CloseHandle(again);
    CloseHandle(object);
  }
}

// A lock between processes (the device's lock, the button thread's token)
// whose file is cut short while a thread of its holder waits on it: the
// wait, which looks at the lock while another process holds it, fails
// instead of faulting.
PX_TEST_CHILD(hold_lock_until_cut) {
  HANDLE lock = CreateEventW(nullptr, FALSE, TRUE, Global(args.at(0)).c_str());
  if (!lock || !px::GiveBackWhenTakerEnds(lock) || WaitForSingleObject(lock, 0) != WAIT_OBJECT_0) return 2;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestCutReady");
  if (!ready || !SetEvent(ready)) return 3;
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestCutDone");
  if (!done || WaitForSingleObject(done, 3000000) != WAIT_OBJECT_0) return 4;
  return 0;
}

TEST_P(PeerFilesTest, AWaitOnALockWhoseFileIsCutShortFails) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestCutReady");
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestCutDone");
  const pid_t holder = px::test::StartChild("hold_lock_until_cut", {"PxTestCutLock"});
  ASSERT_EQ(WaitForSingleObject(ready, 3000000), WAIT_OBJECT_0);
  HANDLE lock = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, Global("PxTestCutLock").c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(px::GiveBackWhenTakerEnds(lock));
  auto wait = std::async(std::launch::async, [lock] {
    const DWORD r = WaitForSingleObject(lock, 3000000);
    return std::make_pair(r, GetLastError());
  });
  EXPECT_TRUE(px::test::SleeperWithin(lock)) << "the wait never went to sleep on the lock";
  ASSERT_EQ(CutAsMember(ObjectFile("PxTestCutLock"), 0), 0);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [answer, error] = wait.get();
  EXPECT_EQ(answer, WAIT_FAILED);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_CORRUPT));
  SetEvent(done);
  EXPECT_EQ(px::test::WaitChildWithin(holder), 0);
  CloseHandle(lock);
  CloseHandle(done);
  CloseHandle(ready);
}

// An object's own file that a peer locks for good: the open answers within
// its bound (5 s of the platform clock, 50 ms here) with
// ERROR_SHARING_VIOLATION.
TEST_P(PeerFilesTest, ALockAPeerKeepsMakesTheCallFailWithinItsBound) {
  // An event's file as a peer leaves it, copied while the event lived.
  HANDLE model = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestHeldFile");
  ASSERT_NE(model, nullptr);
  std::vector<char> record(4096);
  {
    const int fd = open(ObjectFile("PxTestHeldFile").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(fd);
  }
  CloseHandle(model);

  const int fd = open(ObjectFile("PxTestHeldFile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, record.data(), record.size(), 0), 4096);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto call = std::async(std::launch::async, [] {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestHeldFile");
    return std::make_pair(h, GetLastError());
  });
  const bool answered = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  close(fd);  // lets a call that waits without bound go on
  ASSERT_TRUE(answered) << "the call waited for the lock without bound";
  const auto [handle, error] = call.get();
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (handle) CloseHandle(handle);
}

// No lock that every process takes orders the creates, opens and last
// closes of the objects, so none a member holds costs the owner anything:
// not the file that once was that lock (kernel/.guard), held by a member
// for as long as it likes.
TEST_P(PeerFilesTest, AMemberHoldingTheObjectsOldGuardCostsTheOwnerNothing) {
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestBeforeGuard");  // makes the folders
  ASSERT_NE(first, nullptr);
  const fs::path guard = px::RootFolder() / "kernel" / ".guard";
  const auto hold = [guard] {
    const int fd = open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 1;
  };
  std::optional<px::test::HeldByUser> member;
  int own = -1;
  if (owner_) {
    member.emplace(kMember, std::vector<gid_t>{owner_->group()}, hold);
    ASSERT_EQ(member->answer(), 0);
  } else {
    own = open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(own, 0);
    ASSERT_EQ(flock(own, LOCK_EX), 0);
  }
  auto calls = std::async(std::launch::async, [] {
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestUnderGuard");
    const DWORD madeError = GetLastError();
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestUnderGuard");
    const bool shared = made && opened && SetEvent(made) && WaitForSingleObject(opened, 0) == WAIT_OBJECT_0;
    if (opened) CloseHandle(opened);
    if (made) CloseHandle(made);  // the last close
    HANDLE gone = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestUnderGuard");
    const DWORD goneError = GetLastError();
    if (gone) CloseHandle(gone);
    return std::make_tuple(madeError, shared, gone == nullptr ? goneError : DWORD{0});
  });
  const bool answered = calls.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (member) member->Release();
  if (own >= 0) close(own);
  ASSERT_TRUE(answered) << "the owner's calls waited for the member without bound";
  const auto [madeError, shared, goneError] = calls.get();
  EXPECT_EQ(madeError, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(shared);
  EXPECT_EQ(goneError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "the last close left the object";
  CloseHandle(first);
}

// A named object of each kind whose file a member cuts short while the
// owner uses it.  A thread of the owner asleep on it before the cut hears
// of it (WAIT_FAILED, ERROR_FILE_CORRUPT) instead of sleeping to its
// deadline: nothing can wake its sleep any more.  What was in flight is
// lost; the next use is not: the owner makes the object again by its name
// and a member's process opens the new one and signals the owner through it.
struct CutKind {
  const char* name;
  std::function<HANDLE(const wchar_t*)> create;  // as the owner makes it, unsignalled
  bool lock;                                     // a lock between processes, taken here
};

const CutKind kCutKinds[] = {
    {"auto-reset event", [](const wchar_t* n) { return CreateEventW(nullptr, FALSE, FALSE, n); }, false},
    {"manual-reset event", [](const wchar_t* n) { return CreateEventW(nullptr, TRUE, FALSE, n); }, false},
    {"semaphore", [](const wchar_t* n) { return CreateSemaphoreW(nullptr, 0, 1, n); }, false},
    {"recorded lock",
     [](const wchar_t* n) {
       HANDLE h = CreateEventW(nullptr, FALSE, TRUE, n);
       if (h && (!px::GiveBackWhenTakerEnds(h) || WaitForSingleObject(h, 0) != WAIT_OBJECT_0)) {
         CloseHandle(h);
         return HANDLE{nullptr};
       }
       return h;
     },
     true},
};

BOOL Signal(HANDLE h) {
  if (SetEvent(h)) return TRUE;
  return GetLastError() == ERROR_INVALID_HANDLE ? ReleaseSemaphore(h, 1, nullptr) : FALSE;
}

// A member's next use of an object made anew: args: kind (event or
// semaphore), name.  Exits 0 once it opened and signalled it.
PX_TEST_CHILD(signal_named) {
  const std::wstring name = px::Utf8ToWide(args.at(1));
  HANDLE h = args.at(0) == "event" ? OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str())
                                   : OpenSemaphoreW(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
  if (!h) return 2;
  return Signal(h) ? 0 : 3;
}

TEST_P(PeerFilesTest, AnObjectCutShortWakesItsSleepersAndServesAgainWhenMadeAnew) {
  for (const CutKind& kind : kCutKinds) {
    SCOPED_TRACE(kind.name);
    std::string file = std::string("PxTestCutKind") + kind.name;
    std::replace(file.begin(), file.end(), ' ', '_');
    const std::wstring name = Global(file);
    HANDLE object = kind.create(name.c_str());
    ASSERT_NE(object, nullptr);

    // A waiter asleep before the cut, for 60 s at this scale: it must hear
    // of the cut long before.
    auto sleeper = std::async(std::launch::async, [object] {
      const DWORD r = WaitForSingleObject(object, 6000000);
      return std::make_pair(r, GetLastError());
    });
    ASSERT_TRUE(px::test::SleeperWithin(object)) << "the waiter never went to sleep on the object";
    ASSERT_EQ(CutAsMember(ObjectFile(file), 0), 0);
    SetLastError(0);
    EXPECT_FALSE(Signal(object)) << "the signal of a cut object is lost, and said to be";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
    ASSERT_EQ(sleeper.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the sleeper sleeps on to its deadline";
    const auto [answer, error] = sleeper.get();
    EXPECT_EQ(answer, WAIT_FAILED);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_CORRUPT));

    // The next use: made anew by its name while the broken one is still
    // held here; a member opens the new one and signals it.
    HANDLE again = kind.create(name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "made anew, not the broken one found";
    if (kind.lock) {
      EXPECT_TRUE(SetEvent(again));  // given back by its taker, this process
    } else {
      const std::string what = std::string(kind.name).find("event") != std::string::npos ? "event" : "semaphore";
      const pid_t signaller = owner_ ? px::test::StartChildAs(kMember, {owner_->group()}, "signal_named",
                                                              {what, px::WideToUtf8(name)})
                                     : px::test::StartChild("signal_named", {what, px::WideToUtf8(name)});
      EXPECT_EQ(px::test::WaitChildWithin(signaller), 0);
    }
    EXPECT_EQ(WaitForSingleObject(again, 3000000), WAIT_OBJECT_0);
    CloseHandle(again);
    CloseHandle(object);
  }
}

// A SIGBUS that someone sent (kill) is not a fault of a guarded mapping:
// it does what it does without the guard, and the guard stays for the
// faults to come.  args: what the process does with SIGBUS before the
// guard is installed ("default", "ignore", "handle"), and the mapping's
// name.  Exits 0 when it lived through the sent signal and then through a
// cut of its mapping, 2 when the sent one was not seen by its own handler,
// 6 when it lived through one it neither ignores nor handles.
std::atomic<int> g_sent_sigbus{0};

PX_TEST_CHILD(sent_sigbus) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);  // no core file of the ending by SIGBUS
  if (args.at(0) == "ignore") signal(SIGBUS, SIG_IGN);
  if (args.at(0) == "handle") signal(SIGBUS, [](int) { g_sent_sigbus.fetch_add(1); });
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, Global(args.at(1)).c_str());
  auto* view = mapping ? static_cast<volatile unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                       : nullptr;
  if (!view) return 3;
  view[0] = 1;
  kill(getpid(), SIGBUS);
  if (args.at(0) == "default") return 6;  // lived through it
  if (args.at(0) == "handle" && g_sent_sigbus.load() != 1) return 2;
  if (truncate(ObjectFile(args.at(1)).c_str(), 0) != 0) return 4;
  view[0] = 2;  // a fault, guarded
  return px::CheckMappedView(const_cast<unsigned char*>(view)) ? 5 : 0;
}

TEST_P(PeerFilesTest, ASentSigbusDoesWhatItWouldWithoutTheGuard) {
  const struct {
    const char* disposition;
    int exit;
  } rows[] = {
      {"default", 128 + SIGBUS},  // ends the process
      {"ignore", 0},
      {"handle", 0},
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer takes a deadly SIGBUS for its own: it ends the process
  // with its report and exit code.
  constexpr bool kSanitizerEndsIt = true;
#else
  constexpr bool kSanitizerEndsIt = false;
#endif
  for (const auto& row : rows) {
    SCOPED_TRACE(row.disposition);
    const std::string name = std::string("PxTestSentSigbus_") + row.disposition;
    const int answer = px::test::WaitChild(px::test::StartChild("sent_sigbus", {row.disposition, name}));
    if (row.exit != 0 && kSanitizerEndsIt) {
      EXPECT_TRUE(answer != 0 && answer != 6) << "lived on: " << answer;
    } else {
      EXPECT_EQ(answer, row.exit);
    }
  }
}

// A small file system under the objects, filled by a peer: a new object
// answers ERROR_DISK_FULL when it is made, and none is left that would
// fault at its first write.  Room given back, objects are made again.
TEST_P(PeerFilesTest, AFullFileSystemAnswersDiskFullWhenAnObjectIsMade) {
  if (!owner_) GTEST_SKIP() << "mounting a small file system takes the superuser";
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestBeforeMount");  // makes the folder
  ASSERT_NE(first, nullptr);
  CloseHandle(first);
  const fs::path folder = px::RootFolder() / "kernel" / "global";
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // Mounted by the superuser, given the folder's owner, group and mode.
  const auto superuser = [](const std::function<int()>& step) { return px::test::AsUser(0, {0}, step); };
  const int mounted = superuser([&] {
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) return 1;
    return chown(folder.c_str(), st.st_uid, st.st_gid) == 0 && chmod(folder.c_str(), st.st_mode & 07777) == 0 ? 0 : 2;
  });
  if (mounted == 1) GTEST_SKIP() << "no tmpfs of its own here";
  ASSERT_EQ(mounted, 0) << "the superuser could not be taken (100) or the mount not given its owner (2)";
  struct Unmount {
    std::function<int(const std::function<int()>&)> superuser;
    fs::path at;
    ~Unmount() {
      superuser([this] { return umount2(at.c_str(), MNT_DETACH); });
    }
  } unmount{superuser, folder};

  // The member's file takes every page.
  const fs::path filler = folder / "filler";
  EXPECT_EQ(AsMember([&] {
              const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
              if (fd < 0) return 1;
              static char page[4096];
              while (write(fd, page, sizeof page) > 0) {
              }
              const int error = errno;
              close(fd);
              return error == ENOSPC ? 0 : 2;
            }),
            0);
  SetLastError(0);
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64 * 1024, L"Global\\PxTestFull");
  if (mapping) {
    // Made sparse: its first write would end this process.
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ADD_FAILURE() << "a mapping was made on a full file system";
    if (view) UnmapViewOfFile(view);
    CloseHandle(mapping);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Global\\PxTestFullEvent");
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  if (event) CloseHandle(event);
  EXPECT_FALSE(fs::exists(folder / "PxTestFull")) << "a failed create left its file";

  ASSERT_EQ(AsMember([&] { return unlink(filler.c_str()); }), 0);
  mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64 * 1024, L"Global\\PxTestFull");
  ASSERT_NE(mapping, nullptr);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  std::memset(view, 1, 64 * 1024);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

// What a member may leave at a free name under kernel/ (the folder is
// group-writable; the sticky bit keeps only other users' entries from it),
// and ends: none of it is joined as the object of that name.  The owner's
// open answers as for a missing name and its create makes the object anew
// as the owner's own (the owner owns kernel/ and may remove any entry of
// it), which a member's process then shares; another member, who may not
// remove it, is told which file it is.  Before, each of these denied every
// create and open of the name for good (a link of another object's file
// was joined as that object, or answered ERROR_INVALID_HANDLE).
struct Squat {
  const char* name;
  // The member's step (system calls only): `at` the object's file, `other`
  // another object's file of the owner's, `inside` a file under `at`.
  int (*place)(const char* at, const char* other, const char* inside);
  DWORD openAnswer;  // the owner's open of the name, before its create
};

const Squat kSquats[] = {
    {"symbolic link to another object's file",
     [](const char* at, const char* other, const char*) { return symlink(other, at); }, ERROR_FILE_NOT_FOUND},
    {"FIFO", [](const char* at, const char*, const char*) { return mkfifo(at, 0666); }, ERROR_FILE_NOT_FOUND},
    {"folder with a file in it",
     [](const char* at, const char*, const char* inside) {
       if (mkdir(at, 0700) != 0) return 1;
       const int fd = open(inside, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       if (fd < 0) return 2;
       close(fd);
       return 0;
     },
     ERROR_FILE_NOT_FOUND},
    {"hard link of another object's file",
     [](const char* at, const char* other, const char*) { return link(other, at); }, ERROR_FILE_NOT_FOUND},
    // Not an object's file made the standard way.  An open is refused by it
    // as by a denying ACL, or (the superuser, who opens it) finds it unheld
    // and removes it.
    {"file closed to others",
     [](const char* at, const char*, const char*) {
       const int fd = open(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
       if (fd < 0) return 1;
       close(fd);
       return 0;
     },
     ERROR_ACCESS_DENIED},
};

// An object the stack shares by name, as its users make and open it.
struct SquatTarget {
  const char* name;
  const char* kind;                                // "event" or "semaphore" (signal_named)
  std::function<HANDLE(const wchar_t*)> create;    // as the owner makes it
  std::function<HANDLE(const wchar_t*)> open;      // as the owner opens it
  bool taken;                                      // made free (a lock): taken by the owner first
};

HANDLE AsLock(HANDLE h) {
  if (h && !px::GiveBackWhenTakerEnds(h)) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

const SquatTarget kSquatTargets[] = {
    {"a launcher's button event", "event", [](const wchar_t* n) { return CreateEventW(nullptr, FALSE, FALSE, n); },
     [](const wchar_t* n) { return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, n); }, false},
    {"the device-present event", "event", [](const wchar_t* n) { return CreateEventW(nullptr, TRUE, FALSE, n); },
     [](const wchar_t* n) { return OpenEventW(SYNCHRONIZE, FALSE, n); }, false},
    {"lldcore's semaphore", "semaphore", [](const wchar_t* n) { return AsLock(CreateSemaphoreW(nullptr, 1, 1, n)); },
     [](const wchar_t* n) { return OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, n); }, true},
    {"the device lock", "event", [](const wchar_t* n) { return AsLock(CreateEventW(nullptr, FALSE, TRUE, n)); },
     [](const wchar_t* n) { return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, n); }, true},
};

// Another member's create of a name another member squats: args: kind
// ("event", "semaphore"), name.  0 when refused with the file named, 1
// when made, 2 when refused otherwise.
PX_TEST_CHILD(create_squatted) {
  const std::wstring name = px::Utf8ToWide(args.at(1));
  HANDLE h = args.at(0) == "event" ? CreateEventW(nullptr, FALSE, FALSE, name.c_str())
                                   : CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  if (h) return 1;
  const std::string expected = ObjectFile(args.at(1).substr(args.at(1).find('\\') + 1)).string();
  return GetLastError() == ERROR_ACCESS_DENIED && px::ObjectFileAtFault() == expected ? 0 : 2;
}

constexpr uid_t kOtherMember = 5303;

TEST_P(PeerFilesTest, WhatAMemberLeavesAtANameIsNeverJoinedAndTheOwnersCreateReplacesIt) {
  if (!owner_) GTEST_SKIP() << "playing members takes the superuser";
  // Another object of the owner's, set, as the device-present event is
  // while the scanner is there: the member links its file.
  HANDLE source = CreateEventW(nullptr, TRUE, TRUE, L"Global\\PxTestSquatSource");
  ASSERT_NE(source, nullptr);
  const std::string other = ObjectFile("PxTestSquatSource").string();
  for (const Squat& squat : kSquats) {
    for (const SquatTarget& target : kSquatTargets) {
      SCOPED_TRACE(std::string(squat.name) + " at " + target.name);
      std::string file = std::string("PxTestSquat_") + squat.name + "_" + target.name;
      std::replace_if(file.begin(), file.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
      const std::wstring name = Global(file);
      const std::string at = ObjectFile(file).string(), inside = at + "/x";
      ASSERT_EQ(AsMember([&] { return squat.place(at.c_str(), other.c_str(), inside.c_str()); }), 0);

      // Another member may not remove it: told which file it is.
      const pid_t refused = px::test::StartChildAs(kOtherMember, owner_->MemberGroups(kOtherMember),
                                                   "create_squatted", {target.kind, px::WideToUtf8(name)});
      EXPECT_EQ(px::test::WaitChildWithin(refused), 0)
          << "1: made over the other member's entry, 2: not told which file";

      SetLastError(0);
      HANDLE opened = target.open(name.c_str());
      EXPECT_EQ(opened, nullptr) << "joined what the member left";
      const DWORD openAnswer = GetLastError();
      EXPECT_TRUE(openAnswer == squat.openAnswer || (openAnswer == ERROR_FILE_NOT_FOUND && geteuid() == 0))
          << openAnswer;
      if (opened) CloseHandle(opened);

      HANDLE made = target.create(name.c_str());
      ASSERT_NE(made, nullptr) << GetLastError();
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "not made anew";
      EXPECT_TRUE(px::NamedObjectIsOwn(made));
      struct stat st {};
      ASSERT_EQ(lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, geteuid());
      if (target.taken) {
        EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_OBJECT_0);
      }
      EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_TIMEOUT) << "the state of another object";
      // A member's process opens it and signals the owner through it.
      const pid_t signaller = px::test::StartChildAs(kMember, owner_->MemberGroups(kMember), "signal_named",
                                                     {target.kind, px::WideToUtf8(name)});
      EXPECT_EQ(px::test::WaitChildWithin(signaller), 0);
      EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_OBJECT_0);
      CloseHandle(made);
    }
  }
  // The object whose file was linked stays as it was, at its name.
  EXPECT_EQ(WaitForSingleObject(source, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(px::NamedObjectIsOwn(source));
  CloseHandle(source);
}

// A member's process that makes an event as a member's scan through lldcore
// makes the device-present event when no host has yet (args: its name, and
// the event it waits on before it ends).
PX_TEST_CHILD(member_makes_event) {
  HANDLE made = CreateEventW(nullptr, TRUE, TRUE, px::Utf8ToWide(args.at(0)).c_str());
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, px::Utf8ToWide(args.at(1)).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestMemberMadeReady");
  if (!made || !done || !ready || !SetEvent(ready)) return 2;
  if (WaitForSingleObject(done, 6000000) != WAIT_OBJECT_0) return 3;
  // Its own event still works for it.
  return ResetEvent(made) && WaitForSingleObject(made, 0) == WAIT_TIMEOUT ? 0 : 4;
}

// An event a member made first at a name the owner sets and others rely
// on: a plain create shares it, as every member's object is shared; the
// owner's own create takes it from the member, whose process keeps its
// own, and the member can no longer take the name away or put anything
// else there.  Before, the name stayed the member's: it could remove the
// file the owner set and put a link or a FIFO in its place.
TEST_P(PeerFilesTest, AnEventAMemberMadeFirstIsTakenOverByTheOwnersOwnCreate) {
  if (!owner_) GTEST_SKIP() << "playing members takes the superuser";
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestMemberMadeReady");
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestMemberMadeDone");
  const std::string name = "Global\\PxTestMemberMade";
  const pid_t member = px::test::StartChildAs(kMember, owner_->MemberGroups(kMember), "member_makes_event",
                                              {name, "Global\\PxTestMemberMadeDone"});
  ASSERT_EQ(WaitForSingleObject(ready, 3000000), WAIT_OBJECT_0);

  HANDLE shared = CreateEventW(nullptr, TRUE, FALSE, px::Utf8ToWide(name).c_str());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(px::NamedObjectIsOwn(shared));

  HANDLE own = px::CreateOwnEvent(TRUE, FALSE, px::Utf8ToWide(name).c_str());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "the member's event joined";
  EXPECT_TRUE(px::NamedObjectIsOwn(own));
  EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_TIMEOUT) << "the member's state";
  // Made: the next own create finds it.
  HANDLE again = px::CreateOwnEvent(TRUE, FALSE, px::Utf8ToWide(name).c_str());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  if (again) CloseHandle(again);

  const std::string file = ObjectFile("PxTestMemberMade").string();
  EXPECT_EQ(AsMember([&] { return unlink(file.c_str()) == 0 || symlink("/", file.c_str()) == 0 ? 1 : 0; }), 0)
      << "the member took the owner's name";
  ASSERT_TRUE(SetEvent(done));
  EXPECT_EQ(px::test::WaitChildWithin(member), 0) << "the member's own event stopped working";
  EXPECT_TRUE(px::NamedObjectIsOwn(own));
  CloseHandle(shared);
  CloseHandle(own);
  CloseHandle(done);
  CloseHandle(ready);
}

// ---- What one user hands to the host alone ----------------------------------

constexpr BYTE kMemberPage = 0xA7;

// A member's process that makes a mapping for the host, as a client makes
// its raster blocks, fills it, and holds it until told (args: its name).
PX_TEST_CHILD(member_makes_mapping_for_the_host) {
  SECURITY_ATTRIBUTES access{sizeof access, px::CreatorAndHostDescriptor(), FALSE};
  HANDLE made = CreateFileMappingW(INVALID_HANDLE_VALUE, &access, PAGE_READWRITE, 0, kDataSize,
                                   px::Utf8ToWide(args.at(0)).c_str());
  auto* view = made ? static_cast<BYTE*>(MapViewOfFile(made, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\PxTestForTheHostReady");
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxTestForTheHostDone");
  if (!view || !ready || !done) return 2;
  std::memset(view, kMemberPage, kDataSize);
  if (!SetEvent(ready) || WaitForSingleObject(done, 6000000) != WAIT_OBJECT_0) return 3;
  return 0;
}

// Another member's open of the mapping through the platform (args: its
// name): 0 when refused with ERROR_ACCESS_DENIED, else what it got.
PX_TEST_CHILD(open_another_users_mapping) {
  for (const DWORD access : {DWORD{FILE_MAP_READ}, DWORD{FILE_MAP_WRITE}, DWORD{FILE_MAP_ALL_ACCESS}}) {
    HANDLE h = OpenFileMappingW(access, FALSE, px::Utf8ToWide(args.at(0)).c_str());
    if (h) return 2;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 3;
  }
  return 0;
}

// A mapping made with the creator-and-host descriptor (a client's raster
// blocks) is open to its creator's account and the root's owner's, whom
// the host runs as: the owner opens a member's and reads what the member
// wrote; another member opens neither the owner's nor that member's, for
// reading or for writing, by the file or through the platform.  Before,
// such files had the standard access (0660, the scanner group), and every
// member read and wrote every client's pages.
TEST_P(PeerFilesTest, AMappingForTheHostIsOpenToItsCreatorAndTheRootsOwnerAlone) {
  if (!owner_) GTEST_SKIP() << "playing members takes the superuser";
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestForTheHostReady");
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxTestForTheHostDone");
  const std::string membersName = "Global\\PxTestForTheHostMembers", ownersName = "Global\\PxTestForTheHostOwners";
  const pid_t member = px::test::StartChildAs(kMember, owner_->MemberGroups(kMember), "member_makes_mapping_for_the_host",
                                              {membersName});
  ASSERT_EQ(WaitForSingleObject(ready, 3000000), WAIT_OBJECT_0);
  SECURITY_ATTRIBUTES access{sizeof access, px::CreatorAndHostDescriptor(), FALSE};
  HANDLE owners = CreateFileMappingW(INVALID_HANDLE_VALUE, &access, PAGE_READWRITE, 0, kDataSize,
                                     px::Utf8ToWide(ownersName).c_str());
  ASSERT_NE(owners, nullptr);

  // The host's account opens the member's, and sees the member's bytes.
  HANDLE members = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, px::Utf8ToWide(membersName).c_str());
  ASSERT_NE(members, nullptr) << GetLastError();
  auto* view = static_cast<BYTE*>(MapViewOfFile(members, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], kMemberPage);
  EXPECT_EQ(view[kDataSize - 1], kMemberPage);

  for (const std::string& name : {membersName, ownersName}) {
    SCOPED_TRACE(name);
    const std::string file = ObjectFile(name.substr(name.find('\\') + 1)).string();
    EXPECT_EQ(px::test::AsUser(kOtherMember, owner_->MemberGroups(kOtherMember), [&] {
                int opened = 0;
                for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
                  const int fd = open(file.c_str(), flags | O_CLOEXEC);
                  if (fd >= 0) {
                    opened |= flags == O_RDONLY ? 1 : flags == O_WRONLY ? 2 : 4;
                    close(fd);
                  } else if (errno != EACCES) {
                    opened |= 8;
                  }
                }
                return opened;
              }),
              0)
        << "another member opened it: 1 for reading, 2 for writing, 4 both; 8 failed otherwise";
    EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChildAs(kOtherMember, owner_->MemberGroups(kOtherMember),
                                                               "open_another_users_mapping", {name})),
              0)
        << "2: opened through the platform, 3: refused otherwise";
  }

  UnmapViewOfFile(view);
  CloseHandle(members);
  CloseHandle(owners);
  ASSERT_TRUE(SetEvent(done));
  EXPECT_EQ(px::test::WaitChildWithin(member), 0);
  CloseHandle(done);
  CloseHandle(ready);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PeerFilesTest, ::testing::ValuesIn(px::test::kLayouts),
                         [](const auto& layout) { return std::string(px::test::LayoutName(layout.param)); });

}  // namespace
