// COM between processes: local server classes, activation that starts the
// server program, one connection per object, call marshalling and the
// identity of the caller.
//
// A local server registers its class with CoRegisterClassObject(...,
// CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, ...): that opens one listening
// Unix-domain socket, "<root>/com/{CLSID}" (folder 01770: the sticky bit
// keeps each member's files its own; socket 0660, group as the named
// objects).  Only one process holds a class at a time (CO_E_OBJISREG for
// the second); CoRevokeClassObject closes the socket.
//
// Activation (CoCreateInstance with CLSCTX_LOCAL_SERVER, or CLSCTX_ALL when
// no in-process server answers) connects to the class and names the
// interface; the server makes one object with its class factory and answers
// QueryInterface's result.  When nobody listens, the program of
// HKCR\CLSID\{clsid}\LocalServer32 is started with "-Embedding", detached so
// that it outlives its starter; concurrent activations start it once.  It
// must register the class within 30 s of the platform clock, else (or when
// it ends first) activation answers CO_E_SERVER_EXEC_FAILURE.
//
// The client asks the kernel who listens before it sends a byte: the live
// process of the service the class's AppID names (LocalService), else a
// process of the client's own user.  Anyone else there is closed unasked
// (a service not running is started, and takes its name back); otherwise
// activation answers CO_E_WRONG_SERVER_IDENTITY.  A server must answer the
// activation within 30 s of the platform clock, else RPC_E_TIMEOUT.
//
// Each activation is its own connection with its own server thread, which
// runs that object's calls one at a time; calls of several client threads
// on one proxy go one after another.  The client's final Release, or its
// death, ends the connection; the server thread then releases the object,
// after the call in flight has returned.  Every live connection holds one
// count of CoAddRefServerProcess, which a server's idle shutdown reads.
//
// Peers: the server accepts only processes of its own user or of the
// scanner group (SO_PEERCRED and the peer's groups), before any object
// exists.  CoInitializeSecurity and stored permissions never widen this.
// During a call, and during the factory's CreateInstance, server code asks
// CoGetCallerIdentity who called.
//
// Marshalling: a proxy and stub for an interface come from the class that
// HKCR\Interface\{IID}\ProxyStubClsid32 names, whose in-process module
// hands out IPxProxyStubFactory.  The platform ships none for any framework
// interface; a proxy answers E_NOINTERFACE for an interface without one.
// Arguments travel as 32/64-bit integers, BSTRs (UTF-16LE; NULL and ""
// kept apart; embedded NULs kept), optional pointers, and VARIANTs of
// VT_EMPTY, VT_I4, VT_UI4, VT_I8, VT_BOOL (the 8-byte data field travels
// both ways whatever the type says) and VT_ARRAY|VT_UI1 (dimensions,
// bounds, element size, the VT and size feature flags, data).  Out values
// carry a "written" mark: the caller's value changes only where the server
// wrote it.  In/out BSTRs and VARIANTs: the proxy frees the caller's old
// value when the server wrote a new one; the stub owns every copy it made
// and frees it after the reply, so server code must not free what it finds
// in an in/out argument (it may replace it).
//
// Peers that never activate: a connection must bring its whole activation
// (a 32-byte frame, nothing larger) within 10 s of the platform clock, else
// it is closed.  A server process holds at most 64 connections of one peer
// user and 256 in all, activated or not.  Past either, an idle connection
// (not in a call) makes room: the user's own longest idle one past its
// share; past the bound in all, the longest idle one of the user holding
// the most, when that user holds at least two more than the newcomer's.
// Only when none can go is the newcomer answered
// HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY) at once and closed.  Both are
// logged (event log source "DCOM", one line per user at most every 10 s).
// A frame's memory is taken as its bytes arrive, never on its announced
// length alone.
//
// Activated peers: a request costs what its method can take (ComMethodShape,
// checked at its header and before its arguments are decoded; a larger one
// is answered kComRequestTooLarge, unread), counts
// against its peer user's share of memory while it runs (peerquota.h), and
// a call past that share is answered kComQuotaExceeded without reaching the
// server.  A connection keeps no large buffer between calls.  A failure to
// allocate ends the call (E_OUTOFMEMORY) or, while its reply is made, the
// connection; never the process.  A reply that is a failure alone, with no
// out values, means nothing was written.
//
// Failures: a server that dies or closes during a call makes that call
// answer HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) and later calls on the
// proxy RPC_E_DISCONNECTED.  A connection closed to make room (above) is
// told so first (kComFrameClosed): its next call and every later one answer
// HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY), as a newcomer refused is, not
// that the server is gone.  Calls have no time-out.  No peer raises SIGPIPE.
// A frame over 64 MiB, cut short or naming an unknown method closes the
// connection; bad arguments in a sound frame answer
// HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA) without reaching server code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/peerquota.h"

namespace px {

inline constexpr uint32_t kComFrameCap = 64u * 1024u * 1024u;
inline constexpr HRESULT kComServerUnavailable = static_cast<HRESULT>(0x800706BAu);
inline constexpr HRESULT kComServerTooBusy = static_cast<HRESULT>(0x800706BBu);
inline constexpr HRESULT kComBadStubData = static_cast<HRESULT>(0x800706F7u);
// HRESULT_FROM_WIN32(ERROR_MESSAGE_EXCEEDS_MAX_SIZE): a request larger than
// its method takes (ComMethodShape), refused unread.
inline constexpr HRESULT kComRequestTooLarge = static_cast<HRESULT>(0x800710F0u);
// The most array dimensions that travel.
inline constexpr unsigned kComMaxArrayDims = 8;

// ---- Client side: interface proxies ----------------------------------------
class ComChannel;

// The base of an interface proxy: the object's identity (the proxy
// manager, to which IUnknown's methods go), the channel and the interface's
// number on the connection.
class ComProxyBase {
 public:
  ComProxyBase(IUnknown* outer, ComChannel* channel, uint16_t iface) : outer_(outer), channel_(channel), iface_(iface) {}
  virtual ~ComProxyBase() = default;
  // The interface pointer this proxy hands out.
  virtual IUnknown* Interface() = 0;
  IUnknown* outer() const { return outer_; }
  ComChannel* channel() const { return channel_; }
  uint16_t iface() const { return iface_; }

 private:
  IUnknown* outer_;
  ComChannel* channel_;
  uint16_t iface_;
};

// IUnknown of an interface proxy class deriving from the interface and
// ComProxyBase.
#define PX_COM_PROXY_IUNKNOWN                                                                      \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {                      \
    return outer()->QueryInterface(iid, ppv);                                                      \
  }                                                                                                \
  ULONG STDMETHODCALLTYPE AddRef() override { return outer()->AddRef(); }                          \
  ULONG STDMETHODCALLTYPE Release() override { return outer()->Release(); }                        \
  IUnknown* Interface() override { return this; }

// One call from a proxy: the arguments in order, then Invoke.  Pointer
// arguments may be null; what they point to is sent and, when the server
// wrote it, updated from the reply.
class ComProxyCall {
 public:
  ComProxyCall(ComProxyBase* proxy, uint16_t method);
  void I32(int32_t v);
  void I64(int64_t v);
  void Bstr(BSTR s);
  void I32Ptr(LONG* p);
  void BstrPtr(BSTR* p);
  void VariantPtr(VARIANT* p);
  // Sends the call and waits for its reply; the server's HRESULT, or the
  // channel's failure.
  HRESULT Invoke();

 private:
  struct Out {
    uint8_t kind;
    void* target;
  };
  ComProxyBase* proxy_;
  uint16_t method_;
  std::vector<uint8_t> args_;
  std::vector<Out> outs_;
  bool unmarshallable_ = false;
};

// ---- Server side: stubs --------------------------------------------------------
// The arguments of one call as the server sees them, decoded and checked
// before the stub runs; the storage behind pointers lives here until the
// reply has gone.  Each getter answers false when the next argument is not
// of its kind (the stub then answers kComBadStubData).
class ComStubArgs {
 public:
  ComStubArgs();
  ~ComStubArgs();
  ComStubArgs(const ComStubArgs&) = delete;
  ComStubArgs& operator=(const ComStubArgs&) = delete;

  bool I32(LONG* v);
  bool I64(LONGLONG* v);
  bool Bstr(BSTR* s);  // owned here: the server must not free it
  bool I32Ptr(LONG** p);
  bool BstrPtr(BSTR** p);
  bool VariantPtr(VARIANT** p);
  // True when every argument has been taken.
  bool End() const;

  struct Impl;
  Impl* impl() { return impl_; }

 private:
  Impl* impl_;
};

// What one method takes, checked against a request before anything is
// decoded from it: its arguments (a request with more is bad stub data)
// and the largest request a caller may send it (a larger one is drained
// unread and answered kComBadStubData).
struct ComMethodShape {
  uint16_t arguments = 0;
  uint32_t maxRequestBytes = 0;
};

// A stub calls one interface of the server object.
class ComStub {
 public:
  virtual ~ComStub() = default;
  virtual uint16_t MethodCount() const = 0;
  // For each method below MethodCount().
  virtual ComMethodShape Shape(uint16_t method) const = 0;
  // Takes the arguments, calls the object, answers its HRESULT (or
  // kComBadStubData when the arguments are not what the method takes).
  virtual HRESULT Invoke(uint16_t method, ComStubArgs& args) = 0;
};

}  // namespace px

// What the class ProxyStubClsid32 names hands out.
struct IPxProxyStubFactory : IUnknown {
  // A proxy for iid whose IUnknown goes to outer and whose calls go to the
  // channel as interface number iface.
  virtual HRESULT STDMETHODCALLTYPE CreateProxy(REFIID iid, IUnknown* outer, px::ComChannel* channel, uint16_t iface,
                                                px::ComProxyBase** proxy) = 0;
  // A stub for iid over the server object (which it keeps a reference to).
  virtual HRESULT STDMETHODCALLTYPE CreateStub(REFIID iid, IUnknown* server, px::ComStub** stub) = 0;

 protected:
  ~IPxProxyStubFactory() = default;
};
extern "C" const IID IID_IPxProxyStubFactory;

namespace px {

// Who called: valid during a call and during the factory's CreateInstance
// on a server thread.  `process` is a new handle to the calling process,
// taken when the connection was accepted (a pidfd: it never passes for a
// later process with the same id); the caller closes it.
struct ComCallerIdentity {
  DWORD processId;
  uid_t user;
  gid_t group;
  HANDLE process;
};
// E_FAIL outside a call from another process.
HRESULT CoGetCallerIdentity(ComCallerIdentity* identity);

// Whether the caller of the call in flight on this thread is still there:
// RPC_E_CALL_CANCELED once its end of the connection has closed (its
// process ended, or it let the proxy go), S_FALSE while it is open and
// outside a call from another process.  The connection itself is looked
// at, each time: once the caller's death is over (its process reaped), the
// answer is RPC_E_CALL_CANCELED at once.  Server code that does work a
// caller would have to take in (a sheet drawn into the scanner) asks this
// first and stops for a caller that has gone; the call's reply still goes
// nowhere, and the connection ends after it as always.
HRESULT CoTestCancel();

// The end of a server process's service: every connection its local
// servers hold is shut down now, in a call or between calls.  A call in
// flight can no longer answer: its client hears what it hears of a server
// that died (HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), then
// RPC_E_DISCONNECTED), never an answer made while the process takes itself
// apart.  Its waits end too: from then on every wait the call makes on its
// thread (WaitForSingleObject, WaitForMultipleObjects,
// MsgWaitForMultipleObjects, whatever their time-out, INFINITE included)
// answers WAIT_TIMEOUT unless an object it waits for is signalled already,
// so a call that waits returns.  Called once the classes are revoked; it
// returns once every connection's thread has released its objects (a call
// in flight returns first, its reply going nowhere), so the server's own
// objects, which those objects reach, may go after it.  It waits at most
// 20 s of the platform clock: a call that neither returns nor waits within
// that (one that computes, or sleeps with Sleep, for longer) is still in
// flight when it returns, and still reaches what it reached; the process
// should then end without taking apart what such a call may use.
void EndServedConnections();

// What a local server process lets its peers hold (see the top of this
// file): connections per peer user and in all, the time a connection has
// to bring its activation, the time the rest of a frame has to come once
// its header has, and the time a peer has to take a reply (platform
// clock).  A connection past either of the last two ends; while its reply
// waits for the peer it counts as idle, so it may be closed to make room.
struct LocalServerLimits {
  unsigned connectionsPerUser = 64;
  unsigned connectionsInAll = 256;
  DWORD activationMs = 10000;
  DWORD frameMs = 10000;
  DWORD replyMs = 10000;
};
// Tests: smaller limits for this process's servers.
void SetLocalServerLimitsForTests(const LocalServerLimits& limits);

// Tests: count each peer's session as a user of its own in this process's
// servers, so that a process of its own session (setsid) plays a second
// user of the scanner group.  Only this call changes it: a server reads no
// environment for it, so no starter of a service hands it on.
void SetPeerUserBySessionForTests(bool bySession);

// For a local server's idle shutdown: waits until CoAddRefServerProcess's
// count has stayed 0 for idleMs (platform clock) or stopEvent (may be NULL)
// is set; true for idle.
bool WaitForServerProcessIdle(DWORD idleMs, HANDLE stopEvent);
ULONG ServerProcessLockCount();

// What a local server records as its AppID's LaunchPermission and
// AccessPermission: a self-relative security descriptor in the Windows
// layout whose owner and group are this user (S-1-22-1-<uid>) and whose
// DACL allows execute (1) to this user and, when it exists, the scanner
// group (S-1-22-2-<gid>).  The peer check above is what is enforced; this
// is the record of the same rule.  Empty when it cannot be built.
std::vector<uint8_t> OwnerAndScannerGroupPermission();

// Tests and fuzzing: serves a byte stream as a connection would, with the
// stub as interface 0: frames are checked and their calls run, replies are
// collected.  Answers false when the stream would close the connection (an
// oversized, short or unknown-method frame).
bool ComServeBytesForTests(const uint8_t* data, size_t size, ComStub* stub, std::vector<uint8_t>* replies);

// The wire frame: a header, then the arguments.
struct ComFrameHeader {
  uint32_t length;  // bytes after the header
  uint32_t method;  // interface number << 16 | method number; control codes below
  uint32_t callId;
  uint32_t flags;  // kComFrameReply on replies
};
static_assert(sizeof(ComFrameHeader) == 16);
inline constexpr uint32_t kComFrameReply = 1;
// The server's last frame on a connection it closes to make room: call id
// 0, a 32-bit HRESULT (kComServerTooBusy) for the client's calls to answer.
inline constexpr uint32_t kComFrameClosed = 2;
inline constexpr uint32_t kComMethodActivate = 0xFFFF0001u;        // class, interface
inline constexpr uint32_t kComMethodQueryInterface = 0xFFFF0002u;  // interface

// Argument tags.
enum ComArgTag : uint8_t {
  kComArgI32 = 1,
  kComArgI64 = 2,
  kComArgBstr = 3,
  kComArgNullPtr = 4,
  kComArgI32Ptr = 5,
  kComArgBstrPtr = 6,
  kComArgVariantPtr = 7,
};

}  // namespace px
