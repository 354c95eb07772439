// File version information.  px_set_version puts a small text record into
// the section ".px_version" of a module or program; this file reads that
// section from the file on disk (the module is not loaded, so none of its
// code runs) and lays it out as a self-contained block that VerQueryValueW
// answers from with pointers into the caller's copy.
#include <elf.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/module.h"
#include "platform/textconv.h"

namespace px {
namespace {

// Name of the section that ReadVersionSection looks for. It is matched exactly, so a section whose
// name only starts with these bytes is not taken.
constexpr const char* kSectionName = ".px_version";
// The record text must begin with these bytes, newline included, or ParseRecord rejects it.
constexpr const char* kRecordMagic = "PXVERSION1\n";
// The first eight bytes of every block. VerQueryValueW refuses any buffer that does not start with
// them.
constexpr char kBlockMagic[8] = {'P', 'X', 'V', 'B', 'L', 'K', '1', '\0'};
constexpr WORD kLanguage = 0x0409;  // U.S. English
constexpr WORD kCodePage = 0x04B0;  // Unicode
// Largest section accepted as a record. ReadSection allows sixteen times this for the section name
// table.
constexpr size_t kMaxRecord = 64 * 1024;

// Parsed form of the record. Strings keep record order and duplicates are kept; VerQueryValueW
// returns the first key that matches.
struct VersionRecord {
  VS_FIXEDFILEINFO fixed{};
  std::vector<std::pair<std::wstring, std::wstring>> strings;
};

// The block handed to callers.  Strings follow it, each a key and a value,
// both terminated, each with its length in front.
struct BlockHeader {
  char magic[8];
  // Bytes from the start of the header to the end of the last string entry. VerQueryValueW stops
  // scanning at this size.
  DWORD totalSize;
  DWORD stringCount;
  VS_FIXEDFILEINFO fixed;
  // Language in the low word and code page in the high word, so 0x0409 and 0x04B0 give 0x04B00409.
  DWORD translation;
};
// One entry is this header, then keyChars + 1 WCHARs of key, then valueChars + 1 WCHARs of value.
// Key "Ver" with value "1" takes the header plus 6 WCHARs.
struct StringHeader {
  DWORD keyChars;    // without terminator
  DWORD valueChars;  // without terminator
};

// Reads the ELF header, the section header table and the section name table, then returns the raw
// bytes of the first section named exactly `wanted`.
template <class Ehdr, class Shdr>
std::optional<std::string> ReadSection(std::ifstream& in, const std::string& wanted) {
  Ehdr eh{};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return std::nullopt;
  // Without this size check, reading the table into Shdr elements would misplace every field. The
  // name-table index must also lie inside the table.
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return std::nullopt;
  std::vector<Shdr> sections(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Shdr))))
    return std::nullopt;
  const Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_size > kMaxRecord * 16) return std::nullopt;
  std::string table(names.sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(names.sh_offset));
  if (!in.read(table.data(), static_cast<std::streamsize>(table.size()))) return std::nullopt;
  for (const Shdr& sh : sections) {
    // Comparing wanted.size() + 1 characters includes the terminator, so ".px_version2" fails. A
    // name that runs off the end of the table yields a shorter string and also fails.
    if (sh.sh_name >= table.size() || table.compare(sh.sh_name, wanted.size() + 1, wanted.c_str(), wanted.size() + 1) != 0)
      continue;
    // The first matching section decides the result. SHT_NOBITS has no bytes in the file, so no
    // record can be read from it.
    if (sh.sh_type == SHT_NOBITS || sh.sh_size > kMaxRecord) return std::nullopt;
    std::string data(sh.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(sh.sh_offset));
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) return std::nullopt;
    return data;
  }
  return std::nullopt;
}

// Only little-endian ELF files are accepted, because the headers are read raw. The class byte
// picks 32- or 64-bit header types.
std::optional<std::string> ReadVersionSection(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  if (!in || !in.read(reinterpret_cast<char*>(ident), EI_NIDENT)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return ReadSection<Elf64_Ehdr, Elf64_Shdr>(in, kSectionName);
  if (ident[EI_CLASS] == ELFCLASS32) return ReadSection<Elf32_Ehdr, Elf32_Shdr>(in, kSectionName);
  return std::nullopt;
}

// "1.2.3.4" into the two DWORDs of a version.
bool ParseVersion(const std::string& text, DWORD* ms, DWORD* ls) {
  unsigned v[4] = {0, 0, 0, 0};
  int n = std::sscanf(text.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  // Text that does not start with a number converts nothing, and the outputs are left untouched.
  if (n < 1) return false;
  for (unsigned& x : v)
    if (x > 0xFFFF) return false;
  *ms = (v[0] << 16) | v[1];
  *ls = (v[2] << 16) | v[3];
  return true;
}

std::optional<VersionRecord> ParseRecord(std::string text) {
  const size_t magic = std::strlen(kRecordMagic);
  if (text.compare(0, magic, kRecordMagic) != 0) return std::nullopt;
  // Cuts the text at the first NUL, so padding bytes after the record are never read as lines.
  text.resize(std::strlen(text.c_str()));  // the section may be padded
  VersionRecord r;
  // Defaults for a record that names no versions or type. The version fields stay 0 unless a line
  // sets them.
  r.fixed.dwSignature = VS_FFI_SIGNATURE;
  r.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  r.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  r.fixed.dwFileOS = VOS_NT_WINDOWS32;
  r.fixed.dwFileType = VFT_DLL;
  size_t pos = magic;
  // Each newline-separated line is split at its first '='. Lines without '=' and unknown keys are
  // ignored, and a later "file" or "product" line overwrites an earlier one. Nothing is trimmed,
  // so a trailing '\r' stays in the value.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "file") {
      ParseVersion(value, &r.fixed.dwFileVersionMS, &r.fixed.dwFileVersionLS);
    } else if (key == "product") {
      ParseVersion(value, &r.fixed.dwProductVersionMS, &r.fixed.dwProductVersionLS);
    } else if (key == "type") {
      // Any value other than exactly "app" gives VFT_DLL.
      r.fixed.dwFileType = value == "app" ? VFT_APP : VFT_DLL;
    } else if (key.rfind("s:", 0) == 0) {
      // "s:CompanyName=X" stores key "CompanyName" with value "X".
      r.strings.emplace_back(Utf8ToWide(key.substr(2)), Utf8ToWide(value));
    }
  }
  return r;
}

std::vector<unsigned char> BuildBlock(const VersionRecord& r) {
  // Space for the header is reserved first. The header is filled in only after the entries are
  // appended, once totalSize is known.
  std::vector<unsigned char> out(sizeof(BlockHeader));
  for (const auto& [key, value] : r.strings) {
    StringHeader sh{static_cast<DWORD>(key.size()), static_cast<DWORD>(value.size())};
    const size_t at = out.size();
    out.resize(at + sizeof sh + (key.size() + 1 + value.size() + 1) * sizeof(WCHAR));
    std::memcpy(&out[at], &sh, sizeof sh);
    std::memcpy(&out[at + sizeof sh], key.c_str(), (key.size() + 1) * sizeof(WCHAR));
    std::memcpy(&out[at + sizeof sh + (key.size() + 1) * sizeof(WCHAR)], value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  }
  BlockHeader h{};
  std::memcpy(h.magic, kBlockMagic, sizeof h.magic);
  h.totalSize = static_cast<DWORD>(out.size());
  h.stringCount = static_cast<DWORD>(r.strings.size());
  h.fixed = r.fixed;
  h.translation = static_cast<DWORD>(kLanguage) | (static_cast<DWORD>(kCodePage) << 16);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// Sets the last error on each failure: ERROR_INVALID_PARAMETER for a null name,
// ERROR_FILE_NOT_FOUND if the file cannot be opened, and ERROR_RESOURCE_TYPE_NOT_FOUND if it is
// not a little-endian ELF file, has no such section, or the section does not start with the record
// magic.
std::optional<std::vector<unsigned char>> BlockForFile(LPCWSTR file) {
  if (!file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  const std::string path = FileNameToPath(file);
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  auto section = ReadVersionSection(path);
  auto record = section ? ParseRecord(*section) : std::nullopt;
  if (!record) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return std::nullopt;
  }
  return BuildBlock(*record);
}

}  // namespace
}  // namespace px

// Builds the whole block only to measure it, and returns 0 on failure with the last error from
// BlockForFile. The handle is always 0.
extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  auto block = px::BlockForFile(lptstrFilename);
  return block ? static_cast<DWORD>(block->size()) : 0;
}

extern "C" BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto block = px::BlockForFile(lptstrFilename);
  if (!block) return FALSE;
  // The file is read again here, so the block is checked against dwLen rather than against an
  // earlier size result.
  if (dwLen < block->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpData, block->data(), block->size());
  return TRUE;
}

extern "C" BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer) return FALSE;
  auto* base = static_cast<const unsigned char*>(pBlock);
  px::BlockHeader h;
  // The header is copied out before the magic is compared, so the check does not read fields in
  // place from a possibly unaligned buffer. Results below are pointers into the caller's block.
  std::memcpy(&h, base, sizeof h);
  if (std::memcmp(h.magic, px::kBlockMagic, sizeof h.magic) != 0) return FALSE;
  auto* header = reinterpret_cast<const px::BlockHeader*>(base);
  const std::wstring sub = lpSubBlock;
  // "\" or an empty path returns the fixed info.
  if (sub == L"\\" || sub.empty()) {
    *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&header->fixed);
    if (puLen) *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (px::CompareNoCase(sub, L"\\VarFileInfo\\Translation") == 0) {
    *lplpBuffer = const_cast<DWORD*>(&header->translation);
    if (puLen) *puLen = sizeof(DWORD);
    return TRUE;
  }
  const std::wstring prefix = L"\\StringFileInfo\\";
  // The path must have at least one character after "\StringFileInfo\" plus eight table characters
  // and a backslash.
  if (sub.size() <= prefix.size() + 9 || px::CompareNoCase(sub.substr(0, prefix.size()), prefix) != 0) return FALSE;
  const std::wstring table = sub.substr(prefix.size(), 8);
  wchar_t ours[9];
  // Gives "040904b0". It is compared without regard to case, so "040904B0" also matches.
  std::swprintf(ours, 9, L"%04x%04x", px::kLanguage, px::kCodePage);
  if (px::CompareNoCase(table, ours) != 0 || sub[prefix.size() + 8] != L'\\') return FALSE;
  const std::wstring name = sub.substr(prefix.size() + 9);
  size_t at = sizeof(px::BlockHeader);
  // The scan is bounded by both the string count and totalSize.
  for (DWORD i = 0; i < h.stringCount && at < h.totalSize; ++i) {
    px::StringHeader sh;
    std::memcpy(&sh, base + at, sizeof sh);
    const auto* key = reinterpret_cast<const wchar_t*>(base + at + sizeof sh);
    const auto* value = key + sh.keyChars + 1;
    if (px::CompareNoCase(std::wstring_view(key, sh.keyChars), name) == 0) {
      *lplpBuffer = const_cast<wchar_t*>(value);
      // The length is given in characters and counts the terminator, so value "1" gives 2.
      if (puLen) *puLen = sh.valueChars + 1;
      return TRUE;
    }
    // Steps over this entry's header, key and value, each with its terminator.
    at += sizeof sh + (sh.keyChars + 1 + sh.valueChars + 1) * sizeof(WCHAR);
  }
  return FALSE;
}
