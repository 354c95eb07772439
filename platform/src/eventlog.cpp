// The event log as one shared text file under the root's log folder.
#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "access.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/textconv.h"

namespace px {
namespace {

// The name used only when this process belongs to the root's owner; every other user writes
// events-<uid>.log in the same folder.
constexpr const char* kEventLogFile = "events.log";
// Written by its user alone, read by the group: no member erases or forges
// the host's events, nor another member's.
constexpr mode_t kEventLogMode = 0640;

// What a RegisterEventSourceW handle holds: the source name, written into every line that
// ReportEventW logs through the handle.
class EventSource final : public KernelObject {
 public:
  explicit EventSource(std::wstring sourceName) : name(std::move(sourceName)) {}
  const char* Kind() const override { return "eventsource"; }
  std::wstring name;
};

// Any type not listed below, including an unknown value, is logged as Information.
const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
      return "Success";
    case EVENTLOG_ERROR_TYPE:
      return "Error";
    case EVENTLOG_WARNING_TYPE:
      return "Warning";
    case EVENTLOG_AUDIT_SUCCESS:
      return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE:
      return "AuditFailure";
    default:
      return "Information";
  }
}

// Text as it goes into a line: breaks and other control characters written
// out, so that one entry stays one line.
std::string Escaped(const std::wstring& text) {
  std::string out;
  // Works on the UTF-8 bytes as unsigned, so bytes of multi-byte characters (0x80 and above) pass
  // through unchanged and only ASCII controls are rewritten; a tab (0x09) becomes \x09.
  for (unsigned char c : WideToUtf8(text)) {
    // The backslash is doubled first, so a logged \n always means a line break and never a
    // backslash followed by n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

namespace {

// Whether this process is the root's owner's, whose events are the host's.
bool RootsOwner() {
  struct stat root {};
  // A failed stat counts as not the owner, so the process falls back to its own per-user file.
  return ::stat(RootFolder().c_str(), &root) == 0 && root.st_uid == ::geteuid();
}

}  // namespace

// For a process with euid 1001 that does not own the root this gives <root>/log/events-1001.log.
std::filesystem::path EventLogPath() {
  if (RootsOwner()) return RootFolder() / "log" / kEventLogFile;
  return RootFolder() / "log" / ("events-" + std::to_string(::geteuid()) + ".log");
}

// Builds one line "stamp source type id" followed by the strings, the first after a space and the
// rest after " | "; the strings {"a","b"} add " a | b".
bool WriteEventLog(const std::wstring& source, WORD type, DWORD eventId, const std::vector<std::wstring>& strings) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char stamp[64];
  // Milliseconds come from the microseconds: 123456 us prints as .123.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::string line = std::string(stamp) + " " + Escaped(source) + " " + TypeName(type) + " " + std::to_string(eventId);
  for (size_t i = 0; i < strings.size(); ++i) line += (i ? " | " : " ") + Escaped(strings[i]);
  line += "\n";
  int fd = OpenOwnRootLogFile(EventLogPath().filename().string(), kEventLogMode);
  if (fd < 0) return false;
  // One write with O_APPEND: entries of several processes never interleave.
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

// The name must be one path component: empty names, any slash, "." and ".." are refused before
// anything is opened.
bool AppendToRootLogFile(const std::string& file, const std::string& text) {
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return false;
  int root = ::open(RootFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  // The log folder is opened relative to the root's descriptor with O_NOFOLLOW, so a symbolic link
  // named log is refused instead of followed.
  int dir = openat(root, "log", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(root);
  if (dir < 0) return false;
  int fd = OpenLogAt(dir, file.c_str(), kObjectMode);
  ::close(dir);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace px

extern "C" HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  // Only the local machine is served: a null or empty server name passes, any other is refused, as
  // is a null source name.
  if ((lpUNCServerName && *lpUNCServerName) || !lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return px::InsertHandle(std::make_shared<px::EventSource>(lpSourceName));
}

extern "C" BOOL DeregisterEventSource(HANDLE hEventLog) {
  // The type check keeps a handle of another kind from being closed through this call.
  if (!px::LookupHandleAs<px::EventSource>(hEventLog)) return FALSE;
  return px::RemoveHandle(hEventLog) ? TRUE : FALSE;
}

// Category, user, raw data and its size are ignored; only type, event id and the strings reach the
// log.
extern "C" BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD, DWORD dwEventID, PVOID, WORD wNumStrings, DWORD,
                             LPCWSTR* lpStrings, LPVOID) {
  auto source = px::LookupHandleAs<px::EventSource>(hEventLog);
  if (!source) return FALSE;
  if (wNumStrings && !lpStrings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::wstring> strings;
  // A null entry in lpStrings is logged as an empty string.
  for (WORD i = 0; i < wNumStrings; ++i) strings.emplace_back(lpStrings[i] ? lpStrings[i] : L"");
  if (!px::WriteEventLog(source->name, wType, dwEventID, strings)) {
    SetLastError(ERROR_CANTWRITE);
    return FALSE;
  }
  return TRUE;
}
