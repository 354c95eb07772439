#include "JobEngine.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <numeric>

#include "DebugLog.h"
#include "DeviceContext.h"
#include "HXError.h"
#include "ImageProcessThread.h"
#include "JfifWriter.h"
#include "NVMData.h"
#include "ScanChecks.h"
#include "ScanRecords.h"
#include "common/ByteOrder.h"

namespace {

// A device command of the job start failed; the I/O object holds its code.
struct IoFailed {};

void Io(bool ok) {
  if (!ok) throw IoFailed{};
}

uint64_t Lcm(uint64_t a, uint64_t b) { return a && b ? a / std::gcd(a, b) * b : 0; }

}  // namespace

void LogParameters(const ScanParameter& p) { DumpScanParameter(1, p, "IO.ScanParameter."); }

namespace {

// The end-of-job packet a thread that is gone would have written.
void WriteFinishedPacket(Pipe* pipe) {
  if (!pipe) return;
  PacketHeader h{};
  h.Type = kPacketEndOfJob;
  h.blJobFinished = 1;
  pipe->Write(sizeof h, &h);
}

std::unique_ptr<Pipe> MakePipe(ScanJob& j, const char* what, int64_t minimum, int64_t maximum) {
  LogMessage(1, "  Allocate %s pipe (size: %" PRId64 "-%" PRId64 ") ", what, minimum, maximum);
  PipeSettings s;
  s.memoryDivider = j.pipeSettings.memoryDivider;
  s.hardLimit = j.pipeSettings.hardLimit;
  return std::make_unique<Pipe>(s, minimum, maximum);
}

// The pipes of the job's topology (CreateJobPipes), wired and listed for
// freeing.
void CreatePipes(ScanJob& j) {
  const PipeSizes& z = j.sizes;
  const bool ip = (j.topology & kTopologyImageProcessing) != 0;
  const bool alternate = (j.topology & kTopologyAlternate) != 0;
  DeviceJobState& s = j.shared;
  j.frontIO = MakePipe(j, "Front IO", z.m, z.M);
  if (j.deDuplex) {
    if (ip) {
      j.frontDeDuplex = MakePipe(j, "Front DeDuplex output", z.d, z.D);
      j.rearDeDuplex = MakePipe(j, "Rear DeDuplex output", z.d, z.D);
      j.frontRead = MakePipe(j, "Front Read", z.d, z.D);
      j.rearRead = alternate ? MakePipe(j, "Rear Read", z.d, z.M) : MakePipe(j, "Rear Read", z.S, z.S);
      j.deDuplexFrontOut = j.frontDeDuplex.get();
      j.deDuplexRearOut = j.rearDeDuplex.get();
      s.frontIn = j.frontDeDuplex.get();
      s.rearIn = j.rearDeDuplex.get();
      s.frontOut = j.frontRead.get();
      s.rearOut = j.rearRead.get();
      j.owned = {&j.frontIO, &j.rearRead, &j.frontRead, &j.rearDeDuplex, &j.frontDeDuplex};
    } else {
      j.frontRead = MakePipe(j, "Front Read", z.d, z.D);
      j.rearRead = alternate ? MakePipe(j, "Rear Read", z.d, z.D) : MakePipe(j, "Rear Read", z.S, z.S);
      j.deDuplexFrontOut = j.frontRead.get();
      j.deDuplexRearOut = j.rearRead.get();
      j.owned = {&j.frontIO, &j.rearRead, &j.frontRead, nullptr, nullptr};
    }
    j.frontReadPipe = j.frontRead.get();
    j.rearReadPipe = j.rearRead.get();
  } else if (j.rearPresent) {
    j.rearIO = (alternate || ip) ? MakePipe(j, "Rear IO", z.m, z.M) : MakePipe(j, "Rear IO", z.S, z.S);
    if (ip) {
      j.frontRead = MakePipe(j, "Front Read", z.d, z.D);
      j.rearRead = alternate ? MakePipe(j, "Rear Read", z.d, z.D) : MakePipe(j, "Rear Read", z.S, z.S);
      s.frontIn = j.frontIO.get();
      s.rearIn = j.rearIO.get();
      s.frontOut = j.frontRead.get();
      s.rearOut = j.rearRead.get();
      j.frontReadPipe = j.frontRead.get();
      j.rearReadPipe = j.rearRead.get();
      j.owned = {&j.rearIO, &j.frontIO, &j.rearRead, &j.frontRead, nullptr};
    } else {
      j.frontReadPipe = j.frontIO.get();
      j.rearReadPipe = j.rearIO.get();
      j.owned = {&j.rearIO, &j.frontIO, nullptr, nullptr, nullptr};
    }
  } else if (ip) {
    j.frontRead = MakePipe(j, "Front Read", z.d, z.D);
    s.frontIn = j.frontIO.get();
    s.frontOut = j.frontRead.get();
    j.frontReadPipe = j.frontRead.get();
    j.owned = {&j.frontRead, &j.frontIO, nullptr, nullptr, nullptr};
  } else {
    j.frontReadPipe = j.frontIO.get();
    j.owned = {&j.frontIO, nullptr, nullptr, nullptr, nullptr};
  }
}

void BuildPipeline(const StageList& list, std::unique_ptr<CImageProcess>* out, const char* what) {
  if (list.Count() == 0) return;
  LogMessage(1, "%s Page Image Process Count = %i", what, int(list.Count()));
  for (const IPStageItem& item : list.Items()) LogMessage(1, "  Stage %u", unsigned(item.id));
  auto pipeline = std::make_unique<CImageProcess>();
  if (!pipeline->Create(uint32_t(list.Count()), list.Items().data())) {
    int code = pipeline->GetError();
    HXFail(code ? code : HX_ERR_UNKNOWN);
  }
  *out = std::move(pipeline);
}

// The device for the job: its lock and reservation (held until EndJob),
// the image of a read-back job, and its counters.
void TakeDevice(DeviceContext& c) {
  ScanJob& j = c.job;
  IoObject& io = *c.io;
  CScanner& model = *c.model;
  Io(io.PrepareReadImage());
  if (int32_t code = io.IoLockStart()) {
    c.lastError = code;
    HXFail(code);
  }
  j.lockHeld = true;
  // The job holds the device to its end: the exports of other threads no
  // longer wait for it.
  io.KeepForJob();
  Io(io.ReserveUnit(2));

  // A read-back job: the image the client sent goes to the device first,
  // after its information page.  The data make the job one: the page is
  // kept, and a later job without data scans paper again.
  j.readBack = !j.readBackData.empty();
  if (j.readBack) {
    if (!j.readBackInfo.empty()) Io(io.SendData(j.readBackInfo.data(), uint32_t(j.readBackInfo.size()), kDataRawData));
    Io(io.SendData(j.readBackData.data(), uint32_t(j.readBackData.size()), kDataImage));
    std::vector<uint8_t>().swap(j.readBackData);
  }
  if (model.HasCapability(Capability::kCountersAtJobStart) && model.InqBit(inquiry::kNvmReadable)) {
    // The device's counters as the job starts: into the log and the copy
    // HXReadNVMData hands out.  A device that cannot give them still scans.
    const int32_t kept = c.lastError;
    if (!ReadNVMDataInternal(c, nullptr, nullptr, 0)) c.lastError = kept;
  }
}

// The client's parameters for the job; paper in the feeder for a feeder
// method, and the lamp ready.
void CheckPaperAndLamp(DeviceContext& c) {
  ScanJob& j = c.job;
  j.client = c.model->ClientParameters();
  const ScanParameter& client = j.client;
  if (j.readBack) {
    j.paperStatus = 1;
  } else if (IsFeederMethod(client.ScanMethod)) {
    uint8_t answer[5] = {};
    Io(c.io->MediaCheck(answer, sizeof answer, 1));
    j.paperStatus = answer[4];
    if (!(j.paperStatus & 1)) {
      LogMessage(1, "No paper in ADF");
      c.lastError = HX_ERR_NO_PAPER;
      HXFail(HX_ERR_NO_PAPER);
    }
  }
  if (!CheckWarmUp(c)) HXFail(c.lastError ? c.lastError.load() : HX_ERR_WARMING_UP);
}

// What the device is asked for and the stage lists that make the client's
// image of it; a JPEG job's quantisation tables.
void AdjustForTheDevice(DeviceContext& c) {
  ScanJob& j = c.job;
  CScanner& model = *c.model;
  model.PrepareJob(&c);
  const ScanParameter& a = model.AdjustedParameters();
  LogParameters(a);
  j.jpeg = IsJpegFamily(a.ScanMode);
  if (!j.jpeg) return;
  int quality = a.XRes <= 100 ? 2 : a.XRes <= 300 ? 3 : a.XRes <= 500 ? 5 : a.XRes <= 600 ? 6 : 2;
  int components = a.ScanMode == kModeJpegGray ? 1 : 3;
  int selector = a.ScanMode == kModeJpegColor1   ? 3
                 : a.ScanMode == kModeJpegColor2 ? 1
                 : (a.ScanMode == kModeJpegColor3 || a.ScanMode == kModeJpegGray) ? 0
                                                                                  : 1;
  QuantTables tables;
  const int r = JfifQuantTables(quality, components, selector, int(a.PixelNum), int(a.LineNum), tables.luma.data(),
                                tables.chroma.data());
  if (r != 1) {
    LogMessage(1, "HXJFIF Get Quantization Table return = %i", r);
    HXFail(HX_ERR_PARAMETER);
  }
  j.SetQuantTables(tables);
}

// The job's counters and the flags its parameters set.
void ResetJobState(DeviceContext& c) {
  ScanJob& j = c.job;
  const ScanParameter& client = j.client;
  {
    px::MutexLock guard(c.job.shared.lock);
    c.pageCounter = 0;
    c.job.flowEndPage = 0;
  }
  j.rearPageCounter = 0;
  c.lastError = 0;
  c.pendingCode = 0;
  j.rearForwarded = false;
  j.rearPageCode.code = 0;
  j.pageSplit = false;
  j.continuous = (client.CtrlMode & kCtrlContinuous) && !(client.CtrlMode & kCtrlPagedStart);
  j.pagedStart = (client.CtrlMode & kCtrlPagedStart) != 0;
  j.multifeedIsMessage = ((client.ExtParam0 >> 4) & 3) == 0;
  j.skewIsMessage = ((client.ExtParam0 >> 6) & 7) == 1;
  j.endless = c.model->AdjustedParameters().LineNum == kOpenEndedLines;
  j.eopMarkCarry = c.model->EndMarkCarriesOver();
}

// The window, kept as the job's parameters.
void SendWindow(DeviceContext& c) {
  ScanJob& j = c.job;
  IoObject& io = *c.io;
  c.model->BuildWindow(io.CtrlID(), j.window);
  LogMessage(1, "Dump Window Descriptor");
  LogHexDump(1, j.window, sizeof j.window);
  LogMessage(1, "IOThread:Set Window");
  Io(io.SetWindow(j.window, sizeof j.window));
  j.parameters = c.model->AdjustedParameters();
  px::MutexLock guard(c.gammaLock);
  c.gammaSent = false;
}

// One side's block of the device's own image processing (data type 0x98).
void SendHardwareProcessingBlock(IoObject& io, int side, const HWImageProcParam& h) {
  uint8_t b[68] = {};
  b[2] = 100;
  b[3] = 68;
  b[4] = uint8_t(side);
  b[5] = uint8_t(side >> 8);  // low byte first
  const uint8_t bytes[] = {h.AutoColor,       h.BlurLevel, h.SharpenLevel,    h.RemoveBG,
                           h.BlankDetect,     h.Hori_MagSwitch, h.Ver_MagSwitch, h.WatermarkSwitch,
                           h.ImageMode,       h.AutoOrientation, h.CropDeskew};
  std::memcpy(b + 6, bytes, sizeof bytes);
  WriteBE16(b + 17, uint16_t(h.CropDeskewMarginBottom.Value | h.CropDeskewMarginBottom.Reserved << 8));
  WriteBE16(b + 19, uint16_t(h.CropDeskewMarginRight.Value | h.CropDeskewMarginRight.Reserved << 8));
  WriteBE16(b + 21, uint16_t(h.CropDeskewMarginTop.Value | h.CropDeskewMarginTop.Reserved << 8));
  WriteBE16(b + 23, uint16_t(h.CropDeskewMarginLeft.Value | h.CropDeskewMarginLeft.Reserved << 8));
  b[25] = h.Rotate;
  WriteBE32(b + 26, h.ImageWidthResize);
  WriteBE32(b + 30, h.ImageHeightResize);
  b[34] = h.CropBgPaddingR;
  b[35] = h.CropBgPaddingG;
  b[36] = h.CropBgPaddingB;
  Io(io.SendData(b, sizeof b, kDataHardwareProcessing));
}

// The device's own image processing, when the client set it: one block,
// or one a side when a duplex job's sides differ.
void SendHardwareProcessing(DeviceContext& c) {
  CScanner& model = *c.model;
  if (!model.HWImageProcParamSet()) return;
  const uint16_t method = c.job.client.ScanMethod;
  const HWImageProcParam& f = model.GetHWImageProcParam(1);
  const HWImageProcParam& r = model.GetHWImageProcParam(2);
  if (method == kMethodDuplex && std::memcmp(&f, &r, sizeof f) != 0) {
    SendHardwareProcessingBlock(*c.io, 0, f);
    SendHardwareProcessingBlock(*c.io, 1, r);
  } else {
    SendHardwareProcessingBlock(*c.io, method == kMethodRear ? 1 : 0, method == kMethodRear ? r : f);
  }
}

// How the device sends the rear side (read from it for duplex), and what
// that makes of the job: rear pages, de-duplexing, rear headers, the
// interleave chunk.
void ReadDuplexTransfer(DeviceContext& c) {
  ScanJob& j = c.job;
  CScanner& model = *c.model;
  const ScanParameter& a = model.AdjustedParameters();
  j.duplexTransferMode = DuplexTransfer::kSameRead;
  j.rearPresent = j.deDuplex = false;
  if (a.ScanMethod == kMethodDuplex) {
    uint8_t answer[7] = {};
    Io(c.io->ReadData(answer, sizeof answer, kDataDuplexTransfer));
    const DuplexTransfer mode = DuplexTransfer(answer[4]);
    model.SetDuplexTransferMode(mode);
    model.SetInterleaveLines(ReadBE16(answer + 5));
    j.duplexTransferMode = mode;
    if (j.jpeg && j.continuous) HXFail(HX_ERR_PARAMETER);
    using enum DuplexTransfer;
    switch (mode) {
      case kSameRead: j.rearPresent = true; break;
      case kInterleaved: j.rearPresent = j.deDuplex = true; break;
      case kInterleavedMarkCarries: j.rearPresent = j.deDuplex = j.eopMarkCarry = true; break;
      case kInterleavedGap:
        j.rearPresent = j.deDuplex = true;
        j.eopMarkCarry = false;
        break;
      case kAlternate:
      case kAlternate5:
        if (j.continuous) HXFail(HX_ERR_PARAMETER);
        break;
      case kFrontStreamPackets:
        // The rear side's packets follow the front's in the one stream the
        // IO thread reads, and no thread of the job takes them out of it
        // (no de-duplexing here) into the rear pipe the reader waits on:
        // every sheet would be lost.  Refused as a feature this driver
        // does not support, before the device feeds a sheet.
        LogMessage(1, "Duplex transfer mode %d is not supported", int(mode));
        HXFail(HX_ERR_PARAMETER);
      case kSameReadPackets: j.rearPresent = true; break;
      default: break;  // a mode the driver does not know gives the job no rear side
    }
  } else if (j.jpeg && j.continuous) {
    HXFail(HX_ERR_PARAMETER);
  }

  j.alternateDuplex =
      a.ScanMethod == kMethodDuplex && j.continuous && !model.HasCapability(Capability::kNoAlternateDuplex);
  j.deviceBytesPerLine = uint64_t(a.BitsPerPixel) * a.PixelNum / 8;
  j.duplexChunk = 0;
  if (j.deDuplex) {
    uint32_t unit = 0, value = 0;
    model.GetInterleaveSize(&unit, &value);
    uint64_t chunk = unit == 1 ? uint64_t(value) * j.deviceBytesPerLine : value;
    if (chunk == 0 || chunk > 0x7FFFFFFF) {
      LogMessage(1, "Interleave size %" PRIu64 " cannot split the duplex stream", chunk);
      HXFail(HX_ERR_UNKNOWN);
    }
    j.duplexChunk = uint32_t(chunk);
  }
}

// The bytes of a page side from the device and of a page for the client,
// in 64 bits; a page the job could never hold fails the job before any
// pipeline, buffer or pipe is made.
void SizePages(DeviceContext& c) {
  ScanJob& j = c.job;
  const ScanParameter& client = j.client;
  const ScanParameter& a = c.model->AdjustedParameters();
  const uint64_t bpl = j.deviceBytesPerLine;
  const uint64_t clientBpl = client.BytesPerLine;
  if (j.endless) {
    j.pageBytes = 0x400000;
    j.apBytes = 0x400000;
  } else if (j.continuous) {
    j.pageBytes = int64_t(std::min<uint64_t>(bpl * a.YRes * 14, INT64_MAX / 4));
    j.apBytes = j.pageBytes;
  } else {
    j.pageBytes = int64_t(std::min<uint64_t>(bpl * a.LineNum, INT64_MAX / 4));
    j.apBytes = int64_t(std::min<uint64_t>(clientBpl * client.LineNum, INT64_MAX / 4));
  }
  if (j.apBytes > kJobByteLimit && ((j.rearPresent && !j.alternateDuplex && !j.continuous) ||
                                    (!j.endless && !j.continuous))) {
    LogMessage(1, "memory allocation failed : %s", "page over the job limit");
    c.lastError = HX_ERR_MEMORY;
    HXFail(HX_ERR_MEMORY);
  }
}

// The software pipelines of the sides, the job's topology and its pipe
// settings.
void BuildPipelines(DeviceContext& c) {
  ScanJob& j = c.job;
  CScanner& model = *c.model;
  BuildPipeline(model.GetStageList(0), &j.frontPipeline, "Front");
  if (j.rearPresent && j.frontPipeline) BuildPipeline(model.GetStageList(1), &j.rearPipeline, "Rear");
  j.topology = (j.frontPipeline ? kTopologyImageProcessing : 0) | (j.deDuplex ? kTopologyDeDuplex : 0) |
               (j.rearPresent ? kTopologyRear : 0) | (j.alternateDuplex ? kTopologyAlternate : 0);

  j.pipeSettings = ComputePipeSettings(j.client.CacheMode, j.client.CacheSize, j.rearPresent);
  LogMessage(1, " BatchScan - PipeMemoryUsageDivider = %d", int(j.pipeSettings.memoryDivider));
  LogMessage(1, " BatchScan - PipeDiskModeHardLimit = %" PRId64, j.pipeSettings.hardLimit);
  LogMessage(1, " BatchScan - BatchScanPageRange = %d ~ %d ", int(j.pipeSettings.pageRangeLow),
             int(j.pipeSettings.pageRangeHigh));
  LogMessage(1, " BatchScan - BatchScanDisableThreshold = %" PRId64, j.pipeSettings.disableThreshold);
}

// The IO thread's read unit and block size: whole lines (pairs of them
// for YCC, the JPEG line unit for JPEG), whole interleave chunks of both
// sides for a de-duplexed stream.
void ChooseReadUnits(DeviceContext& c) {
  ScanJob& j = c.job;
  CScanner& model = *c.model;
  const ScanParameter& a = model.AdjustedParameters();
  const uint64_t bpl = j.deviceBytesPerLine;
  if (bpl == 0 && !j.jpeg) {
    LogMessage(1, "A line of 0 bytes cannot be read");
    HXFail(HX_ERR_UNKNOWN);
  }
  uint64_t block = model.ReadBlockSize();
  uint64_t align = model.LineAlignment();
  // YCC goes in pairs of lines, also through a pipeline that makes it
  // from RGB.
  const bool yccPairs = IsYcc(a.ScanMode) || IsYcc(j.client.ScanMode);
  uint64_t lineUnit = yccPairs ? Lcm(align, 2) * bpl : j.jpeg ? model.JpegLineUnit() : align * bpl;
  uint64_t readUnit;
  const uint64_t chunk = j.duplexChunk;
  if (a.ScanMethod == kMethodDuplex && j.duplexTransferMode == DuplexTransfer::kInterleavedGap) {
    if (model.HasCapability(Capability::kDuplexReadTwoChunks)) {
      readUnit = 2 * chunk;
    } else {
      uint64_t x = Lcm(2 * chunk, bpl);
      readUnit = block > x ? block / x * x : x;
    }
  } else {
    if (j.deDuplex) lineUnit = Lcm(Lcm(chunk, lineUnit) * 2, bpl);
    readUnit = lineUnit && block >= lineUnit ? block / lineUnit * lineUnit : lineUnit;
  }
  if (j.deDuplex) block = std::max<uint64_t>(block, 2 * chunk);
  block = std::max(block, readUnit);
  if (readUnit == 0 || block > 0x10000000) {
    LogMessage(1, "Read unit %" PRIu64 " of block %" PRIu64 " cannot be used", readUnit, block);
    HXFail(HX_ERR_UNKNOWN);
  }
  j.ioReadUnit = uint32_t(readUnit);
  j.ioBlockSize = uint32_t(block);
}

// The IO buffer and the AP buffer.  Both are kept on the device context
// from one job to the next (HXTerminateDevice and HXTerminateDriver free
// them): a job of a sheet or two would otherwise spend a good part of its
// time having the system hand out, zero and fault in megabytes it then
// overwrites.  Every byte of either is written by a device read or the read
// path before it is used.
void AllocateBuffers(DeviceContext& c) {
  ScanJob& j = c.job;
  const size_t ioBytes = size_t(16) * j.ioBlockSize;
  if (j.ioBuffer.size() != ioBytes) {
    std::vector<uint8_t>().swap(j.ioBuffer);
    j.ioBuffer.resize(ioBytes);
  }
  LogMessage(1, "Allocate buffer size=%d", int(j.ioBuffer.size()));
  j.apReadSize = 0;
  j.apBufferReduced = false;
  if (!j.apBuffer || j.apBufferSize != size_t(j.apBytes)) {
    j.apBuffer.reset();
    j.apBufferSize = 0;
    j.apBuffer.reset(j.apBytes > 0 ? new (std::nothrow) uint8_t[size_t(j.apBytes)] : nullptr);
  }
  if (j.apBuffer) {
    j.apBufferSize = size_t(j.apBytes);
    LogMessage(1, "AP buffer size=%" PRId64, j.apBytes);
  } else {
    j.apReadSize = j.ioBlockSize;
    LogMessage(1, "Allocate AP buffer fail!! , adjust AP read size = %d", int(j.apReadSize));
    LogMessage(1, "AP buffer size=%d", int(j.ioBlockSize));
    j.apBuffer.reset(new uint8_t[j.ioBlockSize]);
    j.apBufferSize = j.ioBlockSize;
    j.apBufferReduced = true;
  }
  uint8_t* base = j.ioBuffer.data();
  LogMessage(1, "IO buffer = %p", static_cast<void*>(base));
  LogMessage(1, "IO front buffer = %p", static_cast<void*>(base));
  LogMessage(1, "IO rear buffer = %p", static_cast<void*>(base + size_t(4) * j.ioBlockSize));
  LogMessage(1, "Image buffer = %p", static_cast<void*>(base + size_t(8) * j.ioBlockSize));
  LogMessage(1, "AP buffer = %p", static_cast<void*>(j.apBuffer.get()));
}

// The pipes of the job's topology, sized to cache two to four pages.
void CreateJobPipes(DeviceContext& c) {
  ScanJob& j = c.job;
  const ScanParameter& client = j.client;
  const bool cachePages = !(client.CtrlMode & kCtrlPagedStart) && !j.endless;
  j.sizes = ComputePipeSizes(j.pageBytes, j.apBytes, j.ioBlockSize, cachePages, j.deDuplex, j.pipeSettings);
  if (j.sizes.cachePages) LogMessage(1, " BatchScan - BatchScanCachePage = %d", int(j.sizes.cachePages));
  CreatePipes(j);
  if (client.CacheMode == 1) j.frontIO->SetMaximumPageCount(client.CacheSize);
}

// The image-processing thread's view of the job.
void ShareWithImagingThread(DeviceContext& c) {
  ScanJob& j = c.job;
  DeviceJobState& s = j.shared;
  uint8_t* base = j.ioBuffer.data();
  s.frontPipeline = j.frontPipeline.get();
  s.rearPipeline = j.rearPipeline.get();
  s.ioImageArea = base + size_t(8) * j.ioBlockSize;
  s.ioImageAreaSize = size_t(8) * j.ioBlockSize;
  s.ioBlockSize = j.ioBlockSize;
  s.transferSize = j.ioBlockSize;
  s.request = j.client;
  s.window = c.model->AdjustedParameters();
  s.inquiry96 = c.model->Inq(inquiry::kGeneralBits);
  s.deviceSendsJpeg = j.jpeg;
}

// The read state of continuous feeding, the IO thread's end mark (the
// log still calls it the background event), the start-scan event; then the
// job's threads, the IO thread last.
void StartThreads(DeviceContext& c) {
  ScanJob& j = c.job;
  DeviceJobState& s = j.shared;
  if (j.continuous) {
    LogMessage(1, "Continuous scan reset variables");
    j.continuousStage = ContinuousReadStage::kInPage;
    j.bytesLeft = 0;
    s.ClearCancel();
  }
  LogMessage(1, "Reset background event");
  {
    px::MutexLock guard(j.backgroundLock);
    j.ioThreadFinished = false;
  }
  if (!j.startScanEvent) j.startScanEvent = HXCreateEvent();
  if (!j.startScanEvent) HXFail(HX_ERR_SYSTEM);

  if (j.frontPipeline && !HXStartThread(&j.imageThread, ImageProcesingThread, &s)) HXFail(HX_ERR_SYSTEM);
  if (j.deDuplex) {
    LogMessage(1, "Create DeMux thread");
    if (IsInterleaved(j.duplexTransferMode) && !HXStartThread(&j.deDuplexThread, DeDuplexThread, &c))
      HXFail(HX_ERR_SYSTEM);
  }
  LogMessage(1, "Create IO thread");
  if (!HXStartThread(&j.ioThread, IoThread, &c)) HXFail(HX_ERR_SYSTEM);
}

// The job start after BatchScan's first check, step by step (the list
// docs/architecture.md keeps); throws on failure (EndJob frees what the
// steps made).
void StartJobSteps(DeviceContext& c) {
  TakeDevice(c);
  CheckPaperAndLamp(c);
  AdjustForTheDevice(c);
  ResetJobState(c);
  SendWindow(c);
  SendHardwareProcessing(c);
  ReadDuplexTransfer(c);
  SizePages(c);
  BuildPipelines(c);
  ChooseReadUnits(c);
  AllocateBuffers(c);
  CreateJobPipes(c);
  ShareWithImagingThread(c);
  StartThreads(c);
  c.job.jobStarted = true;
}

// Reads one packet header from a pipe; false when the pipe is closed.
bool ReadHeader(Pipe* pipe, PacketHeader* h) { return pipe && pipe->Read(sizeof *h, h); }

}  // namespace

JobPipeSettings ComputePipeSettings(uint8_t cacheMode, uint32_t cacheSize, bool rearPresent) {
  JobPipeSettings s;
  s.memoryDivider = rearPresent ? 4 : 2;
  if (cacheMode == 0 && cacheSize > 0 && cacheSize <= 0x20000000)
    s.hardLimit = rearPresent ? int64_t(cacheSize) / 2 : int64_t(cacheSize);
  else
    s.hardLimit = 0x8000000;
  s.pageRangeLow = 2;
  s.pageRangeHigh = 4;
  s.disableThreshold = s.hardLimit > 0x100000 ? s.hardLimit - 0x100000 : s.hardLimit;
  return s;
}

PipeSizes ComputePipeSizes(int64_t pageBytes, int64_t apBytes, uint32_t ioBlockSize, bool cachePages,
                           bool deDuplex, const JobPipeSettings& settings) {
  PipeSizes z;
  if (pageBytes > kJobByteLimit) {
    z.m = z.S = kJobByteLimit;
  } else {
    z.m = pageBytes + 28 * (pageBytes / std::max<int64_t>(ioBlockSize, 1)) + 578;
    z.S = apBytes + apBytes / 2;
  }
  if (!cachePages) {
    z.M = std::max(z.S, z.m);
  } else {
    int64_t n = settings.pageRangeHigh;
    while (n > int64_t(settings.pageRangeLow) && 0x7FFFFFFF / n < z.m) --n;
    z.cachePages = uint32_t(n);
    if (0x7FFFFFFF / n < z.m) {
      z.M = z.m;
    } else {
      z.M = n * z.m;
      if (deDuplex) {
        z.m *= 2;
        z.M *= 2;
      }
      if (z.M > settings.disableThreshold) z.M = std::max(z.m, settings.disableThreshold);
    }
  }
  z.d = (int64_t(ioBlockSize) + 28) * 12;
  z.D = (int64_t(ioBlockSize) + 28) * 20;
  return z;
}

bool BatchScan(DeviceContext& c) {
  LogMessage(1, "=>StartJob()");
  ScanJob& j = c.job;
  if (j.jobStarted) {
    LogMessage(1, "<=StartJob() ret=%d", 1);
    return true;
  }
  bool ok = false;
  try {
    StartJobSteps(c);
    ok = true;
  } catch (const PipeAllocError& e) {
    LogMessage(1, "memory allocation failed : %s", e.what());
    if (std::strncmp(e.what(), "DISK_FULL", 9) == 0) LogMessage(1, "Maybe Disk full for allocation");
    c.lastError = HX_ERR_MEMORY;
  } catch (const std::bad_alloc& e) {
    LogMessage(1, "memory allocation failed : %s", e.what());
    c.lastError = HX_ERR_MEMORY;
  } catch (const HXError& e) {
    if (e.code) c.lastError = e.code;
    if (!c.lastError) c.lastError = HX_ERR_UNKNOWN;
    LogMessage(1, "Get error code=%d", int(c.lastError));
  } catch (const IoFailed&) {
    c.lastError = c.io->m_lErrorCode ? c.io->m_lErrorCode : HX_ERR_UNKNOWN;
    LogMessage(1, "IO error!");
  }
  if (!ok) j.jobStarted = false;
  c.jobActive = j.jobStarted;
  LogMessage(1, "<=StartJob() ret=%d", ok ? 1 : 0);
  return ok;
}

bool StartPage(DeviceContext& c) {
  LogMessage(1, "=>StartPage()");
  ScanJob& j = c.job;
  if (j.continuous) {
    LogMessage(1, "Start Page Do nothing in continous mode");
  } else if (j.rearForwarded) {
    LogMessage(1, "StartPage rear page do nothing");
    j.pageStage = PageReadStage::kRearNext;
  } else {
    LogMessage(1, "StartPage (1) Reset variable");
    j.pageStage = PageReadStage::kFront;
    j.bytesLeft = 0;
    j.rearPageCode.code = 0;
    j.rearPageCode.isMessage = false;
    // The cancel stays: one raised here was given since the last page's end
    // (a page's own cancel ends the job with it), and the IO thread may
    // have acted on it already.  This page ends as a cancelled page, and
    // the job with it; EndJob clears the flag.
  }
  // The page is counted under the cancel lock: a cancel from another thread
  // reads the count under it.
  uint32_t started;
  {
    px::MutexLock guard(c.job.shared.lock);
    started = c.pageCounter++;
  }
  // The IO thread waits for every later sheet's start in paged-start mode;
  // the rear side of a duplex sheet (an odd count of sides started) comes
  // with its front and lets no new sheet in.
  const bool rearSide = j.client.ScanMethod == kMethodDuplex && started % 2 == 1;
  if (j.pagedStart && started > 0 && !rearSide && j.startScanEvent) HXSetEvent(j.startScanEvent);
  if (LogLevel() > 2) {
    char name[64];
    const char* ext = j.jpeg ? "jpg" : "raw";
    std::snprintf(name, sizeof name, "%s-APRawFront%03d.%s", j.shared.dumpPrefix.c_str(), int(started + 1), ext);
    DumpDelete(name);
    std::snprintf(name, sizeof name, "%s-APRawRear%03d.%s", j.shared.dumpPrefix.c_str(), int(started + 1), ext);
    DumpDelete(name);
  }
  LogMessage(1, "<=StartPage() ret=%d", 1);
  return true;
}

namespace {

// Discards what the read state still holds of the current packet.
void WithdrawReadState(ScanJob& j) {
  if (j.bytesLeft && j.frontReadPipe) j.frontReadPipe->Read(j.bytesLeft, nullptr);
  j.bytesLeft = 0;
}

// Reads packets of one pipe up to an end-of-job packet (with `finished`:
// one that finishes the job), discarding their data.
void DrainToEndOfJob(Pipe* pipe, bool finished) {
  PacketHeader h{};
  while (ReadHeader(pipe, &h)) {
    if (h.dwSize && !pipe->Read(h.dwSize, nullptr)) return;
    if (h.Type == kPacketEndOfPage) pipe->DecreasePageCount();
    if (h.Type == kPacketEndOfJob && (!finished || h.blJobFinished)) return;
  }
}

// Reads a rear side's packets up to its end of page, discarding them.
void DrainRearSide(Pipe* pipe) {
  PacketHeader h{};
  while (ReadHeader(pipe, &h)) {
    if (h.dwSize && !pipe->Read(h.dwSize, nullptr)) return;
    if (h.Type == kPacketEndOfPage || h.Type == kPacketEndOfFile) {
      pipe->DecreasePageCount();
      return;
    }
  }
}

// The rear side of a sheet whose front side handed it a code: a cancel
// drains the job's front pipe up to its end; otherwise the code is raised
// as the page's message or error.  Answers whether the job is over.
bool EndForwardedRearPage(DeviceContext& c, bool cancel) {
  ScanJob& j = c.job;
  LogMessage(1, "  EndPage withdraw rear image data in pipe.");
  WithdrawReadState(j);
  j.rearForwarded = false;
  if (cancel) {
    LogMessage(1, "  Cancel in (rear) page wait release unit.");
    if ((j.paperStatus & 1) && !j.rearPageCode.code) {
      LogMessage(1, "  Duplex mode clear front pipe data to prevent dead lock.");
      DrainToEndOfJob(j.frontReadPipe, true);
    }
    c.lastError = 0;
    j.jobStarted = false;
  } else if (j.rearPageCode.code) {
    if (j.rearPageCode.isMessage) {
      LogMessage(1, "  forward message(%d) in rear page.", int(j.rearPageCode.code));
      c.pendingCode = j.rearPageCode.code;
    } else {
      LogMessage(1, "  forward status(%d) in rear page.", int(j.rearPageCode.code));
      c.lastError = j.rearPageCode.code;
    }
    j.rearPageCode.code = 0;
  }
  return !(j.paperStatus & 1) || cancel || c.lastError != 0 || !j.jobStarted;
}

// The rear side of a sheet whose front side ended early leaves the rear
// read pipe with it: as many bare bytes as the front had, or its packets.
void TakeRearSideAlong(DeviceContext& c, bool bareRear) {
  ScanJob& j = c.job;
  if (bareRear) {
    if (c.read.rearBytes) j.rearReadPipe->Read(uint32_t(c.read.rearBytes), nullptr);
  } else {
    DrainRearSide(j.rearReadPipe);
  }
  c.read.rearBytes = 0;
}

// The codes a page ended with: the end-of-job packet's, else its image
// packets'.
struct PageEndCodes {
  int32_t status = 0;
  int32_t message = 0;
};

// Reads the front read pipe up to the IO thread's end-of-job packet for
// this page (on a cancel: the one that finishes the job), discarding the
// page's rest; the packet's `blJobFinished` says whether the job goes on.
PageEndCodes DrainFrontPage(DeviceContext& c, bool cancel, bool dropRear) {
  ScanJob& j = c.job;
  Pipe* front = j.frontReadPipe;
  PacketHeader h{};
  int32_t imageStatus = 0, imageMessage = 0;
  bool gotEnd = false;
  if (c.heldEndOfJob) {
    // The reader met the end of job inside the page and kept it.
    h = c.heldEnd;
    c.heldEndOfJob = false;
    gotEnd = true;
  }
  while (!gotEnd && ReadHeader(front, &h)) {
    if (h.Type == kPacketEndOfJob) {
      if (cancel && !h.blJobFinished) continue;
      gotEnd = true;
      break;
    }
    if (h.Type == kPacketMicr && h.dwSize >= 12) {
      uint8_t record[12];
      front->Read(12, record);
      if (h.dwSize > 12) front->Read(h.dwSize - 12, nullptr);
      uint32_t number, font;
      std::memcpy(&number, record, 4);
      std::memcpy(&font, record + 4, 4);
      // The characters stay out of the log: they are the cheque's data.
      LogMessage(1, "AP get micr data ");
      LogMessage(1, "RecordNo = %d", int(number));
      LogMessage(1, "FontType = %d", int(font));
      LogMessage(1, "MICR length = %d", int(h.dwSize));
      continue;
    }
    if (h.dwSize) front->Read(h.dwSize, nullptr);
    if (h.Type == kPacketImage) {
      if (h.lStatusLong) {
        imageStatus = h.lStatusLong;
        LogMessage(1, "  EndPage ImagePacket before ReleaseUnit packet get status %d.", int(h.lStatusLong));
      }
      if (h.lMessageStatusLong) {
        imageMessage = h.lMessageStatusLong;
        LogMessage(1, "  EndPage: ImagePacket before ReleaseUnit packet get message %d.", int(h.lMessageStatusLong));
      }
      if (dropRear && j.rearReadPipe && h.dwSize) j.rearReadPipe->Read(h.dwSize, nullptr);
    } else if (h.Type == kPacketEndOfPage) {
      front->DecreasePageCount();
    }
  }
  PageEndCodes codes;
  if (gotEnd) {
    codes.status = h.lStatusLong;
    codes.message = h.lMessageStatusLong;
    LogMessage(1, "  EndPage release unit packet get status %d.", int(codes.status));
    LogMessage(1, "  EndPage release unit packet get message status %d.", int(codes.message));
    j.jobStarted = !h.blJobFinished;
  } else {
    // The pipe closed under the page: the IO thread is gone.
    j.jobStarted = false;
  }
  if (!codes.status) codes.status = imageStatus;
  if (!codes.message) codes.message = imageMessage;
  return codes;
}

// A front page's codes: a simplex sheet's multi-feed or skew asked for as a
// message becomes one; on a duplex sheet a multi-feed (as the model hands
// it on) and a skew message go to the rear side still to come; the rest is
// the page's message or error.  After a rear side, or a front side whose
// rear side left with it, the sheet is done: its codes are raised here, not
// handed on.
void RaisePageCodes(DeviceContext& c, PageEndCodes codes, bool rearUnread, bool cancel) {
  ScanJob& j = c.job;
  int32_t& status = codes.status;
  int32_t& message = codes.message;
  const bool rearToCome = j.rearPresent && !c.read.rearSide && !rearUnread;
  const bool duplex = rearToCome && c.model->DuplexMultifeedMode() != 0;
  if (!j.rearPresent && (status == HX_ERR_MULTIFEED && j.multifeedIsMessage)) {
    LogMessage(1, "  simplex multi-feed (status)");
    message = status, status = 0;
  }
  if (!j.rearPresent && status == HX_ERR_SKEW && j.skewIsMessage) {
    LogMessage(1, "  simplex skew (status)");
    message = status, status = 0;
  }
  if (duplex && status == HX_ERR_MULTIFEED) {
    LogMessage(1, "  duplex multi-feed: forward to rear page. (status)");
    j.rearForwarded = true, j.rearPageCode.code = status, j.rearPageCode.isMessage = false, status = 0;
  } else if (duplex && message == HX_ERR_MULTIFEED) {
    LogMessage(1, "  duplex multi-feed: forward to rear page. (message)");
    j.rearForwarded = true, j.rearPageCode.code = message, j.rearPageCode.isMessage = true, message = 0;
  } else if (rearToCome && message == HX_ERR_SKEW) {
    LogMessage(1, "  duplex skew: forward to rear page. (message) Reset front page message.");
    j.rearForwarded = true, j.rearPageCode.code = message, j.rearPageCode.isMessage = true, message = 0;
  }
  if (message) c.pendingCode = message;
  if (status && status != HX_ERR_READ_ABORTED) c.lastError = status;
  if (cancel) c.lastError = 0;
}

// A front page (or a simplex page): the flow ends at it, the rest of it and
// its sheet's rear side where it was left go, its codes are raised.
// Answers whether the job is over.
bool EndFrontPage(DeviceContext& c, bool cancel) {
  ScanJob& j = c.job;
  LogMessage(1, "  EndPage withdraw front image data in pipe.");
  WithdrawReadState(j);
  LogMessage(1, "  EndPage wait release unit packet.");
  {
    px::MutexLock guard(c.job.shared.lock);
    LogMessage(1, "  In flow ending page (page %d)", int(c.pageCounter));
    c.job.flowEndPage = c.pageCounter;
  }
  // A front side that ended here (the client left it early, or it failed)
  // takes its sheet's rear side out of the rear read pipe with it: the
  // next page is the next sheet's front.
  const bool rearUnread = j.rearPresent && !j.alternateDuplex && c.read.frontSide && j.rearReadPipe;
  const bool bareRear = j.rearPresent && !RearReadPipeHasHeaders(j);
  const bool dropRear = bareRear && (cancel || j.alternateDuplex || rearUnread);
  if (cancel) {
    LogMessage(1, "  Cancel in (front) page wait release unit.");
    if (j.rearPresent) LogMessage(1, "  Duplex mode clear rear pipe data to prevent dead lock.");
  }
  if (rearUnread) TakeRearSideAlong(c, bareRear);
  RaisePageCodes(c, DrainFrontPage(c, cancel, dropRear), rearUnread, cancel);
  return !j.jobStarted || !(j.paperStatus & 1) || cancel || c.lastError != 0;
}

// The job's page count, as the client asked for it or as the device got it.
bool JobPagesDone(DeviceContext& c) {
  const uint32_t pages = c.job.client.JobPages, adjusted = c.job.parameters.JobPages;
  const uint32_t started = PagesStarted(c);
  return (pages && started == pages) || (adjusted && started == adjusted);
}

}  // namespace

bool EndPage(DeviceContext& c) {
  LogMessage(1, "=>EndPage");
  ScanJob& j = c.job;
  const bool cancel = j.Cancelled();
  if (j.continuous || (j.pageSplit && !c.lastError && !cancel)) {
    // The sheet went on by itself: only whether another follows.
    if (!(j.paperStatus & 1) || cancel || c.lastError != 0) c.jobActive = false;
    LogMessage(1, "<=EndPage Ret=%d", 1);
    return true;
  }
  bool over = true;
  if (j.rearForwarded)
    over = EndForwardedRearPage(c, cancel);
  else if (j.jobStarted)
    over = EndFrontPage(c, cancel);
  if (JobPagesDone(c)) over = true;
  if (over) c.jobActive = false;
  const bool ok = c.lastError == 0;
  LogMessage(1, "<=EndPage Ret=%d", ok ? 1 : 0);
  return ok;
}

void ReleaseJobBuffers(DeviceContext& c) {
  const ScanJob& j = c.job;
  // A job's threads use them until EndJob has joined them.
  if (c.jobActive || j.jobStarted || j.ioThread.handle || j.deDuplexThread.handle || j.imageThread.handle ||
      j.readThread.handle)
    return;
  std::vector<uint8_t>().swap(c.job.ioBuffer);
  c.job.apBuffer.reset();
  c.job.apBufferSize = 0;
}

namespace {

// Every reader and writer of the job's pipes wakes and fails its access.
void CloseJobPipes(ScanJob& j) {
  for (std::unique_ptr<Pipe>* p : j.owned)
    if (p && *p) (*p)->Close();
}

// The page's AP thread still reads (a job ended without its page's
// HXStopScan: its context goes): it stops and is joined before anyone else
// reads its pipes, which are made for one reader.  The cancel ends the page;
// closed pipes wake it wherever it waits.  True when it closed the pipes.
bool StopReadThread(DeviceContext& c) {
  ScanJob& j = c.job;
  if (!j.readThread.handle) return false;
  LogMessage(1, "  EndJob stop AP read thread first");
  c.read.stop = true;
  CancelJob(c);
  CloseJobPipes(j);
  HXJoinThread(&j.readThread);
  c.read.stop = false;
  return true;
}

bool IoThreadRunning(ScanJob& j) {
  px::MutexLock guard(j.backgroundLock);
  return j.ioThread.handle && !j.ioThreadFinished;
}

// A continuous job: the pages still in the pipe are read and dropped up to
// the end of the job, whose status is the job's.  False when that status is
// an error.  The IO thread writes that packet on every way out, so it is in
// the pipe, still to come, or kept by the page's reader, whether the IO
// thread still scans or has ended: the job's answer is the packet's, never
// the order in which the threads got here (the reader of a cancelled page
// has met -2010, the cancel's mark, where the job's end says 0).
bool WithdrawContinuousPages(DeviceContext& c) {
  ScanJob& j = c.job;
  LogMessage(1, "  EndJob continuous scan withdraw image data in pipe.");
  WithdrawReadState(j);
  PacketHeader h{};
  if (c.heldEndOfJob) {
    h = c.heldEnd;
    c.heldEndOfJob = false;
  } else {
    while (ReadHeader(j.frontReadPipe, &h)) {
      if (h.dwSize) j.frontReadPipe->Read(h.dwSize, nullptr);
      if (j.alternateDuplex && j.rearReadPipe && h.Type == kPacketImage && h.dwSize)
        j.rearReadPipe->Read(h.dwSize, nullptr);
      if (h.Type == kPacketEndOfJob) break;
    }
  }
  j.jobStarted = false;
  c.lastError = h.lStatusLong;
  return h.lStatusLong == 0;
}

// A thread still working when the job ends stops at its next check or pipe
// access: nobody reads or writes the job's pipes any more.  The read thread
// is gone already (StopReadThread).
void StopJobThreads(ScanJob& j, bool ioRunning, bool pipesClosed) {
  if (ioRunning) {
    j.shared.RequestCancel();
    if (j.startScanEvent) HXSetEvent(j.startScanEvent);
  }
  if (!pipesClosed) CloseJobPipes(j);
  HXJoinThread(&j.ioThread);
  HXJoinThread(&j.deDuplexThread);
  HXJoinThread(&j.imageThread);
}

// The job's counts and flags back to no job.
void ClearJobState(DeviceContext& c) {
  ScanJob& j = c.job;
  // The IO and AP buffers stay for the device's next job; a reduced AP
  // buffer does not.
  if (j.apBufferReduced) {
    j.apBuffer.reset();
    j.apBufferSize = 0;
  }
  {
    px::MutexLock guard(c.job.shared.lock);
    c.pageCounter = 0;
    c.job.shared.cancel = false;
  }
  j.rearPageCounter = 0;
  j.apBufferReduced = false;
  j.rearForwarded = false;
  j.jobStarted = false;
  c.jobActive = false;
  {
    px::MutexLock guard(c.gammaLock);
    c.gammaInJob = false;
  }
}

// The pipes in the job's order, then any a set-up that failed before it
// named the order made; the pipelines and the start event with them.
void FreeJobPipes(ScanJob& j) {
  for (std::unique_ptr<Pipe>* p : j.owned) {
    if (!p) break;
    p->reset();
  }
  j.owned = {};
  for (std::unique_ptr<Pipe>* p :
       {&j.frontIO, &j.rearIO, &j.frontDeDuplex, &j.rearDeDuplex, &j.frontRead, &j.rearRead})
    p->reset();
  j.frontReadPipe = j.rearReadPipe = j.deDuplexFrontOut = j.deDuplexRearOut = nullptr;
  DeviceJobState& s = j.shared;
  s.frontIn = s.frontOut = s.rearIn = s.rearOut = nullptr;
  s.frontPipeline = s.rearPipeline = nullptr;
  s.ioImageArea = nullptr;
  j.frontPipeline.reset();
  j.rearPipeline.reset();
  HXCloseObject(&j.startScanEvent);
}

void ReleaseJobDevice(DeviceContext& c) {
  ScanJob& j = c.job;
  if (j.lockHeld) {
    c.io->ReleaseUnit(2);
    c.io->IoLockEnd();
    j.lockHeld = false;
  }
  c.io->FinishReadImage();
}

}  // namespace

bool EndJob(DeviceContext& c) {
  LogMessage(1, "=>EndJob()");
  ScanJob& j = c.job;
  const bool pipesClosed = StopReadThread(c);
  const bool ioRunning = IoThreadRunning(j);
  if (!ioRunning && j.imageThread.handle) WriteFinishedPacket(j.shared.frontIn);
  if (!ioRunning && j.deDuplexThread.handle) WriteFinishedPacket(j.frontIO.get());
  bool ok = true;
  // An IO thread that was started wrote, or will write, the job's end.
  if (j.continuous && j.frontReadPipe && j.ioThread.handle) ok = WithdrawContinuousPages(c);
  StopJobThreads(j, ioRunning, pipesClosed);
  ClearJobState(c);
  c.pageOpen = false;
  FreeJobPipes(j);
  ReleaseJobDevice(c);
  if (c.lastError) ok = false;
  LogMessage(1, "<=EndJob() ret=%d", ok ? 1 : 0);
  return ok;
}

void CancelJob(DeviceContext& c) {
  ScanJob& j = c.job;
  px::MutexLock guard(c.job.shared.lock);
  // No page started: the job is not there yet or no more, and its flags
  // and start-scan event are the client's thread's, which sets them up or
  // closes them.  A page started under this lock, after the job's start.
  if (c.pageCounter == 0) return;
  c.job.shared.cancel = true;
  if (j.pagedStart && c.model && c.model->HasCapability(Capability::kPagedStart) && j.startScanEvent)
    HXSetEvent(j.startScanEvent);
}
