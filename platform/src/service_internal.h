// What the service manager (service_manager.cpp) and the service program's
// side (service_program.cpp) share: where a service's records lie, the
// status record, the liveness probe and the control wire.
//
// Per service, under <root>/services/<escaped name>/ (0770):
//   status        the status record below, read and written under flock
//   start.lock    held exclusively by a starter, shared by a liveness probe
//   run.lock      held exclusively by the service's process from its start
//                 (inherited from the starter) to its SERVICE_STOPPED
//   control.sock  the service's control socket while it runs
// Every file is mode 0660 with the scanner group.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/winsvc.h"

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
  uint32_t reserved;
};
static_assert(sizeof(StatusRecord) == 48);

// The folder of a service's records, made (0770) when `create`; empty when
// it cannot be.
std::string ServiceFolder(const std::wstring& name, bool create);

// Opens (or makes) a file of the folder with the standard access, refusing
// links and files this user may not use.  -1 on failure.
int OpenServiceFile(const std::string& folder, const char* file);

bool ReadStatus(const std::string& folder, StatusRecord* out);
// Reads, changes and writes the record under its exclusive lock.
bool UpdateStatus(const std::string& folder, const std::function<void(StatusRecord&)>& change);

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
