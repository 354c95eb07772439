// The per-device state the exports own: the device's I/O object and model,
// its target, and what the exports and the job engine keep between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CScanner.h"
#include "IoObject.h"
#include "PX480n.h"
#include "ReadPath.h"
#include "ScanJob.h"
#include "TargetRecord.h"

struct DeviceContext {
  DeviceContext() = default;
  // Ends a job still running (DeviceManager.cpp).
  ~DeviceContext();
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  std::unique_ptr<IoObject> io;
  std::unique_ptr<CScanner> model;
  TargetRecord target{};
  bool initialized = false;
  // The device processes images itself (inquiry bytes 98-101).
  bool asicImageProcessing = false;

  // The records the information exports hand out; they stay valid until
  // the next call of the same export.
  struct AbilityRecord {
    DeviceAbility record;
    char texts[3][256];
  };
  std::unique_ptr<AbilityRecord> ability;
  // The current page's image, as the read path finds it.
  ImageInformation imageInformation{};
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  uint32_t imageSize = 0;
  uint32_t imageBytesPerLine = 0;
  uint32_t imageModeBits = 0;
  uint16_t imageJpegDri = 0;
  PushButtonData pushButton{};
  RawDataControl rawDataControl{};
  CalibrationControl calibrationControl{};
  uint8_t shadingResult[36] = {};
  CalibrationResult calibrationResult{};

  // Eight identity gamma tables of `gammaSpan` / 4 entries in each half.
  std::vector<uint8_t> gamma;
  uint32_t gammaSpan = 0;
  bool gammaChanged = false;

  // The job engine's state.
  uint32_t pageCounter = 0;
  bool jobActive = false;
  bool cancel = false;
  int32_t lastAdfStatus = 0;
  bool windowSent = false;
  bool gammaSent = false;

  // The last error of the device, and the page code the job engine keeps
  // for the next call.
  int32_t lastError = 0;
  int32_t pendingCode = 0;

  // The job's fields (JobEngine.h); `jobActive` is the job running,
  // `pageCounter` the pages the client started.
  ScanJob job;
  // The application read path of the current page (ReadPath.h).
  ReadState read;
  // The job ended inside a page: the end-of-job packet the reader took.
  bool heldEndOfJob = false;
  PacketHeader heldEnd{};
};

// What a failed step answers: lastError, else pendingCode, else -2999 - a
// step that failed never reports success.
int32_t GetDeviceError(const DeviceContext& context);
