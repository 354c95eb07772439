// Formatting with the format strings of code written for Windows.  One
// engine serves every entry point, so a format text reads the same wherever
// it is used:
//   %s %ls %ws   a wide string (WCHAR*)      %S %hs   a narrow UTF-8 string
//   %c %lc       a wide character            %C %hc   a narrow character
//   %d %i %u %x %X %o   32-bit integers (also with l: LONG and DWORD are 32 bits)
//   %I64d %I64u %I64x %lld %llu %llx   64-bit integers; %I32d 32-bit;
//   %Id %Iu %zu  pointer-sized integers; %hd %hu 16-bit; %hhd 8-bit
//   %e %f %g %a (and upper case)   doubles; %Lf long double
//   %p           a pointer as 16 upper-case hex digits
//   %%           a percent sign
// with flags "-+ #0", width and precision (also '*').  A NULL string prints
// "(null)".  %n is refused (the call fails): a format must never write
// through an argument.  An unknown conversion is copied to the output as it
// stands.  In the narrow forms (PxFormatA, the A functions) %s and %c are
// narrow and %S and %C are wide, as on Windows.
//
// Numbers follow the process locale unless a "C" locale is passed to an _l
// form; the whole system runs in the "C" locale, so the two agree unless a
// library changes it.
//
// Unlike the C library functions, these never consume the caller's va_list:
// the list is copied, so sizing with _vscwprintf and then formatting with
// vswprintf_s from the same list works as code written for Windows expects.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/wintypes.h"

std::wstring PxFormat(const wchar_t* fmt, ...);
std::wstring PxFormatV(const wchar_t* fmt, va_list args);
std::string PxFormatA(const char* fmt, ...);
std::string PxFormatVA(const char* fmt, va_list args);

typedef struct PxLocale__* _locale_t;

// Buffer sizes are in WCHARs and include the terminator.
#define _TRUNCATE ((size_t)-1)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define STRSAFE_MAX_CCH 2147483647

extern "C" {
// Locales: only "C" and "" (the process locale) exist; any other name gives
// NULL.  The category is accepted and ignored.
_locale_t _create_locale(int category, const char* locale);
void _free_locale(_locale_t locale);

// The number of WCHARs the text needs, without terminator; -1 on a bad format.
int _vscwprintf(const wchar_t* format, va_list argptr);
int _vscwprintf_l(const wchar_t* format, _locale_t locale, va_list argptr);
int _scwprintf(const wchar_t* format, ...);

// The _s forms write the whole text and its terminator or nothing: when the
// buffer is too small the buffer becomes "" and the answer is -1.  The answer
// otherwise is the number of WCHARs written without terminator.
int vswprintf_s(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, va_list argptr);
int swprintf_s(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, ...);
int _vswprintf_s_l(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, _locale_t locale,
                   va_list argptr);
int _swprintf_s_l(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, _locale_t locale, ...);
int vsprintf_s(char* buffer, size_t numberOfElements, const char* format, va_list argptr);
int sprintf_s(char* buffer, size_t numberOfElements, const char* format, ...);

// _snwprintf writes at most count WCHARs: a text of exactly count WCHARs is
// left without terminator, a longer one is cut and the answer is -1 (the
// classic behaviour callers guard against by terminating themselves).
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list argptr);
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
// The safe form: at most count WCHARs (or as many as fit with _TRUNCATE),
// always terminated; -1 when the text was cut.  Without _TRUNCATE a text that
// does not fit leaves "" and answers -1.
int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, va_list argptr);
int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, ...);

// strsafe: always terminated; a cut text answers STRSAFE_E_INSUFFICIENT_BUFFER.
HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList);
HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
HRESULT StringCbPrintfW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszFormat, ...);
HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
HRESULT StringCchCopyNW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc, size_t cchToCopy);
HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength);
HRESULT StringCbCopyW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc);
HRESULT StringCbCatW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc);
}
