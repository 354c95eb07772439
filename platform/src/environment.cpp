/*
 * Maps Windows environment, time, system-information, locale and version calls onto Linux. Every
 * environment read or write takes one process-wide mutex and looks names up without regard to
 * case. The location id and the reported Windows version are also read from environment variables
 * under that lock. Times travel as 100-nanosecond ticks counted from the FILETIME epoch and are
 * converted to and from time_t through kEpochDelta, with SYSTEMTIME built from struct tm. Debug
 * text goes to a handler set through SetDebugOutputHandler, or else straight to stderr.
 */
#include "platform/environment.h"

#include <sys/sysinfo.h>
#include <time.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <string>

#include "platform/textconv.h"

extern char** environ;

namespace {

// Linux's environment is not thread-safe against setenv; every access from
// the platform takes this lock.
std::mutex& EnvLock() {
  // The mutex is allocated and never freed, so it stays usable while static destructors run.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kEpochDelta = 11644473600ULL;

// Uses the Win32 length rule. On success it returns the characters copied without the terminator;
// otherwise it returns the size needed with the terminator and writes nothing. A 5-character value
// and a 3-slot buffer return 6.
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  if (!buffer || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// tm_year counts from 1900 and tm_mon from 0, hence the offsets. Milliseconds are truncated from
// nanoseconds, so 999999999 ns gives 999.
SYSTEMTIME FromTm(const struct tm& tm, long nanos) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  st.wMilliseconds = static_cast<WORD>(nanos / 1000000);
  return st;
}

// The local-time offset in seconds at the UTC time t.
long LocalOffset(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  // tm_gmtoff is positive east of UTC and includes any daylight-saving shift in effect at t.
  return local.tm_gmtoff;
}

// The name under which a variable lives in the Linux environment: names
// compare without case as on Windows, so "Path" finds PATH.  The exact
// spelling wins when both exist.  Called under EnvLock.
std::string LinuxName(const std::string& name) {
  // The exact spelling is tried first, and the scan runs only when it is absent. The scan compares
  // the whole name up to '=', so "PATH" never matches "PATHEXT".
  if (std::getenv(name.c_str())) return name;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || static_cast<size_t>(eq - *e) != name.size()) continue;
    if (strncasecmp(*e, name.c_str(), name.size()) == 0) return std::string(*e, static_cast<size_t>(eq - *e));
  }
  // When nothing matches, the name comes back unchanged, so setenv creates the variable with the
  // caller's spelling.
  return name;
}

GEOID CurrentGeoId() {
  std::lock_guard<std::mutex> guard(EnvLock());
  const char* v = std::getenv(px::kGeoIdEnvVar);
  // An unset, empty, non-numeric, zero, negative or too-large value falls back to the default. So
  // does trailing text: with "244x", end points at 'x'.
  if (!v || !*v) return px::kDefaultGeoId;
  char* end = nullptr;
  long id = std::strtol(v, &end, 10);
  return (end && *end == '\0' && id > 0 && id < 0x7FFFFFFF) ? static_cast<GEOID>(id) : px::kDefaultGeoId;
}

}  // namespace

namespace px {

ULONGLONG FileTimeToTicks(const FILETIME& ft) {
  // FILETIME splits the 64-bit tick count into two DWORDs; high << 32 | low rebuilds the count,
  // and TicksToFileTime splits it again.
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME TicksToFileTime(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FILETIME FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // For example, tv_sec 1 and tv_nsec 500 give (1 + 11644473600) * 10000000 + 5 ticks; any
  // nanoseconds below 100 are dropped.
  return TicksToFileTime((static_cast<ULONGLONG>(ts.tv_sec) + kEpochDelta) * kTicksPerSecond +
                         static_cast<ULONGLONG>(ts.tv_nsec) / 100);
}

std::wstring GetEnvironmentString(const std::wstring& name, bool* found) {
  std::lock_guard<std::mutex> guard(EnvLock());
  // The value is converted and copied while the lock is still held, because a later setenv may
  // invalidate the pointer that getenv returns.
  const char* v = std::getenv(LinuxName(WideToUtf8(name)).c_str());
  // found tells an unset variable apart from one set to an empty string; both return an empty
  // wstring.
  if (found) *found = v != nullptr;
  return v ? Utf8ToWide(v) : std::wstring();
}

}  // namespace px

extern "C" DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool found = false;
  std::wstring value = px::GetEnvironmentString(lpName, &found);
  if (!found) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return CopyOut(value, lpBuffer, nSize);
}

extern "C" BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  // A name cannot contain '=', since each Linux environment entry is split at its first '='.
  if (!lpName || !*lpName || std::wcschr(lpName, L'=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(EnvLock());
  // Going through LinuxName makes "Path" update an existing PATH rather than add a second
  // variable. A null value unsets the variable.
  const std::string name = LinuxName(px::WideToUtf8(lpName));
  int rc = lpValue ? setenv(name.c_str(), px::WideToUtf8(lpValue).c_str(), 1) : unsetenv(name.c_str());
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

extern "C" DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring out;
  for (const wchar_t* p = lpSrc; *p;) {
    const wchar_t* close = *p == L'%' ? std::wcschr(p + 1, L'%') : nullptr;
    // A '%' with no later '%', or the pair "%%", is copied as a single literal character, and the
    // scan moves on by one.
    if (!close || close == p + 1) {
      out.push_back(*p++);
      continue;
    }
    std::wstring name(p + 1, close);
    bool found = false;
    std::wstring value = px::GetEnvironmentString(name, &found);
    if (found) {
      out += value;
      p = close + 1;
    } else {
      // Left as written; the closing '%' may open the next reference.
      out.append(p, close);
      // For example, with A unset and B set to x, "%A%B%" first copies "%A" and stops on the
      // second '%'. That '%' then opens "%B%", so the result is "%Ax".
      p = close;
    }
  }
  // Unlike GetEnvironmentVariableW, the return value counts the terminator both on success and
  // when the buffer is too small; in the second case nothing is written.
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (lpDst && nSize >= needed) std::wmemcpy(lpDst, out.c_str(), needed);
  return needed;
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (lpSystemTimeAsFileTime) *lpSystemTimeAsFileTime = px::FileTimeNow();
}

extern "C" void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  FILETIME now = px::FileTimeNow();
  // Going through FILETIME lets the UTC time share the gmtime_r path and millisecond handling of
  // FileTimeToSystemTime.
  FileTimeToSystemTime(&now, lpSystemTime);
}

extern "C" void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  *lpSystemTime = FromTm(tm, ts.tv_nsec);
}

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME lpFileTime) {
  // Each field is checked only against its own range; a day past the end of its month is caught
  // after timegm.
  if (!st || !lpFileTime || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601 ||
      st->wYear > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct tm tm{};
  tm.tm_year = st->wYear - 1900;
  tm.tm_mon = st->wMonth - 1;
  tm.tm_mday = st->wDay;
  tm.tm_hour = st->wHour;
  tm.tm_min = st->wMinute;
  tm.tm_sec = st->wSecond;
  const time_t t = timegm(&tm);
  // timegm normalises fields that are out of range, so 31 April comes back as 1 May; the changed
  // tm_mday reveals this.
  if (tm.tm_mday != st->wDay) {  // 31 April and the like
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // t is negative for years before 1970; adding kEpochDelta first keeps the sum non-negative,
  // because the year is at least 1601.
  const long long secs = static_cast<long long>(t) + static_cast<long long>(kEpochDelta);
  *lpFileTime = px::TicksToFileTime(static_cast<ULONGLONG>(secs) * kTicksPerSecond +
                                    static_cast<ULONGLONG>(st->wMilliseconds) * 10000);
  return TRUE;
}

extern "C" BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG ticks = px::FileTimeToTicks(*lpFileTime);
  // Tick counts with the top bit set are refused, so the seconds still fit a signed time_t after
  // the division.
  if (ticks >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For example, 116444736000000000 ticks give time_t 0.
  const time_t t = static_cast<time_t>(ticks / kTicksPerSecond) - static_cast<time_t>(kEpochDelta);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpSystemTime = FromTm(tm, static_cast<long>(ticks % kTicksPerSecond) * 100);
  return TRUE;
}

extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) return FALSE;
  const ULONGLONG ticks = px::FileTimeToTicks(*lpFileTime);
  const time_t t = static_cast<time_t>(ticks / kTicksPerSecond) - static_cast<time_t>(kEpochDelta);
  *lpLocalFileTime = px::TicksToFileTime(ticks + static_cast<ULONGLONG>(LocalOffset(t) * static_cast<long long>(kTicksPerSecond)));
  return TRUE;
}

extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  if (!lpLocalFileTime || !lpFileTime) return FALSE;
  const ULONGLONG ticks = px::FileTimeToTicks(*lpLocalFileTime);
  const time_t t = static_cast<time_t>(ticks / kTicksPerSecond) - static_cast<time_t>(kEpochDelta);
  *lpFileTime = px::TicksToFileTime(ticks - static_cast<ULONGLONG>(LocalOffset(t) * static_cast<long long>(kTicksPerSecond)));
  return TRUE;
}

extern "C" LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // Both arguments must be non-null; they are read directly.
  const ULONGLONG x = px::FileTimeToTicks(*a);
  const ULONGLONG y = px::FileTimeToTicks(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

extern "C" void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  const long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(sizeof(void*) == 8 ? 0x7FFFFFFEFFFFULL : 0x7FFEFFFFULL);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  // Sets one bit per online processor, so 4 processors give 0xF. At 64 or more processors the
  // shift would overflow, so every bit is set instead.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= sizeof(DWORD_PTR) * 8 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << info->dwNumberOfProcessors) - 1);
}

extern "C" void GetSystemInfo(LPSYSTEM_INFO info) { GetNativeSystemInfo(info); }

extern "C" BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct sysinfo si;
  if (sysinfo(&si) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // mem_unit scales each sysinfo count to bytes; a value of 0 is treated as 1.
  const ULONGLONG unit = si.mem_unit ? si.mem_unit : 1;
  status->ullTotalPhys = si.totalram * unit;
  status->ullAvailPhys = (si.freeram + si.bufferram) * unit;
  status->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
  status->ullAvailPageFile = (si.freeram + si.bufferram + si.freeswap) * unit;
  status->ullTotalVirtual = sizeof(void*) == 8 ? 0x7FFFFFFE0000ULL : 0x7FFE0000ULL;
  status->ullAvailVirtual = status->ullTotalVirtual;
  status->ullAvailExtendedVirtual = 0;
  // The load is the percentage in use: 8 GiB total with 2 GiB available gives 100 - 25 = 75.
  status->dwMemoryLoad =
      status->ullTotalPhys ? static_cast<DWORD>(100 - status->ullAvailPhys * 100 / status->ullTotalPhys) : 0;
  return TRUE;
}

extern "C" BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  // Passing size - 1 keeps the final byte zero from the initialiser, so the name stays terminated
  // even if it is truncated.
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "LOCALHOST");
  // Only the first label of a dotted host name is kept. It is then case-folded and cut to
  // MAX_COMPUTERNAME_LENGTH.
  if (char* dot = std::strchr(host, '.')) *dot = '\0';
  std::wstring name = px::FoldCase(px::Utf8ToWide(host));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  // When the buffer is too small, *nSize receives the size needed with the terminator; on success
  // it receives the length without it.
  if (!lpBuffer || *nSize < name.size() + 1) {
    *nSize = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::wmemcpy(lpBuffer, name.c_str(), name.size() + 1);
  *nSize = static_cast<DWORD>(name.size());
  return TRUE;
}

extern "C" GEOID GetUserGeoID(GEOCLASS GeoClass) {
  return GeoClass == GEOCLASS_NATION ? CurrentGeoId() : GEOID_NOT_AVAILABLE;
}

namespace {

// The few locations the driver distinguishes, and enough others to show a
// name for a location set in a test.
struct GeoRow {
  GEOID id;
  const wchar_t* iso2;
  const wchar_t* iso3;
};
constexpr GeoRow kGeoTable[] = {
    {39, L"CA", L"CAN"},  {166, L"MX", L"MEX"}, {244, L"US", L"USA"}, {94, L"DE", L"DEU"},
    {84, L"FR", L"FRA"},  {242, L"GB", L"GBR"}, {122, L"JP", L"JPN"}, {45, L"CN", L"CHN"},
    {118, L"IT", L"ITA"}, {217, L"ES", L"ESP"},
};

int CopyLocaleText(const std::wstring& text, LPWSTR out, int cch) {
  const int needed = static_cast<int>(text.size() + 1);
  // A cch of 0 asks only for the size, terminator included. Unlike CopyOut, success here also
  // returns the count with the terminator.
  if (cch == 0) return needed;
  if (!out || cch < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  return needed;
}

}  // namespace

extern "C" int GetGeoInfoW(GEOID Location, GEOTYPE GeoType, LPWSTR lpGeoData, int cchData, LANGID /*LangId*/) {
  // An id missing from the table fails with ERROR_INVALID_PARAMETER; a known id asked for an
  // unsupported type fails with ERROR_INVALID_FLAGS.
  for (const GeoRow& row : kGeoTable) {
    if (row.id != Location) continue;
    switch (GeoType) {
      case GEO_NATION:
        return CopyLocaleText(std::to_wstring(row.id), lpGeoData, cchData);
      case GEO_ISO2:
        return CopyLocaleText(row.iso2, lpGeoData, cchData);
      case GEO_ISO3:
        return CopyLocaleText(row.iso3, lpGeoData, cchData);
      default:
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

extern "C" int GetLocaleInfoW(LCID /*Locale*/, DWORD LCType, LPWSTR lpLCData, int cchData) {
  // Only LOCALE_IGEOID is answered, with or without LOCALE_RETURN_NUMBER; the locale argument
  // plays no part.
  if ((LCType & ~LOCALE_RETURN_NUMBER) != LOCALE_IGEOID) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const GEOID geo = CurrentGeoId();
  if (LCType & LOCALE_RETURN_NUMBER) {
    // The number is written over the buffer; the size is in WCHARs.
    const int needed = static_cast<int>((sizeof(DWORD) + sizeof(WCHAR) - 1) / sizeof(WCHAR));
    if (cchData == 0) return needed;
    if (!lpLCData || cchData < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    const DWORD value = static_cast<DWORD>(geo);
    std::memcpy(lpLCData, &value, sizeof value);
    return needed;
  }
  return CopyLocaleText(std::to_wstring(geo), lpLCData, cchData);
}

extern "C" LCID GetSystemDefaultLCID() { return 0x0409; }
extern "C" LCID GetUserDefaultLCID() { return 0x0409; }

extern "C" BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  // Everything after the size field is zeroed, so fields left unset below read as zero.
  std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
  unsigned major = 10, minor = 0, build = 19045;
  {
    std::lock_guard<std::mutex> guard(EnvLock());
    if (const char* v = std::getenv(px::kWindowsVersionEnvVar)) {
      unsigned a = 0, b = 0, c = 0;
      // At least major and minor must parse, and then all three defaults are replaced: "6.1" gives
      // 6, 1 and build 0. A value with only a major number keeps the defaults.
      if (std::sscanf(v, "%u.%u.%u", &a, &b, &c) >= 2) major = a, minor = b, build = c;
    }
  }
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Only the extended structure has a product type, so it is written only when the caller passed
  // that size.
  if (size == sizeof(OSVERSIONINFOEXW)) reinterpret_cast<OSVERSIONINFOEXW*>(info)->wProductType = VER_NT_WORKSTATION;
  return TRUE;
}

extern "C" BOOL IsWow64Process(HANDLE /*hProcess*/, BOOL* Wow64Process) {
  if (!Wow64Process) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *Wow64Process = FALSE;
  return TRUE;
}

namespace {
// Atomic, so a handler set on one thread is seen by OutputDebugStringW on another without taking a
// lock.
std::atomic<px::DebugOutputHandler> g_debugOutput{nullptr};
}  // namespace

void px::SetDebugOutputHandler(DebugOutputHandler handler) { g_debugOutput.store(handler); }

extern "C" void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString == nullptr) return;
  if (px::DebugOutputHandler handler = g_debugOutput.load()) {
    handler(lpOutputString);
    return;
  }
  // No allocation: this is what a failing allocation reports through.
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  // Converts one wide character at a time, carrying the shift state between them. A character the
  // current locale cannot encode is skipped, and output continues.
  for (const wchar_t* p = lpOutputString; *p; ++p) {
    const size_t n = std::wcrtomb(bytes, *p, &state);
    if (n != static_cast<size_t>(-1)) std::fwrite(bytes, 1, n, stderr);
  }
}
