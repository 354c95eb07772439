// The scanning program's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pxscan {

enum class ColourMode { Colour, Grey, LineArt };

struct ScanOptions {
  uint32_t resolution = 200;  // dots per inch
  ColourMode mode = ColourMode::Colour;
  bool duplex = false;
  bool jpeg = false;
  // Scan area in thousandths of an inch; 0 keeps the driver's frame.
  uint32_t areaWidth = 0, areaLength = 0;
  std::string outputFolder = "scans";
  size_t blockSize = 512 * 1024;
  uint32_t lockTimeoutMs = 10000;
  unsigned deviceIndex = 0;
  std::string lld;  // lldcore's file; empty: the one beside this program
  bool quiet = false;
  bool help = false;
};

// Exit codes of the program.
enum ExitCode : int {
  kExitOk = 0,
  kExitScanFailed = 1,     // the device or driver failed during the job
  kExitUsage = 2,          // bad command line
  kExitNoScanner = 3,      // no scanner found, or it cannot be opened or locked
  kExitDriver = 4,         // lldcore cannot be loaded or refused the settings
  kExitOutput = 5,         // an image file cannot be written
  kExitCancelled = 130,    // interrupted (Ctrl-C); pages written before are kept
};

// False, with the reason in *error, for a bad command line.
bool ParseScanOptions(const std::vector<std::string>& args, ScanOptions* options, std::string* error);

std::string ScanUsage();

const char* ColourModeName(ColourMode mode);

}  // namespace pxscan
