#include <chrono>
#include <cstdlib>

#include "emulator/UsbDevice.h"

namespace px::emu {

uint64_t EmuNowMs() {
  // The platform clock's time scale, as children inherit it: a scale of 100
  // runs a 10,000 ms delay in 100 ms.
  static const double scale = [] {
    const char* s = std::getenv("PX_TIME_SCALE");
    double v = s ? std::atof(s) : 1.0;
    return v > 0 ? v : 1.0;
  }();
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return uint64_t(std::chrono::duration<double, std::milli>(now).count() * scale);
}

}  // namespace px::emu
