#include "LLDSupport.h"

#include <cstdarg>

#include "platform/sharedlock.h"

namespace {

// Inheritable handles with the platform's standard access.  Named objects
// never get a NULL DACL: anyone on the machine could otherwise take or
// set the scanner's lock.
SECURITY_ATTRIBUTES InheritableDefaultAccess() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = TRUE;
  return sa;
}

}  // namespace

bool RegReadString(HKEY key, const wchar_t* valueName, std::wstring* out) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::wstring text(size / sizeof(WCHAR) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(text.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()),
                       &bytes) != ERROR_SUCCESS) {
    return false;
  }
  size_t nul = text.find(L'\0');
  if (nul != std::wstring::npos) text.resize(nul);
  *out = text;
  return true;
}

bool RegReadDword(HKEY key, const wchar_t* valueName, DWORD* out) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value),
                       &size) != ERROR_SUCCESS) {
    return false;
  }
  *out = value;
  return true;
}

HANDLE OpenOrCreateNamedEvent(const std::wstring& name, bool manualReset, bool initialState) {
  SECURITY_ATTRIBUTES sa = InheritableDefaultAccess();
  HANDLE event = OpenEventW(EVENT_ALL_ACCESS, TRUE, name.c_str());
  if (event != nullptr) return event;
  event = CreateEventW(&sa, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, name.c_str());
  if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, TRUE, name.c_str());
  }
  return event;
}

HANDLE OpenOrCreateNamedLock(const std::wstring& name) {
  HANDLE event = OpenOrCreateNamedEvent(name, /*manualReset=*/false, /*initialState=*/true);
  if (event != nullptr) px::GiveBackWhenTakerEnds(event);
  return event;
}

HANDLE OpenOrCreateNamedSemaphore(const std::wstring& name) {
  SECURITY_ATTRIBUTES sa = InheritableDefaultAccess();
  HANDLE semaphore = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, TRUE, name.c_str());
  if (semaphore == nullptr) semaphore = CreateSemaphoreW(&sa, 1, 1, name.c_str());
  if (semaphore == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    semaphore = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, TRUE, name.c_str());
  }
  // The device's lock: a process that ends holding it gives it back, and a
  // count a member wrote while nobody holds it goes back too.  Marked on
  // every open, as the old-driver lock is: a semaphore another program
  // made by that name carries no mark of its own.
  if (semaphore != nullptr) px::GiveBackWhenTakerEnds(semaphore);
  return semaphore;
}

std::wstring TextOfBytes(const char* bytes, size_t size) {
  std::wstring text;
  for (size_t i = 0; i < size && bytes[i] != '\0'; ++i) {
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
  }
  return text;
}

GEOID SystemGeoId(GEOID fallback) {
  DWORD geo = 0;
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&geo), sizeof(geo) / sizeof(WCHAR)) == 0) {
    return fallback;
  }
  return static_cast<GEOID>(geo);
}

HMODULE LLDModuleHandle() {
  static HMODULE module = [] {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LLDModuleHandle), &self);
    return self;
  }();
  return module;
}

std::wstring LLDModuleFileName() {
  WCHAR path[MAX_PATH * 4] = {};
  DWORD n = GetModuleFileNameW(LLDModuleHandle(), path, MAX_PATH * 4);
  return std::wstring(path, n);
}
