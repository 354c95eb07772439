// How a failing step inside an export reports: it throws an HXError with the
// code the export answers.  Code 0 means "stopped; ask the device context"
// (GetDeviceError).  No exception leaves an export.
#pragma once

#include <cstdint>

#include "PX480n.h"

struct HXError {
  int32_t code;
};

[[noreturn]] inline void HXFail(int32_t code) { throw HXError{code}; }
