// The registry's stores (registry_store.h): the connection, the opening
// of the machine's database (the owner's), of the members' copy (anyone
// else's) and of each user's own, their schema and their old layouts, the
// reserve and compaction, and the writing of the members' copy with its
// generation.
#include "registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "access.h"
#include "platform/privatefiles.h"
#include "platform/root.h"
#include "platform/safefile.h"
#include "platform/threadsafety.h"

namespace px {
namespace [[gnu::visibility("hidden")]] registry {

// The members' copy of the machine's database, beside it in the root.
constexpr const char* kMembersCopyName = "registry.members.db";
// The generation the owner last began to publish, beside the copy, which
// the members read (0640 with the scanner group).
constexpr const char* kGenerationName = "registry.members.db-generation";
// Its text: the generation in decimal, padded to a fixed width, so that
// each publication overwrites the same bytes and needs no room.
constexpr size_t kGenerationBytes = 21;
constexpr int kBusyTimeoutMs = 15000;
// The machine's database and each user's own are their owner's alone.
constexpr mode_t kDatabaseMode = 0600;
// The members of the group read the owner's copy.
constexpr mode_t kMembersCopyMode = 0640;
// Room a deletion needs in the log, with freed pages not overwritten: a few
// pages for the keys and the free list (measured: the deletion of 8 MiB of
// 1 MiB values on a full file system went through on this reserve).
constexpr off_t kReserveBytes = 512 * 1024;
// The log is cut back to this size when it is checkpointed, so that a large
// change leaves no large log behind.
constexpr int64_t kLogSizeLimit = 4 * 1024 * 1024;
Connection& Conn() {
  static Connection* c = new Connection;  // outlives static destructors
  return *c;
}

Statement::Statement(sqlite3* db, const char* sql) {
  auto& cache = Conn().statements;
  auto it = cache.find({db, sql});
  if (it != cache.end() && !sqlite3_stmt_busy(it->second)) {
    stmt_ = it->second;
    return;
  }
  owned_ = it != cache.end();
  if (sqlite3_prepare_v3(db, sql, -1, owned_ ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    owned_ = false;
    return;
  }
  if (!owned_) cache.emplace(std::make_pair(db, sql), stmt_);
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// What a failed call on `db` answers: a full file system is told as such
// (SQLite says SQLITE_FULL, or an input/output error of ENOSPC), anything
// else as `otherwise`.
LSTATUS FailureOf(sqlite3* db, LSTATUS otherwise) {
  const int rc = sqlite3_extended_errcode(db);
  if ((rc & 0xff) == SQLITE_FULL || ((rc & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC))
    return ERROR_DISK_FULL;
  return otherwise;
}

// A change that failed on `db`.
LSTATUS WriteFailure(sqlite3* db) { return FailureOf(db, ERROR_CANTWRITE); }

// The bytes the database's keys and values take: its pages but the free
// ones.
int64_t BytesInUse(sqlite3* db) {
  Statement pages(db, "SELECT (page_count - freelist_count) * page_size FROM"
                      " pragma_page_count(), pragma_freelist_count(), pragma_page_size();");
  return pages.Step() == SQLITE_ROW ? pages.Int(0) : 0;
}

// The count of a database's changes, kept in its header's user version;
// -1 when it cannot be read.  Prepared each time: the copy's writer asks
// too, on a connection of its own, without the registry's lock.
int64_t Generation(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  int64_t generation = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    generation = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return generation;
}

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " fold TEXT NOT NULL, mtime INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL,"
    " data BLOB, UNIQUE(key, fold));";

// The machine's hives, as every root has them (row 2 included).
constexpr const char* kMachineHives =
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
    " (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    " (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),"
    " (3, 0, 'HKEY_USERS', 'HKEY_USERS');"
    // The two halves of HKEY_CLASSES_ROOT always exist.
    "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES (1, 'Software', 'SOFTWARE'), (2, 'Software', 'SOFTWARE');"
    "INSERT OR IGNORE INTO keys(parent, name, fold)"
    " SELECT id, 'Classes', 'CLASSES' FROM keys WHERE parent IN (1, 2) AND fold = 'SOFTWARE';";

// A user's own hive, with the user's half of HKEY_CLASSES_ROOT.
//
// `pending` holds the machine's keys of HKEY_CLASSES_ROOT that a change of
// both halves has deleted (whole) or emptied in the user's half and may not
// yet have in the machine's (see Transactions).
constexpr const char* kUserRows =
    "CREATE TABLE IF NOT EXISTS pending(id INTEGER PRIMARY KEY, whole INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER');"
    "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES (2, 'Software', 'SOFTWARE');"
    "INSERT OR IGNORE INTO keys(parent, name, fold)"
    " SELECT id, 'Classes', 'CLASSES' FROM keys WHERE parent = 2 AND fold = 'SOFTWARE';";

// Records why the store's database did not open, and what calls answer.
sqlite3* Failed(Store& s, const std::string& path, std::string why, LSTATUS status = ERROR_CANTOPEN) {
  s.failure = path + ": " + why;
  s.status = status;
  return nullptr;
}

// What a call answers when a database's file did not open (errno `error`).
LSTATUS OpenStatus(int error) {
  if (error == EACCES || error == EPERM) return ERROR_ACCESS_DENIED;
  if (error == ENOSPC || error == EDQUOT) return ERROR_DISK_FULL;
  return ERROR_CANTOPEN;
}

// Why a fixed-name database file did not open (errno `error`).
std::string OpenFailure(const std::string& path, int error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "a symbolic link stands in its place, and the registry is never opened through one";
  if (error == ENOSPC || error == EDQUOT) return "the file system is full";
  return std::strerror(error);
}

// Why SQLite refused the database, naming a full file system and a lock
// another process holds.
std::string DatabaseFailure(sqlite3* db) {
  const std::string why = sqlite3_errmsg(db);
  if (FailureOf(db, ERROR_CANTOPEN) == ERROR_DISK_FULL) return "the file system is full (" + why + ")";
  const int rc = sqlite3_extended_errcode(db) & 0xff;
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    return "another process held a lock on it for " + std::to_string(kBusyTimeoutMs / 1000) + " s (" + why + ")";
  return why;
}

// Closes a database with the statements prepared on it.
void Close(Store& s) {
  auto& cache = Conn().statements;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->first.first != s.db) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second);
    it = cache.erase(it);
  }
  if (s.db) sqlite3_close_v2(s.db);
  s.db = nullptr;
  s.path.clear();
  s.unpublished = false;
}

// Whether this process writes the store's database.
bool Writes(const Store& s) { return s.db != nullptr && sqlite3_db_readonly(s.db, "main") == 0; }

// Keeps kReserveBytes of the file system for the database at `path` in the
// file "<path>-reserve", as far as there is room.
void KeepReserve(const std::string& path) {
  const int fd = OpenFixedFile(path + "-reserve", O_RDWR | O_NONBLOCK, kDatabaseMode);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<off_t>(st.st_blocks) * 512 < kReserveBytes) {
    if (::posix_fallocate(fd, 0, kReserveBytes) != 0) {
      // A full file system: what was taken stays, the rest is taken later.
    }
  }
  ::close(fd);
}

// Gives up the reserve of the database at `path`: true when it held room.
bool ReleaseReserve(const std::string& path) {
  const int fd = ::open((path + "-reserve").c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_blocks > 0 &&
                    ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return held;
}

// The owner's change of the machine's part committed as `generation`: the
// members' copy is to follow (PublishChanges).
void MachineChanged(int64_t generation) {
  Store& s = Conn().machine;
  s.generation = generation;
  s.unpublished = true;
}

// Rewrites the database without its free pages and empties its log, which
// gives the room back to the file system and leaves nothing of what was
// deleted in either file.  No transaction may be open on `db`.
void Compact(sqlite3* db) {
  if (Exec(db, "VACUUM;")) Exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
}

int64_t FreeBytes(sqlite3* db) {
  Statement s(db, "SELECT freelist_count * page_size FROM pragma_freelist_count(), pragma_page_size();");
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

// `path` as the path of an SQLite URI.
std::string UriPath(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The log is checkpointed after a commit that leaves it at 1000 pages or
// more, as SQLite's own automatic checkpoint does, but not while a deletion
// runs: on a full file system its checkpoint would take the room the
// deletion was given, growing the database file with pages the deletion
// has just freed, before Compact shrinks it.
int AfterCommit(void*, sqlite3* db, const char*, int pages) {
  if (pages >= 1000 && !Conn().deleting)
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

// Asked before the mode is set: it is kept in the file, and setting it
// writes.
bool InWal(sqlite3* db) {
  Statement mode(db, "PRAGMA journal_mode;");
  return mode.Step() == SQLITE_ROW && mode.Text(0) == "wal";
}

// Opens `file` (the database at `path`, or for a reader the URI of a copy
// of it) as the store's database and runs `schema` (a function of the
// database answering whether it went well).  A writer puts a new database
// in WAL, which lets other processes read while one writes, keeps the log
// and its index between connections (a process that starts on a full file
// system still reads) with the log cut back to kLogSizeLimit, and takes the
// database's reserve.
template <class Schema>
sqlite3* OpenStore(Store& s, const std::string& path, const std::string& file, bool write, Schema schema) {
  sqlite3* db = nullptr;
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    std::string why = db != nullptr ? DatabaseFailure(db) : "out of memory";
    const LSTATUS status = db != nullptr ? FailureOf(db, ERROR_CANTOPEN) : ERROR_CANTOPEN;
    sqlite3_close_v2(db);
    return Failed(s, path, why, status);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  s.db = db;
  s.path = path;
  if (write) {
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (!InWal(db)) Exec(db, "PRAGMA journal_mode=WAL;");
    Exec(db, "PRAGMA synchronous=NORMAL;");
    Exec(db, "PRAGMA temp_store=MEMORY;");
    // Freed pages are not overwritten one by one (as a build with secure
    // deletion would), which would make a deletion need as much room as
    // what it deletes; Compact leaves nothing of them behind instead.
    Exec(db, "PRAGMA secure_delete=FAST;");
    sqlite3_wal_hook(db, &AfterCommit, nullptr);
    Exec(db, ("PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimit) + ";").c_str());
  }
  if (!schema(db)) {
    std::string why = DatabaseFailure(db);
    const LSTATUS status = FailureOf(db, ERROR_CANTOPEN);
    Close(s);
    return Failed(s, path, why, status);
  }
  if (write) KeepReserve(path);
  s.failure.clear();
  s.status = ERROR_SUCCESS;
  return db;
}

// Whether a database has its tables and hives (the machine's three, or a
// user's own), read without a write transaction: a process opens an
// existing registry without one, which neither waits for another writer
// nor needs room on the file system.
bool HasHives(sqlite3* db, bool machine) {
  Statement s(db, machine ? "SELECT (SELECT count(*) FROM keys WHERE id IN (1, 2, 3) AND parent = 0) = 3 AND"
                            " (SELECT count(*) FROM keys c JOIN keys s ON c.parent = s.id"
                            "  WHERE s.parent IN (1, 2) AND s.fold = 'SOFTWARE' AND c.fold = 'CLASSES') = 2 AND"
                            " (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'vals') = 1;"
                          : "SELECT (SELECT count(*) FROM keys WHERE id = 2 AND parent = 0) = 1 AND"
                            " (SELECT count(*) FROM keys c JOIN keys s ON c.parent = s.id"
                            "  WHERE s.parent = 2 AND s.fold = 'SOFTWARE' AND c.fold = 'CLASSES') = 1 AND"
                            " (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'vals') = 1 AND"
                            " (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'pending') = 1;");
  return s.Step() == SQLITE_ROW && s.Int(0) == 1;
}

// Whether the file `a` was last changed before `b`.
bool Older(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec < b.st_mtim.tv_sec
                                              : a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// The generation in the header of the database file `fd` (a copy, whose
// header is whole: it has no log), -1 when it is no database.
int64_t FileGeneration(int fd) {
  unsigned char header[64];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SQLite format 3", 16) != 0)
    return -1;
  return (int64_t{header[60] & 0x7f} << 24) | (int64_t{header[61]} << 16) | (int64_t{header[62]} << 8) | header[63];
}

// The generation of the members' copy in `folder`, -1 when there is none
// that is `owner`'s.
int64_t CopyGeneration(const std::filesystem::path& folder, uid_t owner) {
  const int fd = ::open((folder / kMembersCopyName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool owned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
  const int64_t generation = owned ? FileGeneration(fd) : -1;
  ::close(fd);
  return generation;
}

// Tells the members that the owner publishes `generation`: overwrites the
// same bytes each time, taken when the file was made, so that a full file
// system does not keep it from them.
void Announce(const std::filesystem::path& folder, int64_t generation) {
  const int fd = OpenFixedFile(folder / kGenerationName, O_RDWR | O_NONBLOCK, kMembersCopyMode);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    char text[kGenerationBytes + 1];
    std::snprintf(text, sizeof text, "%020lld\n", static_cast<long long>(generation));
    if (st.st_size < static_cast<off_t>(kGenerationBytes) && ::posix_fallocate(fd, 0, kGenerationBytes) != 0) {
      // No room for the file: the members cannot tell a copy behind.
    } else if (::pwrite(fd, text, kGenerationBytes, 0) != static_cast<ssize_t>(kGenerationBytes)) {
      // As above.
    }
  }
  ::close(fd);
}

// The generation `owner` last began to publish in `folder`, -1 when it is
// not known.
int64_t AnnouncedGeneration(const std::filesystem::path& folder, uid_t owner) {
  const int fd = ::open((folder / kGenerationName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  char text[kGenerationBytes + 1] = {};
  const bool owned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
  const bool read = owned && ::pread(fd, text, kGenerationBytes, 0) == static_cast<ssize_t>(kGenerationBytes);
  ::close(fd);
  if (!read || text[kGenerationBytes - 1] != '\n') return -1;
  int64_t generation = 0;
  for (size_t i = 0; i + 1 < kGenerationBytes; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    generation = generation * 10 + (text[i] - '0');
  }
  return generation;
}

// The connection the members' copy is written from: the owner's machine
// database opened once more, read-only, so that a copy is written without
// the registry's lock (Connection::lock) and the calls of other threads go
// on meanwhile.  One thread of the process writes a copy at a time.
struct Publisher {
  Mutex lock;
  sqlite3* db GUARDED_BY(lock) = nullptr;
  std::string path GUARDED_BY(lock);
};

Publisher& ThePublisher() {
  static Publisher* p = new Publisher;  // outlives static destructors
  return *p;
}

// Writes the members' copy of the owner's machine database at `path`,
// unless the copy there has the database's generation already: made under
// a private name beside it (the owner's alone until it is whole), then
// given the group and mode the members read and renamed over the old copy,
// so a member always opens a whole copy and holds up nobody by keeping or
// locking one.  One process writes at a time (the lock file "-publish",
// the owner's alone), each from a snapshot taken once it has the lock, so
// the copy renamed last holds every change committed before it, and a
// change another process has published already costs nothing more.
// Answers the generation the copy has then, -1 when it could not be
// written (it is tried again on the next call).
int64_t WriteMembersCopy(Publisher& p, const std::string& path) REQUIRES(p.lock) {
  if (p.path != path) {
    sqlite3_close_v2(p.db);
    p.db = nullptr;
    p.path.clear();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return -1;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Written without waiting for the disk (the copy takes the setting of
    // the connection it is made from; a sync cost an HKLM change some
    // 20 ms): a copy that did not reach the disk before a crash has
    // another generation than the database, and the owner's next process
    // writes it again.  A file system that renames before the data is
    // written (not ext4, which flushes a file renamed over another) may
    // leave the members a broken copy until the owner's next change.
    Exec(db, "PRAGMA synchronous=OFF;");
    p.db = db;
    p.path = path;
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const int lock = OpenFixedFile(path + "-publish", O_RDWR | O_NONBLOCK, kDatabaseMode);
  if (lock < 0) return -1;
  struct stat st {};
  if (::fstat(lock, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::flock(lock, LOCK_EX) != 0) {
    ::close(lock);
    return -1;
  }
  const int64_t generation = Generation(p.db);
  // A root made before the database counted its changes (generation 0)
  // has its copy written each time it is asked for.
  if (generation > 0 && CopyGeneration(folder, ::geteuid()) == generation) {
    ::close(lock);
    return generation;
  }
  if (generation >= 0) Announce(folder, generation);
  std::string temp = (folder / ("." + std::string(kMembersCopyName) + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  bool ok = fd >= 0;
  if (ok) {
    sqlite3_stmt* copy = nullptr;
    ok = sqlite3_prepare_v2(p.db, "VACUUM INTO ?1;", -1, &copy, nullptr) == SQLITE_OK &&
         sqlite3_bind_text(copy, 1, temp.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(copy) == SQLITE_DONE;
    sqlite3_finalize(copy);
  }
  // The snapshot the copy was made from may be newer than `generation`.
  const int64_t written = ok ? FileGeneration(fd) : -1;
  ok = ok && written >= 0;
  if (ok && ::fchown(fd, static_cast<uid_t>(-1), SharingGroup()) != 0) {
    // Not a member of that group: the user's own group keeps it.
  }
  ok = ok && ::fchmod(fd, kMembersCopyMode) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), (folder / kMembersCopyName).c_str()) == 0;
  if (!ok && fd >= 0) ::unlink(temp.c_str());
  if (ok && written != generation) Announce(folder, written);
  ::close(lock);
  return ok ? written : -1;
}

// Writes the members' copy for what this process has not published yet
// (WriteMembersCopy); the one thread of the process that writes a copy.
void PublishAsOne(Publisher& p) REQUIRES(p.lock) {
  Connection& c = Conn();
  std::string path;
  {
    // Another thread may have published it meanwhile.
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    if (!c.machine.unpublished || !Writes(c.machine)) return;
    path = c.machine.path;
  }
  const int64_t written = WriteMembersCopy(p, path);
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // A change another thread committed after the copy's snapshot is its own
  // to publish.
  if (written >= 0 && c.machine.path == path && written >= c.machine.generation) c.machine.unpublished = false;
}

// Brings the members' copy up to this process's last change of the
// machine's part, or to what the opening of the database found
// unpublished.  A call that `changed` it (or opened it) returns only once
// the copy holds the change, so that a member sees a change once its call
// has returned; any other call writes a copy left unwritten only when no
// other thread is writing one, and never waits.  Runs without the
// registry's lock, which the caller does not hold: the calls of other
// threads go on while a copy is written.  A copy that could not be written
// (a full file system) leaves the change made and its call answering
// success: the copy is written again on this process's next call and by
// the owner's next process that opens the registry, and the members can
// tell that theirs is behind (RegistryFailure).
void PublishChanges(bool changed) {
  Connection& c = Conn();
  {
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    if (!c.machine.unpublished || !Writes(c.machine)) return;
  }
  Publisher& p = ThePublisher();
  if (changed) {
    MutexLock publishing(p.lock);
    PublishAsOne(p);
  } else if (p.lock.try_lock()) {
    PublishAsOne(p);
    p.lock.unlock();
  }
}

// A member opens the owner's copy, read-only and as immutable: SQLite takes
// no lock on it and makes no file beside it.
sqlite3* OpenMembersCopy(Store& s, const std::string& path, uid_t owner) {
  const std::string copy = (std::filesystem::path(path).parent_path() / kMembersCopyName).string();
  const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT)
      return Failed(s, copy, "the root's owner has not made the registry yet (the owner's next use of the registry does)");
    return Failed(s, copy, OpenFailure(copy, error), OpenStatus(error));
  }
  struct stat st {};
  const bool owned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
  s.generation = owned ? FileGeneration(fd) : -1;
  ::close(fd);
  if (!owned) return Failed(s, copy, "the file is not the root owner's, and is never taken for the registry");
  // The file opened here, or one the owner renamed in since: a newer one is
  // opened again on the next call, an older one never.
  s.copyDevice = st.st_dev;
  s.copyInode = st.st_ino;
  return OpenStore(s, path, "file:" + UriPath(copy) + "?immutable=1", false,
                   [](sqlite3* db) { return Exec(db, "SELECT 1 FROM keys LIMIT 1;"); });
}

// Whether a member's copy is still the one the owner last published.
bool CopyIsCurrent(const Store& s) {
  struct stat st {};
  const std::string copy = (std::filesystem::path(s.path).parent_path() / kMembersCopyName).string();
  return ::stat(copy.c_str(), &st) == 0 && st.st_dev == s.copyDevice && st.st_ino == s.copyInode;
}

// The connection to this root's machine database, opened (and the schema
// made) on first use and again whenever PX480N_ROOT names another root; a
// member's again whenever the owner has published a newer copy.
sqlite3* MachineDatabase() {
  Store& s = Conn().machine;
  const std::string path = (RootFolder() / kDatabaseName).string();
  if (s.db && s.path == path && (Writes(s) || CopyIsCurrent(s))) return s.db;
  Close(s);
  // The database is the root's owner's: made here by the owner with its
  // final mode, read and written by the owner alone, and never opened
  // through a link.  Anyone else reads the owner's copy, and only the
  // owner's: a file another user put at the name is never taken for the
  // registry.
  struct stat root {};
  if (::stat(RootFolder().c_str(), &root) != 0) return Failed(s, path, std::strerror(errno), OpenStatus(errno));
  if (root.st_uid != ::geteuid()) return OpenMembersCopy(s, path, root.st_uid);
  const int fd = OpenFixedFile(path, O_RDWR | O_NONBLOCK, kDatabaseMode);
  if (fd < 0) {
    const int error = errno;
    return Failed(s, path, OpenFailure(path, error), OpenStatus(error));
  }
  struct stat st {};
  const bool owned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == root.st_uid;
  // A root made when the members read this file had it 0640.
  if (owned && (st.st_mode & 07777) != kDatabaseMode) ::fchmod(fd, kDatabaseMode);
  ::close(fd);
  if (!owned) return Failed(s, path, "the file is not the root owner's, and is never taken for the registry");
  sqlite3* opened = OpenStore(s, path, path, true, [](sqlite3* db) {
    // An existing registry is opened without a write transaction.
    return HasHives(db, true) || (Exec(db, "BEGIN IMMEDIATE;") && Exec(db, kTables) && Exec(db, kMachineHives) &&
                                  Exec(db, "PRAGMA user_version=1;") && Exec(db, "COMMIT;"));
  });
  if (!opened) return nullptr;
  // The log and its index had the database's old mode too.  By name, never
  // opened: closing a descriptor of a file would drop the locks SQLite
  // holds on it in this process.
  struct stat copy {}, changed = st;
  for (const char* beside : {"-wal", "-shm"}) {
    struct stat fs {};
    if (::lstat((path + beside).c_str(), &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_uid != ::geteuid()) continue;
    if ((fs.st_mode & 07777) != kDatabaseMode) ::fchmodat(AT_FDCWD, (path + beside).c_str(), kDatabaseMode, 0);
    // The index changes as processes read; the log as they commit.
    if (std::strcmp(beside, "-wal") == 0 && Older(changed, fs)) changed = fs;
  }
  // A copy of another generation than the database's (a process that
  // found no room for it, or died before it published) is written again
  // once the call that opened the database is done; a root made before
  // the database counted its changes goes by the files' times.
  s.generation = Generation(opened);
  const std::string members = (RootFolder() / kMembersCopyName).string();
  s.unpublished = CopyGeneration(RootFolder(), root.st_uid) != s.generation ||
                  (s.generation == 0 && (::stat(members.c_str(), &copy) != 0 || Older(copy, changed)));
  return opened;
}

// The subtree of row 2 in a database, the row included.
#define PX_SHARED_CURRENT_USER \
  "WITH RECURSIVE t(id) AS (SELECT 2 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "

// Roots made before every user had a database of its own kept
// HKEY_CURRENT_USER in the machine's database, where only the root's owner
// could write: what is there is the owner's.  The owner's own database, new
// and empty, takes it over with its ids (unique in the machine's database,
// so unique here, and the ids made later follow them).  Runs in the new
// database's first transaction; answers whether it went well, and
// `*taken` whether the machine's copy is to go.
bool TakeOverSharedCurrentUser(sqlite3* db, bool* taken) {
  *taken = false;
  if (Statement(db, "SELECT 1 FROM keys LIMIT 1;").Step() == SQLITE_ROW) return true;  // not new
  sqlite3* machine = MachineDatabase();
  if (!machine || sqlite3_db_readonly(machine, "main") != 0) return true;  // not the owner's
  Transaction read(machine, false);
  if (!read.ok()) return false;
  Statement keys(machine,
                 PX_SHARED_CURRENT_USER "SELECT id, parent, name, fold, mtime FROM keys WHERE id IN (SELECT id FROM t);");
  int rc;
  while ((rc = keys.Step()) == SQLITE_ROW) {
    Statement put(db, "INSERT INTO keys(id, parent, name, fold, mtime) VALUES(?1, ?2, ?3, ?4, ?5);");
    put.Bind(1, keys.Int(0)).Bind(2, keys.Int(1)).Bind(3, keys.Text(2)).Bind(4, keys.Text(3)).Bind(5, keys.Int(4));
    if (!put.Run()) return false;
  }
  if (rc != SQLITE_DONE) return false;
  // In the order they were first written, which enumeration keeps.
  Statement vals(machine, PX_SHARED_CURRENT_USER
                 "SELECT key, name, fold, type, data FROM vals WHERE key IN (SELECT id FROM t) ORDER BY rowid;");
  while ((rc = vals.Step()) == SQLITE_ROW) {
    Statement put(db, "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5);");
    put.Bind(1, vals.Int(0)).Bind(2, vals.Text(1)).Bind(3, vals.Text(2)).Bind(4, vals.Int(3)).BindBlob(5, vals.Text(4));
    if (!put.Run()) return false;
  }
  *taken = rc == SQLITE_DONE;
  return *taken;
}

// Once the owner's own database holds it, the machine's copy of the old
// shared HKEY_CURRENT_USER goes, so the members who read the machine's
// database no longer see it (the hive's row stays, and the empty
// Software\Classes the machine's schema keeps below it).  Should this fail
// or the process die first, the copy stays behind as it was, and nothing
// reads it.
void ForgetSharedCurrentUser() {
  sqlite3* machine = MachineDatabase();
  int64_t generation = 0;
  {
    Transaction txn(machine, true, true);
    if (!txn.ok()) return;
    if (!Statement(machine, PX_SHARED_CURRENT_USER "DELETE FROM vals WHERE key IN (SELECT id FROM t);").Run() ||
        !Statement(machine, PX_SHARED_CURRENT_USER "DELETE FROM keys WHERE id IN (SELECT id FROM t) AND id <> 2;")
             .Run() ||
        !Exec(machine, kMachineHives) || txn.Commit() != ERROR_SUCCESS)
      return;
    generation = txn.generation();
  }
  // Nor does anything of it stay in the database's free pages or its log.
  Compact(machine);
  MachineChanged(generation);
}

#undef PX_SHARED_CURRENT_USER

// The connection to this user's own database, "registry.db" in the user's
// private folder (made 0600 and the user's alone), opened on first use and
// again whenever the root or the user changes.  With `make` it is made when
// missing; without, a user who has none yet gets null and no failure.
sqlite3* UserDatabase(bool make) {
  Store& s = Conn().user;
  std::string path = (UserPrivateFolderName() / kDatabaseName).string();
  if (s.db && s.path == path) return s.db;
  Close(s);
  s.failure.clear();
  s.status = ERROR_SUCCESS;
  struct stat st {};
  if (!make && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  // The folder is made, or found to be this user's alone, before anything
  // in it is opened.
  const std::filesystem::path folder = UserPrivateFolder();
  if (folder.empty())
    return Failed(s, path, "the user's private folder cannot be made or is not the user's alone",
                  GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED
                  : GetLastError() == ERROR_DISK_FULL   ? ERROR_DISK_FULL
                                                        : ERROR_CANTOPEN);
  // Made just now beside a name another user took: the folder it answers.
  path = (folder / kDatabaseName).string();
  const int fd = make ? OpenFixedFile(path, O_RDWR | O_NONBLOCK, kDatabaseMode)
                      : ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (!make && error == ENOENT) return nullptr;
    return Failed(s, path, OpenFailure(path, error), OpenStatus(error));
  }
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (own && (st.st_mode & 07777) != kDatabaseMode) ::fchmod(fd, kDatabaseMode);
  ::close(fd);
  if (!own) return Failed(s, path, "the file is not this user's, and is never taken for the registry");
  bool taken = false;
  sqlite3* opened = OpenStore(s, path, path, true, [&taken](sqlite3* db) {
    return HasHives(db, false) || (Exec(db, "BEGIN IMMEDIATE;") && Exec(db, kTables) &&
                                   TakeOverSharedCurrentUser(db, &taken) && Exec(db, kUserRows) &&
                                   Exec(db, "COMMIT;"));
  });
  if (opened && taken) ForgetSharedCurrentUser();
  return opened;
}

// A forked child must not touch its parent's connections; it opens its own.
// Not checked: the child is the process's one thread, and the locks are made
// anew here.  Nothing here allocates or frees: a child of a threaded process
// may make only async-signal-safe calls, and an allocator lock another
// thread held at the fork stays held in the child (AddressSanitizer's does),
// so a free here could wait for good.
void ForgetConnectionInChild() NO_THREAD_SAFETY_ANALYSIS {
  Connection& c = Conn();
  new (&c.lock) std::recursive_mutex;
  for (Store* s : {&c.machine, &c.user}) {
    s->db = nullptr;
    s->path.clear();
    s->unpublished = false;
  }
  c.deleting = false;
  // The parent's statements stay in the map, neither finalised nor freed:
  // their databases stay allocated in the child too, so no connection of
  // the child's is ever found under their keys.
  Publisher& p = ThePublisher();
  new (&p.lock) Mutex;
  p.db = nullptr;
  p.path.clear();
}

[[maybe_unused]] const bool g_atfork = [] {
  pthread_atfork(nullptr, nullptr, &ForgetConnectionInChild);
  return true;
}();

}  // namespace registry

using namespace registry;

std::string RegistryFailure() {
  Connection& c = Conn();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  if (MachineDatabase() == nullptr) return c.machine.failure;
  if (Writes(c.machine)) return {};
  // A member's copy older than the owner's last change.
  struct stat root {};
  if (::stat(RootFolder().c_str(), &root) != 0) return {};
  const int64_t announced = AnnouncedGeneration(RootFolder(), root.st_uid);
  if (announced <= c.machine.generation) return {};
  return (RootFolder() / kMembersCopyName).string() + ": older than the root owner's last change of the registry" +
         " (generation " + std::to_string(c.machine.generation) + " of " + std::to_string(announced) +
         "); the owner's next use of the registry writes it again";
}

}  // namespace px
