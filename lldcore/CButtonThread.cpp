#include "CButtonThread.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include "CButtonTable.h"
#include "LLDNames.h"
#include "common/CFuncTrace.h"
#include "common/CLogClient.h"
#include "common/Utilities.h"
#include "platform/fileio.h"
#include "platform/sharedlock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/threadsafety.h"
#include "platform/usbscan.h"

// Logs through a context from outside its members.
#define CONTEXT_LOG_ERROR(context, ...)                                          \
  do {                                                                           \
    if (((context)->_getFeatureFlag() & LogEntryError) && (context)->GetLogObject()) \
      (context)->_LogFmtError(__VA_ARGS__);                                      \
  } while (0)

namespace {

constexpr DWORD kOverlappedSystemFile = FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM;

std::atomic<DWORD> g_reopenPauseMs{250};
std::atomic<DWORD> g_waitMs{1000};

// What the thread needs, shared by the thread and the process's record of
// it; whichever lets go last frees it.
class ButtonThreadContext : public CLogClient {
 public:
  // Logs under the feature of the driver that started it, so its lines sit
  // beside the driver's own in the log; the name is a copy, as the driver
  // may go before the thread.
  ButtonThreadContext(std::wstring path, std::wstring logFeature)
      : CLogClient(nullptr), m_strPath(std::move(path)), m_strLogFeature(std::move(logFeature)) {
    SetLogFeature(m_strLogFeature.c_str());
  }
  ~ButtonThreadContext() override {
    if (m_hEnd) CloseHandle(m_hEnd);
    if (m_hStart) CloseHandle(m_hStart);
    if (m_hToken) CloseHandle(m_hToken);
  }

  void Run();

  const std::wstring m_strPath;
  const std::wstring m_strLogFeature;
  HANDLE m_hToken = nullptr;
  HANDLE m_hEnd = nullptr;
  HANDLE m_hStart = nullptr;
  std::atomic<DWORD> m_dwResult{0};

 private:
  HANDLE OpenDevice() {
    return CreateFileW(m_strPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       kOverlappedSystemFile, nullptr);
  }
  // The device went away under the handle: after a pause (cut short by a
  // stop request) it is opened again.  False when stopping or when it
  // cannot be opened.
  bool Reopen(HANDLE& device);
  bool Stopping(DWORD waitMs) { return WaitForSingleObject(m_hEnd, waitMs) == WAIT_OBJECT_0; }
};

bool ButtonThreadContext::Reopen(HANDLE& device) {
  CloseHandle(device);
  device = INVALID_HANDLE_VALUE;
  if (Stopping(g_reopenPauseMs.load())) return false;
  device = OpenDevice();
  if (device == INVALID_HANDLE_VALUE) {
    PXLOG_ERROR(L"ButtonsThread failed because CreateFile() failed");
    m_dwResult = CButtonThread::kDeviceLost;
    return false;
  }
  return true;
}

void ButtonThreadContext::Run() {
  m_dwResult = CButtonThread::kRunning;
  HANDLE ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ioEvent == nullptr) {
    PXLOG_ERROR(L"ButtonsThread failed because CreateEvent() failed");
    m_dwResult = CButtonThread::kNoEventObject;
    return;
  }
  HANDLE device = OpenDevice();
  if (device == INVALID_HANDLE_VALUE) {
    PXLOG_ERROR(L"ButtonsThread failed because CreateFile() failed");
    m_dwResult = CButtonThread::kDeviceLost;
  }
  while (device != INVALID_HANDLE_VALUE) {
    // A fresh record for every request: a short transfer must not bring
    // back the buttons of an earlier event.
    DeviceEventRecord record;
    std::memset(&record, 0, sizeof record);
    OVERLAPPED ov{};
    ov.hEvent = ioEvent;
    ResetEvent(ioEvent);
    DWORD transferred = 0;
    if (!DeviceIoControl(device, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, &record, sizeof record,
                         &transferred, &ov)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        m_dwResult = CButtonThread::kRequestFailed;
        if ((error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_NOT_CONNECTED) &&
            Reopen(device)) {
          continue;
        }
        break;
      }
    }
    m_dwResult = CButtonThread::kRunning;
    SetEvent(m_hStart);

    const HANDLE waits[2] = {ioEvent, m_hEnd};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIo(device);
      // The request lets go of the record before it leaves scope.
      GetOverlappedResult(device, &ov, &transferred, TRUE);
      break;
    }
    if (!GetOverlappedResult(device, &ov, &transferred, FALSE)) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_NOT_CONNECTED) {
        m_dwResult = CButtonThread::kRequestFailed;
        if (Reopen(device)) continue;
        break;
      }
      // The request ended without an event, e.g. another handle of the
      // scanner cancelled the interrupt pipe's transfers.  The scanner keeps
      // its events queued meanwhile: ask again, after a pause so that a
      // request that keeps ending at once does not spin.
      if (Stopping(g_reopenPauseMs.load())) break;
      continue;
    }
    if (transferred != 0) CButtonTable::Instance().RecordEvent(&record, transferred);
  }
  if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  CloseHandle(ioEvent);
}

DWORD WINAPI ButtonsThread(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<ButtonThreadContext>> owner(
      static_cast<std::shared_ptr<ButtonThreadContext>*>(parameter));
  std::shared_ptr<ButtonThreadContext> context = *owner;
  owner.reset();
  CFuncTraceHolder trace(context->CreateFuncTrace(L"ButtonsThread"));
  context->Run();
  // The token goes back through the thread's own handle: the driver object
  // that started it may be long gone.
  SetEvent(context->m_hToken);
  SetEvent(context->m_hStart);
  return context->m_dwResult;
}

struct RunningThread {
  std::shared_ptr<ButtonThreadContext> context;
  HANDLE thread = nullptr;
};

// The process's threads, one a device path.  Start and Stop hold the lock
// for their whole run, so a start and a stop of one scanner's thread never
// cross.  Never destroyed: the library's own teardown (its device list
// closing every scanner) still stops threads when this file's statics may
// have gone.
struct ThreadRegistry {
  px::Mutex lock;
  std::map<std::wstring, RunningThread> threads GUARDED_BY(lock);
};
ThreadRegistry& Registry() {
  static auto* registry = new ThreadRegistry;
  return *registry;
}

bool Alive(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_TIMEOUT; }

// A thread that ended by itself leaves its record behind; it goes here.
// Answers whether a thread still runs for the path.
bool ForgetEnded(ThreadRegistry& registry, const std::wstring& path) REQUIRES(registry.lock) {
  auto it = registry.threads.find(path);
  if (it == registry.threads.end()) return false;
  if (Alive(it->second.thread)) return true;
  CloseHandle(it->second.thread);
  registry.threads.erase(it);
  return false;
}

}  // namespace

DWORD CButtonThread::Start(const std::wstring& devicePath, const std::wstring& logFeature) {
  ThreadRegistry& registry = Registry();
  px::MutexLock hold(registry.lock);
  if (ForgetEnded(registry, devicePath)) return kRunning;

  auto context = std::make_shared<ButtonThreadContext>(devicePath, logFeature);
  const std::wstring tokenName = ButtonThreadTokenName(devicePath);
  context->m_hToken = CreateEventW(nullptr, FALSE, TRUE, tokenName.c_str());
  // A process that ends while its button thread runs gives the token back.
  if (context->m_hToken != nullptr) px::GiveBackWhenTakerEnds(context->m_hToken);
  if (context->m_hToken == nullptr) {
    CONTEXT_LOG_ERROR(context, L"OpenScanner failed to open the button thread token");
    return kStartFailed;
  }
  // Holding the token means running the scanner's button thread.
  const DWORD taken = WaitForSingleObject(context->m_hToken, 0);
  if (taken == WAIT_ABANDONED_0) {
    if ((context->_getFeatureFlag() & LogEntryWarning) && context->GetLogObject()) {
      context->_LogFmtWarn(L"OpenScanner: the process of the scanner's last button thread ended holding its token");
    }
  } else if (taken != WAIT_OBJECT_0) {
    return kRunning;
  }
  if (px::TakenWithoutPlace(context->m_hToken) && (context->_getFeatureFlag() & LogEntryWarning) &&
      context->GetLogObject()) {
    context->_LogFmtWarn(L"OpenScanner: the button thread's token was taken without a place, every taker place of "
                         L"this user being held: should this process end holding it, it is given back only once "
                         L"no other process that took it so lives");
  }

  DWORD result = kRunning;
  context->m_hEnd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (context->m_hEnd == nullptr) {
    CONTEXT_LOG_ERROR(context, L"OpenScanner failed to create m_hThreadEndEvent");
    result = kStartFailed;
  } else if ((context->m_hStart = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
    CONTEXT_LOG_ERROR(context, L"OpenScanner failed to create m_hThreadStartEvent");
    result = kStartFailed;
  }
  if (result != kRunning) {
    SetEvent(context->m_hToken);
    return result;
  }

  auto* parameter = new std::shared_ptr<ButtonThreadContext>(context);
  HANDLE thread = CreateThread(nullptr, 0, ButtonsThread, parameter, 0, nullptr);
  if (thread == nullptr) {
    delete parameter;
    CONTEXT_LOG_ERROR(context, L"OpenScanner failed because CreateThread failed with %d",
                          static_cast<int>(GetLastError()));
    SetEvent(context->m_hToken);
    return kNoEventObject;
  }

  const DWORD waitMs = g_waitMs.load();
  if (WaitWithMessageLoop(context->m_hStart, waitMs) == WAIT_OBJECT_0 &&
      context->m_dwResult == kRunning && Alive(thread)) {
    registry.threads[devicePath] = RunningThread{context, thread};
    return kRunning;
  }
  if (Alive(thread)) {
    // Never killed: asked to end, it gives the token back when it does.
    CONTEXT_LOG_ERROR(context, L"OpenScanner failed because button thread is not responding for %dmS",
                          static_cast<int>(waitMs));
    SetEvent(context->m_hEnd);
  }
  CloseHandle(thread);
  return kStartFailed;
}

DWORD CButtonThread::Stop(const std::wstring& devicePath) {
  ThreadRegistry& registry = Registry();
  px::MutexLock hold(registry.lock);
  auto it = registry.threads.find(devicePath);
  if (it == registry.threads.end()) return kRunning;
  RunningThread running = it->second;
  registry.threads.erase(it);

  DWORD result = kRunning;
  SetEvent(running.context->m_hEnd);
  const DWORD waitMs = g_waitMs.load();
  if (WaitWithMessageLoop(running.thread, waitMs) != WAIT_OBJECT_0 && Alive(running.thread)) {
    CONTEXT_LOG_ERROR(running.context,
        L"UnlockScanner failed because button thread did not end after %dmS; it is left to end",
        static_cast<int>(waitMs));
    result = kStartFailed;
  }
  CloseHandle(running.thread);
  return result;
}

bool CButtonThread::IsRunning(const std::wstring& devicePath) {
  ThreadRegistry& registry = Registry();
  px::MutexLock hold(registry.lock);
  return ForgetEnded(registry, devicePath);
}

void CButtonThread::SetTimings(DWORD reopenPauseMs, DWORD waitMs) {
  g_reopenPauseMs = reopenPauseMs;
  g_waitMs = waitMs;
}
