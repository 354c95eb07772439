// A log sink for tests: keeps every record as "channel|level|text".
#pragma once

#include <string>
#include <vector>

#include "common/CLogInterface.h"

namespace lldtest {

class CaptureSink : public CLogInterface {
 public:
  void Log(LogEntryClass level, DWORD, DWORD, const wchar_t*, const wchar_t* channel,
           const wchar_t* text) override {
    lines.push_back(std::wstring(channel) + L"|" + std::to_wstring(level) + L"|" +
                    (text ? text : L""));
  }
  bool Has(const std::wstring& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::wstring> lines;
};

}  // namespace lldtest
