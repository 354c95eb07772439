/*
 * Starts the px480n-emulator executable from the running program's own directory as a child
 * process, polls the bus until it presents a scanner, and stops it with SIGTERM when destroyed.
 */
#include "emulator/DaemonProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/usbbus.h"

namespace px::emu {

DaemonProcess::DaemonProcess(const std::vector<std::string>& args) {
  const std::string exe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "px480n-emulator").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  // Only the child sees 0 here; it replaces itself with the emulator and exits with 127 if exec
  // fails.
  if (pid_ == 0) {
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string DaemonProcess::WaitForScanner() {
  // Polls up to 500 times at 10 ms intervals, about 5 s, and returns the first listed device's
  // path, or an empty string.
  for (int i = 0; i < 500 && pid_ > 0; ++i) {
    std::vector<usbbus::DeviceEntry> devices;
    if (usbbus::ListPresentDevices(&devices) && !devices.empty()) return devices.front().path;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace px::emu
