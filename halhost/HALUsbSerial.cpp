/*
 * Finds a USB device's serial-number string by asking the hubs, not the device's driver.
 * GetUsbSerialNumber opens each host controller, reads its root hub's name and walks hubs
 * recursively with EnumerateHub and EnumeratePorts. Each port's connection record gives its ids; a
 * matching device's driver-key name is compared, and its language list and serial string
 * descriptor are read. One Search object carries the ids and key in and the result out through the
 * whole walk. UpdateSerialNumber takes the ids and key from the startup identity and stores a
 * changed serial in the class key.
 */
#include "HALUsbSerial.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "HALHostRegistration.h"
#include "HALHostService.h"
#include "platform/fileio.h"
#include "platform/usbioctl.h"

namespace {

// Controllers HCD0 to HCD9 are tried; one that does not open is skipped.
constexpr int kControllers = 10;
// USB allows five hubs between the root hub and a device (seven tiers).
constexpr int kMaxHubDepth = 6;
// No hub or driver-key name is longer; a larger size is a bad answer.
constexpr DWORD kMaxNameRecord = 4096;
constexpr DWORD kConnectionInfoSize = 365;  // the record with room for 30 pipes
constexpr DWORD kStringRequestSize = 267;   // header, setup packet, 255 bytes of room

// Passed by reference through the recursion; `result` holds the last serial found and stays empty
// when none is.
struct Search {
  USHORT vendorId;
  USHORT productId;
  std::wstring driverKey;
  std::wstring result;
};

bool Ioctl(HANDLE h, DWORD code, void* buffer, DWORD size, DWORD* returned) {
  *returned = 0;
  // The same buffer serves as input and output; success also needs the reported count to fit the
  // buffer, so later reads of `returned` bytes stay inside it.
  return DeviceIoControl(h, code, buffer, size, buffer, size, returned, nullptr) != FALSE && *returned <= size;
}

HANDLE OpenNode(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A name record: `fixed` bytes (ActualLength their last ULONG) and then
// the name.  First the fixed part to learn the size, then the whole; every
// reported length is checked against the buffer and what came back.
std::wstring ReadName(HANDLE h, DWORD code, ULONG port, DWORD fixed) {
  // The first request holds the fixed part plus one character, enough for the driver to report
  // ActualLength even when the name does not fit; a port of 0 (the root hub request) is not
  // written.
  std::vector<BYTE> buffer(fixed + sizeof(WCHAR), 0);
  if (port) std::memcpy(buffer.data(), &port, sizeof port);
  DWORD returned = 0;
  if (!Ioctl(h, code, buffer.data(), static_cast<DWORD>(buffer.size()), &returned) || returned < fixed) return {};
  ULONG need = 0;
  std::memcpy(&need, buffer.data() + fixed - sizeof(ULONG), sizeof need);
  // A name must follow the fixed part and the record must fit kMaxNameRecord; for example, fixed 4
  // and need 4 gives an empty name.
  if (need <= fixed || need > kMaxNameRecord) return {};
  buffer.assign(need, 0);
  if (port) std::memcpy(buffer.data(), &port, sizeof port);
  if (!Ioctl(h, code, buffer.data(), need, &returned) || returned <= fixed) return {};
  // The length comes from what came back, not from `need`; an odd last byte is dropped, and the
  // zeroed buffer makes the cut at the first NUL safe to find.
  const size_t chars = (returned - fixed) / sizeof(WCHAR);
  std::wstring name(chars, L'\0');
  std::memcpy(name.data(), buffer.data() + fixed, chars * sizeof(WCHAR));
  name.resize(std::wcslen(name.c_str()));
  return name;
}

// One string descriptor of the device on a port, checked: type 3, an even
// length, and exactly the header plus that length returned.
bool ReadStringDescriptor(HANDLE hub, ULONG port, UCHAR index, USHORT language, std::vector<BYTE>* out) {
  BYTE buffer[kStringRequestSize] = {};
  auto* request = reinterpret_cast<USB_DESCRIPTOR_REQUEST*>(buffer);
  request->ConnectionIndex = port;
  // The high byte selects the string descriptor type and the low byte its index.
  request->SetupPacket.wValue = static_cast<USHORT>(0x0300 | index);
  request->SetupPacket.wIndex = language;
  request->SetupPacket.wLength = 255;
  DWORD returned = 0;
  if (!Ioctl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buffer, sizeof buffer, &returned)) return false;
  constexpr DWORD kHeader = offsetof(USB_DESCRIPTOR_REQUEST, Data);
  // At least two data bytes, the descriptor's length and type, must follow the header.
  if (returned <= kHeader + 1) return false;
  const BYTE* data = buffer + kHeader;
  const BYTE length = data[0];
  // The answer must be exactly header plus length, so a truncated or padded one is refused.
  if (data[1] != 3 || returned != kHeader + length || length % 2 != 0 || length < 2) return false;
  out->assign(data, data + length);
  return true;
}

std::wstring SerialOnPort(HANDLE hub, ULONG port, UCHAR serialIndex) {
  std::vector<BYTE> languages;
  // Index 0 is the language list; its first language id is bytes 2 and 3, little-endian.
  if (!ReadStringDescriptor(hub, port, 0, 0, &languages) || languages.size() < 4) return {};
  const USHORT language = static_cast<USHORT>(languages[2] | (languages[3] << 8));
  if (serialIndex == 0) return {};
  std::vector<BYTE> serial;
  if (!ReadStringDescriptor(hub, port, serialIndex, language, &serial)) return {};
  // Each UTF-16 unit is little-endian after the 2-byte header; a length of 2 gives an empty
  // string, which counts as not found.
  std::wstring text((serial.size() - 2) / 2, L'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<wchar_t>(serial[2 + 2 * i] | (serial[3 + 2 * i] << 8));
  return text;
}

void EnumerateHub(Search& search, const std::wstring& name, int depth);

// The connection record of a port, the older request filling in for the
// extended one.
bool ConnectionInfo(HANDLE hub, ULONG port, USB_NODE_CONNECTION_INFORMATION_EX* info) {
  BYTE buffer[kConnectionInfoSize] = {};
  std::memcpy(buffer, &port, sizeof port);
  DWORD returned = 0;
  // Only the part before PipeList is copied, as the pipes are not used.
  constexpr DWORD kFixed = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList);
  if (Ioctl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, buffer, sizeof buffer, &returned) &&
      returned >= kFixed) {
    std::memcpy(info, buffer, kFixed);
    return true;
  }
  // The buffer is cleared and the port written again before the older request, since the failed
  // one may have written into it.
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, &port, sizeof port);
  if (!Ioctl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, buffer, sizeof buffer, &returned) || returned < kFixed)
    return false;
  USB_NODE_CONNECTION_INFORMATION old;
  std::memcpy(&old, buffer, kFixed);
  info->ConnectionIndex = old.ConnectionIndex;
  info->DeviceDescriptor = old.DeviceDescriptor;
  info->CurrentConfigurationValue = old.CurrentConfigurationValue;
  // The older record has only a low-speed flag, so any other device counts as full speed.
  info->Speed = old.LowSpeed ? UsbLowSpeed : UsbFullSpeed;
  info->DeviceIsHub = old.DeviceIsHub;
  info->DeviceAddress = old.DeviceAddress;
  info->NumberOfOpenPipes = old.NumberOfOpenPipes;
  info->ConnectionStatus = old.ConnectionStatus;
  return true;
}

void EnumeratePorts(Search& search, HANDLE hub, ULONG count, int depth) {
  for (ULONG port = 1; port <= count; ++port) {
    USB_NODE_CONNECTION_INFORMATION_EX info{};
    if (!ConnectionInfo(hub, port, &info)) continue;
    if (info.DeviceIsHub) {
      const std::wstring name =
          ReadName(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, port, offsetof(USB_NODE_CONNECTION_NAME, NodeName));
      if (!name.empty()) EnumerateHub(search, name, depth + 1);
      continue;
    }
    if (info.DeviceDescriptor.idVendor != search.vendorId || info.DeviceDescriptor.idProduct != search.productId)
      continue;
    const std::wstring key = ReadName(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, port,
                                      offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName));
    // A device with matching ids but another driver key still ends the hub's scan, with no serial.
    if (!key.empty() && EqualNoCase(key, search.driverKey)) {
      std::wstring serial = SerialOnPort(hub, port, info.DeviceDescriptor.iSerialNumber);
      // A match on a later hub replaces an earlier result.
      if (!serial.empty()) search.result = serial;
    }
    // The first device of the model on a hub ends that hub's scan.
    break;
  }
}

void EnumerateHub(Search& search, const std::wstring& name, int depth) {
  // The root hub is depth 1; this bound stops the recursion even when hub names lead back around.
  if (depth > kMaxHubDepth) return;
  HANDLE hub = OpenNode(L"\\\\.\\" + name);
  if (hub == INVALID_HANDLE_VALUE) return;
  USB_NODE_INFORMATION node{};
  DWORD returned = 0;
  // The answer must reach through the bNumberOfPorts byte, or the port count is not read.
  constexpr DWORD kPortCountEnd = offsetof(USB_NODE_INFORMATION, u) + offsetof(USB_HUB_DESCRIPTOR, bNumberOfPorts) + 1;
  if (Ioctl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node, &returned) && returned >= kPortCountEnd)
    EnumeratePorts(search, hub, node.u.HubInformation.HubDescriptor.bNumberOfPorts, depth);
  CloseHandle(hub);
}

}  // namespace

std::wstring GetUsbSerialNumber(USHORT vendorId, USHORT productId, const std::wstring& driverKey) {
  Search search{vendorId, productId, driverKey, {}};
  for (int n = 0; n < kControllers; ++n) {
    wchar_t name[16];
    std::swprintf(name, 16, L"\\\\.\\HCD%d", n);
    HANDLE controller = OpenNode(name);
    if (controller == INVALID_HANDLE_VALUE) continue;
    const std::wstring root =
        ReadName(controller, IOCTL_USB_GET_ROOT_HUB_NAME, 0, offsetof(USB_ROOT_HUB_NAME, RootHubName));
    // Every controller is scanned, even after a serial is found.
    if (!root.empty()) EnumerateHub(search, root, 1);
    CloseHandle(controller);
  }
  return search.result;
}

bool UpdateSerialNumber(const HALStartUpIdentity& id) {
  const size_t vid = id.symbolicName.find(L"vid_");
  if (vid == std::wstring::npos) return false;
  unsigned vendor = 0, product = 0;
  // "vid_XXXX&pid_XXXX" is 4+4+1+4+4 = 17 characters.
  const std::wstring ids = id.symbolicName.substr(vid, 17);
  if (std::swscanf(ids.c_str(), L"vid_%X&pid_%X", &vendor, &product) != 2) return false;
  // The driver key is the class key path from its first '{' on.
  const size_t brace = id.classKeyPath.find(L'{');
  if (brace == std::wstring::npos) return false;
  const std::wstring serial =
      GetUsbSerialNumber(static_cast<USHORT>(vendor), static_cast<USHORT>(product), id.classKeyPath.substr(brace));
  std::wstring current;
  // An unreadable stored value counts as empty, so any serial found is written.
  if (FAILED(ReadClassKeyString(id.classKeyPath, L"SerialNumber", current))) current.clear();
  if (serial.empty() || serial == current) return false;
  return SUCCEEDED(WriteClassKeyString(id.classKeyPath, L"SerialNumber", serial));
}
