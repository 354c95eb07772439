#include "emulator/scan/ScanClock.h"

#include "platform/clock.h"

namespace px::emu::scan {
namespace {

// The platform clock runs faster than real time under a time scale, so a
// realistic scan speed still makes a quick test.
class Platform : public ScanClock {
 public:
  uint64_t NowMicros() override {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart);
  }
  // To the microsecond: a read woken at the next whole millisecond would
  // make the bus slower than its rate.
  void SleepUntil(uint64_t micros) override { px::SleepUntilPerformanceCount(static_cast<LONGLONG>(micros)); }
};

}  // namespace

ScanClock& PlatformScanClock() {
  static Platform clock;
  return clock;
}

}  // namespace px::emu::scan
