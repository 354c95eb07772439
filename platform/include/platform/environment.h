// Environment variables, wall-clock time, and what a program learns about the
// system it runs on (processor, computer name, geographical location).
//
// The tick counts and the replaceable clock live in clock.h; the times here
// are the real calendar time of the machine.
#pragma once

#include <string>

#include "platform/wintypes.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;
typedef FILETIME* PFILETIME;
static_assert(sizeof(FILETIME) == 8);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;
typedef SYSTEMTIME* PSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16);

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};
typedef MEMORYSTATUSEX* LPMEMORYSTATUSEX;

// Locale queries.  Every locale here is the system's: the geographical
// location comes from PX480N_GEOID when set (a GEOID number), else 244
// (United States).
typedef DWORD GEOTYPE;
typedef DWORD GEOCLASS;
#define GEOCLASS_NATION 16
#define GEO_NATION 0x0001
#define GEO_ISO2 0x0004
#define GEO_ISO3 0x0005
#define GEOID_NOT_AVAILABLE (-1)
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_IGEOID 0x0000005B
#define LOCALE_RETURN_NUMBER 0x20000000

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1

#define MAX_COMPUTERNAME_LENGTH 15
#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111L
#endif

extern "C" {
// Variables are the process's own environment (UTF-8 on the Linux side), so
// children started afterwards inherit them.  Sizes are in WCHARs; a too
// small buffer answers the size needed with the terminator, and a missing
// variable 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
// A NULL value removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
// Replaces %NAME% by the variable's value; unknown names stay as written.
// Answers the WCHARs needed with the terminator (0 on failure).
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer);
// The host name, cut to MAX_COMPUTERNAME_LENGTH and upper-cased.
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);

// The Windows version the system presents itself as: 10.0 build 19045
// unless PX480N_WINVER holds another "major.minor.build" (tests of the code
// paths for older versions).  The structure size must be set, of either
// form.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
// A 64-bit process on a 64-bit system: never WOW64.
BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process);

GEOID GetUserGeoID(GEOCLASS GeoClass);
int GetGeoInfoW(GEOID Location, GEOTYPE GeoType, LPWSTR lpGeoData, int cchData, LANGID LangId);
// LOCALE_IGEOID only (as text, or as a DWORD with LOCALE_RETURN_NUMBER).
int GetLocaleInfoW(LCID Locale, DWORD LCType, LPWSTR lpLCData, int cchData);
LCID GetSystemDefaultLCID();
LCID GetUserDefaultLCID();

// A text for a debugger: there is none to attach here, so the text goes to
// the process's debug-output handler (see px::SetDebugOutputHandler), or,
// without one, to standard error as UTF-8.  Never fails, never throws.
void OutputDebugStringW(LPCWSTR lpOutputString);
}

namespace px {

inline constexpr const char* kGeoIdEnvVar = "PX480N_GEOID";
inline constexpr GEOID kDefaultGeoId = 244;  // United States
inline constexpr const char* kWindowsVersionEnvVar = "PX480N_WINVER";

// FILETIME is 100-ns ticks since 1601-01-01 UTC.
ULONGLONG FileTimeToTicks(const FILETIME& ft);
FILETIME TicksToFileTime(ULONGLONG ticks);
FILETIME FileTimeNow();

// Where OutputDebugStringW goes in this process (a test watching for it);
// null: standard error.
using DebugOutputHandler = void (*)(const wchar_t* text);
void SetDebugOutputHandler(DebugOutputHandler handler);

// The Linux value of a wide variable name, as the Windows-named calls see it.
std::wstring GetEnvironmentString(const std::wstring& name, bool* found = nullptr);

}  // namespace px
