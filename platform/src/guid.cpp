/*
 * Converts GUIDs between binary form and the 38-character braced text form, and makes random ones.
 * ParseGuid checks the braces and dash positions, then reads each field with ReadHex. GuidToUtf8
 * prints the same layout in uppercase, and GuidToString widens it. The C exports wrap these:
 * FromString backs CLSIDFromString and IIDFromString, which differ only in the error for bad text,
 * while ToTaskString allocates task memory that StringFromGUID2 fills. CoCreateGuid draws 16 bytes
 * from getrandom.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <cstring>
#include <cwchar>

#include "platform/textconv.h"

namespace px {
namespace {

// Maps a hex digit of either case to 0..15, so L'c' gives 12; -1 for anything else, which makes
// ReadHex fail.
int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos].
bool ReadHex(std::wstring_view text, size_t pos, int digits, uint64_t* out) {
  // Digits are read most significant first, each shifting the total left four bits: "1A" gives
  // (1<<4)|10 = 26. The caller must ensure text holds pos+digits characters.
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = HexValue(text[pos + static_cast<size_t>(i)]);
    // On a bad digit *out is left as it was.
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<GUID> ParseGuid(std::wstring_view t) {
  // Braces sit at 0 and 37 and dashes at 9, 14, 19 and 24, so hex groups of 8, 4, 4, 4 and 12
  // digits fill the rest.
  if (t.size() != 38 || t[0] != L'{' || t[37] != L'}' || t[9] != L'-' || t[14] != L'-' || t[19] != L'-' ||
      t[24] != L'-')
    return std::nullopt;
  GUID g{};
  uint64_t v;
  if (!ReadHex(t, 1, 8, &v)) return std::nullopt;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(t, 10, 4, &v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(t, 15, 4, &v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  // Data4's first two bytes come before the fourth dash (20, 22); the other six follow it from 25
  // in steps of two.
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(t, kBytePos[i], 2, &v)) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

std::string GuidToUtf8(const GUID& g) {
  char buf[kGuidStringChars];
  // snprintf truncates to the buffer, so kGuidStringChars must cover the 38 characters plus the
  // terminator.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::wstring GuidToString(const GUID& g) { return Utf8ToWide(GuidToUtf8(g)); }

}  // namespace px

namespace {

HRESULT FromString(LPCOLESTR text, GUID* out, HRESULT bad) {
  if (!out) return E_INVALIDARG;
  if (!text) {  // NULL names the null identifier
    *out = GUID_NULL;
    return S_OK;
  }
  auto g = px::ParseGuid(text);
  *out = g ? *g : GUID_NULL;
  return g ? S_OK : bad;
}

HRESULT ToTaskString(const GUID& g, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(kGuidStringChars * sizeof(OLECHAR)));
  if (!*out) return E_OUTOFMEMORY;
  StringFromGUID2(g, *out, kGuidStringChars);
  return S_OK;
}

}  // namespace

extern "C" HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) { return FromString(lpsz, pclsid, CO_E_CLASSSTRING); }
extern "C" HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) { return FromString(lpsz, lpiid, E_INVALIDARG); }

extern "C" int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // Returns 0 and writes nothing for a null or too-short buffer.
  if (!lpsz || cchMax < kGuidStringChars) return 0;
  std::wstring s = px::GuidToString(rguid);
  std::wmemcpy(lpsz, s.c_str(), s.size() + 1);
  return kGuidStringChars;
}

extern "C" HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return ToTaskString(rclsid, lplpsz); }
extern "C" HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return ToTaskString(rclsid, lplpsz); }

extern "C" HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it loops until all 16 arrive; an error or zero
  // return gives E_FAIL.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return E_FAIL;
    got += static_cast<size_t>(n);
  }
  bytes[7] = static_cast<unsigned char>((bytes[7] & 0x0F) | 0x40);  // version 4 (top of Data3)
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Raw bytes fill the struct in memory order. On a little-endian machine byte 7 is Data3's high
  // byte, so the third printed group starts with 4.
  std::memcpy(pguid, bytes, sizeof bytes);
  return S_OK;
}
