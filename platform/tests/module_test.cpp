/*
 * Tests loading shared libraries under Windows-style names, where px_testmodule.dll is found as
 * libpx_testmodule.so. Exports are bound by name, and each load is counted until the last
 * FreeLibrary unloads the module. Further tests cover load failures, system module names served by
 * the platform, resources found by numeric or string id and type, and version data read from the
 * file's stamp. Under AddressSanitizer, a last test checks a module's thread data at the leak
 * check at exit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comtest_support.h"
#include "platform/module.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"

namespace {

using AddFn = int (*)(int, int);
using SelfFn = HMODULE (*)();
using CountFn = int (*)();

TEST(Module, LoadBindAndFree) {
  HMODULE mod = LoadLibraryW(L"px_testmodule.dll");
  ASSERT_NE(mod, nullptr) << px::LastLoadError();
  auto add = reinterpret_cast<AddFn>(GetProcAddress(mod, "PxTestAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(GetProcAddress(mod, "Missing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // A function of a library the module links is not its export.
  EXPECT_EQ(GetProcAddress(mod, "LoadLibraryW"), nullptr);

  // One HMODULE whichever way it is asked for.
  EXPECT_EQ(reinterpret_cast<SelfFn>(GetProcAddress(mod, "PxTestSelf"))(), mod);
  EXPECT_EQ(GetModuleHandleW(L"px_testmodule.dll"), mod);
  EXPECT_EQ(px::ModuleFromAddress(reinterpret_cast<const void*>(add)), mod);
  // The attach step has run exactly once for this first load.
  EXPECT_EQ(reinterpret_cast<CountFn>(GetProcAddress(mod, "PxTestAttachCount"))(), 1);

  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(mod, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(std::wstring(path, n).ends_with(L"/libpx_testmodule.so")) << path;
  wchar_t tiny[5];
  // Five slots hold four characters and the terminator. The path is cut, the full size 5 is
  // returned and ERROR_INSUFFICIENT_BUFFER marks the cut.
  EXPECT_EQ(GetModuleFileNameW(mod, tiny, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wcslen(tiny), 4u);

  // Loading again counts; the module stays until the last free.
  HMODULE again = LoadLibraryW(path);
  EXPECT_EQ(again, mod);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(GetModuleHandleW(L"px_testmodule.dll"), mod);
  EXPECT_TRUE(FreeLibrary(mod));
  EXPECT_EQ(GetModuleHandleW(L"px_testmodule.dll"), nullptr);
  EXPECT_FALSE(FreeLibrary(mod));
}

TEST(Module, LoadFailures) {
  EXPECT_EQ(LoadLibraryW(L"px_no_such_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // A file that is not a module.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The junk file is written as libjunk.so so that loading junk.dll reaches it by name and fails
  // on its content rather than as a missing module.
  const std::string junk = px::WideToUtf8(temp) + "libjunk.so";
  FILE* f = std::fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not an ELF file", f);
  std::fclose(f);
  EXPECT_EQ(LoadLibraryW((std::wstring(temp) + L"junk.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_FALSE(px::LastLoadError().empty());

  // A module whose attach step refuses is not left loaded.
  EXPECT_EQ(LoadLibraryW(L"px_testmodule_fails.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(GetModuleHandleW(L"px_testmodule_fails.dll"), nullptr);
}

TEST(Module, SystemNamesReachThePlatform) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  using Wow64Fn = UINT (*)(LPWSTR, UINT);
  auto wow64 = reinterpret_cast<Wow64Fn>(GetProcAddress(kernel, "GetSystemWow64DirectoryW"));
  ASSERT_NE(wow64, nullptr);
  wchar_t dir[MAX_PATH];
  EXPECT_GT(wow64(dir, MAX_PATH), 0u);

  HMODULE version = LoadLibraryW(L"Version.dll");
  ASSERT_NE(version, nullptr);
  // Version.dll names the same module as kernel32.dll, so VerQueryValueW is looked up there.
  EXPECT_EQ(version, kernel);
  EXPECT_NE(GetProcAddress(version, "VerQueryValueW"), nullptr);
  EXPECT_TRUE(FreeLibrary(version));

  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);  // the program
  wchar_t self[MAX_PATH];
  EXPECT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_TRUE(std::wstring(self).ends_with(L"/platform_tests"));
}

TEST(Module, ResourcesByTypeAndId) {
  HMODULE mod = LoadLibraryW(L"px_testmodule.dll");
  ASSERT_NE(mod, nullptr);

  // Resource 110 of type XML holds UTF-16LE text. The decoded text must keep both the character
  // reference and the non-ASCII letter.
  HRSRC xml = FindResourceW(mod, MAKEINTRESOURCEW(110), L"XML");
  ASSERT_NE(xml, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(mod, xml)));
  const DWORD size = SizeofResource(mod, xml);
  ASSERT_GE(size, 2u);
  EXPECT_EQ(bytes[0], 0xFF);  // UTF-16LE with its byte-order mark
  EXPECT_EQ(bytes[1], 0xFE);
  const std::wstring text = px::Utf16LeToWide(bytes, size);
  EXPECT_NE(text.find(L"<Scanner Name=\"Caf&#233; \u00fc\"/>"), std::wstring::npos) << px::WideToUtf8(text);

  HRSRC raw = FindResourceW(mod, L"#129", L"binary");  // "#id" and a type in any case
  ASSERT_NE(raw, nullptr);
  const std::string utf8(static_cast<const char*>(LockResource(LoadResource(mod, raw))), SizeofResource(mod, raw));
  EXPECT_EQ(utf8.rfind("<?xml", 0), 0u);
  // A resource can also be named by a string and typed by a predefined numeric type.
  EXPECT_NE(FindResourceW(mod, L"schema", RT_RCDATA), nullptr);

  EXPECT_EQ(FindResourceW(mod, MAKEINTRESOURCEW(111), L"XML"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(FindResourceW(mod, MAKEINTRESOURCEW(110), L"HTML"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(110), L"XML"), nullptr);  // the program has none

  wchar_t name[8];
  // The buffer of 8 takes 7 characters and the terminator. The 14-character string comes back cut
  // to "px test", and the copied count 7 is returned.
  EXPECT_EQ(LoadStringW(mod, 100, name, 8), 7);
  EXPECT_STREQ(name, L"px test");
  const wchar_t* direct = nullptr;
  // A buffer size of 0 makes the call store a pointer to the string in place of a copy and return
  // its whole length, 14.
  EXPECT_EQ(LoadStringW(mod, 100, reinterpret_cast<LPWSTR>(&direct), 0), 14);
  EXPECT_STREQ(direct, L"px test module");

  EXPECT_TRUE(FreeLibrary(mod));
}

TEST(Module, VersionInformationFromTheFile) {
  HMODULE mod = LoadLibraryW(L"px_testmodule.dll");
  ASSERT_NE(mod, nullptr);
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(mod, path, MAX_PATH), 0u);
  FreeLibrary(mod);  // the stamp is read from the file, loaded or not

  DWORD handle = 1;
  // The handle argument is an output that the call sets to 0; it starts at 1 so the check shows
  // the write.
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  // A buffer one byte short of the reported size is refused.
  EXPECT_FALSE(GetFileVersionInfoW(path, 0, size - 1, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len));
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(fixed->dwFileType, VFT_DLL);

  // The way the driver reads a file's version text.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &len));
  wchar_t query[37];
  // The language and code page from the translation, four hex digits each, pick the string table.
  // The query's 16 + 8 + 12 characters plus the terminator fill all 37 slots.
  swprintf(query, 37, L"\\StringFileInfo\\%04x%04x\\FileVersion", translation[0], translation[1]);
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), query, reinterpret_cast<LPVOID*>(&text), &len));
  EXPECT_STREQ(text, L"1.2.3.4");
  EXPECT_EQ(len, 8u);
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename",
                             reinterpret_cast<LPVOID*>(&text), &len));
  EXPECT_STREQ(text, L"libpx_testmodule.so");
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\Nothing", reinterpret_cast<LPVOID*>(&text),
                              &len));

  // A file without a stamp, and no file.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The test program carries no version stamp, so the size query fails with a resource-type error.
  EXPECT_EQ(GetFileVersionInfoSizeW(self, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(GetFileVersionInfoSizeW(L"/no/such/file.dll", nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A loaded module's thread data at the leak check at exit (AddressSanitizer):
// a heap block held only through it is reachable, a lost one is a leak, and
// the check survives the main thread's block of that data sitting where the
// sanitizer runtime guesses its bounds from the bytes before it.
TEST(Module, ThreadDataAtTheLeakCheckAtExit) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the leak check at exit comes with AddressSanitizer";
#else
  // Each row runs the helper program in one mode. In "hold" mode the heap block is reachable only
  // through the thread data, and the helper must exit 0. In "lose" mode the block is dropped, and
  // the helper must exit nonzero.
  const struct {
    const char* name;
    const wchar_t* mode;
    bool leak;
  } rows[] = {{"held through the thread data", L"hold", false}, {"lost", L"lose", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD code = px::test::RunCommandLine(L"\"" + px::Utf8ToWide(PX_TLSEXIT) + L"\" " + row.mode);
    // Code 2 means the helper could not set up the layout the case needs, so the run says nothing
    // about the leak check.
    ASSERT_NE(code, 2u) << "the thread data's block was not placed 16 bytes into a page";
    if (row.leak) {
      EXPECT_NE(code, 0u);
    } else {
      EXPECT_EQ(code, 0u);
    }
  }
#endif
}

}  // namespace
