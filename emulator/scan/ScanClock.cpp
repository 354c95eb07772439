#include "emulator/scan/ScanClock.h"

#include <chrono>
#include <thread>

namespace px::emu::scan {
namespace {

class Steady : public ScanClock {
 public:
  uint64_t NowMicros() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void SleepUntil(uint64_t micros) override {
    const uint64_t now = NowMicros();
    if (micros > now) std::this_thread::sleep_for(std::chrono::microseconds(micros - now));
  }
};

}  // namespace

ScanClock& SteadyScanClock() {
  static Steady clock;
  return clock;
}

}  // namespace px::emu::scan
