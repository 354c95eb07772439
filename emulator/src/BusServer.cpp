#include "emulator/BusServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "emulator/ControlChannel.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/safefile.h"
#include "platform/usbids.h"
#include "platform/textconv.h"
#include "platform/usbscan.h"
#include "platform/wintypes.h"

namespace px::emu {

namespace {

constexpr uint32_t kMaxPayload = 64u << 20;  // one transfer is never larger
// How long a connection's thread spins for the next request before it
// sleeps (see usbbus::SpinUntilReadable).
constexpr std::chrono::microseconds kRequestSpin{500};

uint32_t ErrorOf(UsbStatus s) { return uint32_t(s); }

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// One client of the bus: a device handle, a bus query or a subscriber,
// over the socket or in this process.
class Connection {
 public:
  virtual ~Connection() = default;
  // One frame to the client: a reply (kReply set) or a pushed notice.  A
  // read's data may already lie where the client takes it from.
  virtual bool Send(uint32_t op, uint64_t id, uint32_t a, uint32_t b, const void* data, size_t n) = 0;
  virtual void Shutdown() = 0;
  // The client's end is closed: its process ended (or closed the socket)
  // and nothing of it can take a reply any more.
  virtual bool ClientGone() const { return false; }
  bool Reply(uint32_t op, uint64_t id, uint32_t error, uint32_t b = 0, const void* data = nullptr,
             size_t n = 0) {
    return Send(op | usbbus::kReply, id, error, b, data, n);
  }

  std::shared_ptr<Port> port;
  uint32_t generation = 0;
  USBSCAN_TIMEOUT timeouts{};
  std::atomic<bool> subscribed{false};
  // Came in on the control socket: takes control lines and nothing else.
  bool controlChannel = false;
};

// Mappings of the bulk windows of closed connections.  A client keeps the
// window of a handle it closed for its next handle (a driver that opens the
// device for every command offers the same memory again and again); mapping
// it anew would fault every page of each read in again.  A mapping keeps its
// memory file alive, so no other file can show the same inode meanwhile.
struct KeptMapping {
  dev_t dev;
  ino_t ino;
  uint8_t* base;
  size_t size;
};
constexpr size_t kKeptMappings = 8;
std::mutex keptMappingsLock;
// Never destroyed: a connection may still end while the process exits; the
// system unmaps what is left.
std::deque<KeptMapping>& keptMappings = *new std::deque<KeptMapping>;

uint8_t* TakeKeptMapping(const struct stat& st, size_t size) {
  std::lock_guard lock(keptMappingsLock);
  for (auto it = keptMappings.begin(); it != keptMappings.end(); ++it) {
    if (it->dev == st.st_dev && it->ino == st.st_ino && it->size == size) {
      uint8_t* base = it->base;
      keptMappings.erase(it);
      return base;
    }
  }
  return nullptr;
}

void KeepMapping(const KeptMapping& m) {
  KeptMapping dropped{};
  {
    std::lock_guard lock(keptMappingsLock);
    keptMappings.push_back(m);
    if (keptMappings.size() <= kKeptMappings) return;
    dropped = keptMappings.front();
    keptMappings.pop_front();
  }
  ::munmap(dropped.base, dropped.size);
}

class SocketConnection final : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override {
    ::close(fd_);
    if (window_) KeepMapping(KeptMapping{windowDev_, windowIno_, window_, windowSize_});
  }

  bool Send(uint32_t op, uint64_t id, uint32_t a, uint32_t b, const void* data, size_t n) override {
    std::lock_guard lock(writeMutex_);
    if (broken_) return false;
    // Data written into the client's window needs only its count.
    if (data && data == window_) n = 0;
    usbbus::FrameHeader h{uint32_t(n), op, id, a, b};
    if (!usbbus::SendAll(fd_, &h, sizeof h, data, n)) broken_ = true;
    return !broken_;
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  // The kernel closes a process's sockets before its end can be seen by
  // anyone (its wait, its pidfd), so a request of a process that ended is
  // known here at once, whenever this connection's thread meets the end.
  bool ClientGone() const override {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  int fd() const { return fd_; }

  // Reads a frame header, and the descriptor that may ride along with it.
  bool ReadHeader(usbbus::FrameHeader* h, int* passed) {
    *passed = -1;
    // A driver that sends its requests one after another (a command, its
    // data, its status, the next open) sends the next within this.
    usbbus::SpinUntilReadable(fd_, kRequestSpin);
    char* p = reinterpret_cast<char*>(h);
    size_t n = sizeof *h;
    while (n) {
      iovec iov{p, n};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          if (*passed < 0)
            *passed = fd;
          else
            ::close(fd);
        }
      }
      p += r;
      n -= size_t(r);
    }
    if (n && *passed >= 0) {
      ::close(*passed);
      *passed = -1;
    }
    return n == 0;
  }

  // Maps the client's bulk window: a memfd of at least `size` bytes, sealed
  // against shrinking (a client that cut it short under the mapping would
  // crash the server on its next write).
  bool MapWindow(int mem, uint32_t size) {
    struct stat st{};
    if (window_ || mem < 0 || size == 0 || ::fstat(mem, &st) != 0 || uint64_t(st.st_size) < size) return false;
    const int seals = ::fcntl(mem, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) return false;
    void* base = TakeKeptMapping(st, size);
    if (!base) base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
    if (base == MAP_FAILED) return false;
    window_ = static_cast<uint8_t*>(base);
    windowSize_ = size;
    windowDev_ = st.st_dev;
    windowIno_ = st.st_ino;
    return true;
  }
  // Where a window read of `max` bytes puts its data; null: in the reply.
  uint8_t* WindowFor(uint32_t max) const { return window_ && max <= windowSize_ ? window_ : nullptr; }

 private:
  int fd_;
  std::mutex writeMutex_;
  bool broken_ = false;
  uint8_t* window_ = nullptr;
  size_t windowSize_ = 0;
  dev_t windowDev_ = 0;
  ino_t windowIno_ = 0;
};

// A device's place on the bus, with the requests that wait on it.
class Port {
 public:
  struct Op {
    std::shared_ptr<Connection> conn;
    uint64_t id;
    uint32_t op;     // usbbus op of the request (kRead, kReadWindow or kIoctl)
    uint32_t pipe;   // 1 bulk in, 0 event
    uint32_t max;
    uint64_t deadline;
    uint8_t* into = nullptr;  // where a read's data goes (null: a buffer of the server's)
  };

  std::string path;
  std::shared_ptr<UsbDevice> device;
  uint16_t number = 0;

  std::mutex mutex;
  bool plugged = true;
  uint32_t generation = 1;
  std::deque<Op> reads;
  std::deque<Op> events;

  bool Current(const Connection& c) {
    std::lock_guard lock(mutex);
    return plugged && c.port.get() == this && c.generation == generation;
  }

  void Add(Op op) {
    std::lock_guard lock(mutex);
    (op.pipe == kPipeBulkIn ? reads : events).push_back(std::move(op));
  }

  // Completes what can complete; answers when it wants to be pumped again.
  uint64_t Pump() {
    std::lock_guard lock(mutex);
    uint64_t wake = 0;
    auto earliest = [&](uint64_t t) {
      if (t && (!wake || t < wake)) wake = t;
    };
    for (auto* queue : {&reads, &events}) {
      bool isRead = queue == &reads;
      while (!queue->empty()) {
        Op& op = queue->front();
        if (!plugged || op.conn->generation != generation) {
          Finish(op, uint32_t(UsbStatus::kGone));
          queue->pop_front();
          continue;
        }
        // An event request whose process has ended takes no event: it is
        // dropped as its connection's end drops it, which that connection's
        // thread may not have met yet.  A button press made once a host had
        // ended went to the host's request still waiting here, and was lost
        // to the next host.  (A bulk read is left to the connection's end,
        // as before: what it would take is that process's command's.)
        if (!isRead && op.conn->ClientGone()) {
          queue->pop_front();
          continue;
        }
        TakeResult r;
        const uint8_t* data = nullptr;
        size_t n = 0;
        if (isRead) {
          uint8_t* into = op.into;
          if (!into) {
            if (scratch_.size() < op.max) scratch_.resize(op.max);
            into = scratch_.data();
          }
          r = device->TakeBulkIn(std::span<uint8_t>(into, op.max), &n);
          data = into;
        } else {
          r = device->TakeEvent(op.max, &event_);
          data = event_.data();
          n = event_.size();
        }
        if (r.status != UsbStatus::kOk) {
          Finish(op, ErrorOf(r.status));
          queue->pop_front();
          continue;
        }
        if (!r.ready) {
          earliest(r.retryAtMs);
          break;
        }
        Finish(op, 0, data, n);
        queue->pop_front();
      }
      // Requests that ran out of time fail with the wait time-out.
      uint64_t now = EmuNowMs();
      for (auto it = queue->begin(); it != queue->end();) {
        if (it->deadline && it->deadline <= now) {
          Finish(*it, ERROR_WAIT_TIMEOUT);
          it = queue->erase(it);
        } else {
          earliest(it->deadline);
          ++it;
        }
      }
    }
    return wake;
  }

  // Fails the requests of one connection (or all) on one pipe (or all).
  void Cancel(const Connection* conn, uint32_t pipe, uint32_t error, bool reply = true) {
    std::lock_guard lock(mutex);
    for (auto* queue : {&reads, &events}) {
      uint32_t qpipe = queue == &reads ? kPipeBulkIn : kPipeInterrupt;
      if (pipe != usbbus::kAllPipes && pipe != qpipe) continue;
      for (auto it = queue->begin(); it != queue->end();) {
        if (!conn || it->conn.get() == conn) {
          if (reply) Finish(*it, error);
          it = queue->erase(it);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  static void Finish(Op& op, uint32_t error, const uint8_t* data = nullptr, size_t n = 0) {
    op.conn->Reply(op.op, op.id, error, uint32_t(n), data, n);
  }

  // Data for a client that takes it in the reply (under mutex).
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> event_;
};

// A handle opened by the process the bus runs in.  Its replies go straight
// to the handle's sink; a read's data is already in the caller's buffer.
class LocalConnection final : public Connection {
 public:
  LocalConnection(BusServer* server, usbbus::LocalSink* sink) : server_(server), sink_(sink) {}

  bool Send(uint32_t op, uint64_t id, uint32_t a, uint32_t b, const void* data, size_t n) override {
    if (!(op & usbbus::kReply)) return false;
    std::lock_guard lock(sinkMutex_);
    if (!sink_) return false;
    sink_->Completed(id, a, b, data, n);
    return true;
  }

  // The bus stops: what waits fails as a lost connection would, and nothing
  // reaches the server any more.
  void Shutdown() override {
    std::unique_lock lock(serverMutex_);
    server_ = nullptr;
    if (port) port->Cancel(this, usbbus::kAllPipes, ERROR_DEVICE_NOT_CONNECTED);
  }

  // The handle closes: what waits is dropped without a reply.
  void Close() {
    {
      std::unique_lock lock(serverMutex_);
      if (port) port->Cancel(this, usbbus::kAllPipes, 0, false);
      if (server_) server_->Forget(this);
      server_ = nullptr;
    }
    std::lock_guard lock(sinkMutex_);
    sink_ = nullptr;
  }

  void Submit(const std::shared_ptr<Connection>& self, const usbbus::FrameHeader& h,
              std::span<const uint8_t> payload, void* into) {
    std::shared_lock lock(serverMutex_);
    if (!server_) {
      Reply(h.op, h.id, ERROR_DEVICE_NOT_CONNECTED);
      return;
    }
    server_->Handle(self, h, payload, static_cast<uint8_t*>(into));
  }

 private:
  // Lock order: serverMutex_, then the port's, then sinkMutex_.
  std::shared_mutex serverMutex_;
  BusServer* server_;
  std::mutex sinkMutex_;
  usbbus::LocalSink* sink_;
};

namespace {

class LocalHandleOfBus final : public usbbus::LocalHandle {
 public:
  explicit LocalHandleOfBus(std::shared_ptr<LocalConnection> conn) : conn_(std::move(conn)) {}
  ~LocalHandleOfBus() override { conn_->Close(); }
  void Submit(const usbbus::FrameHeader& h, std::span<const uint8_t> payload, void* into) override {
    conn_->Submit(conn_, h, payload, into);
  }

 private:
  std::shared_ptr<LocalConnection> conn_;
};

}  // namespace

BusServer::BusServer(std::filesystem::path socketPath)
    : socketPath_(socketPath.empty() ? usbbus::SocketPath() : std::move(socketPath)),
      controlPath_(ControlSocketPathBeside(socketPath_)) {}

BusServer::~BusServer() { Stop(); }

namespace {

// A listening socket on `path`, or -1; `shared` gives it the scanner group.
// The socket is bound under a private name, given its mode and then renamed
// to its own: it never exists under its name with another mode.  (A path with no room for the private name's
// suffix is bound in place.)
int ListenOn(const std::filesystem::path& path, bool shared) {
  std::error_code ec;
  std::filesystem::path bound = path;
  bound += "." + std::to_string(::getpid());
  sockaddr_un addr;
  if (!usbbus::SocketAddress(bound, &addr)) bound = path;
  if (!usbbus::SocketAddress(bound, &addr)) return -1;
  std::filesystem::remove(bound, ec);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !(shared ? px::ShareWithScannerGroup(addr.sun_path, 0660) : ::chmod(addr.sun_path, 0660) == 0) ||
      ::listen(fd, 64) != 0 ||
      (bound != path && ::rename(addr.sun_path, path.c_str()) != 0)) {
    ::close(fd);
    std::filesystem::remove(bound, ec);
    return -1;
  }
  return fd;
}

}  // namespace

bool BusServer::Start() {
  alreadyServed_ = false;
  std::error_code ec;
  std::filesystem::create_directories(socketPath_.parent_path(), ec);
  // A socket someone answers on belongs to a live server: taking its name
  // over would cut its clients off from it silently.  One nobody answers on
  // was left by a server that died, and is replaced.
  for (const auto& path : {socketPath_, controlPath_}) {
    if (const int probe = usbbus::ConnectSocket(path); probe >= 0) {
      ::close(probe);
      alreadyServed_ = true;
      return false;
    }
  }
  // The bus is every member's of the scanner group, as a device node
  // would be; the control lines stay with the emulator's own user.
  listenFd_ = ListenOn(socketPath_, true);
  if (listenFd_ < 0) return false;
  controlFd_ = ListenOn(controlPath_, false);
  if (controlFd_ < 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    std::filesystem::remove(socketPath_, ec);
    return false;
  }
  stopping_ = false;
  if (direct_) {
    usbbus::RegisterLocalBus(socketPath_, this);
    registered_ = true;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(listenFd_, false); });
  controlThread_ = std::thread([this] { AcceptLoop(controlFd_, true); });
  timerThread_ = std::thread([this] { TimerLoop(); });
  return true;
}

void BusServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (listenFd_ < 0 && !acceptThread_.joinable()) return;
    stopping_ = true;
    timerKick_ = true;
  }
  timerCv_.notify_all();
  if (registered_) usbbus::UnregisterLocalBus(this);
  registered_ = false;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (controlFd_ >= 0) ::shutdown(controlFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (controlThread_.joinable()) controlThread_.join();
  if (timerThread_.joinable()) timerThread_.join();
  std::map<uint64_t, std::thread> threads;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex_);
    conns = connections_;
    threads.swap(connectionThreads_);
    endedThreads_.clear();
  }
  for (auto& c : conns) c->Shutdown();
  for (auto& [serial, t] : threads) t.join();
  {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (controlFd_ >= 0) ::close(controlFd_);
  controlFd_ = -1;
  std::error_code ec;
  std::filesystem::remove(socketPath_, ec);
  std::filesystem::remove(controlPath_, ec);
}

void BusServer::AcceptLoop(int listenFd, bool control) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int size = usbbus::kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto conn = std::make_shared<SocketConnection>(fd);
    conn->controlChannel = control;
    ReapServingThreads();
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    connections_.push_back(conn);
    const uint64_t serial = nextThread_++;
    connectionThreads_.emplace(serial, std::thread([this, conn, serial] {
                                 Serve(conn);
                                 std::lock_guard ended(mutex_);
                                 endedThreads_.push_back(serial);
                               }));
  }
}

void BusServer::ReapServingThreads() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    for (uint64_t serial : endedThreads_) {
      auto it = connectionThreads_.find(serial);
      if (it == connectionThreads_.end()) continue;
      ended.push_back(std::move(it->second));
      connectionThreads_.erase(it);
    }
    endedThreads_.clear();
  }
  // Each has only its return left to run.
  for (std::thread& t : ended) t.join();
}

size_t BusServer::ServingThreads() const {
  std::lock_guard lock(mutex_);
  return connectionThreads_.size();
}

void BusServer::KickTimer() {
  {
    std::lock_guard lock(mutex_);
    timerKick_ = true;
  }
  timerCv_.notify_all();
}

void BusServer::TimerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::vector<std::shared_ptr<Port>> ports;
    for (auto& [path, port] : ports_) ports.push_back(port);
    timerKick_ = false;
    lock.unlock();
    uint64_t wake = 0;
    for (auto& p : ports) {
      uint64_t w = p->Pump();
      if (w && (!wake || w < wake)) wake = w;
    }
    lock.lock();
    if (stopping_ || timerKick_) continue;
    if (!wake) {
      timerCv_.wait(lock, [&] { return stopping_ || timerKick_; });
    } else {
      uint64_t now = EmuNowMs();
      long long ns = wake > now ? px::ScaledToRealNs(wake - now) : 0;
      timerCv_.wait_for(lock, std::chrono::nanoseconds(ns) + std::chrono::microseconds(100),
                        [&] { return stopping_ || timerKick_; });
    }
  }
}

std::shared_ptr<Port> BusServer::PortFor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(path);
  return it == ports_.end() ? nullptr : it->second;
}

usbbus::DeviceEntry BusServer::EntryOf(const Port& port) const {
  UsbIdentity id = port.device->Identity();
  usbbus::DeviceEntry e;
  e.vendorId = id.vendorId;
  e.productId = id.productId;
  e.release = id.release;
  e.port = port.number;
  e.speed = id.speed;
  e.path = port.path;
  e.serial = id.serial;
  e.manufacturer = id.manufacturer;
  e.product = id.product;
  return e;
}

std::vector<usbbus::DeviceEntry> BusServer::Present() const {
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, port] : ports_) ports.push_back(port);
  }
  std::vector<usbbus::DeviceEntry> out;
  for (auto& p : ports) {
    std::lock_guard lock(p->mutex);
    if (p->plugged) out.push_back(EntryOf(*p));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.port < b.port; });
  return out;
}

std::shared_ptr<UsbDevice> BusServer::Find(const std::string& path) const {
  auto p = PortFor(path);
  return p ? p->device : nullptr;
}

void BusServer::SetPlugHook(PlugHook hook) {
  std::lock_guard lock(mutex_);
  plugHook_ = std::move(hook);
}

void BusServer::SetConnectionEndHookForTests(ConnectionEndHook hook) {
  std::lock_guard lock(mutex_);
  connectionEndHook_ = std::move(hook);
}

std::string BusServer::Plug(std::shared_ptr<UsbDevice> device, uint16_t busPort) {
  UsbIdentity id = device->Identity();
  std::string path = px::WideToUtf8(
      px::UsbInterfacePath(id.vendorId, id.productId, px::Utf8ToWide(id.serial)));
  std::shared_ptr<Port> port = PortFor(path);
  if (port) {
    {
      std::lock_guard lock(port->mutex);
      if (port->plugged) return path;
      port->device = device;
    }
    Replug(path);
    return path;
  }
  port = std::make_shared<Port>();
  port->path = path;
  port->device = device;
  Listen(port);
  {
    std::lock_guard lock(mutex_);
    if (busPort) {
      port->number = busPort;
    } else {
      port->number = nextPort_;
      for (auto& [p, other] : ports_)
        if (other->number >= port->number) port->number = uint16_t(other->number + 1);
    }
    nextPort_ = uint16_t(port->number + 1);
    ports_[path] = port;
  }
  Announce(*port, true);
  return path;
}

void BusServer::Unplug(const std::string& path) {
  auto port = PortFor(path);
  if (!port) return;
  {
    std::lock_guard lock(port->mutex);
    if (!port->plugged) return;
    port->plugged = false;
  }
  port->device->Unplugged();
  port->Pump();
  Announce(*port, false);
}

bool BusServer::Replug(const std::string& path) {
  auto port = PortFor(path);
  if (!port) return false;
  {
    std::lock_guard lock(port->mutex);
    if (port->plugged) return true;
    port->plugged = true;
    ++port->generation;
  }
  Listen(port);
  port->device->PluggedIn();
  Announce(*port, true);
  return true;
}

void BusServer::Listen(const std::shared_ptr<Port>& port) {
  std::weak_ptr<Port> weak = port;
  port->device->SetChangeListener([this, weak] {
    // The timer is needed only by a request that waits for a time.
    if (auto p = weak.lock(); p && p->Pump()) KickTimer();
  });
}

void BusServer::Announce(const Port& port, bool arrived) {
  PlugHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = plugHook_;
  }
  if (hook) hook(EntryOf(port), arrived);
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex_);
    conns = connections_;
  }
  const uint32_t op = arrived ? usbbus::kArrival : usbbus::kRemoval;
  for (auto& c : conns)
    if (c->subscribed) c->Send(op, 0, 0, 0, port.path.data(), port.path.size());
}

std::unique_ptr<usbbus::LocalHandle> BusServer::Open(const std::string& path, usbbus::LocalSink* sink,
                                                     uint32_t* error) {
  *error = ERROR_FILE_NOT_FOUND;
  auto p = PortFor(path);
  if (!p) return nullptr;
  auto conn = std::make_shared<LocalConnection>(this, sink);
  {
    std::lock_guard lock(p->mutex);
    if (!p->plugged) return nullptr;
    conn->port = p;
    conn->generation = p->generation;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
    connections_.push_back(conn);
  }
  *error = 0;
  return std::make_unique<LocalHandleOfBus>(std::move(conn));
}

void BusServer::Forget(const Connection* conn) {
  std::lock_guard lock(mutex_);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [&](const std::shared_ptr<Connection>& c) { return c.get() == conn; }),
                     connections_.end());
}

void BusServer::Serve(std::shared_ptr<SocketConnection> conn) {
  usbbus::FrameHeader h;
  std::vector<uint8_t> payload;
  int passed = -1;
  while (conn->ReadHeader(&h, &passed)) {
    if (h.length > kMaxPayload) break;
    payload.resize(h.length);
    if (h.length && !usbbus::RecvAll(conn->fd(), payload.data(), h.length)) break;
    if (conn->controlChannel) {
      if (h.op == kControl) {
        std::string text;
        bool ok = RunControl(std::string(payload.begin(), payload.end()), &text);
        conn->Reply(h.op, h.id, ok ? 0 : 1, 0, text.data(), text.size());
      } else {
        conn->Reply(h.op, h.id, ERROR_INVALID_FUNCTION);
      }
    } else if (h.op == usbbus::kWindow) {
      bool mapped = conn->MapWindow(passed, h.a);
      conn->Reply(h.op, h.id, mapped ? 0 : ERROR_INVALID_PARAMETER);
    } else {
      Handle(conn, h, payload, h.op == usbbus::kReadWindow ? conn->WindowFor(h.b) : nullptr);
    }
    if (passed >= 0) ::close(passed);
  }
  if (passed >= 0) ::close(passed);
  ConnectionEndHook endHook;
  {
    std::lock_guard lock(mutex_);
    endHook = connectionEndHook_;
  }
  if (endHook) endHook();
  if (conn->port) conn->port->Cancel(conn.get(), usbbus::kAllPipes, 0, false);
  Forget(conn.get());
}

namespace {

// When a wait of `secs` seconds (0: none, as the handle's time-outs say)
// runs out on the emulator's clock.
uint64_t DeadlineAfter(uint32_t secs) { return secs ? EmuNowMs() + uint64_t(secs) * 1000 : 0; }

// IOCTL_SEND_USB_REQUEST: one control transfer, its answer cut to what the
// caller takes.
void SendUsbRequest(Connection& conn, UsbDevice& dev, const usbbus::FrameHeader& h,
                    std::span<const uint8_t> payload) {
  usbbus::ControlRequestWire w{};
  if (payload.size() < sizeof w) {
    conn.Reply(h.op, h.id, ERROR_INVALID_PARAMETER);
    return;
  }
  std::memcpy(&w, payload.data(), sizeof w);
  SetupPacket s{w.bmRequestType, w.bRequest, w.wValue, w.wIndex, w.wLength};
  std::vector<uint8_t> in;
  std::span<const uint8_t> out(payload.data() + sizeof w, payload.size() - sizeof w);
  UsbStatus st = dev.Control(s, w.directionIn ? std::span<const uint8_t>() : out, &in);
  if (in.size() > h.b) in.resize(h.b);
  conn.Reply(h.op, h.id, ErrorOf(st), uint32_t(in.size()), in.data(), in.size());
}

// IOCTL_CANCEL_IO and IOCTL_RESET_PIPE: the pipe named in the payload (or
// every pipe).  The pipe's transfers end for every handle of the device.
void CancelOrResetPipe(Connection& conn, Port& port, const usbbus::FrameHeader& h,
                       std::span<const uint8_t> payload) {
  uint32_t pipe = 0xFFFF;
  if (payload.size() >= 4) std::memcpy(&pipe, payload.data(), 4);
  if (pipe > ALL_PIPE) {
    conn.Reply(h.op, h.id, ERROR_INVALID_PARAMETER);
    return;
  }
  UsbDevice& dev = *port.device;
  uint32_t which = pipe == ALL_PIPE ? usbbus::kAllPipes : pipe;
  if (which != kPipeBulkOut) port.Cancel(nullptr, which, ERROR_OPERATION_ABORTED);
  if (h.a == IOCTL_RESET_PIPE) {
    for (uint32_t p : {kPipeBulkIn, kPipeBulkOut})
      if (which == usbbus::kAllPipes || which == p) dev.ResetPipe(p);
  } else {
    dev.PipeCancelled(pipe);
  }
  conn.Reply(h.op, h.id, 0);
}

// IOCTL_GET_USB_DESCRIPTOR: the device's, configuration or string
// descriptor of the bus entry, cut to what the caller takes.
void GetUsbDescriptor(Connection& conn, const usbbus::DeviceEntry& entry, const usbbus::FrameHeader& h,
                      std::span<const uint8_t> payload) {
  GET_USB_DESCRIPTOR_PARAMETERS p{};
  if (payload.size() < sizeof p) {
    conn.Reply(h.op, h.id, ERROR_INVALID_PARAMETER);
    return;
  }
  std::memcpy(&p, payload.data(), sizeof p);
  std::vector<uint8_t> d;
  switch (p.DescriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE: d = usbbus::DeviceDescriptorOf(entry); break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE: d = usbbus::ConfigurationDescriptorOf(entry); break;
    case USB_STRING_DESCRIPTOR_TYPE: d = usbbus::StringDescriptorOf(entry, p.Index); break;
    default: break;
  }
  if (d.empty()) {
    conn.Reply(h.op, h.id, uint32_t(UsbStatus::kStall));
    return;
  }
  if (d.size() > h.b) d.resize(h.b);
  conn.Reply(h.op, h.id, 0, uint32_t(d.size()), d.data(), d.size());
}

}  // namespace

void BusServer::Handle(const std::shared_ptr<Connection>& conn, const usbbus::FrameHeader& h,
                       std::span<const uint8_t> payload, uint8_t* into) {
  std::shared_ptr<Port> port = conn->port;
  // A request to the device needs the connection's open to be of the
  // device plugged in now: else it is answered here.
  auto stale = [&] {
    if (port && port->Current(*conn)) return false;
    conn->Reply(h.op, h.id, port ? uint32_t(UsbStatus::kGone) : ERROR_INVALID_HANDLE);
    return true;
  };
  switch (h.op) {
    case usbbus::kReopen:
      // The connection's open ends as at a close (nothing of it waits any
      // more, its time-outs go) and a new one begins.
      if (port) port->Cancel(conn.get(), usbbus::kAllPipes, 0, false);
      conn->timeouts = {};
      conn->port = nullptr;
      conn->generation = 0;
      [[fallthrough]];
    case usbbus::kOpen: {
      std::string path(payload.begin(), payload.end());
      auto p = PortFor(path);
      uint32_t error = ERROR_FILE_NOT_FOUND;
      if (p) {
        std::lock_guard lock(p->mutex);
        if (p->plugged) {
          conn->port = p;
          conn->generation = p->generation;
          error = 0;
        }
      }
      conn->Reply(h.op, h.id, error);
      break;
    }
    case usbbus::kList: {
      auto bytes = usbbus::EncodeDeviceList(Present());
      conn->Reply(h.op, h.id, 0, 0, bytes.data(), bytes.size());
      break;
    }
    case usbbus::kSubscribe:
      conn->subscribed = true;
      conn->Reply(h.op, h.id, 0);
      break;
    case usbbus::kRead:
    case usbbus::kReadWindow: {
      if (stale()) break;
      if (h.a != kPipeBulkIn) {
        conn->Reply(h.op, h.id, ERROR_INVALID_PARAMETER);
        break;
      }
      port->Add({conn, h.id, h.op, kPipeBulkIn, h.b, DeadlineAfter(conn->timeouts.TimeoutRead), into});
      if (port->Pump()) KickTimer();
      break;
    }
    case usbbus::kWrite: {
      if (stale()) break;
      size_t accepted = 0;
      UsbStatus st = h.a == kPipeBulkOut ? port->device->BulkOut(payload, &accepted) : UsbStatus::kStall;
      conn->Reply(h.op, h.id, ErrorOf(st), uint32_t(accepted));
      break;
    }
    case usbbus::kIoctl:
      if (stale()) break;
      Ioctl(conn, *port, h, payload);
      break;
    case usbbus::kCancel:
      if (port) port->Cancel(conn.get(), h.a, ERROR_OPERATION_ABORTED);
      conn->Reply(h.op, h.id, 0);
      break;
    default:
      conn->Reply(h.op, h.id, ERROR_INVALID_FUNCTION);
  }
}

void BusServer::Ioctl(const std::shared_ptr<Connection>& conn, Port& port, const usbbus::FrameHeader& h,
                      std::span<const uint8_t> payload) {
  switch (h.a) {
    case IOCTL_SEND_USB_REQUEST: SendUsbRequest(*conn, *port.device, h, payload); break;
    case IOCTL_WAIT_ON_DEVICE_EVENT:
      // Answered when the device raises an event, or at the time-out.
      port.Add({conn, h.id, h.op, kPipeInterrupt, h.b, DeadlineAfter(conn->timeouts.TimeoutEvent)});
      if (port.Pump()) KickTimer();
      break;
    case IOCTL_CANCEL_IO:
    case IOCTL_RESET_PIPE: CancelOrResetPipe(*conn, port, h, payload); break;
    case IOCTL_GET_DEVICE_DESCRIPTOR: {
      UsbIdentity id = port.device->Identity();
      DEVICE_DESCRIPTOR d{id.vendorId, id.productId, id.release, 0x0409};
      size_t n = std::min<size_t>(sizeof d, h.b);
      conn->Reply(h.op, h.id, n < sizeof d ? ERROR_INSUFFICIENT_BUFFER : 0, uint32_t(n), &d, n);
      break;
    }
    case IOCTL_GET_USB_DESCRIPTOR: GetUsbDescriptor(*conn, EntryOf(port), h, payload); break;
    case IOCTL_SET_TIMEOUT:
      if (payload.size() < sizeof(USBSCAN_TIMEOUT)) {
        conn->Reply(h.op, h.id, ERROR_INVALID_PARAMETER);
        break;
      }
      std::memcpy(&conn->timeouts, payload.data(), sizeof(USBSCAN_TIMEOUT));
      conn->Reply(h.op, h.id, 0);
      break;
    default: conn->Reply(h.op, h.id, ERROR_INVALID_FUNCTION);
  }
}

bool BusServer::RunControl(const std::string& line, std::string* out) {
  std::vector<std::string> words = Split(line);
  out->clear();
  std::string serial;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--serial") {
      serial = words[i + 1];
      words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
      break;
    }
  }
  if (words.empty()) {
    *out = "no command\n";
    return false;
  }
  std::string verb = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());

  // The port of the device the line names, plugged or not.
  auto pick = [&]() -> std::shared_ptr<Port> {
    std::lock_guard lock(mutex_);
    for (auto& [path, port] : ports_)
      if (serial.empty() || port->device->Identity().serial == serial) return port;
    return nullptr;
  };

  if (verb == "list") {
    std::ostringstream o;
    std::lock_guard lock(mutex_);
    for (auto& [path, port] : ports_) {
      std::lock_guard plock(port->mutex);
      o << port->number << " " << (port->plugged ? "plugged  " : "unplugged") << " "
        << port->device->Identity().serial << " " << path << "\n";
    }
    *out = o.str();
    return true;
  }
  if (verb == "plug") {
    // plug [SERIAL] [full]: "full" connects at full speed (12 Mbit/s).
    bool full = !args.empty() && args.back() == "full";
    if (full) args.pop_back();
    if (!args.empty()) serial = args[0];
    if (auto p = pick(); p && (serial.empty() || p->device->Identity().serial == serial)) {
      std::string ignored;
      p->device->Control("speed", {full ? "full" : "high"}, &ignored);
      Replug(p->path);
      *out = p->path + "\n";
      return true;
    }
    Px480nOptions options;
    options.serial = serial;
    options.fullSpeed = full;
    *out = Plug(std::make_shared<Px480nDevice>(options)) + "\n";
    return true;
  }
  auto port = pick();
  if (!port) {
    *out = "no such device\n";
    return false;
  }
  if (verb == "unplug") {
    Unplug(port->path);
    *out = "unplugged " + port->path + "\n";
    return true;
  }
  if (verb == "replug") {
    Unplug(port->path);
    Replug(port->path);
    *out = "replugged " + port->path + "\n";
    return true;
  }
  if (port->device->Control(verb, args, out)) return true;
  *out = "unknown command " + verb + "\n";
  return false;
}

}  // namespace px::emu
