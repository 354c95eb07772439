// The wide-string extras of the Windows C runtime that driver code calls,
// with their Windows results.  Case-insensitive forms fold beyond ASCII the
// way registry and file names compare (textconv.h FoldCase).
//
// The _s forms never write past the buffer: on a text that does not fit the
// destination becomes "" and the answer is ERANGE (EINVAL for bad
// arguments), where Windows would end the process.
#pragma once

#include <cerrno>
#include <cstdio>

#include "platform/wintypes.h"

typedef int errno_t;

extern "C" {
int _wcsicmp(const wchar_t* a, const wchar_t* b);
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t count);
int lstrlenW(LPCWSTR s);  // NULL is 0
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
// Copies at most iMaxLength - 1 characters and terminates.
LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int iMaxLength);

errno_t wcscpy_s(wchar_t* dest, size_t destSize, const wchar_t* src);
errno_t wcsncpy_s(wchar_t* dest, size_t destSize, const wchar_t* src, size_t count);
errno_t wcscat_s(wchar_t* dest, size_t destSize, const wchar_t* src);
errno_t strcpy_s(char* dest, size_t destSize, const char* src);
errno_t _wcsupr_s(wchar_t* str, size_t size);
errno_t _wcslwr_s(wchar_t* str, size_t size);

// Leading blanks, an optional sign and decimal digits up to the first other
// character; no digits give 0.  Values beyond the type saturate.
int _wtoi(const wchar_t* str);
long _wtol(const wchar_t* str);
long long _wtoi64(const wchar_t* str);
errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix);
errno_t _ultow_s(unsigned long value, wchar_t* buffer, size_t size, int radix);

// Opens a file named the Windows way (see fileio.h) with a wide mode such
// as L"w, ccs=UTF-8"; the ccs part is accepted and the file is UTF-8.
FILE* _wfopen(const wchar_t* filename, const wchar_t* mode);
errno_t _wfopen_s(FILE** pFile, const wchar_t* filename, const wchar_t* mode);
}
