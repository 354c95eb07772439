// The scan record and the launcher's option text turned into the data
// source's capabilities (ConfigureFromScanInfo), and a data-source settings
// block loaded into the source with the settings read back into the record
// (ConfigureDSData).
//
// Most failures of a capability are tolerated: the source may not know it
// and scans with its current value.  A bummer (0x10001: a general failure,
// or an exception in the source) aborts; the steps that matter for the scan
// (pixel type, transfer mechanism, resolution, ...) return their mapped
// status instead.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CTWAINwrap.h"
#include "platform/globalmem.h"

namespace {

// The options the launcher writes into its option text ("Key=number",
// anywhere in the text, first occurrence).
struct Options {
  std::string text;
  bool Number(const char* key, int* out) const {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    return std::sscanf(text.c_str() + at + std::strlen(key), "%d", out) == 1;
  }
  int NumberOr(const char* key, int fallback) const {
    int value = 0;
    return Number(key, &value) ? value : fallback;
  }
};

// The option text a record's `Value` carries: the narrow text up to its
// terminator within the handle's memory; no handle, or no terminator
// within the memory, is an empty text.
std::string OptionText(LONG value) {
  HGLOBAL handle = RecordHandle(value);
  if (!handle) return {};
  const SIZE_T size = GlobalSize(handle);
  const auto* p = static_cast<const char*>(GlobalLock(handle));
  if (!p) return {};
  const size_t length = strnlen(p, size);
  std::string text = length < size ? std::string(p, length) : std::string();
  GlobalUnlock(handle);
  return text;
}

TW_UINT16 PixelKind(ULONG dataType) {
  switch (dataType) {
    case KFSCANMODE_BITONAL:
      return TWPT_BW;
    case KFSCANMODE_GREY:
    case KFSCANMODE_GREY16:
      return TWPT_GRAY;
    case KFSCANMODE_COLOR:
    case KFSCANMODE_COLOR48:
      return TWPT_RGB;
    default:
      return 0;
  }
}

// The dynamic threshold's brightness or contrast moved by the launcher's
// level (50 neutral).
int64_t MoveLevel(int64_t current, LONG level) {
  const int64_t x = (int64_t{level} - 50) * 20;
  if (current == 0) return x;
  if (x > 0) return current + (1000 - current) * x / 1000;
  if (x < 0) return current + (current + 1000) * x / 1000;
  return current;
}

constexpr TW_UINT32 kRcMask = 0xFFFF;

bool IsFeeder(ULONG hardware) { return hardware == KFSCANHRDW_ADF || hardware == KFSCANHRDW_SHEETFED; }

// The number of a fixed value's whole part (truncated toward zero).
int64_t Truncate(TwainValue v) {
  if (!v.IsFixed()) return v.Number();
  const int64_t n = v.Number();
  return n >= 0 ? n >> 16 : -((-n) >> 16);
}

// A capability set to one value; the result as the source gave it
// (condition code x 65536 + return code).
TW_UINT32 SetOne(TwainSession& session, TW_UINT16 cap, TW_UINT16 type, TwainValue value) {
  return session.SetCapability(cap, type, TWON_ONEVALUE, false, value);
}

// A bummer (0x10001) aborts a step that tolerates every other failure.
bool IsBummer(TW_UINT32 result) { return result == kTwainBummer; }

// A source that does not know the JPEG settings, or takes them only in
// another state, scans with its own: such a failure counts as success.
bool JpegSettingTolerated(TW_UINT32 result) {
  const TW_UINT32 cc = result >> 16;
  return (result & kRcMask) == TWRC_FAILURE && (cc == TWCC_CAPUNSUPPORTED || cc == TWCC_CAPSEQERROR);
}

// A capability's current value: true when it reads; *bummer (when given)
// says whether the read failed with a bummer.
bool ReadOne(TwainSession& session, TW_UINT16 cap, TwainValue* value, bool* bummer) {
  TW_UINT16 type = 0;
  const TW_UINT32 result = session.GetCapability(cap, &type, value);
  if (bummer) *bummer = result == kTwainBummer;
  return result == 0;
}

constexpr ULONG kFail = KFHARDWARE_STATUS_FAIL;

// ConfigureFromScanInfo's steps, in the order the source is sent them.
// Each answers 0 to go on, or the status the configuration ends with.
class ScanInfoSteps {
 public:
  ScanInfoSteps(CTWAINwrap& wrap, TwainSession& session, KFSCANINFO& info)
      : wrap_(wrap), session_(session), info_(info), options_{OptionText(info.Value)} {
    autoColor_ = options_.NumberOr("AutoColorDetect=", 0) != 0;
    if (int n = 0; options_.Number("BDR=", &n) && n >= 0 && n <= 4) bdr_ = n;
    if (int n = 0; options_.Number("ColorDropout=", &n)) {
      dropout_ = n == 1 ? TWFT_RED : n == 2 ? TWFT_GREEN : n == 3 ? TWFT_BLUE : TWFT_NONE;
    } else {
      const LONG c = info.ColorDropOut;
      dropout_ = c == 0xFF ? TWFT_RED : c == 0xFF00 ? TWFT_GREEN : c == 0xFF0000 ? TWFT_BLUE : TWFT_NONE;
    }
    kind_ = PixelKind(info.DataType);
    dud_ = (static_cast<ULONG>(info.SupportedDataTypes) & KFSCANMODE_USE_DUD_GAMMA) != 0;
    feeder_ = info.ScanHardware == KFSCANHRDW_ADF;
    dynamic_ = bdr_ == 2;
  }

  ULONG Run() {
    if (ULONG s = Transfer()) return s;
    if (ULONG s = Bilevel()) return s;
    if (ULONG s = PixelTypeAndCompression()) return s;
    if (ULONG s = Resolution()) return s;
    if (ULONG s = ToneBasis()) return s;
    if (ULONG s = PageHeight()) return s;
    if (ULONG s = Window()) return s;
    if (ULONG s = Feeding()) return s;
    if (ULONG s = ImageProcessing()) return s;
    if (ULONG s = Tone()) return s;
    return IsBummer(Set(CAP_FEEDERENABLED, TWTY_BOOL, feeder_)) ? kFail : KFHARDWARE_STATUS_OK;
  }

 private:
  TW_UINT32 Set(TW_UINT16 cap, TW_UINT16 type, TwainValue value) { return SetOne(session_, cap, type, value); }

  // Indicators off, memory transfers, the feeder, every page, duplex.
  ULONG Transfer() {
    if (ULONG s = wrap_.MapTwainStatus(Set(CAP_INDICATORS, TWTY_BOOL, 0))) return s;
    if (ULONG s = wrap_.MapTwainStatus(Set(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY))) return s;
    // Automatic medium sensing, only where the feeder cannot be switched.
    bool senseMedium = false;
    if (!(info_.Flatbed != 0 && info_.ADF == 0)) {
      std::vector<TwainValue> choices;
      session_.GetFeederChoices(&choices);
      senseMedium = choices.size() < 2;
    }
    if (IsBummer(Set(CAP_AUTOMATICSENSEMEDIUM, TWTY_BOOL, senseMedium))) return kFail;
    if (IsBummer(Set(CAP_FEEDERENABLED, TWTY_BOOL, feeder_))) return kFail;
    if (ULONG s = wrap_.MapTwainStatus(Set(CAP_XFERCOUNT, TWTY_INT16, -1))) return s;
    if (!IsFeeder(info_.ScanHardware)) {
      info_.Duplex = 0;
    } else if (info_.ADF > 1 || info_.Sheetfed > 1) {
      if (ULONG s = wrap_.MapTwainStatus(Set(CAP_DUPLEXENABLED, TWTY_BOOL, info_.Duplex != 0))) return s;
    }
    return 0;
  }

  // The bi-level settings: bit-depth reduction, its threshold or the
  // dynamic threshold's levels, noise filter and colour dropout.
  ULONG Bilevel() {
    if (dud_ || (kind_ != TWPT_BW && !autoColor_)) return 0;
    if (ULONG s = wrap_.MapTwainStatus(Set(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW))) return s;
    if (bdr_ < 0) {
      TW_UINT16 type = 0;
      TwainValue current;
      if (session_.GetCapability(ICAP_BITDEPTHREDUCTION, &type, &current) == 0 &&
          current.ToInt64() == TWBR_DYNAMICTHRESHOLD)
        dynamic_ = true;
    }
    if (dynamic_) {
      if (IsBummer(Set(ICAP_BITDEPTHREDUCTION, TWTY_UINT16, TWBR_DYNAMICTHRESHOLD))) return kFail;
      TW_UINT16 type = 0;
      TwainValue b, c;
      if (ULONG s = wrap_.MapTwainStatus(session_.GetCapability(ICAP_BRIGHTNESS, &type, &b))) return s;
      if (ULONG s = wrap_.MapTwainStatus(session_.GetCapability(ICAP_CONTRAST, &type, &c))) return s;
      if (IsBummer(Set(ICAP_BRIGHTNESS, TWTY_FIX32, MoveLevel(b.ToInt64(), info_.Intensity)))) return kFail;
      if (IsBummer(Set(ICAP_CONTRAST, TWTY_FIX32, MoveLevel(c.ToInt64(), info_.Contrast)))) return kFail;
    }
    if (bdr_ >= 0) {
      static constexpr TW_UINT16 kReduction[] = {TWBR_THRESHOLD, TWBR_DIFFUSION, TWBR_DYNAMICTHRESHOLD, TWBR_HALFTONE,
                                                 TWBR_HALFTONE};
      const TW_UINT32 result = Set(ICAP_BITDEPTHREDUCTION, TWTY_UINT16, kReduction[bdr_]);
      if (IsBummer(result)) return kFail;
      if (result == 0 && kReduction[bdr_] == TWBR_HALFTONE &&
          IsBummer(session_.SetStringCapability(ICAP_HALFTONES, bdr_ == 3 ? "Bayer" : "Halftone", TWTY_STR32)))
        return kFail;
    }
    const bool despeckle = options_.NumberOr("Despeckle=", 0) != 0;
    if (!options_.text.empty() && IsBummer(Set(ICAP_NOISEFILTER, TWTY_INT32, despeckle))) return kFail;
    if (IsBummer(Set(ICAP_FILTER, TWTY_UINT16, dropout_))) return kFail;
    if (!dynamic_ && IsBummer(Set(ICAP_THRESHOLD, TWTY_FIX32, int64_t{info_.Threshold} * 255 / 100))) return kFail;
    return 0;
  }

  // The pixel type, then compression and the JPEG settings.
  ULONG PixelTypeAndCompression() {
    if (ULONG s = wrap_.MapTwainStatus(Set(ICAP_PIXELTYPE, TWTY_UINT16, autoColor_ ? TWPT_RGB : kind_))) return s;
    const bool jpeg = (info_.Compression & 0xFFFF) == 1;
    int64_t quality = std::min<int64_t>((static_cast<ULONG>(info_.Compression) >> 16) & 0xFFFF, 100);
    if (dud_ && quality == 0) quality = 80;
    const bool jpegSettings = jpeg || (info_.Compression & 4) != 0;
    if (ULONG s = wrap_.MapTwainStatus(Set(ICAP_COMPRESSION, TWTY_UINT16, jpeg ? TWCP_JPEG : TWCP_NONE))) return s;
    if (jpegSettings) {
      TW_UINT32 result = Set(PXDS_CAP_JPEGSETTINGS, TWTY_BOOL, 1);
      if (!JpegSettingTolerated(result))
        if (ULONG s = wrap_.MapTwainStatus(result)) return s;
      result = Set(ICAP_JPEGQUALITY, TWTY_INT16, quality);
      if (!JpegSettingTolerated(result))
        if (ULONG s = wrap_.MapTwainStatus(result)) return s;
    }
    return 0;
  }

  // The resolution: the nearest the source offers above, else below.
  ULONG Resolution() {
    const TwainValue resolution(info_.Xresolution);
    TW_UINT32 result = Set(ICAP_XRESOLUTION, TWTY_FIX32, resolution);
    if (result == kTwainBadValue) {
      std::vector<TwainValue> offered;
      TW_UINT16 type = 0;
      if (ULONG s = wrap_.MapTwainStatus(session_.GetCapabilityValues(ICAP_XRESOLUTION, &offered, &type))) return s;
      for (const TwainValue& v : offered)
        if (v > resolution) {
          result = Set(ICAP_XRESOLUTION, TWTY_FIX32, v);
          break;
        }
      if (result != 0) {
        for (auto it = offered.rbegin(); it != offered.rend(); ++it)
          if (*it <= resolution && !(*it == resolution)) {
            result = Set(ICAP_XRESOLUTION, TWTY_FIX32, *it);
            break;
          }
      }
    }
    return wrap_.MapTwainStatus(result);
  }

  // The basis of brightness and contrast: the record's, or neutral where
  // the launcher's own tone tables do the work.
  ULONG ToneBasis() {
    basisBrightness_ = info_.Intensity, basisContrast_ = info_.Contrast;
    if (!dud_) return 0;
    basisBrightness_ = basisContrast_ = 50;
    if (IsBummer(Set(PXDS_CAP_TONEBASIS, TWTY_UINT16, 2))) return kFail;
    if (IsBummer(Set(PXDS_CAP_OWNTONETABLES, TWTY_BOOL, 1))) return kFail;
    return 0;
  }

  // The page height against the longest page the source takes.
  ULONG PageHeight() {
    const TwainValue height = TwainValue::Fixed(int64_t{info_.Window.yExtent} * 65536 / info_.Yresolution);
    TW_UINT16 type = 0;
    TwainValue physical;
    if (ULONG s = wrap_.MapTwainStatus(session_.GetCapability(ICAP_PHYSICALHEIGHT, &type, &physical))) return s;
    if (height > physical) {
      if (IsBummer(Set(PXDS_CAP_LONGDOCUMENT, TWTY_BOOL, 1))) return kFail;
      if (IsBummer(Set(PXDS_CAP_PAGELENGTHLIMIT, TWTY_BOOL, 0))) return kFail;
    }
    return 0;
  }

  // Row bytes, the smallest window the source scans, and the window moved
  // to the origin, sent in inches.
  ULONG Window() {
    info_.WidthBytes = static_cast<LONG>((int64_t{info_.WidthBytes} + 3) / 4 * 4);
    TW_UINT16 type = 0;
    TwainValue minimum;
    if (session_.GetCapability(ICAP_MINIMUMWIDTH, &type, &minimum) == 0) {
      const int64_t mw = Truncate(minimum * TwainValue(info_.Xresolution));
      if (int64_t{info_.Window.xExtent} - info_.Window.xPos < mw && mw <= 0x7FFFFFFF) {
        info_.Window.xExtent = static_cast<LONG>(info_.Window.xPos + mw);
        info_.WidthBytes = static_cast<LONG>(((mw * info_.PixelBits + 7) / 8 + 3) / 4 * 4);
        info_.WidthPixels = static_cast<LONG>(mw);
      }
    }
    if (session_.GetCapability(ICAP_MINIMUMHEIGHT, &type, &minimum) == 0) {
      const int64_t mh = Truncate(minimum * TwainValue(info_.Yresolution));
      if (int64_t{info_.Window.yExtent} - info_.Window.yPos < mh && mh <= 0x7FFFFFFF) {
        info_.Window.yExtent = static_cast<LONG>(info_.Window.yPos + mh);
        info_.Lines = static_cast<LONG>(mh);
      }
    }
    info_.Window.yExtent -= info_.Window.yPos;
    info_.Window.xExtent -= info_.Window.xPos;
    info_.Window.xPos = info_.Window.yPos = 0;
    TW_IMAGELAYOUT layout{};
    layout.Frame.Right = (TwainValue(info_.Window.xExtent) / TwainValue(info_.Xresolution)).ToFix32();
    layout.Frame.Bottom = (TwainValue(info_.Window.yExtent) / TwainValue(info_.Yresolution)).ToFix32();
    layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
    return IsBummer(session_.SetImageLayout(layout)) ? kFail : 0;
  }

  // Mirroring, double-feed detection, and manual feeding's page count.
  ULONG Feeding() {
    if (IsBummer(Set(PXDS_CAP_MIRROR, TWTY_BOOL, info_.Mirror != 0))) return kFail;
    if (info_.AutoBack & 0x300) {
      if (IsBummer(Set(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWDF_ULTRASONIC))) return kFail;
      if (IsBummer(Set(CAP_DOUBLEFEEDDETECTIONRESPONSE, TWTY_UINT16,
                       info_.ScanDirection != 0 ? TWDP_STOPANDWAIT : TWDP_STOP)))
        return kFail;
    } else if (IsBummer(session_.SetCapability(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, true, 0))) {
      return kFail;
    }
    if (info_.Endorser != 0) {
      if (IsBummer(Set(CAP_AUTOFEED, TWTY_BOOL, !IsFeeder(info_.ScanHardware)))) return kFail;
      if (IsBummer(Set(PXDS_CAP_MANUALFEEDPAGES, TWTY_UINT16, info_.Endorser))) return kFail;
    }
    return 0;
  }

  // The image processing the source does: borders, length, deskew, colour
  // detection, blank pages, edges, dropout, rotation and the back's flip.
  ULONG ImageProcessing() {
    const bool autoCrop = options_.NumberOr("AutoCrop=", 0) != 0;
    const bool autoDeskew = options_.NumberOr("AutoDeskew=", 0) != 0;
    const bool blankRemoval = options_.NumberOr("BlankPageRemoval=", 0) != 0;
    const bool edgeCleanup = options_.NumberOr("EdgeCleanup=", 0) != 0;
    const int rotate = options_.NumberOr("RotateImage=", 0);
    const int flip = options_.NumberOr("FlipBackSide=", -1);
    if (IsBummer(Set(ICAP_AUTOMATICBORDERDETECTION, TWTY_BOOL, autoCrop))) return kFail;
    if (IsBummer(Set(ICAP_AUTOMATICLENGTHDETECTION, TWTY_BOOL, autoCrop || dud_))) return kFail;
    if (IsBummer(Set(ICAP_AUTOMATICDESKEW, TWTY_BOOL, autoDeskew))) return kFail;
    if (IsBummer(Set(ICAP_AUTOMATICCOLORENABLED, TWTY_BOOL, autoColor_))) return kFail;
    if (IsBummer(Set(ICAP_AUTODISCARDBLANKPAGES, TWTY_INT32, blankRemoval ? TWBP_AUTO : TWBP_DISABLE))) return kFail;
    if (IsBummer(Set(PXDS_CAP_EDGECLEANUP, TWTY_INT32, edgeCleanup))) return kFail;
    if (IsBummer(Set(ICAP_FILTER, TWTY_UINT16, dropout_))) return kFail;
    if (rotate == 4) return IsBummer(Set(ICAP_AUTOMATICROTATE, TWTY_BOOL, 1)) ? kFail : 0;
    const int degrees = rotate == 1 ? 90 : rotate == 2 ? 180 : rotate == 3 ? 270 : 0;
    if (IsBummer(Set(ICAP_ROTATION, TWTY_FIX32, degrees))) return kFail;
    if (flip >= 0 && IsBummer(Set(PXDS_CAP_FLIPBACKSIDE, TWTY_BOOL, flip != 0))) return kFail;
    return 0;
  }

  // Brightness and contrast (-1000 ... 1000), then the launcher's own tone
  // tables.
  ULONG Tone() {
    if (!(dynamic_ && kind_ == TWPT_BW && !autoColor_)) {
      if (IsBummer(Set(ICAP_BRIGHTNESS, TWTY_FIX32, int64_t{basisBrightness_} * 20 - 1000))) return kFail;
      if (IsBummer(Set(ICAP_CONTRAST, TWTY_FIX32, int64_t{basisContrast_} * 20 - 1000))) return kFail;
    }
    if (!dud_) return 0;
    if (IsBummer(Set(ICAP_OVERSCAN, TWTY_UINT16, (info_.AutoBack >> 11) & 1))) return kFail;
    const int channels = kind_ == TWPT_GRAY ? 1 : kind_ == TWPT_RGB ? 3 : 0;
    if (!channels) return 0;
    BYTE tables[3][256] = {};
    for (int i = 0; i < channels; ++i) {
      wrap_.BuildToneTable(channels == 1 ? 0 : i + 1, &info_, tables[i], sizeof tables[i]);
      ApplyGammaTweak(tables[i], info_.Intensity, info_.Contrast);
    }
    TW_ELEMENT8 response[256];
    for (int i = 0; i < 256; ++i) {
      const BYTE red = tables[0][i];
      response[i] = TW_ELEMENT8{static_cast<TW_UINT8>(i), red, channels == 1 ? red : tables[1][i],
                                channels == 1 ? red : tables[2][i]};
    }
    const TW_UINT32 result = channels == 1 ? session_.SetGrayResponse(response) : session_.SetRgbResponse(response);
    return IsBummer(result) ? kFail : 0;
  }

  CTWAINwrap& wrap_;
  TwainSession& session_;
  KFSCANINFO& info_;
  const Options options_;
  bool autoColor_ = false;
  int bdr_ = -1;  // the option's bit-depth reduction, 0 to 4; -1 without
  int dropout_ = TWFT_NONE;
  TW_UINT16 kind_ = 0;
  bool dud_ = false;     // the launcher's own tone tables
  bool feeder_ = false;
  bool dynamic_ = false;  // the dynamic threshold: brightness and contrast were moved by it
  LONG basisBrightness_ = 0, basisContrast_ = 0;
};

}  // namespace

ULONG CTWAINwrap::ConfigureFromScanInfo(KFSCANINFO* pinfo) {
  TwainSession* session = Session();
  if (!pinfo || !session) return KFHARDWARE_STATUS_FAIL;
  // Both resolutions divide below; nothing is sent for a record without.
  if (pinfo->Xresolution <= 0 || pinfo->Yresolution <= 0) return KFHARDWARE_STATUS_FAIL;
  return ScanInfoSteps(*this, *session, *pinfo).Run();
}

namespace {

// ConfigureDSData's steps, in order: the settings block, then what the
// source now holds read back into the record.  Each answers 0 to go on, or
// the status the configuration ends with.
class DsDataSteps {
 public:
  DsDataSteps(CTWAINwrap& wrap, TwainSession& session, KFSCANINFO& info)
      : wrap_(wrap), session_(session), info_(info), kindOfBlock_(info.Value) {}

  ULONG Run() {
    if (ULONG s = LoadBlock()) return s;
    if (ULONG s = wrap_.MapTwainStatus(Set(CAP_INDICATORS, TWTY_BOOL, 0))) return s;
    if (ULONG s = wrap_.MapTwainStatus(Set(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY))) return s;
    if (ULONG s = wrap_.MapTwainStatus(Set(CAP_XFERCOUNT, TWTY_INT16, -1))) return s;
    if (ULONG s = PaperPath()) return s;
    if (ULONG s = Duplex()) return s;
    DoubleFeed();
    if (ULONG s = Compression()) return s;
    return Geometry();
  }

 private:
  TW_UINT32 Set(TW_UINT16 cap, TW_UINT16 type, TwainValue value) { return SetOne(session_, cap, type, value); }
  bool Read(TW_UINT16 cap, TwainValue* value, bool* bummer) { return ReadOne(session_, cap, value, bummer); }

  // The settings block (blocks of kind 0x4477 and 0x4478) loaded into the
  // source.
  ULONG LoadBlock() {
    info_.Endorser = 0;
    if (kindOfBlock_ != 0x4477 && kindOfBlock_ != 0x4478) return 0;
    info_.Value = 0;
    HGLOBAL block = RecordHandle(info_.Mirror);
    if (info_.Negative != 0 && block) {
      // The source reads Negative bytes of the block: never more than it has.
      if (info_.Negative < 0 || static_cast<SIZE_T>(info_.Negative) > GlobalSize(block)) return kFail;
      if (ULONG s = wrap_.MapTwainStatus(session_.SetCustomDsData(static_cast<TW_UINT32>(info_.Negative), block)))
        return s;
    }
    return 0;
  }

  // Which way the paper comes in: the feeder when it is loaded (a source
  // named for the flatbed gives way to another), manual feeding, the
  // flatbed the source switched from, or an empty feeder.
  ULONG PaperPath() {
    if (info_.ADF == 0 && info_.Sheetfed == 0) return 0;
    bool bummer = false;
    bool switchedOn = false;
    bool feederOn = true;
    TwainValue v;
    bool checkFeeder = true;
    if (info_.Flatbed != 0) {
      const bool ok = Read(CAP_AUTOMATICSENSEMEDIUM, &v, &bummer);
      if (bummer) return kFail;
      if (ok && v.Number() != 0) {
        Set(CAP_FEEDERENABLED, TWTY_BOOL, 1);
        switchedOn = true;
        checkFeeder = false;
      }
    }
    if (checkFeeder) {
      const bool ok = Read(CAP_FEEDERENABLED, &v, &bummer);
      if (bummer) return kFail;
      feederOn = ok && v.Number() != 0;
    }
    if (!feederOn) return 0;
    std::string name;
    TW_UINT16 nameType = 0;
    if (session_.GetSourceName(&name, &nameType) == 0 && nameType == TWTY_STR255 &&
        name.find("Flatbed") != std::string::npos) {
      std::vector<std::string> names;
      session_.GetSourceNames(&names);
      for (const auto& other : names) {
        if (other.find("Flatbed") != std::string::npos) continue;
        session_.SetStringCapability(PXDS_CAP_SOURCENAME, other, TWTY_STR255);
        if (Read(CAP_CAMERAENABLED, &v, nullptr) && v.Number() != 0) break;
      }
    }
    const bool loadedRead = Read(CAP_FEEDERLOADED, &v, &bummer);
    if (bummer) return kFail;
    if (loadedRead && v.Number() != 0) {
      info_.ScanHardware = info_.Sheetfed != 0 ? KFSCANHRDW_SHEETFED : KFSCANHRDW_ADF;
    } else if (loadedRead) {
      if (Read(CAP_AUTOFEED, &v, nullptr) && v.Number() == 0) {
        // Manual feeding: the pages the source takes one by one.
        if (Read(PXDS_CAP_MANUALFEEDPAGES, &v, nullptr)) info_.Endorser = static_cast<LONG>(v.ToInt64());
      } else if (switchedOn) {
        info_.ScanHardware = KFSCANHRDW_FLATBED;
      } else {
        return KFHARDWARE_STATUS_ADF_EMPTY;
      }
    }
    return 0;
  }

  // Duplex: a block of the second kind brings the source into line with
  // the record; then the source's setting is read back.
  ULONG Duplex() {
    if (kindOfBlock_ == 0x4478 && IsFeeder(info_.ScanHardware)) {
      bool bummer = false;
      TwainValue v;
      const bool ok = Read(CAP_DUPLEXENABLED, &v, &bummer);
      if (bummer) return kFail;
      const bool wanted = info_.Duplex != 0;
      if (ok && (v.Number() != 0) != wanted) Set(CAP_DUPLEXENABLED, TWTY_BOOL, wanted);
    }
    if (!IsFeeder(info_.ScanHardware)) {
      info_.Duplex = 0;
    } else if (info_.ADF > 1 || info_.Sheetfed > 1) {
      TwainValue v;
      if (Read(CAP_DUPLEXENABLED, &v, nullptr)) info_.Duplex = v.Number() != 0;
    }
    return 0;
  }

  // Double-feed detection read back.
  void DoubleFeed() {
    info_.AutoBack &= ~0x300;
    info_.ScanDirection = 0;
    if (info_.ScanHardware != KFSCANHRDW_ADF) return;
    TwainValue v;
    if (Read(CAP_DOUBLEFEEDDETECTION, &v, nullptr) && v.Number() == TWDF_ULTRASONIC) info_.AutoBack |= 0x100;
    if (Read(CAP_DOUBLEFEEDDETECTIONRESPONSE, &v, nullptr) && v.Number() == 1) info_.ScanDirection = 1;
  }

  // Compression for every source that is not the bi-level one; a record
  // no source took JPEG for asks for none.
  ULONG Compression() {
    const bool jpeg = (info_.Compression & 0xFFFF) == 1;
    const bool jpegSettings = jpeg || (info_.Compression & 4) != 0;
    std::string original;
    TW_UINT16 nameType = 0;
    int configured = 0;
    if (session_.GetSourceName(&original, &nameType) == 0 && nameType == TWTY_STR255) {
      std::vector<std::string> names;
      session_.GetSourceNames(&names);
      for (const auto& name : names) {
        if (name.find("Mono") != std::string::npos) continue;
        if (ULONG s = wrap_.MapTwainStatus(session_.SetStringCapability(PXDS_CAP_SOURCENAME, name, TWTY_STR255)))
          return s;
        if (ULONG s = wrap_.MapTwainStatus(Set(ICAP_COMPRESSION, TWTY_UINT16, jpeg ? TWCP_JPEG : TWCP_NONE))) return s;
        if (jpegSettings) {
          const TW_UINT32 result = Set(PXDS_CAP_JPEGSETTINGS, TWTY_BOOL, 1);
          if (!JpegSettingTolerated(result))
            if (ULONG s = wrap_.MapTwainStatus(result)) return s;
        }
        ++configured;
      }
      session_.SetStringCapability(PXDS_CAP_SOURCENAME, original, TWTY_STR255);
    }
    if (configured == 0) info_.Compression &= ~1;
    return 0;
  }

  // Resolution, window and geometry read back.
  ULONG Geometry() {
    bool bummer = false;
    TwainValue v;
    if (Read(ICAP_XRESOLUTION, &v, &bummer)) info_.Xresolution = info_.Yresolution = v.ToInt32();
    if (bummer) return kFail;
    TW_IMAGELAYOUT layout{};
    const TW_UINT32 result = session_.GetImageLayout(&layout);
    if (result == kTwainBummer) return kFail;
    if (result == 0) {
      const TwainValue r(info_.Xresolution);
      auto pixels = [&r](TW_FIX32 edge) { return static_cast<LONG>(Truncate(TwainValue(edge) * r)); };
      info_.Window.xPos = pixels(layout.Frame.Left);
      info_.Window.yPos = pixels(layout.Frame.Top);
      info_.Window.xExtent = pixels(layout.Frame.Right);
      info_.Window.yExtent = pixels(layout.Frame.Bottom);
      info_.WidthPixels = info_.Window.xExtent - info_.Window.xPos;
      info_.Lines = info_.Window.yExtent - info_.Window.yPos;
    }
    const bool typeRead = Read(ICAP_PIXELTYPE, &v, &bummer);
    if (bummer) return kFail;
    if (typeRead) info_.PixelBits = v.Number() == TWPT_GRAY ? 8 : v.Number() == TWPT_RGB ? 24 : 1;
    const int64_t width = info_.WidthPixels > 0 ? info_.WidthPixels : 0;
    info_.WidthBytes = static_cast<LONG>(((width * info_.PixelBits + 7) / 8 + 3) / 4 * 4);
    return KFHARDWARE_STATUS_OK;
  }

  CTWAINwrap& wrap_;
  TwainSession& session_;
  KFSCANINFO& info_;
  const LONG kindOfBlock_;  // the record's Value as it came: the block's kind
};

}  // namespace

ULONG CTWAINwrap::ConfigureDSData(KFSCANINFO* pinfo) {
  TwainSession* session = Session();
  if (!pinfo || !session) return KFHARDWARE_STATUS_FAIL;
  return DsDataSteps(*this, *session, *pinfo).Run();
}
