/*
 * Sets up the test bus and tracks its scanners: the constructor chooses direct or socket access,
 * installs the device database and starts the bus, and each Plug hands a device to the bus and
 * keeps its path in both encodings. The device-present event exists only between Announce and
 * Unplug or destruction.
 */
#include "EmulatedBus.h"

#include "common/DeviceEventNames.h"
#include "emulator/DeviceDatabase.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace px::emu::testing {

void Scanner::SetPresent(bool on) const {
  if (present == nullptr) return;
  if (on) {
    SetEvent(present);
  } else {
    ResetEvent(present);
  }
}

EmulatedBus::EmulatedBus(bool direct) {
  bus_.SetDirectAccess(direct);
  InstallDeviceDatabase(bus_);
  started_ = bus_.Start();
}

EmulatedBus::~EmulatedBus() {
  Stop();
  for (Scanner& s : scanners_) {
    if (s.present != nullptr) CloseHandle(s.present);
  }
}

void EmulatedBus::Stop() { bus_.Stop(); }

Scanner& EmulatedBus::Plug(Px480nOptions options, std::unique_ptr<ScanEngine> engine, bool announce) {
  return Plug(std::make_shared<Px480nDevice>(std::move(options), std::move(engine)), announce);
}

Scanner& EmulatedBus::Plug(std::shared_ptr<Px480nDevice> device, bool announce) {
  // A deque keeps earlier Scanner references valid as new ones are added.
  Scanner& s = scanners_.emplace_back();
  s.device = std::move(device);
  s.path = bus_.Plug(s.device);
  s.widePath = Utf8ToWide(s.path);
  if (announce) Announce(s);
  return s;
}

void EmulatedBus::Announce(Scanner& scanner) {
  // A manual-reset event, created signalled.
  scanner.present = CreateEventW(nullptr, TRUE, TRUE, DevicePresentEventName(scanner.widePath).c_str());
}

void EmulatedBus::Unplug(Scanner& scanner) {
  bus_.Unplug(scanner.path);
  if (scanner.present != nullptr) CloseHandle(scanner.present);
  scanner.present = nullptr;
}

bool EmulatedBus::Replug(Scanner& scanner, bool announce) {
  if (!bus_.Replug(scanner.path)) return false;
  // A scanner that kept its event is not announced a second time.
  if (announce && scanner.present == nullptr) Announce(scanner);
  return true;
}

}  // namespace px::emu::testing
