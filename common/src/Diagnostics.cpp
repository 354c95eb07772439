#include "common/Diagnostics.h"

#include <algorithm>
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
  bool threadLeftRunning = false;  // a stop gave up on it
};

// Lives as long as the module (ReleaseDiagnosticsAtUnload frees it then).
DiagnosticsState*& StateSlot() {
  static DiagnosticsState* state = new DiagnosticsState;
  return state;
}

DiagnosticsState& State() { return *StateSlot(); }

DWORD WINAPI DiagnosticsThread(LPVOID parameter) {
  DiagnosticsState& st = State();
  HANDLE stopEvent = static_cast<HANDLE>(parameter);
  _OrnDiagSink* sink = _OrnDiagSink::ModuleSink();
  ULONG activation = 0;
  bool active = false;
  {
    std::lock_guard<std::mutex> hold(st.lock);
    active = sink->Activate(st.sourceName.c_str(), st.componentName.c_str(), activation);
    if (active) GetModuleLogObjectPtr()->Set(sink);
  }
  SetEvent(st.readyEvent);
  if (!active) return 0;
  for (;;) {
    DWORD result = WaitWithMessageLoop(stopEvent, kConfigPollMs);
    if (result != WAIT_TIMEOUT) break;
    std::lock_guard<std::mutex> hold(st.lock);
    sink->OnConfigChanged();
  }
  std::lock_guard<std::mutex> hold(st.lock);
  // A thread that ended late leaves alone what a later start set up.
  sink->Deactivate(activation);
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
        st.threadLeftRunning = true;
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
  std::wstring sourceName;
  std::wstring channelPrefix;  // the component name and "."
  ~Emitter() {
    if (module) FreeLibrary(module);
  }
};

_OrnDiagSink*& _OrnDiagSink::Slot() {
  static _OrnDiagSink* sink = new _OrnDiagSink;  // lives as long as the module
  return sink;
}

_OrnDiagSink* _OrnDiagSink::ModuleSink() { return Slot(); }

void ReleaseDiagnosticsAtUnload() {
  DiagnosticsState*& state = StateSlot();
  if (!state || state->thread || state->threadLeftRunning) return;
  _OrnDiagSink*& sink = _OrnDiagSink::Slot();
  if (sink) {
    CLogInterface* expected = sink;
    GetModuleLogObjectPtr()->p.compare_exchange_strong(expected, nullptr);
    delete sink;
    sink = nullptr;
  }
  delete state;
  state = nullptr;
}

bool _OrnDiagSink::Activate(const wchar_t* sourceName, const wchar_t* componentName, ULONG& activation) {
  std::lock_guard<std::mutex> hold(m_sinkLock);
  activation = ++m_ulActivation;
  m_pEmitter.store(nullptr);
  m_strEmitterPath.clear();
  m_strSourceName = sourceName ? sourceName : L"";
  m_strComponentName = componentName ? componentName : L"";
  std::wstring path = GetDiagnosticsConfigPath();
  m_pConfig = path.empty() ? nullptr : COrnDiagConfig::Create(px::WideToUtf8(path));
  if (!m_pConfig) return false;
  m_pConfig->SetSource(m_strSourceName);
  ReloadLocked();
  return true;
}

void _OrnDiagSink::Deactivate(ULONG activation) {
  std::lock_guard<std::mutex> hold(m_sinkLock);
  if (activation != m_ulActivation) return;
  CLogInterfacePtr* holder = GetModuleLogObjectPtr();
  CLogInterface* expected = this;
  holder->p.compare_exchange_strong(expected, nullptr);
  m_pEmitter.store(nullptr);
  m_strEmitterPath.clear();
  m_pConfig.reset();
}

void _OrnDiagSink::Log(LogEntryClass level, DWORD processId, DWORD threadId, const wchar_t* timeStamp,
                       const wchar_t* channel, const wchar_t* text) {
  if (std::shared_ptr<Emitter> emitter = m_pEmitter.load()) {
    std::wstring fullChannel = emitter->channelPrefix + (channel ? channel : L"");
    emitter->emit(emitter->sourceName.c_str(), level, processId, threadId, timeStamp, fullChannel.c_str(), text);
  }
}

DWORD* _OrnDiagSink::GetFeatureFlagPtr(std::wstring channel) {
  DWORD value = 0;
  {
    std::lock_guard<std::mutex> hold(m_sinkLock);
    if (m_pConfig) value = m_pConfig->GetChannelFlag(m_strComponentName, channel);
  }
  DWORD* cell = RegisterFeature(channel);
  StoreFlagCell(cell, value);
  return cell;
}

void _OrnDiagSink::ReloadConfig() {
  std::lock_guard<std::mutex> hold(m_sinkLock);
  ReloadLocked();
}

void _OrnDiagSink::ReloadLocked() {
  if (!m_pConfig) return;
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
        emitter->sourceName = m_strSourceName;
        emitter->channelPrefix = m_strComponentName + L".";
        if (emitter->emit) {
          m_pEmitter.store(emitter);
          m_strEmitterPath = path;
        }
      }
    }
  }
  // The channels the configuration lists for the component take their words;
  // one it does not list keeps the word it has.  A "*" line lists every
  // channel the section does not name, so then every channel of the module
  // takes one.
  std::vector<std::wstring> channels = m_pConfig->GetChannels(m_strComponentName);
  if (m_pConfig->ListsEveryChannel(m_strComponentName)) {
    for (const auto& known : GetRegisteredFeatures()) {
      if (std::find(channels.begin(), channels.end(), known) == channels.end()) channels.push_back(known);
    }
  }
  for (const auto& channel : channels) {
    StoreFlagCell(RegisterFeature(channel), m_pConfig->GetChannelFlag(m_strComponentName, channel));
  }
}

LONG _OrnDiagSink::OnConfigChanged() {
  std::lock_guard<std::mutex> hold(m_sinkLock);
  if (m_pConfig && m_pConfig->Refresh()) ReloadLocked();
  return 0;
}
