// The application read path: packets of the read pipes into the client's
// buffers, and the AP thread that calls the client back for each page.
#include "ReadPath.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CScanner.h"
#include "DebugLog.h"
#include "DeviceContext.h"
#include "HXError.h"
#include "JobEngine.h"

namespace {

// Open-ended pages go to the client in pieces of this size when the client
// named no block size.
constexpr uint64_t kOpenEndedPiece = 4u << 20;

struct CombinedCode {
  int32_t code;
  int32_t parts[2];
};
// The codes that stand for two conditions at once.
constexpr CombinedCode kCombinedCodes[] = {
    {-60000, {HX_ERR_END_OF_PAGE, HX_ERR_MULTIFEED}},
    {-60001, {HX_ERR_END_OF_PAGE, HX_ERR_CONDITION_8021}},
};

bool Duplex(const ScanJob& j) { return j.rearPresent && !j.alternateDuplex; }

void LogHeader(const char* side, const PacketHeader& h) {
  LogMessage(2, " (%s) Get Packet Type = %d ", side, int(h.Type));
  LogMessage(2, " (%s) Get Packet bADFStatus = %d ", side, int(h.bADFStatus));
  LogMessage(2, " (%s) Get Packet dwSize = %d ", side, int(h.dwSize));
  LogMessage(2, " (%s) Get Packet lStatusLong = %d ", side, int(h.lStatusLong));
  LogMessage(2, " (%s) Get Packet lMessageStatusLong = %d ", side, int(h.lMessageStatusLong));
  LogMessage(2, " (%s) Get Packet blJobFinished = %d ", side, int(h.blJobFinished));
  LogMessage(2, " (%s) Get Packet blLastImagePacket = %d ", side, int(h.blLastImagePacket));
}

// Reads an image-information packet's payload into the read state.
bool TakeImageInfo(ReadState& s, Pipe* pipe, const PacketHeader& h) {
  uint8_t payload[sizeof(ImageInfoPayload)] = {};
  const uint32_t keep = std::min<uint32_t>(h.dwSize, sizeof payload);
  if (keep && !pipe->Read(keep, payload)) return false;
  if (h.dwSize > keep && !pipe->Read(h.dwSize - keep, nullptr)) return false;
  std::memcpy(&s.info, payload, sizeof s.info);
  s.haveInfo = true;
  return true;
}

// Reads a MICR packet; its record number, font type and length go to the
// log, the recognised characters (the cheque's data) never.
bool TakeMicr(Pipe* pipe, const PacketHeader& h) {
  uint8_t record[12] = {};
  const uint32_t keep = std::min<uint32_t>(h.dwSize, sizeof record);
  if (keep && !pipe->Read(keep, record)) return false;
  if (h.dwSize > keep && !pipe->Read(h.dwSize - keep, nullptr)) return false;
  uint32_t number, font;
  std::memcpy(&number, record, 4);
  std::memcpy(&font, record + 4, 4);
  LogMessage(1, "AP get micr data ");
  LogMessage(1, "RecordNo=%d", int(number));
  LogMessage(1, "FontType=%d", int(font));
  LogMessage(1, "MICR length=%d", int(h.dwSize));
  return true;
}

void Forward(ReadState& s, int32_t code, bool message) {
  s.rearSideCode.code = code;
  s.rearSideCode.isMessage = message;
}

// Reads one packet header of `pipe` and acts on it.  False on an error
// (lastError set) or when a non-blocking read found nothing (shortOfData).
bool TakePacket(DeviceContext& c, Pipe* pipe, bool rear) {
  ScanJob& j = c.job;
  ReadState& s = c.read;
  const bool blocking = j.apReadSize != 0 || s.firstReadBlocks;
  s.firstReadBlocks = false;
  PacketHeader h{};
  if (!pipe) {
    c.lastError = HX_ERR_READ_ABORTED;
    return false;
  }
  if (!blocking) pipe->SetNonBlockingRead(true);
  const bool got = pipe->Read(sizeof h, &h);
  if (!blocking) pipe->SetNonBlockingRead(false);
  if (!got) {
    if (!blocking && !pipe->IsClosed()) {
      s.shortOfData = true;
      return false;
    }
    // The job's threads are gone (unplugged, or the job was torn down).
    if (!c.lastError) c.lastError = HX_ERR_READ_ABORTED;
    return false;
  }
  LogHeader(rear ? "Rear" : "Front", h);
  s.curType = h.Type;
  // A multi-feed on a duplex sheet's front side: models that say so hand it
  // on to the rear side.
  const uint8_t forwarding = !rear && Duplex(j) ? c.model->DuplexMultifeedMode() : 0;
  if (h.lMessageStatusLong) {
    bool front = true;
    if (h.lMessageStatusLong == HX_ERR_MULTIFEED && (forwarding == 1 || forwarding == 2)) {
      LogMessage(1, forwarding == 2 ? " Get Multi Feed Message: Forward multi feed message to rear"
                                    : " Get Multi Feed Message: Forward multi feed message to rear. Reset front message");
      Forward(s, h.lMessageStatusLong, true);
      front = forwarding == 2;
    }
    if (front) {
      s.messageFlag = true;
      s.message = h.lMessageStatusLong;
    }
  }
  bool statusForwarded = false;
  if (h.lStatusLong == HX_ERR_MULTIFEED && h.Type != kPacketEndOfJob && forwarding == 1) {
    // The front side ends as far as it came; its rear side carries the error.
    LogMessage(1, " Get Multi Feed error : Forward multi feed error to rear");
    Forward(s, h.lStatusLong, false);
    statusForwarded = true;
  }
  switch (h.Type) {
    case kPacketImage:
      j.bytesLeft = h.dwSize;
      s.fromRear = rear;
      if (!rear && Duplex(j)) s.rearBytes += h.dwSize;
      break;
    case kPacketImageInfo:
      if (!TakeImageInfo(s, pipe, h)) return false;
      break;
    case kPacketMicr:
      if (!TakeMicr(pipe, h)) return false;
      break;
    case kPacketEndOfFile:
    case kPacketEndOfPage:
      if (h.dwSize && !pipe->Read(h.dwSize, nullptr)) return false;
      if (!rear || RearReadPipeHasHeaders(j)) pipe->DecreasePageCount();
      j.pageStage = !rear && Duplex(j) ? PageReadStage::kRearNext : PageReadStage::kFront;
      break;
    case kPacketEndOfJob:
      // The job ended inside the page; the page's end keeps this packet for
      // the job engine, which would otherwise wait for it.
      if (!rear) {
        c.heldEndOfJob = true;
        c.heldEnd = h;
      }
      if (h.dwSize) pipe->Read(h.dwSize, nullptr);
      c.lastError = h.lStatusLong ? h.lStatusLong : HX_ERR_READ_ABORTED;
      return false;
    default:
      if (h.dwSize && !pipe->Read(h.dwSize, nullptr)) return false;
      break;
  }
  if (h.lStatusLong && h.Type != kPacketEndOfJob && !statusForwarded) {
    c.lastError = h.lStatusLong;
    return false;
  }
  return true;
}

// The end of a rear side that carries its front side's code: a message
// goes with the end of page, an error ends the page instead.
bool RaiseForwarded(DeviceContext& c) {
  ReadState& s = c.read;
  const int32_t code = s.rearSideCode.code;
  if (!code) return true;
  s.rearSideCode.code = 0;
  if (s.rearSideCode.isMessage) {
    LogMessage(1, " Raise forwarded message (2nd time) : set message");
    s.messageFlag = true;
    s.message = code;
    return true;
  }
  LogMessage(1, " Raise forwarded status (2nd time) : set status");
  c.lastError = code;
  return false;
}

// The page-scan reader: fetches the next packet into the read state.
bool GetImageToBufferPageScan(DeviceContext& c) {
  ScanJob& j = c.job;
  ReadState& s = c.read;
  if (j.pageStage != PageReadStage::kFront) {
    if (j.pageStage == PageReadStage::kRearNext && s.rearSideCode.code)
      LogMessage(1, " Raise Forwarded message/status (1st time) : Not send error");
    if (RearReadPipeHasHeaders(j)) {
      j.pageStage = PageReadStage::kRear;
      bool ok = TakePacket(c, j.rearReadPipe, true);
      if (ok && (s.curType == kPacketEndOfPage || s.curType == kPacketEndOfFile)) {
        j.pageStage = PageReadStage::kFront;
        ok = RaiseForwarded(c);
      }
      return ok;
    }
    if (j.pageStage == PageReadStage::kRearNext) {
      // Without rear headers the rear side has as many bytes as the front.
      s.curType = kPacketImage;
      j.bytesLeft = uint32_t(s.rearBytes);
      s.fromRear = true;
      s.rearBytes = 0;
      j.pageStage = PageReadStage::kRear;
    } else {
      s.curType = kPacketEndOfPage;
      j.pageStage = PageReadStage::kFront;
      return RaiseForwarded(c);
    }
    return true;
  }
  return TakePacket(c, j.frontReadPipe, false);
}

// The continuous-scan reader: the device feeds sheet after sheet by itself
// and the front read pipe carries the pages one after the other.  Every
// call waits for one header; the reader's stage follows the pages' ends
// (ContinuousReadStage).
bool GetImageToBufferContinuousScan(DeviceContext& c) {
  ScanJob& j = c.job;
  ReadState& s = c.read;
  LogMessage(2, "=>GetImageToBufferContinuousScan");
  LogMessage(2, "  Continous mode, entry stage=%d", int(j.continuousStage));
  Pipe* pipe = j.frontReadPipe;
  PacketHeader h{};
  if (!pipe || !pipe->Read(sizeof h, &h)) {
    if (!c.lastError) c.lastError = HX_ERR_READ_ABORTED;
    LogMessage(2, "<=GetImageToBufferContinuousScan Ret=%d", 0);
    return false;
  }
  LogMessage(2, " Get Packet Type = %d ", int(h.Type));
  LogMessage(2, " Get Packet bADFStatus = %d ", int(h.bADFStatus));
  LogMessage(2, " Get Packet dwSize = %d ", int(h.dwSize));
  LogMessage(2, " Get Packet lStatusLong = %d ", int(h.lStatusLong));
  LogMessage(2, " Get Packet lMessageStatusLong = %d ", int(h.lMessageStatusLong));
  LogMessage(2, " Get Packet blJobFinished = %d ", int(h.blJobFinished));
  LogMessage(2, " Get Packet blLastImagePacket = %d ", int(h.blLastImagePacket));
  s.curType = h.Type;
  if (h.lMessageStatusLong) {
    s.messageFlag = true;
    s.message = h.lMessageStatusLong;
  }
  const ContinuousReadStage stage = j.continuousStage;
  bool ok = true;
  switch (h.Type) {
    case kPacketImage:
      j.bytesLeft = h.dwSize;
      s.fromRear = false;
      // Alternate duplex: the rear read pipe holds as many bytes of the
      // sheet's rear side, read as the page after this one.
      if (j.alternateDuplex) s.rearBytes += h.dwSize;
      break;
    case kPacketImageInfo:
      ok = TakeImageInfo(s, pipe, h);
      break;
    case kPacketEndOfPage:
    case kPacketEndOfFile:
      if (h.dwSize) ok = pipe->Read(h.dwSize, nullptr);
      // The feeder's state after this page decides whether the job goes on.
      j.paperStatus = h.bADFStatus;
      pipe->DecreasePageCount();
      j.continuousStage = ContinuousReadStage::kPageEnded;
      break;
    case kPacketMicr:
      ok = TakeMicr(pipe, h);
      break;
    case kPacketEndOfJob:
      // The job ended: the page's end keeps this packet for the job engine.
      c.heldEndOfJob = true;
      c.heldEnd = h;
      if (h.dwSize) pipe->Read(h.dwSize, nullptr);
      c.lastError = h.lStatusLong ? h.lStatusLong : HX_ERR_READ_ABORTED;
      ok = false;
      break;
    default:
      LogMessage(1, "  [Error] Continous image to %d Packet Type", int(h.Type));
      if (h.dwSize) ok = pipe->Read(h.dwSize, nullptr);
      break;
  }
  if (h.Type != kPacketEndOfPage && h.Type != kPacketEndOfFile) {
    using enum ContinuousReadStage;
    switch (stage) {
      case kPageEnded:
        j.continuousStage = c.model->HasCapability(Capability::kContinuousSkipsAStage) ? kNextPageData : kNextPageFirst;
        break;
      case kNextPageFirst: j.continuousStage = h.Type == kPacketImage ? kNextPageData : kInPage; break;
      case kNextPageData: j.continuousStage = kInPage; break;
      case kInPage: break;
    }
  }
  if (ok && !c.lastError && h.lStatusLong && h.Type != kPacketEndOfJob) {
    c.lastError = h.lStatusLong;
    ok = false;
  }
  if (!ok && !c.lastError) c.lastError = HX_ERR_READ_ABORTED;
  LogMessage(2, "  Continous mode, exit stage=%d", int(j.continuousStage));
  LogMessage(2, "<=GetImageToBufferContinuousScan Ret=%d", ok ? 1 : 0);
  return ok;
}

// The rear side of a sheet fed continuously in duplex: the rear read pipe
// carries it in step with the front, as bare bytes (as many as the front
// side had) or as packets of its own.  It goes to the client as the page
// after its front side.  The continuous reader's stage is left alone: the
// front pipe's next packet belongs to the next sheet.
bool GetImageToBufferAlternateRear(DeviceContext& c) {
  ScanJob& j = c.job;
  ReadState& s = c.read;
  if (RearReadPipeHasHeaders(j)) return TakePacket(c, j.rearReadPipe, true);
  if (s.rearBytes) {
    s.curType = kPacketImage;
    j.bytesLeft = uint32_t(s.rearBytes);
    s.fromRear = true;
    s.rearBytes = 0;
  } else {
    s.curType = kPacketEndOfPage;
  }
  return true;
}

// A page cut by an end of file leaves its lines owed to the next page; an
// end of page settles the account.
void NotePageEnd(ReadState& s, bool endOfFile, int32_t lines) {
  if (endOfFile) {
    s.partial = true;
    s.linesDelivered += uint32_t(std::max(lines, 0));
  } else {
    s.partial = false;
    s.linesDelivered = 0;
  }
}

// The padding colour of the client's mode, repeated over `size` bytes.
void FillPadding(const ScanJob& j, bool rear, uint8_t* out, size_t size) {
  const uint8_t* p = j.padding[rear ? 1 : 0];
  uint8_t pattern[6];
  size_t n = 1;
  pattern[0] = p[0];
  switch (j.client.BitsPerPixel) {
    case 16: pattern[1] = p[0], n = 2; break;
    case 24: std::memcpy(pattern, p, 3), n = 3; break;
    case 48:
      for (int i = 0; i < 3; ++i) pattern[2 * i] = pattern[2 * i + 1] = p[i];
      n = 6;
      break;
    default: break;
  }
  if (n == 1) {
    std::memset(out, p[0], size);
    return;
  }
  for (size_t i = 0; i < size; ++i) out[i] = pattern[i % n];
}

}  // namespace

bool RearReadPipeHasHeaders(const ScanJob& j) {
  return (RearInOwnPackets(j.duplexTransferMode) && !j.frontPipeline) || j.jpeg;
}

HXStatusList BuildStatusList(int32_t status, int32_t message, bool eop, bool eof) {
  HXStatusList list{};
  list.Version = HX_RECORD_VERSION;
  list.Size = sizeof list;
  int n = 0;
  auto add = [&](int32_t code) {
    if (code > -60000 || code == 0) {
      if (code && n < 6) list.Codes[n++] = code;
      return;
    }
    for (const CombinedCode& k : kCombinedCodes) {
      if (k.code != code) continue;
      if (n > 4) n = 4;  // the expansion fits whole
      list.Codes[n++] = k.parts[0];
      list.Codes[n++] = k.parts[1];
    }
  };
  add(status);
  add(message);
  if (eof) add(HX_ERR_END_OF_FILE);
  if (eop) add(HX_ERR_END_OF_PAGE);
  return list;
}

void ResetReadStateForPage(DeviceContext& c, bool rearSide) {
  ReadState& s = c.read;
  s.curType = kPacketEndOfPage;
  s.eopPadding = s.zeroFill = false;
  s.messageFlag = false;
  s.message = 0;
  s.shortOfData = false;
  s.haveInfo = false;
  s.pageDelivered = 0;
  s.rearSide = rearSide;
  s.frontSide = !rearSide;
  s.rearPending = false;
  s.fromRear = false;
  // In continuous feeding a front page the client left early goes on with
  // the next start: the rear bytes counted so far stay its sheet's.
  if (!rearSide && !c.job.continuous) s.rearBytes = 0;
  if (!rearSide) s.rearSideCode.code = 0;
  c.heldEndOfJob = false;
}

int ReadScanInternal(DeviceContext& c, ReadRequest& r) {
  LogMessage(2, "=> ReadScanInternal");
  LogMessage(2, "ReadScanInternal: ->dwBufferSize = %d", int(r.dwBufferSize));
  ScanJob& j = c.job;
  ReadState& s = c.read;
  r.dwEffectiveSize = 0;
  r.blEOP = r.blEOF = false;
  r.lStatusLong = r.lMessageLong = 0;
  s.firstReadBlocks = true;
  s.shortOfData = false;
  if (c.lastError) {
    r.lStatusLong = c.lastError;
    return 0;
  }
  uint8_t* out = r.pBuffer;
  const uint32_t size = r.dwBufferSize;
  uint32_t pos = 0, effective = 0;
  bool ok = true;
  while (pos < size) {
    if (s.eopPadding) {
      LogMessage(2, "ReadScanInternal: EOP padding to AP buffer size = %d", int(size - pos));
      FillPadding(j, s.rearSide, out + pos, size - pos);
      pos = size;
      break;
    }
    if (s.zeroFill) break;
    if (j.bytesLeft) {
      const uint32_t n = std::min(j.bytesLeft, size - pos);
      Pipe* source = s.fromRear ? j.rearReadPipe : j.frontReadPipe;
      if (!source || !source->Read(n, out + pos)) {
        if (!c.lastError) c.lastError = HX_ERR_READ_ABORTED;
        ok = false;
        break;
      }
      LogMessage(3, "ReadScanInternal: Copy from pipe to AP buffer size = %d", int(n));
      pos += n;
      effective += n;
      j.bytesLeft -= n;
      continue;
    }
    const bool fetched = !j.continuous                      ? GetImageToBufferPageScan(c)
                         : s.rearSide && j.alternateDuplex ? GetImageToBufferAlternateRear(c)
                                                           : GetImageToBufferContinuousScan(c);
    if (!fetched) {
      ok = s.shortOfData;
      if (s.shortOfData) LogMessage(2, "Not enought data!!");
      break;
    }
    const bool ended = s.curType == kPacketEndOfPage || s.curType == kPacketEndOfFile;
    if (ended) {
      if (s.curType == kPacketEndOfPage)
        r.blEOP = true;
      else
        r.blEOF = true;
      if (s.packetMode || j.continuous)
        s.zeroFill = true;
      else
        s.eopPadding = true;
      s.rearPending = j.continuous ? j.alternateDuplex && !s.rearSide : j.pageStage == PageReadStage::kRearNext;
    }
  }
  if (pos < size) {
    LogMessage(2, "ReadScanInternal: Do useless data padding to AP buffer size = %d", int(size - pos));
    std::memset(out + pos, 0, size - pos);
  }
  r.dwEffectiveSize = effective;
  s.pageDelivered += effective;
  int result = ok ? 1 : 0;
  if (!ok) r.lStatusLong = c.lastError;
  if (s.messageFlag) {
    LogMessage(1, "ReadScanInternal: Have Message = %d", int(s.message));
    c.pendingCode = s.message;
    r.lMessageLong = s.message;
    s.messageFlag = false;
    result = 0;
  }
  LogMessage(2, "ReadScanInternal: ->dwEffectiveSize = %d", int(r.dwEffectiveSize));
  LogMessage(2, "ReadScanInternal: ->blEOP = %d", int(r.blEOP));
  LogMessage(2, "ReadScanInternal: ->blEOF = %d", int(r.blEOF));
  LogMessage(2, "ReadScanInternal: ->lStatusLong = %ld", long(r.lStatusLong));
  LogMessage(2, "ReadScanInternal: ->lMessageLong = %ld", long(r.lMessageLong));
  LogMessage(2, "<= ReadScanInternal ret=%d", result);
  return result;
}

void ReadScanWithdrawBuffer(DeviceContext& c) {
  LogMessage(2, "=>ReadScanWithdrawBuffer");
  ScanJob& j = c.job;
  if (j.bytesLeft) {
    Pipe* source = c.read.fromRear ? j.rearReadPipe : j.frontReadPipe;
    LogMessage(1, "Skip pipe : Front=%d Rear=%d Size=%d", int(!c.read.fromRear), int(c.read.fromRear),
               int(j.bytesLeft));
    if (source) source->Read(j.bytesLeft, nullptr);
    j.bytesLeft = 0;
  }
  LogMessage(2, "<=ReadScanWithdrawBuffer");
}

namespace {

void DumpPage(DeviceContext& c, bool compressed, const void* data, size_t size) {
  if (LogLevel() <= 2 || !size) return;
  char name[512];
  std::snprintf(name, sizeof name, "%s-APRaw%s%03d.%s", c.job.shared.dumpPrefix.c_str(),
                c.read.rearSide ? "Rear" : "Front", int(c.read.rearSide ? c.job.rearPageCounter : PagesStarted(c)),
                compressed ? "jpg" : "raw");
  DumpAppend(name, data, size);
}

// Whether the page information describes the bytes the client gets: the
// JPEG writer's report of its page, or the device's report of a side its
// own image processing made when the device scans the client's format
// (the software pipeline then only copies its lines; else it turns them
// into the client's format, and the report is of the lines it was given).
bool InfoDescribesPage(const DeviceContext& c, bool compressed) {
  const ScanParameter& w = c.job.parameters;
  const ScanParameter& p = c.job.client;
  const bool clientsFormat = w.ScanMode == p.ScanMode && w.BitsPerPixel == p.BitsPerPixel &&
                             w.PixelNum == p.PixelNum && w.BytesPerLine == p.BytesPerLine && w.XRes == p.XRes &&
                             w.YRes == p.YRes;
  return c.read.haveInfo && (compressed || clientsFormat);
}

// The page the client received, for HXRequestImageInfo: `lines` and `bytes`
// as handed over; the rest from the page information where it describes
// the page, else from the client's request (without the device's image
// processing the page is in the client's mode).
void PublishPageImage(DeviceContext& c, bool compressed, uint32_t lines, uint64_t bytes) {
  const ReadState& s = c.read;
  const ScanParameter& p = c.job.client;
  const bool fromInfo = InfoDescribesPage(c, compressed);
  PageImage image;
  image.width = fromInfo ? s.info.width : p.PixelNum;
  image.height = lines;
  image.size = uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
  image.bytesPerLine = fromInfo ? s.info.bytesPerLine : p.BytesPerLine;
  image.scanMode = fromInfo ? s.info.scanMode : WindowModeBits(p.ScanMode, p.BitsPerPixel);
  image.jpegDri = fromInfo ? s.info.restartInterval : 0;
  px::MutexLock guard(c.job.shared.lock);
  c.pageImage = image;
}

// The page an AP thread hands to the client: what the client asked for,
// set as the thread starts, and how far the page has come.  One per thread,
// so that every page starts afresh.
struct ApPage {
  explicit ApPage(DeviceContext& c) : p(c.job.client) {
    ReadState& s = c.read;
    const ScanJob& j = c.job;
    openEnded = p.LineNum == kOpenEndedLines;
    // After a page cut by an end of file this page brings the lines still
    // owed.
    if (s.partial && (openEnded || s.linesDelivered >= p.LineNum)) s.partial = false;
    owedLines = s.partial ? p.LineNum - s.linesDelivered : p.LineNum;
    bytes = openEnded ? 0 : uint64_t(owedLines) * p.BytesPerLine;
    compressed = IsCompressed(p.ScanMode);
    wholeSize = !s.packetMode && !compressed;
    request = j.apReadSize ? j.apReadSize : openEnded ? kOpenEndedPiece : bytes;
    // Never more than the AP buffer holds: a page larger than it (or an
    // open-ended one) goes over in pieces.
    request = std::min<uint64_t>({request, j.apBufferSize, 0x7FFFFFFFu});
  }

  const ScanParameter& p;
  bool openEnded = false;
  uint32_t owedLines = 0;
  uint64_t bytes = 0;  // the page's size; 0 when open-ended
  bool compressed = false;
  bool wholeSize = false;  // the client gets the page's full size, padded
  uint64_t request = 0;    // the bytes one read asks for
  uint64_t handed = 0;     // the bytes handed over so far
  std::vector<uint8_t> compressedPage;  // a JPEG page, gathered whole
};

// What one read gave: the status and message of the call that hands it
// over, and whether the page ended with it (and how that is reported).
struct Delivery {
  const uint8_t* data = nullptr;
  uint32_t received = 0;
  int32_t lines = -1;  // -1: not told
  int32_t pixels = -1;
  bool pageDone = false;
  bool reportEop = false;
  bool reportEof = false;
};

Delivery FromRead(const ReadRequest& r) {
  Delivery d;
  d.data = r.pBuffer;
  d.received = r.dwEffectiveSize;
  d.pageDone = r.blEOP || r.blEOF;
  d.reportEop = r.blEOP;
  d.reportEof = r.blEOF;
  return d;
}

// Whole-size mode: the client gets the page's size; what the device fell
// short of is padding, handed over in as many calls as the buffer needs.
Delivery WholeSizePiece(DeviceContext& c, ApPage& page, const ReadRequest& r, int32_t status) {
  const ReadState& s = c.read;
  const ScanParameter& p = page.p;
  Delivery d = FromRead(r);
  if (!page.openEnded) {
    const bool ended = s.eopPadding || s.zeroFill;
    const uint64_t remaining = page.bytes - std::min(page.handed, page.bytes);
    if (r.blEOF) {
      // Cut by an end of file: the page ends with what came.
      d.received = uint32_t(std::min<uint64_t>(r.dwEffectiveSize, remaining));
      d.pageDone = true;
    } else {
      d.received = uint32_t(std::min<uint64_t>(ended ? page.request : r.dwEffectiveSize, remaining));
      d.pageDone = page.handed + d.received >= page.bytes || (ended && status);
    }
    d.reportEop = d.pageDone && !r.blEOF;
  }
  page.handed += d.received;
  d.lines = p.BytesPerLine ? int32_t(d.received / p.BytesPerLine) : -1;
  d.pixels = int32_t(p.PixelNum);
  if (d.reportEof || d.reportEop) {
    const uint32_t pageLines = p.BytesPerLine ? uint32_t(page.handed / p.BytesPerLine) : 0;
    NotePageEnd(c.read, d.reportEof, int32_t(pageLines));
    PublishPageImage(c, false, pageLines, page.handed);
  }
  return d;
}

// A JPEG page: gathered, and handed over whole at its end.
Delivery CompressedPiece(DeviceContext& c, ApPage& page, const ReadRequest& r) {
  ReadState& s = c.read;
  const ScanParameter& p = page.p;
  Delivery d = FromRead(r);
  page.compressedPage.insert(page.compressedPage.end(), r.pBuffer, r.pBuffer + r.dwEffectiveSize);
  page.handed += r.dwEffectiveSize;
  if (d.pageDone) {
    d.data = page.compressedPage.data();
    d.received = uint32_t(page.compressedPage.size());
    // A device that pads compressed pages to their length: the page has
    // the lines it still owed.
    const bool padded = r.blEOP && (p.CtrlMode & kCtrlFixedLength) && !page.openEnded;
    if (padded) s.info.height = page.owedLines;
    d.pixels = int32_t(s.haveInfo ? uint32_t{s.info.width} : p.PixelNum);
    d.lines = int32_t(s.haveInfo || padded ? uint32_t{s.info.height} : page.owedLines);
    NotePageEnd(s, r.blEOF, d.lines);
    PublishPageImage(c, true, uint32_t(d.lines), d.received);
  }
  return d;
}

// Packet mode: each piece as it comes.
Delivery PacketPiece(DeviceContext& c, ApPage& page, const ReadRequest& r) {
  ReadState& s = c.read;
  const ScanParameter& p = page.p;
  Delivery d = FromRead(r);
  page.handed += d.received;
  if (d.pageDone) {
    const bool fromInfo = InfoDescribesPage(c, false);
    d.pixels = int32_t(fromInfo ? uint32_t{s.info.width} : p.PixelNum);
    d.lines = int32_t(fromInfo ? uint32_t{s.info.height} : (p.BytesPerLine ? page.handed / p.BytesPerLine : 0));
    NotePageEnd(s, r.blEOF, d.lines);
    PublishPageImage(c, false, uint32_t(std::max(d.lines, 0)), page.handed);
  } else if (!c.model->HWImageProcParamSet() && p.BytesPerLine) {
    d.pixels = int32_t(p.PixelNum);
    d.lines = int32_t(d.received / p.BytesPerLine);
  }
  return d;
}

// Hands a piece to the client's callback with its status list; answers
// the callback's answer (0 to go on when no call is made: a JPEG page
// between its ends, with no error).
int32_t CallClient(DeviceContext& c, const ApPage& page, Delivery d, int32_t status, int32_t message) {
  const ReadState& s = c.read;
  const HXStatusList list = BuildStatusList(status, message, d.reportEop, d.reportEof);
  if (page.compressed && !d.pageDone && !status) return HX_CALLBACK_CONTINUE;
  if (page.compressed && !d.pageDone) {
    LogMessage(1, " *** CallBack --> Has error lStatus=%ld", long(status));
    d.data = nullptr, d.received = 0, d.lines = d.pixels = 0;
  }
  if (d.received == 0 && status) d.data = nullptr;
  DumpPage(c, page.compressed, d.data, d.received);
  LogMessage(1, " *** CallBack --> dwReceivedSize=%d, lReceivedLines=%ld, lReceivedPixels=%ld", int(d.received),
             long(d.lines), long(d.pixels));
  LogMessage(1, " *** CallBack --> lStatus=%d, lMessage=%ld, blEOP=%d, blEOF=%d", int(status), long(message),
             int(d.reportEop), int(d.reportEof));
  int32_t answer = 0;
  if (s.callback)
    answer = s.callback(s.clientData, s.handle, const_cast<uint8_t*>(d.data), d.received, d.lines, d.pixels, &list);
  LogMessage(1, " *** AP return --> lAPRet=%ld", long(answer));
  return answer;
}

thread_local bool t_apReadThread = false;

}  // namespace

bool OnApReadThread() { return t_apReadThread; }

bool OnOwnPageThread(const DeviceContext& c) { return c.read.apThread.load() == std::this_thread::get_id(); }

bool CallbackWouldWaitForReader(const DeviceContext& c) { return OnApReadThread() && c.read.reading.load(); }

unsigned WINAPI ApReadThread(void* arg) {
  DeviceContext& c = *static_cast<DeviceContext*>(arg);
  ScanJob& j = c.job;
  ReadState& s = c.read;
  t_apReadThread = true;
  s.apThread = std::this_thread::get_id();
  LogMessage(1, " *** AP thread start!");
  if (!s.callback) LogMessage(1, " *** CallBackFunc is NULL!");
  ApPage page(c);
  bool byClient = false;
  if ((page.openEnded || page.bytes) && page.request && j.apBuffer) {
    while (!s.stop) {
      ReadRequest r;
      r.pBuffer = j.apBuffer.get();
      r.dwBufferSize = uint32_t(page.request);
      const int ok = ReadScanInternal(c, r);
      int32_t status = r.lStatusLong;
      const int32_t message = r.lMessageLong;
      if (!ok && !status && !message) status = GetDeviceError(c);
      const Delivery d = page.wholeSize    ? WholeSizePiece(c, page, r, status)
                         : page.compressed ? CompressedPiece(c, page, r)
                                           : PacketPiece(c, page, r);
      const int32_t answer = CallClient(c, page, d, status, message);
      if (answer == HX_CALLBACK_CANCEL_JOB) {
        LogMessage(1, "=> DoCancel");
        CancelJob(c);
        LogMessage(1, "<= DoCancel");
      }
      if (answer != HX_CALLBACK_CONTINUE) {
        byClient = true;
        break;
      }
      if (status || d.pageDone) break;
    }
  }
  if (byClient || s.stop) LogMessage(1, " AP call exit!!");
  LogMessage(1, " *** AP thread end!");
  s.reading = false;
  s.apThread = std::thread::id{};
  t_apReadThread = false;
  return 0;
}
