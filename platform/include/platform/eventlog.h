// The event log: "<root>/log/events.log", the root's owner's (the host
// service's events), and for every other user of the root (the members of
// the scanner group) a file of its own, "<root>/log/events-<uid>.log", so
// that no member erases or forges the host's events or another's.  Each
// entry is one line, appended in one write:
//   <local time> <source> <type> <event id> <string 1> | <string 2> ...
// with line breaks inside the strings written as "\n", so that no entry can
// pose as another.  The folder and the file are opened without following
// links; a file is its user's, mode 0640 (the group reads it; an older
// 0660 one is narrowed), and a file another user put at the owner's name
// is removed by the owner and made anew.  Categories, user ids and raw
// data are accepted and not written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

extern "C" {

// lpUNCServerName must be NULL or empty.  The source name is kept as given.
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL DeregisterEventSource(HANDLE hEventLog);
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);

}  // extern "C"

namespace px {

// Where this process's entries go: events.log for the root's owner,
// events-<uid>.log for anyone else.
std::filesystem::path EventLogPath();

// Appends one entry, as ReportEventW does.  False when the file cannot be
// opened or written.
bool WriteEventLog(const std::wstring& source, WORD type, DWORD eventId, const std::vector<std::wstring>& strings);

// Opens "<root>/log/<file>" (a bare name) for appending, as every log of
// the root is opened: made 0660 when new (the root's standard access),
// neither the folder nor the file followed when it is a link, and only a
// plain file opened, without ever waiting (a FIFO or a device at the name
// is refused); the folder, which the members share, is made sticky by its
// owner.  The descriptor is a plain, blocking one.  -1 (errno set) on
// failure.
int OpenRootLogFile(const std::string& file);

// Opens "<root>/log/<file>" in the same way for a log only this user
// writes (the event log, a service's output): the file this user's alone,
// made or narrowed to `mode` (0640: the group reads it).  A file another
// user put at the name first (log/ is shared) is removed where this user
// may (the root's owner, whose folder it is) and made again; elsewhere -1
// (EACCES).
int OpenOwnRootLogFile(const std::string& file, unsigned mode);

// Opens the log file at `path` (one a user named) for appending in the same
// way: made with `mode` when missing, not followed when it is a link, and
// only a plain file, never waited on.  -1 (errno set) on failure.
int OpenLogFile(const std::filesystem::path& path, unsigned mode);

// Appends `text` in one write to the plain file "<root>/log/<file>" (a bare
// name), made 0660 when missing.  The folder is never created, and neither
// it nor the file is reached through a link: false when the folder is
// missing, either is a link, or the write fails.
bool AppendToRootLogFile(const std::string& file, const std::string& text);

}  // namespace px
