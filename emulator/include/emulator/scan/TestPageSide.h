// The generated test page the feeder is stacked with by default: text-like
// lines, fine lines, gradients, colour bars and a bar code that identifies
// the sheet and the side, so that a scan can be checked against its source.
#pragma once

#include "emulator/scan/SheetSide.h"

namespace px::emu::scan {

class TestPageSide : public SheetSide {
 public:
  static constexpr double kLetterWidth = 8.5;
  static constexpr double kLetterHeight = 11.0;
  static constexpr double kA4Width = 210.0 / 25.4;
  static constexpr double kA4Height = 297.0 / 25.4;

  TestPageSide(uint32_t sheetNumber, bool back, double widthInches = kLetterWidth,
               double heightInches = kLetterHeight);
  void RenderLine(const SamplingGrid& grid, uint32_t line, uint32_t count, uint8_t* rgb) const override;
  // The colour of the paper at a point (inches from the top-left corner).
  void ColourAt(double x, double y, uint8_t* rgb) const;

  // The identifying mark: a row of bars 0.1 inch wide starting at
  // kMarkLeft, read along the line at kMarkRow: a black start bar, a white
  // bar, 12 code bits (black = 1, most significant first), a white bar and a
  // black stop bar.  The code is sheet number * 2 + side (1 = back).
  static constexpr double kMarkLeft = 0.5;
  static constexpr double kMarkRow = 0.75;
  static constexpr double kMarkBar = 0.1;
  static constexpr uint32_t kMarkBits = 12;
  static uint32_t MarkCode(uint32_t sheetNumber, bool back) { return ((sheetNumber * 2) + (back ? 1 : 0)) & 0xFFF; }
  // Reads the mark from one grey line (8 bits, 0 = black) scanned at `dpi`
  // whose pixel 0 lies `leftInches` from the paper's left edge.  -1 when no
  // valid mark is found.
  static int DecodeMark(const uint8_t* grey, uint32_t pixels, double dpi, double leftInches = 0);

 private:
  uint32_t m_sheet;
  bool m_back;
  uint32_t m_code;
};

}  // namespace px::emu::scan
