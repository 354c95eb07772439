/*
 * Keeps one settings object's device data behind a single lock. Every getter returns a copy, and
 * SetRecords replaces the inquiry and NVRAM records together, so a reader never sees a new record
 * paired with an old one.
 */
#include "CSettingsDeviceData.h"

void CSettingsDeviceData::SetRecords(const HexlorInq& inq, const HexlorNVMData& nvm) {
  px::MutexLock guard(m_lock);
  m_Inquiry = inq;
  m_Nvm = nvm;
}

HexlorInq CSettingsDeviceData::Inquiry() const {
  px::MutexLock guard(m_lock);
  return m_Inquiry;
}

HexlorNVMData CSettingsDeviceData::Nvm() const {
  px::MutexLock guard(m_lock);
  return m_Nvm;
}

void CSettingsDeviceData::SetNvm(const HexlorNVMData& nvm) {
  px::MutexLock guard(m_lock);
  m_Nvm = nvm;
}

// This changes only the cached NVRAM copy. Nothing here writes the time to the device.
void CSettingsDeviceData::StorePowerSavingTime(WORD wMinutes) {
  px::MutexLock guard(m_lock);
  m_Nvm.PowerSavingTime = wMinutes;
}

void CSettingsDeviceData::StorePowerOffTime(WORD wMinutes) {
  px::MutexLock guard(m_lock);
  m_Nvm.PowerOffTime = wMinutes;
}

// Goes through Nvm(), so the lock is taken there and the field is read from the returned copy.
WORD CSettingsDeviceData::PowerSavingTime() const { return Nvm().PowerSavingTime; }

WORD CSettingsDeviceData::PowerOffTime() const { return Nvm().PowerOffTime; }

bool CSettingsDeviceData::SettingsInitialised() const {
  px::MutexLock guard(m_lock);
  return m_bSettingsInitialised;
}

void CSettingsDeviceData::MarkSettingsInitialised() {
  px::MutexLock guard(m_lock);
  m_bSettingsInitialised = true;
}
