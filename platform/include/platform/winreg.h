// The registry.  The machine's part (HKEY_LOCAL_MACHINE, HKEY_USERS) is one
// SQLite database under the root folder ("registry.db") that every process
// sharing the root reads, so a value one process writes is what the next one
// reads; the root's owner reads and writes it, the members of the scanner
// group read a copy the owner publishes after each change
// ("registry.members.db"), which they cannot lock against the owner, and
// see a change once the owner's call that made it has returned (unless the
// copy found no room: RegistryFailure tells the member then).
// HKEY_CURRENT_USER is each user's own database, in the user's
// private folder ("Users/<uid>/registry.db", 0600), made on the user's first
// use of it and opened by nobody else.  Each change runs in its own
// transaction: a process that dies half-way leaves the key as it was.
//
// What it promises:
// - HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS and HKEY_CLASSES_ROOT.
//   HKEY_CLASSES_ROOT is the merged view of HKLM\Software\Classes and
//   HKCU\Software\Classes: reads and enumerations see the user's entries
//   first; writes go to the machine key when it exists, else the user's.
// - A change of the machine's part by anyone but the root's owner answers
//   ERROR_ACCESS_DENIED.
// - One store for both views: KEY_WOW64_32KEY and KEY_WOW64_64KEY are
//   accepted and change nothing.
// - Names of keys and values compare case-insensitively and keep the case
//   they were created with.  Enumeration runs in name order.
// - Strings are kept as UTF-8 and handed out as WCHAR text.  Sizes (cbData)
//   are in bytes of WCHAR units: a text of n characters reports
//   (n + 1) * sizeof(WCHAR), so `count * sizeof(WCHAR)` arithmetic of code
//   written for Windows stays right.  A string read back is always
//   terminated, even when it was written without its terminator.
// - A key opened for reading refuses changes with ERROR_ACCESS_DENIED.
// - Bounds: a value of more than PX_REG_MAX_VALUE_SIZE bytes, and a change
//   that grows a database's keys and values past 16 MiB, answer
//   ERROR_NOT_ENOUGH_QUOTA; a change the file system has no room for
//   answers ERROR_DISK_FULL.  A deletion goes through even on a full file
//   system (each database keeps a reserve it gives up for one), and the
//   room it frees goes back to the file system.
//
// What it does not: security descriptors (who may change what follows the
// databases' files alone, not a key's own rights), volatile keys, symbolic
// links, change notifications, hives loaded from files.
#pragma once

#include <functional>
#include <string>

#include "platform/environment.h"
#include "platform/sync.h"  // the standard access rights
#include "platform/wintypes.h"

struct _SECURITY_ATTRIBUTES;

typedef ACCESS_MASK REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define KEY_READ 0x00020019
#define KEY_WRITE 0x00020006
#define KEY_EXECUTE 0x00020019
#define KEY_ALL_ACCESS 0x000F003F
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

// RegGetValueW flags.
#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000FFFF
#define RRF_NOEXPAND 0x10000000
#define RRF_ZEROONFAILURE 0x20000000

#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

// The longest key name and value name, in characters.
#define PX_REG_MAX_KEY_NAME 255
#define PX_REG_MAX_VALUE_NAME 16383
// The most bytes a value may hold (the bound of Windows's standard hive
// format); RegSetValueExW answers ERROR_NOT_ENOUGH_QUOTA beyond it.
#define PX_REG_MAX_VALUE_SIZE (1024 * 1024)

extern "C" {
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, _SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegFlushKey(HKEY hKey);

// With lpData NULL the size is reported; with a buffer smaller than the
// value ERROR_MORE_DATA and the size needed, the buffer untouched.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                        DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Index-based enumeration in name order; ERROR_NO_MORE_ITEMS past the end.
// lpcchName is in characters: the buffer size with terminator on entry, the
// name length without it on return.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);

// A key that still has subkeys is not deleted (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// The key with everything below it; with lpSubKey NULL the key's subkeys and
// values, the key itself staying.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
}

namespace px {

// Why this root's machine registry cannot be opened ("<root>/registry.db: ",
// for a member "<root>/registry.members.db: ", and the reason: a link in its
// place, a full file system, a lock another process held past the wait, the
// system's error, the database's), or empty when it opens.  Every call on
// the machine's part answers ERROR_CANTOPEN (ERROR_ACCESS_DENIED for want of
// a right, ERROR_DISK_FULL on a full file system) then.  For a member whose
// copy is older than the owner's last change (the owner found no room to
// write it), it says so; the member's calls answer from that copy until
// the owner's next call or process writes it again.
std::string RegistryFailure();

// Tests only: any access to the key at `path` (for example
// L"HKEY_LOCAL_MACHINE\\Software\\Tolvane") or below it that asks for one of
// the rights in `denied` answers ERROR_ACCESS_DENIED in this process.  An
// empty path clears every rule.
void RegistrySetDeniedForTests(const std::wstring& path, REGSAM denied = KEY_ALL_ACCESS);

// Tests only: `hook` runs between the two commits of a change of both
// halves of a key of HKEY_CLASSES_ROOT (the user's first, the machine's
// after it); an empty function removes it.
void RegistrySetBetweenCommitsHookForTests(std::function<void()> hook);

}  // namespace px
