// Scans through Control and Read against the emulated scanner: the settings
// of a scan, the blocks of a job as the host receives them, the sides put
// back together and checked against the sheet they came from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lldcore/LLDError.h"
#include "EmulatedBus.h"
#include "LLDTestSupport.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Px480nScanEngine.h"

namespace scantest {

// What a client asks of a scan; the rest stays at the defaults.
struct ScanSetup {
  std::string mode = "Gray";  // stream type: "Color", "Gray" or "Mono"
  bool duplex = false;
  bool jpeg = false;
  int dpi = 200;
  bool lengthDetection = true;  // off: fixed-length pages, short sides filled
  bool continuous = true;
  // Frame in thousandths of an inch: small, to keep the scans quick.
  // A left edge of 0 centres the frame on the feeder; 1 keeps it at the
  // paper's left edge, where the sheet's mark is.
  int left = 1;
  int width = 2500;
  int length = 2000;
  int compressionRatio = -1;  // JPEG: the document's default when negative
};

// The supported-settings document with the setup applied, for SET_CURRENT.
std::wstring SettingsDocument(const ScanSetup& setup);

// One Read call as the host sees it.
struct Block {
  BOOL ok = FALSE;
  LLDError error = 0;
  DWORD boundary = 0;
  std::vector<uint8_t> data;
  std::wstring meta;  // the metadata document, or the result document
};

// The text of the first element of that name in a document ("" if none).
std::wstring Element(const std::wstring& doc, const std::wstring& name);

// A side put together from its blocks.
struct SideImage {
  std::wstring side;  // "Front" or "Back"
  std::vector<uint8_t> bytes;
  uint32_t blocks = 0;
};

struct Page {
  std::vector<SideImage> sides;
  DWORD boundary = 0;  // of the page's last block
};

// Splits a successful job into pages (a page ends with boundary 3 or 6) and
// sides (by the metadata's Side; "Both" blocks are split into chunks of
// `interleaveLines` lines of `lineBytes`, front first).
std::vector<Page> Assemble(const std::vector<Block>& blocks, uint32_t lineBytes, uint32_t interleaveLines);

// Decodes a JPEG side: width, height, components and the pixels.
struct Decoded {
  bool ok = false;
  uint32_t width = 0, height = 0, components = 0;
  std::vector<uint8_t> pixels;
  std::string error;
};
Decoded DecodeJpeg(const std::vector<uint8_t>& jpeg);

// The identifying mark of a test sheet's side in an image (grey 8 bit, RGB,
// or line art with set bits white), searched on the lines around its row;
// -1 when none is found.
int FindMark(const uint8_t* image, uint32_t lineBytes, uint32_t lines, int bitsPerPixel, double dpi,
             double leftInches);

// The value a side is filled with beyond a short sheet: the average of the
// device's background raster line of that side for the window in force
// (front, back); for one bit per pixel white or black, by the majority of
// its bits.
std::array<uint8_t, 2> BackgroundFill(px::emu::scan::ScanEngine& engine, uint32_t lineBytes, int bitsPerPixel);

// The emulated scanner, plugged in and announced, with its scan engine; more
// scanners of the same model can join it on the bus (units 1, 2...).
class EmulatedScanner {
 public:
  explicit EmulatedScanner(px::emu::Px480nOptions options = {}, px::emu::scan::ScanEngineConfig config = {});
  ~EmulatedScanner();

  // Plugs in another scanner with its own serial; answers its unit.
  size_t PlugAnother(const std::string& serial);

  uint64_t Open(size_t unit = 0);
  void Close(uint64_t handle);
  lldtest::ControlCall Lock(uint64_t handle);
  LLDError Configure(uint64_t handle, const ScanSetup& setup);
  DWORD Status(uint64_t handle);
  Block Read(uint64_t handle, size_t capacity);
  // Reads until the job ends (boundary 6 or a failure), at most maxCalls.
  std::vector<Block> ReadJob(uint64_t handle, size_t capacity, size_t maxCalls = 4000);

  px::emu::Px480nDevice& Device(size_t unit = 0) { return *m_units.at(unit).device; }
  const std::wstring& Path(size_t unit = 0) const { return m_units.at(unit).path; }
  px::emu::scan::ScanEngine& Engine(size_t unit = 0) { return m_units.at(unit).engine->Engine(); }
  // The commands lldcore sent since `from` (an index into the device's log),
  // by name: "MediaCheck", "Read 0x9B", "Send 0x81", "ReserveUnit 2"...
  std::vector<std::string> CommandNames(size_t from = 0);
  size_t CommandCount();

 private:
  struct Unit {
    px::emu::scan::Px480nScanEngine* engine = nullptr;
    std::shared_ptr<px::emu::Px480nDevice> device;
    std::wstring path;
  };
  size_t Plug(px::emu::Px480nOptions options, px::emu::scan::ScanEngineConfig config);

  px::emu::testing::EmulatedBus m_harness;
  std::vector<Unit> m_units;
};

}  // namespace scantest
