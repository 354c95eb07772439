#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/eventlog.h"
#include "platform/root.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "px_test_layout.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

// Sets a string value, its size counted with the terminator as callers do.
LSTATUS SetString(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

std::wstring GetString(HKEY key, const wchar_t* name) {
  wchar_t buf[256] = {};
  DWORD cb = sizeof buf;
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb) != ERROR_SUCCESS) return L"<none>";
  return buf;
}

HKEY Create(HKEY root, const wchar_t* path, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition), ERROR_SUCCESS)
      << path;
  return key;
}

std::vector<std::wstring> SubkeyNames(HKEY key) {
  std::vector<std::wstring> names;
  wchar_t name[PX_REG_MAX_KEY_NAME + 1];
  for (DWORD i = 0;; ++i) {
    DWORD cch = PX_REG_MAX_KEY_NAME + 1;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, cch);
  }
  return names;
}

TEST(Registry, SizeProbeAndBufferRules) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n\\");
  // Written without its terminator, read back with one.
  const std::wstring model = L"PX480n";
  ASSERT_EQ(RegSetValueExW(key, L"HAL_MODEL", 0, REG_SZ, reinterpret_cast<const BYTE*>(model.data()),
                           static_cast<DWORD>(model.size() * sizeof(WCHAR))),
            ERROR_SUCCESS);

  DWORD type = 0, cb = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"HAL_MODEL", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(cb, 7 * sizeof(WCHAR));

  wchar_t buf[8];
  wmemset(buf, L'#', 8);
  cb = 6 * sizeof(WCHAR);
  EXPECT_EQ(RegQueryValueExW(key, L"HAL_MODEL", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 7 * sizeof(WCHAR));
  EXPECT_EQ(buf[0], L'#');  // untouched
  cb = 7 * sizeof(WCHAR);
  EXPECT_EQ(RegQueryValueExW(key, L"HAL_MODEL", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_STREQ(buf, L"PX480n");

  const DWORD off = 1;
  ASSERT_EQ(RegSetValueExW(key, L"DisablePowerOff", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), 4),
            ERROR_SUCCESS);
  DWORD value = 0;
  cb = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, L"DisablePowerOff", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);

  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, L"HAL_MODEL", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), nullptr),
            ERROR_INVALID_PARAMETER);
  HKEY missing = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX999", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  RegCloseKey(key);
}

TEST(Registry, TypesRoundTrip) {
  HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Tolvane\\FWUpdater");
  const wchar_t multi[] = L"front\0rear\0";
  ASSERT_EQ(RegSetValueExW(key, L"Sides", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  const BYTE blob[] = {0, 1, 0xFF, 0};
  ASSERT_EQ(RegSetValueExW(key, L"Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  const ULONGLONG big = 0x1122334455667788ULL;
  ASSERT_EQ(RegSetValueExW(key, L"Big", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), 8), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, L"Path", L"%PX_TEST_DIR%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, L"Empty", L""), ERROR_SUCCESS);

  wchar_t text[64];
  DWORD cb = sizeof text;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"Sides", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, sizeof multi);  // both terminators
  EXPECT_EQ(std::wstring(text, cb / sizeof(WCHAR)), std::wstring(multi, sizeof multi / sizeof(WCHAR)));

  BYTE bytes[8];
  cb = sizeof bytes;
  ASSERT_EQ(RegQueryValueExW(key, L"Blob", nullptr, &type, bytes, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, sizeof blob);
  EXPECT_EQ(std::memcmp(bytes, blob, sizeof blob), 0);

  ULONGLONG q = 0;
  cb = sizeof q;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Big", RRF_RT_REG_QWORD, &type, &q, &cb), ERROR_SUCCESS);
  EXPECT_EQ(q, big);
  DWORD d = 0;
  cb = sizeof d;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Big", RRF_RT_REG_DWORD, nullptr, &d, &cb), ERROR_UNSUPPORTED_TYPE);

  setenv("PX_TEST_DIR", "/opt/tolvane", 1);
  cb = sizeof text;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Tolvane\\FWUpdater", L"Path", RRF_RT_REG_SZ, &type, text, &cb),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, L"/opt/tolvane\\x");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(GetString(key, L"Empty"), L"");
  RegCloseKey(key);
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n\\SleepTime");
  ASSERT_EQ(SetString(key, L"FriendlyName", L"PX480n Scanner"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, L"FRIENDLYNAME", L"Replaced"), ERROR_SUCCESS);  // the same value
  RegCloseKey(key);

  HKEY again = nullptr;
  DWORD disposition = 0;
  again = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\tolvane\\px480N\\sleeptime", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(GetString(again, L"friendlyname"), L"Replaced");

  wchar_t name[32];
  DWORD cch = 32;
  EXPECT_EQ(RegEnumValueW(again, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, L"FriendlyName");  // first writer's case
  cch = 32;
  EXPECT_EQ(RegEnumValueW(again, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  cch = 4;  // too small for the name
  EXPECT_EQ(RegEnumValueW(again, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(again);

  HKEY parent = Create(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n");
  HKEY info = Create(parent, L"Info", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(info);
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::wstring>{L"Info", L"SleepTime"}));
  DWORD subkeys = 0, values = 0, maxName = 0;
  EXPECT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, &maxName, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(maxName, 9u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(parent);
}

TEST(Registry, ClassesRootMergesUserOverMachine) {
  HKEY machine = Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{AAA}\\InprocServer32");
  ASSERT_EQ(SetString(machine, nullptr, L"machine.dll"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(machine, L"ThreadingModel", L"Both"), ERROR_SUCCESS);
  HKEY user = Create(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{AAA}\\InprocServer32");
  ASSERT_EQ(SetString(user, L"", L"user.dll"), ERROR_SUCCESS);
  HKEY userOnly = Create(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{BBB}");
  RegCloseKey(userOnly);

  HKEY merged = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{aaa}\\InprocServer32", 0, KEY_READ, &merged), ERROR_SUCCESS);
  EXPECT_EQ(GetString(merged, nullptr), L"user.dll");         // the user's first
  EXPECT_EQ(GetString(merged, L"ThreadingModel"), L"Both");   // the machine's shows through
  RegCloseKey(merged);

  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(clsid), (std::vector<std::wstring>{L"{AAA}", L"{BBB}"}));
  RegCloseKey(clsid);

  // A write through the merged view lands in the machine's key.
  HKEY writable = Create(HKEY_CLASSES_ROOT, L"CLSID\\{AAA}\\InprocServer32");
  ASSERT_EQ(SetString(writable, L"Added", L"yes"), ERROR_SUCCESS);
  RegCloseKey(writable);
  EXPECT_EQ(GetString(machine, L"Added"), L"yes");
  EXPECT_EQ(GetString(user, L"Added"), L"<none>");
  RegCloseKey(machine);
  RegCloseKey(user);
}

TEST(Registry, DeleteKeyAndTree) {
  HKEY root = Create(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Gone");
  HKEY leaf = Create(root, L"A\\B");
  ASSERT_EQ(SetString(leaf, L"v", L"x"), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(root, L"A"), ERROR_ACCESS_DENIED);  // still has B
  EXPECT_EQ(RegDeleteKeyW(root, L"Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(root, L"a"), ERROR_SUCCESS);
  EXPECT_EQ(SetString(leaf, L"v", L"y"), ERROR_KEY_DELETED);  // its handle outlived it
  EXPECT_TRUE(SubkeyNames(root).empty());
  RegCloseKey(leaf);

  // Recreating gives a new, empty key.
  HKEY fresh = Create(root, L"A\\B");
  EXPECT_EQ(GetString(fresh, L"v"), L"<none>");
  RegCloseKey(fresh);

  ASSERT_EQ(SetString(root, L"kept?", L"no"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(root, nullptr), ERROR_SUCCESS);  // empties, keeps the key
  EXPECT_TRUE(SubkeyNames(root).empty());
  EXPECT_EQ(GetString(root, L"kept?"), L"<none>");
  EXPECT_EQ(SetString(root, L"still", L"here"), ERROR_SUCCESS);
  RegCloseKey(root);

  EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, L"nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

// A handle names a key of the databases it was opened in: once the root
// (or the user) is another, the same id in the new databases is another
// key, and the handle answers as one whose key was deleted, writing
// nothing there.
TEST(Registry, AHandleOutlivesItsRootAsADeletedKey) {
  const std::filesystem::path first = px::test::Root();
  HKEY machine = Create(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Rooted");
  HKEY user = Create(HKEY_CURRENT_USER, L"Software\\Tolvane\\Rooted");
  ASSERT_EQ(SetString(machine, L"v", L"first"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(user, L"v", L"first"), ERROR_SUCCESS);

  const std::filesystem::path second = first / "second-root";
  std::filesystem::create_directories(second);
  ASSERT_EQ(setenv("PX480N_ROOT", second.c_str(), 1), 0);
  // The same keys, made in the same order, carry the same ids there.
  HKEY machine2 = Create(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Rooted");
  HKEY user2 = Create(HKEY_CURRENT_USER, L"Software\\Tolvane\\Rooted");
  for (HKEY old : {machine, user}) {
    EXPECT_EQ(SetString(old, L"v", L"stray"), ERROR_KEY_DELETED);
    EXPECT_EQ(GetString(old, L"v"), L"<none>");
  }
  EXPECT_EQ(GetString(machine2, L"v"), L"<none>");
  EXPECT_EQ(GetString(user2, L"v"), L"<none>");
  for (HKEY h : {machine2, user2}) RegCloseKey(h);

  // Back in its own root, the handle is its key's again.
  ASSERT_EQ(setenv("PX480N_ROOT", first.c_str(), 1), 0);
  EXPECT_EQ(GetString(machine, L"v"), L"first");
  EXPECT_EQ(GetString(user, L"v"), L"first");
  for (HKEY h : {machine, user}) RegCloseKey(h);
}

// A child forked from a threaded process may make only async-signal-safe
// calls until it execs: the registry lets go of its parent's connection
// there without a call of the allocator, whose lock another thread may
// have held at the fork (AddressSanitizer's allocator is not reset in the
// child: a free there waited for good, and with it a local server's
// start).  The child's own use of the registry opens its own connection.
// glibc's count of the bytes in use shows a free: it is the parent's at
// the fork until the child's code runs (under AddressSanitizer the count
// is glibc's unused heap, and the check holds trivially).
TEST(Registry, AForkedChildLetsGoOfItsParentsConnectionWithoutTheAllocator) {
  HKEY key = Create(HKEY_CURRENT_USER, L"Software\\PxTest\\Fork");
  ASSERT_EQ(SetString(key, L"v", L"parent"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(key, L"v"), L"parent");  // statements prepared and kept
  RegCloseKey(key);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const size_t before = mallinfo2().uordblks;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const size_t atChild = mallinfo2().uordblks;
    HKEY again = nullptr;
    const bool reads = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\PxTest\\Fork", 0, KEY_READ, &again) ==
                           ERROR_SUCCESS &&
                       GetString(again, L"v") == L"parent";
    const size_t report[2] = {atChild, reads ? size_t{1} : size_t{0}};
    _exit(write(pipeFds[1], report, sizeof report) == sizeof report ? 0 : 1);
  }
  close(pipeFds[1]);
  size_t report[2] = {};
  const ssize_t got = read(pipeFds[0], report, sizeof report);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report[0], before) << "the child's fork handlers freed or allocated";
  EXPECT_EQ(report[1], 1u) << "the child could not read the registry";
}

// A delete of a key of HKEY_CLASSES_ROOT that stands in both halves, its
// process ended between the two databases' commits: a reader through
// HKEY_CLASSES_ROOT sees the whole change (the key gone, or empty), never
// the user's half changed and the machine's not; the user's next change
// there brings the machine's half along.
TEST(Registry, AClassesChangeCutBetweenItsCommitsIsWholeToReaders) {
  struct Change {
    const char* name;
    bool emptied;  // RegDeleteTreeW of the key itself: it stays, empty
  };
  for (const Change change : {Change{"deleted", false}, Change{"emptied", true}}) {
    SCOPED_TRACE(change.name);
    const std::wstring name = std::wstring(L"PxTest.Halves.") + (change.emptied ? L"Emptied" : L"Deleted");
    const std::wstring machinePath = L"Software\\Classes\\" + name;
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      HKEY half = Create(hive, machinePath.c_str());
      HKEY below = Create(half, hive == HKEY_LOCAL_MACHINE ? L"Machine" : L"User");
      ASSERT_EQ(SetString(half, hive == HKEY_LOCAL_MACHINE ? L"machine" : L"user", L"x"), ERROR_SUCCESS);
      RegCloseKey(below);
      RegCloseKey(half);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      px::RegistrySetBetweenCommitsHookForTests([] { _exit(9); });
      if (change.emptied) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS)
          RegDeleteTreeW(key, nullptr);
      } else {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, name.c_str());
      }
      _exit(0);  // the hook never ran
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "ended between the commits";

    // Through HKEY_CLASSES_ROOT the change is whole.
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, &key);
    if (change.emptied) {
      ASSERT_EQ(opened, ERROR_SUCCESS);
      EXPECT_EQ(GetString(key, L"machine"), L"<none>");
      EXPECT_EQ(GetString(key, L"user"), L"<none>");
      EXPECT_TRUE(SubkeyNames(key).empty());
      RegCloseKey(key);
    } else {
      EXPECT_EQ(opened, ERROR_FILE_NOT_FOUND);
      for (const std::wstring& subkey : SubkeyNames(HKEY_CLASSES_ROOT)) EXPECT_NE(subkey, name);
    }
    // The machine's half has not taken the change yet.
    HKEY machineHalf = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, machinePath.c_str(), 0, KEY_READ, &machineHalf), ERROR_SUCCESS);
    EXPECT_EQ(GetString(machineHalf, L"machine"), L"x");
    RegCloseKey(machineHalf);
    // The next change through both halves brings the machine's along.
    HKEY other = Create(HKEY_CLASSES_ROOT, L"PxTest.Halves.Next");
    RegCloseKey(other);
    const LSTATUS machineNow = RegOpenKeyExW(HKEY_LOCAL_MACHINE, machinePath.c_str(), 0, KEY_READ, &machineHalf);
    if (change.emptied) {
      ASSERT_EQ(machineNow, ERROR_SUCCESS);
      EXPECT_EQ(GetString(machineHalf, L"machine"), L"<none>");
      EXPECT_TRUE(SubkeyNames(machineHalf).empty());
      RegCloseKey(machineHalf);
    } else {
      EXPECT_EQ(machineNow, ERROR_FILE_NOT_FOUND);
    }
  }
}

TEST(Registry, AccessRights) {
  HKEY made = Create(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Locked\\Inner");
  RegCloseKey(made);

  HKEY readOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane", 0, KEY_READ | KEY_WOW64_64KEY, &readOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(SetString(readOnly, L"x", L"y"), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(readOnly, L"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);

  px::RegistrySetDeniedForTests(L"HKEY_LOCAL_MACHINE\\Software\\Tolvane\\Locked", KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\tolvane\\locked\\inner", 0, KEY_WRITE, &key),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Locked\\Inner", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Locked"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\LockedNot", 0, KEY_WRITE, &key),
            ERROR_FILE_NOT_FOUND);  // a sibling with a longer name is not covered
  px::RegistrySetDeniedForTests(L"");
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Locked"), ERROR_SUCCESS);
}

constexpr int kWritesPerProcess = 40;

HKEY HiveNamed(const std::string& name) { return name == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

int WriteMany(const std::string& who, HKEY hive) {
  const std::wstring tag(who.begin(), who.end());
  for (int i = 0; i < kWritesPerProcess; ++i) {
    HKEY key = nullptr;
    const std::wstring path = L"Software\\Tolvane\\Shared\\" + tag + std::to_wstring(i % 4);
    if (RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)) return 1;
    const DWORD v = static_cast<DWORD>(i);
    const std::wstring name = tag + L"-" + std::to_wstring(i);
    if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4)) return 2;
    HKEY shared = nullptr;
    if (RegCreateKeyExW(hive, L"Software\\Tolvane\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &shared, nullptr))
      return 3;
    if (RegSetValueExW(shared, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4)) return 4;
    RegCloseKey(shared);
    RegCloseKey(key);
  }
  return 0;
}

PX_TEST_CHILD(registry_writer) { return WriteMany(args.at(0), HiveNamed(args.at(1))); }

// Two processes write beside this one: the machine's part, and a user's
// own, which the first of the three to reach it makes.
TEST(Registry, TwoProcessesWriteAtOnce) {
  for (const char* hiveName : {"HKLM", "HKCU"}) {
    SCOPED_TRACE(hiveName);
    const HKEY hive = HiveNamed(hiveName);
    pid_t a = px::test::StartChild("registry_writer", {"a", hiveName});
    pid_t b = px::test::StartChild("registry_writer", {"b", hiveName});
    EXPECT_EQ(WriteMany("p", hive), 0);
    EXPECT_EQ(px::test::WaitChild(a), 0);
    EXPECT_EQ(px::test::WaitChild(b), 0);

    HKEY shared = nullptr;
    ASSERT_EQ(RegOpenKeyExW(hive, L"Software\\Tolvane\\Shared", 0, KEY_READ, &shared), ERROR_SUCCESS);
    DWORD subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 12u);
    EXPECT_EQ(values, 3u * kWritesPerProcess);
    DWORD v = 0, cb = 4;
    EXPECT_EQ(RegQueryValueExW(shared, L"B-39", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
    EXPECT_EQ(v, 39u);
    RegCloseKey(shared);
  }
}

// Whether the members' copy holds the DWORD `name` = `value` under a key
// named Threads, read as a member reads it.
bool CopyHolds(const std::string& name, DWORD value) {
  const std::string uri = "file:" + (px::RootFolder() / "registry.members.db").string() + "?immutable=1";
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  bool holds = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db,
                                  "SELECT v.data FROM vals v JOIN keys k ON v.key = k.id"
                                  " WHERE k.fold = 'THREADS' AND v.fold = ?1;",
                                  -1, &s, nullptr) == SQLITE_OK &&
               sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
               sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) == sizeof value &&
               std::memcmp(sqlite3_column_blob(s, 0), &value, sizeof value) == 0;
  sqlite3_finalize(s);
  sqlite3_close_v2(db);
  return holds;
}

// Threads of one process change HKLM at once, while their copies are
// written without the registry's lock: each change is in the members' copy
// once its call has returned, whichever thread's copy took it.
TEST(Registry, EveryThreadsChangeIsInTheMembersCopyOnceItsCallReturns) {
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &missing] {
      const std::string name = "T" + std::to_string(t);
      const std::wstring wide(name.begin(), name.end());
      for (DWORD i = 1; i <= 10; ++i) {
        if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\Threads", wide.c_str(), REG_DWORD, &i,
                            sizeof i) != ERROR_SUCCESS ||
            !CopyHolds(name, i))
          ++missing;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0) << "changes not in the members' copy when their call returned";
}

// ---- Each user's own HKEY_CURRENT_USER ---------------------------------------

// The panel keeps whether to ask about firmware updates per user and scanner.
constexpr const wchar_t* kAskingKey = L"Software\\Tolvane\\FWUpdater\\Quenby Pellix 480n";

DWORD ReadNotAsking(HKEY hive) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(hive, kAskingKey, L"NotAsking", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return 0xFFFFFFFF;
  return value;
}

LSTATUS WriteNotAsking(HKEY hive, DWORD value) {
  return RegSetKeyValueW(hive, kAskingKey, L"NotAsking", REG_DWORD, &value, sizeof value);
}

// A value of the machine's part, which the members read.
LSTATUS WriteMachineModel() {
  const DWORD model = 480;
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", L"Model", REG_DWORD, &model, sizeof model);
}

// The scanner group; the root given it and opened to it.
gid_t LetMembersIn() { return px::test::LetMembersIntoTheRoot(0770); }

// Another user of the scanner group, played by a child started as the
// superuser: becomes uid args[0] with the scanner group args[1] added, then
//   "write <n>": writes its own NotAsking n and reads it back;
//   "read <n>":  finds its own NotAsking n;
//   "other <uid>": tries to open that user's registry database.
// Answers a mask of what went wrong (0: all as it should be).
PX_TEST_CHILD(RegistryMember) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (!px::test::BecomeMember(uid, static_cast<gid_t>(std::stoul(args.at(1))))) return 100;
  const std::string& what = args.at(2);
  int wrong = 0;
  if (what == "write" || what == "read") {
    const auto n = static_cast<DWORD>(std::stoul(args.at(3)));
    if (what == "write" && WriteNotAsking(HKEY_CURRENT_USER, n) != ERROR_SUCCESS) wrong |= 1;
    if (ReadNotAsking(HKEY_CURRENT_USER) != n) wrong |= 2;
    // Nothing of the owner's own part shows.
    HKEY owners = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tolvane\\OwnerOnly", 0, KEY_READ, &owners) != ERROR_FILE_NOT_FOUND)
      wrong |= 4;
    // The machine's part is still read and not written.
    const DWORD one = 1;
    if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", L"Member", REG_DWORD, &one, sizeof one) !=
        ERROR_ACCESS_DENIED)
      wrong |= 8;
    if (RegSetKeyValueW(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-0000-0000-0000-00000000F00D}", nullptr, REG_DWORD,
                        &one, sizeof one) != ERROR_ACCESS_DENIED)
      wrong |= 16;
    DWORD model = 0, size = sizeof model;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", L"Model", RRF_RT_REG_DWORD, nullptr, &model,
                     &size) != ERROR_SUCCESS ||
        model != 480)
      wrong |= 32;
  } else if (what == "other") {
    const std::filesystem::path theirs = px::test::Root() / "Users" / args.at(3) / "registry.db";
    for (int flags : {O_RDONLY, O_RDWR}) {
      const int fd = ::open(theirs.c_str(), flags | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        wrong |= 1;
      }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(theirs.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "SELECT 1 FROM keys LIMIT 1;", nullptr, nullptr, nullptr) == SQLITE_OK)
      wrong |= 2;
    sqlite3_close_v2(db);
  }
  return wrong;
}

// Two members of the group each keep their own HKEY_CURRENT_USER under the
// same key names, and the owner of the root keeps its own: none sees or
// changes another's, and the machine's part stays the owner's to write.
TEST(Registry, EveryUserOfTheGroupHasACurrentUserOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  ASSERT_EQ(WriteMachineModel(), ERROR_SUCCESS);
  ASSERT_EQ(WriteNotAsking(HKEY_CURRENT_USER, 7), ERROR_SUCCESS);
  HKEY owners = Create(HKEY_CURRENT_USER, L"Software\\Tolvane\\OwnerOnly");
  RegCloseKey(owners);
  const std::string group = std::to_string(LetMembersIn());

  const char* const wrongs = "1: not written, 2: not its own value, 4: the owner's key seen, 8: HKLM written, "
                             "16: HKCR written, 32: HKLM not read";
  struct Step {
    const char* uid;
    const char* what;
    const char* arg;
  } steps[] = {{"5001", "write", "1"}, {"5002", "write", "2"},  {"5001", "read", "1"},  {"5002", "read", "2"},
               {"5002", "write", "0"}, {"5001", "read", "1"},   {"5002", "other", "5001"}, {"5001", "other", "5002"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.uid) + " " + step.what + " " + step.arg);
    EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChild("RegistryMember", {step.uid, group, step.what, step.arg})),
              0)
        << wrongs;
  }
  EXPECT_EQ(ReadNotAsking(HKEY_CURRENT_USER), 7u) << "the owner's own";
  for (const char* uid : {"5001", "5002"}) {
    struct stat st {};
    const std::filesystem::path theirs = px::test::Root() / "Users" / uid / "registry.db";
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0) << theirs;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << theirs;
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(std::stoul(uid))) << theirs;
  }
}

// A root made before every user had a registry of its own kept
// HKEY_CURRENT_USER in the machine's database, which only the root's owner
// wrote: the owner's first use takes it over into the owner's own database,
// and the machine's database, which the members read, keeps none of it.
TEST(Registry, TheSharedCurrentUserOfAnOldRootBecomesItsOwnersOwn) {
  ASSERT_EQ(WriteMachineModel(), ERROR_SUCCESS);
  const std::filesystem::path machine = px::test::Root() / "registry.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(machine.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 15000);
  // What the panel kept there: NotAsking 2 under the old shared hive.
  const char* const old =
      "BEGIN IMMEDIATE;"
      "INSERT INTO keys(parent, name, fold) SELECT id, 'Tolvane', 'TOLVANE' FROM keys WHERE parent = 2 AND fold = 'SOFTWARE';"
      "INSERT INTO keys(parent, name, fold) VALUES(last_insert_rowid(), 'FWUpdater', 'FWUPDATER');"
      "INSERT INTO keys(parent, name, fold) VALUES(last_insert_rowid(), 'Quenby Pellix 480n', 'QUENBY PELLIX 480N');"
      "INSERT INTO vals(key, name, fold, type, data) VALUES(last_insert_rowid(), 'NotAsking', 'NOTASKING', 4, X'02000000');"
      "INSERT INTO vals(key, name, fold, type, data) SELECT key, 'Mark', 'MARK', 1, 'old-hive-mark-7f3a' FROM vals"
      " WHERE fold = 'NOTASKING';"
      "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

  EXPECT_EQ(ReadNotAsking(HKEY_CURRENT_USER), 2u);
  HKEY fresh = Create(HKEY_CURRENT_USER, L"Software\\Tolvane\\FWUpdater\\Another");
  RegCloseKey(fresh);
  HKEY updater = Create(HKEY_CURRENT_USER, L"Software\\Tolvane\\FWUpdater");
  EXPECT_EQ(SubkeyNames(updater), (std::vector<std::wstring>{L"Another", L"Quenby Pellix 480n"}));
  RegCloseKey(updater);
  const auto count = [db](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  };
#define PX_OLD_HIVE "WITH RECURSIVE t(id) AS (SELECT 2 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
  EXPECT_EQ(count(PX_OLD_HIVE "SELECT count(*) FROM vals WHERE key IN (SELECT id FROM t);"), 0)
      << "values of the old shared hive left where the members read them";
  EXPECT_EQ(count(PX_OLD_HIVE "SELECT count(*) FROM keys WHERE id IN (SELECT id FROM t);"), 3)
      << "more than the hive with an empty Software\\Classes";
#undef PX_OLD_HIVE
  EXPECT_EQ(count("SELECT count(*) FROM vals WHERE fold = 'MODEL';"), 1) << "the machine's own part stays";
  sqlite3_close_v2(db);
  // Nor does anything of it stay in the files of the machine's part: its
  // free pages, its log, the members' copy.
  for (const char* name : {"registry.db", "registry.db-wal", "registry.members.db"}) {
    std::ifstream in(px::test::Root() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("old-hive-mark-7f3a"), std::string::npos) << name;
  }
  // Taken over once: what the owner changes later is not taken again.
  ASSERT_EQ(WriteNotAsking(HKEY_CURRENT_USER, 0), ERROR_SUCCESS);
  EXPECT_EQ(ReadNotAsking(HKEY_CURRENT_USER), 0u);
}

// ---- Hostile members: fill, lock ------------------------------------------------

// What a change asks of the file system: 512 KiB, more than any log or
// free page of the database holds.
constexpr DWORD kBigValue = 512 * 1024;

// Writes `bytes` of REG_BINARY as `name` under Software\Fill of `hive`.
LSTATUS WriteBinary(HKEY hive, const std::wstring& name, DWORD bytes) {
  const std::vector<BYTE> data(bytes, 0x5A);
  return RegSetKeyValueW(hive, L"Software\\Fill", name.c_str(), REG_BINARY, data.data(), bytes);
}

// A user of the root, played by a child started as the superuser: args[0]
// is "owner" (the superuser who owns the test root; "-": the user it was
// started as) or a member's uid, with
// the group args[1]; then a step, its hive ("HKLM", "HKCU") and what it
// expects.  Prints what it got; answers a mask of what went wrong.
//   "fill <hive> <status>": a 64 MiB value is refused as past the user's
//      share; values of 1 MiB go in until one answers <status>;
//   "big <hive> <status>": a value of 512 KiB answers <status>;
//   "delete <hive>": deletes Software\Fill;
//   "fill-log": fills the file system with a file in log/;
//   "read <name> <n>": HKLM's Software\Tolvane\PX480n <name> is n (2 when
//      not) and nothing of the registry is behind or failed (4 when
//      RegistryFailure says something);
//   "write <name> <n>": writes it.
PX_TEST_CHILD(RegistryPeer) {
  if (args.at(0) != "owner" && args.at(0) != "-") {
    if (!px::test::BecomeMember(static_cast<uid_t>(std::stoul(args.at(0))), static_cast<gid_t>(std::stoul(args.at(1)))))
      return 100;
  }
  const std::string& step = args.at(2);
  const HKEY hive = HiveNamed(args.size() > 3 ? args[3] : "");
  const auto expected = [&](size_t i) { return static_cast<LSTATUS>(std::stol(args.at(i))); };
  int wrong = 0;
  if (step == "fill") {
    const LSTATUS huge = WriteBinary(hive, L"Huge", 64u * 1024 * 1024);
    std::printf("64 MiB: %ld\n", static_cast<long>(huge));
    if (huge != ERROR_NOT_ENOUGH_QUOTA) wrong |= 1;
    LSTATUS rc = ERROR_SUCCESS;
    int accepted = 0;
    for (; accepted < 64 && (rc = WriteBinary(hive, L"V" + std::to_wstring(accepted), PX_REG_MAX_VALUE_SIZE)) ==
                                 ERROR_SUCCESS;
         ++accepted) {
    }
    std::printf("%d values of 1 MiB, then %ld\n", accepted, static_cast<long>(rc));
    if (rc != expected(4)) wrong |= 2;
    // One byte more than a value may hold is refused before anything is
    // written; the bound itself was taken.
    if (WriteBinary(hive, L"Over", PX_REG_MAX_VALUE_SIZE + 1) != ERROR_NOT_ENOUGH_QUOTA) wrong |= 4;
  } else if (step == "big") {
    const LSTATUS rc = WriteBinary(hive, L"Big", kBigValue);
    std::printf("512 KiB: %ld\n", static_cast<long>(rc));
    if (rc != expected(4)) wrong |= 1;
  } else if (step == "delete") {
    const LSTATUS rc = RegDeleteTreeW(hive, L"Software\\Fill");
    std::printf("delete: %ld\n", static_cast<long>(rc));
    if (rc != ERROR_SUCCESS) wrong |= 1;
  } else if (step == "fill-log") {
    const std::filesystem::path filler = px::RootFolder() / "log" / ("filler-" + std::to_string(geteuid()));
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    if (!f) return 2;
    static const std::vector<char> block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  } else if (step == "read" || step == "write") {
    DWORD value = static_cast<DWORD>(std::stoul(args.at(4))), got = 0, size = sizeof got;
    const std::wstring name(args.at(3).begin(), args.at(3).end());
    if (step == "write" && RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", name.c_str(), REG_DWORD,
                                           &value, sizeof value) != ERROR_SUCCESS)
      wrong |= 1;
    const LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", name.c_str(),
                                    RRF_RT_REG_DWORD, nullptr, &got, &size);
    const std::string failure = px::RegistryFailure();
    std::printf("read %s: %ld, %lu (%s)\n", args.at(3).c_str(), static_cast<long>(rc), static_cast<unsigned long>(got),
                failure.c_str());
    if (rc != ERROR_SUCCESS || got != value) wrong |= 2;
    if (!failure.empty()) wrong |= 4;
  }
  return wrong;
}

std::string Status(LSTATUS status) { return std::to_string(status); }

// Each user's registry is bounded as its share of the host is: a value past
// its bound and a change past the database's bound answer
// ERROR_NOT_ENOUGH_QUOTA, and the user deletes what it filled and gets the
// room back.
TEST(Registry, AUsersRegistryIsBoundedAsItsShareOfTheHostIs) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  ASSERT_EQ(WriteNotAsking(HKEY_CURRENT_USER, 7), ERROR_SUCCESS);  // the owner's first use makes Users/
  const std::string group = std::to_string(LetMembersIn());
  const std::string quota = Status(ERROR_NOT_ENOUGH_QUOTA);
  struct Row {
    const char* who;
    const char* hive;
    std::filesystem::path database;
  } rows[] = {{"owner", "HKLM", px::test::Root() / "registry.db"},
              {"owner", "HKCU", px::test::Root() / "Users" / std::to_string(geteuid()) / "registry.db"},
              {"5001", "HKCU", px::test::Root() / "Users" / "5001" / "registry.db"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.who) + " " + row.hive);
    EXPECT_EQ(
        px::test::WaitChildWithin(px::test::StartChild("RegistryPeer", {row.who, group, "fill", row.hive, quota})), 0)
        << "1: 64 MiB taken, 2: the database not bounded, 4: a value past its bound taken";
    EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChild("RegistryPeer", {row.who, group, "delete", row.hive})), 0);
    // The room goes back to the file system with the keys.
    std::error_code ec;
    EXPECT_LT(std::filesystem::file_size(row.database, ec), 2u * 1024 * 1024);
    EXPECT_LT(std::filesystem::file_size(row.database.string() + "-wal", ec), 6u * 1024 * 1024);
  }
  EXPECT_EQ(ReadNotAsking(HKEY_CURRENT_USER), 7u);
}

// A member's lock on any file of the registry it can open (the machine's
// database, its log and index, the members' copy) holds up no process of
// the owner: a new one reads and writes the registry at once, and the
// members read what it wrote.  On both layouts: the superuser's root, and a
// plain owner's (uid 5000, the scanner group added to its own).
TEST(Registry, AMembersLockHoldsUpNoProcessOfTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  const gid_t group = LetMembersIn();
  const std::string g = std::to_string(group);
  const std::filesystem::path plain = px::test::Root() / "plain";
  std::filesystem::create_directories(plain);
  ASSERT_EQ(chown(plain.c_str(), 5000, group), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0770), 0);
  const std::string saved = px::test::Root().string();
  const struct {
    const char* layout;
    std::filesystem::path root;
    const char* owner;  // as RegistryPeer takes it
  } layouts[] = {{"the superuser's root", px::test::Root(), "owner"}, {"a plain owner's root", plain, "5000"}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.layout);
    setenv("PX480N_ROOT", layout.root.c_str(), 1);
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, g);
      return px::test::WaitChildWithin(px::test::StartChild("RegistryPeer", args));
    };
    ASSERT_EQ(run({layout.owner, "write", "Model", "480"}), 0);
    std::vector<std::filesystem::path> files;
    for (const char* name : {"registry.db", "registry.db-shm", "registry.db-wal", "registry.members.db"})
      files.push_back(layout.root / name);
    px::test::HeldByUser member(5001, {5001, group}, [&] { return px::test::ReadLockFiles(files); });
    ASSERT_TRUE(member.answer() >= 0 && member.answer() < 100) << member.answer();
    std::printf("the member holds locks on %d files\n", member.answer());
    EXPECT_EQ(run({layout.owner, "read", "Model", "480"}), 0);
    EXPECT_EQ(run({layout.owner, "write", "Seen", "1"}), 0);
    EXPECT_EQ(run({"5002", "read", "Seen", "1"}), 0) << "the owner's change not in what the members read";
    EXPECT_EQ(member.Release(), 0);
    // The owner's database is the owner's alone; the members read the copy.
    struct stat st {};
    ASSERT_EQ(stat((layout.root / "registry.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((layout.root / "registry.members.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group);
  }
  setenv("PX480N_ROOT", saved.c_str(), 1);
}

// A member fills the root's file system through its own HKEY_CURRENT_USER
// and a file in log/: a change that needs room answers ERROR_DISK_FULL (the
// owner's and the member's), the owner's new process still reads the
// registry, and the member deletes its keys and gets the room back.  On both
// layouts: the small file system holds the superuser's root, or the folder
// a plain owner's root is made in.
//
// Each test of the layouts: the root on a small file system of its own
// (12 MiB), this process its owner, HKLM's Model written.
class RegistryLayouts : public ::testing::TestWithParam<px::test::Layout> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
    small_.emplace("12m");
    if (!small_->mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
    owner_.emplace(GetParam(), small_->folder());
    ASSERT_TRUE(owner_->ok());
    ASSERT_EQ(WriteMachineModel(), ERROR_SUCCESS);
  }
  void TearDown() override {
    owner_.reset();
    small_.reset();
  }

  // A new process of the owner (args[0] "owner") or of member 5001 (any
  // other), running RegistryPeer with the rest of `args`.
  int Run(std::vector<std::string> args) const {
    const bool member = args[0] != "owner";
    args[0] = "-";
    args.insert(args.begin() + 1, "-");
    return px::test::WaitChildWithin(
        member ? px::test::StartChildAs(5001, owner_->MemberGroups(5001), "RegistryPeer", args)
               : px::test::StartChild("RegistryPeer", args));
  }

  std::optional<px::test::SmallFileSystem> small_;
  std::optional<px::test::LayoutOwner> owner_;
};

TEST_P(RegistryLayouts, AFullFileSystemIsToldAsSuchAndAUserStillDeletesItsKeys) {
  const px::test::SmallFileSystem& small = *small_;
  ASSERT_EQ(WriteNotAsking(HKEY_CURRENT_USER, 7), ERROR_SUCCESS);
  const int log = px::OpenRootLogFile("events.log");  // log/, shared by the group
  ASSERT_GE(log, 0);
  close(log);
  const std::string full = Status(ERROR_DISK_FULL), ok = Status(ERROR_SUCCESS);
  EXPECT_EQ(Run({"5001", "fill", "HKCU", full}), 0) << "the file system's fill not told as such";
  EXPECT_EQ(Run({"5001", "fill-log"}), 0);
  const uint64_t left = small.FreeBytes();
  std::printf("left on the file system: %llu bytes\n", static_cast<unsigned long long>(left));

  EXPECT_EQ(Run({"owner", "big", "HKLM", full}), 0);
  EXPECT_EQ(Run({"owner", "big", "HKCU", full}), 0);
  EXPECT_EQ(Run({"5001", "big", "HKCU", full}), 0);
  EXPECT_EQ(Run({"owner", "read", "Model", "480"}), 0) << "the owner's new process cannot read the registry";
  // The member gives the room back through the registry.
  EXPECT_EQ(Run({"5001", "delete", "HKCU"}), 0);
  EXPECT_GT(small.FreeBytes(), left + 4 * 1024 * 1024);
  EXPECT_EQ(Run({"owner", "big", "HKLM", ok}), 0);
  EXPECT_EQ(Run({"owner", "read", "Model", "480"}), 0);
}

// Takes all but `bytes` of the small file system's room in a file of its
// own; answers the file, which gives the room back when removed.
std::filesystem::path LeaveFree(const px::test::SmallFileSystem& small, uint64_t bytes) {
  const std::filesystem::path filler = small.folder() / "filler";
  const int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << filler;
  const uint64_t free = small.FreeBytes();
  if (fd >= 0 && free > bytes) {
    struct stat st {};
    fstat(fd, &st);
    EXPECT_EQ(posix_fallocate(fd, st.st_size, static_cast<off_t>(free - bytes)), 0);
  }
  if (fd >= 0) close(fd);
  return filler;
}

// The owner changes HKLM with a few pages left on the file system, room for
// the change and not for the members' copy of the whole database: the
// owner is told what became of its change, and a member reads the change
// or learns that its copy is behind the owner's, never the old value in
// silence; once the room is back, the owner's next process that opens the
// registry writes the copy, and the member reads the change.
TEST_P(RegistryLayouts, AChangeWhoseCopyFoundNoRoomReachesTheMembersLater) {
  const px::test::SmallFileSystem& small = *small_;
  int behind = 0;
  for (const uint64_t kib : {8, 16, 24, 32, 48}) {
    const std::string n = std::to_string(kib);
    SCOPED_TRACE(n + " KiB free");
    const std::filesystem::path filler = LeaveFree(small, kib * 1024);
    // 0: the change made; 1 | 2: not made (the file system was full).
    const int wrote = Run({"owner", "write", "Seen", n});
    const int member = Run({"5001", "read", "Seen", n});
    std::printf("%s KiB free: the owner's change %d, the member's read %d\n", n.c_str(), wrote, member);
    if (wrote == 0) {
      EXPECT_TRUE(member == 0 || member == (2 | 4)) << "the member read the old value and was not told its copy is behind";
      behind += member != 0;
    }
    ASSERT_EQ(unlink(filler.c_str()), 0);
    // The copy's time tells nothing: a clock set back since, or one time
    // stamp for both files, leaves the copy looking newer.
    const timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (px::RootFolder() / "registry.members.db").c_str(), later, 0), 0);
    EXPECT_EQ(Run({"owner", "read", "Model", "480"}), 0);
    if (wrote == 0) {
      EXPECT_EQ(Run({"5001", "read", "Seen", n}), 0) << "the owner's next process did not publish";
    }
  }
  EXPECT_GT(behind, 0) << "no row left room for the change and not for the copy";
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryLayouts, ::testing::ValuesIn(px::test::kLayouts),
                         [](const auto& layout) { return std::string(px::test::LayoutName(layout.param)); });

// A delete through HKEY_CLASSES_ROOT of a key that stands in both halves,
// the file system filled between the user's commit and the machine's: with
// this user's reserves, the deletion takes the machine's half once more
// and answers success with both halves gone; without them, it answers
// ERROR_DISK_FULL, and the machine's half goes with the user's next change
// there once the room is back.
TEST(Registry, AClassesDeleteWhoseMachinesHalfFindsTheDiskFullIsToldOrMadeWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "a file system of its own takes the superuser";
  px::test::SmallFileSystem small("12m");
  if (!small.mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
  px::test::LayoutOwner owner(px::test::Layout::kSuperuser, small.folder());
  ASSERT_TRUE(owner.ok());
  const struct {
    const char* name;
    bool reserves;  // the reserves still hold their room when the disk fills
    LSTATUS answer;
  } rows[] = {{"with the reserves", true, ERROR_SUCCESS}, {"without them", false, ERROR_DISK_FULL}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring name = L"PxTest.FullHalves";
    const std::wstring machinePath = L"Software\\Classes\\" + name;
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      HKEY half = Create(hive, machinePath.c_str());
      ASSERT_EQ(SetString(half, L"v", L"x"), ERROR_SUCCESS);
      RegCloseKey(half);
    }
    std::filesystem::path filler;
    px::RegistrySetBetweenCommitsHookForTests([&] {
      if (!filler.empty()) return;  // the deletion's own change only
      if (!row.reserves) {
        for (const std::filesystem::path& database :
             {px::RootFolder() / "registry.db", px::RootFolder() / "Users" / std::to_string(geteuid()) / "registry.db"})
          EXPECT_EQ(truncate((database.string() + "-reserve").c_str(), 0), 0) << database;
      }
      filler = LeaveFree(small, 0);
    });
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, name.c_str()), row.answer);
    px::RegistrySetBetweenCommitsHookForTests({});
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
        << "readers through HKEY_CLASSES_ROOT see the deletion whole";
    const LSTATUS machineHalf = RegOpenKeyExW(HKEY_LOCAL_MACHINE, machinePath.c_str(), 0, KEY_READ, &key);
    if (machineHalf == ERROR_SUCCESS) RegCloseKey(key);
    EXPECT_EQ(machineHalf, row.answer == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS)
        << "the machine's half against what the caller was told";
    ASSERT_EQ(unlink(filler.c_str()), 0);
    HKEY next = Create(HKEY_CLASSES_ROOT, L"PxTest.FullHalves.Next");
    RegCloseKey(next);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, machinePath.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  }
}

}  // namespace
