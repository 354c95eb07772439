// px480n-scan: scans every sheet in the PX480n's feeder through lldcore and
// writes each side as an image file.  See --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScanJob.h"
#include "ScanOptions.h"

int main(int argc, char** argv) {
  // A write to an output whose reader has gone (`| head -3`) fails instead
  // of ending the program: the job sees it and stops as at Ctrl-C, and
  // what is left in the output's buffer at the exit goes nowhere.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  pxscan::ScanOptions options;
  std::string error;
  if (!pxscan::ParseScanOptions(args, &options, &error)) {
    std::fprintf(stderr, "px480n-scan: %s\n%s", error.c_str(), "Try 'px480n-scan --help'.\n");
    return pxscan::kExitUsage;
  }
  // scripts/scan.sh asks for the check alone before it starts the stack,
  // so that a bad command line is told at once and the program stays the
  // one judge of its options: one line, "help" or "scan DRIVER quiet|loud".
  if (const char* check = std::getenv("PX_SCAN_CHECK_ONLY"); check != nullptr && std::string(check) == "1") {
    const char* driver = options.driver == pxscan::ScanDriver::Classic  ? "classic"
                         : options.driver == pxscan::ScanDriver::LLDCore ? "lldcore"
                                                                         : "halinproc";
    if (options.help) {
      std::puts("help");
    } else {
      std::printf("scan %s %s\n", driver, options.quiet ? "quiet" : "loud");
    }
    return pxscan::kExitOk;
  }
  if (options.help) {
    std::fputs(pxscan::ScanUsage().c_str(), stdout);
    return pxscan::kExitOk;
  }
  return pxscan::RunScanJob(options, stdout, stderr);
}
