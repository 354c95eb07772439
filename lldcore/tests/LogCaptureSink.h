// A log sink for tests: keeps every record as "channel|level|text", from
// any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/CLogInterface.h"

namespace lldtest {

class CaptureSink : public CLogInterface {
 public:
  void Log(LogEntryClass level, DWORD, DWORD, const wchar_t*, const wchar_t* channel,
           const wchar_t* text) override {
    std::lock_guard<std::mutex> hold(m_lock);
    lines.push_back(std::wstring(channel) + L"|" + std::to_wstring(level) + L"|" +
                    (text ? text : L""));
  }
  bool Has(const std::wstring& line) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::wstring> lines;

 private:
  std::mutex m_lock;
};

}  // namespace lldtest
