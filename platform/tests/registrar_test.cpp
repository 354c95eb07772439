/*
 * Checks px::Registrar, which runs a registration script of nested keys and values against the
 * registry, and the type-library key helpers. A script is registered with named replacements, read
 * back through RegGetValueW, and then unregistered. The tests cover the NoRemove, ForceRemove and
 * Delete rules, per-user redirection of HKCR, scripts that fail as a whole before any write, and
 * keys left behind when a subkey from outside the script remains.
 */
#include "platform/registrar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/winreg.h"

namespace {

// Any failure to open counts as absent, whatever its cause.
bool KeyExists(HKEY hive, const std::wstring& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Returns "<missing>" on any failure, including a value of another type, because RRF_RT_REG_SZ
// restricts the read. size is in bytes, not characters.
std::wstring ReadString(HKEY hive, const std::wstring& path, const wchar_t* name) {
  wchar_t buffer[512] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(hive, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return L"<missing>";
  return buffer;
}

// The return code is ignored, so an absent value returns the preset sentinel. The check after
// unregistration relies on this.
DWORD ReadDword(HKEY hive, const std::wstring& path, const wchar_t* name) {
  DWORD v = 0xDEADBEEF, size = sizeof v;
  RegGetValueW(hive, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &v, &size);
  return v;
}

// On success, size is updated to the bytes actually read, so the vector holds exactly the stored
// bytes. Any failure yields an empty vector.
std::vector<BYTE> ReadBinary(HKEY hive, const std::wstring& path, const wchar_t* name) {
  BYTE buffer[64];
  DWORD size = sizeof buffer;
  if (RegGetValueW(hive, path.c_str(), name, RRF_RT_REG_BINARY, nullptr, buffer, &size) != ERROR_SUCCESS) return {};
  return std::vector<BYTE>(buffer, buffer + size);
}

// RegSetKeyValueW creates missing keys along the path, and a null name writes the key's default
// value. The size counts the terminator.
void SetString(HKEY hive, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(RegSetKeyValueW(hive, path.c_str(), name, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// In this script, '%%' yields one percent sign, d takes quoted decimal or bare hex, b takes pairs
// of hex digits, and a doubled quote inside quoted text is one quote. HKCR entries land under HKLM
// Software\Classes unless per-user mode is set.
const wchar_t* const kScript = LR"(
HKCR
{
  NoRemove PxRegTest
  {
    Plain = s '%NAME% 100%% sure'
    {
      val Count = d '42'
      val Mask = d 0x10
      val Blob = b '00FFa5'
      val 'Quoted Name' = s 'it''s'
    }
    ForceRemove %CLSID% = s 'Class'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
    }
    Delete Stale
  }
}
HKLM
{
  NoRemove Software
  {
    NoRemove Tolvane
    {
      PxRegTest = s 'machine'
    }
  }
}
)";

const std::wstring kClassesTest = L"Software\\Classes\\PxRegTest";
const std::wstring kClsid = L"{11111111-2222-3333-4444-555555555555}";

// The MODULE replacement holds a quote and braces, so the test shows that substituted text is
// never parsed again as script.
px::Registrar MakeRegistrar() {
  px::Registrar r;
  r.AddReplacement(L"NAME", L"Widget");
  r.AddReplacement(L"CLSID", kClsid);
  r.AddReplacement(L"MODULE", L"/opt/px/lib'} x {.so");
  return r;
}

// The stray value and Old subkey under the class key must vanish through ForceRemove. Stale is
// deleted by Delete even though it has a subkey.
TEST(Registrar, RegistersEveryKindAndUnregistersWhatItWrote) {
  // A class key with a stray value and subkey, which ForceRemove replaces;
  // a Stale key, which Delete removes.
  SetString(HKEY_LOCAL_MACHINE, kClassesTest + L"\\" + kClsid, L"Stray", L"old");
  SetString(HKEY_LOCAL_MACHINE, kClassesTest + L"\\" + kClsid + L"\\Old", nullptr, L"old");
  SetString(HKEY_LOCAL_MACHINE, kClassesTest + L"\\Stale\\Below", nullptr, L"x");

  px::Registrar r = MakeRegistrar();
  ASSERT_EQ(r.StringRegister(kScript), S_OK);

  const std::wstring plain = kClassesTest + L"\\Plain";
  // "%NAME% 100%% sure" becomes "Widget 100% sure": the replacement is inserted and the doubled
  // percent collapses.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, plain, nullptr), L"Widget 100% sure");
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, plain, L"Count"), 42u);
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, plain, L"Mask"), 16u);
  EXPECT_EQ(ReadBinary(HKEY_LOCAL_MACHINE, plain, L"Blob"), (std::vector<BYTE>{0x00, 0xFF, 0xA5}));
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, plain, L"Quoted Name"), L"it's");
  const std::wstring cls = kClassesTest + L"\\" + kClsid;
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, cls, nullptr), L"Class");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, cls, L"Stray"), L"<missing>");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, cls + L"\\Old"));
  // A replacement with quotes and braces is text, never script.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, cls + L"\\InprocServer32", nullptr), L"/opt/px/lib'} x {.so");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, cls + L"\\InprocServer32", L"ThreadingModel"), L"Both");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kClassesTest + L"\\Stale"));
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PxRegTest", nullptr), L"machine");
  // The merged view sees the machine's classes.
  EXPECT_EQ(ReadDword(HKEY_CLASSES_ROOT, L"PxRegTest\\Plain", L"Count"), 42u);

  // Someone else's subkey below Plain keeps Plain (without the script's
  // values); NoRemove keys stay.
  SetString(HKEY_LOCAL_MACHINE, plain + L"\\Foreign", nullptr, L"keep");
  // Plain survives because it holds the Foreign subkey, yet its script values are gone, so Count
  // reads as the sentinel. The NoRemove parent under Software stays while its script child goes.
  ASSERT_EQ(r.StringUnregister(kScript), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kClassesTest));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, plain + L"\\Foreign"));
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, plain, L"Count"), 0xDEADBEEFu);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, cls));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PxRegTest"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Tolvane"));

  // Once the foreign subkey is gone, Plain goes with every value it holds.
  SetString(HKEY_LOCAL_MACHINE, plain, L"Extra", L"x");
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, (plain + L"\\Foreign").c_str()), ERROR_SUCCESS);
  ASSERT_EQ(r.StringUnregister(kScript), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, plain));
}

TEST(Registrar, PerUserModeSendsClassesToTheUser) {
  px::Registrar r = MakeRegistrar();
  // Per-user mode sends HKCR entries to HKCU Software\Classes, which the merged HKCR view still
  // shows.
  r.SetPerUser(true);
  ASSERT_EQ(r.StringRegister(kScript), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kClassesTest + L"\\Plain"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kClassesTest));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"PxRegTest\\" + kClsid, nullptr), L"Class");
  ASSERT_EQ(r.StringUnregister(kScript), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClassesTest + L"\\Plain"));
}

// Each script begins with a valid HKCR block, so finding no PxRegTest afterwards shows the whole
// script is checked before any key is written. The d row with 4294967296 is one past the largest
// DWORD.
TEST(Registrar, ScriptsThatFailChangeNothing) {
  struct Row {
    const char* name;
    std::wstring script;
  };
  const std::wstring head = L"HKCR { PxRegTest = s 'first' } HKCR { PxRegTest2 ";
  const std::vector<Row> rows = {
      {"missing closing brace", head + L"= s 'x' { val A = s 'y' }"},
      {"unknown replacement", head + L"= s '%NOPE%' }"},
      {"lone percent", head + L"= s '50%' }"},
      {"d value that is no number", head + L"{ val A = d 'twelve' } }"},
      {"d value too large", head + L"{ val A = d '4294967296' } }"},
      {"negative d value", head + L"{ val A = d '-1' } }"},
      {"b value of odd length", head + L"{ val A = b '0FA' } }"},
      {"b value with a non-hex digit", head + L"{ val A = b '0G' } }"},
      {"unknown value kind", head + L"{ val A = q '1' } }"},
      {"unknown root", L"HKXX { A = s 'x' }"},
      {"unterminated text", head + L"= s 'x }"},
      {"value without a kind", head + L"= 'x' }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Registrar with no replacements makes %NOPE% unknown.
    px::Registrar r;
    EXPECT_EQ(r.StringRegister(row.script), DISP_E_EXCEPTION);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kClassesTest));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"PxRegTest"));
  }
  // Unregistration of a bad script removes nothing either.
  px::Registrar good;
  ASSERT_EQ(good.StringRegister(L"HKCR { PxRegTest = s 'first' }"), S_OK);
  px::Registrar bad;
  // A failing unregistration script deletes nothing, so the key written just before survives.
  EXPECT_EQ(bad.StringUnregister(L"HKCR { PxRegTest = s '%NOPE%' }"), DISP_E_EXCEPTION);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kClassesTest));
}

TEST(Registrar, TypeLibKeysComeAndGo) {
  GUID libid = *px::ParseGuid(L"{6A0C1D21-3E55-4B6E-9A10-2F41770C5199}");
  // Two versions are registered under the same libid, so removing one version must leave the
  // other.
  ASSERT_EQ(px::RegisterTypeLibKeys(libid, L"1.0", L"Lib", L"/opt/x.so", false), S_OK);
  ASSERT_EQ(px::RegisterTypeLibKeys(libid, L"2.0", L"Lib", L"/opt/x.so", false), S_OK);
  const std::wstring key = L"TypeLib\\{6A0C1D21-3E55-4B6E-9A10-2F41770C5199}";
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key + L"\\1.0", nullptr), L"Lib");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key + L"\\1.0\\0\\win64", nullptr), L"/opt/x.so");
  ASSERT_EQ(px::UnregisterTypeLibKeys(libid, L"1.0", false), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key + L"\\1.0"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, key + L"\\2.0"));
  ASSERT_EQ(px::UnregisterTypeLibKeys(libid, L"2.0", false), S_OK);
  // Removing the last version removes the libid key as well.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key));
}

}  // namespace
