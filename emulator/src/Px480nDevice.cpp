/*
 * Emulates the USB side of a PX480n scanner. Command blocks arrive in one of two forms: a 12-byte
 * New block in a vendor control request, or a 10-byte first-generation block on bulk out. Each
 * block waits in current_ for any data-out phase, then runs through Execute, which consults armed
 * faults, dispatches to the core's own pages or to the attached ScanEngine, and queues data and
 * status units on bulk in for TakeBulkIn to hand out. Image reads are deferred and produced by the
 * engine only when the host takes them, while a 257-byte NVRAM record holding settings and page
 * counters is saved to a per-serial file unless kept in memory. Control, BulkOut, ResetPipe and
 * the plug calls take mutex_ and call NotifyChange once it is released; the command helpers run
 * under that lock.
 */
#include "emulator/Px480nDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "ControlText.h"
#include "common/ByteOrder.h"
#include "emulator/NvramWriter.h"
#include "emulator/Px480nPages.h"
#include "model/px480n.h"
#include "emulator/Px480nIdentity.h"
#include "platform/root.h"
#include "platform/safefile.h"

namespace px::emu {
namespace {

// New-generation opcodes.
constexpr uint8_t kOpRead = 0xA8;
constexpr uint8_t kOpSend = 0xAA;
constexpr uint8_t kOpInquiry = 0xE2;
constexpr uint8_t kOpRequestSense = 0xE3;
constexpr uint8_t kOpSetWindow = 0xE4;
constexpr uint8_t kOpReserve = 0xE6;
constexpr uint8_t kOpRelease = 0xE7;
constexpr uint8_t kOpMediaCheck = 0xE8;
constexpr uint8_t kOpReset = 0xFF;
// First-generation opcodes.
constexpr uint8_t kOp1TestUnitReady = 0x00;
constexpr uint8_t kOp1RequestSense = 0x03;
constexpr uint8_t kOp1MediaCheck = 0x08;
constexpr uint8_t kOp1Inquiry = 0x12;
constexpr uint8_t kOp1Reserve = 0x16;
constexpr uint8_t kOp1Release = 0x17;
constexpr uint8_t kOp1Scan = 0x1B;
constexpr uint8_t kOp1SetWindow = 0x24;
constexpr uint8_t kOp1Read = 0x28;
constexpr uint8_t kOp1Send = 0x2A;
constexpr uint8_t kOp1ObjectPosition = 0x31;

// The vendor control request that carries a New command block.
constexpr uint8_t kCommandRequestType = 0x40;
constexpr uint8_t kCommandRequest = 0x04;
// Control accepts a New block only when its out stage is exactly this many bytes; anything else on
// the control pipe stalls.
constexpr size_t kNewBlockLength = 12;
// The classic driver's handle test: vendor request 0x0C, device to host,
// value 0x8E, one byte in.
constexpr uint8_t kHandleTestRequestType = 0xC0;
constexpr uint8_t kHandleTestRequest = 0x0C;
constexpr uint16_t kHandleTestValue = 0x8E;
// A bulk-out write of exactly this length, arriving while no data phase is pending, is read as a
// first-generation block; other lengths stall bulk out.
constexpr size_t kFirstBlockLength = 10;

// Log keeps at most this many records and drops the oldest; Produce finds a deferred read's record
// by sequence number, so a record pushed out of the window is no longer updated.
constexpr size_t kCommandLogLimit = 4096;
// Past this many unread event records the oldest is dropped.
constexpr size_t kEventQueueLimit = 8;

// Data types the core itself serves.
constexpr uint16_t kTypeImage = 0x00;
constexpr uint16_t kTypeCalibrationFormat = 0x60;
constexpr uint16_t kTypeCalibrationGray = 0x61;
constexpr uint16_t kTypeCalibrationColour = 0x62;
constexpr uint16_t kTypeNvramRead = 0x69;
constexpr uint16_t kTypeNvramWrite = 0x85;
constexpr uint16_t kTypeFlash = 0x86;
constexpr uint16_t kTypeLamp = 0xA0;
constexpr uint16_t kTypeButtons = 0xA1;
constexpr uint16_t kTypeLed = 0xA4;
constexpr uint16_t kTypeDuplexMode = 0xB2;
// Tag reads and writes use the type minus 0xFF, so 0x100 is tag 1 and 0x10B is tag 12.
constexpr uint16_t kTypeNvramTagFirst = 0x100;  // 0xFF + tag 1
constexpr uint16_t kTypeNvramTagLast = 0x10B;   // 0xFF + tag 12
// SendNew matches 0x105 and 0x106 as timer settings before its tag range, so tags 6 and 7 can be
// read as tags but not written as them.
constexpr uint16_t kTypePowerSaving = 0x105;    // shares its number with tag 6 reads
constexpr uint16_t kTypePowerOff = 0x106;
// First generation.
constexpr uint8_t kType1PowerSaving = 0xA2;
constexpr uint8_t kType1PowerOff = 0xA9;

Sense MakeSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  Sense s;
  s.key = key;
  s.asc = asc;
  s.ascq = ascq;
  return s;
}
// The three refusals differ only in asc: unknown opcodes, bad fields in a block or requested page,
// and malformed sent pages.
Sense InvalidCommand() { return MakeSense(sense::kKeyIllegalRequest, 0x20, 0x00); }
Sense InvalidField() { return MakeSense(sense::kKeyIllegalRequest, 0x24, 0x00); }
Sense InvalidParameter() { return MakeSense(sense::kKeyIllegalRequest, 0x26, 0x00); }

// Counter offsets in the NVRAM record.
size_t CounterOffset(Counter c) {
  switch (c) {
    case Counter::kPad: return nvram::kPadScanCount;
    case Counter::kAdfSimplex: return nvram::kAdfSimplexCount;
    case Counter::kAdfDuplex: return nvram::kAdfDuplexCount;
    case Counter::kFlatbed: return nvram::kFlatbedCount;
    case Counter::kRoller: return nvram::kRollerCount;
    case Counter::kMultifeed: return nvram::kMultifeedCount;
    case Counter::kJam: return nvram::kJamCount;
  }
  // Reached only for a value outside the enumerators; it falls back to the pad counter's offset.
  return nvram::kPadScanCount;
}

// Two uppercase hex digits per byte with one space between: {0x0A, 0xFF} gives "0A FF". The
// four-byte buffer holds two digits, the space and the terminator, and the trailing space is
// dropped at the end.
std::string Hex(std::span<const uint8_t> bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X ", v);
    s += b;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// What a command block asks to read in its data phase (0: no data in).
uint32_t DataInLength(const uint8_t* b, bool isNew) {
  // Mirrors the data-in lengths the dispatchers set, so Execute can size a refused answer and tell
  // whether a vanish fault has any data to cut. A New inquiry with allocation byte 0 means 256,
  // and a New media check with byte 9 equal to 2 carries data out instead, so nothing comes in.
  if (isNew) {
    switch (b[0]) {
      case kOpRequestSense: return b[10];
      case kOpInquiry: return b[10] ? b[10] : 256;
      case kOpMediaCheck: return b[9] == 2 ? 0 : b[10];
      case kOpRead: return ReadBE32(&b[7]);
      default: return 0;
    }
  }
  // First-generation request sense, media check and inquiry take a one-byte length from byte 4;
  // reads take a 24-bit length from bytes 6-8.
  switch (b[0]) {
    case kOp1RequestSense:
    case kOp1MediaCheck:
    case kOp1Inquiry: return b[4];
    case kOp1Read: return ReadBE24(&b[6]);
    default: return 0;
  }
}

}  // namespace

// Looks the name up in a fixed table by exact, case-sensitive match; an unknown name gives
// nullopt, which the standing verb reports back.
std::optional<Sense> SenseByName(const std::string& name) {
  struct Row {
    const char* name;
    uint8_t key, asc, ascq;
  };
  // The conditions a PX480n reports, by the names the control command uses.
  static const Row kRows[] = {
      {"nopaper", sense::kKeyNotReady, 0x80, sense::kAscqNoPaper},
      {"jam", sense::kKeyMediumError, 0x80, sense::kAscqJam},
      {"cover", sense::kKeyNotReady, 0x80, sense::kAscqCoverOpen},
      {"multifeed", sense::kKeyMediumError, 0x80, sense::kAscqMultifeed},
      {"skew", sense::kKeyMediumError, 0x80, 0x1C},
      {"busy", sense::kKeyNotReady, 0x80, sense::kAscqBusy},
      {"lamp", sense::kKeyHardwareError, 0x60, 0x00},
      {"locked", sense::kKeyNotReady, 0x15, 0x04},
      {"invalid", sense::kKeyIllegalRequest, 0x24, 0x00},
      {"reset", 0x6, 0x29, 0x00},
  };
  for (const Row& r : kRows)
    if (name == r.name) return MakeSense(r.key, r.asc, r.ascq);
  return std::nullopt;
}

Px480nDevice::Px480nDevice(Px480nOptions options, std::unique_ptr<ScanEngine> engine)
    : options_(std::move(options)), fullSpeed_(options_.fullSpeed), engine_(std::move(engine)) {
  // Options are settled before anything uses them: the serial names the default NVRAM file and is
  // copied into a factory record, and any nvramFormat other than 1 becomes 2.
  if (options_.serial.empty()) options_.serial = kDefaultSerial;
  if (options_.nvramFormat != 1) options_.nvramFormat = 2;
  if (options_.nvramFile.empty())
    options_.nvramFile = px::RootSubfolder("emulator") / (options_.serial + ".nvram");
  // Without an injected engine the factory supplies one, and the engine is attached to this device
  // before the record is loaded.
  if (!engine_) engine_ = GetScanEngineFactory()();
  engine_->Attach(this);
  // The lamp's warm-up clock starts at construction; PowerUp restarts it.
  lampOnAtMs_ = EmuNowMs();
  LoadNvram();
  LoadFlashedRevision();
}

Px480nDevice::~Px480nDevice() {
  // The record outlives the device object: a device made again reads it.
  if (!options_.nvramInMemory) FlushNvram(options_.nvramFile);
}

// Zero vendor or product ids in the options select the model's defaults; the speed field reads 1
// for full speed and 2 otherwise, following the speed verb.
UsbIdentity Px480nDevice::Identity() const {
  UsbIdentity id;
  id.vendorId = options_.vendorId ? options_.vendorId : px::model::kVendorId;
  id.productId = options_.productId ? options_.productId : px::model::kProductId;
  id.release = kDeviceRelease;
  id.manufacturer = px::model::kVendorName;
  id.product = px::model::kProductName;
  id.serial = options_.serial;
  id.speed = fullSpeed_ ? 1 : 2;
  return id;
}

// ---- NVRAM ----------------------------------------------------------------

uint32_t Px480nDevice::Get32(size_t at) const { return ReadBE32(&nvram_[at]); }
// Big-endian accessors at byte offsets into nvram_; callers pass offsets from the nvram layout and
// must keep the field inside the record.
void Px480nDevice::Put32(size_t at, uint32_t v) { WriteBE32(&nvram_[at], v); }
uint16_t Px480nDevice::Get16(size_t at) const { return ReadBE16(&nvram_[at]); }
void Px480nDevice::Put16(size_t at, uint16_t v) { WriteBE16(&nvram_[at], v); }

// Builds a fresh record: all zeros, then the defaults, with the born date taken from the current
// UTC time. The serial is cut to kSerialLength bytes and, like the two names, copied without a
// terminator into the zeroed record. The power-off time is 240 only when the options grant
// power-off ability, else 0.
void Px480nDevice::FactoryNvram() {
  nvram_.fill(0);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The born date: the driver refuses the settings of a scanner without one.
  Put16(nvram::kBornMonth, uint16_t(tm.tm_mon + 1));
  Put16(nvram::kBornDay, uint16_t(tm.tm_mday));
  Put16(nvram::kBornYear, uint16_t(tm.tm_year + 1900));
  Put16(nvram::kVerticalMagnification, 1000);
  Put16(nvram::kHorizontalMagnification, 1000);
  nvram_[nvram::kCcdType] = 0x01;
  nvram_[nvram::kScanSpeed] = 0x01;
  std::memcpy(&nvram_[nvram::kSerial], options_.serial.data(),
              std::min<size_t>(options_.serial.size(), nvram::kSerialLength));
  Put16(nvram::kPowerSavingTime, 15);
  Put16(nvram::kPowerOffTime, options_.powerOffAbility ? 240 : 0);
  std::memcpy(&nvram_[nvram::kIdentifyInfo], "PX480n", 6);
  std::memcpy(&nvram_[nvram::kFormalName], "Pellix 480n", 11);
}

// In-memory mode builds a factory record and never touches disk. Otherwise a file of at least 257
// bytes supplies the record, with any extra bytes ignored; a missing or shorter file is replaced
// by a factory record that is saved at once.
void Px480nDevice::LoadNvram() {
  if (options_.nvramInMemory) {
    FactoryNvram();
    return;
  }
  FlushNvram(options_.nvramFile);  // what this process left for it is in it
  std::ifstream in(options_.nvramFile, std::ios::binary);
  if (in) {
    std::array<uint8_t, 257> buf{};
    in.read(reinterpret_cast<char*>(buf.data()), buf.size());
    if (in.gcount() == std::streamsize(buf.size())) {
      nvram_ = buf;
      return;
    }
  }
  FactoryNvram();
  SaveNvram();
}

void Px480nDevice::SaveNvram() const {
  // Written behind the command, whole under a private name and renamed into
  // place: the command never waits for the disk, a crash never leaves half
  // a record, and a link planted at either name is not followed.
  if (options_.nvramInMemory) return;
  WriteNvramBehind(options_.nvramFile, nvram_);
}

// Format 1 puts the page length in byte 3 and the first kRecordLength record bytes from offset 4.
// Format 2 puts a 16-bit big-endian length in bytes 3-4 and the whole record from offset 5. Byte 2
// names the format, and bytes 0-1 stay zero for DispatchNew to fill with the control id.
std::vector<uint8_t> Px480nDevice::NvramPage(uint8_t format) const {
  std::vector<uint8_t> page;
  if (format == 1) {
    page.assign(nvram::kFormat1PageLength, 0);
    page[2] = 1;
    page[3] = uint8_t(nvram::kFormat1PageLength);
    std::memcpy(&page[4], nvram_.data(), nvram::kRecordLength);
  } else {
    page.assign(nvram::kFormat2PageLength, 0);
    page[2] = 2;
    page[3] = uint8_t(nvram::kFormat2PageLength >> 8);
    page[4] = uint8_t(nvram::kFormat2PageLength);
    std::memcpy(&page[5], nvram_.data(), nvram_.size());
  }
  return page;
}

// An unknown tag gives an empty answer, which Execute turns into one zero byte with an
// incorrect-length sense when the host asked for data. Byte 3 holds the answer's total length,
// header included: a 6-byte tag gives 10.
std::vector<uint8_t> Px480nDevice::NvramTagAnswer(uint16_t tag) const {
  const nvram::Tag* t = nvram::FindTag(tag);
  if (!t) return {};
  std::vector<uint8_t> a(4 + t->length, 0);
  a[2] = 1;
  a[3] = uint8_t(a.size());
  std::memcpy(&a[4], &nvram_[t->offset], t->length);
  return a;
}

// The page needs its 4-byte header. At most the tag's length is copied, so a short page updates
// only the tag's leading bytes and a long page's excess is ignored; the record is saved straight
// away.
std::optional<Sense> Px480nDevice::WriteNvramTag(uint16_t tag, std::span<const uint8_t> page) {
  const nvram::Tag* t = nvram::FindTag(tag);
  if (!t || page.size() < 4) return InvalidField();
  size_t n = std::min<size_t>(page.size() - 4, t->length);
  std::memcpy(&nvram_[t->offset], &page[4], n);
  SaveNvram();
  return std::nullopt;
}

// Adds n to the 32-bit big-endian counter; the unsigned sum wraps past 0xFFFFFFFF.
void Px480nDevice::CountPage(px::emu::Counter counter, uint32_t n) {
  std::lock_guard lock(mutex_);
  size_t at = CounterOffset(counter);
  Put32(at, Get32(at) + n);
  // A page moves several counters in one command: the record is written
  // once when the command is through.
  if (countingDepth_)
    countersDirty_ = true;
  else
    SaveNvram();
}

// Counters moved inside a command or a data transfer are written once at
// its end.
class Px480nDevice::CountingScope {
 public:
  // Scopes nest, since Produce can run inside Execute through Vanish and DropQueued; only the
  // outermost scope writes, and only when a counter moved meanwhile.
  explicit CountingScope(Px480nDevice* device) : device_(device) { ++device_->countingDepth_; }
  ~CountingScope() {
    if (--device_->countingDepth_ == 0 && device_->countersDirty_) {
      device_->countersDirty_ = false;
      device_->SaveNvram();
    }
  }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

 private:
  Px480nDevice* device_;
};

uint32_t Px480nDevice::Counter(px::emu::Counter c) const {
  std::lock_guard lock(mutex_);
  return Get32(CounterOffset(c));
}

// Only the first 128 bytes of the 257-byte record are copied.
std::array<uint8_t, 128> Px480nDevice::NvramRecord() const {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 128> r{};
  std::memcpy(r.data(), nvram_.data(), r.size());
  return r;
}

uint16_t Px480nDevice::PowerSavingMinutes() const {
  std::lock_guard lock(mutex_);
  return Get16(nvram::kPowerSavingTime);
}
uint16_t Px480nDevice::PowerOffMinutes() const {
  std::lock_guard lock(mutex_);
  return Get16(nvram::kPowerOffTime);
}

// ---- Lamp ------------------------------------------------------------------

uint32_t Px480nDevice::LampWarmupLeftMs() const {
  std::lock_guard lock(mutex_);
  if (!lampOn_) return options_.lampWarmupMs;
  uint64_t ready = lampOnAtMs_ + options_.lampWarmupMs;
  uint64_t now = EmuNowMs();
  return now >= ready ? 0 : uint32_t(ready - now);
}

// 0 off, 1 lit and ready, 2 warming up.
uint8_t Px480nDevice::LampStatus() const {
  if (!lampOn_) return 0;
  return LampWarmupLeftMs() ? 2 : 1;
}

// ---- Bulk pipes ------------------------------------------------------------

void Px480nDevice::QueueUnit(std::vector<uint8_t> data, uint64_t readyAt, bool stall) {
  Unit u;
  u.data = std::move(data);
  u.readyAtMs = readyAt;
  u.stall = stall;
  bulkIn_.push_back(std::move(u));
}

void Px480nDevice::DropQueued() {
  // Data the host never takes was still produced: the engine's page moves
  // on and its sense stays pending as if the data had gone out.
  for (size_t i = 0; i < bulkIn_.size(); ++i)
    if (bulkIn_[i].deferred) Produce(i, {});
  // Units are cleared only after the loop, so Produce's index and its look at the following status
  // unit stay valid.
  bulkIn_.clear();
  answerPending_ = false;
}

// The lock covers the decision and ReceiveBlock, and NotifyChange runs only after it is released;
// a refused request returns without notifying.
UsbStatus Px480nDevice::Control(const SetupPacket& setup, std::span<const uint8_t> out,
                                std::vector<uint8_t>* in) {
  {
    std::lock_guard lock(mutex_);
    if (!plugged_) return UsbStatus::kGone;
    if (setup.bmRequestType == kHandleTestRequestType && setup.bRequest == kHandleTestRequest &&
        setup.wValue == kHandleTestValue) {
      // The classic driver's handle test: one byte while the scanner is
      // there (a stall fault on opcode 0x0C refuses it).
      auto fault = MatchFault(kHandleTestRequest, -1);
      // MatchFault is asked with opcode 0x0C and no data type, so any armed fault for opcode 0x0C
      // or for any opcode, with no data type, is used up here even when it is not a stall.
      if (fault && fault->kind == Fault::Kind::kStall) return UsbStatus::kStall;
      if (in) in->assign(1, 0x01);
      return UsbStatus::kOk;
    }
    if (setup.bmRequestType != kCommandRequestType || setup.bRequest != kCommandRequest ||
        out.size() != kNewBlockLength) {
      // Anything but a command block is not ours: the control pipe stalls
      // (the classic driver's handle test ends at the first stall).
      if (in) in->clear();
      return UsbStatus::kStall;
    }
    ReceiveBlock(Framing::kNew, out);
  }
  NotifyChange();
  return UsbStatus::kOk;
}

// Bulk out carries two things: the data phase of a command waiting in current_, and
// first-generation blocks. A pending data phase takes the write first, so a 10-byte write at that
// point is data, not a block. Any other write stalls bulk out until ResetPipe.
UsbStatus Px480nDevice::BulkOut(std::span<const uint8_t> data, size_t* accepted) {
  UsbStatus st = UsbStatus::kOk;
  *accepted = 0;
  {
    std::lock_guard lock(mutex_);
    if (!plugged_) return UsbStatus::kGone;
    if (bulkOutStalled_) return UsbStatus::kStall;
    // Example: with outLength 100 and 60 bytes already in, a 64-byte write is cut to 40 and
    // counted as a violation, and the now complete command runs at once.
    if (current_ && current_->outLength > current_->outData.size()) {
      size_t want = current_->outLength - current_->outData.size();
      size_t n = std::min(want, data.size());
      // The data phase is exactly the block's transfer length; a longer write
      // is the host's fault and its excess is not taken.
      if (data.size() > want) ++violations_;
      current_->outData.insert(current_->outData.end(), data.begin(), data.begin() + n);
      *accepted = n;
      if (current_->outData.size() == current_->outLength) {
        Command cmd = std::move(*current_);
        current_.reset();
        Execute(cmd);
      }
    } else if (data.size() == kFirstBlockLength) {
      ReceiveBlock(Framing::kFirst, data);
      *accepted = data.size();
    } else {
      ++violations_;
      bulkOutStalled_ = true;
      st = UsbStatus::kStall;
    }
  }
  NotifyChange();
  return st;
}

// Serves bytes from the front unit only. When nothing is ready, r comes back as it was made, with
// retryAtMs set if the front unit is merely waiting for its time.
TakeResult Px480nDevice::TakeBulkIn(std::span<uint8_t> into, size_t* taken) {
  std::lock_guard lock(mutex_);
  TakeResult r;
  *taken = 0;
  if (!plugged_) {
    r.status = UsbStatus::kGone;
    return r;
  }
  if (bulkInStalled_) {
    r.status = UsbStatus::kStall;
    return r;
  }
  if (bulkIn_.empty()) return r;
  Unit& head = bulkIn_.front();
  uint64_t now = EmuNowMs();
  if (head.held) return r;  // pumped again at its release
  if (head.readyAtMs > now) {
    r.retryAtMs = head.readyAtMs;
    return r;
  }
  // The stall is reported once: the unit's flag is cleared, but the pipe stays stalled until
  // ResetPipe, which also drops the queue.
  if (head.stall) {
    bulkInStalled_ = true;
    head.stall = false;
    r.status = UsbStatus::kStall;
    return r;
  }
  if (head.deferred && into.size() >= head.deferred->length) {
    // The whole transfer fits: the engine writes it where the host reads it.
    *taken = Produce(0, into);
    bulkIn_.pop_front();
  } else {
    // Otherwise the engine fills the unit's own buffer, and the host takes it in pieces tracked by
    // offset.
    if (head.deferred) Produce(0, {});
    size_t left = head.data.size() - head.offset;
    size_t n = std::min(into.size(), left);
    if (n) std::memcpy(into.data(), head.data.data() + head.offset, n);
    *taken = n;
    head.offset += n;
    // Vanish and power-cycle faults act only after the last byte of their unit is gone; their
    // flags are read before pop_front destroys the unit. A power cycle reloads the NVRAM and
    // relights the lamp.
    if (head.offset >= head.data.size()) {
      const bool vanish = head.vanish;
      const bool powerCycle = head.powerCycle;
      bulkIn_.pop_front();
      if (vanish) Vanish();
      if (powerCycle) {
        Vanish();
        PowerUp();
      }
    }
  }
  // Once bulk in is drained the answer counts as read, so ReceiveBlock no longer treats the next
  // block as arriving too early.
  if (bulkIn_.empty()) answerPending_ = false;
  r.ready = true;
  return r;
}

// Hands out one record per call; bytes past max are discarded with it.
TakeResult Px480nDevice::TakeEvent(size_t max, std::vector<uint8_t>* out) {
  std::lock_guard lock(mutex_);
  TakeResult r;
  out->clear();
  if (!plugged_) {
    r.status = UsbStatus::kGone;
    return r;
  }
  if (events_.empty()) return r;
  std::vector<uint8_t> rec = std::move(events_.front());
  events_.pop_front();
  out->assign(rec.begin(), rec.begin() + std::min(max, rec.size()));
  r.ready = true;
  return r;
}

// Resetting bulk in clears its stall and drops every queued answer; resetting bulk out clears its
// stall and abandons a command still waiting for data. Other pipe numbers change nothing but still
// notify.
void Px480nDevice::ResetPipe(uint32_t pipe) {
  {
    std::lock_guard lock(mutex_);
    if (pipe == kPipeBulkIn) {
      bulkInStalled_ = false;
      DropQueued();
    } else if (pipe == kPipeBulkOut) {
      bulkOutStalled_ = false;
      current_.reset();
    }
  }
  NotifyChange();
}

void Px480nDevice::PipeCancelled(uint32_t) {}

void Px480nDevice::Unplugged() {
  {
    std::lock_guard lock(mutex_);
    Vanish();
  }
  NotifyChange();
}

// Gone from the bus: whatever was under way is lost.  The bus only learns of
// it when it is unplugged; until then every transfer finds the device gone.
void Px480nDevice::Vanish() {
  // Runs with the lock held. Faults, the standing condition, the command log and the NVRAM record
  // survive this; PowerUp reloads the record.
  plugged_ = false;
  DropQueued();
  current_.reset();
  pendingSense_.reset();
  events_.clear();
  bulkInStalled_ = bulkOutStalled_ = false;
  engine_->Cancel();
}

void Px480nDevice::PluggedIn() {
  {
    std::lock_guard lock(mutex_);
    PowerUp();
  }
  NotifyChange();
}

// In in-memory mode LoadNvram builds a fresh factory record, so counters and settings do not
// survive a power cycle there; with a file, the last save is read back. The lamp comes on and its
// warm-up restarts.
void Px480nDevice::PowerUp() {
  plugged_ = true;
  lampOn_ = true;
  lampOnAtMs_ = EmuNowMs();
  LoadNvram();
}

// ---- Commands --------------------------------------------------------------

void Px480nDevice::ReceiveBlock(Framing framing, std::span<const uint8_t> block) {
  // A new block while the previous command still waits for its data or has
  // answers queued: the host broke the protocol; the old command is dropped.
  if (current_) {
    ++violations_;
    current_.reset();
  }
  // Stale-data units from ArmFault do not set answerPending_ on their own, so a new block arriving
  // with only those queued leaves them in place.
  if (answerPending_ && !bulkIn_.empty()) {
    ++violations_;
    DropQueued();
  }
  answerPending_ = false;

  // The block is copied into the fixed command buffer, cut to its size, and outLength is chosen by
  // opcode. Example: a New SET WINDOW with bytes 8-10 of 00 00 50 waits in current_ for 80 bytes
  // of bulk-out data, while a command with no data out runs at once.
  Command cmd;
  cmd.framing = framing;
  std::memcpy(cmd.block.data(), block.data(), std::min(block.size(), cmd.block.size()));
  const uint8_t* b = cmd.block.data();
  if (framing == Framing::kNew) {
    switch (b[0]) {
      case kOpSetWindow: cmd.outLength = ReadBE24(&b[8]); break;
      case kOpSend: cmd.outLength = ReadBE32(&b[7]); break;
      case kOpMediaCheck: cmd.outLength = b[9] == 2 ? b[10] : 0; break;
      default: break;
    }
  } else {
    switch (b[0]) {
      case kOp1SetWindow:
      case kOp1Send: cmd.outLength = ReadBE24(&b[6]); break;
      default: break;
    }
  }
  if (cmd.outLength > 0) {
    current_ = std::move(cmd);
    return;
  }
  Execute(cmd);
}

// Walks the armed faults in arming order; a negative opcode or data type matches any. A matching
// fault whose nth is above 1 only counts down, so nth 3 lets two matching commands through and
// fires on the third. A firing fault is copied out and erased once its times count reaches zero.
std::optional<Fault> Px480nDevice::MatchFault(uint8_t opcode, int dataType) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->opcode >= 0 && it->opcode != opcode) continue;
    if (it->dataType >= 0 && it->dataType != dataType) continue;
    if (it->nth > 1) {
      --it->nth;
      continue;
    }
    Fault f = *it;
    if (--it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Px480nDevice::Execute(Command& cmd) {
  // Counters moved by the dispatch, the engine or a Vanish during this command are saved once,
  // when the scope ends.
  CountingScope counting(this);
  const uint8_t* b = cmd.block.data();
  bool isNew = cmd.framing == Framing::kNew;
  bool readWrite = isNew ? (b[0] == kOpRead || b[0] == kOpSend) : (b[0] == kOp1Read || b[0] == kOp1Send);
  // Only reads and sends have a data type: New blocks hold it big-endian in bytes 3-4,
  // first-generation blocks in byte 2. Other commands use -1, so only faults with no data type
  // match them.
  int dataType = readWrite ? (isNew ? ReadBE16(&b[3]) : b[2]) : -1;

  CommandRecord rec;
  rec.framing = cmd.framing;
  rec.block.assign(b, b + (isNew ? kNewBlockLength : kFirstBlockLength));
  rec.dataType = dataType < 0 ? 0 : uint16_t(dataType);
  rec.receivedMicros = EmuNowMicros();

  // At most one fault is taken per command.
  std::optional<Fault> fault = MatchFault(b[0], dataType);
  uint64_t readyAt = EmuNowMs();
  Answer answer;
  // A no-answer fault queues nothing: the host gets neither data nor status, and the log shows
  // status 0xFF.
  if (fault && fault->kind == Fault::Kind::kNoAnswer) {
    rec.status = 0xFF;
    Log(std::move(rec));
    return;
  }
  // Without a fault, kind holds a value that every later test guards with fault &&.
  const Fault::Kind kind = fault ? fault->kind : Fault::Kind::kCheckCondition;
  // These faults bend the data phase of the answer the scanner builds.
  const bool shaped = fault && (kind == Fault::Kind::kShortData || kind == Fault::Kind::kLongData ||
                                kind == Fault::Kind::kPatch || kind == Fault::Kind::kVanish);
  if (shaped && kind == Fault::Kind::kVanish && DataInLength(b, isNew) == 0) {
    // Gone before it could answer at all.
    Vanish();
    rec.status = 0xFF;
    Log(std::move(rec));
    return;
  }
  std::optional<DeferredRead> deferred;
  if (fault && kind == Fault::Kind::kCheckCondition) {
    // The command is refused before it runs; a data-in command still ends
    // its data phase with a byte (or the bytes the fault names) so the host
    // gets to the status.
    answer.inLength = DataInLength(b, isNew);
    answer.dataIn = answer.inLength > 0;
    // With bytes 0 the data is empty here, and the branch below still sends one zero byte.
    answer.data.assign(std::min(fault->bytes, answer.inLength), 0x5A);
    answer.sense = fault->sense;
  } else if (!shaped && (deferred = DeferrableRead(cmd))) {
    answer.dataIn = true;
    answer.inLength = deferred->length;
  } else {
    answer = Dispatch(cmd);
  }
  // A slow fault delays every unit of this answer, status included.
  if (fault && kind == Fault::Kind::kSlow) readyAt += fault->delayMs;
  // A stall fault marks only the first unit queued; stall is cleared once a data unit has taken
  // it.
  bool stall = fault && kind == Fault::Kind::kStall;

  rec.length = answer.inLength ? answer.inLength : cmd.outLength;
  // Index of this command's first unit, used by the hold fault.
  const size_t firstUnit = bulkIn_.size();
  if (deferred) {
    // Produced when the host takes it; its status is settled then.
    deferred->logSeq = logged_;
    QueueUnit({}, readyAt, stall);
    bulkIn_.back().deferred = deferred;
    stall = false;
  } else if (shaped && answer.dataIn && answer.inLength > 0) {
    ShapeData(*fault, answer);
    QueueUnit(std::move(answer.data), readyAt, stall);
    stall = false;
    // A vanish fault queues no status: the device vanishes when the host takes the last of the cut
    // bytes.
    if (kind == Fault::Kind::kVanish) {
      bulkIn_.back().vanish = true;
      rec.status = 0xFF;
      answerPending_ = true;
      Log(std::move(rec));
      return;
    }
  } else if (answer.dataIn && answer.inLength > 0) {
    // Example: a 36-byte request answered with 20 bytes and no sense gets an incorrect-length
    // sense with information 16, and status 2.
    if (answer.data.size() > answer.inLength) answer.data.resize(answer.inLength);
    if (answer.data.size() < answer.inLength && !answer.sense) {
      // Never a short transfer with good status.
      Sense ili;
      ili.key = sense::kIncorrectLength;
      ili.information = uint32_t(answer.inLength - answer.data.size());
      answer.sense = ili;
    }
    // The data phase carries at least one byte here.
    if (answer.data.empty()) answer.data.push_back(0);
    QueueUnit(std::move(answer.data), readyAt, stall);
    stall = false;
  }
  // Status 2 leaves the sense pending for the next request sense. The New status unit echoes the
  // control id from bytes 1-2 before the status; the first-generation status unit is the status
  // byte alone.
  uint8_t status = answer.sense ? 2 : 0;
  if (answer.sense) pendingSense_ = answer.sense;
  if (isNew)
    QueueUnit({b[1], b[2], status}, readyAt, stall);
  else
    QueueUnit({status}, readyAt, stall);
  // A power cycle follows the status unit. A hold stops bulk in at the command's first unit, so
  // data and status wait together.
  if (fault && kind == Fault::Kind::kPowerCycle) bulkIn_.back().powerCycle = true;
  if (fault && kind == Fault::Kind::kHold) bulkIn_[firstUnit].held = true;
  answerPending_ = true;
  rec.status = status;
  rec.answeredMicros = EmuNowMicros();
  Log(std::move(rec));
}

// The data unit a fault bends.  Apart from kPatch, which keeps the answer's
// own ending, the status that follows is good whatever the data.
void Px480nDevice::ShapeData(const Fault& fault, Answer& answer) const {
  std::vector<uint8_t>& data = answer.data;
  switch (fault.kind) {
    // Short data keeps min(bytes, inLength) bytes, padding with zeros if the answer was shorter.
    // Long data pads to inLength with zeros, then adds bytes of 0xA5 past it: inLength 8, 5 bytes
    // of data and bytes 4 give 8, then 12. Vanish cuts the data to at most bytes, padding with
    // 0x5A.
    case Fault::Kind::kShortData:
      data.resize(std::min<size_t>(fault.bytes, answer.inLength));
      answer.sense.reset();
      break;
    case Fault::Kind::kLongData:
      data.resize(std::max<size_t>(data.size(), answer.inLength), 0);
      data.resize(answer.inLength + size_t(fault.bytes), 0xA5);
      answer.sense.reset();
      break;
    case Fault::Kind::kVanish:
      data.resize(std::min<size_t>(fault.bytes, answer.inLength), 0x5A);
      break;
    // A patch grows the data to reach patchAt plus the patch's length, is then cut to inLength and
    // leaves at least one byte. Its sense stands, and Execute adds no incorrect-length sense to
    // shaped data.
    case Fault::Kind::kPatch:
      if (data.size() < size_t(fault.patchAt) + fault.patch.size())
        data.resize(size_t(fault.patchAt) + fault.patch.size(), 0);
      std::copy(fault.patch.begin(), fault.patch.end(), data.begin() + fault.patchAt);
      if (data.size() > answer.inLength) data.resize(answer.inLength);
      if (data.empty()) data.push_back(0);
      break;
    default: break;
  }
}

// logged_ counts every record ever logged, so logged_ - log_.size() is the sequence number of the
// oldest record kept.
void Px480nDevice::Log(CommandRecord rec) {
  log_.push_back(std::move(rec));
  ++logged_;
  if (log_.size() > kCommandLogLimit) log_.pop_front();
}

// Image reads go through the engine when the host takes their data; the
// pages the core answers itself and every faulted command are answered at
// once.
std::optional<Px480nDevice::DeferredRead> Px480nDevice::DeferrableRead(const Command& cmd) const {
  const uint8_t* b = cmd.block.data();
  DeferredRead d;
  if (cmd.framing == Framing::kNew) {
    if (b[0] != kOpRead || ReadBE16(&b[3]) != kTypeImage) return std::nullopt;
    d.length = ReadBE32(&b[7]);
    // New reads carry the control id from bytes 1-2 in their origin; first-generation reads have
    // none.
    d.origin = {Framing::kNew, ReadBE16(&b[1])};
  } else {
    if (b[0] != kOp1Read || b[2] != kTypeImage) return std::nullopt;
    d.length = ReadBE24(&b[6]);
    d.origin = {Framing::kFirst, 0};
  }
  // Zero-length image reads, and image reads the engine does not serve, fall back to Dispatch.
  if (d.length == 0 || !engine_->ServesRead(kTypeImage)) return std::nullopt;
  d.dataType = kTypeImage;
  return d;
}

// Runs the engine for the deferred unit at `unit` of bulk in, into `into`
// when it holds the whole transfer, else into the unit itself; settles the
// status unit behind it as an answer given at command time would have.
// Answers the bytes of data.
size_t Px480nDevice::Produce(size_t unit, std::span<uint8_t> into) {
  CountingScope counting(this);
  Unit& u = bulkIn_[unit];
  const DeferredRead d = *u.deferred;
  u.deferred.reset();
  // The direct path needs the host buffer to hold the whole length; otherwise the unit is sized to
  // the length and then trimmed to what the engine wrote.
  const bool direct = into.size() >= d.length;
  if (!direct) u.data.resize(d.length);
  std::span<uint8_t> dst = direct ? into.first(d.length) : std::span<uint8_t>(u.data);
  ReadAnswer r = engine_->Read(d.dataType, dst, d.origin);
  size_t n = std::min<size_t>(r.bytes, d.length);
  Outcome s = r.sense;
  if (n < d.length && !s) {
    // Never a short transfer with good status.
    Sense ili;
    ili.key = sense::kIncorrectLength;
    ili.information = uint32_t(d.length - n);
    s = ili;
  }
  // Deferred reads have a non-zero length, so dst holds room for the one zero byte that keeps the
  // data phase from being empty.
  if (n == 0) {
    dst[0] = 0;
    n = 1;
  }
  if (!direct) u.data.resize(n);
  // Finds this command's log record by sequence number; a record already dropped from the log is
  // skipped.
  const uint64_t first = logged_ - log_.size();
  CommandRecord* rec = d.logSeq >= first ? &log_[size_t(d.logSeq - first)] : nullptr;
  if (rec) rec->answeredMicros = EmuNowMicros();
  if (s) {
    pendingSense_ = s;
    // The status unit queued right behind holds its status in its last byte in both framings, so a
    // sense turns it to 2 before the host reads it.
    if (unit + 1 < bulkIn_.size()) bulkIn_[unit + 1].data.back() = 2;
    if (rec) rec->status = 2;
  }
  return n;
}

Px480nDevice::Answer Px480nDevice::Dispatch(Command& cmd) {
  return cmd.framing == Framing::kNew ? DispatchNew(cmd) : DispatchFirst(cmd);
}

// A pending sense is handed out once; with none pending, the standing condition is returned on
// every call and stays set.
std::optional<Sense> Px480nDevice::TakeSenseForRequest() {
  if (pendingSense_) {
    auto s = pendingSense_;
    pendingSense_.reset();
    return s;
  }
  return standing_;
}

Px480nDevice::Answer Px480nDevice::DispatchNew(Command& cmd) {
  const uint8_t* b = cmd.block.data();
  CommandOrigin origin{Framing::kNew, ReadBE16(&b[1])};
  Answer a;
  // dataIn only records the requested length; Execute trims or pads the data to it.
  auto dataIn = [&](uint32_t length) {
    a.dataIn = true;
    a.inLength = length;
  };
  switch (b[0]) {
    case kOpRequestSense: {
      dataIn(b[10]);
      // With no sense at all, a default-constructed Sense is reported.
      Sense s = TakeSenseForRequest().value_or(Sense{});
      a.data = SensePageNew(s);
      break;
    }
    case kOpInquiry: {
      dataIn(b[10] ? b[10] : 256);
      // A non-zero byte 4 is refused, but the data-in length is already set, so the host still
      // gets one byte before the check condition.
      if (b[4] != 0) {
        a.sense = InvalidField();
        break;
      }
      a.data = pages::InquiryPage(options_);
      break;
    }
    case kOpMediaCheck: {
      if (b[9] == 2) break;  // the host sent media data: accepted
      dataIn(b[10]);
      MediaAnswer m = engine_->MediaCheck(origin);
      a.data = {0, 0, 0, 5, m.adfStatus};
      // The engine's pending condition waits for the next request sense, while this command itself
      // ends with good status.
      if (m.pending) pendingSense_ = m.pending;
      break;
    }
    // Reserve and Release pass byte 11 to the engine.
    case kOpReserve: a.sense = engine_->Reserve(b[11], origin); break;
    case kOpRelease: a.sense = engine_->Release(b[11], origin); break;
    case kOpSetWindow:
      // The window is kept for LastWindow even when the engine refuses it.
      window_ = cmd.outData;
      a.sense = engine_->SetWindow(cmd.outData, origin);
      break;
    case kOpRead: {
      uint32_t length = ReadBE32(&b[7]);
      a = ReadNew(ReadBE16(&b[3]), length, origin);
      a.dataIn = true;
      a.inLength = length;
      break;
    }
    case kOpSend: a.sense = SendNew(ReadBE16(&b[3]), cmd.outData, origin); break;
    // Reset drops the pending sense but keeps the standing condition.
    case kOpReset:
      pendingSense_.reset();
      engine_->Reset();
      break;
    default: a.sense = InvalidCommand(); break;
  }
  // Pages the host reads start with the control id it sent, except image
  // data and the raster, which are raw.
  if (a.dataIn && a.data.size() >= 2) {
    uint16_t type = b[0] == kOpRead ? ReadBE16(&b[3]) : 0xFFFF;
    if (type != kTypeImage && type != 0x9A && type != 0x9B) {
      a.data[0] = b[1];
      a.data[1] = b[2];
    }
  }
  return a;
}

// The calibration raster: a 5-byte header, then the format's lines of the
// backing plate, each pixel a little off the plate's level; a colour line
// is three rows (red, green, blue).  As long as the host asks.
std::vector<uint8_t> Px480nDevice::CalibrationRaster(bool colour, uint32_t length) const {
  const auto format = pages::CalibrationFormat();
  const uint32_t width = ReadBE16(&format[0]);
  const uint32_t bytes = format[2] ? format[2] : 1;
  const uint32_t lines = format[3];
  const uint32_t rows = colour ? 3 : 1;
  // need counts the header and every byte of the format's lines, and header bytes 3-4 keep its low
  // 16 bits. Only min(need, length) bytes are filled; the rest stay zero.
  const uint32_t need = 5 + width * bytes * rows * lines;
  std::vector<uint8_t> raster(length, 0);
  raster[0] = 0, raster[1] = 0;
  if (length >= 5) {
    raster[3] = uint8_t(need >> 8);
    raster[4] = uint8_t(need);
  }
  static constexpr uint8_t kPlate[3] = {208, 208, 208};
  for (uint32_t at = 5; at < std::min(need, length); ++at) {
    const uint32_t i = (at - 5) / bytes;
    const uint32_t x = i % width, row = i / width % rows, line = i / width / rows;
    const uint8_t level = uint8_t(kPlate[row] - 2 + (x * 7 + line * 3) % 5);
    // For two-byte pixels the second byte of each pixel is zero.
    raster[at] = (bytes == 2 && (at - 5) % 2 == 1) ? 0 : level;
  }
  return raster;
}

Px480nDevice::Answer Px480nDevice::ReadNew(uint16_t type, uint32_t length, const CommandOrigin& origin) {
  Answer a;
  switch (type) {
    case kTypeNvramRead: a.data = NvramPage(options_.nvramFormat); break;
    // New pages carry their length in byte 3; the lamp page puts LampStatus at byte 4.
    case kTypeLamp: a.data = {0, 0, 0, 5, LampStatus()}; break;
    case kTypeButtons: {
      a.data.assign(21, 0);
      a.data[3] = 21;
      a.data[5 + 6] = led_;  // Func Num: the function shown on the indicator
      break;
    }
    case kTypeDuplexMode: {
      DuplexTransferMode m = engine_->GetDuplexTransferMode();
      // The duplex page gives the mode at byte 4 and the engine's line count big-endian at bytes
      // 5-6.
      a.data = {0, 0, 0, 7, m.mode, uint8_t(m.lines >> 8), uint8_t(m.lines)};
      break;
    }
    case kTypeCalibrationFormat: {
      a.data.assign(36, 0);
      // Byte 2 reads 3 when the options say calibration is not needed; the format record follows
      // from byte 4.
      a.data[2] = options_.calibrationNotNeeded ? 3 : 0;
      a.data[3] = 36;
      auto rec = pages::CalibrationFormat();
      std::memcpy(&a.data[4], rec.data(), rec.size());
      break;
    }
    case kTypeCalibrationGray:
    case kTypeCalibrationColour: a.data = CalibrationRaster(type == kTypeCalibrationColour, length); break;
    default:
      if (type >= kTypeNvramTagFirst && type <= kTypeNvramTagLast) {
        uint16_t tag = uint16_t(type - 0xFF);
        // Format 1 records have no tags 11 and 12.
        if ((tag == 11 || tag == 12) && options_.nvramFormat == 1) {
          a.sense = InvalidField();
        } else {
          a.data = NvramTagAnswer(tag);
        }
      } else if (!classic_.Read(type, length, &a.data, &a.sense)) {
        // Types the classic handler does not take go to the engine, which refuses any type it does
        // not serve.
        a = ReadFromEngine(type, length, origin);
      }
  }
  return a;
}

std::optional<Sense> Px480nDevice::SendNew(uint16_t type, std::span<const uint8_t> page,
                                           const CommandOrigin& origin) {
  // Every sent page is kept for LastSent before it is checked, refused pages included.
  sent_[type].assign(page.begin(), page.end());
  switch (type) {
    // A format 1 page holds its own length in byte 3 and the record from byte 6. A format 2 page
    // holds a 16-bit big-endian length in bytes 3-4 and the record from byte 7. Each must be
    // exactly its write length; anything else is refused and leaves the record unchanged.
    case kTypeNvramWrite: {
      // Either record format, told by byte 2.
      if (page.size() >= 6 && page[2] == 1 && page.size() == size_t(page[3]) &&
          page.size() == nvram::kFormat1WriteLength) {
        std::memcpy(nvram_.data(), &page[6], nvram::kRecordLength);
      } else if (page.size() >= 7 && page[2] == 2 && page.size() == ReadBE16(&page[3]) &&
                 page.size() == nvram::kFormat2WriteLength) {
        std::memcpy(nvram_.data(), &page[7], nvram_.size());
      } else {
        return InvalidParameter();
      }
      SaveNvram();
      return std::nullopt;
    }
    case kTypeFlash: {
      // The flash page has a 9-byte header whose bytes 3-6 give the payload length: a 41-byte page
      // must say 32.
      if (page.size() < 9 || ReadBE32(&page[3]) != page.size() - 9) return InvalidParameter();
      return AcceptFlash(page.subspan(9));
    }
    case kTypeLed:
      // LED numbers run from 0 to 9.
      if (page.size() < 5 || page[4] > 9) return InvalidParameter();
      led_ = page[4];
      return std::nullopt;
    case kTypePowerSaving:
    case kTypePowerOff: {
      if (page.size() < 6) return InvalidParameter();
      // The minutes are big-endian at bytes 4-5.
      Put16(type == kTypePowerSaving ? nvram::kPowerSavingTime : nvram::kPowerOffTime, ReadBE16(&page[4]));
      SaveNvram();
      return std::nullopt;
    }
    case kTypeLamp: {
      if (page.size() < 5) return InvalidParameter();
      bool on = page[4] != 0;
      // Switching on an unlit lamp restarts its warm-up; switching on a lit lamp keeps the clock
      // running.
      if (on && !lampOn_) lampOnAtMs_ = EmuNowMs();
      lampOn_ = on;
      return std::nullopt;
    }
    default:
      if (type >= kTypeNvramTagFirst && type <= kTypeNvramTagLast)
        return WriteNvramTag(uint16_t(type - 0xFF), page);
      // The classic handler may claim the type and give its own verdict; otherwise the engine gets
      // the table with qualifier 0.
      if (std::optional<Sense> refused; classic_.Send(type, page, &refused)) return refused;
      return engine_->SendTable(type, 0, page, origin);
  }
}

// Flash arrives in pairs. A part longer than 32 bytes that names master or slave firmware at byte
// 8 is held, and the next 10-byte page checks it. Any other page clears the held part and is
// refused, and so is a 10-byte page arriving with no part held.
std::optional<Sense> Px480nDevice::AcceptFlash(std::span<const uint8_t> data) {
  static const char kMaster[] = "master firmware";
  static const char kSlave[] = "slave firmware";
  if (data.size() == 10 && !flashPart_.empty()) {
    // The checksum record of the part just written: the sum of its bytes,
    // little-endian, and its six identifier bytes.
    uint32_t want = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                    (uint32_t(data[3]) << 24);
    // Example: a part whose bytes sum to 0x01020304 needs a record starting 04 03 02 01, followed
    // by the part's first six bytes. The sum wraps at 32 bits, and a failed check drops the part
    // as well.
    uint32_t sum = 0;
    for (uint8_t v : flashPart_) sum += v;
    bool ok = sum == want && std::memcmp(&data[4], flashPart_.data(), 6) == 0;
    if (ok) FlashPartVerified(flashPart_);
    flashPart_.clear();
    if (!ok) return InvalidParameter();
    ++flashAccepted_;
    return std::nullopt;
  }
  bool master = data.size() > 32 && std::memcmp(&data[8], kMaster, 15) == 0;
  bool slave = data.size() > 32 && std::memcmp(&data[8], kSlave, 14) == 0;
  flashPart_.clear();
  if (!master && !slave) return InvalidParameter();
  flashPart_.assign(data.begin(), data.end());
  return std::nullopt;
}

Px480nDevice::Answer Px480nDevice::DispatchFirst(Command& cmd) {
  const uint8_t* b = cmd.block.data();
  CommandOrigin origin{Framing::kFirst, 0};
  Answer a;
  auto dataIn = [&](uint32_t length) {
    a.dataIn = true;
    a.inLength = length;
  };
  switch (b[0]) {
    // Test unit ready with byte 5 set to 0x01 resets. Otherwise its status reports, and so clears,
    // any pending sense, falling back to the standing condition.
    case kOp1TestUnitReady:
      if (b[5] == 0x01) {  // ResetUnit
        pendingSense_.reset();
        engine_->Reset();
      } else {
        a.sense = TakeSenseForRequest();
      }
      break;
    case kOp1RequestSense: {
      dataIn(b[4]);
      Sense s = TakeSenseForRequest().value_or(Sense{});
      a.data = SenseRecordFirst(s, b[4]);
      break;
    }
    case kOp1MediaCheck: {
      dataIn(b[4]);
      // The first-generation media check answers with the status byte alone.
      MediaAnswer m = engine_->MediaCheck(origin);
      a.data = {m.adfStatus};
      if (m.pending) pendingSense_ = m.pending;
      break;
    }
    case kOp1Inquiry: {
      dataIn(b[4]);
      a.data = InquiryRecordFirst();
      // The record is as long as the host asks, up to its 164 bytes.
      if (a.data.size() > b[4]) a.data.resize(b[4]);
      break;
    }
    // First-generation Reserve and Release pass byte 5.
    case kOp1Reserve: a.sense = engine_->Reserve(b[5], origin); break;
    case kOp1Release: a.sense = engine_->Release(b[5], origin); break;
    case kOp1Scan: a.sense = engine_->StartScan(origin); break;
    // Object position is accepted with no effect.
    case kOp1ObjectPosition: break;
    case kOp1SetWindow:
      window_ = cmd.outData;
      a.sense = engine_->SetWindow(cmd.outData, origin);
      break;
    case kOp1Read: {
      // Bytes 4-5 carry a qualifier that ReadFirst ignores; the length is 24-bit at bytes 6-8.
      uint32_t length = ReadBE24(&b[6]);
      a = ReadFirst(b[2], ReadBE16(&b[4]), length, origin);
      a.dataIn = true;
      a.inLength = length;
      break;
    }
    case kOp1Send: a.sense = SendFirst(b[2], ReadBE16(&b[4]), cmd.outData, origin); break;
    default: a.sense = InvalidCommand(); break;
  }
  return a;
}

// First-generation reads return bare records without the New page header. NVRAM, lamp, buttons
// (LED at byte 6) and the calibration format record are built here; everything else goes to the
// engine, with no classic handler step.
Px480nDevice::Answer Px480nDevice::ReadFirst(uint8_t type, uint16_t, uint32_t length,
                                             const CommandOrigin& origin) {
  Answer a;
  switch (type) {
    // The NVRAM read gives the record's first kRecordLength bytes.
    case kTypeNvramRead: a.data.assign(nvram_.begin(), nvram_.begin() + nvram::kRecordLength); break;
    case kTypeLamp: a.data = {LampStatus()}; break;
    case kTypeButtons:
      a.data.assign(16, 0);
      a.data[6] = led_;
      break;
    case kTypeCalibrationFormat: {
      auto rec = pages::CalibrationFormat();
      a.data.assign(rec.begin(), rec.end());
      break;
    }
    default: a = ReadFromEngine(type, length, origin);
  }
  return a;
}

// The engine writes into a buffer of the requested length and reports how many bytes it wrote, and
// the data is trimmed to that. Execute adds an incorrect-length sense if the data falls short and
// carries no sense of its own.
Px480nDevice::Answer Px480nDevice::ReadFromEngine(uint16_t type, uint32_t length, const CommandOrigin& origin) {
  Answer a;
  if (!engine_->ServesRead(type)) {
    a.sense = InvalidField();
    return a;
  }
  a.data.resize(length);
  ReadAnswer r = engine_->Read(type, a.data, origin);
  a.data.resize(std::min<size_t>(r.bytes, length));
  a.sense = r.sense;
  return a;
}

std::optional<Sense> Px480nDevice::SendFirst(uint8_t type, uint16_t qualifier,
                                             std::span<const uint8_t> data,
                                             const CommandOrigin& origin) {
  sent_[type].assign(data.begin(), data.end());
  switch (type) {
    // The NVRAM write is the bare record, exactly kRecordLength bytes.
    case kTypeNvramWrite:
      if (data.size() != nvram::kRecordLength) return InvalidParameter();
      std::memcpy(nvram_.data(), data.data(), nvram::kRecordLength);
      SaveNvram();
      return std::nullopt;
    case kTypeFlash: return AcceptFlash(data);
    case kTypeLamp:
      if (data.empty()) return InvalidParameter();
      if (data[0] && !lampOn_) lampOnAtMs_ = EmuNowMs();
      lampOn_ = data[0] != 0;
      return std::nullopt;
    case kTypeLed:
      if (data.empty() || data[0] > 9) return InvalidParameter();
      led_ = data[0];
      return std::nullopt;
    case kType1PowerSaving:
    case kType1PowerOff:
      if (data.size() < 2) return InvalidParameter();
      // The minutes are big-endian in the first two bytes.
      Put16(type == kType1PowerSaving ? nvram::kPowerSavingTime : nvram::kPowerOffTime, ReadBE16(data.data()));
      SaveNvram();
      return std::nullopt;
    // Other types go to the engine with the block's qualifier.
    default: return engine_->SendTable(type, qualifier, data, origin);
  }
}

std::vector<uint8_t> Px480nDevice::SensePageNew(const Sense& s) const {
  std::vector<uint8_t> p(44, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  // Byte 3 holds the page length. The key is at 5, asc and ascq at 7 and 8, and the information
  // big-endian at 9-12, followed by the vendor fields, with vendorD taking two bytes at 31-32.
  p[3] = 44;
  p[4] = 0x70;
  p[5] = s.key;
  p[7] = s.asc;
  p[8] = s.ascq;
  put32(9, s.information);
  p[11 + 2] = 0;  // bytes 13-18 reserved
  put32(19, s.vendorA);
  put32(23, s.vendorB);
  put32(27, s.vendorC);
  p[31] = uint8_t(s.vendorD >> 8);
  p[32] = uint8_t(s.vendorD);
  put32(33, s.vendorE);
  put32(37, s.vendorF);
  return p;
}

// Builds a 32-byte record and cuts it to the host's length, with byte 7 giving the length past the
// first 8 bytes. Example: an 18-byte request gets 18 bytes with byte 7 of 10. vendorA and vendorB
// take three bytes each, vendorC four.
std::vector<uint8_t> Px480nDevice::SenseRecordFirst(const Sense& s, size_t length) const {
  std::vector<uint8_t> r(32, 0);
  r[0] = 0x70;
  r[2] = s.key;
  for (int i = 0; i < 4; ++i) r[3 + i] = uint8_t(s.information >> (24 - 8 * i));
  r[7] = uint8_t(length > 8 ? length - 8 : 0);
  r[12] = s.asc;
  r[13] = s.ascq;
  for (int i = 0; i < 3; ++i) r[22 + i] = uint8_t(s.vendorA >> (16 - 8 * i));
  for (int i = 0; i < 3; ++i) r[25 + i] = uint8_t(s.vendorB >> (16 - 8 * i));
  for (int i = 0; i < 4; ++i) r[28 + i] = uint8_t(s.vendorC >> (24 - 8 * i));
  r.resize(std::min<size_t>(length, r.size()));
  return r;
}

std::vector<uint8_t> Px480nDevice::InquiryRecordFirst() const { return pages::InquiryRecordFirst(options_); }

std::vector<uint8_t> Px480nDevice::InquiryPage() const { return pages::InquiryPage(options_); }

// ---- Outside controls ------------------------------------------------------

void Px480nDevice::PressButton(uint8_t index, bool longPress, int function) {
  std::vector<uint8_t> rec(16, 0);
  {
    std::lock_guard lock(mutex_);
    // Byte 0 sets 0x80 and the low bit, plus 0x40 for a long press; byte 6 is the function given,
    // or else the current LED number.
    rec[0] = uint8_t(0x80 | (longPress ? 0x40 : 0) | 1);
    rec[1] = index;
    rec[6] = function >= 0 ? uint8_t(function) : led_;
  }
  // QueueEventRecord takes the lock itself and drops the record while the device is unplugged.
  QueueEventRecord(std::move(rec));
}

void Px480nDevice::QueueEventRecord(std::vector<uint8_t> record) {
  {
    std::lock_guard lock(mutex_);
    // Records are cut to 16 bytes, and past kEventQueueLimit the oldest is dropped.
    if (!plugged_) return;
    if (record.size() > 16) record.resize(16);
    events_.push_back(std::move(record));
    if (events_.size() > kEventQueueLimit) events_.pop_front();
  }
  NotifyChange();
}

void Px480nDevice::PatchNvram(size_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // Offsets past the record are ignored and the bytes are clipped at its end: a 4-byte patch at
  // offset 255 writes 2 bytes.
  if (offset >= nvram_.size()) return;
  const size_t n = std::min(bytes.size(), nvram_.size() - offset);
  std::memcpy(&nvram_[offset], bytes.data(), n);
  SaveNvram();
}

// nullopt clears the condition; request sense and test unit ready report it whenever no sense is
// pending.
void Px480nDevice::SetStandingCondition(std::optional<Sense> s) {
  std::lock_guard lock(mutex_);
  standing_ = s;
}

// A hold fault flags only the first unit of its command, so this counts held commands.
size_t Px480nDevice::HeldAnswers() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(bulkIn_.begin(), bulkIn_.end(), [](const Unit& u) { return u.held; }));
}

// Clears every hold; the host's next take finds the data ready.
void Px480nDevice::ReleaseHeldAnswers() {
  {
    std::lock_guard lock(mutex_);
    for (Unit& u : bulkIn_) u.held = false;
  }
  NotifyChange();
}

void Px480nDevice::ArmFault(const Fault& fault) {
  {
    std::lock_guard lock(mutex_);
    // Stale data is queued at once instead of armed: max(times, 1) units of 64 bytes, each ready
    // immediately.
    if (fault.kind == Fault::Kind::kStaleData) {
      // Stray data left on bulk in, as after an aborted transfer.
      for (uint32_t i = 0; i < std::max<uint32_t>(fault.times, 1); ++i)
        QueueUnit(std::vector<uint8_t>(64, 0xA5), 0);
    } else {
      // Other kinds join the end of the list, so faults armed earlier are checked first.
      faults_.push_back(fault);
    }
  }
  NotifyChange();
}

void Px480nDevice::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Keyed by type number alone, so New and first-generation sends of the same number share one
// entry; a type never sent gives an empty vector.
std::vector<uint8_t> Px480nDevice::LastSent(uint16_t dataType) const {
  std::lock_guard lock(mutex_);
  auto it = sent_.find(dataType);
  return it == sent_.end() ? std::vector<uint8_t>{} : it->second;
}
std::vector<uint8_t> Px480nDevice::LastWindow() const {
  std::lock_guard lock(mutex_);
  return window_;
}
// Copies the kept window of at most kCommandLogLimit records.
std::vector<CommandRecord> Px480nDevice::CommandLog() const {
  std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}
uint32_t Px480nDevice::ProtocolViolations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
uint32_t Px480nDevice::FlashPartsAccepted() const {
  std::lock_guard lock(mutex_);
  return flashAccepted_;
}
uint8_t Px480nDevice::LedNumber() const {
  std::lock_guard lock(mutex_);
  return led_;
}

// Reads state without locking; the state verb calls it with the lock held.
std::string Px480nDevice::Describe() const {
  std::ostringstream o;
  o << "serial " << options_.serial << (plugged_ ? " plugged" : " unplugged") << "\n";
  o << "led " << int(led_) << " lamp " << int(LampStatus()) << " sleep "
    << Get16(nvram::kPowerSavingTime) << " off " << Get16(nvram::kPowerOffTime) << "\n";
  o << "counters pad " << Get32(nvram::kPadScanCount) << " simplex " << Get32(nvram::kAdfSimplexCount)
    << " duplex " << Get32(nvram::kAdfDuplexCount) << " flatbed " << Get32(nvram::kFlatbedCount)
    << " roller " << Get32(nvram::kRollerCount) << " multifeed " << Get32(nvram::kMultifeedCount)
    << " jam " << Get32(nvram::kJamCount) << "\n";
  o << "violations " << violations_ << " queued " << bulkIn_.size() << " events " << events_.size()
    << " flash " << flashAccepted_ << "\n";
  return o.str();
}

// Returns false for a malformed command; returns true when the command was handled, with the reply
// in out.
bool Px480nDevice::Control(const std::string& verb, const std::vector<std::string>& args,
                           std::string* out) {
  using control::Number;
  if (verb == "press") {
    // press <simplex|duplex|index> [long] [function]
    if (args.empty()) return false;
    // simplex and duplex name indexes 2 and 3; any other word is parsed as a number.
    uint8_t index = args[0] == "simplex" ? 2 : args[0] == "duplex" ? 3 : uint8_t(Number(args[0], 2));
    bool lng = args.size() > 1 && args[1] == "long";
    int fn = args.size() > 2 ? int(Number(args[2], -1)) : -1;
    PressButton(index, lng, fn);
    *out = "pressed\n";
    return true;
  }
  if (verb == "inquiry") {
    // inquiry <value|byte|pages|endorser|88bit5|89bit0|gamma16|ycc420> on|off
    std::lock_guard lock(mutex_);
    if (args.size() < 2 || !SetClassicInquiryBit(options_.classicInquiry, args[0], args[1] == "on")) {
      *out = "usage: inquiry value|byte|pages|endorser|88bit5|89bit0|gamma16|ycc420 on|off\n";
      return true;
    }
    *out = "ok\n";
    return true;
  }
  // Any argument other than full selects high speed; Identity reports the change from its next
  // call.
  if (verb == "speed") {
    // speed full|high: what the hub reports for the scanner's connection
    fullSpeed_ = !args.empty() && args[0] == "full";
    *out = "ok\n";
    return true;
  }
  if (verb == "standing") {
    std::optional<Sense> s;
    // none, or no argument at all, clears the condition.
    if (!args.empty() && args[0] != "none") {
      s = SenseByName(args[0]);
      if (!s) {
        *out = "unknown condition " + args[0] + "\n";
        return true;
      }
    }
    SetStandingCondition(s);
    *out = "ok\n";
    return true;
  }
  if (verb == "fault") {
    // fault <kind> [opcode|any] [nth] [times] [type=<data type>] [data=<bytes>]
    Fault f;
    switch (control::ParseFault(args, &f)) {
      case control::FaultText::kNoArguments: return false;
      case control::FaultText::kUnknownKind: *out = "unknown fault " + args[0] + "\n"; return true;
      case control::FaultText::kOk: break;
    }
    ArmFault(f);
    *out = "armed\n";
    return true;
  }
  if (verb == "event" || verb == "nvram") {
    // event <hex bytes>: a raw interrupt record; nvram <offset> <hex bytes>
    std::vector<uint8_t> bytes;
    // event needs its hex bytes as the last argument; nvram needs exactly an offset and the bytes.
    if (args.empty() || !control::HexBytes(args.back(), &bytes) || (verb == "nvram" && args.size() != 2)) return false;
    if (verb == "event")
      QueueEventRecord(std::move(bytes));
    else
      PatchNvram(size_t(Number(args[0], 0)), bytes);
    *out = "ok\n";
    return true;
  }
  if (verb == "held") {
    *out = std::to_string(HeldAnswers()) + " answer(s) held\n";
    return true;
  }
  if (verb == "release") {
    ReleaseHeldAnswers();
    *out = "released\n";
    return true;
  }
  if (verb == "clearfaults") {
    ClearFaults();
    *out = "ok\n";
    return true;
  }
  // Status 0xFF marks commands that queued no status, shown as none.
  if (verb == "log") {
    std::lock_guard lock(mutex_);
    std::ostringstream o;
    for (const CommandRecord& r : log_)
      o << (r.framing == Framing::kNew ? "new   " : "first ") << Hex(r.block) << "  status "
        << (r.status == 0xFF ? std::string("none") : std::to_string(r.status)) << "\n";
    *out = o.str();
    return true;
  }
  if (verb == "state") {
    std::lock_guard lock(mutex_);
    *out = Describe();
    return true;
  }
  // Verbs not known here go to the engine under the lock.
  std::lock_guard lock(mutex_);
  return engine_->Control(verb, args, out);
}

}  // namespace px::emu
