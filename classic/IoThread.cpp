// The IO thread of a scan job: it owns the device for the job, sends the
// per-job tables, then reads each page in blocks and writes them as packets
// into the front IO pipe (and the rear IO pipe when the device sends the
// rear side in a buffer of its own).  Every way out writes an end-of-job
// packet; device failures become packets, never return codes.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "CImageProcess.h"
#include "DebugLog.h"
#include "DeviceContext.h"
#include "JobEngine.h"
#include "common/ByteOrder.h"
#include "platform/thread.h"

namespace {

// The thread's stages, as its exception log names them: a device command
// that fails throws the stage it failed in.
enum Stage : int { kSetUp = 0, kPageStart = 1, kReading = 2, kPageEnd = 3 };

struct StageFailed {
  int stage;
};

constexpr uint32_t kOpenEndedRead = 1234567;

enum Side { kFront = 0, kRear = 1 };

// Why the read loop stopped before the page ended.
enum class ReadStop : uint8_t {
  kNone,
  kUserCancel,      // the client cancelled
  kIoError,         // a side failed
  kHardwareCancel,  // the scanner's own cancel (-2010)
};

// Why the job ends after a page, or that it goes on.
enum class JobEnd : uint8_t {
  kGoesOn,
  kNotAdf,
  kMultifeed,          // a multi-feed taken as an error
  kSkew,               // a skew likewise
  kSideFailed,
  kStopped,            // the read loop stopped for a cancel or a failure (ReadStop)
  kMaxPages,           // the job's page count is reached
  kContinuousEnd,      // continuous feeding ends with its page
  kFailedAfterRelease,  // the release failed
  kNoPaper,            // the feeder is empty after the page
  kSheetFault,         // the release or media check reported a multi-feed or skew taken as an error
};

// The reason the log line gives; none for a job that goes on, and none for
// a sheet fault the release or the media check reported (their own lines
// say it).
const char* JobEndText(JobEnd end) {
  switch (end) {
    case JobEnd::kNotAdf: return "Not ADF mode";
    case JobEnd::kMultifeed: return "Stop for Multi-feed";
    case JobEnd::kSkew: return "Stop for Skew error";
    case JobEnd::kSideFailed: return "Have Error (Endorser error = 0)";
    case JobEnd::kStopped: return "(User/IoError) Cancel";
    case JobEnd::kMaxPages: return "till max scan count";
    case JobEnd::kContinuousEnd: return "Continuous scan end job";
    case JobEnd::kFailedAfterRelease: return "Have Error (After Release/MediaCheck)";
    case JobEnd::kNoPaper: return "No paper in ADF";
    case JobEnd::kGoesOn:
    case JobEnd::kSheetFault: return nullptr;
  }
  return nullptr;
}

// How a job's pages are read, fixed as its IO thread starts.
struct ReadLayout {
  bool adf = false;                  // a feeder method
  bool compressed = false;           // JPEG or JBIG: the sides differ in length
  bool releaseForwarding = false;    // a multi-feed goes on to the release
  bool simulatedContinuous = false;  // continuous feeding done page by page
  bool interleaved = false;          // both sides in the front stream (duplex modes 1 to 3)
  bool alternate = false;            // a page's reads alternate, front then rear (modes 4, 5)
  bool readRear = false;             // the rear comes with the front's read, into the rear area
  bool rearReadKind = false;         // the page is read with the device's rear read kind
  bool rearSeparate = false;         // the rear goes to a rear IO pipe of its own
  bool rearHeaders = false;          // that pipe carries packets, not bare bytes
  bool bothSidesCounted = false;     // a page number counts a sheet's two sides
  uint32_t maxPages = 0;             // 0: as many as the feeder holds
};

class IoThreadRun {
  using enum Capability;

 public:
  explicit IoThreadRun(DeviceContext& c) : c_(c), j_(c.job), io_(*c.io), model_(*c.model) {}

  void Run() {
    LogMessage(1, "=>IOThread()");
    const DWORD self = GetCurrentThreadId();
    LogRegisterThread(self);
    p_ = j_.parameters;
    layout_ = Layout();
    // A rear pipe this layout never writes ends at once: a device that
    // sends the rear side in the front stream (duplex transfer mode 6)
    // leaves nothing to fill it, and its reader then learns that the rear
    // side is missing instead of waiting for it for ever.
    if (j_.rearIO && !layout_.rearSeparate) j_.rearIO->Close();
    feeder_ = j_.paperStatus;
    front_ = j_.ioBuffer.data();
    rear_ = front_ + size_t(4) * j_.ioBlockSize;
    try {
      Setup();
      PageLoop();
    } catch (const StageFailed& f) {
      ExceptionPath(f.stage);
    } catch (...) {
      ExceptionPath(stage_);
    }
    // A rear stream without packet headers cannot carry an error: when a
    // rear read failed it holds fewer bytes than its front side.  No more
    // come; readers take what is there and never wait for the rest.
    if (layout_.rearSeparate && !layout_.rearHeaders && j_.rearIO) j_.rearIO->Close();
    {
      px::MutexLock guard(j_.backgroundLock);
      j_.ioThreadFinished = true;
    }
    LogMessage(1, "<=IOThread()");
    LogUnregisterThread(self);
  }

 private:
  // The job's read layout, from its method, the device's duplex transfer
  // mode and the model.
  ReadLayout Layout() const {
    ReadLayout l;
    l.adf = IsFeederMethod(p_.ScanMethod);
    l.compressed = IsCompressed(p_.ScanMode);
    l.releaseForwarding = !j_.continuous && model_.HasCapability(kMultifeedToRelease);
    l.simulatedContinuous = model_.HasCapability(kPagedContinuous11) || model_.HasCapability(kPagedContinuous20);
    const DuplexTransfer mode = j_.duplexTransferMode;
    if (p_.ScanMethod == kMethodDuplex) {
      l.interleaved = IsInterleaved(mode);
      l.alternate = IsAlternate(mode);
      l.readRear = RearInSameRead(mode);
      l.bothSidesCounted = !l.alternate;
    }
    l.rearReadKind = p_.ScanMethod == kMethodRear || p_.ScanMethod == kMethodRearRead;
    l.rearSeparate = l.readRear && j_.rearIO;
    // The image-processing thread takes the rear side as plain data beside
    // the front packets; the read path takes it as packets of its own.
    // Compressed sides differ in length: their rear goes as packets too.
    l.rearHeaders = (RearInOwnPackets(j_.duplexTransferMode) && !j_.frontPipeline) || l.compressed;
    l.maxPages = p_.JobPages;
    if (l.bothSidesCounted) l.maxPages = (l.maxPages + 1) / 2;
    return l;
  }

  void Check(bool ok) {
    if (!ok) throw StageFailed{stage_};
  }

  // ---- Packets ----
  PacketHeader Header(uint32_t type) {
    PacketHeader h{};
    h.Type = type;
    h.bADFStatus = feeder_;
    return h;
  }
  void Put(Pipe* pipe, const PacketHeader& h, const void* data) {
    if (!pipe) return;
    pipe->Write(sizeof h, &h);
    if (h.dwSize && data) pipe->Write(h.dwSize, data);
  }
  void Image(int side, const uint8_t* data, uint32_t size, bool last) {
    PacketHeader h = Header(kPacketImage);
    h.dwSize = h.dwEffectiveSize = size;
    h.blLastImagePacket = last ? 1 : 0;
    if (side == kRear && layout_.rearSeparate && !layout_.rearHeaders) {
      // Bare bytes have no header to carry a message: it waits for the
      // sheet's next packet on the front pipe.
      if (size) j_.rearIO->Write(size, data);
      return;
    }
    h.lMessageStatusLong = pending_;
    pending_ = 0;
    Put(side == kRear && layout_.rearSeparate ? j_.rearIO.get() : j_.frontIO.get(), h, data);
  }
  void Status(int side, int32_t status, bool last) {
    PacketHeader h = Header(kPacketImage);
    h.lStatusLong = status;
    h.blLastImagePacket = last ? 1 : 0;
    h.blJobFinished = end_ ? 1 : 0;
    if (side == kRear && layout_.rearSeparate) {
      if (layout_.rearHeaders || layout_.compressed) Put(j_.rearIO.get(), h, nullptr);
      return;
    }
    Put(j_.frontIO.get(), h, nullptr);
  }
  void EndOfPage(int side, int32_t message) {
    PacketHeader h = Header(kPacketEndOfPage);
    h.lMessageStatusLong = message;
    Pipe* pipe = j_.frontIO.get();
    if (side == kRear && layout_.rearSeparate) {
      if (!layout_.rearHeaders) return;  // a headerless rear stream has no page marks
      pipe = j_.rearIO.get();
    }
    Put(pipe, h, nullptr);
    pipe->IncreasePageCount();
  }
  void ImageInformation(int side) {
    const PageInformation& g = side == kFront ? io_.FrontPage() : io_.RearPage();
    ImageInfoPayload info{};
    info.width = g.width;
    info.height = g.height;
    info.imageSize = g.imageSize;
    info.restartInterval = g.restartInterval;
    info.bytesPerLine = g.bytesPerLine;
    info.scanMode = g.scanMode;
    const QuantTables tables = j_.QuantTablesCopy();
    std::memcpy(info.lumaTable, tables.luma.data(), sizeof info.lumaTable);
    std::memcpy(info.chromaTable, tables.chroma.data(), sizeof info.chromaTable);
    PacketHeader h = Header(kPacketImageInfo);
    h.dwSize = h.dwEffectiveSize = sizeof info;
    Pipe* pipe = side == kRear && layout_.rearSeparate && layout_.rearHeaders ? j_.rearIO.get() : j_.frontIO.get();
    if (side == kRear && layout_.rearSeparate && !layout_.rearHeaders) return;
    Put(pipe, h, &info);
  }
  void EndOfJob(bool finished, int32_t status, int32_t message) {
    PacketHeader h = Header(kPacketEndOfJob);
    h.lStatusLong = status;
    h.lMessageStatusLong = message;
    h.blJobFinished = finished ? 1 : 0;
    Put(j_.frontIO.get(), h, nullptr);
  }

  // ---- Set-up ----
  void Setup() {
    stage_ = kSetUp;
    if (layout_.adf && model_.HasCapability(kDeviceScansBackground) && p_.byBackgroundLines)
      LogMessage(1, "IOThread: Scan Background");
    model_.BuildWindow(io_.CtrlID(), window_);
    const uint8_t inq91 = model_.Inq(inquiry::kTuneBits);
    if (layout_.adf && (inq91 & (inquiry::kTuneFirst.mask | inquiry::kTuneSecond.mask))) {
      SendTune(kDataTuneFront, p_.TuneScanLengthBottom, p_.TuneScanLengthRight, inq91);
      SendTune(kDataTuneRear, p_.TuneScanLengthTop, p_.TuneScanLengthLeft, inq91);
    }
    if (IsJpegFamily(p_.ScanMode)) {
      uint8_t block[132] = {};
      QuantTables tables = j_.QuantTablesCopy();
      if (p_.Compression == 132) {
        block[2] = 1;
        block[3] = 132;
        std::memcpy(block + 4, tables.luma.data(), 64);
        std::memcpy(block + 68, tables.chroma.data(), 64);
        Check(io_.SendData(block, sizeof block, kDataJpegTables));
      } else {
        Check(io_.ReadData(block, sizeof block, kDataJpegTables));
        std::memcpy(tables.luma.data(), block + 4, 64);
        std::memcpy(tables.chroma.data(), block + 68, 64);
        j_.SetQuantTables(tables);
      }
    }
    if (!model_.HasCapability(kNoCalibration)) Calibrate();
    if (IsYcc(p_.ScanMode) || model_.HasCapability(kMatrixInEveryMode)) SendMatrix();
    bool sendGamma;
    {
      // The job's copy of the tables: HXSetGamma may store new ones on the
      // client's thread meanwhile (they go with the next job).
      px::MutexLock guard(c_.gammaLock);
      gamma_ = c_.gamma;
      gammaSpan_ = c_.gammaSpan;
      sendGamma = !(c_.gammaSent && !c_.gammaChanged && model_.InqBit(inquiry::kGammaKept));
      c_.gammaSent = true;
      c_.gammaChanged = false;
      c_.gammaInJob = true;
    }
    if (sendGamma) {
      LogMessage(1, "IOThread:Send Gamma");
      SendGamma();
    }
    if (layout_.adf && !model_.HasCapability(kDeviceScansBackground) && p_.byBackgroundLines) {
      LogMessage(1, "IOThread: ReadBackground");
      ReadBackground();
    }
    if (layout_.adf) {
      LogMessage(1, "IOThread: Counting Padding Values");
      PaddingColours();
    }
  }

  // Writes a dump file afresh (the save folder's files are private).
  static void DumpFile(const char* name, const void* data, size_t size) {
    DumpDelete(name);
    DumpAppend(name, data, size);
  }
  static void DumpText(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) DumpFile(name, text, std::min<size_t>(size_t(n), sizeof text - 1));
  }

  // The background raster: read from the device (both sides in one read
  // for duplex, front lines first), run through the model's background
  // stage list and kept for the next job of the same geometry.
  void ReadBackground() {
    const uint32_t lines = p_.byBackgroundLines;
    const uint64_t lineBytes = j_.deviceBytesPerLine;
    const bool duplex = p_.ScanMethod == kMethodDuplex && j_.rearPresent;
    const int sides = duplex ? 2 : 1;
    ScanJob::BackgroundRaster& b = j_.backgroundRaster;
    const std::array<uint64_t, 7> geometry = {p_.PixelNum, lineBytes, lines, uint64_t(duplex), p_.ScanMode,
                                              p_.XRes, uint64_t(j_.client.ScanMode) << 32 | j_.client.PixelNum};
    if (b.valid && b.geometry == geometry) {
      LogMessage(1, "IOThread: background raster of the last job kept");
      return;
    }
    b.valid = false;
    const uint64_t sideBytes = lineBytes * lines;
    if (sideBytes == 0 || sideBytes * sides > 0x7FFFFFFF) {
      LogMessage(1, "IOThread: no background raster of %" PRIu64 " bytes", sideBytes * sides);
      return;
    }
    std::vector<uint8_t> raster(size_t(sideBytes) * sides);
    Check(io_.ReadData(raster.data(), uint32_t(raster.size()), kDataBackground));
    const bool dump = LogLevel() > 2;
    if (dump) {
      DumpText("ReadBackground.txt", "%d x %d\r\n", int(lineBytes), int(lines * sides));
      DumpFile("ReadBackground_Front.raw", raster.data(), size_t(sideBytes));
      if (duplex) DumpFile("ReadBackground_Rear.raw", raster.data() + sideBytes, size_t(sideBytes));
    }
    b.lineBytes = 0;
    for (int s = 0; s < sides; ++s) {
      const StageList& list = model_.GetStageList(2 + s);
      LogMessage(1, s == 0 ? "Background Front Page Image Process Count = %i" : "Background Rear Page Image Process Count = %i",
                 int(list.Count()));
      const uint8_t* in = raster.data() + size_t(sideBytes) * s;
      if (dump) DumpFile(s == 0 ? "ReadBackgroundDe_Front.raw" : "ReadBackgroundDe_Rear.raw", in, size_t(sideBytes));
      const uint8_t* out = in;
      size_t outLen = size_t(sideBytes);
      CImageProcess pipeline;
      if (list.Count()) {
        if (!pipeline.Create(uint32_t(list.Count()), list.Items().data()) || !pipeline.ResetAll() ||
            !pipeline.Process(in, size_t(sideBytes), &out, &outLen)) {
          // The padding then comes from the gamma tables.
          LogMessage(1, "IOThread: background stage list failed (%d)", pipeline.GetError());
          b.side[0].clear(), b.side[1].clear();
          return;
        }
      }
      b.side[s].assign(out, out + outLen);
      if (dump) DumpFile(s == 0 ? "ReadBackgroundOut_Front.raw" : "ReadBackgroundOut_Rear.raw", out, outLen);
    }
    b.rear = duplex;
    b.lineBytes = uint32_t(b.side[0].size() / lines);
    if (dump) DumpText("ReadBackgroundOut.txt", "%d x %d\r\n", int(b.lineBytes), int(lines * sides));
    b.geometry = geometry;
    b.valid = true;
  }

  void SendTune(uint16_t type, uint16_t first, uint16_t second, uint8_t inq91) {
    uint8_t b[10] = {};
    b[2] = 1;
    b[3] = 10;
    uint16_t flags = (first & 0x8000) ? 1 : 0;
    if ((inq91 & inquiry::kTuneSecond.mask) && ((first ^ second) & 0x8000)) flags |= 2;
    WriteBE16(b + 4, flags);
    if (inq91 & inquiry::kTuneFirst.mask) WriteBE16(b + 6, first & 0x7FFF);
    if (inq91 & inquiry::kTuneSecond.mask) WriteBE16(b + 8, second & 0x7FFF);
    Check(io_.SendData(b, sizeof b, type));
  }

  // Shading: the trimmed mean of each pixel's calibration lines against the
  // channel's target level.
  void Calibrate() {
    LogMessage(1, "=>DoCalibration");
    uint8_t format[36] = {};
    Check(io_.ReadData(format, sizeof format, kDataCalibrationFormat));
    if (format[2] == 3) {
      LogMessage(1, "=>There is no need to do calibration.");
      LogMessage(1, "<=DoCalibration ret=%d", 1);
      return;
    }
    const uint32_t width = ReadBE16(format + 4);
    const uint32_t bytes = format[6] ? format[6] : 1;
    const uint32_t lines = format[7];
    const uint8_t flag = format[8], option = format[9];
    const bool colourLayout =
        model_.HasCapability(kColourCalibration) || (model_.HasCapability(kColourCalibrationByFlag) && (flag & 0x08));
    const bool colour = p_.ScanMode == kModeColor || (colourLayout && option == 0);
    const uint32_t channels = colour ? 3 : 1;
    if (lines == 0 || width == 0 || bytes > 2) {
      LogMessage(1, "Calibration format without lines");
      LogMessage(1, "<=DoCalibration ret=%d", 0);
      io_.m_lErrorCode = HX_ERR_UNKNOWN;
      Check(false);
    }
    const size_t row = size_t(width) * bytes;
    const size_t size = 5 + row * channels * lines;
    std::vector<uint8_t> raster(size);
    if (!io_.ReadData(raster.data(), uint32_t(size), colour ? kDataCalibrationColourRaster : kDataCalibrationRaster)) {
      // A raster shorter than its format: nothing past what arrived is used.
      LogMessage(1, "Calibration raster of %zu bytes not read", size);
      LogMessage(1, "<=DoCalibration ret=%d", 0);
      const int32_t code = io_.m_lErrorCode;
      if (code == 0 || code == HX_ERR_END_OF_PAGE || code == HX_ERR_END_OF_FILE) io_.m_lErrorCode = HX_ERR_UNKNOWN;
      Check(false);
    }
    const uint8_t* data = raster.data() + 5;
    // The calibration's files: its format page (H), the raster (Raw) and
    // the shading sent per channel (R, G, B; F for a gray channel).
    const bool dump = LogLevel() > 1;
    if (dump) {
      DumpText("CaliRaw.txt", "CaliRaw\nbyte per pixel = %i\nWidth = %i\nLength = %i\n", int(bytes), int(width),
               int(lines));
      DumpFile("Cali.Raw", data, size - 5);
      DumpFile("CaliH.Raw", format, sizeof format);
    }
    std::vector<uint32_t> values(lines);
    const uint32_t b = (lines - 1) / 3;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const uint32_t target = uint32_t(format[10 + (channels == 3 ? ch : 1)]) * 256;
      std::vector<uint8_t> block(7 + size_t(width) * 2);
      block[2] = 1;
      WriteBE16(&block[3], uint16_t(block.size()));
      block[5] = uint8_t(colour ? ch : 3);
      block[6] = 16;
      for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t l = 0; l < lines; ++l) {
          const uint8_t* s = data + (size_t(l) * channels + ch) * row + size_t(x) * bytes;
          values[l] = bytes == 2 ? ReadBE16(s) : uint32_t(s[0]) * 256;
        }
        // The b/2 smallest to the front, the next b - b/2 largest after
        // them; the mean of the rest is the pixel's level.
        uint32_t* v = values.data();
        const uint32_t lo = b / 2, hi = b - b / 2;
        if (lines > 1) {
          std::partial_sort(v, v + lo, v + lines - 1);
          std::partial_sort(v + lo, v + lo + hi, v + lines - 1, std::greater<uint32_t>());
        }
        uint64_t sum = 0;
        for (uint32_t l = b; l < lines; ++l) sum += v[l];
        const uint64_t mean = sum / (lines - b);
        uint64_t shade = mean ? uint64_t(0x4000) * target / mean : 0xFFFF;
        if (shade <= 0x3FFF) shade = 0x4000;
        if (shade > 0xFFFF) shade = 0xFFFF;
        WriteBE16(&block[7 + size_t(x) * 2], uint16_t(shade));
      }
      if (dump) {
        static const char* const kNames[3] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
        DumpFile(colour ? kNames[ch] : "CaliF.Raw", block.data() + 7, block.size() - 7);
      }
      LogMessage(1, "Calibration send");
      Check(io_.SendData(block.data(), uint32_t(block.size()), kDataShading));
    }
    LogMessage(1, "<=DoCalibration ret=%d", 1);
  }

  void SendMatrix() {
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (IsYcc(p_.ScanMode)) {
      const double r = 0.299, g = 0.587, b = 0.114;
      const double m2[9] = {1, 0, 1.402, 1, -1.772 * b / g, -1.402 * r / g, 1, 1.772, 0};
      std::copy(m2, m2 + 9, m);
    }
    uint8_t block[18];
    for (int i = 0; i < 9; ++i) {
      double v = m[i];
      uint16_t word = 0;
      if (v < 0) word |= 0x1000, v = -v;
      uint32_t whole = uint32_t(v);
      uint32_t frac = uint32_t((v - whole) * 1000 + 0.5);
      if (frac >= 1000) ++whole, frac -= 1000;
      word |= uint16_t((whole & 3) << 10 | (frac & 0x3FF));
      WriteBE16(block + i * 2, word);
    }
    Check(io_.SendData(block, sizeof block, kDataColourMatrix));
  }

  // Table f (1 red, 2 green, 3 blue) of the front head.
  const uint8_t* GammaSlot(uint32_t f) const {
    const uint32_t length = gammaSpan_ / 4;
    return gamma_.data() + size_t(f) * length;
  }
  std::vector<uint8_t> GrayTable() const {
    const uint32_t length = gammaSpan_ / 4;
    if (p_.ColorFilter >= 1 && p_.ColorFilter <= 3) {
      const uint8_t* t = GammaSlot(p_.ColorFilter);
      return std::vector<uint8_t>(t, t + length);
    }
    std::vector<uint8_t> mix(length);
    const uint8_t *r = GammaSlot(1), *g = GammaSlot(2), *b = GammaSlot(3);
    for (uint32_t i = 0; i < length; ++i) mix[i] = uint8_t((r[i] + 3 * g[i] + 2 * b[i]) / 6);
    return mix;
  }
  void SendGammaTable(std::vector<uint8_t> table, int channel) {
    model_.AdjustGammaTable(table.data(), table.size(), channel, p_);
    if (model_.HasCapability(kGammaInverted))
      for (uint8_t& v : table) v = uint8_t(~v);
    std::vector<uint8_t> block(8 + table.size());
    block[2] = 1;
    WriteBE16(&block[3], uint16_t(block.size()));
    block[6] = uint8_t(channel);
    block[7] = 8;
    std::memcpy(block.data() + 8, table.data(), table.size());
    Check(io_.SendData(block.data(), uint32_t(block.size()), kDataGamma));
  }
  void SendGamma() {
    if (gamma_.empty() || gammaSpan_ == 0) return;
    const uint32_t length = gammaSpan_ / 4;
    const uint32_t plain = PlainMode(p_.ScanMode);
    if (plain == kModeColor) {
      for (uint32_t f = 1; f <= 3; ++f)
        SendGammaTable(std::vector<uint8_t>(GammaSlot(f), GammaSlot(f) + length), int(f - 1));
    } else {
      SendGammaTable(GrayTable(), 3);
    }
  }

  // The padding colour of each side in the client's format: from the
  // background raster in gray and colour, else from the gamma data at input
  // level 220.  The rear copies the front unless it has a raster of its own.
  void PaddingColours() {
    GammaPadding();
    const ScanJob::BackgroundRaster& b = j_.backgroundRaster;
    const ScanParameter& r = j_.client;
    const uint32_t plain = PlainMode(r.ScanMode);
    uint32_t rows = 0;
    if (plain == kModeGray && r.BitsPerPixel == 8) rows = 1;
    if (plain == kModeColor && r.BitsPerPixel == 24) rows = 3;
    if (!b.valid || rows == 0) return;
    for (int s = 0; s < (b.rear ? 2 : 1); ++s) {
      uint8_t pad[3];
      const size_t line = std::min<size_t>(b.lineBytes, b.side[s].size());
      if (!PaddingFromBackground(b.side[s].data(), line, r.PixelNum, rows, pad)) {
        LogMessage(1, "IOThread: background raster too narrow, padding from the gamma tables");
        return;
      }
      std::memcpy(j_.padding[s], pad, 3);
      if (!b.rear) std::memcpy(j_.padding[1], pad, 3);
    }
    LogMessage(1, "IOThread: padding front %d %d %d, rear %d %d %d", j_.padding[0][0], j_.padding[0][1],
               j_.padding[0][2], j_.padding[1][0], j_.padding[1][1], j_.padding[1][2]);
  }

  void GammaPadding() {
    if (gamma_.empty() || gammaSpan_ == 0) return;
    const uint32_t length = gammaSpan_ / 4;
    const size_t at = length >= 512 ? 220 * 2 + 1 : 220;
    auto level = [&](const uint8_t* t) { return t[std::min<size_t>(at, length - 1)]; };
    uint8_t* pad = j_.padding[0];
    const uint32_t plain = PlainMode(j_.client.ScanMode);
    if (plain == kModeGray) {
      uint8_t v = level(GrayTable().data());
      pad[0] = pad[1] = pad[2] = v;
    } else if (plain == kModeColor) {
      for (int i = 0; i < 3; ++i) pad[i] = level(GammaSlot(uint32_t(i + 1)));
    } else if (plain == 6) {
      pad[0] = level(GrayTable().data()), pad[1] = pad[2] = 128;
    } else if (IsBilevel(plain)) {
      uint8_t v = level(GrayTable().data()) <= 128 ? 0xFF : 0;
      if (model_.HasCapability(kBilevelPaddingInverted)) v = uint8_t(~v);
      pad[0] = pad[1] = pad[2] = v;
    } else if (plain > 6) {
      pad[0] = pad[1] = pad[2] = 0;
    } else {
      LogMessage(1, "Not support this scan mode(unknown : %i)", int(j_.client.ScanMode));
    }
    std::memcpy(j_.padding[1], j_.padding[0], 3);
  }

  // ---- Pages ----
  void PageLoop() {
    while (!end_) {
      const bool rearTurn = layout_.alternate && (page_ % 2) == 1;
      if (j_.pagedStart && model_.HasCapability(kPagedStart) && page_ > 0 && !rearTurn) {
        LogMessage(1, "IOThread: Waiting for StartScan");
        HXWaitEvent(j_.startScanEvent);
        if (j_.Cancelled()) {
          LogMessage(1, "IOThread: Do End Job, Reason = (User/IoError) Cancel");
          EndOfJob(true, 0, 0);
          return;
        }
      }
      // The reservation draws the sheet in: a job the client has cancelled
      // by now (during the set-up, or while this thread scanned ahead of
      // it) ends here, its page read as cancelled, leaving the sheet in the
      // feeder rather than ejecting it unread.
      if (!rearTurn && j_.Cancelled()) {
        LogMessage(1, "IOThread: Do End Job, Reason = (User/IoError) Cancel");
        end_ = true;
        AbortedPage(HX_ERR_READ_ABORTED);
        return;
      }
      ++page_;
      stage_ = kPageStart;
      pageState_ = PageState{};
      LogMessage(1, "IOThread: Wait Pipe");
      if (j_.frontIO->IsHighUsage()) j_.frontIO->WaitLowUsage();
      if (!rearTurn) {
        if (page_ > 1) {
          if (!model_.InqBit(inquiry::kWindowKept)) {
            LogMessage(1, "Dump Window Descriptor");
            LogHexDump(1, window_, sizeof window_);
            LogMessage(1, "IOThread: Set Window");
            Check(io_.SetWindow(window_, sizeof window_));
            if (model_.HasCapability(kCalibrationEveryPage) && !model_.HasCapability(kNoCalibration)) Calibrate();
          }
        }
        io_.BeforeReserve();
        if (j_.readBack) {
          LogMessage(1, "IOThread: Reserve Unit(3)");
          if (!io_.ReserveUnit(3)) {
            // No image to hand back: without a callback the stage fails;
            // with one the job ends without a page, its end-of-job packet
            // carrying the device's error (never a success).
            if (c_.read.noCallback) Check(false);
            end_ = true;
            EndOfJob(true, io_.m_lErrorCode ? io_.m_lErrorCode : HX_ERR_UNKNOWN, 0);
            return;
          }
        } else {
          LogMessage(1, "IOThread: Reserve Unit(0)");
          Check(io_.ReserveUnit(0));
        }
      }
      stage_ = kReading;
      if (layout_.compressed || c_.model->HWImageProcParamSet())
        left_ = kOpenEndedRead;
      else if (rearTurn)
        left_ = frontRead_;
      else
        left_ = uint64_t(j_.pageBytes) * (layout_.interleaved ? 2 : 1);
      const bool fixed = !j_.continuous && !j_.endless && !layout_.compressed && !c_.model->HWImageProcParamSet();
      frontRead_ = 0;
      if (j_.eopMarkCarry && !carry_.empty()) {
        LogMessage(1, "IOThread: Q5 EOP Mark => put last result in first block, from shift %d size %d", 0,
                   int(carry_.size()));
        left_ -= std::min<uint64_t>(left_, carry_.size());
        LogMessage(1, "IOThread: Remain %" PRIu64 " bytes", left_);
        Image(kFront, carry_.data(), uint32_t(carry_.size()), left_ == 0);
        frontRead_ += carry_.size();
        carry_.clear();
      }
      ReadLoop(fixed);
      PageEnd(rearTurn);
    }
  }

  // ---- The read loop ----
  // One read of the page: the bytes asked for, what each side gave, and
  // what the read made of each side.
  struct BlockRead {
    uint32_t asked = 0;
    uint32_t size[2] = {};   // each side's bytes, up to its end of page
    bool good[2] = {};       // the side read, or its failure was taken as its end
    bool eop[2] = {};        // the side's page ended in this block
    int32_t eopMessage = 0;  // the message the sides' end-of-page packets carry
  };

  // Reads the page block by block until the page, the sheets of continuous
  // feeding or the job stops.
  void ReadLoop(bool fixed) {
    for (;;) {
      BlockRead b = ReadBlock(fixed);
      if (!b.good[0] || !b.good[1]) ClassifyFailure(b);
      DeliverSides(b);
      ReportFailedSides(b);
      const bool anyEop = b.eop[0] || b.eop[1];
      if (anyEop) EndSides(b);
      if (ReadStops(fixed, anyEop)) break;
    }
  }

  BlockRead ReadBlock(bool fixed) {
    BlockRead b;
    uint32_t t = j_.ioReadUnit;
    if (fixed) {
      t = uint32_t(std::min<uint64_t>(t, left_));
      left_ -= t;
    }
    b.asked = t;
    LogMessage(1, "IOThread: Read image %d Bytes remain %" PRIu64 " bytes", int(t), left_);
    bool rearOk = true;
    bool frontOk;
    if (layout_.rearReadKind) {
      // The rear read kind: the side lands in the front area and is the
      // page's only side; the rear's result is the read's.
      frontOk = io_.ReadImageEx(&c_, nullptr, front_, t, kDataImage, nullptr, &b.size[kFront], &rearOk);
      frontOk = rearOk;
    } else {
      // A side that ended waits while the other finishes.
      uint8_t* f = pageState_.ended[0] ? nullptr : front_;
      uint8_t* r = layout_.readRear && !pageState_.ended[1] ? rear_ : nullptr;
      frontOk = io_.ReadImageEx(&c_, f, r, t, kDataImage, &b.size[kFront], &b.size[kRear], &rearOk);
    }
    if (LogLevel() > 2) {
      char name[64];
      std::snprintf(name, sizeof name, "%s-IORawFront%03d.raw", j_.shared.dumpPrefix.c_str(), int(page_));
      DumpAppend(name, front_, b.size[kFront]);
      if (layout_.readRear) {
        std::snprintf(name, sizeof name, "%s-IORawRear%03d.raw", j_.shared.dumpPrefix.c_str(), int(page_));
        DumpAppend(name, rear_, b.size[kRear]);
      }
    }
    b.good[kFront] = frontOk;
    b.good[kRear] = !layout_.readRear || rearOk;
    return b;
  }

  // A side failed: the device's code makes it the end of the failed sides'
  // page (with a message to carry, or a multi-feed or skew to report at the
  // page's end), clears it, or leaves it the page's failure.
  void ClassifyFailure(BlockRead& b) {
    const int32_t code = DeviceCode();
    auto failedSidesEnd = [&b]() {
      for (int s = 0; s < 2; ++s)
        if (!b.good[s]) b.eop[s] = true, b.good[s] = true;
    };
    switch (code) {
      case HX_ERR_MULTI_START_END_OF_PAGE:
      case HX_ERR_MULTI_END_OF_PAGE: LogMessage(1, "IOThread: Get Multiple EOP"); break;
      case HX_ERR_START_OF_PAGE:
        LogMessage(1, "IOThread: Get SOP");
        b.good[0] = b.good[1] = true;
        break;
      case HX_ERR_EOP_MULTIFEED:
      case HX_ERR_MULTIFEED:
        LogMessage(1, code == HX_ERR_MULTIFEED ? "IOThread: Get multi-feed in read image"
                                               : "IOThread: Get EOP with multi-feed in read image");
        if (j_.multifeedIsMessage) {
          failedSidesEnd();
          if (layout_.releaseForwarding) {
            LogMessage(1, "IOThread: Foward multi-feed to release unit");
            pageState_.forwardMultifeed = true;
          } else {
            LogMessage(1, "IOThread: Set multi-feed message");
            pending_ = HX_ERR_MULTIFEED;
          }
        } else {
          pageState_.multifeedError = true;
          if (layout_.releaseForwarding) {
            LogMessage(1, "IOThread: Foward multi-feed status and virtual set EOP");
            if (code == HX_ERR_MULTIFEED) b.size[kFront] = b.size[kRear] = 0;
            failedSidesEnd();
          }
        }
        break;
      case HX_ERR_CONDITION_8021:
        LogMessage(1, "IOThread: Set BlankPaper as EOP");
        failedSidesEnd();
        pageState_.blank = true;
        b.eopMessage = HX_ERR_CONDITION_8021;
        break;
      case HX_ERR_END_OF_FILE:
        LogMessage(1, "IOThread: Set EOF for get EOF");
        b.good[0] = b.good[1] = true;
        break;
      case HX_ERR_SKEW:
        LogMessage(1, "IOThread: Get skew error in read image");
        if (j_.skewIsMessage) {
          failedSidesEnd();
          LogMessage(1, "IOThread: set skew error message");
          pending_ = HX_ERR_SKEW;
        } else {
          pageState_.skewError = true;
        }
        break;
      case HX_ERR_END_OF_PAGE:
        LogMessage(1, "IOThread: Set EOP for get EOP");
        failedSidesEnd();
        break;
      default: break;
    }
    if (!b.good[0] || !b.good[1]) pageState_.failCode = code;
  }

  // Each good side's bytes as an image packet: up to its end of page (whole
  // lines where the device sends them), else the whole block.
  void DeliverSides(const BlockRead& b) {
    const uint64_t bpl = j_.deviceBytesPerLine;
    const bool wholeLines = p_.ScanMode <= 4 && !c_.model->HWImageProcParamSet() && bpl;
    for (int s = 0; s < (layout_.readRear ? 2 : 1); ++s) {
      const uint8_t* data = s == 0 ? front_ : rear_;
      if (!b.good[s] || pageState_.ended[s]) continue;
      if (b.eop[s]) {
        uint32_t size = b.size[s];
        if (wholeLines) size = uint32_t(size / bpl * bpl);
        if (size) Image(s, data, size, true);
        if (s == 0) frontRead_ += size;
        LogMessage(1, s == 0 ? "IOThread: Get EOP(F) size = %d" : "IOThread: Get EOP(R) size = %d", int(size));
        if (s == 0 && j_.eopMarkCarry && b.asked > b.size[kFront]) {
          // The block's bytes after the end mark open the next page.
          const uint32_t from = b.size[kFront];
          LogMessage(1, "IOThread: Q5 EOP Mark => Shift from %d size %d", int(from), int(b.asked - from));
          carry_.assign(data + from, data + b.asked);
        }
      } else {
        Image(s, data, b.asked, left_ == 0);
        if (s == 0) frontRead_ += b.asked;
        LogMessage(1, s == 0 ? "IOThread: Get Image(F) OK" : "IOThread: Get Image(R) OK");
      }
    }
  }

  // A side still failed gets a packet with the page's error.
  void ReportFailedSides(const BlockRead& b) {
    for (int s = 0; s < (layout_.readRear ? 2 : 1); ++s) {
      if (b.good[s]) continue;
      pageState_.failed[s] = true;
      const int32_t status = pageState_.multifeedError ? HX_ERR_MULTIFEED
                             : pageState_.skewError    ? HX_ERR_SKEW
                                                       : pageState_.failCode;
      LogMessage(1, "IOThread: Get error %ld (Endorser error = %d)", long(status), 0);
      Status(s, status, false);
    }
  }

  // The sides whose page ended in this block: their end-of-page packets;
  // then the next sheet of continuous feeding, or the page's end.
  void EndSides(const BlockRead& b) {
    // A message of this read no image packet took (the front's last
    // block was empty, or the block went to a headerless rear stream)
    // goes with the front side's end of page, the sheet's own.
    int32_t unclaimed = std::exchange(pending_, 0);
    // The end-of-page packets carry the feeder's state: in continuous
    // feeding the reader learns from them whether another page follows.
    if (j_.continuous) {
      if (layout_.simulatedContinuous) {
        stage_ = kPageEnd;
        LogMessage(1, "IOThread: Release unit control link = %d", 0);
        Check(io_.ReleaseUnit(0));
      }
      LogMessage(1, "IOThread: Continuous scan Media Check ");
      MediaCheck(true);
    }
    for (int s = 0; s < 2; ++s) {
      if (!b.eop[s] || pageState_.ended[s]) continue;
      pageState_.ended[s] = true;
      // The device tells what it made of the side: a compressed side's
      // length, and the geometry and mode its own image processing chose.
      if (layout_.compressed || c_.model->HWImageProcParamSet()) ImageInformation(s);
      int32_t message = pageState_.blank ? b.eopMessage : 0;
      if (s == kFront && !message) message = std::exchange(unclaimed, 0);
      EndOfPage(s, message);
      pageState_.eopSent[s] = true;
    }
    if (unclaimed && !pending_) pending_ = unclaimed;
    const bool pageEnded = PageEnded();
    if (j_.continuous && pageEnded && (feeder_ & 1)) {
      NextContinuousPage();
    } else {
      if (pageEnded) left_ = 0;
      if (!layout_.readRear && !j_.continuous) left_ = 0;
    }
  }

  bool PageEnded() const { return pageState_.ended[0] && (!layout_.readRear || pageState_.ended[1]); }

  // Whether the read loop ends after this block, decided under the cancel
  // lock (the client's flow end and cancel are set under it).
  bool ReadStops(bool fixed, bool anyEop) {
    px::MutexLock guard(j_.shared.lock);
    if (j_.continuous && !(feeder_ & 1)) {
      LogMessage(1, "IOThread: Continuous scan no paper");
      return true;
    }
    if (j_.shared.cancel) {
      LogMessage(1, "IOThread: Remaining size = %" PRIu64 " *User Cancel", left_);
      pageState_.stop = ReadStop::kUserCancel;
      return true;
    }
    if (left_ == 0 && fixed) {
      LogMessage(1, "IOThread: Remaining size = 0");
      return true;
    }
    if (anyEop && PageEnded()) {
      LogMessage(1, "IOThread: Remaining size = 0");
      return true;
    }
    const bool sidesGood = !pageState_.failed[0] && !pageState_.failed[1];
    if (sidesGood && j_.flowEndPage && FlowEndsHere()) {
      LogMessage(1, "IOThread: AP end current scanning page (page %d)", int(page_));
      return true;
    }
    if (!sidesGood) {
      if (pageState_.failCode == HX_ERR_READ_ABORTED) {
        LogMessage(1, "IOThread: *user press HW cancel");
        pageState_.stop = ReadStop::kHardwareCancel;
        return true;
      }
      LogMessage(1, "IOThread: *IoErrorCancel");
      LogMessage(1, "IOThread: Remaining size = %" PRIu64 " *IoErrorCancel", left_);
      pageState_.stop = ReadStop::kIoError;
      return true;
    }
    return false;
  }

  // The client's flow end (taken once, under the cancel lock): whether it
  // names this page.  Where both sides count as one page the client's
  // number counts sides.
  bool FlowEndsHere() REQUIRES(j_.shared.lock) {
    const uint32_t flow = std::exchange(j_.flowEndPage, 0);
    if (layout_.bothSidesCounted && j_.duplexTransferMode != DuplexTransfer::kFrontStreamPackets)
      return flow == 2 * page_ || (flow + 1) / 2 == page_;
    return flow == page_;
  }

  // Continuous feeding: the next sheet's page follows in the same read loop.
  void NextContinuousPage() {
    LogMessage(1, "IOThread: Continuous scan in EOP wait pipe");
    if (j_.frontIO->IsHighUsage()) j_.frontIO->WaitLowUsage();
    ++page_;
    // Nothing but the sides' ends can be set here: a failure or a cancel
    // stops the read loop before another sheet begins.
    pageState_ = PageState{};
    frontRead_ = 0;
    if (layout_.simulatedContinuous) {
      // A device that scans page by page is prepared for every sheet.
      if (model_.HasCapability(kContinuousSendsWindow)) {
        LogMessage(1, "IOThread: continuous scan simulate Set Window");
        Check(io_.SetWindow(window_, sizeof window_));
        if (model_.HasCapability(kCalibrationEveryPage)) Calibrate();
        if (IsYcc(p_.ScanMode) || model_.HasCapability(kMatrixInEveryMode)) SendMatrix();
      }
      io_.BeforeReserve();
      LogMessage(1, "IOThread: Reserve Unit");
      Check(io_.ReserveUnit(0));
    }
    stage_ = kReading;
    if (j_.eopMarkCarry && !carry_.empty()) {
      LogMessage(1, "IOThread: Q5 EOP Mark => put last result in first block, from shift %d size %d", 0,
                 int(carry_.size()));
      Image(kFront, carry_.data(), uint32_t(carry_.size()), false);
      frontRead_ += carry_.size();
      carry_.clear();
    }
  }

  // Handles a failed release or media check: multi-feed and skew become a
  // message or an error; other failures end the job with an error.
  bool TakeReleaseFailure(const char* where) {
    const int32_t code = io_.m_lErrorCode;
    if (code == HX_ERR_MULTIFEED || code == HX_ERR_EOP_MULTIFEED) {
      LogMessage(1, code == HX_ERR_MULTIFEED ? "IOThread: Get multi-feed in %s" : "IOThread: Get EOP with multi-feed in %s",
                 where);
      if (j_.multifeedIsMessage)
        pending_ = HX_ERR_MULTIFEED;
      else
        LogMessage(1, "IOThread: treat multi-feed as error"), pageState_.multifeedError = true;
      return true;
    }
    if (code == HX_ERR_SKEW) {
      LogMessage(1, "IOThread: Get skew in %s", where);
      if (j_.skewIsMessage)
        LogMessage(1, "IOThread: set skew message"), pending_ = HX_ERR_SKEW;
      else
        LogMessage(1, "IOThread: treat skew as error"), pageState_.skewError = true;
      return true;
    }
    return false;
  }

  void MediaCheck(bool continuous) {
    uint8_t answer[5] = {};
    if (io_.MediaCheck(answer, sizeof answer, 1)) {
      feeder_ = answer[4];
      return;
    }
    if (continuous) {
      const int32_t code = io_.m_lErrorCode;
      if (code == HX_ERR_MULTIFEED && j_.multifeedIsMessage) {
        LogMessage(1, "IOThread: Continuous scan get multi-feed and continue");
        pending_ = HX_ERR_MULTIFEED;
      } else if (code == HX_ERR_SKEW && j_.skewIsMessage) {
        LogMessage(1, "IOThread: Continuous scan get skew error and continue");
        pending_ = HX_ERR_SKEW;
      } else {
        Check(false);
      }
      feeder_ = answer[4];
      return;
    }
    LogMessage(1, "IOThread: Get error in Media Check");
    if (!TakeReleaseFailure("Media Check")) Check(false);
  }

  bool SideFailed() const { return pageState_.failed[0] || pageState_.failed[1]; }

  // Why the job ends with this page, as the page left it.
  JobEnd EndAfterPage() const {
    if (!layout_.adf) return JobEnd::kNotAdf;
    if (pageState_.multifeedError) return JobEnd::kMultifeed;
    if (pageState_.skewError) return JobEnd::kSkew;
    if (SideFailed()) return JobEnd::kSideFailed;
    if (pageState_.stop != ReadStop::kNone) return JobEnd::kStopped;
    if (layout_.maxPages && page_ == layout_.maxPages) return JobEnd::kMaxPages;
    if (j_.continuous) return JobEnd::kContinuousEnd;
    return JobEnd::kGoesOn;
  }

  // Releases the unit and checks the feeder: the job's end as it stands
  // after them.  A release the device refuses with a multi-feed or skew
  // becomes a message or the page's error; any other failure ends the job.
  JobEnd ReleaseAndCheckFeeder(JobEnd end) {
    const bool cancelled = pageState_.stop == ReadStop::kUserCancel || pageState_.stop == ReadStop::kHardwareCancel;
    uint8_t link = j_.readBack ? 3 : (model_.HasCapability(kReleaseLinkAfterCancel) && cancelled) ? 1 : 0;
    LogMessage(1, "IOThread: Release unit control link = %d", int(link));
    if (!io_.ReleaseUnit(link) && !TakeReleaseFailure("release unit")) {
      pageState_.failed[0] = true;
      pageState_.failCode = io_.m_lErrorCode;
      if (end == JobEnd::kGoesOn) end = JobEnd::kFailedAfterRelease;
    }
    feeder_ = 0;
    if ((model_.HasCapability(kMediaCheckEveryPage) || end == JobEnd::kGoesOn) && layout_.adf) {
      MediaCheck(false);
      if (!(feeder_ & 1) && end == JobEnd::kGoesOn) end = JobEnd::kNoPaper;
    }
    return end;
  }

  void PageEnd(bool rearTurn) {
    stage_ = kPageEnd;
    JobEnd end = EndAfterPage();
    // The front read of an alternate page that goes on keeps the unit for
    // its rear read.
    const bool frontGoesOn = layout_.alternate && !rearTurn && end == JobEnd::kGoesOn;
    if (!frontGoesOn) end = ReleaseAndCheckFeeder(end);
    if (SideFailed() && end == JobEnd::kGoesOn) end = JobEnd::kFailedAfterRelease;
    if ((pageState_.multifeedError || pageState_.skewError) && layout_.adf && end == JobEnd::kGoesOn)
      end = JobEnd::kSheetFault;
    end_ = end != JobEnd::kGoesOn;
    if (const char* reason = JobEndText(end)) LogMessage(1, "IOThread: Do End Job, Reason = %s", reason);
    const int sides = layout_.rearSeparate && layout_.rearHeaders ? 2 : 1;
    if (pageState_.stop == ReadStop::kUserCancel) {
      for (int s = 0; s < sides; ++s)
        if (!pageState_.eopSent[s]) Status(s, HX_ERR_READ_ABORTED, true);
    }
    for (int s = 0; s < sides; ++s)
      if (!pageState_.eopSent[s]) EndOfPage(s, 0), pageState_.eopSent[s] = true;
    int32_t status = 0;
    if (pageState_.multifeedError)
      status = HX_ERR_MULTIFEED;
    else if (pageState_.skewError && !j_.skewIsMessage)
      status = HX_ERR_SKEW;
    else if (SideFailed())
      status = pageState_.failCode ? pageState_.failCode : io_.m_lErrorCode;
    int32_t message = pending_;
    pending_ = 0;
    if (!status && pageState_.forwardMultifeed) message = HX_ERR_MULTIFEED;
    if (pageState_.stop == ReadStop::kHardwareCancel && !status) status = HX_ERR_READ_ABORTED;
    EndOfJob(end_, status, message);
  }

  // The device's code of a failed command of the job.  A device that takes
  // a command of the job as out of sequence has lost the job: it lost power,
  // or it was unplugged and came back between two commands.  That is the
  // device lost, as when the loss meets a command (-2023), not a condition
  // of the page.
  int32_t DeviceCode() {
    if (io_.m_lErrorCode == HX_ERR_UNKNOWN && io_.OutOfSequence()) {
      LogMessage(1, "IOThread: the device lost the job (command out of sequence)");
      io_.m_lErrorCode = HX_ERR_SYSTEM;
    }
    return io_.m_lErrorCode;
  }

  void ExceptionPath(int stage) {
    LogMessage(1, "IOThread: Get exception stage %d", stage);
    const int32_t code = DeviceCode() ? io_.m_lErrorCode : HX_ERR_UNKNOWN;
    if (stage >= kSetUp && stage <= kPageEnd) {
      LogMessage(1, "IOThread: Get exception stage scanning withdraw paper");
      if (j_.readBack) {
        io_.ReleaseUnit(3);
        uint8_t info[36] = {};
        if (io_.ReadData(info, sizeof info, kDataReadBackResult)) {
          px::MutexLock guard(c_.job.shared.lock);
          c_.pageImage.width = ReadBE32(info + 4);
          c_.pageImage.height = ReadBE32(info + 8);
          c_.pageImage.size = ReadBE32(info + 12);
        }
      } else {
        io_.ReleaseUnit(0);
      }
    }
    end_ = true;
    AbortedPage(j_.Cancelled() ? HX_ERR_READ_ABORTED : code);
  }

  // The packets of a page that ends the job with `status` before its data:
  // the page's last image packet carrying it, its end, the job's end.
  void AbortedPage(int32_t status) {
    Status(kFront, status, true);
    if (layout_.compressed && layout_.rearSeparate) Status(kRear, status, true);
    EndOfPage(kFront, 0);
    if (layout_.compressed && layout_.rearSeparate && layout_.rearHeaders) EndOfPage(kRear, 0);
    EndOfJob(true, status, 0);
  }

  DeviceContext& c_;
  ScanJob& j_;
  IoObject& io_;
  CScanner& model_;
  ScanParameter p_{};
  uint8_t window_[96] = {};
  int stage_ = kSetUp;
  ReadLayout layout_;
  uint32_t page_ = 0;
  bool end_ = false;
  uint8_t feeder_ = 0;
  int32_t pending_ = 0;
  uint8_t* front_ = nullptr;
  uint8_t* rear_ = nullptr;
  uint64_t left_ = 0;
  uint64_t frontRead_ = 0;
  std::vector<uint8_t> carry_;
  // The job's copy of the device's gamma tables.
  std::vector<uint8_t> gamma_;
  uint32_t gammaSpan_ = 0;
  // The page being read, reset as it begins (in continuous feeding each
  // sheet is a page of its own).
  struct PageState {
    bool ended[2] = {};    // the side's end of page came
    bool eopSent[2] = {};  // the side's end-of-page packet is written
    bool failed[2] = {};   // the side failed; its error packet is written
    int32_t failCode = 0;  // the device's code of that failure
    bool multifeedError = false;    // a multi-feed the page ends with as an error
    bool skewError = false;         // a skew likewise
    bool blank = false;             // the device reported a blank page as its end
    bool forwardMultifeed = false;  // a multi-feed message handed on to the release
    ReadStop stop = ReadStop::kNone;  // why the read loop stopped before the page's end
  } pageState_;
};

}  // namespace

unsigned WINAPI IoThread(void* arg) {
  DeviceContext& c = *static_cast<DeviceContext*>(arg);
  IoThreadRun run(c);
  run.Run();
  return 0;
}

bool PaddingFromBackground(const uint8_t* line, size_t size, uint32_t width, uint32_t rows, uint8_t out[3]) {
  if (!line || width < 2 || rows == 0 || rows > 3 || size < uint64_t(width) * rows) return false;
  const uint32_t from = width / 4, count = width / 2;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = line + size_t(r) * width;
    uint64_t sum = 0;
    for (uint32_t x = from; x < from + count; ++x) sum += row[x];
    out[r] = uint8_t(sum / count);
  }
  for (uint32_t r = rows; r < 3; ++r) out[r] = out[0];
  return true;
}
