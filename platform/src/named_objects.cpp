// Named events, semaphores and file mappings, shared between processes.
//
// Each named object is a file under <root>/kernel/<namespace>/ whose first
// page holds the object record and, for a file mapping, whose following
// pages hold the data.  Every process holding the object maps the file
// shared and keeps a shared flock on it, so the object exists exactly while
// some holder's lock is held: the kernel drops the lock of a process that
// dies, however it dies.  A file whose flock can be taken exclusively has
// no live holder: it is the remains of a crash (or a file just made), and
// is laid out anew (create) or removed (open).
//
// No lock orders the processes' creates, opens and last closes: any lock
// they all took would be one that every member of the scanner group can
// take and keep.  A create or an open judges what lies at the name once
// (Judge: nothing, a stray, a file closed to this user, an unheld file, a
// file cut short, an object of another kind or of another user, the
// object itself), holding what it judges open, a regular file under its
// flock and only after it has found that the name still leads to it
// (else it looks again from the name), and then does what that verdict
// calls for.  A process lays a file out only while it holds the file's
// flock exclusively (no holder is left).  It removes a name only through
// TakeOffTheName, and only holding one of these: the flock exclusively;
// the flock shared with the file's name lock (a byte lock, one taker at a
// time), where a stray, another user's object or a file cut short is taken
// from its live holders, who keep it; or nothing, where what it judged
// takes no lock of this process's (a link, a FIFO, a folder, a socket, a
// file closed to this user).  Whatever it holds, it removes the very entry
// it judged and nothing else: never an object another process made at the
// name meanwhile.
//
// Members of the scanner group may write these files, so what they find
// there is a peer's input: a file cut short under its mapping turns into an
// error of that object (mapguard.h), never a fault; a new object's pages are
// reserved when it is made, so a full file system answers ERROR_DISK_FULL
// and no later write faults; and every lock this code waits for (an object
// file's flock or name lock) is waited for at most kLockWaitMs, since a
// member may hold any of them for as long as it likes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "access.h"
#include "clock_internal.h"
#include "kernel_object.h"
#include "mapguard.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace px {
namespace {

constexpr size_t kRecordPage = 4096;

// How long (clock milliseconds) an open, a create or a last close waits for
// a flock that another process holds.  Holders hold these locks only for
// the few system calls of an open or a close; a holder past this is a peer
// that keeps the lock (or a process stopped in a debugger).
constexpr DWORD kLockWaitMs = 5000;

// The least a wait for a lock of an object's file gets within a caller's
// bound (ObjectWaitsWithin), real ns: what a holder's few system calls take.
constexpr long long kLeastLockWaitNs = 100LL * 1000 * 1000;

// Tries `attempt` (true when it took what it wanted, false with errno
// EWOULDBLOCK while another process keeps it) for at most kLockWaitMs, or
// until the calling thread's bound (ObjectWaitsWithin), kLeastLockWaitNs
// at least.  False (errno EWOULDBLOCK) when another process kept it all
// along; a line on standard error then names the file, as nothing else
// tells the user which lock it was.
template <class Attempt>
bool TakeWithin(const std::string& path, Attempt attempt) {
  const long long start = RealNowNs();
  const long long deadline =
      std::min(RealDeadlineNs(kLockWaitMs), std::max(ObjectWaitDeadlineNs(), start + kLeastLockWaitNs));
  long long pause = 20 * 1000;  // ns; doubled up to 2 ms
  for (;;) {
    if (attempt()) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const long long now = RealNowNs();
    if (now >= deadline) break;
    SleepUntilRealNs(std::min(deadline, now + pause));
    pause = std::min(pause * 2, 2LL * 1000 * 1000);
  }
  std::fprintf(stderr, "px: %s stays locked by another process (%lld ms): a member of the scanner group may hold it\n",
               path.c_str(), (RealNowNs() - start) / 1000000);
  errno = EWOULDBLOCK;
  return false;
}

// Takes flock `op` on fd, waiting at most kLockWaitMs.
bool LockWithin(int fd, int op, const std::string& path) {
  return TakeWithin(path, [&] { return flock(fd, op | LOCK_NB) == 0; });
}

// Takes the flock of an object's file that tells what it holds: exclusive
// when nobody else holds it, else shared.  A process holds it exclusively
// only for a few system calls (laying the file out, removing its name).
// 1 exclusive, 0 shared, -1 when another process kept it exclusively.
int LockEitherWithin(int fd, const std::string& path) {
  int taken = -1;
  const bool ok = TakeWithin(path, [&] {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      taken = 1;
    } else if (errno == EWOULDBLOCK && flock(fd, LOCK_SH | LOCK_NB) == 0) {
      taken = 0;
    }
    return taken >= 0;
  });
  return ok ? taken : -1;
}

// The byte of an object's file whose lock is its name lock: far past any
// record or mapping data, where nothing is ever written, below the taker
// places.
constexpr off_t kNameLockByte = (off_t{1} << 48) - 1;

// Takes the file's name lock (an open file description lock, dropped when
// the file is closed), waiting at most kLockWaitMs.
bool LockNameWithin(int fd, const std::string& path) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kNameLockByte;
  fl.l_len = 1;
  return TakeWithin(path, [&] {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
    return false;
  });
}

// Lets go of the file's name lock.
void UnlockName(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kNameLockByte;
  fl.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &fl);
}

// Whether the name `at` (in the folder dir, or a full path with AT_FDCWD)
// still leads to the open file fd.
bool NameLeadsTo(int dir, const char* at, int fd) {
  struct stat mine {}, named {};
  return fstat(fd, &mine) == 0 && fstatat(dir, at, &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_ino == named.st_ino &&
         mine.st_dev == named.st_dev;
}

// What a holder holds an object's file as: the object of one name and of
// one kind, told to every other process by a read lock on one byte of the
// file (IdentityByteOf), held on the holder's open for as long as it holds
// the object.  The record says the same, but any member may write the
// record; the locks of the live holders only they hold, and the kernel
// drops them with their holds.
off_t IdentityByteOf(uint64_t tag, ObjectKind kind);
uint64_t NameTagOf(const std::string& path);

// Takes or lets go the lock of one byte of an open file.
bool LockByte(int fd, off_t at, short type);

class NamedObject : public SyncObject, public std::enable_shared_from_this<NamedObject> {
 public:
  NamedObject(std::string path, int fd, ObjectRecord* record, int region) : path_(std::move(path)) {
    record_ = record;
    shared_ = true;
    data_fd_ = fd;
    data_offset_ = kRecordPage;
    guard_region_ = region;
    TakeShapeFromRecord();
    // Only a member's write lock on the byte refuses it: this holder then
    // goes untold, as holders before these bytes were.
    identity_byte_ = IdentityByteOf(NameTagOf(path_), kind_);
    LockByte(fd, identity_byte_, F_RDLCK);
  }
  ~NamedObject() override;
  const std::string& path() const { return path_; }
  // In a forked child, an object whose last close in the parent was on its
  // way at the fork: nothing of the child holds it, and the parent's open
  // goes (the object itself stays in the child, never destroyed there).
  void ForgetInChild() {
    if (data_fd_ >= 0) close(data_fd_);
    data_fd_ = -1;
  }
  bool forking = false;  // prepared for the fork under way (registry lock)

 private:
  std::string path_;
};

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<NamedObject>> objects;
  // Every object of this process whose file is open, until its destructor
  // closes it.
  std::unordered_set<NamedObject*> open;
};

Registry& Names() {
  static auto* r = new Registry;
  return *r;
}

// The file that refused this thread's last create or open of an object, or
// was found cut short.
thread_local std::string t_deniedFile;

// "Global\X" lies in the global namespace; "Local\X" and "X" in the caller's
// session, which for session 0 is the global namespace.
DWORD ObjectPath(LPCWSTR name, std::string* path) {
  std::wstring full(name);
  if (full.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  static const std::wstring kGlobal = L"Global\\", kLocal = L"Local\\";
  bool global = false;
  std::wstring rest = full;
  if (full.compare(0, kGlobal.size(), kGlobal) == 0) {
    global = true;
    rest = full.substr(kGlobal.size());
  } else if (full.compare(0, kLocal.size(), kLocal) == 0) {
    rest = full.substr(kLocal.size());
  }
  if (rest.empty()) return ERROR_INVALID_NAME;
  DWORD session = CurrentSessionId();
  std::string ns = (global || session == 0) ? "global" : "session" + std::to_string(session);
  *path = (SharedRootSubfolder("kernel/" + ns) / EscapeObjectName(rest)).string();
  return ERROR_SUCCESS;
}

size_t MapLength(const ObjectRequest& request) {
  if (request.kind != ObjectKind::kMapping) return kRecordPage;
  return kRecordPage + static_cast<size_t>(request.size);
}

// The access of a new object's file: the standard one, or this user's
// alone for a closed one where this user is the host's account (the root's
// owner), which must still open it to set it.
mode_t ModeOf(const ObjectRequest& request) {
  if (!request.closed) return kObjectMode;
  struct stat root {};
  return stat(RootFolder().c_str(), &root) == 0 && root.st_uid == geteuid() ? 0600 : kObjectMode;
}

// Whether a file of this user's is open to more than a closed object may be.
bool OpenerThanAsked(const struct stat& st, const ObjectRequest& request) {
  return request.closed && (st.st_mode & 077 & ~ModeOf(request)) != 0;
}

// A mapped record and its guard region (mapguard.h).
struct MappedRecord {
  ObjectRecord* record = nullptr;
  int region = -1;
};

// Maps the file's record, guarded before anything reads it: a peer may cut
// the file short at any time.  False on failure.
bool MapRecord(int fd, MappedRecord* out) {
  void* p = mmap(nullptr, kRecordPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  out->record = static_cast<ObjectRecord*>(p);
  out->region = GuardSharedRegion(p, kRecordPage, PROT_READ | PROT_WRITE);
  return true;
}

void UnmapRecord(const MappedRecord& m) {
  UnguardSharedRegion(m.region);
  munmap(m.record, kRecordPage);
}

// The tag of the object made for the file `path` (in a namespace folder
// under kernel/): a hash of the folder's name and the file's.  Never 0.
uint64_t NameTagOf(const std::string& path) {
  const size_t file = path.rfind('/');
  const size_t folder = file == 0 || file == std::string::npos ? std::string::npos : path.rfind('/', file - 1);
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (size_t i = folder == std::string::npos ? 0 : folder + 1; i < path.size(); ++i)
    h = (h ^ static_cast<unsigned char>(path[i])) * 1099511628211ULL;
  return h | 1;
}

// Whether a mapped record is an object laid out by this code for the file
// `path`: not another object's file a member linked there, nor anything
// else a member wrote.
bool RecordMadeFor(const ObjectRecord* r, const std::string& path) {
  const uint64_t tag = NameTagOf(path);
  return r->magic == kObjectMagic && r->name_tag[0] == static_cast<uint32_t>(tag) &&
         r->name_tag[1] == static_cast<uint32_t>(tag >> 32);
}

// The byte of an object's file whose read lock says its holder holds it as
// the object of the name whose tag is `tag` (NameTagOf) and of `kind`
// (below the name lock and the taker places; 40 bits of the tag, so two
// names of one folder share no byte).
constexpr int kIdentityTagBits = 40;
constexpr off_t kIdentityBase = off_t{1} << 47;
off_t IdentityByteOf(uint64_t tag, ObjectKind kind) {
  return kIdentityBase + (static_cast<off_t>(static_cast<uint32_t>(kind) & 7) << kIdentityTagBits) +
         static_cast<off_t>(tag & ((uint64_t{1} << kIdentityTagBits) - 1));
}

// What the live holders of an object's file hold it as, for the name whose
// tag is `tag`: the kind they hold it as that name's object (kNone when
// no holder holds it so), or kDisputed when that cannot be told (as two
// kinds, or a member holds a write lock on such a byte, which no holder
// takes).
constexpr auto kDisputed = static_cast<ObjectKind>(UINT32_MAX);
ObjectKind HeldAs(int fd, uint64_t tag) {
  ObjectKind held = ObjectKind::kNone;
  for (const ObjectKind kind : {ObjectKind::kEvent, ObjectKind::kSemaphore, ObjectKind::kMapping, ObjectKind::kMutex}) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = IdentityByteOf(tag, kind);
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) continue;
    if (fl.l_type == F_WRLCK || held != ObjectKind::kNone) return kDisputed;
    held = kind;
  }
  return held;
}

// What the live holders of an object's file found at the name `path`, its
// record mapped, hold it as, for that name (HeldAs).  A file its holders
// hold as the object the record names, another name's, is that object's
// (a member linked it here), whoever else holds it as this name's: only
// while a member holds such a byte, and then it is disputed.
ObjectKind HeldAsAt(int fd, const std::string& path, const ObjectRecord* r) {
  const uint64_t tag = NameTagOf(path);
  const ObjectKind held = HeldAs(fd, tag);
  const uint64_t written = (uint64_t{r->name_tag[1]} << 32) | r->name_tag[0];
  if (held == ObjectKind::kNone || held == kDisputed || written == tag) return held;
  return HeldAs(fd, written) == ObjectKind::kNone ? held : kDisputed;
}

// Writes again what a record says it is (its magic, its kind, the name it
// was made for), as its live holders hold it; its state stays as it is.
void LayOutIdentityAgain(ObjectRecord* r, const std::string& path, ObjectKind kind) {
  const uint64_t tag = NameTagOf(path);
  r->name_tag[0] = static_cast<uint32_t>(tag);
  r->name_tag[1] = static_cast<uint32_t>(tag >> 32);
  r->kind = static_cast<uint32_t>(kind);
  __atomic_store_n(&r->magic, kObjectMagic, __ATOMIC_RELEASE);
}

// Lays out a fresh object for `path` in an open, exclusively held file.
// Its pages are reserved now (not a sparse file), so that no write of a
// holder later finds the file system full: that would be a fault, not an
// error.
DWORD InitFile(int fd, const ObjectRequest& request, const std::string& path, MappedRecord* out) {
  if (ftruncate(fd, 0) != 0) return ERROR_ACCESS_DENIED;
  const int rc = posix_fallocate(fd, 0, static_cast<off_t>(MapLength(request)));
  if (rc != 0) {
    if (ftruncate(fd, 0) != 0) {
      // Left empty or short: the file is still unheld, and found so later.
    }
    return rc == ENOSPC || rc == EDQUOT ? ERROR_DISK_FULL : rc == EFBIG ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED;
  }
  if (!MapRecord(fd, out)) return ERROR_NOT_ENOUGH_MEMORY;
  const uint64_t tag = NameTagOf(path);
  out->record->name_tag[0] = static_cast<uint32_t>(tag);
  out->record->name_tag[1] = static_cast<uint32_t>(tag >> 32);
  InitRecord(out->record, request);  // the magic last
  return ERROR_SUCCESS;
}

DWORD ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Whether a held object's file still holds what its record says: a peer
// may have cut it short (or never grown it).
bool FileIsWhole(const struct stat& st, ObjectKind kind, uint64_t size) {
  const uint64_t needed = kind == ObjectKind::kMapping ? kRecordPage + size : kRecordPage;
  return static_cast<uint64_t>(st.st_size) >= needed;
}

// Gives a file just laid out for `request` its access.
void ApplyAccess(int fd, const ObjectRequest& request) {
  if (request.creator_and_host) {
    ApplyCreatorAndHostAccess(fd);
  } else {
    ApplyStandardAccess(fd, ModeOf(request));
  }
}

// Makes a new object's file without a name, lays it out, gives it its
// access and holds it shared, and then names it: no process ever finds the
// name leading to a file that is not made yet.  ERROR_ALREADY_EXISTS when
// another process named its own meanwhile (the caller looks again);
// ERROR_NOT_SUPPORTED where the file system makes no unnamed files.
DWORD MakeNamedFile(const std::string& path, const ObjectRequest& request, int* fd_out, MappedRecord* m) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kObjectMode);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR ? ERROR_NOT_SUPPORTED : ErrnoToWin32(errno);
  DWORD status = InitFile(fd, request, path, m);
  if (status == ERROR_SUCCESS) {
    ApplyAccess(fd, request);
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Nobody else can reach the file yet, so the lock is free.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      status = ERROR_GEN_FAILURE;
    } else if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      status = errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoToWin32(errno);
    }
    if (status != ERROR_SUCCESS) UnmapRecord(*m);
  }
  if (status != ERROR_SUCCESS) {
    close(fd);
    return status;
  }
  *fd_out = fd;
  return ERROR_SUCCESS;
}

// What lies at a name, for the line that tells of it.
const char* EntryKind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "a device file";
  return "a file";
}

// A line on standard error that names what lies at an object's name, no
// object made there, that this user may not remove, and its owner: nothing
// else tells the user which file it is and whose.
void TellStray(const std::string& path, const struct stat& st, const char* what) {
  passwd entry {};
  passwd* found = nullptr;
  char buffer[4096];
  const std::string owner = getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found
                                ? std::string(found->pw_name)
                                : std::to_string(st.st_uid);
  std::fprintf(stderr,
               "px: %s is %s of %s (uid %u), %s, and this user may not remove it: ask %s or the scanner's "
               "administrator to remove it\n",
               path.c_str(), EntryKind(st), owner.c_str(), static_cast<unsigned>(st.st_uid), what, owner.c_str());
}

// A test's hook in TakeOffTheName: 0 once the entry is judged, before it is
// moved; 1 once something was moved aside, before it is looked at.
std::atomic<void (*)(int)> g_take_off_hook{nullptr};

// How many aside names a take-off tries: one left by an ended process of
// the same id may hold the first.
constexpr int kAsideTries = 8;

// Takes the entry `judged` off the name `path`, where it was found: the
// one way this code removes a name (a last close, a create or an open, the
// sweep of ended objects).  The caller holds the entry open, so that its
// identity (device and inode) names no other entry meanwhile, and has the
// right to take it off: the flock of an object's file held exclusively (no
// holder is left), or held shared with the file's name lock (one taker at
// a time, from live holders that keep it), or nothing for an entry no
// process holds as an object (a link, a FIFO, a folder, a socket, a file
// closed to this user).
//
// No call removes a name only while it leads to a given file, so the name
// is moved aside in one step, to a dot name no object's name escapes to,
// and what was moved is removed there only if it is the entry judged.
// Anything else (another process removed the entry and made an object at
// the name meanwhile) is put back; where yet another process took the free
// name in between, it is left aside with a line on standard error, never
// removed: its holders keep it, and once they let go the sweep of ended
// objects removes it.  A folder with something in it stays aside, its
// owner's to remove.  ERROR_SUCCESS once the entry is off the name (or was
// gone already); ERROR_ACCESS_DENIED where this user may not remove it
// (only the entry's owner and the folder's may: the root's owner owns
// kernel/ and may remove any entry of it, sticky as it is).
DWORD TakeOffTheName(const std::string& path, const struct stat& judged) {
  void (*const hook)(int) = g_take_off_hook.load();
  if (hook) hook(0);
  static std::atomic<unsigned> count{0};
  const std::string folder = path.substr(0, path.rfind('/'));
  std::string aside;
  for (int tries = 0;; ++tries) {
    char name[64];
    std::snprintf(name, sizeof name, "/.aside-%d-%u", static_cast<int>(getpid()), count.fetch_add(1));
    aside = folder + name;
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && tries + 1 < kAsideTries) continue;
    if (errno == ENOENT) return ERROR_SUCCESS;
    return errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
  }
  if (hook) hook(1);
  struct stat moved {};
  if (lstat(aside.c_str(), &moved) != 0) return ERROR_SUCCESS;
  if (moved.st_dev == judged.st_dev && moved.st_ino == judged.st_ino) {
    if (S_ISDIR(moved.st_mode) ? rmdir(aside.c_str()) : unlink(aside.c_str())) {
      // A folder with something in it: left aside.
    }
    return ERROR_SUCCESS;
  }
  if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    std::fprintf(stderr,
                 "px: %s: another process put an object at the name while this one took an entry off it, and yet "
                 "another took the name before it was put back: it is left as %s for its holders\n",
                 path.c_str(), aside.c_str());
  }
  return ERROR_SUCCESS;
}

// Removes the files of objects whose every holder has ended.  A name that
// nobody makes or opens again would keep its file for good: the raster
// blocks of a client, named after its process, that it made and then died
// before the host opened them.  A process's first create in a namespace
// folder does it once, under the registry lock.  A file is taken off its
// name only while its flock is held exclusively (no holder).  A file
// another user owns is emptied where it cannot be removed, as a member's
// last close does.  A file left aside (TakeOffTheName) that nobody holds
// is removed too, where it lies: nothing but its own take-off ever puts an
// entry at such a name.
void ReclaimFilesOfEndedObjects(const std::string& folder) {
  static auto* swept = new std::unordered_set<std::string>;
  if (!swept->insert(folder).second) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = readdir(dir)) {
    // An escaped name never starts with a dot.
    const bool aside = std::strncmp(e->d_name, ".aside-", 7) == 0;
    if (e->d_name[0] == '.' && !aside) continue;
    // Never blocks on a FIFO a member put there, never follows a link.
    const int fd = openat(dirfd(dir), e->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        NameLeadsTo(dirfd(dir), e->d_name, fd)) {
      const bool removed = aside ? unlinkat(dirfd(dir), e->d_name, 0) == 0
                                 : TakeOffTheName(folder + "/" + e->d_name, st) != ERROR_ACCESS_DENIED;
      if (!removed && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        // Left as it is: the next create or open of the name still finds it unheld.
      }
    }
    close(fd);
  }
  closedir(dir);
}

// How many times a create or an open starts again from the name when the
// file it locked was removed or replaced meanwhile.  Each time another
// process made progress (it removed or made the object), so only a peer
// that makes and removes files at the name without end runs out of them.
constexpr int kNameTries = 64;

// How many times a file found short under a shared lock is looked at
// before it is taken for one cut under live holders (1 ms, 2 ms ... apart).
constexpr int kShortLooks = 6;

// What a look at an object's name found there.
enum class Found {
  kFailed,        // the look itself failed (Look::error)
  kMoved,         // the name changed while it was looked at: look again
  kNothing,       // no entry
  kStray,         // no object made for this name (Look::what): a link, a
                  // FIFO, a folder, a socket, another object's file a
                  // member linked here, a file it wrote
  kClosed,        // a regular file closed to this user
  kUnheld,        // a regular file no process holds: just made, or left by
                  // holders that died
  kShort,         // held, and shorter than its record says
  kOtherKind,     // an object of this name, of another kind
  kContested,     // held, and a member holds locks on it that say two objects
  kAnotherUsers,  // an object of this name and kind that is not this user's
                  // own, where the caller wants its own
  kObject,        // an object of this name and kind, whole
};

// One look at an object's name: what it found, and the entry found, held
// open until the look is dropped or its entry kept.
struct Look {
  DWORD error = ERROR_SUCCESS;  // for kFailed
  // The entry: a regular file opened for use with its flock taken
  // (`locked`: exclusively for kUnheld, else shared), or the entry itself
  // (O_PATH) where it cannot be opened so.
  int fd = -1;
  bool locked = false;
  struct stat st {};
  MappedRecord m;  // the record, where the file holds one
  // Not kNone where live holders hold the file as this name's object of
  // that kind, whatever a member wrote into its record: the record is laid
  // out again for them before anything else is done.
  ObjectKind relay = ObjectKind::kNone;
  const char* what = nullptr;  // for kStray: what it is, for the user

  Look() = default;
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;
  ~Look() { Drop(); }
  Found Failed(DWORD e) {
    error = e;
    return Found::kFailed;
  }
  void Drop() {
    if (m.record) UnmapRecord(m);
    m = MappedRecord{};
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // The entry as an object held by this process from here on.
  std::shared_ptr<NamedObject> Keep(const std::string& path) {
    auto object = std::make_shared<NamedObject>(path, fd, m.record, m.region);
    fd = -1;
    m = MappedRecord{};
    return object;
  }
};

// Judges what lies at the name `path` for `request`, without changing it.
Found Judge(const std::string& path, const ObjectRequest& request, Look* look) {
  look->fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (look->fd < 0) {
    // A symbolic link (ELOOP), a folder (EISDIR), a socket (ENXIO), or a
    // file closed to this user: no object made at this name, but for a
    // file of this user's own that it closed (as a denying ACL does).  The
    // entry itself is held, so that its identity stays its own.
    const int error = errno;
    if (error == ENOENT) return Found::kNothing;
    const bool closed = error == EACCES || error == EPERM;
    if (!closed && error != ELOOP && error != EISDIR && error != ENXIO) return look->Failed(ErrnoToWin32(error));
    look->fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look->fd < 0) return errno == ENOENT ? Found::kMoved : look->Failed(ErrnoToWin32(error));
    if (fstat(look->fd, &look->st) != 0) return look->Failed(ErrnoToWin32(error));
    if (S_ISREG(look->st.st_mode)) return closed ? Found::kClosed : Found::kMoved;
    look->what = "no object made by this stack";
    return Found::kStray;
  }
  if (fstat(look->fd, &look->st) != 0) return look->Failed(ERROR_ACCESS_DENIED);
  if (!S_ISREG(look->st.st_mode)) {
    look->what = "no object made by this stack";  // a FIFO a member put there
    return Found::kStray;
  }
  const int exclusive = LockEitherWithin(look->fd, path);
  if (exclusive < 0) return look->Failed(ERROR_SHARING_VIOLATION);
  look->locked = true;
  if (!NameLeadsTo(AT_FDCWD, path.c_str(), look->fd) || fstat(look->fd, &look->st) != 0) {
    return Found::kMoved;  // removed or replaced before it was locked
  }
  if (exclusive == 1) return Found::kUnheld;
  // Another user's file closed to this one: no object made the standard
  // way.
  if (!MayUseFile(look->fd, look->st)) return Found::kClosed;
  const struct stat& st = look->st;
  MappedRecord& m = look->m;
  bool whole = static_cast<size_t>(st.st_size) >= kRecordPage;
  if (whole && !MapRecord(look->fd, &m)) return look->Failed(ERROR_INVALID_HANDLE);
  if (whole) {
    const bool made_here = RecordMadeFor(m.record, path);
    const bool of_kind = m.record->kind == static_cast<uint32_t>(request.kind);
    const ObjectKind held = made_here && of_kind ? request.kind : HeldAsAt(look->fd, path, m.record);
    if (SharedRegionCutShort(m.region)) {
      whole = false;  // cut under its holders
    } else if (held == kDisputed) {
      return Found::kContested;
    } else if (held != ObjectKind::kNone && (!made_here || !of_kind)) {
      look->relay = held;
      if (held != request.kind) return Found::kOtherKind;
    } else if (!made_here) {
      look->what = "no object made for this name";
      return Found::kStray;
    } else if (!of_kind) {
      return Found::kOtherKind;
    }
  }
  whole = whole && FileIsWhole(st, request.kind, (uint64_t{m.record->size_high} << 32) | m.record->size_low) &&
          !SharedRegionCutShort(m.region);
  if (!whole) return Found::kShort;
  // One of this user's open to the group where a closed one is asked for is
  // not its own either: a member may hold it open already.
  if (request.own && (st.st_uid != geteuid() || OpenerThanAsked(st, request))) return Found::kAnotherUsers;
  return Found::kObject;
}

// Takes the entry of a look off its name (TakeOffTheName): an object's file
// held shared under its name lock, one taker at a time.
DWORD TakeOff(const std::string& path, Look* look) {
  if (look->locked && !LockNameWithin(look->fd, path)) return ERROR_SHARING_VIOLATION;
  return TakeOffTheName(path, look->st);
}

// Under the registry lock.  Looks at the name, and does what the look
// found calls for, until that is an object to hand out or an answer.
DWORD OpenOrCreate(const std::string& path, const ObjectRequest& request, std::shared_ptr<NamedObject>* out,
                   bool* existed) {
  *existed = false;
  int short_looks = 0;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    Look look;
    const Found found = Judge(path, request, &look);
    if (look.relay != ObjectKind::kNone) {
      LayOutIdentityAgain(look.m.record, path, look.relay);
      std::fprintf(stderr,
                   "px: %s: its record said another object than its holders hold (a member of the scanner group "
                   "wrote into it): laid out again\n",
                   path.c_str());
    }
    switch (found) {
      case Found::kFailed:
        return look.error;
      case Found::kMoved:
        continue;
      case Found::kObject:
        *existed = true;
        *out = look.Keep(path);
        return ERROR_SUCCESS;
      case Found::kOtherKind:
        return ERROR_INVALID_HANDLE;  // the name belongs to an object of another kind
      case Found::kContested:
        std::fprintf(stderr,
                     "px: %s is held, its record says another object, and a member of the scanner group holds "
                     "locks on it that say two objects: left as it is, and not joined\n",
                     path.c_str());
        return ERROR_SHARING_VIOLATION;
      case Found::kStray: {
        // Never joined: taken off where this user may, else told of.
        const DWORD taken = TakeOff(path, &look);
        if (taken == ERROR_ACCESS_DENIED) TellStray(path, look.st, look.what);
        if (taken != ERROR_SUCCESS) return taken;
        continue;
      }
      case Found::kClosed: {
        // Taken off by a create that may, where it is another user's; the
        // front ends tell of it, naming its owner, group and mode.
        if (!request.create || look.st.st_uid == geteuid()) return ERROR_ACCESS_DENIED;
        const DWORD taken = TakeOff(path, &look);
        if (taken != ERROR_SUCCESS) return taken;
        continue;
      }
      case Found::kAnotherUsers: {
        // Taken from its holders where this user may remove it (they keep
        // theirs), else shared as before.
        const DWORD taken = TakeOff(path, &look);
        if (taken != ERROR_ACCESS_DENIED) {
          if (taken != ERROR_SUCCESS) return taken;
          continue;
        }
        UnlockName(look.fd);
        *existed = true;
        *out = look.Keep(path);
        return ERROR_SUCCESS;
      }
      case Found::kShort: {
        // Cut by a peer under its live holders, or emptied by a member's
        // last close and held by nobody but processes like this one, that
        // locked it just now to look at it.  Let go and looked at again:
        // those let go as well, and one of them finds it unheld.
        if (++short_looks < kShortLooks) {
          look.Drop();
          SleepUntilRealNs(RealNowNs() + short_looks * 1000LL * 1000);
          continue;
        }
        // Cut short by a peer while held: its state is lost for everyone.
        // Its holders keep their broken object; a create takes the name
        // from it where this user may remove the file, and makes a new one
        // on the next try.
        if (!request.create) return ERROR_FILE_CORRUPT;
        const DWORD taken = TakeOff(path, &look);
        if (taken == ERROR_ACCESS_DENIED) return ERROR_FILE_CORRUPT;
        if (taken != ERROR_SUCCESS) return taken;
        continue;
      }
      case Found::kNothing: {
        if (!request.create) return ERROR_FILE_NOT_FOUND;
        int fd = -1;
        MappedRecord m;
        const DWORD made = MakeNamedFile(path, request, &fd, &m);
        if (made == ERROR_SUCCESS) return *out = std::make_shared<NamedObject>(path, fd, m.record, m.region), made;
        if (made == ERROR_ALREADY_EXISTS) continue;  // made by another process meanwhile
        if (made != ERROR_NOT_SUPPORTED) return made;
        // Made at its name and laid out by the next look, as a file left
        // unheld is.  Until its access is given, a member's open of it fails.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  request.creator_and_host ? 0600 : kObjectMode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return ErrnoToWin32(errno);
        ApplyAccess(fd, request);
        close(fd);
        continue;
      }
      case Found::kUnheld: {
        // Nobody else may change the name while this lock is held.
        if (!request.create) {
          TakeOffTheName(path, look.st);
          return ERROR_FILE_NOT_FOUND;
        }
        // Another user's file is made anew as this user's where this user
        // may remove it: laid out in place it would stay that user's, to
        // remove and put something else at the name later.
        if (look.st.st_uid != geteuid() && TakeOffTheName(path, look.st) == ERROR_SUCCESS) continue;
        const DWORD status = InitFile(look.fd, request, path, &look.m);
        if (status != ERROR_SUCCESS) {
          // Where it is not this user's to remove, left unheld for the next
          // create.
          TakeOffTheName(path, look.st);
          return status;
        }
        ApplyAccess(look.fd, request);
        // Held shared from here on, as by every holder.  Should the exclusive
        // lock go before the shared one comes, another process may take it
        // and lay the file out again or remove it: looked at again.
        if (!LockWithin(look.fd, LOCK_SH, path)) return ERROR_SHARING_VIOLATION;
        if (!NameLeadsTo(AT_FDCWD, path.c_str(), look.fd)) continue;
        *out = look.Keep(path);
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_SHARING_VIOLATION;
}

NamedObject::~NamedObject() {
  auto& reg = Names();
  std::lock_guard<std::mutex> g(reg.lock);
  reg.open.erase(this);
  {
    // The last holder anywhere takes the file away with it: the flock taken
    // exclusively says no other process holds it, and nobody else changes
    // the name while it is held.  In the shared folder only the file's
    // owner may remove it: another member that holds it last empties it
    // instead, so no page of a mapping stays on disk, and the next create
    // or open finds it free and makes it anew or removes it.  A file a peer
    // cut short and another create replaced is not this object's any more.
    // A forked child without an open of its own only lets go of its
    // descriptor: the open is its parent's, whose flock would turn
    // exclusive under the parent's live object.
    struct stat st {};
    if (HasOwnOpen() && flock(data_fd_, LOCK_EX | LOCK_NB) == 0 && NameLeadsTo(AT_FDCWD, path_.c_str(), data_fd_) &&
        fstat(data_fd_, &st) == 0 && TakeOffTheName(path_, st) == ERROR_ACCESS_DENIED) {
      if (ftruncate(data_fd_, 0) != 0) {
        // Nothing more to do: an open still finds the file unheld.
      }
    }
    auto it = reg.objects.find(path_);
    if (it != reg.objects.end() && it->second.expired()) reg.objects.erase(it);
  }
  UnguardSharedRegion(guard_region_);
  munmap(record_, kRecordPage);
  close(data_fd_);
}

// A child forked without exec is a process of its own to every named object
// its parent holds: it holds each of them by an open of its own, so the
// parent's last close does not take an object from under it, it claims a
// taker place of its own (the parent's place stays the parent's), and its
// end gives back what it took.  Its parent's open goes in the child, so
// that the parent's end gives back the parent's.  The registry's lock is
// held over the fork, so no object is made or goes meanwhile.
void PrepareFork() NO_THREAD_SAFETY_ANALYSIS {
  Registry& reg = Names();
  reg.lock.lock();
  for (NamedObject* o : reg.open) {
    // An object whose last close waits for the lock goes in the parent.
    o->forking = !o->weak_from_this().expired();
    if (o->forking) o->ForkPrepare();
  }
}

void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS {
  Registry& reg = Names();
  for (NamedObject* o : reg.open) {
    if (o->forking) o->ForkParent();
  }
  reg.lock.unlock();
}

// Neither allocates nor frees (see ForgetConnectionInChild in the
// registry): an object the child forgets stays in the list, its descriptor
// gone, as nothing of the child ever destroys it.
void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  Registry& reg = Names();
  for (NamedObject* o : reg.open) {
    if (o->forking) {
      o->ForkChild();
    } else {
      o->ForgetInChild();
    }
  }
  reg.lock.unlock();
}

[[maybe_unused]] const bool g_atfork = [] {
  pthread_atfork(&PrepareFork, &AfterForkInParent, &AfterForkInChild);
  return true;
}();

// The first of the calling user's places; -1 for a user the value cannot
// name.
int32_t FirstPlaceOfThisUser() {
  const int64_t user = geteuid();
  return user < kTakerUsers ? static_cast<int32_t>(user * kTakerSlots) : -1;
}

// Takes or lets go the lock of one byte of the file.  The locks belong to
// the process's one open of the file (open file description locks): they
// are not shared by the process's other opens, and the kernel drops them
// when the file is closed, also when the process ends.
bool LockByte(int fd, off_t at, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  int rc;
  while ((rc = fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

// Takes or lets go the byte lock of a taker place.
bool LockTakerByte(int fd, int32_t slot, short type) { return LockByte(fd, kTakerLockBase + slot, type); }

// Gives back a lock whose value `taken` no live process holds: its taker
// has ended.  The caller holds the byte that keeps any process from
// holding that value meanwhile (the place's, or kWithoutPlaceByte).
void GiveBackFrom(ObjectRecord* r, int32_t taken) {
  if (r->value.load(std::memory_order_acquire) != taken) return;
  // Noted before the value changes, so that the waiter that takes the lock
  // next sees it (and says so in its log).
  r->given_back.store(1, std::memory_order_release);
  if (r->value.compare_exchange_strong(taken, 1, std::memory_order_acq_rel)) SignalWord(&r->seq, true);
}

}  // namespace

SyncObject::TakeAnswer SyncObject::TakeAtPlace() {
  if (!shared_) return kNoPlace;
  MutexLock hold(taker_lock_);
  int32_t slot = taker_slot_;  // held already while another thread holds the lock
  const int32_t first = FirstPlaceOfThisUser();
  if (slot < 0 && own_open_ && first >= 0) {
    for (int32_t place = first; place < first + kTakerSlots; ++place) {
      if (!LockTakerByte(data_fd_, place, F_WRLCK)) continue;
      // Nobody holds the lock at this place; a value that names it goes
      // back first (its taker ended, or a member wrote it).
      GiveBackFrom(record_, TakenBySlot(place));
      slot = place;
      break;
    }
  }
  if (slot < 0) return kNoPlace;
  int32_t expected = record_->value.load(std::memory_order_acquire);
  if (expected > 0 && record_->value.compare_exchange_strong(expected, TakenBySlot(slot), std::memory_order_acq_rel)) {
    taker_slot_ = slot;
    return kTakenAtPlace;
  }
  // Claimed for this take alone: a place held by a process that does not
  // hold the lock would keep a value naming it from ever going back.
  if (slot != taker_slot_) LockTakerByte(data_fd_, slot, F_UNLCK);
  return kNotFree;
}

bool SyncObject::TakenByThisProcess(int32_t value) {
  MutexLock hold(taker_lock_);
  return taker_slot_ >= 0 && SlotOfValue(value) == taker_slot_;
}

bool SyncObject::ReviveIfTakerEnded() {
  if (!shared_) return false;
  const int32_t value = record_->value.load(std::memory_order_acquire);
  if (value > 0) return false;  // free
  const int32_t slot = SlotOfValue(value);
  MutexLock hold(taker_lock_);
  if (slot >= 0 && slot == taker_slot_) return false;  // this process is alive
  // A forked child that shares its parent's byte locks would take them for
  // free ones.
  if (!own_open_) return false;
  if (slot < 0) {
    // Taken, naming no place: by a process that took it without one (every
    // place of its user held), which marks itself so for as long as it
    // holds the object, or written so by a member (a 0 written into the
    // word, the event reset), which then has no claim on it.  Given back
    // while no such taker lives; none can start while the mark's byte is
    // held here.
    if (without_place_ || !LockByte(data_fd_, kWithoutPlaceByte, F_WRLCK)) return false;
    GiveBackFrom(record_, value);
    LockByte(data_fd_, kWithoutPlaceByte, F_UNLCK);
    return true;
  }
  if (!LockTakerByte(data_fd_, slot, F_WRLCK)) return false;  // its taker lives
  GiveBackFrom(record_, value);
  LockTakerByte(data_fd_, slot, F_UNLCK);
  return true;
}

bool SyncObject::TakeWithoutPlace(int32_t free_value) {
  MutexLock hold(taker_lock_);
  // A forked child without an open of its own would mark its parent's open.
  if (!without_place_ && (!own_open_ || !LockByte(data_fd_, kWithoutPlaceByte, F_RDLCK))) return false;
  without_place_ = true;
  if (free_value > 0 && record_->value.compare_exchange_strong(free_value, 0, std::memory_order_acq_rel)) {
    holds_without_place_ = true;
    return true;
  }
  // A waiter keeps no mark: a 0 a member wrote would otherwise never go
  // back while this process waits.
  if (!holds_without_place_) {
    LockByte(data_fd_, kWithoutPlaceByte, F_UNLCK);
    without_place_ = false;
  }
  return false;
}

void SyncObject::GaveBack() {
  MutexLock hold(taker_lock_);
  const int32_t value = record_->value.load(std::memory_order_acquire);
  if (taker_slot_ >= 0 && SlotOfValue(value) != taker_slot_) {
    LockTakerByte(data_fd_, taker_slot_, F_UNLCK);
    taker_slot_ = -1;
  }
  if (!without_place_ || value == 0) return;
  LockByte(data_fd_, kWithoutPlaceByte, F_UNLCK);
  without_place_ = false;
  holds_without_place_ = false;
}

bool SyncObject::HasOwnOpen() {
  MutexLock hold(taker_lock_);
  return own_open_;
}

void SyncObject::ForkPrepare() {
  taker_lock_.lock();
  // A new open of the same file, whatever its name now leads to.
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", data_fd_);
  int fd = open(self, O_RDWR | O_CLOEXEC);
  // Nobody holds it exclusively while this process holds it shared.
  if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0 && identity_byte_ >= 0) LockByte(fd, identity_byte_, F_RDLCK);
  fork_fd_ = fd;
}

void SyncObject::ForkParent() {
  if (fork_fd_ >= 0) close(fork_fd_);
  fork_fd_ = -1;
  taker_lock_.unlock();
}

void SyncObject::ForkChild() {
  if (fork_fd_ >= 0) {
    close(data_fd_);
    data_fd_ = fork_fd_;
    own_open_ = true;
  } else {
    own_open_ = false;  // the parent's open stays; its byte locks are not ours
  }
  fork_fd_ = -1;
  taker_slot_ = -1;
  without_place_ = false;
  holds_without_place_ = false;
  unrecorded_.store(false, std::memory_order_relaxed);
  unrecorded_told_.store(false, std::memory_order_relaxed);
  taker_lock_.unlock();
}

bool HoldTakerPlacesForTests(SyncObject* obj, int32_t count) {
  const int32_t first = FirstPlaceOfThisUser();
  if (!obj->shared() || first < 0 || count < 0 || count > kTakerSlots) return false;
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", obj->data_fd());
  const int fd = open(self, O_RDWR | O_CLOEXEC);  // kept for the process's life
  if (fd < 0) return false;
  bool all = true;
  for (int32_t slot = first; slot < first + count; ++slot) all &= LockTakerByte(fd, slot, F_WRLCK);
  return all;
}

void InitRecord(ObjectRecord* r, const ObjectRequest& request) {
  r->kind = static_cast<uint32_t>(request.kind);
  r->seq.store(0, std::memory_order_relaxed);
  r->value.store(request.value, std::memory_order_relaxed);
  r->maximum = request.maximum;
  r->flags = request.flags;
  r->size_low = static_cast<uint32_t>(request.size);
  r->size_high = static_cast<uint32_t>(request.size >> 32);
  r->abandoned_to.store(0, std::memory_order_relaxed);
  r->given_back.store(0, std::memory_order_relaxed);
  __atomic_store_n(&r->magic, kObjectMagic, __ATOMIC_RELEASE);
}

std::string ObjectFileAtFault() { return t_deniedFile; }

void SetTakeOffHookForTests(void (*hook)(int stage)) { g_take_off_hook.store(hook); }

DWORD AcquireNamedObject(LPCWSTR name, const ObjectRequest& request, std::shared_ptr<SyncObject>* out) {
  std::string path;
  DWORD status = ObjectPath(name, &path);
  if (status != ERROR_SUCCESS) return status;
  auto& reg = Names();
  std::shared_ptr<NamedObject> obj;
  bool existed = false;
  t_deniedFile.clear();
  {
    std::lock_guard<std::mutex> g(reg.lock);
    auto it = reg.objects.find(path);
    if (it != reg.objects.end()) obj = it->second.lock();
    struct stat st;
    if (obj) {
      // Every open is checked against the object's access, as a handle of
      // this process does not make it open to all of it.
      if (fstat(obj->data_fd(), &st) != 0 || !MayUseFile(obj->data_fd(), st)) {
        t_deniedFile = path;
        return ERROR_ACCESS_DENIED;
      }
      // An object whose file a peer cut short is lost: the name is looked
      // up anew, and a create makes a new object where it may.  So is one
      // that is not this user's own, or no longer at its name, for a create
      // that wants its own.
      if (obj->CutShort() || !FileIsWhole(st, obj->kind(), obj->size())) obj.reset();
      if (obj && request.own && !HeldAsOwnAtItsName(obj.get())) obj.reset();
    }
    if (obj) {
      existed = true;
    } else {
      if (request.create) ReclaimFilesOfEndedObjects(path.substr(0, path.rfind('/')));
      status = OpenOrCreate(path, request, &obj, &existed);
      if (status == ERROR_ACCESS_DENIED || status == ERROR_FILE_CORRUPT) t_deniedFile = path;
      if (status != ERROR_SUCCESS) return status;
      // This user's own event: its flags are what this user gives it, not
      // what a member may have written into the record before.  Kept before
      // any other thread sees the object.
      if (request.own && request.kind == ObjectKind::kEvent && obj->kind() == ObjectKind::kEvent)
        obj->KeepOwnFlags(request.flags);
      reg.objects[path] = obj;
      reg.open.insert(obj.get());
    }
  }
  if (obj->kind() != request.kind) return ERROR_INVALID_HANDLE;
  *out = std::move(obj);
  return existed && request.create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
}

bool HeldAsOwnAtItsName(const SyncObject* obj) {
  const auto* named = dynamic_cast<const NamedObject*>(obj);
  struct stat st {};
  if (!named || fstat(named->data_fd(), &st) != 0 || st.st_uid != geteuid() ||
      !FileIsWhole(st, named->kind(), named->size()) || !NameLeadsTo(AT_FDCWD, named->path().c_str(), named->data_fd()))
    return false;
  const bool made = RecordMadeFor(named->record(), named->path()) &&
                    named->record()->kind == static_cast<uint32_t>(named->kind());
  return made && !named->CutShort();
}

DWORD SetNamedObjectDenied(LPCWSTR name, bool denied) {
  std::string path;
  DWORD status = ObjectPath(name, &path);
  if (status != ERROR_SUCCESS) return status;
  if (chmod(path.c_str(), denied ? 0 : kObjectMode) != 0) return ErrnoToWin32(errno);
  return ERROR_SUCCESS;
}

DWORD NamedObjectOwner(LPCWSTR name, uid_t* owner) {
  std::string path;
  DWORD status = ObjectPath(name, &path);
  if (status != ERROR_SUCCESS) return status;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return ErrnoToWin32(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  *owner = st.st_uid;
  return ERROR_SUCCESS;
}

}  // namespace px

