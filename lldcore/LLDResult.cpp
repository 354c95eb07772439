/*
 * Builds a call's result document, picking the description from the LLD table first, then the
 * driver's device texts, then a fixed fallback.
 */
#include "LLDResult.h"

#include "CZYNBaseLLD.h"
#include "lldcore/LLDResultDocument.h"

std::wstring GetLastErrorXml(CZYNBaseLLD* driver, LLDError code) {
  std::wstring description;
  if (const wchar_t* text = LLDErrorText(code)) {
    description = text;
  } else if (driver != nullptr) {
    description = driver->GetLastErrorString(code);
  } else {
    description = L"Unknown Error Code";
  }
  return LLDResultDocument(code, description);
}
