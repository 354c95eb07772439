// halhost: the scanner host program.  One installed copy per scanner; its
// file name says which device class key and which of the ten host classes
// it serves.  Registered with -Service its AppID names a service: started
// by the service manager it follows the scanner's arrival and removal (the
// device-present event), session and power events, and serves its class
// until stopped.  Otherwise COM activation starts it as a plain local
// server, which serves its class until it has had no object for 5,000 ms;
// it hears no device events and keeps no device-present event, so lldcore
// never opens the scanner there, and a connect says the host must be
// registered as a service.
// Either way every 2,000 ms of quiet it releases the objects of clients
// that have ended.
#include <atomic>
#include <cstdio>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "CZYNHALServiceModuleT.h"
#include "HALHostRegistration.h"
#include "HALHostService.h"
#include "HALHostStartUp.h"
#include "HALUsbSerial.h"
#include "ZYNHALScannerClass.h"
#include "common/CFuncTrace.h"
#include "common/DeviceEventNames.h"
#include "common/Diagnostics.h"
#include "common/Utilities.h"
#include "platform/atlcom.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/comserver.h"
#include "platform/peerquota.h"
#include "platform/process.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_0, kPD_CLS_CZYNHALSCANNER_0)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_1, kPD_CLS_CZYNHALSCANNER_1)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_2, kPD_CLS_CZYNHALSCANNER_2)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_3, kPD_CLS_CZYNHALSCANNER_3)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_4, kPD_CLS_CZYNHALSCANNER_4)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_5, kPD_CLS_CZYNHALSCANNER_5)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_6, kPD_CLS_CZYNHALSCANNER_6)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_7, kPD_CLS_CZYNHALSCANNER_7)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_8, kPD_CLS_CZYNHALSCANNER_8)
OBJECT_ENTRY_AUTO(CLSID_ZYNHALPX480n_9, kPD_CLS_CZYNHALSCANNER_9)

namespace {

constexpr LSTATUS kRunAsService = -1;
constexpr LSTATUS kRunAsLocalServer = -2;
constexpr DWORD kIdlePurgeMs = 2000;
constexpr DWORD kIdleShutdownMs = 5000;
constexpr DWORD kRevokePauseMs = 1000;
// How long the program waits for a ServiceMain told to stop after its
// dispatcher returned.
constexpr DWORD kServiceMainEndMs = 30000;

class CZYNHALPX480nServiceModule : public CAtlExeModuleT<CZYNHALPX480nServiceModule>,
                                   public CZYNHALScannerServiceModule {
 public:
  CZYNHALPX480nServiceModule() { s_module = this; }
  ~CZYNHALPX480nServiceModule() override {
    if (m_hStopEvent != nullptr) CloseHandle(m_hStopEvent);
    if (m_hServiceMainEnded != nullptr) CloseHandle(m_hServiceMainEnded);
    s_module = nullptr;
  }

  int StartUp(const std::wstring& programPath) {
    if (HostStartUp(programPath, &m_identity) != 0) return -1;
    // One process serves exactly its own class.
    for (auto& entry : px::detail::ObjectMap()) entry.enabled = IsEqualCLSID(*entry.pclsid, m_identity.hostClass);
    HostIdentity().devicePath = m_identity.symbolicName;
    HostIdentity().lldFileName = m_identity.lldFileName;
    HostIdentity().updaterName = m_identity.firmwareUpdater;
    m_dwMessageLoopThread = 0;
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hServiceMainEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return 0;
  }

  // Service or plain local server, from the AppID's LocalService; a
  // missing AppID key is that error.
  LSTATUS ServiceDecision() const {
    HKEY key = nullptr;
    const std::wstring path = L"AppID\\" + m_identity.appIdText;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) return opened;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, L"LocalService", nullptr, &type, nullptr, nullptr);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? kRunAsService : kRunAsLocalServer;
  }

  // The plain local server: the class registered, the message loop with
  // the idle purge, and the idle shutdown.
  int RunLocalServer() {
    HostIdentity().plainLocalServer = true;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    m_dwMessageLoopThread = GetCurrentThreadId();
    HRESULT hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
    if (FAILED(hr)) {
      PXLOG_ERROR(L"RegisterClassObjects failed: 0x%08X", static_cast<DWORD>(hr));
      CoUninitialize();
      return static_cast<int>(hr);
    }
    const DWORD loopThread = m_dwMessageLoopThread;
    HANDLE stop = m_hStopEvent;
    std::thread idle([this, loopThread, stop] {
      if (WaitForIdle(kIdleShutdownMs, stop)) PostThreadMessageW(loopThread, WM_QUIT, 0, 0);
    });
    RunMessageLoop();
    SetEvent(m_hStopEvent);
    idle.join();
    RevokeClassObjects();
    px::EndServedConnections();
    Sleep(kRevokePauseMs);
    CoUninitialize();
    return 0;
  }

  void RunMessageLoop() {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::RunMessageLoop"));
    m_dwMessageLoopThread = GetCurrentThreadId();
    for (;;) {
      if (m_identity.friendlyName.empty()) {
        ReadClassKeyString(m_identity.classKeyPath, L"FriendlyName", m_identity.friendlyName);
        if (!m_identity.friendlyName.empty()) {
          if (const ScannerRef service = ServiceScanner()) service->SetFriendlyName(m_identity.friendlyName);
        }
      }
      MSG msg;
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        continue;
      }
      const DWORD wait = MsgWaitForMultipleObjects(1, &m_hStopEvent, FALSE, kIdlePurgeMs, QS_ALLINPUT);
      if (wait == WAIT_OBJECT_0) break;
      if (wait == WAIT_TIMEOUT) {
        PurgeDeadOwners();
        KeepDevicePresentEvent();
      }
    }
  }

  const HALStartUpIdentity& Identity() const { return m_identity; }

  // ---- Service mode ------------------------------------------------------
  int RunService() {
    std::wstring name = m_identity.baseName;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMainThunk}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      const DWORD error = GetLastError();
      HostMessage(m_identity.baseName, L"StartServiceCtrlDispatcher failed: " + std::to_wstring(error));
      return static_cast<int>(HRESULT_FROM_WIN32(error));
    }
    int result;
    {
      px::MutexLock hold(m_statusLock);
      result = static_cast<int>(m_status.dwWin32ExitCode);
    }
    // The dispatcher gives ServiceMain a few seconds after the service's
    // stop.  This module is main's: gone while ServiceMain still ran in it,
    // ServiceMain's next lock of one of its members took the memory of an
    // ended frame for a mutex, which answers EINVAL ("std::system_error:
    // Invalid argument", and the process ended on signal 6).  It is told
    // to stop, as at a stop control, and waited for; one that does not end
    // ends with the process, unwound no further.
    if (m_serviceMainStarted && WaitForSingleObject(m_hServiceMainEnded, 0) != WAIT_OBJECT_0) {
      HostMessage(m_identity.baseName, L"The dispatcher returned while ServiceMain runs: it is stopped first");
      SetEvent(m_hStopEvent);
      if (WaitForSingleObject(m_hServiceMainEnded, kServiceMainEndMs) != WAIT_OBJECT_0) {
        HostMessage(m_identity.baseName, L"ServiceMain did not end: the process ends without its clean-up");
        std::fflush(nullptr);
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
      }
    }
    return result;
  }

  void ServiceMain(DWORD argc, LPWSTR* argv) {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALScannerServiceModule::ServiceMain"));
    if (trace) trace->Log(L"DWORD dwArgc = 0x%08X, LPTSTR* lpszArgv = %ls", argc, argc > 0 ? argv[0] : L"");
    if (!RegisterHandlers()) {
      // The manager would show "start pending" for ever: end as stopped.
      StopWithError(ERROR_SERVICE_SPECIFIC_ERROR, L"Service not started: its handlers are not installed");
      return;
    }
    SetStatus(SERVICE_START_PENDING);
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(co)) {
      UnregisterDeviceNotification(m_hDevNotify);
      m_hDevNotify = nullptr;
      StopWithError(ERROR_SERVICE_SPECIFIC_ERROR, L"Service not started: COM initialisation failed");
      return;
    }
    const bool suppressed = NoButtonPollSet();
    {
      px::MutexLock hold(m_deviceOnLock);
      CreateDeviceOnEvent();
    }
    const bool present = IsOnLine();
    if (present) SetDeviceOn(true);
    if (!suppressed) {
      const ScannerRef service = ScannerRef::Adopt(new CZYNHALScanner(
          this, m_identity.symbolicName, m_identity.lldFileName, m_identity.firmwareUpdater, true));
      service->SetFriendlyName(m_identity.friendlyName);
      SetServiceScanner(service);
      if (present) service->SessionStateChanged(kHalEventArrival);
    }
    m_dwMessageLoopThread = GetCurrentThreadId();
    InitializeSecurity();
    HRESULT hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
    if (SUCCEEDED(hr)) {
      HostMessage(m_identity.baseName, L"Service started");
      SetStatus(SERVICE_RUNNING);
      RunMessageLoop();
      RevokeClassObjects();
      // The clients in the middle of a job hear that the host went away,
      // not what lldcore says of a device handle while the process ends.
      px::EndServedConnections();
    } else {
      HostMessage(m_identity.baseName, L"RegisterClassObjects failed: " + std::to_wstring(static_cast<unsigned>(hr)));
    }
    {
      px::MutexLock hold(m_statusLock);
      m_status.dwWin32ExitCode = SUCCEEDED(hr) ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
      m_status.dwServiceSpecificExitCode = SUCCEEDED(hr) ? 0 : static_cast<DWORD>(hr);
    }
    CoUninitialize();
    UnregisterDeviceNotification(m_hDevNotify);
    m_hDevNotify = nullptr;
    EndServiceScanner();
    {
      px::MutexLock hold(m_deviceOnLock);
      if (m_hDeviceOn) CloseHandle(m_hDeviceOn);
      m_hDeviceOn = nullptr;
      m_deviceOnWanted = false;
    }
    SetStatus(SERVICE_STOPPED);
  }

  BOOL RegisterHandlers() {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::RegisterHandlers"));
    SERVICE_STATUS_HANDLE handle;
    {
      // An interrogate may reach the handler as soon as it is registered:
      // it waits until the handle is kept.
      px::MutexLock hold(m_statusLock);
      m_status.dwControlsAccepted = kAcceptedControls;
      m_hStatus = RegisterServiceCtrlHandlerExW(m_identity.baseName.c_str(), &HandlerExThunk, nullptr);
      handle = m_hStatus;
    }
    if (!handle) {
      HostMessage(m_identity.baseName, L"HandlerEx is not installed");
      return FALSE;
    }
    if (!SetConsoleCtrlHandler(&ConsoleHandlerThunk, TRUE)) {
      HostMessage(m_identity.baseName, L"ConsoleCtrlHandler is not installed");
      return FALSE;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_IMAGE;
    m_hDevNotify = s_failDeviceNotificationForTests
                       ? nullptr
                       : RegisterDeviceNotification(reinterpret_cast<HANDLE>(handle), &filter,
                                                    DEVICE_NOTIFY_SERVICE_HANDLE);
    if (!m_hDevNotify) {
      HostMessage(m_identity.baseName, L"DeviceNotificationHandler is not installed");
      return FALSE;
    }
    return TRUE;
  }

  DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID eventData) {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::HandlerEx"));
    DWORD rc = NO_ERROR;
    if (trace)
      trace->SetReturnDword(&rc,
                            L"DWORD dwOpcode = 0x%08X,  DWORD dwEventType = 0x%08X, LPVOID lpEventData = 0x%08X, "
                            L"LPVOID lpContext = 0x%08X",
                            control, eventType, static_cast<unsigned>(reinterpret_cast<uintptr_t>(eventData)), 0u);
    switch (control) {
      case SERVICE_CONTROL_STOP:
        NotifyAllLLDs(kHalEventStop);
        SetStatus(SERVICE_STOP_PENDING);
        if (m_dwMessageLoopThread) PostThreadMessageW(m_dwMessageLoopThread, WM_QUIT, 0, 0);
        SetEvent(m_hStopEvent);
        break;
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
        break;
      case SERVICE_CONTROL_INTERROGATE: {
        px::MutexLock hold(m_statusLock);
        SetServiceStatus(m_hStatus, &m_status);
        break;
      }
      case SERVICE_CONTROL_SHUTDOWN:
        SetEvent(m_hStopEvent);
        break;
      case SERVICE_CONTROL_PARAMCHANGE:
      case SERVICE_CONTROL_NETBINDADD:
      case SERVICE_CONTROL_NETBINDREMOVE:
      case SERVICE_CONTROL_NETBINDENABLE:
      case SERVICE_CONTROL_NETBINDDISABLE:
        rc = ERROR_CALL_NOT_IMPLEMENTED;
        break;
      case SERVICE_CONTROL_DEVICEEVENT:
        OnDeviceEvent(eventType, eventData);
        break;
      case SERVICE_CONTROL_POWEREVENT:
        if (DWORD code = PowerEventCode(eventType)) NotifyAllLLDs(code);
        break;
      case SERVICE_CONTROL_SESSIONCHANGE: {
        const SessionReaction reaction = SessionChange(eventType);
        if (reaction.notify) NotifyAllLLDs(eventType);
        if (reaction.text) HostMessage(m_identity.baseName, reaction.text);
        break;
      }
      default:
        HostMessage(m_identity.baseName, L"Bad service request");
        rc = ERROR_CALL_NOT_IMPLEMENTED;
        break;
    }
    return rc;
  }

  void OnDeviceEvent(DWORD eventType, LPVOID eventData) {
    const std::wstring name = DeviceEventName(eventData);
    ForwardDeviceEvent(eventType, name, m_identity.hostClass);
    if (!IsOurDevice(name, m_identity.symbolicName, m_identity.deviceInstanceId)) return;
    switch (eventType) {
      case kHalEventArrival:
        UpdateSerialNumber(m_identity);
        SetDeviceOn(true);
        NotifyAllLLDs(kHalEventArrival);
        break;
      case kHalEventRemovalComplete:
        SetDeviceOn(false);
        NotifyAllLLDs(kHalEventRemovalComplete);
        break;
      case kHalEventRemovalFailed:
        NotifyAllLLDs(kHalEventRemovalFailed);
        break;
      default:
        break;
    }
  }

  BOOL ConsoleHandlerRoutine(DWORD type) {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::ConsoleHandlerRoutine"));
    wchar_t text[64];
    swprintf(text, 64, L"ConsoleHandlerRoutine dwCtrlType:%08X", type);
    HostMessage(m_identity.baseName, text);
    if (type == CTRL_LOGOFF_EVENT) {
      HostMessage(m_identity.baseName, L"CTRL_LOGOFF_EVENT");
      return TRUE;
    }
    return FALSE;
  }

  void CreateDeviceOnEvent() REQUIRES(m_deviceOnLock) {
    const std::wstring name = DevicePresentEventName(m_identity.symbolicName);
    // Without a name lldcore will not open the scanner; the host runs on.
    // The event gets the platform's standard access: this user and the
    // scanner group.  It is the host's own: one a member made first (its
    // own scan through lldcore makes it where no host has) is taken from
    // it, as the member could take that one off its name later and put
    // something else there.
    m_deviceOnWanted = !name.empty();
    if (!name.empty()) m_hDeviceOn = px::CreateOwnEvent(TRUE, FALSE, name.c_str());
    // Another user's this host may not take (it is not the root's owner):
    // shared, as before, and made anew only when cut.
    m_deviceOnShared = m_hDeviceOn && !px::NamedObjectIsOwn(m_hDeviceOn);
  }

  // Sets the device-present event while the scanner is present, resets it
  // when it is removed.
  void SetDeviceOn(bool on) EXCLUDES(m_deviceOnLock) {
    px::MutexLock hold(m_deviceOnLock);
    m_deviceOn = on;
    ApplyDeviceOn();
  }

  // Before every open of the scanner here, and every 2,000 ms of quiet:
  // the event is made anew when it is not the host's own at its name any
  // more (a member cut its file, or it was another user's), and tried
  // again while it could not be made (a member held the cut file's lock).
  //
  // Only the host changes the event, but any member of the scanner group
  // may set or reset it, or write its state or flags into its file, and
  // end: the host's own state is put back at the same looks (a reset left
  // every scan "not connected" until a replug or a restart).  The set or
  // reset writes the host's flags back too (CreateOwnEvent).
  void KeepDevicePresentEvent() override EXCLUDES(m_deviceOnLock) {
    px::MutexLock hold(m_deviceOnLock);
    if (!m_deviceOnWanted) return;
    if (DeviceOnLost()) {
      RemakeDeviceOn();
      return;
    }
    // A zero wait takes nothing from a manual-reset event, which the host's
    // handle keeps it as, whatever its file says now.
    const bool set = WaitForSingleObject(m_hDeviceOn, 0) == WAIT_OBJECT_0;
    if (set != m_deviceOn)
      HostMessage(m_identity.baseName, m_deviceOn ? L"The device-present event was found reset by another process: set again"
                                                  : L"The device-present event was found set by another process: reset again");
    ApplyDeviceOn();
  }

  bool DeviceOnLost() REQUIRES(m_deviceOnLock) {
    if (!m_hDeviceOn) return true;
    if (!m_deviceOnShared) return !px::NamedObjectIsOwn(m_hDeviceOn);
    return WaitForSingleObject(m_hDeviceOn, 0) == WAIT_FAILED && GetLastError() == ERROR_FILE_CORRUPT;
  }

  // Any member of the scanner group may cut the event's file short: its
  // state is then lost for everyone, and lldcore would find the scanner
  // absent until the service started again.  A change that finds it so
  // makes the event anew in its place, with the state the host gave it.
  void ApplyDeviceOn() REQUIRES(m_deviceOnLock) {
    if (!m_hDeviceOn) {
      if (m_deviceOnWanted) RemakeDeviceOn();
      return;
    }
    if ((m_deviceOn ? SetEvent(m_hDeviceOn) : ResetEvent(m_hDeviceOn)) || GetLastError() != ERROR_FILE_CORRUPT) return;
    RemakeDeviceOn();
  }

  // Makes the event anew, with the state the host gave it.  Told in the
  // service's log once a remake fails and once it holds again, not at
  // every look in between.
  void RemakeDeviceOn() REQUIRES(m_deviceOnLock) {
    if (m_hDeviceOn) CloseHandle(m_hDeviceOn);
    m_hDeviceOn = nullptr;
    CreateDeviceOnEvent();
    const DWORD error = GetLastError();
    if (m_hDeviceOn) {
      if (m_deviceOn ? !SetEvent(m_hDeviceOn) : !ResetEvent(m_hDeviceOn)) {
        // Cut again at once: the next look makes it anew.
      }
      HostMessage(m_identity.baseName, m_deviceOnFailed ? L"The device-present event was made anew at last"
                                                        : L"The device-present event was cut short by another "
                                                          L"process or was not the host's own: made anew");
    } else if (!m_deviceOnFailed) {
      HostMessage(m_identity.baseName, L"The device-present event could not be made anew (" + std::to_wstring(error) +
                                           L"): tried again at every open and every 2 s");
    }
    m_deviceOnFailed = m_hDeviceOn == nullptr;
  }

  bool IsOnLine() {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALScannerServiceModuleT::IsOnLine"));
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_IMAGE, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
      PXLOG_ERROR(L"SetupDiGetClassDevs FAILED with error %08X", GetLastError());
      return false;
    }
    bool found = false;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &info); ++index) {
      HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
      if (key == INVALID_HANDLE_VALUE || key == nullptr) {
        PXLOG_ERROR(L"SetupDiOpenDevRegKey FAILED with error %08X dwIndex = %i", GetLastError(), index);
        continue;
      }
      wchar_t value[260] = {};
      DWORD type = 0, bytes = sizeof value - sizeof(wchar_t);
      const LSTATUS status =
          RegQueryValueExW(key, L"SymbolicName", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
      RegCloseKey(key);
      if (status != ERROR_SUCCESS || type != REG_SZ) {
        PXLOG_ERROR(L"RegQueryValueEx FAILED with error %08X dwIndex = %i", static_cast<DWORD>(status), index);
        value[0] = 0;
      }
      PXLOG_INFO(L"IsOnLine compare '%ls' vs '%ls' dwIndex = %i", value, m_identity.symbolicName.c_str(), index);
      if (value[0] != 0 && EqualNoCase(value, m_identity.symbolicName)) {
        PXLOG_INFO(L"IsOnLine found our device '%ls' dwIndex = %i", value, index);
        found = true;
      }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
  }

  void InitializeSecurity() {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::InitializeSecurity"));
    // Who may call is the platform's peer rule (this user and the scanner
    // group); no descriptor here widens it.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         0, nullptr);
  }

  static void SetFailDeviceNotificationForTests(bool fail) { s_failDeviceNotificationForTests = fail; }

 private:
  static constexpr DWORD kAcceptedControls = 0xE7;

  // The status is changed and reported under its lock: the handler reports
  // it again at an interrogate, on the dispatcher's thread.
  void SetStatus(DWORD state) EXCLUDES(m_statusLock) {
    px::MutexLock hold(m_statusLock);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = state;
    if (state == SERVICE_START_PENDING) {
      m_status.dwWin32ExitCode = NO_ERROR;
      m_status.dwServiceSpecificExitCode = 0;
      m_status.dwCheckPoint = 0;
      m_status.dwWaitHint = 0;
    }
    if (m_hStatus) SetServiceStatus(m_hStatus, &m_status);
  }

  void StopWithError(DWORD error, const std::wstring& text) EXCLUDES(m_statusLock) {
    HostMessage(m_identity.baseName, text);
    px::MutexLock hold(m_statusLock);
    if (!m_hStatus) return;  // the dispatcher ends the service as stopped with an error
    m_status.dwWin32ExitCode = error;
    m_status.dwServiceSpecificExitCode = static_cast<DWORD>(E_FAIL);
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    SetServiceStatus(m_hStatus, &m_status);
  }

  static void ServiceMainThunk(DWORD argc, LPWSTR* argv) {
    s_module->m_serviceMainStarted = true;
    s_module->ServiceMain(argc, argv);
    SetEvent(s_module->m_hServiceMainEnded);
  }
  static DWORD HandlerExThunk(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    return s_module->HandlerEx(control, eventType, eventData);
  }
  static BOOL ConsoleHandlerThunk(DWORD type) { return s_module->ConsoleHandlerRoutine(type); }

  static inline CZYNHALPX480nServiceModule* s_module = nullptr;
  static inline bool s_failDeviceNotificationForTests = false;

  HALStartUpIdentity m_identity;
  DWORD m_dwMessageLoopThread = 0;
  HANDLE m_hStopEvent = nullptr;
  // ServiceMain's thread sets these; the program's main thread reads them
  // once the dispatcher has returned.
  std::atomic<bool> m_serviceMainStarted{false};
  HANDLE m_hServiceMainEnded = nullptr;
  px::Mutex m_statusLock;
  SERVICE_STATUS_HANDLE m_hStatus GUARDED_BY(m_statusLock) = nullptr;
  // "Stopped" until the first report, as the service module's status is;
  // the platform takes a lone stop reported before any other for no end.
  SERVICE_STATUS m_status GUARDED_BY(m_statusLock){SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  HDEVNOTIFY m_hDevNotify = nullptr;
  // The service's thread and its control handler's both change the
  // device-present event, and a client's open looks at it.
  px::Mutex m_deviceOnLock;
  HANDLE m_hDeviceOn GUARDED_BY(m_deviceOnLock) = nullptr;
  bool m_deviceOn GUARDED_BY(m_deviceOnLock) = false;  // as the host last set it
  bool m_deviceOnWanted GUARDED_BY(m_deviceOnLock) = false;  // the service keeps one
  bool m_deviceOnFailed GUARDED_BY(m_deviceOnLock) = false;  // its last remake failed
  bool m_deviceOnShared GUARDED_BY(m_deviceOnLock) = false;  // another user's, not taken
};

bool IsToken(const std::string& arg, const char* token) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return false;
  const std::string word = arg.substr(1);
  if (word.size() != std::char_traits<char>::length(token)) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != std::tolower(static_cast<unsigned char>(token[i])))
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CZYNHALPX480nServiceModule module;
  wchar_t path[260] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, 260);
  const int startUp = n > 0 && n < 260 ? module.StartUp(std::wstring(path, n)) : -1;
  StartDiagnostics(L"Tolvane", L"PX480nHAL");
  if (startUp != 0) {
    StopDiagnostics();
    return -1;
  }
  HALHostRegistration registration(module, module, module.Identity());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Test hooks: every client's buffers count as another user's; the
    // service's device notification cannot be registered; peers by session.
    if (arg == "--px-foreign-buffers-for-tests") CZYNHALScannerBase::SetForeignBuffersForTests(true);
    if (arg == "--px-fail-device-notification-for-tests") CZYNHALPX480nServiceModule::SetFailDeviceNotificationForTests(true);
    // Each peer's session counts as a user of its own (a second user where
    // the test cannot switch to another account).
    if (arg == "--px-peer-user-by-session-for-tests") px::SetPeerUserBySessionForTests(true);
    // "--px-peer-quota-for-tests=<bytes>,<descriptors>": a smaller share of
    // each peer user.
    unsigned long long bytes = 0;
    unsigned descriptors = 0;
    if (std::sscanf(arg.c_str(), "--px-peer-quota-for-tests=%llu,%u", &bytes, &descriptors) == 2) {
      px::PeerQuotaLimits limits = px::CurrentPeerQuotaLimits();
      limits.bytesPerUser = bytes;
      limits.descriptorsPerUser = descriptors;
      px::SetPeerQuotaLimitsForTests(limits);
    }
  }
  // The first registration request decides, and ends the process.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    HRESULT hr = S_OK;
    bool request = true;
    if (IsToken(arg, "UnregServer")) {
      hr = registration.UnregServer();
    } else if (IsToken(arg, "RegServer")) {
      hr = registration.Register(false);
    } else if (IsToken(arg, "UnregServerPerUser")) {
      module.m_bPerUserRegistration = true;
      hr = registration.UnregServer();
    } else if (IsToken(arg, "RegServerPerUser")) {
      module.m_bPerUserRegistration = true;
      hr = registration.Register(false);
    } else if (IsToken(arg, "Service")) {
      hr = registration.Register(true);
    } else {
      request = false;
    }
    if (request) {
      StopDiagnostics();
      return static_cast<int>(hr);
    }
  }
  int result = 0;
  const LSTATUS service = module.ServiceDecision();
  if (service == kRunAsService)
    result = module.RunService();
  else if (service == kRunAsLocalServer)
    result = module.RunLocalServer();
  else
    result = static_cast<int>(service);
  StopDiagnostics();
  return result;
}
