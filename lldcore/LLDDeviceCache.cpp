#include "LLDDeviceCache.h"

#include <map>
#include <mutex>

namespace {

struct CachedRecords {
  HexlorInq inq;
  HexlorNVMData nvm;
};

std::mutex& CacheLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::wstring, CachedRecords>& Cache() {
  static auto* cache = new std::map<std::wstring, CachedRecords>();
  return *cache;
}

}  // namespace

bool GetCachedDeviceRecords(const std::wstring& devicePath, HexlorInq* inq, HexlorNVMData* nvm) {
  std::lock_guard<std::mutex> hold(CacheLock());
  auto it = Cache().find(devicePath);
  if (it == Cache().end()) return false;
  if (inq != nullptr) *inq = it->second.inq;
  if (nvm != nullptr) *nvm = it->second.nvm;
  return true;
}

void StoreCachedDeviceRecords(const std::wstring& devicePath, const HexlorInq& inq,
                              const HexlorNVMData& nvm) {
  std::lock_guard<std::mutex> hold(CacheLock());
  Cache()[devicePath] = CachedRecords{inq, nvm};
}

void StoreCachedNVRAM(const std::wstring& devicePath, const HexlorNVMData& nvm) {
  std::lock_guard<std::mutex> hold(CacheLock());
  auto it = Cache().find(devicePath);
  if (it != Cache().end()) it->second.nvm = nvm;
}
