// The job fields of a device that the job's threads share: the pipes, the
// pipelines, the cancel flag with its lock, the IO buffer's image area, the
// background fill and what the threads read of the scanner model.  The job
// engine fills them at job start; the device context holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "PX480n.h"

class CImageProcess;
class Pipe;

struct DeviceJobState {
  // Input pipes (written by the IO thread) and output pipes (read by the
  // de-duplex thread or the client's reads); the rear ones for duplex jobs.
  Pipe* frontIn = nullptr;
  Pipe* frontOut = nullptr;
  Pipe* rearIn = nullptr;
  Pipe* rearOut = nullptr;
  CImageProcess* frontPipeline = nullptr;
  CImageProcess* rearPipeline = nullptr;

  std::mutex lock;  // guards cancel
  bool cancel = false;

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
  bool Cancelled() {
    std::lock_guard<std::mutex> guard(lock);
    return cancel;
  }
  void RequestCancel() {
    std::lock_guard<std::mutex> guard(lock);
    cancel = true;
  }
};
