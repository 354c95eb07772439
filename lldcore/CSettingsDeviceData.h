// The device data of one settings object: the inquiry and NVRAM records of
// its own scanner, which the settings document shows (serial number,
// counters, dates, power times) and a settings change sends its power times
// from, and the "settings initialised" mark.  Each open scanner has its own,
// so two scanners of one process never see each other's.  The driver
// object's button thread may read it while a call changes it, so every
// access goes through a lock and hands out copies, never pointers into the
// records.
#pragma once

#include "HexlorInq.h"
#include "HexlorNVMData.h"
#include "platform/threadsafety.h"
#include "platform/wintypes.h"

// Sleep (power-saving) and power-off time-out ranges in minutes, as the
// driver framework establishes them before the settings are initialised;
// these are its values before it has read any.
struct PowerTimeoutRanges {
  WORD wSleepMin = 0;
  WORD wSleepMax = 240;
  WORD wSleepDefault = 15;
  WORD wOffMin = 0;
  WORD wOffMax = 4320;
  WORD wOffDefault = 0;
};

class CSettingsDeviceData {
 public:
  // Replaces both records (host order) in one step.
  void SetRecords(const HexlorInq& inq, const HexlorNVMData& nvm);
  HexlorInq Inquiry() const;
  HexlorNVMData Nvm() const;
  // Replaces the NVRAM copy, e.g. to restore it after a failed device write.
  void SetNvm(const HexlorNVMData& nvm);

  void StorePowerSavingTime(WORD wMinutes);
  void StorePowerOffTime(WORD wMinutes);
  WORD PowerSavingTime() const;
  WORD PowerOffTime() const;

  bool SettingsInitialised() const;
  void MarkSettingsInitialised();

 private:
  mutable px::Mutex m_lock;
  HexlorInq m_Inquiry GUARDED_BY(m_lock) {};
  HexlorNVMData m_Nvm GUARDED_BY(m_lock) {};
  bool m_bSettingsInitialised GUARDED_BY(m_lock) = false;
};
