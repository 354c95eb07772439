#include "ScanJob.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "PersonWords.h"
#include "ScanJobBase.h"
#include "common/DeviceLockName.h"
#include "model/px480n.h"
#include "platform/root.h"
#include "platform/safefile.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"

namespace pxscan {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

// Whether files can be made and written in the folder: one byte in a file
// of a private name, removed at once.  False with the reason in *why.
bool FolderTakesFiles(const std::filesystem::path& folder, std::string* why) {
  std::filesystem::path name;
  std::FILE* probe = px::CreateFileBeside(folder, "px480n-scan-check", &name);
  if (probe == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  const bool written = std::fputc(0, probe) != EOF && std::fflush(probe) == 0;
  const int error = errno;
  std::fclose(probe);
  std::error_code ignored;
  std::filesystem::remove(name, ignored);
  if (!written) *why = std::strerror(error);
  return written;
}

std::string MegaBytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", double(bytes) / 1e6);
  return text;
}

}  // namespace

int ScanJobBase::Fail(int code, const std::string& message) {
  std::fflush(m_out);
  std::fprintf(m_err, "px480n-scan: %s\n", message.c_str());
  return code;
}

int ScanJobBase::NoScannerConnected() {
  const std::filesystem::path bus = px::usbbus::SocketPath();
  const int probe = px::usbbus::ConnectSocket(bus);
  const int error = errno;
  if (probe >= 0) ::close(probe);
  if (probe < 0 && error == EACCES) {
    return Fail(kExitNoScanner, "access denied: this user may not reach the scanners' bus (" + bus.string() + "); " +
                                    JoinGroupWords(bus));
  }
  // A scanner the bus has that the driver did not list: its shared lock,
  // which the drivers open first, is not for this user.
  std::vector<px::usbbus::DeviceEntry> devices;
  if (px::usbbus::ListPresentDevices(&devices)) {
    for (const px::usbbus::DeviceEntry& device : devices) {
      if (device.vendorId != px::model::kVendorId || device.productId != px::model::kProductId) continue;
      const std::wstring lock = L"Global\\" + DeviceLockName(kDeviceLockPrefix, px::Utf8ToWide(device.path));
      HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, lock.c_str());
      const DWORD why = event == nullptr ? GetLastError() : ERROR_SUCCESS;
      if (event != nullptr) CloseHandle(event);
      if (why == ERROR_ACCESS_DENIED) return DeniedObject("the scanner's shared lock (" + px::WideToUtf8(lock) + ")");
      if (why == ERROR_FILE_CORRUPT && !px::ObjectFileAtFault().empty()) {
        return Fail(kExitNoScanner, "cannot open the scanner's shared lock (" + px::WideToUtf8(lock) + "): " +
                                        DamagedFileWords(px::ObjectFileAtFault()));
      }
      if (why == ERROR_DISK_FULL) {
        return Fail(kExitNoScanner, "cannot open the scanner's shared lock (" + px::WideToUtf8(lock) + "): " +
                                        RootFullWords());
      }
    }
  }
  return Fail(kExitNoScanner, "no PX480n scanner is connected; plug it in and switch it on");
}

int ScanJobBase::DeniedObject(const std::string& what) {
  const std::string file = px::ObjectFileAtFault();
  if (!file.empty()) return Fail(kExitNoScanner, "cannot open " + what + ": " + DeniedFileWords(file));
  return Fail(kExitNoScanner,
              "access denied: this user may not open " + what + "; " + JoinGroupWords(px::RootFolder() / "kernel"));
}

std::string ScanJobBase::Explained(uint32_t driverError, const std::string& driverText) {
  const std::string words = DriverErrorWords(driverError);
  return words.empty() ? driverText : words + " (" + driverText + ")";
}

void ScanJobBase::Warn(const std::string& message) {
  std::fflush(m_out);
  std::fprintf(m_err, "px480n-scan: %s\n", message.c_str());
}

void ScanJobBase::Progress(const std::string& line) {
  if (m_options.quiet) return;
  std::fputs(line.c_str(), m_out);
  std::fflush(m_out);
}

bool ScanJobBase::SubmitPage(std::vector<SideImage> sides) {
  if (sides.empty()) return true;
  ++m_pagesRead;
  // Pages are numbered in the order the program got them: a driver counts
  // from 1 again in each job, and a page limit runs a job a sheet.
  for (SideImage& side : sides) side.page = m_pagesRead;
  return m_writer->Submit(std::move(sides));
}

void ScanJobBase::DriverSideArrived(const PageAssembler::Arrival& arrival) {
  if (arrival.side.page != m_arrivingDriverPage) {
    m_arrivingDriverPage = arrival.side.page;
    m_arrivingPage = std::max(m_arrivingPage, m_pagesRead) + 1;
  }
  m_writer->Arrived(arrival.side, m_arrivingPage, arrival.offset, arrival.data, arrival.size, arrival.inOrder);
}

void ScanJobBase::SideArrived(const SideImage& side, uint64_t offset, const uint8_t* data, size_t size) {
  m_writer->Arrived(side, side.page, offset, data, size, true);
}

std::string ScanJobBase::FailureContext(bool pageInProgress) const {
  std::string detail = "the scan failed";
  if (pageInProgress) {
    detail += " on page " + std::to_string(m_pagesRead + 1);
  } else if (m_pagesRead != 0) {
    detail += " after " + std::to_string(m_pagesRead) + " page(s)";
  }
  return detail;
}

std::string ScanJobBase::SheetWords(SheetAtStop sheet) {
  switch (sheet) {
    case SheetAtStop::kInTheScanner: return "; the sheet in the scanner was ejected unread";
    case SheetAtStop::kNext: return "; the next sheet, drawn in as the page ended, was ejected unread";
    case SheetAtStop::kNone: break;
  }
  return "";
}

bool ScanJobBase::StopAsked() const { return g_interrupted || std::ferror(m_out); }

std::string ScanJobBase::StopCause() const {
  return !g_interrupted && std::ferror(m_out) ? "standard output cannot be written; " : "";
}

int ScanJobBase::Cancelled(SheetAtStop sheet) {
  return Fail(kExitCancelled,
              StopCause() + "scan cancelled after " + std::to_string(m_pagesRead) + " page(s)" + SheetWords(sheet));
}

int ScanJobBase::WriterStopped(SheetAtStop sheet) {
  m_writerStopWords = SheetWords(sheet);
  return kExitOutput;
}

int ScanJobBase::Run() {
  if (int code = Open(); code != kExitOk) return code;
  if (int code = Prepare(); code != kExitOk) return code;

  // The folder is made once the scan can happen: a scan that cannot start
  // leaves nothing behind.
  std::error_code ec;
  std::filesystem::create_directories(m_options.outputFolder, ec);
  if (ec) {
    return Fail(kExitOutput, "cannot create the output folder " + m_options.outputFolder + ": " +
                                 ec.message());
  }
  // A folder that is there but takes no files would lose every sheet the
  // scanner feeds before the first page fails to be written.
  if (std::string why; !FolderTakesFiles(m_options.outputFolder, &why)) {
    return Fail(kExitOutput, "cannot write in the output folder " + m_options.outputFolder + ": " + why);
  }
  // What a scan killed while it wrote a page into this folder left.
  RemoveAbandonedSideFiles(m_options.outputFolder);
  // Pages never follow a name another user planted, but in a folder others
  // may write in they can still remove or replace the pages afterwards.
  const px::FolderAccess access = px::CheckFolder(m_options.outputFolder, /*followLink=*/true);
  if (access == px::FolderAccess::kOthersCanWrite || access == px::FolderAccess::kNotOwned) {
    Warn("warning: " + m_options.outputFolder + " is " +
         (access == px::FolderAccess::kNotOwned ? "another user's folder" : "writable by every user") +
         "; other users may replace the pages");
  }

  const auto start = std::chrono::steady_clock::now();
  m_writer = std::make_unique<PageWriter>(m_options.outputFolder, m_options.quiet ? nullptr : m_out);
  int result = ScanPages();
  // Pages read before a failure are still written.
  std::string error;
  if (!m_writer->Finish(&error) && result != kExitScanFailed) {
    // The writer writes pages in order: the first it did not write is the
    // one it failed on, and every page read whole after it is lost too.
    // Their sheets have left the feeder, so the person needs the numbers;
    // a writer that failed in the middle of a page stopped the job there,
    // and its words say which sheet went out unread.
    const uint32_t first = m_writer->Pages() + 1, last = std::max(first, m_pagesRead);
    std::string lost;
    uint32_t sheets = m_writerStopWords.empty() ? 0 : 1;
    if (m_pagesRead >= first) {
      lost = first == last ? "; page " + std::to_string(first) + " was"
                           : "; pages " + std::to_string(first) + " to " + std::to_string(last) + " were";
      lost += " read from the feeder and not written";
      sheets += last - first + 1;
    }
    result = Fail(kExitOutput, error + lost + m_writerStopWords + ": make room in " + m_options.outputFolder +
                                   " (or choose another folder with -o), put " +
                                   (sheets > 1 ? "those sheets" : "that sheet") + " back and scan again");
  }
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

int RunScanJob(const ScanOptions& options, std::FILE* out, std::FILE* err) {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);
  int code;
  {
    std::unique_ptr<ScanJobBase> job;
    switch (options.driver) {
      case ScanDriver::LLDCore: job = MakeLLDCoreJob(options, out, err); break;
      case ScanDriver::Classic: job = MakeClassicJob(options, out, err); break;
      case ScanDriver::HalInProc: job = MakeHalInProcJob(options, out, err); break;
    }
    code = job->Run();
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return code;
}

}  // namespace pxscan
