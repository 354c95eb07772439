/*
 * Checks a client's scan parameters against the model's capabilities and the device's inquiry
 * data, and checks whether the lamp is ready. Each entry of a rule table pairs a message with a
 * predicate that answers true when the parameters break that rule. FindParameterError walks the
 * table in order and stops at the first broken rule, so the table's order decides which message is
 * reported when several rules fail. CheckScanParameter logs that message. CheckWarmUp reads the
 * device's readiness status and, when the device warms up only on request, asks it to start.
 */
#include "ScanChecks.h"

#include "CScanner.h"
#include "DebugLog.h"
#include "DeviceContext.h"

namespace {

bool IsJpeg(uint32_t mode) { return IsColorJpeg(mode) || mode == kModeJpegGray; }

// Modes 0 through 5, the YCC and JPEG modes and the four JBIG modes are known; any other value
// fails the "Unknown scan mode" rule.
bool IsKnownMode(uint32_t mode) {
  return mode <= 5 || IsYcc(mode) || IsJpeg(mode) || mode == kModeJbigLineart || mode == kModeJbigHalftone ||
         mode == kModeJbigDither || mode == kModeJbigDiffusion;
}

// The alignment a client's PixelNum must keep.
uint32_t CheckAlignment(const CScanner& m, const ScanParameter& p) {
  const uint32_t mode = p.ScanMode;
  uint32_t a = 1;
  // Models with a fixed alignment need 8 pixels for bi-level modes and 2 for 4-bit gray; every
  // other mode keeps 1. Other models read each mode's alignment from the inquiry data.
  if (m.HasCapability(Capability::kFixedPixelAlignment)) {
    if (IsBilevel(mode)) a = 8;
    else if (mode == kModeGray) a = p.BitsPerPixel == 4 ? 2 : 1;
  } else {
    switch (mode) {
      case kModeLineart:
      case kModeDither: a = m.Inq(inquiry::kPixelAlignBilevel); break;
      case kModeHalftone: a = m.Inq(inquiry::kPixelAlignHalftone); break;
      case kModeGray:
        a = m.Inq(p.BitsPerPixel == 4 ? inquiry::kPixelAlignGray4 : inquiry::kPixelAlignGray);
        break;
      case kModeColor:
      case kModeJpegColor1:
      case kModeJpegColor2:
      case kModeJpegColor3: a = m.Inq(inquiry::kPixelAlignColor); break;
      case kModeErrorDiffusion: a = m.Inq(inquiry::kPixelAlignDiffusion); break;
      case kModeJpegGray: a = m.Inq(inquiry::kPixelAlignGray); break;
      default: a = 1; break;
    }
    // A zero inquiry value becomes 1, so the "Pixel boundary" rule's modulo never divides by zero.
    if (a == 0) a = 1;
  }
  // A YCC 4:2:0 block holds two pixels of two lines.
  if (mode == kModeYcc420 && a % 2) a *= 2;
  // Bi-level converted in software packs eight pixels a byte across the
  // packet: a line must end on a byte.
  if (m.HasCapability(Capability::kBilevelInGray) && IsBilevel(mode) && a < 8) a = 8;
  // Example: on a model that converts bi-level in software, lineart with an inquiry alignment of 4
  // is raised to 8, so a PixelNum of 100 fails and 104 passes.
  return a;
}

// The method is tested against the 16-bit methods word from the inquiry data. The flatbed passes
// if either of two bits is set, and the feeder if any of three is set. Any method not listed
// fails.
bool MethodSupported(uint32_t method, uint32_t bits) {
  switch (method) {
    case kMethodFlatbed: return bits & 0xA0;
    case kMethodFeeder: return bits & 0x70;
    case 2:  // two methods of neither the flatbed nor the feeder
    case 3: return bits & 0x08;
    case kMethodDuplex:
    case kMethodRear: return bits & 0x04;
    default: return false;
  }
}

// One check: `text` is the reported message, and `broken` answers true when the parameters violate
// the rule.
struct Rule {
  const char* text;
  bool (*broken)(const CScanner& m, const ScanParameter& p);
};

// The model says the device sends YCC, at some resolution or at any.
bool ModelSendsYcc(const CScanner& m) {
  using enum Capability;
  for (Capability c : {kYcc, kYcc150, kYcc200, kYcc300, kYcc600})
    if (m.HasCapability(c)) return true;
  return false;
}

const Rule kRules[] = {
    {"Scan size or resolution is zero",
     [](const CScanner&, const ScanParameter& p) {
       return !p.PixelNum || !p.BytesPerLine || !p.BitsPerPixel || !p.XRes || !p.YRes;
     }},
    {"Not support YCC",
     [](const CScanner& m, const ScanParameter& p) {
       // YCC is accepted when the model lists YCC at any resolution, or when the inquiry data says
       // the device produces YCC itself or supports 4:2:0.
       return (p.ScanMode == kModeYcc422 || p.ScanMode == kModeYcc420) && !ModelSendsYcc(m) &&
              !m.InqBit(inquiry::kYccByDevice) && !m.InqBit(inquiry::kYcc420);
     }},
    // 4:2:2 lines come from the device only: a device that scans 4:2:0
    // (kYcc422NotYcc420 clear) or RGB (kYccByDevice clear) in its place
    // would give other lines than the client's.
    {"Not support YCC422",
     [](const CScanner& m, const ScanParameter& p) {
       return p.ScanMode == kModeYcc422 && (!m.InqBit(inquiry::kYcc422) || !m.InqBit(inquiry::kYccByDevice) ||
                                            !m.InqBit(inquiry::kYcc422NotYcc420));
     }},
    {"Not support YCC420",
     [](const CScanner& m, const ScanParameter& p) {
       return p.ScanMode == kModeYcc420 && !m.InqBit(inquiry::kYcc420);
     }},
    {"Not support YCC compression argument",
     [](const CScanner&, const ScanParameter& p) { return IsYcc(p.ScanMode) && p.Compression != 0; }},
    // YCC lines come in pairs (planes, or blocks of two lines): they are
    // neither scaled nor padded line by line.
    {"Not support YCC at this resolution",
     [](const CScanner& m, const ScanParameter& p) {
       // A resolution that the device would replace with a different one is refused, because YCC
       // lines cannot be rescaled.
       return IsYcc(p.ScanMode) && (m.DeviceResolution(p.XRes) != p.XRes || m.DeviceResolution(p.YRes) != p.YRes);
     }},
    {"Not support YCC line padding",
     [](const CScanner&, const ScanParameter& p) {
       // Example: a PixelNum of 100 at 24 bits needs exactly 300 bytes per line, so a BytesPerLine
       // of 304 fails. The 64-bit product cannot overflow.
       return IsYcc(p.ScanMode) && p.BytesPerLine != uint64_t(p.PixelNum) * p.BitsPerPixel / 8;
     }},
    {"Not support set 0 JPEG",
     [](const CScanner& m, const ScanParameter& p) { return IsJpeg(p.ScanMode) && !m.InqBit(inquiry::kJpegSet0); }},
    {"Not supported JPEG(Color mode)",
     [](const CScanner& m, const ScanParameter& p) {
       return IsColorJpeg(p.ScanMode) && !m.InqBit(inquiry::kColorJpegAnyDepth) && p.BitsPerPixel != 24;
     }},
    {"Not supported JPEG(Gray mode)",
     [](const CScanner& m, const ScanParameter& p) {
       return p.ScanMode == kModeJpegGray && !m.InqBit(inquiry::kGrayJpegAnyDepth) && p.BitsPerPixel != 8;
     }},
    {"Not support Jpeg compression argument",
     [](const CScanner&, const ScanParameter& p) {
       // Accepted JPEG compression values are 0 to 4 and 129 to 132.
       return IsJpeg(p.ScanMode) && !(p.Compression <= 4 || (p.Compression >= 129 && p.Compression <= 132));
     }},
    {"Not supported JBIG",
     [](const CScanner& m, const ScanParameter& p) {
       switch (p.ScanMode) {
         case kModeJbigLineart:
         case kModeJbigDither: return !m.InqBit(inquiry::kJbigBilevel);
         case kModeJbigHalftone: return !m.InqBit(inquiry::kJbigHalftone);
         case kModeJbigDiffusion: return !m.InqBit(inquiry::kJbigDiffusion);
         default: return false;
       }
     }},
    {"Unknown scan mode", [](const CScanner&, const ScanParameter& p) { return !IsKnownMode(p.ScanMode); }},
    {"Device does not support this scan method",
     [](const CScanner& m, const ScanParameter& p) {
       return !MethodSupported(p.ScanMethod, m.InqBE16(inquiry::kMethods));
     }},
    {"Resolution exceed device's Maxmum resolution",
     [](const CScanner& m, const ScanParameter& p) {
       // The flatbed has its own Y limit; every other method uses the feeder's limit.
       const uint32_t maxY =
           m.InqBE16(p.ScanMethod == kMethodFlatbed ? inquiry::kMaxYResFlatbed : inquiry::kMaxYResFeeder);
       return p.XRes > m.InqBE16(inquiry::kMaxXRes) || p.YRes > maxY;
     }},
    {"Device does not support X/Y resolution different",
     [](const CScanner& m, const ScanParameter& p) {
       return p.XRes != p.YRes && !m.InqBit(inquiry::kXYResolutionsDiffer);
     }},
    {"Pixel boundary is error",
     [](const CScanner& m, const ScanParameter& p) { return p.PixelNum % CheckAlignment(m, p) != 0; }},
    {"Line count is too large",
     [](const CScanner&, const ScanParameter& p) {
       // The open-ended line count is exempt, and the limit applies to duplex only.
       return p.LineNum != kOpenEndedLines && p.ScanMethod == kMethodDuplex && p.LineNum > 0x7FFFFFFFu;
     }},
    {"FW not support this direction of paper eject",
     [](const CScanner& m, const ScanParameter& p) {
       // The low three bits of ExtParam0 select an eject direction, and 0 asks for none. Otherwise
       // the bit at that position in the inquiry value must be set: e = 3 needs the bit with value
       // 8.
       uint32_t e = p.ExtParam0 & 7;
       return e != 0 && !(m.Inq(inquiry::kEjectDirections) & (1u << e));
     }},
};

}  // namespace

// Returns the first broken rule's text. Later rules are not evaluated once one fails.
const char* FindParameterError(const CScanner& model, const ScanParameter& p) {
  for (const Rule& r : kRules)
    if (r.broken(model, p)) return r.text;
  return nullptr;
}

bool CheckScanParameter(const DeviceContext& context, const ScanParameter& p) {
  const char* error = FindParameterError(*context.model, p);
  if (!error) return true;
  LogMessage(1, "Check Scan Parameter error = %s", error);
  return false;
}

// The fifth readiness byte decides the result: 1 means ready. With 0, a model that warms up on
// request is sent a start request. Any other value, and the request path too, yields
// HX_ERR_WARMING_UP.
bool CheckWarmUp(DeviceContext& context) {
  IoObject& io = *context.io;
  uint8_t status[5] = {};
  if (!io.ReadData(status, sizeof status, kDataReadiness)) {
    // A failed read keeps the IO object's error code, or HX_ERR_UNKNOWN when that code is zero.
    context.lastError = io.m_lErrorCode ? io.m_lErrorCode : HX_ERR_UNKNOWN;
    return false;
  }
  if (status[4] == 1) return true;
  if (status[4] == 0) {
    if (context.model->InqBit(inquiry::kWarmUpOnRequest)) {
      uint8_t on[5] = {0, 0, 1, 5, 1};
      if (!io.SendData(on, sizeof on, kDataReadiness)) {
        context.lastError = io.m_lErrorCode ? io.m_lErrorCode : HX_ERR_UNKNOWN;
        return false;
      }
    }
  }
  // Even after a successful request the lamp is not ready yet, so the caller gets the warming-up
  // error and must check again.
  context.lastError = HX_ERR_WARMING_UP;
  return false;
}
