/*
 * Turns a client's scan request into what the device is asked for, and builds the software stage
 * lists that turn the device's lines back into the request. AdjustScanParameters copies m_client
 * into m_adjusted and rewrites resolution, mode, depth, width and line count to fit this model's
 * capabilities and inquiry bits, recording the surplus in the extra and added-line fields.
 * BuildWindow encodes m_adjusted as the big-endian window descriptor. The two stage-list builders
 * read both parameter sets and those fields, so PrepareJob runs the adjustment first. StoreInquiry
 * publishes inquiry pages through an atomic pointer under a lock; CHQ300 adds its capabilities,
 * block size and a gray gamma remap.
 */
#include "CScanner.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "DebugLog.h"
#include "DeviceContext.h"
#include "common/ByteOrder.h"

using enum Capability;

// Only the low 24 bits of the mode count; modes 2 and 4 depend on depth, so mode 2 at 8 bits gives
// 0x10 and mode 4 at 24 bits gives 0x80, while an unlisted depth or mode gives 0.
uint32_t WindowModeBits(uint32_t mode, uint8_t bpp) {
  switch (mode & 0xFFFFFF) {
    case 0:
    case 3: return 0x1;
    case 1: return 0x2;
    case 5: return 0x4;
    case 2: return bpp == 4 ? 0x8 : bpp == 8 ? 0x10 : bpp == 16 ? 0x20 : 0;
    case 4: return bpp == 8 ? 0x40 : bpp == 24 ? 0x80 : bpp == 32 ? 0x100 : bpp == 48 ? 0x200 : 0;
    default: return 0;
  }
}

// Accepts exactly one bit; combined or unknown bits fail and leave *mode untouched, and the depth
// the bit carried is dropped.
bool ModeFromWindowBits(uint32_t bits, uint32_t* mode) {
  switch (bits) {
    case 0x1: *mode = kModeLineart; return true;
    case 0x2: *mode = kModeHalftone; return true;
    case 0x4: *mode = kModeErrorDiffusion; return true;
    case 0x8: case 0x10: case 0x20: *mode = kModeGray; return true;
    case 0x40: case 0x80: case 0x100: case 0x200: *mode = kModeColor; return true;
    default: return false;
  }
}

namespace {

// Byte 46 of the window; modes not listed give 0.
uint8_t WindowSubMode(uint32_t mode) {
  switch (mode) {
    case kModeYcc422: return 1;
    case kModeYcc420: return 2;
    case kModeJpegColor1: return 1;
    case kModeJpegColor2: return 2;
    case kModeJpegColor3: return 3;
    case kModeJpegGray: return 4;
    default: return 0;
  }
}

// The resolutions the scanner scans at: 200, 300 or 600 dpi.
uint16_t SnapResolution(uint16_t res) {
  // 150 gives 200, 250 gives 300, 400 gives 600, and anything above 600 is lowered to 600.
  if (res <= 200) return 200;
  if (res < 300) return 300;
  if (res == 300 || res == 600) return res;
  return 600;
}

bool IsColorWindow(uint32_t mode) { return mode == kModeColor || IsColorJpeg(mode); }

}  // namespace

// Colour JPEG folds to colour and JPEG gray to gray; a JBIG mode keeps only its low byte; any
// other mode passes unchanged.
uint32_t PlainMode(uint32_t mode) {
  if (IsColorJpeg(mode)) return kModeColor;
  if (mode == kModeJpegGray) return kModeGray;
  if (IsJbig(mode)) return mode & 0xFF;
  return mode;
}

void StageList::Clear() {
  m_items.clear();
  m_params.clear();
}

// ---------------------------------------------------------------------------
// CScanner

CScanner::CScanner(std::initializer_list<Capability> capabilities) {
  {
    // A first, empty page is published before any answer, so the inquiry pointer is never null.
    px::MutexLock guard(m_inquiryPagesLock);
    m_inquiryPages.push_back(std::make_unique<InquiryPage>());
    m_inquiry.store(m_inquiryPages.back().get(), std::memory_order_release);
  }
  // Capability 0 and values beyond the bitset are ignored.
  for (Capability c : capabilities) {
    const int n = int(c);
    if (n > 0 && n < int(m_caps.size())) m_caps.set(size_t(n));
  }
}

// Any other side gets the empty list, so callers need no null check.
const StageList& CScanner::GetStageList(int side) const {
  if (side == 0 || side == 1) return m_main;
  if (side == 2 || side == 3) return m_background;
  return m_empty;
}

// An uncompressed read is scaled by depth over 24: 0x40000 bytes at 8 bits gives 87381; the 64-bit
// product keeps a large block size from wrapping.
uint32_t CScanner::ReadBlockSize() const {
  if (IsCompressed(m_adjusted.ScanMode)) return m_blockSize;
  return uint32_t(uint64_t(m_blockSize) * m_adjusted.BitsPerPixel / 24);
}

// The line alignment comes from the inquiry byte of the mode; a zero byte counts as 1.
uint32_t CScanner::LineAlignment() const {
  uint32_t mode = m_adjusted.ScanMode;
  uint8_t a = 1;
  switch (mode) {
    case kModeLineart:
    case kModeDither: a = Inq(inquiry::kLineAlignBilevel); break;
    case kModeHalftone: a = Inq(inquiry::kLineAlignHalftone); break;
    case kModeGray:
      a = m_adjusted.BitsPerPixel == 4   ? Inq(inquiry::kLineAlignGray4)
          : m_adjusted.BitsPerPixel == 8 ? Inq(inquiry::kLineAlignGray)
                                         : 1;
      break;
    case kModeColor: a = Inq(inquiry::kLineAlignColor); break;
    case kModeErrorDiffusion: a = Inq(inquiry::kLineAlignDiffusion); break;
    case kModeJpegGray: a = Inq(inquiry::kLineAlignJpegGray); break;
    default: a = IsColorJpeg(mode) ? Inq(inquiry::kLineAlignJpegColor) : 1; break;
  }
  return a ? a : 1;
}

// No interleave for models that do not override this.
void CScanner::GetInterleaveSize(uint32_t* unit, uint32_t* value) const {
  if (unit) *unit = 0;
  if (value) *value = 0;
}

// The table is left as it is for models that do not override this.
void CScanner::AdjustGammaTable(uint8_t*, size_t, int, const ScanParameter&) const {}

bool CScanner::StoreInquiry(std::span<const uint8_t> answer) {
  // Needs the two-byte length at bytes 3 and 4, and version 2 in byte 2.
  if (answer.size() < 5 || answer[2] != 2) {
    LogMessage(1, "Error , not support inquiry version: %d", answer.size() > 2 ? answer[2] : 0);
    return false;
  }
  auto page = std::make_unique<InquiryPage>();
  // The kept length is the smallest of the declared length, the bytes received and the page size:
  // a 200-byte answer declaring 256 keeps 200.
  page->length = std::min({size_t(ReadBE16(answer.data() + 3)), answer.size(), kInquiryMax});
  std::memcpy(page->bytes.data(), answer.data(), page->length);
  // Built aside, put in place whole: the client's other threads read the
  // inquiry for their records while this one opens the device, and never
  // see it cleared or half written.  An answer given before takes its
  // page again, so the pages kept are the device's different answers.
  px::MutexLock guard(m_inquiryPagesLock);
  // No page is removed here, so a page pointer a reader loaded earlier stays valid while the
  // answer changes.
  for (const std::unique_ptr<const InquiryPage>& kept : m_inquiryPages) {
    if (kept->length == page->length && kept->bytes == page->bytes) {
      m_inquiry.store(kept.get(), std::memory_order_release);
      return true;
    }
  }
  m_inquiryPages.push_back(std::move(page));
  m_inquiry.store(m_inquiryPages.back().get(), std::memory_order_release);
  return true;
}

// Side 0 sets both faces, side 1 the front and side 2 the rear; any other side only marks the
// parameters as set.
void CScanner::SetHWImageProcParam(int side, const HWImageProcParam& p) {
  if (side == 0 || side == 1) m_hwFront = p;
  if (side == 0 || side == 2) m_hwRear = p;
  m_hwSet = true;
}

void CScanner::ResetHWImageProcParam() {
  m_hwFront = {};
  m_hwRear = {};
  m_hwSet = false;
}

// A longer record is cut to the store's size and a shorter one zero-filled.
void CScanner::StoreNvm(const uint8_t* record, size_t length, int format) {
  m_nvm.fill(0);
  std::memcpy(m_nvm.data(), record, std::min(length, m_nvm.size()));
  m_nvmFormat = format;
}

// Mode is matched on the request's parameters; unknown modes above 5 take the JPEG line unit.
uint32_t CScanner::PixelAlignment(const ScanParameter& p) const {
  uint32_t mode = p.ScanMode;
  uint8_t a = 1;
  if (IsColorJpeg(mode)) a = Inq(inquiry::kPixelAlignColor);
  else if (mode == kModeJpegGray) a = Inq(p.BitsPerPixel == 4 ? inquiry::kPixelAlignGray4 : inquiry::kPixelAlignGray);
  else if (mode == kModeJbigLineart || mode == kModeJbigDither) a = Inq(inquiry::kPixelAlignBilevel);
  else if (mode == kModeJbigHalftone) a = Inq(inquiry::kPixelAlignHalftone);
  else if (mode == kModeJbigDiffusion) a = Inq(inquiry::kPixelAlignDiffusion);
  else if (mode > 0xFFFFFF || mode > 5) a = uint8_t(JpegLineUnit());
  else {
    switch (mode) {
      case kModeHalftone: a = Inq(inquiry::kPixelAlignHalftone); break;
      case kModeGray: a = Inq(p.BitsPerPixel == 4 ? inquiry::kPixelAlignGray4 : inquiry::kPixelAlignGray); break;
      case kModeColor: a = Inq(inquiry::kPixelAlignColor); break;
      case kModeErrorDiffusion: a = Inq(inquiry::kPixelAlignDiffusion); break;
      default: a = Inq(inquiry::kPixelAlignBilevel); break;
    }
  }
  // A zero inquiry byte means no constraint.
  uint32_t alignment = a ? a : 1;
  // Bi-level modes converted in software pack eight pixels a byte across
  // the whole packet: a line must hold whole bytes.
  if (HasCapability(kBilevelInGray) && IsBilevel(mode)) alignment = std::max<uint32_t>(alignment, 8);
  return alignment;
}

uint16_t CScanner::DeviceResolution(uint16_t res) const {
  return HasCapability(kSnappedResolutions) ? SnapResolution(res) : res;
}

// Rebuilds m_adjusted and the extras from m_client on every call, so repeated calls give the same
// result.
void CScanner::AdjustScanParameters() {
  const ScanParameter& c = m_client;
  ScanParameter& a = m_adjusted;
  a = c;
  // An open-ended job keeps its line sentinel; no line count is derived from its length.
  const bool openEnded = c.LineNum == kOpenEndedLines;
  m_deviceLines = c.LineNum;
  m_deviceLength = c.Length;
  m_addedLines = m_leftExtra = m_rightExtra = m_topExtra = 0;
  m_scale = false;

  if (HasCapability(kBackgroundLinesNormalised)) {
    uint8_t lines = a.byBackgroundLines;
    // An unset count defaults to 2 for YCC, 1 for plain and compressed modes, otherwise 0, and is
    // capped at 100.
    if (lines == 0) lines = IsYcc(a.ScanMode) ? 2 : (IsPlainFamily(a.ScanMode) || IsCompressed(a.ScanMode)) ? 1 : 0;
    if (lines > 100) lines = 100;
    if (lines != a.byBackgroundLines) {
      a.byBackgroundLines = lines;
      LogMessage(1, "Reset Background Line to %d", lines);
    }
  }
  // A rear-only request is run as duplex on models that cannot scan the rear alone.
  if (a.ScanMethod == kMethodRear && HasCapability(kRearByDuplex)) {
    a.ScanMethod = kMethodDuplex;
    LogMessage(1, "Device does not support rear page reset to duplex to simulate");
  }
  bool geometry = false;
  // A snapped resolution makes the device's lines differ from the client's, so the main list must
  // scale them.
  if (HasCapability(kSnappedResolutions)) {
    uint16_t x = DeviceResolution(a.XRes), y = DeviceResolution(a.YRes);
    if (x != a.XRes || y != a.YRes) {
      a.XRes = x;
      a.YRes = y;
      m_scale = true;
      // The device delivers the width and length of its own resolution.
      geometry = true;
    }
  }
  uint32_t m = a.ScanMode;
  // Modes the model cannot make itself are scanned as 8-bit gray, and BuildConversions adds the
  // stage that makes the requested mode.
  bool toGray = (IsBilevel(m) && HasCapability(kBilevelInGray)) ||
                (m == kModeHalftone && HasCapability(kHalftoneInGray)) ||
                (m == kModeErrorDiffusion && (HasCapability(kDiffusionInGray38) || HasCapability(kDiffusionInGray55))) ||
                ((m == kModeHalftone || m == kModeErrorDiffusion) && HasCapability(kHalftoneAndDiffusionInGray));
  if (toGray) {
    a.ScanMode = kModeGray;
    a.BitsPerPixel = 8;
    a.DitherIndex = 0;
    geometry = true;
  }
  uint32_t p = PixelAlignment(c);
  // An unknown mode that is not compressed gets no pixel alignment.
  if (c.ScanMode > 0xFFFFFF && !IsCompressed(a.ScanMode)) {
    LogMessage(1, "Device does not support this scan mode(unknown : %d)", c.ScanMode);
    p = 1;
  }
  if (geometry) {
    // Width and Length are in 1/300 inch here: XRes 200 and Width 2550 give 1700 pixels, rounded
    // down to a multiple of 8 to 1696.
    uint64_t pixels = uint64_t(a.XRes) * a.Width / 300;
    pixels = pixels / p * p;
    a.PixelNum = uint32_t(std::min<uint64_t>(pixels, 0xFFFFFFFFu));
    // Without scaling, surplus pixels are cut off on the right by the main list; too few pixels
    // force scaling.
    if (!m_scale) {
      if (a.PixelNum > c.PixelNum) m_rightExtra += a.PixelNum - c.PixelNum;
      else if (a.PixelNum < c.PixelNum) m_scale = true;
    }
    a.BytesPerLine = uint32_t(uint64_t(a.PixelNum) * a.BitsPerPixel / 8);
    // Lines from the length at YRes, as with the pixels: 300 dpi and length 3300 give 3300 lines.
    if (!openEnded) m_deviceLines = uint32_t(uint64_t(a.YRes) * m_deviceLength / 300);
  }
  // Without device YCC the window falls back to RGB 24; with it, the request is moved to the
  // subsampling the inquiry says the device delivers.
  if (a.ScanMode == kModeYcc422) {
    if (!InqBit(inquiry::kYccByDevice)) {
      a.ScanMode = kModeColor;
      a.Compression = 0;
      a.BitsPerPixel = 24;
      LogMessage(1, "Reset Scan Mode to RGB24");
    } else if (!InqBit(inquiry::kYcc422NotYcc420)) {
      a.ScanMode = kModeYcc420;
      a.BitsPerPixel = 12;
      a.Compression = 258;
      LogMessage(1, "Reset Scan Mode to YCC4:2:0");
    }
  } else if (a.ScanMode == kModeYcc420) {
    if (!InqBit(inquiry::kYccByDevice)) {
      a.ScanMode = kModeColor;
      a.Compression = 0;
      a.BitsPerPixel = 24;
      LogMessage(1, "Reset Scan Mode to RGB24");
    } else if (InqBit(inquiry::kYcc422NotYcc420)) {
      a.ScanMode = kModeYcc422;
      a.BitsPerPixel = 16;
      a.Compression = 258;
      LogMessage(1, "Reset Scan Mode to YCC4:2:2");
    }
  }
  // Bytes per line are recomputed only when both the mode and the depth changed.
  if (a.ScanMode != c.ScanMode && a.BitsPerPixel != c.BitsPerPixel)
    a.BytesPerLine = uint32_t(uint64_t(a.PixelNum) * a.BitsPerPixel / 8);
  // Paged continuous models scan from the top over the device's maximum length, converted to lines
  // at YRes.
  if (HasCapability(kPagedContinuous11) || HasCapability(kPagedContinuous20)) {
    a.Top = 0;
    m_deviceLength = InqBE24(inquiry::kMaxLength);
    m_deviceLines = uint32_t(uint64_t(a.YRes) * m_deviceLength / 300);
    LogMessage(1, "Simulate continuous scan: reset length to %d/%dLine", m_deviceLength, m_deviceLines);
  }
  // YCC comes in pairs of lines, also where the driver makes it from an
  // RGB window.
  const bool pairs = IsYcc(a.ScanMode) || IsYcc(c.ScanMode);
  // Lines are rounded up to the alignment and, for YCC, to an even count: 1001 lines with
  // alignment 4 give 1004 and 3 added lines; the added lines are subtracted again in the scaler's
  // source length.
  if (m_deviceLines != kOpenEndedLines) {
    uint32_t align = LineAlignment();
    uint64_t rounded = (uint64_t(m_deviceLines) + align - 1) / align * align;
    if (pairs && (rounded & 1)) ++rounded;
    rounded = std::min<uint64_t>(rounded, 0xFFFFFFFEu);
    m_addedLines = uint32_t(rounded) - m_deviceLines;
    m_deviceLines = uint32_t(rounded);
  }
  // Background lines must pair up for YCC too: 3 becomes 4.
  if (pairs && (a.byBackgroundLines & 1)) ++a.byBackgroundLines;
  a.LineNum = m_deviceLines;
  a.Length = m_deviceLength;
}

void CScanner::BuildWindow(uint16_t ctrlId, uint8_t* w) const {
  LogMessage(1, "=>CScanner::GetWindowDescriptor");
  const ScanParameter& a = m_adjusted;
  // Every byte not written below stays zero.
  std::memset(w, 0, kWindowLength);
  WriteBE16(w + 0, ctrlId);
  w[2] = 2;
  WriteBE16(w + 3, kWindowLength);
  WriteBE16(w + 5, 300);
  WriteBE32(w + 7, a.Left);
  WriteBE32(w + 11, a.Top);
  WriteBE32(w + 15, a.Width);
  WriteBE32(w + 19, a.Length);
  WriteBE16(w + 23, a.XRes);
  WriteBE16(w + 25, a.YRes);
  WriteBE32(w + 27, a.PixelNum);
  WriteBE32(w + 31, a.LineNum);
  // Bytes per line from depth and pixels, computed in 64 bits: 1700 pixels at 24 bits give 5100.
  WriteBE32(w + 35, uint32_t(uint64_t(a.BitsPerPixel) * a.PixelNum / 8));
  WriteBE32(w + 39, WindowModeBits(a.ScanMode, a.BitsPerPixel));
  WriteBE16(w + 43, a.ScanMethod);
  const uint32_t mode = a.ScanMode;
  // YCC 1, JPEG 3, JBIG 5, otherwise 0.
  uint8_t compression = IsYcc(mode) ? 1 : IsJpegFamily(mode) ? 3 : IsJbig(mode) ? 5 : 0;
  // The extra bit names a variant of a compression; on a YCC or plain
  // window it would read as another format.
  if ((a.CtrlMode & kCtrlFixedLength) && (compression == 3 || compression == 5)) ++compression;
  w[45] = compression;
  w[46] = WindowSubMode(a.ScanMode);
  if (IsJpegFamily(mode)) w[47] = uint8_t(a.Compression);
  // Contrast and brightness are sent relative to 128: 128 sends 0, 200 sends 72, and 0 sends 0x80.
  w[50] = uint8_t(int(a.Contrast) - 128);
  w[51] = uint8_t(int(a.Brightness) - 128);
  w[52] = a.DitherIndex;
  w[53] = a.Highlight;
  w[54] = a.Shadow;
  // Speed from bit 5 up, the low four filter bits in bits 1-4 and invert in bit 0: speed 1, filter
  // 2, invert gives 0x25.
  w[55] = uint8_t((a.SpeedMode << 5) + ((a.ColorFilter & 0xF) << 1) + (a.Invert ? 1 : 0));
  w[56] = a.Threshold;
  uint32_t pages = a.JobPages;
  // A duplex job counts sheets, rounded up: 5 pages give 3.
  if (a.ScanMethod == kMethodDuplex && pages) pages = (pages + 1) / 2;
  WriteBE16(w + 57, pages);
  w[59] = a.byBackgroundLines;
  // Written only when set, as the feed length beyond the window length.
  if (a.DetectFeedLength) WriteBE16(w + 60, a.DetectFeedLength - a.Length);
  const uint32_t e = a.ExtParam0;
  const uint16_t ctrl = a.CtrlMode;
  uint8_t b62 = 0;
  // ExtParam0 bits 6-8: 1 gives 0xA0, 2 gives 0xE0, 3 gives 0xC0, 4-7 give 0x80.
  switch ((e >> 6) & 7) {
    case 0: break;
    case 1: b62 |= 0x80 | 0x20; break;
    case 2: b62 |= 0x80 | 0x60; break;
    case 3: b62 |= 0x80 | 0x40; break;
    default: b62 |= 0x80; break;
  }
  // ExtParam0 bits 4-5: 1 sets 0x0C, 2 sets 0x08.
  if (((e >> 4) & 3) == 1) b62 |= 0x0C;
  if (((e >> 4) & 3) == 2) b62 |= 0x08;
  if (e & 0x08) b62 |= 0x10;
  // Bit 1 comes from a different control bit depending on paged start; bit 0 only from continuous
  // without paged start.
  const bool paged = (ctrl & kCtrlPagedStart) != 0;
  if (paged && (ctrl & kCtrlWindowBit3)) b62 |= 0x02;
  if (!paged && (ctrl & kCtrlWindowBit4)) b62 |= 0x02;
  if (!paged && (ctrl & kCtrlContinuous)) b62 |= 0x01;
  w[62] = b62;
  // ExtParam0's low three bits go to bits 5-7, and 0x04 is set for every window.
  uint8_t b63 = uint8_t((e & 7) << 5) | 0x04;
  if (e & 0x400) b63 |= 0x10;
  if (e & 0x200) b63 |= 0x08;
  // Bit 0 marks a window that is neither paged nor continuous.
  if (!(ctrl & (kCtrlPagedStart | kCtrlContinuous))) b63 |= 0x01;
  w[63] = b63;
  w[64] = uint8_t(((e & 0x800) ? 0x80 : 0) | ((e & 0x1000) ? 0x40 : 0));
  // Byte 70 marks dither among the low 24 mode bits.
  w[70] = (a.ScanMode & 0xFFFFFF) == kModeDither ? 1 : 0;
  LogMessage(1, "<=CScanner::GetWindowDescriptor");
}

// Both lists read the adjusted parameters and the extras, so the adjustment runs first.
void CScanner::PrepareJob(const DeviceContext* context) {
  AdjustScanParameters();
  BuildMainStageList(context);
  BuildBackgroundStageList(context);
}

// The depth and colour conversions from what the window delivers to what
// the client asked for.
void CScanner::BuildConversions(StageList& list, const ScanParameter& request, const ScanParameter& window,
                                uint32_t windowMode, uint32_t requestMode, bool background) const {
  // Each block moves windowMode and windowBpp on, so the next block continues from it: YCC 4:2:2
  // to lineart adds YCC to colour 24, colour to gray 8, then gray 8 to lineart.
  uint8_t windowBpp = window.BitsPerPixel;
  const uint8_t requestBpp = request.BitsPerPixel;
  if (windowMode == requestMode && windowBpp == requestBpp) return;
  const uint32_t pixel = request.PixelNum;
  // The YCC 4:2:2 conversion is made only in the main list.
  if (!background && windowMode == kModeYcc422 && windowBpp == 16) {
    IPYccToRgbParam p{};
    p.Pixel = pixel;
    p.fYCCRPart = 0.299;
    p.fYCCGPart = 0.587;
    p.fYCCBPart = 0.114;
    list.Add(IP_ORLET_YCC422_TO_C24, p);
    windowMode = kModeColor;
    windowBpp = 24;
    if (requestMode == kModeColor && requestBpp == 24) return;
  }
  if (IsColorWindow(windowMode) && windowBpp == 24) {
    if (requestMode == kModeColor && requestBpp == 24) return;
    // Gray 16 and gray 8 weigh the colours alike.
    IPColorToGrayParam g{};
    // These weights sum to 1.000, so a white pixel stays white.
    g.Pixel = pixel;
    g.CofficientR = 0.212671;
    g.CofficientG = 0.71516;
    g.CofficientB = 0.072169;
    g.ColorFilter = request.ColorFilter;
    if (requestMode == kModeGray && requestBpp == 16) {
      list.Add(IP_COLOR24_TO_GRAY16, g);
      return;
    }
    // A client's YCC 4:2:0 from an RGB window, or from the 4:2:2 one
    // converted above.  No stage makes 4:2:2: the parameter check refuses
    // it where the device does not deliver it itself.
    if (requestMode == kModeYcc420 && requestBpp == 12) {
      IPRgbToYccParam y{};
      y.Pixel = pixel;
      y.fYCCRPart = 0.299;
      y.fYCCGPart = 0.587;
      y.fYCCBPart = 0.114;
      list.Add(IP_COLOR24_TO_Q5YCC, y);
      return;
    }
    list.Add(IP_COLOR24_TO_GRAY8, g);
    windowMode = kModeGray;
    windowBpp = 8;
  }
  // Requests this chain cannot reach add no further stage.
  if (windowMode == kModeGray && windowBpp == 8) {
    if (requestMode == kModeGray && requestBpp == 8) return;
    IPPixelParam plain{pixel};
    if (requestMode == kModeGray && requestBpp == 16) {
      list.Add(IP_GRAY8_TO_GRAY16, plain);
    } else if ((requestMode == kModeLineart || requestMode == kModeDither) && requestBpp == 1) {
      IPThresholdParam t{};
      t.Pixel = pixel;
      // A fixed midpoint threshold, not the request's.
      t.bThreshold = 128;
      list.Add(IP_GRAY8_TO_LINEART, t);
    } else if (requestMode == kModeHalftone && requestBpp == 1 && request.DitherIndex <= HalftonePatternCount()) {
      // Patterns map directly: DitherIndex n is pattern n - 1, and 0 (the
      // record's default) pattern 0.
      IPHalftoneParam h{};
      h.Pixel = pixel;
      h.blCustomHalftoneTable = 0;
      // DitherIndex 3 selects table 2.
      h.bTableIndex = uint8_t(request.DitherIndex ? request.DitherIndex - 1 : 0);
      list.Add(IP_GRAY8_TO_HALFTONE, h);
    } else if ((requestMode == kModeHalftone || requestMode == kModeErrorDiffusion) && requestBpp == 1) {
      list.Add(IP_GRAY8_TO_ERROR_DIFFUSION, plain);
    }
  }
}

// Order: cut the surplus, scale, convert, fix the line width; IP_NO_PROCESSING always ends it, so
// the main list is never empty.
void CScanner::BuildMainStageList(const DeviceContext*) {
  m_main.Clear();
  const ScanParameter& r = m_client;
  const ScanParameter& w = m_adjusted;
  const uint8_t color = IsColorWindow(w.ScanMode) ? 1 : 0;
  uint32_t working = w.PixelNum;
  if (m_leftExtra || m_rightExtra || m_topExtra) {
    IPCutParam cut{};
    cut.blColor = color;
    cut.Pixel = w.PixelNum;
    cut.dwCutLeft = m_leftExtra;
    cut.dwCutRight = m_rightExtra;
    cut.dwCutTop = m_topExtra;
    // One-bit pixels come packed, so the cut is in bytes: 1704 pixels with 8 on the right cut 1 of
    // 213 bytes.
    if (w.BitsPerPixel == 1) {
      cut.Pixel /= 8;
      cut.dwCutLeft /= 8;
      cut.dwCutRight /= 8;
    }
    m_main.Add(IP_CUT_IMAGE, cut);
    // The min keeps the width from wrapping when the cuts exceed it.
    working = w.PixelNum - std::min(w.PixelNum, m_leftExtra + m_rightExtra);
  }
  if (m_scale) {
    IPScaleParam s{};
    s.dwSrcWidth = working;
    s.dwDestWidth = r.PixelNum;
    s.blBilevel = IsBilevel(w.ScanMode) ? 1 : 0;
    s.blColor = color;
    // An open-ended job has no length to scale to, so lines scale by the resolution ratio: 300
    // asked over 600 scanned halves them.
    if (m_deviceLines == kOpenEndedLines) {
      s.blYByRate = 1;
      s.dwYRateFraction[0] = r.YRes;
      s.dwYRateFraction[1] = w.YRes;
    } else {
      // The added alignment lines are not part of the image to scale.
      s.dwSrcLength = m_deviceLines - m_addedLines;
      s.dwDestLength = r.LineNum;
    }
    m_main.Add(BilinearScaling() ? IP_BILINEAR_SCALE : IP_NEAREST_SCALE, s);
  }
  BuildConversions(m_main, r, w, w.ScanMode, r.ScanMode, false);
  // 1700 pixels at 24 bits pack to 5100 bytes; a request of 5104 bytes per line adds a stage
  // widening each line.
  uint32_t packed = uint32_t(uint64_t(r.PixelNum) * r.BitsPerPixel / 8);
  if (r.BytesPerLine != packed) {
    IPWidthParam m{};
    m.dwSrcBytesPerLine = packed;
    m.dwDstBytesPerLine = r.BytesPerLine;
    m_main.Add(IP_MODIFY_WIDTH, m);
  }
  m_main.Add(IP_NO_PROCESSING, IPPixelParam{r.PixelNum});
}

// Background lines keep their count; only width and format change.
void CScanner::BuildBackgroundStageList(const DeviceContext*) {
  m_background.Clear();
  const ScanParameter& r = m_client;
  const ScanParameter& w = m_adjusted;
  const uint32_t windowMode = PlainMode(w.ScanMode);
  uint64_t width =
      HasCapability(kBackgroundAtWindowWidth) ? w.PixelNum : uint64_t(w.XRes) * InqBE24(inquiry::kMaxWidth) / 300;
  uint32_t factor = std::max<uint32_t>(XResolutionFactor(), 1);
  // Rounded down to the resolution factor, which counts as 1 when zero.
  width = width / factor * factor;
  if (width != r.PixelNum) {
    IPScaleParam s{};
    s.dwSrcWidth = uint32_t(width);
    s.dwSrcLength = s.dwDestLength = w.byBackgroundLines;
    s.dwDestWidth = r.PixelNum;
    s.blBilevel = IsBilevel(windowMode) ? 1 : 0;
    s.blColor = IsColorWindow(w.ScanMode) ? 1 : 0;
    m_background.Add(IP_NEAREST_SCALE, s);
  }
  // Compressed window and request modes are converted as their plain modes here.
  ScanParameter folded = w;
  folded.ScanMode = windowMode;
  BuildConversions(m_background, r, folded, windowMode, PlainMode(r.ScanMode), true);
  // Only a colour 24 request gets the unpack stage.
  if (r.ScanMode == kModeColor && r.BitsPerPixel == 24)
    m_background.Add(IP_BACKGROUND_COLOR_UNPACK, IPPixelParam{r.PixelNum});
}

// ---------------------------------------------------------------------------
// CHQ300

CHQ300::CHQ300()
    : CScanner({kListedOnly9, kBackgroundLinesNormalised, kBackgroundAtWindowWidth, kBilevelInGray,
                kContinuousSkipsAStage, kPagedStart, kCalibrationEveryPage, kColourCalibrationByFlag,
                kCountersAtJobStart, kContinuousSendsWindow, kReleaseLinkAfterCancel, kSnappedResolutions}) {
  // Set after the base constructor, so they replace its defaults.
  SetModelDefaults();
}

void CHQ300::SetModelDefaults() {
  // 256 KiB reads, which ReadBlockSize scales by depth for uncompressed modes.
  m_blockSize = 0x40000;
  m_duplexMode = DuplexTransfer::kSameReadPackets;
}

void CHQ300::GetInterleaveSize(uint32_t* unit, uint32_t* value) const {
  // Unit 1, with the model's configured interleave lines as the value.
  if (unit) *unit = 1;
  if (value) *value = m_interleaveLines;
}

void CHQ300::AdjustGammaTable(uint8_t* table, size_t length, int, const ScanParameter& p) const {
  if (!table) return;
  // The table holds 256 entries of one or two bytes; of a two-byte entry
  // the second byte is the one the device applies.
  const size_t width = length >= 512 ? 2 : 1;
  // A table shorter than 256 entries is left unchanged.
  if (length < 256 * width) return;
  int a = 0, c = 255;
  // Only gray with filter 1, 2 or 3 is remapped; every other mode or filter keeps the table.
  if (p.ScanMode < 2) {
    return;  // bi-level: the identity curve
  } else if (p.ScanMode == kModeGray) {
    switch (p.ColorFilter) {
      case 1: a = 31, c = 105; break;
      case 2: a = 21, c = 71; break;
      case 3: a = 15, c = 75; break;
      default: return;
    }
  } else {
    return;
  }
  // Copied first, because the remap reads entries it would otherwise already have overwritten.
  uint8_t old[256];
  for (size_t i = 0; i < 256; ++i) old[i] = table[i * width + width - 1];
  for (int i = 0; i < 256; ++i) {
    // The curve stretches input by 255/c and shifts it by a: with filter 1 (31, 105) input 50
    // reads old entry 152, and every input from 93 up reads old entry 255.
    int t = std::min(255, 255 * i / c);
    t = std::clamp(t + a, 0, 255);
    table[size_t(i) * width + width - 1] = old[t];
  }
}

// Returns null when the object's allocation fails.
CScanner* CreateCHQ300() { return new (std::nothrow) CHQ300; }
