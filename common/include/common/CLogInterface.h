// The module's log sink interface and its channel registry.
//
// Every module (program or library) links its own copy of this library, so
// each has its own registry of channel flag words, its own global sink holder
// and its own sink.  A logging class keeps pointers to the flag words of its
// two channels (its "flag cells") and tests them before it formats anything;
// the diagnostics sink writes new words into the cells when the diagnostics
// configuration changes, so every log site follows at once.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "platform/wintypes.h"

// Log levels; also the bits of a channel's flag word.
enum LogEntryClass : DWORD {
  LogEntryError = 1,
  LogEntryWarning = 2,
  LogEntryInfo = 4,
};

class CLogInterface {
 public:
  CLogInterface();
  virtual ~CLogInterface();
  CLogInterface(const CLogInterface&) = delete;
  CLogInterface& operator=(const CLogInterface&) = delete;

  // Receives one finished record; called from any thread of the module.
  virtual void Log(LogEntryClass level, DWORD processId, DWORD threadId, const wchar_t* timeStamp,
                   const wchar_t* channel, const wchar_t* text) = 0;

  // The live flag word of a channel.  The base answers the registry's cell
  // as it stands (0 for a new channel, so nothing is logged through it).
  virtual DWORD* GetFeatureFlagPtr(std::wstring channel);

  // The cell of a channel name, made (with the word 0) on first use.  A cell
  // never moves and lives as long as the module.
  static DWORD* RegisterFeature(const std::wstring& channel);
  // The channel names in the order of their first registration.
  static std::vector<std::wstring> GetRegisteredFeatures();

  // "YYYY-MM-DD hh:mm:ss:mmm", local time, from one clock reading.
  static std::wstring GetTimeStamp();
  // printf-style formatting with the Windows conventions (%s is a wide
  // string); an empty text when the format is bad.
  static std::wstring FormatText(const wchar_t* format, ...);
  static std::wstring FormatTextV(const wchar_t* format, va_list args);
};

// The module's one holder of its current sink; null while the module has no
// sink.  The holder does not own the sink.
struct CLogInterfacePtr {
  std::atomic<CLogInterface*> p{nullptr};
  CLogInterface* Get() const { return p.load(std::memory_order_acquire); }
  void Set(CLogInterface* sink) { p.store(sink, std::memory_order_release); }
};

// Reads and writes a flag cell.  The cell is an aligned word that the sink
// writes and the log sites read without a lock.
inline DWORD LoadFlagCell(const DWORD* cell) { return __atomic_load_n(cell, __ATOMIC_RELAXED); }
inline void StoreFlagCell(DWORD* cell, DWORD value) { __atomic_store_n(cell, value, __ATOMIC_RELAXED); }

// The address of this module's holder.
CLogInterfacePtr* GetModuleLogObjectPtr();

// Formats in the "C" locale into the caller's buffer of `size` wide
// characters; answers the number of characters written, -1 when the text
// does not fit (the buffer is then empty).
int FormatBufferCLocale(wchar_t* buffer, size_t size, const wchar_t* format, ...);
