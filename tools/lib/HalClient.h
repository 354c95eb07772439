// The scanner as an application reaches it through the in-process object:
// the scanner's class key found in the registry, halinproc created in this
// process, a host opened by its class, the lock taken with this process's
// id, and one job run through the object's framework module (Configure,
// then Produce into raster blocks until the job ends) with each page's
// sides put together from the blocks' metadata.
//
// Every call answers the HRESULT the object or the host gave; the host's
// plain 12 (refused) and 170 (busy) come back as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PageAssembler.h"
#include "SideImage.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "zyn/ZYNFramework.h"

namespace pxscan {

inline constexpr HRESULT kHalRefused = 12;
inline constexpr HRESULT kHalBusy = 170;

// "E_FAIL (0x80004005): Unspecified error", "busy (170)", ...
std::string DescribeHResult(HRESULT hr);

// A class subkey of the image device class where a host copy published
// itself.
struct ScannerClassKey {
  std::wstring index;         // "0000"
  std::wstring path;          // under HKEY_LOCAL_MACHINE
  std::wstring friendlyName;  // may be empty
  std::wstring halClass;      // HAL_CLSID, braced
  std::wstring inprocClass;   // INPROC_CLSID, braced
};

// Every class subkey with a HAL_CLSID, in key order; `*status`, when
// given, gets how the image class key opened (ERROR_ACCESS_DENIED for a
// user who may not read the registry).
std::vector<ScannerClassKey> FindScannerClassKeys(LSTATUS* status = nullptr);

class HalClient {
 public:
  HalClient() = default;
  ~HalClient();  // unlocks, disconnects and releases what it still holds
  HalClient(const HalClient&) = delete;
  HalClient& operator=(const HalClient&) = delete;

  // Creates the in-process object (CLSCTX_INPROC_SERVER).
  HRESULT Create(const CLSID& inprocClass);
  // Code 0: the host classes the object offers, braced, in instance order.
  HRESULT ListHosts(std::vector<std::wstring>* classes);
  // Code 14 with "<HAL_CLSID>class</HAL_CLSID>".
  HRESULT Connect(const std::wstring& halClass);
  HRESULT Lock(DWORD timeoutMs);
  HRESULT Unlock();
  // Code 15.
  HRESULT Disconnect();
  // A host control code with an input text (or none) and its output text.
  HRESULT Control(LONG code, const std::wstring* in, std::wstring* out);

  bool Connected() const { return m_connected; }
  bool Locked() const { return m_locked; }
  IZYNHAL* Hal() const { return m_hal; }
  IZYNModule* Module() const { return m_module; }

 private:
  IZYNHAL* m_hal = nullptr;
  IZYNModule* m_module = nullptr;
  bool m_connected = false;
  bool m_locked = false;
};

// Calls `attempt` again while it answers busy (170), for at most totalMs of
// the platform clock, waiting stepMs between tries.
template <class Attempt>
HRESULT RetryWhileBusy(Attempt attempt, DWORD totalMs, DWORD stepMs = 100);

// One scan job through the object's framework module.
class HalJob {
 public:
  explicit HalJob(HalClient& client) : m_client(client) {}
  ~HalJob();
  HalJob(const HalJob&) = delete;
  HalJob& operator=(const HalJob&) = delete;

  // The payload: count raster blocks of blockSize bytes each.
  HRESULT Allocate(LONGLONG blockSize, LONG count);
  // Hands the object the settings and a fresh job (the object sends the
  // settings to the host as code 8).
  HRESULT Configure(const std::wstring& settings);

  // What one Produce brought.
  struct Step {
    HRESULT hr = S_OK;
    LONG boundary = 0;            // of the last block filled (6: the job ended)
    uint64_t bytes = 0;           // image bytes in the blocks
    std::vector<std::vector<SideImage>> pages;  // pages that ended in it
    LONG errorCode = 0;           // the driver's error code of a failed read
    std::string error;            // its description, or why the blocks were refused
  };
  // Fills the payload with the next blocks and places them; a page whose end
  // arrived comes out whole.
  Step Produce();
  // Asks the object to end the job: its next Produce cancels it.
  void Cancel();
  // True while a page has blocks placed but has not ended.
  bool PageInProgress() const { return !m_assembler.Empty(); }
  // A side of the page in progress, as placed so far (null: none).
  const SideImage* SideInProgress(uint32_t page, bool back) const { return m_assembler.InProgress(page, back); }
  // Drops a page in progress (after a failure or a cancel).
  void DropPage() { m_assembler.Clear(); }
  // The bytes of each side as the blocks are placed, for a caller that
  // writes sides as they come (see PageAssembler::OnArrival).
  void OnArrival(std::function<void(const PageAssembler::Arrival&)> sink) { m_assembler.OnArrival(std::move(sink)); }

 private:
  bool PlaceBlocks(Step* step);

  HalClient& m_client;
  IZYNRasterBlocks* m_payload = nullptr;
  IZYNJob* m_job = nullptr;
  PageAssembler m_assembler;
};

template <class Attempt>
HRESULT RetryWhileBusy(Attempt attempt, DWORD totalMs, DWORD stepMs) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const HRESULT hr = attempt();
    if (hr != kHalBusy || GetTickCount64() - start >= totalMs) return hr;
    Sleep(stepMs);
  }
}

}  // namespace pxscan
