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
#include "TargetRecord.h"
#include "platform/wintypes.h"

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
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // The context of a handle; null when the handle is not in the list.  Not
  // counted: the list keeps it only while the caller holds the driver lock
  // (the lists change under it); past that, UseDeviceContext.
  DeviceContext* FindContext(int32_t handle);
  // The same, counted (UseDeviceContext takes it under the list lock).
  std::shared_ptr<DeviceContext> ShareContext(int32_t handle);
  // The handle of a target id (any case) or alias; a null id finds the
  // first device.  False when none matches.
  bool FindDeviceHandle(const char* id, int32_t* handle);
  // Looks for scanners anew: every context and handle is replaced.
  void Rescan();
  // Lets go of every context and frees every handle.  Each is retired first
  // in its job's turn (RetireDeviceContext: a start under way finishes, a
  // job that runs is stopped, none starts any more).  A context an export
  // still runs in lives until that export returns.
  void ClearDevices();
  // The handles whose device has a job, in list order.
  std::vector<int32_t> HandlesWithJobs() const;
  std::vector<int32_t> Handles() const;
  size_t DeviceCount() const { return m_contexts.size(); }

  // Builds the client's device list; it stays valid until the next build or
  // FreeDeviceList.
  DeviceListHeader* BuildDeviceList(int32_t* count);

 private:
  // Under the list lock.
  void AddHandle(const std::shared_ptr<DeviceContext>& context);

  // Changed only under both the driver lock and the list lock; read under
  // either.
  std::list<std::shared_ptr<DeviceContext>> m_contexts;
  std::list<DeviceHandleEntry> m_handles;
  bool m_slots[kHandleSlots] = {};
};

// The device list the last HXGetDeviceList built, kept for the process: it
// is freed by the next build and by HXTerminateDriver.
void FreeDeviceList();

// Prepares a context for commands: inquiry, the model's data, the NVM record
// where the device gives it, the job flags and identity gamma tables.
// Answers 0, or the failure's code: -2000 when the device is held (its job,
// another thread's export, another process), which leaves the device's
// lastError to its holder; any other code is the device's lastError too.
// The caller holds the device's job turn.
int32_t InitializeDeviceContext(DeviceContext& context);

// The process's driver object (null before HXInitializeDriver and after
// HXTerminateDriver).  The driver-level exports (HXInitializeDriver,
// HXTerminateDriver, HXGetDeviceList, HXInitializeDevice) run one at a time
// under DriverLock(); they set the pointer, and change the manager's lists,
// under the list lock too.  Device exports never take the driver lock: a
// driver-level export may wait for one of them (a page's read thread whose
// callback cancels, say), so they find their context under the short list
// lock alone.  A page's AP thread only tries the driver lock (its holder may
// be waiting for that page).  Order: the driver lock, a device's job turn
// (DeviceContext::jobTurn), then the list lock.
extern std::unique_ptr<DeviceManager> g_pDeviceManager;
std::recursive_mutex& DriverLock();
// Puts `manager` in place under the list lock and hands back the one it
// replaces: dropped by the caller, it goes after the list lock is let go,
// as it must (a manager that goes ends its devices' jobs and closes their
// devices).
std::unique_ptr<DeviceManager> SetDeviceManager(std::unique_ptr<DeviceManager> manager);

// The context of a handle for a device export, counted: it lives until the
// export lets it go, whatever HXInitializeDriver, HXInitializeDevice or
// HXTerminateDriver do meanwhile on another thread.  Null (the export
// answers -2019) without a driver object, or when the handle is not in the
// list (its device went away).  Uncounted on the context's own page's AP
// thread, which the context outlives (its end joins that thread).
std::shared_ptr<DeviceContext> UseDeviceContext(int32_t handle);

// The control identifier HXInitializeDriver stores: the low 16 bits of its
// word, or the high 16 bits when the low ones are 0.  I/O objects read it
// when they are made.
uint16_t DriverCtrlID();
void SetDriverCtrlID(uint32_t word);
