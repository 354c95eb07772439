// The scanner's answers bent as a broken or hostile scanner might send
// them: one answer of a short scan, of the scanner information or of an
// open gets bytes overwritten by the emulator's patch fault.  The driver
// answers every call with a result (success or a clear error) and never
// reads or writes outside what the device sent.
//
// The scanner stays open for the whole run, one handle set up for simplex
// and one for duplex (opening and choosing the settings cost far more than
// anything an input does), and its sheet is drawn once; each input loads
// the sheet again and runs a job under the lock, then asks for the
// information (which reads the inquiry and NVRAM again), and the unlock
// ends whatever job the bent answer left.
//
// Input: byte 0 picks the command, byte 1 which of its answers (1-4) and
// with its top bit the duplex handle, bytes 2-3 where the patch goes
// (big-endian offset in the answer), the rest is the patch.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "LLDTestSupport.h"
#include "ScanTestSupport.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Sheet.h"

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

// The test sheet drawn once for the window and kept.
px::emu::scan::ScanEngineConfig DrawnOnce() {
  px::emu::scan::ScanEngineConfig config;
  config.prerender = true;
  return config;
}

// The device's record stays in memory: written to disk after every counted
// page (the emulator's power-cycle persistence, nothing of the driver's) it
// took most of an input's time.
px::emu::Px480nOptions InMemory() {
  px::emu::Px480nOptions options;
  options.nvramInMemory = true;
  return options;
}

struct Scanner {
  scantest::EmulatedScanner emulator{InMemory(), DrawnOnce()};
  // The same sheet each input: its sides are drawn at the first scan only.
  const px::emu::scan::Sheet sheet = px::emu::scan::MakeTestSheet(1);
  uint64_t handles[2] = {};  // simplex, duplex
  // The blocks of every job go into the same buffer.
  std::vector<BYTE> buffer = std::vector<BYTE>(64 * 1024);

  // A handle set up for a small scan; the settings stay for the run.
  uint64_t Prepared(bool duplex) {
    uint64_t& handle = handles[duplex];
    if (handle != 0) return handle;
    handle = Open(emulator);
    if (handle == 0) return 0;
    scantest::ScanSetup setup;
    setup.duplex = duplex;
    setup.width = 1000;
    setup.length = 1000;
    emulator.Configure(handle, setup);
    return handle;
  }
  void Forget(bool duplex) {
    emulator.Close(handles[duplex]);
    handles[duplex] = 0;
  }
};

// Reads a job through to its end or its first failure (at most 200 calls);
// the blocks are not kept.
void ReadJob(uint64_t handle, std::vector<BYTE>& buffer) {
  for (int call = 0; call < 200; ++call) {
    SIZE_T size = buffer.size();
    BSTR meta = nullptr;
    DWORD boundary = 0xFFFF;
    const BOOL ok = ::Read(reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle)), buffer.data(), &size, &meta,
                           &boundary);
    SysFreeString(meta);
    if (!ok || boundary == 6) break;
  }
}

// The run ends without the driver's and the emulator's teardown (which
// waits for the diagnostics and button threads, seconds per run): libFuzzer
// leaves through exit() only when it finished without a finding, after its
// report; every finding ends the process on its own path first.
void LeaveAtOnce() { std::_Exit(0); }

Scanner& TheScanner() {
  static auto* scanner = [] {
    auto* made = new Scanner;
    std::atexit(LeaveAtOnce);
    return made;
  }();
  return *scanner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  Scanner& scanner = TheScanner();
  const bool duplex = data[1] & 0x80;
  // The handle is set up before this input bends an answer.
  const uint64_t handle = scanner.Prepared(duplex);
  if (handle == 0) return 0;

  const Command& command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  px::emu::Fault fault = px::emu::Fault::On(px::emu::Fault::Kind::kPatch, command.opcode, command.dataType,
                                            1u + data[1] % 4);
  fault.patchAt = uint32_t(data[2]) << 8 | data[3];
  fault.patch.assign(data + 4, data + std::min<size_t>(size, 4 + 256));
  px::emu::Px480nDevice& device = scanner.emulator.Device();
  device.ClearFaults();
  scanner.emulator.Engine().ClearFeeder();
  scanner.emulator.Engine().LoadSheet(scanner.sheet);
  device.ArmFault(fault);

  const bool locked = scanner.emulator.Lock(handle).ok;
  if (locked) {
    ReadJob(handle, scanner.buffer);
    lldtest::CallControl(handle, LLD_CC_UNLOCK);
  }
  lldtest::CallControl(handle, LLD_CC_GET_CURRENT);
  lldtest::CallControl(handle, LLD_CC_INFO);
  device.ClearFaults();
  // A handle the bent answer left unable to lock is set up anew for the
  // next input.
  if (!locked) scanner.Forget(duplex);
  return 0;
}
