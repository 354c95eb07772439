/*
 * Supplies Windows C runtime string, number-conversion and file-opening functions on top of the
 * POSIX and C++ libraries, with C linkage so callers find them under their Windows names. The _s
 * forms share Refuse, which empties the destination whenever one is usable and hands back the
 * error code. A null or zero-sized destination yields EINVAL without any write. Null string
 * arguments to the comparison functions are read as empty strings. Numbers are parsed by
 * ParseDecimal, which saturates at the range ends, and written by ToDigits, which builds the
 * digits in reverse in a scratch buffer before copying them out.
 */
#include "platform/wcrt.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/fileio.h"
#include "platform/textconv.h"

namespace {

// Empties dest when there is room for at least the terminator, so a failed _s call never leaves
// stale text behind; the error code passes through unchanged.
errno_t Refuse(wchar_t* dest, size_t size, errno_t why) {
  if (dest && size) dest[0] = L'\0';
  return why;
}

// Reads optional whitespace, one sign and then decimal digits, stopping at the first other
// character; no digits give 0. An overflow returns the range end at once: parsing 2147483648 with
// hi INT_MAX, v is 214748364 when d is 8, and (2147483647 - 8) / 10 is 214748363, so hi comes
// back.
long long ParseDecimal(const wchar_t* s, long long lo, long long hi) {
  if (!s) return 0;
  while (*s == L' ' || *s == L'\t' || *s == L'\n' || *s == L'\r' || *s == L'\v' || *s == L'\f') ++s;
  bool negative = false;
  if (*s == L'-' || *s == L'+') negative = *s++ == L'-';
  long long v = 0;
  for (; *s >= L'0' && *s <= L'9'; ++s) {
    const int d = *s - L'0';
    if (!negative && v > (hi - d) / 10) return hi;
    if (negative && -v < (lo + d) / 10) return lo;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// Digits are produced least significant first into tmp, which holds the 64 binary digits of the
// widest value plus a sign, and are then reversed into buffer. Digits above 9 use lower-case
// letters.
errno_t ToDigits(unsigned long long magnitude, bool negative, wchar_t* buffer, size_t size, int radix) {
  if (!buffer || size == 0) return EINVAL;
  if (radix < 2 || radix > 36) return Refuse(buffer, size, EINVAL);
  wchar_t tmp[72];
  size_t n = 0;
  do {
    const unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned>(radix));
    tmp[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + d - 10);
    magnitude /= static_cast<unsigned>(radix);
  } while (magnitude);
  if (negative) tmp[n++] = L'-';
  // Needs room for every digit and the terminator; with too little room the buffer is emptied and
  // ERANGE returned rather than writing a partial number.
  if (n + 1 > size) return Refuse(buffer, size, ERANGE);
  for (size_t i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
  buffer[n] = L'\0';
  return 0;
}

}  // namespace

extern "C" int _wcsicmp(const wchar_t* a, const wchar_t* b) { return px::CompareNoCase(a ? a : L"", b ? b : L""); }

extern "C" int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
  std::wstring_view x(a ? a : L""), y(b ? b : L"");
  // Both sides are cut to count characters first, so differences past count do not affect the
  // result.
  return px::CompareNoCase(x.substr(0, count), y.substr(0, count));
}

extern "C" int _stricmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
extern "C" int _strnicmp(const char* a, const char* b, size_t count) { return strncasecmp(a ? a : "", b ? b : "", count); }

extern "C" int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(std::wcslen(s)) : 0; }
extern "C" int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  // The wcscmp result is squashed to -1, 0 or 1.
  const int r = std::wcscmp(a ? a : L"", b ? b : L"");
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
extern "C" int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return _wcsicmp(a, b); }

// Copies at most iMaxLength - 1 characters and always terminates, so iMaxLength counts the
// terminator; a null src gives an empty string, and a short buffer truncates without an error.
extern "C" LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int iMaxLength) {
  if (!dest || iMaxLength <= 0) return dest;
  const size_t n = src ? wcsnlen(src, static_cast<size_t>(iMaxLength - 1)) : 0;
  if (n) std::wmemcpy(dest, src, n);
  dest[n] = L'\0';
  return dest;
}

extern "C" errno_t wcsncpy_s(wchar_t* dest, size_t destSize, const wchar_t* src, size_t count) {
  if (!dest || destSize == 0) return EINVAL;
  if (!src) return Refuse(dest, destSize, EINVAL);
  // Only the first count characters of src are considered; they must fit with the terminator or
  // nothing is copied.
  const size_t n = wcsnlen(src, count);
  if (n + 1 > destSize) return Refuse(dest, destSize, ERANGE);
  std::wmemcpy(dest, src, n);
  dest[n] = L'\0';
  return 0;
}

extern "C" errno_t wcscpy_s(wchar_t* dest, size_t destSize, const wchar_t* src) {
  // A count of all ones makes wcsnlen measure the whole source.
  return wcsncpy_s(dest, destSize, src, static_cast<size_t>(-1));
}

extern "C" errno_t wcscat_s(wchar_t* dest, size_t destSize, const wchar_t* src) {
  if (!dest || destSize == 0) return EINVAL;
  // The existing text is measured within destSize only, so an unterminated buffer is detected
  // rather than read past.
  const size_t used = wcsnlen(dest, destSize);
  if (used == destSize) return Refuse(dest, destSize, EINVAL);  // not terminated
  if (!src) return Refuse(dest, destSize, EINVAL);
  if (used + std::wcslen(src) + 1 > destSize) return Refuse(dest, destSize, ERANGE);
  std::wcscpy(dest + used, src);
  return 0;
}

extern "C" errno_t strcpy_s(char* dest, size_t destSize, const char* src) {
  if (!dest || destSize == 0) return EINVAL;
  if (!src) {
    dest[0] = '\0';
    return EINVAL;
  }
  const size_t n = std::strlen(src);
  if (n + 1 > destSize) {
    dest[0] = '\0';
    return ERANGE;
  }
  std::memcpy(dest, src, n + 1);
  return 0;
}

extern "C" errno_t _wcsupr_s(wchar_t* str, size_t size) {
  // Rejects a string with no terminator inside size; the conversion then runs in place up to the
  // terminator.
  if (!str || wcsnlen(str, size) == size) return Refuse(str, size, EINVAL);
  for (; *str; ++str) *str = px::FoldChar(*str);
  return 0;
}

extern "C" errno_t _wcslwr_s(wchar_t* str, size_t size) {
  if (!str || wcsnlen(str, size) == size) return Refuse(str, size, EINVAL);
  for (; *str; ++str) *str = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*str)));
  return 0;
}

// Values outside the int range saturate at INT_MIN or INT_MAX.
extern "C" int _wtoi(const wchar_t* str) { return static_cast<int>(ParseDecimal(str, INT_MIN, INT_MAX)); }
// Clamps to the same 32-bit range as _wtoi.
extern "C" long _wtol(const wchar_t* str) { return static_cast<long>(ParseDecimal(str, INT_MIN, INT_MAX)); }
extern "C" long long _wtoi64(const wchar_t* str) { return ParseDecimal(str, LLONG_MIN, LLONG_MAX); }

extern "C" errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix) {
  // As on Windows, only base 10 shows a sign; other bases show the bits.
  if (radix == 10 && value < 0)
    return ToDigits(static_cast<unsigned long long>(-static_cast<long long>(value)), true, buffer, size, radix);
  // Any other base formats the 32-bit pattern: -5 in base 16 becomes fffffffb.
  return ToDigits(static_cast<unsigned>(value), false, buffer, size, radix);
}

extern "C" errno_t _ultow_s(unsigned long value, wchar_t* buffer, size_t size, int radix) {
  return ToDigits(value, false, buffer, size, radix);
}

extern "C" FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m = px::WideToUtf8(mode);
  // Drops the encoding suffix and anything after the first comma, then any trailing spaces.
  if (size_t comma = m.find(','); comma != std::string::npos) m.resize(comma);  // ", ccs=..."
  while (!m.empty() && m.back() == ' ') m.pop_back();
  // Keeps only the mode letters fopen takes, so other letters such as t are dropped: "rt,
  // ccs=UTF-8" becomes "r".
  std::string cleaned;
  for (char c : m)
    if (c == 'r' || c == 'w' || c == 'a' || c == '+' || c == 'b' || c == 'x') cleaned += c;
  return std::fopen(px::FileNameToPath(filename).c_str(), cleaned.c_str());
}

extern "C" errno_t _wfopen_s(FILE** pFile, const wchar_t* filename, const wchar_t* mode) {
  if (!pFile) return EINVAL;
  *pFile = _wfopen(filename, mode);
  // On failure *pFile is null and the errno left by _wfopen or fopen is returned.
  return *pFile ? 0 : errno;
}
