// Modules: shared objects loaded at run time, their exported functions,
// their embedded resources and their version stamps.
//
// Names.  A module name "x.dll" stands for the built file "libx.so" (the
// name CMake gives a shared library target x); a name ending in ".so" or
// with any other extension is used as written.  A name with a '/' or a '\' is a path:
// the file itself when it exists, else "lib<stem>.so" in the same folder.
// A bare name is looked for, in order, beside the module that calls, beside
// the program, in the folders of PX480N_MODULE_PATH (':'-separated) and
// where the dynamic linker looks.  The names of the system libraries this
// layer replaces ("kernel32.dll", "version.dll", "advapi32.dll", ...) name
// the platform library itself, so GetProcAddress finds its functions.
//
// An HMODULE is the module's load address, the same value whichever way it
// was obtained (LoadLibraryW, GetModuleHandleW, the module asking for
// itself), so it can key per-module tables.
//
// Resources.  Each module carries its own, added at build time with
// px_add_resources (cmake/PxResources.cmake) and registered when the module
// is loaded; FindResourceW and friends find them by type and name, each an
// integer (MAKEINTRESOURCE, or "#123") or a case-insensitive text.
//
// Version information.  px_set_version stamps a module (or program) with
// its version; GetFileVersionInfoW reads the stamp from the file itself
// without loading it, and VerQueryValueW answers "\",
// "\VarFileInfo\Translation" and "\StringFileInfo\<lang><cp>\<Name>".
//
// Not provided: ordinals, per-thread attach notifications, resource
// languages (one language per resource), delay loading.
#pragma once

#include <dlfcn.h>

#include <string>

#include "platform/wintypes.h"

// The generic function pointer that GetProcAddress answers.  Windows declares
// it returning INT_PTR; void here, the one type the compiler lets callers
// cast to the real signature without a warning.
typedef void (*FARPROC)();

#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE(i) MAKEINTRESOURCEW(i)
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif
#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif
#ifndef ERROR_RESOURCE_LANG_NOT_FOUND
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#endif

// ---- Version information ---------------------------------------------------
#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_UNKNOWN 0u
#define VFT_APP 1u
#define VFT_DLL 2u

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

extern "C" {
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A module already in the process, without loading; NULL names the program.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// The module's absolute path; NULL names the program.  A buffer too small
// gets the path cut to nSize - 1 characters, the answer nSize and
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
BOOL FreeResource(HGLOBAL hResData);
// A string resource (added with px_add_resources ... STRING): copied and
// cut to the buffer; with cchBufferMax 0 *lpBuffer receives a read-only
// pointer to the text (which is not terminated on Windows, and is here).
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Pointers point into pBlock; puLen is in WCHARs for strings, bytes else.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
}

namespace px {

// One embedded resource as the generated table of a module lists it.  Type
// and name are each an integer (typeName/name null) or a text.
struct ResourceEntry {
  const char* typeName;
  WORD typeId;
  const char* name;
  WORD nameId;
  const unsigned char* data;
  DWORD size;
};

// Called by the code px_add_resources generates: anchor is any address
// inside the module that owns the entries.
void RegisterModuleResources(const void* anchor, const ResourceEntry* entries, size_t count);
void UnregisterModuleResources(const ResourceEntry* entries);

// The module containing an address (a function or a variable), or NULL.
HMODULE ModuleFromAddress(const void* address);

// Why the last LoadLibrary of this thread failed, in the dynamic linker's
// words; for log lines.
std::string LastLoadError();

// The attach step of a module's DllMain reported failure; LoadLibraryW then
// unloads the module and fails with ERROR_DLL_INIT_FAILED.
void ReportModuleAttachFailed(HMODULE module);

namespace detail {
// One per module: hidden, so every shared object has its own.
[[gnu::visibility("hidden")]] inline const char module_anchor = 0;
}  // namespace detail

// The module this code is compiled into (the HINSTANCE DllMain receives).
inline HMODULE ThisModule() { return ModuleFromAddress(&detail::module_anchor); }

}  // namespace px

// Runs a module's DllMain(HINSTANCE, DWORD reason, LPVOID) at load and
// unload, as Windows would.  FALSE from the attach call makes LoadLibraryW
// fail.  Use once per module, at namespace scope.
#define PX_DLLMAIN(fn)                                                                      \
  [[gnu::constructor]] static void PxDllMainAttach_() {                                     \
    if (!fn(::px::ThisModule(), DLL_PROCESS_ATTACH, nullptr))                               \
      ::px::ReportModuleAttachFailed(::px::ThisModule());                                   \
  }                                                                                         \
  [[gnu::destructor]] static void PxDllMainDetach_() { fn(::px::ThisModule(), DLL_PROCESS_DETACH, nullptr); }
