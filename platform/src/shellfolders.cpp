#include "platform/shellfolders.h"

#include <cstring>
#include <cwchar>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/privatefiles.h"
#include "platform/root.h"
#include "platform/textconv.h"

namespace px {
namespace {

struct FolderRow {
  int csidl;
  const char* relative;
  bool perUser;  // in the user's private folder, not the root
};

constexpr FolderRow kFolders[] = {
    {CSIDL_APPDATA, "AppData/Roaming", true},
    {CSIDL_LOCAL_APPDATA, "AppData/Local", true},
    {CSIDL_COMMON_APPDATA, "ProgramData", false},
    {CSIDL_WINDOWS, "Windows", false},
    {CSIDL_SYSTEM, "Windows/System32", false},
    {CSIDL_SYSTEMX86, "Windows/SysWOW64", false},
    {CSIDL_PROGRAM_FILES, "Program Files", false},
    {CSIDL_PROGRAM_FILESX86, "Program Files (x86)", false},
    {CSIDL_PROGRAM_FILES_COMMON, "Program Files/Common Files", false},
    {CSIDL_PROGRAM_FILES_COMMONX86, "Program Files (x86)/Common Files", false},
};

constexpr const char* kTempFolder = "Temp";

// A folder of the user's own below its private folder (made 0700, each
// part looked at without following a link); empty when there is none.
std::filesystem::path UserSubfolder(const std::filesystem::path& relative) {
  std::filesystem::path dir = UserPrivateFolder();
  if (dir.empty()) return {};
  for (const auto& part : relative) {
    dir /= part;
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  }
  return dir;
}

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
    if (row.perUser) return UserSubfolder(row.relative);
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
  if (dir.empty()) {
    const int folder = csidl & ~CSIDL_FLAG_MASK;
    return folder == CSIDL_APPDATA || folder == CSIDL_LOCAL_APPDATA ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)
                                                                    : E_INVALIDARG;
  }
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

// The user's own temporary folder (Windows keeps it in the user's local
// application data): no other user plants a name in it.  0 when the user's
// private folder cannot be had.
extern "C" DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  const std::filesystem::path temp = px::UserSubfolder(px::kTempFolder);
  if (temp.empty()) return 0;
  return px::CopyPath(px::Wide(temp) + L"/", lpBuffer, nBufferLength);
}

extern "C" DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  const std::filesystem::path temp = px::UserSubfolder(px::kTempFolder);
  if (temp.empty()) return 0;
  const std::string path = temp.string() + "/";
  if (!lpBuffer || nBufferLength < path.size() + 1) return static_cast<DWORD>(path.size() + 1);
  std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}
