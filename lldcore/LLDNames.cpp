/*
 * Builds each device's button-thread event name from its path's letters and digits.
 */
#include "LLDNames.h"

std::wstring ButtonThreadTokenName(const std::wstring& devicePath) {
  return L"Global\\" + AlnumOf(devicePath) + L"_ButtonThreadEvent";
}
