#include "DeviceManager.h"

#include <atomic>

DeviceManager* g_pDeviceManager = nullptr;

namespace {
std::atomic<uint16_t> g_ctrlId{0};
}  // namespace

std::recursive_mutex& DriverLock() {
  static std::recursive_mutex lock;
  return lock;
}

uint16_t DriverCtrlID() { return g_ctrlId.load(); }

void SetDriverCtrlID(uint32_t word) {
  uint16_t low = uint16_t(word & 0xFFFF);
  g_ctrlId = low ? low : uint16_t(word >> 16);
}

int32_t GetDeviceError(const DeviceContext& context) {
  if (context.lastError) return context.lastError;
  if (context.pendingCode) return context.pendingCode;
  return -2999;
}

DeviceContext* DeviceManager::FindContext(int32_t handle) {
  (void)handle;
  return nullptr;
}

void DeviceManager::Rescan() {}
