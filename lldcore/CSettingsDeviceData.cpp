#include "CSettingsDeviceData.h"

#include <mutex>

namespace {

struct SharedDeviceData {
  std::mutex lock;
  HexlorInq inquiry{};
  HexlorNVMData nvm{};
  bool bSettingsInitialised = false;
};

SharedDeviceData& Shared() {
  static SharedDeviceData data;
  return data;
}

}  // namespace

void CSettingsDeviceData::SetRecords(const HexlorInq& inq, const HexlorNVMData& nvm) {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  d.inquiry = inq;
  d.nvm = nvm;
}

HexlorInq CSettingsDeviceData::Inquiry() {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.inquiry;
}

HexlorNVMData CSettingsDeviceData::Nvm() {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.nvm;
}

void CSettingsDeviceData::SetNvm(const HexlorNVMData& nvm) {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  d.nvm = nvm;
}

void CSettingsDeviceData::StorePowerSavingTime(WORD wMinutes) {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  d.nvm.PowerSavingTime = wMinutes;
}

void CSettingsDeviceData::StorePowerOffTime(WORD wMinutes) {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  d.nvm.PowerOffTime = wMinutes;
}

WORD CSettingsDeviceData::PowerSavingTime() { return Nvm().PowerSavingTime; }

WORD CSettingsDeviceData::PowerOffTime() { return Nvm().PowerOffTime; }

bool CSettingsDeviceData::SettingsInitialised() {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.bSettingsInitialised;
}

void CSettingsDeviceData::MarkSettingsInitialised() {
  SharedDeviceData& d = Shared();
  std::lock_guard<std::mutex> guard(d.lock);
  d.bSettingsInitialised = true;
}
