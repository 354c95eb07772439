// What the service program's side uses of the console signal handling.
#pragma once

#include <functional>

namespace px {

// Installs the process's handling of SIGINT, SIGTERM and SIGHUP (once).
void EnsureConsoleSignals();

// SIGTERM is offered here before the console handlers; the hook answers
// true when it took the signal (a running service's shutdown control).
void SetShutdownSignalHook(std::function<bool()> hook);

}  // namespace px
