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
  // One sheet a job (the "Single" operating mode): the scanner draws in no
  // sheet beyond the one it scans, so a client that wants a number of
  // sheets runs that many jobs and the rest stay in the feeder.  Otherwise
  // ("Continuous") the driver feeds the next sheet as each page ends, until
  // the feeder is empty.
  bool sheetPerJob = false;
};

// "colour", "grey", "line art".
const char* ColourModeName(ColourMode mode);

}  // namespace pxscan
