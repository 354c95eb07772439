#include "platform/shellfolders.h"

#include <cstring>
#include <cwchar>

#include "platform/root.h"
#include "platform/textconv.h"

namespace px {
namespace {

struct FolderRow {
  int csidl;
  const char* relative;
};

constexpr FolderRow kFolders[] = {
    {CSIDL_APPDATA, "Users/Default/AppData/Roaming"},
    {CSIDL_LOCAL_APPDATA, "Users/Default/AppData/Local"},
    {CSIDL_COMMON_APPDATA, "ProgramData"},
    {CSIDL_WINDOWS, "Windows"},
    {CSIDL_SYSTEM, "Windows/System32"},
    {CSIDL_SYSTEMX86, "Windows/SysWOW64"},
    {CSIDL_PROGRAM_FILES, "Program Files"},
    {CSIDL_PROGRAM_FILESX86, "Program Files (x86)"},
    {CSIDL_PROGRAM_FILES_COMMON, "Program Files/Common Files"},
    {CSIDL_PROGRAM_FILES_COMMONX86, "Program Files (x86)/Common Files"},
};

constexpr const char* kTempFolder = "Temp";

// Copies a path under the rules of the Get*Directory calls.
UINT CopyPath(const std::wstring& path, LPWSTR buffer, UINT size) {
  if (!buffer || size < path.size() + 1) return static_cast<UINT>(path.size() + 1);
  std::wmemcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<UINT>(path.size());
}

std::wstring Wide(const std::filesystem::path& p) { return Utf8ToWide(p.string()); }

}  // namespace

std::filesystem::path ShellFolder(int csidl) {
  csidl &= ~CSIDL_FLAG_MASK;
  for (const FolderRow& row : kFolders) {
    if (row.csidl != csidl) continue;
    std::filesystem::path dir = RootSubfolder(row.relative);
    if (csidl == CSIDL_WINDOWS) {
      // The TWAIN data sources live here, one folder per bitness.
      RootSubfolder("Windows/twain_32");
      RootSubfolder("Windows/twain_64");
    }
    return dir;
  }
  return {};
}

}  // namespace px

extern "C" HRESULT SHGetFolderPathW(HWND /*hwnd*/, int csidl, HANDLE /*hToken*/, DWORD /*dwFlags*/, LPWSTR pszPath) {
  if (!pszPath) return E_INVALIDARG;
  pszPath[0] = L'\0';
  const std::filesystem::path dir = px::ShellFolder(csidl);
  if (dir.empty()) return E_INVALIDARG;
  const std::wstring w = px::Wide(dir);
  if (w.size() + 1 > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(pszPath, w.c_str(), w.size() + 1);
  return S_OK;
}

extern "C" BOOL SHGetSpecialFolderPathW(HWND hwndOwner, LPWSTR lpszPath, int csidl, BOOL /*fCreate*/) {
  return SHGetFolderPathW(hwndOwner, csidl, nullptr, 0, lpszPath) == S_OK;
}

extern "C" UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return px::CopyPath(px::Wide(px::ShellFolder(CSIDL_WINDOWS)), lpBuffer, uSize);
}

extern "C" UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return px::CopyPath(px::Wide(px::ShellFolder(CSIDL_SYSTEM)), lpBuffer, uSize);
}

extern "C" UINT GetSystemWow64DirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return px::CopyPath(px::Wide(px::ShellFolder(CSIDL_SYSTEMX86)), lpBuffer, uSize);
}

extern "C" DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  return px::CopyPath(px::Wide(px::RootSubfolder(px::kTempFolder)) + L"/", lpBuffer, nBufferLength);
}

extern "C" DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  const std::string path = px::RootSubfolder(px::kTempFolder).string() + "/";
  if (!lpBuffer || nBufferLength < path.size() + 1) return static_cast<DWORD>(path.size() + 1);
  std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}
