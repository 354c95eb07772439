// The scan as applications make it: the in-process scanner object created
// by the class the scanner's class key names, a host opened through it, the
// lock taken with this process's id, the settings edited and handed to the
// object's framework module with a job, and Produce until the job ends.
#include <string>
#include <vector>

#include "HalClient.h"
#include "PersonWords.h"
#include "lldcore/LLDError.h"
#include "ScanJobBase.h"
#include "SettingsEditor.h"
#include "common/WaitDeadline.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace pxscan {

namespace {

constexpr LONG kGetSupported = 6, kGetCurrent = 7, kCancelOperation = 11;
constexpr LONG kPageEnded = 3, kJobEnded = 6;
// Blocks of one Produce: a page in a few calls, and the operation document
// of one Produce well inside the object's 1 MiB meta buffer.
constexpr LONG kBlocksPerProduce = 8;
constexpr ULONGLONG kLampWaitMs = 120000;
constexpr DWORD kLampRetryMs = 250;
// What a host that has gone answers: during the call, and after it.
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BAu);
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108u);

bool HostGone(HRESULT hr) { return hr == kServerUnavailable || hr == kDisconnected; }

class HalInProcJob : public ScanJobBase {
 public:
  HalInProcJob(const ScanOptions& options, std::FILE* out, std::FILE* err)
      : ScanJobBase(options, out, err) {
    m_comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  }
  ~HalInProcJob() override {
    m_job.reset();
    m_client.reset();
    if (m_comReady) CoUninitialize();
  }

 private:
  int Open() override;
  int Prepare() override;
  int ScanPages() override;
  // "the scanner host {...} (class key 0000)".
  std::string HostName() const {
    return "the scanner host " + px::WideToUtf8(m_key.halClass) + " (class key " + px::WideToUtf8(m_key.index) + ")";
  }
  int HostFailure(int code, const std::string& what, HRESULT hr) {
    if (HostGone(hr)) return Fail(code, HostName() + " is gone: " + DescribeHResult(hr));
    if (hr == kHostNotConnected) return Fail(code, kNotConnectedWords);
    if (hr == kHostNotAService) return Fail(code, kNotAServiceWords);
    // What this process made or opened under the root: the file that
    // refused it, or the root's full file system, not the object's code.
    if (hr == E_ACCESSDENIED && !px::ObjectFileAtFault().empty())
      return Fail(code, what + ": " + DeniedFileWords(px::ObjectFileAtFault()));
    if (hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) return Fail(code, what + ": " + RootFullWords());
    return Fail(code, what + ": " + DescribeHResult(hr));
  }

  bool m_comReady = false;
  ScannerClassKey m_key;
  WaitDeadline m_inUseWait{0};
  std::unique_ptr<HalClient> m_client = std::make_unique<HalClient>();
  std::unique_ptr<HalJob> m_job;
};

int HalInProcJob::Open() {
  LSTATUS registry = ERROR_SUCCESS;
  const std::vector<ScannerClassKey> keys = FindScannerClassKeys(&registry);
  if (keys.empty() && registry == ERROR_ACCESS_DENIED) {
    return Fail(kExitNoScanner, RegistryDeniedWords("the PX480n scanner host", px::RegistryFailure()));
  }
  // A registry that does not open (a full file system, a lock held past
  // the wait) is not a host that is not installed.
  if (keys.empty() && registry != ERROR_SUCCESS && registry != ERROR_FILE_NOT_FOUND) {
    const std::string why = px::RegistryFailure();
    return Fail(kExitNoScanner, "cannot read the registry, where the PX480n scanner host is installed (" +
                                    (why.empty() ? "error " + std::to_string(registry) : why) + ")");
  }
  if (keys.empty()) return Fail(kExitNoScanner, "no PX480n scanner host is installed");
  if (m_options.deviceIndex >= keys.size()) {
    return Fail(kExitNoScanner, "there is no scanner " + std::to_string(m_options.deviceIndex) + " (" +
                                    std::to_string(keys.size()) + " installed)");
  }
  m_key = keys[m_options.deviceIndex];
  CLSID inproc = GUID_NULL;
  if (FAILED(CLSIDFromString(m_key.inprocClass.c_str(), &inproc))) {
    return Fail(kExitDriver, "the scanner's class key " + px::WideToUtf8(m_key.index) +
                                 " names no in-process object (INPROC_CLSID)");
  }
  HRESULT hr = m_client->Create(inproc);
  if (FAILED(hr)) {
    // A module another user registered in a folder this user may not
    // enter: which module, and why.
    const std::string module = hr == CO_E_DLLNOTFOUND ? ClassModuleWords(inproc) : "";
    return Fail(kExitDriver, "cannot create the in-process scanner object " + px::WideToUtf8(m_key.inprocClass) +
                                 ": " + (module.empty() ? DescribeHResult(hr) : module));
  }
  std::vector<std::wstring> hosts;
  hr = m_client->ListHosts(&hosts);
  if (hr != S_OK) return Fail(kExitDriver, "cannot list the scanner hosts: " + DescribeHResult(hr));
  std::wstring chosen;
  for (const std::wstring& host : hosts) {
    CLSID a = GUID_NULL, b = GUID_NULL;
    if (SUCCEEDED(CLSIDFromString(host.c_str(), &a)) && SUCCEEDED(CLSIDFromString(m_key.halClass.c_str(), &b)) &&
        IsEqualCLSID(a, b))
      chosen = host;
  }
  if (chosen.empty()) {
    return Fail(kExitDriver, "the in-process object does not offer " + HostName());
  }
  // Another application's scan keeps the host busy until it unlocks.  The
  // connect and the lock after it wait --lock-timeout in all.
  m_inUseWait = WaitDeadline(m_options.lockTimeoutMs);
  hr = RetryWhileBusy([&] { return m_client->Connect(chosen); }, m_inUseWait.Left());
  if (hr == kHalBusy) return Fail(kExitNoScanner, "the scanner is in use by another application");
  if (hr != S_OK) return HostFailure(kExitNoScanner, "cannot connect to " + HostName(), hr);
  const std::string name = m_key.friendlyName.empty() ? std::string("PX480n") : px::WideToUtf8(m_key.friendlyName);
  Progress("Scanner: " + name + " (class key " + px::WideToUtf8(m_key.index) + ", through halinproc)\n");
  return kExitOk;
}

int HalInProcJob::Prepare() {
  HRESULT hr = RetryWhileBusy([&] { return m_client->Lock(m_inUseWait.Left()); }, m_inUseWait.Left());
  if (hr == kHalBusy) return Fail(kExitNoScanner, "the scanner is in use by another application");
  if (hr != S_OK) return HostFailure(kExitNoScanner, "cannot lock the scanner", hr);

  // The current settings, edited; a choice they do not offer (the back side
  // of a simplex setting) is made on the supported settings instead.
  SettingsEditor editor;
  std::string error;
  std::wstring document;
  hr = m_client->Control(kGetCurrent, nullptr, &document);
  if (hr != S_OK) return HostFailure(kExitDriver, "cannot read the settings", hr);
  if (!editor.Load(px::WideToUtf8(document), &error) || !editor.Apply(m_options, &error)) {
    hr = m_client->Control(kGetSupported, nullptr, &document);
    if (hr != S_OK) return HostFailure(kExitDriver, "cannot read the settings", hr);
    if (!editor.Load(px::WideToUtf8(document), &error) || !editor.Apply(m_options, &error)) {
      return Fail(kExitUsage, error);
    }
  }

  m_job = std::make_unique<HalJob>(*m_client);
  hr = m_job->Allocate(static_cast<LONGLONG>(m_options.blockSize), kBlocksPerProduce);
  if (FAILED(hr)) return HostFailure(kExitDriver, "cannot allocate the raster blocks", hr);
  hr = m_job->Configure(px::Utf8ToWide(editor.Text()));
  if (hr != S_OK) return HostFailure(kExitDriver, "the scanner object refused the job", hr);

  // The object answers the meta buffer's creation, not the settings': the
  // settings in force tell whether they were taken.
  hr = m_client->Control(kGetCurrent, nullptr, &document);
  if (hr != S_OK) return HostFailure(kExitDriver, "cannot read the settings", hr);
  const std::string current = px::WideToUtf8(document);
  if (!SettingsEditor::Matches(current, m_options, &error)) {
    return Fail(kExitDriver, "the driver refused the settings: " + error);
  }
  Progress("Settings: " + SettingsEditor::Summarise(current) + "\n");
  return kExitOk;
}

int HalInProcJob::ScanPages() {
  bool anyBlock = false, warmingUp = false;
  // The boundary of the last Produce: a page ended with the next one
  // prepared means the next sheet is in the scanner.
  LONG last = kJobEnded;
  const ULONGLONG started = GetTickCount64();
  auto cancel = [&] { m_client->Control(kCancelOperation, nullptr, nullptr); };
  m_job->OnArrival([this](const PageAssembler::Arrival& arrival) { DriverSideArrived(arrival); });
  for (;;) {
    const SheetAtStop sheet = m_job->PageInProgress() ? SheetAtStop::kInTheScanner
                              : last == kPageEnded     ? SheetAtStop::kNext
                                                       : SheetAtStop::kNone;
    if (WriterFailed()) {
      cancel();
      return WriterStopped(sheet);
    }
    if (StopAsked()) {
      cancel();
      return Cancelled(sheet);
    }
    HalJob::Step step = m_job->Produce();
    if (FAILED(step.hr) && step.errorCode == static_cast<LONG>(LLDERR_LAMP_WARMING_UP) && !anyBlock &&
        GetTickCount64() - started < kLampWaitMs) {
      // The job has not started; the next Produce prepares it again.
      if (!warmingUp) Progress("Lamp warming up...\n");
      warmingUp = true;
      Sleep(kLampRetryMs);
      continue;
    }
    if (HostGone(step.hr)) {
      return Fail(kExitScanFailed, FailureContext(m_job->PageInProgress()) + ": " + HostName() +
                                       " is gone: " + DescribeHResult(step.hr));
    }
    if (FAILED(step.hr) && FeederRanOut(static_cast<uint32_t>(step.errorCode), m_job->PageInProgress())) {
      return kExitOk;
    }
    if (FAILED(step.hr) || step.hr == kHalRefused || step.hr == kHalBusy) {
      const bool partial = m_job->PageInProgress();
      m_job->DropPage();
      std::string why = step.error.empty() ? DescribeHResult(step.hr) : step.error;
      if (step.errorCode != 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(step.errorCode));
        why += std::string(" (error ") + code + ")";
      }
      cancel();
      return Fail(kExitScanFailed, FailureContext(partial) + ": " +
                                       Explained(static_cast<uint32_t>(step.errorCode), why));
    }
    anyBlock = anyBlock || step.bytes != 0;
    last = step.boundary;
    m_imageBytes += step.bytes;
    for (std::vector<SideImage>& page : step.pages) {
      if (!SubmitPage(std::move(page))) {
        if (step.boundary == kJobEnded) return WriterStopped(SheetAtStop::kNone);
        cancel();
        return WriterStopped(m_job->PageInProgress() ? SheetAtStop::kInTheScanner
                             : step.boundary == kPageEnded ? SheetAtStop::kNext
                                                           : SheetAtStop::kNone);
      }
    }
    if (step.boundary == kJobEnded) {
      DriverJobEnded();
      if (NextSheetWanted()) continue;  // the next Produce starts the next sheet's job
      return kExitOk;
    }
    if (PageLimitReached()) {
      // The sheets after these stay in the feeder for the next scan.
      cancel();
      return kExitOk;
    }
  }
}

}  // namespace

std::unique_ptr<ScanJobBase> MakeHalInProcJob(const ScanOptions& options, std::FILE* out, std::FILE* err) {
  return std::make_unique<HalInProcJob>(options, out, err);
}

}  // namespace pxscan
