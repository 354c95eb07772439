// The module's diagnostics: a thread that creates the module's log sink,
// publishes it in the module's CLogInterfacePtr and keeps it until the module
// stops diagnostics.  The sink follows the outside diagnostics configuration
// (which levels each channel of the component wants, and which log-writer
// library receives the records through its export "Emit"), re-reading it when
// it changes.
//
// The configuration is the file named by PX480N_DIAG_CONFIG, else
// "Tolvane/Diagnostics/diagnostics.conf" in the common application-data
// folder (format in outside/README.md).  Without it no sink is published and
// the module stays silent, as without the configuration server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/CLogInterface.h"

class COrnDiagConfig;

// Starts the module's diagnostics thread (once; a second call while it runs
// does nothing) and returns when the sink is published or the thread gave up.
void StartDiagnostics(const wchar_t* sourceName, const wchar_t* componentName);
// Stops the thread, waiting at most 10,000 ms while dispatching messages; a
// thread that does not end is left alone (and the fact logged).
void StopDiagnostics();

// Where the sink looks for the configuration.
std::wstring GetDiagnosticsConfigPath();

class _OrnDiagSink : public CLogInterface {
 public:
  _OrnDiagSink(const wchar_t* sourceName, const wchar_t* componentName);
  ~_OrnDiagSink() override;

  // Hands the record to the log writer; no lock, any thread.
  void Log(LogEntryClass level, DWORD processId, DWORD threadId, const wchar_t* timeStamp,
           const wchar_t* channel, const wchar_t* text) override;
  // Registers the channel with the configuration's current flag word.
  DWORD* GetFeatureFlagPtr(std::wstring channel) override;

  bool HasConfiguration() const { return m_pConfig != nullptr; }
  // Re-reads the log writer's path and every channel's flag word.
  void ReloadConfig();
  // Reloads when the configuration changed since the last look; answers 0.
  LONG OnConfigChanged();
  // Log calls running inside the sink now.
  LONG CallsInside() const { return m_lCallsInside.load(); }

 private:
  struct Emitter;

  std::unique_ptr<COrnDiagConfig> m_pConfig;
  std::wstring m_strSourceName;
  std::mutex m_sinkLock;
  std::wstring m_strComponentName;
  std::wstring m_strEmitterPath;
  // Replaced whole on a reload; a Log call keeps the one it started with,
  // and the library is unloaded when the last holder lets it go.
  std::atomic<std::shared_ptr<Emitter>> m_pEmitter;
  std::atomic<LONG> m_lCallsInside{0};
};
