// The usbscan kernel driver's requests, as scanner drivers send them with
// DeviceIoControl on a device opened through its interface path.  Pipe 1 is
// bulk in, pipe 2 bulk out; ReadFile and WriteFile move data on them.
#pragma once

#include "platform/wintypes.h"

typedef UCHAR* PUCHAR;

#define FILE_DEVICE_USB_SCAN 0x8000u
#define IOCTL_INDEX 0x0800u
#define PX_USBSCAN_CODE(index) ((FILE_DEVICE_USB_SCAN << 16) | (((index) & 0xFFFu) << 2))

#define IOCTL_CANCEL_IO 0x80002004u            // input: 4-byte pipe type
#define IOCTL_WAIT_ON_DEVICE_EVENT 0x80002008u // output: the interrupt record
#define IOCTL_READ_REGISTERS 0x8000200Cu
#define IOCTL_WRITE_REGISTERS 0x80002010u
#define IOCTL_GET_VERSION 0x80002014u
#define IOCTL_GET_DEVICE_DESCRIPTOR 0x80002018u  // output: DEVICE_DESCRIPTOR
#define IOCTL_RESET_PIPE 0x8000201Cu           // input: 4-byte pipe type
#define IOCTL_GET_USB_DESCRIPTOR 0x80002020u   // input: GET_USB_DESCRIPTOR_PARAMETERS
#define IOCTL_SEND_USB_REQUEST 0x80002024u     // input: IO_BLOCK_EX
#define IOCTL_GET_PIPE_CONFIGURATION 0x80002028u
#define IOCTL_SET_TIMEOUT 0x8000202Cu          // input: USBSCAN_TIMEOUT

// Pipe types as the pipe requests take them.
typedef enum _PIPE_TYPE {
  EVENT_PIPE = 0,
  READ_DATA_PIPE = 1,
  WRITE_DATA_PIPE = 2,
  ALL_PIPE = 3,
} PIPE_TYPE;

// A control transfer on the default pipe.  pbyData holds the data of either
// direction; uOffset is the request's value, uIndex its index.
typedef struct _IO_BLOCK_EX {
  ULONG uOffset;
  ULONG uLength;
  PUCHAR pbyData;
  ULONG uIndex;
  UCHAR bRequest;
  UCHAR bmRequestType;
  UCHAR fTransferDirectionIn;
} IO_BLOCK_EX, *PIO_BLOCK_EX;
static_assert(sizeof(IO_BLOCK_EX) == 24, "the 64-bit request block");

typedef struct _DEVICE_DESCRIPTOR {
  USHORT usVendorId;
  USHORT usProductId;
  USHORT usBcdDevice;
  USHORT usLanguageId;
} DEVICE_DESCRIPTOR, *PDEVICE_DESCRIPTOR;
static_assert(sizeof(DEVICE_DESCRIPTOR) == 8);

typedef struct _GET_USB_DESCRIPTOR_PARAMETERS {
  UCHAR DescriptorType;  // 1 device, 2 configuration, 3 string
  UCHAR Index;
  USHORT LanguageId;
} GET_USB_DESCRIPTOR_PARAMETERS, *PGET_USB_DESCRIPTOR_PARAMETERS;
static_assert(sizeof(GET_USB_DESCRIPTOR_PARAMETERS) == 4);

// Seconds; 0 waits without limit.  A transfer that runs out of time fails
// with ERROR_WAIT_TIMEOUT (258).
typedef struct _USBSCAN_TIMEOUT {
  ULONG TimeoutRead;
  ULONG TimeoutWrite;
  ULONG TimeoutEvent;
} USBSCAN_TIMEOUT, *PUSBSCAN_TIMEOUT;
static_assert(sizeof(USBSCAN_TIMEOUT) == 12);

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
