// What in-process activation (com.cpp) asks of the local-server side
// (comserver.cpp, comclient.cpp).
#pragma once

#include "platform/com.h"

namespace px::detail {

// Opens the class's listening socket; the class table already holds it
// under `cookie`.
HRESULT ListenLocalClass(REFCLSID clsid, IUnknown* classObject, DWORD cookie);
// Closes it again (CoRevokeClassObject).
void StopLocalClass(DWORD cookie);
// One object of a class served by another process, over its own connection.
HRESULT CreateLocalInstance(REFCLSID clsid, REFIID riid, void** ppv);
// What CoInitializeSecurity was given, for the record.
void RecordSecurity(bool hadDescriptor, DWORD authnLevel, DWORD impLevel);

}  // namespace px::detail

#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/comserver.h"
#include "platform/threadsafety.h"

namespace px {

// The client end of one connection: calls go one at a time.  The first
// failure answers kComServerUnavailable; every later call
// RPC_E_DISCONNECTED.  A connection the server closed to make room answers
// kComServerTooBusy, at the first failure and after.
class ComChannel {
 public:
  explicit ComChannel(int fd) : fd_(fd) {}
  ~ComChannel();
  ComChannel(const ComChannel&) = delete;
  ComChannel& operator=(const ComChannel&) = delete;
  HRESULT Call(uint32_t method, const std::vector<uint8_t>& args, std::vector<uint8_t>* reply);
  // Marks the connection broken (a reply that does not decode).
  void Break();

 private:
  const int fd_;
  px::Mutex lock_;
  uint32_t nextCallId_ GUARDED_BY(lock_) = 1;
  bool broken_ GUARDED_BY(lock_) = false;
  HRESULT brokenWith_ GUARDED_BY(lock_) = RPC_E_DISCONNECTED;  // what calls answer once broken
};

namespace detail {

// Whole frames on a socket, never raising SIGPIPE.  ReadFrame answers false
// for the end of the stream, a short frame, one over `maxLength` (or the
// cap), or one not whole by `deadline` (GetTickCount64; 0 for none); it
// takes memory for the payload as the bytes arrive.  SendFrame answers
// false when the frame has not all gone by `deadline` (0 for none).
bool SendFrame(int fd, uint32_t method, uint32_t callId, uint32_t flags, const std::vector<uint8_t>& payload,
               ULONGLONG deadline = 0);
bool ReadFrame(int fd, ComFrameHeader* header, std::vector<uint8_t>* payload, uint32_t maxLength = kComFrameCap,
               ULONGLONG deadline = 0);
// The same in two steps, for a server that looks at a header before it
// takes the payload (or drains it unread: DrainFramePayload).  `beforeStep`,
// when given, is asked before each step of the payload is taken (its size)
// and stops the read, false, when it answers false; `*got` then has the
// bytes taken so far.
bool ReadFrameHeader(int fd, ComFrameHeader* header, uint32_t maxLength, ULONGLONG deadline);
bool ReadFramePayload(int fd, uint32_t length, std::vector<uint8_t>* payload, ULONGLONG deadline,
                      const std::function<bool(uint32_t step)>& beforeStep = {}, uint32_t* got = nullptr);
bool DrainFramePayload(int fd, uint32_t length, ULONGLONG deadline = 0);

// The factory that HKCR\Interface\{iid}\ProxyStubClsid32 names, or null.
IPxProxyStubFactory* FindMarshaller(REFIID iid);

// The access of the named objects: the scanner group (when we are in it)
// and `mode`.
void ApplyObjectAccess(const std::string& path, mode_t mode);

// A class's lock file (its server's "{CLSID}.lock", its starters'
// "{CLSID}.start"), which only this account opens: mode 0600, never
// through a link, and one another account left at the name (a member of
// the group may make files in the shared folder) is removed and made anew
// when this process may remove it (its owner, the superuser), so nobody
// else can hold or queue for the lock.  -1 with errno EACCES when another
// account's file stays.
int OpenClassLockFile(const std::string& path);

// The socket and lock paths of a class, and the com folder (created).
std::string ComFolder();
std::string ClassSocketPath(REFCLSID clsid);

// Raises this process's open-file limit to what its peers' bounds need
// (peerquota.h), once a class is served.
void RaiseDescriptorLimitForPeers(unsigned connectionsInAll);

// Waits until `served` answers true, up to `deadline` (GetTickCount64) and
// while `alive` answers true; `served` is asked once more after the server
// ended.  Every wait for a starting server (process or service) is this one.
bool WaitUntilServed(const std::function<bool()>& served, const std::function<bool()>& alive, ULONGLONG deadline);

}  // namespace detail
}  // namespace px

namespace px {
class KernelObject;
// process.cpp: a process object over a pidfd (owned from then on).
std::shared_ptr<KernelObject> ProcessObjectFromPidfd(int pidfd, DWORD pid);
}  // namespace px
