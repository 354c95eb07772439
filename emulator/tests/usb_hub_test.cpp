// The walk the host makes for a scanner's serial number: every controller,
// every hub, recursively, matching identifiers and driver key, then the
// serial-number string with the answer checks the host applies.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/BusServer.h"
#include "emulator/DeviceDatabase.h"
#include "emulator/Px480nDevice.h"
#include "platform/fileio.h"
#include "platform/handles.h"
#include "model/px480n.h"
#include "platform/setupapi.h"
#include "platform/textconv.h"
#include "platform/usbioctl.h"
#include "px_test.h"

namespace px::emu {
namespace {

// Opens a node by its device path with write access only, as the host does; a name that is not
// served gives INVALID_HANDLE_VALUE.
HANDLE OpenNode(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Reads the wide name that begins `fixed` bytes into an answer buffer, up to its first NUL.
std::wstring NameAfter(const std::vector<uint8_t>& buf, size_t fixed) {
  return std::wstring(reinterpret_cast<const WCHAR*>(buf.data() + fixed));
}

// Asks twice: once for the size, then with it.
std::wstring AskName(HANDLE h, DWORD code, ULONG port, size_t fixed) {
  // The first request uses the fixed part plus one WCHAR. The answer's length field is the ULONG
  // just before the name. With fixed 8 (the port ULONG, then the length ULONG) it is read at
  // offset 4.
  std::vector<uint8_t> buf(fixed + sizeof(WCHAR), 0);
  std::memcpy(buf.data(), &port, sizeof port);
  DWORD n = 0;
  if (!DeviceIoControl(h, code, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &n, nullptr))
    return {};
  ULONG need = 0;
  std::memcpy(&need, buf.data() + fixed - sizeof(ULONG), sizeof need);
  // assign refills the buffer with zeros, so the port has to be written again before the second
  // request.
  buf.assign(need, 0);
  std::memcpy(buf.data(), &port, sizeof port);
  if (!DeviceIoControl(h, code, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &n, nullptr))
    return {};
  return NameAfter(buf, fixed);
}

// State shared by the whole recursive walk: the identifiers and driver key to match, the serial
// found (empty until a match), and a count of the ports looked at.
struct Search {
  uint16_t vid, pid;
  std::wstring driverKey;
  std::wstring result;
  int portsVisited = 0;
};

void EnumerateHub(const std::wstring& name, Search& s);

// Request layout: port at offset 0, wValue at 6 with type 3 (string) in the high byte and the
// index in the low byte, language at 8, length 255 at 10. The descriptor comes back from offset
// 12, and index 0 asks for the language list.
std::wstring StringDescriptor(HANDLE hub, ULONG port, uint8_t index, uint16_t lang) {
  std::vector<uint8_t> req(12 + 255, 0);
  std::memcpy(req.data(), &port, 4);
  uint16_t value = uint16_t(0x0300 | index), length = 255;
  std::memcpy(&req[6], &value, 2);
  std::memcpy(&req[8], &lang, 2);
  std::memcpy(&req[10], &length, 2);
  DWORD n = 0;
  if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, req.data(), DWORD(req.size()),
                       req.data(), DWORD(req.size()), &n, nullptr))
    return {};
  // The host's checks on every string answer.
  if (n <= 1 || req[13] != 3 || n != DWORD(req[12]) + 12 || req[12] % 2) return {};
  // bLength counts the 2-byte header. For example, bLength 14 gives 12 bytes, which is six UTF-16
  // characters.
  return Utf16LeToWide(&req[14], req[12] - 2, false);
}

// Ports are numbered from 1. A failing or unconnected port is skipped, and a hub recurses with the
// same Search. The first device with the wanted VID and PID ends this hub's loop, matched key or
// not, so later ports of the hub are never looked at.
void EnumeratePorts(HANDLE hub, ULONG count, Search& s) {
  for (ULONG port = 1; port <= count; ++port) {
    ++s.portsVisited;
    std::vector<uint8_t> info(365, 0);
    std::memcpy(info.data(), &port, 4);
    DWORD n = 0;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, info.data(), 365, info.data(), 365, &n,
                         nullptr))
      continue;
    USB_NODE_CONNECTION_INFORMATION_EX ci;
    // Only the fixed part before PipeList is copied. The 365-byte buffer leaves room for a pipe
    // list in the answer.
    std::memcpy(&ci, info.data(), offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList));
    if (ci.ConnectionStatus != DeviceConnected) continue;
    if (ci.DeviceIsHub) {
      EnumerateHub(AskName(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, port, 8), s);
      continue;
    }
    if (ci.DeviceDescriptor.idVendor != s.vid || ci.DeviceDescriptor.idProduct != s.pid) continue;
    std::wstring key = AskName(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, port, 8);
    // An empty key never matches, and a device without a serial index (0) gives no result.
    if (!key.empty() && key == s.driverKey && ci.DeviceDescriptor.iSerialNumber) {
      std::wstring langs = StringDescriptor(hub, port, 0, 0);
      // The first entry of the language list is used; with no list, language 0 is asked.
      uint16_t lang = langs.empty() ? 0 : uint16_t(langs[0]);
      s.result = StringDescriptor(hub, port, ci.DeviceDescriptor.iSerialNumber, lang);
    }
    break;
  }
}

void EnumerateHub(const std::wstring& name, Search& s) {
  HANDLE hub = OpenNode(L"\\\\.\\" + name);
  if (hub == INVALID_HANDLE_VALUE) return;
  USB_NODE_INFORMATION node{};
  DWORD n = 0;
  if (DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node, &node, sizeof node, &n, nullptr))
    EnumeratePorts(hub, node.u.HubInformation.HubDescriptor.bNumberOfPorts, s);
  CloseHandle(hub);
}

// Controllers HCD0 to HCD9 are tried and missing ones are skipped. s.result is only written on a
// match, so a later match replaces an earlier one.
std::wstring SerialOf(uint16_t vid, uint16_t pid, const std::wstring& driverKey) {
  Search s{vid, pid, driverKey, {}};
  for (int i = 0; i < 10; ++i) {
    HANDLE hcd = OpenNode(L"\\\\.\\HCD" + std::to_wstring(i));
    if (hcd == INVALID_HANDLE_VALUE) continue;
    // The first request, into 8 bytes and unchecked, is read only for the length ULONG at offset
    // 0. The second request uses that size, and the name follows at offset 4.
    std::vector<uint8_t> buf(6 + 2, 0);
    DWORD n = 0;
    DeviceIoControl(hcd, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, buf.data(), DWORD(buf.size()), &n, nullptr);
    ULONG need = 0;
    std::memcpy(&need, buf.data(), 4);
    buf.assign(need, 0);
    if (DeviceIoControl(hcd, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, buf.data(), need, &n, nullptr))
      EnumerateHub(NameAfter(buf, 4), s);
    CloseHandle(hcd);
  }
  return s.result;
}

// Reads the Driver value of this serial's device instance under the model's enumeration key. size
// is in bytes; on failure the zero-filled buffer gives an empty string.
std::wstring ClassSubkeyOf(const std::string& serial) {
  WCHAR driver[260] = {};
  DWORD size = sizeof driver;
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2CA7&PID_480E\\" + Utf8ToWide(serial);
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Driver", RRF_RT_REG_SZ, nullptr, driver, &size);
  return driver;
}

TEST(UsbHubs, SerialNumberFoundThroughTheHubTree) {
  BusServer server;
  InstallDeviceDatabase(server);
  ASSERT_TRUE(server.Start());
  auto scanner = [](const std::string& serial) {
    Px480nOptions o;
    o.serial = serial;
    return std::make_shared<Px480nDevice>(o);
  };
  // The second argument is the port; port 9 lies behind the external hub on root port 8.
  std::string near = server.Plug(scanner("NEAR-1"), 2);
  server.Plug(scanner("FAR-9"), 9);  // behind the external hub on root port 8

  EXPECT_EQ(SerialOf(model::kVendorId, model::kProductId, ClassSubkeyOf("NEAR-1")), L"NEAR-1");
  // The walk stops at the first scanner of the model on a hub: with NEAR-1 on
  // root port 2 the external hub is never reached.
  EXPECT_EQ(SerialOf(model::kVendorId, model::kProductId, ClassSubkeyOf("FAR-9")), L"");
  server.Unplug(near);
  EXPECT_EQ(SerialOf(model::kVendorId, model::kProductId, ClassSubkeyOf("FAR-9")), L"FAR-9");
  // A driver key no device has gives an empty answer even though the VID and PID match.
  EXPECT_EQ(SerialOf(model::kVendorId, model::kProductId, L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0099"), L"");
  // A wrong vendor ID: no device matches, so the walk finds nothing.
  EXPECT_EQ(SerialOf(0x1234, model::kProductId, ClassSubkeyOf("NEAR-1")), L"");

  // Only controller 0 exists.
  EXPECT_EQ(OpenNode(L"\\\\.\\HCD1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  // The classic driver's way in: the hub interface class.
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, 0, &data));
  std::vector<uint8_t> buf(1024);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
  // cbSize names the fixed structure (8 bytes), not the 1024-byte buffer the path is written into.
  detail->cbSize = 8;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 1024, nullptr, nullptr));
  HANDLE hub = OpenNode(detail->DevicePath);
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  USB_NODE_INFORMATION node{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node, &node, sizeof node, &n, nullptr));
  // The first hub interface found reports 8 ports.
  EXPECT_EQ(node.u.HubInformation.HubDescriptor.bNumberOfPorts, 8);
  CloseHandle(hub);
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace px::emu
