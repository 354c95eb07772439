// The service's control socket: who may send what, each connection read
// side by side and bounded per user, and whole requests handed to the
// service's dispatcher (see service_control_socket.h).
#include "service_control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "access.h"
#include "platform/eventlog.h"
#include "platform/setupapi.h"
#include "platform/textconv.h"

namespace px::svc {

void LogRefusal(const std::wstring& source, const std::wstring& text) {
  WriteEventLog(source, EVENTLOG_WARNING_TYPE, 0, {text});
  std::fprintf(stderr, "%s: %s\n", WideToUtf8(source).c_str(), WideToUtf8(text).c_str());
}

namespace {

// How long the loop leaves the socket alone when the process is out of
// descriptors (real ms): the waiting connection stays readable, and trying
// again at once would spin until one comes free.
constexpr long long kOutOfDescriptorsMs = 100;

// Whether the event data of a control is what its handler will read: a
// device record whose sizes agree and whose interface name ends inside it,
// a session record of its own size, nothing for the other controls.
bool ValidEventData(DWORD control, const std::vector<uint8_t>& data) {
  switch (control) {
    case SERVICE_CONTROL_DEVICEEVENT: {
      if (data.size() < sizeof(DEV_BROADCAST_HDR)) return false;
      DEV_BROADCAST_HDR h;
      std::memcpy(&h, data.data(), sizeof h);
      if (h.dbch_size != data.size()) return false;
      if (h.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return true;
      size_t nameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
      if (data.size() < nameAt + sizeof(WCHAR) || (data.size() - nameAt) % sizeof(WCHAR)) return false;
      for (size_t at = nameAt; at < data.size(); at += sizeof(WCHAR)) {
        WCHAR c;
        std::memcpy(&c, data.data() + at, sizeof c);
        if (c == 0) return true;
      }
      return false;
    }
    case SERVICE_CONTROL_SESSIONCHANGE:
      return data.size() == sizeof(WTSSESSION_NOTIFICATION);
    default:
      return data.empty();
  }
}

// Whether `user` is the service's own user or the superuser: the users
// the service manager runs as.
bool OwnersUser(uid_t user) { return user == geteuid() || user == 0; }

// Whether `user` may send `control`.  Members of the scanner group may ask
// what the service does (an interrogate) and send it the service's own
// controls (128-255).  The rest is the service manager's, which runs as
// the owner (or the superuser): stopping, pausing or going on again, as on
// a machine where users may query a service but only its administrators
// stop it, and the device, power and session events, which a member could
// forge (a power suspend stops the host's button thread, a removal marks
// the scanner gone).  A member must not keep the owner's host down.
bool MayControl(uid_t user, DWORD control) { return OwnersUser(user) || MemberMaySend(control); }

// A connection not taken is answered before it may send a thing:
// ERROR_ACCESS_DENIED for a peer that is neither this user nor of the
// scanner group (said in the log), ERROR_BUSY for one whose user has no
// room left.
void Refuse(const ControlSocket& s, int fd, const PeerIdentity& who, DWORD error) {
  if (error == ERROR_ACCESS_DENIED)
    LogRefusal(s.name, L"Control request refused: process " + std::to_wstring(who.pid) + L" of user " +
                            std::to_wstring(who.uid) + L" is not of this user or the scanner group");
  ControlReply r{kWireMagic, error, SERVICE_STATUS{}};
  send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  // Whatever it sent is dropped unread, without a reset that could cost
  // it the answer.
  char sink[256];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  close(fd);
}

// A connection of the control socket and what it has sent so far.
struct PendingControl {
  int fd = -1;
  uid_t user = 0;
  uint64_t order = 0;
  long long deadline = 0;  // real ms
  ControlRequest req{};
  size_t got = 0;  // bytes of `req`, then of `data`
  std::vector<uint8_t> data;
};

// Reads what a connection has sent.  True when it is done with: its
// request queued or answered, or the connection closed (cut short, too
// large, not of the wire).
bool ReadControl(const ControlSocket& s, PendingControl& c) {
  uint8_t* at;
  size_t want;
  if (c.got < sizeof c.req) {
    at = reinterpret_cast<uint8_t*>(&c.req) + c.got;
    want = sizeof c.req - c.got;
  } else {
    at = c.data.data() + (c.got - sizeof c.req);
    want = c.req.size - (c.got - sizeof c.req);
  }
  const ssize_t n = want ? recv(c.fd, at, want, MSG_DONTWAIT) : 0;
  if (want && n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (want && n <= 0) {
    close(c.fd);
    return true;
  }
  c.got += static_cast<size_t>(n);
  if (c.got == sizeof c.req) {
    if (c.req.magic != kWireMagic || c.req.size > kMaxControlData) {
      close(c.fd);
      return true;
    }
    c.data.resize(c.req.size);
  }
  if (c.got < sizeof c.req || c.got < sizeof c.req + c.req.size) return false;
  const DWORD e = !MayControl(c.user, c.req.control)         ? ERROR_ACCESS_DENIED
                  : !ValidEventData(c.req.control, c.data) ? ERROR_INVALID_PARAMETER
                                                           : ERROR_SUCCESS;
  s.take(c.fd, c.user, c.req, std::move(c.data), e);
  return true;
}

}  // namespace

// The control socket's connections, read side by side and bounded per
// user (service_internal.h): a peer that connects and says nothing holds
// its own place only, never another caller's turn, and a peer's requests
// still queued for the handler count in its share, so no peer holds more
// of the service's descriptors or of its handler's time than its share.
void ServeControlSocket(const ControlSocket& s) {
  pthread_setname_np(pthread_self(), "px-svc-listen");
  fcntl(s.listenFd, F_SETFL, fcntl(s.listenFd, F_GETFL) | O_NONBLOCK);
  std::vector<PendingControl> pending;
  std::vector<pollfd> p;
  uint64_t accepted = 0;
  long long acceptAgainAt = 0;  // real ms; later than now while out of descriptors
  for (;;) {
    const long long now = RealClockMs();
    const bool accepting = now >= acceptAgainAt;
    p.assign({{s.listenFd, static_cast<short>(accepting ? POLLIN : 0), 0}, {s.wakeFd, POLLIN, 0}});
    long long ms = accepting ? -1 : acceptAgainAt - now;
    for (const PendingControl& c : pending) {
      p.push_back({c.fd, POLLIN, 0});
      const long long left = c.deadline > now ? c.deadline - now : 0;
      if (ms < 0 || left < ms) ms = left;
    }
    if (poll(p.data(), p.size(), static_cast<int>(ms)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    const long long after = RealClockMs();
    std::vector<PendingControl> left;
    for (size_t i = 0; i < pending.size(); ++i) {
      PendingControl& c = pending[i];
      if (p[2 + i].revents && ReadControl(s, c)) continue;
      if (after >= c.deadline) {
        close(c.fd);
        continue;
      }
      left.push_back(std::move(c));
    }
    pending = std::move(left);
    if (!p[0].revents) continue;
    // What the handler still owes a member; only the dispatcher takes from
    // it meanwhile.  The owner's own controls queue as they always did (a
    // handler that hangs times them out, never turns them away).
    std::vector<HeldRequest> taken;
    s.taken(taken);
    taken.erase(std::remove_if(taken.begin(), taken.end(), [](const HeldRequest& h) { return OwnersUser(h.user); }),
                taken.end());
    const auto makeRoom = [&](uid_t user) {
      // The owner's connections are its own to bound: taken, as its
      // requests queue, however many come in one turn (their bytes are
      // there, only not read yet).
      if (OwnersUser(user)) return true;
      // The connections still owing their request first: RoomFor's index
      // of one to close is then an index of `pending`.
      std::vector<HeldRequest> held;
      for (const PendingControl& c : pending) held.push_back({c.user, c.order, true});
      held.insert(held.end(), taken.begin(), taken.end());
      const size_t room = RoomFor(held, user);
      if (room == kNoRoom) return false;
      if (room < pending.size()) {
        close(pending[room].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(room));
      }
      return true;
    };
    const auto take = [&](int fd, const PeerIdentity& who) {
      PendingControl c;
      c.fd = fd;
      c.user = who.uid;
      c.order = ++accepted;
      c.deadline = RealClockMs() + kRequestMs;
      pending.push_back(std::move(c));
    };
    if (AcceptBounded(
            s.listenFd,
            {makeRoom, [&](int fd, const PeerIdentity& who, DWORD error) { Refuse(s, fd, who, error); }, take}) != 0)
      acceptAgainAt = RealClockMs() + kOutOfDescriptorsMs;
  }
  for (const PendingControl& c : pending) close(c.fd);
}

}  // namespace px::svc
