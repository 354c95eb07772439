#include "ScanJob.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "BlockMetadata.h"
#include "LLDClient.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "PageAssembler.h"
#include "PageWriter.h"
#include "SettingsEditor.h"
#include "SideImageWriter.h"
#include "common/DeviceEventNames.h"
#include "platform/clock.h"
#include "platform/safefile.h"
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

// Ctrl-C: the job stops after the block in flight, cancels the driver's job
// and keeps the pages already written.
volatile sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

std::string MegaBytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", double(bytes) / 1e6);
  return text;
}

class Job {
 public:
  Job(const ScanOptions& options, std::FILE* out, std::FILE* err)
      : m_options(options), m_out(out), m_err(err) {}
  ~Job() { Close(); }

  int Run();

 private:
  int Fail(int code, const std::string& message) {
    std::fflush(m_out);
    std::fprintf(m_err, "px480n-scan: %s\n", message.c_str());
    return code;
  }
  int OpenScanner();
  int ChooseSettings();
  int ScanPages();
  void Close();

  const ScanOptions& m_options;
  std::FILE* m_out;
  std::FILE* m_err;
  LLDClient m_lld;
  HANDLE m_devicePresent = nullptr;
  uint64_t m_handle = 0;
  bool m_locked = false;
  bool m_warmingUp = false;
  uint32_t m_pagesRead = 0;
  PageAssembler m_assembler;
  std::unique_ptr<PageWriter> m_writer;
  uint64_t m_imageBytes = 0;  // bytes Read delivered
};

int Job::Run() {
  std::string error;
  const std::wstring lld = m_options.lld.empty() ? L"lldcore.dll" : px::Utf8ToWide(m_options.lld);
  if (!m_lld.Load(lld, &error)) return Fail(kExitDriver, error);

  if (int code = OpenScanner(); code != kExitOk) return code;
  if (int code = ChooseSettings(); code != kExitOk) return code;

  // The folder is made once the scan can happen: a scan that cannot start
  // leaves nothing behind.
  std::error_code ec;
  std::filesystem::create_directories(m_options.outputFolder, ec);
  if (ec) {
    return Fail(kExitOutput, "cannot create the output folder " + m_options.outputFolder + ": " +
                                 ec.message());
  }
  // Pages never follow a name another user planted, but in a folder others
  // may write in they can still remove or replace the pages afterwards.
  const px::FolderAccess access = px::CheckFolder(m_options.outputFolder, /*followLink=*/true);
  if (access == px::FolderAccess::kOthersCanWrite || access == px::FolderAccess::kNotOwned) {
    std::fflush(m_out);
    std::fprintf(m_err, "px480n-scan: warning: %s is %s; other users may replace the pages\n",
                 m_options.outputFolder.c_str(),
                 access == px::FolderAccess::kNotOwned ? "another user's folder" : "writable by every user");
  }

  DWORD timeout = m_options.lockTimeoutMs;
  LLDOutcome lock = m_lld.Control(m_handle, LLD_CC_LOCK, nullptr, nullptr, &timeout, sizeof(timeout));
  if (!lock.ok) return Fail(kExitNoScanner, "cannot lock the scanner: " + DescribeOutcome(lock));
  m_locked = true;

  const auto start = std::chrono::steady_clock::now();
  m_writer = std::make_unique<PageWriter>(m_options.outputFolder, m_options.quiet ? nullptr : m_out);
  int result = ScanPages();
  // Pages read before a failure are still written.
  if (!m_writer->Finish(&error) && result != kExitScanFailed) result = Fail(kExitOutput, error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint32_t pages = m_writer->Pages(), sides = m_writer->Sides();
  std::fprintf(m_out, "%u page%s, %u image%s, %s in %.2f s (%.1f MB/s) into %s\n", pages,
               pages == 1 ? "" : "s", sides, sides == 1 ? "" : "s",
               MegaBytes(m_imageBytes).c_str(), seconds,
               seconds > 0 ? double(m_imageBytes) / 1e6 / seconds : 0.0,
               m_options.outputFolder.c_str());
  return result;
}

int Job::OpenScanner() {
  std::wstring list;
  LLDOutcome listed = m_lld.Control(0, LLD_CC_GET_DEVICE_LIST, nullptr, &list);
  if (!listed.ok) return Fail(kExitNoScanner, "cannot list scanners: " + DescribeOutcome(listed));
  const std::vector<std::wstring> paths = ParseDeviceList(list);
  if (paths.empty()) return Fail(kExitNoScanner, "no PX480n scanner is connected");
  if (m_options.deviceIndex >= paths.size()) {
    return Fail(kExitNoScanner, "there is no scanner " + std::to_string(m_options.deviceIndex) +
                                    " (" + std::to_string(paths.size()) + " connected)");
  }
  const std::wstring& path = paths[m_options.deviceIndex];

  // lldcore opens a scanner only while the host says it is present; without
  // a host this program says so itself, for as long as it runs.  A host's
  // own event is left as the host keeps it.
  m_devicePresent = CreateEventW(nullptr, TRUE, TRUE, DevicePresentEventName(path).c_str());
  if (m_devicePresent == nullptr) {
    return Fail(kExitNoScanner, "cannot create the device-present event for " + px::WideToUtf8(path));
  }

  uint64_t handle = 0;
  SIZE_T size = sizeof(handle);
  LLDOutcome opened = m_lld.Control(0, LLD_CC_OPEN, &path, nullptr, nullptr, 0, &handle, &size);
  if (!opened.ok || size != sizeof(handle)) {
    return Fail(kExitNoScanner, "cannot open the scanner: " + DescribeOutcome(opened));
  }
  m_handle = handle;
  if (!m_options.quiet) std::fprintf(m_out, "Scanner: %s\n", px::WideToUtf8(path).c_str());
  return kExitOk;
}

int Job::ChooseSettings() {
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
  if (set.code == LLDERR_SETTINGS_ADJUSTED) {
    std::fflush(m_out);
    std::fprintf(m_err, "px480n-scan: the driver adjusted the settings to what the scanner allows\n");
  }
  if (!m_options.quiet) std::fprintf(m_out, "Settings: %s\n", summary.c_str());
  return kExitOk;
}

int Job::ScanPages() {
  std::vector<uint8_t> buffer(m_options.blockSize);
  std::string metadata, error;
  bool anyBlock = false;
  const ULONGLONG started = GetTickCount64();
  for (;;) {
    if (m_writer->Failed()) {
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return kExitOutput;  // reported when the writer has finished
    }
    if (g_interrupted) {
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return Fail(kExitCancelled, "scan cancelled after " + std::to_string(m_pagesRead) + " page(s)");
    }
    size_t size = buffer.size();
    DWORD boundary = kBoundaryJobEnded;
    LLDOutcome block = m_lld.Read(m_handle, buffer.data(), &size, &metadata, &boundary);
    if (!block.ok && block.code == LLDERR_LAMP_WARMING_UP && !anyBlock &&
        GetTickCount64() - started < kLampWaitMs) {
      // The job has not started; the next Read prepares it again.
      if (!m_options.quiet && !m_warmingUp) std::fprintf(m_out, "Lamp warming up...\n");
      std::fflush(m_out);
      m_warmingUp = true;
      Sleep(kLampRetryMs);
      continue;
    }
    if (!block.ok) {
      // What ended before the failure is kept; the page it broke is lost
      // with the job, as the driver has reset it.
      const bool partial = !m_assembler.Empty();
      m_assembler = PageAssembler();
      std::string detail = "the scan failed";
      if (partial) {
        detail += " on page " + std::to_string(m_pagesRead + 1);
      } else if (m_pagesRead != 0) {
        detail += " after " + std::to_string(m_pagesRead) + " page(s)";
      }
      return Fail(kExitScanFailed, detail + ": " + DescribeOutcome(block));
    }
    anyBlock = true;
    m_imageBytes += size;
    BlockMetadata meta;
    if (!ParseBlockMetadata(metadata, &meta, &error) ||
        !m_assembler.AddBlock(meta, buffer.data(), size, &error)) {
      // The driver may still be mid-page: cancel the job before leaving.
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return Fail(kExitScanFailed, error);
    }
    if (boundary == kBoundaryPageEnded || boundary == kBoundaryJobEnded) {
      std::vector<SideImage> sides = m_assembler.TakeSides();
      if (!sides.empty()) ++m_pagesRead;
      if (!sides.empty() && !m_writer->Submit(std::move(sides))) {
        // The writer's failure is reported when it has finished.
        if (boundary != kBoundaryJobEnded) m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
        return kExitOutput;
      }
    }
    if (boundary == kBoundaryJobEnded) return kExitOk;
    if (boundary != kBoundaryMoreData && boundary != kBoundarySideEnded &&
        boundary != kBoundaryPageEnded) {
      m_lld.Control(m_handle, LLD_CC_CANCEL_OPERATION);
      return Fail(kExitScanFailed, "the driver reported an unknown boundary " + std::to_string(boundary));
    }
  }
}

void Job::Close() {
  if (m_handle != 0) {
    if (m_locked) m_lld.Control(m_handle, LLD_CC_UNLOCK);
    m_lld.Control(m_handle, LLD_CC_CLOSE);
    m_handle = 0;
  }
  if (m_devicePresent != nullptr) {
    CloseHandle(m_devicePresent);
    m_devicePresent = nullptr;
  }
}

}  // namespace

int RunScanJob(const ScanOptions& options, std::FILE* out, std::FILE* err) {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);
  int code;
  {
    Job job(options, out, err);
    code = job.Run();
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return code;
}

}  // namespace pxscan
