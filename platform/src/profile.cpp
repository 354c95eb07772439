/*
 * Reads and writes Windows-style private profile (INI) files. Load turns a file into sections of
 * lines, and each line keeps its raw text so that Save writes back comments, blank lines and
 * untouched entries as they were, ending every line with CRLF in the file's UTF-16LE or UTF-8
 * encoding. The read functions load the file again on every call and look up sections and keys
 * case-insensitively after trimming them. WritePrivateProfileStringW holds a ProfileLock across
 * its load, edit and save, so writers in other processes cannot save in between and lose each
 * other's changes. CopyList and CopyText fill the caller's buffers, truncating what does not fit.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/root.h"
#include "platform/safefile.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"

namespace px {
namespace {

// Strips spaces, tabs and CR at both ends: "  a b \r" becomes "a b", and an all-blank string
// becomes empty.
std::wstring Trim(std::wstring_view s) {
  const wchar_t* blanks = L" \t\r";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::wstring_view::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return std::wstring(s.substr(b, e - b + 1));
}

struct Line {
  std::wstring raw;  // as read, without line end
  // False for blank lines, comments and lines without '=', which are kept only for their raw text.
  bool isKey = false;
  std::wstring key;
  std::wstring value;
};

struct Section {
  std::wstring name;  // empty for the lines before the first section
  // The header line as read, which Save writes back unchanged.
  std::wstring header;
  std::vector<Line> lines;
};

struct Profile {
  // Set when the file starts with a UTF-16LE byte-order mark; Save then writes UTF-16LE again.
  bool utf16 = false;
  std::vector<Section> sections;  // sections[0] holds the lines before any header
};

Line ParseLine(const std::wstring& raw) {
  Line line;
  line.raw = raw;
  const std::wstring t = Trim(raw);
  // A line whose trimmed text starts with ';' is a comment even if it holds '='.
  if (t.empty() || t[0] == L';') return line;
  // Only the first '=' splits the line, so "a=b=c" gives key a and value b=c.
  const size_t eq = t.find(L'=');
  if (eq == std::wstring::npos) return line;
  line.isKey = true;
  line.key = Trim(std::wstring_view(t).substr(0, eq));
  line.value = Trim(std::wstring_view(t).substr(eq + 1));
  // One pair of matching quotes is removed: 'x' gives x, while 'x" is kept whole, and so is a lone
  // quote character.
  if (line.value.size() >= 2 && line.value.front() == line.value.back() &&
      (line.value.front() == L'"' || line.value.front() == L'\''))
    line.value = line.value.substr(1, line.value.size() - 2);
  return line;
}

// Reads a profile; a missing file is an empty profile (exists false).
Profile Load(const std::filesystem::path& file, bool* exists) {
  Profile p;
  // sections[0] exists even for a missing file, so back() is always valid below.
  p.sections.push_back({});
  std::ifstream in(file, std::ios::binary);
  *exists = static_cast<bool>(in);
  if (!in) return p;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    p.utf16 = true;
    text = Utf16LeToWide(bytes.data(), bytes.size());
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = Utf8ToWide(std::string_view(bytes).substr(3));
  } else {
    text = Utf8ToWide(bytes);
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find(L'\n', pos);
    std::wstring raw = text.substr(pos, nl == std::wstring::npos ? std::wstring::npos : nl - pos);
    // Lines split at LF, and one trailing CR is dropped. A line end at the very end of the file
    // adds no empty line, because the loop stops when pos reaches the end.
    pos = nl == std::wstring::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == L'\r') raw.pop_back();
    const std::wstring t = Trim(raw);
    if (!t.empty() && t[0] == L'[') {
      const size_t close = t.find(L']');
      Section s;
      // The name runs from '[' to the first ']' and is trimmed, or to the end when there is no
      // ']'; "[ Main ] ;x" gives Main.
      s.name = Trim(std::wstring_view(t).substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
      s.header = raw;
      p.sections.push_back(std::move(s));
      continue;
    }
    // Lines before any header go to sections[0].
    p.sections.back().lines.push_back(ParseLine(raw));
  }
  return p;
}

Section* FindSection(Profile& p, std::wstring_view name) {
  // The search starts at 1, so keys before the first header can never be read or written. Among
  // duplicate sections, the first match wins.
  for (size_t i = 1; i < p.sections.size(); ++i)
    if (CompareNoCase(p.sections[i].name, Trim(name)) == 0) return &p.sections[i];
  return nullptr;
}

Line* FindKey(Section& s, std::wstring_view key) {
  // The first matching key line wins; later duplicates are saved again but never read.
  for (Line& l : s.lines)
    if (l.isKey && CompareNoCase(l.key, Trim(key)) == 0) return &l;
  return nullptr;
}

// Writes the profile to a temporary file beside it and renames it over.
bool Save(const std::filesystem::path& file, const Profile& p) {
  std::wstring text;
  for (size_t i = 0; i < p.sections.size(); ++i) {
    const Section& s = p.sections[i];
    // sections[0] has no header, and every line ends with CRLF whatever the file used before.
    if (i > 0) text += s.header + L"\r\n";
    for (const Line& l : s.lines) text += l.raw + L"\r\n";
  }
  const std::string bytes = p.utf16 ? WideToUtf16Le(text, true) : WideToUtf8(text);
  return WriteFileReplacing(file, bytes.data(), bytes.size(), 0644);
}

std::filesystem::path ResolveFile(LPCWSTR name) {
  const std::string path = FileNameToPath(name);
  // A bare name with no '/' is placed in the Windows directory; a name with a '/' is used as
  // given.
  if (path.find('/') == std::string::npos) {
    wchar_t dir[MAX_PATH];
    if (GetWindowsDirectoryW(dir, MAX_PATH)) return std::filesystem::path(WideToUtf8(dir)) / path;
  }
  return std::filesystem::path(path);
}

// Serialises writers of one file across the processes of the root.
class ProfileLock {
 public:
  explicit ProfileLock(const std::filesystem::path& file) {
    std::error_code ec;
    // weakly_canonical also works for a file that does not exist yet, so different spellings of
    // one path hash to the same lock file; on error, the path as given is hashed.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, ec);
    const size_t hash = std::hash<std::string>{}(ec ? file.string() : canonical.string());
    const std::filesystem::path lock = RootSubfolder("locks") / ("profile-" + std::to_string(hash));
    fd_ = OpenFixedFile(lock, O_RDWR, 0660);
    if (fd_ >= 0) {
      // Retried when a signal interrupts the wait; the lock lasts until the destructor closes fd_.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ProfileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

 private:
  int fd_ = -1;
};

// Names and values that hold CR or LF are refused, since they would split into separate lines on
// the next load.
bool HasLineBreak(std::wstring_view s) { return s.find_first_of(L"\r\n") != std::wstring_view::npos; }

// Copies a list of terminated strings, ending in an extra terminator.
DWORD CopyList(const std::vector<std::wstring>& items, LPWSTR out, DWORD size) {
  if (!out || size == 0) return 0;
  // A buffer of one character has room only for a terminator.
  if (size == 1) {
    out[0] = L'\0';
    return 0;
  }
  DWORD used = 0;
  for (const std::wstring& item : items) {
    // Each item needs its length, its own terminator and room for the final one. With size 8 and
    // the items abc and defg, abc uses 4; defg needs 10 > 8, so room is 2, "de" is copied, out[6]
    // and out[7] become NUL, and 6 is returned.
    if (used + item.size() + 2 > size) {
      // Cut: as much as fits, then the two terminators.
      const DWORD room = size - 2 - used;
      std::wmemcpy(out + used, item.data(), room);
      out[size - 2] = L'\0';
      out[size - 1] = L'\0';
      return size - 2;
    }
    std::wmemcpy(out + used, item.c_str(), item.size() + 1);
    used += static_cast<DWORD>(item.size() + 1);
  }
  // The list's closing terminator, which the returned count does not include.
  out[used] = L'\0';
  return used;
}

DWORD CopyText(const std::wstring& text, LPWSTR out, DWORD size) {
  if (!out || size == 0) return 0;
  // At most size-1 characters are copied and their count returned: "hello" into a size of 4 gives
  // "hel" and 3.
  const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
  return n;
}

// Returns nullopt for a missing file, section or key; a key with an empty value still returns a
// value.
std::optional<std::wstring> ReadValue(LPCWSTR section, LPCWSTR key, LPCWSTR fileName) {
  bool exists = false;
  Profile p = Load(ResolveFile(fileName), &exists);
  Section* s = FindSection(p, section);
  if (!s) return std::nullopt;
  Line* l = FindKey(*s, key);
  if (!l) return std::nullopt;
  return l->value;
}

}  // namespace
}  // namespace px

extern "C" UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  // Any null argument gives the default without the file being read.
  if (!lpAppName || !lpKeyName || !lpFileName) return static_cast<UINT>(nDefault);
  auto value = px::ReadValue(lpAppName, lpKeyName, lpFileName);
  // A value that is present but has no digits gives 0, not the default.
  if (!value) return static_cast<UINT>(nDefault);
  const wchar_t* p = value->c_str();
  while (*p == L' ' || *p == L'\t') ++p;
  bool negative = false;
  if (*p == L'-' || *p == L'+') negative = *p++ == L'-';
  unsigned long long n = 0;
  // 0x or 0X starts a hex number, anything else is decimal; parsing stops at the first other
  // character, so "12abc" gives 12.
  if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
    for (p += 2;; ++p) {
      int d = (*p >= L'0' && *p <= L'9') ? *p - L'0'
              : (*p >= L'a' && *p <= L'f') ? *p - L'a' + 10
              : (*p >= L'A' && *p <= L'F') ? *p - L'A' + 10
                                             : -1;
      if (d < 0) break;
      // Masking to 32 bits at each step makes large values wrap instead of overflowing.
      n = (n << 4 | static_cast<unsigned>(d)) & 0xFFFFFFFFULL;
    }
  } else {
    for (; *p >= L'0' && *p <= L'9'; ++p) n = (n * 10 + static_cast<unsigned>(*p - L'0')) & 0xFFFFFFFFULL;
  }
  const auto v = static_cast<UINT>(n);
  // Negation is modular, so "-12" returns 0xFFFFFFF4.
  return negative ? static_cast<UINT>(0u - v) : v;
}

extern "C" DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                          LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool exists = false;
  px::Profile p = px::Load(px::ResolveFile(lpFileName), &exists);
  // A missing file still yields the default or an empty list; only the last error shows that the
  // file was missing.
  if (!exists) SetLastError(ERROR_FILE_NOT_FOUND);
  // A null section asks for all section names, with sections[0] left out.
  if (!lpAppName) {
    std::vector<std::wstring> names;
    for (size_t i = 1; i < p.sections.size(); ++i) names.push_back(p.sections[i].name);
    return px::CopyList(names, lpReturnedString, nSize);
  }
  px::Section* s = px::FindSection(p, lpAppName);
  // A null key lists the section's keys, and a missing section gives an empty list.
  if (!lpKeyName) {
    std::vector<std::wstring> keys;
    if (s)
      for (const px::Line& l : s->lines)
        if (l.isKey) keys.push_back(l.key);
    return px::CopyList(keys, lpReturnedString, nSize);
  }
  px::Line* l = s ? px::FindKey(*s, lpKeyName) : nullptr;
  if (l) return px::CopyText(l->value, lpReturnedString, nSize);
  // Trailing spaces of the default are dropped, so "x  " returns "x".
  std::wstring fallback = lpDefault ? lpDefault : L"";
  while (!fallback.empty() && fallback.back() == L' ') fallback.pop_back();
  return px::CopyText(fallback, lpReturnedString, nSize);
}

extern "C" DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                           LPCWSTR lpFileName) {
  if (!lpAppName || !lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool exists = false;
  px::Profile p = px::Load(px::ResolveFile(lpFileName), &exists);
  std::vector<std::wstring> entries;
  // Entries are rebuilt from the parsed key and value, so the file's spacing around '=' and its
  // quote pairs do not appear in them.
  if (px::Section* s = px::FindSection(p, lpAppName))
    for (const px::Line& l : s->lines)
      if (l.isKey) entries.push_back(l.key + L"=" + l.value);
  return px::CopyList(entries, lpReturnedString, nSize);
}

extern "C" BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                           LPCWSTR lpFileName) {
  // Rejects names that Load would not parse back as given: line breaks, ']' in a section name, and
  // a key that holds '=', is blank, or begins with '[' or ';'.
  if (!lpAppName || !lpFileName || px::HasLineBreak(lpAppName) || std::wcschr(lpAppName, L']') ||
      (lpKeyName && (px::HasLineBreak(lpKeyName) || std::wcschr(lpKeyName, L'=') ||
                     px::Trim(lpKeyName).empty() || px::Trim(lpKeyName)[0] == L'[' || px::Trim(lpKeyName)[0] == L';')) ||
      (lpString && px::HasLineBreak(lpString))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::filesystem::path file = px::ResolveFile(lpFileName);
  std::error_code ec;
  // Only the file itself may be created; a missing directory fails before the lock is taken.
  if (!file.has_parent_path() || !std::filesystem::is_directory(file.parent_path(), ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Held across load, edit and save, so a writer in another process cannot save in between and
  // lose this change.
  px::ProfileLock lock(file);
  bool exists = false;
  px::Profile p = px::Load(file, &exists);
  px::Section* s = px::FindSection(p, lpAppName);
  if (!lpKeyName) {  // delete the section
    if (!s) return TRUE;
    // Removes the header and every line under it.
    p.sections.erase(p.sections.begin() + (s - p.sections.data()));
  } else if (!lpString) {  // delete the key
    if (!s) return TRUE;
    px::Line* l = px::FindKey(*s, lpKeyName);
    if (!l) return TRUE;
    s->lines.erase(s->lines.begin() + (l - s->lines.data()));
  } else {
    const std::wstring key = px::Trim(lpKeyName);
    if (!s) {
      // A blank line before a new section, as Windows writes it.
      px::Section& last = p.sections.back();
      // The blank line is added only when a named section exists and the last section is empty or
      // ends in a non-blank line, so "[a]\r\nx=1" gains one blank line before the new [b].
      if (p.sections.size() > 1 && (last.lines.empty() || !px::Trim(last.lines.back().raw).empty()))
        last.lines.push_back(px::ParseLine(L""));
      px::Section fresh;
      fresh.name = px::Trim(lpAppName);
      fresh.header = L"[" + fresh.name + L"]";
      p.sections.push_back(std::move(fresh));
      s = &p.sections.back();
    }
    // The line is rebuilt from the stored key, so an existing line loses its own spacing and
    // inline text; a value written with matching quotes reads back without them.
    if (px::Line* l = px::FindKey(*s, key)) {
      *l = px::ParseLine(l->key + L"=" + lpString);  // the key keeps its spelling
    } else {
      px::Line line = px::ParseLine(key + L"=" + lpString);
      // After the section's last entry, before trailing blank lines.
      size_t at = s->lines.size();
      while (at > 0 && px::Trim(s->lines[at - 1].raw).empty()) --at;
      // Inserting before trailing blank lines keeps the blank separator in front of the next
      // section.
      s->lines.insert(s->lines.begin() + static_cast<long>(at), std::move(line));
    }
  }
  // Any save failure is reported as access denied.
  if (!px::Save(file, p)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}
