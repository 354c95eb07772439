// The classic driver in the scan benchmarks: its first scanner opened
// through the C interface (closed again with the object), and the
// parameters of a duplex A4 300 dpi colour job.
#pragma once

#include <cstdint>

#include "LogTestSupport.h"
#include "PX480n.h"

namespace bench {

class ClassicScanner {
 public:
  // Writes the debug key first (the log's level and buffering).
  explicit ClassicScanner(const classic_test::DebugKey& key = {}) {
    classic_test::WriteDebugKey(key);
    m_open = HXInitializeDriver(0x0102) == 0 && HXInitializeDevice(0, nullptr, &m_handle) == 0;
  }
  ~ClassicScanner() {
    HXStopJob(0, &m_handle);
    HXTerminateDevice(0, &m_handle);
    HXTerminateDriver(0);
    classic_test::DeleteDebugKey();
  }
  ClassicScanner(const ClassicScanner&) = delete;
  ClassicScanner& operator=(const ClassicScanner&) = delete;

  bool Open() const { return m_open; }
  int32_t* Handle() { return &m_handle; }

 private:
  int32_t m_handle = 0;
  bool m_open = false;
};

// A job of `sheets` duplex A4 sheets (two pages each) at 300 dpi in colour.
inline ScanParameter DuplexA4Colour300(int sheets) {
  constexpr int kDpi = 300;
  constexpr int kA4Width = 8267, kA4Length = 11693;  // thousandths of an inch
  ScanParameter p{};
  p.Version = 200;
  p.Size = sizeof p;
  p.BaseRes = kDpi;
  p.XRes = p.YRes = kDpi;
  p.Width = kA4Width * kDpi / 1000;
  p.Length = kA4Length * kDpi / 1000;
  p.PixelNum = p.Width;
  p.LineNum = p.Length;
  p.BitsPerPixel = 24;
  p.BytesPerLine = p.PixelNum * 3;
  p.ScanMode = 4;    // colour
  p.ScanMethod = 4;  // duplex
  p.Contrast = p.Brightness = int8_t(-128);
  p.JobPages = 2 * sheets;
  p.ExtParam0 = 0x10;
  return p;
}

}  // namespace bench
