// The device database as the drivers and the host read it: enumeration of
// the image interface class with and without DIGCF_PRESENT, the installer's
// keys, device node status and arrival and removal events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "emulator/BusServer.h"
#include "emulator/DeviceDatabase.h"
#include "emulator/Px480nDevice.h"
#include "model/px480n.h"
#include "platform/handles.h"
#include "platform/setupapi.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace px::emu {
namespace {

// The enumeration lldcore's scanner search makes: index by index, a fresh
// set each time, the detail read with its size probe.
std::vector<std::wstring> InterfacePaths(DWORD flags) {
  // Follows the scanner search's pattern: a new device info set for every index, destroyed after
  // use. The loop stops at the first index whose enumeration or detail read fails, so the paths
  // come back in enumeration order.
  std::vector<std::wstring> paths;
  for (DWORD i = 0;; ++i) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_IMAGE, nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) break;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    bool ok = SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_IMAGE, i, &data);
    DWORD need = 0;
    if (ok) {
      // The size probe must fail with ERROR_INSUFFICIENT_BUFFER and report in `need` the full
      // size, including the path.
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
      std::vector<uint8_t> buf(need);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
      // cbSize describes the fixed part of the structure, not the buffer; 8 is the value that
      // structure has on 64-bit builds.
      detail->cbSize = 8;
      ok = SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr);
      if (ok) paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    // The set is destroyed before the loop ends, so a failed index leaves no set open.
    if (!ok) break;
  }
  return paths;
}

class DeviceDatabase : public ::testing::Test {
 protected:
  // The database is installed on the server before it starts, so the scanners plugged by each test
  // are written into it.
  void SetUp() override {
    InstallDeviceDatabase(server_);
    ASSERT_TRUE(server_.Start());
  }
  // A vendor id of 0 keeps the default identity; the first test shows that it yields a
  // vid_2ca7&pid_480e path.
  std::shared_ptr<Px480nDevice> Scanner(const std::string& serial, uint16_t vid = 0) {
    Px480nOptions o;
    o.serial = serial;
    o.vendorId = vid;
    return std::make_shared<Px480nDevice>(o);
  }
  BusServer server_;
};

TEST_F(DeviceDatabase, PresentAndInstalledInterfaces) {
  EXPECT_TRUE(InterfacePaths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).empty());
  std::string a = server_.Plug(Scanner("SER-A"));
  std::string b = server_.Plug(Scanner("SER-B"));
  std::string other = server_.Plug(Scanner("OTHER", 0x04B8));

  // Three scanners are plugged, one of them with vendor id 0x04B8, and all three appear as image
  // interfaces.
  auto present = InterfacePaths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_EQ(present.size(), 3u);
  EXPECT_EQ(present[0], Utf8ToWide(other));  // name order of the interface keys
  EXPECT_EQ(present[1], Utf8ToWide(a));
  EXPECT_EQ(present[2], Utf8ToWide(b));
  EXPECT_EQ(present[1], model::DevicePath(L"SER-A"));
  EXPECT_NE(present[1].find(L"vid_2ca7&pid_480e"), std::wstring::npos);

  // Unplugging removes the interface only from the DIGCF_PRESENT view; without that flag the
  // installed interface is still listed, and Replug makes it present again.
  server_.Unplug(a);
  EXPECT_EQ(InterfacePaths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).size(), 2u);
  EXPECT_EQ(InterfacePaths(DIGCF_DEVICEINTERFACE).size(), 3u);  // still installed
  server_.Replug(a);
  EXPECT_EQ(InterfacePaths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).size(), 3u);
}

TEST_F(DeviceDatabase, InstallerKeysAsTheHostAndLauncherReadThem) {
  std::string path = server_.Plug(Scanner("SER-A"));
  server_.Unplug(path);
  server_.Replug(path);  // a re-plug keeps the class subkey

  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_IMAGE, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &dev));
  // The unplug and replug left exactly one device node: index 1 must fail with
  // ERROR_NO_MORE_ITEMS.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &dev) || GetLastError() != ERROR_NO_MORE_ITEMS);
  // dev is enumerated again at index 0 so that it holds the first device after the failed call at
  // index 1.
  SetupDiEnumDeviceInfo(set, 0, &dev);

  WCHAR text[260] = {};
  DWORD type = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_DRIVER, &type, reinterpret_cast<BYTE*>(text),
                                                sizeof text, nullptr));
  // The driver key is instance 0000 under the image setup class GUID.
  EXPECT_EQ(std::wstring(text), L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000");
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(text),
                                                sizeof text, nullptr));
  EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
  EXPECT_EQ(std::wstring(text), L"USB\\VID_2CA7&PID_480E&REV_0100");

  // DIREG_DRV opens that driver key; the host and the launcher read the four values below from it.
  HKEY drv = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
  ASSERT_NE(drv, HKEY(INVALID_HANDLE_VALUE));
  const std::vector<std::pair<const wchar_t*, std::wstring>> values = {
      {L"SymbolicName", Utf8ToWide(path)},
      {L"FriendlyName", model::kFriendlyName},
      {L"DeviceInstanceID", L"USB\\VID_2CA7&PID_480E\\SER-A"},
      {L"HAL_MODEL", L"PX480n"},
  };
  for (auto& [name, want] : values) {
    DWORD size = sizeof text;
    ASSERT_EQ(RegQueryValueExW(drv, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS)
        << WideToUtf8(name);
    EXPECT_EQ(std::wstring(text), want);
  }
  RegCloseKey(drv);

  ULONG status = 0, problem = 0;
  // While plugged, the device node reports DN_STARTED.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, dev.DevInst, 0), CR_SUCCESS);
  EXPECT_TRUE(status & DN_STARTED);
  HKEY hw = nullptr;
  ASSERT_EQ(CM_Open_DevNode_Key(dev.DevInst, KEY_READ, 0, RegDisposition_OpenExisting, &hw, CM_REGISTRY_HARDWARE),
            CR_SUCCESS);
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(hw, L"SymbolicName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  // The launcher's way back to the interface path.
  std::wstring sym = text;
  // Rebuilt from the hardware key's SymbolicName: the part from "\USB" on, prefixed with \\?,
  // lowercased, and with the USB device interface GUID replaced by the lowercase image class GUID.
  // 38 is the length of a GUID in braces.
  std::wstring rebuilt = L"\\\\?" + sym.substr(sym.find(L"\\USB"));
  for (wchar_t& c : rebuilt) c = wchar_t(towlower(c));
  rebuilt.replace(rebuilt.find(L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}"), 38, kImageClassGuidLower);
  EXPECT_EQ(rebuilt, Utf8ToWide(path));
  RegCloseKey(hw);

  server_.Unplug(path);
  // After the unplug the node is gone, even though the info set that found it is still open.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, dev.DevInst, 0), CR_NO_SUCH_DEVNODE);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceDatabase, ArrivalAndRemovalReachEverySubscriber) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<DWORD, std::wstring>> seen, serviceSeen;
  // The callback runs on the server's side, so it records under `m` and wakes the waiter.
  HANDLE sub = SubscribeDeviceEvents([&](DWORD ev, const std::wstring& p) {
    std::lock_guard lock(m);
    seen.emplace_back(ev, p);
    cv.notify_all();
  });
  ASSERT_NE(sub, nullptr);
  // An arbitrary value, never used as a handle; the service sink only checks that it comes back
  // unchanged.
  HANDLE recipient = reinterpret_cast<HANDLE>(0x1234);
  SetServiceDeviceEventSink([&](HANDLE r, DWORD ev, PDEV_BROADCAST_DEVICEINTERFACE_W b) {
    std::lock_guard lock(m);
    EXPECT_EQ(r, recipient);
    serviceSeen.emplace_back(ev, b->dbcc_name);
    cv.notify_all();
  });
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_IMAGE;
  // DEVICE_NOTIFY_SERVICE_HANDLE sends the events to the service sink set above rather than to a
  // window.
  HDEVNOTIFY note = RegisterDeviceNotificationW(recipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_NE(note, nullptr);

  std::string path = server_.Plug(Scanner("SER-A"));
  server_.Unplug(path);
  std::unique_lock lock(m);
  // Events arrive asynchronously; the wait allows up to five seconds for two events on each path.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 2 && serviceSeen.size() == 2; }));
  EXPECT_EQ(seen[0], std::make_pair(DWORD(DBT_DEVICEARRIVAL), Utf8ToWide(path)));
  EXPECT_EQ(seen[1], std::make_pair(DWORD(DBT_DEVICEREMOVECOMPLETE), Utf8ToWide(path)));
  // Both paths see the same events, in the same order and with the same paths.
  EXPECT_EQ(serviceSeen, seen);
  // The lock is released before unregistering, since callbacks that are still arriving take `m`.
  lock.unlock();
  UnregisterDeviceNotification(note);
  CloseHandle(sub);
  SetServiceDeviceEventSink(nullptr);
}

}  // namespace
}  // namespace px::emu
