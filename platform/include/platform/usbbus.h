// The wire protocol between the usbscan layer of every process and whatever
// serves the scanner (the emulator daemon px480n-emulator, or an emulator a
// test runs in-process): one Unix-domain stream socket under the root folder,
// one connection per open device handle (plus short-lived ones for bus
// queries); a closed handle's connection may serve a later handle (kReopen).
// Frames are a fixed header and a payload, little-endian; requests
// carry an id that the reply repeats, and replies may come in any order
// (a read waits for data while a cancel overtakes it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct sockaddr_un;

namespace px::usbbus {

enum Op : uint32_t {
  kOpen = 1,       // payload: device path (UTF-8).  Reply a: error (0, 2 not found)
  kRead = 2,       // a: pipe, b: most bytes.  Reply a: error, payload: the data
  kWrite = 3,      // a: pipe, payload: data.  Reply a: error, b: bytes taken
  kIoctl = 4,      // a: control code, b: output size, payload: input.  Reply a: error, payload: output
  kCancel = 5,     // a: pipe to cancel, or kAllPipes.  Reply when every cancelled request has its reply
  kList = 6,       // reply payload: the present devices (DeviceEntry records)
  kSubscribe = 7,  // the connection then receives kArrival / kRemoval frames
  // 8 is not used (it carried the emulator's control lines, which now have
  // a socket of their own).
  kWindow = 9,     // a: size; a memfd of that size rides along (SCM_RIGHTS).  Reply a: error
  kReadWindow = 10,  // as kRead, but the data goes to the start of the window: reply b: bytes, no payload
  // On a connection that had a device open: ends that open as a close would
  // (its time-outs and what it waited for go) and opens the device path in
  // the payload as kOpen does.  The window stays.  Reply a: error
  kReopen = 11,
  kReply = 0x80000000u,
  kArrival = 0x40000001u,  // pushed to subscribers, payload: device path
  kRemoval = 0x40000002u,
};

inline constexpr uint32_t kAllPipes = 0xFFFFFFFFu;
// A request that waits on no pipe: the wait-on-device-event request.
inline constexpr uint32_t kPipeEvent = 0;

struct FrameHeader {
  uint32_t length;  // payload bytes after the header
  uint32_t op;      // Op, with kReply set on replies
  uint64_t id;      // request id, repeated by the reply
  uint32_t a;
  uint32_t b;
};
static_assert(sizeof(FrameHeader) == 24);

// Input of kIoctl for the send-USB-request code: the control transfer's
// setup, then (host to device) its data.
struct ControlRequestWire {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  uint8_t directionIn;
  uint8_t reserved[3];
};
static_assert(sizeof(ControlRequestWire) == 12);

// One present device, as kList answers (fixed part, then the three strings).
struct DeviceEntryFixed {
  uint16_t vendorId;
  uint16_t productId;
  uint16_t release;
  uint16_t port;           // port number on the emulated root hub (1-based)
  uint32_t pathLength;     // bytes of the UTF-8 device path that follow
  uint32_t serialLength;   // then the serial number
  uint32_t manufacturerLength;
  uint32_t productLength;
  uint16_t speed;          // USB_DEVICE_SPEED of the connection
  uint16_t reserved;
};
static_assert(sizeof(DeviceEntryFixed) == 28);

struct DeviceEntry {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;
  uint16_t port = 0;
  uint16_t speed = 2;  // USB_DEVICE_SPEED: 0 low, 1 full, 2 high
  std::string path;  // "\\?\usb#vid_...&pid_...#<serial>#{6bdd1fc6-...}"
  std::string serial;
  std::string manufacturer;
  std::string product;
};

std::vector<uint8_t> EncodeDeviceList(const std::vector<DeviceEntry>& devices);
bool DecodeDeviceList(const std::vector<uint8_t>& bytes, std::vector<DeviceEntry>* devices);

// The standard descriptors of a device on the bus, built from its entry:
// device (18 bytes), configuration (one interface with bulk in, bulk out and
// interrupt in), string 0 (languages) and strings 1-3 (manufacturer,
// product, serial number; UTF-16LE).  Empty for a string the device lacks.
std::vector<uint8_t> DeviceDescriptorOf(const DeviceEntry& device);
std::vector<uint8_t> ConfigurationDescriptorOf(const DeviceEntry& device);
std::vector<uint8_t> StringDescriptorOf(const DeviceEntry& device, uint8_t index);

// The bulk window of a device handle: shared memory that the server writes
// a read's data into, so that image data crosses between the processes once.
inline constexpr uint32_t kWindowSize = 8u << 20;

// A bus served inside this process (an emulator a test or a benchmark runs):
// the usbscan layer of this process hands it its requests directly, with no
// socket and no thread in between, and a read's data is written straight
// into the caller's buffer.  Other processes still come over the socket.
class LocalSink {
 public:
  // Request `id` ended: `error` and `b` as a reply's a and b; `data`/`n` its
  // payload, which for a read already lies in the request's own buffer.
  // May be called before Submit returns, and from the bus's threads.
  virtual void Completed(uint64_t id, uint32_t error, uint32_t b, const void* data, size_t n) = 0;

 protected:
  ~LocalSink() = default;
};

class LocalHandle {
 public:
  // Closing: requests still waiting end without a call of the sink.
  virtual ~LocalHandle() = default;
  // One request as it would go on the wire; a read's data goes to `into`,
  // which holds h.b bytes and stays valid until the request has ended.
  virtual void Submit(const FrameHeader& h, std::span<const uint8_t> payload, void* into) = 0;
};

class LocalBus {
 public:
  // Opens a device path; null with `error` set (2: not present) when it cannot.
  virtual std::unique_ptr<LocalHandle> Open(const std::string& path, LocalSink* sink, uint32_t* error) = 0;

 protected:
  ~LocalBus() = default;
};

// A bus registers itself under the socket path it serves; a handle of this
// process opened while it is registered goes to it directly.
void RegisterLocalBus(const std::filesystem::path& socketPath, LocalBus* bus);
void UnregisterLocalBus(LocalBus* bus);
// Opens through the bus registered for `socketPath`.  False when none is
// registered there (the caller goes over the socket); true otherwise, with
// the handle, or null and `error` set.
bool OpenLocal(const std::filesystem::path& socketPath, const std::string& path, LocalSink* sink,
               std::unique_ptr<LocalHandle>* handle, uint32_t* error);

// Sends a frame header without payload with descriptor `fd` riding along
// (SCM_RIGHTS), as kWindow needs.
bool SendFrameWithDescriptor(int socket, const FrameHeader& h, int fd);

// Socket buffers of a device connection: a reply of image data crosses in a
// few writes.
inline constexpr int kSocketBuffer = 4 << 20;

// The stream under the frames, the same at both ends.  Each answers false
// once the peer has gone; an interrupted call is taken up again.
// Sends `a` and then `b` (a frame header and its payload; `b` may be empty)
// in as few writes as the socket takes.
bool SendAll(int socket, const void* a, size_t aSize, const void* b = nullptr, size_t bSize = 0);
// Receives exactly `size` bytes.
bool RecvAll(int socket, void* data, size_t size);
// Returns once the socket has something to read (or has ended), or after
// `spin`, without sleeping: a peer that answers within it is met without
// the wake-up of a sleeping thread, which costs more than the answer on a
// virtual machine.  The spin is short, yields the processor between looks
// and ends with the wait; with one processor it is skipped.
void SpinUntilReadable(int socket, std::chrono::microseconds spin);
// How long a handle that waits for a reply spins before it sleeps: the bus
// answers most requests within it.
inline constexpr std::chrono::microseconds kReplySpin{200};
// Receives and drops `size` bytes (a payload nobody wants).
bool Discard(int socket, size_t size);
// Fills `addr` with the socket path; false when it is too long for one.
bool SocketAddress(const std::filesystem::path& socketPath, sockaddr_un* addr);
// A stream socket connected to the bus at `socketPath`, with a receive
// buffer of `receiveBuffer` bytes when not 0; -1 when nothing serves there,
// with errno saying why (ENOENT, ECONNREFUSED: no server; EACCES: one the
// caller may not reach).
int ConnectSocket(const std::filesystem::path& socketPath, int receiveBuffer = 0);
// One request without a descriptor and its reply, on a connection of its own
// to `socketPath`: the reply's header and payload.  False when nothing
// serves there or the peer hung up before its reply was whole.
bool Roundtrip(const std::filesystem::path& socketPath, uint32_t op, const std::string& payload,
               FrameHeader* reply, std::vector<uint8_t>* data);

// <root>/emulator/px480n.sock
std::filesystem::path SocketPath();

// Tests: runs on the thread of every request a device handle of this process
// makes (its op as above), after the handle has taken the request in and
// before the request goes to the bus: what happens to the handle meanwhile
// (a cancel, a close) can be made to happen there.  Null removes it.
void SetRequestHookForTests(std::function<void(uint32_t op)> hook);

// Asks the bus for its present devices.  False when nothing serves the bus.
bool ListPresentDevices(std::vector<DeviceEntry>* devices);

}  // namespace px::usbbus
