// What one peer user may make a local server process hold at once: memory
// (the calls in flight, their replies, and what server code keeps for the
// peer between calls, such as shared buffers) and descriptors (what server
// code keeps open for the peer: mappings, device handles).  The connections
// themselves are bounded by count (comserver.h); this is what they hold.
//
// A peer user is the user a connection's peer runs as (SO_PEERCRED), the
// same key the connection shares count against.  The local server charges
// every request's bytes as they arrive and, before it decodes them, twice
// as much again for the arguments made from them, and every reply; it gives
// the charge back once the reply has gone (a refused request is drained
// unread); server code charges what it
// keeps for a peer with CoChargeCaller and holds the PeerCharge as long as
// it keeps the thing.  A charge past the user's share, or past what all
// peers together may hold of memory (PeerQuotaLimits), is refused:
// kComQuotaExceeded; past what the process takes of descriptors in all,
// kComOutOfDescriptors.  A refused call reaches no server code.
//
// The first class a process serves raises its open-file limit (soft, up to
// the hard limit) to what these bounds and the connection bounds need:
// kDescriptorReserve for the process's own use, two a connection, and the
// descriptors all peers may hold.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace px {

// HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA): the caller's user holds its
// whole share.
inline constexpr HRESULT kComQuotaExceeded = static_cast<HRESULT>(0x80070718u);
// HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES): the server process has no
// descriptor left for the request.
inline constexpr HRESULT kComOutOfDescriptors = static_cast<HRESULT>(0x80070004u);

// Memory in all: all peers together hold at most bytesInAll.  Every user
// may take its first bytesEachUserHas (what a scan needs: a device handle,
// its raster blocks and buffers) while the bound in all has room; beyond
// them a user takes only while all peers hold less than bytesInAll -
// bytesKeptForOthers, so users at their whole shares leave that much for
// the first bytes of the others.
struct PeerQuotaLimits {
  uint64_t bytesPerUser = 192ull * 1024 * 1024;
  unsigned descriptorsPerUser = 256;
  // Held by all peers together.
  unsigned descriptorsInAll = 2048;
  uint64_t bytesInAll = 320ull * 1024 * 1024;
  uint64_t bytesKeptForOthers = 64ull * 1024 * 1024;
  uint64_t bytesEachUserHas = 32ull * 1024 * 1024;
};
// Descriptors a server process keeps for itself beyond its peers' (its
// modules, logs, the registry, lldcore's own).
inline constexpr unsigned kDescriptorReserve = 512;

// Tests: other limits for this process.
void SetPeerQuotaLimitsForTests(const PeerQuotaLimits& limits);
PeerQuotaLimits CurrentPeerQuotaLimits();

// A share taken from one user's quota, given back when it is destroyed or
// released.  Movable, not copyable.  An empty charge holds nothing.
class PeerCharge {
 public:
  PeerCharge() = default;
  ~PeerCharge() { Release(); }
  PeerCharge(PeerCharge&& other) noexcept { *this = static_cast<PeerCharge&&>(other); }
  PeerCharge& operator=(PeerCharge&& other) noexcept;
  PeerCharge(const PeerCharge&) = delete;
  PeerCharge& operator=(const PeerCharge&) = delete;

  // Takes bytes and descriptors from `user`'s share, in addition to what
  // this charge holds (of the same user: a charge holds one user's share).
  // S_OK, kComQuotaExceeded or kComOutOfDescriptors; a refusal takes
  // nothing.
  HRESULT Take(uint64_t user, uint64_t bytes, unsigned descriptors);
  void Release();
  bool Empty() const { return bytes_ == 0 && descriptors_ == 0; }
  uint64_t Bytes() const { return bytes_; }
  unsigned Descriptors() const { return descriptors_; }

 private:
  uint64_t user_ = 0;
  uint64_t bytes_ = 0;
  unsigned descriptors_ = 0;
};

// Charges the user of the call in flight on this thread (a call, or the
// factory's CreateInstance, from another process).  Outside such a call the
// charge stays empty and the answer is S_OK: a caller in the server's own
// process holds its own memory.
HRESULT CoChargeCaller(uint64_t bytes, unsigned descriptors, PeerCharge* charge);

// What a user holds now, and what all peers hold together (tests, logs).
struct PeerUsage {
  uint64_t bytes = 0;
  unsigned descriptors = 0;
};
PeerUsage PeerQuotaUsage(uint64_t user);
PeerUsage PeerQuotaUsageInAll();

}  // namespace px
