/*
 * Holds the sheets waiting in the feeder as a queue: StackTestSheets refills it with numbered test
 * sheets, Take hands out the front sheet so sheets feed in load order, and Describe lists each
 * waiting sheet on one line with its fault tags.
 */
#include "emulator/scan/Feeder.h"

#include <cstdio>

namespace px::emu::scan {

// Replaces rather than adds to the stack; test sheets are numbered from 1, and a count of 0 leaves
// the feeder empty.
void Feeder::StackTestSheets(uint32_t count) {
  m_sheets.clear();
  for (uint32_t i = 1; i <= count; ++i) m_sheets.push_back(MakeTestSheet(i));
}

std::optional<Sheet> Feeder::Take() {
  if (m_sheets.empty()) return std::nullopt;
  Sheet s = std::move(m_sheets.front());
  m_sheets.pop_front();
  return s;
}

std::vector<std::string> Feeder::Describe() const {
  std::vector<std::string> out;
  for (const Sheet& s : m_sheets) {
    char line[256];
    std::snprintf(line, sizeof line, "%s  %.2fx%.2f in", s.name.c_str(), s.WidthInches(), s.LengthInches());
    std::string text = line;
    const SheetFaults& f = s.faults;
    if (f.multifeed) text += f.multifeedOnRead ? "  multifeed(read " + std::to_string(f.multifeedAfterLines) + ")" : "  multifeed(reserve)";
    if (f.jamAfterLines >= 0) text += "  jam(" + std::to_string(f.jamAfterLines) + ")";
    if (f.skewDegrees != 0) text += "  skew(" + std::to_string(f.skewDegrees) + ")";
    if (f.lengthInches > 0) text += "  short";
    if (s.atFeederPosition) text += "  at feeder";
    out.push_back(text);
  }
  return out;
}

}  // namespace px::emu::scan
