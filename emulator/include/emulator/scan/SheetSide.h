// One side of a sheet of paper: what the scanner's sensor sees of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace px::emu::scan {

// Where the pixels of one scan line fall on the paper, in inches from the
// side's top-left corner.  A skewed sheet turns the grid; a resolution below
// the paper's own widens each pixel's footprint.
struct SamplingGrid {
  double x0 = 0, y0 = 0;        // centre of pixel 0 of line 0
  double colDx = 0, colDy = 0;  // step from pixel to pixel
  double rowDx = 0, rowDy = 0;  // step from line to line
  double footprintX = 0, footprintY = 0;  // size of one pixel
};

class SheetSide {
 public:
  SheetSide(double widthInches, double heightInches) : m_width(widthInches), m_height(heightInches) {}
  virtual ~SheetSide() = default;
  double WidthInches() const { return m_width; }
  double HeightInches() const { return m_height; }
  // Writes R, G, B for each of the `count` pixels of line `line` that lie on
  // the paper; pixels off the paper are left as they are.
  virtual void RenderLine(const SamplingGrid& grid, uint32_t line, uint32_t count, uint8_t* rgb) const = 0;

 protected:
  bool OnPaper(double x, double y) const { return x >= 0 && y >= 0 && x < m_width && y < m_height; }

 private:
  double m_width, m_height;
};

// A side held as an RGB raster at its own resolution (a loaded file).
class RasterSide : public SheetSide {
 public:
  RasterSide(uint32_t width, uint32_t height, double dpiX, double dpiY, std::vector<uint8_t> rgb);
  void RenderLine(const SamplingGrid& grid, uint32_t line, uint32_t count, uint8_t* rgb) const override;
  const uint8_t* Pixel(uint32_t x, uint32_t y) const { return &m_rgb[(size_t{y} * m_pw + x) * 3]; }

 private:
  uint32_t m_pw, m_ph;
  double m_dpiX, m_dpiY;
  std::vector<uint8_t> m_rgb;
};

// Result of loading an image file as a side.
struct LoadResult {
  std::shared_ptr<SheetSide> side;
  std::string error;  // empty on success
};

// Reads a PNG or a binary PNM (P4, P5, P6; 8 or 16 bit) file.  The file's own
// resolution (PNG pHYs) is used when present, else `defaultDpi`.
LoadResult LoadSideImage(const std::filesystem::path& file, double defaultDpi = 300);

}  // namespace px::emu::scan
