// Class and interface identifiers in their registry form,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": parsed in either case, always
// written in upper case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/oleauto.h"
#include "platform/wintypes.h"

#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#endif
#ifndef CO_E_IIDSTRING
#define CO_E_IIDSTRING ((HRESULT)0x80040004L)
#endif
#ifndef NOERROR
#define NOERROR 0
#endif

// The length of the braced form with its terminator.
inline constexpr int kGuidStringChars = 39;

namespace px {

// The braced form only; nullopt for anything else (no spaces, no missing
// braces, exactly 32 hex digits in the 8-4-4-4-12 groups).
std::optional<GUID> ParseGuid(std::wstring_view text);
std::wstring GuidToString(const GUID& guid);
std::string GuidToUtf8(const GUID& guid);

}  // namespace px

extern "C" {
// CO_E_CLASSSTRING (and a zero GUID) when the text is not a braced GUID.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);
// Writes the braced form; answers the WCHARs written with the terminator
// (39), or 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced form in task memory (free with CoTaskMemFree).
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// A fresh random (version 4) GUID.
HRESULT CoCreateGuid(GUID* pguid);
}

// GUID_NULL, the all-zero identifier.
inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
