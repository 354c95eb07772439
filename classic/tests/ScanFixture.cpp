/*
 * Holds the shared machinery of the scan fixture. ReturnsWithin runs a driver call under a
 * one-minute bound, and Request builds the client's scan window. SetUpWithTwoScanners plugs in a
 * second emulated scanner before the normal SetUp, then opens both scanners through the driver's
 * device list; EngineOf maps a handle back to its scanner's engine. ScanWholePage runs one page
 * through the C API, and MarkOf decodes which test sheet and side a page shows.
 */
#include "ScanFixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "emulator/Px480nDevice.h"
#include "emulator/scan/TestPageSide.h"

namespace classic_test {

int32_t ReturnsWithin(const char* what, const std::function<int32_t()>& call) {
  constexpr auto kCallBound = std::chrono::seconds(60);
  std::packaged_task<int32_t()> task(call);
  std::future<int32_t> result = task.get_future();
  std::thread caller(std::move(task));
  const auto start = std::chrono::steady_clock::now();
  // On timeout the process exits at once: the caller thread is still blocked, and destroying a
  // joinable std::thread would call std::terminate.
  if (result.wait_for(kCallBound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s: the driver is deadlocked\n", what,
                 static_cast<long long>(kCallBound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  caller.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::testing::Test::RecordProperty(std::string(what) + "_ms", std::to_string(ms.count()));
  return result.get();
}

ScanParameter Request(uint32_t mode, uint8_t bpp, uint16_t method, uint16_t dpi) {
  ScanParameter p{};
  p.Version = 200;
  p.Size = sizeof p;
  p.BaseRes = 300;
  p.ScanMode = mode;
  p.BitsPerPixel = bpp;
  p.XRes = p.YRes = dpi;
  p.Width = 750;   // 2.5 inch
  p.Length = 480;  // 1.6 inch
  // PixelNum and LineNum are 2.5 and 1.6 inch at dpi; at 200 dpi that is 500 pixels by 320 lines.
  p.PixelNum = 250 * dpi / 100;
  p.LineNum = 160 * dpi / 100;
  if (bpp == 1) {
    // Whole bytes of bi-level pixels.
    p.PixelNum = p.PixelNum / 8 * 8;
    p.Width = p.PixelNum * 300 / dpi;
  }
  // Rounds up to whole bytes: 500 pixels at 24 bpp give 1500 bytes, and 368 pixels at 1 bpp give
  // 46.
  p.BytesPerLine = uint32_t((uint64_t(p.PixelNum) * bpp + 7) / 8);
  p.ScanMethod = method;
  p.Contrast = p.Brightness = int8_t(-128);  // 0x80: neutral
  p.JobPages = 1;
  p.ExtParam0 = 0x10;  // a multi-feed is an error
  return p;
}

void ScanFixture::SetUpWithTwoScanners() {
  px::emu::Px480nOptions options;
  options.serial = "QP480N0000002";
  // The second scanner is plugged before SetUp initialises the driver, so the list below must
  // count two.
  secondScanner = &scanner.harness.Plug(std::move(options), nullptr, /*announce=*/false);
  ScanFixture::SetUp();
  if (HasFatalFailure()) return;
  DeviceListHeader* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(HXGetDeviceList(0, &list, &count), 0);
  ASSERT_EQ(count, 2);
  const DeviceListEntry* entry = list->First;
  // Handles follow the list's order, so either slot may hold the first scanner's `handle`.
  for (int i = 0; i < 2; ++i, entry = entry->Next) {
    ASSERT_NE(entry, nullptr);
    scannerIds[i] = entry->DeviceName;
    ASSERT_EQ(HXInitializeDevice(0, scannerIds[i].c_str(), &scannerHandles[i]), 0);
  }
  ASSERT_NE(scannerHandles[0], scannerHandles[1]);
}

px::emu::scan::ScanEngine& ScanFixture::EngineOf(int i) {
  // Any handle other than the first scanner's is taken to be the second scanner's.
  px::emu::Px480nDevice& device = scannerHandles[i] == handle ? *scanner.device : *secondScanner->device;
  return static_cast<px::emu::scan::Px480nScanEngine&>(device.Engine()).Engine();
}

void ScanFixture::ScanWholePage(const ScanParameter& p) {
  struct Whole {
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> ended{false};
    // `data` carries the address of `page`; any nonzero status code marks the page as ended.
    static int32_t HXAPI Callback(uintptr_t data, int32_t*, void*, uint32_t size, int32_t, int32_t,
                                  const HXStatusList* status) {
      Whole& self = *reinterpret_cast<Whole*>(data);
      self.bytes += size;
      for (int32_t code : status->Codes)
        if (code) self.ended = true;
      return HX_CALLBACK_CONTINUE;
    }
  } page;
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&page), &handle, Whole::Callback, 0), 0);
  // Waits up to 60000 sleeps of 1 ms for the end, then stops the scan whether or not it came.
  for (int i = 0; i < 60000 && !page.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  // A whole page delivers exactly BytesPerLine * LineNum bytes.
  EXPECT_EQ(page.bytes, uint64_t(p.BytesPerLine) * p.LineNum);
}

int MarkOf(const std::vector<uint8_t>& page, const ScanParameter& p) {
  namespace scan = px::emu::scan;
  const uint32_t bpl = p.BytesPerLine;
  // The mark row is kMarkRow scaled by YRes; the page must hold that whole row, or the result is
  // -1.
  const uint32_t row = uint32_t(scan::TestPageSide::kMarkRow * p.YRes);
  if (bpl == 0 || page.size() < uint64_t(row + 1) * bpl) return -1;
  std::vector<uint8_t> grey(p.PixelNum);
  const uint8_t* line = page.data() + size_t(row) * bpl;
  for (uint32_t x = 0; x < p.PixelNum; ++x) {
    // Turns each pixel into one grey byte: the middle byte of a 3-byte pixel, the byte itself at 8
    // bpp, and bits read most significant first at 1 bpp.
    if (p.BitsPerPixel == 24)
      grey[x] = line[x * 3 + 1];
    else if (p.BitsPerPixel == 8)
      grey[x] = line[x];
    else if (p.BitsPerPixel == 1)
      grey[x] = (line[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // the client's bi-level: 1 is black
    else
      return -1;
  }
  // Left is in units of 1/300 inch, the same units as Width, so dividing by 300 gives the window's
  // left offset in inches.
  return scan::TestPageSide::DecodeMark(grey.data(), p.PixelNum, p.XRes, p.Left / 300.0);
}

}  // namespace classic_test
