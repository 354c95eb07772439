// What a scan is asked to be: the choices an application makes on the
// driver's settings, whatever front end (a command line, a data source's
// capabilities) they came from.
#pragma once

#include <cstdint>

namespace pxscan {

enum class ColourMode { Colour, Grey, LineArt };

struct ScanChoices {
  uint32_t resolution = 200;  // dots per inch
  ColourMode mode = ColourMode::Colour;
  bool duplex = false;
  bool jpeg = false;
  // Scan area in thousandths of an inch; 0 keeps the driver's frame.
  uint32_t areaWidth = 0, areaLength = 0;
};

// "colour", "grey", "line art".
const char* ColourModeName(ColourMode mode);

}  // namespace pxscan
