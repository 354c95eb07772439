// The px480n-emulator daemon as a child of the running program (a test or a
// benchmark that needs the scanner in another process): started from the
// program's own folder, stopped with SIGTERM when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace px::emu {

class DaemonProcess {
 public:
  explicit DaemonProcess(const std::vector<std::string>& args = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits for the daemon to serve a scanner (its start-up, not a time-out
  // of the system's) and answers the scanner's path; empty if it never does.
  std::string WaitForScanner();

 private:
  pid_t pid_ = -1;
};

}  // namespace px::emu
