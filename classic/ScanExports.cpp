// Scan set-up and job exports.
#include "ScanExports.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "CScanner.h"
#include "DebugLog.h"
#include "DeviceContext.h"
#include "DeviceLock.h"
#include "HXError.h"
#include "JobEngine.h"
#include "ReadPath.h"
#include "ScanChecks.h"
#include "ScanRecords.h"
#include "platform/thread.h"

namespace {

// Dumps a client record: never more than the record itself, whatever its
// size field claims.
template <class Record>
void HexDumpRecord(const Record* r) {
  LogHexDump(1, r, std::min<size_t>(r->Size, sizeof *r));
}

bool HWProcessOn(const HWImageProcParam& p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
  for (int i = 4; i <= 14; ++i)
    if (b[i]) return true;
  return p.Rotate || p.ImageWidthResize || p.ImageHeightResize;
}

}  // namespace

void SetParameterExport(DeviceContext& c, const ScanParameter* p) {
  if (!p) HXFail(HX_ERR_PARAMETER);
  bool locked = false;
  if (!c.jobActive) {
    if (int32_t code = c.io->IoLockStart()) HXFail(code);
    locked = true;
  }
  struct Unlock {
    DeviceContext& c;
    bool on;
    ~Unlock() {
      if (on) c.io->IoLockEnd();
    }
  } unlock{c, locked};
  if (locked && !CheckWarmUp(c)) HXFail(c.lastError ? c.lastError.load() : HX_ERR_WARMING_UP);
  LogMessage(1, "======= User set parameter version = %i =======", int(p->Version));
  HexDumpRecord(p);
  if (p->Version != HX_RECORD_VERSION) {
    LogMessage(1, "Not support version = %d", int(p->Version));
    HXFail(HX_ERR_PARAMETER);
  }
  DumpScanParameter(1, *p);
  if (c.jobActive) {
    if (std::memcmp(p, &c.model->ClientParameters(), sizeof *p) == 0)
      LogMessage(1, "AP transfer same scan parameter, we bypass it");
    else
      LogMessage(1, "WARNING: AP transfer different scan parameter, we afread it will make error in the next steps.");
    return;
  }
  // A record that fails the check is not kept: the previous one stays.
  if (!CheckScanParameter(c, *p)) HXFail(HX_ERR_PARAMETER);
  c.model->SetClientParameters(*p);
}

void SetHWProcessExport(DeviceContext& c, const HWImageProcParam* p, uint32_t side) {
  LogMessage(1, " Side=%d", int(side));
  if (!p || side > 2 || !c.asicImageProcessing) HXFail(HX_ERR_PARAMETER);
  LogMessage(1, "======= User set HW process parameter version = %i =======", int(p->Version));
  HexDumpRecord(p);
  if (p->Version != HX_RECORD_VERSION) HXFail(HX_ERR_PARAMETER);
  DumpHWImageProcParam(1, *p);
  if (c.jobActive) {
    bool same = true;
    if (side != 2) same = same && std::memcmp(p, &c.model->GetHWImageProcParam(1), sizeof *p) == 0;
    if (side != 1) same = same && std::memcmp(p, &c.model->GetHWImageProcParam(2), sizeof *p) == 0;
    if (same)
      LogMessage(1, "AP transfer same HW image process parameter, we bypass it");
    else
      LogMessage(1,
                 "WARNING: AP transfer different HW image process parameter, we afread it will make error in the "
                 "next steps.");
    return;
  }
  LogMessage(1, HWProcessOn(*p) ? " Turn on HW image process" : " Turn off HW image process");
  c.model->SetHWImageProcParam(int(side), *p);
}

void BuildImageInfoDeviceForm(const ImageInfo& info, uint8_t (&out)[36]) {
  std::memset(out, 0, sizeof out);
  out[2] = 100;
  out[3] = 36;
  uint32_t mode = 0;
  const uint8_t bits = info.BitsPerPixel;
  switch (info.ImageMode) {
    case 0: case 3: mode = 1; break;
    case 1: mode = 2; break;
    case 2: mode = bits == 16 ? 0x20 : bits == 8 ? 0x10 : bits == 4 ? 0x08 : 0; break;
    case 4: mode = bits == 48 ? 0x200 : bits == 32 ? 0x100 : bits == 24 ? 0x80 : bits == 8 ? 0x40 : 0; break;
    case 5: mode = 4; break;
    default: break;
  }
  const uint32_t bytes = uint32_t((uint64_t(bits) * info.ImageWidth / 8) * info.ImageHeight);
  auto put = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(4, mode);
  put(8, info.ImageWidth);
  put(12, info.ImageHeight);
  put(16, bytes);
}

void SendImageInfoExport(DeviceContext& c, const ImageInfo* info) {
  if (!info) HXFail(HX_ERR_PARAMETER);
  LogMessage(1, "======= User Send Image Info version = %i =======", int(info->Version));
  HexDumpRecord(info);
  if (info->Version != HX_RECORD_VERSION) HXFail(HX_ERR_PARAMETER);
  DumpImageInfo(1, *info);
  if (info->ImageMode > 5) {
    LogMessage(1, " APParam.ImageMode %d is not support.", int(info->ImageMode));
    HXFail(HX_ERR_PARAMETER);
  }
  uint8_t form[36];
  BuildImageInfoDeviceForm(*info, form);
  c.job.readBackInfo.assign(form, form + sizeof form);
}

void StartJobExport(DeviceContext& c) {
  // Between the pages of a running job, what this resets is the job's: its
  // threads read the hardware processing and the callback flag, and its
  // next page stops at once on an error.  A scanner that processes images
  // is refused as the device lock refuses it (the job holds the lock), the
  // job's error left alone; on others there is nothing to do.
  if (c.jobActive) {
    if (c.asicImageProcessing) HXFail(HX_ERR_DRIVER_BUSY);
    return;
  }
  {
    px::MutexLock guard(c.gammaLock);
    c.gammaSent = false;
  }
  c.read.noCallback = false;
  if (!c.asicImageProcessing) return;
  c.model->ResetHWImageProcParam();
  DeviceLock lock(c);
  uint8_t block[68] = {0, 0, 100, 68};
  if (!c.io->SendData(block, sizeof block, kDataHardwareProcessing)) FailWithDevice(c);
}

void StartScanExport(DeviceContext& c, uintptr_t clientData, int32_t* h, ReadCallback callback, uint32_t blockSize) {
  LogMessage(1, " block size = %d", int(blockSize));
  // With raw dumps on the log grows fast: past 3 MiB it starts anew, with
  // the device's parameters at its head.
  if (LogDeleteIfLarger(0x300000)) LogParameters(c.model->AdjustedParameters());
  ScanJob& j = c.job;
  ReadState& s = c.read;
  // The device has left the driver's list while this call waited for the
  // job's turn: its handle is gone.
  if (c.retired) HXFail(HX_ERR_SCANNER_NOT_FOUND);
  if (j.readThread.handle) HXFail(HX_ERR_SCANNER_BUSY);  // a page is being read
  const ScanParameter& p = c.model->ClientParameters();
  s.blockSize = blockSize;
  s.callback = callback;
  s.clientData = clientData;
  s.handle = h;
  s.packetMode = !((p.CtrlMode & kCtrlFixedLength) && IsPlainFamily(p.ScanMode)) || c.model->HWImageProcParamSet();
  if (!c.jobActive) {
    s.rearPending = false;
    s.rearBytes = 0;
    s.partial = false;
    s.linesDelivered = 0;
    // The job's raw dumps carry this process's id: two processes scanning
    // at once never append to each other's files.
    j.shared.dumpPrefix = "px480n-" + std::to_string(GetCurrentProcessId());
    if (!BatchScan(c)) {
      const int32_t error = GetDeviceError(c);
      EndJob(c);  // which sets the job's page counts to 0
      c.lastError = error;
      HXFail(error);
    }
  }
  if (!j.apBufferReduced) j.apReadSize = blockSize;
  const bool rearSide = s.rearPending;
  StartPage(c);
  if (rearSide) {
    // The rear side of the sheet whose front was just read (in continuous
    // feeding the front reader's stage stays for the next sheet).
    if (!j.continuous) j.pageStage = PageReadStage::kRearNext;
    ++j.rearPageCounter;
  }
  ResetReadStateForPage(c, rearSide);
  c.pageOpen = true;
  LogMessage(1, " Start scan page %d", int(PagesStarted(c)));
  LogMessage(1, "Create AP read thread");
  s.stop = false;
  s.reading = true;
  if (!HXStartThread(&j.readThread, ApReadThread, &c)) {
    s.reading = false;
    HXFail(HX_ERR_SYSTEM);
  }
}

namespace {

// Ends the page the client read (HXStopScan control 0), or, with
// `jobEnds`, the job with it: then the rear side the read thread may have
// left pending is no page any more.  The read thread writes that mark
// until it ends, so it is cleared after the join.
void EndClientPage(DeviceContext& c, bool jobEnds) REQUIRES(c.jobTurn) {
  ScanJob& j = c.job;
  ReadState& s = c.read;
  // The AP thread would wait for itself: its callback may only cancel.
  if (OnOwnPageThread(c)) HXFail(HX_ERR_PARAMETER);
  // Another page's callback would wait for this page's reader, which may
  // wait for it: refused as a device in use, the page left to its reader.
  if (CallbackWouldWaitForReader(c)) HXFail(HX_ERR_DRIVER_BUSY);
  s.stop = true;
  HXJoinThread(&j.readThread);
  s.stop = false;
  if (jobEnds) s.rearPending = false;
  // A page ends once: a second end (the same thread's, or the reader's own
  // after another thread's) would read on into the next sheet, or in paged
  // start wait for a sheet nobody lets in.  HXStopJob between two pages
  // still winds the job down through the page's end, with its cancel.
  const bool pageOpen = std::exchange(c.pageOpen, false);
  if (!c.jobActive || (!pageOpen && !jobEnds)) {
    LogMessage(1, " not in scanning state do nothing");
    return;
  }
  // The front side of a duplex sheet is done; its rear side is the next page.
  if (s.rearPending && !c.lastError && !j.Cancelled()) {
    if (c.pendingCode == HX_ERR_SKEW && !j.alternateDuplex) {
      // A skew is the sheet's: its rear side reports it when it ends.
      LogMessage(1, "  duplex skew: forward to rear page. (message) Reset front page message.");
      s.rearSideCode.code = HX_ERR_SKEW;
      s.rearSideCode.isMessage = true;
      c.pendingCode = 0;
    }
    LogMessage(1, "  %d page end", int(PagesStarted(c)));
    if (c.pendingCode == HX_ERR_MULTIFEED || c.pendingCode == HX_ERR_SKEW) {
      const int32_t code = c.pendingCode;
      c.pendingCode = 0;
      HXFail(code);
    }
    return;
  }
  s.rearPending = false;
  ReadScanWithdrawBuffer(c);
  const bool pageOk = EndPage(c);
  const bool message = c.pendingCode == HX_ERR_MULTIFEED || c.pendingCode == HX_ERR_SKEW;
  LogMessage(1, "  %d page end", int(PagesStarted(c)));
  if (!c.jobActive) {
    const int32_t error = GetDeviceError(c);
    const bool jobOk = EndJob(c);
    if (!pageOk) {
      c.lastError = error;
      HXFail(error);
    }
    if (!jobOk) HXFail(0);
  }
  if (!pageOk) HXFail(0);
  if (message) {
    const int32_t code = c.pendingCode;
    c.pendingCode = 0;
    HXFail(code);
  }
}

// After HXStopJob's end of the page: a job the page left going ends all
// the same.
void EndJobLeftGoing(DeviceContext& c) REQUIRES(c.jobTurn) {
  if (!c.jobActive && !c.job.jobStarted && !c.job.lockHeld) return;
  LogMessage(1, "HXStopJob: the page left the job going, end it");
  try {
    CancelJob(c);
    EndJob(c);
  } catch (...) {
  }
}

}  // namespace

void CancelScanExport(DeviceContext& c) {
  LogMessage(1, " Ctrl = %ld", 1L);
  LogMessage(1, "=> DoCancel");
  CancelJob(c);
  LogMessage(1, "<= DoCancel");
}

void StopScanExport(DeviceContext& c, int32_t control) {
  if (control == 1) return CancelScanExport(c);
  LogMessage(1, " Ctrl = %ld", long(control));
  if (control != 0) return;
  EndClientPage(c, false);
}

void StopJobExport(DeviceContext& c) {
  if (!c.jobActive) return;
  // From the callback of the job's own page the job could not end before
  // the page does, nor from another page's callback while this job's page
  // is read (its reader may be waiting for that page): refused at once,
  // the page and the job left as they are.
  if (OnOwnPageThread(c) || CallbackWouldWaitForReader(c)) HXFail(HX_ERR_DRIVER_BUSY);
  LogMessage(1, "HXStopJob have job stop");
  // The job ends whatever its page answers: a page that failed (its end
  // decides whether the job goes on) or a sheet whose rear side is still
  // to come would leave it holding the device.
  try {
    if (c.lastError == 0) CancelScanExport(c);
    LogMessage(1, " Ctrl = %ld", 0L);
    EndClientPage(c, true);
  } catch (...) {
    EndJobLeftGoing(c);
    throw;
  }
  EndJobLeftGoing(c);
}

void EndJobBeforeSetUp(DeviceContext& c) {
  if (!c.jobActive && !PagesStarted(c)) return;
  if (OnOwnPageThread(c) || CallbackWouldWaitForReader(c)) HXFail(HX_ERR_DRIVER_BUSY);
  StopJobExport(c);
}

void RetireDeviceContext(DeviceContext& c) {
  JobTurnHold turn(c);
  c.retired = true;
  if (!c.jobActive && !c.job.jobStarted) return;
  LogMessage(1, "  Device leaves the driver with its job running: stop the job");
  try {
    StopJobExport(c);
  } catch (...) {
  }
  // A job whose pages never started (the stop above had none to end)
  // ends here all the same.
  if (c.jobActive || c.job.jobStarted) {
    try {
      CancelJob(c);
      EndJob(c);
    } catch (...) {
    }
  }
}

void StartSendExport(DeviceContext& c) { std::vector<uint8_t>().swap(c.job.readBackData); }

void SendImageDataExport(DeviceContext& c, const void* data, int32_t size) {
  LogMessage(1, "  size = %d", int(size));
  if (size < 0 || (size > 0 && !data)) HXFail(HX_ERR_PARAMETER);
  if (size == 0) return;
  std::vector<uint8_t>& buffer = c.job.readBackData;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  try {
    // The buffer grows geometrically; a failure keeps what was collected.
    if (buffer.capacity() - buffer.size() < size_t(size))
      buffer.reserve(std::max(buffer.size() + size_t(size), buffer.capacity() * 2));
    buffer.insert(buffer.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    HXFail(HX_ERR_MEMORY);
  }
}
