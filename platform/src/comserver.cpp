// Local servers: not yet served; classes registered for other processes are
// refused.
#include <atomic>

#include "com_internal.h"

namespace px::detail {
namespace {
std::atomic<ULONG> g_serverLocks{0};
}

HRESULT ListenLocalClass(REFCLSID, IUnknown*, DWORD) { return E_NOTIMPL; }
void StopLocalClass(DWORD) {}
HRESULT CreateLocalInstance(REFCLSID, REFIID, void**) { return REGDB_E_CLASSNOTREG; }
void RecordSecurity(bool, DWORD, DWORD) {}

}  // namespace px::detail

extern "C" ULONG CoAddRefServerProcess() { return ++px::detail::g_serverLocks; }
extern "C" ULONG CoReleaseServerProcess() { return --px::detail::g_serverLocks; }
