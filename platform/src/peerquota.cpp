// The peers' shares of a local server process: what each peer user holds of
// memory and descriptors, and the process's open-file limit that the bounds
// need.
#include "platform/peerquota.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>

#include "com_internal.h"
#include "platform/comserver.h"
#include "platform/threadsafety.h"

namespace px {
namespace {

struct Ledger {
  px::Mutex lock;
  PeerQuotaLimits limits GUARDED_BY(lock);
  std::map<uint64_t, PeerUsage> byUser GUARDED_BY(lock);
  PeerUsage inAll GUARDED_BY(lock);
};

Ledger& TheLedger() {
  static auto* ledger = new Ledger;  // detached connection threads outlive static destruction
  return *ledger;
}

}  // namespace

void SetPeerQuotaLimitsForTests(const PeerQuotaLimits& limits) {
  Ledger& l = TheLedger();
  px::MutexLock hold(l.lock);
  l.limits = limits;
}

PeerQuotaLimits CurrentPeerQuotaLimits() {
  Ledger& l = TheLedger();
  px::MutexLock hold(l.lock);
  return l.limits;
}

PeerCharge& PeerCharge::operator=(PeerCharge&& other) noexcept {
  if (this != &other) {
    Release();
    user_ = other.user_;
    bytes_ = other.bytes_;
    descriptors_ = other.descriptors_;
    other.bytes_ = 0;
    other.descriptors_ = 0;
  }
  return *this;
}

HRESULT PeerCharge::Take(uint64_t user, uint64_t bytes, unsigned descriptors) {
  if (bytes == 0 && descriptors == 0) return S_OK;
  // One charge, one user: what it holds already goes back to its own.
  if (!Empty() && user != user_) return E_INVALIDARG;
  Ledger& l = TheLedger();
  px::MutexLock hold(l.lock);
  PeerUsage& mine = l.byUser[user];
  // Sums that cannot overflow: both sides stay far below 2^63 and 2^31.
  const bool bytesOver = bytes > l.limits.bytesPerUser || mine.bytes > l.limits.bytesPerUser - bytes;
  const bool descriptorsOver = descriptors > l.limits.descriptorsPerUser ||
                               mine.descriptors > l.limits.descriptorsPerUser - descriptors;
  const bool processOver =
      descriptors > l.limits.descriptorsInAll || l.inAll.descriptors > l.limits.descriptorsInAll - descriptors;
  // Memory in all: past the bound nobody takes more; past the bound less
  // the room kept for others only a user still within its first bytes.
  const uint64_t afterAll = l.inAll.bytes + bytes;
  const uint64_t keptFrom =
      l.limits.bytesInAll > l.limits.bytesKeptForOthers ? l.limits.bytesInAll - l.limits.bytesKeptForOthers : 0;
  const bool allOver = bytes > 0 && (afterAll > l.limits.bytesInAll ||
                                     (afterAll > keptFrom && mine.bytes + bytes > l.limits.bytesEachUserHas));
  if (bytesOver || descriptorsOver || processOver || allOver) {
    if (mine.bytes == 0 && mine.descriptors == 0) l.byUser.erase(user);
    return bytesOver || descriptorsOver || allOver ? kComQuotaExceeded : kComOutOfDescriptors;
  }
  mine.bytes += bytes;
  mine.descriptors += descriptors;
  l.inAll.bytes += bytes;
  l.inAll.descriptors += descriptors;
  user_ = user;
  bytes_ += bytes;
  descriptors_ += descriptors;
  return S_OK;
}

void PeerCharge::Release() {
  if (Empty()) return;
  Ledger& l = TheLedger();
  px::MutexLock hold(l.lock);
  auto it = l.byUser.find(user_);
  if (it != l.byUser.end()) {
    it->second.bytes -= std::min(it->second.bytes, bytes_);
    it->second.descriptors -= std::min(it->second.descriptors, descriptors_);
    if (it->second.bytes == 0 && it->second.descriptors == 0) l.byUser.erase(it);
  }
  l.inAll.bytes -= std::min(l.inAll.bytes, bytes_);
  l.inAll.descriptors -= std::min(l.inAll.descriptors, descriptors_);
  bytes_ = 0;
  descriptors_ = 0;
}

PeerUsage PeerQuotaUsage(uint64_t user) {
  Ledger& l = TheLedger();
  px::MutexLock hold(l.lock);
  auto it = l.byUser.find(user);
  return it == l.byUser.end() ? PeerUsage{} : it->second;
}

PeerUsage PeerQuotaUsageInAll() {
  Ledger& l = TheLedger();
  px::MutexLock hold(l.lock);
  return l.inAll;
}

namespace detail {

void RaiseDescriptorLimitForPeers(unsigned connectionsInAll) {
  Ledger& l = TheLedger();
  px::MutexLock hold(l.lock);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Each connection holds its socket and its peer's pidfd.
  const rlim_t need = rlim_t{kDescriptorReserve} + 2 * rlim_t{connectionsInAll} + l.limits.descriptorsInAll;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    const rlim_t raised = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
    if (raised > limit.rlim_cur) {
      limit.rlim_cur = raised;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  // What the peers may hold in all shrinks to what the limit leaves.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t own = rlim_t{kDescriptorReserve} + 2 * rlim_t{connectionsInAll};
  const rlim_t left = limit.rlim_cur > own ? limit.rlim_cur - own : 0;
  if (left < l.limits.descriptorsInAll) l.limits.descriptorsInAll = static_cast<unsigned>(left);
}

}  // namespace detail
}  // namespace px
