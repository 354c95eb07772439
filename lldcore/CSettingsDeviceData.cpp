#include "CSettingsDeviceData.h"

void CSettingsDeviceData::SetRecords(const HexlorInq& inq, const HexlorNVMData& nvm) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_Inquiry = inq;
  m_Nvm = nvm;
}

HexlorInq CSettingsDeviceData::Inquiry() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_Inquiry;
}

HexlorNVMData CSettingsDeviceData::Nvm() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_Nvm;
}

void CSettingsDeviceData::SetNvm(const HexlorNVMData& nvm) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_Nvm = nvm;
}

void CSettingsDeviceData::StorePowerSavingTime(WORD wMinutes) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_Nvm.PowerSavingTime = wMinutes;
}

void CSettingsDeviceData::StorePowerOffTime(WORD wMinutes) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_Nvm.PowerOffTime = wMinutes;
}

WORD CSettingsDeviceData::PowerSavingTime() const { return Nvm().PowerSavingTime; }

WORD CSettingsDeviceData::PowerOffTime() const { return Nvm().PowerOffTime; }

bool CSettingsDeviceData::SettingsInitialised() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bSettingsInitialised;
}

void CSettingsDeviceData::MarkSettingsInitialised() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bSettingsInitialised = true;
}
