// The emulated PX480n: command framing of both generations, sense, inquiry,
// NVRAM (persisted under the root), flash, lamp, buttons, indicator, power
// times and faults on demand.  Everything about paper and image data goes to
// the scan engine (scan_interface.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/Px480nClassicPages.h"
#include "emulator/UsbDevice.h"
#include "emulator/scan_interface.h"

namespace px::emu {

struct Px480nOptions {
  std::string serial;                  // empty: the model's default serial
  uint16_t vendorId = 0;               // 0: the model's; another makes a foreign image device
  uint16_t productId = 0;
  std::filesystem::path nvramFile;     // empty: <root>/emulator/<serial>.nvram
  // The NVRAM record and the flashed revision live in memory only: the device
  // starts from the factory record and writes no file (a fuzz run that scans
  // thousands of pages in one process).
  bool nvramInMemory = false;
  uint8_t nvramFormat = 2;             // 1: 132-byte record, 2: 262-byte record
  bool powerOffAbility = true;         // inquiry page byte 0x59 bit 6
  bool truncLengths = true;            // inquiry page byte 0x5B bit 0
  bool imageProcessing = false;        // inquiry page bytes 0x62-0x65 non-zero
  uint32_t lampWarmupMs = 0;           // lamp warm-up after power-on
  bool fullSpeed = false;              // the hub reports 12 Mbit/s instead of 480
  ClassicInquiryBits classicInquiry;   // inquiry bits only the classic driver reads
  bool calibrationNotNeeded = false;   // the 0x60 page's type byte (header byte 2) reads 3
  std::string firmwareRevision;        // empty: the model's; a complete flash replaces it
};

// One logged command: the block as it came and how it ended.
struct CommandRecord {
  Framing framing = Framing::kNew;
  std::vector<uint8_t> block;
  uint8_t status = 0;                  // 0 good, 2 check condition, 0xFF no answer
  uint16_t dataType = 0;               // Read/Send data type, else 0
  uint32_t length = 0;                 // transfer length
  // When the command came and when its answer was ready, in microseconds
  // of EmuNowMicros; an image read's answer is ready when the scan engine
  // has produced its data (after the paper and the bus).
  uint64_t receivedMicros = 0;
  uint64_t answeredMicros = 0;
};

// A fault armed by a test or the control command.
struct Fault {
  enum class Kind : uint8_t {
    kCheckCondition,  // answer with check condition and `sense`
    kNoAnswer,        // take the command and never answer (host times out)
    kSlow,            // answer after `delayMs`
    kStall,           // stall bulk in when the command's data or status is due
    kStaleData,       // leave a stray unit on bulk in before the answer
    // A broken or hostile scanner's answers.  They bend the rule the device
    // otherwise keeps, that a data phase is as long as the block asked and
    // a short one ends in check condition.
    kShortData,       // only `bytes` of the data phase arrive (0: an empty transfer), good status
    kLongData,        // `bytes` more than the block asked arrive in the data unit, good status
    kPatch,           // the data phase as the scanner builds it, with `patch` written at `patchAt`
    kVanish,          // `bytes` of the data phase arrive, then the device is gone until re-plugged
    // The command's answer arrives whole; once its status is taken the
    // device loses power and is back at once on its path: what it held (a
    // reserved page, a pending sense) is gone, as after a quick replug.
    kPowerCycle,
    // The command runs, and its answer waits until the test lets it go
    // (ReleaseHeldAnswers, the control command "release"): the driver is
    // seen waiting in that very command.
    kHold,
  };
  Kind kind = Kind::kCheckCondition;
  int opcode = -1;       // New opcode (0xA8, 0xE4...) or -1 for any command
  int dataType = -1;     // Read/Send data type, or -1 for any
  uint32_t nth = 1;      // fires on the nth matching command from now
  uint32_t times = 1;    // and on this many matching commands after it
  Sense sense;
  uint32_t delayMs = 0;
  // Data bytes of kShortData, kLongData and kVanish; for kCheckCondition the
  // bytes that arrive before the status (0: the one byte that ends the phase).
  uint32_t bytes = 0;
  uint32_t patchAt = 0;
  std::vector<uint8_t> patch;

  // A fault of `kind` on the nth command of this opcode (and data type).
  static Fault On(Kind kind, int opcode, int dataType = -1, uint32_t nth = 1) {
    Fault f;
    f.kind = kind;
    f.opcode = opcode;
    f.dataType = dataType;
    f.nth = nth;
    return f;
  }
};

// Named sense conditions for faults and for the standing condition.
std::optional<Sense> SenseByName(const std::string& name);

class Px480nDevice final : public UsbDevice, private ScanHost {
 public:
  explicit Px480nDevice(Px480nOptions options = {}, std::unique_ptr<ScanEngine> engine = nullptr);
  ~Px480nDevice() override;

  // UsbDevice
  UsbIdentity Identity() const override;
  UsbStatus Control(const SetupPacket& setup, std::span<const uint8_t> out,
                    std::vector<uint8_t>* in) override;
  UsbStatus BulkOut(std::span<const uint8_t> data, size_t* accepted) override;
  using UsbDevice::TakeBulkIn;
  TakeResult TakeBulkIn(std::span<uint8_t> into, size_t* taken) override;
  TakeResult TakeEvent(size_t max, std::vector<uint8_t>* out) override;
  void ResetPipe(uint32_t pipe) override;
  void PipeCancelled(uint32_t pipe) override;
  void Unplugged() override;
  void PluggedIn() override;
  bool Control(const std::string& verb, const std::vector<std::string>& args,
               std::string* out) override;

  // Buttons: index 2 is the simplex button, 3 the duplex button.  The record
  // carries the function number shown on the segment indicator unless one is
  // given.
  void PressButton(uint8_t index, bool longPress, int function = -1);
  // An interrupt record exactly as given (at most 16 bytes are kept), as a
  // damaged or hostile scanner might send one.
  void QueueEventRecord(std::vector<uint8_t> record);
  // Overwrites bytes of the NVRAM record (wire order, offsets as in
  // HexlorNVMData) and persists them, as a corrupted NVRAM would read.
  void PatchNvram(size_t offset, std::span<const uint8_t> bytes);
  // A condition every TestUnitReady reports until it is cleared (cover open,
  // locked, busy); nullopt: ready.
  void SetStandingCondition(std::optional<Sense> sense);
  void ArmFault(const Fault& fault);
  void ClearFaults();
  // Answers a kHold fault keeps back, and their release (see kHold).
  size_t HeldAnswers() const;
  void ReleaseHeldAnswers();

  // What tests check.
  std::array<uint8_t, 128> NvramRecord() const;   // the 128-byte HexlorNVMData, wire order
  uint32_t Counter(px::emu::Counter c) const;
  std::vector<uint8_t> LastSent(uint16_t dataType) const;  // last Send page of a type
  std::vector<uint8_t> LastWindow() const;
  // The commands received, oldest first.  Reading it changes nothing: an
  // image read whose data the host has not taken yet shows the status it
  // has so far, and its check condition once the scan engine produced it.
  std::vector<CommandRecord> CommandLog() const;
  uint32_t ProtocolViolations() const;
  uint32_t FlashPartsAccepted() const;
  uint8_t LedNumber() const;
  uint16_t PowerSavingMinutes() const;
  uint16_t PowerOffMinutes() const;
  std::vector<uint8_t> InquiryPage() const;       // the New inquiry page, echo bytes 0
  ScanEngine& Engine() { return *engine_; }

 private:
  // Image data the scan engine has not produced yet.  It is produced when
  // the host takes it, straight into the host's buffer when one transfer
  // takes it whole, so a block of a page is copied once on its way.
  struct DeferredRead {
    uint16_t dataType = 0;
    uint32_t length = 0;       // the transfer length of the command block
    CommandOrigin origin;
    uint64_t logSeq = 0;       // the command's log record, for its status
  };
  struct Unit {
    std::vector<uint8_t> data;
    size_t offset = 0;
    uint64_t readyAtMs = 0;
    bool stall = false;  // the pipe stalls when this unit comes up
    bool vanish = false;  // the device is gone once this unit is taken
    bool powerCycle = false;  // the device loses power once this unit is taken, and is back
    bool held = false;  // a kHold fault keeps it (and what follows) back
    std::optional<DeferredRead> deferred;  // the data is still to be produced
  };
  struct Command {
    Framing framing = Framing::kNew;
    std::array<uint8_t, 12> block{};
    uint32_t outLength = 0;        // data the host still has to send
    std::vector<uint8_t> outData;
  };
  struct Answer {
    std::vector<uint8_t> data;     // data unit of a data-in command
    std::optional<Sense> sense;    // check condition
    bool dataIn = false;
    uint32_t inLength = 0;         // what the host asked for
  };

  // ScanHost
  void CountPage(px::emu::Counter counter, uint32_t n) override;
  uint32_t LampWarmupLeftMs() const override;

  void ReceiveBlock(Framing framing, std::span<const uint8_t> block);
  void Execute(Command& cmd);
  Answer Dispatch(Command& cmd);
  Answer DispatchNew(Command& cmd);
  Answer DispatchFirst(Command& cmd);
  Answer ReadNew(uint16_t type, uint32_t length, const CommandOrigin& origin);
  std::vector<uint8_t> CalibrationRaster(bool colour, uint32_t length) const;
  std::optional<Sense> SendNew(uint16_t type, std::span<const uint8_t> page,
                               const CommandOrigin& origin);
  Answer ReadFirst(uint8_t type, uint16_t qualifier, uint32_t length, const CommandOrigin& origin);
  // A data type of the scan engine's, in either generation; any other is an
  // invalid field.
  Answer ReadFromEngine(uint16_t type, uint32_t length, const CommandOrigin& origin);
  std::optional<Sense> SendFirst(uint8_t type, uint16_t qualifier, std::span<const uint8_t> data,
                                 const CommandOrigin& origin);
  std::optional<Sense> AcceptFlash(std::span<const uint8_t> data);
  // The flash (Px480nFlash.cpp): the revision a complete flash left, kept
  // beside the NVRAM so that it outlives unplugging and the daemon.
  void LoadFlashedRevision();
  void FlashPartVerified(std::span<const uint8_t> part);
  std::optional<Sense> WriteNvramTag(uint16_t tag, std::span<const uint8_t> value);
  std::vector<uint8_t> NvramPage(uint8_t format) const;
  std::vector<uint8_t> NvramTagAnswer(uint16_t tag) const;
  std::optional<Sense> TakeSenseForRequest();
  std::vector<uint8_t> SensePageNew(const Sense& s) const;
  std::vector<uint8_t> SenseRecordFirst(const Sense& s, size_t length) const;
  std::vector<uint8_t> InquiryRecordFirst() const;
  std::optional<Fault> MatchFault(uint8_t opcode, int dataType);
  uint8_t LampStatus() const;
  void QueueUnit(std::vector<uint8_t> data, uint64_t readyAt, bool stall = false);
  void ShapeData(const Fault& fault, Answer& answer) const;
  void Vanish();
  // Back on the bus: the lamp starts, the NVRAM is read again.
  void PowerUp();
  void DropQueued();
  std::optional<DeferredRead> DeferrableRead(const Command& cmd) const;
  size_t Produce(size_t unit, std::span<uint8_t> into);
  void Log(CommandRecord rec);
  class CountingScope;
  void LoadNvram();
  void SaveNvram() const;
  void FactoryNvram();
  uint32_t Get32(size_t at) const;
  void Put32(size_t at, uint32_t v);
  uint16_t Get16(size_t at) const;
  void Put16(size_t at, uint16_t v);
  std::string Describe() const;

  Px480nOptions options_;
  // The connection's speed, which "speed" changes while the bus server asks
  // for the identity (a plug, a listing) without the device's lock.
  std::atomic<bool> fullSpeed_;
  std::unique_ptr<ScanEngine> engine_;
  mutable std::recursive_mutex mutex_;
  std::deque<Unit> bulkIn_;
  bool bulkInStalled_ = false;
  bool bulkOutStalled_ = false;
  std::optional<Command> current_;   // a command still waiting for its data out
  bool answerPending_ = false;       // units of the last command are queued
  std::optional<Sense> pendingSense_;
  std::optional<Sense> standing_;
  std::deque<std::vector<uint8_t>> events_;
  std::vector<Fault> faults_;
  std::deque<CommandRecord> log_;
  uint64_t logged_ = 0;              // records ever logged (the next one's sequence number)
  int countingDepth_ = 0;            // inside a command: counters are written at its end
  bool countersDirty_ = false;
  std::map<uint16_t, std::vector<uint8_t>> sent_;
  std::vector<uint8_t> window_;
  std::vector<uint8_t> flashPart_;   // the part a checksum record will verify
  uint32_t flashAccepted_ = 0;
  uint32_t violations_ = 0;
  uint8_t led_ = 1;
  uint64_t lampOnAtMs_ = 0;
  bool lampOn_ = true;
  bool plugged_ = true;
  std::array<uint8_t, 257> nvram_{};  // the format-2 record body, wire order
  ClassicPages classic_;
};

}  // namespace px::emu
