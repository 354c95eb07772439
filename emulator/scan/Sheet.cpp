/*
 * A sheet's size is the larger of its two sides in each direction, and a positive
 * faults.lengthInches caps the length. MakeTestSheet pairs generated front and back test sides for
 * a sheet number.
 */
#include "emulator/scan/Sheet.h"

#include "emulator/scan/TestPageSide.h"

#include <algorithm>

namespace px::emu::scan {

double Sheet::LengthInches() const {
  double h = std::max(front ? front->HeightInches() : 0.0, back ? back->HeightInches() : 0.0);
  if (faults.lengthInches > 0) h = std::min(h, faults.lengthInches);
  return h;
}

double Sheet::WidthInches() const {
  return std::max(front ? front->WidthInches() : 0.0, back ? back->WidthInches() : 0.0);
}

Sheet MakeTestSheet(uint32_t sheetNumber) {
  Sheet s;
  s.name = "test page " + std::to_string(sheetNumber);
  s.front = std::make_shared<TestPageSide>(sheetNumber, false);
  s.back = std::make_shared<TestPageSide>(sheetNumber, true);
  return s;
}

}  // namespace px::emu::scan
