/*
 * Implements the Windows file-system calls for folders, attributes, deleting, moving, copying,
 * folder listing and temporary names on top of POSIX calls and std::filesystem. Each takes a
 * Windows name through FileNameToPath, so backslashes become slashes, and reports errno failures
 * through Fail, which sets the last error with ErrorFromErrno. FindFirstFileW reads and sorts a
 * folder's matches in one pass into a FindObject kept as a handle; FindNextFileW hands them out in
 * order and FindClose drops the handle. Both GetTempFileName calls build names with TempFileName,
 * which in automatic mode creates the file, and RefuseLongName removes that file again when the
 * name does not fit.
 */
#include "platform/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "errno_win32.h"
#include "platform/fileio.h"
#include "platform/handles.h"
#include "platform/textconv.h"

namespace px {
namespace {

namespace fs = std::filesystem;

// Always returns FALSE, so a caller can return its result directly.
BOOL Fail(int error) {
  SetLastError(ErrorFromErrno(error));
  return FALSE;
}

std::string PathOf(LPCWSTR name) { return FileNameToPath(name); }

FILETIME ToFileTime(const struct timespec& ts) {
  // Shifts the Unix epoch into FILETIME's 100-ns ticks: tv_sec 0, tv_nsec 0 gives
  // 116444736000000000.
  constexpr ULONGLONG kEpochDelta = 11644473600ULL;
  return TicksToFileTime((static_cast<ULONGLONG>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
                         static_cast<ULONGLONG>(ts.tv_nsec) / 100);
}

// Read-only means this process may not write the path, not the mode bits; a dot-name other than .
// and .. is hidden; with no attribute set the answer is FILE_ATTRIBUTE_NORMAL.
DWORD AttributesOf(const std::string& path, const struct stat& st) {
  DWORD attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
  if (::access(path.c_str(), W_OK) != 0) attrs |= FILE_ATTRIBUTE_READONLY;
  const std::string name = fs::path(path).filename().string();
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attrs |= FILE_ATTRIBUTE_HIDDEN;
  return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

// Windows' wildcard match: '*' any run, '?' one character, no case.
bool WildMatch(std::wstring_view pattern, std::wstring_view name) {
  if (pattern == L"*.*" || pattern == L"*") return true;
  // star and mark keep the last '*' and the name position it began at; on a mismatch the star
  // takes one more character and matching resumes after it.
  size_t p = 0, n = 0, star = std::wstring_view::npos, mark = 0;
  while (n < name.size()) {
    // Tracing "a*c" against "abc": 'a' matches, '*' sets star 1 and mark 1, 'c' fails against 'b',
    // the star takes 'b', then 'c' matches.
    if (p < pattern.size() && (pattern[p] == L'?' || FoldChar(pattern[p]) == FoldChar(name[n]))) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = n;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// Holds the folder, its matching names sorted, and the index of the next one to hand out.
class FindObject : public KernelObject {
 public:
  const char* Kind() const override { return "find"; }
  std::string folder;
  std::vector<std::string> names;  // matches still to hand out
  size_t next = 0;
};

// When stat fails only the name is filled and everything else stays zero; st_ctim, the status
// change time, stands in for the creation time.
void Fill(const std::string& folder, const std::string& name, WIN32_FIND_DATAW* out) {
  std::memset(out, 0, sizeof *out);
  const std::string path = folder + "/" + name;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    out->dwFileAttributes = AttributesOf(path, st);
    out->ftCreationTime = ToFileTime(st.st_ctim);
    out->ftLastAccessTime = ToFileTime(st.st_atim);
    out->ftLastWriteTime = ToFileTime(st.st_mtim);
    // Folders report size 0.
    const auto size = static_cast<ULONGLONG>(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  }
  std::wstring w = Utf8ToWide(name);
  // Names longer than the buffer are cut to MAX_PATH - 1 characters so the terminator still fits.
  if (w.size() >= MAX_PATH) w.resize(MAX_PATH - 1);
  std::wmemcpy(out->cFileName, w.c_str(), w.size() + 1);
}

}  // namespace
}  // namespace px

extern "C" BOOL CreateDirectoryW(LPCWSTR lpPathName, _SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/) {
  if (!lpPathName || !*lpPathName) return px::Fail(ENOENT);
  const std::string path = px::PathOf(lpPathName);
  // Creates one level only, with 0775 reduced by the umask; a missing parent is reported as
  // ERROR_PATH_NOT_FOUND.
  if (::mkdir(path.c_str(), 0775) == 0) return TRUE;
  if (errno == ENOENT) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return px::Fail(errno);
}

// Returns an error code rather than a BOOL and creates missing parents; an existing folder gives
// ERROR_ALREADY_EXISTS, an existing file ERROR_FILE_EXISTS.
extern "C" int SHCreateDirectoryExW(HWND /*hwnd*/, LPCWSTR pszPath, const _SECURITY_ATTRIBUTES* /*psa*/) {
  if (!pszPath || !*pszPath) return ERROR_BAD_PATHNAME;
  const std::filesystem::path path = px::PathOf(pszPath);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return ERROR_ALREADY_EXISTS;
  if (std::filesystem::exists(path, ec)) return ERROR_FILE_EXISTS;
  if (!std::filesystem::create_directories(path, ec) && ec) {
    // Fail is used only to translate the error into the last error, which is then read back as the
    // result.
    px::Fail(ec.value());
    return static_cast<int>(GetLastError());
  }
  return ERROR_SUCCESS;
}

extern "C" BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return px::Fail(ENOENT);
  return ::rmdir(px::PathOf(lpPathName).c_str()) == 0 ? TRUE : px::Fail(errno);
}

extern "C" DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    px::Fail(ENOENT);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string path = px::PathOf(lpFileName);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    px::Fail(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  return px::AttributesOf(path, st);
}

extern "C" BOOL PathFileExistsW(LPCWSTR pszPath) { return GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES; }

extern "C" BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName) return px::Fail(ENOENT);
  const std::string path = px::PathOf(lpFileName);
  struct stat st{};
  // lstat keeps a symbolic link to a folder deletable as a link.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return px::Fail(EACCES);  // folders are not files
  return ::unlink(path.c_str()) == 0 ? TRUE : px::Fail(errno);
}

extern "C" BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName) return px::Fail(ENOENT);
  const std::string from = px::PathOf(lpExistingFileName);
  if (!lpNewFileName) return ::unlink(from.c_str()) == 0 ? TRUE : px::Fail(errno);  // delete, as a reboot would
  const std::string to = px::PathOf(lpNewFileName);
  // Checked first because rename would replace the target without a word.
  if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) && ::access(to.c_str(), F_OK) == 0) return px::Fail(EEXIST);
  if (::rename(from.c_str(), to.c_str()) == 0) return TRUE;
  // rename cannot cross file systems; with copying allowed the file is copied and the source
  // unlinked afterwards.
  if (errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED)) {
    if (!CopyFileW(lpExistingFileName, lpNewFileName, FALSE)) return FALSE;
    return ::unlink(from.c_str()) == 0 ? TRUE : px::Fail(errno);
  }
  return px::Fail(errno);
}

extern "C" BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

extern "C" BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  if (!lpExistingFileName || !lpNewFileName) return px::Fail(ENOENT);
  std::error_code ec;
  const auto opts = bFailIfExists ? std::filesystem::copy_options::none : std::filesystem::copy_options::overwrite_existing;
  if (std::filesystem::copy_file(px::PathOf(lpExistingFileName), px::PathOf(lpNewFileName), opts, ec)) return TRUE;
  // copy_file returns false without an error when the target exists and overwriting is off; that
  // case is reported as EEXIST.
  return px::Fail(ec ? ec.value() : EEXIST);
}

extern "C" HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFileName || !lpFindFileData) {
    px::Fail(ENOENT);
    return INVALID_HANDLE_VALUE;
  }
  const std::filesystem::path spec = px::PathOf(lpFileName);
  auto find = std::make_shared<px::FindObject>();
  // A name with no folder part is looked up in the current folder.
  find->folder = spec.has_parent_path() ? spec.parent_path().string() : ".";
  const std::wstring pattern = px::Utf8ToWide(spec.filename().string());
  DIR* dir = ::opendir(find->folder.c_str());
  if (!dir) {
    // A missing folder is mapped to ENOTDIR so the caller sees a path error rather than a missing
    // file.
    px::Fail(errno == ENOENT ? ENOTDIR : errno);  // the folder itself missing is a path error
    return INVALID_HANDLE_VALUE;
  }
  // . and .. are matched like any other entry, so "*" lists them too.
  while (struct dirent* e = ::readdir(dir))
    if (px::WildMatch(pattern, px::Utf8ToWide(e->d_name))) find->names.emplace_back(e->d_name);
  ::closedir(dir);
  if (find->names.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Sorting by bytes gives a fixed order from call to call.
  std::sort(find->names.begin(), find->names.end());
  px::Fill(find->folder, find->names[0], lpFindFileData);
  // The first match is already filled, so FindNextFileW starts at index 1.
  find->next = 1;
  return px::InsertHandle(std::move(find));
}

extern "C" BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto find = px::LookupHandleAs<px::FindObject>(hFindFile);
  if (!find || !lpFindFileData) return FALSE;
  if (find->next >= find->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  px::Fill(find->folder, find->names[find->next++], lpFindFileData);
  return TRUE;
}

extern "C" BOOL FindClose(HANDLE hFindFile) {
  // The type check keeps other kinds of handle from being closed through this call.
  if (!px::LookupHandleAs<px::FindObject>(hFindFile)) return FALSE;
  return px::RemoveHandle(hFindFile) ? TRUE : FALSE;
}

namespace {

// Forms "<folder>/<prefix><hex>.tmp"; with unique 0 tries numbers until it
// creates a file that did not exist.
UINT TempFileName(const std::string& folder, const std::string& prefix, UINT unique, std::string* out) {
  // The prefix is cut to its first three bytes.
  const std::string pre = prefix.substr(0, 3);
  auto form = [&](UINT n) {
    char hex[16];
    // Only the low 16 bits are used, in upper-case hex: 0x1ABCD gives ABCD.
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFFu);
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + pre + hex + ".tmp";
  };
  if (unique != 0) {
    *out = form(unique);
    return unique & 0xFFFFu;
  }
  // The search starts from the process id mixed with the time and may try every 16-bit number
  // once.
  UINT start = static_cast<UINT>(::getpid() ^ static_cast<UINT>(px::FileTimeToTicks(px::FileTimeNow()))) & 0xFFFFu;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // 0 is skipped because a result of 0 means failure; it is replaced by 1.
    UINT n = ((start + i) & 0xFFFFu) ? ((start + i) & 0xFFFFu) : 1;
    std::string name = form(n);
    // O_EXCL makes the creation itself the test of uniqueness, so two callers never get the same
    // name.
    int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ::close(fd);
      *out = name;
      return n;
    }
    if (errno != EEXIST) {
      // A missing folder is reported as a path error, not as a missing file.
      px::Fail(errno == ENOENT ? ENOTDIR : errno);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

// A name that does not fit the caller's buffer is refused; the file made to
// hold it is taken away again, so a refused call leaves nothing behind.
UINT RefuseLongName(const std::string& name, UINT unique) {
  // Only the automatic mode created a file, so only then is one removed.
  if (unique == 0) ::unlink(name.c_str());
  SetLastError(ERROR_BUFFER_OVERFLOW);
  return 0;
}

}  // namespace

extern "C" UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  if (!lpPathName || !lpTempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  UINT n = TempFileName(px::PathOf(lpPathName), px::WideToUtf8(lpPrefixString ? lpPrefixString : L""), uUnique, &name);
  if (n == 0) return 0;
  const std::wstring w = px::Utf8ToWide(name);
  // The limit is counted in wide characters here and in bytes in the ANSI variant.
  if (w.size() >= MAX_PATH) return RefuseLongName(name, uUnique);
  std::wmemcpy(lpTempFileName, w.c_str(), w.size() + 1);
  return n;
}

extern "C" UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName) {
  if (!lpPathName || !lpTempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  // The ANSI folder name is taken as UTF-8.
  const std::wstring folder = px::Utf8ToWide(lpPathName);
  UINT n = TempFileName(px::PathOf(folder.c_str()), lpPrefixString ? lpPrefixString : "", uUnique, &name);
  if (n == 0) return 0;
  if (name.size() >= MAX_PATH) return RefuseLongName(name, uUnique);
  std::memcpy(lpTempFileName, name.c_str(), name.size() + 1);
  return n;
}
