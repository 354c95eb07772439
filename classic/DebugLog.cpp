// The debug log's set-up, take-down and the functions every part calls.
#include "DebugLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "CDebugLog.h"
#include "platform/windows.h"
#include "platform/privatefiles.h"
#include "platform/threadsafety.h"

namespace {

constexpr wchar_t kDebugKey[] = L"Software\\Selvane\\TWAIN";
constexpr char kLogFileName[] = "HXDrv.txt";
// 100-ns intervals in a day.
constexpr uint64_t kFileTimeDay = 864000000000ull;

// Shared by every exported log call; its fields change only under the exclusive hold taken in
// LogSetup and LogTakeDown.
struct LogState {
  // Lines take it shared; set-up and take-down take it alone, so a writer is
  // never deleted under a line being written.
  px::SharedMutex lock;
  // The writer takes its own locks for its ring and file.
  std::unique_ptr<CDebugLog> writer GUARDED_BY(lock);
  bool setUp GUARDED_BY(lock) = false;
  // The level in force: a line is written only when its own level is at most this and this is not
  // 0.
  DWORD level GUARDED_BY(lock) = 0;
  std::string folder GUARDED_BY(lock);
  // The folder plus kLogFileName, or empty when no folder is known; empty means lines have nowhere
  // to go.
  std::string path GUARDED_BY(lock);
};

// Made at the first call, freed when the module goes (LogShutdown); a call
// after that finds no state and writes nothing.
LogState*& StatePointer() {
  // The pointer is a function-local static, so it is made on first use; LogShutdown sets it to
  // null through the returned reference.
  static LogState* state = new LogState;
  return state;
}
LogState& State() {
  // Its level stays 0, so after LogShutdown every LogMessage returns 0 at its first test.
  static LogState gone;  // never set up: every call through it does nothing
  LogState* state = StatePointer();
  return state ? *state : gone;
}

struct LogSettings {
  bool keyOpened = false;
  std::wstring savePath;
  DWORD debugLevel = 0;
  DWORD driverLevel = 0;
  bool driverLevelSet = false;
  // Defaults to buffered when the value is absent or not a DWORD.
  DWORD buffered = 1;
  DWORD deleteLog = 0;
};

LogSettings ReadSettings() {
  LogSettings s;
  HKEY key = nullptr;
  // Without the key every field keeps its default, and keyOpened tells LogSetup to write nothing.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return s;
  s.keyOpened = true;
  // True only when the value exists and is a REG_DWORD; otherwise `out` is left as it was.
  auto readDword = [&](const wchar_t* name, DWORD* out) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD) {
      *out = value;
      return true;
    }
    return false;
  };
  // The folder: up to 256 bytes, as the value always was.
  WCHAR folder[257] = {};
  // The size is in bytes, so at most 128 wide characters arrive; the zeroed 257-element array
  // keeps the string terminated.
  DWORD size = 256, type = 0;
  if (RegQueryValueExW(key, L"SAVEPATH", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) ==
          ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ))
    s.savePath = folder;
  readDword(L"DEBUGLEVEL", &s.debugLevel);
  // DRIVERLEVEL counts only when present, so an absent value cannot lower the level.
  s.driverLevelSet = readDword(L"DRIVERLEVEL", &s.driverLevel);
  readDword(L"BUFFERED_LOG", &s.buffered);
  readDword(L"DELETELOG", &s.deleteLog);
  RegCloseKey(key);
  return s;
}

std::string FolderOf(const LogSettings& s) {
  std::string folder;
  if (!s.savePath.empty()) {
    folder = px::FileNameToPath(s.savePath.c_str());
  } else {
    std::filesystem::path priv = px::UserPrivateFolder();
    if (priv.empty()) return {};
    folder = priv.string();
  }
  if (folder.empty()) return {};
  // Callers append names directly, so the folder must end in '/'.
  if (folder.back() != '/') folder += '/';
  return folder;
}

void DeleteOldLog(const std::string& path, DWORD days) {
  std::wstring name = px::Utf8ToWide(path);
  FILETIME created, now;
  if (!px::GetFileCreationTime(name.c_str(), &created)) return;
  GetSystemTimeAsFileTime(&now);
  auto value = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  // Both times are cut to whole UTC days: created on day N with days 7, the file goes from day N+7
  // on, whatever the hour.
  uint64_t createdDay = value(created) / kFileTimeDay;
  uint64_t today = value(now) / kFileTimeDay;
  if (today >= createdDay + days) DeleteFileW(name.c_str());
}

std::atomic<HMODULE> g_module{nullptr};

std::string ModuleFileName() {
  WCHAR name[1024] = {};
  HMODULE module = g_module.load();
  DWORD n = GetModuleFileNameW(module ? module : px::ThisModule(), name, 1024);
  // A result that fills the buffer may be truncated, so it counts as failure and gives an empty
  // name.
  if (n == 0 || n >= 1024) return {};
  return px::WideToUtf8(name);
}

// Runs outside LogSetup's exclusive block, since each of these lines takes the log's lock shared.
void WriteBanner() {
  LogMessage(1, "============Debug Start============");
  SYSTEMTIME t;
  GetLocalTime(&t);
  LogMessage(1, "Date: %d/%d/%d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  LogMessage(1, "Process ID: %x", unsigned(GetCurrentProcessId()));
  OSVERSIONINFOEXW os = {};
  os.dwOSVersionInfoSize = sizeof os;
  GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&os));
  LogMessage(1, "Windows: Version %d.%d build %d %s", int(os.dwMajorVersion), int(os.dwMinorVersion),
             int(os.dwBuildNumber), px::WideToUtf8(os.szCSDVersion).c_str());
  MEMORYSTATUSEX mem = {};
  mem.dwLength = sizeof mem;
  GlobalMemoryStatusEx(&mem);
  // Above major version 4 the 64-bit fields are printed whole; otherwise each is cut to 32 bits.
  if (os.dwMajorVersion > 4) {
    LogMessage(1, "MemoryStatus.dwMemoryLoad : %u", unsigned(mem.dwMemoryLoad));
    LogMessage(1, "MemoryStatus.ullTotalPhys : %llu", (unsigned long long)mem.ullTotalPhys);
    LogMessage(1, "MemoryStatus.ullAvailPhys : %llu", (unsigned long long)mem.ullAvailPhys);
    LogMessage(1, "MemoryStatus.ullTotalPageFile : %llu", (unsigned long long)mem.ullTotalPageFile);
    LogMessage(1, "MemoryStatus.ullAvailPageFile : %llu", (unsigned long long)mem.ullAvailPageFile);
    LogMessage(1, "MemoryStatus.ullTotalVirtual : %llu", (unsigned long long)mem.ullTotalVirtual);
    LogMessage(1, "MemoryStatus.ullAvailVirtual : %llu", (unsigned long long)mem.ullAvailVirtual);
    LogMessage(1, "MemoryStatus.ullAvailExtendedVirtual : %llu",
               (unsigned long long)mem.ullAvailExtendedVirtual);
  } else {
    LogMessage(1, "MemoryStatus.dwMemoryLoad : %u", unsigned(mem.dwMemoryLoad));
    LogMessage(1, "MemoryStatus.dwTotalPhys : %u", unsigned(mem.ullTotalPhys));
    LogMessage(1, "MemoryStatus.dwAvailPhys : %u", unsigned(mem.ullAvailPhys));
    LogMessage(1, "MemoryStatus.dwTotalPageFile : %u", unsigned(mem.ullTotalPageFile));
    LogMessage(1, "MemoryStatus.dwAvailPageFile : %u", unsigned(mem.ullAvailPageFile));
    LogMessage(1, "MemoryStatus.dwTotalVirtual : %u", unsigned(mem.ullTotalVirtual));
    LogMessage(1, "MemoryStatus.dwAvailVirtual : %u", unsigned(mem.ullAvailVirtual));
  }
  px::ProcessorInfo cpu = px::GetProcessorInfo();
  if (!cpu.brand.empty()) LogMessage(1, "CPU Name String : %s", cpu.brand.c_str());
  LogMessage(1, "CPU Family %d Model %d Stepping %d", cpu.family, cpu.model, cpu.stepping);
  LogMessage(1, "CPU count : %d", cpu.affinityCount);
  LogMessage(1, "CPU frequency : %.3f Mhz", cpu.mhz);
  std::string module = ModuleFileName();
  unsigned v[4] = {0, 0, 0, 0};
  std::wstring wmodule = px::Utf8ToWide(module);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(wmodule.c_str(), &handle);
  if (size) {
    std::vector<BYTE> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (GetFileVersionInfoW(wmodule.c_str(), 0, size, block.data()) &&
        VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len) && fixed &&
        len >= sizeof(VS_FIXEDFILEINFO) && fixed->dwSignature == 0xFEEF04BDu) {
      v[0] = fixed->dwFileVersionMS >> 16;
      v[1] = fixed->dwFileVersionMS & 0xFFFF;
      v[2] = fixed->dwFileVersionLS >> 16;
      v[3] = fixed->dwFileVersionLS & 0xFFFF;
    }
  }
  LogMessage(1, "Driver dll (%s) version = %d.%d.%d.%d", module.c_str(), int(v[0]), int(v[1]), int(v[2]),
             int(v[3]));
}

// Appends one line without a writer: before set-up, after take-down, or
// when the writer could not be made.
int AppendDirect(const std::string& path, const char* format, va_list args) {
  char line[kLogLineMax];
  // One byte is kept back for the newline: a 300-character line keeps 254 characters, then '\n' at
  // index 254 replaces the terminator, and 255 bytes are appended.
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  if (n < 0) return 0;
  size_t length = std::min<size_t>(size_t(n), sizeof line - 2);
  line[length++] = '\n';
  return CDebugLog::AppendToFile(path, line, length) ? int(length) : 0;
}

}  // namespace

int LogMessage(int level, const char* format, ...) {
  LogState& s = State();
  px::SharedMutexReadLock lock(s.lock);
  // Level 0 is checked as well as the comparison, so a line of level 0 or below is not written
  // while the log is off.
  if (level > int(s.level) || s.level == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = 0;
  if (s.writer) n = s.writer->Write(level, format, args);
  else if (!s.path.empty()) n = AppendDirect(s.path, format, args);
  va_end(args);
  return n;
}

void LogHexDump(int level, const void* data, size_t size) {
  // Each 16-byte row becomes its own LogMessage, and each call takes the lock anew. For 20 bytes
  // the rows start at offsets 0000 and 0010, and the second holds 4 bytes.
  if (level > int(LogLevel()) || !data) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t offset = 0; offset < size; offset += 16) {
    // 7 characters of offset prefix, 3 per byte and the terminator fit in 57.
    char line[8 + 16 * 3 + 1];
    int used = std::snprintf(line, sizeof line, "%04x : ", unsigned(offset));
    for (size_t i = offset; i < size && i < offset + 16; ++i)
      used += std::snprintf(line + used, sizeof line - size_t(used), "%02x ", bytes[i]);
    LogMessage(level, "%s", line);
  }
}

bool LogRegisterThread(DWORD threadId) {
  LogState& s = State();
  px::SharedMutexReadLock lock(s.lock);
  // With no writer there are no slots, so the answer is false.
  return s.writer && s.writer->RegisterThread(threadId);
}

bool LogUnregisterThread(DWORD threadId) {
  LogState& s = State();
  px::SharedMutexReadLock lock(s.lock);
  return s.writer && s.writer->UnregisterThread(threadId);
}

void LogSetup() {
  LogState& s = State();
  {
    px::SharedMutexLock lock(s.lock);
    // A second set-up before LogTakeDown returns here. Set-up is marked done even when the key is
    // missing, so later calls do not reread the registry.
    if (s.setUp) return;
    LogSettings settings = ReadSettings();
    s.setUp = true;
    s.level = 0;
    s.folder.clear();
    s.path.clear();
    if (!settings.keyOpened) return;
    s.level = settings.debugLevel;
    // The higher of the two levels wins. DEBUGLEVEL 1 with DRIVERLEVEL 3 gives 3, while
    // DRIVERLEVEL 0 leaves 1.
    if (settings.driverLevelSet && settings.driverLevel >= s.level) s.level = settings.driverLevel;
    s.folder = FolderOf(settings);
    if (!s.folder.empty()) s.path = s.folder + kLogFileName;
    // The age check runs only when logging is on and there is a file; DELETELOG is the number of
    // days.
    if (settings.deleteLog && s.level && !s.path.empty()) DeleteOldLog(s.path, settings.deleteLog);
    DWORD options = settings.buffered ? 0x7 : 0x3;
    try {
      // With no path the writer gets level 0, so it holds no file.
      s.writer = std::make_unique<CDebugLog>(s.path.empty() ? 0 : s.level, options, s.path);
    } catch (const std::bad_alloc&) {
      s.writer.reset();  // lines go straight to the file
    }
  }
  WriteBanner();
}

void LogTakeDown() {
  LogState& s = State();
  px::SharedMutexLock lock(s.lock);
  // Level, folder and path remain, so later lines go through AppendDirect until LogShutdown.
  s.writer.reset();
  s.setUp = false;
}

void LogShutdown() {
  LogTakeDown();
  LogState* state = StatePointer();
  // The pointer is cleared before the delete, so later calls find the `gone` state rather than
  // freed memory.
  StatePointer() = nullptr;
  delete state;
}

bool LogIsSetUp() {
  LogState& s = State();
  px::SharedMutexReadLock lock(s.lock);
  return s.setUp;
}

DWORD LogLevel() {
  LogState& s = State();
  px::SharedMutexReadLock lock(s.lock);
  return s.level;
}

std::string LogFilePath() {
  LogState& s = State();
  px::SharedMutexReadLock lock(s.lock);
  return s.path;
}

std::string LogSaveFolder() {
  LogState& s = State();
  px::SharedMutexReadLock lock(s.lock);
  return s.folder;
}

bool LogDeleteIfLarger(uint64_t limit) {
  // Only with raw dumps on (level 3 and above) is the size checked.
  if (LogLevel() < 3) return false;
  const std::string path = LogFilePath();
  if (path.empty()) return false;
  const std::wstring name = px::Utf8ToWide(path);
  // Opened as the log opens it: never through a link, only the user's own.
  HANDLE file = px::CreatePrivateFileW(name.c_str(), GENERIC_READ, OPEN_EXISTING);
  // A file that does not exist is not deleted and gives false.
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  CloseHandle(file);
  // INVALID_FILE_SIZE with a zero high word marks a failed query, so nothing is deleted. The
  // handle is already closed before DeleteFileW runs.
  if (low == INVALID_FILE_SIZE && high == 0) return false;
  // Only a size strictly above the limit deletes the file: with a limit of 1000, 1001 bytes goes
  // and 1000 stays.
  if (((uint64_t(high) << 32) | low) <= limit) return false;
  return DeleteFileW(name.c_str()) != FALSE;
}

bool DumpAppend(const char* name, const void* data, size_t size) {
  std::string folder = LogSaveFolder();
  // A null or empty name is refused so the call never works on the folder itself.
  if (folder.empty() || !name || !*name) return false;
  return CDebugLog::AppendToFile(folder + name, data, size);
}

bool DumpDelete(const char* name) {
  std::string folder = LogSaveFolder();
  if (folder.empty() || !name || !*name) return false;
  std::wstring path = px::Utf8ToWide(folder + name);
  return DeleteFileW(path.c_str()) != FALSE;
}

// Stored atomically, because ModuleFileName may load it on any thread.
void LogSetModule(HMODULE module) { g_module = module; }

std::string GetModulePath() {
  std::string path = ModuleFileName();
  // A leading quote is dropped, and the folder ends before the last '/' or '\\': "C:\\d\\a.dll"
  // gives "C:\\d". A name with no separator gives an empty string.
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
