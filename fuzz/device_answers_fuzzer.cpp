// The scanner's answers bent as a broken or hostile scanner might send
// them: one answer of an open, a short scan and a close gets bytes
// overwritten by the emulator's patch fault.  The driver answers every call
// with a result (success or a clear error) and never reads or writes
// outside what the device sent.
//
// Input: byte 0 picks the command, byte 1 which of its answers (1-4),
// bytes 2-3 where the patch goes (big-endian offset in the answer), the
// rest is the patch.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lldcore/LLDControlCodes.h"
#include "LLDTestSupport.h"
#include "ScanTestSupport.h"
#include "emulator/Px480nDevice.h"

namespace {

struct Command {
  int opcode;
  int dataType;
};
// The commands whose answers carry data the driver interprets.
constexpr Command kCommands[] = {
    {0xE2, -1},    // inquiry
    {0xA8, 0x69},  // NVRAM
    {0xE3, -1},    // sense
    {0xE8, -1},    // media check
    {0xA8, 0xB2},  // duplex transfer mode
    {0xA8, 0x60},  // calibration format
    {0xA8, 0x9B},  // background raster
    {0xA8, 0x00},  // image data
    {0xA8, -1},    // any read
    {-1, -1},      // any command
};

// Opens through Control; 0 when the open fails (which a bent answer may cause).
uint64_t Open(scantest::EmulatedScanner& scanner) {
  uint64_t handle = 0;
  SIZE_T size = sizeof(handle);
  const lldtest::ControlCall call =
      lldtest::CallControl(0, LLD_CC_OPEN, scanner.Path().c_str(), false, nullptr, 0, &handle, &size);
  return call.ok ? handle : 0;
}

// The run ends without the driver's and the emulator's teardown (which
// waits for the diagnostics and button threads, seconds per run): libFuzzer
// leaves through exit() only when it finished without a finding, after its
// report; every finding ends the process on its own path first.
void LeaveAtOnce() { std::_Exit(0); }

scantest::EmulatedScanner& Scanner() {
  static auto* scanner = [] {
    auto* made = new scantest::EmulatedScanner;
    std::atexit(LeaveAtOnce);
    return made;
  }();
  return *scanner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  scantest::EmulatedScanner& scanner = Scanner();
  const Command& command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  px::emu::Fault fault = px::emu::Fault::On(px::emu::Fault::Kind::kPatch, command.opcode, command.dataType,
                                            1u + data[1] % 4);
  fault.patchAt = uint32_t(data[2]) << 8 | data[3];
  fault.patch.assign(data + 4, data + std::min<size_t>(size, 4 + 256));
  scanner.Device().ClearFaults();
  scanner.Engine().ClearFeeder();
  scanner.Engine().StackTestSheets(1);
  scanner.Device().ArmFault(fault);

  const uint64_t handle = Open(scanner);
  if (handle != 0) {
    if (scanner.Lock(handle).ok) {
      scantest::ScanSetup setup;
      setup.duplex = data[1] & 0x80;
      setup.width = 1000;
      setup.length = 1000;
      scanner.Configure(handle, setup);
      scanner.ReadJob(handle, 64 * 1024, 200);
      lldtest::CallControl(handle, LLD_CC_UNLOCK);
    }
    lldtest::CallControl(handle, LLD_CC_GET_CURRENT);
    lldtest::CallControl(handle, LLD_CC_INFO);
    scanner.Close(handle);
  }
  scanner.Device().ClearFaults();
  return 0;
}
