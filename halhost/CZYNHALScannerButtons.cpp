// The service scanner's button thread: it polls lldcore's button table
// twice a second under the shared device lock and sets the launcher's
// events for each press, and keeps the scanner awake for the extended sleep
// time the registry may set by switching the lamp on while it is idle.
//
// The thread holds a reference to its scanner object while it runs, so the
// object (and lldcore with it) outlives a thread that was asked to stop and
// has not ended yet.  Threads are never killed: a thread that does not
// confirm its start, or does not end when asked, is left to end by itself.
#include <cwchar>

#include "CZYNHALScannerBase.h"
#include "HALControlCodes.h"
#include "lldcore/LLDControlCodes.h"
#include "common/DeviceEventNames.h"
#include "common/StackIdentifiers.h"
#include "common/Utilities.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/thread.h"
#include "platform/winreg.h"

namespace {

constexpr wchar_t kModel[] = L"PX480n";
constexpr DWORD kThreadWaitMs = 60000;
constexpr DWORD kCycleMs = 500;
constexpr DWORD kAfterEventMs = 2000;
constexpr DWORD kPollLockMs = 200;
constexpr DWORD kRetryPauseMs = 100;
constexpr int kLampTries = 10;
constexpr DWORD kLampRetryMs = 50;

constexpr DWORD kIgnoreSimplex = 0x00000001;
constexpr DWORD kIgnoreDuplex = 0x00000002;
constexpr DWORD kUseLamp2 = 0x00008000;
constexpr DWORD kIgnoreLongSimplex = 0x00010000;
constexpr DWORD kIgnoreLongDuplex = 0x00020000;

// The keep-awake clock: one per process, on the platform's tick count (which
// follows the time scale in tests and never jumps with the calendar).
struct KeepAwakeClock {
  px::Mutex lock;
  bool used GUARDED_BY(lock) = false;
  ULONGLONG lastActivity GUARDED_BY(lock) = 0;
  ULONGLONG lastAction GUARDED_BY(lock) = 0;
};
KeepAwakeClock& Clock() {
  static KeepAwakeClock clock;
  return clock;
}

bool ReadDword(HKEY key, const wchar_t* name, DWORD& value) {
  DWORD type = 0, size = sizeof value;
  DWORD read = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof read)
    return false;
  value = read;
  return true;
}

}  // namespace

// ---- Settings and named events ----------------------------------------------------------
DWORD CZYNHALScannerBase::ReadDisableButtons(const std::wstring& model) {
  HKEY key = nullptr;
  const std::wstring path = L"Software\\Tolvane\\" + model;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return 0;
  DWORD value = 0;
  ReadDword(key, L"DisableButtons", value);
  RegCloseKey(key);
  return value;
}

void CZYNHALScannerBase::ReadSleepTime(const std::wstring& model, DWORD& extended, DWORD& max) {
  extended = 0;
  max = 0;
  HKEY key = nullptr;
  const std::wstring path = L"Software\\Tolvane\\" + model + L"\\SleepTime";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return;
  DWORD ext = 0, hi = 0, lo = 0;
  const bool all = ReadDword(key, L"ExtendedSleepTime", ext) && ReadDword(key, L"Max", hi) && ReadDword(key, L"Min", lo);
  RegCloseKey(key);
  if (!all || lo != hi) return;
  extended = ext;
  max = hi;
}

bool CZYNHALScannerBase::ConsumeNamedEvent(const std::wstring& name) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (event == nullptr) return false;
  const bool wasSet = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return wasSet;
}

bool CZYNHALScannerBase::SignalNamedEvent(const std::wstring& name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == nullptr) return false;
  const bool set = SetEvent(event) != FALSE;
  CloseHandle(event);
  return set;
}

void CZYNHALScannerBase::ResetKeepAwakeClockForTests() {
  KeepAwakeClock& clock = Clock();
  px::MutexLock hold(clock.lock);
  clock.used = false;
  clock.lastActivity = clock.lastAction = 0;
}

bool CZYNHALScannerBase::IsIdleTimeoutDue(const std::wstring& eventName, DWORD extended, DWORD max) {
  // A maximum of 0 has no period: keep-awake is off.
  if (extended == 0 || max == 0 || extended < max) return false;
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str());
  if (event == nullptr) return false;
  KeepAwakeClock& clock = Clock();
  px::MutexLock hold(clock.lock);
  const ULONGLONG now = GetTickCount64();
  bool due = false;
  if (!clock.used) {
    clock.used = true;
    clock.lastActivity = clock.lastAction = now;
    due = true;
  } else if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
    // The scanner was used since the last look.
    clock.lastActivity = clock.lastAction = now;
  } else {
    ULONGLONG period = static_cast<ULONGLONG>(extended % max) * 60000u;
    if (period == 0) period = static_cast<ULONGLONG>(max) * 60000u / 2;
    const ULONGLONG window = period / 2 + static_cast<ULONGLONG>(extended - max) * 60000u;
    if (now - clock.lastAction > period && now - clock.lastActivity < window) {
      clock.lastAction = now;
      due = true;
    }
  }
  CloseHandle(event);
  return due;
}

void CZYNHALScannerBase::SetFriendlyName(const std::wstring& name) {
  px::MutexLock hold(m_friendlyNameLock);
  m_strFriendlyName = name;
}

std::wstring CZYNHALScannerBase::FriendlyName() {
  px::MutexLock hold(m_friendlyNameLock);
  return m_strFriendlyName;
}

// ---- Start and stop -------------------------------------------------------------------------
DWORD WINAPI CZYNHALScannerBase::ButtonThreadProc(LPVOID parameter) {
  // The reference StartButtonThread took for this thread.
  ScannerRef self = ScannerRef::Adopt(static_cast<CZYNHALScannerBase*>(parameter));
  px::SetCurrentThreadName("ButtonThread");
  return self->ButtonThread();
}

bool CZYNHALScannerBase::ReapButtonThread(DWORD waitMs) {
  if (m_hButtonThread == nullptr) return true;
  if (WaitForSingleObject(m_hButtonThread, 0) != WAIT_OBJECT_0 &&
      (waitMs == 0 || WaitWithMessageLoop(m_hButtonThread, waitMs) != WAIT_OBJECT_0))
    return false;
  CloseHandle(m_hButtonThread);
  m_hButtonThread = nullptr;
  CloseButtonThreadEvents();
  return true;
}

void CZYNHALScannerBase::CloseButtonThreadEvents() {
  if (m_hButtonThreadStop != nullptr) {
    ResetEvent(m_hButtonThreadStop);
    CloseHandle(m_hButtonThreadStop);
  }
  if (m_hButtonThreadStarted != nullptr) CloseHandle(m_hButtonThreadStarted);
  m_hButtonThreadStop = m_hButtonThreadStarted = nullptr;
}

bool CZYNHALScannerBase::HasButtonThread() {
  px::RecursiveMutexLock call(m_buttonThreadCall);
  // A thread that has ended (one left to end after a time-out) is none.
  if (m_hButtonThread != nullptr && WaitForSingleObject(m_hButtonThread, 0) == WAIT_OBJECT_0) ReapButtonThread(0);
  return m_hButtonThread != nullptr;
}

bool CZYNHALScannerBase::StartButtonThread() {
  px::RecursiveMutexLock call(m_buttonThreadCall);
  if (HasButtonThread()) return true;
  m_hButtonThreadStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hButtonThreadStarted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_hButtonThreadStop == nullptr || m_hButtonThreadStarted == nullptr || !OpenScanner()) {
    CloseButtonThreadEvents();
    return false;
  }
  ResetEvent(m_hButtonThreadStop);
  ResetEvent(m_hButtonThreadStarted);
  m_bThreadStarted = true;
  AddRef();  // the thread's own reference
  m_hButtonThread = CreateThread(nullptr, 0, &ButtonThreadProc, this, 0, nullptr);
  if (m_hButtonThread == nullptr) {
    Release();
    PXLOG_ERROR(L"StartButtonThread: the thread cannot be created, GetLastError=0x%08X", GetLastError());
    CloseScanner();
    UnloadLLD();
    CloseButtonThreadEvents();
    return false;
  }
  const DWORD confirmed = WaitWithMessageLoop(m_hButtonThreadStarted, kThreadWaitMs);
  const bool running = WaitForSingleObject(m_hButtonThread, 0) == WAIT_TIMEOUT;
  if (confirmed != WAIT_OBJECT_0 && running) {
    // Asked to stop before its first cycle, and left to end by itself; it
    // keeps its reference, so the object and lldcore stay until it has.
    PXLOG_ERROR(L"StartButtonThread: ButtonThread did not confirm its start within %u ms; it is asked to stop",
                kThreadWaitMs);
    SetEvent(m_hButtonThreadStop);
    CloseScanner();
    return false;
  }
  if (confirmed == WAIT_OBJECT_0 && m_bThreadStarted) return true;
  // The thread ended without starting.
  if (!ReapButtonThread(kThreadWaitMs)) {
    PXLOG_ERROR(L"StartButtonThread: ButtonThread did not end within %u ms", kThreadWaitMs);
    CloseScanner();
    return false;
  }
  CloseScanner();
  UnloadLLD();
  return false;
}

void CZYNHALScannerBase::StopButtonThread() {
  px::RecursiveMutexLock call(m_buttonThreadCall);
  if (m_hButtonThread == nullptr) return;
  SetEvent(m_hButtonThreadStop);
  if (!ReapButtonThread(kThreadWaitMs))
    PXLOG_ERROR(L"StopButtonThread: ButtonThread did not end within %u ms; it is left to end by itself",
                kThreadWaitMs);
  CloseScanner();
}

// ---- The thread -------------------------------------------------------------------------------
std::wstring CZYNHALScanner::LauncherConfigureEvent(const std::wstring& friendlyName) {
  return L"Global\\" + px::GuidToString(pxids::kButtonPluginClass) + L"!" + friendlyName + L"!Configure";
}

std::wstring CZYNHALScanner::LauncherButtonEvent(const std::wstring& friendlyName, bool simplex, int function) {
  const int event = simplex ? function + 8 : function - 1;
  return L"Global\\" + px::GuidToString(pxids::kButtonPluginClass) + L"!" + friendlyName + L"!" +
         (simplex ? L"SIMPLEX" : L"DUPLEX") + L":F" + std::to_wstring(function) + L"!" + std::to_wstring(event);
}

void CZYNHALScanner::ParseButtons(MSXML6StoreSTL& store, const std::wstring& document, ButtonPress& press) {
  if (document.empty() || !store.LoadXml(document.c_str()) || !store.MoveToRoot()) return;
  if (store.SelectNodes(L"/Buttons/Event")) {
    press.function = store.GetAttributeInt(L"Function", press.function);
    return;
  }
  if (!store.SelectNodes(L"/Buttons/Button")) return;
  const int id = store.GetAttributeInt(L"ID", 0);
  if (id != 2 && id != 3) return;
  press.simplex = id == 2;
  press.duplex = id == 3;
  if (!store.SelectNodes(L"/Buttons/Button/Event")) return;
  press.function = store.GetAttributeInt(L"Function", press.function);
  std::wstring kind;
  if (store.GetText(kind)) {
    if (kind == L"Long") press.longPress = true;
    if (kind == L"Short") press.longPress = false;
  }
}

void CZYNHALScanner::KeepAwake(DWORD disableButtons, const std::wstring& wakeupEvent) {
  DWORD noWait = 0;
  // Only a lock that was taken is given back: an unlock after a refused lock
  // could end another holder's.
  if (CallLLD(LLD_CC_LOCK, true, nullptr, nullptr, &noWait, sizeof noWait, nullptr, nullptr).ok != 1) return;
  CComBSTR lamp((disableButtons & kUseLamp2) ? L"//Item[@ID=\"Lamp2\"]" : L"//Item[@ID=\"Lamp1\"]");
  for (int attempt = 0; attempt < kLampTries; ++attempt) {
    if (attempt > 0) Sleep(kLampRetryMs);
    DWORD on = 1;
    if (CallLLD(LLD_CC_CONTROL, true, lamp.m_str, nullptr, &on, sizeof on, nullptr, nullptr).ok) break;
  }
  // The lamp command is no activity of a user.
  ConsumeNamedEvent(wakeupEvent);
  CallLLD(LLD_CC_UNLOCK, true, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
}

bool CZYNHALScanner::PollButtons(MSXML6StoreSTL& store, ButtonPress& press) {
  struct {
    DWORD timeout;
    DWORD value;
  } lock{kPollLockMs, 1};
  if (!CallLLD(LLD_CC_LOCK, true, nullptr, nullptr, &lock, sizeof lock, nullptr, nullptr).ok) return false;
  if (!m_bButtonPollingEnabled) {
    // Switched off while this cycle waited for the lock: the buttons are a
    // client's now.
    m_bDrainButtons = true;
    CallLLD(LLD_CC_UNLOCK, true, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    press = ButtonPress();
    return true;
  }
  const bool drain = m_bDrainButtons.load();
  int polls = 0;
  for (;;) {
    press = ButtonPress();
    BSTR text = nullptr;
    const bool ok = CallLLD(LLD_CC_POLL_BUTTONS, true, nullptr, &text, nullptr, 0, nullptr, nullptr).ok;
    ParseButtons(store, ok && text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring(), press);
    SysFreeString(text);
    ++polls;
    if (!drain || !press.Reported()) break;
    if (polls >= kMaxDrainPolls) {
      // Presses keep coming while the lock is held: give the device back.
      PXLOG_ERROR(L"ButtonThread: presses still reported after %d polls; the drain stops", polls);
      break;
    }
  }
  // A drained cycle reports nothing.
  if (drain) press = ButtonPress();
  m_bDrainButtons = false;
  CallLLD(LLD_CC_UNLOCK, true, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  return true;
}

DWORD CZYNHALScanner::ButtonThread() {
  m_bThreadStarted = false;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (m_pParent != nullptr) m_pParent->PurgeDeadOwners();

  const DWORD disable = ReadDisableButtons(kModel);
  DWORD extended = 0, max = 0;
  ReadSleepTime(kModel, extended, max);
  std::wstring friendly = FriendlyName();
  std::wstring wakeup = WakeupEventName(friendly);
  PXLOG_INFO(L"ButtonThread: DisableButtons 0x%08X, extended sleep time %u of %u minutes", disable, extended, max);

  m_bThreadStarted = true;
  SetEvent(m_hButtonThreadStarted);
  // The start counts as activity.
  if (extended != 0) SignalNamedEvent(wakeup);

  MSXML6StoreSTL store(1);
  DWORD wait = kCycleMs;
  while (WaitForSingleObject(m_hButtonThreadStop, wait) == WAIT_TIMEOUT) {
    if (m_hDevice.load() == 0) {
      Sleep(kRetryPauseMs);
      continue;
    }
    wait = kCycleMs;
    // The class key may have gained the name since the start.
    const std::wstring now = FriendlyName();
    if (now != friendly) {
      friendly = now;
      wakeup = WakeupEventName(friendly);
    }
    if (extended != 0 && IsIdleTimeoutDue(wakeup, extended, max)) KeepAwake(disable, wakeup);
    if (!m_bButtonPollingEnabled) {
      m_bDrainButtons = true;
      continue;
    }
    if (!m_bScannerOpened) continue;
    ButtonPress press;
    if (!PollButtons(store, press)) {
      if (m_pParent != nullptr) m_pParent->PurgeDeadOwners();
      Sleep(kRetryPauseMs);
      continue;
    }
    if (disable & kIgnoreSimplex) press.simplex = false;
    if ((disable & kIgnoreLongSimplex) && press.longPress) press.simplex = false;
    if (disable & kIgnoreDuplex) press.duplex = false;
    if ((disable & kIgnoreLongDuplex) && press.longPress) press.duplex = false;
    if (!press.Reported()) continue;
    PXLOG_INFO(L"ButtonThread: %s %s press, function %d", press.simplex ? L"simplex" : L"duplex",
               press.longPress ? L"long" : L"short", press.function);
    if (press.longPress) SignalNamedEvent(LauncherConfigureEvent(friendly));
    if (SignalNamedEvent(LauncherButtonEvent(friendly, press.simplex, press.function))) wait = kAfterEventMs;
  }
  m_bThreadStarted = false;
  SetEvent(m_hButtonThreadStarted);
  CoUninitialize();
  return 0;
}
