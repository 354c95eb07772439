// The registry over SQLite databases under the root.
//
// The machine's part (HKLM, HKU and so the machine's half of HKCR) is one
// database, "registry.db" in the root, the root owner's alone: every
// process of the owner reads and writes it.  The members of the group read
// "registry.members.db", a copy the owner's processes write beside it under
// a private name and rename over the old one after each change: a member
// that holds a lock on its copy, or keeps it open, holds up no writer.
// The machine's database counts its changes (its generation, kept in the
// header's user version, which a copy carries along): a copy whose
// generation is not the database's is written again by the owner's next
// call or next process, and "registry.members.db-generation" says which
// generation the owner last began to publish, so that a member can tell a
// copy older than the owner's last change.
// HKEY_CURRENT_USER (and so the user's half of HKCR) is each user's own
// database, "registry.db" in the user's private folder, which nobody else
// opens.
//
// Both have the same tables:
// keys(id, parent, name, fold, mtime): one row per key; the hives are the
//   fixed rows 1 (HKLM), 2 (HKCU) and 3 (HKU).  The machine's database keeps
//   row 2 as roots made before every user had a database of its own have
//   it; the user's has row 2 alone.  Ids only grow in each database, so a
//   handle to a deleted key never finds a newer key in its place.
// vals(key, name, fold, type, data): one row per value; strings are stored
//   as UTF-8 without their terminators.
// `fold` is the upper-cased name, which makes the comparison
// case-insensitive while `name` keeps the case it was created with.
//
// Each database is bounded (a value's size, the bytes its keys and values
// take), and each keeps a reserve file beside it ("-reserve") that is given
// up when a deletion finds the file system full, so that a user can always
// give room back by deleting its own keys.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "platform/handles.h"
#include "platform/privatefiles.h"
#include "platform/root.h"
#include "platform/safefile.h"
#include "platform/textconv.h"
#include "platform/threadsafety.h"
#include "platform/winreg.h"

namespace px {
namespace {

constexpr int64_t kMachineHive = 1;
constexpr int64_t kUserHive = 2;
constexpr int64_t kUsersHive = 3;
constexpr const char* kDatabaseName = "registry.db";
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
// The bytes a database's keys and values may take (its pages in use): a
// change that grows a database past them answers ERROR_NOT_ENOUGH_QUOTA.
// The stack keeps a few hundred kilobytes at most; the bound keeps a user
// from filling the root's file system through its registry.
constexpr int64_t kMaxDatabaseBytes = 16 * 1024 * 1024;
// Room a deletion needs in the log, with freed pages not overwritten: a few
// pages for the keys and the free list (measured: the deletion of 8 MiB of
// 1 MiB values on a full file system went through on this reserve).
constexpr off_t kReserveBytes = 512 * 1024;
// The log is cut back to this size when it is checkpointed, so that a large
// change leaves no large log behind.
constexpr int64_t kLogSizeLimit = 4 * 1024 * 1024;
// Freed pages beyond this are given back to the file system after a
// deletion.
constexpr int64_t kFreeBytesKept = 1024 * 1024;

// ---- Database ------------------------------------------------------------------

// One of the two databases as this process has it open.
struct Store {
  sqlite3* db = nullptr;
  std::string path;  // the database's own file (for a member, the owner's)
  // A member reads the copy whose file it opened (device and inode), and
  // opens the newer one once the owner has replaced it.
  dev_t copyDevice = 0;
  ino_t copyInode = 0;
  // The owner's change is not in the members' copy yet.
  bool unpublished = false;
  // The owner's: the machine's generation after this process's last change
  // (or as it was found on opening), which the copy must reach.  A
  // member's: the generation of the copy it opened.
  int64_t generation = 0;
  // Why the database did not open the last time it was asked for, and what
  // a call answers then (ERROR_CANTOPEN; ERROR_ACCESS_DENIED for want of a
  // right, ERROR_DISK_FULL on a full file system).
  std::string failure;
  LSTATUS status = ERROR_SUCCESS;
};

// Both databases behind one lock, so a call that reads or writes both
// takes them in one order.
struct Connection {
  std::recursive_mutex lock;
  Store machine;
  Store user;
  // A deletion runs (Deleting): the log is not checkpointed on commit.
  bool deleting = false;
  // Prepared statements by their database and SQL text (always a literal),
  // kept for the life of the connection: preparing costs more than running
  // them.
  std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*> statements;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int i, const std::string& bytes) {
    if (stmt_) sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;  // a fresh statement because the cached one is in use
};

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

// One transaction: rolled back unless committed.  A writing one refuses to
// commit a database grown past its bound (a database already past it, say
// by a bound made smaller, may still shrink); a counted one (the machine's)
// adds one to the database's generation with what it commits.
class Transaction {
 public:
  Transaction(sqlite3* db, bool write, bool counted = false) : db_(db), write_(write), counted_(counted) {
    ok_ = db && Exec(db, write ? "BEGIN IMMEDIATE;" : "BEGIN;");
    if (ok_ && write) inUse_ = BytesInUse(db);
  }
  ~Transaction() {
    if (ok_ && !done_) Exec(db_, "ROLLBACK;");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return ok_; }
  bool writes() const { return ok_ && write_; }
  // The generation a counted transaction committed.
  int64_t generation() const { return generation_; }
  LSTATUS Commit() {
    done_ = true;
    if (write_ && counted_) {
      const int64_t was = Generation(db_);
      // The header keeps 32 bits: some two thousand million changes.
      generation_ = was >= 0 && was < INT32_MAX ? was + 1 : 1;
      if (!Exec(db_, ("PRAGMA user_version=" + std::to_string(generation_) + ";").c_str())) {
        const LSTATUS status = WriteFailure(db_);
        Exec(db_, "ROLLBACK;");
        return status;
      }
    }
    if (write_) {
      const int64_t inUse = BytesInUse(db_);
      if (inUse > kMaxDatabaseBytes && inUse > inUse_) {
        Exec(db_, "ROLLBACK;");
        return ERROR_NOT_ENOUGH_QUOTA;
      }
    }
    if (Exec(db_, "COMMIT;")) return ERROR_SUCCESS;
    const LSTATUS status = WriteFailure(db_);
    Exec(db_, "ROLLBACK;");
    return status;
  }

 private:
  sqlite3* db_;
  bool write_;
  bool counted_;
  bool ok_ = false;
  bool done_ = false;
  int64_t inUse_ = 0;
  int64_t generation_ = 0;
};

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
  Announce(folder, generation);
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
// anew here.
void ForgetConnectionInChild() NO_THREAD_SAFETY_ANALYSIS {
  Connection& c = Conn();
  new (&c.lock) std::recursive_mutex;
  for (Store* s : {&c.machine, &c.user}) {
    s->db = nullptr;
    s->path.clear();
    s->unpublished = false;
  }
  c.deleting = false;
  c.statements.clear();  // the parent's; never finalised here
  Publisher& p = ThePublisher();
  new (&p.lock) Mutex;
  p.db = nullptr;
  p.path.clear();
}

[[maybe_unused]] const bool g_atfork = [] {
  pthread_atfork(nullptr, nullptr, &ForgetConnectionInChild);
  return true;
}();

// ---- Names ---------------------------------------------------------------------

std::string Fold(std::wstring_view name) { return WideToUtf8(FoldCase(name)); }

// Splits "A\B\C\" into its parts; empty parts (doubled or trailing
// backslashes) are skipped.  False when a part is too long for a key name.
bool SplitPath(LPCWSTR path, std::vector<std::wstring>* parts) {
  parts->clear();
  if (!path) return true;
  std::wstring_view rest(path);
  while (!rest.empty()) {
    size_t cut = rest.find(L'\\');
    std::wstring_view part = rest.substr(0, cut);
    if (!part.empty()) {
      if (part.size() > PX_REG_MAX_KEY_NAME) return false;
      parts->emplace_back(part);
    }
    if (cut == std::wstring_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return true;
}

// ---- Keys ----------------------------------------------------------------------

// One key as a handle sees it.  A key of HKEY_CLASSES_ROOT stands on up to
// two real keys: the user's (read first) and the machine's (written first).
// A layer's id is one of its database's: the user's own or the machine's.
struct Layer {
  int64_t id;
  bool user;
  bool hollow = false;  // emptied by a change the machine's part has still to take
};

// The databases one call works on: the machine's, and the user's own (null
// while the call needs none, or for HKEY_CLASSES_ROOT while the user has
// none yet).
struct Hives {
  sqlite3* machine = nullptr;
  sqlite3* user = nullptr;
  bool pending = false;  // the user's part notes changes the machine's has still to take
  sqlite3* Of(const Layer& l) const { return l.user ? user : machine; }
};

// A change of a key of HKEY_CLASSES_ROOT that stands in both databases is
// decided in the user's: the machine's key it deletes or empties is noted
// there in the same transaction, and a reader through the user's half sees
// the machine's key as the note says until the machine's part has taken
// the change and the note is gone.
enum class Noted { kNothing, kDeleted, kEmptied };

Noted NoteOf(const Hives& hives, const Layer& l) {
  if (l.user || !hives.pending) return Noted::kNothing;
  Statement s(hives.user, "SELECT whole FROM pending WHERE id = ?1;");
  if (s.Bind(1, l.id).Step() != SQLITE_ROW) return Noted::kNothing;
  return s.Int(0) != 0 ? Noted::kDeleted : Noted::kEmptied;
}

// Applies a layer's note: false when its key is deleted.
bool Settle(const Hives& hives, Layer* l) {
  l->hollow = false;
  switch (NoteOf(hives, *l)) {
    case Noted::kDeleted:
      return false;
    case Noted::kEmptied:
      l->hollow = true;
      return true;
    case Noted::kNothing:
      break;
  }
  return true;
}

// Whether this process may change a layer: the user's own part always, the
// machine's only as the root's owner (a member reads it).
bool Writable(const Hives& hives, const Layer& l) {
  sqlite3* db = hives.Of(l);
  return db != nullptr && sqlite3_db_readonly(db, "main") == 0;
}

class RegistryKey : public KernelObject {
 public:
  const char* Kind() const override { return "registry key"; }
  std::vector<Layer> layers;  // read order: the user's before the machine's
  std::wstring path;          // for access rules, e.g. HKEY_LOCAL_MACHINE\Software
  REGSAM access = KEY_ALL_ACCESS;
  // The files of the databases its layers' ids belong to, as the handle was
  // opened: an id names a key only in its own database, and a root or user
  // changed since then has other databases, where the same id is another
  // key.
  std::string machineFile, userFile;

  const Layer& WriteLayer() const { return layers.back(); }
};

struct DeniedRule {
  std::wstring fold;
  REGSAM rights;
};

std::mutex g_rulesLock;
std::vector<DeniedRule>& Rules() {
  static auto* rules = new std::vector<DeniedRule>;
  return *rules;
}

bool Denied(const std::wstring& path, REGSAM rights) {
  std::lock_guard<std::mutex> guard(g_rulesLock);
  if (Rules().empty()) return false;
  if (rights & MAXIMUM_ALLOWED) rights |= KEY_ALL_ACCESS;
  const std::wstring folded = FoldCase(path);
  for (const DeniedRule& r : Rules()) {
    const bool below = folded.size() > r.fold.size() && folded.compare(0, r.fold.size(), r.fold) == 0 &&
                       folded[r.fold.size()] == L'\\';
    if ((folded == r.fold || below) && (rights & r.rights & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY))) return true;
  }
  return false;
}

std::optional<int64_t> Child(sqlite3* db, int64_t parent, const std::wstring& name) {
  Statement s(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2;");
  s.Bind(1, parent).Bind(2, Fold(name));
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return s.Int(0);
}

bool KeyExists(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT 1 FROM keys WHERE id = ?1;");
  s.Bind(1, id);
  return s.Step() == SQLITE_ROW;
}

void Touch(sqlite3* db, int64_t id) {
  Statement s(db, "UPDATE keys SET mtime = ?1 WHERE id = ?2;");
  s.Bind(1, static_cast<int64_t>(FileTimeToTicks(FileTimeNow()))).Bind(2, id).Run();
}

// Ensures a key path below parent exists, creating what is missing.
std::optional<int64_t> EnsurePath(sqlite3* db, int64_t parent, const std::vector<std::wstring>& parts, bool* created) {
  int64_t id = parent;
  for (const std::wstring& part : parts) {
    if (auto child = Child(db, id, part)) {
      id = *child;
      continue;
    }
    Statement s(db, "INSERT INTO keys(parent, name, fold, mtime) VALUES(?1, ?2, ?3, ?4);");
    s.Bind(1, id).Bind(2, WideToUtf8(part)).Bind(3, Fold(part)).Bind(4, static_cast<int64_t>(FileTimeToTicks(FileTimeNow())));
    if (!s.Run()) return std::nullopt;
    id = sqlite3_last_insert_rowid(db);
    if (created) *created = true;
  }
  return id;
}

std::vector<Layer> Walk(const Hives& hives, const RegistryKey& key, const std::vector<std::wstring>& parts);

// The key a predefined or opened handle names, with its layers checked to
// exist.  Fills *status when it answers null.
std::shared_ptr<RegistryKey> Resolve(const Hives& hives, HKEY h, LSTATUS* status) {
  auto key = std::make_shared<RegistryKey>();
  if (h == HKEY_LOCAL_MACHINE) {
    key->layers = {{kMachineHive, false}};
    key->path = L"HKEY_LOCAL_MACHINE";
  } else if (h == HKEY_CURRENT_USER) {
    key->layers = {{kUserHive, true}};
    key->path = L"HKEY_CURRENT_USER";
  } else if (h == HKEY_USERS) {
    key->layers = {{kUsersHive, false}};
    key->path = L"HKEY_USERS";
  } else if (h == HKEY_CLASSES_ROOT) {
    const std::vector<std::wstring> classes{L"Software", L"Classes"};
    RegistryKey halves;
    if (hives.user) halves.layers.push_back({kUserHive, true});
    halves.layers.push_back({kMachineHive, false});
    std::erase_if(halves.layers, [&hives](Layer& l) { return !Settle(hives, &l); });
    // The machine's classes always exist; the user's join when the user
    // keeps any.
    key->layers = Walk(hives, halves, classes);
    if (key->layers.empty() || key->layers.back().user) {
      *status = ERROR_CANTREAD;
      return nullptr;
    }
    key->path = L"HKEY_CLASSES_ROOT";
  } else {
    auto opened = LookupHandleAs<RegistryKey>(reinterpret_cast<HANDLE>(h));
    if (!opened) {
      *status = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    auto live = std::make_shared<RegistryKey>(*opened);
    live->layers.clear();
    const Connection& c = Conn();
    for (Layer l : opened->layers) {
      const bool sameFile = l.user ? c.user.path == opened->userFile : c.machine.path == opened->machineFile;
      if (sameFile && hives.Of(l) && KeyExists(hives.Of(l), l.id) && Settle(hives, &l)) live->layers.push_back(l);
    }
    if (live->layers.empty()) {
      *status = ERROR_KEY_DELETED;
      return nullptr;
    }
    return live;
  }
  return key;
}

// Walks parts below key; answers the layers found for the last part (empty
// when the key does not exist).
std::vector<Layer> Walk(const Hives& hives, const RegistryKey& key, const std::vector<std::wstring>& parts) {
  std::vector<Layer> layers = key.layers;
  for (const std::wstring& part : parts) {
    std::vector<Layer> next;
    for (const Layer& l : layers) {
      if (l.hollow) continue;
      auto child = Child(hives.Of(l), l.id, part);
      Layer found{child.value_or(0), l.user};
      if (child && Settle(hives, &found)) next.push_back(found);
    }
    layers = std::move(next);
    if (layers.empty()) break;
  }
  return layers;
}

std::wstring JoinPath(const std::wstring& base, const std::vector<std::wstring>& parts) {
  std::wstring path = base;
  for (const std::wstring& p : parts) path += L"\\" + p;
  return path;
}

// Hands out a handle of a key found in the databases the call opened.
HKEY Publish(std::shared_ptr<RegistryKey> key) {
  const Connection& c = Conn();
  key->machineFile = c.machine.path;
  key->userFile = c.user.path;
  return reinterpret_cast<HKEY>(InsertHandle(std::move(key)));
}

// ---- Values --------------------------------------------------------------------

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// What a caller hands to RegSetValueExW, as it is stored.
std::string ToStored(DWORD type, const BYTE* data, DWORD cb) {
  if (!data || cb == 0) return {};
  if (!IsStringType(type)) return std::string(reinterpret_cast<const char*>(data), cb);
  std::wstring text(cb / sizeof(WCHAR), L'\0');
  std::memcpy(text.data(), data, text.size() * sizeof(WCHAR));
  while (!text.empty() && text.back() == L'\0') text.pop_back();  // terminators are added back on reading
  return WideToUtf8(text);
}

// The bytes a reader gets: strings as WCHAR text with their terminators.
std::string FromStored(DWORD type, const std::string& stored) {
  if (!IsStringType(type)) return stored;
  std::wstring text = Utf8ToWide(stored);
  text.push_back(L'\0');
  if (type == REG_MULTI_SZ) text.push_back(L'\0');
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

struct Value {
  std::wstring name;
  std::string fold;
  DWORD type = REG_NONE;
  std::string bytes;  // as a reader gets them
};

std::optional<Value> FindValue(const Hives& hives, const RegistryKey& key, LPCWSTR name) {
  const std::string fold = Fold(name ? name : L"");
  for (const Layer& l : key.layers) {
    if (l.hollow) continue;
    Statement s(hives.Of(l), "SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2;");
    s.Bind(1, l.id).Bind(2, fold);
    if (s.Step() == SQLITE_ROW) {
      const auto type = static_cast<DWORD>(s.Int(1));
      return Value{Utf8ToWide(s.Text(0)), fold, type, FromStored(type, s.Text(2))};
    }
  }
  return std::nullopt;
}

// Every value of the key, the user's hiding the machine's of the same name,
// in the order they were first written.
std::vector<Value> AllValues(const Hives& hives, const RegistryKey& key) {
  std::vector<Value> out;
  for (const Layer& l : key.layers) {
    if (l.hollow) continue;
    Statement s(hives.Of(l), "SELECT name, fold, type, data FROM vals WHERE key = ?1 ORDER BY rowid;");
    s.Bind(1, l.id);
    while (s.Step() == SQLITE_ROW) {
      std::string fold = s.Text(1);
      bool hidden = false;
      for (const Value& v : out) hidden = hidden || v.fold == fold;
      if (hidden) continue;
      const auto type = static_cast<DWORD>(s.Int(2));
      out.push_back(Value{Utf8ToWide(s.Text(0)), std::move(fold), type, FromStored(type, s.Text(3))});
    }
  }
  return out;
}

// Subkey names in name order, the layers merged.
std::vector<std::wstring> AllSubkeys(const Hives& hives, const RegistryKey& key) {
  std::vector<std::pair<std::string, std::wstring>> names;
  for (const Layer& l : key.layers) {
    if (l.hollow) continue;
    Statement s(hives.Of(l), "SELECT name, fold, id FROM keys WHERE parent = ?1;");
    s.Bind(1, l.id);
    while (s.Step() == SQLITE_ROW) {
      Layer child{s.Int(2), l.user};
      if (!Settle(hives, &child)) continue;
      std::string fold = s.Text(1);
      bool seen = false;
      for (const auto& n : names) seen = seen || n.first == fold;
      if (!seen) names.emplace_back(std::move(fold), Utf8ToWide(s.Text(0)));
    }
  }
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return CompareNoCase(a.second, b.second) < 0; });
  std::vector<std::wstring> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(std::move(n.second));
  return out;
}

// Copies a value's bytes under the size-probe rules.
LSTATUS CopyValue(const Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  if (lpType) *lpType = v.type;
  if (!lpcbData) return ERROR_SUCCESS;
  const auto size = static_cast<DWORD>(v.bytes.size());
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData) std::memcpy(lpData, v.bytes.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// Deletes a key with everything below it (values included).
bool DeleteSubtree(sqlite3* db, int64_t id) {
  Statement vals(db,
                 "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
                 " DELETE FROM vals WHERE key IN (SELECT id FROM t);");
  if (!vals.Bind(1, id).Run()) return false;
  Statement keys(db,
                 "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
                 " DELETE FROM keys WHERE id IN (SELECT id FROM t);");
  return keys.Bind(1, id).Run();
}

bool HasSubkeys(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1;");
  return s.Bind(1, id).Step() == SQLITE_ROW;
}

// Opens the databases the key a handle names stands on.  The status when
// one it cannot do without does not open (HKEY_CLASSES_ROOT goes on with the
// machine's classes alone); HKEY_CURRENT_USER makes the user's own
// database on its first use.
LSTATUS OpenHives(HKEY h, Hives* hives) {
  Connection& c = Conn();
  bool machine = false, user = false, makeUser = false;
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_USERS) {
    machine = true;
  } else if (h == HKEY_CURRENT_USER) {
    user = makeUser = true;
  } else if (h == HKEY_CLASSES_ROOT) {
    machine = user = true;
  } else if (auto opened = LookupHandleAs<RegistryKey>(reinterpret_cast<HANDLE>(h))) {
    for (const Layer& l : opened->layers) (l.user ? user : machine) = true;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  if (machine && !(hives->machine = MachineDatabase())) return c.machine.status;
  if (user && !(hives->user = UserDatabase(makeUser)) && !c.user.failure.empty() && (makeUser || !machine))
    return c.user.status;
  return ERROR_SUCCESS;
}

// Empties a key: its values and every key below it go, the key stays.
bool EmptyKey(sqlite3* db, int64_t id) {
  std::vector<int64_t> children;
  {
    Statement s(db, "SELECT id FROM keys WHERE parent = ?1;");
    s.Bind(1, id);
    while (s.Step() == SQLITE_ROW) children.push_back(s.Int(0));
  }
  for (int64_t child : children)
    if (!DeleteSubtree(db, child)) return false;
  return Statement(db, "DELETE FROM vals WHERE key = ?1;").Bind(1, id).Run();
}

std::function<void()>& BetweenCommitsHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

// A transaction on each database of a call, the machine's taken first in
// every process; a writing one where this process may write.
//
// A change of both halves of a key of HKEY_CLASSES_ROOT (a delete) is one
// change to every reader through the user's half, though SQLite commits
// the two databases apart: the user's half commits first with a note of
// the machine's keys the change deletes or empties (Note), readers take
// the note for done, and the machine's commit follows; the note goes once
// the machine's part has taken it.  A process ended between the commits
// leaves the note, and the user's next change through both halves takes it
// into the machine's part (TakeNoted, in a transaction of its own).  Readers through
// HKEY_LOCAL_MACHINE\Software\Classes alone see the machine's key until
// then.
class Transactions {
 public:
  Transactions(const Hives& hives, bool write)
      : hives_(hives), machine_(hives.machine, write && Writable(hives, {kMachineHive, false}), true),
        user_(hives.user, write) {
    if (hives.machine && !machine_.ok()) failed_ = hives.machine;
    if (hives.user && !user_.ok()) failed_ = hives.user;
  }
  bool ok() const { return failed_ == nullptr; }
  // The database whose transaction did not begin.
  sqlite3* failed() const { return failed_; }
  // A change of both halves committed in the user's and failed in the
  // machine's: its note keeps it.
  bool decided() const { return decided_; }

  // Notes in the user's transaction that this change deletes (whole) or
  // empties the machine's key `id`.
  bool Note(int64_t id, bool whole) {
    Statement s(hives_.user, "INSERT OR REPLACE INTO pending(id, whole) VALUES(?1, ?2);");
    if (!s.Bind(1, id).Bind(2, whole ? 1 : 0).Run()) return false;
    noted_.push_back(id);
    return true;
  }

  // Takes into the machine's transaction what an earlier change noted and
  // did not commit there (its process ended between the two commits).
  bool TakeNoted() {
    if (!hives_.pending || !machine_.ok() || !Writable(hives_, {kMachineHive, false})) return true;
    std::vector<std::pair<int64_t, bool>> notes;
    {
      Statement s(hives_.user, "SELECT id, whole FROM pending;");
      while (s.Step() == SQLITE_ROW) notes.emplace_back(s.Int(0), s.Int(1) != 0);
    }
    for (const auto& [id, whole] : notes) {
      if (!(whole ? DeleteSubtree(hives_.machine, id) : EmptyKey(hives_.machine, id))) return false;
      noted_.push_back(id);
    }
    return true;
  }

  // The first failure of the two, the machine's first.
  LSTATUS Commit() {
    if (noted_.empty()) {
      LSTATUS status = ERROR_SUCCESS;
      if (machine_.ok()) {
        status = machine_.Commit();
        if (status == ERROR_SUCCESS && machine_.writes()) MachineChanged(machine_.generation());
      }
      if (user_.ok()) {
        const LSTATUS user = user_.Commit();
        if (status == ERROR_SUCCESS) status = user;
      }
      return status;
    }
    // Nothing is changed when the user's half fails: the machine's rolls back.
    if (const LSTATUS user = user_.Commit(); user != ERROR_SUCCESS) return user;
    if (const auto& hook = BetweenCommitsHook(); hook) hook();
    // The change is made for readers through HKEY_CLASSES_ROOT.  Should the
    // machine's commit fail, the note keeps it for the next change, and the
    // call answers the failure: the machine's key still stands in
    // HKEY_LOCAL_MACHINE\Software\Classes (a deletion that found the file
    // system full takes the note once more with its reserve given up).
    if (const LSTATUS machine = machine_.Commit(); machine != ERROR_SUCCESS) {
      decided_ = true;
      return machine;
    }
    MachineChanged(machine_.generation());
    Transaction forget(hives_.user, true);
    bool gone = forget.ok();
    for (int64_t id : noted_)
      gone = gone && Statement(hives_.user, "DELETE FROM pending WHERE id = ?1;").Bind(1, id).Run();
    if (gone) forget.Commit();
    return ERROR_SUCCESS;
  }

 private:
  Hives hives_;
  Transaction machine_;
  Transaction user_;
  std::vector<int64_t> noted_;
  sqlite3* failed_ = nullptr;
  bool decided_ = false;
};

// Whether the user's part notes changes the machine's has still to take.
bool HasNotes(const Hives& hives) {
  return hives.user && Statement(hives.user, "SELECT 1 FROM pending LIMIT 1;").Step() == SQLITE_ROW;
}

// Takes into the machine's part, in a transaction of its own, what the
// user's notes say a change of both halves did (its process ended between
// the two commits, or the machine's commit failed).  Its status;
// ERROR_SUCCESS when nothing is noted.
LSTATUS TakeNotedChanges(Hives& hives) {
  hives.pending = HasNotes(hives);
  if (!hives.pending) return ERROR_SUCCESS;
  LSTATUS status;
  {
    Transactions take(hives, true);
    if (!take.ok()) return FailureOf(take.failed(), ERROR_CANTWRITE);
    status = take.TakeNoted() ? take.Commit() : WriteFailure(hives.machine);
  }
  hives.pending = HasNotes(hives);
  return status;
}

// What a call on the key a handle names runs under the registry's lock:
// the databases its key stands on opened, and for a writing call what an
// ended change left noted taken first; then fn(hives, txn, key) in a
// transaction on each database (writing ones when `write`).  fn answers
// the status and commits what it writes.  `*decided`: fn's change of both
// halves committed in the user's and not in the machine's.
template <class Fn>
LSTATUS RunOnKey(HKEY h, bool write, Fn fn, bool* decided = nullptr) {
  LSTATUS status = ERROR_SUCCESS;
  Hives hives;
  if (status = OpenHives(h, &hives); status != ERROR_SUCCESS) return status;
  if (write) {
    TakeNotedChanges(hives);  // a failure stays noted: readers take the note for done
  } else {
    hives.pending = HasNotes(hives);
  }
  Transactions txn(hives, write);
  if (!txn.ok()) return FailureOf(txn.failed(), write ? ERROR_CANTWRITE : ERROR_CANTREAD);
  std::shared_ptr<RegistryKey> key = Resolve(hives, h, &status);
  if (!key) return status;
  // A member reads the machine's part of the registry and may not change
  // it.
  if (write && std::none_of(key->layers.begin(), key->layers.end(),
                            [&hives](const Layer& l) { return Writable(hives, l); }))
    return ERROR_ACCESS_DENIED;
  status = fn(hives, txn, key);
  if (decided) *decided = txn.decided();
  return status;
}

// Runs a call on a key (RunOnKey) under the registry's lock; then, with
// the lock given back, the owner's change of the machine's part goes to
// the members' copy.
template <class Fn>
LSTATUS WithKey(HKEY h, bool write, Fn fn) {
  Connection& c = Conn();
  LSTATUS status;
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    const int64_t generation = c.machine.generation;
    status = RunOnKey(h, write, fn);
    changed = c.machine.generation != generation;
  }
  PublishChanges(changed);
  return status;
}

// Runs a deletion as WithKey runs a call.  Should it find the file system
// full, this user's reserves are given up and it runs once more (a change
// of both halves whose user's half committed takes its note instead), so
// that a user can always delete its own keys.  Then the room it freed goes
// back to the file system, and the reserves are taken again as far as
// there is room.
template <class Fn>
LSTATUS DeleteWithKey(HKEY h, Fn fn) {
  Connection& c = Conn();
  LSTATUS status;
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    const int64_t generation = c.machine.generation;
    c.deleting = true;
    bool decided = false;
    status = RunOnKey(h, true, fn, &decided);
    // By name: a database that found no room to open is not open here.
    // Only this user's own reserves are given up, and only they taken
    // again.
    const std::string reserves[] = {(RootFolder() / kDatabaseName).string(),
                                    (UserPrivateFolderName() / kDatabaseName).string()};
    bool released[] = {false, false};
    if (status == ERROR_DISK_FULL) {
      for (size_t i = 0; i < std::size(reserves); ++i) released[i] = ReleaseReserve(reserves[i]);
      if ((released[0] || released[1]) && !decided) {
        status = RunOnKey(h, true, fn);
      } else if (released[0] || released[1]) {
        Hives hives;
        status = OpenHives(h, &hives);
        if (status == ERROR_SUCCESS) status = TakeNotedChanges(hives);
      }
    }
    for (Store* s : {&c.machine, &c.user})
      if (status == ERROR_SUCCESS && Writes(*s) && FreeBytes(s->db) > kFreeBytesKept) Compact(s->db);
    c.deleting = false;
    for (size_t i = 0; i < std::size(reserves); ++i)
      if (released[i]) KeepReserve(reserves[i]);
    changed = c.machine.generation != generation;
  }
  PublishChanges(changed);
  return status;
}

// The handle was opened with the right and no rule denies it on the key.
bool Allowed(const RegistryKey& key, REGSAM right) { return (key.access & right) && !Denied(key.path, right); }

FILETIME LastWriteTime(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT mtime FROM keys WHERE id = ?1;");
  const int64_t ticks = s.Bind(1, id).Step() == SQLITE_ROW ? s.Int(0) : 0;
  return TicksToFileTime(static_cast<ULONGLONG>(ticks));
}

}  // namespace

void RegistrySetBetweenCommitsHookForTests(std::function<void()> hook) { BetweenCommitsHook() = std::move(hook); }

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

void RegistrySetDeniedForTests(const std::wstring& path, REGSAM denied) {
  std::lock_guard<std::mutex> guard(g_rulesLock);
  if (path.empty()) {
    Rules().clear();
    return;
  }
  std::wstring fold = FoldCase(path);
  while (!fold.empty() && fold.back() == L'\\') fold.pop_back();
  Rules().push_back({fold, denied});
}

}  // namespace px

using px::RegistryKey;

extern "C" LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                                 PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::wstring> parts;
  if (!px::SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  return px::WithKey(hKey, false, [&](const px::Hives& hives, px::Transactions&, const auto& base) -> LSTATUS {
    auto key = std::make_shared<RegistryKey>();
    key->layers = px::Walk(hives, *base, parts);
    if (key->layers.empty()) return ERROR_FILE_NOT_FOUND;
    key->path = px::JoinPath(base->path, parts);
    key->access = samDesired & MAXIMUM_ALLOWED ? KEY_ALL_ACCESS : samDesired;
    if (px::Denied(key->path, samDesired)) return ERROR_ACCESS_DENIED;
    *phkResult = px::Publish(std::move(key));
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

extern "C" LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR /*lpClass*/,
                                   DWORD /*dwOptions*/, REGSAM samDesired,
                                   _SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, PHKEY phkResult,
                                   LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::wstring> parts;
  if (!px::SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  return px::WithKey(hKey, true, [&](const px::Hives& hives, px::Transactions& txn, const auto& base) -> LSTATUS {
    const std::wstring path = px::JoinPath(base->path, parts);
    if (px::Denied(path, samDesired)) return ERROR_ACCESS_DENIED;

    // Walk down as far as the key exists; create the rest in the tree that
    // writes go to.
    auto key = std::make_shared<RegistryKey>();
    key->layers = base->layers;
    size_t done = 0;
    for (; done < parts.size(); ++done) {
      std::vector<px::Layer> next = px::Walk(hives, *key, {parts[done]});
      if (next.empty()) break;
      key->layers = std::move(next);
    }
    // The key, or the one its new keys go below, is where writes go: a
    // member may not make or open for writing one of the machine's.
    if (!px::Writable(hives, key->WriteLayer())) return ERROR_ACCESS_DENIED;
    bool created = false;
    if (done < parts.size()) {
      if (done == 0 && !(base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      if (px::Denied(px::JoinPath(base->path, {parts.begin(), parts.begin() + static_cast<long>(done)}),
                     KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
      const px::Layer where = key->layers.back();
      auto id =
          px::EnsurePath(hives.Of(where), where.id, {parts.begin() + static_cast<long>(done), parts.end()}, &created);
      if (!id) return px::WriteFailure(hives.Of(where));
      key->layers = {{*id, where.user}};
      if (const LSTATUS committed = txn.Commit(); committed != ERROR_SUCCESS) return committed;
    }
    key->path = path;
    key->access = samDesired & MAXIMUM_ALLOWED ? KEY_ALL_ACCESS : samDesired;
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = px::Publish(std::move(key));
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

extern "C" LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_USERS || hKey == HKEY_CLASSES_ROOT)
    return ERROR_SUCCESS;
  if (!px::LookupHandleAs<RegistryKey>(reinterpret_cast<HANDLE>(hKey))) return ERROR_INVALID_HANDLE;
  px::RemoveHandle(reinterpret_cast<HANDLE>(hKey));
  return ERROR_SUCCESS;
}

extern "C" LSTATUS RegFlushKey(HKEY /*hKey*/) { return ERROR_SUCCESS; }  // every change is committed at once

extern "C" LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD /*lpReserved*/, LPDWORD lpType,
                                    LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  return px::WithKey(hKey, false, [&](const px::Hives& hives, px::Transactions&, const auto& key) -> LSTATUS {
    if (!px::Allowed(*key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    auto value = px::FindValue(hives, *key, lpValueName);
    if (!value) return ERROR_FILE_NOT_FOUND;
    return px::CopyValue(*value, lpType, lpData, lpcbData);
  });
}

extern "C" LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                                  const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_NOACCESS;
  if (lpValueName && std::wcslen(lpValueName) > PX_REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  if (cbData > PX_REG_MAX_VALUE_SIZE) return ERROR_NOT_ENOUGH_QUOTA;
  return px::WithKey(hKey, true, [&](const px::Hives& hives, px::Transactions& txn, const auto& key) -> LSTATUS {
    if (!px::Allowed(*key, KEY_SET_VALUE) || !px::Writable(hives, key->WriteLayer())) return ERROR_ACCESS_DENIED;
    const std::wstring name = lpValueName ? lpValueName : L"";
    sqlite3* db = hives.Of(key->WriteLayer());
    // An update keeps the value's place in the enumeration order.
    px::Statement s(db,
                    "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data;");
    s.Bind(1, key->WriteLayer().id).Bind(2, px::WideToUtf8(name)).Bind(3, px::Fold(name)).Bind(4, dwType);
    s.BindBlob(5, px::ToStored(dwType, lpData, cbData));
    if (!s.Run()) return px::WriteFailure(db);
    px::Touch(db, key->WriteLayer().id);
    return txn.Commit();
  });
}

extern "C" LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                                   DWORD cbData) {
  HKEY sub = nullptr;
  LSTATUS rc = RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(sub, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
  RegCloseKey(sub);
  return rc;
}

extern "C" LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return px::DeleteWithKey(hKey, [&](const px::Hives& hives, px::Transactions& txn, const auto& key) -> LSTATUS {
    if (!px::Allowed(*key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string fold = px::Fold(lpValueName ? lpValueName : L"");
    for (const px::Layer& l : key->layers) {
      sqlite3* db = hives.Of(l);
      if (!px::Writable(hives, l)) {
        px::Statement found(db, "SELECT 1 FROM vals WHERE key = ?1 AND fold = ?2;");
        if (found.Bind(1, l.id).Bind(2, fold).Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        continue;
      }
      px::Statement s(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2;");
      if (!s.Bind(1, l.id).Bind(2, fold).Run()) return px::WriteFailure(db);
      if (sqlite3_changes(db) > 0) {
        px::Touch(db, l.id);
        return txn.Commit();
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

extern "C" LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                                PVOID pvData, LPDWORD pcbData) {
  if ((pvData && !pcbData) || !(dwFlags & RRF_RT_ANY)) return ERROR_INVALID_PARAMETER;
  HKEY key = hkey;
  bool opened = false;
  if (lpSubKey && *lpSubKey) {
    LSTATUS rc = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) return rc;
    opened = true;
  }
  const DWORD room = pcbData ? *pcbData : 0;
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, lpValue, nullptr, &type, nullptr, &size);
  std::string bytes;
  if (rc == ERROR_SUCCESS) {
    bytes.resize(size);
    rc = RegQueryValueExW(key, lpValue, nullptr, &type, reinterpret_cast<LPBYTE>(bytes.data()), &size);
  }
  if (opened) RegCloseKey(key);
  if (rc == ERROR_SUCCESS && type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
    const auto* text = reinterpret_cast<const WCHAR*>(bytes.data());
    DWORD need = ExpandEnvironmentStringsW(text, nullptr, 0);
    std::wstring expanded(need, L'\0');
    ExpandEnvironmentStringsW(text, expanded.data(), need);
    bytes.assign(reinterpret_cast<const char*>(expanded.data()), expanded.size() * sizeof(WCHAR));
    type = REG_SZ;
  }
  if (rc == ERROR_SUCCESS) {
    DWORD allowed = 0;
    switch (type) {
      case REG_SZ:
        allowed = RRF_RT_REG_SZ | ((dwFlags & RRF_NOEXPAND) ? 0 : RRF_RT_REG_EXPAND_SZ);
        break;
      case REG_EXPAND_SZ:
        allowed = RRF_RT_REG_EXPAND_SZ;
        break;
      case REG_BINARY:
        allowed = RRF_RT_REG_BINARY;
        break;
      case REG_DWORD:
        allowed = RRF_RT_REG_DWORD;
        break;
      case REG_MULTI_SZ:
        allowed = RRF_RT_REG_MULTI_SZ;
        break;
      case REG_QWORD:
        allowed = RRF_RT_REG_QWORD;
        break;
      case REG_NONE:
        allowed = RRF_RT_REG_NONE;
        break;
      default:
        allowed = 0;
        break;
    }
    bool binaryOk = type == REG_BINARY && (((dwFlags & RRF_RT_DWORD) == RRF_RT_DWORD && bytes.size() == 4) ||
                                           ((dwFlags & RRF_RT_QWORD) == RRF_RT_QWORD && bytes.size() == 8));
    if (!(dwFlags & allowed & RRF_RT_ANY) && !binaryOk) rc = ERROR_UNSUPPORTED_TYPE;
  }
  if (rc == ERROR_SUCCESS) {
    if (pdwType) *pdwType = type;
    if (pcbData) {
      const auto n = static_cast<DWORD>(bytes.size());
      if (pvData && room < n) {
        rc = ERROR_MORE_DATA;
      } else if (pvData) {
        std::memcpy(pvData, bytes.data(), n);
      }
      *pcbData = n;
    }
  }
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA && (dwFlags & RRF_ZEROONFAILURE) && pvData && room)
    std::memset(pvData, 0, room);
  return rc;
}

extern "C" LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD /*lpReserved*/,
                                 LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  return px::WithKey(hKey, false, [&](const px::Hives& hives, px::Transactions&, const auto& key) -> LSTATUS {
    if (!(key->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::vector<std::wstring> names = px::AllSubkeys(hives, *key);
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::wstring& name = names[dwIndex];
    if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
    std::wmemcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = L'\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) {
      auto child = px::Walk(hives, *key, {name});
      *lpftLastWriteTime =
          child.empty() ? px::TicksToFileTime(0) : px::LastWriteTime(hives.Of(child.front()), child.front().id);
    }
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

extern "C" LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                 LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  return px::WithKey(hKey, false, [&](const px::Hives& hives, px::Transactions&, const auto& key) -> LSTATUS {
    if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<px::Value> values = px::AllValues(hives, *key);
    if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
    const px::Value& v = values[dwIndex];
    if (*lpcchValueName < v.name.size() + 1) return ERROR_MORE_DATA;
    std::wmemcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    return px::CopyValue(v, lpType, lpData, lpcbData);
  });
}

extern "C" LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD /*lpReserved*/,
                                    LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                    LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                    LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  return px::WithKey(hKey, false, [&](const px::Hives& hives, px::Transactions&, const auto& key) -> LSTATUS {
    std::vector<std::wstring> subkeys = px::AllSubkeys(hives, *key);
    std::vector<px::Value> values = px::AllValues(hives, *key);
    DWORD maxKey = 0, maxName = 0, maxData = 0;
    for (const auto& k : subkeys) maxKey = std::max(maxKey, static_cast<DWORD>(k.size()));
    for (const auto& v : values) {
      maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
      maxData = std::max(maxData, static_cast<DWORD>(v.bytes.size()));
    }
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = L'\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(subkeys.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxKey;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    const px::Layer& first = key->layers.front();
    if (lpftLastWriteTime) *lpftLastWriteTime = px::LastWriteTime(hives.Of(first), first.id);
    return ERROR_SUCCESS;
  });
}

namespace {

// Deletes the subkey (tree: with everything below it) in every layer.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  std::vector<std::wstring> parts;
  if (!px::SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  return px::DeleteWithKey(hKey, [&](const px::Hives& hives, px::Transactions& txn, const auto& base) -> LSTATUS {
    const std::wstring path = px::JoinPath(base->path, parts);
    if (px::Denied(path, DELETE)) return ERROR_ACCESS_DENIED;
    std::vector<px::Layer> layers = px::Walk(hives, *base, parts);
    if (layers.empty()) return ERROR_FILE_NOT_FOUND;
    for (const px::Layer& l : layers)
      if (!px::Writable(hives, l)) return ERROR_ACCESS_DENIED;
    const bool both = layers.front().user && !layers.back().user;
    for (const px::Layer& l : layers) {
      if (l.id <= px::kUsersHive) return ERROR_ACCESS_DENIED;  // a hive stays
      if (!tree && !l.hollow && px::HasSubkeys(hives.Of(l), l.id)) return ERROR_ACCESS_DENIED;
      if (!px::DeleteSubtree(hives.Of(l), l.id)) return px::WriteFailure(hives.Of(l));
      if (both && !l.user && !txn.Note(l.id, true)) return px::WriteFailure(hives.user);
    }
    return txn.Commit();
  });
}

}  // namespace

extern "C" LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey || !*lpSubKey) return ERROR_INVALID_PARAMETER;  // a key cannot delete itself
  return DeleteKey(hKey, lpSubKey, false);
}

extern "C" LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM /*samDesired*/, DWORD /*Reserved*/) {
  return RegDeleteKeyW(hKey, lpSubKey);
}

extern "C" LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey && *lpSubKey) return DeleteKey(hKey, lpSubKey, true);
  // Without a subkey: empty the key, keep it.
  return px::DeleteWithKey(hKey, [&](const px::Hives& hives, px::Transactions& txn, const auto& key) -> LSTATUS {
    if (px::Denied(key->path, DELETE)) return ERROR_ACCESS_DENIED;
    for (const px::Layer& l : key->layers)
      if (!px::Writable(hives, l)) return ERROR_ACCESS_DENIED;
    const bool both = key->layers.front().user && !key->layers.back().user;
    for (const px::Layer& l : key->layers) {
      if (!px::EmptyKey(hives.Of(l), l.id)) return px::WriteFailure(hives.Of(l));
      if (both && !l.user && !txn.Note(l.id, false)) return px::WriteFailure(hives.user);
    }
    return txn.Commit();
  });
}
