#include "emulator/UsbDevice.h"
#include "platform/clock.h"

namespace px::emu {

// The platform's scalable clock: at a time scale of 100 a 10,000 ms delay of
// the emulated scanner passes in 100 ms of real time.
uint64_t EmuNowMs() { return GetTickCount64(); }

uint64_t EmuNowMicros() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<uint64_t>(counter.QuadPart);
}

}  // namespace px::emu
