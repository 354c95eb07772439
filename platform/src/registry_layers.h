// The registry's keys as a handle sees them: a key stands on up to two
// real keys, the user's (read first) and the machine's (written first),
// which is how HKEY_CLASSES_ROOT merges HKCU\Software\Classes over
// HKLM\Software\Classes.
//
// This part owns the layers of a key and their walk, the handles' keys,
// the merged reads of values and subkeys, the changes of a key's rows, and
// the notes with which a change of both halves of a key of
// HKEY_CLASSES_ROOT is whole to readers though SQLite commits the two
// databases apart (Transactions).  The databases themselves are
// registry_store.h; the Win32 API is registry.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handles.h"
#include "registry_store.h"

namespace px {
namespace [[gnu::visibility("hidden")]] registry {

// Names (each said at its definition).
std::string Fold(std::wstring_view name);
bool SplitPath(LPCWSTR path, std::vector<std::wstring>* parts);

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

// The notes of a change of both halves, applied to a layer (false: its key
// is deleted); whether this process may change a layer.
bool Settle(const Hives& hives, Layer* l);
bool Writable(const Hives& hives, const Layer& l);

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

// Keys (each said at its definition).
void Touch(sqlite3* db, int64_t id);
std::optional<int64_t> EnsurePath(sqlite3* db, int64_t parent, const std::vector<std::wstring>& parts, bool* created);
std::shared_ptr<RegistryKey> Resolve(const Hives& hives, HKEY h, LSTATUS* status);
std::vector<Layer> Walk(const Hives& hives, const RegistryKey& key, const std::vector<std::wstring>& parts);
std::wstring JoinPath(const std::wstring& base, const std::vector<std::wstring>& parts);
HKEY Publish(std::shared_ptr<RegistryKey> key);

struct Value {
  std::wstring name;
  std::string fold;
  DWORD type = REG_NONE;
  std::string bytes;  // as a reader gets them
};

// A value as it is stored, from what a caller hands to RegSetValueExW; and
// the bytes a reader gets of it.
std::string ToStored(DWORD type, const BYTE* data, DWORD cb);
std::string FromStored(DWORD type, const std::string& stored);

// Merged reads and changes of rows (each said at its definition).
std::optional<Value> FindValue(const Hives& hives, const RegistryKey& key, LPCWSTR name);
std::vector<Value> AllValues(const Hives& hives, const RegistryKey& key);
std::vector<std::wstring> AllSubkeys(const Hives& hives, const RegistryKey& key);
bool DeleteSubtree(sqlite3* db, int64_t id);
bool HasSubkeys(sqlite3* db, int64_t id);
LSTATUS OpenHives(HKEY h, Hives* hives);
bool EmptyKey(sqlite3* db, int64_t id);
std::function<void()>& BetweenCommitsHook();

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

// Notes left by a change of both halves (each said at its definition).
bool HasNotes(const Hives& hives);
LSTATUS TakeNotedChanges(Hives& hives);

}  // namespace registry
}  // namespace px
