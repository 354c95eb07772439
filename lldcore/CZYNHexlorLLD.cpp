/*
 * Drives a Hexlor-command-set scanner through the states closed, open, locked and scanning, and
 * shares the device with other handles and processes. An open creates the per-device semaphore
 * and, when it can, takes it and the old-driver lock within one deadline. It then opens the device
 * file and reads the configuration from the scanner, or from the process's cached records when
 * another holder drives it. It gives both locks back, counts itself in the process-wide open
 * counts and starts the button thread. LockScanner takes both locks again for a job; UnlockScanner
 * and CloseScanner undo this in reverse. DoControlCode traces each control code, and
 * DispatchControlCode routes it and signals the wake-up event after device operations.
 */
#include "CZYNHexlorLLD.h"

#include <cstring>
#include <map>

#include "CScannerSettings_HX.h"
#include "lldcore/LLDControlCodes.h"
#include "LLDDeviceCache.h"
#include "LLDNames.h"
#include "LLDSupport.h"
#include "common/CFuncTrace.h"
#include "common/Utilities.h"
#include "common/WaitDeadline.h"
#include "platform/sharedlock.h"
#include "platform/threadsafety.h"

namespace {

// Driver objects open in this process, per scanner.  A scanner's button
// thread lives from the first open that starts it to the close of the last
// open object of that scanner; the lock also keeps a start and a stop of one
// scanner's thread from crossing.
px::Mutex g_openCountLock;
// Keyed by device path; an entry exists only while its count is above zero, since the close that
// brings it to zero erases it.
std::map<std::wstring, int> g_openCounts GUARDED_BY(g_openCountLock);

// Device error code of a readiness test on a scanner without paper: locked
// and idle all the same.
constexpr LLDError kDeviceErrorNoPaper = 7;

// Inquiry byte 149 announces the power-off timer with both of these bits.
constexpr size_t kPowerOffAbilityOffset = 149;
// Both bits must be set: a byte of 0x05 or 0x07 announces the timer, while 0x04 or 0x01 alone does
// not.
constexpr uint8_t kPowerOffAbilityBits = 0x01 | 0x04;

// Copies the first four bytes of pIn with memcpy, so the input needs no DWORD alignment; callers
// must check that stSizeIn is at least sizeof(DWORD) first.
DWORD ReadTimeout(PVOID pIn) {
  DWORD timeout = 0;
  std::memcpy(&timeout, pIn, sizeof(timeout));
  return timeout;
}

}  // namespace

CZYNHexlorLLD::CZYNHexlorLLD(const std::wstring& devicePath)
    : CZYNBaseLLD(devicePath), m_pSettings(std::make_unique<CScannerSettings_HX>()) {
  SetLogFeature(L"ZYN Hexlor LLD");
  // At most one button thread per scanner in the whole system: whoever takes
  // this token runs it.
  m_hButtonThreadToken = OpenOrCreateNamedLock(ButtonThreadTokenName(devicePath));
}

// Closing an object still open also undoes its open count, its semaphore and its old-driver lock.
// The unload after it does nothing when the close already set the handle to null.
CZYNHexlorLLD::~CZYNHexlorLLD() {
  if (m_ulStatus != LLD_STATUS_CLOSED) CloseScanner();
  if (m_hButtonThreadToken != nullptr) CloseHandle(m_hButtonThreadToken);
  UnLoadOldLLDSyncObject();
}

// The settings object's resources come from this library's own module, not from the host's
// executable.
bool CZYNHexlorLLD::GetXmlResource(WORD wResourceId, BSTR* pstrXml) {
  return GetXMLfromResources(LLDModuleHandle(), pstrXml, wResourceId);
}

PowerTimeoutRanges CZYNHexlorLLD::GetPowerRanges() { return ProcessPowerRanges(); }

// text is declared before the trace holder, so it is still alive when the holder ends at return;
// the trace gets its address before it is filled.
std::wstring CZYNHexlorLLD::GetLastErrorString(LLDError code) {
  std::wstring text;
  CFuncTraceHolder trace(CreateFuncTrace(L"GetLastErrorString"));
  if (trace) trace->SetReturnWString(&text, L"ErrorCode = 0x%X", static_cast<unsigned>(code));
  text = CHexlorInterface::GetLastError(code);
  return text;
}

// ---- Device commands of the model's generation ----------------------------

bool CZYNHexlorLLD::CmdInquiry(HexlorInq* inq) {
  // Each Cmd wrapper picks the new-generation or the classic variant by m_bNewGeneration and
  // answers true on success; after a failure the device error is read from
  // m_HexlorScanner.m_ulLastError.
  return m_bNewGeneration ? m_HexlorScanner.InquiryNew(*inq) : m_HexlorScanner.Inquiry(*inq);
}

bool CZYNHexlorLLD::CmdReadNVRAM(HexlorNVMData* nvm) {
  return m_bNewGeneration ? m_HexlorScanner.ReadNVRAMNew(*nvm) : m_HexlorScanner.ReadNVRAM(*nvm);
}

bool CZYNHexlorLLD::CmdTestUnitReady() {
  return m_bNewGeneration ? m_HexlorScanner.TestUnitReadyNew() : m_HexlorScanner.TestUnitReady();
}

// On a new-generation scanner the unit reset is a firmware reset command.
bool CZYNHexlorLLD::CmdResetUnit() {
  return m_bNewGeneration ? m_HexlorScanner.ResetFWNew() : m_HexlorScanner.ResetUnit();
}

bool CZYNHexlorLLD::CmdReleaseUnit(uint8_t control) {
  return m_bNewGeneration ? m_HexlorScanner.ReleaseUnitNew(control)
                          : m_HexlorScanner.ReleaseUnit(control);
}

bool CZYNHexlorLLD::SetPowerSavingTime(uint16_t minutes) {
  return m_bNewGeneration ? m_HexlorScanner.SendPowerSavingTimeNew(minutes)
                          : m_HexlorScanner.SendPowerSavingTime(minutes);
}

bool CZYNHexlorLLD::SetPowerOffTime(uint16_t minutes) {
  return m_bNewGeneration ? m_HexlorScanner.SendPowerOffTimeNew(minutes)
                          : m_HexlorScanner.SendPowerOffTime(minutes);
}

// Reads the raw byte at offset 149 of the inquiry record, so HexlorInq must be at least 150 bytes
// long.
bool CZYNHexlorLLD::CheckInquiryAbility(const HexlorInq& inq) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&inq);
  return (bytes[kPowerOffAbilityOffset] & kPowerOffAbilityBits) == kPowerOffAbilityBits;
}

// ---- Open and close ---------------------------------------------------------

LLDError CZYNHexlorLLD::OpenScannerWithin(DWORD dwWaitMs) {
  // These settings are made before the state check, so they run even for an open that is then
  // rejected.
  m_dwDataReadTimeout = m_dwCommandTimeout;
  m_HexlorScanner.m_bLongSense = m_bWindowLength71 != 0;
  m_HexlorScanner.m_bNewCommands = m_bNewGeneration != 0;

  if (m_ulStatus != LLD_STATUS_CLOSED) {
    PXLOG_ERROR(L"OpenScanner failed because scanner is already open");
    return LLDERR_WRONG_SEQUENCE;
  }
  // Zeroed so that an uncached device leaves no stale bytes; GetCachedDeviceRecords fills both and
  // says whether it found them.
  HexlorInq cachedInq{};
  HexlorNVMData cachedNvm{};
  const bool cached = GetCachedDeviceRecords(m_strDevicePath, &cachedInq, &cachedNvm);

  // The open reads the device's configuration only while it holds the device;
  // when another handle or process drives it and the records are known, the
  // open proceeds from those without a command.  It then has nothing to wait
  // for: a caller's wait for a held scanner is its lock's, with the time-out
  // it names there, not one more before it.  Without the records it waits,
  // the semaphore and the old-driver lock within one time-out.  The opens
  // of those locks' objects wait within it too, for files a member of the
  // scanner group may keep locked.
  const WaitDeadline deadline(cached ? 0 : dwWaitMs);
  const px::ObjectWaitsWithin objectWaits(cached ? 0 : dwWaitMs);
  // This happens before any wait, and a failure here leaves nothing to undo.
  LLDError err = CreateNamedSemaphore(m_strSemaphorePrefix);
  if (err != LLDERR_OK) return err;

  bool reserved = false;
  // Reservation outcomes: LLDERR_OK holds a count. LLDERR_DEVICE_IN_USE with cached records
  // continues unreserved, and without them ends the open. Any other error ends it after unloading
  // the old-driver lock.
  err = ReserveSemaphore(deadline.Left());
  if (err == LLDERR_OK) {
    reserved = true;
    m_bSemaphoreHeld = true;
  } else if (err != LLDERR_DEVICE_IN_USE) {
    UnLoadOldLLDSyncObject();
    return err;
  } else if (!cached) {
    return LLDERR_DEVICE_IN_USE;
  }

  // Any hold this object still has is given back before the lock is taken again. Only a reserved
  // open takes it, and if it cannot within the deadline, a cached open goes on unreserved just as
  // with a busy semaphore.
  if (LoadOldLLDSyncObject()) {
    ReleaseOldLLDSyncObject();
    if (reserved && !LockOldLLDSyncObject(deadline.Left())) {
      ReleaseReservedSemaphore();
      m_bSemaphoreHeld = false;
      reserved = false;
      if (!cached) {
        PXLOG_ERROR(L"OpenScanner failed to reserve the OldLLDNamedMutex");
        CloseNamedSemaphore();
        UnLoadOldLLDSyncObject();
        return LLDERR_DEVICE_IN_USE;
      }
    }
  }

  // Undoes what the open took, in reverse order. It is used only after the locks are settled, so
  // each of its steps must tolerate a lock that was never taken.
  auto fail = [&](LLDError code) {
    m_ScannerDevice.Close();
    // A count taken by this open goes back before the handle closes: a
    // closed handle does not give it back, and the device would stay taken
    // while any other handle keeps the semaphore.
    if (m_bSemaphoreHeld) {
      ReleaseReservedSemaphore();
      m_bSemaphoreHeld = false;
    }
    CloseNamedSemaphore();
    ReleaseOldLLDSyncObject();
    UnLoadOldLLDSyncObject();
    return code;
  };

  m_ScannerDevice.SetUniqueName(m_strDevicePath);
  // The file is flushed only when this open holds the semaphore, so another holder's queued data
  // is never dropped.
  if (!m_ScannerDevice.OpenAndFlush(reserved)) {
    PXLOG_ERROR(L"OpenScanner failed because m_ScannerDevice.Open() failed");
    return fail(LLDERR_CANNOT_CONNECT);
  }
  // An unreserved open passes the cached inquiry, so the object is set up without sending a
  // command to a device another holder drives.
  if (!m_HexlorScanner.SetDevice(&m_ScannerDevice, reserved ? nullptr : &cachedInq, 0)) {
    PXLOG_ERROR(L"OpenScanner failed because m_HexlorScanner.SetDevice() failed");
    return fail(LLDERR_CANNOT_CONNECT);
  }
  // The time-out of every command that names no other (ScopedCommandTimeout).
  m_HexlorScanner.m_ulCommandTimeout = m_dwCommandTimeout;
  // Reserved: reads the inquiry and NVRAM from the scanner. Unreserved: uses the process's copies.
  err = GetScannerCfg(reserved);
  if (err != LLDERR_OK) {
    PXLOG_ERROR(L"OpenScanner failed because GetScannerCfg() failed with error %d", err);
    return fail(err);
  }
  // The locks guard only the configuration read; an open leaves the scanner unlocked, and
  // LockScanner takes them again for a job.
  if (reserved) {
    ReleaseReservedSemaphore();
    m_bSemaphoreHeld = false;
    ReleaseOldLLDSyncObject();
  }

  // The event is opened and signalled once, so the host counts the open as device activity.
  OpenNamedEvent();
  SetWakeupEvent();
  m_ulStatus = LLD_STATUS_OPEN;
  {
    // The count, the flag and the thread start share one lock with CloseScanner's decrement and
    // stop, so a start and a stop for one scanner never interleave.
    px::MutexLock hold(g_openCountLock);
    ++g_openCounts[m_strDevicePath];
    m_bCounted = true;
    StartButtonThread();
  }
  return LLDERR_OK;
}

// The unlock comes first: it cancels a running scan and gives back any held locks. It answers
// LLDERR_WRONG_SEQUENCE for an object that is only open, and that answer is ignored here.
LLDError CZYNHexlorLLD::CloseScanner() {
  if (m_ulStatus == LLD_STATUS_CLOSED) {
    PXLOG_ERROR(L"CloseScanner failed because scanner is not open");
    return LLDERR_WRONG_SEQUENCE;
  }
  UnlockScanner();
  {
    px::MutexLock hold(g_openCountLock);
    // m_bCounted prevents a double decrement. Example: two handles of one path make the count 2;
    // the first close leaves 1 and the thread runs on; the second reaches 0, erases the entry and
    // stops the thread.
    if (m_bCounted && --g_openCounts[m_strDevicePath] == 0) {
      g_openCounts.erase(m_strDevicePath);
      StopButtonThread();
    }
    m_bCounted = false;
  }
  m_ScannerDevice.Close();
  CloseNamedSemaphore();
  UnLoadOldLLDSyncObject();
  m_ulStatus = LLD_STATUS_CLOSED;
  return LLDERR_OK;
}

LLDError CZYNHexlorLLD::GetScannerCfg(bool reserved) {
  HexlorInq inq{};
  HexlorNVMData nvm{};
  if (!reserved) {
    // An unreserved open reaches this point only when GetCachedDeviceRecords already found the
    // records in OpenScannerWithin, so the copies are read again here.
    GetCachedDeviceRecords(m_strDevicePath, &inq, &nvm);
  } else {
    {
      // The short time-out covers only the inquiry and NVRAM read inside these braces; the
      // power-time commands below use the command time-out.
      ScopedCommandTimeout shortCommands(m_HexlorScanner, m_dwShortCommandTimeout);
      // A failed command is fatal only when its data is unusable too. An inquiry that failed but
      // still carries the scanner qualifier, or an NVRAM read with a nonzero BornDay, lets the
      // open go on.
      if (!CmdInquiry(&inq) && inq.ProductQualifier != kHexlorDeviceTypeScanner) {
        PXLOG_ERROR(L"GetScannerCfg failed because HexlorInq.ProductQualifier=%d",
                    inq.ProductQualifier);
        return m_HexlorScanner.m_ulLastError;
      }
      if (!CmdReadNVRAM(&nvm) && nvm.BornDay == 0) {
        PXLOG_ERROR(L"GetScannerCfg failed because HexlorNVMData.BornDay=%d", nvm.BornDay);
        return m_HexlorScanner.m_ulLastError;
      }
    }

    // Bring the device's power times into the ranges this installation
    // allows before anyone reads them.
    DWORD known = GetSupportedSettings();
    PowerTimeoutRanges ranges = GetPowerRanges();
    if (known & LLD_RANGE_SLEEP_TIMEOUT) {
      // The NVRAM copy changes only when the send succeeds, so the cache stays what the device
      // holds. Example: range 1..60 and a device time of 240 sends 60; a device time of 0 sends 1.
      if (nvm.PowerSavingTime > ranges.wSleepMax && SetPowerSavingTime(ranges.wSleepMax)) {
        nvm.PowerSavingTime = ranges.wSleepMax;
      }
      if (nvm.PowerSavingTime < ranges.wSleepMin && SetPowerSavingTime(ranges.wSleepMin)) {
        nvm.PowerSavingTime = ranges.wSleepMin;
      }
    }
    if (CheckInquiryAbility(inq)) {
      // With power-off disabled, the timer is set to 0 when it is not already 0.
      if (IsPowerOffDisabled()) {
        if (nvm.PowerOffTime != 0 && SetPowerOffTime(0)) nvm.PowerOffTime = 0;
      } else if (known & LLD_RANGE_OFF_TIMEOUT) {
        // Clamps into the off range, then raises a nonzero result to at least the sleep time.
        // Example: off range 5..480, device off time 0 and sleep time 15 give 5, then 15, and 15
        // is sent.
        uint16_t target = nvm.PowerOffTime;
        if (target > ranges.wOffMax) target = ranges.wOffMax;
        if (target < ranges.wOffMin) target = ranges.wOffMin;
        if (target != 0 && (known & LLD_RANGE_SLEEP_TIMEOUT) && target < nvm.PowerSavingTime) {
          target = nvm.PowerSavingTime;
        }
        if (target != nvm.PowerOffTime && SetPowerOffTime(target)) nvm.PowerOffTime = target;
      }
    }
  }

  // The firmware-update flag is set before Init so that the supported document built from the
  // records reflects it.
  m_pSettings->SetCanUpdateFirmware(CanUpdateFirmware());
  if (!m_pSettings->Init(&inq, &nvm, m_strTwainVersion, m_strDriverVersion, this)) {
    PXLOG_ERROR(L"GetScannerCfg failed because Init() failed");
    return LLDERR_LLD_FAILURE;
  }
  // Stored only after Init succeeded, so a failed Init leaves the process's cache as it was.
  StoreCachedDeviceRecords(m_strDevicePath, inq, nvm);
  m_pSettings->SetLineCounts(m_dwInterleaveLines, m_dwInterleaveLines2);

  // The serial number and firmware version come from the same records the settings were built
  // from.
  m_strSerialNumber = TextOfBytes(nvm.SerialNumber, sizeof(nvm.SerialNumber));
  m_bSerialFromDevice = true;
  m_strFirmwareVersion = TextOfBytes(inq.ProductReversion, sizeof(inq.ProductReversion));
  return LLDERR_OK;
}

// ---- Lock, unlock, status -------------------------------------------------

LLDError CZYNHexlorLLD::LockScanner(PVOID pIn, SIZE_T stSizeIn) {
  // Only an open, unlocked object may lock; a second lock by the same object answers
  // LLDERR_WRONG_SEQUENCE.
  if (m_ulStatus != LLD_STATUS_OPEN) {
    PXLOG_ERROR(L"LockScanner failed because m_ulStatus=%d", m_ulStatus);
    return LLDERR_WRONG_SEQUENCE;
  }
  if (pIn == nullptr || stSizeIn < sizeof(DWORD)) return LLDERR_INVALID_PARAMETER;
  // Both locks within the caller's one time-out, counted from this call: a
  // waiter that gets the semaphore late, behind another waiter for the
  // old-driver lock, does not start a full wait of its own for that lock.
  const WaitDeadline deadline(ReadTimeout(pIn));
  const px::ObjectWaitsWithin objectWaits(ReadTimeout(pIn));
  LLDError err = ReserveSemaphore(deadline.Left());
  if (err != LLDERR_OK) return err;
  m_bSemaphoreHeld = true;
  // On failure the semaphore count is given back, so the object stays open and unlocked and holds
  // neither lock.
  if (LoadOldLLDSyncObject()) {
    ReleaseOldLLDSyncObject();
    if (!LockOldLLDSyncObject(deadline.Left())) {
      PXLOG_ERROR(L"LockScanner failed because reserving LockOldLLDSyncObject() failed");
      ReleaseReservedSemaphore();
      m_bSemaphoreHeld = false;
      return LLDERR_DEVICE_IN_USE;
    }
  }
  // Each lock starts a new job: the background key goes back to its defaults, and the page count
  // and boundary restart.
  m_BackgroundKey = BackgroundKey{};
  m_nJobPages = 0;
  m_dwBoundary = LLD_BOUNDARY_JOB_END;
  m_ulStatus = LLD_STATUS_LOCKED;
  return LLDERR_OK;
}

LLDError CZYNHexlorLLD::UnlockScanner() {
  // Warming up and scanning are above LLD_STATUS_LOCKED, so they count as locked. The cancel runs
  // while the locks are still held, so the release command is sent by the holder.
  if (m_ulStatus < LLD_STATUS_LOCKED) {
    PXLOG_ERROR(L"UnlockScanner failed because is not locked");
    return LLDERR_WRONG_SEQUENCE;
  }
  CancelOperation();
  if (m_bSemaphoreHeld) {
    ReleaseReservedSemaphore();
    m_bSemaphoreHeld = false;
  }
  // Does nothing unless this object took the old-driver lock.
  ReleaseOldLLDSyncObject();
  m_ulStatus = LLD_STATUS_OPEN;
  return LLDERR_OK;
}

// The answer is only reported; m_ulStatus itself is not changed here. When locked, a failed
// readiness test maps no-paper to locked, warming up to warming up, and any other error to open.
ULONG CZYNHexlorLLD::GetStatus() {
  if (m_ulStatus != LLD_STATUS_LOCKED) return m_ulStatus;
  if (CmdTestUnitReady()) return LLD_STATUS_LOCKED;
  switch (m_HexlorScanner.m_ulLastError) {
    case kDeviceErrorNoPaper:
      return LLD_STATUS_LOCKED;
    case LLDERR_LAMP_WARMING_UP:
      return LLD_STATUS_WARMING_UP;
    default:
      return LLD_STATUS_OPEN;
  }
}

// The output is set to null first, so the caller never sees an old pointer on failure.
LLDError CZYNHexlorLLD::ResetCurrentSettings(BSTR* pstrOut) {
  *pstrOut = nullptr;
  if (m_ulStatus != LLD_STATUS_OPEN && m_ulStatus != LLD_STATUS_LOCKED) {
    PXLOG_ERROR(L"ResetCurrentSettings failed because m_ulStatus is %d", m_ulStatus);
    return LLDERR_WRONG_SEQUENCE;
  }
  if (!m_pSettings->Reset()) {
    PXLOG_ERROR(L"ResetCurrentSettings failed m_pSettings->Reset() failed");
    return LLDERR_LLD_FAILURE;
  }
  *pstrOut = m_pSettings->GetCurrent();
  if (*pstrOut == nullptr) {
    PXLOG_ERROR(L"ResetCurrentSettings failed m_pSettings->GetCurrent() failed");
    return LLDERR_LLD_FAILURE;
  }
  return LLDERR_OK;
}

// Only the exact locked state is accepted; a warming-up or scanning object is refused.
LLDError CZYNHexlorLLD::ResetHardware() {
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    PXLOG_ERROR(L"ResetHardware failed because m_ulStatus is %d", m_ulStatus);
    return LLDERR_WRONG_SEQUENCE;
  }
  if (!CmdResetUnit()) {
    PXLOG_ERROR(L"ResetHardware failed because m_HexlorScanner.ResetUnit() failed with %d",
                m_HexlorScanner.m_ulLastError);
    return m_HexlorScanner.m_ulLastError;
  }
  return LLDERR_OK;
}

// The state drops to locked before the release command, so the object leaves scanning even when
// the release fails. The release gets its own, longer time-out.
LLDError CZYNHexlorLLD::CancelOperation() {
  if (m_ulStatus != LLD_STATUS_SCANNING) {
    PXLOG_INFO(L"Cancel operation no work to do, m_ulStatus is %d", m_ulStatus);
    return LLDERR_OK;
  }
  m_ulStatus = LLD_STATUS_LOCKED;
  m_dwBoundary = LLD_BOUNDARY_JOB_END;
  ScopedCommandTimeout release(m_HexlorScanner, m_dwReleaseTimeout);
  if (!CmdReleaseUnit(1)) {
    PXLOG_ERROR(L"CancelOperation failed because m_HexlorScanner.ReleaseUnit(1) failed with %d",
                m_HexlorScanner.m_ulLastError);
    return m_HexlorScanner.m_ulLastError;
  }
  return LLDERR_OK;
}

// ---- Settings strings -------------------------------------------------------

CFuncTrace* CZYNHexlorLLD::CreateDocumentTrace(const wchar_t* name, const LLDError* result,
                                               BSTR* pstrOut) {
  // The caller's out pointer is logged cast to unsigned, so on 64-bit builds only its low 32 bits
  // appear.
  CFuncTrace* trace = CreateFuncTrace(name);
  if (trace != nullptr) {
    trace->SetReturnDword(result, L"pstrOut = 0x%X",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(pstrOut)));
  }
  return trace;
}

LLDError CZYNHexlorLLD::GetScannerSupportedString(BSTR* pstrOut) {
  LLDError result = LLDERR_OK;
  // The trace holds result's address, so it reports the final value set below.
  CFuncTraceHolder trace(CreateDocumentTrace(L"GetScannerSupportedString", &result, pstrOut));
  *pstrOut = m_pSettings->GetSupported();
  if (*pstrOut == nullptr) {
    PXLOG_ERROR(L"GetScannerSupportedString failed because m_pSettings->GetSupported failed");
    result = LLDERR_LLD_FAILURE;
  }
  return result;
}

LLDError CZYNHexlorLLD::GetScannerCurrentString(BSTR* pstrOut) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateDocumentTrace(L"GetScannerCurrentString", &result, pstrOut));
  *pstrOut = m_pSettings->GetCurrent();
  if (*pstrOut == nullptr) {
    PXLOG_ERROR(L"GetScannerCurrentString failed because m_pSettings->GetCurrent failed");
    result = LLDERR_LLD_FAILURE;
  }
  return result;
}

// ---- Operations that come with the device operations and the scan path -----
// Until they are built each answers "not implemented" and leaves the device
// alone.

LLDError CZYNHexlorLLD::NotYet(const wchar_t* operation) {
  // Logs the operation's name, returns LLDERR_NOT_IMPLEMENTED and sends no command.
  PXLOG_ERROR(L"%s failed because it is not supported yet", operation);
  return LLDERR_NOT_IMPLEMENTED;
}

// ---- Old-driver lock --------------------------------------------------------

bool CZYNHexlorLLD::LoadOldLLDSyncObject() {
  // Loading is idempotent: an already open handle is kept.
  if (m_hOldLLDSyncObject != nullptr) return true;
  m_hOldLLDSyncObject = OpenOrCreateNamedLock(DeviceLockName(m_strOldLockPrefix, m_strDevicePath));
  return m_hOldLLDSyncObject != nullptr;
}

// Always answers true, whether or not a handle was open.
bool CZYNHexlorLLD::UnLoadOldLLDSyncObject() {
  if (m_hOldLLDSyncObject != nullptr) {
    // Never leave the lock taken behind a closed handle.
    ReleaseOldLLDSyncObject();
    CloseHandle(m_hOldLLDSyncObject);
    m_hOldLLDSyncObject = nullptr;
  }
  return true;
}

// The lock is an event object: setting it frees the lock for a waiter. Only this object's own hold
// is given back.
bool CZYNHexlorLLD::ReleaseOldLLDSyncObject() {
  if (m_hOldLLDSyncObject == nullptr || !m_bOldLockHeld) return false;
  m_bOldLockHeld = false;
  SetEvent(m_hOldLLDSyncObject);
  return true;
}

bool CZYNHexlorLLD::LockOldLLDSyncObject(DWORD dwTimeout) {
  if (m_hOldLLDSyncObject == nullptr) return false;
  // An abandoned wait still counts as taken. A time-out or failure answers false with
  // m_bOldLockHeld unchanged.
  const DWORD wait = WaitWithMessageLoop(m_hOldLLDSyncObject, dwTimeout);
  if (wait == WAIT_ABANDONED_0) {
    PXLOG_WARN(L"LockOldLLDSyncObject: the device lock's last holder ended while it held it; taken");
  } else if (wait != WAIT_OBJECT_0) {
    return false;
  }
  // Only a warning: the lock counts as held all the same.
  if (px::TakenWithoutPlace(m_hOldLLDSyncObject)) {
    PXLOG_WARN(L"LockOldLLDSyncObject: the device lock was taken without a place, every taker place of this "
               L"user being held: should this process end holding it, it is given back only once no other "
               L"process that took it so lives");
  }
  m_bOldLockHeld = true;
  return true;
}

// ---- Control-code dispatcher ------------------------------------------------

void CZYNHexlorLLD::ReconnectIfNeeded(DWORD dwControlCode) {
  // Reopens only when all of these hold: reconnection is enabled, the code is a device code other
  // than the session change, the device file is closed, and the object is not closed.
  if (!m_bReconnect || (dwControlCode & LLD_CCF_DEVICE) == 0 ||
      dwControlCode == LLD_CC_SESSION_STATE_CHANGED || m_ScannerDevice.IsOpen() ||
      m_ulStatus == LLD_STATUS_CLOSED) {
    return;
  }
  // Stale data on the pipes belongs to whoever drives the device; only that
  // holder may drop it.
  m_ScannerDevice.OpenAndFlush(m_bSemaphoreHeld);
}

// The trace reports result's final value, whichever path the dispatcher takes.
LLDError CZYNHexlorLLD::DoControlCode(DWORD dwControlCode, BSTR strIn, BSTR* pstrOut, PVOID pIn,
                                      SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateFuncTrace(L"DoControlCode"));
  if (trace) trace->SetReturnDword(&result, L"dwControlCode = %d", dwControlCode);
  result = DispatchControlCode(dwControlCode, strIn, pstrOut, pIn, stSizeIn, pOut, pstActualSizeOut);
  return result;
}

LLDError CZYNHexlorLLD::DispatchControlCode(DWORD dwControlCode, BSTR strIn, BSTR* pstrOut,
                                            PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                                            SIZE_T* pstActualSizeOut) {
  // *pstActualSizeOut is the caller's capacity on input and is read before anything writes it; a
  // null pointer gives capacity 0, so the size-checked codes reject the call.
  const SIZE_T capacity = pstActualSizeOut != nullptr ? *pstActualSizeOut : 0;
  ReconnectIfNeeded(dwControlCode);

  LLDError err = LLDERR_OK;
  bool wake = false;
  // Cases that return directly never signal the wake-up event; cases that break signal it
  // according to wake.
  switch (dwControlCode) {
    case LLD_CC_LOCK:
      return LockScanner(pIn, stSizeIn);
    case LLD_CC_UNLOCK:
      return UnlockScanner();
    case LLD_CC_STATUS: {
      if (capacity < sizeof(DWORD) || pOut == nullptr) return LLDERR_INVALID_PARAMETER;
      DWORD status = GetStatus();
      std::memcpy(pOut, &status, sizeof(status));
      *pstActualSizeOut = sizeof(status);
      return LLDERR_OK;
    }
    case LLD_CC_INFO:
      err = GetScannerInfoString(pstrOut);
      wake = true;
      break;
    case LLD_CC_POLL_SENSOR:
    case LLD_CC_POLL_BUTTON: {
      // A sensor poll counts as device activity and a button poll does not, so the button thread's
      // polls leave the idle time running.
      wake = dwControlCode == LLD_CC_POLL_SENSOR;
      if (capacity < sizeof(DWORD) || pOut == nullptr) {
        err = LLDERR_INVALID_PARAMETER;
        break;
      }
      // On failure the reported size is 0, so the caller never takes pOut as filled.
      err = wake ? PollSensor(pOut, strIn) : PollButton(pOut, strIn);
      *pstActualSizeOut = err == LLDERR_OK ? sizeof(DWORD) : 0;
      break;
    }
    case LLD_CC_GET_SUPPORTED:
      return GetScannerSupportedString(pstrOut);
    case LLD_CC_GET_CURRENT:
      return GetScannerCurrentString(pstrOut);
    case LLD_CC_SET_CURRENT:
      return SetScannerCurrentString(strIn);
    case LLD_CC_RESET_SETTINGS:
      return ResetCurrentSettings(pstrOut);
    case LLD_CC_RESET_HARDWARE:
      err = ResetHardware();
      wake = true;
      break;
    case LLD_CC_CANCEL_OPERATION:
      err = CancelOperation();
      wake = true;
      break;
    case LLD_CC_WRITE_FIRMWARE:
      err = WriteFirmware(pIn, stSizeIn, strIn);
      wake = true;
      break;
    case LLD_CC_GET_INDICATOR:
      err = GetIndicator(pOut, pstActualSizeOut, strIn);
      wake = true;
      break;
    case LLD_CC_SET_INDICATOR:
      err = SetIndicator(pIn, stSizeIn, strIn);
      wake = true;
      break;
    case LLD_CC_CONTROL:
      err = ExecControl(pIn, stSizeIn, strIn);
      wake = true;
      break;
    case LLD_CC_RESET_SCANNER_COUNTER:
      err = ResetScannerCounter(pIn, stSizeIn, strIn);
      wake = true;
      break;
    case LLD_CC_SESSION_STATE_CHANGED:
      return SessionStateChanged(pIn, stSizeIn);
    case LLD_CC_POLL_BUTTONS:
      return PollButtons(pstrOut);
    case LLD_CC_WRITE_DEFAULT_FIRMWARE:
      err = WriteDefaultFirmware();
      wake = true;
      break;
    default:
      // Codes this model does not know go to the base, which answers the codes every model answers
      // the same way.
      return CZYNBaseLLD::DoControlCode(dwControlCode, strIn, pstrOut, pIn, stSizeIn, pOut,
                                        pstActualSizeOut);
  }
  // The host measures the scanner's idle time from this event.
  if (wake) SetWakeupEvent();
  // The event is signalled even when the operation failed, because the device was still addressed.
  return err;
}
