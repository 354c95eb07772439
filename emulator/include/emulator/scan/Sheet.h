// A sheet in the feeder: its two sides and the faults it brings with it.
#pragma once

#include "emulator/scan/SheetSide.h"

#include <cstdint>
#include <memory>
#include <string>

namespace px::emu::scan {

struct SheetFaults {
  // Two sheets pulled in at once.  Reported when the page is reserved, or,
  // with `multifeedOnRead`, by the read that passes `multifeedAfterLines`.
  bool multifeed = false;
  bool multifeedOnRead = false;
  uint32_t multifeedAfterLines = 0;
  // The sheet stops after this many lines (at the scan's resolution); < 0: never.
  int64_t jamAfterLines = -1;
  // The sheet travels turned by this angle (degrees, clockwise).
  double skewDegrees = 0;
  // Paper length in inches when shorter than the side images (0: as the images).
  double lengthInches = 0;
  // The scanner finds the sheet blank: each side's end reports it (0x8021).
  bool blank = false;
  // A second sheet is sensed as this one leaves: each side's end reports
  // the end of page together with the multi-feed (0x8016).
  bool multifeedAtEnd = false;
  // The sheet is sensed turned as it leaves: the read that ends each side
  // (not interleaved) reports a skew (0x801C) instead of the end of page,
  // after the side's data.
  bool skewAtEnd = false;
};

struct Sheet {
  std::string name;
  std::shared_ptr<const SheetSide> front;
  std::shared_ptr<const SheetSide> back;
  SheetFaults faults;
  // The sheet already waits at the feeder position (pulled in by hand or
  // left from an earlier job): the media check reports it there (0x20).
  bool atFeederPosition = false;

  double LengthInches() const;
  double WidthInches() const;
};

// A generated letter-size test sheet (see TestPageSide).
Sheet MakeTestSheet(uint32_t sheetNumber);

}  // namespace px::emu::scan
