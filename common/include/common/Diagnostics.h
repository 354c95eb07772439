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
// At the module's unload, once StopDiagnostics has run: frees the module's
// diagnostics state and its sink, which otherwise live as long as the
// module and would be lost with it.  Nothing of the module may log or start
// the diagnostics after it.  Keeps them when a stop left the thread running
// (it may still use them).
void ReleaseDiagnosticsAtUnload();

// Where the sink looks for the configuration.
std::wstring GetDiagnosticsConfigPath();

// The module's one sink.  It is made once and lives as long as the module:
// a log call that read it from the holder just before the diagnostics
// stopped still finds a valid object (it then has no log writer and drops the
// record), and a start after a stop activates it again.
class _OrnDiagSink : public CLogInterface {
 public:
  static _OrnDiagSink* ModuleSink();

  // Follows the configuration for the named source and component; false
  // (and inactive) when there is no configuration.  Answers the activation's
  // number through `activation`.
  bool Activate(const wchar_t* sourceName, const wchar_t* componentName, ULONG& activation);
  // Drops the configuration and the log writer, unless a later activation
  // has replaced the given one.
  void Deactivate(ULONG activation);

  // Hands the record to the log writer; no lock, any thread.
  void Log(LogEntryClass level, DWORD processId, DWORD threadId, const wchar_t* timeStamp,
           const wchar_t* channel, const wchar_t* text) override;
  // Registers the channel with the configuration's current flag word.
  DWORD* GetFeatureFlagPtr(std::wstring channel) override;

  // Re-reads the log writer's path and every channel's flag word.
  void ReloadConfig();
  // Reloads when the configuration changed since the last look; answers 0.
  LONG OnConfigChanged();

 private:
  friend void ReleaseDiagnosticsAtUnload();
  // The module's sink, made on first use.
  static _OrnDiagSink*& Slot();
  _OrnDiagSink() = default;
  void ReloadLocked();

  struct Emitter;

  std::mutex m_sinkLock;  // everything below but the emitter
  std::unique_ptr<COrnDiagConfig> m_pConfig;
  ULONG m_ulActivation = 0;
  std::wstring m_strSourceName;
  std::wstring m_strComponentName;
  std::wstring m_strEmitterPath;
  // Replaced whole on a reload; a Log call keeps the one it started with
  // (with the names it carries), and the library is unloaded when the last
  // holder lets it go.  Not std::atomic<std::shared_ptr>: the standard
  // library of gcc 12 lets go of its inner lock after a load with a relaxed
  // store, so a load is not ordered before the next store's write (a data
  // race that ThreadSanitizer reports).  A slot under its own mutex does the
  // same job; the old emitter is let go outside it.
  class EmitterSlot {
   public:
    std::shared_ptr<Emitter> load() const {
      std::lock_guard<std::mutex> hold(m_lock);
      return m_p;
    }
    void store(std::shared_ptr<Emitter> emitter) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_p.swap(emitter);
      }
    }

   private:
    mutable std::mutex m_lock;
    std::shared_ptr<Emitter> m_p;
  };
  EmitterSlot m_pEmitter;
};
