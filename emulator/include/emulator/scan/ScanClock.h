// Time as the scan engine sees it: line rate, bus rate and lamp warm-up are
// measured on this clock, so that tests can run them without waiting.
#pragma once

#include <cstdint>

namespace px::emu::scan {

class ScanClock {
 public:
  virtual ~ScanClock() = default;
  virtual uint64_t NowMicros() = 0;
  virtual void SleepUntil(uint64_t micros) = 0;
};

// The platform's clock (scaled by the platform's time scale).
ScanClock& PlatformScanClock();

// A clock that only moves when slept on: SleepUntil jumps to the time asked.
class ManualScanClock : public ScanClock {
 public:
  uint64_t NowMicros() override { return m_now; }
  void SleepUntil(uint64_t micros) override {
    if (micros > m_now) m_now = micros;
  }

 private:
  uint64_t m_now = 0;
};

}  // namespace px::emu::scan
