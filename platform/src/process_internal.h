// What other parts of the platform use of the process layer.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/wintypes.h"

namespace px {

// The file to run for a program name, as CreateProcessW finds it; empty
// when there is none.
std::string ResolveProgramPath(const std::string& name);

// Hands a child this process started by other means to the reaper, which
// collects it when it ends, whether or not anyone holds a handle to it.
void AdoptSpawnedChild(pid_t pid);

// A process handle over a pidfd the caller opened (the handle owns it).
HANDLE ProcessHandleFromPidfd(int pidfd, DWORD pid, ACCESS_MASK access);

}  // namespace px
