// The PX480n's scan engine: the feeder, the window, the page reservation and
// the image data of every mode, as the device core hands the scan-related
// commands to it.  Each command answers with data and, for a check
// condition, the sense the device reports next.
//
// How image data leaves the device:
//  - one read command delivers min(requested, what is left) bytes of the
//    current transfer; the page is never merged into a neighbour;
//  - a side that ends before the read is satisfied (a short sheet, and every
//    JPEG side) ends with the end-of-page sense: key 3 with the
//    incorrect-length bit, ASC/ASCQ 0x80/0x04, information = bytes valid in
//    this transfer, A = pixels per line, B = lines of the side, C = bytes of
//    the side, D = a JPEG side's restart interval, then its bytes per line
//    and the window's mode bits; a read that finds nothing left delivers one
//    padding byte with information 0.  A side that fills the window ends
//    with good status;
//  - duplex data follows the duplex transfer mode: 3 interleaves chunks of N
//    lines, front chunk first; 0 and 7 deliver one side per read command,
//    alternating between the sides that have not ended; 5 delivers the
//    whole front, then the whole back; 1 and 2 interleave as 3, 4 and 6 send
//    the sides as 5.  JPEG sides always travel one side
//    per read command (3 alternates like 0 and 7);
//  - the background raster (0x9B) comes one side per read, front then back;
//    a read of an even number of lines of a duplex window gets the front
//    lines, then the back lines;
//  - the read-back job: the host sends an image-information page (0x9A) and
//    the image itself (type 0); a reservation with control 3 makes that
//    image the page, delivered unchanged and ended by the end-of-page sense;
//    after the release with control 3 the image information (0x43: six
//    big-endian values) can be read.
#pragma once

#include "emulator/scan/DeviceTables.h"
#include "emulator/scan/Feeder.h"
#include "emulator/scan/LineConverter.h"
#include "emulator/scan/ScanClock.h"
#include "emulator/scan/ScanWindow.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace px::emu::scan {

// Check-condition data; the device core turns it into its sense page.
struct ScanSense {
  uint8_t key = 0;  // low 4 bits sense key; 0x20 incorrect length
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint32_t information = 0;
  uint32_t valueA = 0, valueB = 0, valueC = 0;
  uint32_t bytesPerLine = 0;  // page information words of the classic driver
  uint32_t modeWord = 0;
  uint16_t restartInterval = 0;  // a JPEG side's restart interval
  bool operator==(const ScanSense&) const = default;
};

struct SenseCode {
  uint8_t key, asc, ascq;
};
inline constexpr uint8_t kSenseIncorrectLength = 0x20;
inline constexpr SenseCode kSenseEndOfPage{0x03 | kSenseIncorrectLength, 0x80, 0x04};
inline constexpr SenseCode kSenseNoPaper{0x02, 0x80, 0x03};
inline constexpr SenseCode kSenseJam{0x03, 0x80, 0x01};
inline constexpr SenseCode kSenseMultifeed{0x03, 0x80, 0x05};
inline constexpr SenseCode kSenseBlankPage{0x03 | kSenseIncorrectLength, 0x80, 0x21};
inline constexpr SenseCode kSenseEndOfPageMultifeed{0x03 | kSenseIncorrectLength, 0x80, 0x16};
inline constexpr SenseCode kSenseSkew{0x03, 0x80, 0x1C};
inline constexpr SenseCode kSenseInvalidField{0x05, 0x26, 0x00};
inline constexpr SenseCode kSenseParameterLength{0x05, 0x1A, 0x00};
inline constexpr SenseCode kSenseSequence{0x05, 0x2C, 0x00};

// NVRAM counters the engine advances (byte offsets in the NVRAM record).
inline constexpr uint32_t kCounterPad = 0;
inline constexpr uint32_t kCounterAdfSimplex = 4;
inline constexpr uint32_t kCounterAdfDuplex = 8;
inline constexpr uint32_t kCounterFlatbed = 12;
inline constexpr uint32_t kCounterRoller = 73;
inline constexpr uint32_t kCounterMultifeed = 77;
inline constexpr uint32_t kCounterJam = 81;

// Duplex transfer modes (read with 0xB2).
inline constexpr uint8_t kDuplexAlternate = 0;
inline constexpr uint8_t kDuplexInterleaved = 3;
inline constexpr uint8_t kDuplexSequential = 5;
inline constexpr uint8_t kDuplexAlternate7 = 7;

// The read-back job's pages.
inline constexpr uint16_t kDataReadBackInfo = 0x9A;
inline constexpr uint16_t kDataReadBackResult = 0x43;
inline constexpr size_t kReadBackInfoSize = 36;
inline constexpr uint8_t kReserveReadBack = 3;

struct ScanEngineConfig {
  uint8_t duplexTransferMode = kDuplexInterleaved;
  uint16_t interleaveLines = 32;
  uint32_t feederWidth1200 = 10200;  // 8.5 inch; sheets are centred on it
  uint32_t testSheets = 10;          // the stack the feeder starts with
  ColourLayout colourLayout = ColourLayout::PixelRGB;
  // The backing plate behind the paper, per side (what lies beyond the
  // paper and what the background raster shows).
  std::array<uint8_t, 3> backingFront{208, 208, 208};
  std::array<uint8_t, 3> backingBack{200, 202, 206};
  // Keep every rendered side for the next scan of the same sheet with the
  // same window and tables (benchmarks measure the driver, not the renderer).
  bool prerender = false;
  // Timing, all off when 0: paper speed, bulk-in rate, lamp warm-up.
  double inchesPerSecond = 0;
  double bytesPerSecond = 0;
  uint32_t lampWarmupMs = 0;
  ScanClock* clock = nullptr;  // the platform clock when null
};

// Speed of a real USB 2.0 sheet-fed scanner: 30 letter pages per minute.
inline constexpr double kRealisticInchesPerSecond = 30.0 * 11.5 / 60.0;
inline constexpr double kRealisticBytesPerSecond = 30e6;

struct CommandOutcome {
  bool handled = true;  // false: not a command of the scan engine
  std::optional<ScanSense> sense;
};

struct ReadOutcome {
  bool handled = true;
  size_t bytes = 0;  // bytes placed in the buffer
  std::optional<ScanSense> sense;
};

struct ScanStats {
  uint32_t sheetsFed = 0;
  uint32_t pagesCompleted = 0;
  uint32_t imageReads = 0;
  uint64_t imageBytes = 0;
  uint32_t endOfPageSenses = 0;
};

class ScanEngine {
 public:
  explicit ScanEngine(ScanEngineConfig config = {});
  ~ScanEngine();
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;

  // The feeder and the glass.
  void LoadSheet(Sheet sheet);
  void StackTestSheets(uint32_t count);
  void ClearFeeder();
  size_t SheetsInFeeder() const;
  std::vector<std::string> DescribeFeeder() const;
  void SetFlatbedSheet(Sheet sheet);

  // offset in the NVRAM record, amount to add.
  void SetCounterSink(std::function<void(uint32_t, uint32_t)> sink);
  void SetDuplexTransferMode(uint8_t mode, uint16_t lines);
  std::pair<uint8_t, uint16_t> DuplexTransferMode() const;
  // With this set, a media check that finds the feeder empty also leaves the
  // "no paper" sense pending.
  void SetEmptyFeederSense(bool on);
  bool EmptyFeederSense() const;
  void SetPrerender(bool on);
  void SetTiming(double inchesPerSecond, double bytesPerSecond);

  // Commands.
  CommandOutcome SetWindow(std::span<const uint8_t> window, bool firstGeneration = false);
  CommandOutcome ReserveUnit(uint8_t control);
  CommandOutcome ReleaseUnit(uint8_t control);
  uint8_t MediaStatus() const;  // bit 0: paper in the feeder; 0x20: the top sheet at the feeder position
  CommandOutcome Send(uint16_t dataType, std::span<const uint8_t> page);
  ReadOutcome Read(uint16_t dataType, std::span<uint8_t> buffer);
  void Cancel();
  void Reset();
  uint8_t LampStatus() const;  // 1 ready, 2 warming up
  void LampOn();

  // What the driver sent for the current (or last) job: the window, the
  // tables and the sequence of commands.
  std::string JobReport() const;
  ScanStats Stats() const;
  std::optional<ScanWindow> Window() const;

 private:
  struct Side;
  struct Page;

  CommandOutcome StartPage();
  std::unique_ptr<Page> MakePage(Sheet sheet, uint32_t* lines);
  size_t ProduceInterleaved(Page& page, uint8_t* out, size_t bytes);
  void EndPage();
  ReadOutcome ReadImage(std::span<uint8_t> buffer);
  ReadOutcome ReadRaster(std::span<uint8_t> buffer);
  CommandOutcome StartReadBackPage();
  ReadOutcome ReadReadBackResult(std::span<uint8_t> buffer);
  ReadOutcome ReadFromSide(int s, std::span<uint8_t> buffer);
  ReadOutcome ReadInterleaved(std::span<uint8_t> buffer);
  void PrepareSide(Page& page, int s, const Sheet& sheet, uint32_t lines);
  void CodeJpegSide(Side& side);
  void RenderLines(Side& side, uint8_t* out, uint32_t first, uint32_t count);
  void Produce(Side& side, uint8_t* out, size_t n);
  ScanSense Sense(SenseCode code, uint32_t information = 0) const;
  ScanSense EndOfPage(const Side& side, uint32_t information);
  void Count(uint32_t offset);
  void Log(std::string line);
  uint64_t ReadyTime(double paperInches, size_t bytes);

  ScanEngineConfig m_config;
  ScanClock& m_clock;
  mutable std::mutex m_mutex;
  Feeder m_feeder;
  std::optional<Sheet> m_flatbed;
  std::function<void(uint32_t, uint32_t)> m_counters;
  std::optional<ScanWindow> m_window;
  DeviceTables m_tables;
  bool m_jobActive = false;
  uint32_t m_jobSheets = 0;
  std::unique_ptr<Page> m_page;
  bool m_pageDone = false;  // the page delivered everything and waits for release
  // Duplex mode 2: the sheet whose first data went out in the block that
  // ended the page before; its page opens with the next reservation.
  std::unique_ptr<Page> m_fedAhead;
  int m_rasterNext = 0;
  // The read-back job: the image information the host sent (width, height,
  // bytes, mode code), the image, and whether its page was released.
  struct ReadBack {
    bool info = false;
    uint32_t mode = 0, width = 0, height = 0, bytes = 0;
    std::shared_ptr<std::vector<uint8_t>> data = std::make_shared<std::vector<uint8_t>>();
    bool released = false;
  } m_readBack;
  uint64_t m_lampOnAt = 0;
  uint64_t m_busFreeAt = 0;
  uint64_t m_readArrivedAt = 0;  // when the read being answered came
  bool m_emptyFeederSense = false;
  uint64_t m_wakeAt = 0;
  ScanStats m_stats;
  std::vector<std::string> m_log;
  std::map<std::pair<const SheetSide*, std::string>,
           std::pair<std::shared_ptr<const SheetSide>, std::shared_ptr<const std::vector<uint8_t>>>>
      m_prerendered;
};

}  // namespace px::emu::scan
