/*
 * Helpers for a Windows program: they hold the module handle, format text in the C locale, wait on
 * a handle while pumping messages, and edit strings. They also build folder paths from shell
 * folders plus the maker folder, create directory trees with permissions, dump bytes for logs,
 * read a file's version and read one registry flag. The only shared state is the module handle and
 * the lazily made common files path. InitCommonFilesFolder must fill that path before
 * AddCommonFilesToPath prepends it to Path, and SetupCommonFilesPath runs them in that order.
 */
#include "common/Utilities.h"

#include <cstdarg>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/CLogInterface.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "platform/environment.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/shellfolders.h"
#include "platform/winreg.h"

namespace fs = std::filesystem;

namespace {

// Written only by SetModuleInstance and read only by GetModuleInstance.
HINSTANCE g_moduleInstance = nullptr;
// Made on first use: a module's DllMain runs at load, possibly before this
// file's statics are constructed.
std::wstring& CommonFilesPath() {
  static std::wstring path;
  return path;
}

std::wstring WithSeparator(std::wstring folder) {
  // Only '/' counts as a separator here, so "C:/X" becomes "C:/X/" and an empty folder becomes
  // "/".
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder;
}

// A shell folder as a native path, or false when the shell cannot name it.
bool ShellFolder(int csidl, std::wstring& out, HRESULT* result = nullptr) {
  wchar_t buffer[MAX_PATH] = {};
  // The buffer is MAX_PATH long, as SHGetFolderPathW requires. Only S_OK counts as success, so any
  // other HRESULT, S_FALSE included, yields false.
  HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
  if (result) *result = hr;
  if (hr != S_OK) return false;
  out = buffer;
  return true;
}

bool ProgramFilesComposition(int csidl, const wchar_t* subFolder, std::wstring& out) {
  std::wstring folder;
  if (!ShellFolder(csidl, folder)) return false;
  // A null subFolder leaves an empty segment, giving "<folder>/<maker>//".
  out = WithSeparator(folder) + kMakerFolder + L"/" + (subFolder ? subFolder : L"") + L"/";
  return true;
}

}  // namespace

void SetModuleInstance(HINSTANCE instance) { g_moduleInstance = instance; }
HINSTANCE GetModuleInstance() { return g_moduleInstance; }

// Decided by this build's pointer size, so a 32-bit build reports false even on 64-bit Windows.
bool Is64BitWindows() { return sizeof(void*) == 8; }

std::wstring FormatStringCLocale(const wchar_t* format, ...) {
  if (format == nullptr) return {};
  // The "C" locale keeps numbers such as decimals independent of the user's locale.
  _locale_t c = _create_locale(0, "C");
  va_list args;
  va_start(args, format);
  int size = _vscwprintf_l(format, c, args);
  std::wstring text;
  if (size > 0) {
    // The counted size excludes the terminator, so one more slot is allocated; the resize after
    // writing drops it again, and a failed write leaves an empty string.
    text.resize(static_cast<size_t>(size) + 1);
    int written = _vswprintf_s_l(text.data(), text.size(), format, c, args);
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  }
  va_end(args);
  _free_locale(c);
  return text;
}

// WAIT_OBJECT_0 + 1 means queued input arrived rather than the handle being signalled. The result
// of the last wait is returned, so the caller sees WAIT_OBJECT_0, WAIT_TIMEOUT or a failure code.
DWORD WaitWithMessageLoop(HANDLE handle, DWORD timeoutMs) {
  DWORD remaining = timeoutMs;
  DWORD lastTick = GetTickCount();
  DWORD result = MsgWaitForMultipleObjects(1, &handle, FALSE, remaining, QS_ALLINPUT);
  while (result == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // INFINITE and zero time-outs keep the wait unchanged. Unsigned subtraction keeps the elapsed
    // time right across a GetTickCount wrap; with 1000 ms, 300 ms passing leaves 700.
    if (timeoutMs != INFINITE && timeoutMs != 0) {
      DWORD now = GetTickCount();
      DWORD elapsed = now - lastTick;
      lastTick = now;
      // Past the time-out, rounds of 50 ms go on while messages keep coming.
      remaining = elapsed < remaining ? remaining - elapsed : 50;
    }
    result = MsgWaitForMultipleObjects(1, &handle, FALSE, remaining, QS_ALLINPUT);
  }
  return result;
}

size_t ReplaceChar(std::wstring& text, wchar_t find, wchar_t replacement) {
  size_t count = 0;
  for (wchar_t& c : text) {
    if (c == find) {
      c = replacement;
      ++count;
    }
  }
  return count;
}

// Only ASCII a to z change; every other character is copied unchanged.
std::wstring ToUpperCopy(const std::wstring& text) {
  std::wstring upper = text;
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return upper;
}

bool InitCommonFilesFolder() {
  std::wstring folder;
  // The native common files folder is stored here for AddCommonFilesToPath to prepend.
  if (!ShellFolder(CSIDL_PROGRAM_FILES_COMMON, folder)) return false;
  CommonFilesPath() = WithSeparator(folder) + kMakerFolder + L"/";
  return true;
}

bool AddCommonFilesToPath(const wchar_t* marker) {
  // The marker variable acts as a once-per-environment flag: if it exists, even empty, Path is
  // left alone, so repeated calls do not prepend twice. With no marker, every call prepends.
  if (marker && GetEnvironmentVariableW(marker, nullptr, 0) > 0) return true;
  if (marker && GetLastError() != ERROR_ENVVAR_NOT_FOUND) return true;  // exists, empty
  DWORD length = GetEnvironmentVariableW(L"Path", nullptr, 0);
  if (length == 0) return false;
  std::wstring path(length, L'\0');
  DWORD got = GetEnvironmentVariableW(L"Path", path.data(), length);
  // The sizing call counts the terminator but the copying call does not, so got >= length means
  // Path grew between the two calls.
  if (got == 0 || got >= length) return false;
  path.resize(got);
  // PATH on this system separates with ':'.
  std::wstring value = CommonFilesPath() + L":" + path;
  if (!SetEnvironmentVariableW(L"Path", value.c_str())) return false;
  // Whether setting the marker succeeds is not checked.
  if (marker) SetEnvironmentVariableW(marker, L"true");
  return true;
}

bool SetupCommonFilesPath(const wchar_t* marker) { return InitCommonFilesFolder() && AddCommonFilesToPath(marker); }

bool GetCommonFilesFolder(std::wstring& out) {
  std::wstring folder;
  // The x86 common files folder is preferred, with the native one as fallback.
  if (!ShellFolder(CSIDL_PROGRAM_FILES_COMMONX86, folder) && !ShellFolder(CSIDL_PROGRAM_FILES_COMMON, folder)) {
    return false;
  }
  out = WithSeparator(folder) + kMakerFolder + L"/";
  return true;
}

bool GetProgramFilesFolder(const wchar_t* subFolder, std::wstring& out) {
  return ProgramFilesComposition(CSIDL_PROGRAM_FILES, subFolder, out);
}

bool GetProgramFilesX86Folder(const wchar_t* subFolder, std::wstring& out) {
  // A 64-bit build asks for the x86 Program Files folder; a 32-bit build asks for plain Program
  // Files.
  return ProgramFilesComposition(Is64BitWindows() ? CSIDL_PROGRAM_FILESX86 : CSIDL_PROGRAM_FILES, subFolder, out);
}

bool GetCommonAppDataFolder(const wchar_t* company, const wchar_t* subFolder, std::wstring& out, bool create,
                            bool grantAccess) {
  std::wstring folder;
  HRESULT hr = E_FAIL;
  bool found = ShellFolder(CSIDL_COMMON_APPDATA, folder, &hr);
  // The shell's HRESULT goes into the last error so a failing caller can read it; success clears
  // it to 0.
  SetLastError(static_cast<DWORD>(hr));
  if (!found) return false;
  std::wstring sub = subFolder ? subFolder : L"";
  ReplaceChar(sub, L'\\', L'/');
  // One leading and one trailing slash are trimmed, so "\\Logs\\" becomes "Logs". company is not
  // trimmed, and an empty sub gives "<company>//".
  if (!sub.empty() && sub.front() == L'/') sub.erase(0, 1);
  if (!sub.empty() && sub.back() == L'/') sub.pop_back();
  std::wstring companyPart = company ? company : L"";
  ReplaceChar(companyPart, L'\\', L'/');
  out = WithSeparator(folder) + companyPart + L"/" + sub + L"/";
  SetLastError(0);
  if (!create) return true;
  // The trailing '/' on out makes CreateDirectoryTree build the whole path.
  return CreateDirectoryTree(out.c_str(), grantAccess);
}

bool CreateDirectoryTree(const wchar_t* path, bool grantAccess) {
  if (path == nullptr || *path == 0) return false;
  std::wstring text = path;
  ReplaceChar(text, L'\\', L'/');
  // What follows the last separator is a file name.
  size_t last = text.rfind(L'/');
  if (last == std::wstring::npos) return false;
  // For "C:/A/B/file.txt" the folder is "C:/A/B/"; a path with no '/' was rejected above.
  std::wstring folder = text.substr(0, last + 1);
  if (folder.size() >= MAX_PATH) return false;
  std::error_code ec;
  fs::path target = px::WideToUtf8(folder);
  if (fs::is_directory(target, ec)) return true;
  fs::path built;
  // Existing components and the root are skipped, so grantAccess reaches only folders this call
  // created. Errors left in ec are ignored, and the final is_directory check decides the result.
  for (const fs::path& part : target) {
    if (part.empty()) continue;
    built /= part;
    if (part == "/" || fs::exists(built, ec)) continue;
    if (fs::create_directory(built, ec) && grantAccess) {
      GrantFullAccess(px::Utf8ToWide(built.string()).c_str());
    }
  }
  return fs::is_directory(target, ec);
}

bool GrantFullAccess(const wchar_t* path) {
  if (path == nullptr) return false;
  std::error_code ec;
  fs::path target = px::WideToUtf8(path);
  if (!fs::exists(target, ec)) return false;
  // The owner and the group (the scanner group) get everything; others get
  // nothing, whatever they had.
  fs::perms wanted = fs::is_directory(target, ec)
                        ? fs::perms::owner_all | fs::perms::group_all
                        : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write;
  // replace clears every bit not in wanted; failure shows only through ec.
  fs::permissions(target, wanted, fs::perm_options::replace, ec);
  return !ec;
}

// At most the first 10 bytes are shown, comma separated, with " (...)" after the tenth when there
// are more. For example, bytes 0x01 and 0xAB give "0x01,0xAB". logObject is unused.
std::wstring FormatHexBytes(CLogInterface* /*logObject*/, const BYTE* bytes, LONG length) {
  if (bytes == nullptr || length <= 0) return {};
  LONG shown = length < 10 ? length : 10;
  std::wstring text;
  for (LONG i = 0; i < shown; ++i) {
    bool last = i == shown - 1;
    const wchar_t* format = !last ? L"0x%02X," : (length > 10 ? L"0x%02X (...)" : L"0x%02X");
    text += CLogInterface::FormatText(format, static_cast<unsigned>(bytes[i]));
  }
  return text;
}

std::wstring GetFileVersionString(const wchar_t* path) {
  // This placeholder is returned on every failure path.
  std::wstring answer = L"X, X, X, X";
  if (path == nullptr) return answer;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return answer;
  std::vector<BYTE> data(size, 0);
  if (!GetFileVersionInfoW(path, 0, size, data.data())) return answer;
  struct Translation {
    WORD language;
    WORD codePage;
  }* translation = nullptr;
  UINT length = 0;
  // Only the first translation entry is used.
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &length) ||
      translation == nullptr || length < sizeof(Translation)) {
    return answer;
  }
  // The query takes 16 + 8 hex + 12 = 36 characters plus the terminator, hence 37.
  wchar_t query[37];
  if (FormatBufferCLocale(query, 37, L"\\StringFileInfo\\%04x%04x\\FileVersion", translation->language,
                          translation->codePage) <= 0) {
    return answer;
  }
  wchar_t* version = nullptr;
  if (VerQueryValueW(data.data(), query, reinterpret_cast<LPVOID*>(&version), &length) && version && length) {
    answer = version;
  }
  return answer;
}

bool IsPowerOffDisabled() {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit registry view even from a 32-bit build.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\tolvane", 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 0;
  DWORD size = sizeof(value);
  // The result is ignored; value stays 0 when DisablePowerOff is missing, so a missing value means
  // not disabled.
  RegQueryValueExW(key, L"DisablePowerOff", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  return value != 0;
}

