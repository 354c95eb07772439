// Process-wide device data of lldcore, shared by every driver object of the
// process: the last inquiry and NVRAM records a settings object was
// initialised with and the "settings initialised" mark.  Several driver objects may open scanners at the same time, so every
// access goes through a lock and hands out copies, never pointers into the
// shared records.
#pragma once

#include "HexlorInq.h"
#include "HexlorNVMData.h"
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
  static void SetRecords(const HexlorInq& inq, const HexlorNVMData& nvm);
  static HexlorInq Inquiry();
  static HexlorNVMData Nvm();
  // Replaces the NVRAM copy, e.g. to restore it after a failed device write.
  static void SetNvm(const HexlorNVMData& nvm);

  static void StorePowerSavingTime(WORD wMinutes);
  static void StorePowerOffTime(WORD wMinutes);
  static WORD PowerSavingTime();
  static WORD PowerOffTime();

  static bool SettingsInitialised();
  static void MarkSettingsInitialised();
};

