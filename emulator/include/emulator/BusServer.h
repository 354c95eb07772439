// The emulated USB bus: the devices plugged into it and the socket server
// that the usbscan layer of every process talks to.  The daemon runs one;
// a test runs one in-process (Start serves on the socket in threads of the
// test process, so no second process is needed).  Handles the serving
// process opens itself reach the devices directly, unless SetDirectAccess
// turns that off: then they go over the socket as another process's do.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emulator/UsbDevice.h"
#include "platform/usbbus.h"

namespace px::emu {

class Port;
class Connection;
class SocketConnection;
class LocalConnection;

class BusServer final : private usbbus::LocalBus {
 public:
  explicit BusServer(std::filesystem::path socketPath = {});
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // Listens on the bus socket and on the control socket beside it (a stale
  // socket file is replaced) and serves until Stop.  False when a socket
  // cannot be bound, or when another bus already answers on one of them
  // (AlreadyServed() then says so): two servers of one root would share one
  // socket name and one NVRAM file.
  bool Start();
  bool AlreadyServed() const { return alreadyServed_; }
  void Stop();
  // Before Start: whether handles of this process skip the socket (default).
  void SetDirectAccess(bool direct) { direct_ = direct; }

  // Plugs a device in; answers its interface path.  A device of the same
  // identity that was unplugged comes back on its old path and port.  Bus
  // ports 1-7 are on the root hub, 8 and up behind an external hub; 0 takes
  // the next free one.
  std::string Plug(std::shared_ptr<UsbDevice> device, uint16_t busPort = 0);
  void Unplug(const std::string& path);
  // Plugs an unplugged device in again (same serial, same path).
  bool Replug(const std::string& path);
  std::shared_ptr<UsbDevice> Find(const std::string& path) const;
  std::vector<usbbus::DeviceEntry> Present() const;

  // Called on every arrival (true) and removal (false), after the bus has
  // changed and before subscribers hear of it: the device database installs
  // the device here.
  using PlugHook = std::function<void(const usbbus::DeviceEntry&, bool arrival)>;
  void SetPlugHook(PlugHook hook);

  // Tests: runs on a socket connection's thread once its client has hung
  // up, before the connection's waiting requests are dropped, so that a test
  // can hold the bus's view of a closed handle for as long as it needs to
  // show what a client sees meanwhile.  Null removes it.
  using ConnectionEndHook = std::function<void()>;
  void SetConnectionEndHookForTests(ConnectionEndHook hook);

  // One control line ("list", "plug", "unplug", "replug", or a device verb
  // such as "press simplex long"), as SendControl (ControlChannel.h) sends
  // it over the control socket.  An
  // optional "--serial S" picks the device; the first one otherwise.
  bool RunControl(const std::string& line, std::string* out);

  const std::filesystem::path& SocketPath() const { return socketPath_; }
  const std::filesystem::path& ControlPath() const { return controlPath_; }
  // Threads of socket connections not yet joined: one per open connection,
  // and those of closed ones until the next accept joins them.
  size_t ServingThreads() const;

 private:
  friend class Connection;
  friend class LocalConnection;
  std::unique_ptr<usbbus::LocalHandle> Open(const std::string& path, usbbus::LocalSink* sink,
                                            uint32_t* error) override;
  // One request of a connection, from the socket or from this process;
  // `into` (h.b bytes) takes a read's data, or null.
  void Handle(const std::shared_ptr<Connection>& conn, const usbbus::FrameHeader& h,
              std::span<const uint8_t> payload, uint8_t* into);
  // A device I/O control (h.a) of a connection whose open is current.
  void Ioctl(const std::shared_ptr<Connection>& conn, Port& port, const usbbus::FrameHeader& h,
             std::span<const uint8_t> payload);
  void Forget(const Connection* conn);
  // Accepts the connections of one listening socket: bus clients, or
  // (control) senders of control lines.
  void AcceptLoop(int listenFd, bool control);
  void TimerLoop();
  void KickTimer();
  void Serve(std::shared_ptr<SocketConnection> conn);
  // Joins the threads of connections that have ended.
  void ReapServingThreads();
  // Pumps the port's requests whenever its device changes.
  void Listen(const std::shared_ptr<Port>& port);
  // Tells the plug hook and the subscribers that the port's device arrived
  // or left.
  void Announce(const Port& port, bool arrived);
  std::shared_ptr<Port> PortFor(const std::string& path) const;
  usbbus::DeviceEntry EntryOf(const Port& port) const;

  std::filesystem::path socketPath_;
  std::filesystem::path controlPath_;
  int listenFd_ = -1;
  int controlFd_ = -1;
  std::thread acceptThread_;
  std::thread controlThread_;
  std::thread timerThread_;
  bool stopping_ = false;
  bool direct_ = true;
  bool registered_ = false;
  bool alreadyServed_ = false;

  mutable std::mutex mutex_;
  std::condition_variable timerCv_;
  bool timerKick_ = false;
  std::map<std::string, std::shared_ptr<Port>> ports_;   // by path, plugged or not
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<uint64_t, std::thread> connectionThreads_;  // by serial number
  std::vector<uint64_t> endedThreads_;                 // served connections that ended
  uint64_t nextThread_ = 0;
  PlugHook plugHook_;
  ConnectionEndHook connectionEndHook_;
  uint16_t nextPort_ = 1;
};

}  // namespace px::emu
