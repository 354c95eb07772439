/*
 * Prepares and reads back the driver's logging for tests. WriteDebugKey and DeleteDebugKey create
 * and remove the HKLM debug key that the driver reads. ReadLines and HasLineEnding then check the
 * log text the driver wrote, found under PrivateFolder.
 */
#include "LogTestSupport.h"

#include <fstream>
#include <sstream>

#include "platform/privatefiles.h"
#include "platform/winreg.h"

namespace classic_test {

void WriteDebugKey(const DebugKey& key) {
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Selvane\\TWAIN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                  nullptr);
  // Writes a REG_DWORD only for values that are set; unset optionals leave the registry value
  // untouched.
  auto dword = [&](const wchar_t* name, const std::optional<uint32_t>& v) {
    if (v) {
      DWORD value = *v;
      RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
  };
  if (!key.savePath.empty())
    RegSetValueExW(k, L"SAVEPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>(key.savePath.c_str()),
                   DWORD((key.savePath.size() + 1) * sizeof(wchar_t)));
  dword(L"DEBUGLEVEL", key.debugLevel);
  dword(L"DRIVERLEVEL", key.driverLevel);
  dword(L"BUFFERED_LOG", key.buffered);
  dword(L"DELETELOG", key.deleteLog);
  RegCloseKey(k);
}

// Removes the key together with all of its values.
void DeleteDebugKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Selvane\\TWAIN"); }

std::vector<std::string> ReadLines(const std::string& path) {
  // A missing file fails the first getline, so the result is an empty vector.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Stripping '\r' makes CRLF and LF files read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool HasLineEnding(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
  return false;
}

std::string PrivateFolder() { return px::UserPrivateFolder().string() + "/"; }

}  // namespace classic_test
