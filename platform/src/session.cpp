/*
 * Keeps this process's session id and the active console session, and answers the Win32 session
 * queries from them. The process's session is read once from the kSessionEnvVar variable into a
 * single atomic. Changing it also rewrites the variable, so processes started afterwards inherit
 * it. The console session is a one-line file in the shared root's kernel folder that any process
 * can read. Other processes' sessions come from the environment they started with.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "access.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/safefile.h"
#include "platform/thread.h"

namespace px {
namespace {

constexpr const char* kConsoleSessionFile = "console_session";

// Accepts only a whole decimal number that fits in 32 bits. On null, empty, trailing text or too
// large a value it returns false and leaves *out untouched, so every caller presets the default
// first.
bool ParseSession(const char* text, DWORD* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

DWORD SessionFromEnv() {
  DWORD s = kDefaultUserSession;
  ParseSession(std::getenv(kSessionEnvVar), &s);
  return s;
}

std::atomic<DWORD>& SessionOfProcess() {
  static std::atomic<DWORD> session{SessionFromEnv()};
  return session;
}

}  // namespace

DWORD CurrentSessionId() { return SessionOfProcess().load(); }

void SetCurrentSessionId(DWORD session) {
  SessionOfProcess().store(session);
  setenv(kSessionEnvVar, std::to_string(session).c_str(), 1);
}

void SetActiveConsoleSessionId(DWORD session) {
  const std::string text = std::to_string(session) + "\n";
  // Read by every process of the root, members' too.
  WriteSharedFileReplacing(SharedRootSubfolder("kernel") / kConsoleSessionFile, text.data(), text.size(), 0660);
}

DWORD CurrentUserId() { return static_cast<DWORD>(geteuid()); }

}  // namespace px

extern "C" DWORD WTSGetActiveConsoleSessionId() {
  std::ifstream in(px::SharedRootSubfolder("kernel") / px::kConsoleSessionFile);
  std::string text;
  DWORD session = px::kDefaultUserSession;
  if (in && std::getline(in, text)) px::ParseSession(text.c_str(), &session);
  return session;
}

extern "C" BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (!pSessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwProcessId == GetCurrentProcessId()) {
    *pSessionId = px::CurrentSessionId();
    return TRUE;
  }
  // Another process: the session it was started in.
  std::string path = "/proc/" + std::to_string(dwProcessId) + "/environ";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD session = px::kDefaultUserSession;
  std::string prefix = std::string(px::kSessionEnvVar) + "=";
  std::string entry;
  // Entries are NUL-separated, and a later matching entry overrides an earlier one.
  while (std::getline(in, entry, '\0')) {
    if (entry.compare(0, prefix.size(), prefix) == 0) px::ParseSession(entry.c_str() + prefix.size(), &session);
  }
  *pSessionId = session;
  return TRUE;
}
