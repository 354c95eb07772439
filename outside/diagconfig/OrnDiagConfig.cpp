/*
 * Reads a line-based diagnostics configuration: an "emitter" line before any section names the
 * log-writer library, and each "[component]" section maps channels to flag words, with "*" as the
 * default. Create loads an existing regular file once; after that, Refresh reloads only when the
 * file's stat stamp has changed. Readers take the mutex that Refresh holds across the reload, so
 * no query sees half-rebuilt maps.
 */
#include "OrnDiagConfig.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/textconv.h"

namespace fs = std::filesystem;

namespace {

// Strips spaces, tabs and carriage returns, so CRLF lines parse too; an all-blank line becomes
// empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts decimal or 0x-prefixed hexadecimal; anything else gives 0.
uint32_t ParseFlag(const std::string& text) {
  // Base 0 takes 0x hex and also treats a leading 0 as octal ("010" gives 8); trailing text gives
  // 0 ("12abc" uses 2 of 5 characters), and an empty value throws and gives 0.
  try {
    size_t used = 0;
    unsigned long value = std::stoul(text, &used, 0);
    return used == text.size() ? static_cast<uint32_t>(value) : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::unique_ptr<COrnDiagConfig> COrnDiagConfig::Create(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return nullptr;
  std::unique_ptr<COrnDiagConfig> config(new COrnDiagConfig(file));
  config->Refresh();
  return config;
}

COrnDiagConfig::Stamp COrnDiagConfig::StampOf(const fs::path& file) {
  struct stat st {};
  // A file that stat cannot read gives the default stamp: its going away counts as one change,
  // Load then finds nothing, and later calls do not reload.
  if (stat(file.c_str(), &st) != 0) return Stamp{};
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
               static_cast<uintmax_t>(st.st_size)};
}

bool COrnDiagConfig::Refresh() {
  std::lock_guard<std::mutex> hold(m_lock);
  Stamp now = StampOf(m_file);
  if (now == m_stamp) return false;
  m_stamp = now;
  Load();
  return true;
}

void COrnDiagConfig::Load() {
  // Cleared first so that lines removed from the file disappear on reload.
  m_emitter.clear();
  m_flags.clear();
  m_channels.clear();
  std::ifstream in(m_file);
  std::wstring component;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      component = px::Utf8ToWide(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::wstring key = px::Utf8ToWide(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    // Before any section, or after an empty "[]", only the emitter key counts.
    if (component.empty()) {
      if (key == L"emitter") m_emitter = px::Utf8ToWide(value);
      continue;
    }
    auto& flags = m_flags[component];
    // Channel order is first appearance; "*" is never listed, and a repeated name keeps its place
    // while its last value wins.
    if (key != L"*" && flags.count(key) == 0) m_channels[component].push_back(key);
    flags[key] = ParseFlag(value);
  }
}

void COrnDiagConfig::SetSource(const std::wstring& source) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_source = source;
}

// E.g. with [scan] holding io=3 and *=0x10, io gives 3, any other channel gives 0x10, and an
// unknown component gives 0.
uint32_t COrnDiagConfig::GetChannelFlag(const std::wstring& component, const std::wstring& channel) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto c = m_flags.find(component);
  if (c == m_flags.end()) return 0;
  auto f = c->second.find(channel);
  if (f != c->second.end()) return f->second;
  f = c->second.find(L"*");
  return f != c->second.end() ? f->second : 0;
}

std::vector<std::wstring> COrnDiagConfig::GetChannels(const std::wstring& component) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto c = m_channels.find(component);
  return c == m_channels.end() ? std::vector<std::wstring>() : c->second;
}

bool COrnDiagConfig::ListsEveryChannel(const std::wstring& component) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto c = m_flags.find(component);
  return c != m_flags.end() && c->second.count(L"*") != 0;
}

std::wstring COrnDiagConfig::GetEmitterPath() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_emitter;
}

bool OrnDiagIsTrustedLibrary(const std::wstring& path) {
  if (path.empty() || path[0] != L'/') return false;
  struct stat st {};
  if (stat(px::WideToUtf8(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & S_IWOTH) == 0;
}
