// The tests' firmware updater.  Its argument (the device path) says how it
// ends: "exit=<code>" and "ms=<clock milliseconds>" anywhere in it (exit 0
// and no wait by default).  It appends its arguments, '|'-separated, as one
// line to runs.log in its working folder.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/clock.h"

namespace {
long Field(const char* text, const char* name, long fallback) {
  const char* at = text ? std::strstr(text, name) : nullptr;
  return at ? std::strtol(at + std::strlen(name), nullptr, 10) : fallback;
}
}  // namespace

int main(int argc, char** argv) {
  {
    std::ofstream log("runs.log", std::ios::app);
    log << argc;
    for (int i = 0; i < argc; ++i) log << '|' << argv[i];
    log << '\n';
  }
  const char* path = argc > 1 ? argv[1] : nullptr;
  Sleep(static_cast<DWORD>(Field(path, "ms=", 0)));
  return static_cast<int>(Field(path, "exit=", 0));
}
