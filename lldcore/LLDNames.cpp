#include "LLDNames.h"

std::wstring AlnumOf(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if ((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) {
      out += c;
    }
  }
  return out;
}

std::wstring ButtonThreadTokenName(const std::wstring& devicePath) {
  return L"Global\\" + AlnumOf(devicePath) + L"_ButtonThreadEvent";
}

std::wstring OldLLDSyncObjectName(const std::wstring& prefix, const std::wstring& devicePath) {
  return prefix + AlnumOf(devicePath);
}
