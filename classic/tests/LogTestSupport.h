// Test support for the classic driver's log: the debug key's values and the
// log file's lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace classic_test {

struct DebugKey {
  std::wstring savePath = L"";  // empty: not set
  std::optional<uint32_t> debugLevel = std::nullopt;
  std::optional<uint32_t> driverLevel = std::nullopt;
  std::optional<uint32_t> buffered = std::nullopt;
  std::optional<uint32_t> deleteLog = std::nullopt;
};

// Writes HKLM "Software\Selvane\TWAIN" with the values that are set.
void WriteDebugKey(const DebugKey& key);
void DeleteDebugKey();

// The lines of a file ("\r\n" or "\n" ends a line); empty when missing.
std::vector<std::string> ReadLines(const std::string& path);

// Whether a line ends with `text` (log lines begin with their prefix and
// time stamp).
bool HasLineEnding(const std::vector<std::string>& lines, const std::string& text);

// The user's private folder, with a trailing '/'.
std::string PrivateFolder();

}  // namespace classic_test
