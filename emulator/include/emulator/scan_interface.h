// The boundary between the emulated scanner's command core and its scan
// engine.  The core owns the USB framing, sense, NVRAM, buttons, lamp and
// faults; every command that concerns paper and image data is handed to a
// ScanEngine.  The core calls the engine from one command at a time (the
// scanner executes one command block after another), never concurrently;
// only Cancel may come from another thread while a Read is in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace px::emu {

// Which framing carried a command.  New: 12-byte block in a vendor control
// request, 3-byte status.  First: 10-byte block on bulk out, 1-byte status.
enum class Framing : uint8_t { kNew = 0, kFirst = 1 };

// Where a command came from.  The classic driver carries a non-zero control
// id in block bytes 1-2 (the scanner echoes it in status and data pages);
// lldcore sends 0.  The window's own unit field (bytes 5-6 of the New window)
// says in which unit its positions are: 1200 from lldcore, 300 from the
// classic driver.
struct CommandOrigin {
  Framing framing = Framing::kNew;
  uint16_t controlId = 0;
};

// A sense condition as the scanner reports it in its 44-byte sense page.
struct Sense {
  uint8_t key = 0;           // low 4 bits: sense key; 0x20: incorrect length
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint32_t information = 0;  // page bytes 9-12
  uint32_t vendorA = 0;      // page bytes 19-22
  uint32_t vendorB = 0;      // page bytes 23-26
  uint32_t vendorC = 0;      // page bytes 27-30
  uint16_t vendorD = 0;      // page bytes 31-32
  uint32_t vendorE = 0;      // page bytes 33-36
  uint32_t vendorF = 0;      // page bytes 37-40
};

// Sense values the scan side reports.
namespace sense {
inline constexpr uint8_t kKeyNoSense = 0x0;
inline constexpr uint8_t kKeyNotReady = 0x2;
inline constexpr uint8_t kKeyMediumError = 0x3;
inline constexpr uint8_t kKeyHardwareError = 0x4;
inline constexpr uint8_t kKeyIllegalRequest = 0x5;
inline constexpr uint8_t kKeyAborted = 0xB;
inline constexpr uint8_t kIncorrectLength = 0x20;
// ASC 0x80 (vendor) qualifiers.
inline constexpr uint8_t kAscVendor = 0x80;
inline constexpr uint8_t kAscqBusy = 0x00;
inline constexpr uint8_t kAscqJam = 0x01;
inline constexpr uint8_t kAscqCoverOpen = 0x02;
inline constexpr uint8_t kAscqNoPaper = 0x03;
inline constexpr uint8_t kAscqEndOfPage = 0x04;
inline constexpr uint8_t kAscqMultifeed = 0x05;
inline constexpr uint8_t kAscqPreFeed = 0x06;
}  // namespace sense

// The answer of a command without data in: good status when empty, check
// condition with this sense otherwise.
using Outcome = std::optional<Sense>;

// The answer of a Read: `bytes` of the caller's buffer were filled (the data
// unit the scanner puts on bulk in), then good status or check condition.
// The core never lets a short transfer end with good status: a short answer
// without sense becomes an incorrect-length check condition.
struct ReadAnswer {
  size_t bytes = 0;
  Outcome sense;
};

// The answer of MediaCheck (0xE8): byte 4 of the 5-byte page.  Bit 0: paper
// present; bits 0x30: where the sheet is (0x20 at the feeder position).  An
// empty feeder sets `pending` ("no paper"), which the next RequestSense
// reports once.
struct MediaAnswer {
  uint8_t adfStatus = 0;
  Outcome pending;
};

// Duplex transfer mode page (Read 0xB2): byte 4 the mode, bytes 5-6 the
// line count.  Mode 3: front and back interleaved in chunks of `lines`;
// modes 0 and 7: one side per read command, alternating; mode 5: the whole
// front, then the whole back.
struct DuplexTransferMode {
  uint8_t mode = 3;
  uint16_t lines = 32;
};

// Counters in NVRAM that a fed page moves.
enum class Counter : uint8_t {
  kPad,         // offset 0
  kAdfSimplex,  // offset 4
  kAdfDuplex,   // offset 8
  kFlatbed,     // offset 12
  kRoller,      // offset 73
  kMultifeed,   // offset 77
  kJam,         // offset 81
};

// What the engine may ask of the core.  Calls may come from inside any
// ScanEngine call.
class ScanHost {
 public:
  virtual ~ScanHost() = default;
  // Adds n to an NVRAM counter (persisted with the NVRAM).
  virtual void CountPage(Counter counter, uint32_t n = 1) = 0;
  // Milliseconds of the lamp still to warm up (0 when lit).
  virtual uint32_t LampWarmupLeftMs() const = 0;
};

// The scan side of the scanner.
class ScanEngine {
 public:
  virtual ~ScanEngine() = default;

  // The core hands itself over once, before any other call.
  virtual void Attach(ScanHost* host) = 0;

  // SetWindow 0xE4 with the window exactly as the data phase carried it (96
  // bytes in the New framing; Data.Length + 8 in the first one).
  virtual Outcome SetWindow(std::span<const uint8_t> window, const CommandOrigin& origin) = 0;
  // ReserveUnit 0xE6 / ReleaseUnit 0xE7 with the control byte (block byte 11
  // in the New framing, byte 5 in the first).  lldcore holds a job with
  // control 2 and reserves each page with 0; release 1 cancels a scan.
  virtual Outcome Reserve(uint8_t control, const CommandOrigin& origin) = 0;
  virtual Outcome Release(uint8_t control, const CommandOrigin& origin) = 0;
  // Scan 0x1B (first generation only): starts the page.
  virtual Outcome StartScan(const CommandOrigin& origin) = 0;
  virtual MediaAnswer MediaCheck(const CommandOrigin& origin) = 0;

  // Read 0xA8 (first generation 0x28) of image data (type 0x00) or of the
  // background raster (type 0x9B), and any other data type the core does not
  // serve itself.  `buffer` is the transfer length of the command block.
  virtual ReadAnswer Read(uint16_t dataType, std::span<uint8_t> buffer,
                          const CommandOrigin& origin) = 0;
  // True when the engine serves Read of this data type (the core asks before
  // it answers an unknown type with "invalid field").
  virtual bool ServesRead(uint16_t dataType) const = 0;

  // Send 0xAA (first generation 0x2A) of a table or parameter page the scan
  // uses: gamma 0x81, matrix 0x83, JPEG tables 0x8B, trunc lengths 0x95 (tail)
  // and 0x96 (head), image-processing parameters 0x98, and the classic
  // driver's image and calibration pages.  `page` is the whole data phase,
  // header included; `qualifier` is the first generation's (0 in the New).
  virtual Outcome SendTable(uint16_t dataType, uint16_t qualifier, std::span<const uint8_t> page,
                            const CommandOrigin& origin) = 0;

  // Read 0xB2.
  virtual DuplexTransferMode GetDuplexTransferMode() const = 0;
  virtual void SetDuplexTransferMode(const DuplexTransferMode& mode) = 0;

  // The job is abandoned: a new command block came while an old command still
  // had data queued, the host cancelled or reset its pipes, or the device
  // was unplugged.  May come from another thread than the command calls.
  virtual void Cancel() = 0;
  // ResetFWNew 0xFF / first-generation ResetUnit: back to power-on state
  // (the feeder keeps its sheets).
  virtual void Reset() = 0;

  // Control commands of the engine (load sheets, list, show the job...),
  // reached through the emulator's control command.  Answers false for a verb
  // the engine does not know; `out` gets the text to print.
  virtual bool Control(const std::string& verb, const std::vector<std::string>& args,
                       std::string* out) = 0;
};

// The engine the emulator uses unless one is installed: every page is white,
// the feeder always holds a sheet.
std::unique_ptr<ScanEngine> MakeWhitePageEngine();

// The engine factory the emulator core calls for each device it creates.
// The scan engine library replaces it at start-up (before any device is
// plugged in) by calling SetScanEngineFactory.
using ScanEngineFactory = std::unique_ptr<ScanEngine> (*)();
void SetScanEngineFactory(ScanEngineFactory factory);
ScanEngineFactory GetScanEngineFactory();

}  // namespace px::emu
