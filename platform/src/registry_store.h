// The registry's stores: the SQLite databases that hold it, as this
// process has them open, and the members' copy of the machine's.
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
//
// This part owns the connection (both databases behind one lock), opening
// each database and making its schema, the transaction of one database
// with its bound and the machine's generation, the reserve and the
// compaction, and the publication of the members' copy.  Keys as a handle
// sees them, with HKEY_CLASSES_ROOT's two halves and their notes, are
// registry_layers.h; the Win32 API is registry.cpp.  The names are the
// platform library's own, hidden from its exports.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/winreg.h"

namespace px {
namespace [[gnu::visibility("hidden")]] registry {

constexpr int64_t kMachineHive = 1;
constexpr int64_t kUserHive = 2;
constexpr int64_t kUsersHive = 3;
constexpr const char* kDatabaseName = "registry.db";
// The bytes a database's keys and values may take (its pages in use): a
// change that grows a database past them answers ERROR_NOT_ENOUGH_QUOTA.
// The stack keeps a few hundred kilobytes at most; the bound keeps a user
// from filling the root's file system through its registry.
constexpr int64_t kMaxDatabaseBytes = 16 * 1024 * 1024;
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

// The connection of this process, made on first use.
Connection& Conn();
bool Exec(sqlite3* db, const char* sql);
LSTATUS FailureOf(sqlite3* db, LSTATUS otherwise);
LSTATUS WriteFailure(sqlite3* db);
int64_t BytesInUse(sqlite3* db);
int64_t Generation(sqlite3* db);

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

// The stores as the other parts use them (each said at its definition).
bool Writes(const Store& s);
void KeepReserve(const std::string& path);
bool ReleaseReserve(const std::string& path);
void MachineChanged(int64_t generation);
void Compact(sqlite3* db);
int64_t FreeBytes(sqlite3* db);
void PublishChanges(bool changed);
sqlite3* MachineDatabase();
sqlite3* UserDatabase(bool make);

}  // namespace registry
}  // namespace px
