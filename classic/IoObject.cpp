/*
 * Drives one scanner through fixed 12-byte command blocks and guards it with two locks: a
 * process-wide holder state (mutex, condition variable, holder thread, job flag) and a named event
 * shared with other processes. InitializeDevice opens the event. IoLockStart first waits out
 * another thread's hold, then waits on the event until the ScannerWait deadline, checks the device
 * and reopens it at most once. Each command copies its prebuilt block, patches its fields and runs
 * it through DoIo; failures are decoded from the sense bytes into driver error codes. ReadImage
 * and ReadImageEx read the front side, then the rear, classify each side and merge the two
 * outcomes into one error code. A multiple feed reported before the first image read can be held
 * back: SetWindow turns this on, FilterAfterIo stores the feed, and ReadData reports it after the
 * next good image read.
 */
#include "IoObject.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "DebugLog.h"
#include "DeviceManager.h"
#include "PX480n.h"
#include "common/ByteOrder.h"
#include "common/DeviceLockName.h"
#include "platform/clock.h"
#include "platform/sharedlock.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace {

// The calling thread's last IoLockStart found the object held by the job.
thread_local bool t_refusedForJob = false;

// The deadline of the call the thread runs (ScannerWait), 0 when none.
thread_local ULONGLONG t_callDeadline = 0;

// The blocks built at construction, in this order.
constexpr IoOperation kOperations[] = {
    IoOperation::RequestSense, IoOperation::MediaCheck, IoOperation::Inquiry,
    IoOperation::ReserveUnit,  IoOperation::ReleaseUnit, IoOperation::SetWindow,
    IoOperation::ReadData,     IoOperation::SendData,   IoOperation::ResetUnit,
};

// One row of the sense-condition table: the 16-bit condition read from sense bytes 7 and 8, and
// the driver code that replaces the sense key's code.
struct SenseCondition {
  uint16_t condition;
  int32_t code;  // 0 with keep: the sense key's code stays
  bool keep;
};

// Searched front to back and the first match wins; a condition not listed yields HX_ERR_UNKNOWN,
// so the scan fails even when the sense key alone gave 0.
constexpr SenseCondition kSenseConditions[] = {
    {0x0000, 0, true},        {0x0006, 0, true},
    {0x1502, HX_ERR_FB_HOME_SENSOR, false},
    {0x1504, HX_ERR_SCANNER_LOCKED, false},
    {0x1505, HX_ERR_CONDITION_1505, false},
    {0x1A00, HX_ERR_PARAMETER, false}, {0x2000, HX_ERR_PARAMETER, false},
    {0x2600, HX_ERR_PARAMETER, false}, {0x2601, HX_ERR_PARAMETER, false},
    {0x2602, HX_ERR_PARAMETER, false}, {0x2C02, HX_ERR_PARAMETER, false},
    {0x4401, HX_ERR_FB_DRAM, false},
    {0x4402, HX_ERR_ADF_DRAM, false},
    {0x4403, HX_ERR_NVRAM_WRITE, false},
    {0x6001, HX_ERR_FB_LAMP, false},
    {0x6002, HX_ERR_ADF_LAMP, false},
    {0x6003, HX_ERR_CONDITION_6003, false},
    {0x6200, HX_ERR_HOME_POSITION, false},
    {0x8001, HX_ERR_PAPER_JAM, false}, {0x8009, HX_ERR_PAPER_JAM, false},
    {0x8002, HX_ERR_ADF_COVER_OPEN, false},
    {0x8003, HX_ERR_NO_PAPER, false},
    {0x8004, HX_ERR_END_OF_PAGE, false},
    {0x8005, HX_ERR_MULTIFEED, false},
    {0x8016, HX_ERR_EOP_MULTIFEED, false},
    {0x801C, HX_ERR_SKEW, false},
    {0x801D, HX_ERR_CONDITION_801D, false},
    {0x8021, HX_ERR_CONDITION_8021, false},
    {0x8022, HX_ERR_END_OF_FILE, false},
    {0x8023, HX_ERR_CONDITION_8023, false},
    {0x9000, HX_ERR_SCANNER_BUSY, false}, {0xA001, HX_ERR_SCANNER_BUSY, false},
};

// How one side's read ended.
enum class SideEnd { Read, Accepted, EndOfPage, EndOfPageMultifeed, Multifeed, EndOfFile, Failed };

// What one side's ReadData left. A side that was not read keeps the defaults (end Read, size 0),
// and the merge rules in ReadImage and ReadImageEx treat it as harmless.
struct SideRead {
  bool given = false;
  SideEnd end = SideEnd::Read;
  int32_t code = 0;
  uint32_t size = 0;
  bool keep = false;  // a failed side whose delivered bytes still count
  // Counts both page-end forms but not the end of file, which the merge code checks on its own and
  // ranks above a page end.
  bool Ended() const { return end == SideEnd::EndOfPage || end == SideEnd::EndOfPageMultifeed; }
};

}  // namespace

std::string GetLockName(const std::string& path) {
  LogMessage(1, "=>IoObject::GetLockName()");
  // The name lldcore gives the same lock, in the global namespace.
  std::string name = px::WideToUtf8(L"Global\\" + DeviceLockName(kDeviceLockPrefix, px::Utf8ToWide(path)));
  LogMessage(1, " GetLockName, Input=%s , Output=%s", path.c_str(), name.c_str());
  LogMessage(1, "<=IoObject::GetLockName()");
  return name;
}

// Only the low nibble counts, so key 0x25 maps like 5 to HX_ERR_PARAMETER. Any key not listed
// gives 0, which ProcessSense treats as success unless the condition table supplies a code.
int32_t SenseKeyCode(uint8_t key) {
  switch (key & 0x0F) {
    case 2: return HX_ERR_WARMING_UP;
    case 3:
    case 4:
    case 6:
    case 9: return HX_ERR_HANDSHAKE_TIMEOUT;
    case 5: return HX_ERR_PARAMETER;
    case 11: return HX_ERR_READ_ABORTED;
    default: return 0;
  }
}

// Always writes `keep`. An unknown condition sets it to false, so the caller takes HX_ERR_UNKNOWN.
int32_t SenseConditionCode(uint16_t condition, bool* keep) {
  for (const SenseCondition& c : kSenseConditions) {
    if (c.condition == condition) {
      *keep = c.keep;
      return c.code;
    }
  }
  *keep = false;
  return HX_ERR_UNKNOWN;
}

// Each block starts zeroed, with the operation in byte 0 and the control ID big-endian in bytes 1
// and 2. Block() finds a block by its operation's index in kOperations, so this loop ties each
// slot of m_blocks to that order.
IoObject::IoObject() {
  LogMessage(1, "=>IoObject::IoObject()");
  m_ctrlId = DriverCtrlID();
  for (size_t i = 0; i < m_blocks.size(); ++i) {
    m_blocks[i].fill(0);
    m_blocks[i][0] = uint8_t(kOperations[i]);
    WriteBE16(&m_blocks[i][1], m_ctrlId);
  }
  SetTimeout(0, 0);
  LogMessage(1, "<=IoObject::IoObject()");
}

IoObject::~IoObject() {
  LogMessage(1, "=>IoObject::~IoObject()");
  // Releasing the hold first sets a taken event and wakes threads waiting in IoLockStart before
  // the event handle is closed; the qualified call runs this class's TerminateDevice.
  IoLockEnd();
  IoObject::TerminateDevice();
  LogMessage(1, "<=IoObject::~IoObject()");
}

void IoObject::SetTimeout(uint32_t in, uint32_t out) {
  m_timeoutIn = in;
  m_timeoutOut = out;
  LogMessage(1, "  Timeout--> In=%d Out=%d", int(in), int(out));
}

// Returns a copy, so a command can patch fields without touching the stored block. An operation
// that is not in kOperations gets an all-zero block.
std::array<uint8_t, 12> IoObject::Block(IoOperation op) const {
  for (size_t i = 0; i < m_blocks.size(); ++i)
    if (kOperations[i] == op) return m_blocks[i];
  return {};
}

bool IoObject::ClearBuffer(void* buffer, uint32_t length) {
  if (buffer && length) std::memset(buffer, 0, length);
  return true;
}

// Any of the three pointers may be null. Each one given is set to 0, and the call always succeeds.
bool IoObject::QueryThreeWords(uint32_t* a, uint32_t* b, uint32_t* c) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
  return true;
}

bool IoObject::SendBlockVariant(void* buffer, uint32_t length, uint16_t dataType) {
  // Fills the send block and goes no further: no device effect.
  auto block = Block(IoOperation::SendData);
  WriteBE16(&block[3], dataType);
  WriteBE32(&block[7], length);
  (void)buffer;
  return true;
}

// ---- Device ----------------------------------------------------------------

bool IoObject::OpenLockEvent() {
  // Closes any handle still open, so reopening never leaves the earlier handle behind.
  CloseLockEvent();
  std::wstring name = px::Utf8ToWide(m_target.lockName);
  LogMessage(1, " Try to create event (%s)", m_target.lockName);
  // No descriptor: the platform gives the event its standard access, the
  // user and the scanner group, which lldcore's host shares.
  m_lockEvent = CreateEventW(nullptr, FALSE, TRUE, name.c_str());
  if (!m_lockEvent) {
    LogMessage(1, " create fail Try to open event (%s)", m_target.lockName);
    m_lockEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
  }
  // A client that ends while it holds the scanner (a crash, a kill) must not
  // keep it from everyone else: its hold goes back when it ends.
  if (m_lockEvent && !px::GiveBackWhenTakerEnds(m_lockEvent)) {
    // This is only logged: the event stays in use even when it is not handed back for an ending
    // holder.
    LogMessage(1, " the event (%s) is not given back by a holder that ends, error %u", m_target.lockName,
               static_cast<unsigned>(GetLastError()));
  }
  return m_lockEvent != nullptr;
}

void IoObject::CloseLockEvent() {
  if (m_lockEvent) {
    CloseHandle(m_lockEvent);
    m_lockEvent = nullptr;
  }
}

bool IoObject::InitializeDevice(const TargetRecord& target) {
  LogMessage(1, "=>IoObject::InitializeDevice()");
  // Skips the copy when the caller passes this object's own record, as Reinitialize does not but
  // other callers may.
  if (&target != &m_target) m_target = target;
  bool ok = OpenLockEvent();
  if (!ok) {
    m_lErrorCode = HX_ERR_SYSTEM;
    TerminateDevice();
  }
  // A freshly opened event has not been taken by this object, so ReleaseLockEvent must not set it.
  // This holds even when opening failed.
  m_lockHeld = false;
  LogMessage(1, "<=IoObject::InitializeDevice() ret=%d", ok ? 1 : 0);
  return ok;
}

void IoObject::TerminateDevice() {
  LogMessage(1, "=>IoObject::TerminateDevice()");
  // The event only: a holder re-opening the device inside IoLockStart stays
  // its holder.
  ReleaseLockEvent();
  CloseLockEvent();
  LogMessage(1, "<=IoObject::TerminateDevice()");
}

bool IoObject::Reinitialize() {
  // The record is copied before TerminateDevice, and InitializeDevice then assigns it back. An
  // error code InitializeDevice set, such as HX_ERR_SYSTEM, is kept; HX_ERR_SCANNER_NOT_FOUND only
  // fills an empty one.
  TargetRecord target = m_target;
  if (m_lockEvent) TerminateDevice();
  if (InitializeDevice(target)) return true;
  if (!m_lErrorCode) m_lErrorCode = HX_ERR_SCANNER_NOT_FOUND;
  return false;
}

// Only the outermost ScannerWait on a thread sets the deadline, kLockWaitMs from now, and only
// that one clears it. Nested objects share the outer deadline, so all lock waits of one client
// call draw on a single budget.
ScannerWait::ScannerWait() {
  if (t_callDeadline) return;
  t_callDeadline = GetTickCount64() + IoObject::kLockWaitMs;
  m_set = true;
}

ScannerWait::~ScannerWait() {
  if (m_set) t_callDeadline = 0;
}

// Without an active ScannerWait, each IoLockStart gets a fresh full wait.
ULONGLONG ScannerWait::Deadline() {
  return t_callDeadline ? t_callDeadline : GetTickCount64() + IoObject::kLockWaitMs;
}

// Called after the lock is taken, so a later IoLockStart in the same call starts a full wait of
// its own instead of the remainder.
void ScannerWait::UsedUp() { t_callDeadline = 0; }

int32_t IoObject::IoLockStart() {
  // The lock's 10 s run from the client's call (ScannerWait), for the wait
  // on another thread of this process and the wait on the event together.
  const ULONGLONG deadline = ScannerWait::Deadline();
  {
    px::MutexLock guard(m_holderLock);
    // Another thread's export holds the object: its commands end soon, and
    // this call takes its turn after them.  The event itself is never
    // waited for meanwhile: setting it would hand the scanner to lldcore
    // under its holder.
    while (m_held && !m_heldForJob && m_holderThread != std::this_thread::get_id()) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      m_holderChanged.wait_for(guard.Native(), std::chrono::nanoseconds(px::ScaledToRealNs(deadline - now)));
    }
    // Stored per thread so that RefusedForJob reports why this thread's latest IoLockStart failed.
    t_refusedForJob = m_held && m_heldForJob;
    if (m_held) {
      // The job of this device holds the lock (its IO thread drives the
      // scanner) until the job ends, this thread holds it already, or
      // another thread's export kept it past the lock's time.
      LogMessage(1, " IoObject::IoLockStart() lock is held by this device already");
      return HX_ERR_DRIVER_BUSY;
    }
    // Marked held before the mutex is released, so the event wait below runs without the mutex
    // while other threads already see the object taken.
    m_held = true;
    m_holderThread = std::this_thread::get_id();
  }
  m_lErrorCode = 0;
  LogMessage(1, "=>IoObject::IoLockStart()");
  bool reinitialised = false;
  int32_t result = 0;
  for (;;) {
    if (m_lockEvent) {
      const ULONGLONG now = GetTickCount64();
      // With the deadline passed, the wait becomes a single poll of the event.
      const DWORD left = now >= deadline ? 0 : DWORD(deadline - now);
      const DWORD wait = WaitForSingleObject(m_lockEvent, left);
      // An abandoned wait still gives the event to this caller. A timeout or any other result ends
      // the call with HX_ERR_DRIVER_BUSY.
      if (wait == WAIT_ABANDONED_0) {
        LogMessage(1, " IoObject::IoLockStart() the last holder of the lock ended holding it; the lock is ours");
      } else if (wait != WAIT_OBJECT_0) {
        m_lErrorCode = result = HX_ERR_DRIVER_BUSY;
        break;
      }
      if (px::TakenWithoutPlace(m_lockEvent)) {
        LogMessage(1, " IoObject::IoLockStart() the lock was taken without a place, every taker place of this user"
                      " being held: should this process end holding it, it is given back only once no other"
                      " process that took it so lives");
      }
      m_lockHeld = true;
      if (CheckDevice()) break;
      // The event goes back before the device is reopened, so the scanner is not kept during
      // reinitialisation; the next pass waits for it again.
      ReleaseLockEvent();
    }
    // The device is gone (or has no lock): open it again, once.
    if (reinitialised) {
      m_lErrorCode = result = HX_ERR_SCANNER_NOT_FOUND;
      break;
    }
    reinitialised = true;
    if (!Reinitialize()) {
      result = m_lErrorCode;
      break;
    }
  }
  // On failure IoLockEnd clears the holder state and wakes waiters; it sets the event only if this
  // call had taken it.
  if (result) IoLockEnd();
  else ScannerWait::UsedUp();
  LogMessage(1, "<=IoObject::IoLockStart() ret=%d", result == 0 ? 1 : 0);
  return result;
}

void IoObject::ReleaseLockEvent() {
  // Only an event this object took is set, so a release without a take never hands the scanner to
  // another waiter.
  if (m_lockHeld) {
    if (m_lockEvent) SetEvent(m_lockEvent);
    m_lockHeld = false;
  }
}

// Can be called more than once and always returns true. Waiters are notified after the mutex is
// released.
bool IoObject::IoLockEnd() {
  LogMessage(1, "=>IoObject::IoLockEnd()");
  {
    px::MutexLock guard(m_holderLock);
    if (m_held) {
      ReleaseLockEvent();
      m_held = false;
      m_heldForJob = false;
      m_holderThread = {};
    }
  }
  m_holderChanged.notify_all();
  LogMessage(1, "<=IoObject::IoLockEnd()");
  return true;
}

// Moves an existing hold from the calling thread to the job. With the holder thread cleared, every
// thread, the caller included, is refused until IoLockEnd. Woken waiters stop waiting and are
// refused at once.
void IoObject::KeepForJob() {
  {
    px::MutexLock guard(m_holderLock);
    if (!m_held) return;
    m_heldForJob = true;
    m_holderThread = {};
  }
  m_holderChanged.notify_all();
}

bool IoObject::RefusedForJob() { return t_refusedForJob; }

bool IoObject::HeldForJob() const {
  px::MutexLock guard(m_holderLock);
  return m_heldForJob;
}

bool IoObject::LockHeld() const {
  px::MutexLock guard(m_holderLock);
  return m_held;
}

// ---- Commands ----------------------------------------------------------------

bool IoObject::RequestSense(uint8_t selector) {
  auto block = Block(IoOperation::RequestSense);
  // Byte 10 carries the transfer length and byte 11 the selector. The buffer is zeroed first, so a
  // short transfer leaves zeros and not stale sense bytes.
  block[10] = uint8_t(kSenseLength);
  block[11] = selector;
  m_sense.fill(0);
  if (!DoIo(block.data(), m_sense.data(), kSenseLength, 0)) return false;
  return ProcessSense();
}

// Only response codes 0x70 and 0x7F (bit 7 ignored) are decoded; otherwise m_lErrorCode keeps its
// earlier value. Example: key 0 with condition 0x8003 gives HX_ERR_NO_PAPER; key 2 with condition
// 0x0000 keeps HX_ERR_WARMING_UP, so the call fails.
bool IoObject::ProcessSense() {
  LogMessage(1, "=>IoObject::ProcessSense() ");
  const uint8_t* s = m_sense.data();
  uint16_t condition = ReadBE16(&s[7]);
  uint8_t response = s[4] & 0x7F;
  if (response == 0x70 || response == 0x7F) {
    m_lErrorCode = SenseKeyCode(s[5] & 0x0F);
    bool keep = false;
    int32_t code = SenseConditionCode(condition, &keep);
    if (!keep) m_lErrorCode = code;
  }
  bool ok;
  // On failure the page fields are filled from the sense bytes, and SortSide uses transferSize
  // from them to clip a page end. Success clears them.
  if (m_lErrorCode != 0) {
    m_page.transferSize = ReadBE32(&s[9]);
    m_page.width = ReadBE32(&s[19]);
    m_page.height = ReadBE32(&s[23]);
    m_page.imageSize = ReadBE32(&s[27]);
    m_page.bytesPerLine = ReadBE32(&s[33]);
    m_page.scanMode = ReadBE32(&s[37]);
    m_page.restartInterval = ReadBE16(&s[31]);
    ok = false;
  } else {
    m_page = PageInformation{};
    ok = true;
  }
  LogMessage(1, "FW Sense data -- ASC & ASCQ=%x sense errorcode=%d, LLD long-error=%i", unsigned(condition),
             int(s[4]), int(m_lErrorCode));
  LogMessage(1, "<=IoObject::ProcessSense() Ret=%d", ok ? 1 : 0);
  return ok;
}

// Condition 0x2C00 is not in the table, so ProcessSense reports it as HX_ERR_UNKNOWN; this test
// lets callers tell it apart by the raw key 5 and its condition.
bool IoObject::OutOfSequence() const {
  const uint8_t* s = m_sense.data();
  const uint8_t response = s[4] & 0x7F;
  return (response == 0x70 || response == 0x7F) && (s[5] & 0x0F) == 5 && ReadBE16(&s[7]) == 0x2C00;
}

bool IoObject::MediaCheck(void* buffer, uint32_t length, uint8_t direction) {
  auto block = Block(IoOperation::MediaCheck);
  block[9] = direction;
  block[10] = uint8_t(length);
  // Direction 2 sends the buffer to the device and any other value reads into it. Only the low
  // byte of the length fits in byte 10.
  return direction == 2 ? DoIo(block.data(), buffer, 0, length) : DoIo(block.data(), buffer, length, 0);
}

// Reads the page twice: 5 bytes first, to learn its length from bytes 3 and 4, then the smaller of
// that length and the caller's length, never under 5. Example: a page that reports 120 with a
// caller length of 256 is read as 120 bytes.
bool IoObject::Inquiry(void* buffer, uint32_t length, uint8_t page) {
  LogMessage(1, "=>IoObject::Inquiry()");
  bool ok = false;
  if (length < 5 || length > 256 || !buffer) {
    m_lErrorCode = HX_ERR_PARAMETER;
  } else {
    auto block = Block(IoOperation::Inquiry);
    block[4] = page;
    block[10] = 5;
    uint8_t head[5] = {};
    if (DoIo(block.data(), head, 5, 0)) {
      uint32_t total = ReadBE16(&head[3]);
      uint32_t n = std::min(total, length);
      if (n < 5) n = 5;
      block[10] = uint8_t(n);  // 256 goes out as 0
      ok = DoIo(block.data(), buffer, n, 0);
      if (ok) {
        LogMessage(1, "Dump Inquiry  --  Version = %d", int(static_cast<uint8_t*>(buffer)[2]));
        LogHexDump(1, buffer, n);
      }
    }
  }
  LogMessage(1, "<=IoObject::Inquiry() Ret=%d", ok ? 1 : 0);
  return ok;
}

bool IoObject::ReserveUnit(uint8_t value) {
  auto block = Block(IoOperation::ReserveUnit);
  block[11] = value;
  return DoIo(block.data(), nullptr, 0, 0);
}

bool IoObject::ReleaseUnit(uint8_t value) {
  auto block = Block(IoOperation::ReleaseUnit);
  block[11] = value;
  bool ok = DoIo(block.data(), nullptr, 0, 0);
  // Marks the start of a new page cycle, so the next multiple feed seen before an image read is
  // held again.
  m_beforeFirstRead = true;
  return ok;
}

bool IoObject::SetWindow(void* window, uint32_t length) {
  const auto* w = static_cast<const uint8_t*>(window);
  // The scanner reports a multiple feed sensed while the window is set up
  // only once the image is read: hold it until then.
  m_multifeedDefer = w && length >= 63 && !(w[62] & 0x08);
  auto block = Block(IoOperation::SetWindow);
  WriteBE24(&block[8], length);
  // The window opens before the command goes out: a multiple feed the
  // window command itself reports is held too.
  m_beforeFirstRead = true;
  bool ok = DoIo(block.data(), window, 0, length);
  m_beforeFirstRead = true;
  return ok;
}

bool IoObject::ReadData(void* buffer, uint32_t length, uint16_t dataType) {
  // Cleared before the transfer, so a multiple feed this image read reports is not held by
  // FilterAfterIo but fails the read.
  if (m_beforeFirstRead && dataType == kDataImage) m_beforeFirstRead = false;
  auto block = Block(IoOperation::ReadData);
  WriteBE16(&block[3], dataType);
  WriteBE32(&block[7], length);
  bool ok = DoIo(block.data(), buffer, length, 0);
  // A feed held earlier is reported only after a good image read, so the data read has already
  // arrived when the read returns HX_ERR_MULTIFEED.
  if (ok && dataType == kDataImage && m_multifeedDefer && m_multifeedPending) {
    m_multifeedPending = false;
    m_lErrorCode = HX_ERR_MULTIFEED;
    return false;
  }
  return ok;
}

bool IoObject::SendData(void* buffer, uint32_t length, uint16_t dataType) {
  auto block = Block(IoOperation::SendData);
  WriteBE16(&block[3], dataType);
  WriteBE32(&block[7], length);
  return DoIo(block.data(), buffer, 0, length);
}

bool IoObject::ResetUnit() {
  auto block = Block(IoOperation::ResetUnit);
  return DoIo(block.data(), nullptr, 0, 0);
}

bool IoObject::FilterAfterIo(const uint8_t*, void*, uint32_t, uint32_t, bool result) {
  // Only before the first image read with holding on: a multiple feed becomes success, and it is
  // remembered for ReadData. Every other result passes through unchanged.
  if (m_beforeFirstRead && m_multifeedDefer && !result && m_lErrorCode == HX_ERR_MULTIFEED) {
    LogMessage(1, " IoObject::FilterAfterIo() ==> Multifeed before 1st read image, store multifeed event and reset error");
    m_multifeedPending = true;
    m_lErrorCode = 0;
    return true;
  }
  return result;
}

// ---- Image reads ---------------------------------------------------------------

namespace {

// How one side's read of `size` bytes ended, from its result and the error
// code and page information it left; `ex` picks the logs of ReadImageEx.
SideRead SortSide(const char* side, uint32_t size, bool defer, const PageInformation& page, int32_t errorCode,
                  bool ok, bool ex) {
  // A good read reports the full requested size.
  SideRead r;
  r.given = true;
  r.size = size;
  if (ok) return r;
  r.code = errorCode;
  // A page end or end of file reports the device's transferSize, clipped to the request. Example:
  // transfer 5000 on a 4096-byte read gives 4096.
  auto cut = [&](const char* what) {
    uint32_t transfer = page.transferSize;
    if (transfer > size) {
      if (ex)
        LogMessage(1, "IoObject::ReadImageEx() detect error : %s %s size = %d exceed transfer size, change to %d",
                   side, what, int(transfer), int(size));
      else
        LogMessage(1, "IoObject::ReadImage() detect error : %s %s size=%d exceed transfer size, change to %d", side,
                   what, int(transfer), int(size));
      transfer = size;
    }
    r.size = transfer;
  };
  switch (errorCode) {
    case HX_ERR_MULTI_START_END_OF_PAGE:
    // Multi-page page marks do not stop the side; the merge code returns their code but treats the
    // read as done.
    case HX_ERR_MULTI_END_OF_PAGE: r.end = SideEnd::Accepted; break;
    case HX_ERR_START_OF_PAGE:
    case HX_ERR_END_OF_PAGE:
      r.end = SideEnd::EndOfPage;
      cut("EOP");
      break;
    case HX_ERR_EOP_MULTIFEED:
      cut("EOP");
      // Without holding, a multiple feed, with or without a page end, fails the side outright.
      r.end = defer ? SideEnd::EndOfPageMultifeed : SideEnd::Failed;
      break;
    case HX_ERR_MULTIFEED: r.end = defer ? SideEnd::Multifeed : SideEnd::Failed; break;
    case HX_ERR_END_OF_FILE:
      r.end = SideEnd::EndOfFile;
      cut("EOF");
      break;
    default: r.end = SideEnd::Failed; break;
  }
  return r;
}

// The code of a page end: with a multiple feed seen on either side, the end
// of page with multiple feed.
int32_t EndOfPageCode(const SideRead& f, const SideRead& r) {
  // A multiple feed held on either side turns the page end into HX_ERR_EOP_MULTIFEED.
  bool multifeed = f.end == SideEnd::EndOfPageMultifeed || r.end == SideEnd::EndOfPageMultifeed ||
                   f.end == SideEnd::Multifeed || r.end == SideEnd::Multifeed;
  return multifeed ? HX_ERR_EOP_MULTIFEED : HX_ERR_END_OF_PAGE;
}

// Logs a mismatch only: either one side ended its page and the other did not, or both ended with
// different sizes.
void LogEndOfPageMismatch(const SideRead& f, const SideRead& r) {
  if (f.Ended() != r.Ended())
    LogMessage(1, "IoObject::ReadImage() detect error : Front EOP=%d RearEOP=%d, not both page have EOP",
               f.Ended() ? 1 : 0, r.Ended() ? 1 : 0);
  else if (f.size != r.size)
    LogMessage(1,
               "IoObject::ReadImage() detect error : Front EOP size=%d RearEOP size=%d, both page does different EOP size",
               int(f.size), int(r.size));
}

}  // namespace

bool IoObject::ReadImage(DeviceContext*, void* front, void* rear, uint32_t size, uint16_t type,
                         uint32_t* sizeOut) {
  LogMessage(1, "=>IoObject::ReadImage()");
  LogMessage(1, "Front=%llx Rear=%llx type=%d Read size=%d", (unsigned long long)(uintptr_t)front,
             (unsigned long long)(uintptr_t)rear, int(type), int(size));
  // Preset in case no side is read at all.
  if (sizeOut) *sizeOut = size;
  SideRead f, r;
  if (front) {
    bool ok = ReadData(front, size, type);
    f = SortSide("Front", size, m_multifeedDefer, m_page, m_lErrorCode, ok, false);
  }
  // The rear is skipped once the front has failed. A missing front leaves f at its defaults, so
  // the rear is still read.
  if (rear && f.end != SideEnd::Failed) {
    bool ok = ReadData(rear, size, type);
    r = SortSide("Rear", size, m_multifeedDefer, m_page, m_lErrorCode, ok, false);
  }
  uint32_t out = front ? f.size : r.size;
  bool result;
  // The merge ranks outcomes as failure, then end of file, then page end, then held multiple feed,
  // then accepted. Only a failure zeroes the size. An accepted code is stored in m_lErrorCode
  // while the read still returns true.
  if (f.end == SideEnd::Failed || r.end == SideEnd::Failed) {
    out = 0;
    LogMessage(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", int(f.code), int(r.code));
    result = false;
  } else if (f.end == SideEnd::EndOfFile || r.end == SideEnd::EndOfFile) {
    m_lErrorCode = HX_ERR_END_OF_FILE;
    result = false;
  } else if (f.Ended() || r.Ended()) {
    m_lErrorCode = EndOfPageCode(f, r);
    if (front && rear) LogEndOfPageMismatch(f, r);
    result = false;
  } else if (f.end == SideEnd::Multifeed || r.end == SideEnd::Multifeed) {
    m_lErrorCode = HX_ERR_MULTIFEED;
    result = false;
  } else if (f.end == SideEnd::Accepted || r.end == SideEnd::Accepted) {
    m_lErrorCode = f.end == SideEnd::Accepted ? f.code : r.code;
    LogMessage(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", int(f.code), int(r.code));
    result = true;
  } else {
    result = true;
  }
  if (sizeOut) *sizeOut = out;
  LogMessage(1, "<=IoObject::ReadImage() ret=%d", result ? 1 : 0);
  return result;
}

namespace {

// A side read the device refused with a multi-feed or skew condition still
// delivered its block (up to where the page ended): the caller may end the
// page with those bytes. A failed transfer keeps nothing.
void KeepDelivered(SideRead* s, bool checkCondition, uint32_t delivered) {
  // Applies only to a failed side while condition checking is on. Its size is cut to what the
  // device delivered; example: 4096 requested, 1000 delivered, 1000 kept.
  if (s->end != SideEnd::Failed || !checkCondition) return;
  switch (s->code) {
    case HX_ERR_EOP_MULTIFEED:
    case HX_ERR_MULTIFEED:
    case HX_ERR_SKEW:
      s->keep = true;
      s->size = std::min(s->size, delivered);
      break;
    default: break;
  }
}

}  // namespace

bool IoObject::ReadImageEx(DeviceContext*, void* front, void* rear, uint32_t size, uint16_t type,
                           uint32_t* frontSizeOut, uint32_t* rearSizeOut, bool* rearResultOut) {
  LogMessage(1, "=>IoObject::ReadImageEx()");
  LogMessage(1, "Front = %llx, Rear = %llx, Type = %d, Size = %d", (unsigned long long)(uintptr_t)front,
             (unsigned long long)(uintptr_t)rear, int(type), int(size));
  SideRead f, r;
  auto keepPage = [&](const SideRead& s, PageInformation* copy) {
    // Each side's page information is copied when that side ends, before the rear read overwrites
    // m_page.
    if (s.Ended() || s.end == SideEnd::EndOfFile) *copy = m_page;
  };
  if (front) {
    bool ok = ReadData(front, size, type);
    f = SortSide("Front", size, m_multifeedDefer, m_page, m_lErrorCode, ok, true);
    KeepDelivered(&f, m_checkCondition, m_delivered);
    keepPage(f, &m_frontPage);
  }
  if (rear && f.end != SideEnd::Failed) {
    bool ok = ReadData(rear, size, type);
    r = SortSide("Rear", size, m_multifeedDefer, m_page, m_lErrorCode, ok, true);
    KeepDelivered(&r, m_checkCondition, m_delivered);
    keepPage(r, &m_rearPage);
  }
  // Unlike ReadImage, each side gets its own result and size; the front result is returned and the
  // rear one goes out through rearResultOut.
  bool frontResult = true, rearResult = true;
  uint32_t frontSize = front ? f.size : 0, rearSize = rear ? r.size : 0;
  if (f.end == SideEnd::Failed || r.end == SideEnd::Failed) {
    if (f.end == SideEnd::Failed) frontResult = false, frontSize = f.keep ? f.size : 0;
    if (r.end == SideEnd::Failed) rearResult = false, rearSize = r.keep ? r.size : 0;
    LogMessage(1, "IoObject::ReadImageEx() Error Code, Front = %d, Rear = %d", int(f.code), int(r.code));
  } else if (f.end == SideEnd::EndOfFile || r.end == SideEnd::EndOfFile) {
    // An end of file on either side clears only the front result; the rear result stays true.
    m_lErrorCode = HX_ERR_END_OF_FILE;
    frontResult = false;
  } else if (f.Ended() || r.Ended()) {
    m_lErrorCode = EndOfPageCode(f, r);
    if (f.Ended()) frontResult = false;
    if (r.Ended()) rearResult = false;
    if (front && rear) LogEndOfPageMismatch(f, r);
  } else if (f.end == SideEnd::Multifeed || r.end == SideEnd::Multifeed) {
    m_lErrorCode = HX_ERR_MULTIFEED;
    if (f.end == SideEnd::Multifeed) frontResult = false;
    if (r.end == SideEnd::Multifeed) rearResult = false;
  } else if (f.end == SideEnd::Accepted || r.end == SideEnd::Accepted) {
    m_lErrorCode = f.end == SideEnd::Accepted ? f.code : r.code;
    if (f.end == SideEnd::Accepted) frontResult = false;
    if (r.end == SideEnd::Accepted) rearResult = false;
    LogMessage(1, "IoObject::ReadImageEx() Error Code, Front = %d, Rear = %d", int(f.code), int(r.code));
  }
  if (frontSizeOut) *frontSizeOut = frontSize;
  if (rearSizeOut) *rearSizeOut = rearSize;
  if (rearResultOut) *rearResultOut = rearResult;
  LogMessage(1, "IoObject::ReadImageEx() Return size, Front = %d, Rear = %d", int(frontSize), int(rearSize));
  LogMessage(1, "<=IoObject::ReadImageEx() ret = %d / %d", frontResult ? 1 : 0, rearResult ? 1 : 0);
  return frontResult;
}
