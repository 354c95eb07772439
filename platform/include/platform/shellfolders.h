// The shell's well-known folders, all below the root folder so that a test
// or a second installation never touches another one's files:
//
//   CSIDL_COMMON_APPDATA            <root>/ProgramData
//   CSIDL_PROGRAM_FILES             <root>/Program Files
//   CSIDL_PROGRAM_FILESX86          <root>/Program Files (x86)
//   CSIDL_PROGRAM_FILES_COMMON      <root>/Program Files/Common Files
//   CSIDL_PROGRAM_FILES_COMMONX86   <root>/Program Files (x86)/Common Files
//   CSIDL_WINDOWS                   <root>/Windows (with twain_32 and twain_64)
//   CSIDL_SYSTEM                    <root>/Windows/System32
//   CSIDL_SYSTEMX86                 <root>/Windows/SysWOW64
//   CSIDL_APPDATA                   <user's folder>/AppData/Roaming
//   CSIDL_LOCAL_APPDATA             <user's folder>/AppData/Local
//   temporary files                 <user's folder>/Temp
//
// The user's folder is the user's private folder, <root>/Users/<uid>
// (privatefiles.h): each user's application data and temporary files are
// its own (0700), as on Windows, where they live in the user's profile; a
// user whose private folder cannot be had gets no such folder
// (HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), and 0 from GetTempPathW).
// The other folders are the root's, written by its owner alone.
//
// Folders are created on first request.  Paths are native Linux paths
// without a trailing separator (GetTempPathW alone ends in '/', as on
// Windows it ends in '\'); code that joins folders uses '/'.
#pragma once

#include <filesystem>

#include "platform/wintypes.h"

#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

extern "C" {
// S_OK and the folder (MAX_PATH WCHARs); E_INVALIDARG for a folder not in
// the list above.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
BOOL SHGetSpecialFolderPathW(HWND hwndOwner, LPWSTR lpszPath, int csidl, BOOL fCreate);

// Answer the length without terminator, or the size needed with it when
// the buffer is too small.
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemWow64DirectoryW(LPWSTR lpBuffer, UINT uSize);
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
}

namespace px {

// The folder of a CSIDL value, created when missing; empty when unknown.
std::filesystem::path ShellFolder(int csidl);

}  // namespace px
