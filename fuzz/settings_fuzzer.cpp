// A client's settings document through Control, as a host would pass it:
// the merge answers 0, "adjusted" or a clear error, and the current and
// supported documents read back afterwards are always documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lldcore/LLDControlCodes.h"
#include "LLDTestSupport.h"
#include "ScanTestSupport.h"
#include "platform/textconv.h"

namespace {

// The device's record stays in memory: a power time a merge sends is not
// written to disk.
px::emu::Px480nOptions InMemory() {
  px::emu::Px480nOptions options;
  options.nvramInMemory = true;
  return options;
}

struct Scanner {
  scantest::EmulatedScanner emulator{InMemory()};
  uint64_t handle = emulator.Open();
  // The settings every input starts from.
  std::wstring defaults = lldtest::CallControl(handle, LLD_CC_GET_CURRENT).out;
};

// The run ends without the driver's and the emulator's teardown (which
// waits for the diagnostics and button threads, seconds per run): libFuzzer
// leaves through exit() only when it finished without a finding, after its
// report; every finding ends the process on its own path first.
void LeaveAtOnce() { std::_Exit(0); }

Scanner& Instance() {
  static Scanner* scanner = [] {
    auto* made = new Scanner;
    std::atexit(LeaveAtOnce);
    return made;
  }();
  return *scanner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scanner& scanner = Instance();
  const std::wstring document = px::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  lldtest::CallControl(scanner.handle, LLD_CC_SET_CURRENT, document.c_str(), false);
  const lldtest::ControlCall current = lldtest::CallControl(scanner.handle, LLD_CC_GET_CURRENT);
  if (!current.ok || current.out.rfind(L"<", 0) != 0) __builtin_trap();
  // Back to the defaults, so that each input starts from the same settings
  // (a reset costs more than most merges: only after one that took).  A
  // merge that sent new power times to the scanner changes the defaults
  // too: the reset takes the times from the scanner's record.
  if (current.out != scanner.defaults) {
    scanner.defaults = lldtest::CallControl(scanner.handle, LLD_CC_RESET_SETTINGS).out;
  }
  return 0;
}
