// The image-processing thread (ImageProcessThread.h).
#include "ImageProcessThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "CImageLibBinder.h"
#include "CImageProcess.h"
#include "CScanner.h"
#include "DebugLog.h"
#include "JfifWriter.h"
#include "Pipe.h"
#include "platform/thread.h"

namespace {

// These are the window scan modes the JPEG thread tells apart. The three colour ones triple the
// transfer limit and select the sampling value; the gray one selects encoder image kind 1.
constexpr uint32_t kModeColourJpeg420 = 0x3000004;
constexpr uint32_t kModeColourJpeg422 = 0x4000004;
constexpr uint32_t kModeColourJpeg444 = 0x5000004;
constexpr uint32_t kModeGrayJpeg = 0x6000002;
// limit_ is rounded down to a multiple of this value and is never below it.
constexpr int64_t kSystemPage = 4096;

// The plain mode of a scan mode: the JPEG modes fold to their low byte.
uint32_t LowModeByte(uint32_t mode) { return mode >= 0x1000000 ? (mode & 0xFF) : mode; }

// An image packet with no payload is not treated as image data: both threads forward it like any
// other packet.
bool IsImagePacket(const PacketHeader& h) { return h.Type == kPacketImage && h.dwSize > 0; }

// format is one of this file's dump-name patterns ("%s-IPRaw%02d-%03d.raw",
// "%s-JpegRaw-Decode-%02d-%03d.jpg", ...): the job's dump prefix and two
// numbers.  The stage-dump helpers pass theirs through, so it is no literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string DumpName(const DeviceJobState& job, const char* format, int a, int b) {
  // snprintf cuts a longer name at 255 characters and always terminates it.
  char name[256];
  std::snprintf(name, sizeof name, format, job.dumpPrefix.c_str(), a, b);
  return name;
}
#pragma GCC diagnostic pop

// Dump files are written or deleted only at log level 3 and above.
bool Dumping() { return LogLevel() >= 3; }

// The job's pipes, pipeline and state one side works with.
class ThreadBase {
 public:
  explicit ThreadBase(DeviceJobState& job) : job_(job) {}

 protected:
  // The work buffer for `size` bytes: the IO buffer's image area when it is
  // large enough, else a buffer of the thread's own.
  uint8_t* Work(size_t size) {
    // The IO buffer's image area is used when it is large enough. Otherwise own_ grows and may
    // move, so a pointer from Work is only good until the next call asks for more bytes.
    if (job_.ioImageArea && size <= job_.ioImageAreaSize) return job_.ioImageArea;
    if (own_.size() < size) own_.resize(size);
    return own_.data();
  }
  bool ReadHeader(Pipe* in, PacketHeader* h) { return in->Read(sizeof *h, h); }
  // Copies the header, then the payload in pieces of at most 1 MiB through the work buffer, so no
  // buffer of the full payload size is needed. For example, a 2.5 MiB payload goes as 1 MiB, 1 MiB
  // and 0.5 MiB.
  bool Forward(Pipe* in, Pipe* out, const PacketHeader& h) {
    if (!out->Write(sizeof h, &h)) return false;
    uint32_t left = h.dwSize;
    while (left) {
      uint32_t n = std::min<uint32_t>(left, 1u << 20);
      uint8_t* b = Work(n);
      if (!in->Read(n, b) || !out->Write(n, b)) return false;
      left -= n;
    }
    return true;
  }
  // Pieces are the job's IO block size, or 64 KiB when that size is 0. zeros_ grows to one piece
  // and is reused. For example, 100000 zeros with 65536-byte pieces go as 65536 then 34464.
  bool WriteZeros(Pipe* out, uint64_t count) {
    const uint32_t piece = job_.ioBlockSize ? job_.ioBlockSize : (1u << 16);
    if (zeros_.size() < std::min<uint64_t>(count, piece)) zeros_.assign(std::min<uint64_t>(count, piece), 0);
    while (count) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, piece));
      if (!out->Write(n, zeros_.data())) return false;
      count -= n;
    }
    return true;
  }
  // Removes one dump per pipeline stage, named by stage index and number, so a new run does not
  // append to an old run's files.
  void DeleteStageDumps(const CImageProcess* p, const char* format, int number) {
    if (!Dumping() || !p) return;
    for (uint32_t i = 0; i < p->GetCount(); ++i) DumpDelete(DumpName(job_, format, static_cast<int>(i), number).c_str());
  }
  // Appends each stage's latest output to its dump file. A stage that reports no data, or an empty
  // length, is skipped.
  void AppendStageDumps(const CImageProcess* p, const char* format, int number) {
    if (!Dumping() || !p) return;
    for (uint32_t i = 0; i < p->GetCount(); ++i) {
      size_t len = 0;
      const uint8_t* data = nullptr;
      if (p->GetStageOutput(i, &len, &data) && data && len)
        DumpAppend(DumpName(job_, format, static_cast<int>(i), number).c_str(), data, len);
    }
  }
  // Cancellation is sticky: once seen, blCancel_ stays set even if the job stops reporting it.
  void ReadCancel() { blCancel_ = blCancel_ || job_.Cancelled(); }
  void LogImage(const PacketHeader& h) {
    LogMessage(1, "ImageProcessThread: Page %d, Get Image Packet Size = %u", page_, h.dwSize);
    LogMessage(1, "ImageProcessThread: Page %d, Get Image Packet Effective Size = %u", page_, h.dwEffectiveSize);
    LogMessage(1, "ImageProcessThread: blError = %d, blCancel = %d", blError_ ? 1 : 0, blCancel_ ? 1 : 0);
  }

  // The job outlives the thread object; all pipes and pipelines are reached through it.
  DeviceJobState& job_;
  // Starting at end-of-page makes the first image packet of the job count as the start of a run.
  uint32_t prevType_ = kPacketEndOfPage;
  // While blError_ or blCancel_ is set, image payloads are consumed with a null buffer and nothing
  // is sent for them.
  bool blError_ = false;
  bool blCancel_ = false;
  // page_ counts end-of-page packets for the log; pageCount_ counts image runs and numbers the
  // dump files.
  int page_ = 1;
  int pageCount_ = 0;

 private:
  std::vector<uint8_t> own_;
  std::vector<uint8_t> zeros_;
};

// Simplex and duplex jobs of a device that sends raw lines.
class RawThread : public ThreadBase {
 public:
  using ThreadBase::ThreadBase;

  // Reads headers from the front input until a read fails or an end-of-job packet with
  // blJobFinished arrives. Image packets go through the pipelines; every other packet is forwarded
  // unchanged. Any false from a handler ends the thread.
  void Run() {
    const bool duplex = job_.HasRear();
    PacketHeader h;
    while (ReadHeader(job_.frontIn, &h)) {
      if (IsImagePacket(h)) {
        pageHasImages_ = true;
        if (!(duplex ? DuplexImage(h) : SimplexImage(h))) return;
      } else {
        LogMessage(1, "ImageProcessThread: Page %d, Forward Packet (Type = %u)", page_, h.Type);
        if (!Forward(job_.frontIn, job_.frontOut, h)) return;
        ReadCancel();
        // A page ends at the end-of-page packet after its image packets,
        // whatever other packets came between.
        if (h.Type == kPacketEndOfPage && pageHasImages_) {
          pageHasImages_ = false;
          job_.frontIn->DecreasePageCount();
          job_.frontOut->IncreasePageCount();
          ++page_;
          // In duplex, both pipelines and both byte totals are reset at each page end, so the next
          // page's padding compares only that page's bytes.
          if (duplex) {
            if (job_.frontPipeline) job_.frontPipeline->ResetAll();
            if (job_.rearPipeline) job_.rearPipeline->ResetAll();
            frontTotal_ = rearTotal_ = 0;
          }
        }
        // An end-of-job packet with blJobFinished clear is only forwarded, and the loop goes on.
        if (h.Type == kPacketEndOfJob && h.blJobFinished) return;
      }
      // The image handlers compare against this value: an image packet after any other type starts
      // a new run.
      prevType_ = h.Type;
    }
  }

 private:
  // Pipeline state and old dumps are reset only at the first packet of a run. RawThread never
  // clears blError_, so after a failure every later image payload is consumed and dropped.
  bool SimplexImage(PacketHeader& h) {
    CImageProcess* p = job_.frontPipeline;
    if (prevType_ != kPacketImage) {
      ++pageCount_;
      if (!blError_ && !blCancel_) {
        if (p) p->ResetAll();
        DeleteStageDumps(p, "%s-IPRaw%02d-%03d.raw", pageCount_);
      }
    }
    LogImage(h);
    if (blError_ || blCancel_) return job_.frontIn->Read(h.dwSize, nullptr);
    uint8_t* work = Work(h.dwSize);
    if (!job_.frontIn->Read(h.dwSize, work)) return false;
    const uint8_t* out = work;
    size_t outLen = h.dwSize;
    LogMessage(1, "ImageProcessThread: Process Start");
    // With no pipeline, the output is the input unchanged.
    bool ok = !p || p->Process(work, h.dwSize, &out, &outLen);
    LogMessage(1, "ImageProcessThread: Process End");
    if (!ok) {
      // The failed packet goes out as a header with no payload and the pipeline's error code, or
      // HX_ERR_UNKNOWN when the pipeline reports 0.
      h.dwSize = 0;
      h.lStatusLong = p->GetError() ? p->GetError() : HX_ERR_UNKNOWN;
      blError_ = true;
      return job_.frontOut->Write(sizeof h, &h);
    }
    AppendStageDumps(p, "%s-IPRaw%02d-%03d.raw", pageCount_);
    // The header carries the processed size; dwEffectiveSize passes through unchanged.
    h.dwSize = static_cast<uint32_t>(outLen);
    return job_.frontOut->Write(sizeof h, &h) && job_.frontOut->Write(h.dwSize, out);
  }

  // Each front image packet is paired with the same number of bytes from the rear input. The rear
  // result goes to the rear output bare; the front result follows the front header. At the last
  // image packet the shorter side is padded with zeros. For example, with front 9000 and rear
  // 10000 bytes, 1000 zero bytes follow the front data and the header size grows by 1000.
  bool DuplexImage(PacketHeader& h) {
    CImageProcess* front = job_.frontPipeline;
    CImageProcess* rear = job_.rearPipeline;
    if (prevType_ != kPacketImage && !blError_ && !blCancel_) {
      if (front) front->ResetAll();
      if (rear) rear->ResetAll();
      DeleteStageDumps(rear, "%s-IPRawRear%02d-%03d.raw", 0);
      DeleteStageDumps(front, "%s-IPRawFront%02d-%03d.raw", 0);
    }
    LogImage(h);
    const uint32_t size = h.dwSize;
    if (blError_ || blCancel_) {
      job_.rearIn->Read(size, nullptr);  // a rear stream that ended short has no more
      return job_.frontIn->Read(size, nullptr);
    }
    // The rear side first: its output goes to the rear pipe, without header.
    uint8_t* work = Work(size);
    if (!job_.rearIn->Read(size, work)) {
      // The rear stream ended short of its front (a rear read failed on
      // the device): the front reader learns it from an error packet.
      if (!job_.rearIn->IsClosed() || job_.frontIn->IsClosed()) return false;
      LogMessage(1, "ImageProcessThread: rear data missing");
      blError_ = true;
      h.dwSize = h.dwEffectiveSize = 0;
      h.lStatusLong = HX_ERR_READ_ABORTED;
      // The front payload is drained so the front stream stays aligned, and an empty header
      // carrying HX_ERR_READ_ABORTED reports the loss.
      return job_.frontIn->Read(size, nullptr) && job_.frontOut->Write(sizeof h, &h);
    }
    const uint8_t* out = work;
    size_t outLen = size;
    LogMessage(1, "ImageProcessThread: Process Start");
    bool ok = !rear || rear->Process(work, size, &out, &outLen);
    if (!ok) {
      LogMessage(1, "ImageProcessThread: Process End");
      blError_ = true;
      h.dwSize = 0;
      h.lStatusLong = rear->GetError() ? rear->GetError() : HX_ERR_UNKNOWN;
      // A rear pipeline failure still drains the front payload before the empty error header is
      // written.
      return job_.frontIn->Read(size, nullptr) && job_.frontOut->Write(sizeof h, &h);
    }
    AppendStageDumps(rear, "%s-IPRawRear%02d-%03d.raw", 0);
    if (outLen && !job_.rearOut->Write(static_cast<uint32_t>(outLen), out)) return false;
    rearTotal_ += outLen;
    // Then the front side.
    if (!job_.frontIn->Read(size, work)) return false;
    out = work;
    outLen = size;
    ok = !front || front->Process(work, size, &out, &outLen);
    LogMessage(1, "ImageProcessThread: Process End");
    if (!ok) {
      blError_ = true;
      h.dwSize = 0;
      h.lStatusLong = front->GetError() ? front->GetError() : HX_ERR_UNKNOWN;
      return job_.frontOut->Write(sizeof h, &h);
    }
    AppendStageDumps(front, "%s-IPRawFront%02d-%03d.raw", 0);
    frontTotal_ += outLen;
    uint64_t frontPad = 0, rearPad = 0;
    if (h.blLastImagePacket) {
      if (frontTotal_ < rearTotal_) frontPad = rearTotal_ - frontTotal_;
      if (rearTotal_ < frontTotal_) rearPad = frontTotal_ - rearTotal_;
    }
    // The rear padding has no header: a rear page is as long as its front.
    if (rearPad && !WriteZeros(job_.rearOut, rearPad)) return false;
    rearTotal_ += rearPad;
    // dwSize covers the front output plus its padding; the zeros follow the data without a header
    // of their own.
    h.dwSize = static_cast<uint32_t>(outLen + frontPad);
    if (!job_.frontOut->Write(sizeof h, &h)) return false;
    if (outLen && !job_.frontOut->Write(static_cast<uint32_t>(outLen), out)) return false;
    if (frontPad && !WriteZeros(job_.frontOut, frontPad)) return false;
    frontTotal_ += frontPad;
    return true;
  }

  uint64_t frontTotal_ = 0;
  uint64_t rearTotal_ = 0;
  bool pageHasImages_ = false;
};

// Jobs of a device that sends JPEG: one side after the other.
class JpegThread : public ThreadBase {
 public:
  explicit JpegThread(DeviceJobState& job) : ThreadBase(job) {}
  // Frees both writers' buffers when the job ends in the middle of a page.
  ~JpegThread() {
    JfifFree(&device_);
    JfifFree(&output_);
  }

  void Run() {
    CImageProcess* p = job_.frontPipeline;
    // Decoding and re-encoding happen when the pipeline has other than exactly one stage, or when
    // fixed length was requested. With no pipeline and no fixed length, the device's JPEG is sent
    // unchanged.
    processing_ = (p && p->GetCount() != 1) || (job_.request.CtrlMode & kCtrlFixedLength);
    libLoaded_ = binder_.Load();
    if (!libLoaded_)
      LogMessage(1, "Pixmend: Load dll library and initialize fail, system error = %lu",
                 static_cast<unsigned long>(GetLastError()));
    int64_t limit = job_.transferSize;
    const uint32_t wm = job_.window.ScanMode;
    // For example, a transfer size of 10000 in a colour JPEG mode gives 30000, which is rounded
    // down to 28672.
    if (wm == kModeColourJpeg420 || wm == kModeColourJpeg422 || wm == kModeColourJpeg444) limit *= 3;
    limit_ = std::max<int64_t>(limit / kSystemPage * kSystemPage, kSystemPage);

    in_ = job_.frontIn;
    out_ = job_.frontOut;
    int ends = 0;
    PacketHeader h;
    while (ReadHeader(in_, &h)) {
      bool ok = true;
      if (IsImagePacket(h)) {
        ok = Image(h);
      } else if (h.Type == kPacketImageInfo) {
        ok = Info(h);
      } else if (h.Type == kPacketEndOfFile) {
        ok = EndOfFile(h);
      } else if (h.Type == kPacketEndOfPage) {
        ok = EndOfPage(h);
        in_->DecreasePageCount();
        out_->IncreasePageCount();
        ++page_;
        ++ends;
        ClearPage();
        // ends counts end-of-page packets; an odd count switches to the rear pipes. So after the
        // first page the rear is read, after the second the front again, and so on.
        if (job_.HasRear()) {
          bool rear = ends % 2 == 1;
          in_ = rear ? job_.rearIn : job_.frontIn;
          out_ = rear ? job_.rearOut : job_.frontOut;
          LogMessage(1, rear ? "ImageProcessThread: Page(R) = %d" : "ImageProcessThread: Page(F) = %d", page_);
        }
      } else {
        LogMessage(1, "ImageProcessThread: Page %d, Forward Packet (Type = %u)", page_, h.Type);
        LogMessage(1, "ImageProcessThread: blError = %d, blCancel = %d", blError_ ? 1 : 0, blCancel_ ? 1 : 0);
        ok = Forward(in_, out_, h);
      }
      if (!ok) return;
      // Cancellation is checked only after non-image packets, never between the image packets of a
      // page.
      if (!IsImagePacket(h)) ReadCancel();
      if (h.Type == kPacketEndOfJob && h.blJobFinished) return;
      prevType_ = h.Type;
    }
  }

 private:
  // An inquiry bit tells whether the device sends whole JPEG files rather than raw entropy data;
  // this changes how many bytes of a packet are appended.
  bool CompleteFiles() const { return (job_.inquiry96 & inquiry::kCompleteJpegFiles) != 0; }

  // Records the code in the template so that WritePage can send an empty header with it. ClearPage
  // resets blError_ at the page end.
  void Fail(int32_t code) {
    blError_ = true;
    template_.dwSize = template_.dwEffectiveSize = 0;
    template_.lStatusLong = code;
    LogMessage(1, "ImageProcessThread: lStatus = %d, lMessage = %d", code, template_.lMessageStatusLong);
  }

  // Gathers the page's compressed data in device_; nothing goes out until the end of the page,
  // except an empty error header. The first image header of a page becomes the template for every
  // image header written later.
  bool Image(PacketHeader& h) {
    if (prevType_ != kPacketImage) {
      ++pageCount_;
      if (!blError_ && !blCancel_) {
        if (job_.frontPipeline) job_.frontPipeline->ResetAll();
        DeleteStageDumps(job_.frontPipeline, "%s-IPRaw%02d-%03d.raw", pageCount_);
      }
    }
    LogImage(h);
    if (!haveTemplate_) {
      template_ = h;
      haveTemplate_ = true;
    }
    // A page that needs the library when there is none fails here, once,
    // so the reader learns why; pages that need no processing go on.
    if (!blError_ && !blCancel_ && processing_ && !libLoaded_) {
      PacketHeader e = h;
      e.dwSize = e.dwEffectiveSize = 0;
      e.lStatusLong = HX_ERR_UNKNOWN;
      Fail(HX_ERR_UNKNOWN);
      if (!in_->Read(h.dwSize, nullptr)) return false;
      return out_->Write(sizeof e, &e);
    }
    if (blError_ || blCancel_) return in_->Read(h.dwSize, nullptr);
    uint8_t* work = Work(h.dwSize);
    if (!in_->Read(h.dwSize, work)) return false;
    if (infoReceived_) return true;  // data after the information belongs to no file
    // Complete JPEG files are appended as they come: the writer takes them
    // whole.  Raw entropy data counts by its effective size.
    const uint32_t n = CompleteFiles() ? h.dwSize : std::min(h.dwEffectiveSize, h.dwSize);
    // The final 0 appends data; BuildPage calls with 1 and no data once the frame fields are set.
    int r = JfifAppend(&device_, work, n, 0);
    if (r != kJfifOk) {
      Fail(JfifResultToDriverCode(r));
      PacketHeader e = h;
      e.dwSize = e.dwEffectiveSize = 0;
      e.lStatusLong = template_.lStatusLong;
      return out_->Write(sizeof e, &e);
    }
    return true;
  }

  // Only an information packet of exactly ImageInfoPayload's size is kept, together with its
  // header, for WritePage. After it, later image data of the page is read but not appended.
  bool Info(const PacketHeader& h) {
    if (blError_ || blCancel_ || h.dwSize != sizeof(ImageInfoPayload)) {
      if (!blError_ && !blCancel_) {
        // Information of another size is passed on untouched.
        return Forward(in_, out_, h);
      }
      return in_->Read(h.dwSize, nullptr);
    }
    infoHeader_ = h;
    if (!in_->Read(sizeof info_, &info_)) return false;
    infoReceived_ = true;
    LogMessage(1, "ImageProcessThread: JPEG Image Width = %u", info_.width);
    LogMessage(1, "ImageProcessThread: JPEG Image Height = %u", info_.height);
    LogMessage(1, "ImageProcessThread: JPEG Image Size = %u", info_.imageSize);
    LogMessage(1, "ImageProcessThread: JPEG DRI = %u", info_.restartInterval);
    LogMessage(1, "ImageProcessThread: JPEG BytesPerLine = %u", info_.bytesPerLine);
    LogMessage(1, "ImageProcessThread: JPEG ScanMode = %u", info_.scanMode);
    LogMessage(1, "ImageProcessThread: JPEG Quantization Table");
    LogHexDump(1, info_.lumaTable, 128);
    return true;
  }

  bool EndOfFile(const PacketHeader& h) {
    if (blError_ || blCancel_) return in_->Read(h.dwSize, nullptr);
    // Held with its payload until the page is written.
    type1_ = h;
    haveType1_ = true;
    type1Payload_.resize(h.dwSize);
    return in_->Read(h.dwSize, type1Payload_.data());
  }

  // A page can only be built from its information packet. Without one, or after an error or
  // cancel, the end-of-page packet is forwarded alone.
  bool EndOfPage(const PacketHeader& h) {
    if (blError_ || blCancel_ || !infoReceived_) {
      LogMessage(1, "ImageProcessThread: Page %d, Forward Packet (Type = %u)", page_, h.Type);
      return Forward(in_, out_, h);
    }
    const uint8_t* file = nullptr;
    int64_t length = 0;
    BuildPage(&file, &length);
    return WritePage(h, file, length);
  }

  // Runs after each end-of-page. Clearing blError_ lets a failed page be followed by a working
  // one, while blCancel_ stays set.
  void ClearPage() {
    JfifFree(&device_);
    JfifFree(&output_);
    blError_ = false;
    infoReceived_ = false;
    haveTemplate_ = false;
    haveType1_ = false;
    outputSetUp_ = false;
    type1Payload_.clear();
    template_ = PacketHeader{};
  }

  // Mode 420 gives 3, mode 422 gives 1, others give 0. EncodeChunk also builds the colour quality
  // value from it: 16 times sampling plus 15, e.g. 63 for 420.
  int Sampling(uint32_t mode) const {
    return mode == kModeColourJpeg420 ? 3 : mode == kModeColourJpeg422 ? 1 : 0;
  }

  // Builds the page's JPEG; on failure `file` stays null and the template
  // carries the error.
  void BuildPage(const uint8_t** file, int64_t* length) {
    const ScanParameter& w = job_.window;
    const ScanParameter& r = job_.request;
    if (Dumping()) {
      DumpDelete(DumpName(job_, "%s-JpegRaw-Decode-%02d-%03d.jpg", 0, pageCount_).c_str());
      DumpDelete(DumpName(job_, "%s-JpegRaw-Decode-%02d-%03d.raw", 1, pageCount_).c_str());
      DumpDelete(DumpName(job_, "%s-JpegRaw-Encode-%02d-%03d.raw", 0, pageCount_).c_str());
      DumpDelete(DumpName(job_, "%s-JpegRaw-Encode-%02d-%03d.jpg", 1, pageCount_).c_str());
    }
    // The device frame is built from the window parameters and the information packet's size,
    // restart interval and tables.
    device_.bitsPerPixel = w.BitsPerPixel;
    device_.width = static_cast<int>(info_.width);
    device_.height = static_cast<int>(info_.height);
    device_.xDensity = w.XRes;
    device_.yDensity = w.YRes;
    device_.sampling = Sampling(w.ScanMode);
    device_.restartInterval = info_.restartInterval;
    device_.lumaTable = info_.lumaTable;
    device_.chromaTable = info_.chromaTable;
    int rc = JfifAppend(&device_, nullptr, 0, 1);
    if (rc != kJfifOk) return Fail(JfifResultToDriverCode(rc));
    if (Dumping()) DumpAppend(DumpName(job_, "%s-JpegRaw-Decode-%02d-%03d.jpg", 0, pageCount_).c_str(), device_.buffer,
                              static_cast<size_t>(device_.length));
    // Without processing, the device file is sent as it is and the output writer stays unused.
    if (!processing_) {
      *file = device_.buffer;
      *length = device_.length;
      return;
    }
    if (!Process()) return;
    *file = output_.buffer;
    *length = output_.length;
    if (Dumping()) DumpAppend(DumpName(job_, "%s-JpegRaw-Encode-%02d-%03d.jpg", 1, pageCount_).c_str(), output_.buffer,
                              static_cast<size_t>(output_.length));
    (void)r;
  }

  // Decodes the device file in bands of whole window lines and runs each band through the
  // pipeline. The results are staged into chunks of request lines, and each chunk is encoded into
  // output_. With fixed length, the output is cut or padded with background to LineNum lines.
  bool Process() {
    const ScanParameter& w = job_.window;
    const ScanParameter& r = job_.request;
    const int64_t wBpl = w.BytesPerLine, rBpl = r.BytesPerLine;
    if (wBpl <= 0 || rBpl <= 0) return Fail(HX_ERR_PARAMETER), false;
    const int64_t height = info_.height;
    if (height <= 0 || height > 0xFFFF || r.LineNum > 0xFFFF) return Fail(HX_ERR_PARAMETER), false;
    // Rounds the capped device length up to whole groups of 16 window lines. For example, with
    // wBpl 3000, length 100000 and limit 28672: 28672/3000/16 is 0, so band is 48000 bytes, 16
    // lines.
    const int64_t band = wBpl * 16 * (std::min<int64_t>(device_.length, limit_) / wBpl / 16 + 1);
    const int64_t linesPerBand = std::min<int64_t>(band / wBpl, height);
    // A chunk holds 16 request lines at least.
    const int64_t chunk = std::max<int64_t>(rBpl * 16 * (band / rBpl / 16), rBpl * 16);
    LogMessage(1, "ImageProcessThread: Decode buffer size = %lld", static_cast<long long>(band));
    decode_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(band)]);
    staging_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(chunk)]);
    // Room for one encoded chunk: one and a half chunks plus 64 KiB, capped to 32 bits.
    encodeCapacity_ = static_cast<uint32_t>(std::min<int64_t>(chunk + chunk / 2 + 65536, UINT32_MAX));
    encoded_.reset(new (std::nothrow) uint8_t[encodeCapacity_]);
    if (!decode_ || !staging_ || !encoded_) {
      LogMessage(1, "ImageProcessThread: Allocate memory failure, system error = %lu",
                 static_cast<unsigned long>(GetLastError()));
      return Fail(HX_ERR_MEMORY), false;
    }
    chunk_ = chunk;
    staged_ = 0;
    produced_ = 0;
    chunkNumber_ = 0;
    const bool padding = (r.CtrlMode & kCtrlFixedLength) != 0;
    const int64_t wanted = rBpl * static_cast<int64_t>(r.LineNum);
    CImageProcess* p = job_.frontPipeline;
    int64_t remain = height, start = 0;
    while (remain > 0) {
      const int64_t lines = std::min(linesPerBand, remain);
      LogMessage(1, "ImageProcessThread: Decode Start");
      LogMessage(1, "ImageProcessThread: Remain Lines = %lld, Decode Lines = %lld", static_cast<long long>(remain),
                 static_cast<long long>(lines));
      PixmendDecodeParams dp{};
      dp.startLine = static_cast<uint16_t>(start);
      dp.lineCount = static_cast<uint16_t>(height < linesPerBand ? 0 : lines);
      dp.outStride = static_cast<uint32_t>(wBpl);
      dp.outCapacity = static_cast<uint32_t>(band);
      uint8_t* out = decode_.get();
      uint32_t fileLength = static_cast<uint32_t>(device_.length);
      int32_t status = 0;
      if (binder_.Decode(device_.buffer, &out, &dp, &fileLength, &status) != 0) {
        LogMessage(1, "Pixmend: lout = %ld, lStatus = %ld", 1L, static_cast<long>(status));
        return Fail(PixmendStatusToDriverCode(status)), false;
      }
      LogMessage(1, "ImageProcessThread: Decode End");
      // Only lines times wBpl bytes of the decode buffer are used; the last band may be shorter
      // than linesPerBand.
      const size_t bandBytes = static_cast<size_t>(lines * wBpl);
      if (Dumping())
        DumpAppend(DumpName(job_, "%s-JpegRaw-Decode-%02d-%03d.raw", 1, pageCount_).c_str(), decode_.get(), bandBytes);
      const uint8_t* processed = decode_.get();
      size_t processedLen = bandBytes;
      LogMessage(1, "ImageProcessThread: Process Start");
      bool ok = !p || p->Process(decode_.get(), bandBytes, &processed, &processedLen);
      LogMessage(1, "ImageProcessThread: Process End");
      if (!ok) return Fail(p->GetError() ? p->GetError() : HX_ERR_UNKNOWN), false;
      AppendStageDumps(p, "%s-IPRaw%02d-%03d.raw", pageCount_);
      if (Dumping())
        DumpAppend(DumpName(job_, "%s-JpegRaw-Encode-%02d-%03d.raw", 0, pageCount_).c_str(), processed, processedLen);
      // A page of fixed length takes no more than its lines.
      if (padding) processedLen = static_cast<size_t>(std::min<int64_t>(processedLen, std::max<int64_t>(wanted - produced_, 0)));
      // produced_ counts every byte handed to staging, which is what the fixed-length cap uses.
      // For example, wanted 20000 with 18000 produced lets 2000 more bytes through.
      if (!Stage(processed, processedLen)) return false;
      remain -= lines;
      start += lines;
    }
    // Missing bytes are filled with background, one chunk's room at a time. For example, wanted
    // 100000, produced 70000, chunk 32000 with 6000 staged: first 26000 bytes are filled and the
    // chunk encoded, then 4000 bytes are filled and encoded at the end.
    if (padding) {
      int64_t missing = std::max<int64_t>(wanted - produced_, 0);
      if (missing > 0) LogMessage(1, "ImageProcessThread: Background Padding Start");
      while (missing > 0) {
        const int64_t fill = std::min(missing, chunk_ - staged_);
        LogMessage(1, "ImageProcessThread: Padding Remain Size = %lld, Padding Size = %lld",
                   static_cast<long long>(missing), static_cast<long long>(fill));
        FillBackground(staging_.get() + staged_, static_cast<size_t>(fill), job_);
        staged_ += fill;
        produced_ += fill;
        missing -= fill;
        if (Dumping())
          DumpAppend(DumpName(job_, "%s-JpegRaw-Encode-%02d-%03d.raw", 0, pageCount_).c_str(), staging_.get(),
                     static_cast<size_t>(staged_));
        if (staged_ >= rBpl && (staged_ == chunk_ || missing == 0) && !EncodeStaged()) return false;
      }
      LogMessage(1, "ImageProcessThread: Background Padding End");
    }
    // Fewer than one request line is never encoded. A tail that is not a whole line is dropped,
    // because EncodeChunk encodes bytes/rBpl lines.
    if (staged_ >= rBpl && !EncodeStaged()) return false;
    // No encoded chunk means the output frame was never set up.
    if (!outputSetUp_) return Fail(HX_ERR_PARAMETER), false;
    // Without fixed length, the height is the whole request lines produced; e.g. 95000 bytes at
    // 2000 per line gives 47.
    output_.height = padding ? static_cast<int>(r.LineNum) : static_cast<int>(produced_ / rBpl);
    int rc = JfifAppend(&output_, nullptr, 0, 1);
    if (rc != kJfifOk) return Fail(JfifResultToDriverCode(rc)), false;
    return true;
  }

  // Moves processed bytes into the staging buffer, encoding each full chunk.
  bool Stage(const uint8_t* data, size_t len) {
    while (len > 0) {
      // Whole chunks straight from the pipeline's output, without staging.
      if (staged_ == 0 && static_cast<int64_t>(len) >= chunk_) {
        produced_ += chunk_;
        if (!EncodeChunk(data, chunk_)) return false;
        data += chunk_;
        len -= static_cast<size_t>(chunk_);
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), chunk_ - staged_));
      std::memcpy(staging_.get() + staged_, data, n);
      staged_ += static_cast<int64_t>(n);
      produced_ += static_cast<int64_t>(n);
      data += n;
      len -= n;
      if (staged_ == chunk_ && !EncodeStaged()) return false;
    }
    return true;
  }

  // staged_ is emptied even when encoding fails; the false return stops Process anyway.
  bool EncodeStaged() {
    const bool ok = EncodeChunk(staging_.get(), staged_);
    staged_ = 0;
    return ok;
  }

  // Encodes bytes/rBpl request lines into encoded_ and appends them to output_. The first chunk of
  // a page fixes output_'s frame, with that chunk's line count as the chunk height.
  bool EncodeChunk(const uint8_t* raw, int64_t bytes) {
    const ScanParameter& r = job_.request;
    const int64_t rBpl = r.BytesPerLine;
    const int64_t lines = bytes / rBpl;
    PixmendEncodeParams ep{};
    const uint32_t mode = r.ScanMode;
    ep.ImageKind = (mode == 0x7000000 || mode == 0x7000001 || mode == 0x7000003 || mode == 0x7000005) ? 0
                   : mode == kModeGrayJpeg                                                               ? 1
                                                                                                         : 2;
    ep.InImage.BitsPerPixel = r.BitsPerPixel;
    ep.InImage.BytesPerLine = static_cast<int32_t>(rBpl);
    ep.InImage.XRes = r.XRes;
    ep.InImage.YRes = r.YRes;
    ep.InImage.Pixel = static_cast<int32_t>(r.PixelNum);
    ep.InImage.Line = static_cast<int32_t>(lines);
    ep.InImage.SamplePerPixel = (r.BitsPerPixel >= 8 && r.BitsPerPixel <= 15) ? 1 : 3;
    ep.OutImage.Color.Compression = 2;
    ep.OutImage.Color.JPEGQuality = 16 * Sampling(mode) + 15;
    ep.OutImage.Gray.Compression = 2;
    ep.OutImage.Gray.JPEGQuality = 15;
    ep.outCapacity = encodeCapacity_;
    LogMessage(1, "ImageProcessThread: Encode Start");
    LogMessage(1, "Ni.InImage.BitsPerPixel = %d", ep.InImage.BitsPerPixel);
    LogMessage(1, "Ni.InImage.BytesPerLine = %d", ep.InImage.BytesPerLine);
    LogMessage(1, "Ni.InImage.XRes = %d", ep.InImage.XRes);
    LogMessage(1, "Ni.InImage.YRes = %d", ep.InImage.YRes);
    LogMessage(1, "Ni.InImage.Pixel = %d", ep.InImage.Pixel);
    LogMessage(1, "Ni.InImage.Line = %d", ep.InImage.Line);
    LogMessage(1, "Ni.InImage.SamplePerPixel = %d", ep.InImage.SamplePerPixel);
    LogMessage(1, "Ni.OutImage.Color.Compression = %d", ep.OutImage.Color.Compression);
    LogMessage(1, "Ni.OutImage.Color.JPEGQuality = %d", ep.OutImage.Color.JPEGQuality);
    LogMessage(1, "Ni.OutImage.Gray.Compression = %d", ep.OutImage.Gray.Compression);
    LogMessage(1, "Ni.OutImage.Gray.JPEGQuality = %d", ep.OutImage.Gray.JPEGQuality);
    uint8_t* out = encoded_.get();
    uint32_t outLength = 0;
    int32_t status = 0;
    int32_t lout = binder_.Encode(raw, &out, &ep, &outLength, &status);
    LogMessage(1, "ImageProcessThread: Encode End");
    if (lout != 0) {
      LogMessage(1, "ImageProcessThread: lout = %ld, lStatus = %ld", static_cast<long>(lout), static_cast<long>(status));
      return Fail(PixmendStatusToDriverCode(status)), false;
    }
    // The dump name has a three-digit chunk number, so only the first 1000 chunks of a page are
    // dumped.
    if (Dumping() && chunkNumber_ < 1000) {
      char name[256];
      std::snprintf(name, sizeof name, "%s-JpegRaw-Encode-%02d-%03d-%03d.jpg", job_.dumpPrefix.c_str(), 1, pageCount_,
                    chunkNumber_);
      DumpAppend(name, encoded_.get(), outLength);
    }
    ++chunkNumber_;
    if (!outputSetUp_) {
      output_.bitsPerPixel = r.BitsPerPixel;
      output_.width = static_cast<int>(r.PixelNum);
      output_.height = static_cast<int>(r.LineNum);
      output_.chunkHeight = static_cast<int>(lines);
      output_.xDensity = r.XRes;
      output_.yDensity = r.YRes;
      output_.restartInterval = -1;
      outputSetUp_ = true;
    }
    int rc = JfifAppend(&output_, encoded_.get(), outLength, 0);
    if (rc != kJfifOk) return Fail(JfifResultToDriverCode(rc)), false;
    return true;
  }

  // Sends the file as image packets built from the template, then the kept information packet
  // adjusted to the file, then the held end-of-file packet, and last the end-of-page packet. Only
  // the final piece has blLastImagePacket set.
  bool WritePage(const PacketHeader& endOfPage, const uint8_t* file, int64_t length) {
    const ScanParameter& r = job_.request;
    if (file && length > 0) {
      const int64_t pixels = std::max<int64_t>(r.PixelNum, 1);
      // The transfer size is rounded down to a multiple of PixelNum, then multiplied by 4. For
      // example, PixelNum 2550 and transfer 65536 give 65536/2550 = 25, so a piece is 255000
      // bytes. A transfer size below PixelNum falls back to the larger of it and 65536.
      int64_t piece = 4 * pixels * (job_.transferSize / pixels);
      if (piece <= 0) piece = std::max<int64_t>(job_.transferSize, 65536);
      for (int64_t at = 0; at < length; at += piece) {
        const int64_t n = std::min(piece, length - at);
        PacketHeader h = template_;
        h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(n);
        h.blLastImagePacket = at + n >= length ? 1 : 0;
        if (!out_->Write(sizeof h, &h) || !out_->Write(static_cast<uint32_t>(n), file + at)) return false;
      }
      PacketHeader ih = infoHeader_;
      if (!out_->Write(sizeof ih, &ih)) return false;
      if (ih.dwSize) {
        ImageInfoPayload info = info_;
        // imageSize is always the length actually sent.
        info.imageSize = static_cast<uint32_t>(length);
        if (processing_) {
          // The page was decoded and encoded again in the client's format:
          // the information is the file's the client gets, its restart
          // interval the encoder's, not the scanner's.
          info.width = r.PixelNum;
          info.height = r.LineNum;
          info.bytesPerLine = r.BytesPerLine;
          info.scanMode = WindowModeBits(r.ScanMode, r.BitsPerPixel);
          int interval = 0;
          // A restart interval that cannot be read from the file is reported as 0.
          if (JfifFileRestartInterval(&output_, &interval) != kJfifOk) interval = 0;
          info.restartInterval = static_cast<uint16_t>(interval);
        }
        if (!out_->Write(sizeof info, &info)) return false;
      }
      if (haveType1_) {
        if (!out_->Write(sizeof type1_, &type1_)) return false;
        if (type1_.dwSize && !out_->Write(type1_.dwSize, type1Payload_.data())) return false;
      }
    } else if (blError_) {
      PacketHeader e = template_;
      e.dwSize = e.dwEffectiveSize = 0;
      if (!out_->Write(sizeof e, &e)) return false;
    }
    return Forward(in_, out_, endOfPage);
  }

  CImageLibBinder binder_;
  bool libLoaded_ = false;
  bool processing_ = false;
  int64_t limit_ = 0;
  Pipe* in_ = nullptr;
  Pipe* out_ = nullptr;
  JfifWriter device_{};
  JfifWriter output_{};
  bool outputSetUp_ = false;
  bool infoReceived_ = false;
  bool haveTemplate_ = false;
  bool haveType1_ = false;
  PacketHeader template_{};
  PacketHeader infoHeader_{};
  PacketHeader type1_{};
  std::vector<uint8_t> type1Payload_;
  ImageInfoPayload info_{};
  std::unique_ptr<uint8_t[]> decode_;
  std::unique_ptr<uint8_t[]> staging_;
  std::unique_ptr<uint8_t[]> encoded_;
  uint32_t encodeCapacity_ = 0;
  int64_t chunk_ = 0;
  int64_t staged_ = 0;
  int64_t produced_ = 0;
  int chunkNumber_ = 0;
};

}  // namespace

// Fills size bytes with a repeated group of the job's background samples, chosen by request mode
// and depth. In the 16- and 48-bit groups each sample's second byte is 0; mode 6 uses b0 four
// times, then b1 and b2. A tail shorter than one group is left untouched, e.g. only 18 of 20 bytes
// with a 6-byte group.
void FillBackground(uint8_t* data, size_t size, const DeviceJobState& job) {
  const uint8_t b0 = job.background[0], b1 = job.background[1], b2 = job.background[2];
  const uint32_t mode = LowModeByte(job.request.ScanMode);
  const int bpp = job.request.BitsPerPixel;
  uint8_t group[6];
  size_t n = 1;
  if (mode == 2 && bpp == 16) {
    group[0] = b0, group[1] = 0, n = 2;
  } else if (mode == 4 && bpp == 24) {
    group[0] = b0, group[1] = b1, group[2] = b2, n = 3;
  } else if (mode == 4 && bpp == 48) {
    group[0] = b0, group[1] = 0, group[2] = b1, group[3] = 0, group[4] = b2, group[5] = 0, n = 6;
  } else if (mode == 6) {
    group[0] = group[1] = group[2] = group[3] = b0, group[4] = b1, group[5] = b2, n = 6;
  } else {
    group[0] = b0;
  }
  if (n == 1) {
    std::memset(data, b0, size);
    return;
  }
  for (size_t at = 0; at + n <= size; at += n) std::memcpy(data + at, group, n);
}

// Thread entry: arg is the job. Without a job or its front pipes the thread does nothing. A device
// that sends JPEG gets a heap-allocated JpegThread; any other gets a RawThread on the stack. The
// thread always returns 0.
unsigned WINAPI ImageProcesingThread(void* arg) {
  auto* job = static_cast<DeviceJobState*>(arg);
  LogMessage(1, "=>ImageProcesingThread()");
  const DWORD self = GetCurrentThreadId();
  // The thread is known to the log while it runs and is unregistered just before it returns.
  LogRegisterThread(self);
  if (job && job->frontIn && job->frontOut) {
    if (job->deviceSendsJpeg) {
      auto* t = new (std::nothrow) JpegThread(*job);
      if (!t)
        LogMessage(1, "Pixmend: This objects was not to be allocated, system error = %lu",
                   static_cast<unsigned long>(GetLastError()));
      else
        t->Run();
      delete t;
    } else {
      RawThread t(*job);
      t.Run();
    }
  }
  LogMessage(1, "<=ImageProcesingThread()");
  LogUnregisterThread(self);
  return 0;
}
