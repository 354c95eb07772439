// Tone tables for the launcher's DUD gamma handling: btnhal computes
// brightness and contrast itself and hands the tables to the data source as
// its grey or RGB response.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "CTWAINwrap.h"
#include "platform/winreg.h"

namespace {

// The model's fixed curve: it lifts the shadows to 64 and reaches white at
// input 232.
constexpr BYTE kPX480nToneTable[256] = {
    64,  64,  64,  64,  65,  67,  69,  70,  72,  73,  75,  76,  78,  79,  80,  82,
    83,  85,  86,  87,  89,  90,  91,  92,  94,  95,  96,  97,  98,  100, 101, 102,
    103, 104, 105, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 118, 119, 120,
    121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136,
    137, 138, 139, 139, 140, 141, 142, 143, 144, 145, 146, 146, 147, 148, 149, 150,
    151, 152, 152, 153, 154, 155, 157, 157, 158, 159, 160, 161, 161, 162, 163, 164,
    165, 165, 166, 167, 168, 169, 169, 170, 171, 172, 172, 173, 174, 175, 175, 176,
    177, 178, 178, 179, 180, 181, 181, 182, 183, 183, 184, 185, 186, 186, 187, 188,
    189, 190, 191, 191, 192, 193, 193, 194, 195, 195, 196, 197, 198, 198, 199, 200,
    200, 201, 202, 202, 203, 204, 204, 205, 206, 206, 207, 208, 208, 209, 209, 210,
    211, 211, 212, 213, 213, 214, 215, 215, 216, 217, 218, 218, 219, 220, 220, 221,
    222, 222, 223, 223, 224, 225, 225, 226, 226, 227, 228, 228, 229, 230, 230, 231,
    231, 232, 233, 233, 234, 234, 235, 236, 236, 237, 237, 238, 238, 239, 240, 240,
    241, 241, 242, 243, 244, 244, 245, 245, 246, 247, 247, 248, 248, 249, 249, 250,
    251, 251, 252, 252, 253, 253, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};

constexpr wchar_t kTweakKey[] = L"SOFTWARE\\Tolvane\\Keyflow 4.0\\Global\\TuneGammaForDUD";

// True only for an "Enabled" value that is a 4-byte REG_DWORD equal to 1, read from the 64-bit
// registry view under HKLM. A missing key or value, or any other type or size, gives false.
bool TweakEnabled() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTweakKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, value = 0, size = sizeof value;
  const LSTATUS read = RegQueryValueExW(key, L"Enabled", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  return read == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
}

// A launcher level (0 ... 100, 50 neutral) as the tweak's byte (128
// neutral); levels beyond the range stay at its ends instead of wrapping.
BYTE TweakLevel(LONG level) {
  // Level 50 gives 50*256/100 = 128, which is neutral. Level 100 gives 256, clamped to 255, and
  // level -10 gives 0.
  const int64_t scaled = int64_t{level} * 256 / 100;
  return static_cast<BYTE>(std::clamp<int64_t>(scaled, 0, 255));
}

}  // namespace

// A buffer of 131072 bytes or more gets 65536 16-bit entries; a buffer of 256 bytes or more gets
// 256 bytes. Any shorter buffer, or a null record or buffer, gets nothing and the call returns
// false.
bool CTWAINwrap::BuildToneTable(int, const KFSCANINFO* pinfo, BYTE* buffer, ULONG length) {
  if (length < 256 || !buffer || !pinfo) return false;
  // A 16-bit table only where it fits.
  const bool wide = length >= 65536u * 2;
  const int n = wide ? 65536 : 256;
  const double top = n - 1;
  const double half = n / 2;
  const int maximum = wide ? 0xFFFF : 0xFF;
  const double b = std::clamp<LONG>(pinfo->Intensity, 10, 90);
  const double c = std::clamp<LONG>(pinfo->Contrast, 10, 90);
  // For an 8-bit table, brightness 50 gives offset 0. Brightness 90 gives 229.5 - 127.5 = 102,
  // which shifts every input up by 102.
  const double offset = top * b / 100 - top / 2;
  // Contrast 50 gives s = tan(pi/4) = 1, the identity line. Higher contrast makes s smaller and
  // the slope 1/s steeper, and inputs outside half*(1-s) to half*(1+s) clip to black or white.
  const double s = std::tan(M_PI / 4 + (50 - c) * M_PI / 200);
  for (int i = 0; i < n; ++i) {
    const double v = std::clamp(i + offset, 0.0, top);
    double out;
    if (v <= half * (1 - s)) out = 0;
    else if (v >= half * (1 + s)) out = top;
    else out = half + (v - half) / s;
    // Adding 0.5 rounds to the nearest entry, and the minimum keeps it within the table's width.
    const int entry = std::min(static_cast<int>(out + 0.5), maximum);
    if (wide) {
      const uint16_t e = static_cast<uint16_t>(entry);
      std::memcpy(buffer + 2 * i, &e, 2);
    } else {
      buffer[i] = static_cast<BYTE>(entry);
    }
  }
  return true;
}

bool CTWAINwrapOver::BuildToneTable(int, const KFSCANINFO*, BYTE* buffer, ULONG length) {
  if (length < 256 || !buffer) return false;
  // The record and any room past 256 bytes are ignored: exactly 256 bytes of the fixed curve are
  // written.
  std::memcpy(buffer, kPX480nToneTable, sizeof kPX480nToneTable);
  return true;
}

void ApplyGammaTweak(BYTE* buffer, LONG intensity, LONG contrast) {
  if (!buffer || !TweakEnabled()) return;
  const BYTE b = TweakLevel(intensity);
  const BYTE c = TweakLevel(contrast);
  // With gamma 1.0, the final power in AdjustToneEntry leaves each value unchanged, so only
  // brightness and contrast apply.
  for (int i = 0; i < 256; ++i) buffer[i] = AdjustToneEntry(buffer[i], b, c, 1.0);
}

BYTE AdjustToneEntry(BYTE value, BYTE brightness, BYTE contrast, double gamma) {
  double x = value / 255.0;
  const double bb = (brightness - 128) / 128.0;
  const double cc = (contrast - 128) / 128.0;
  // Negative brightness scales toward black. Positive brightness moves each value toward white by
  // the fraction bb.
  x = bb < 0 ? x * (1 + bb) : x + (1 - x) * bb;
  const bool upper = x > 0.5;
  double t = upper ? 1 - x : x;
  if (t < 0) t = 0;
  if (cc < 0) {
    // Each half is bent around 0.5 as a mirror image. With cc = 0.5, p = 2, so t = 0.25 becomes
    // 0.5*0.5^2 = 0.125, pushing dark values darker and light values lighter.
    t = 0.5 * std::pow(2 * t, 1 + cc);
  } else {
    // A contrast of exactly 1 would divide by zero, so 127 stands in as the exponent.
    const double p = cc == 1 ? 127 : 1 / (1 - cc);
    t = 0.5 * std::pow(2 * t, p);
  }
  x = upper ? 1 - t : t;
  const double out = std::pow(x, 1 / gamma) * 255;
  // The value is truncated toward zero rather than rounded.
  return static_cast<BYTE>(static_cast<int64_t>(out));
}
