// What every way of scanning shares: the order of the job's steps, the
// output folder, the page writer, the page limit, the interrupt, and the
// closing summary.  A driver path supplies the steps.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "PageAssembler.h"
#include "PageWriter.h"
#include "ScanOptions.h"
#include "SideImage.h"

namespace pxscan {

// Set by Ctrl-C (SIGINT, SIGTERM): the job stops after the block in flight,
// cancels the driver's job and keeps the pages already written.
extern volatile std::sig_atomic_t g_interrupted;

// The scanner's error for a feeder without paper, as every driver reports it.
inline constexpr uint32_t kDeviceErrorNoPaper = 7;

class ScanJobBase {
 public:
  ScanJobBase(const ScanOptions& options, std::FILE* out, std::FILE* err)
      : m_options(options), m_out(out), m_err(err) {}
  virtual ~ScanJobBase() = default;
  ScanJobBase(const ScanJobBase&) = delete;
  ScanJobBase& operator=(const ScanJobBase&) = delete;

  // Open, prepare (settings and lock), make the folder, scan, summarise.
  int Run();

 protected:
  virtual int Open() = 0;
  virtual int Prepare() = 0;
  virtual int ScanPages() = 0;

  int Fail(int code, const std::string& message);
  // The answer when no scanner is listed: "access denied" when this user
  // may not reach the scanners' bus (not a member of its group), else
  // that none is connected.
  int NoScannerConnected();
  // The answer when a named object of the scanner's (`what`, with its name)
  // refused this user: the file under the root that refused it, with its
  // owner, group and mode and who puts it right, where the platform names
  // one; else that this user is not a member of the scanner group.
  int DeniedObject(const std::string& what);
  void Warn(const std::string& message);
  // A progress line (unless --quiet).
  void Progress(const std::string& line);
  // Hands a finished page to the writer; false when the writer failed.
  bool SubmitPage(std::vector<SideImage> sides);
  // Hands the writer a side's bytes as the driver delivers them, so that
  // the side's file is compressed as it comes and takes its name soon
  // after its page ends.  DriverSideArrived takes what the assembler
  // placed, with the driver's page numbers (counted from 1 in each of its
  // jobs: DriverJobEnded); SideArrived a side numbered as its page will
  // be submitted, its bytes in order.  Any thread.
  void DriverSideArrived(const PageAssembler::Arrival& arrival);
  void DriverJobEnded() { m_arrivingDriverPage = 0; }
  void SideArrived(const SideImage& side, uint64_t offset, const uint8_t* data, size_t size);
  // The page limit is reached: the driver's job is to be cancelled.
  bool PageLimitReached() const { return m_options.pages != 0 && m_pagesRead >= m_options.pages; }
  // A job of one sheet has ended and the limit wants more: the next job
  // scans the next sheet.
  bool NextSheetWanted() const { return m_options.sheetPerJob && !PageLimitReached(); }
  // A later sheet's job found the feeder empty: the scan is done, with the
  // pages it has.
  bool FeederRanOut(uint32_t deviceError, bool pageInProgress) const {
    return m_options.sheetPerJob && m_pagesRead != 0 && !pageInProgress && deviceError == kDeviceErrorNoPaper;
  }
  bool WriterFailed() { return m_writer->Failed(); }
  // "the scan failed on page 3" / "after 2 page(s)".
  std::string FailureContext(bool pageInProgress) const;
  // What a Ctrl-C stopped, for a driver whose call in flight draws the
  // sheet in (lldcore's Read reserves a job's first sheet, and the next one
  // in the call that ends a page): the scanner's sheet when it held one as
  // the job was cancelled, ejected unread.
  enum class SheetAtStop { kNone, kInTheScanner, kNext };
  int Cancelled(SheetAtStop sheet);
  // Ctrl-C, or standard output that can no longer be written (its reader
  // has gone: `px480n-scan | head -3`): the job stops as at Ctrl-C.
  bool StopAsked() const;
  // "standard output cannot be written; " when that stopped the job.
  std::string StopCause() const;
  // A page that could not be written (a full disk) stops the job as a
  // Ctrl-C does, the driver's job cancelled: the writer's failure is told
  // when it has finished, with the sheet that went out unread.
  int WriterStopped(SheetAtStop sheet);
  static std::string SheetWords(SheetAtStop sheet);
  // A driver's failure in words a person can act on, its own text in
  // brackets; the text alone where there are no such words.
  static std::string Explained(uint32_t driverError, const std::string& driverText);

  const ScanOptions& m_options;
  std::FILE* m_out;
  std::FILE* m_err;
  uint32_t m_pagesRead = 0;
  uint64_t m_imageBytes = 0;  // image bytes the driver delivered

 private:
  std::unique_ptr<PageWriter> m_writer;
  std::string m_writerStopWords;  // what WriterStopped ejected, told with the failure
  // The driver's page whose bytes came last, and the number it is
  // submitted under: the pages are submitted in the order they come.
  uint32_t m_arrivingDriverPage = 0;
  uint32_t m_arrivingPage = 0;
};

std::unique_ptr<ScanJobBase> MakeLLDCoreJob(const ScanOptions& options, std::FILE* out, std::FILE* err);
std::unique_ptr<ScanJobBase> MakeClassicJob(const ScanOptions& options, std::FILE* out, std::FILE* err);
std::unique_ptr<ScanJobBase> MakeHalInProcJob(const ScanOptions& options, std::FILE* out, std::FILE* err);

}  // namespace pxscan
