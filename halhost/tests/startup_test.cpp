// The identity a host copy takes from its file name and its class key.
#include <gtest/gtest.h>

#include "HALHostStartUp.h"
#include "common/StackIdentifiers.h"
#include "common/Utilities.h"
#include "platform/module.h"
#include "platform/winreg.h"

namespace {

// ASSERT_EQ inside a void helper only ends this helper on failure, so the calling test goes on
// with that value unset.
void SetClassValue(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, type, data, bytes), ERROR_SUCCESS);
}

// Rows with a nonzero result check only the return value, because the rest of the identity is not
// compared for them.
TEST(StartUp, IdentityFromTheFileName) {
  struct Row {
    const char* name;
    const wchar_t* path;
    int result;
    const wchar_t* index;
    int instance;
    const wchar_t* base;
  };
  const Row rows[] = {
      {"index and instance", L"/opt/Tolvane/JW_PX480n_0003_2.exe", 0, L"0003", 2, L"JW_PX480n_0003_2"},
      {"no extension", L"/opt/Tolvane/JW_PX480n_0003_7", 0, L"0003", 7, L"JW_PX480n_0003_7"},
      {"underscores in folders", L"/opt/my_tools/a_b/JW_0012_9.exe", 0, L"0012", 9, L"JW_0012_9"},
      {"short middle part", L"/opt/JW_12_1.exe", 0, L"", 1, L"JW_12_1"},
      {"letter for the instance", L"/opt/JW_PX480n_0003_x.exe", -1, L"", -1, nullptr},
      {"one underscore", L"/opt/halhost_3", -1, L"", -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HALStartUpIdentity id;
    EXPECT_EQ(StartUpIdentity(row.path, &id), row.result);
    // Only successful parses are compared field by field.
    if (row.result != 0) continue;
    EXPECT_EQ(id.classKeyIndex, row.index);
    EXPECT_EQ(id.instance, row.instance);
    EXPECT_EQ(id.baseName, row.base);
    // The host class is looked up by instance, so instance 2 maps to the third entry of
    // kHostClasses.
    EXPECT_TRUE(IsEqualCLSID(id.hostClass, pxids::kHostClasses[row.instance]));
    EXPECT_EQ(id.lldFileName, L"lldcore.dll");
    // A module path is kept only when a class key index was found; "JW_12_1" yields an empty index
    // and so an empty path.
    EXPECT_EQ(id.modulePath, id.classKeyIndex.empty() ? L"" : row.path);
  }
}

// The common library's instance handle is the program's from the start.
TEST(StartUp, TheProgramsInstanceIsRemembered) {
  // Clearing the handle first shows that HostStartUp itself sets it rather than leaving an earlier
  // value.
  SetModuleInstance(nullptr);
  HALStartUpIdentity id;
  ASSERT_EQ(HostStartUp(L"/opt/Tolvane/JW_PX480n_0003_2.exe", &id), 0);
  EXPECT_EQ(id.instance, 2);
  EXPECT_NE(GetModuleInstance(), nullptr);
  EXPECT_EQ(GetModuleInstance(), GetModuleHandleW(nullptr));
}

TEST(StartUp, ClassKeyValues) {
  const std::wstring key = std::wstring(kImageClassKey) + L"0005";
  const std::wstring path = L"\\\\?\\usb#vid_2ca7&pid_480e#qp480n0000009#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  SetClassValue(key, L"SymbolicName", REG_SZ, path.c_str(), static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  // Four wide characters are written: "%X%" plus its terminator.
  SetClassValue(key, L"FriendlyName", REG_EXPAND_SZ, L"%X%", 4 * sizeof(wchar_t));
  // Zero bytes with no terminator, which must still read back as an empty string with S_OK.
  SetClassValue(key, L"Empty", REG_SZ, L"", 0);
  const DWORD number = 5;
  // A DWORD under a string's name: reading it as a string fails and leaves the output untouched.
  SetClassValue(key, L"FIRMWARE_UPDATER", REG_DWORD, &number, 4);

  HALStartUpIdentity id;
  // The "0005" in the file name selects the key written above.
  ASSERT_EQ(StartUpIdentity(L"/opt/JW_PX480n_0005_4", &id), 0);
  EXPECT_EQ(id.symbolicName, path);
  EXPECT_EQ(id.friendlyName, L"%X%");  // taken unexpanded
  EXPECT_EQ(id.firmwareUpdater, L"");  // not a string
  std::wstring out = L"kept";
  EXPECT_EQ(ReadClassKeyString(key, L"FIRMWARE_UPDATER", out), E_FAIL);
  EXPECT_EQ(out, L"kept");
  EXPECT_EQ(ReadClassKeyString(key, L"Empty", out), S_OK);
  EXPECT_EQ(out, L"");
  EXPECT_EQ(ReadClassKeyString(key, L"Missing", out), E_FAIL);
  EXPECT_EQ(ReadClassKeyString(L"", L"SymbolicName", out), E_FAIL);
}

}  // namespace
