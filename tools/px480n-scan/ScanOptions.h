// The scanning program's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ScanChoices.h"

namespace pxscan {

// Which way the program reaches the scanner.
enum class ScanDriver {
  HalInProc,  // as applications do: the in-process object and the host service
  LLDCore,    // lldcore loaded directly, without a host
  Classic,    // the classic driver's C interface (libPX480n.so), without a host
};

struct ScanOptions : ScanChoices {
  ScanDriver driver = ScanDriver::HalInProc;
  uint32_t pages = 0;  // stop after this many sheets; 0: all of them
  std::string outputFolder = "scans";
  size_t blockSize = 512 * 1024;
  // How long to wait for the scanner: lldcore's lock time-out, and how long
  // a busy host (another application scanning) is asked again.
  uint32_t lockTimeoutMs = 10000;
  unsigned deviceIndex = 0;  // the scanner's index (device list or class key)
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
  kExitDriver = 4,         // the driver cannot be loaded or refused the settings
  kExitOutput = 5,         // an image file cannot be written
  kExitCancelled = 130,    // interrupted (Ctrl-C); pages written before are kept
};

// False, with the reason in *error, for a bad command line.
bool ParseScanOptions(const std::vector<std::string>& args, ScanOptions* options, std::string* error);

std::string ScanUsage();

}  // namespace pxscan
