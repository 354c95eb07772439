// The registrar: registry scripts parsed whole, then applied.
#include "platform/registrar.h"

#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <optional>

#include "platform/guid.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace px {
namespace {

// Token kinds; kOpen, kClose and kEquals come only from a lone "{", "}" or "=", and everything
// else is a kWord or a quoted kText.
enum class Kind { kWord, kText, kOpen, kClose, kEquals };

// One lexical unit; for kText, text holds the quoted contents with each doubled quote already
// collapsed to one.
struct Token {
  Kind kind;
  std::wstring text;
};

// Type and raw bytes exactly as handed to RegSetValueExW; a REG_SZ value's bytes include its
// terminating null.
struct Value {
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
};

// One path component of a script key, with its default value, named values and nested child keys.
struct Key {
  std::wstring name;
  // kForceRemove wipes the tree before registering and deletes it on unregister; kDelete deletes
  // the tree on register and is skipped on unregister; kNoRemove keeps the key itself on
  // unregister but still processes its children.
  enum Flag { kPlain, kNoRemove, kForceRemove, kDelete } flag = kPlain;
  std::optional<Value> defaultValue;
  std::vector<std::pair<std::wstring, Value>> values;
  std::vector<Key> children;
};

// A hive section of the script; prefix is joined before each top-level key name.
struct Root {
  HKEY hive;
  std::wstring prefix;  // "Software\Classes" for HKCR, else empty
  std::vector<Key> keys;
};

// Words are separated by blanks, as in the scripts' usual writing; a lone
// "{", "}" or "=" is structure, so a braced GUID such as {%CLSID%} is a word.
bool Tokenize(std::wstring_view s, std::vector<Token>* out) {
  size_t i = 0;
  while (i < s.size()) {
    wchar_t c = s[i];
    // 0xFEFF is skipped like a blank, so a byte-order mark left at the start of decoded text does
    // not become a word.
    if (std::iswspace(static_cast<wint_t>(c)) || c == 0xFEFF) {
      ++i;
    } else if (c == L'\'') {
      std::wstring text;
      ++i;
      for (;;) {
        // Failing here makes Run return DISP_E_EXCEPTION before any registry change.
        if (i >= s.size()) return false;  // an unterminated text
        if (s[i] == L'\'') {
          // A doubled quote inside text is a literal quote: 'it''s' yields it's.
          if (i + 1 < s.size() && s[i + 1] == L'\'') {
            text += L'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += s[i++];
      }
      out->push_back({Kind::kText, std::move(text)});
    } else {
      std::wstring word;
      while (i < s.size() && !std::iswspace(static_cast<wint_t>(s[i])) && s[i] != L'\'') word += s[i++];
      // Only an exact lone brace or equals sign is structure; "abc{" stays one word.
      if (word == L"{")
        out->push_back({Kind::kOpen, word});
      else if (word == L"}")
        out->push_back({Kind::kClose, word});
      else if (word == L"=")
        out->push_back({Kind::kEquals, word});
      else
        out->push_back({Kind::kWord, std::move(word)});
    }
  }
  return true;
}

// Recursive-descent parser over tokens_; each method consumes tokens from pos_ and returns false
// on any mismatch, with no recovery, so one error fails the whole parse.
class Parser {
 public:
  // replacements are held by reference and must outlive the parser; perUser only decides where
  // HKCR sections go.
  Parser(std::vector<Token> tokens, const std::vector<std::pair<std::wstring, std::wstring>>& replacements,
         bool perUser)
      : tokens_(std::move(tokens)), replacements_(replacements), perUser_(perUser) {}

  // Grammar is repeated "root { key... }"; an empty script yields no roots and succeeds.
  bool Parse(std::vector<Root>* roots) {
    while (pos_ < tokens_.size()) {
      Root root;
      if (!RootOf(tokens_[pos_], &root)) return false;
      ++pos_;
      if (!Expect(Kind::kOpen)) return false;
      while (!At(Kind::kClose)) {
        // At returns false past the end, so this check is what turns a missing "}" into a failure
        // instead of an endless loop.
        if (pos_ >= tokens_.size()) return false;
        Key key;
        if (!ParseKey(&key)) return false;
        root.keys.push_back(std::move(key));
      }
      ++pos_;
      roots->push_back(std::move(root));
    }
    return true;
  }

 private:
  bool At(Kind k) const { return pos_ < tokens_.size() && tokens_[pos_].kind == k; }
  bool Expect(Kind k) {
    if (!At(k)) return false;
    ++pos_;
    return true;
  }
  bool AtWord(const wchar_t* w) const {
    // Keywords match case-insensitively and only as bare words, so a quoted 'val' or 'Delete' is
    // read as a key name.
    return At(Kind::kWord) && CompareNoCase(tokens_[pos_].text, w) == 0;
  }

  bool RootOf(const Token& t, Root* root) {
    if (t.kind != Kind::kWord) return false;
    const std::wstring& w = t.text;
    auto is = [&](const wchar_t* a, const wchar_t* b) { return CompareNoCase(w, a) == 0 || CompareNoCase(w, b) == 0; };
    if (is(L"HKCR", L"HKEY_CLASSES_ROOT")) {
      // HKCR is not a hive here: it becomes Software\Classes under HKCU when perUser, otherwise
      // under HKLM.
      root->hive = perUser_ ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      root->prefix = L"Software\\Classes";
    } else if (is(L"HKLM", L"HKEY_LOCAL_MACHINE")) {
      root->hive = HKEY_LOCAL_MACHINE;
    } else if (is(L"HKCU", L"HKEY_CURRENT_USER")) {
      root->hive = HKEY_CURRENT_USER;
    } else if (is(L"HKU", L"HKEY_USERS")) {
      root->hive = HKEY_USERS;
    } else {
      return false;
    }
    return true;
  }

  // A name or value with its replacements made.
  bool Text(std::wstring* out) {
    if (!At(Kind::kWord) && !At(Kind::kText)) return false;
    const std::wstring& in = tokens_[pos_++].text;
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != L'%') {
        *out += in[i];
        continue;
      }
      size_t end = in.find(L'%', i + 1);
      if (end == std::wstring::npos) return false;
      if (end == i + 1) {
        *out += L'%';
      } else {
        std::wstring name = in.substr(i + 1, end - i - 1);
        bool found = false;
        for (const auto& [k, v] : replacements_) {
          if (CompareNoCase(k, name) == 0) {
            *out += v;
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      // Jumping to the closing % lets the loop's ++i resume just after it.
      i = end;
    }
    return true;
  }

  // Grammar is "= kind text", where kind is a single s, d or b in either case and text is a bare
  // word or a quoted text.
  bool ParseValue(Value* value) {
    if (!Expect(Kind::kEquals)) return false;
    if (!At(Kind::kWord)) return false;
    std::wstring kind = tokens_[pos_++].text;
    std::wstring text;
    if (!Text(&text)) return false;
    if (kind == L"s" || kind == L"S") {
      value->type = REG_SZ;
      const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
      // Copies text plus its null: "ab" stores 3 wide characters' worth of bytes.
      value->data.assign(p, p + (text.size() + 1) * sizeof(wchar_t));
    } else if (kind == L"d" || kind == L"D") {
      if (text.empty()) return false;
      wchar_t* end = nullptr;
      errno = 0;
      // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal: "0x10" gives 16.
      unsigned long long n = std::wcstoull(text.c_str(), &end, 0);
      // Rejects trailing characters, overflow and anything above 32 bits ("4294967296" fails), and
      // a leading minus that wcstoull would otherwise wrap to a large value.
      if (errno != 0 || !end || *end != 0 || n > 0xFFFFFFFFull || text[0] == L'-') return false;
      DWORD d = static_cast<DWORD>(n);
      value->type = REG_DWORD;
      const BYTE* p = reinterpret_cast<const BYTE*>(&d);
      // The DWORD's bytes are stored in host byte order.
      value->data.assign(p, p + sizeof d);
    } else if (kind == L"b" || kind == L"B") {
      // Two hex digits per byte: "0A1b" gives bytes 0x0A 0x1B, and empty text gives an empty
      // binary value.
      if (text.size() % 2 != 0) return false;
      value->type = REG_BINARY;
      for (size_t i = 0; i < text.size(); i += 2) {
        auto hex = [](wchar_t c) -> int {
          if (c >= L'0' && c <= L'9') return c - L'0';
          if (c >= L'a' && c <= L'f') return c - L'a' + 10;
          if (c >= L'A' && c <= L'F') return c - L'A' + 10;
          return -1;
        };
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        value->data.push_back(static_cast<BYTE>(hi * 16 + lo));
      }
    } else {
      return false;
    }
    return true;
  }

  bool ParseKey(Key* key) {
    if (AtWord(L"NoRemove")) {
      key->flag = Key::kNoRemove;
      ++pos_;
    } else if (AtWord(L"ForceRemove")) {
      key->flag = Key::kForceRemove;
      ++pos_;
    } else if (AtWord(L"Delete")) {
      key->flag = Key::kDelete;
      ++pos_;
    }
    // Names must be single, non-empty components because Join builds full paths with backslashes.
    if (!Text(&key->name) || key->name.empty() || key->name.find(L'\\') != std::wstring::npos) return false;
    if (At(Kind::kEquals)) {
      Value v;
      if (!ParseValue(&v)) return false;
      key->defaultValue = std::move(v);
    }
    // A key without braces is a leaf with at most a default value.
    if (!At(Kind::kOpen)) return true;
    ++pos_;
    while (!At(Kind::kClose)) {
      if (pos_ >= tokens_.size()) return false;
      if (AtWord(L"val")) {
        ++pos_;
        std::wstring name;
        Value v;
        if (!Text(&name) || !ParseValue(&v)) return false;
        key->values.emplace_back(std::move(name), std::move(v));
        continue;
      }
      Key child;
      if (!ParseKey(&child)) return false;
      key->children.push_back(std::move(child));
    }
    ++pos_;
    return true;
  }

  // tokens_ is owned and read only forward through pos_.
  std::vector<Token> tokens_;
  const std::vector<std::pair<std::wstring, std::wstring>>& replacements_;
  bool perUser_;
  size_t pos_ = 0;
};

HRESULT FromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

// An empty parent gives the bare name, so HKLM keys start at the hive root while HKCR keys get
// "Software\Classes\Name".
std::wstring Join(const std::wstring& a, const std::wstring& b) { return a.empty() ? b : a + L"\\" + b; }

HRESULT SetValue(HKEY key, const wchar_t* name, const Value& v) {
  return FromStatus(RegSetValueExW(key, name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())));
}

// Opens each key by its full path from the hive rather than relative to the parent; sets the
// default value, then named values, then recurses into children, and stops at the first failure
// without undoing earlier writes.
HRESULT RegisterKey(HKEY hive, const std::wstring& parent, const Key& key) {
  std::wstring path = Join(parent, key.name);
  if (key.flag == Key::kDelete) {
    LSTATUS st = RegDeleteTreeW(hive, path.c_str());
    // A missing tree counts as deleted; children of a Delete key are never visited.
    return (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) ? S_OK : FromStatus(st);
  }
  if (key.flag == Key::kForceRemove) {
    LSTATUS st = RegDeleteTreeW(hive, path.c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return FromStatus(st);
  }
  HKEY h = nullptr;
  HRESULT hr = FromStatus(RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
  if (FAILED(hr)) return hr;
  if (key.defaultValue) hr = SetValue(h, nullptr, *key.defaultValue);
  for (size_t i = 0; SUCCEEDED(hr) && i < key.values.size(); ++i)
    hr = SetValue(h, key.values[i].first.c_str(), key.values[i].second);
  // The handle can close before the children because they are created from the hive by full path.
  RegCloseKey(h);
  for (size_t i = 0; SUCCEEDED(hr) && i < key.children.size(); ++i) hr = RegisterKey(hive, path, key.children[i]);
  return hr;
}

// Children are handled before the key itself, so the subkey count below reflects what is left
// after the script's own subkeys are gone.
HRESULT UnregisterKey(HKEY hive, const std::wstring& parent, const Key& key) {
  std::wstring path = Join(parent, key.name);
  // Delete keys remove something on register, so unregistering leaves them alone.
  if (key.flag == Key::kDelete) return S_OK;
  if (key.flag == Key::kForceRemove) {
    LSTATUS st = RegDeleteTreeW(hive, path.c_str());
    return (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) ? S_OK : FromStatus(st);
  }
  HKEY h = nullptr;
  LSTATUS st = RegOpenKeyExW(hive, path.c_str(), 0, KEY_ALL_ACCESS, &h);
  // An already absent key counts as unregistered.
  if (st == ERROR_FILE_NOT_FOUND) return S_OK;
  if (st != ERROR_SUCCESS) return FromStatus(st);
  HRESULT result = S_OK;
  for (const Key& child : key.children) {
    HRESULT hr = UnregisterKey(hive, path, child);
    // Keeps the first failure but still tries the remaining children.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  DWORD subkeys = 0;
  RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
  // NoRemove keeps the key and its values even when it is left empty.
  if (key.flag == Key::kNoRemove) {
    RegCloseKey(h);
    return result;
  }
  if (subkeys == 0) {
    RegCloseKey(h);
    // The key goes with every value it holds, the script's or not (an AppID
    // key loses its permission values with it).
    st = RegDeleteTreeW(hive, path.c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && SUCCEEDED(result)) result = FromStatus(st);
    return result;
  }
  // Someone else's subkeys keep the key; only the script's own values go.
  for (const auto& [name, value] : key.values) RegDeleteValueW(h, name.c_str());
  RegCloseKey(h);
  return result;
}

}  // namespace

// Keys match case-insensitively, so re-adding "clsid" overwrites "CLSID" instead of appending a
// duplicate that Text would never reach.
void Registrar::AddReplacement(const std::wstring& key, const std::wstring& value) {
  for (auto& [k, v] : replacements_) {
    if (CompareNoCase(k, key) == 0) {
      v = value;
      return;
    }
  }
  replacements_.emplace_back(key, value);
}

// The whole script is tokenized and parsed before any registry call, so a syntax error changes
// nothing; a failing top-level key stops the run, but keys already applied stay.
HRESULT Registrar::Run(std::wstring_view script, bool doRegister) {
  std::vector<Token> tokens;
  if (!Tokenize(script, &tokens)) return DISP_E_EXCEPTION;
  std::vector<Root> roots;
  Parser parser(std::move(tokens), replacements_, perUser_);
  if (!parser.Parse(&roots)) return DISP_E_EXCEPTION;
  for (const Root& root : roots) {
    for (const Key& key : root.keys) {
      HRESULT hr = doRegister ? RegisterKey(root.hive, root.prefix, key) : UnregisterKey(root.hive, root.prefix, key);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

HRESULT Registrar::RunResource(HMODULE module, UINT id, LPCWSTR type, bool doRegister) {
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!res) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL data = LoadResource(module, res);
  const void* bytes = data ? LockResource(data) : nullptr;
  DWORD size = SizeofResource(module, res);
  if (!bytes) return HRESULT_FROM_WIN32(GetLastError());
  const auto* b = static_cast<const unsigned char*>(bytes);
  // An FF FE prefix selects UTF-16LE; anything else is read as UTF-8, and any leading 0xFEFF that
  // survives decoding is skipped by Tokenize.
  std::wstring script = (size >= 2 && b[0] == 0xFF && b[1] == 0xFE)
                            ? Utf16LeToWide(bytes, size, true)
                            : Utf8ToWide(std::string_view(static_cast<const char*>(bytes), size));
  return Run(script, doRegister);
}

HRESULT Registrar::ResourceRegister(HMODULE module, UINT id, LPCWSTR type) {
  return RunResource(module, id, type, true);
}
HRESULT Registrar::ResourceUnregister(HMODULE module, UINT id, LPCWSTR type) {
  return RunResource(module, id, type, false);
}

namespace {
// Always under Software\Classes in the chosen hive, never through an HKCR mapping.
std::wstring TypeLibPath(const GUID& libid) { return L"Software\\Classes\\TypeLib\\" + GuidToString(libid); }
}  // namespace

HRESULT RegisterTypeLibKeys(const GUID& libid, const std::wstring& version, const std::wstring& name,
                            const std::wstring& path, bool perUser) {
  HKEY hive = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  // Version "1.0" gives Software\Classes\TypeLib\<libid>\1.0.
  std::wstring base = TypeLibPath(libid) + L"\\" + version;
  auto set = [&](const std::wstring& sub, const std::wstring& value) {
    return FromStatus(RegSetKeyValueW(hive, sub.c_str(), nullptr, REG_SZ, value.c_str(),
                                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
  };
  // Writes three default values in order (the name, the 0\win64 path and FLAGS "0"), stopping at
  // the first failure; RegSetKeyValueW creates the intermediate keys.
  HRESULT hr = set(base, name);
  if (SUCCEEDED(hr)) hr = set(base + L"\\0\\win64", path);
  if (SUCCEEDED(hr)) hr = set(base + L"\\FLAGS", L"0");
  return hr;
}

HRESULT UnregisterTypeLibKeys(const GUID& libid, const std::wstring& version, bool perUser) {
  HKEY hive = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  std::wstring lib = TypeLibPath(libid);
  // Only the given version's tree goes; a missing one counts as success.
  LSTATUS st = RegDeleteTreeW(hive, (lib + L"\\" + version).c_str());
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return FromStatus(st);
  HKEY h = nullptr;
  if (RegOpenKeyExW(hive, lib.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
    DWORD subkeys = 0;
    RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(h);
    // The libid key is removed only when no other version remains, and a failure of this cleanup
    // does not change the S_OK result.
    if (subkeys == 0) RegDeleteTreeW(hive, lib.c_str());
  }
  return S_OK;
}

}  // namespace px
