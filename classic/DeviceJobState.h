// The job fields of a device that the job's threads share: the pipes, the
// pipelines, the cancel flag with its lock, the IO buffer's image area, the
// background fill and what the threads read of the scanner model.  The job
// engine fills them at job start; the device context holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PX480n.h"
#include "platform/threadsafety.h"

class CImageProcess;
class Pipe;

// Unless a member says otherwise it is written by the client's thread at
// job start, before the job's threads start, and cleared by EndJob after it
// joined them: the threads only read it.
struct DeviceJobState {
  // Input pipes (written by the IO thread) and output pipes (read by the
  // de-duplex thread or the client's reads); the rear ones for duplex jobs.
  Pipe* frontIn = nullptr;
  Pipe* frontOut = nullptr;
  Pipe* rearIn = nullptr;
  Pipe* rearOut = nullptr;
  // Used by the image-processing thread alone while it runs.
  CImageProcess* frontPipeline = nullptr;
  CImageProcess* rearPipeline = nullptr;

  // The cancel lock: the client's cancel (from any of its threads or the
  // page's callback) against the job's threads, the page counts the cancel
  // and the IO thread's page end read (DeviceContext::pageCounter,
  // ScanJob::flowEndPage), and what the job's threads write that an export
  // on the client's thread reads (the job's quantisation tables, the last
  // page's image: DeviceContext::pageImage).  Held briefly; under it only the log is written (and
  // the start-scan event set).
  px::Mutex lock;
  bool cancel GUARDED_BY(lock) = false;

  // The image area of the job's IO buffer, the image-processing thread's
  // work buffer; `ioBlockSize` bounds the pieces of zero padding it writes.
  uint8_t* ioImageArea = nullptr;
  size_t ioImageAreaSize = 0;
  uint32_t ioBlockSize = 0;
  uint8_t background[3] = {0xFF, 0xFF, 0xFF};  // b0 b1 b2
  std::string dumpPrefix;  // names of the job's raw dumps

  // Of the scanner model: its read block size, the client's request, the
  // device window and inquiry byte 96 (bits 0 and 1: complete JPEG files).
  uint32_t transferSize = 0;
  ScanParameter request{};
  ScanParameter window{};
  uint8_t inquiry96 = 0;
  bool deviceSendsJpeg = false;

  bool HasRear() const { return rearIn != nullptr && rearOut != nullptr; }
  bool Cancelled() EXCLUDES(lock) {
    px::MutexLock guard(lock);
    return cancel;
  }
  void RequestCancel() EXCLUDES(lock) {
    px::MutexLock guard(lock);
    cancel = true;
  }
  void ClearCancel() EXCLUDES(lock) {
    px::MutexLock guard(lock);
    cancel = false;
  }
};
