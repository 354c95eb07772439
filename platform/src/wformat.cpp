/*
 * Implements Windows-style wide printf formatting and the CRT and strsafe entry points built on
 * it. Format walks the format string itself, parsing flags, width, precision and Windows size
 * prefixes such as I64 into a Spec; it handles text and pointer conversions directly and rebuilds
 * each numeric conversion as a narrow spec for vsnprintf, whose bytes are widened into the output.
 * Every public function formats into a std::wstring through FormatCopy, which copies the argument
 * list and optionally switches the thread to the C locale. Each function then applies its own rule
 * for storing, truncating or refusing the result. Narrow entry points convert UTF-8 to wide and
 * back around the same engine.
 */
#include "platform/wformat.h"

#include <locale.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/textconv.h"

namespace {

// The one "C" locale object; _create_locale("C") hands out this pointer,
// the process locale is NULL.
locale_t CLocale() {
  // Created once on first use; if newlocale fails this stays null and ScopedCLocale does nothing.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// The value _create_locale hands out for "C"; it is only compared, never dereferenced, so no real
// locale is allocated or freed for it.
constexpr uintptr_t kCLocaleToken = 1;

// Switches this thread to the "C" locale for one formatting call.
class ScopedCLocale {
 public:
  // Switches only when asked and when the C locale exists; previous_ keeps the thread's locale for
  // the destructor to put back, so a call leaves the thread as it found it.
  explicit ScopedCLocale(bool on) : on_(on && CLocale()) {
    if (on_) previous_ = uselocale(CLocale());
  }
  ~ScopedCLocale() {
    if (on_) uselocale(previous_);
  }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  bool on_;
  locale_t previous_ = nullptr;
};

// Length modifiers after parsing; for integer conversions Long reads the same as Default, and Wide
// marks a text argument as wide.
enum class Size { Default, Char, Short, Long, LongLong, Ptr, LongDouble, Wide };

// One parsed conversion: flags as ASCII characters ready for a narrow spec, width and precision
// with -1 for absent, and the conversion character.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  Size size = Size::Default;
  wchar_t conv = 0;
};

// Reads digits or '*' at fmt[i]; -1 when neither.
int ReadCount(const wchar_t* fmt, size_t& i, va_list& ap) {
  // A '*' takes the next int argument, which may be negative; the caller tells that apart from an
  // absent count by checking whether the character before i is '*'.
  if (fmt[i] == L'*') {
    ++i;
    return va_arg(ap, int);
  }
  if (fmt[i] < L'0' || fmt[i] > L'9') return -1;
  int n = 0;
  while (fmt[i] >= L'0' && fmt[i] <= L'9') {
    // Digits keep being consumed past the cap but stop adding, so a huge count stays below a
    // million: "1234567" yields 123456.
    if (n < 100000) n = n * 10 + (fmt[i] - L'0');
    ++i;
  }
  return n;
}

// Right-aligns body in spaces up to width unless the '-' flag asks for left alignment; a body at
// least as wide passes through unchanged, and no zero padding is done here.
void Pad(std::wstring& out, const std::wstring& body, const Spec& s) {
  const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  if (body.size() >= width) {
    out += body;
  } else if (s.flags.find('-') != std::string::npos) {
    out += body;
    out.append(width - body.size(), L' ');
  } else {
    out.append(width - body.size(), L' ');
    out += body;
  }
}

// Tries a 128-byte stack buffer first; when the output is longer, it formats again from a copy of
// the arguments, since the first pass used up ap. Each byte is widened on its own, not decoded,
// and a vsnprintf error appends nothing.
void AppendNarrowPrintf(std::wstring& out, const char* spec, ...) {
  char stack[128];
  va_list ap;
  va_start(ap, spec);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(stack, sizeof stack, spec, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof stack) {
    for (int k = 0; k < n; ++k) out.push_back(static_cast<unsigned char>(stack[k]));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), spec, again);
    for (int k = 0; k < n; ++k) out.push_back(static_cast<unsigned char>(big[k]));
  }
  va_end(again);
}

// Rebuilds a narrow spec from the parsed pieces with a chosen length: flags "-", width 5,
// precision 2, length "ll" and conv d give "%-5.2lld".
std::string NarrowSpec(const Spec& s, const char* length, char conv) {
  std::string f = "%" + s.flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  f += length;
  f += conv;
  return f;
}

// Whether a %c or %s argument is narrow text: the upper-case conversion
// means the other kind than the default, h always narrow, l and w wide.
bool NarrowArgument(const Spec& s, bool narrowDefault) {
  if (s.size == Size::Short) return true;
  if (s.size == Size::Long || s.size == Size::Wide) return false;
  // Without a size prefix, upper-case C or S means the opposite of the default: in the wide forms
  // %S is narrow, and in the A forms %S is wide.
  return (s.conv == L'C' || s.conv == L'S') != narrowDefault;
}

// The engine.  narrowDefault flips %s/%c to mean narrow text (the A forms).
// Answers false on a refused format.
bool Format(std::wstring& out, const wchar_t* fmt, va_list& ap, bool narrowDefault) {
  if (!fmt) return false;
  // Plain characters are copied one at a time; for a conversion, start remembers its '%' for the
  // cases that copy the spec through verbatim.
  for (size_t i = 0; fmt[i];) {
    if (fmt[i] != L'%') {
      out.push_back(fmt[i++]);
      continue;
    }
    const size_t start = i++;
    if (fmt[i] == L'%') {
      out.push_back(L'%');
      ++i;
      continue;
    }
    Spec s;
    while (fmt[i] && std::wcschr(L"-+ #0", fmt[i])) s.flags.push_back(static_cast<char>(fmt[i++]));
    s.width = ReadCount(fmt, i, ap);
    if (s.width < 0 && fmt[i - 1] == L'*') {  // a negative '*' width means left-aligned
      s.flags.push_back('-');
      s.width = -s.width;
    }
    if (fmt[i] == L'.') {
      ++i;
      s.precision = ReadCount(fmt, i, ap);
      // A '.' with no digits means precision 0; a negative '*' precision counts as none.
      if (s.precision < 0) s.precision = fmt[i - 1] == L'*' ? -1 : 0;
    }
    if (fmt[i] == L'I' && fmt[i + 1] == L'6' && fmt[i + 2] == L'4') {
      s.size = Size::LongLong, i += 3;
    } else if (fmt[i] == L'I' && fmt[i + 1] == L'3' && fmt[i + 2] == L'2') {
      s.size = Size::Default, i += 3;
    } else if (fmt[i] == L'I' || fmt[i] == L'z' || fmt[i] == L't' || fmt[i] == L'j') {
      s.size = fmt[i] == L'j' ? Size::LongLong : Size::Ptr, ++i;
    } else if (fmt[i] == L'l' && fmt[i + 1] == L'l') {
      s.size = Size::LongLong, i += 2;
    } else if (fmt[i] == L'h' && fmt[i + 1] == L'h') {
      s.size = Size::Char, i += 2;
    } else if (fmt[i] == L'l') {
      s.size = Size::Long, ++i;
    } else if (fmt[i] == L'h') {
      s.size = Size::Short, ++i;
    } else if (fmt[i] == L'L') {
      s.size = Size::LongDouble, ++i;
    } else if (fmt[i] == L'w') {
      s.size = Size::Wide, ++i;
    }
    s.conv = fmt[i];
    if (!s.conv) {  // a format ending inside a conversion
      out.append(fmt + start);
      break;
    }
    ++i;
    switch (s.conv) {
      case L'd':
      case L'i': {
        long long v;
        switch (s.size) {
          case Size::LongLong:
            v = va_arg(ap, long long);
            break;
          case Size::Ptr:
            v = va_arg(ap, intptr_t);
            break;
          case Size::Short:
            v = static_cast<short>(va_arg(ap, int));
            break;
          case Size::Char:
            v = static_cast<signed char>(va_arg(ap, int));
            break;
          default:  // LONG is 32 bits
            v = va_arg(ap, int);
            break;
        }
        // Every signed value is widened to long long and printed with ll, so one narrow spec
        // serves all sizes; hh and h values are first cut back to their own width.
        AppendNarrowPrintf(out, NarrowSpec(s, "ll", 'd').c_str(), v);
        break;
      }
      case L'u':
      case L'x':
      case L'X':
      case L'o': {
        unsigned long long v;
        switch (s.size) {
          case Size::LongLong:
            v = va_arg(ap, unsigned long long);
            break;
          case Size::Ptr:
            v = va_arg(ap, uintptr_t);
            break;
          case Size::Short:
            v = static_cast<unsigned short>(va_arg(ap, unsigned));
            break;
          case Size::Char:
            v = static_cast<unsigned char>(va_arg(ap, unsigned));
            break;
          default:
            v = va_arg(ap, unsigned);
            break;
        }
        // The conversion character passes through as is, so x and X keep their case and the '#'
        // flag works as it does in vsnprintf.
        AppendNarrowPrintf(out, NarrowSpec(s, "ll", static_cast<char>(s.conv)).c_str(), v);
        break;
      }
      case L'e':
      case L'E':
      case L'f':
      case L'F':
      case L'g':
      case L'G':
      case L'a':
      case L'A':
        // Only L picks long double; every other prefix reads a double, since float arguments are
        // promoted.
        if (s.size == Size::LongDouble) {
          AppendNarrowPrintf(out, NarrowSpec(s, "L", static_cast<char>(s.conv)).c_str(), va_arg(ap, long double));
        } else {
          AppendNarrowPrintf(out, NarrowSpec(s, "", static_cast<char>(s.conv)).c_str(), va_arg(ap, double));
        }
        break;
      case L'p': {
        // Pointers always print as 16 upper-case hex digits; only the width and '-' from the spec
        // apply.
        const auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        std::wstring body;
        AppendNarrowPrintf(body, "%016llX", static_cast<unsigned long long>(v));
        Pad(out, body, s);
        break;
      }
      case L'c':
      case L'C': {
        const bool narrow = NarrowArgument(s, narrowDefault);
        const int c = va_arg(ap, int);
        // A narrow character's byte value becomes the wide character as is, with no UTF-8
        // decoding.
        std::wstring body(1, narrow ? static_cast<wchar_t>(static_cast<unsigned char>(c)) : static_cast<wchar_t>(c));
        Pad(out, body, s);
        break;
      }
      case L's':
      case L'S': {
        const bool narrow = NarrowArgument(s, narrowDefault);
        std::wstring body;
        if (narrow) {
          const char* p = va_arg(ap, const char*);
          if (!p) {
            body = L"(null)";
          } else {
            // A precision counts characters; a character takes at most 4 bytes.
            size_t n = s.precision >= 0 ? strnlen(p, static_cast<size_t>(s.precision) * 4) : std::strlen(p);
            // The bytes read are decoded from UTF-8, and the precision is applied again below to
            // the decoded text: with precision 3, up to 12 bytes are read and 3 wide characters
            // kept.
            body = px::Utf8ToWide(std::string_view(p, n));
          }
        } else {
          const wchar_t* p = va_arg(ap, const wchar_t*);
          if (!p) {
            body = L"(null)";
          } else {
            body = s.precision >= 0 ? std::wstring(p, wcsnlen(p, static_cast<size_t>(s.precision))) : std::wstring(p);
          }
        }
        // Cuts both kinds of text to precision wide characters.
        if (s.precision >= 0 && body.size() > static_cast<size_t>(s.precision))
          body.resize(static_cast<size_t>(s.precision));
        Pad(out, body, s);
        break;
      }
      case L'n':
        // %n is refused: the call fails and the output stops here.
        return false;
      default:
        // An unknown conversion is copied through verbatim, from the '%' to the conversion
        // character, without using an argument.
        out.append(fmt + start, fmt + i);
        break;
    }
  }
  return true;
}

}  // namespace

namespace {

// Formats into a string; false on a refused format.  The caller's list is
// left untouched.
bool FormatCopy(std::wstring& out, const wchar_t* fmt, va_list args, bool cLocale, bool narrowDefault = false) {
  // The scope spans the whole formatting, so the narrow vsnprintf calls see the C locale when
  // cLocale is set; formatting a copy leaves the caller's list reusable.
  ScopedCLocale scope(cLocale);
  va_list ap;
  va_copy(ap, args);
  bool ok = Format(out, fmt, ap, narrowDefault);
  va_end(ap);
  return ok;
}

// Only the token from _create_locale counts as C; null and any other value keep the thread's
// locale.
bool IsCLocale(_locale_t locale) { return reinterpret_cast<uintptr_t>(locale) == kCLocaleToken; }

// Copies a finished text into a caller's buffer under the _s rules.
int StoreWhole(wchar_t* buffer, size_t size, const std::wstring& text, bool ok) {
  // Under the _s rule the whole text plus terminator must fit. Otherwise, or on a refused format,
  // the buffer is emptied and -1 returned; success returns the length without the terminator.
  if (!buffer || size == 0) return -1;
  if (!ok || text.size() + 1 > size) {
    buffer[0] = L'\0';
    return -1;
  }
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

HRESULT StoreTruncated(wchar_t* dest, size_t cch, const std::wstring& text) {
  // Copies as much as fits and always terminates, succeeding only when the whole text fit: "hello"
  // into 4 characters stores "hel" and answers STRSAFE_E_INSUFFICIENT_BUFFER.
  if (!dest || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  const size_t n = text.size() < cch ? text.size() : cch - 1;
  std::wmemcpy(dest, text.data(), n);
  dest[n] = L'\0';
  return n == text.size() ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace

std::wstring PxFormatV(const wchar_t* fmt, va_list args) {
  std::wstring out;
  // A refused format still returns whatever was formatted before the refusal.
  FormatCopy(out, fmt, args, false);
  return out;
}

std::wstring PxFormat(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring out = PxFormatV(fmt, ap);
  va_end(ap);
  return out;
}

std::string PxFormatVA(const char* fmt, va_list args) {
  if (!fmt) return {};
  std::wstring wide;
  // narrowDefault is set so that %s and %c mean char text here; the UTF-8 format is made wide for
  // the engine, and the result is converted back.
  FormatCopy(wide, px::Utf8ToWide(fmt).c_str(), args, false, true);
  return px::WideToUtf8(wide);
}

std::string PxFormatA(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = PxFormatVA(fmt, ap);
  va_end(ap);
  return out;
}

extern "C" _locale_t _create_locale(int /*category*/, const char* locale) {
  if (!locale) return nullptr;
  // Only "C" is recognised; any other name yields null, which the formatters treat as the thread's
  // current locale.
  if (std::strcmp(locale, "C") == 0) return reinterpret_cast<_locale_t>(kCLocaleToken);
  return nullptr;
}

// There is nothing to free, since the only non-null value handed out is the token.
extern "C" void _free_locale(_locale_t /*locale*/) {}

extern "C" int _vscwprintf_l(const wchar_t* format, _locale_t locale, va_list argptr) {
  std::wstring out;
  if (!FormatCopy(out, format, argptr, IsCLocale(locale))) return -1;
  // The count excludes the terminator; a refused format gives -1.
  return static_cast<int>(out.size());
}

extern "C" int _vscwprintf(const wchar_t* format, va_list argptr) { return _vscwprintf_l(format, nullptr, argptr); }

extern "C" int _scwprintf(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vscwprintf(format, ap);
  va_end(ap);
  return n;
}

extern "C" int _vswprintf_s_l(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, _locale_t locale,
                              va_list argptr) {
  std::wstring out;
  bool ok = FormatCopy(out, format, argptr, IsCLocale(locale));
  return StoreWhole(buffer, numberOfElements, out, ok);
}

extern "C" int vswprintf_s(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, va_list argptr) {
  return _vswprintf_s_l(buffer, numberOfElements, format, nullptr, argptr);
}

extern "C" int swprintf_s(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vswprintf_s(buffer, numberOfElements, format, ap);
  va_end(ap);
  return n;
}

extern "C" int _swprintf_s_l(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, _locale_t locale, ...) {
  va_list ap;
  va_start(ap, locale);
  int n = _vswprintf_s_l(buffer, numberOfElements, format, locale, ap);
  va_end(ap);
  return n;
}

extern "C" int vsprintf_s(char* buffer, size_t numberOfElements, const char* format, va_list argptr) {
  if (!buffer || numberOfElements == 0) return -1;
  std::string out = PxFormatVA(format, argptr);
  // A null format is refused here, after PxFormatVA gave an empty text for it; output too long for
  // the buffer also empties it.
  if (!format || out.size() + 1 > numberOfElements) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

extern "C" int sprintf_s(char* buffer, size_t numberOfElements, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsprintf_s(buffer, numberOfElements, format, ap);
  va_end(ap);
  return n;
}

extern "C" int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list argptr) {
  std::wstring out;
  if (!FormatCopy(out, format, argptr, false) || (!buffer && count)) return -1;
  // Text shorter than count is stored with its terminator. Text of exactly count characters is
  // stored without one and returns count, while longer text fills all count characters
  // unterminated and returns -1. A null buffer is accepted only with count 0.
  if (out.size() < count) {
    std::wmemcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<int>(out.size());
  }
  if (count) std::wmemcpy(buffer, out.data(), count);
  return out.size() == count ? static_cast<int>(count) : -1;
}

extern "C" int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vsnwprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}

extern "C" int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format,
                             va_list argptr) {
  if (!buffer || sizeOfBuffer == 0) return -1;
  std::wstring out;
  if (!FormatCopy(out, format, argptr, false)) {
    buffer[0] = L'\0';
    return -1;
  }
  // _TRUNCATE limits the text to what fits with a terminator; an explicit count limits it to count
  // characters. With sizeOfBuffer 4 and _TRUNCATE, "hello" stores "hel".
  const size_t limit = count == _TRUNCATE ? sizeOfBuffer - 1 : count;
  bool cut = false;
  if (out.size() > limit) {
    out.resize(limit);
    cut = true;
  }
  if (out.size() + 1 > sizeOfBuffer) {  // count larger than the buffer and the text too long
    buffer[0] = L'\0';
    return -1;
  }
  std::wmemcpy(buffer, out.c_str(), out.size() + 1);
  // Truncated text is still stored, but the call answers -1 to show it was cut.
  return cut ? -1 : static_cast<int>(out.size());
}

extern "C" int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vsnwprintf_s(buffer, sizeOfBuffer, count, format, ap);
  va_end(ap);
  return n;
}

extern "C" HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList) {
  std::wstring out;
  if (!FormatCopy(out, pszFormat, argList, false)) {
    // A refused format empties the destination when there is one and reports an invalid parameter
    // rather than a short buffer.
    if (pszDest && cchDest) pszDest[0] = L'\0';
    return STRSAFE_E_INVALID_PARAMETER;
  }
  return StoreTruncated(pszDest, cchDest, out);
}

extern "C" HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return hr;
}

extern "C" HRESULT StringCbPrintfW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  // The byte count becomes a character count, dropping an odd trailing byte.
  HRESULT hr = StringCchVPrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, ap);
  va_end(ap);
  return hr;
}

extern "C" HRESULT StringCchCopyNW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc, size_t cchToCopy) {
  // A null source stores an empty string.
  if (!pszSrc) return StoreTruncated(pszDest, cchDest, std::wstring());
  // At most cchToCopy characters of the source are taken and then stored with strsafe truncation.
  return StoreTruncated(pszDest, cchDest, std::wstring(pszSrc, wcsnlen(pszSrc, cchToCopy)));
}

extern "C" HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  return StringCchCopyNW(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

extern "C" HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  if (!pszDest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  const size_t used = wcsnlen(pszDest, cchDest);
  if (used == cchDest) return STRSAFE_E_INVALID_PARAMETER;  // the destination is not terminated
  // Appends into the space after the existing text, so a source too long for it leaves a
  // truncated, terminated result.
  return StringCchCopyW(pszDest + used, cchDest - used, pszSrc);
}

extern "C" HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength) {
  if (!psz || cchMax > STRSAFE_MAX_CCH) {
    if (pcchLength) *pcchLength = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  const size_t n = wcsnlen(psz, cchMax);
  // The string must end before cchMax: with cchMax 5, "hello" fails and the length comes back as
  // 0.
  if (pcchLength) *pcchLength = n < cchMax ? n : 0;
  return n < cchMax ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}

extern "C" HRESULT StringCbCopyW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc) {
  return StringCchCopyW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

extern "C" HRESULT StringCbCatW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc) {
  return StringCchCatW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
