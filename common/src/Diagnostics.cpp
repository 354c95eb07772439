#include "common/Diagnostics.h"

#include <vector>

#include "OrnDiagConfig.h"
#include "common/Utilities.h"
#include "platform/environment.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/thread.h"

namespace {

typedef LONG (*EmitFunction)(const wchar_t* source, DWORD level, DWORD processId, DWORD threadId,
                             const wchar_t* timeStamp, const wchar_t* channel, const wchar_t* text);

constexpr DWORD kStopWaitMs = 10000;
// How often the thread looks whether the configuration file changed.
constexpr DWORD kConfigPollMs = 1000;

// Module-wide diagnostics state.
struct DiagnosticsState {
  // Start and stop may come from any thread (lldcore starts on every open);
  // recursive, since their message-pumping waits may dispatch into them.
  std::recursive_mutex control;
  std::mutex lock;  // sink creation, publication, withdrawal and reloads
  HANDLE stopEvent = nullptr;
  HANDLE readyEvent = nullptr;
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  std::wstring sourceName;
  std::wstring componentName;
  // Withdrawn sinks wait here until no call is inside them any more; a call
  // that read the holder just before the withdrawal still finds its sink.
  std::vector<_OrnDiagSink*> retired;
};

DiagnosticsState& State() {
  static DiagnosticsState* state = new DiagnosticsState;  // lives as long as the module
  return *state;
}

void Retire(DiagnosticsState& st, _OrnDiagSink* sink) {
  // Sinks withdrawn earlier have had a whole run of the thread to drain.
  std::vector<_OrnDiagSink*> keep;
  for (_OrnDiagSink* old : st.retired) {
    if (old->CallsInside() == 0) {
      delete old;
    } else {
      keep.push_back(old);
    }
  }
  keep.push_back(sink);
  st.retired.swap(keep);
}

DWORD WINAPI DiagnosticsThread(LPVOID parameter) {
  DiagnosticsState& st = State();
  HANDLE stopEvent = static_cast<HANDLE>(parameter);
  _OrnDiagSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> hold(st.lock);
    sink = new _OrnDiagSink(st.sourceName.c_str(), st.componentName.c_str());
    if (sink->HasConfiguration()) {
      GetModuleLogObjectPtr()->Set(sink);
    } else {
      delete sink;
      sink = nullptr;
    }
  }
  SetEvent(st.readyEvent);
  if (sink == nullptr) return 0;
  for (;;) {
    DWORD result = WaitWithMessageLoop(stopEvent, kConfigPollMs);
    if (result != WAIT_TIMEOUT) break;
    std::lock_guard<std::mutex> hold(st.lock);
    sink->OnConfigChanged();
  }
  std::lock_guard<std::mutex> hold(st.lock);
  // Only this thread's own sink is withdrawn: a later start may already
  // have published another.
  CLogInterfacePtr* holder = GetModuleLogObjectPtr();
  CLogInterface* expected = sink;
  holder->p.compare_exchange_strong(expected, nullptr);
  Retire(st, sink);
  return 0;
}

}  // namespace

std::wstring GetDiagnosticsConfigPath() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD length = GetEnvironmentVariableW(L"PX480N_DIAG_CONFIG", buffer, MAX_PATH * 4);
  if (length > 0 && length < MAX_PATH * 4) return buffer;
  std::wstring folder;
  if (!GetCommonAppDataFolder(kMakerFolder, L"Diagnostics", folder, false, false)) return {};
  return folder + L"diagnostics.conf";
}

void StartDiagnostics(const wchar_t* sourceName, const wchar_t* componentName) {
  DiagnosticsState& st = State();
  std::lock_guard<std::recursive_mutex> control(st.control);
  if (st.thread) return;
  st.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  st.readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (st.stopEvent == nullptr || st.readyEvent == nullptr) {
    if (st.stopEvent) CloseHandle(st.stopEvent);
    if (st.readyEvent) CloseHandle(st.readyEvent);
    st.stopEvent = st.readyEvent = nullptr;
    return;
  }
  st.sourceName = sourceName ? sourceName : L"";
  st.componentName = componentName ? componentName : L"";
  // A thread left running by a stop that gave up on it finds its stop event
  // closed: its wait fails and it ends.
  st.thread = CreateThread(nullptr, 0, &DiagnosticsThread, st.stopEvent, 0, &st.threadId);
  if (st.thread) {
    WaitWithMessageLoop(st.readyEvent, INFINITE);
  } else {
    CloseHandle(st.stopEvent);
    st.stopEvent = nullptr;
  }
  CloseHandle(st.readyEvent);
  st.readyEvent = nullptr;
}

void StopDiagnostics() {
  DiagnosticsState& st = State();
  std::lock_guard<std::recursive_mutex> control(st.control);
  if (st.stopEvent) {
    if (st.thread) {
      SetEvent(st.stopEvent);
      DWORD result = WaitWithMessageLoop(st.thread, kStopWaitMs);
      DWORD exitCode = 0;
      if (result != WAIT_OBJECT_0 && GetExitCodeThread(st.thread, &exitCode) && exitCode == STILL_ACTIVE) {
        // Ending a thread from outside could leave the sink or the log writer
        // half way through a call; it is left to end by itself.
        if (CLogInterface* sink = GetModuleLogObjectPtr()->Get()) {
          sink->Log(LogEntryError, GetCurrentProcessId(), GetCurrentThreadId(),
                    CLogInterface::GetTimeStamp().c_str(), L"Diagnostics",
                    L"StopDiagnostics: the diagnostics thread did not end within 10000 ms; it is left running");
        }
      }
      CloseHandle(st.thread);
      st.thread = nullptr;
    }
    CloseHandle(st.stopEvent);
    st.stopEvent = nullptr;
  }
  st.sourceName.clear();
  st.componentName.clear();
}

// ---- _OrnDiagSink -----------------------------------------------------------

struct _OrnDiagSink::Emitter {
  HMODULE module = nullptr;
  EmitFunction emit = nullptr;
  ~Emitter() {
    if (module) FreeLibrary(module);
  }
};

_OrnDiagSink::_OrnDiagSink(const wchar_t* sourceName, const wchar_t* componentName)
    : m_strSourceName(sourceName ? sourceName : L""), m_strComponentName(componentName ? componentName : L"") {
  std::wstring path = GetDiagnosticsConfigPath();
  if (path.empty()) return;
  m_pConfig = COrnDiagConfig::Create(px::WideToUtf8(path));
  if (!m_pConfig) return;
  m_pConfig->SetSource(m_strSourceName);
  ReloadConfig();
}

_OrnDiagSink::~_OrnDiagSink() = default;

void _OrnDiagSink::Log(LogEntryClass level, DWORD processId, DWORD threadId, const wchar_t* timeStamp,
                       const wchar_t* channel, const wchar_t* text) {
  ++m_lCallsInside;
  if (std::shared_ptr<Emitter> emitter = m_pEmitter.load()) {
    std::wstring fullChannel = m_strComponentName + L"." + (channel ? channel : L"");
    emitter->emit(m_strSourceName.c_str(), level, processId, threadId, timeStamp, fullChannel.c_str(), text);
  }
  --m_lCallsInside;
}

DWORD* _OrnDiagSink::GetFeatureFlagPtr(std::wstring channel) {
  DWORD value = m_pConfig ? m_pConfig->GetChannelFlag(m_strComponentName, channel) : 0;
  DWORD* cell = RegisterFeature(channel);
  StoreFlagCell(cell, value);
  return cell;
}

void _OrnDiagSink::ReloadConfig() {
  if (!m_pConfig) return;
  std::lock_guard<std::mutex> hold(m_sinkLock);
  std::wstring path = m_pConfig->GetEmitterPath();
  if (path != m_strEmitterPath) {
    m_pEmitter.store(nullptr);
    m_strEmitterPath.clear();
    // Only a library no one else can replace is loaded into the module.
    if (OrnDiagIsTrustedLibrary(path)) {
      if (HMODULE module = LoadLibraryW(path.c_str())) {
        auto emitter = std::make_shared<Emitter>();
        emitter->module = module;
        emitter->emit = reinterpret_cast<EmitFunction>(GetProcAddress(module, "Emit"));
        if (emitter->emit) {
          m_pEmitter.store(emitter);
          m_strEmitterPath = path;
        }
      }
    }
  }
  // Every channel this module knows takes its word, the listed ones too.
  std::vector<std::wstring> channels = GetRegisteredFeatures();
  for (const auto& listed : m_pConfig->GetChannels(m_strComponentName)) channels.push_back(listed);
  for (const auto& channel : channels) {
    StoreFlagCell(RegisterFeature(channel), m_pConfig->GetChannelFlag(m_strComponentName, channel));
  }
}

LONG _OrnDiagSink::OnConfigChanged() {
  if (m_pConfig && m_pConfig->Refresh()) ReloadConfig();
  return 0;
}
