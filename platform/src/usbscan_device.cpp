// A usbscan device handle: one connection to the USB bus server, a thread
// that takes the replies (a handle opened without FILE_FLAG_OVERLAPPED has
// none: its waiting caller reads them), and the requests still waiting for
// theirs.  Every request is asynchronous on the wire; a handle opened
// without FILE_FLAG_OVERLAPPED just waits for each reply.
//
// A driver may open the device for every command.  The connection of a
// handle without a reply thread that closed with nothing left waiting on it
// stays open, with its bulk window, in a small pool of the process; the
// next open of the same device takes it and asks the server to open the
// device anew on it (kReopen: the server ends the old open, as at a close,
// and begins a new one), which costs one round trip instead of a
// connection, a server thread and the window's offer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "file_object.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"
#include "platform/usbscan.h"

namespace px {
namespace {

using usbbus::Discard;
using usbbus::FrameHeader;
using usbbus::RecvAll;
using usbbus::SendAll;

// Bulk windows of closed handles, kept for the next handles: a driver that
// opens the device for every command (as the classic driver does) would
// otherwise have the system allocate, zero and fault in a fresh window of
// shared memory for every read, on both sides of the socket, and tear it
// down again.  A window is kept only when no request of the closing handle
// can still write into it; the next handle offers the same memory to the
// server again.
struct Window {
  int mem = -1;
  uint8_t* base = nullptr;
};
constexpr size_t kKeptWindows = 4;
std::mutex keptLock;
// Never destroyed: a thread still running while the process exits (a
// button thread closing its handle) may still put a window here; the
// system unmaps what is left.
std::vector<Window>& kept = *new std::vector<Window>;

void DropWindow(const Window& w) {
  if (w.base) ::munmap(w.base, usbbus::kWindowSize);
  if (w.mem >= 0) ::close(w.mem);
}

// The tests' request hook (usbbus::SetRequestHookForTests).
std::atomic<bool> requestHookSet{false};
std::mutex requestHookLock;
std::function<void(uint32_t)>& requestHook = *new std::function<void(uint32_t)>;

void RunRequestHook(uint32_t op) {
  if (!requestHookSet.load(std::memory_order_acquire)) return;
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard lock(requestHookLock);
    hook = requestHook;
  }
  if (hook) hook(op);
}

void KeepWindow(const Window& w) {
  {
    std::lock_guard lock(keptLock);
    if (kept.size() < kKeptWindows) {
      kept.push_back(w);
      return;
    }
  }
  DropWindow(w);
}

// A handle's requests, whichever way they travel: over the socket (a reader
// thread takes the replies) or to a bus served in this process (the bus
// completes them, often before the request call returns).  A channel over
// the socket outlives its handle when the pool keeps it.
class Channel final : private usbbus::LocalSink {
 public:
  // Over the socket; `window` is the handle's bulk window, or none.  A
  // handle without overlapped requests needs no reply thread: a caller
  // waiting for its reply takes the replies off the socket itself.
  Channel(int fd, bool overlapped, Window window)
      : fd_(fd), overlapped_(overlapped), window_(window.base), windowMem_(window.mem) {
    if (overlapped) StartReader();
  }
  // To the bus served in this process.
  explicit Channel(bool overlapped) : overlapped_(overlapped) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  usbbus::LocalSink* Sink() { return this; }
  void Attach(std::unique_ptr<usbbus::LocalHandle> local) { local_ = std::move(local); }

  // The connection can serve another handle: it is alive and the server
  // holds no request of it (every request sent has had its reply).
  // Only a connection without a reply thread is kept: handed to a handle
  // without overlapped requests, a reply thread would carry every reply
  // through one more thread.  Overlapped handles are few and long-lived.
  bool Reusable() {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && !dead_ && pending_.empty() && !windowBusy_ && !reader_.joinable();
  }
  bool Dead() {
    std::lock_guard lock(mutex_);
    return dead_;
  }
  // Whether a request of the handle waits for the bus.
  bool Waiting() {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    for (const auto& [id, p] : pending_)
      if (!p.done) return true;
    return false;
  }
  // Opens `path` anew on this connection for a new handle: 0, or the error
  // the server answered; ERROR_DEVICE_NOT_CONNECTED when the connection
  // is lost.
  DWORD Reopen(const std::string& path, bool overlapped) {
    overlapped_ = overlapped;
    if (overlapped) StartReader();
    DWORD done = 0;
    if (Issue(usbbus::kReopen, 0, 0, path.data(), DWORD(path.size()), nullptr, 0, &done, nullptr, true))
      return 0;
    return GetLastError();
  }

  ~Channel() {
    // Requests still waiting end before the close returns, as the system's
    // cleanup of a handle ends them: the bus has dropped them by then, so a
    // read left waiting never takes the data of the next handle's command,
    // which may reach the device on another connection before the bus sees
    // this one end.
    if (fd_ >= 0 && Waiting()) Cancel();
    bool keep;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      // No read the server may still be filling: the window can serve the
      // next handle.
      keep = window_ && !windowBusy_ && !dead_;
    }
    if (fd_ < 0) {
      local_.reset();  // the bus drops what still waits, without a reply
      std::lock_guard lock(mutex_);
      FailAll(ERROR_OPERATION_ABORTED);
      return;
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    if (!window_) return;
    if (keep)
      KeepWindow(Window{windowMem_, window_});
    else
      DropWindow(Window{windowMem_, window_});
  }
  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
    uint32_t op = usbbus::kRead;
    if (window_ && size <= usbbus::kWindowSize) {
      std::lock_guard lock(mutex_);
      if (!windowBusy_) {
        windowBusy_ = true;
        op = usbbus::kReadWindow;
      }
    }
    return Issue(op, READ_DATA_PIPE, size, nullptr, 0, buffer, size, done, ov);
  }
  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
    return Issue(usbbus::kWrite, WRITE_DATA_PIPE, 0, buffer, size, nullptr, 0, done, ov);
  }
  BOOL Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* done,
             OVERLAPPED* ov) {
    if (code == IOCTL_SEND_USB_REQUEST) {
      if (!in || inSize < sizeof(IO_BLOCK_EX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      IO_BLOCK_EX block;
      std::memcpy(&block, in, sizeof block);
      usbbus::ControlRequestWire w{};
      w.bmRequestType = block.bmRequestType;
      w.bRequest = block.bRequest;
      w.wValue = uint16_t(block.uOffset);
      w.wIndex = uint16_t(block.uIndex);
      w.wLength = uint16_t(block.uLength);
      w.directionIn = block.fTransferDirectionIn ? 1 : 0;
      // The setup and a command block fit on the stack; longer host-to-device
      // data goes to the heap.
      uint8_t small[sizeof w + 64];
      std::vector<uint8_t> large;
      uint8_t* payload = small;
      size_t payloadSize = sizeof w;
      if (!w.directionIn && block.uLength) {
        if (!block.pbyData) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
        }
        payloadSize += block.uLength;
        if (payloadSize > sizeof small) {
          large.resize(payloadSize);
          payload = large.data();
        }
        std::memcpy(payload + sizeof w, block.pbyData, block.uLength);
      }
      std::memcpy(payload, &w, sizeof w);
      // Data of a request to the host lands in the output buffer.
      void* dst = w.directionIn ? out : nullptr;
      DWORD dstSize = w.directionIn ? std::min<DWORD>(outSize, block.uLength) : 0;
      return Issue(usbbus::kIoctl, code, dstSize, payload, DWORD(payloadSize), dst, dstSize, done, ov);
    }
    return Issue(usbbus::kIoctl, code, outSize, in, inSize, out, outSize, done, ov);
  }

  BOOL WaitOverlapped(OVERLAPPED* ov, BOOL wait) {
    std::unique_lock lock(mutex_);
    if (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
      if (!wait) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      cv_.wait(lock, [&] { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING; });
    }
    return TRUE;
  }

  // Ends every request the handle has taken in before the call, and returns
  // when each has completed.  A request another thread has only just taken
  // in may not have reached the bus yet, and a cancel the bus gets before it
  // cannot end it: a request not yet on its way ends here and never goes
  // out (as Windows ends a request cancelled before it reaches the driver),
  // and the cancel waits for one on its way to get there first.  A request
  // taken in after the call began is not waited for.
  BOOL Cancel() {
    uint64_t before;
    {
      std::unique_lock lock(mutex_);
      before = nextId_;
      std::vector<uint64_t> held;
      for (auto& [id, p] : pending_)
        if (p.stage == Stage::kTakenIn && !p.done && p.op != usbbus::kCancel) held.push_back(id);
      for (uint64_t id : held) Complete(id, ERROR_OPERATION_ABORTED, 0);
      ++cancelsWaiting_;
      auto going = [](const Pending& p) { return p.stage == Stage::kGoing; };
      cv_.wait(lock, [&] { return dead_ || !AnyBefore(before, going); });
      --cancelsWaiting_;
    }
    // The bus answers every request it cancelled before the cancel itself.
    DWORD done = 0;
    Issue(usbbus::kCancel, usbbus::kAllPipes, 0, nullptr, 0, nullptr, 0, &done, nullptr, true);
    std::unique_lock lock(mutex_);
    auto open = [](const Pending& p) { return !p.done; };
    cv_.wait(lock, [&] { return dead_ || !AnyBefore(before, open); });
    return TRUE;
  }

 private:
  // Where a request is between its call and the bus (under mutex_).
  enum class Stage : uint8_t {
    kTakenIn,  // in pending_, not yet on its way: a cancel ends it here
    kGoing,    // on its way to the bus: a cancel waits for it to arrive
    kOut,      // the bus has it: a cancel sent now reaches it after it
  };
  struct Pending {
    OVERLAPPED* ov = nullptr;   // null: a caller waits on `done`
    void* buffer = nullptr;
    size_t max = 0;
    bool done = false;
    DWORD error = 0;
    DWORD count = 0;
    uint32_t op = 0;
    Stage stage = Stage::kTakenIn;
  };

  // Whether a request taken in before `id` that has not ended (an ended
  // one waited for by its caller may still be here, done) matches `what`.
  template <class What>
  bool AnyBefore(uint64_t id, What what) const {
    // Under mutex_.
    for (auto it = pending_.begin(); it != pending_.end() && it->first < id; ++it)
      if (what(it->second)) return true;
    return false;
  }

  BOOL Issue(uint32_t op, uint32_t a, uint32_t b, const void* data, DWORD dataSize, void* replyBuffer,
             size_t replyMax, DWORD* done, OVERLAPPED* ov, bool forceSync = false) {
    bool async = overlapped_ && ov && !forceSync;
    uint64_t id;
    Pending* entry;
    {
      std::lock_guard lock(mutex_);
      if (dead_) {
        if (op == usbbus::kReadWindow) windowBusy_ = false;
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        if (async) CompleteOverlapped(ov, ERROR_DEVICE_NOT_CONNECTED, 0);
        return FALSE;
      }
      id = nextId_++;
      entry = &pending_[id];
      entry->ov = async ? ov : nullptr;
      entry->buffer = replyBuffer;
      entry->max = replyMax;
      entry->op = op;
      if (async) {
        ov->Internal = STATUS_PENDING;
        ov->InternalHigh = 0;
        if (ov->hEvent) ResetEvent(ov->hEvent);
      }
    }
    RunRequestHook(op);
    // A cancel since the request was taken in has ended it: it stays here.
    bool going;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
      going = it != pending_.end() && !it->second.done;
      if (going) it->second.stage = Stage::kGoing;
    }
    bool sent = true;
    if (going) {
      FrameHeader h{dataSize, op, id, a, b};
      if (local_) {
        local_->Submit(h, std::span<const uint8_t>(static_cast<const uint8_t*>(data), dataSize), replyBuffer);
      } else {
        std::lock_guard lock(writeMutex_);
        sent = SendAll(fd_, &h, sizeof h, data, dataSize);
      }
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        it->second.stage = Stage::kOut;
        if (!sent) {
          if (op == usbbus::kReadWindow) windowBusy_ = false;
          if (async) CompleteOverlapped(ov, ERROR_DEVICE_NOT_CONNECTED, 0);
          pending_.erase(it);
        }
      }
      if (!sent || cancelsWaiting_) cv_.notify_all();
    }
    if (!sent) {
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return FALSE;
    }
    if (async) {
      // A bus in this process often answers at once, and a request a cancel
      // ended before it went out has ended too: it completes as a Windows
      // request that needs no wait does.
      ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
      if ((local_ || !going) && status != STATUS_PENDING) {
        if (done) *done = DWORD(ov->InternalHigh);
        if (status != 0) {
          SetLastError(DWORD(status & 0x0FFFFFFFu));
          return FALSE;
        }
        return TRUE;
      }
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    std::unique_lock lock(mutex_);
    if (local_ || reader_.joinable()) {
      cv_.wait(lock, [&] { return entry->done; });
    } else {
      // No reply thread: one waiting caller at a time takes replies off
      // the socket, its own or another's, until its own has come.
      while (!entry->done) {
        if (receiving_) {
          cv_.wait(lock);
          continue;
        }
        receiving_ = true;
        lock.unlock();
        const bool alive = ReceiveOne();
        lock.lock();
        receiving_ = false;
        if (!alive) FailAll(closing_ ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED);
        cv_.notify_all();
      }
    }
    DWORD error = entry->error, count = entry->count;
    pending_.erase(id);
    cv_.notify_all();
    if (done) *done = count;
    if (error) {
      SetLastError(error);
      return FALSE;
    }
    return TRUE;
  }

  void Complete(uint64_t id, DWORD error, DWORD count) {
    // Under mutex_.
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending& p = it->second;
    if (p.op == usbbus::kReadWindow) windowBusy_ = false;
    if (p.ov) {
      OVERLAPPED* ov = p.ov;
      pending_.erase(it);
      CompleteOverlapped(ov, error, count);
    } else {
      p.done = true;
      p.error = error;
      p.count = count;
    }
    cv_.notify_all();
  }

  // Nothing will answer what is still pending.
  void FailAll(DWORD error) {
    // Under mutex_.
    dead_ = true;
    std::vector<uint64_t> ids;
    for (auto& [id, p] : pending_) ids.push_back(id);
    for (uint64_t id : ids) Complete(id, error, 0);
    cv_.notify_all();
  }

  void Completed(uint64_t id, uint32_t error, uint32_t b, const void* data, size_t n) override {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const Pending& p = it->second;
    size_t take = p.buffer ? std::min(p.max, n) : 0;
    if (take && data != p.buffer) std::memcpy(p.buffer, data, take);
    Complete(id, error, p.op == usbbus::kWrite ? b : DWORD(take));
  }

  void StartReader() {
    if (!reader_.joinable()) reader_ = std::thread([this] { ReaderLoop(); });
  }

  void ReaderLoop() {
    while (ReceiveOne()) {
    }
    // The server went away, or the handle is closing (which cancels what is
    // still pending): nothing will answer.
    std::lock_guard lock(mutex_);
    FailAll(closing_ ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED);
  }

  // Takes one frame off the socket and completes the request it answers;
  // false when the connection has ended.  One thread at a time.
  bool ReceiveOne() {
    FrameHeader h;
    usbbus::SpinUntilReadable(fd_, usbbus::kReplySpin);
    if (!RecvAll(fd_, &h, sizeof h)) return false;
    if (!(h.op & usbbus::kReply)) return Discard(fd_, h.length);
    void* buffer = nullptr;
    size_t max = 0;
    uint32_t op = h.op & ~usbbus::kReply;
    bool inWindow = false;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(h.id);
      if (it != pending_.end()) {
        buffer = it->second.buffer;
        max = it->second.max;
        inWindow = it->second.op == usbbus::kReadWindow;
      }
    }
    // The caller's buffer stays valid until its request completes, which
    // only the receiving thread does: the data goes straight into it.
    size_t take = buffer ? std::min<size_t>(max, h.length) : 0;
    if (take && !RecvAll(fd_, buffer, take)) return false;
    if (!Discard(fd_, h.length - take)) return false;
    if (inWindow && h.length == 0) {
      // The server wrote the data into the window, which is ours again
      // once it is copied out.
      take = std::min<size_t>({max, h.b, usbbus::kWindowSize});
      if (take) std::memcpy(buffer, window_, take);
    }
    DWORD count = op == usbbus::kWrite ? h.b : DWORD(take);
    std::lock_guard lock(mutex_);
    Complete(h.id, h.a, count);
    return true;
  }

  int fd_ = -1;
  bool overlapped_;
  uint8_t* window_ = nullptr;
  int windowMem_ = -1;  // the window's memory file, offered to the server
  bool windowBusy_ = false;  // a read uses the window (under mutex_)
  bool receiving_ = false;   // a caller takes replies off the socket (under mutex_)
  std::unique_ptr<usbbus::LocalHandle> local_;
  std::thread reader_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
  int cancelsWaiting_ = 0;  // cancels waiting for requests on their way (under mutex_)
  bool dead_ = false;
  bool closing_ = false;
};

// The handle's bulk window: one a closed handle left, else a new memfd of
// kWindowSize, sealed at its size (the server writes into it and must never
// find it shrunk under its mapping).  None when it cannot be made.
Window TakeWindow() {
  {
    std::lock_guard lock(keptLock);
    if (!kept.empty()) {
      Window w = kept.back();
      kept.pop_back();
      return w;
    }
  }
  Window w;
  w.mem = ::memfd_create("px480n-bulk", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (w.mem < 0) return {};
  void* base = MAP_FAILED;
  if (::ftruncate(w.mem, usbbus::kWindowSize) == 0 &&
      ::fcntl(w.mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    base = ::mmap(nullptr, usbbus::kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, w.mem, 0);
  if (base == MAP_FAILED) {
    ::close(w.mem);
    return {};
  }
  w.base = static_cast<uint8_t*>(base);
  return w;
}

// Connections of closed handles, by socket and device path, for the next
// opens of the same device.  A connection kept here costs the server a
// waiting thread; the pool stays small.  A forked child never uses its
// parent's connections: their replies would go to whichever process reads
// first.
constexpr size_t kPooledChannels = 4;
struct PooledChannel {
  std::string key;
  pid_t owner;
  std::unique_ptr<Channel> channel;
};
std::mutex poolLock;
// Never destroyed, like the kept windows: a thread may still close a handle
// while the process exits, and the system closes the connections left.
std::vector<PooledChannel>& pool = *new std::vector<PooledChannel>;

std::string PoolKey(const std::filesystem::path& socket, const std::string& path) {
  return socket.string() + '\n' + path;
}

std::unique_ptr<Channel> TakePooled(const std::string& key) {
  std::unique_ptr<Channel> found;
  std::vector<std::unique_ptr<Channel>> lost;
  {
    std::lock_guard lock(poolLock);
    const pid_t self = ::getpid();
    for (auto it = pool.begin(); it != pool.end();) {
      if (it->owner != self || it->key != key || found) {
        ++it;
        continue;
      }
      // One whose server went away while it waited is of no further use.
      if (it->channel->Dead())
        lost.push_back(std::move(it->channel));
      else
        found = std::move(it->channel);
      it = pool.erase(it);
    }
  }
  return found;  // `lost` ends its connections outside the lock
}

void PutPooled(const std::string& key, std::unique_ptr<Channel> channel) {
  std::unique_ptr<Channel> dropped;
  {
    std::lock_guard lock(poolLock);
    pool.push_back(PooledChannel{key, ::getpid(), std::move(channel)});
    if (pool.size() <= kPooledChannels) return;
    // The longest unused makes room.
    dropped = std::move(pool.front().channel);
    pool.erase(pool.begin());
  }
}

// The handle's file object.  Closing it ends its open: a connection with
// nothing waiting goes to the pool; one with requests still waiting is
// closed, which cancels them.
class UsbScanDevice final : public FileObject {
 public:
  UsbScanDevice(std::unique_ptr<Channel> channel, std::string key)
      : channel_(std::move(channel)), key_(std::move(key)) {}
  ~UsbScanDevice() override {
    if (!key_.empty() && channel_->Reusable()) PutPooled(key_, std::move(channel_));
  }
  const char* Kind() const override { return "usbscan"; }
  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    return channel_->Read(buffer, size, done, ov);
  }
  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    return channel_->Write(buffer, size, done, ov);
  }
  BOOL Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* done,
             OVERLAPPED* ov) override {
    return channel_->Ioctl(code, in, inSize, out, outSize, done, ov);
  }
  BOOL WaitOverlapped(OVERLAPPED* ov, BOOL wait) override { return channel_->WaitOverlapped(ov, wait); }
  BOOL Cancel() override { return channel_->Cancel(); }

 private:
  std::unique_ptr<Channel> channel_;
  std::string key_;  // empty: a handle of the bus in this process, never pooled
};

}  // namespace

namespace usbbus {

void SetRequestHookForTests(std::function<void(uint32_t op)> hook) {
  std::lock_guard lock(requestHookLock);
  requestHookSet.store(bool(hook), std::memory_order_release);
  requestHook = std::move(hook);
}

}  // namespace usbbus

std::shared_ptr<FileObject> OpenUsbScanDevice(const std::wstring& path, bool overlapped) {
  std::string name = WideToUtf8(path);
  const std::filesystem::path socket = usbbus::SocketPath();
  {
    auto channel = std::make_unique<Channel>(overlapped);
    std::unique_ptr<usbbus::LocalHandle> local;
    uint32_t error = 0;
    if (usbbus::OpenLocal(socket, name, channel->Sink(), &local, &error)) {
      if (!local) {
        SetLastError(error);
        return nullptr;
      }
      channel->Attach(std::move(local));
      return std::make_shared<UsbScanDevice>(std::move(channel), std::string());
    }
  }
  const std::string key = PoolKey(socket, name);
  // A connection a closed handle left: one round trip opens the device on
  // it.  A device that is not there leaves the connection good for later;
  // a connection that broke, or a server that does not know the request,
  // makes way for a new connection.
  while (std::unique_ptr<Channel> pooled = TakePooled(key)) {
    const DWORD error = pooled->Reopen(name, overlapped);
    if (error == 0) return std::make_shared<UsbScanDevice>(std::move(pooled), key);
    if (error == ERROR_FILE_NOT_FOUND) {
      PutPooled(key, std::move(pooled));
      SetLastError(error);
      return nullptr;
    }
  }
  int fd = usbbus::ConnectSocket(socket, usbbus::kSocketBuffer);
  if (fd < 0) {
    // A bus this user may not reach (not of the scanner group) is said so.
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The open and the offer of the bulk window (a memfd the server maps too)
  // go out together; the server answers them in order.  Without a window,
  // reads carry their data in the replies.
  Window w = TakeWindow();
  FrameHeader h{uint32_t(name.size()), usbbus::kOpen, 0, 0, 0};
  FrameHeader windowFrame{0, usbbus::kWindow, 0, usbbus::kWindowSize, 0};
  const bool sent = SendAll(fd, &h, sizeof h, name.data(), name.size());
  const bool offered = sent && w.base && usbbus::SendFrameWithDescriptor(fd, windowFrame, w.mem);
  FrameHeader reply{}, windowReply{};
  const bool opened = sent && RecvAll(fd, &reply, sizeof reply) && Discard(fd, reply.length);
  const bool answered =
      opened && offered && RecvAll(fd, &windowReply, sizeof windowReply) && Discard(fd, windowReply.length);
  const bool mapped = answered && windowReply.a == 0;
  if (!opened || reply.a != 0 || (offered && !answered)) {
    // Whether or not the server mapped the window, this connection ends
    // here and the memory is still good for another.
    if (w.base) KeepWindow(w);
    ::close(fd);
    SetLastError(opened && reply.a != 0 ? reply.a : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!mapped && w.base) {
    KeepWindow(w);
    w = {};
  }
  return std::make_shared<UsbScanDevice>(std::make_unique<Channel>(fd, overlapped, w), key);
}

}  // namespace px
