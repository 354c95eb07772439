#include "DeviceManager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "CScanner.h"
#include "CUsbIO.h"
#include "DebugLog.h"
#include "HXError.h"
#include "JobEngine.h"
#include "NVMData.h"
#include "ScanExports.h"
#include "common/ByteOrder.h"
#include "model/px480n.h"
#include "platform/wcrt.h"

std::unique_ptr<DeviceManager> g_pDeviceManager;
DeviceLists g_deviceLists;

namespace {

std::atomic<uint16_t> g_ctrlId{0};

ModelEntry MakeModelRow() {
  ModelEntry row{};
  CopyText(row.modelName, "CHQ300");
  row.kind = kTargetKindUsb;
  TargetRecord ids{};
  ids.SetUsbIds(px::model::kVendorId, px::model::kProductId);
  std::memcpy(row.address, ids.address, sizeof row.address);
  row.factory = CreateCHQ300;
  return row;
}

ModelEntry MakeEndRow() {
  ModelEntry row{};
  CopyText(row.modelName, "?");
  return row;
}

const ModelEntry g_models[] = {MakeModelRow(), MakeEndRow()};

IoObject* CreateUsbIoObject(const TargetRecord& target) { return CreateUsbIo(target); }

const IoClassEntry g_usbClasses[] = {{CUsbIO::GetDeviceList, CreateUsbIoObject}, {nullptr, nullptr}};
std::atomic<const IoClassEntry*> g_ioClasses{g_usbClasses};

// A list HXGetDeviceList built: the header, the entries and the texts they
// point to, in one owner.
struct DeviceListStore {
  DeviceListHeader header{};
  std::vector<DeviceListEntry> entries;
  std::vector<std::unique_ptr<char[]>> texts;
};
// The lists handed out: each thread's last one, which another thread's call
// never frees (the thread reads it until its own next call), and the last
// one built, which a callback's call is handed while another thread holds
// the driver.  A list goes when no thread holds it any more.
px::Mutex g_storeLock;
ThreadRecords<std::shared_ptr<DeviceListStore>> g_handedLists GUARDED_BY(g_storeLock);
std::shared_ptr<DeviceListStore> g_lastList GUARDED_BY(g_storeLock);

bool SameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool SameTextNoCase(const char* a, const char* b) { return _stricmp(a, b) == 0; }

// A fixed area read as text: never beyond the area.
std::string AreaText(const uint8_t* area, size_t size) {
  return std::string(reinterpret_cast<const char*>(area), strnlen(reinterpret_cast<const char*>(area), size));
}

}  // namespace

namespace driver_locks {
constinit px::RecursiveMutex driverLock;
constinit px::Mutex listLock;
}  // namespace driver_locks

bool TakeDriverLock() {
  if (OnApReadThread()) return DriverLock().try_lock();
  DriverLock().lock();
  return true;
}

std::unique_ptr<DeviceManager> SetDeviceManager(std::unique_ptr<DeviceManager> manager) {
  ListChange change;
  std::unique_ptr<DeviceManager> replaced = std::move(g_pDeviceManager);
  g_pDeviceManager = std::move(manager);
  return replaced;
}

std::shared_ptr<DeviceContext> UseDeviceContext(int32_t handle) {
  // Once the list lock is let go, and with no driver lock held, the count
  // taken here is what keeps the context alive: a driver-level export that
  // empties or rebuilds the lists only drops the lists' own counts, and the
  // context goes with the last count, on the thread that lets it go.
  ListLockRead lists;
  std::shared_ptr<DeviceContext> context = g_pDeviceManager ? g_pDeviceManager->ShareContext(handle) : nullptr;
  // The page's own AP thread takes no count: whoever lets the context go
  // ends its job and joins that thread, so the context outlives it anyway,
  // and a count of its own could be the last and make it join itself.  It
  // is told here, while the list's count still stands.
  if (context && context->read.apThread.load() == std::this_thread::get_id())
    return std::shared_ptr<DeviceContext>(std::shared_ptr<DeviceContext>(), context.get());
  return context;
}

DeviceContext::~DeviceContext() {
  // A job still running when the context goes: its threads work in this
  // context, so they end before it goes, the page's AP thread first
  // (EndJob).  The driver stops every job as it lets its contexts go
  // (ClearDevices), so only a context let go some other way gets here with
  // one.  No export runs in the context any more (each holds a count), so
  // its job's turn is free: taken, as every end of a job takes it.
  const ScanJob& j = job;
  if (!io || !(jobActive || j.jobStarted || j.ioThread.handle || j.deDuplexThread.handle || j.imageThread.handle ||
               j.readThread.handle))
    return;
  JobTurnHold turn(*this);
  try {
    LogMessage(1, "  Device context goes with its job running: end the job first");
    CancelJob(*this);
    EndJob(*this);
  } catch (...) {
  }
}

uint16_t DriverCtrlID() { return g_ctrlId.load(); }

void SetDriverCtrlID(uint32_t word) {
  uint16_t low = uint16_t(word & 0xFFFF);
  g_ctrlId = low ? low : uint16_t(word >> 16);
}

uint32_t PagesStarted(DeviceContext& context) {
  px::MutexLock guard(context.job.shared.lock);
  return context.pageCounter;
}

int32_t GetDeviceError(const DeviceContext& context) {
  if (context.lastError) return context.lastError;
  if (context.pendingCode) return context.pendingCode;
  return -2999;
}

const ModelEntry* ModelRegistry() { return g_models; }
const IoClassEntry* IoClassTable() { return g_ioClasses.load(); }
void SetIoClassTable(const IoClassEntry* table) { g_ioClasses = table ? table : g_usbClasses; }

bool MatchTarget(const ModelEntry& row, const TargetRecord& t) {
  if (row.serialNumber[0] && t.serialNumber[0] && !SameText(row.serialNumber, t.serialNumber)) return false;
  switch (t.kind) {
    case kTargetKindUsb:
      return row.kind == kTargetKindUsb && ReadLE16(row.address) == ReadLE16(t.address) &&
             ReadLE16(row.address + 2) == ReadLE16(t.address + 2);
    case kTargetKindScsi:
    case kTargetKindScsi2: {
      if (row.kind != kTargetKindScsi && row.kind != kTargetKindScsi2) return false;
      std::string r1 = AreaText(row.address, 8), t1 = AreaText(t.address, 8);
      std::string r2 = AreaText(row.address + 8, 120), t2 = AreaText(t.address + 8, 120);
      return SameTextNoCase(r1.c_str(), t1.c_str()) || SameTextNoCase(r2.c_str(), t2.c_str());
    }
    case kTargetKindDualUsb:
      return row.kind == kTargetKindDualUsb && std::memcmp(row.address, t.address, 8) == 0;
    case kTargetKindTcpIp: {
      if (row.kind != kTargetKindTcpIp && row.kind != kTargetKindVirtual) return false;
      std::string r = AreaText(row.address, 8);
      return r.empty() || SameTextNoCase(r.c_str(), t.vendorName);
    }
    case kTargetKindVirtual: {
      if (row.kind != kTargetKindVirtual) return false;
      std::string r1 = AreaText(row.address, 8), t1 = AreaText(t.address, 8);
      return SameTextNoCase(r1.c_str(), t1.c_str());
    }
    default: return false;
  }
}

const char* InterfaceName(uint32_t kind) {
  switch (kind) {
    case kTargetKindUsb: return "usb";
    case kTargetKindScsi:
    case kTargetKindScsi2: return "scsi";
    case kTargetKindDualUsb: return "dualusb";
    case kTargetKindTcpIp: return "tcpip";
    case kTargetKindVirtual: return "virtual";
    default: return "???";
  }
}

void FormatTargetId(TargetRecord& t) {
  char id[256] = {};
  const uint8_t* a = t.address;
  switch (t.kind) {
    case kTargetKindUsb: std::snprintf(id, sizeof id, "usb:0x%04X:0x%04X", ReadLE16(a), ReadLE16(a + 2)); break;
    case kTargetKindScsi:
    case kTargetKindScsi2:
      std::snprintf(id, sizeof id, "scsi:%s:%s", AreaText(a, 8).c_str(), AreaText(a + 8, 120).c_str());
      break;
    case kTargetKindDualUsb:
      std::snprintf(id, sizeof id, "dualusb:0x%04X:0x%04X:0x%04X:0x%04X", ReadLE16(a), ReadLE16(a + 2), ReadLE16(a + 4),
                    ReadLE16(a + 6));
      break;
    case kTargetKindTcpIp:
      std::snprintf(id, sizeof id, "tcpip:%d.%d.%d.%d:%d:%.64s:%.64s", a[0], a[1], a[2], a[3], ReadLE16(a + 4),
                    t.vendorName, t.modelName);
      break;
    case kTargetKindVirtual:
      std::snprintf(id, sizeof id, "virtual::%s:%s", AreaText(a, 8).c_str(), AreaText(a + 8, 120).c_str());
      break;
    default: std::snprintf(id, sizeof id, "???"); break;
  }
  if (t.serialNumber[0] && std::strcmp(id, "???") != 0) {
    size_t used = std::strlen(id);
    std::snprintf(id + used, sizeof id - used, ":%.127s", t.serialNumber);
  }
  CopyText(t.targetId, id);
}

// ---------------------------------------------------------------------------

// A manager goes under the driver lock: the one SetDeviceManager hands back
// is dropped by a driver-level export, and a manager of the moment is made
// and dropped inside one.  The analysis cannot follow a unique_ptr's
// deletion to its caller.
DeviceManager::~DeviceManager() NO_THREAD_SAFETY_ANALYSIS { ClearDevices(); }

DeviceContext* DeviceManager::FindContext(int32_t handle) { return ShareContext(handle).get(); }

std::shared_ptr<DeviceContext> DeviceManager::ShareContext(int32_t handle) {
  for (DeviceHandleEntry& e : m_handles)
    if (e.handle == handle) return e.context;
  return nullptr;
}

bool DeviceManager::FindDeviceHandle(const char* id, int32_t* handle) {
  bool found = false;
  for (DeviceHandleEntry& e : m_handles) {
    if (!id || SameTextNoCase(e.targetId, id) || SameTextNoCase(e.alias, id)) {
      if (handle) *handle = e.handle;
      found = true;
      break;
    }
  }
  LogMessage(1, "FindDeviceHandle ret=%d", found ? 1 : 0);
  return found;
}

void DeviceManager::ClearDevices() {
  // Read under the driver lock, which no other thread's change passes.
  std::list<std::shared_ptr<DeviceContext>> gone = m_contexts;
  // Out of the list lock, each in its job's turn: an export on another of
  // the client's threads that is starting or ending the job finishes first,
  // then a job that runs is stopped as HXStopJob stops it, and none starts
  // any more (HXStartScan on a retired context answers -2019).
  for (const std::shared_ptr<DeviceContext>& context : gone) RetireDeviceContext(*context);
  {
    ListChange change;
    ClearLists();
  }
  // A context that an export still runs in goes when that export returns;
  // the others go here, and their I/O objects close the device and its lock.
  gone.clear();
}

void DeviceManager::AddContext(const std::shared_ptr<DeviceContext>& context) {
  m_contexts.push_back(context);
  int slot = 0;
  for (int i = 1; i < kHandleSlots; ++i) {
    if (!m_slots[i]) {
      slot = i;
      break;
    }
  }
  if (!slot) return;  // 127 handles at most
  DeviceHandleEntry e{};
  CopyText(e.targetId, context->target.targetId);
  e.handle = slot;
  e.context = context;
  m_slots[slot] = true;
  m_handles.push_back(e);
}

void DeviceManager::Rescan() {
  ClearDevices();
  for (const IoClassEntry* c = IoClassTable(); c->enumerate; ++c) {
    for (TargetRecord target : c->enumerate()) {
      FormatTargetId(target);
      for (const ModelEntry* row = ModelRegistry(); row->kind; ++row) {
        if (!MatchTarget(*row, target)) continue;
        target.modelWord = 0;
        std::unique_ptr<IoObject> io(c->create(target));
        std::unique_ptr<CScanner> model(row->factory ? row->factory() : nullptr);
        if (io && model) {
          auto context = std::make_shared<DeviceContext>();
          context->io = std::move(io);
          context->model = std::move(model);
          context->target = target;
          ListChange change;
          AddContext(context);
        }
        break;
      }
    }
  }
}

void DeviceManager::ClearLists() {
  m_contexts.clear();
  m_handles.clear();
  std::fill(std::begin(m_slots), std::end(m_slots), false);
}

std::vector<int32_t> DeviceManager::Handles() const {
  std::vector<int32_t> handles;
  for (const DeviceHandleEntry& e : m_handles) handles.push_back(e.handle);
  return handles;
}

std::vector<int32_t> DeviceManager::HandlesWithJobs() const {
  std::vector<int32_t> handles;
  for (const DeviceHandleEntry& e : m_handles)
    if (PagesStarted(*e.context) != 0 || e.context->jobActive) handles.push_back(e.handle);
  return handles;
}

DeviceListHeader* DeviceManager::BuildDeviceList(int32_t* count) {
  // Built aside; the calling thread's last list goes when this one takes
  // its place, the other threads' lists stay.
  auto store = std::make_shared<DeviceListStore>();
  auto text = [&](const char* from, size_t size) {
    auto buffer = std::make_unique<char[]>(size);
    std::memset(buffer.get(), 0, size);
    std::snprintf(buffer.get(), size, "%s", from);
    char* p = buffer.get();
    store->texts.push_back(std::move(buffer));
    return p;
  };
  store->entries.resize(m_contexts.size());
  int n = 0;
  for (const auto& context : m_contexts) {
    const TargetRecord& t = context->target;
    DeviceListEntry& e = store->entries[size_t(n)];
    e.DeviceName = text(t.targetId, 256);
    e.VendorName = text(t.vendorName, 64);
    e.ModelName = text(t.modelName, 64);
    e.SerialNumber = text(t.serialNumber, 128);
    e.Interface = text(InterfaceName(t.kind), 10);
    e.VID = t.VendorId();
    e.PID = t.ProductId();
    e.Address = nullptr;
    e.Next = size_t(n + 1) < store->entries.size() ? &store->entries[size_t(n + 1)] : nullptr;
    LogMessage(1, "******* Node %d", n);
    LogMessage(1, " DeviceName = %s", e.DeviceName);
    LogMessage(1, " VendorName = %s", e.VendorName);
    LogMessage(1, " ModelName = %s", e.ModelName);
    LogMessage(1, " SerialNumber = %s", e.SerialNumber);
    LogMessage(1, " Interface = %s", e.Interface);
    LogMessage(1, " VID = 0x%04X", e.VID);
    LogMessage(1, " PID = 0x%04X", e.PID);
    LogMessage(1, " Address = %s", "(null)");
    ++n;
  }
  store->header.Reserved = 0;
  store->header.First = store->entries.empty() ? nullptr : store->entries.data();
  if (count) *count = n;
  px::MutexLock lock(g_storeLock);
  g_lastList = store;
  g_handedLists.Mine() = store;
  return &store->header;
}

void FreeDeviceList() {
  px::MutexLock lock(g_storeLock);
  g_lastList.reset();
  g_handedLists.Clear();
}

DeviceListHeader* LastDeviceList(int32_t* count) {
  {
    px::MutexLock lock(g_storeLock);
    if (g_lastList) {
      // Now this thread's too: it stays while this thread reads it.
      g_handedLists.Mine() = g_lastList;
      *count = int32_t(g_lastList->entries.size());
      return &g_lastList->header;
    }
  }
  ListLockRead lists;
  if (g_pDeviceManager) return g_pDeviceManager->BuildDeviceList(count);
  static DeviceListHeader empty = {0, nullptr};
  *count = 0;
  return &empty;
}

// ---------------------------------------------------------------------------

int32_t InitializeDeviceContext(DeviceContext& context) {
  IoObject& io = *context.io;
  CScanner& model = *context.model;
  int32_t locked = io.IoLockStart();
  if (locked != 0) {
    // A busy device refuses this call only: its lastError is its holder's
    // (the device's job, another thread's export), which may be reading it.
    if (locked != HX_ERR_DRIVER_BUSY) context.lastError = locked;
    return locked;
  }
  bool ok = false;
  try {
    uint8_t inquiry[256] = {};
    bool got = io.Inquiry(inquiry, sizeof inquiry);
    if (!got && model.HasCapability(Capability::kInquiryRetried)) got = io.Inquiry(inquiry, sizeof inquiry);
    if (!got) {
      context.lastError = io.m_lErrorCode ? io.m_lErrorCode : HX_ERR_UNKNOWN;
    } else if (!model.StoreInquiry(inquiry)) {
      context.lastError = HX_ERR_UNKNOWN;
    } else {
      context.asicImageProcessing = false;
      if (model.Inq(inquiry::kAsicFirst) || model.Inq(inquiry::kAsicFirst + 1) || model.Inq(inquiry::kAsicFirst + 2) ||
          model.Inq(inquiry::kAsicLast) > inquiry::kAsicByte101Plain) {
        LogMessage(1, "Support ASIC do image processing.");
        context.asicImageProcessing = true;
      }
      ok = true;
      if (model.InqBit(inquiry::kNvmReadable)) ok = ReadNVMDataInternal(context, nullptr, nullptr, 0);
      if (ok) {
        px::MutexLock guard(context.gammaLock);
        context.gammaSent = false;
        uint32_t span = model.WideGamma() ? 2048 : 1024;
        std::vector<uint8_t> gamma(2 * span);
        uint32_t q = span / 4;
        for (uint32_t half = 0; half < 2; ++half)
          for (uint32_t i = 0; i < q; ++i)
            for (uint32_t k = 0; k < 4; ++k) gamma[half * span + k * q + i] = uint8_t(i);
        context.gamma = std::move(gamma);
        context.gammaSpan = span;
      }
    }
  } catch (const std::bad_alloc&) {
    context.lastError = HX_ERR_MEMORY;
    ok = false;
  }
  io.IoLockEnd();
  if (ok) return 0;
  return context.lastError ? context.lastError.load() : HX_ERR_UNKNOWN;
}
