// The registrar: runs the registry scripts of COM modules, for registration
// and for unregistration, and writes the TypeLib keys of a type library.
//
// A script is a tree of keys under a root (HKCR, HKLM, HKCU or the long
// names):
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {%CLSID%} = s 'My Class'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Both'
//         }
//       }
//     }
//   }
//
// A key name or value is a word or a quoted text ('it''s' is one quote).
// `= s|d|b value` sets the key's default value; `val Name = s|d|b value`
// sets a named one (s REG_SZ, d REG_DWORD from decimal or 0x hex, b
// REG_BINARY from hex digit pairs).  `NoRemove` keys stay at unregistration,
// `ForceRemove` keys are deleted whole before registration (and whole at
// unregistration), `Delete` keys are deleted at registration.  %NAME% is
// replaced from the table of replacements and %% is one '%'; replacements
// are made inside names and values, after the script is split into words,
// so a value can never change the script's structure.
//
// What it promises:
// - The whole script is parsed and checked first: a script that does not
//   parse, names a replacement the table lacks or holds a value that does
//   not fit its kind changes nothing and answers DISP_E_EXCEPTION.
// - Unregistration removes each key the script names, other than NoRemove
//   ones, with all its values, once no subkey is left in it; a key that
//   still has subkeys loses only the values the script names.
// - Per-user mode sends HKCR to HKCU\Software\Classes; otherwise HKCR is
//   HKLM\Software\Classes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

#ifndef DISP_E_EXCEPTION
#define DISP_E_EXCEPTION ((HRESULT)0x80020009L)
#endif

namespace px {

class Registrar {
 public:
  // A later value for the same key replaces the earlier one.
  void AddReplacement(const std::wstring& key, const std::wstring& value);
  void ClearReplacements() { replacements_.clear(); }
  void SetPerUser(bool perUser) { perUser_ = perUser; }

  HRESULT StringRegister(std::wstring_view script) { return Run(script, true); }
  HRESULT StringUnregister(std::wstring_view script) { return Run(script, false); }
  // The script is resource `id` of type "REGISTRY" of the module, UTF-8 or
  // UTF-16LE with a byte-order mark.
  HRESULT ResourceRegister(HMODULE module, UINT id, LPCWSTR type = L"REGISTRY");
  HRESULT ResourceUnregister(HMODULE module, UINT id, LPCWSTR type = L"REGISTRY");

 private:
  HRESULT Run(std::wstring_view script, bool doRegister);
  HRESULT RunResource(HMODULE module, UINT id, LPCWSTR type, bool doRegister);

  std::vector<std::pair<std::wstring, std::wstring>> replacements_;
  bool perUser_ = false;
};

// TypeLib\{libid}\<version> = name, with 0\win64 = path and FLAGS = 0; no
// type-library file is read or written.
HRESULT RegisterTypeLibKeys(const GUID& libid, const std::wstring& version, const std::wstring& name,
                            const std::wstring& path, bool perUser);
// Removes the version's key, and the library's key once no version is left.
HRESULT UnregisterTypeLibKeys(const GUID& libid, const std::wstring& version, bool perUser);

}  // namespace px
