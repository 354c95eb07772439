// The process's list of open devices.  It turns the 8-byte handle a caller
// holds into its driver object and keeps two calls from using one handle at
// once: a call marks its entry busy, and a second call on a busy handle fails
// at once instead of waiting.
//
// A handle is an id that only increases, never the object's address: a stale
// handle kept by a caller can never name a newer object that happens to reuse
// freed memory.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "lldcore/LLDError.h"
#include "platform/threadsafety.h"

class CZYNBaseLLD;

class CLLDDeviceList {
 public:
  CLLDDeviceList() = default;
  CLLDDeviceList(const CLLDDeviceList&) = delete;
  CLLDDeviceList& operator=(const CLLDDeviceList&) = delete;
  ~CLLDDeviceList();

  // Lists an opened driver object and answers its handle.  `busy` lists it
  // already marked for the calling thread, which clears the mark later.
  uint64_t Add(std::unique_ptr<CZYNBaseLLD> driver, bool busy = false);

  // Finds the handle's object and marks it busy: 0 and the object, 0x8003 for
  // a handle that is not listed, 0x8008 while another call uses it.
  LLDError LockScannerClass(uint64_t handle, CZYNBaseLLD** driver);
  // Clears the busy mark: 0, or 0x8003 when the object is not listed.
  LLDError UnlockScannerClass(CZYNBaseLLD* driver);

  // Takes a listed object out of the list (the caller holds its busy mark) and
  // hands it over for closing; null when it is not listed.
  std::unique_ptr<CZYNBaseLLD> Unlink(CZYNBaseLLD* driver);
  // Takes every object out, in list order (library unload).
  std::vector<std::unique_ptr<CZYNBaseLLD>> UnlinkAll();

  size_t Count() const;

 private:
  struct Entry {
    uint64_t handle;
    std::unique_ptr<CZYNBaseLLD> driver;
    bool busy;
  };

  mutable px::Mutex m_lock;
  std::list<Entry> m_entries GUARDED_BY(m_lock);
  // Starts well away from 0 so a handle is never mistaken for null or a small
  // integer a caller zeroed.
  uint64_t m_nextHandle GUARDED_BY(m_lock) = 0x1000;
};
