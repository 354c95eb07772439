// The registry's keys as a handle sees them (registry_layers.h).
#include "registry_layers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/textconv.h"

namespace px {
namespace [[gnu::visibility("hidden")]] registry {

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

}  // namespace registry

using namespace registry;

void RegistrySetBetweenCommitsHookForTests(std::function<void()> hook) { BetweenCommitsHook() = std::move(hook); }


}  // namespace px
