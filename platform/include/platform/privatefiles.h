// Files only their user may read: the per-user private folder under the root,
// files made 0600 that are never reached through a link at their name, and
// the creation time of a file, which Linux file systems need not keep.
//
// Logs and dumps of scanned pages go here; a folder every user can write in
// (as "C:\" was) would let another user plant a link at a file's name and
// have the driver write a page wherever the link points.
#pragma once

#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "platform/wintypes.h"

namespace px {

// <root>/Users/<uid>, made 0700 (with its parent) when missing; wider mode
// bits on an existing one are narrowed to 0700.  `Users/` is shared (the
// root's owner makes it, sticky, see PrepareRoot): where another user took
// the name first (a folder of its own, a link, a FIFO), the user's folder
// is <root>/Users/<uid>.<random>, made by the user (the first of that form
// the user owns, so nothing records it that anyone else could write), and
// standard error says so once.  Refused - an empty path and
// ERROR_ACCESS_DENIED as the last error - when `Users/` is no folder of the
// root's owner or the superuser.
std::filesystem::path UserPrivateFolder();
// The name UserPrivateFolder answers, without making or checking anything:
// where to look for a file of the user's that need not exist yet.
std::filesystem::path UserPrivateFolderName();

// CreateFileW for a plain file that only its user may read: a file it
// creates gets mode 0600 and its creation time (below); an existing one must
// belong to the caller and is narrowed to 0600.  A link at the last
// component of the name is never followed (ERROR_ACCESS_DENIED), nor is
// anything but a regular file opened.  The handle answers ReadFile,
// WriteFile, SetFilePointer, GetFileSize and CloseHandle.
HANDLE CreatePrivateFileW(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition);

// A nameless scratch file in the per-user private folder, read and written
// by this process only: made with O_TMPFILE (or, where the file system lacks
// it, under a fresh name that is removed at once), mode 0600, so no other
// user can open it or plant a link for it.  The file goes when its handle
// is closed.  The handle answers ReadFile and WriteFile (with an OVERLAPPED
// offset they read and write at that position), SetFilePointerEx,
// SetEndOfFile, GetFileSize and CloseHandle.  INVALID_HANDLE_VALUE with the
// last error when it cannot be made.
HANDLE CreatePrivateScratchFile();

// A file's creation time.  It is kept in the extended attribute
// "user.px480n.created" (100-ns units since 1601 as decimal text), written by
// CreatePrivateFileW and SetFileCreationTime; a file without it answers its
// birth time where the file system keeps one, else its change time.  Links
// are not followed.  FALSE with the last error when the file is missing.
BOOL GetFileCreationTime(LPCWSTR name, FILETIME* creation);
// FALSE (ERROR_NOT_SUPPORTED) where the file system keeps no user attributes.
BOOL SetFileCreationTime(LPCWSTR name, const FILETIME* creation);

// What the processor tells about itself, for diagnostics: brand text (empty
// when it gives none), family, model and stepping, the clock in MHz as the
// system reports it (0 when it does not), and how many of the first four
// processors the process may run on.
struct ProcessorInfo {
  std::string brand;
  int family = 0;
  int model = 0;
  int stepping = 0;
  double mhz = 0;
  int affinityCount = 0;
};
ProcessorInfo GetProcessorInfo();

}  // namespace px
