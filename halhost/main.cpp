// halhost: the scanner host program.  One installed copy per scanner; its
// file name says which device class key and which of the ten host classes
// it serves.  Started by COM activation (plain local server) it serves its
// class until it has had no object for 5,000 ms; every 2,000 ms of quiet it
// releases the objects of clients that have ended.
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "CZYNHALServiceModuleT.h"
#include "HALHostStartUp.h"
#include "ZYNHALScannerClass.h"
#include "common/CFuncTrace.h"
#include "common/Diagnostics.h"
#include "common/Utilities.h"
#include "platform/atlcom.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "platform/winreg.h"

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

constexpr DWORD kIdlePurgeMs = 2000;
constexpr DWORD kIdleShutdownMs = 5000;
constexpr DWORD kRevokePauseMs = 1000;

class CZYNHALPX480nServiceModule : public CAtlExeModuleT<CZYNHALPX480nServiceModule>,
                                   public CZYNHALScannerServiceModule {
 public:
  ~CZYNHALPX480nServiceModule() override {
    if (m_hStopEvent != nullptr) CloseHandle(m_hStopEvent);
  }

  int StartUp(const std::wstring& programPath) {
    SetupCommonFilesPath(L"Tolvane2010");
    if (StartUpIdentity(programPath, &m_identity) != 0) return -1;
    // One process serves exactly its own class.
    for (auto& entry : px::detail::ObjectMap()) entry.enabled = IsEqualCLSID(*entry.pclsid, m_identity.hostClass);
    HostIdentity().devicePath = m_identity.symbolicName;
    HostIdentity().lldFileName = m_identity.lldFileName;
    HostIdentity().updaterName = m_identity.firmwareUpdater;
    m_dwMessageLoopThread = 0;
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return 0;
  }

  // True when the AppID names a service (service mode).
  bool IsServiceRegistered() const {
    HKEY key = nullptr;
    const std::wstring path = L"AppID\\" + m_identity.appIdText;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, L"LocalService", nullptr, &type, nullptr, nullptr);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
  }

  // The plain local server: the class registered, the message loop with
  // the idle purge, and the idle shutdown.
  int RunLocalServer() {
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
    Sleep(kRevokePauseMs);
    CoUninitialize();
    return 0;
  }

  void RunMessageLoop() {
    CFuncTraceHolder trace(CreateFuncTrace(L"CZYNHALServiceModuleT::RunMessageLoop"));
    m_dwMessageLoopThread = GetCurrentThreadId();
    for (;;) {
      if (m_identity.friendlyName.empty())
        ReadClassKeyString(m_identity.classKeyPath, L"FriendlyName", m_identity.friendlyName);
      MSG msg;
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        continue;
      }
      const DWORD wait = MsgWaitForMultipleObjects(1, &m_hStopEvent, FALSE, kIdlePurgeMs, QS_ALLINPUT);
      if (wait == WAIT_OBJECT_0) break;
      if (wait == WAIT_TIMEOUT) PurgeDeadOwners();
    }
  }

  const HALStartUpIdentity& Identity() const { return m_identity; }

 private:
  HALStartUpIdentity m_identity;
  DWORD m_dwMessageLoopThread = 0;
  HANDLE m_hStopEvent = nullptr;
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Test hook: every client's buffers count as another user's.
    if (arg == "--px-foreign-buffers-for-tests") CZYNHALScannerBase::SetForeignBuffersForTests(true);
    for (const char* token : {"RegServer", "UnregServer", "RegServerPerUser", "UnregServerPerUser", "Service"}) {
      if (IsToken(arg, token)) {
        // Registration and service mode come with the service work.
        StopDiagnostics();
        return static_cast<int>(E_NOTIMPL);
      }
    }
  }
  int result = 0;
  if (module.IsServiceRegistered())
    result = static_cast<int>(E_NOTIMPL);
  else
    result = module.RunLocalServer();
  StopDiagnostics();
  return result;
}
