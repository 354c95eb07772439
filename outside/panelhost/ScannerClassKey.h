// The scanner class keys the panel programs open: the image class's
// subkeys with the values the host registers for its scanners.
#pragma once

#include <functional>
#include <string>

struct ScannerClassKey {
  std::wstring path;  // under HKLM
  std::wstring halClsid;
  std::wstring inprocClsid;
  std::wstring configUi;
};

// The first subkey of the image class (only `subkey` when one is named)
// whose values `usable` accepts.  False when the image class key is missing
// or this user may not read it (`error` says which, and what to do) or no
// subkey is usable (`error` left empty).
bool FindScannerClassKey(const std::wstring& subkey, const std::function<bool(const ScannerClassKey&)>& usable,
                         ScannerClassKey& found, std::wstring& error);

// The words of the panel and the properties window for the scanner's host
// refusing to open the scanner with `hr`: what happened and what to do
// (`again` names what the person opens again), else `fallback` and the
// answer's text.
std::wstring ScannerOpenFailure(long hr, const std::wstring& again, const std::wstring& fallback);
