// px480n-scan: scans every sheet in the PX480n's feeder through lldcore and
// writes each side as an image file.  See --help.
#include <cstdio>
#include <string>
#include <vector>

#include "ScanJob.h"
#include "ScanOptions.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  pxscan::ScanOptions options;
  std::string error;
  if (!pxscan::ParseScanOptions(args, &options, &error)) {
    std::fprintf(stderr, "px480n-scan: %s\n%s", error.c_str(), "Try 'px480n-scan --help'.\n");
    return pxscan::kExitUsage;
  }
  if (options.help) {
    std::fputs(pxscan::ScanUsage().c_str(), stdout);
    return pxscan::kExitOk;
  }
  return pxscan::RunScanJob(options, stdout, stderr);
}
