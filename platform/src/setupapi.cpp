// The device database over the registry, and device notifications from the
// USB bus.  See setupapi.h for where an installed device lives.
#include "platform/setupapi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/guid.h"
#include "platform/handles.h"
#include "platform/usbids.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"

// Interface class GUIDs the queries below filter on: image devices, USB hubs and USB devices.
const GUID GUID_DEVINTERFACE_IMAGE = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
const GUID GUID_DEVINTERFACE_USB_HUB = {0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
const GUID GUID_DEVINTERFACE_USB_DEVICE = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

namespace px {
namespace {

// Registry paths under HKEY_LOCAL_MACHINE for the device tree, the interface records and the
// driver (class) keys.
const wchar_t kEnumUsb[] = L"SYSTEM\\CurrentControlSet\\Enum\\USB";
const wchar_t kDeviceClasses[] = L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
const wchar_t kClassRoot[] = L"SYSTEM\\CurrentControlSet\\Control\\Class";
// The root hub of the emulated bus, and the external hub behind its last
// port that carries bus ports from kExternalHubFirstPort on.
const wchar_t kRootHubInstance[] = L"USB\\ROOT_HUB20\\4&1A2B3C4D&0";

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = wchar_t(std::towlower(c));
  return s;
}
std::wstring Upper(std::wstring s) {
  for (wchar_t& c : s) c = wchar_t(std::towupper(c));
  return s;
}
// Case-insensitive comparison: both sides are lowered with towlower before comparing.
bool SameText(const std::wstring& a, const std::wstring& b) { return Lower(a) == Lower(b); }

// Owns one registry key handle and closes it on destruction. It cannot be copied, and release()
// hands the handle to the caller without closing it.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool Create(HKEY parent, const std::wstring& sub) {
    return RegCreateKeyExW(parent, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr) ==
           ERROR_SUCCESS;
  }
  bool Open(HKEY parent, const std::wstring& sub, REGSAM sam = KEY_READ) {
    return RegOpenKeyExW(parent, sub.c_str(), 0, sam, &h_) == ERROR_SUCCESS;
  }
  HKEY get() const { return h_; }
  HKEY release() {
    HKEY h = h_;
    h_ = nullptr;
    return h;
  }
  // The stored byte count includes the terminating NUL.
  void SetSz(const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(WCHAR)));
  }
  // Builds REG_MULTI_SZ data: each string is followed by a NUL, with one extra NUL at the end. For
  // {"a","b"} that is "a\0b\0\0", 5 WCHARs or 10 bytes; an empty list stores a single NUL.
  void SetMultiSz(const wchar_t* name, const std::vector<std::wstring>& values) {
    std::wstring all;
    for (auto& v : values) {
      all += v;
      all.push_back(L'\0');
    }
    all.push_back(L'\0');
    RegSetValueExW(h_, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(all.data()),
                   DWORD(all.size() * sizeof(WCHAR)));
  }
  // First asks for the value's size, then reads into a buffer two WCHARs longer and zero-filled,
  // so the text ends even if the stored value has no terminator. Only the text up to the first NUL
  // is returned, so a REG_MULTI_SZ gives its first string. A missing or empty value gives an empty
  // string.
  std::wstring GetSz(const wchar_t* name) const {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(h_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return {};
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 2, 0);
    size = DWORD(buf.size() * sizeof(WCHAR));
    if (RegQueryValueExW(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
      return {};
    return std::wstring(buf.data());
  }
  // Enumerates subkey names by index until the registry reports an error, which normally means
  // there are no more.
  std::vector<std::wstring> Subkeys() const {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[512];
      DWORD len = 512;
      if (RegEnumKeyExW(h_, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, len);
    }
    return names;
  }

 private:
  HKEY h_ = nullptr;
};

// The class GUID in upper case, as used in a device's Driver value "<GUID>\<number>".
std::wstring ImageClassGuidUpper() { return Upper(kImageClassGuidLower); }

// Four upper-case hex digits, zero-padded: 0x4A9 becomes "04A9".
std::wstring Hex4(uint16_t v) {
  wchar_t b[8];
  std::swprintf(b, 8, L"%04X", v);
  return b;
}

// "##?#usb#vid_...#{guid}" for the interface path "\\?\usb#vid_...#{guid}".
std::wstring InterfaceKeyName(const std::wstring& path) {
  std::wstring name = path;
  for (wchar_t& c : name)
    if (c == L'\\') c = L'#';
  return name;
}

// The Windows directory with exactly one separator added, then the folder and the data source,
// e.g. "C:\Windows" + "twain_32" + "x.ds" gives "C:\Windows\twain_32\x.ds".
std::wstring TwainPath(const wchar_t* folder, const std::wstring& dataSource) {
  WCHAR windows[MAX_PATH] = {};
  GetWindowsDirectoryW(windows, MAX_PATH);
  std::wstring p = windows;
  if (!p.empty() && p.back() != L'\\') p += L'\\';
  return p + folder + L"\\" + dataSource;
}

// ---- Present devices ------------------------------------------------------

std::vector<usbbus::DeviceEntry> PresentDevices() {
  // ListPresentDevices' own success flag is not returned here. SetupDiGetClassDevsW calls it
  // directly when it needs that flag.
  std::vector<usbbus::DeviceEntry> devices;
  usbbus::ListPresentDevices(&devices);
  return devices;
}

// Bus paths are UTF-8; each is widened and compared case-insensitively with the interface path. An
// empty interface path only matches a bus entry whose path is also empty.
bool IsPresent(const std::wstring& path, const std::vector<usbbus::DeviceEntry>& present) {
  for (auto& d : present)
    if (SameText(Utf8ToWide(d.path), path)) return true;
  return false;
}

// ---- Device information sets ----------------------------------------------

// Process-wide numbers for device instances (DEVINST), stable for the
// process's life.
std::mutex g_devinstMutex;
// DEVINST n stands for g_devinsts[n-1], so 0 is never issued. Ids are only ever appended, so a
// number stays valid for the whole process.
std::vector<std::wstring> g_devinsts;

// Returns the number of the first case-insensitive match, or appends the id. For example, the
// first id seen gets 1 and a later id differing only in case also gets 1.
DEVINST DevInstFor(const std::wstring& instanceId) {
  std::lock_guard lock(g_devinstMutex);
  for (size_t i = 0; i < g_devinsts.size(); ++i)
    if (SameText(g_devinsts[i], instanceId)) return DEVINST(i + 1);
  g_devinsts.push_back(instanceId);
  return DEVINST(g_devinsts.size());
}

// Rejects 0 and numbers never issued, leaving *id untouched.
bool InstanceOf(DEVINST d, std::wstring* id) {
  std::lock_guard lock(g_devinstMutex);
  if (d == 0 || d > g_devinsts.size()) return false;
  *id = g_devinsts[d - 1];
  return true;
}

// One device or interface in a set. interfacePath stays empty for a device with no recorded
// interface. devinst is filled in only after the whole set is gathered.
struct DevEntry {
  std::wstring instanceId;
  std::wstring interfacePath;
  GUID classGuid{};
  DEVINST devinst = 0;
};

// The object behind an HDEVINFO handle. Its entries are fixed when SetupDiGetClassDevsW builds it
// and only read afterwards.
class DevInfoSet final : public KernelObject {
 public:
  const char* Kind() const override { return "devinfo"; }
  std::vector<DevEntry> entries;
};

std::shared_ptr<DevInfoSet> LookupSet(HDEVINFO h) { return LookupHandleAs<DevInfoSet>(h); }

// A caller's record is there and of its type's size; else `error` is the
// last error.
template <class Record>
bool CheckRecord(const Record* record, DWORD error) {
  // The size must match exactly; a larger or smaller cbSize fails with `error`.
  if (record && record->cbSize == sizeof(Record)) return true;
  SetLastError(error);
  return false;
}

// The hubs of the emulated bus, as interfaces of the hub class.
void AddHubs(std::vector<DevEntry>* out, const std::vector<usbbus::DeviceEntry>& present) {
  // Adds one entry for the root hub. Its instance id is kRootHubInstance, and its interface path
  // is the same id in lower case with '#' separators, followed by the hub class GUID.
  DevEntry root;
  root.instanceId = kRootHubInstance;
  root.interfacePath = std::wstring(L"\\\\?\\usb#root_hub20#4&1a2b3c4d&0#") + kHubClassGuidLower;
  root.classGuid = GUID_DEVINTERFACE_USB_HUB;
  out->push_back(root);
  (void)present;
}

void AddInstalledInterfaces(const GUID& guid, std::vector<DevEntry>* out) {
  Key classes;
  std::wstring sub = std::wstring(kDeviceClasses) + L"\\" + Lower(GuidToString(guid));
  if (!classes.Open(HKEY_LOCAL_MACHINE, sub)) return;
  for (const std::wstring& name : classes.Subkeys()) {
    Key k;
    if (!k.Open(classes.get(), name)) continue;
    DevEntry e;
    e.instanceId = k.GetSz(L"DeviceInstance");
    Key link;
    if (link.Open(k.get(), L"#")) e.interfacePath = link.GetSz(L"SymbolicLink");
    if (e.interfacePath.empty() && name.size() > 4) e.interfacePath = L"\\\\?\\" + name.substr(4);
    e.classGuid = guid;
    if (!e.instanceId.empty()) out->push_back(e);
  }
}

// Walks Enum\USB\<hardware id>\<instance> and rebuilds each instance id as "USB\<hw>\<inst>". The
// interface path is taken from the image interface records with the same instance id; if several
// match, the last one wins. Devices without such a record keep an empty path.
void AddInstalledDevices(const GUID& guid, std::vector<DevEntry>* out) {
  // Devices of a setup class: every USB device key whose ClassGUID matches.
  Key usb;
  if (!usb.Open(HKEY_LOCAL_MACHINE, kEnumUsb)) return;
  std::vector<DevEntry> interfaces;
  AddInstalledInterfaces(GUID_DEVINTERFACE_IMAGE, &interfaces);
  for (const std::wstring& hw : usb.Subkeys()) {
    Key hwKey;
    if (!hwKey.Open(usb.get(), hw)) continue;
    for (const std::wstring& inst : hwKey.Subkeys()) {
      Key k;
      if (!k.Open(hwKey.get(), inst)) continue;
      auto g = ParseGuid(k.GetSz(L"ClassGUID"));
      if (!g || !IsEqualGUID(*g, guid)) continue;
      DevEntry e;
      e.instanceId = L"USB\\" + hw + L"\\" + inst;
      e.classGuid = guid;
      for (auto& i : interfaces)
        if (SameText(i.instanceId, e.instanceId)) e.interfacePath = i.interfacePath;
      out->push_back(e);
    }
  }
}

// Finds the set's entry whose DevInst equals the caller's record. Returns null for a missing or
// wrongly sized record, or for a number not in this set.
DevEntry* EntryOf(DevInfoSet& set, const SP_DEVINFO_DATA* data) {
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
  for (auto& e : set.entries)
    if (e.devinst == data->DevInst) return &e;
  return nullptr;
}

// The instance id of the device a caller's record names in a set; false,
// with the last error set, when the handle or the record names none.
bool InstanceIdOf(HDEVINFO h, const SP_DEVINFO_DATA* devInfo, std::wstring* id) {
  auto set = LookupSet(h);
  if (!set) return false;
  const DevEntry* e = EntryOf(*set, devInfo);
  if (!e) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *id = e->instanceId;
  return true;
}

// The keys of an installed device.
bool OpenDeviceKey(const std::wstring& instanceId, Key* key, REGSAM sam) {
  // Enum\<instanceId>, the device key that InstallImageDevice creates.
  return key->Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId, sam);
}

// The device key's Driver value, e.g. "<GUID>\0000", names its driver key relative to
// Control\Class. A missing or empty Driver value fails.
bool OpenDriverKey(const std::wstring& instanceId, Key* key, REGSAM sam) {
  Key dev;
  if (!OpenDeviceKey(instanceId, &dev, KEY_READ)) return false;
  std::wstring driver = dev.GetSz(L"Driver");
  if (driver.empty()) return false;
  return key->Open(HKEY_LOCAL_MACHINE, std::wstring(kClassRoot) + L"\\" + driver, sam);
}

// The "Device Parameters" subkey of the device key.
bool OpenHardwareKey(const std::wstring& instanceId, Key* key, REGSAM sam) {
  return key->Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId + L"\\Device Parameters",
                   sam);
}

// ---- Notifications ----------------------------------------------------------

class DeviceEventSubscription final : public KernelObject {
 public:
  // The reading thread starts at once; fd_ and cb_ are already set when it runs, and the callback
  // is always called on that thread.
  DeviceEventSubscription(int fd, DeviceEventCallback cb) : fd_(fd), cb_(std::move(cb)) {
    thread_ = std::thread([this] { Loop(); });
  }
  // shutdown wakes a blocked receive so Loop returns. Only after the join is the descriptor
  // closed, so the thread never reads from a closed or reused descriptor.
  ~DeviceEventSubscription() override {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const char* Kind() const override { return "devnotify"; }

 private:
  // Each frame is a header followed by h.length bytes of device path. Frames with other ops are
  // read and dropped, and any short read or closed connection ends the loop.
  void Loop() {
    usbbus::FrameHeader h;
    while (usbbus::RecvAll(fd_, &h, sizeof h)) {
      std::string path(h.length, '\0');
      if (!usbbus::RecvAll(fd_, path.data(), h.length)) break;
      if (h.op == usbbus::kArrival) cb_(DBT_DEVICEARRIVAL, Utf8ToWide(path));
      if (h.op == usbbus::kRemoval) cb_(DBT_DEVICEREMOVECOMPLETE, Utf8ToWide(path));
    }
  }
  int fd_;
  DeviceEventCallback cb_;
  std::thread thread_;
};

// The two sinks are guarded by g_sinkMutex. Notification callbacks copy one of them under the lock
// and call the copy outside it.
std::mutex g_sinkMutex;
DeviceEventSink g_serviceSink;
DeviceEventSink g_windowSink;

}  // namespace

// Records an image device in three places: a driver key under the image class, its Enum device
// key, and its interface record under DeviceClasses. Returns the four-digit driver key number, or
// an empty string if the class or device key cannot be created. Reinstalling an instance whose
// DeviceInstanceID is already recorded reuses that number and its FriendlyName.
std::wstring InstallImageDevice(const ImageDeviceInfo& d) {
  std::wstring instanceId = UsbDeviceInstanceId(d.vendorId, d.productId, d.serial);
  Key classKey;
  if (!classKey.Create(HKEY_LOCAL_MACHINE, kImageClassKey)) return {};
  std::wstring number;
  std::wstring keptName;  // an installed instance's own name
  std::vector<std::wstring> names = classKey.Subkeys();
  for (const std::wstring& n : names) {
    Key k;
    if (k.Open(classKey.get(), n) && SameText(k.GetSz(L"DeviceInstanceID"), instanceId)) {
      number = n;
      keptName = k.GetSz(L"FriendlyName");
      break;
    }
  }
  const bool installed = !number.empty();
  // The first four-digit name not already used, compared without case: with "0000" and "0002"
  // present this picks "0001".
  for (unsigned i = 0; number.empty() && i < 10000; ++i) {
    wchar_t n[8];
    std::swprintf(n, 8, L"%04u", i);
    if (std::none_of(names.begin(), names.end(), [&](auto& x) { return SameText(x, n); })) number = n;
  }
  // The model id, e.g. vendor 0x04A9 and product 0x1234 give "USB\VID_04A9&PID_1234". It is stored
  // in lower case as MatchingDeviceId, and that is what identifies other instances of the same
  // model.
  std::wstring ids = L"USB\\VID_" + Hex4(d.vendorId) + L"&PID_" + Hex4(d.productId);
  // A second installed instance of the same model, whose name another
  // instance already holds, is told apart as the installer does: "<name>
  // #2", then the first number no instance holds.  An instance keeps its
  // name when it comes again.
  std::wstring friendlyName = installed && !keptName.empty() ? keptName : d.friendlyName;
  if (!installed) {
    // Collects the FriendlyNames of every installed instance of this model. With "Scanner" and
    // "Scanner #2" taken, the loop below picks "Scanner #3".
    std::vector<std::wstring> taken;
    for (const std::wstring& n : names) {
      Key k;
      if (k.Open(classKey.get(), n) && SameText(k.GetSz(L"MatchingDeviceId"), Lower(ids)))
        taken.push_back(k.GetSz(L"FriendlyName"));
    }
    auto held = [&](const std::wstring& name) {
      return std::any_of(taken.begin(), taken.end(), [&](auto& x) { return SameText(x, name); });
    };
    if (held(d.friendlyName)) {
      for (int i = 2; i < 10000; ++i) {
        wchar_t numbered[512];
        std::swprintf(numbered, 512, L"%ls #%i", d.friendlyName.c_str(), i);
        if (!held(numbered)) {
          friendlyName = numbered;
          break;
        }
      }
    }
  }
  {
    Key k;
    if (!k.Create(classKey.get(), number)) return {};
    k.SetSz(L"SymbolicName", d.devicePath);
    k.SetSz(L"FriendlyName", friendlyName);
    k.SetSz(L"DeviceInstanceID", instanceId);
    k.SetSz(L"HAL_MODEL", d.model);
    // DriverDesc keeps the plain model name, while FriendlyName may carry the " #n" suffix.
    k.SetSz(L"DriverDesc", d.friendlyName);
    k.SetSz(L"ProviderName", d.providerName);
    k.SetSz(L"Vendor", d.manufacturer);
    k.SetSz(L"MatchingDeviceId", Lower(ids));
    k.SetSz(L"SubClass", L"StillImage");
    k.SetSz(L"TWAIN_DS_PATH", TwainPath(L"twain_32", d.dataSourcePath));
    k.SetSz(L"TWAIN_64_PATH", TwainPath(L"twain_64", d.dataSourcePath));
  }
  {
    Key dev;
    if (!dev.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId)) return {};
    // Links the device to the driver key written above, which is how OpenDriverKey finds it.
    dev.SetSz(L"Driver", ImageClassGuidUpper() + L"\\" + number);
    // Two hardware ids: the one that includes the release, then the plain vendor/product id.
    dev.SetMultiSz(L"HardwareID", {UsbHardwareId(d.vendorId, d.productId, d.release), ids});
    dev.SetSz(L"ClassGUID", kImageClassGuidLower);
    dev.SetSz(L"Class", L"Image");
    dev.SetSz(L"DeviceDesc", d.friendlyName);
    dev.SetSz(L"FriendlyName", friendlyName);
    dev.SetSz(L"Mfg", d.manufacturer);
    Key params;
    if (params.Create(dev.get(), L"Device Parameters"))
      params.SetSz(L"SymbolicName", L"\\??\\" + ids.substr(0, 3) + L"#" + ids.substr(4) + L"#" + d.serial + L"#" +
                                        GuidToString(GUID_DEVINTERFACE_USB_DEVICE));
  }
  {
    Key iface;
    // The key name is the device path with '\' turned into '#'. AddInstalledInterfaces reads this
    // key and its "#" SymbolicLink back.
    std::wstring sub = std::wstring(kDeviceClasses) + L"\\" + kImageClassGuidLower + L"\\" +
                       InterfaceKeyName(d.devicePath);
    if (iface.Create(HKEY_LOCAL_MACHINE, sub)) {
      iface.SetSz(L"DeviceInstance", instanceId);
      Key link;
      if (link.Create(iface.get(), L"#")) link.SetSz(L"SymbolicLink", d.devicePath);
    }
  }
  return number;
}

// Connects to the bus socket, sends one subscribe frame and waits for one reply header; the
// reply's contents are not inspected. Any failure closes the socket and reports
// ERROR_FILE_NOT_FOUND. On success the returned handle's object owns the socket.
HANDLE SubscribeDeviceEvents(DeviceEventCallback callback) {
  int fd = usbbus::ConnectSocket(usbbus::SocketPath());
  usbbus::FrameHeader h{0, usbbus::kSubscribe, 1, 0, 0}, reply{};
  if (fd < 0 || !usbbus::SendAll(fd, &h, sizeof h) || !usbbus::RecvAll(fd, &reply, sizeof reply)) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return InsertHandle(std::make_shared<DeviceEventSubscription>(fd, std::move(callback)));
}

// Callbacks read the sink when each event arrives, so replacing it also affects notifications that
// are already registered.
void SetServiceDeviceEventSink(DeviceEventSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_serviceSink = std::move(sink);
}
void SetWindowDeviceEventSink(DeviceEventSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_windowSink = std::move(sink);
}

}  // namespace px

using namespace px;

extern "C" {

// A null class GUID is allowed only with DIGCF_ALLCLASSES and then means the image interface
// class. The hub class lists the hubs, DIGCF_DEVICEINTERFACE lists installed interfaces, and
// anything else lists devices whose ClassGUID matches. DIGCF_PRESENT then keeps only entries whose
// interface path is on the bus, which also drops entries with no path. Every kept entry gets its
// process-wide DEVINST.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR, HWND, DWORD flags) {
  if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DevInfoSet>();
  GUID guid = classGuid ? *classGuid : GUID_DEVINTERFACE_IMAGE;
  std::vector<usbbus::DeviceEntry> present;
  bool needPresent = (flags & DIGCF_PRESENT) || IsEqualGUID(guid, GUID_DEVINTERFACE_USB_HUB);
  if (needPresent) present = PresentDevices();
  if (IsEqualGUID(guid, GUID_DEVINTERFACE_USB_HUB)) {
    // For hubs, an empty list is fetched once more so that the hubs are added only when the bus
    // answers.
    if (!present.empty() || usbbus::ListPresentDevices(&present)) AddHubs(&set->entries, present);
  } else if (flags & DIGCF_DEVICEINTERFACE) {
    AddInstalledInterfaces(guid, &set->entries);
  } else {
    AddInstalledDevices(guid, &set->entries);
  }
  if ((flags & DIGCF_PRESENT) && !IsEqualGUID(guid, GUID_DEVINTERFACE_USB_HUB)) {
    std::erase_if(set->entries, [&](const DevEntry& e) { return !IsPresent(e.interfacePath, present); });
  }
  for (auto& e : set->entries) e.devinst = DevInstFor(e.instanceId);
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(set);
}

// Only closes the handle if it names a device information set.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  if (!LookupSet(h)) return FALSE;
  return CloseHandle(h);
}

// index counts only the entries that have an interface path and pass the GUID and device filters.
// For example, with entries [no path, A, B], index 1 gives B. Reserved carries the entry's DEVINST
// so that SetupDiGetDeviceInterfaceDetailW can find it again.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA devInfo, const GUID* guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  auto set = LookupSet(h);
  if (!set) return FALSE;
  if (!CheckRecord(data, ERROR_INVALID_USER_BUFFER)) return FALSE;
  std::vector<const DevEntry*> matches;
  for (auto& e : set->entries) {
    if (e.interfacePath.empty()) continue;
    if (guid && !IsEqualGUID(*guid, e.classGuid)) continue;
    if (devInfo && devInfo->DevInst != e.devinst) continue;
    matches.push_back(&e);
  }
  if (index >= matches.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = matches[index]->classGuid;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = ULONG_PTR(matches[index]->devinst);
  return TRUE;
}

// The entry is found by the DEVINST in Reserved together with the interface class GUID.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA devInfo) {
  auto set = LookupSet(h);
  if (!set) return FALSE;
  if (!CheckRecord(data, ERROR_INVALID_PARAMETER)) return FALSE;
  const DevEntry* entry = nullptr;
  for (auto& e : set->entries)
    if (ULONG_PTR(e.devinst) == data->Reserved && IsEqualGUID(e.classGuid, data->InterfaceClassGuid)) entry = &e;
  if (!entry) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Bytes needed: the offset of DevicePath plus the path and its NUL in WCHARs. A 40-character
  // path needs the offset plus 82 bytes.
  DWORD need = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                     (entry->interfacePath.size() + 1) * sizeof(WCHAR));
  // required and devInfo are filled before the buffer checks, so the usual first call with no
  // buffer still returns the size and the device.
  if (required) *required = need;
  if (devInfo && devInfo->cbSize == sizeof(SP_DEVINFO_DATA)) {
    devInfo->ClassGuid = GUID_DEVINTERFACE_IMAGE;
    devInfo->DevInst = entry->devinst;
  }
  if (!detail) {
    // No buffer with size 0 is the size query and gives ERROR_INSUFFICIENT_BUFFER; no buffer with
    // a nonzero size is a caller error.
    SetLastError(size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, entry->interfacePath.c_str(), (entry->interfacePath.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

// Walks every entry in the set, including devices that have no interface path. ClassGuid is always
// reported as the image interface GUID.
BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA data) {
  auto set = LookupSet(h);
  if (!set) return FALSE;
  if (!CheckRecord(data, ERROR_INVALID_USER_BUFFER)) return FALSE;
  if (index >= set->entries.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->ClassGuid = GUID_DEVINTERFACE_IMAGE;
  data->DevInst = set->entries[index].devinst;
  data->Reserved = 0;
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO h, PSP_DEVINFO_DATA devInfo, DWORD property, PDWORD type,
                                       PBYTE buffer, DWORD size, PDWORD required) {
  std::wstring instanceId;
  if (!InstanceIdOf(h, devInfo, &instanceId)) return FALSE;
  // Only these properties are answered, each read from the value of that name in the device's Enum
  // key. Any other property fails with ERROR_INVALID_DATA.
  const wchar_t* name = property == SPDRP_DRIVER ? L"Driver"
                        : property == SPDRP_HARDWAREID ? L"HardwareID"
                        : property == SPDRP_FRIENDLYNAME ? L"FriendlyName"
                        : property == SPDRP_DEVICEDESC ? L"DeviceDesc"
                        : property == SPDRP_MFG ? L"Mfg"
                        : property == SPDRP_CLASS ? L"Class"
                        : property == SPDRP_CLASSGUID ? L"ClassGUID"
                                                      : nullptr;
  Key dev;
  if (!name || !OpenDeviceKey(instanceId, &dev, KEY_READ)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  DWORD t = 0, n = 0;
  if (RegQueryValueExW(dev.get(), name, nullptr, &t, nullptr, &n) != ERROR_SUCCESS) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // required is the stored value's byte count, terminators included. A null or short buffer gets
  // that count and ERROR_INSUFFICIENT_BUFFER.
  if (required) *required = n;
  if (type) *type = t;
  if (!buffer || size < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD got = size;
  if (RegQueryValueExW(dev.get(), name, nullptr, &t, buffer, &got) != ERROR_SUCCESS) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO h, PSP_DEVINFO_DATA devInfo, LPWSTR id, DWORD size, PDWORD required) {
  std::wstring instanceId;
  if (!InstanceIdOf(h, devInfo, &instanceId)) return FALSE;
  // Counted in WCHARs, including the terminating NUL.
  DWORD need = DWORD(instanceId.size() + 1);
  if (required) *required = need;
  if (!id || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(id, instanceId.c_str(), need * sizeof(WCHAR));
  return TRUE;
}

// DIREG_DRV opens the driver key under Control\Class; any other key type opens Device Parameters.
// A record that names no entry gives ERROR_INVALID_PARAMETER, and a missing key gives
// ERROR_FILE_NOT_FOUND. The caller owns the returned key.
HKEY SetupDiOpenDevRegKey(HDEVINFO h, PSP_DEVINFO_DATA devInfo, DWORD, DWORD, DWORD keyType, REGSAM sam) {
  auto set = LookupSet(h);
  if (!set) return HKEY(INVALID_HANDLE_VALUE);
  DevEntry* e = EntryOf(*set, devInfo);
  Key key;
  bool ok = e && (keyType == DIREG_DRV ? OpenDriverKey(e->instanceId, &key, sam)
                                        : OpenHardwareKey(e->instanceId, &key, sam));
  if (!ok) {
    SetLastError(e ? DWORD(ERROR_FILE_NOT_FOUND) : DWORD(ERROR_INVALID_PARAMETER));
    return HKEY(INVALID_HANDLE_VALUE);
  }
  return key.release();
}

// The root hub always reports loaded and started. Any other devnode does so only when an installed
// image interface with its instance id is on the bus right now. Otherwise the call returns
// CR_NO_SUCH_DEVNODE with status and problem zeroed.
CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST devinst, ULONG) {
  if (!status || !problem) return CR_INVALID_POINTER;
  std::wstring id;
  if (!InstanceOf(devinst, &id)) return CR_INVALID_DEVNODE;
  *status = 0;
  *problem = 0;
  if (SameText(id, kRootHubInstance)) {
    *status = DN_DRIVER_LOADED | DN_STARTED;
    return CR_SUCCESS;
  }
  Key iface;
  std::vector<DevEntry> interfaces;
  AddInstalledInterfaces(GUID_DEVINTERFACE_IMAGE, &interfaces);
  auto present = PresentDevices();
  for (auto& e : interfaces) {
    if (SameText(e.instanceId, id) && IsPresent(e.interfacePath, present)) {
      *status = DN_DRIVER_LOADED | DN_STARTED;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Open_DevNode_Key(DEVINST devinst, REGSAM sam, ULONG, DWORD, PHKEY key, ULONG flags) {
  if (!key) return CR_INVALID_POINTER;
  std::wstring id;
  if (!InstanceOf(devinst, &id)) return CR_INVALID_DEVNODE;
  Key k;
  // CM_REGISTRY_SOFTWARE selects the driver key; any other flags select Device Parameters.
  bool ok = flags == CM_REGISTRY_SOFTWARE ? OpenDriverKey(id, &k, sam) : OpenHardwareKey(id, &k, sam);
  if (!ok) return CR_NO_SUCH_VALUE;
  *key = k.release();
  return CR_SUCCESS;
}

// Each registration opens its own bus connection and reading thread. The filter's GUID and flags
// are checked at every event, and the event is dropped unless all classes were asked for or the
// filter names the image interface class.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  auto* f = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  if (!f || f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  GUID want = f->dbcc_classguid;
  bool all = flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
  bool service = flags & DEVICE_NOTIFY_SERVICE_HANDLE;
  HANDLE h = SubscribeDeviceEvents([=](DWORD event, const std::wstring& path) {
    // Only the image interface class lives on the emulated bus.
    if (!all && !IsEqualGUID(want, GUID_DEVINTERFACE_IMAGE)) return;
    DeviceEventSink sink;
    {
      std::lock_guard lock(g_sinkMutex);
      // The service or window sink is chosen by the flag given at registration, but it is read at
      // event time.
      sink = service ? g_serviceSink : g_windowSink;
    }
    if (!sink) return;
    // The structure already holds one WCHAR of dbcc_name, so adding path.size() WCHARs leaves room
    // for the path plus its NUL. A 30-character path writes 31 WCHARs.
    std::vector<uint8_t> buf(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * sizeof(WCHAR), 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buf.data());
    b->dbcc_size = DWORD(buf.size());
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = GUID_DEVINTERFACE_IMAGE;
    std::memcpy(b->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    sink(recipient, event, b);
  });
  return h;
}

// Closes the subscription handle. When the subscription object is destroyed, its destructor stops
// the reading thread.
BOOL UnregisterDeviceNotification(HDEVNOTIFY h) { return CloseHandle(h); }

}  // extern "C"
