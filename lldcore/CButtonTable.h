// The process-wide table of scan-button events.  The button thread records
// each device event; the button polls read an entry and clear it.  Only the
// latest event is kept: every new record clears the table first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/threadsafety.h"

// The record the wait-on-device-event request fills.
#pragma pack(push, 1)
struct DeviceEventRecord {
  uint8_t Flags;        // 0x80 buttons follow, 0x40 long press, low nibble: count
  uint8_t Buttons[5];   // button indices
  uint8_t FuncNum;      // event function number
  uint8_t Reserved[9];
};
#pragma pack(pop)
static_assert(sizeof(DeviceEventRecord) == 16);

inline constexpr uint8_t kEventReportsButtons = 0x80;
inline constexpr uint8_t kEventLongPress = 0x40;
inline constexpr uint8_t kEventButtonCountMask = 0x0F;

// Entry values.
inline constexpr uint8_t kButtonNone = 0;
inline constexpr uint8_t kButtonShort = 1;
inline constexpr uint8_t kButtonLong = 2;

class CButtonTable {
 public:
  static constexpr unsigned kButtons = 16;

  static CButtonTable& Instance();

  // Records an event from the first `transferred` bytes of a record; bytes
  // beyond them count as 0, so a short transfer never brings back buttons of
  // an earlier event.  Nothing happens when no byte came.
  void RecordEvent(const void* record, size_t transferred);

  // The entry of one button (0 for an index out of range), cleared.
  uint8_t Take(unsigned index);

  // The buttons document of every pressed button, each entry cleared.
  std::wstring TakeButtonsDocument();

  uint8_t FunctionNumber();
  void Clear();

 private:
  // The button thread records, polls on the callers' threads take.
  px::Mutex m_lock;
  uint8_t m_entries[kButtons] GUARDED_BY(m_lock) = {};
  uint8_t m_funcNum GUARDED_BY(m_lock) = 0;
};
