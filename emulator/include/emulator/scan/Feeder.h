// The automatic document feeder's input tray: a stack of sheets, the top one
// fed first.  Not thread-safe; the scan engine guards it.
#pragma once

#include "emulator/scan/Sheet.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace px::emu::scan {

class Feeder {
 public:
  void Add(Sheet sheet) { m_sheets.push_back(std::move(sheet)); }
  // Replaces the stack with `count` generated test sheets numbered from 1.
  void StackTestSheets(uint32_t count);
  void Clear() { m_sheets.clear(); }
  bool Empty() const { return m_sheets.empty(); }
  size_t Count() const { return m_sheets.size(); }
  std::optional<Sheet> Take();
  const std::deque<Sheet>& Sheets() const { return m_sheets; }
  // One line per sheet: "name  WxH in  faults".
  std::vector<std::string> Describe() const;

 private:
  std::deque<Sheet> m_sheets;
};

}  // namespace px::emu::scan
