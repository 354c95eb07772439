/*
 * Keeps one process-wide table of button entries, filled from device event records and emptied by
 * polls. RecordEvent blanks every entry, then marks each reported button short or long. Take and
 * TakeButtonsDocument read entries and clear them under the same lock, so a press is reported only
 * once.
 */
#include "CButtonTable.h"

#include <algorithm>
#include <cstring>

CButtonTable& CButtonTable::Instance() {
  // Never destroyed: a button thread still running while the process exits
  // may record one last event.
  static auto* table = new CButtonTable;
  return *table;
}

void CButtonTable::RecordEvent(const void* record, size_t transferred) {
  if (transferred == 0) return;
  DeviceEventRecord ev{};
  // Bytes past `transferred` stay zero from the value-initialised record. For example, Flags 0xC2
  // with 3 bytes gives count min(2, 5, 2) = 2, so Buttons[0] and Buttons[1] are set to long.
  std::memcpy(&ev, record, std::min(transferred, sizeof ev));
  px::MutexLock hold(m_lock);
  // The table is blanked and the function number stored before the flag check, so an event without
  // buttons still wipes earlier presses.
  std::fill(std::begin(m_entries), std::end(m_entries), kButtonNone);
  m_funcNum = ev.FuncNum;
  if ((ev.Flags & kEventReportsButtons) == 0) return;
  const uint8_t value = (ev.Flags & kEventLongPress) ? kButtonLong : kButtonShort;
  // The record holds at most five indices whatever the count says, and a
  // short record only those it carried: the rest would read as button 0.
  const unsigned count = std::min<unsigned>({static_cast<unsigned>(ev.Flags & kEventButtonCountMask),
                                             static_cast<unsigned>(sizeof ev.Buttons),
                                             static_cast<unsigned>(std::min<size_t>(transferred - 1, 16))});
  for (unsigned i = 0; i < count; ++i) {
    // Indices of 16 or more are dropped.
    if (ev.Buttons[i] < kButtons) m_entries[ev.Buttons[i]] = value;
  }
}

uint8_t CButtonTable::Take(unsigned index) {
  // kButtons is constant, so the range check needs no lock.
  if (index >= kButtons) return kButtonNone;
  px::MutexLock hold(m_lock);
  uint8_t value = m_entries[index];
  m_entries[index] = kButtonNone;
  return value;
}

std::wstring CButtonTable::TakeButtonsDocument() {
  std::wstring doc = L"<Buttons>\r\n";
  px::MutexLock hold(m_lock);
  for (unsigned i = 0; i < kButtons; ++i) {
    if (m_entries[i] == kButtonNone) continue;
    const std::wstring index = std::to_wstring(i);
    doc += L"<Button ID=\"" + index + L"\">\r\n";
    doc += L"<Event Function=\"" + std::to_wstring(m_funcNum) + L"\">";
    doc += m_entries[i] == kButtonShort ? L"Short" : L"Long";
    doc += L"</Event>\r\n";
    doc += L"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" + index +
           L"\"]]]></XPath>\r\n";
    doc += L"</Button>\r\n";
    // Each listed button is cleared here, and a later Take of it answers kButtonNone.
    m_entries[i] = kButtonNone;
  }
  doc += L"</Buttons>";
  return doc;
}

uint8_t CButtonTable::FunctionNumber() {
  px::MutexLock hold(m_lock);
  return m_funcNum;
}

void CButtonTable::Clear() {
  px::MutexLock hold(m_lock);
  std::fill(std::begin(m_entries), std::end(m_entries), kButtonNone);
  m_funcNum = 0;
}
