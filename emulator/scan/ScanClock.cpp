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
  void SleepUntil(uint64_t micros) override {
    const uint64_t now = NowMicros();
    if (micros > now) Sleep(static_cast<DWORD>((micros - now + 999) / 1000));
  }
};

}  // namespace

ScanClock& PlatformScanClock() {
  static Platform clock;
  return clock;
}

}  // namespace px::emu::scan
