// Stand-in of the outside log writer: appends one UTF-8 line per record to
// the file named by PX480N_LOG_FILE, else to <root>/log/px480n.log.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/eventlog.h"
#include "platform/textconv.h"
#include "platform/wintypes.h"

namespace {

// Opened as every log of the root is: a plain file only, never through a
// link, never waiting on a FIFO someone put at the name (log/ is shared by
// the members of the group).
int OpenLog() {
  if (const char* file = std::getenv("PX480N_LOG_FILE"); file && *file) return px::OpenLogFile(file, 0640);
  return px::OpenRootLogFile("px480n.log");
}

void Append(std::string& line, const wchar_t* text) {
  if (text) line += px::WideToUtf8(text);
}

}  // namespace

// One record: "<time stamp>\t<source>\t<level>\t<pid>\t<tid>\t<channel>\t<text>".
// Line breaks inside the text continue on the next line after a tab, so a
// line that starts without one always starts a record.  Many threads and
// processes write at once: each record goes out in one append.
extern "C" PX_EXPORT LONG Emit(const wchar_t* source, DWORD level, DWORD processId, DWORD threadId,
                               const wchar_t* timeStamp, const wchar_t* channel, const wchar_t* text) {
  std::string line;
  Append(line, timeStamp);
  line += '\t';
  Append(line, source);
  line += '\t' + std::to_string(level) + '\t' + std::to_string(processId) + '\t' + std::to_string(threadId) + '\t';
  Append(line, channel);
  line += '\t';
  std::string body;
  Append(body, text);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  for (char c : body) {
    if (c == '\r') continue;
    line += c;
    if (c == '\n') line += '\t';
  }
  line += '\n';
  const int fd = OpenLog();
  if (fd < 0) return 0;
  ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  return written == static_cast<ssize_t>(line.size()) ? 1 : 0;
}
