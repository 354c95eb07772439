// Local servers: a listening socket per class, a thread per connection, the
// peer rule, what peers may hold, the frame loop and the caller's identity.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "access.h"
#include "com_internal.h"
#include "comwire.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/guid.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/winreg.h"
#include "waitable.h"

extern "C" const IID IID_IPxProxyStubFactory{
    0x5C3E7A10, 0x8F2B, 0x4D61, {0xA4, 0x0E, 0x71, 0x9B, 0x22, 0x5D, 0xC3, 0x01}};

namespace px {
namespace detail {
namespace {

// ---- Server process lock count ------------------------------------------------
px::Mutex g_idleLock;
std::condition_variable g_idleChanged;
ULONG g_serverLocks GUARDED_BY(g_idleLock) = 0;
// Connection threads that have not yet let go of their objects.
ULONG g_connectionThreads GUARDED_BY(g_idleLock) = 0;
// How long the end of a service waits for them (platform clock).
constexpr ULONGLONG kConnectionsEndMs = 20000;

void ConnectionThreadStarts() {
  px::MutexLock hold(g_idleLock);
  ++g_connectionThreads;
}

void ConnectionThreadEnds() {
  px::MutexLock hold(g_idleLock);
  --g_connectionThreads;
  g_idleChanged.notify_all();
}

// Recorded by CoInitializeSecurity, which a server program calls once, on
// its main thread, before it registers a class; nothing reads it back.
struct SecurityRecord {
  bool set = false;
  bool hadDescriptor = false;
  DWORD authnLevel = 0;
  DWORD impLevel = 0;
} g_security;

// ---- The caller of the call in flight on this thread --------------------------
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t userKey = 0;  // the user whose connections and share this one counts against
  std::shared_ptr<KernelObject> process;  // over the pidfd taken at accept
  int fd = -1;  // the connection's socket, whose close CoTestCancel sees
  Waitable* callsEnd = nullptr;  // its slot's: cuts the waits of its calls off
};
thread_local const Peer* t_caller = nullptr;

// The caller of the call in flight on this thread, and the cut-off of the
// waits the call makes.
struct CallerScope {
  explicit CallerScope(const Peer* p) : before(SetThreadWaitCutOff(p->callsEnd)) { t_caller = p; }
  ~CallerScope() {
    t_caller = nullptr;
    SetThreadWaitCutOff(before);
  }
  Waitable* before;
};

// Set once, at the end of the service: from then on the calls of a
// connection wait for nothing (waitable.h).
class CallsEnd final : public Waitable {
 public:
  const char* Kind() const override { return "calls end"; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = false;
    return &word_;
  }
  bool TryAcquire() override { return IsSignaled(); }
  bool IsSignaled() override { return ended_.load(std::memory_order_acquire); }
  void Signal() {
    ended_.store(true, std::memory_order_release);
    SignalWord(&word_, false);
  }

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> ended_{false};
};

void IgnoreSigpipeOnce() {
  // Sockets are written with MSG_NOSIGNAL; this covers any other write.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// ---- The peer rule -------------------------------------------------------------
// The platform's one rule for every socket it serves (access.h): our own
// user, or a member of the scanner group.  No descriptor a server passes
// widens it.
bool PeerAllowed(int fd, Peer* peer) {
  PeerIdentity who;
  bool allowed = px::PeerAllowed(fd, &who);
  peer->pid = who.pid;
  peer->uid = who.uid;
  peer->gid = who.gid;
  return allowed;
}

// ---- What peers may hold -------------------------------------------------------
// Every connection holds a thread and two descriptors (the socket and the
// peer's pidfd) while it lives.  Peers that connect and say nothing must not
// take them all from real clients: a connection that has not brought its
// activation in time is closed, and the connections of one peer user, and
// all of them, are bounded.
//
// Past a bound, idle connections make room: when a user would pass the
// connections one user may hold, that user's connection idle the longest
// goes; when the server is full, the one idle the longest of the user holding the most, provided that
// user holds at least two more than the newcomer's (so no user is brought
// below the newcomer's count, and an application holding its one or two
// connections open while its user works keeps them).  A connection in a
// call never goes.  Only when nothing can go is the newcomer answered "too
// busy" and closed at accept, before it holds a thread.  So idle peers,
// activated or not, never keep another user out.
constexpr const wchar_t* kRefusalSource = L"DCOM";
// One user's refusals and closed connections are logged at most this often
// (platform clock), with how many there were; a peer that hammers the
// socket cannot fill the log.
constexpr ULONGLONG kRefusalLogMs = 10000;

// The answer to an activation the server will not read ("too busy", "out
// of descriptors").  Twenty bytes fit any empty socket buffer.
void AnswerActivation(int fd, HRESULT hr) {
  struct {
    ComFrameHeader header;
    uint32_t result;
  } reply{{sizeof(uint32_t), kComMethodActivate, 0, kComFrameReply}, static_cast<uint32_t>(hr)};
  static_assert(sizeof reply == sizeof(ComFrameHeader) + sizeof(uint32_t));
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The last frame of an activated connection closed to make room, so that
// its client says why at its next call rather than that the server is gone.
// Never waits: a client whose socket is full learns only that the
// connection ended.
void TellClosedToMakeRoom(int fd) {
  struct {
    ComFrameHeader header;
    uint32_t result;
  } notice{{sizeof(uint32_t), 0, 0, kComFrameClosed}, static_cast<uint32_t>(kComServerTooBusy)};
  static_assert(sizeof notice == sizeof(ComFrameHeader) + sizeof(uint32_t));
  send(fd, &notice, sizeof notice, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One connection's place among its peer user's connections.  Made at accept, freed
// by the connection's thread at its end; every member but `fd` and
// `callsEnd` is guarded by the places' lock.
struct Slot {
  int fd = -1;
  CallsEnd callsEnd;  // signalled at the service's end
  uint64_t user = 0;
  uint64_t order = 0;       // accept order, between connections idle since the same tick
  ULONGLONG idleSince = 0;  // accept, or the last reply sent
  bool inCall = false;      // from a whole frame read until its reply has gone
  bool activated = false;
  bool evicted = false;     // closed to make room; no longer counted
};

struct PeerConnections {
  struct Refused {
    unsigned unlogged = 0;
    ULONGLONG loggedAt = 0;
    bool logged = false;
  };
  px::Mutex lock;
  LocalServerLimits limits GUARDED_BY(lock);
  unsigned total GUARDED_BY(lock) = 0;
  uint64_t accepted GUARDED_BY(lock) = 0;
  std::map<uint64_t, std::vector<Slot*>> byUser GUARDED_BY(lock);
  std::map<uint64_t, Refused> refused GUARDED_BY(lock);
  std::map<uint64_t, Refused> evicted GUARDED_BY(lock);
};

PeerConnections& Connections() {
  static auto* places = new PeerConnections;  // detached connection threads outlive static destruction
  return *places;
}

// Whether a line about `user` is due in `record` now: the first, then one
// every kRefusalLogMs with the count since the last.  `*count` gets that
// count.
bool LineDue(std::map<uint64_t, PeerConnections::Refused>& record, uint64_t user, ULONGLONG now, unsigned* count) {
  PeerConnections::Refused& r = record[user];
  ++r.unlogged;
  if (r.logged && now - r.loggedAt < kRefusalLogMs) return false;
  *count = r.unlogged;
  r.unlogged = 0;
  r.loggedAt = now;
  r.logged = true;
  return true;
}

bool IdleBefore(const Slot* a, const Slot* b) {
  return a->idleSince != b->idleSince ? a->idleSince < b->idleSince : a->order < b->order;
}

// The connection of `slots` idle the longest, or null when all are in calls.
Slot* LongestIdle(const std::vector<Slot*>& slots) {
  Slot* best = nullptr;
  for (Slot* slot : slots)
    if (!slot->inCall && (!best || IdleBefore(slot, best))) best = slot;
  return best;
}

// The connection to close for a newcomer of `user` past a bound, or null.
Slot* ChooseEviction(PeerConnections& s, uint64_t user, bool userFull) REQUIRES(s.lock) {
  auto mine = s.byUser.find(user);
  const size_t held = mine == s.byUser.end() ? 0 : mine->second.size();
  if (userFull) return LongestIdle(mine->second);
  Slot* best = nullptr;
  size_t bestHeld = 0;
  for (auto& [other, slots] : s.byUser) {
    if (other == user || slots.size() < held + 2 || slots.size() < bestHeld) continue;
    Slot* idle = LongestIdle(slots);
    if (!idle) continue;
    if (slots.size() > bestHeld || IdleBefore(idle, best)) {
      best = idle;
      bestHeld = slots.size();
    }
  }
  return best;
}

// Takes the connection out of its user's places and ends it: a connection
// still waiting for its activation is answered "too busy" first; one that
// was activated simply ends, and its client's next call fails.  Its thread
// notices at once and releases its object.
void RemovePlace(PeerConnections& s, Slot* slot) REQUIRES(s.lock) {
  std::vector<Slot*>& slots = s.byUser[slot->user];
  slots.erase(std::find(slots.begin(), slots.end(), slot));
  if (slots.empty()) s.byUser.erase(slot->user);
  --s.total;
}

void Evict(PeerConnections& s, Slot* slot) REQUIRES(s.lock) {
  RemovePlace(s, slot);
  slot->evicted = true;
  if (!slot->activated) {
    AnswerActivation(slot->fd, kComServerTooBusy);
  } else {
    TellClosedToMakeRoom(slot->fd);
  }
  shutdown(slot->fd, SHUT_RDWR);
}

// Takes a place for a new connection of `user` on `fd`, making room past a
// bound as above.  Null when nothing can go; `*logLines` then, and for a
// connection closed to make room, gets the lines to log, when they are due.
Slot* TakeConnectionPlace(int fd, uint64_t user, const PeerIdentity& who, std::vector<std::wstring>* logLines) {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  const ULONGLONG now = GetTickCount64();
  auto mine = s.byUser.find(user);
  const bool userFull = mine != s.byUser.end() && mine->second.size() >= s.limits.connectionsPerUser;
  if (userFull || s.total >= s.limits.connectionsInAll) {
    if (Slot* victim = ChooseEviction(s, user, userFull)) {
      const uint64_t victimUser = victim->user;
      const bool activated = victim->activated;
      Evict(s, victim);
      unsigned count = 0;
      if (LineDue(s.evicted, victimUser, now, &count)) {
        wchar_t line[256];
        std::swprintf(line, sizeof line / sizeof line[0],
                      L"Closed the longest idle %ls connection of user %llu to take one of process %d (user %u): "
                      L"%ls (%u closed since the last report)",
                      activated ? L"activated" : L"unactivated", static_cast<unsigned long long>(victimUser),
                      static_cast<int>(who.pid), static_cast<unsigned>(who.uid),
                      userFull ? L"that user holds the most connections one user may hold"
                               : L"the server holds the most connections it takes",
                      count);
        logLines->push_back(line);
      }
    }
  }
  mine = s.byUser.find(user);
  const size_t held = mine == s.byUser.end() ? 0 : mine->second.size();
  if (held < s.limits.connectionsPerUser && s.total < s.limits.connectionsInAll) {
    auto* slot = new Slot;
    slot->fd = fd;
    slot->user = user;
    slot->order = ++s.accepted;
    slot->idleSince = now;
    s.byUser[user].push_back(slot);
    ++s.total;
    return slot;
  }
  unsigned count = 0;
  if (LineDue(s.refused, user, now, &count)) {
    wchar_t line[256];
    std::swprintf(line, sizeof line / sizeof line[0],
                  L"Refused a connection of process %d (user %u): %ls (%u refused since the last report)",
                  static_cast<int>(who.pid), static_cast<unsigned>(who.uid),
                  held >= s.limits.connectionsPerUser ? L"that user holds the most connections one user may hold"
                                                      : L"the server holds the most connections it takes",
                  count);
    logLines->push_back(line);
  }
  return nullptr;
}

// The connection's end: its place goes back (unless it was taken to make
// room already) and its slot is freed.
void ReturnConnectionPlace(Slot* slot) {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  if (!slot->evicted) RemovePlace(s, slot);
  if (s.byUser.count(slot->user) == 0) {
    // Nothing of the user's is left: neither are its records of refusals.
    auto r = s.refused.find(slot->user);
    if (r != s.refused.end() && r->second.unlogged == 0) s.refused.erase(r);
    auto e = s.evicted.find(slot->user);
    if (e != s.evicted.end() && e->second.unlogged == 0) s.evicted.erase(e);
  }
  delete slot;
}

// A whole frame has come: the connection is in a call until EndCall.  False
// when it was closed to make room meanwhile; the frame is then dropped.
bool BeginCall(Slot* slot) {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  if (slot->evicted) return false;
  slot->inCall = true;
  return true;
}

void EndCall(Slot* slot, bool activated) {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  slot->inCall = false;
  slot->activated = slot->activated || activated;
  slot->idleSince = GetTickCount64();
}

// The call has run and its reply waits for the peer to take it: the
// connection counts as idle meanwhile (since now), so a peer that never
// reads its replies holds no connection that room could not be made from.
// Answers the time by which the reply must have gone.
ULONGLONG BeginReply(Slot* slot) {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  slot->inCall = false;
  slot->idleSince = GetTickCount64();
  return slot->idleSince + s.limits.replyMs;
}

// The same deadline for the answer to an activation, during which the
// connection stays in its call: until its answer has gone it may still be
// answered "too busy", and two answers must not meet on the socket.
ULONGLONG ReplyDeadline() {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  return GetTickCount64() + s.limits.replyMs;
}

ULONGLONG ActivationDeadline() {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  return GetTickCount64() + s.limits.activationMs;
}

// The time by which the rest of a frame whose header has just come must
// have come.
ULONGLONG FrameRestDeadline() {
  PeerConnections& s = Connections();
  px::MutexLock hold(s.lock);
  return GetTickCount64() + s.limits.frameMs;
}


// The lines of refusals and closed connections are written by a thread of
// their own: the accept thread never waits for a file (the event log) or
// the standard error, whoever holds them up.  Lines are already at most one
// a user every kRefusalLogMs; past kMaxQueuedLines waiting the newest go.
constexpr size_t kMaxQueuedLines = 256;

struct RefusalLog {
  px::Mutex lock;
  std::condition_variable more;
  std::vector<std::wstring> lines GUARDED_BY(lock);
  bool writing GUARDED_BY(lock) = false;
};

RefusalLog& TheRefusalLog() {
  static auto* log = new RefusalLog;  // the writer outlives static destruction
  return *log;
}

void WriteRefusals() {
  RefusalLog& log = TheRefusalLog();
  for (;;) {
    std::vector<std::wstring> lines;
    {
      px::MutexLock hold(log.lock);
      while (log.lines.empty()) log.more.wait(hold.Native());
      lines.swap(log.lines);
    }
    for (const std::wstring& line : lines) {
      WriteEventLog(kRefusalSource, EVENTLOG_WARNING_TYPE, 0, {line});
      std::fprintf(stderr, "%ls: %ls\n", kRefusalSource, line.c_str());
    }
  }
}

void LogRefusal(const std::wstring& line) {
  RefusalLog& log = TheRefusalLog();
  px::MutexLock hold(log.lock);
  if (log.lines.size() >= kMaxQueuedLines) return;
  log.lines.push_back(line);
  if (!log.writing) {
    try {
      std::thread(WriteRefusals).detach();
      log.writing = true;
    } catch (...) {
      // No thread now: the next line tries again.
    }
  }
  log.more.notify_one();
}

// ---- Reading frames -------------------------------------------------------------
// A frame's bytes are taken in steps as they arrive, so that a peer that
// announces a large frame and sends little has the process commit little.
constexpr size_t kFrameStep = 64 * 1024;
// A buffer an earlier large frame left behind is given back before the next.
constexpr size_t kKeptFrameBuffer = 1024 * 1024;
// The longest real-time step of a wait for bytes, so that a time scale
// changed meanwhile is followed.
constexpr int kMaxReadWaitMs = 1000;

// Waits until fd has bytes (or its end) to read; false once `deadline`
// (GetTickCount64; 0 for none) has passed with nothing come.  Only the
// peer is timed: bytes that came while this process was slow still count.
bool WaitReadable(int fd, ULONGLONG deadline) {
  if (deadline == 0) return true;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const long long ms = now >= deadline ? 0 : ScaledToRealNs(deadline - now) / 1'000'000 + 1;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(ms, kMaxReadWaitMs)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && now >= deadline) return false;
  }
}

// Waits until fd takes bytes again; false once `deadline` has passed (the
// peer has not read) or the connection has ended.
bool WaitWritable(int fd, ULONGLONG deadline) {
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const long long ms = now >= deadline ? 0 : ScaledToRealNs(deadline - now) / 1'000'000 + 1;
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(ms, kMaxReadWaitMs)));
    if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && now >= deadline) return false;
  }
}

bool ReadAll(int fd, void* p, size_t n, ULONGLONG deadline) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    if (!WaitReadable(fd, deadline)) return false;
    ssize_t r = recv(fd, b, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- One connection -------------------------------------------------------------
// Everything a connection serves: the object, its interfaces' stubs.  Only
// the connection's own thread touches it (ServeConnection), and the test
// hook's caller (ComServeBytesForTests).
struct Connection {
  Peer peer;
  IUnknown* object = nullptr;
  std::vector<ComStub*> stubs;  // by interface number; null for none
  std::vector<IPxProxyStubFactory*> marshallers;
  std::vector<IID> iids;

  ~Connection() {
    for (ComStub* s : stubs) delete s;
    // The object goes before the marshaller modules that made its stubs.
    if (object) object->Release();
    for (IPxProxyStubFactory* m : marshallers)
      if (m) m->Release();
  }

  // Binds a stub for iid as the next interface number; E_NOINTERFACE when
  // the object or a marshaller lacks it.
  HRESULT AddInterface(REFIID iid, uint16_t* number) {
    if (!object) return E_UNEXPECTED;
    // An interface asked for again keeps its number.
    for (size_t i = 0; i < iids.size(); ++i) {
      if (IsEqualIID(iids[i], iid)) {
        *number = static_cast<uint16_t>(i);
        return S_OK;
      }
    }
    if (stubs.size() >= 0xFFFF) return E_OUTOFMEMORY;
    IUnknown* itf = nullptr;
    HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&itf));
    if (FAILED(hr) || !itf) return FAILED(hr) ? hr : E_NOINTERFACE;
    IPxProxyStubFactory* marshaller = IsEqualIID(iid, IID_IUnknown) ? nullptr : FindMarshaller(iid);
    ComStub* stub = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown)) {
      if (!marshaller || FAILED(marshaller->CreateStub(iid, itf, &stub)) || !stub) {
        itf->Release();
        if (marshaller) marshaller->Release();
        return E_NOINTERFACE;
      }
    }
    itf->Release();
    *number = static_cast<uint16_t>(stubs.size());
    stubs.push_back(stub);
    marshallers.push_back(marshaller);
    iids.push_back(iid);
    return S_OK;
  }
};

std::vector<uint8_t> ResultPayload(HRESULT hr) {
  std::vector<uint8_t> out;
  wire::Writer(&out).U32(static_cast<uint32_t>(hr));
  return out;
}

// What happens to a request whose header has come, before its payload is
// read: closed (a frame no client of ours sends), refused unread with an
// answer, or read and run.
enum class Admission { kClose, kRefuse, kRun };

Admission AdmitCall(const Connection& c, const ComFrameHeader& h, HRESULT* refusal) {
  if (h.flags != 0) return Admission::kClose;
  if (h.method == kComMethodQueryInterface) return h.length == sizeof(IID) ? Admission::kRun : Admission::kClose;
  const uint32_t iface = h.method >> 16, method = h.method & 0xFFFF;
  if (iface >= c.stubs.size() || !c.stubs[iface] || method >= c.stubs[iface]->MethodCount()) return Admission::kClose;
  if (h.length > c.stubs[iface]->Shape(static_cast<uint16_t>(method)).maxRequestBytes) {
    *refusal = kComRequestTooLarge;
    return Admission::kRefuse;
  }
  return Admission::kRun;
}

// What a request is charged while it runs: its bytes, and what decoding
// them can make (a text's characters take twice its bytes).
constexpr uint64_t kRequestCostFactor = 3;

// One admitted call of an activated connection.
void HandleCall(Connection& c, const ComFrameHeader& h, const uint8_t* payload, std::vector<uint8_t>* reply) {
  reply->clear();
  if (h.method == kComMethodQueryInterface) {
    IID iid;
    std::memcpy(&iid, payload, sizeof iid);
    uint16_t number = 0;
    HRESULT hr;
    {
      CallerScope scope(&c.peer);
      hr = c.AddInterface(iid, &number);
    }
    wire::Writer w(reply);
    w.U32(static_cast<uint32_t>(hr));
    w.U16(number);
    return;
  }
  const uint32_t iface = h.method >> 16, method = h.method & 0xFFFF;
  ComStub* stub = c.stubs[iface];
  HRESULT hr = E_OUTOFMEMORY;
  try {
    ComStubArgs args;
    if (!wire::DecodeStubArgs(args, payload, h.length, stub->Shape(static_cast<uint16_t>(method)).arguments)) {
      *reply = ResultPayload(kComBadStubData);
      return;
    }
    {
      CallerScope scope(&c.peer);
      wire::StubCallScope held(args);
      hr = stub->Invoke(static_cast<uint16_t>(method), args);
    }
    if (!wire::ReplyStubArgs(args, hr, reply)) *reply = ResultPayload(kComBadStubData);
    return;
  } catch (const std::bad_alloc&) {
    // The call ends; the connection and the process go on.  Whatever the
    // server did before it ran out is its own to have undone.
  }
  reply->clear();
  reply->shrink_to_fit();
  *reply = ResultPayload(hr);
}

// Activation: the first frame of a connection, the class and the interface.
constexpr uint32_t kActivationLength = 2 * sizeof(IID);

bool Activate(Connection& c, IUnknown* classObject, const ComFrameHeader& h, const uint8_t* payload,
              std::vector<uint8_t>* reply, bool* ok) {
  *ok = false;
  if (h.method != kComMethodActivate || h.flags != 0 || h.length != kActivationLength) return false;
  IID clsid, iid;
  std::memcpy(&clsid, payload, sizeof clsid);
  std::memcpy(&iid, payload + sizeof clsid, sizeof iid);
  IClassFactory* factory = nullptr;
  HRESULT hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr)) {
    CallerScope scope(&c.peer);
    hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&c.object));
    factory->Release();
    if (SUCCEEDED(hr) && !c.object) hr = E_NOINTERFACE;
    uint16_t number = 0;
    if (SUCCEEDED(hr)) hr = c.AddInterface(iid, &number);
  }
  *reply = ResultPayload(hr);
  *ok = SUCCEEDED(hr);
  return true;
}

// ---- Listening classes -------------------------------------------------------------
// Filled in by ListenLocalClass before its accept thread starts, read by
// that thread, and closed by CloseClass once the thread has been joined:
// no member is written while two threads may see it.
struct ListeningClass {
  CLSID clsid;
  IUnknown* classObject = nullptr;
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};
  int lockFd = -1;
  // Held for the moment the process runs out of descriptors (AcceptLoop).
  int spareFd = -1;
  std::string socketPath;
  std::thread acceptThread;
};

px::Mutex g_classesLock;
std::map<DWORD, ListeningClass*> g_classes GUARDED_BY(g_classesLock);

// A connection's buffers are given back after a call that made them larger
// than this: a peer's large call is not held while it sits idle.
constexpr size_t kKeptCallBuffer = 64 * 1024;
// What the allocator of a server process gives back: a block of 1 MiB or
// more is mapped for itself and unmapped when freed, and an arena keeps at
// most 2 MiB free at its top.  Left to itself, glibc raises both to the
// largest block freed so far (up to 32 and 64 MiB), and each connection's
// thread allocates from an arena of its own: every arena a large call went
// through would keep that much for good.
constexpr int kServerMmapThreshold = 1024 * 1024;
constexpr int kServerTrimThreshold = 2 * 1024 * 1024;

void BoundWhatTheAllocatorKeeps() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kServerMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kServerTrimThreshold);
    // The first trim sets glibc's heap up where nothing has (a sanitizer's
    // allocator takes every malloc and mallopt), and that set-up is not
    // safe on two threads at once: it is made here, before any connection
    // can end and trim.
    malloc_trim(0);
  });
}

void GiveBackLarge(std::vector<uint8_t>* buffer) {
  if (buffer->capacity() > kKeptCallBuffer) std::vector<uint8_t>().swap(*buffer);
  buffer->clear();
}

// The calls of an activated connection, until it ends, sends a frame that
// ends it, or is closed to make room for another peer while idle between
// calls (see TakeConnectionPlace), which ends the wait for its next frame.
void ServeCalls(int fd, Connection& c, Slot* slot) {
  std::vector<uint8_t> payload, reply;
  ComFrameHeader h{};
  while (ReadFrameHeader(fd, &h, kComFrameCap, 0)) {
    const ULONGLONG restBy = FrameRestDeadline();
    HRESULT refusal = S_OK;
    const Admission admission = AdmitCall(c, h, &refusal);
    if (admission == Admission::kClose) return;
    // The request counts against its user's share as its bytes arrive,
    // and what decoding them makes before it is decoded.
    PeerCharge request;
    uint32_t got = 0;
    if (admission == Admission::kRun) {
      try {
        const auto charge = [&](uint32_t step) {
          refusal = request.Take(c.peer.userKey, step, 0);
          return refusal == S_OK;
        };
        if (!ReadFramePayload(fd, h.length, &payload, restBy, charge, &got) && refusal == S_OK) return;
      } catch (const std::bad_alloc&) {
        return;
      }
      if (refusal == S_OK) refusal = request.Take(c.peer.userKey, (kRequestCostFactor - 1) * uint64_t{h.length}, 0);
    }
    if (refusal != S_OK) {
      GiveBackLarge(&payload);
      request.Release();
      if (!DrainFramePayload(fd, h.length - got, restBy) || !BeginCall(slot)) return;
      const bool sent =
          SendFrame(fd, h.method, h.callId, kComFrameReply, ResultPayload(refusal), BeginReply(slot));
      EndCall(slot, true);
      if (!sent) return;
      continue;
    }
    // The whole frame has come: the connection is in a call, and no longer
    // idle, until its reply has gone (a connection closed to make room
    // meanwhile drops the frame).
    if (!BeginCall(slot)) return;
    HandleCall(c, h, payload.data(), &reply);
    GiveBackLarge(&payload);
    // The reply is the server's product: its bytes count too while they go.
    PeerCharge answer;
    if (answer.Take(c.peer.userKey, reply.size(), 0) != S_OK) {
      reply = ResultPayload(kComQuotaExceeded);
    }
    request.Release();
    const bool sent = SendFrame(fd, h.method, h.callId, kComFrameReply, reply, BeginReply(slot));
    EndCall(slot, true);
    GiveBackLarge(&reply);
    if (!sent) return;
  }
}

void ServeConnection(int fd, IUnknown* classObject, Slot* slot, uint64_t user) {
  try {
    const ULONGLONG activateBy = ActivationDeadline();
    Connection c;
    std::vector<uint8_t> payload, reply;
    ComFrameHeader h{};
    bool activated = false;
    // Everything of a connection, the peer check and its first frame too,
    // happens here, so one slow peer never holds up the accept loop.
    if (PeerAllowed(fd, &c.peer)) {
      c.peer.userKey = user;
      c.peer.fd = fd;
      c.peer.callsEnd = &slot->callsEnd;
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.peer.pid, 0));
      if (pidfd >= 0) {
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        c.peer.process = ProcessObjectFromPidfd(pidfd, static_cast<DWORD>(c.peer.pid));
      } else if (errno == EMFILE || errno == ENFILE) {
        // Said as what it is, not as a refusal of the peer.
        AnswerActivation(fd, kComOutOfDescriptors);
      }
      if (c.peer.process && ReadFrame(fd, &h, &payload, kActivationLength, activateBy) && BeginCall(slot)) {
        const bool answered = Activate(c, classObject, h, payload.data(), &reply, &activated) &&
                              SendFrame(fd, h.method, h.callId, kComFrameReply, reply, ReplyDeadline());
        EndCall(slot, activated);
        if (answered && activated) ServeCalls(fd, c, slot);
      }
    }
    // The connection ends here: the object is released on this thread,
    // after the call in flight has returned.
  } catch (...) {
    // Nothing of a connection ends the process: the connection ends.
  }
  // The place first: a peer that sees the end may connect again at once.
  // The slot goes with it, so the socket is closed after: a connection
  // closed to make room is shut down under the places' lock, never after
  // its descriptor could name another.
  ReturnConnectionPlace(slot);
  close(fd);
  classObject->Release();
  CoReleaseServerProcess();
  // What the connection's object and calls freed in the middle of an
  // arena goes back to the system too.
  malloc_trim(0);
  ConnectionThreadEnds();
}

void AcceptLoop(ListeningClass* lc) {
  for (;;) {
    pollfd fds[2] = {{lc->listenFd, POLLIN, 0}, {lc->wakeFd[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(lc->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && lc->spareFd >= 0) {
      // Out of descriptors: the spare one takes the connection long enough
      // to tell the peer so, rather than leave it waiting in the backlog.
      close(lc->spareFd);
      fd = accept4(lc->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        AnswerActivation(fd, kComOutOfDescriptors);
        close(fd);
        fd = -1;
      }
      lc->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      usleep(10000);
      continue;
    }
    if (fd < 0) {
      // Out of memory: give the connections that end a moment.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(10000);
      continue;
    }
    PeerIdentity who;
    if (!PeerCredentials(fd, &who)) {
      close(fd);
      continue;
    }
    std::vector<std::wstring> lines;
    const uint64_t user = PeerUserKey(who);
    Slot* slot = TakeConnectionPlace(fd, user, who, &lines);
    for (const std::wstring& line : lines) LogRefusal(line);
    if (!slot) {
      AnswerActivation(fd, kComServerTooBusy);
      close(fd);
      continue;
    }
    // Counted at once, so an idle shutdown cannot slip between accept and
    // the connection's thread.
    CoAddRefServerProcess();
    lc->classObject->AddRef();
    IUnknown* classObject = lc->classObject;
    ConnectionThreadStarts();
    try {
      std::thread(ServeConnection, fd, classObject, slot, user).detach();
    } catch (...) {
      ReturnConnectionPlace(slot);
      close(fd);
      classObject->Release();
      CoReleaseServerProcess();
      ConnectionThreadEnds();
    }
  }
}

void CloseClass(ListeningClass* lc) {
  if (lc->acceptThread.joinable()) {
    char b = 1;
    (void)!write(lc->wakeFd[1], &b, 1);
    lc->acceptThread.join();
  }
  if (lc->listenFd >= 0) {
    // The name goes first, so a new activation starts a new server.
    unlink(lc->socketPath.c_str());
    close(lc->listenFd);
  }
  for (int f : lc->wakeFd)
    if (f >= 0) close(f);
  if (lc->lockFd >= 0) close(lc->lockFd);  // releases the class
  if (lc->spareFd >= 0) close(lc->spareFd);
  if (lc->classObject) lc->classObject->Release();
  delete lc;
}

}  // namespace

void ApplyObjectAccess(const std::string& path, mode_t mode) {
  gid_t scanner = ScannerGroup();
  if (scanner != static_cast<gid_t>(-1)) {
    if (chown(path.c_str(), static_cast<uid_t>(-1), scanner) != 0) {
      // Not a member of the scanner group: the user's own group keeps it.
    }
  }
  chmod(path.c_str(), mode);
}

int OpenClassLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A link or another's file this account may not open: out of the way
      // when it may remove it.
      if ((errno == ELOOP || errno == EACCES) && attempt == 0 && unlink(path.c_str()) == 0) continue;
      if (errno == ELOOP) errno = EACCES;
      return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      // Whatever an older installation or the umask gave it: ours alone.
      if ((st.st_mode & 07777) != 0600) fchmod(fd, 0600);
      return fd;
    }
    close(fd);
    if (attempt == 0 && unlink(path.c_str()) == 0) continue;
    errno = EACCES;
    return -1;
  }
  errno = EACCES;
  return -1;
}

std::string ComFolder() { return SharedRootSubfolder("com").string(); }

std::string ClassSocketPath(REFCLSID clsid) { return ComFolder() + "/" + GuidToUtf8(clsid); }

bool SendFrame(int fd, uint32_t method, uint32_t callId, uint32_t flags, const std::vector<uint8_t>& payload,
               ULONGLONG deadline) {
  if (payload.size() > kComFrameCap) return false;
  ComFrameHeader h{static_cast<uint32_t>(payload.size()), method, callId, flags};
  iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  size_t total = sizeof h + payload.size(), sent = 0;
  while (sent < total) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | (deadline != 0 ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline != 0 && WaitWritable(fd, deadline)) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
    // Step the vectors past what went.
    size_t skip = static_cast<size_t>(n);
    while (skip > 0 && msg.msg_iovlen > 0) {
      if (skip >= msg.msg_iov->iov_len) {
        skip -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      } else {
        msg.msg_iov->iov_base = static_cast<uint8_t*>(msg.msg_iov->iov_base) + skip;
        msg.msg_iov->iov_len -= skip;
        skip = 0;
      }
    }
  }
  return true;
}


bool ReadFrameHeader(int fd, ComFrameHeader* header, uint32_t maxLength, ULONGLONG deadline) {
  if (!ReadAll(fd, header, sizeof *header, deadline)) return false;
  return header->length <= maxLength && header->length <= kComFrameCap;
}

bool ReadFramePayload(int fd, uint32_t length, std::vector<uint8_t>* payload, ULONGLONG deadline,
                      const std::function<bool(uint32_t step)>& beforeStep, uint32_t* got) {
  payload->clear();
  uint32_t have = 0;
  while (have < length) {
    const uint32_t step = std::min<uint32_t>(length - have, kFrameStep);
    if (beforeStep && !beforeStep(step)) break;
    payload->resize(have + step);
    if (!ReadAll(fd, payload->data() + have, step, deadline)) break;
    have += step;
  }
  if (got) *got = have;
  return have == length;
}

bool DrainFramePayload(int fd, uint32_t length, ULONGLONG deadline) {
  uint8_t sink[4096];
  for (size_t left = length; left > 0;) {
    const size_t step = std::min(left, sizeof sink);
    if (!ReadAll(fd, sink, step, deadline)) return false;
    left -= step;
  }
  return true;
}

bool ReadFrame(int fd, ComFrameHeader* header, std::vector<uint8_t>* payload, uint32_t maxLength,
               ULONGLONG deadline) {
  if (!ReadFrameHeader(fd, header, maxLength, deadline)) return false;
  if (payload->capacity() > kKeptFrameBuffer) std::vector<uint8_t>().swap(*payload);
  return ReadFramePayload(fd, header->length, payload, deadline);
}

IPxProxyStubFactory* FindMarshaller(REFIID iid) {
  std::wstring key = L"Interface\\" + GuidToString(iid) + L"\\ProxyStubClsid32";
  wchar_t buffer[64] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return nullptr;
  CLSID clsid;
  if (CLSIDFromString(buffer, &clsid) != S_OK) return nullptr;
  IPxProxyStubFactory* factory = nullptr;
  if (FAILED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IPxProxyStubFactory,
                              reinterpret_cast<void**>(&factory))))
    return nullptr;
  return factory;
}

HRESULT ListenLocalClass(REFCLSID clsid, IUnknown* classObject, DWORD cookie) {
  IgnoreSigpipeOnce();
  auto* lc = new ListeningClass();
  lc->clsid = clsid;
  lc->classObject = classObject;
  classObject->AddRef();
  lc->socketPath = ClassSocketPath(clsid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (lc->socketPath.size() >= sizeof addr.sun_path) {
    CloseClass(lc);
    return HRESULT_FROM_WIN32(206);  // ERROR_FILENAME_EXCED_RANGE
  }
  std::memcpy(addr.sun_path, lc->socketPath.c_str(), lc->socketPath.size() + 1);

  // One process holds a class: the lock file says which.
  std::string lockPath = lc->socketPath + ".lock";
  lc->lockFd = OpenClassLockFile(lockPath);
  if (lc->lockFd < 0) {
    CloseClass(lc);
    return E_ACCESSDENIED;
  }
  if (flock(lc->lockFd, LOCK_EX | LOCK_NB) != 0) {
    CloseClass(lc);
    return CO_E_OBJISREG;
  }
  // A socket left by a server that died is ours to replace.
  unlink(lc->socketPath.c_str());
  lc->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lc->listenFd < 0 || pipe2(lc->wakeFd, O_CLOEXEC) != 0 ||
      bind(lc->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    HRESULT hr = HRESULT_FROM_WIN32(errno == EACCES ? 5 : 1722);
    CloseClass(lc);
    return hr;
  }
  ApplyObjectAccess(lc->socketPath, 0660);
  if (listen(lc->listenFd, 128) != 0) {
    CloseClass(lc);
    return E_FAIL;
  }
  {
    PeerConnections& places = Connections();
    unsigned connections;
    {
      px::MutexLock hold(places.lock);
      connections = places.limits.connectionsInAll;
    }
    RaiseDescriptorLimitForPeers(connections);
  }
  BoundWhatTheAllocatorKeeps();
  lc->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  lc->acceptThread = std::thread(AcceptLoop, lc);
  px::MutexLock hold(g_classesLock);
  g_classes[cookie] = lc;
  return S_OK;
}

void StopLocalClass(DWORD cookie) {
  ListeningClass* lc = nullptr;
  {
    px::MutexLock hold(g_classesLock);
    auto it = g_classes.find(cookie);
    if (it == g_classes.end()) return;
    lc = it->second;
    g_classes.erase(it);
  }
  CloseClass(lc);
}

void RecordSecurity(bool hadDescriptor, DWORD authnLevel, DWORD impLevel) {
  g_security = SecurityRecord{true, hadDescriptor, authnLevel, impLevel};
}

}  // namespace detail

void SetLocalServerLimitsForTests(const LocalServerLimits& limits) {
  detail::PeerConnections& s = detail::Connections();
  px::MutexLock hold(s.lock);
  s.limits = limits;
}

HRESULT CoGetCallerIdentity(ComCallerIdentity* identity) {
  if (!identity) return E_POINTER;
  *identity = ComCallerIdentity{};
  const detail::Peer* p = detail::t_caller;
  if (!p || !p->process) return E_FAIL;
  identity->processId = static_cast<DWORD>(p->pid);
  identity->user = p->uid;
  identity->group = p->gid;
  identity->process = InsertHandle(p->process);
  return S_OK;
}

void EndServedConnections() {
  {
    detail::PeerConnections& s = detail::Connections();
    px::MutexLock hold(s.lock);
    // Under the places' lock: a connection's socket is closed only after
    // its place has gone, so no descriptor here names another file.
    // The waits of a call in flight end too, whatever their time-out (a
    // lock asked for with a client's longer one): the call returns.
    for (auto& [user, slots] : s.byUser)
      for (detail::Slot* slot : slots) {
        shutdown(slot->fd, SHUT_RDWR);
        slot->callsEnd.Signal();
      }
  }
  // Each connection's thread releases its objects once its call in flight
  // has returned; the server's own objects, which those reach, must still
  // be there then, so the end of the service waits for that.
  px::MutexLock hold(detail::g_idleLock);
  const ULONGLONG until = GetTickCount64() + detail::kConnectionsEndMs;
  while (detail::g_connectionThreads != 0) {
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return;
    long long ns = ScaledToRealNs(until - now);
    if (ns > 20'000'000) ns = 20'000'000;
    detail::g_idleChanged.wait_for(hold.Native(), std::chrono::nanoseconds(ns));
  }
}

HRESULT CoTestCancel() {
  const detail::Peer* p = detail::t_caller;
  if (!p || p->fd < 0) return S_FALSE;
  // A peer that closed its socket, or whose process ended, leaves ours
  // hung up; bytes of a call it sent before still wait unread beside that.
  pollfd connection{p->fd, 0, 0};
  int r;
  do {
    r = poll(&connection, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (connection.revents & (POLLHUP | POLLERR)) != 0 ? RPC_E_CALL_CANCELED : S_FALSE;
}

HRESULT CoChargeCaller(uint64_t bytes, unsigned descriptors, PeerCharge* charge) {
  if (!charge) return E_POINTER;
  const detail::Peer* p = detail::t_caller;
  if (!p || !p->process) return S_OK;
  return charge->Take(p->userKey, bytes, descriptors);
}

ULONG ServerProcessLockCount() {
  px::MutexLock hold(detail::g_idleLock);
  return detail::g_serverLocks;
}

bool WaitForServerProcessIdle(DWORD idleMs, HANDLE stopEvent) {
  px::MutexLock hold(detail::g_idleLock);
  ULONGLONG idleSince = GetTickCount64();
  for (;;) {
    if (stopEvent && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return false;
    ULONGLONG now = GetTickCount64();
    if (detail::g_serverLocks != 0) idleSince = now;
    if (detail::g_serverLocks == 0 && now - idleSince >= idleMs) return true;
    // Short real-time steps: the stop event is not ours to wait on here.
    ULONGLONG left = detail::g_serverLocks == 0 ? idleMs - (now - idleSince) : idleMs;
    long long ns = ScaledToRealNs(left);
    if (ns > 20'000'000) ns = 20'000'000;
    if (ns < 1'000'000) ns = 1'000'000;
    detail::g_idleChanged.wait_for(hold.Native(), std::chrono::nanoseconds(ns));
  }
}

bool ComServeBytesForTests(const uint8_t* data, size_t size, ComStub* stub, std::vector<uint8_t>* replies) {
  detail::Connection c;
  // A recording stand-in for the object: the stub is interface 0.
  c.stubs.push_back(stub);
  c.marshallers.push_back(nullptr);
  c.iids.push_back(IID_NULL);
  std::vector<uint8_t> reply;
  bool open = true;
  size_t at = 0;
  while (at < size) {
    ComFrameHeader h{};
    if (size - at < sizeof h) {
      open = false;
      break;
    }
    std::memcpy(&h, data + at, sizeof h);
    at += sizeof h;
    if (h.length > kComFrameCap || h.length > size - at) {
      open = false;
      break;
    }
    HRESULT refusal = S_OK;
    const detail::Admission admission = detail::AdmitCall(c, h, &refusal);
    if (admission == detail::Admission::kClose) {
      open = false;
      break;
    }
    if (admission == detail::Admission::kRefuse)
      reply = detail::ResultPayload(refusal);
    else
      detail::HandleCall(c, h, data + at, &reply);
    at += h.length;
    if (replies) {
      ComFrameHeader rh{static_cast<uint32_t>(reply.size()), h.method, h.callId, kComFrameReply};
      const auto* b = reinterpret_cast<const uint8_t*>(&rh);
      replies->insert(replies->end(), b, b + sizeof rh);
      replies->insert(replies->end(), reply.begin(), reply.end());
    }
  }
  c.stubs.clear();  // the caller's
  return open;
}

namespace {

void PutLe(std::vector<uint8_t>* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// S-1-22-<kind>-<id>: the Unix user (1) and group (2) identifiers.
void PutUnixSid(std::vector<uint8_t>* out, uint32_t kind, uint32_t id) {
  out->insert(out->end(), {1, 2, 0, 0, 0, 0, 0, 22});
  PutLe(out, kind, 4);
  PutLe(out, id, 4);
}

constexpr uint32_t kUnixSidSize = 16;
constexpr uint32_t kSdHeaderSize = 20;
constexpr uint32_t kAclHeaderSize = 8;
constexpr uint32_t kAceSize = 8 + kUnixSidSize;

}  // namespace

std::vector<uint8_t> OwnerAndScannerGroupPermission() {
  const uid_t user = geteuid();
  const gid_t scanner = ScannerGroup();
  const uint32_t aces = scanner == static_cast<gid_t>(-1) ? 1 : 2;
  const uint32_t owner = kSdHeaderSize, group = owner + kUnixSidSize, dacl = group + kUnixSidSize;
  std::vector<uint8_t> sd;
  sd.push_back(1);  // revision
  sd.push_back(0);
  PutLe(&sd, 0x8004, 2);  // self-relative, DACL present
  PutLe(&sd, owner, 4);
  PutLe(&sd, group, 4);
  PutLe(&sd, 0, 4);  // no SACL
  PutLe(&sd, dacl, 4);
  PutUnixSid(&sd, 1, user);
  PutUnixSid(&sd, 1, user);
  sd.push_back(2);  // ACL revision
  sd.push_back(0);
  PutLe(&sd, kAclHeaderSize + aces * kAceSize, 2);
  PutLe(&sd, aces, 2);
  PutLe(&sd, 0, 2);
  auto allow = [&](uint32_t kind, uint32_t id) {
    sd.push_back(0);  // access allowed
    sd.push_back(0);
    PutLe(&sd, kAceSize, 2);
    PutLe(&sd, 1, 4);  // execute
    PutUnixSid(&sd, kind, id);
  };
  allow(1, user);
  if (aces == 2) allow(2, scanner);
  return sd;
}

}  // namespace px

extern "C" ULONG CoAddRefServerProcess() {
  px::MutexLock hold(px::detail::g_idleLock);
  ULONG n = ++px::detail::g_serverLocks;
  px::detail::g_idleChanged.notify_all();
  return n;
}

extern "C" ULONG CoReleaseServerProcess() {
  px::MutexLock hold(px::detail::g_idleLock);
  if (px::detail::g_serverLocks > 0) --px::detail::g_serverLocks;
  px::detail::g_idleChanged.notify_all();
  return px::detail::g_serverLocks;
}
