// The emulated PX480n of the scan benchmarks: no test sheets stacked, every
// side rendered once for a window and kept, so that a job measures the
// drivers and the transport rather than the drawing of the page.
#pragma once

#include <memory>
#include <string>

#include "EmulatedBus.h"
#include "emulator/scan/Px480nScanEngine.h"

namespace bench {

// Plugs the scanner into `bus`; answers its device path as the drivers open
// it, and its scan engine in `*engine` (valid while the bus lives).
inline std::wstring PlugPrerendered(px::emu::testing::EmulatedBus& bus, px::emu::scan::Px480nScanEngine** engine) {
  px::emu::scan::ScanEngineConfig config;
  config.prerender = true;
  config.testSheets = 0;
  auto owned = std::make_unique<px::emu::scan::Px480nScanEngine>(config);
  *engine = owned.get();
  return bus.Plug({}, std::move(owned)).widePath;
}

}  // namespace bench
