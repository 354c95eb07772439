/*
 * Converts text among UTF-8, UTF-16 (as char16_t units or little-endian bytes) and wide strings in
 * which each wchar_t holds one whole code point, and folds case for comparing names. The px
 * conversions never fail: broken or overlong UTF-8, unpaired surrogates and values past U+10FFFF
 * all become kReplacementChar. Private per-character decoders and encoders do the work, and the
 * UTF-16 pair takes a callback so one loop serves both strings and raw byte buffers.
 * MultiByteToWideChar and WideCharToMultiByte expose the UTF-8 path under Win32 calling rules: a
 * zero output length asks for the needed size, and a second call fills the buffer.
 */
#include "platform/textconv.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

namespace px {
namespace {

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsValidScalar(uint32_t c) { return c <= 0x10FFFF && !IsSurrogate(c); }

// Decodes one UTF-8 sequence at s[i]; advances i past it (one byte when the
// sequence is broken, so the next byte gets its own chance).
uint32_t DecodeUtf8(std::string_view s, size_t& i, bool* bad) {
  // Callers must pass i < s.size(); bad is only ever set, never cleared, so one flag can gather a
  // whole string's errors.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  uint32_t cp;
  uint32_t min;
  // The lead byte fixes how many continuation bytes follow, how many payload bits it carries, and
  // the smallest code point that length may encode.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte (10xxxxxx) or a lead byte of 0xF8 and above lands here.
    ++i;
    *bad = true;
    return kReplacementChar;
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      ++i;
      *bad = true;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits; for E2 82 AC, cp goes 0x02, then 0x82, then 0x20AC.
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  // For C0 80, cp ends as 0, below the minimum 0x80, so the sequence is rejected and only the C0
  // is consumed.
  if (cp < min || !IsValidScalar(cp)) {  // overlong forms and encoded surrogates
    ++i;
    *bad = true;
    return kReplacementChar;
  }
  i = j;
  return cp;
}

// Writes the shortest UTF-8 form; invalid values are replaced first, so the four-byte branch never
// sees anything above U+10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (!IsValidScalar(cp)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Joins UTF-16 units read by unit(i) into wide text.
template <class UnitAt>
std::wstring DecodeUtf16(size_t count, UnitAt unit) {
  std::wstring out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = unit(i);
    // A high surrogate pairs only with a low one directly after it: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. Lone surrogates, including a high one at the end, fall
    // through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(IsSurrogate(u) ? kReplacementChar : static_cast<wchar_t>(u));
  }
  return out;
}

// Splits code points above U+FFFF into a surrogate pair and passes each unit to emit; 0x1F600
// yields D83D, then DE00.
template <class Emit>
void EncodeUtf16(std::wstring_view wide, Emit emit) {
  for (wchar_t wc : wide) {
    auto cp = static_cast<uint32_t>(wc);
    if (!IsValidScalar(cp)) cp = kReplacementChar;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
  }
}

}  // namespace

wchar_t FoldChar(wchar_t c) {
  // ASCII is uppercased without any locale call; other characters go through towupper_l, and when
  // neither locale could be created they are returned unchanged.
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  // A Unicode-aware locale object of our own, so that the process locale
  // (which may be plain "C") does not decide how names compare.
  static locale_t utf8 = [] {
    // Created once on first use and never freed; "C" is the fallback when C.UTF-8 is unavailable.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return utf8 ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), utf8)) : c;
}

std::wstring FoldCase(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = FoldChar(c);
  return out;
}

// Compares folded units one at a time, so the order follows uppercase code values, and a prefix
// sorts before the longer string: "abc" against "ABD" gives -1 at the third unit.
int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = FoldChar(a[i]);
    const wchar_t y = FoldChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  // Each malformed byte becomes exactly one kReplacementChar, so the output never has more units
  // than the input has bytes.
  out.reserve(utf8.size());
  bool bad = false;
  for (size_t i = 0; i < utf8.size();) out.push_back(static_cast<wchar_t>(DecodeUtf8(utf8, i, &bad)));
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) AppendUtf8(out, static_cast<uint32_t>(wc));
  return out;
}

std::wstring Utf16ToWide(std::u16string_view utf16) {
  return DecodeUtf16(utf16.size(), [&](size_t i) { return static_cast<uint32_t>(utf16[i]); });
}

std::u16string WideToUtf16(std::wstring_view wide) {
  std::u16string out;
  out.reserve(wide.size());
  EncodeUtf16(wide, [&](char16_t u) { out.push_back(u); });
  return out;
}

std::wstring Utf16LeToWide(const void* bytes, size_t byteCount, bool skipBom) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  // The FF FE mark is dropped only when skipBom is set; with 5 bytes, two units are decoded and
  // the odd last byte adds one kReplacementChar.
  if (skipBom && byteCount >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    p += 2;
    byteCount -= 2;
  }
  std::wstring out =
      DecodeUtf16(byteCount / 2, [&](size_t i) { return static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8)); });
  if (byteCount % 2) out.push_back(kReplacementChar);
  return out;
}

std::string WideToUtf16Le(std::wstring_view wide, bool addBom) {
  std::string out;
  out.reserve(wide.size() * 2 + 2);
  if (addBom) out.append("\xFF\xFE", 2);
  EncodeUtf16(wide, [&](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  });
  return out;
}

}  // namespace px

namespace {

// Each accepted code page is handled as UTF-8; any other value is rejected as an invalid
// parameter.
bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8; }

}  // namespace

extern "C" int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar) {
  // A null output buffer is allowed only with a zero length, which is the size query.
  if (!KnownCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length means null-terminated, and the terminator is converted too, so "ab" with -1
  // yields 3 wide units.
  std::string_view in = cbMultiByte < 0 ? std::string_view(lpMultiByteStr, std::strlen(lpMultiByteStr) + 1)
                                        : std::string_view(lpMultiByteStr, static_cast<size_t>(cbMultiByte));
  std::wstring out;
  out.reserve(in.size());
  bool bad = false;
  for (size_t i = 0; i < in.size();) out.push_back(static_cast<wchar_t>(px::DecodeUtf8(in, i, &bad)));
  // With MB_ERR_INVALID_CHARS any malformed byte fails the call, size query included; without it,
  // each one shows up as kReplacementChar.
  if (bad && (dwFlags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (cchWideChar == 0) return static_cast<int>(out.size());
  // A short buffer fails and nothing is written.
  if (out.size() > static_cast<size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(wchar_t));
  return static_cast<int>(out.size());
}

extern "C" int WideCharToMultiByte(UINT CodePage, DWORD /*dwFlags*/, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR /*lpDefaultChar*/,
                                   LPBOOL lpUsedDefaultChar) {
  if (!KnownCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring_view in = cchWideChar < 0 ? std::wstring_view(lpWideCharStr, std::wcslen(lpWideCharStr) + 1)
                                         : std::wstring_view(lpWideCharStr, static_cast<size_t>(cchWideChar));
  if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;  // UTF-8 represents every character
  // Invalid wide values become the UTF-8 form of the replacement character, and dwFlags and
  // lpDefaultChar are never consulted.
  std::string out = px::WideToUtf8(in);
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return static_cast<int>(out.size());
}
