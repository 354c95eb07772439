/*
 * Writes and parses the one-line result document from three fixed text pieces.
 */
#include "lldcore/LLDResultDocument.h"

#include <cstdint>
#include <cwchar>
#include <string_view>

namespace {

constexpr std::wstring_view kHead = L"<Result><ErrorCode>";
constexpr std::wstring_view kMiddle = L"</ErrorCode><Description>";
constexpr std::wstring_view kTail = L"</Description></Result>";

}  // namespace

std::wstring LLDResultDocument(LLDError code, const std::wstring& description) {
  std::wstring xml(kHead);
  // The code goes out as a signed number, so 0x8002 is written as "32770", and a value above
  // 0x7FFFFFFF comes out negative.
  xml += std::to_wstring(static_cast<int32_t>(code));
  xml += kMiddle;
  xml += description;
  xml += kTail;
  return xml;
}

bool LLDParseResultDocument(const std::wstring& doc, LLDError* code, std::wstring* description) {
  const std::wstring_view text(doc);
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return false;
  const size_t middle = text.find(kMiddle, kHead.size());
  // The separator must end before the tail starts, so a separator that overlaps the tail counts as
  // another shape.
  if (middle == std::wstring_view::npos || middle + kMiddle.size() > text.size() - kTail.size()) {
    return false;
  }
  const std::wstring number(text.substr(kHead.size(), middle - kHead.size()));
  wchar_t* end = nullptr;
  const long value = std::wcstol(number.c_str(), &end, 10);
  // An empty number or trailing non-digits fail before either output is written.
  if (number.empty() || *end != L'\0') return false;
  *code = static_cast<LLDError>(value);
  const size_t start = middle + kMiddle.size();
  description->assign(text.substr(start, text.size() - kTail.size() - start));
  return true;
}
