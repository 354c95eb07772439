// Small operations several deliverables share: the maker's folders, folder
// trees open to the scanner group, the common program folder in PATH once per
// process tree, a wait that keeps a thread's messages flowing, and a few text
// helpers.  Paths are native (folders end in '/').
#pragma once

#include <string>

#include "platform/sync.h"
#include "platform/wintypes.h"

class CLogInterface;

// The environment variable a process sets once it has put the maker's
// common program folder in front of PATH; children inherit it.
inline constexpr const wchar_t* kCommonFilesPathMarker = L"Tolvane2010";
// The maker's folder name under the system folders.
inline constexpr const wchar_t* kMakerFolder = L"Tolvane";

bool Is64BitWindows();
// printf-style with the Windows conventions, numbers in the "C" locale.
std::wstring FormatStringCLocale(const wchar_t* format, ...);

// Waits for the handle while removing, translating and dispatching the
// calling thread's messages.  A stream of messages past the time-out keeps
// the wait going in rounds of at most 50 ms; it ends at the first round
// without messages.  Answers WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitWithMessageLoop(HANDLE handle, DWORD timeoutMs);

// Replaces every occurrence of `find`; answers how many were replaced.
size_t ReplaceChar(std::wstring& text, wchar_t find, wchar_t replacement);
// Upper-cases the letters a to z only.
std::wstring ToUpperCopy(const std::wstring& text);

// The common program files folder + "Tolvane/", kept for AddCommonFilesToPath.
bool InitCommonFilesFolder();
// Puts that folder in front of PATH unless the marker variable exists, then
// sets the marker to "true".
bool AddCommonFilesToPath(const wchar_t* marker);
bool SetupCommonFilesPath(const wchar_t* marker);
bool GetCommonFilesFolder(std::wstring& out);
bool GetProgramFilesFolder(const wchar_t* subFolder, std::wstring& out);
bool GetProgramFilesX86Folder(const wchar_t* subFolder, std::wstring& out);
// <common application data>/<company>/<sub>/; created (and opened to the
// scanner group when grant is set) when create is set.  The sub-folder may
// use '\' or '/' and loses one leading and one trailing separator.
bool GetCommonAppDataFolder(const wchar_t* company, const wchar_t* subFolder, std::wstring& out, bool create,
                            bool grantAccess);
// Creates every missing folder of a path that ends in a separator (a last
// component without one is a file name and is not created).
bool CreateDirectoryTree(const wchar_t* path, bool grantAccess);
// Gives the owner and the scanner group full access to a file or folder;
// never anyone else.
bool GrantFullAccess(const wchar_t* path);

// "0x01,0x02,..." of at most the first 10 bytes, " (...)" when there are more.
std::wstring FormatHexBytes(CLogInterface* logObject, const BYTE* bytes, LONG length);
// The FileVersion text of a file's version resource, or "X, X, X, X".
std::wstring GetFileVersionString(const wchar_t* path);
// HKLM "software\tolvane" value DisablePowerOff is not 0.
bool IsPowerOffDisabled();

// The module's instance handle, for the library's own use.
void SetModuleInstance(HINSTANCE instance);
HINSTANCE GetModuleInstance();
