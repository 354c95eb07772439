// The scan through lldcore alone, as a program without a host does it: find
// the scanner in lldcore's device list, open it, choose the settings, lock
// it and read every block until the job ends.
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "BlockMetadata.h"
#include "LLDClient.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "PageAssembler.h"
#include "PersonWords.h"
#include "ScanJobBase.h"
#include "SettingsEditor.h"
#include "SettingsNodes.h"
#include "common/DeviceEventNames.h"
#include "common/WaitDeadline.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace pxscan {

namespace {

// Boundaries Read reports with a block.
constexpr DWORD kBoundaryMoreData = LLD_BOUNDARY_MORE_DATA;
constexpr DWORD kBoundarySideEnded = LLD_BOUNDARY_SIDE_END;
constexpr DWORD kBoundaryPageEnded = LLD_BOUNDARY_PAGE_END;
constexpr DWORD kBoundaryJobEnded = LLD_BOUNDARY_JOB_END;

// How long the job waits for a lamp that is still warming up, and how often
// it asks again (platform clock milliseconds).
constexpr ULONGLONG kLampWaitMs = 120000;
constexpr DWORD kLampRetryMs = 250;

// The scanner's product name from lldcore's scanner information document
// ("Quenby Pellix 480n"); empty when the document does not give one.
std::string ProductName(const std::wstring& info) {
  const std::string text = px::WideToUtf8(info);
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return {};
  const std::vector<xmlNode*> name = Select(doc, nullptr, "/ZYNScanner/ProductName");
  std::string product = name.empty() ? std::string() : NodeText(name.front());
  xmlFreeDoc(doc);
  return product;
}

class LLDCoreJob : public ScanJobBase {
 public:
  using ScanJobBase::ScanJobBase;
  ~LLDCoreJob() override { Close(); }

 private:
  int Open() override;
  int Prepare() override;
  int ScanPages() override;
  void Close();
  void TellButtonPressTaken();

  LLDClient m_lld;
  HANDLE m_devicePresent = nullptr;
  uint64_t m_handle = 0;
  bool m_locked = false;
  bool m_warmingUp = false;
  WaitDeadline m_inUseWait{0};
  PageAssembler m_assembler;
};

int LLDCoreJob::Open() {
  // lldcore's lock on the scanner is named in the session's namespace; the
  // host service runs in session 0, so this program does too, and its lock
  // meets the host's.
  px::SetCurrentSessionId(0);
  std::string error;
  const std::wstring lld = m_options.lld.empty() ? L"lldcore.dll" : px::Utf8ToWide(m_options.lld);
  if (!m_lld.Load(lld, &error)) return Fail(kExitDriver, error);

  std::wstring list;
  LLDOutcome listed = m_lld.Control(0, LLD_CC_GET_DEVICE_LIST, nullptr, &list);
  if (!listed.ok) return Fail(kExitNoScanner, "cannot list scanners: " + DescribeOutcome(listed));
  const std::vector<std::wstring> paths = ParseDeviceList(list);
  if (paths.empty()) return NoScannerConnected();
  if (m_options.deviceIndex >= paths.size()) {
    return Fail(kExitNoScanner, "there is no scanner " + std::to_string(m_options.deviceIndex) +
                                    " (" + std::to_string(paths.size()) + " connected)");
  }
  const std::wstring& path = paths[m_options.deviceIndex];

  // lldcore opens a scanner only while the host says it is present.  A
  // host's own event is left as the host keeps it; without a host this
  // program says so itself, for as long as it runs.
  const std::wstring eventName = DevicePresentEventName(path);
  m_devicePresent = OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str());
  const DWORD openError = m_devicePresent == nullptr ? GetLastError() : ERROR_SUCCESS;
  const std::string eventWords = "the scanner host's device-present event (" + px::WideToUtf8(eventName) + ")";
  if (openError == ERROR_ACCESS_DENIED) return DeniedObject(eventWords);
  if (m_devicePresent == nullptr) m_devicePresent = CreateEventW(nullptr, TRUE, TRUE, eventName.c_str());
  if (m_devicePresent == nullptr) {
    const DWORD createError = GetLastError();
    if (createError == ERROR_ACCESS_DENIED) return DeniedObject(eventWords);
    if (createError == ERROR_DISK_FULL) {
      return Fail(kExitNoScanner, "cannot create the device-present event for " + px::WideToUtf8(path) + ": " +
                                      RootFullWords());
    }
    return Fail(kExitNoScanner, "cannot create the device-present event for " + px::WideToUtf8(path) + " (error " +
                                    std::to_string(createError) + ")");
  }

  // A scanner in use is waited for --lock-timeout in all: by the open, which
  // reads the scanner once it has it, and by the lock with what is left.
  m_inUseWait = WaitDeadline(m_options.lockTimeoutMs);
  DWORD wait = m_inUseWait.Left();
  uint64_t handle = 0;
  SIZE_T size = sizeof(handle);
  LLDOutcome opened = m_lld.Control(0, LLD_CC_OPEN, &path, nullptr, &wait, sizeof(wait), &handle, &size);
  if (!opened.ok || size != sizeof(handle)) {
    return Fail(kExitNoScanner, "cannot open the scanner: " + DescribeOutcome(opened));
  }
  m_handle = handle;
  // Named as the other drivers name it; the device path only when the
  // scanner does not say its name.
  std::wstring info;
  const std::string product = m_lld.Control(m_handle, LLD_CC_INFO, nullptr, &info).ok ? ProductName(info) : "";
  Progress("Scanner: " + (product.empty() ? px::WideToUtf8(path) : product) + " (device " +
           std::to_string(m_options.deviceIndex) + ", through lldcore)\n");
  return kExitOk;
}

int LLDCoreJob::Prepare() {
  std::wstring supported;
  LLDOutcome got = m_lld.Control(m_handle, LLD_CC_GET_SUPPORTED, nullptr, &supported);
  if (!got.ok) return Fail(kExitDriver, "cannot read the settings: " + DescribeOutcome(got));
  SettingsEditor editor;
  std::string error;
  if (!editor.Load(px::WideToUtf8(supported), &error) || !editor.Apply(m_options, &error)) {
    return Fail(kExitUsage, error);
  }
  const std::wstring edited = px::Utf8ToWide(editor.Text());
  LLDOutcome set = m_lld.Control(m_handle, LLD_CC_SET_CURRENT, &edited);
  if (!set.ok && set.code != LLDERR_SETTINGS_ADJUSTED) {
    return Fail(kExitDriver, "the driver refused the settings: " + DescribeOutcome(set));
  }
  std::wstring current;
  LLDOutcome read = m_lld.Control(m_handle, LLD_CC_GET_CURRENT, nullptr, &current);
  const std::string summary =
      read.ok ? SettingsEditor::Summarise(px::WideToUtf8(current)) : "settings unknown";
  if (set.code == LLDERR_SETTINGS_ADJUSTED) Warn("the driver adjusted the settings to what the scanner allows");
  Progress("Settings: " + summary + "\n");
  // The page's length as asked: no side is longer (PageAssembler).
  m_assembler.SetPageLines(SettingsEditor::PageLines(px::WideToUtf8(read.ok ? current : edited)));

  DWORD timeout = m_inUseWait.Left();
  LLDOutcome lock = m_lld.Control(m_handle, LLD_CC_LOCK, nullptr, nullptr, &timeout, sizeof(timeout));
  if (!lock.ok) return Fail(kExitNoScanner, "cannot lock the scanner: " + DescribeOutcome(lock));
  m_locked = true;
  return kExitOk;
}

int LLDCoreJob::ScanPages() {
  std::vector<uint8_t> buffer(m_options.blockSize);
  std::string metadata, error;
  bool anyBlock = false;
  // The boundary of the last block: a page ended with the next one
  // prepared means the next sheet is in the scanner.
  DWORD last = kBoundaryJobEnded;
  const ULONGLONG started = GetTickCount64();
  m_assembler.OnArrival([this](const PageAssembler::Arrival& arrival) { DriverSideArrived(arrival); });
  for (;;) {
    const SheetAtStop sheet = !m_assembler.Empty()          ? SheetAtStop::kInTheScanner
                              : last == kBoundaryPageEnded ? SheetAtStop::kNext
                                                           : SheetAtStop::kNone;
    if (WriterFailed()) {
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return WriterStopped(sheet);
    }
    if (StopAsked()) {
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return Cancelled(sheet);
    }
    size_t size = buffer.size();
    DWORD boundary = kBoundaryJobEnded;
    LLDOutcome block = m_lld.Read(m_handle, buffer.data(), &size, &metadata, &boundary);
    if (!block.ok && block.code == LLDERR_LAMP_WARMING_UP && !anyBlock &&
        GetTickCount64() - started < kLampWaitMs) {
      // The job has not started; the next Read prepares it again.
      if (!m_warmingUp) Progress("Lamp warming up...\n");
      m_warmingUp = true;
      Sleep(kLampRetryMs);
      continue;
    }
    if (!block.ok && FeederRanOut(block.code, !m_assembler.Empty())) return kExitOk;
    if (!block.ok) {
      // What ended before the failure is kept; the page it broke is lost
      // with the job, as the driver has reset it.
      const bool partial = !m_assembler.Empty();
      m_assembler.Clear();
      return Fail(kExitScanFailed, FailureContext(partial) + ": " + Explained(block.code, DescribeOutcome(block)));
    }
    anyBlock = true;
    last = boundary;
    m_imageBytes += size;
    BlockMetadata meta;
    if (!ParseBlockMetadata(metadata, &meta, &error) ||
        !m_assembler.AddBlock(meta, buffer.data(), size, &error)) {
      // The driver may still be mid-page: cancel the job before leaving.
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return Fail(kExitScanFailed, error);
    }
    if (boundary == kBoundaryPageEnded || boundary == kBoundaryJobEnded) {
      if (!SubmitPage(m_assembler.TakeSides())) {
        if (boundary == kBoundaryJobEnded) return WriterStopped(SheetAtStop::kNone);
        m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
        return WriterStopped(boundary == kBoundaryPageEnded ? SheetAtStop::kNext : SheetAtStop::kInTheScanner);
      }
      if (boundary != kBoundaryJobEnded && PageLimitReached()) {
        // The sheets after these stay in the feeder for the next scan.
        m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
        return kExitOk;
      }
    }
    if (boundary == kBoundaryJobEnded) {
      DriverJobEnded();
      if (NextSheetWanted()) continue;  // the next Read starts the next sheet's job
      return kExitOk;
    }
    if (boundary != kBoundaryMoreData && boundary != kBoundarySideEnded &&
        boundary != kBoundaryPageEnded) {
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return Fail(kExitScanFailed, "the driver reported an unknown boundary " + std::to_string(boundary));
    }
  }
}

void LLDCoreJob::Close() {
  if (m_handle != 0) {
    if (m_locked) {
      TellButtonPressTaken();
      m_lld.Control(m_handle, LLD_CC_UNLOCK);
    }
    m_lld.Control(m_handle, LLD_CC_CLOSE);
    m_handle = 0;
  }
  if (m_devicePresent != nullptr) {
    CloseHandle(m_devicePresent);
    m_devicePresent = nullptr;
  }
}

// Without a running host this program's lldcore holds the scanner's button
// events (one process in the system reads them): a press made while the
// host was down, or during this scan, came here and would go unserved and
// untold.  It is told, so the person presses again once the host is back.
void LLDCoreJob::TellButtonPressTaken() {
  std::wstring buttons;
  if (!m_lld.Control(m_handle, LLD_CC_POLL_BUTTONS, nullptr, &buttons).ok) return;
  if (buttons.find(L"<Button ") == std::wstring::npos) return;
  Warn("a press of the scanner's buttons came to this program, which drives the scanner without its host, and was "
       "not scanned: press it again once the scanner host is back");
}

}  // namespace

std::unique_ptr<ScanJobBase> MakeLLDCoreJob(const ScanOptions& options, std::FILE* out, std::FILE* err) {
  return std::make_unique<LLDCoreJob>(options, out, err);
}

}  // namespace pxscan
