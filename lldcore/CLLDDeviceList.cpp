/*
 * Owns the open drivers, each under a handle from a counter. A per-entry busy flag gives one
 * caller at a time the use of a driver. Unlink and UnlinkAll hand ownership back to the caller.
 */
#include "CLLDDeviceList.h"

#include "CZYNBaseLLD.h"

CLLDDeviceList::~CLLDDeviceList() = default;

uint64_t CLLDDeviceList::Add(std::unique_ptr<CZYNBaseLLD> driver, bool busy) {
  px::MutexLock hold(m_lock);
  // Handles come from a rising counter, so a removed entry's handle is not given to the next Add.
  uint64_t handle = m_nextHandle++;
  m_entries.push_back(Entry{handle, std::move(driver), busy});
  return handle;
}

LLDError CLLDDeviceList::LockScannerClass(uint64_t handle, CZYNBaseLLD** driver) {
  *driver = nullptr;
  px::MutexLock hold(m_lock);
  for (Entry& entry : m_entries) {
    if (entry.handle != handle) continue;
    // A busy entry is refused at once; no one waits here.
    if (entry.busy) return LLDERR_DEVICE_IN_USE;
    entry.busy = true;
    *driver = entry.driver.get();
    return LLDERR_OK;
  }
  return LLDERR_INVALID_HANDLE;
}

LLDError CLLDDeviceList::UnlockScannerClass(CZYNBaseLLD* driver) {
  px::MutexLock hold(m_lock);
  for (Entry& entry : m_entries) {
    if (entry.driver.get() == driver) {
      // Unlocking an entry that is not busy still answers OK.
      entry.busy = false;
      return LLDERR_OK;
    }
  }
  return LLDERR_INVALID_HANDLE;
}

std::unique_ptr<CZYNBaseLLD> CLLDDeviceList::Unlink(CZYNBaseLLD* driver) {
  px::MutexLock hold(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->driver.get() == driver) {
      // Ownership leaves the list, so the driver is destroyed by the caller after the lock is
      // released.
      std::unique_ptr<CZYNBaseLLD> out = std::move(it->driver);
      m_entries.erase(it);
      return out;
    }
  }
  return nullptr;
}

std::vector<std::unique_ptr<CZYNBaseLLD>> CLLDDeviceList::UnlinkAll() {
  px::MutexLock hold(m_lock);
  std::vector<std::unique_ptr<CZYNBaseLLD>> out;
  for (Entry& entry : m_entries) out.push_back(std::move(entry.driver));
  m_entries.clear();
  return out;
}

size_t CLLDDeviceList::Count() const {
  px::MutexLock hold(m_lock);
  return m_entries.size();
}
