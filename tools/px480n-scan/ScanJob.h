// The whole job of the scanning program, as a scanning application does it
// through lldcore alone: find the scanner, open it, choose the settings,
// lock it, read every block until the job ends, and write each side as an
// image file.
#pragma once

#include <cstdio>

#include "ScanOptions.h"

namespace pxscan {

// Runs the job; progress goes to out, errors to err.  Answers an ExitCode.
int RunScanJob(const ScanOptions& options, std::FILE* out, std::FILE* err);

}  // namespace pxscan
