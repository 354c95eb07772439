// The PX480n's scan side as the emulator's command core sees it: the scan
// engine behind the core's scan interface, with the control verbs of the
// emulator's control command.
//
// Control verbs:
//   sheets                          list the sheets in the feeder
//   load-sheet FRONT [BACK] [dpi=N] [multifeed] [multifeed-read=LINES] [blank]
//              [jam=LINES] [skew=DEGREES] [length=INCHES] [at-feeder]
//              [multifeed-end] [skew-end]
//                                   put a sheet from PNG/PNM files on the stack
//                                   (at-feeder: it already waits at the feeder
//                                   position, the other way round)
//                                   (FRONT "test" makes a generated test sheet)
//   stack-sheets N [same] [a4]      replace the stack with N test sheets (N copies of
//                                   the first one with "same"; A4 instead of letter)
//   clear-feeder                    take every sheet out
//   job                             what the driver sent for the current job
//   duplex-mode MODE [LINES]        duplex transfer mode 0-7 (1 and 2 interleave as 3,
//                                   4 and 6 send the sides one after the other as 5)
//   scan-timing off|realistic|IPS BPS   paper speed (inch/s) and bus rate (byte/s)
//   prerender on|off                keep rendered sides for the next scan
//   empty-feeder-sense on|off       an empty feeder also leaves "no paper" pending
#pragma once

#include "emulator/scan/ScanEngine.h"
#include "emulator/scan_interface.h"

#include <memory>

namespace px::emu::scan {

class Px480nScanEngine final : public px::emu::ScanEngine {
 public:
  explicit Px480nScanEngine(ScanEngineConfig config = {});

  // The engine underneath, for tests and benchmarks in the same process.
  scan::ScanEngine& Engine() { return m_engine; }

  void Attach(ScanHost* host) override;
  Outcome SetWindow(std::span<const uint8_t> window, const CommandOrigin& origin) override;
  Outcome Reserve(uint8_t control, const CommandOrigin& origin) override;
  Outcome Release(uint8_t control, const CommandOrigin& origin) override;
  Outcome StartScan(const CommandOrigin& origin) override;
  MediaAnswer MediaCheck(const CommandOrigin& origin) override;
  ReadAnswer Read(uint16_t dataType, std::span<uint8_t> buffer, const CommandOrigin& origin) override;
  bool ServesRead(uint16_t dataType) const override;
  Outcome SendTable(uint16_t dataType, uint16_t qualifier, std::span<const uint8_t> page,
                    const CommandOrigin& origin) override;
  px::emu::DuplexTransferMode GetDuplexTransferMode() const override;
  void SetDuplexTransferMode(const px::emu::DuplexTransferMode& mode) override;
  void Cancel() override;
  void Reset() override;
  bool Control(const std::string& verb, const std::vector<std::string>& args, std::string* out) override;

 private:
  scan::ScanEngine m_engine;
  ScanHost* m_host = nullptr;
  uint32_t m_loadedSheets = 0;
};

// Makes every emulated PX480n created from now on without an engine of its
// own (the daemon's, a "plug" control line's) use this scan engine instead
// of the white-page stand-in.  Nothing installs it unasked: the daemon calls
// this at start, a test either calls it or gives each device its engine.
void InstallScanEngine();

}  // namespace px::emu::scan
