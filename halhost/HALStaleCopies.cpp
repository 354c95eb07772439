/*
 * Removes leftover host copies and TWAIN data sources when a scanner with this copy's vendor and
 * product ids arrives. StaleCopyRemoval::Run first reads HAL_PATH, TWAIN_DS_PATH and TWAIN_64_PATH
 * from every image class subkey, and removes nothing unless all of them were read. Each copy in
 * the program folder that no HAL_PATH names, and that is not the running copy, is stopped through
 * StopService, then unregistered or stripped of its service and AppID key, then deleted. The data
 * source folders under the Windows directory are then swept against the two data source sets.
 * Every step reports to CoInstaller.log through CoInstallerLog.
 */
#include "HALStaleCopies.h"

#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <set>
#include <vector>

#include "common/Utilities.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/eventlog.h"
#include "platform/fileio.h"
#include "platform/fsutil.h"
#include "platform/process.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

namespace {

// The image class key the start-up also reads, here without the trailing separator; all of its
// subkeys are enumerated.
constexpr wchar_t kImageClass[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr DWORD kMaxPathChars = 260;
// The interval at which StopService polls the service state.
constexpr DWORD kQueryPauseMs = 1000;
// How long KillTheProcess waits for a terminated service process to end.
constexpr DWORD kKillWaitMs = 5000;

// A path as the platform opens it, folded for a comparison without case.
std::wstring PathKey(const std::wstring& path) {
  // Every path stored in the sets and every lookup goes through this, so spellings that differ
  // only in letter case compare equal.
  return px::FoldCase(px::Utf8ToWide(px::FileNameToPath(path.c_str())));
}

// The paths the device class keys name, read whole or not at all.
struct NamedPaths {
  // Becomes false once any subkey or value cannot be read. Run then removes nothing, because a
  // copy that looks unnamed might be named by the unread key.
  bool complete = true;
  std::set<std::wstring> hostCopies, dataSources32, dataSources64;
};

// One path value of a class subkey: false when it is there but cannot be
// read whole.
bool ReadPathValue(HKEY key, const wchar_t* name, std::set<std::wstring>& into) {
  wchar_t buffer[kMaxPathChars + 1] = {};
  // The size passed leaves the buffer's last character unread, so it stays zero and wcsnlen finds
  // an end even when the data carries no terminator.
  DWORD type = 0, bytes = kMaxPathChars * sizeof(wchar_t);
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  if (status == ERROR_FILE_NOT_FOUND) return true;
  // Any other failure, including ERROR_MORE_DATA for a path over 260 characters, makes the whole
  // read incomplete.
  if (status != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return true;  // names no file
  const std::wstring value(buffer, wcsnlen(buffer, kMaxPathChars));
  if (!value.empty()) into.insert(PathKey(value));
  return true;
}

NamedPaths ReadNamedPaths() {
  NamedPaths named;
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClass, 0, KEY_READ, &root) != ERROR_SUCCESS) {
    named.complete = false;
    return named;
  }
  // Subkeys are walked by index until ERROR_NO_MORE_ITEMS. An enumeration or open error, or a
  // value that cannot be read whole, stops the walk with complete set to false.
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD chars = 256;
    const LSTATUS status = RegEnumKeyExW(root, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    HKEY key = nullptr;
    if (status != ERROR_SUCCESS || RegOpenKeyExW(root, name, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      named.complete = false;
      break;
    }
    // The reads short-circuit: after one failed value the later ones in this subkey are skipped,
    // which is harmless because the walk stops anyway.
    const bool whole = ReadPathValue(key, L"HAL_PATH", named.hostCopies) &&
                       ReadPathValue(key, L"TWAIN_DS_PATH", named.dataSources32) &&
                       ReadPathValue(key, L"TWAIN_64_PATH", named.dataSources64);
    RegCloseKey(key);
    if (!whole) {
      named.complete = false;
      break;
    }
  }
  RegCloseKey(root);
  return named;
}

std::vector<std::wstring> FindFiles(const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    // Directories are skipped, and names come back without their folder, so callers prepend it.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

// Each text carries its own %08X; the logging call that appends it to its format fills it with the
// state.
const wchar_t* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return L"SERVICE_STOPPED %08X";
    case SERVICE_START_PENDING: return L"SERVICE_START_PENDING %08X";
    case SERVICE_STOP_PENDING: return L"SERVICE_STOP_PENDING %08X";
    case SERVICE_RUNNING: return L"SERVICE_RUNNING %08X";
    case SERVICE_CONTINUE_PENDING: return L"SERVICE_CONTINUE_PENDING %08X";
    case SERVICE_PAUSE_PENDING: return L"SERVICE_PAUSE_PENDING %08X";
    case SERVICE_PAUSED: return L"SERVICE_PAUSED %08X";
    default: return L"Undefine %08X";
  }
}

// Ends a service's process, taken from the service manager (its id and
// start time checked), never by a process id read earlier.
void KillTheProcess(SC_HANDLE service) {
  HANDLE process = px::OpenServiceProcess(service, PROCESS_TERMINATE | SYNCHRONIZE);
  if (process == nullptr) {
    CoInstallerLog(L"KillTheProcess Open Process failed with 0x%08X", GetLastError());
    return;
  }
  if (TerminateProcess(process, 0xFFFFFFFFu)) {
    CoInstallerLog(L"KillTheProcess Terminate Process successful.");
    // Its end, so that the status read next tells it.
    WaitForSingleObject(process, kKillWaitMs);
  } else {
    CoInstallerLog(L"KillTheProcess Terminate Process failed with 0x%08X", GetLastError());
  }
  CloseHandle(process);
}

// The name up to its first '.'.
std::wstring ServiceNameOf(const std::wstring& fileName) { return fileName.substr(0, fileName.find(L'.')); }

// The name of the folder that holds a file, and the folder's path.
bool FolderOf(const std::wstring& path, std::wstring& folderName) {
  const std::string native = px::FileNameToPath(path.c_str());
  // Works on the platform path, whose separators are '/'. Example: a path ending in
  // /Dir/JW_A_0003_1.exe gives Dir; a path with no separator, or only a leading one, gives false.
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  const size_t before = native.find_last_of('/', slash - 1);
  folderName = px::Utf8ToWide(native.substr(before == std::string::npos ? 0 : before + 1,
                                            slash - (before == std::string::npos ? 0 : before + 1)));
  return !folderName.empty();
}

// Runs a copy with the one argument "-UnregServer" in its own folder; ends
// it when it has not finished within the bound.
void Unregister(const std::wstring& folder, const std::wstring& copy, DWORD waitMs) {
  // The program path is quoted as the first word of the command line, so a path with blanks still
  // parses.
  std::wstring command = L"\"" + copy + L"\" -UnregServer";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      folder.c_str(), &startup, &info)) {
    CoInstallerLog(L"DeviceEvent: Cannot run %s -UnregServer, error %u", copy.c_str(), GetLastError());
    return;
  }
  // On a timeout the process is terminated and waited on again for the same bound, so the call can
  // take up to twice waitMs.
  if (WaitForSingleObject(info.hProcess, waitMs) != WAIT_OBJECT_0) {
    CoInstallerLog(L"DeviceEvent: %s -UnregServer did not end within %u ms; it is ended", copy.c_str(), waitMs);
    TerminateProcess(info.hProcess, 0xFFFFFFFFu);
    WaitForSingleObject(info.hProcess, waitMs);
  }
  CloseHandle(info.hProcess);
  if (info.hThread != nullptr) CloseHandle(info.hThread);
}

void DeleteServiceAndAppId(const std::wstring& serviceName, const std::wstring& fileName) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    CoInstallerLog(L"DeviceEvent: Cannot open service manager");
  } else {
    // The service is not stopped here; Run calls StopService first, and DeleteService only marks
    // an entry that is still running.
    SC_HANDLE service = OpenServiceW(manager, serviceName.c_str(), SERVICE_STOP | DELETE);
    if (service == nullptr) {
      CoInstallerLog(L"DeviceEvent: Cannot open service %s", serviceName.c_str());
    } else {
      if (!DeleteService(service))
        CoInstallerLog(L"DeviceEvent: Cannot delete service %s, error %u", serviceName.c_str(), GetLastError());
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
  // The AppID key named by the program's file name is removed whole, whether or not the service
  // steps succeeded.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"AppID\\" + fileName).c_str());
}

// Deletes the "*.ds" files of a folder that no class key names, each with
// the ".dll" of the same name.
void RemoveDataSources(const std::wstring& folder, const std::set<std::wstring>& named) {
  // The folder ends in a separator, so each file name is appended directly.
  for (const std::wstring& name : FindFiles(folder + L"*.ds")) {
    const std::wstring path = folder + name;
    if (named.count(PathKey(path)) != 0) continue;
    CoInstallerLog(L"DeviceEvent: deleting %s", path.c_str());
    DeleteFileW(path.c_str());
    const size_t dot = path.rfind(L'.');
    // The companion library is the same path with the text after the last '.' replaced, so a.ds
    // gives a.dll; the result of deleting it is not checked.
    DeleteFileW((path.substr(0, dot) + L".dll").c_str());
  }
}

}  // namespace

void CoInstallerLog(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  // The caller's text is formatted first, then prefixed with a local time stamp and ended with CR
  // LF; the line is appended as UTF-8 to CoInstaller.log in the root log folder.
  const std::wstring text = PxFormatV(format, args);
  va_end(args);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const std::wstring line = PxFormat(L"%d/%02d/%02d %02d:%02d:%02d:%03d ", now.wYear, now.wMonth, now.wDay,
                                         now.wHour, now.wMinute, now.wSecond, 0) +
                            text + L"\r\n";
  px::AppendToRootLogFile("CoInstaller.log", px::WideToUtf8(line));
}

bool DeviceIds(const std::wstring& name, unsigned& vendor, unsigned& product) {
  std::wstring lower = name;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  const size_t at = lower.find(L"vid_");
  if (at == std::wstring::npos) return false;
  // 17 characters cover vid_XXXX&pid_XXXX. Example: USB\VID_1234&PID_5678\... lowers to
  // vid_1234&pid_5678 and reads as 0x1234 and 0x5678. A zero id or a missing pid fails and leaves
  // the outputs unchanged.
  const std::wstring part = lower.substr(at, 17);
  unsigned v = 0, p = 0;
  if (std::swscanf(part.c_str(), L"vid_%X&pid_%X", &v, &p) != 2 || v == 0 || p == 0) return false;
  vendor = v;
  product = p;
  return true;
}

bool StopService(const std::wstring& name, DWORD waitMs) {
  CoInstallerLog(L"Attempt to stop service %s", name.c_str());
  HKEY key = nullptr;
  // The services registry key is checked first, so a service that was never installed is logged as
  // not installed rather than as an open failure.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\services\\" + name).c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    CoInstallerLog(L"The service %s is not installed", name.c_str());
    return false;
  }
  RegCloseKey(key);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    CoInstallerLog(L"Failed to open service manager with error %08X", GetLastError());
    return false;
  }
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    CoInstallerLog(L"Failed to open Service %s with error %08X", name.c_str(), GetLastError());
    CloseServiceHandle(manager);
    return false;
  }
  SERVICE_STATUS status{};
  // The stop request's own result is ignored; the state polled below decides the outcome.
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  const ULONGLONG start = GetTickCount64();
  SERVICE_STATUS_PROCESS process{};
  DWORD state = 0;
  for (;;) {
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process), sizeof process,
                              &needed))
      break;
    state = process.dwCurrentState;
    const ULONGLONG elapsed = GetTickCount64() - start;
    CoInstallerLog((std::wstring(L"StopService-QueryServiceStatusEx: %s state: ") + StateName(state) +
                    L" (dwCurrent-dwStart):%i dwTimeOut:%i")
                       .c_str(),
                   name.c_str(), state, static_cast<int>(elapsed), static_cast<int>(waitMs));
    // Once the bound has passed, the process is killed and the state is read again, so a stop that
    // the kill completes still returns true.
    if (elapsed >= waitMs) {
      CoInstallerLog(L"StopService %s  TimeOut", name.c_str());
      KillTheProcess(service);
      if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process), sizeof process,
                               &needed))
        state = process.dwCurrentState;
      break;
    }
    // The loop ends on SERVICE_STOPPED (1) or SERVICE_PAUSED (7), the states outside START_PENDING
    // to PAUSE_PENDING. SERVICE_RUNNING (4) lies inside that range, so a service that ignores the
    // stop is polled every second until the bound and then killed.
    if (state < SERVICE_START_PENDING || state > SERVICE_PAUSE_PENDING) break;
    Sleep(kQueryPauseMs);
  }
  CoInstallerLog((std::wstring(L"StopService-QueryServiceStatusEx: %s state: ") + StateName(state)).c_str(),
                 name.c_str(), state);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // A failed status query leaves the last state read, or 0 if none was read, so only a confirmed
  // stop returns true.
  return state == SERVICE_STOPPED;
}

void StaleCopyRemoval::Run(const std::wstring& arrivingName) const {
  unsigned ownVendor = 0, ownProduct = 0, vendor = 0, product = 0;
  // Only an arriving device with the same vendor and product ids as this copy's own device starts
  // the removal.
  if (!DeviceIds(ownDevicePath, ownVendor, ownProduct)) return;
  if (!DeviceIds(arrivingName, vendor, product) || vendor != ownVendor || product != ownProduct) return;
  std::wstring folderName;
  // folderName is the program's own folder name; it is used both under the program files folder
  // and under the TWAIN folders.
  if (!FolderOf(ownProgram, folderName)) return;

  const NamedPaths named = ReadNamedPaths();
  if (!named.complete) {
    CoInstallerLog(L"DeviceEvent: the device class keys cannot be read whole; nothing is removed");
    return;
  }
  const std::wstring ownKey = PathKey(ownProgram);
  std::wstring ownFile = px::Utf8ToWide(px::FileNameToPath(ownProgram.c_str()));
  ownFile = ownFile.substr(ownFile.find_last_of(L'/') + 1);
  // The running copy's service name is kept case-folded, so a copy at another path that uses the
  // same service name is also spared.
  const std::wstring ownService = px::FoldCase(ServiceNameOf(ownFile));

  std::wstring copies;
  // When that folder cannot be found, only the data sources are swept.
  if (GetProgramFilesFolder(folderName.c_str(), copies)) {
    for (const std::wstring& file : FindFiles(copies + L"JW_*.exe")) {
      const std::wstring path = copies + file;
      const std::wstring service = ServiceNameOf(file);
      // The running copy, however it is spelled or registered, stays.
      if (PathKey(path) == ownKey || px::FoldCase(service) == ownService) continue;
      // A copy that a class key names through HAL_PATH is in use and stays.
      if (named.hostCopies.count(PathKey(path)) != 0) continue;
      // Its group: the copies of the same name apart from the class-key index.
      bool groupNamed = false;
      // Example: .../JW_A_0003_1.exe gives the pattern .../JW_A_*1.exe, which matches the copies
      // with the same instance digit under any class-key index.
      if (path.size() > 10 && file.size() >= 10) {
        const std::wstring pattern = path.substr(0, path.size() - 10) + L"*" + path.substr(path.size() - 5);
        for (const std::wstring& member : FindFiles(pattern))
          if (named.hostCopies.count(PathKey(copies + member)) != 0) groupNamed = true;
      }
      CoInstallerLog(L"DeviceEvent: stale copy %s", path.c_str());
      StopService(service, stopWaitMs);
      // A member of a named group shares that member's instance digit, and with it the host class
      // and AppID. For such a copy, its service and file AppID key are deleted directly instead of
      // running its -UnregServer, whose scripts would use the same class and AppID replacements. A
      // copy whose group has no named member unregisters itself.
      if (groupNamed)
        DeleteServiceAndAppId(service, file);
      else
        Unregister(copies, path, unregisterWaitMs);
      // The file is deleted on both paths; a failure is only logged.
      if (!DeleteFileW(path.c_str()))
        CoInstallerLog(L"DeviceEvent: Cannot delete %s, error %u", path.c_str(), GetLastError());
    }
  }

  wchar_t windows[kMaxPathChars] = {};
  const UINT n = GetWindowsDirectoryW(windows, kMaxPathChars);
  // A failed or truncated Windows directory ends the run before the data sources are swept.
  if (n == 0 || n >= kMaxPathChars) return;
  std::wstring base(windows, n);
  // Ensures exactly one separator between the Windows folder and twain_32 or twain_64.
  if (base.back() != L'/' && base.back() != L'\\') base += L'/';
  RemoveDataSources(base + L"twain_32/" + folderName + L"/", named.dataSources32);
  RemoveDataSources(base + L"twain_64/" + folderName + L"/", named.dataSources64);
}
