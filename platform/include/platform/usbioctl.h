// USB host controller and hub requests, for reading what is plugged in
// where without the device's own driver.  Host controllers open as
// "\\.\HCD0" to "\\.\HCD9", hubs as "\\.\" + the name a controller or a hub
// port reports.  The emulated bus has one controller (HCD0) with a root hub
// of 8 ports; a device on bus port 8 or later sits behind an external
// 4-port hub on the root hub's port 8.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

typedef BYTE BOOLEAN;

#define IOCTL_USB_GET_ROOT_HUB_NAME 0x220408u           // to a host controller
#define IOCTL_USB_GET_NODE_INFORMATION 0x220408u        // to a hub
#define IOCTL_USB_GET_NODE_CONNECTION_INFORMATION 0x22040Cu
#define IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION 0x220410u
#define IOCTL_USB_GET_NODE_CONNECTION_NAME 0x220414u
#define IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME 0x220420u
#define IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX 0x220448u

typedef enum _USB_HUB_NODE { UsbHub = 0, UsbMIParent = 1 } USB_HUB_NODE;
typedef enum _USB_CONNECTION_STATUS { NoDeviceConnected = 0, DeviceConnected = 1 } USB_CONNECTION_STATUS;
typedef enum _USB_DEVICE_SPEED { UsbLowSpeed = 0, UsbFullSpeed = 1, UsbHighSpeed = 2 } USB_DEVICE_SPEED;

#pragma pack(push, 1)
typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR;
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

typedef struct _USB_PIPE_INFO {
  USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
  ULONG ScheduleOffset;
} USB_PIPE_INFO;
static_assert(sizeof(USB_PIPE_INFO) == 11);

typedef struct _USB_HUB_DESCRIPTOR {
  UCHAR bDescriptorLength;
  UCHAR bDescriptorType;
  UCHAR bNumberOfPorts;
  USHORT wHubCharacteristics;
  UCHAR bPowerOnToPowerGood;
  UCHAR bHubControlCurrent;
  UCHAR bRemoveAndPowerMask[64];
} USB_HUB_DESCRIPTOR;
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71);

typedef struct _USB_HUB_INFORMATION {
  USB_HUB_DESCRIPTOR HubDescriptor;
  BOOLEAN HubIsBusPowered;
} USB_HUB_INFORMATION;

typedef struct _USB_NODE_INFORMATION {
  ULONG NodeType;  // USB_HUB_NODE
  union {
    USB_HUB_INFORMATION HubInformation;
  } u;
} USB_NODE_INFORMATION, *PUSB_NODE_INFORMATION;
static_assert(sizeof(USB_NODE_INFORMATION) == 76);

typedef struct _USB_NODE_CONNECTION_INFORMATION_EX {
  ULONG ConnectionIndex;  // in: the port, from 1
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  UCHAR CurrentConfigurationValue;
  UCHAR Speed;  // USB_DEVICE_SPEED
  BOOLEAN DeviceIsHub;
  USHORT DeviceAddress;
  ULONG NumberOfOpenPipes;
  ULONG ConnectionStatus;  // USB_CONNECTION_STATUS
  USB_PIPE_INFO PipeList[1];
} USB_NODE_CONNECTION_INFORMATION_EX, *PUSB_NODE_CONNECTION_INFORMATION_EX;
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList) == 35);

typedef struct _USB_NODE_CONNECTION_INFORMATION {
  ULONG ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  UCHAR CurrentConfigurationValue;
  BOOLEAN LowSpeed;
  BOOLEAN DeviceIsHub;
  USHORT DeviceAddress;
  ULONG NumberOfOpenPipes;
  ULONG ConnectionStatus;
  USB_PIPE_INFO PipeList[1];
} USB_NODE_CONNECTION_INFORMATION, *PUSB_NODE_CONNECTION_INFORMATION;

// Names are WCHAR text after the fixed fields; ActualLength is the size the
// whole record needs, terminator included.
typedef struct _USB_ROOT_HUB_NAME {
  ULONG ActualLength;
  WCHAR RootHubName[1];
} USB_ROOT_HUB_NAME, *PUSB_ROOT_HUB_NAME;

typedef struct _USB_NODE_CONNECTION_NAME {
  ULONG ConnectionIndex;
  ULONG ActualLength;
  WCHAR NodeName[1];
} USB_NODE_CONNECTION_NAME, *PUSB_NODE_CONNECTION_NAME;

typedef struct _USB_NODE_CONNECTION_DRIVERKEY_NAME {
  ULONG ConnectionIndex;
  ULONG ActualLength;
  WCHAR DriverKeyName[1];
} USB_NODE_CONNECTION_DRIVERKEY_NAME, *PUSB_NODE_CONNECTION_DRIVERKEY_NAME;

// A descriptor request to the device on a port; the answer is this header
// followed by the descriptor (returned bytes = 12 + its length).
typedef struct _USB_DESCRIPTOR_REQUEST {
  ULONG ConnectionIndex;
  struct {
    UCHAR bmRequest;
    UCHAR bRequest;
    USHORT wValue;  // (descriptor type << 8) | index
    USHORT wIndex;  // language id
    USHORT wLength;
  } SetupPacket;
  UCHAR Data[1];
} USB_DESCRIPTOR_REQUEST, *PUSB_DESCRIPTOR_REQUEST;
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, Data) == 12);
#pragma pack(pop)
