/*
 * Draws a test page procedurally, so each point of a side has a colour without a stored raster.
 * ColourAt works in inches from the top left and checks the frame and then horizontal bands in
 * turn: an identification mark with a title bar, pseudo-text, fine line patterns, colour ramps and
 * a checkerboard. RenderLine samples it along the scanner's grid, averaging several points per
 * pixel at low resolution. DecodeMark reads the mark's code back from a scanned grey line.
 */
#include "emulator/scan/TestPageSide.h"

#include <algorithm>
#include <cmath>

namespace px::emu::scan {
namespace {

// Deterministic mix of three values, so a given side, line and word always draw the same pattern.
uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

void Set(uint8_t* rgb, uint8_t r, uint8_t g, uint8_t b) {
  rgb[0] = r;
  rgb[1] = g;
  rgb[2] = b;
}

// Layout of the page, in inches from the top.
constexpr double kBorderInset = 0.25, kBorderWidth = 0.02;
constexpr double kMarkTop = 0.5, kMarkBottom = 1.0;
constexpr double kTextTop = 1.3, kTextBottom = 6.5, kTextPitch = 0.25, kTextHeight = 0.14;
// Fine lines repeat every 1/30 inch and are 1/300 inch wide, which is one pixel at 300 dpi.
constexpr double kFineTop = 6.8, kFineBottom = 8.0, kFinePitch = 1.0 / 30, kFineWidth = 1.0 / 300;
constexpr double kRampTop = 8.3;
// Six ramp bands of 0.3 inch run from 8.3 to 10.1 inches.
constexpr double kRampBand = 0.3;
constexpr double kCheckerTop = 10.3, kCheckerBottom = 10.6, kChecker = 0.05;

}  // namespace

TestPageSide::TestPageSide(uint32_t sheetNumber, bool back, double widthInches, double heightInches)
    : SheetSide(widthInches, heightInches), m_sheet(sheetNumber), m_back(back), m_code(MarkCode(sheetNumber, back)) {}

void TestPageSide::ColourAt(double x, double y, uint8_t* rgb) const {
  const double w = WidthInches(), h = HeightInches();
  // Paper white, a shade apart per side.
  if (m_back)
    Set(rgb, 246, 248, 250);
  else
    Set(rgb, 250, 249, 246);

  // Thin frame just inside the edges: shows where the paper's edges landed.
  const bool inFrame = x >= kBorderInset && y >= kBorderInset && x < w - kBorderInset && y < h - kBorderInset;
  // The frame is the 0.02-inch ring between the inset and the inner edge, and it is drawn over
  // every band.
  const bool inInner = x >= kBorderInset + kBorderWidth && y >= kBorderInset + kBorderWidth &&
                       x < w - kBorderInset - kBorderWidth && y < h - kBorderInset - kBorderWidth;
  if (inFrame && !inInner) return Set(rgb, 0, 0, 0);

  if (y >= kMarkTop && y < kMarkBottom) {
    // The mark is kMarkBits + 4 cells of kMarkBar width starting at kMarkLeft: black, white, the
    // bits of m_code most significant first, white, black. Cell 2 carries bit kMarkBits - 1.
    const double cell = (x - kMarkLeft) / kMarkBar;
    if (cell >= 0 && cell < kMarkBits + 4) {
      const uint32_t i = static_cast<uint32_t>(cell);
      bool black;
      if (i == 0 || i == kMarkBits + 3) black = true;
      else if (i == 1 || i == kMarkBits + 2) black = false;
      else black = (m_code >> (kMarkBits - 1 - (i - 2))) & 1;
      if (black) Set(rgb, 0, 0, 0);
      return;
    }
    // Title bar in the side's colour: dark blue on the front, dark red behind.
    if (x >= 2.5 && x < w - 0.5) {
      if (m_back)
        Set(rgb, 150, 20, 30);
      else
        Set(rgb, 20, 40, 140);
    }
    return;
  }

  if (y >= kTextTop && y < kTextBottom && x >= 0.5 && x < w - 0.5) {
    const uint32_t lineNo = static_cast<uint32_t>((y - kTextTop) / kTextPitch);
    const double inLine = y - kTextTop - lineNo * kTextPitch;
    if (inLine >= kTextHeight) return;
    // Words of pseudo-random widths along the line, written in strokes.
    double wx = 0.5;
    // Words are 0.2 to 0.89 inch wide with 0.1-inch gaps, walked from the left until one reaches
    // x. Seeding with m_sheet * 2 + m_back gives each side its own text.
    for (uint32_t word = 0; wx < w - 0.5; ++word) {
      const uint32_t hh = Hash(m_sheet * 2 + m_back, lineNo, word);
      const double ww = 0.2 + (hh % 70) / 100.0;
      if (x < wx) return;
      if (x < wx + ww) {
        const double stroke = std::fmod(x - wx, 0.06);
        // Glyphs are 0.06 inch apart. Each has a 0.02-inch vertical stroke starting at the top or
        // 0.04 inch down, plus a crossbar when bit 2 of its hash is set.
        const uint32_t glyph = static_cast<uint32_t>((x - wx) / 0.06);
        const uint32_t gh = Hash(hh, glyph, 7);
        const double top = (gh & 3) == 0 ? 0.0 : 0.04;  // ascenders
        const bool bar = inLine >= top && stroke < 0.02;
        const bool crossbar = (gh & 4) && inLine >= 0.09 && inLine < 0.11 && stroke < 0.05;
        if (bar || crossbar) Set(rgb, 25, 25, 25);
        return;
      }
      wx += ww + 0.1;
    }
    return;
  }

  if (y >= kFineTop && y < kFineBottom && x >= 0.5 && x < w - 0.5) {
    const double mid = w / 2;
    // Horizontal lines lie left of centre and vertical lines right of it, with a 0.2-inch gap
    // between.
    if (x < mid - 0.1) {
      if (std::fmod(y - kFineTop, kFinePitch) < kFineWidth) Set(rgb, 0, 0, 0);
    } else if (x >= mid + 0.1) {
      if (std::fmod(x - mid, kFinePitch) < kFineWidth) Set(rgb, 0, 0, 0);
    }
    // A diagonal hairline across the block.
    if (std::fabs((x - 0.5) - (y - kFineTop) * (w - 1.0) / (kFineBottom - kFineTop)) < kFineWidth * 2)
      Set(rgb, 0, 0, 0);
    return;
  }

  if (y >= kRampTop && y < kRampTop + 6 * kRampBand && x >= 0.5 && x < w - 0.5) {
    // t runs from 0 at x = 0.5 to 1 at w - 0.5. Band 5 is the grey ramp reversed.
    const double t = (x - 0.5) / (w - 1.0);
    const uint8_t v = static_cast<uint8_t>(std::lround(t * 255));
    switch (static_cast<int>((y - kRampTop) / kRampBand)) {
      case 0: return Set(rgb, v, v, v);
      case 1: return Set(rgb, v, 0, 0);
      case 2: return Set(rgb, 0, v, 0);
      case 3: return Set(rgb, 0, 0, v);
      case 4: {  // hue circle
        // Six hue segments: t = 0.25 gives hue 1.5, segment 1, f = 128 and g = 127, so the colour
        // is (127, 255, 0).
        const double hue = t * 6;
        const int seg = static_cast<int>(hue) % 6;
        const uint8_t f = static_cast<uint8_t>(std::lround((hue - std::floor(hue)) * 255));
        const uint8_t g = 255 - f;
        switch (seg) {
          case 0: return Set(rgb, 255, f, 0);
          case 1: return Set(rgb, g, 255, 0);
          case 2: return Set(rgb, 0, 255, f);
          case 3: return Set(rgb, 0, g, 255);
          case 4: return Set(rgb, f, 0, 255);
          default: return Set(rgb, 255, 0, g);
        }
      }
      default: return Set(rgb, 255 - v, 255 - v, 255 - v);
    }
  }

  if (y >= kCheckerTop && y < kCheckerBottom && x >= 0.5 && x < w - 0.5) {
    // Squares of 0.05 inch, six rows tall, alternate by the parity of column plus row.
    const int cx = static_cast<int>((x - 0.5) / kChecker), cy = static_cast<int>((y - kCheckerTop) / kChecker);
    if ((cx + cy) & 1) Set(rgb, 0, 0, 0);
  }
}

void TestPageSide::RenderLine(const SamplingGrid& g, uint32_t line, uint32_t count, uint8_t* rgb) const {
  const double lx = g.x0 + line * g.rowDx, ly = g.y0 + line * g.rowDy;
  // A sensor pixel integrates the light of its whole footprint: below
  // 300 dpi several points per pixel are averaged, so that hairlines show
  // as light grey instead of vanishing between samples.
  const double footprint = std::max(g.footprintX, g.footprintY);
  // Samples per axis are the footprint times 300, rounded up and kept within 1 to 4. A 0.01-inch
  // footprint gives 3, so 9 points. The small subtraction keeps a footprint of exactly 1/300 inch
  // at one sample.
  const int n = std::clamp(static_cast<int>(std::ceil(footprint * 300 - 1e-6)), 1, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const double x = lx + i * g.colDx, y = ly + i * g.colDy;
    if (!OnPaper(x, y)) continue;
    uint8_t* out = rgb + size_t{i} * 3;
    if (n == 1) {
      ColourAt(x, y, out);
      continue;
    }
    uint32_t sum[3] = {0, 0, 0};
    for (int sy = 0; sy < n; ++sy)
      for (int sx = 0; sx < n; ++sx) {
        // Sub-points spread evenly over one grid step in each direction, centred on the pixel's
        // point.
        const double fx = (sx + 0.5) / n - 0.5, fy = (sy + 0.5) / n - 0.5;
        uint8_t c[3];
        ColourAt(x + fx * g.colDx + fy * g.rowDx, y + fx * g.colDy + fy * g.rowDy, c);
        sum[0] += c[0], sum[1] += c[1], sum[2] += c[2];
      }
    const uint32_t samples = static_cast<uint32_t>(n * n);
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sum[c] + samples / 2) / samples);
  }
}

// Reads the bar at each cell centre from one scanned grey line, given its dpi and the inch
// position of its first pixel, and a pixel below 128 counts as black. Returns -1 when the framing
// bars are not black, white, white, black, or when any centre falls off the line.
int TestPageSide::DecodeMark(const uint8_t* grey, uint32_t pixels, double dpi, double leftInches) {
  auto barIsBlack = [&](uint32_t bar, bool& ok) {
    const double centre = (kMarkLeft + (bar + 0.5) * kMarkBar - leftInches) * dpi;
    if (centre < 0 || centre >= pixels) {
      ok = false;
      return false;
    }
    return grey[static_cast<uint32_t>(centre)] < 128;
  };
  bool ok = true;
  if (!barIsBlack(0, ok) || barIsBlack(1, ok) || barIsBlack(kMarkBits + 2, ok) || !barIsBlack(kMarkBits + 3, ok) || !ok)
    return -1;
  int code = 0;
  // Bits are read most significant first, matching the order ColourAt draws them.
  for (uint32_t i = 0; i < kMarkBits; ++i) code = (code << 1) | (barIsBlack(i + 2, ok) ? 1 : 0);
  return ok ? code : -1;
}

}  // namespace px::emu::scan
