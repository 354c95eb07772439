// The driver object: finds the scanners the I/O classes reach, matches them
// against the model registry, keeps a device context and a handle for each,
// and builds the client's device list.  Created by HXInitializeDriver and
// destroyed by HXTerminateDriver.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "DeviceContext.h"
#include "DriverLocks.h"
#include "TargetRecord.h"
#include "platform/threadsafety.h"
#include "platform/wintypes.h"

// ---- The driver's locks (DriverLocks.h) ----

// The device lists: the driver object (g_pDeviceManager) and its context and
// handle lists.  They change only under both the driver lock and the list
// lock and are read under either, and the types say so: what they hold is
// guarded by this capability, which no lock stands behind.  The driver
// lock's holder (DriverLockHold) and the list lock's (ListLockRead) hold it
// shared and may read; the driver lock's holder that takes the list lock too
// (ListChange) holds it alone for that scope and may change the lists.
class CAPABILITY("device lists") DeviceLists {};
extern DeviceLists g_deviceLists;

// Takes the driver lock: on the client's threads it waits; on a page's AP
// thread it only tries (false when another thread holds it).
bool TakeDriverLock() TRY_ACQUIRE(true, DriverLock());

// The driver lock for a scope, with the right to read the device lists.
class SCOPED_CAPABILITY DriverLockHold {
 public:
  // Waits for the lock.
  DriverLockHold() ACQUIRE(DriverLock()) ACQUIRE_SHARED(g_deviceLists) { DriverLock().lock(); }
  // Keeps the lock the caller has just taken (TakeDriverLock).
  explicit DriverLockHold(std::adopt_lock_t) REQUIRES(DriverLock()) ACQUIRE_SHARED(g_deviceLists) {}
  ~DriverLockHold() RELEASE() { DriverLock().unlock(); }
  DriverLockHold(const DriverLockHold&) = delete;
  DriverLockHold& operator=(const DriverLockHold&) = delete;
};

// The list lock for a scope, with the right to read the device lists.
class SCOPED_CAPABILITY ListLockRead {
 public:
  ListLockRead() ACQUIRE(ListLock()) ACQUIRE_SHARED(g_deviceLists) { ListLock().lock(); }
  ~ListLockRead() RELEASE() { ListLock().unlock(); }
  ListLockRead(const ListLockRead&) = delete;
  ListLockRead& operator=(const ListLockRead&) = delete;
};

// A change of the device lists: the list lock, taken by the driver lock's
// holder.  For the scope the right to read the lists its holder has becomes
// the right to change them; a thread without it (without the driver lock)
// is refused by the analysis.
class SCOPED_CAPABILITY ListChange {
 public:
  ListChange() ACQUIRE(ListLock()) RELEASE_SHARED(g_deviceLists) ACQUIRE(g_deviceLists) { ListLock().lock(); }
  ~ListChange() RELEASE() { ListLock().unlock(); }
  ListChange(const ListChange&) = delete;
  ListChange& operator=(const ListChange&) = delete;
};

class IoObject;
class CScanner;

// A row of the model registry; kind 0 ends it.
struct ModelEntry {
  char modelName[64];
  uint8_t address[128];
  char serialNumber[128];
  uint32_t kind;
  CScanner* (*factory)();
};

// An I/O class: lists its targets and opens one; a null enumerate ends the
// table.
struct IoClassEntry {
  std::vector<TargetRecord> (*enumerate)();
  IoObject* (*create)(const TargetRecord& target);
};

struct DeviceHandleEntry {
  char targetId[256];
  char alias[256];
  int32_t handle;
  std::shared_ptr<DeviceContext> context;
};

// The registry: the CHQ300 row and the end row.
const ModelEntry* ModelRegistry();
// The I/O classes: USB, then the end row.  Tests may put their own table in
// place (null restores the built-in one).
const IoClassEntry* IoClassTable();
void SetIoClassTable(const IoClassEntry* table);

bool MatchTarget(const ModelEntry& row, const TargetRecord& target);
void FormatTargetId(TargetRecord& target);
// "usb", "scsi", "dualusb", "tcpip", "virtual" or "???".
const char* InterfaceName(uint32_t kind);

class DeviceManager {
 public:
  static constexpr int kHandleSlots = 128;

  DeviceManager() = default;
  // Lets every context go (ClearDevices), under the driver lock.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // The context of a handle; null when the handle is not in the list.  Not
  // counted: the list keeps it only while the caller holds the driver lock
  // (the lists change under it); past that, UseDeviceContext.
  DeviceContext* FindContext(int32_t handle) REQUIRES(DriverLock()) REQUIRES_SHARED(g_deviceLists);
  // The same, counted (UseDeviceContext takes it under the list lock).
  std::shared_ptr<DeviceContext> ShareContext(int32_t handle) REQUIRES_SHARED(g_deviceLists);
  // The handle of a target id (any case) or alias; a null id finds the
  // first device.  False when none matches.
  bool FindDeviceHandle(const char* id, int32_t* handle) REQUIRES_SHARED(g_deviceLists);
  // Looks for scanners anew: every context and handle is replaced.
  void Rescan() REQUIRES(DriverLock()) REQUIRES_SHARED(g_deviceLists) EXCLUDES(ListLock());
  // Lets go of every context and frees every handle.  Each is retired first
  // in its job's turn (RetireDeviceContext: a start under way finishes, a
  // job that runs is stopped, none starts any more).  A context an export
  // still runs in lives until that export returns.
  void ClearDevices() REQUIRES(DriverLock()) REQUIRES_SHARED(g_deviceLists) EXCLUDES(ListLock());
  // The handles whose device has a job, in list order.
  std::vector<int32_t> HandlesWithJobs() const REQUIRES_SHARED(g_deviceLists);
  std::vector<int32_t> Handles() const REQUIRES_SHARED(g_deviceLists);
  size_t DeviceCount() const REQUIRES_SHARED(g_deviceLists) { return m_contexts.size(); }

  // Builds the client's device list, handed to the calling thread: it stays
  // valid until the same thread's next list or FreeDeviceList, whatever
  // other threads ask meanwhile.
  DeviceListHeader* BuildDeviceList(int32_t* count) REQUIRES_SHARED(g_deviceLists);

 private:
  // The two changes of the lists, made by their holder alone (ListChange):
  // a context with the smallest free handle (none past 127), and none.  The
  // analysis counts a call of a list's own members as a read; these say the
  // change.
  void AddContext(const std::shared_ptr<DeviceContext>& context) REQUIRES(g_deviceLists);
  void ClearLists() REQUIRES(g_deviceLists);

  std::list<std::shared_ptr<DeviceContext>> m_contexts GUARDED_BY(g_deviceLists);
  std::list<DeviceHandleEntry> m_handles GUARDED_BY(g_deviceLists);
  bool m_slots[kHandleSlots] GUARDED_BY(g_deviceLists) = {};
};

// The device lists HXGetDeviceList handed out, one per thread, each kept
// until the same thread's next call: all freed by HXTerminateDriver.
void FreeDeviceList();
// The last list built and its count, handed to the calling thread too, or,
// when none is kept, one built now from the device lists as they stand
// (none without a driver object: the empty list).
DeviceListHeader* LastDeviceList(int32_t* count) EXCLUDES(ListLock());

// Prepares a context for commands: inquiry, the model's data, the NVM record
// where the device gives it, the job flags and identity gamma tables.
// Answers 0, or the failure's code: -2000 when the device is held (its job,
// another thread's export, another process), which leaves the device's
// lastError to its holder; any other code is the device's lastError too.
// The caller holds the device's job turn.
int32_t InitializeDeviceContext(DeviceContext& context) REQUIRES(context.jobTurn);

// The process's driver object (null before HXInitializeDriver and after
// HXTerminateDriver): one of the device lists.
extern std::unique_ptr<DeviceManager> g_pDeviceManager GUARDED_BY(g_deviceLists);
// Puts `manager` in place and hands back the one it replaces: dropped by the
// caller, it goes after the list lock is let go, as it must (a manager that
// goes ends its devices' jobs and closes their devices).
std::unique_ptr<DeviceManager> SetDeviceManager(std::unique_ptr<DeviceManager> manager) REQUIRES(DriverLock())
    REQUIRES_SHARED(g_deviceLists) EXCLUDES(ListLock());

// The context of a handle for a device export, counted: it lives until the
// export lets it go, whatever HXInitializeDriver, HXInitializeDevice or
// HXTerminateDriver do meanwhile on another thread.  Null (the export
// answers -2019) without a driver object, or when the handle is not in the
// list (its device went away).  Uncounted on the context's own page's AP
// thread, which the context outlives (its end joins that thread).
std::shared_ptr<DeviceContext> UseDeviceContext(int32_t handle) EXCLUDES(ListLock());

// The control identifier HXInitializeDriver stores: the low 16 bits of its
// word, or the high 16 bits when the low ones are 0.  I/O objects read it
// when they are made.
uint16_t DriverCtrlID();
void SetDriverCtrlID(uint32_t word);
