// Text conversions at the edges of a process.  Inside, text is WCHAR
// (wchar_t, one UTF-32 code point per unit); what leaves a process is UTF-8,
// or UTF-16LE where a record or a resource fixes that layout.
//
// None of these conversions fails: a byte sequence that is not valid UTF-8,
// a lone surrogate, an odd trailing byte or a value beyond U+10FFFF becomes
// U+FFFD, so bad text from a file or a peer is visible but never crashes or
// swallows the text that follows it.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace px {

inline constexpr wchar_t kReplacementChar = 0xFFFD;

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// UTF-16 code units to wide text; surrogate pairs are joined.
std::wstring Utf16ToWide(std::u16string_view utf16);
std::u16string WideToUtf16(std::wstring_view wide);

// UTF-16LE bytes (as found in a resource, a shared-memory block or a file).
// A leading byte-order mark (FF FE) is dropped when skipBom is set.
std::wstring Utf16LeToWide(const void* bytes, size_t byteCount, bool skipBom = true);
// UTF-16LE bytes without terminator; with a byte-order mark when addBom.
std::string WideToUtf16Le(std::wstring_view wide, bool addBom = false);

// Upper-cases text the way names of keys, values, sections and files are
// compared: case-insensitively, beyond ASCII too ("Ä" matches "ä").
std::wstring FoldCase(std::wstring_view text);
wchar_t FoldChar(wchar_t c);
// Case-insensitive comparison with FoldCase's rules: <0, 0 or >0.
int CompareNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace px

// The code-page conversions of code written for Windows.  CP_ACP, CP_OEMCP
// and CP_THREAD_ACP mean UTF-8 here: Linux has no ANSI code page.  Counts are
// in bytes on the multi-byte side and in WCHARs on the wide side; -1 means
// "up to and including the terminator".  A too-small output gives 0 with
// ERROR_INSUFFICIENT_BUFFER; a zero output size answers the size needed.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

extern "C" {
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);
}
