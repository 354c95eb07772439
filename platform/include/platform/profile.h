// Private profile (INI) files, read and written with Windows semantics:
// sections and keys compare without case, the first of two same-named
// entries wins, blanks around names and values do not count, and a value in
// matching quotes loses them.  Files are named as for CreateFileW ('\' is a
// folder separator too); a bare file name (no
// '/') lies in the Windows folder, as on Windows.
//
// A write rewrites the file through a temporary file and a rename, under a
// lock shared by every process of the root, so a crash or a second writer
// never leaves a half-written file.  A file with a UTF-16LE byte-order mark
// stays UTF-16LE; any other file is read as UTF-8 and written as UTF-8.  Lines
// end in CR LF as the files Windows writes.
//
// Refused (FALSE, ERROR_INVALID_PARAMETER): a value or key containing a line
// break, a key containing '=' or starting with '[' or ';', a section name
// containing ']' or a line break; such a write would add entries nobody
// asked for.
#pragma once

#include "platform/wintypes.h"

extern "C" {
// The integer at the start of the value: blanks, an optional sign, then
// decimal digits (or hex after "0x"); a value without digits reads 0.  The
// default when the file, the section or the key is missing.
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
// The value, or the default (NULL reads as ""), cut to nSize - 1 characters.
// With lpKeyName NULL: the section's key names; with lpAppName NULL: the
// section names; each terminated, the list ending in an extra terminator.
// Answers the characters copied without the last terminator (nSize - 1, or
// nSize - 2 for a list, when cut).
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName);
// Sets a value, creating the section and the file (not its folder) when
// missing.  lpString NULL deletes the key; lpKeyName NULL deletes the section.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);
// Every "key=value" of a section, each terminated, the list ending in an
// extra terminator.
DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
}
