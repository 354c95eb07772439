// The device database: SetupAPI and configuration-manager calls over the
// registry, and device arrival and removal notifications.
//
// A device is installed (px::InstallImageDevice, which the emulator calls on
// every plug-in, as the Windows installer would) into three places:
// - the image class key "SYSTEM\CurrentControlSet\Control\Class\{6BDD1FC6-...}\NNNN"
//   (SymbolicName, FriendlyName, DeviceInstanceID, HAL_MODEL, TWAIN_DS_PATH,
//   TWAIN_64_PATH, DriverDesc, ProviderName, MatchingDeviceId, ...), the
//   "driver key" of the device;
// - the device key "SYSTEM\CurrentControlSet\Enum\USB\VID_xxxx&PID_yyyy\<serial>"
//   (Driver, HardwareID, ClassGUID, ...) with its "Device Parameters"
//   subkey (SymbolicName), the "hardware key";
// - the interface key "SYSTEM\CurrentControlSet\Control\DeviceClasses\{6bdd1fc6-...}\##?#usb#..."
//   (DeviceInstance).
// Installation stays after the device is unplugged; whether it is present
// is asked of the USB bus (DIGCF_PRESENT, CM_Get_DevNode_Status).
#pragma once

#include <functional>
#include <string>

#include "platform/winreg.h"
#include "platform/wintypes.h"

typedef PVOID HDEVINFO;
typedef DWORD DEVINST;
typedef DWORD* PDEVINST;
typedef DWORD CONFIGRET;
typedef PVOID HDEVNOTIFY;

#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

#define SPDRP_DEVICEDESC 0x00000000u
#define SPDRP_HARDWAREID 0x00000001u
#define SPDRP_COMPATIBLEIDS 0x00000002u
#define SPDRP_SERVICE 0x00000004u
#define SPDRP_CLASS 0x00000007u
#define SPDRP_CLASSGUID 0x00000008u
#define SPDRP_DRIVER 0x00000009u
#define SPDRP_MFG 0x0000000Bu
#define SPDRP_FRIENDLYNAME 0x0000000Cu

#define DICS_FLAG_GLOBAL 0x00000001u
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002u
#define DIREG_DEV 0x00000001u
#define DIREG_DRV 0x00000002u

#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_NO_SUCH_DEVINST 0xE000020BL
#define ERROR_INVALID_DATA_SETUP 13L

#define CR_SUCCESS 0x00000000u
#define CR_INVALID_POINTER 0x00000003u
#define CR_INVALID_FLAG 0x00000004u
#define CR_INVALID_DEVNODE 0x00000005u
#define CR_NO_SUCH_DEVNODE 0x0000000Du
#define CR_NO_SUCH_VALUE 0x00000025u
#define CR_REGISTRY_ERROR 0x00000014u

#define DN_DRIVER_LOADED 0x00000002u
#define DN_STARTED 0x00000008u

#define RegDisposition_OpenAlways 0x00000000u
#define RegDisposition_OpenExisting 0x00000001u
#define CM_REGISTRY_HARDWARE 0x00000000u
#define CM_REGISTRY_SOFTWARE 0x00000001u

// Device events (WM_DEVICECHANGE wParam and SERVICE_CONTROL_DEVICEEVENT).
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEQUERYREMOVE 0x8001u
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002u
#define DBT_DEVICEREMOVEPENDING 0x8003u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001u
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004u
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000Bu

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

#define SPINT_ACTIVE 0x00000001u

// cbSize must be sizeof the fixed part: 8 (as callers set it).
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

typedef struct _DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W, *PDEV_BROADCAST_DEVICEINTERFACE_W;

extern const GUID GUID_DEVINTERFACE_IMAGE;      // {6BDD1FC6-810F-11D0-BEC7-08002BE2092F}
extern const GUID GUID_DEVINTERFACE_USB_HUB;    // {F18A0E88-C30C-11D0-8815-00A0C906BED8}
extern const GUID GUID_DEVINTERFACE_USB_DEVICE; // {A5DCBF10-6530-11D2-901F-00C04FB951ED}

extern "C" {
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                       DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPWSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                          DWORD HwProfile, DWORD KeyType, REGSAM samDesired);
CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Open_DevNode_Key(DEVINST dnDevNode, REGSAM samDesired, ULONG ulHardwareProfile,
                              DWORD Disposition, PHKEY phkDevice, ULONG ulFlags);

// Arrival (0x8000) and removal (0x8004) of devices of the filter's
// interface class.  For DEVICE_NOTIFY_SERVICE_HANDLE the events go to the
// sink the service layer installs (px::SetServiceDeviceEventSink) with the
// recipient handle; for a window handle, to px::SetWindowDeviceEventSink's.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);
}

namespace px {

struct ImageDeviceInfo {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;
  std::wstring serial;
  std::wstring devicePath;     // the interface path
  std::wstring friendlyName;
  std::wstring manufacturer;
  std::wstring model;          // HAL_MODEL
  std::wstring providerName;   // the driver's provider (ProviderName)
  // The TWAIN data source below the twain_32 and twain_64 folders of the
  // Windows folder ("Maker\Source.ds"), for TWAIN_DS_PATH and TWAIN_64_PATH.
  std::wstring dataSourcePath;
};

// Installs (or refreshes) a USB image device in the registry with the values
// its installer gives; answers the class key subkey name ("0000"...).
// Idempotent: a re-plugged device keeps its subkey.
std::wstring InstallImageDevice(const ImageDeviceInfo& device);

// A subscription to device arrival and removal on the USB bus, any process.
// The callback runs on a thread of the platform with the event (0x8000 or
// 0x8004) and the interface path.  Ends with CloseHandle.
using DeviceEventCallback = std::function<void(DWORD event, const std::wstring& devicePath)>;
HANDLE SubscribeDeviceEvents(DeviceEventCallback callback);

// Where RegisterDeviceNotificationW delivers: the service layer (with its
// service status handle as recipient) and a window layer install a sink.
// `data` is a DEV_BROADCAST_DEVICEINTERFACE_W valid during the call.
using DeviceEventSink = std::function<void(HANDLE recipient, DWORD event, PDEV_BROADCAST_DEVICEINTERFACE_W data)>;
void SetServiceDeviceEventSink(DeviceEventSink sink);
void SetWindowDeviceEventSink(DeviceEventSink sink);

}  // namespace px
