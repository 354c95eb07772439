#include "LLDResult.h"

#include "CZYNBaseLLD.h"

std::wstring GetLastErrorXml(CZYNBaseLLD* driver, LLDError code) {
  std::wstring description;
  if (const wchar_t* text = LLDErrorText(code)) {
    description = text;
  } else if (driver != nullptr) {
    description = driver->GetLastErrorString(code);
  } else {
    description = L"Unknown Error Code";
  }
  // Hosts parse the code back as a signed number; the description goes in
  // unescaped because every text it can carry is our own.
  std::wstring xml = L"<Result><ErrorCode>";
  xml += std::to_wstring(static_cast<int32_t>(code));
  xml += L"</ErrorCode><Description>";
  xml += description;
  xml += L"</Description></Result>";
  return xml;
}
