// The registry's Win32 API (platform/winreg.h) over its stores
// (registry_store.h) and its keys (registry_layers.h), with the access
// rules tests set.  The values' stored forms (ToStored, FromStored) live
// with the keys, in registry_layers.cpp.
//
// How a call runs, from the outside in:
// - WithKey (DeleteWithKey for a deletion) takes the registry's lock,
//   Connection::lock, for RunOnKey, and gives it back before
//   PublishChanges writes the members' copy of what the call changed.
//   DeleteWithKey may run RunOnKey a second time, or TakeNotedChanges,
//   after giving up the reserves, all under one hold of the lock.
// - RunOnKey opens the databases (OpenHives); for a writing call it first
//   takes what an ended change left noted (TakeNotedChanges: a
//   Transactions of its own, committed before anything else begins); then
//   it begins the call's one Transactions, a Transaction on each database,
//   and runs the call's function on the key.
// - The call's function commits the Transactions (the user's half first
//   when a change of both halves is noted); nothing else runs a
//   transaction inside it.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/privatefiles.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "registry_layers.h"

namespace px {
namespace [[gnu::visibility("hidden")]] registry {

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

}  // namespace registry

// What follows calls the registry's parts by their names in px.
using namespace registry;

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
