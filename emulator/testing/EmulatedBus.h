// Emulated PX480n scanners on a USB bus served in the test process, set up
// the one way every test of the stack needs them: the bus started, the
// device database installed (plugging in installs a scanner as the system's
// installer would), each scanner plugged in with the scan engine its test
// hands over and announced through its device-present event, as the host
// announces a scanner it sees.  The driver's handles reach the bus directly,
// or over its socket as a driver in another process does (`direct` false);
// tests that must hold both ways run once each way.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan_interface.h"
#include "platform/wintypes.h"

namespace px::emu::testing {

// One scanner on the bus.
struct Scanner {
  std::shared_ptr<Px480nDevice> device;
  std::string path;         // its device interface path, as the bus names it
  std::wstring widePath;    // the same, as the driver opens it
  HANDLE present = nullptr;  // its device-present event, while announced

  // Sets or resets the device-present event (the host sees the scanner, or
  // lost it).
  void SetPresent(bool on) const;
};

class EmulatedBus {
 public:
  explicit EmulatedBus(bool direct = true);
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Whether the bus serves (a test asserts it before it plugs anything).
  bool Started() const { return started_; }

  // Plugs a PX480n in with `options`, scanning with `engine` (null: the
  // engine installed for the process, white pages unless one was), and
  // announces it unless `announce` is false.  The reference stays valid
  // while the bus lives.
  Scanner& Plug(Px480nOptions options = {}, std::unique_ptr<ScanEngine> engine = nullptr,
                bool announce = true);
  // The same with a device the test made itself.
  Scanner& Plug(std::shared_ptr<Px480nDevice> device, bool announce = true);

  // Unplugs the scanner and withdraws its device-present event, as the host
  // does for a scanner that left.
  void Unplug(Scanner& scanner);
  // Plugs the same scanner in again on its old path, as after a power cycle,
  // and announces it unless `announce` is false.  False when the bus does
  // not take it back.
  bool Replug(Scanner& scanner, bool announce = true);

  Scanner& At(size_t index = 0) { return scanners_.at(index); }
  size_t Count() const { return scanners_.size(); }
  BusServer& Bus() { return bus_; }

  // Stops the bus (the destructor does it too): handles still open see the
  // device gone.
  void Stop();

 private:
  // Sets the scanner's device-present event, as the host does for a scanner
  // it sees.
  static void Announce(Scanner& scanner);

  BusServer bus_;
  std::deque<Scanner> scanners_;
  bool started_ = false;
};

// "Direct" or "Socket", for the names of tests that run both ways.
inline const char* ReachName(bool direct) { return direct ? "Direct" : "Socket"; }

}  // namespace px::emu::testing
