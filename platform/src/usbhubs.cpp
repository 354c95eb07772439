// The host controller and hubs of the emulated USB bus, answered from the
// bus's list of present devices and the device database (driver keys).
#include <algorithm>
#include <cstring>
#include <cwctype>

#include "file_object.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"
#include "platform/usbioctl.h"
#include "platform/winreg.h"

namespace px {
namespace {

// Root hub ports are numbered 1 to 8, and port 8 carries the external hub.
constexpr ULONG kRootPorts = 8;
// External hub ports 1 to 4 stand for bus ports 8 to 11.
constexpr ULONG kExternalPorts = 4;
constexpr uint16_t kExternalHubPort = 8;  // bus ports from 8 on sit behind it
const wchar_t kHubGuid[] = L"{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const std::wstring kRootHubName = std::wstring(L"USB#ROOT_HUB20#4&1a2b3c4d&0#") + kHubGuid;
const std::wstring kExternalHubName = std::wstring(L"USB#VID_05E3&PID_0608#5&2c3d4e5f&0&8#") + kHubGuid;

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = wchar_t(std::towlower(c));
  return s;
}

// Writes a record of fixed bytes followed by a WCHAR name, as much as fits.
DWORD PutNamed(void* out, DWORD outSize, DWORD fixed, const std::wstring& name) {
  // need counts the name and its terminating NUL. For example, fixed 8 with a 10-character name
  // gives 8 + 22 = 30.
  DWORD need = DWORD(fixed + (name.size() + 1) * sizeof(WCHAR));
  auto* bytes = static_cast<uint8_t*>(out);
  // ActualLength is the last ULONG of the fixed part.
  std::memcpy(bytes + fixed - sizeof(ULONG), &need, sizeof(ULONG));
  // The room left after the fixed part, in whole WCHARs: outSize 20 with fixed 8 gives 6. Callers
  // must already have checked outSize >= fixed, since ActualLength is written regardless.
  size_t room = outSize > fixed ? (outSize - fixed) / sizeof(WCHAR) : 0;
  size_t n = std::min(room, name.size() + 1);
  if (n) {
    std::wstring copy = name;
    // The copy is cut to n - 1 characters so its NUL is the last unit copied: a name that does not
    // fit still ends in NUL inside the buffer.
    copy.resize(n - 1);
    std::memcpy(bytes + fixed, copy.c_str(), n * sizeof(WCHAR));
  }
  // Returns the bytes written, at most outSize. A caller whose ActualLength exceeds its buffer
  // knows to ask again with a larger one.
  return std::min(need, outSize);
}

class UsbNode : public FileObject {
 public:
  // Nodes answer only device controls; Read and Write fail with ERROR_INVALID_FUNCTION.
  BOOL Read(void*, DWORD, DWORD*, OVERLAPPED*) override {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  BOOL Write(const void*, DWORD, DWORD*, OVERLAPPED*) override {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }

 protected:
  // Every request answers at once; an overlapped caller gets it completed.
  static BOOL Done(DWORD error, DWORD count, DWORD* done, OVERLAPPED* ov) {
    return CompletedAtOnce(error, count, done, ov);
  }
};

class HostController final : public UsbNode {
 public:
  const char* Kind() const override { return "usbhcd"; }
  BOOL Ioctl(DWORD code, const void*, DWORD, void* out, DWORD outSize, DWORD* done, OVERLAPPED* ov) override {
    if (code != IOCTL_USB_GET_ROOT_HUB_NAME) return Done(ERROR_INVALID_FUNCTION, 0, done, ov);
    if (!out || outSize < sizeof(ULONG)) return Done(ERROR_INSUFFICIENT_BUFFER, 0, done, ov);
    // The fixed part here is just the ActualLength ULONG.
    return Done(0, PutNamed(out, outSize, sizeof(ULONG), kRootHubName), done, ov);
  }
};

class Hub final : public UsbNode {
 public:
  explicit Hub(bool external) : external_(external) {}
  const char* Kind() const override { return "usbhub"; }

  BOOL Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* done,
             OVERLAPPED* ov) override {
    ULONG ports = external_ ? kExternalPorts : kRootPorts;
    if (code == IOCTL_USB_GET_NODE_INFORMATION) {
      // Node information needs no port index, so it is answered before the index is read.
      if (!out || outSize < sizeof(USB_NODE_INFORMATION)) return Done(ERROR_INSUFFICIENT_BUFFER, 0, done, ov);
      USB_NODE_INFORMATION info{};
      info.NodeType = UsbHub;
      info.u.HubInformation.HubDescriptor.bDescriptorLength = 9;
      info.u.HubInformation.HubDescriptor.bDescriptorType = 0x29;
      info.u.HubInformation.HubDescriptor.bNumberOfPorts = UCHAR(ports);
      std::memcpy(out, &info, sizeof info);
      return Done(0, sizeof info, done, ov);
    }
    ULONG index = 0;
    if (!in || inSize < sizeof(ULONG)) return Done(ERROR_INVALID_PARAMETER, 0, done, ov);
    std::memcpy(&index, in, sizeof index);
    // Port indexes are 1-based and capped at this hub's port count.
    if (index < 1 || index > ports) return Done(ERROR_INVALID_PARAMETER, 0, done, ov);
    // For example, external port 2 is bus port 9, and root port 3 is bus port 3.
    uint16_t busPort = uint16_t(external_ ? kExternalHubPort + index - 1 : index);
    // Root port 8 holds the external hub, so it never matches a device entry; a device listed at
    // bus port 8 appears behind the external hub at its port 1.
    bool isHubPort = !external_ && index == kExternalHubPort;

    std::vector<usbbus::DeviceEntry> present;
    // The list is fetched anew for every request, and a bus that cannot be reached looks like one
    // with no devices.
    usbbus::ListPresentDevices(&present);
    const usbbus::DeviceEntry* dev = nullptr;
    bool externalInUse = false;
    for (auto& d : present) {
      // Any device at bus port 8 or above makes the external hub present.
      if (d.port >= kExternalHubPort) externalInUse = true;
      if (!isHubPort && d.port == busPort) dev = &d;
    }

    switch (code) {
      case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
      case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
        // Only the fixed part is returned; no pipe list is written.
        constexpr DWORD kFixed = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList);
        if (!out || outSize < kFixed) return Done(ERROR_INSUFFICIENT_BUFFER, 0, done, ov);
        USB_NODE_CONNECTION_INFORMATION_EX info{};
        info.ConnectionIndex = index;
        // An empty port keeps the zeroed record, which reports no device connected.
        if (dev || (isHubPort && externalInUse)) {
          usbbus::DeviceEntry hubEntry;
          hubEntry.vendorId = 0x05E3;
          hubEntry.productId = 0x0608;
          // The hub's descriptor comes from an entry with only its IDs set, and its class is then
          // set to hub.
          auto desc = usbbus::DeviceDescriptorOf(dev ? *dev : hubEntry);
          std::memcpy(&info.DeviceDescriptor, desc.data(), sizeof info.DeviceDescriptor);
          if (!dev) info.DeviceDescriptor.bDeviceClass = 9;  // hub class
          info.CurrentConfigurationValue = 1;
          // The EX form tells the speed; the old one only whether it is low.
          UCHAR speed = dev ? UCHAR(dev->speed) : UCHAR(UsbHighSpeed);
          // The old form holds 1 for low speed and 0 otherwise.
          info.Speed = code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX ? speed : UCHAR(speed == UsbLowSpeed);
          info.DeviceIsHub = dev ? 0 : 1;
          // For example, bus port 9 gives address 10.
          info.DeviceAddress = USHORT(busPort + 1);
          // A device has the three endpoints of ConfigurationDescriptorOf; the hub counts one
          // pipe.
          info.NumberOfOpenPipes = dev ? 3 : 1;
          info.ConnectionStatus = DeviceConnected;
        }
        std::memcpy(out, &info, kFixed);
        return Done(0, kFixed, done, ov);
      }
      case IOCTL_USB_GET_NODE_CONNECTION_NAME: {
        if (!out || outSize < 2 * sizeof(ULONG)) return Done(ERROR_INSUFFICIENT_BUFFER, 0, done, ov);
        // The first ULONG echoes ConnectionIndex, and the second is ActualLength, which PutNamed
        // fills in.
        std::memcpy(out, &index, sizeof index);
        // A port without the external hub gets an empty name, so only a NUL is written.
        std::wstring name = isHubPort && externalInUse ? kExternalHubName : L"";
        return Done(0, PutNamed(out, outSize, 2 * sizeof(ULONG), name), done, ov);
      }
      case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME: {
        if (!out || outSize < 2 * sizeof(ULONG)) return Done(ERROR_INSUFFICIENT_BUFFER, 0, done, ov);
        if (!dev) return Done(ERROR_DEVICE_NOT_CONNECTED, 0, done, ov);
        std::memcpy(out, &index, sizeof index);
        return Done(0, PutNamed(out, outSize, 2 * sizeof(ULONG), DriverKey(*dev)), done, ov);
      }
      case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
        constexpr DWORD kHeader = offsetof(USB_DESCRIPTOR_REQUEST, Data);
        // Both buffers must hold the request header, which is echoed into out ahead of the data.
        if (inSize < kHeader || !out || outSize < kHeader) return Done(ERROR_INVALID_PARAMETER, 0, done, ov);
        if (!dev) return Done(ERROR_DEVICE_NOT_CONNECTED, 0, done, ov);
        USB_DESCRIPTOR_REQUEST req;
        std::memcpy(&req, in, kHeader);
        // The high byte of wValue is the descriptor type and the low byte its index, as in a USB
        // GET_DESCRIPTOR setup.
        uint8_t type = uint8_t(req.SetupPacket.wValue >> 8), idx = uint8_t(req.SetupPacket.wValue);
        std::vector<uint8_t> d = type == 1 ? usbbus::DeviceDescriptorOf(*dev)
                               : type == 2 ? usbbus::ConfigurationDescriptorOf(*dev)
                               : type == 3 ? usbbus::StringDescriptorOf(*dev, idx)
                                           : std::vector<uint8_t>{};
        if (d.empty()) return Done(ERROR_GEN_FAILURE, 0, done, ov);
        // The data is cut to the smallest of the descriptor, wLength and the room after the
        // header. For example, the 39-byte configuration asked with wLength 9 yields 9 bytes,
        // whose total-length field tells the caller how much to ask for next.
        size_t n = std::min<size_t>({d.size(), req.SetupPacket.wLength, outSize - kHeader});
        std::memcpy(out, &req, kHeader);
        std::memcpy(static_cast<uint8_t*>(out) + kHeader, d.data(), n);
        return Done(0, DWORD(kHeader + n), done, ov);
      }
      default: return Done(ERROR_INVALID_FUNCTION, 0, done, ov);
    }
  }

 private:
  // The device's driver key ("{6BDD1FC6-...}\NNNN") from the device database.
  static std::wstring DriverKey(const usbbus::DeviceEntry& d) {
    wchar_t id[64];
    // Each ID becomes four uppercase hex digits; for example, 0x1A2B becomes "1A2B".
    std::swprintf(id, 64, L"VID_%04X&PID_%04X\\", d.vendorId, d.productId);
    // The instance part is the serial, so a device with no serial gives a key that ends in a
    // backslash.
    std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Enum\\USB\\") + id + Utf8ToWide(d.serial);
    WCHAR value[260] = {};
    DWORD size = sizeof value;
    // Any failure, including a value too long for 260 WCHARs, gives an empty key, and the caller
    // then returns an empty name.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Driver", RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
      return {};
    return value;
  }
  bool external_;
};

}  // namespace

std::shared_ptr<FileObject> OpenUsbHubNode(const std::wstring& name, bool* handled) {
  // Null with handled false means the name is not a hub node, so the caller may try other
  // handlers. Null with handled true means a known node that is absent now, with
  // ERROR_FILE_NOT_FOUND set.
  std::wstring lower = Lower(name);
  *handled = false;
  auto strip = [&](const std::wstring& prefix) -> std::wstring {
    // rfind at position 0 is a prefix test; without the prefix the result is empty.
    return lower.rfind(prefix, 0) == 0 ? lower.substr(prefix.size()) : std::wstring();
  };
  std::wstring rest = strip(L"\\\\.\\");
  if (rest.empty()) rest = strip(L"\\\\?\\");
  if (rest.empty()) return nullptr;
  // "hcd" followed by exactly one digit; only hcd0 exists below.
  bool hcd = rest.rfind(L"hcd", 0) == 0 && rest.size() == 4 && std::iswdigit(rest[3]);
  bool root = rest == Lower(kRootHubName);
  bool external = rest == Lower(kExternalHubName);
  if (!hcd && !root && !external) return nullptr;
  *handled = true;
  // Only what the bus has: one controller, its root hub, and the external
  // hub while a device sits behind it.
  std::vector<usbbus::DeviceEntry> present;
  // Without a reachable bus, every node is absent.
  bool bus = usbbus::ListPresentDevices(&present);
  bool ok = bus && (root || (hcd && rest[3] == L'0') ||
                    (external && std::any_of(present.begin(), present.end(),
                                             [](auto& d) { return d.port >= kExternalHubPort; })));
  if (!ok) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (hcd) return std::make_shared<HostController>();
  return std::make_shared<Hub>(external);
}

}  // namespace px
