// How the failures of Linux calls read to code written for Windows.
#pragma once

#include "platform/wintypes.h"

namespace px {

// The Windows error code of an errno value; ERROR_GEN_FAILURE for one
// without a counterpart.  EEXIST reads as `exists`: ERROR_FILE_EXISTS where
// a file is created, ERROR_ALREADY_EXISTS for a folder or a move.
DWORD ErrorFromErrno(int error, DWORD exists = ERROR_ALREADY_EXISTS);

}  // namespace px
