// Encoding of the bus protocol's records, the socket stream both ends of the
// bus use, and the short bus queries any process makes (list the present
// devices).
#include "platform/usbbus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/root.h"
#include "platform/textconv.h"

namespace px::usbbus {

// Only the server creates the folder; a client that finds none finds no bus.
std::filesystem::path SocketPath() { return px::RootFolder() / "emulator" / "px480n.sock"; }

namespace {
// One lock serves registration, removal and the whole of each OpenLocal, the bus's own Open call
// included.
std::mutex g_localMutex;
std::map<std::filesystem::path, LocalBus*>& LocalBuses() {
  // Allocated once and never deleted, so the map stays usable by threads still running while
  // static objects are destroyed at exit.
  static auto* buses = new std::map<std::filesystem::path, LocalBus*>;
  return *buses;
}
}  // namespace

void RegisterLocalBus(const std::filesystem::path& socketPath, LocalBus* bus) {
  std::lock_guard lock(g_localMutex);
  // A second registration under the same socket path replaces the earlier bus.
  LocalBuses()[socketPath] = bus;
}

void UnregisterLocalBus(LocalBus* bus) {
  // Waits for an open in progress: after this the bus sees no new handle.
  std::lock_guard lock(g_localMutex);
  auto& buses = LocalBuses();
  // Removes every entry that points at this bus, whatever its path; erase returns the next
  // position, so the walk stays valid while it deletes.
  for (auto it = buses.begin(); it != buses.end();) it = it->second == bus ? buses.erase(it) : std::next(it);
}

// Returns false only when no bus in this process is registered for socketPath. True means handle
// and error are the answer, and a null handle means the open failed.
bool OpenLocal(const std::filesystem::path& socketPath, const std::string& path, LocalSink* sink,
               std::unique_ptr<LocalHandle>* handle, uint32_t* error) {
  std::lock_guard lock(g_localMutex);
  auto& buses = LocalBuses();
  auto it = buses.find(socketPath);
  if (it == buses.end()) return false;
  *error = 0;
  *handle = it->second->Open(path, sink, error);
  // A bus that gives no handle and sets no error still reports a nonzero error, so a failed open
  // is never seen as success.
  if (!*handle && !*error) *error = 2;
  return true;
}

// Each device becomes its fixed record followed by the bytes of path, serial, manufacturer and
// product, in that order and with no terminators. For example, path "1-2" with empty other strings
// adds 3 bytes after the record.
std::vector<uint8_t> EncodeDeviceList(const std::vector<DeviceEntry>& devices) {
  std::vector<uint8_t> out;
  for (const DeviceEntry& d : devices) {
    DeviceEntryFixed f{d.vendorId,
                       d.productId,
                       d.release,
                       d.port,
                       uint32_t(d.path.size()),
                       uint32_t(d.serial.size()),
                       uint32_t(d.manufacturer.size()),
                       uint32_t(d.product.size()),
                       d.speed,
                       0};
    // The record goes out exactly as it lies in memory, so both ends must share the struct's
    // layout and byte order.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&f);
    out.insert(out.end(), p, p + sizeof f);
    for (const std::string* s : {&d.path, &d.serial, &d.manufacturer, &d.product})
      out.insert(out.end(), s->begin(), s->end());
  }
  return out;
}

// Empty input gives an empty list and true. A truncated record or string returns false, and
// devices then keeps the entries decoded before it.
bool DecodeDeviceList(const std::vector<uint8_t>& bytes, std::vector<DeviceEntry>* devices) {
  devices->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    DeviceEntryFixed f;
    if (bytes.size() - at < sizeof f) return false;
    std::memcpy(&f, &bytes[at], sizeof f);
    at += sizeof f;
    // Summed in 64 bits so that four lengths near the 32-bit limit cannot wrap around and pass the
    // size check.
    uint64_t total = uint64_t(f.pathLength) + f.serialLength + f.manufacturerLength + f.productLength;
    if (bytes.size() - at < total) return false;
    DeviceEntry d;
    d.vendorId = f.vendorId;
    d.productId = f.productId;
    d.release = f.release;
    d.port = f.port;
    d.speed = f.speed;
    auto take = [&](uint32_t n) {
      std::string s(reinterpret_cast<const char*>(&bytes[at]), n);
      at += n;
      return s;
    };
    d.path = take(f.pathLength);
    d.serial = take(f.serialLength);
    d.manufacturer = take(f.manufacturerLength);
    d.product = take(f.productLength);
    devices->push_back(std::move(d));
  }
  return true;
}

std::vector<uint8_t> DeviceDescriptorOf(const DeviceEntry& d) {
  // The standard 18-byte USB device descriptor: USB 2.00, class given per interface, 64-byte
  // control packets, and IDs and release little-endian. String indexes are 1 for manufacturer, 2
  // for product and 3 for serial (0 when there is no serial), with one configuration.
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64,
          uint8_t(d.vendorId), uint8_t(d.vendorId >> 8),
          uint8_t(d.productId), uint8_t(d.productId >> 8),
          uint8_t(d.release), uint8_t(d.release >> 8),
          1, 2, uint8_t(d.serial.empty() ? 0 : 3), 1};
}

// The total length of 39 is 9 for the configuration, 9 for the interface and 7 for each of the 3
// endpoints. The bulk endpoints take 512-byte packets and the interrupt endpoint takes 8.
std::vector<uint8_t> ConfigurationDescriptorOf(const DeviceEntry&) {
  // One interface with bulk in (0x81), bulk out (0x02) and interrupt in (0x83).
  return {9, 2, 39, 0, 1, 1, 0, 0xC0, 1,
          9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0,
          7, 5, 0x81, 2, 0x00, 0x02, 0,
          7, 5, 0x02, 2, 0x00, 0x02, 0,
          7, 5, 0x83, 3, 0x08, 0x00, 0x10};
}

std::vector<uint8_t> StringDescriptorOf(const DeviceEntry& d, uint8_t index) {
  // Index 0 is the language list, holding the single ID 0x0409.
  if (index == 0) return {4, 3, 0x09, 0x04};
  const std::string* text = index == 1 ? &d.manufacturer : index == 2 ? &d.product
                                       : index == 3 ? &d.serial : nullptr;
  // An index above 3, or an empty string, gives an empty vector, which the hub treats as a failed
  // request.
  if (!text || text->empty()) return {};
  std::string utf16 = px::WideToUtf16Le(px::Utf8ToWide(*text));
  // The length byte holds at most 255, so UTF-16 text of 254 bytes or more is cut to 252. That is
  // an even count, which keeps whole code units, and the descriptor becomes 254 bytes.
  if (utf16.size() > 253) utf16.resize(252);
  std::vector<uint8_t> out = {uint8_t(2 + utf16.size()), 3};
  out.insert(out.end(), utf16.begin(), utf16.end());
  return out;
}

// Sends a and then b as one stream, resending whatever is left after a partial write; bSize 0
// sends a alone. MSG_NOSIGNAL turns a closed peer into a failed call instead of SIGPIPE.
bool SendAll(int socket, const void* a, size_t aSize, const void* b, size_t bSize) {
  iovec iov[2] = {{const_cast<void*>(a), aSize}, {const_cast<void*>(b), bSize}};
  int count = bSize ? 2 : 1;
  size_t left = aSize + bSize;
  while (left) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(count);
    ssize_t w = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    left -= size_t(w);
    size_t done = size_t(w);
    // Moves the vectors past the w bytes written. For example, with aSize 24, bSize 100 and w 30,
    // a is emptied and 6 bytes of b are skipped.
    for (int i = 0; i < count && done; ++i) {
      size_t take = std::min(done, iov[i].iov_len);
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + take;
      iov[i].iov_len -= take;
      done -= take;
    }
  }
  return true;
}

// Busy-waits up to spin for data, so the blocking receive that follows finds it at once. It peeks
// and never consumes bytes, and it returns early on data, end of stream or a real error.
void SpinUntilReadable(int socket, std::chrono::microseconds spin) {
  // With one processor the peer cannot answer while this thread spins.
  static const bool alone = std::thread::hardware_concurrency() < 2;
  if (alone) return;
  const auto until = std::chrono::steady_clock::now() + spin;
  char c;
  for (;;) {
    const ssize_t r = ::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) return;
    // A busy machine gets the processor back for its other threads.
    std::this_thread::yield();
  }
}

// MSG_WAITALL can still return short, for example on a signal, so the loop asks for the rest. A
// peer that closed (0) or an error gives false.
bool RecvAll(int socket, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size) {
    ssize_t r = ::recv(socket, p, size, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    size -= size_t(r);
  }
  return true;
}

// Reads and drops size bytes in 4 KiB pieces so the stream stays at the next frame; size 0 returns
// true at once.
bool Discard(int socket, size_t size) {
  char sink[4096];
  while (size) {
    size_t take = std::min(size, sizeof sink);
    if (!RecvAll(socket, sink, take)) return false;
    size -= take;
  }
  return true;
}

bool SocketAddress(const std::filesystem::path& socketPath, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // sun_path must also hold the terminating NUL, hence the >= test.
  if (path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;  // a socket's path is at most 107 bytes
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Returns a connected descriptor, or -1 with errno from the step that failed. A receiveBuffer of 0
// keeps the system's default size.
int ConnectSocket(const std::filesystem::path& socketPath, int receiveBuffer) {
  sockaddr_un addr;
  if (!SocketAddress(socketPath, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the connect error is saved and restored for callers that test it,
    // such as the EACCES check.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // A failure here is ignored; the socket still works with its default buffer.
  if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  return fd;
}

// One request on a connection of its own: a header with id 1 and the payload go out, then one
// reply header and exactly reply->length bytes come back, and the socket closes. Any short send or
// receive gives false.
bool Roundtrip(const std::filesystem::path& socketPath, uint32_t op, const std::string& payload,
               FrameHeader* reply, std::vector<uint8_t>* data) {
  int fd = ConnectSocket(socketPath);
  if (fd < 0) return false;
  FrameHeader h{uint32_t(payload.size()), op, 1, 0, 0};
  bool ok = SendAll(fd, &h, sizeof h, payload.data(), payload.size()) && RecvAll(fd, reply, sizeof *reply);
  if (ok) {
    data->resize(reply->length);
    ok = RecvAll(fd, data->data(), data->size());
  }
  ::close(fd);
  return ok;
}

bool SendFrameWithDescriptor(int socket, const FrameHeader& h, int fd) {
  FrameHeader copy = h;
  iovec iov{&copy, sizeof copy};
  // alignas gives the control buffer the alignment that CMSG_FIRSTHDR and CMSG_DATA assume.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // The descriptor travels as SCM_RIGHTS data, so the receiver gets its own duplicate and the
  // sender keeps this one open.
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t w;
  do {
    w = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  // There is no retry of a partial send: only the whole header sent in one call counts, since the
  // descriptor rides with those bytes.
  return w == ssize_t(sizeof copy);
}

// With no bus reachable, devices stays empty and the result is false.
bool ListPresentDevices(std::vector<DeviceEntry>* devices) {
  FrameHeader reply;
  std::vector<uint8_t> data;
  devices->clear();
  if (!Roundtrip(SocketPath(), kList, {}, &reply, &data)) return false;
  return DecodeDeviceList(data, devices);
}

}  // namespace px::usbbus
