// What the service manager (service_manager.cpp) and the service program's
// side (service_program.cpp) share: where a service's records lie, the
// status record, the liveness probe and the control wire.
//
// Per service, under <root>/services/<escaped name>/ (0770):
//   status        the status record below, read by the group
//   status.lock   held shared by the owner's readers of the record and
//                 exclusively by its writers (a member's lock on the
//                 record itself holds up nobody)
//   start.lock    held exclusively by a starter, shared by a liveness probe
//   run.lock      held exclusively by the service's process from its start
//                 (inherited from the starter) to its SERVICE_STOPPED
//   control.sock  the service's control socket while it runs
//   supervisor.lock, supervisor.sock
//                 held and served by the service's supervisor (below)
//                 while one lives
// The folder is 0750 and the status 0640 with the scanner group; the locks
// are the owner's alone (0600), the sockets 0660.
//
// The supervisor: a process of the owner's (`px480n-service supervise`, found
// beside the platform library) that a start by the owner leaves behind.  It
// starts the service as its child and starts it again when it ended abnormally
// or a start of it failed (soon a bounded number of times, then after a pause,
// each written to the service's log); on its socket it takes start requests
// from the owner and from members of the scanner group, so a member's
// activation starts the service as the owner's, running only the installed
// command line, a stop request of a stopped service, so a pending restart
// never follows an owner's stop, and the question when it starts the service
// again.  It ends with a stop on purpose (the service reported SERVICE_STOPPED
// itself, not on a signal) or with the service's deletion.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winsvc.h"

namespace px {
struct PeerIdentity;
}

namespace px::svc {

inline constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\services";

// What a started service process finds in its environment.
inline constexpr const char* kNameEnv = "PX_SERVICE_NAME";
inline constexpr const char* kLockFdEnv = "PX_SERVICE_LOCK_FD";
inline constexpr const char* kArgCountEnv = "PX_SERVICE_ARGC";
inline constexpr const char* kArgEnvPrefix = "PX_SERVICE_ARG_";
inline constexpr int kChildLockFd = 3;

inline constexpr uint32_t kRecordMagic = 0x53565850;  // "PXVS"

struct StatusRecord {
  uint32_t magic;
  uint32_t pid;        // the service's process, 0 until started
  uint64_t startTime;  // its start time in clock ticks since boot
  SERVICE_STATUS status;
  uint32_t flags;  // kStatusFlag... below
};
// The service stopped on a signal from outside the manager (SIGTERM, which
// it takes as the shutdown control): an abnormal end, restarted as a crash
// is, although its last report is a clean SERVICE_STOPPED.  Cleared at
// each start.
inline constexpr uint32_t kStatusStoppedOnSignal = 1;
static_assert(sizeof(StatusRecord) == 48);

// The folder of a service's records, made (0770) when `create`; empty when
// it cannot be.
std::string ServiceFolder(const std::wstring& name, bool create);

// Opens (or makes) a file of the folder with the standard access, refusing
// links and files this user may not use.  -1 on failure.
int OpenServiceFile(const std::string& folder, const char* file);

bool ReadStatus(const std::string& folder, StatusRecord* out);
// Reads, changes and writes the record under status.lock, exclusively.
bool UpdateStatus(const std::string& folder, const std::function<void(StatusRecord&)>& change);

// Whether this process writes the records: the root's owner does; the
// members of the group read them and change nothing.
bool WritesRecords();

// Listens on a socket of the records folder that the owner and the scanner
// group reach (0660); -1 on failure.
int ListenOnServiceSocket(const std::string& folder, const char* file);

// Starts the service's process (the installed command line, detached, its
// run lock on descriptor 3) and records it as START_PENDING; the caller
// collects the child.  The config is read again under the start lock.  For
// a member's request (`forMember`) only a program that no user but the owner
// and the superuser could have put at its path is run (ERROR_ACCESS_DENIED
// otherwise, said on standard error).
DWORD StartServiceProcess(const std::wstring& name, DWORD argc, LPCWSTR* argv, bool forMember, pid_t* pid);

// Whether the database says the service is gone: not installed, or marked
// for deletion.  False when the database cannot be read.
bool ServiceDeleted(const std::wstring& name);

// The supervisor's wire: one request per connection, one reply.
inline constexpr uint32_t kSupervisorMagic = 0x53535850;  // "PXSS"
// kSupervisorRestartPlan asks when the supervisor starts the service again
// by itself: 0 while its process runs, the milliseconds left (platform
// clock) while a restart is due, kNoRestartPlanned when none is.
enum SupervisorRequestKind : uint32_t { kSupervisorStart = 1, kSupervisorStop = 2, kSupervisorRestartPlan = 3 };
inline constexpr uint32_t kNoRestartPlanned = 0xFFFFFFFFu;
struct SupervisorMessage {
  uint32_t magic;
  uint32_t value;  // the request's kind, or the reply's Win32 error (a time for kSupervisorRestartPlan)
};
static_assert(sizeof(SupervisorMessage) == 8);
// What a supervisor that found another one in charge reports to its starter.
inline constexpr uint32_t kAnotherSupervisor = 0xFFFFFFFFu;
// Tests: a supervisor with this in its environment gets no pidfd of its
// child, as on a kernel or in a sandbox without pidfd_open.
inline constexpr const char* kSupervisorWithoutPidfdEnv = "PX_TEST_SUPERVISOR_WITHOUT_PIDFD";

// What peers may hold of a service socket whose requests are read side by
// side (the supervisor's and the control socket): a connection has
// kRequestMs of real time to bring its request (a peer sends it with its
// connect); one peer user holds at most kRequestsPerUser connections at a
// time and all users kRequestsInAll.  Past either, a connection still
// owing its request makes room (RoomFor), else the newcomer is refused at
// once.  At most kAcceptsPerTurn connections are taken per turn of a loop.
inline constexpr long long kRequestMs = 2000;
inline constexpr size_t kRequestsPerUser = 8;
inline constexpr size_t kRequestsInAll = 64;
inline constexpr int kAcceptsPerTurn = 64;
struct HeldRequest {
  uid_t user;
  uint64_t order;  // accept order
  bool owing;      // still owes its request: may be closed to make room
};
// Room for one more connection of `user` among `held`: held.size() when
// there is room; the index of the connection that goes to make it (the
// user's own oldest owing one past its share; when all are full, the
// oldest owing one of the biggest holder, when that holds at least two
// more than `user`); kNoRoom when none can go.
inline constexpr size_t kNoRoom = ~size_t{0};
size_t RoomFor(const std::vector<HeldRequest>& held, uid_t user);
// One turn of a bounded socket's acceptor (the supervisor's and the
// control socket's alike): takes at most kAcceptsPerTurn connections
// waiting at `listenFd` (non-blocking).  A peer that is neither this user
// nor of the scanner group is refused with ERROR_ACCESS_DENIED; one whose
// user finds no room (`makeRoom` false: its share and everyone's are held
// by requests that cannot go) with ERROR_BUSY, a clear answer rather than
// a connection closed without a word, which its caller would take for a
// service gone.  `refuse` answers in the socket's own wire and closes the
// connection; `take` keeps it.  Answers 0, or the errno that left the
// process out of descriptors (the caller leaves the socket alone a while:
// the connections wait in its backlog).
struct Acceptor {
  std::function<bool(uid_t user)> makeRoom;
  std::function<void(int fd, const PeerIdentity& who, DWORD error)> refuse;
  std::function<void(int fd, const PeerIdentity& who)> take;
};
int AcceptBounded(int listenFd, const Acceptor& acceptor);
// The real clock of those time limits, in ms.
long long RealClockMs();

// Sends one request to the service's supervisor and waits for its answer
// (30 s of the platform clock).  False when no supervisor of the records'
// owner listens.
bool AskSupervisor(const std::string& folder, uint32_t request, DWORD* answer);

// Whether a process of the service holds its run lock.  Waits for a
// starter in progress.
bool ServiceAlive(const std::string& folder);

// The status as callers see it: a service whose process ended without
// reporting SERVICE_STOPPED shows SERVICE_STOPPED and ERROR_PROCESS_ABORTED.
StatusRecord EffectiveStatus(const std::string& folder);

// The start time of a process (clock ticks since boot) and whether it still
// runs (not a zombie); false when there is no such process.
bool ProcessStart(uint32_t pid, uint64_t* startTime, bool* running);

// Removes an installed service's entry and records once it is marked for
// deletion and no longer runs.  True when it went.
bool FinishDeletion(const std::wstring& name);

// The accept bit a control needs, 0 for controls every service takes.
DWORD AcceptBitFor(DWORD control);

// Whether a member of the scanner group may send `control`: an interrogate
// and the service's own controls (128-255).  Every other control (a stop,
// pause, continue or shutdown, the device, power and session events) is
// the service manager's, sent by the owner or the superuser.  The manager
// refuses a member's before it looks at the service's state, the control
// socket again for a peer that speaks the wire itself.
bool MemberMaySend(DWORD control);

// The control wire: one request per connection, one reply.
inline constexpr uint32_t kWireMagic = 0x43535850;  // "PXSC"
inline constexpr uint32_t kMaxControlData = 4096;
struct ControlRequest {
  uint32_t magic;
  uint32_t control;
  uint32_t eventType;
  uint32_t size;  // bytes of event data that follow
};
struct ControlReply {
  uint32_t magic;
  uint32_t result;
  SERVICE_STATUS status;
};
static_assert(sizeof(ControlRequest) == 16 && sizeof(ControlReply) == 36);

}  // namespace px::svc
