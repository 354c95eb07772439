/*
 * Keeps one copy of each device path's inquiry and NVRAM records in a process-wide map behind one
 * mutex. A full store adds or replaces both records for a path. An NVRAM store only updates a path
 * already stored. A lookup copies out whichever records the caller passes pointers for, under the
 * same lock.
 */
#include "LLDDeviceCache.h"

#include <map>

#include "common/ModuleLifetime.h"
#include "platform/threadsafety.h"

namespace {

struct CachedRecords {
  HexlorInq inq;
  HexlorNVMData nvm;
};

struct DeviceCache {
  px::Mutex lock;
  std::map<std::wstring, CachedRecords> records GUARDED_BY(lock);
};

// Never destroyed (common/ModuleLifetime.h): a driver object closed while
// the process exits may still look its scanner up.
DeviceCache& Cache() {
  static auto* cache = KeptForTheModule(new DeviceCache);
  return *cache;
}

}  // namespace

bool GetCachedDeviceRecords(const std::wstring& devicePath, HexlorInq* inq, HexlorNVMData* nvm) {
  DeviceCache& cache = Cache();
  px::MutexLock hold(cache.lock);
  auto it = cache.records.find(devicePath);
  if (it == cache.records.end()) return false;
  // A null pointer skips that record, so a caller can pass two nulls just to learn whether the
  // path was configured.
  if (inq != nullptr) *inq = it->second.inq;
  if (nvm != nullptr) *nvm = it->second.nvm;
  return true;
}

void StoreCachedDeviceRecords(const std::wstring& devicePath, const HexlorInq& inq,
                              const HexlorNVMData& nvm) {
  DeviceCache& cache = Cache();
  px::MutexLock hold(cache.lock);
  // Overwrites both records when the path was stored before; never leaves a path with only one of
  // them.
  cache.records[devicePath] = CachedRecords{inq, nvm};
}

void StoreCachedNVRAM(const std::wstring& devicePath, const HexlorNVMData& nvm) {
  DeviceCache& cache = Cache();
  px::MutexLock hold(cache.lock);
  auto it = cache.records.find(devicePath);
  // A path never stored by StoreCachedDeviceRecords is ignored, so the map never holds NVRAM
  // without an inquiry record.
  if (it != cache.records.end()) it->second.nvm = nvm;
}
