/*
 * Splits a command line into arguments by reading the program name, where quotes only delimit, and
 * then scanning each later argument character by character while tracking open quoting and runs of
 * backslashes.
 */
#include "command_line.h"

namespace px {
namespace {

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> args;
  size_t i = 0, n = line.size();
  // The program name takes no escapes.
  std::wstring first;
  if (i < n && line[i] == L'"') {
    ++i;
    while (i < n && line[i] != L'"') first += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !IsSpace(line[i])) first += line[i++];
  }
  // Pushed even when empty, so an empty line yields one empty name.
  args.push_back(first);

  for (;;) {
    while (i < n && IsSpace(line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n && (quoted || !IsSpace(line[i]))) {
      if (line[i] == L'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == L'\\') ++slashes, ++i;
        if (i < n && line[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          // Example: three backslashes then a quote give one backslash and a literal quote; with
          // an even count the quote is left for the next pass to toggle quoting.
          if (slashes % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(slashes, L'\\');
        }
      } else if (line[i] == L'"') {
        // A doubled quote inside quotes stays a literal quote and keeps quoting open.
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace px
