// Installs every device plugged into the bus in the device database, as the
// Windows installer would (platform/setupapi.h).
#pragma once

#include "emulator/BusServer.h"

namespace px::emu {

void InstallDeviceDatabase(BusServer& server);

}  // namespace px::emu
