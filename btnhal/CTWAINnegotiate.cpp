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

}  // namespace

ULONG CTWAINwrap::ConfigureFromScanInfo(KFSCANINFO* pinfo) {
  TwainSession* session = Session();
  if (!pinfo || !session) return KFHARDWARE_STATUS_FAIL;
  // Both resolutions divide below; nothing is sent for a record without.
  if (pinfo->Xresolution <= 0 || pinfo->Yresolution <= 0) return KFHARDWARE_STATUS_FAIL;

  // 1. Options and pixel kind.
  Options options{OptionText(pinfo->Value)};
  const bool autoColor = options.NumberOr("AutoColorDetect=", 0) != 0;
  int bdr = -1;
  if (int n = 0; options.Number("BDR=", &n) && n >= 0 && n <= 4) bdr = n;
  int dropout = TWFT_NONE;
  if (int n = 0; options.Number("ColorDropout=", &n)) {
    dropout = n == 1 ? TWFT_RED : n == 2 ? TWFT_GREEN : n == 3 ? TWFT_BLUE : TWFT_NONE;
  } else {
    const LONG c = pinfo->ColorDropOut;
    dropout = c == 0xFF ? TWFT_RED : c == 0xFF00 ? TWFT_GREEN : c == 0xFF0000 ? TWFT_BLUE : TWFT_NONE;
  }
  const bool despeckle = options.NumberOr("Despeckle=", 0) != 0;
  const bool autoCrop = options.NumberOr("AutoCrop=", 0) != 0;
  const bool autoDeskew = options.NumberOr("AutoDeskew=", 0) != 0;
  const bool blankRemoval = options.NumberOr("BlankPageRemoval=", 0) != 0;
  const bool edgeCleanup = options.NumberOr("EdgeCleanup=", 0) != 0;
  const int rotate = options.NumberOr("RotateImage=", 0);
  const int flip = options.NumberOr("FlipBackSide=", -1);
  const TW_UINT16 kind = PixelKind(pinfo->DataType);
  const bool dud = (static_cast<ULONG>(pinfo->SupportedDataTypes) & KFSCANMODE_USE_DUD_GAMMA) != 0;
  const bool feeder = pinfo->ScanHardware == KFSCANHRDW_ADF;

  auto set = [session](TW_UINT16 cap, TW_UINT16 type, TwainValue value) {
    return session->SetCapability(cap, type, TWON_ONEVALUE, false, value);
  };
  // A step that aborts on a bummer and tolerates every other failure.
  auto bummer = [](TW_UINT32 result) { return result == kTwainBummer; };
  constexpr ULONG kFail = KFHARDWARE_STATUS_FAIL;

  // 2-3. Indicators off, memory transfers.
  if (ULONG s = MapTwainStatus(set(CAP_INDICATORS, TWTY_BOOL, 0))) return s;
  if (ULONG s = MapTwainStatus(set(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY))) return s;
  // 4. Automatic medium sensing, only where the feeder cannot be switched.
  bool senseMedium = false;
  if (!(pinfo->Flatbed != 0 && pinfo->ADF == 0)) {
    std::vector<TwainValue> choices;
    session->GetFeederChoices(&choices);
    senseMedium = choices.size() < 2;
  }
  if (bummer(set(CAP_AUTOMATICSENSEMEDIUM, TWTY_BOOL, senseMedium))) return kFail;
  // 5-6.
  if (bummer(set(CAP_FEEDERENABLED, TWTY_BOOL, feeder))) return kFail;
  if (ULONG s = MapTwainStatus(set(CAP_XFERCOUNT, TWTY_INT16, -1))) return s;
  // 7. Duplex.
  if (!IsFeeder(pinfo->ScanHardware)) {
    pinfo->Duplex = 0;
  } else if (pinfo->ADF > 1 || pinfo->Sheetfed > 1) {
    if (ULONG s = MapTwainStatus(set(CAP_DUPLEXENABLED, TWTY_BOOL, pinfo->Duplex != 0))) return s;
  }
  // 8. Bi-level settings.
  bool dynamic = bdr == 2;
  if (!dud && (kind == TWPT_BW || autoColor)) {
    if (ULONG s = MapTwainStatus(set(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW))) return s;
    if (bdr < 0) {
      TW_UINT16 type = 0;
      TwainValue current;
      if (session->GetCapability(ICAP_BITDEPTHREDUCTION, &type, &current) == 0 &&
          current.ToInt64() == TWBR_DYNAMICTHRESHOLD)
        dynamic = true;
    }
    if (dynamic) {
      if (bummer(set(ICAP_BITDEPTHREDUCTION, TWTY_UINT16, TWBR_DYNAMICTHRESHOLD))) return kFail;
      TW_UINT16 type = 0;
      TwainValue b, c;
      if (ULONG s = MapTwainStatus(session->GetCapability(ICAP_BRIGHTNESS, &type, &b))) return s;
      if (ULONG s = MapTwainStatus(session->GetCapability(ICAP_CONTRAST, &type, &c))) return s;
      if (bummer(set(ICAP_BRIGHTNESS, TWTY_FIX32, MoveLevel(b.ToInt64(), pinfo->Intensity)))) return kFail;
      if (bummer(set(ICAP_CONTRAST, TWTY_FIX32, MoveLevel(c.ToInt64(), pinfo->Contrast)))) return kFail;
    }
    if (bdr >= 0) {
      static constexpr TW_UINT16 kReduction[] = {TWBR_THRESHOLD, TWBR_DIFFUSION, TWBR_DYNAMICTHRESHOLD, TWBR_HALFTONE,
                                                 TWBR_HALFTONE};
      const TW_UINT32 result = set(ICAP_BITDEPTHREDUCTION, TWTY_UINT16, kReduction[bdr]);
      if (bummer(result)) return kFail;
      if (result == 0 && kReduction[bdr] == TWBR_HALFTONE &&
          bummer(session->SetStringCapability(ICAP_HALFTONES, bdr == 3 ? "Bayer" : "Halftone", TWTY_STR32)))
        return kFail;
    }
    if (!options.text.empty() && bummer(set(ICAP_NOISEFILTER, TWTY_INT32, despeckle))) return kFail;
    if (bummer(set(ICAP_FILTER, TWTY_UINT16, dropout))) return kFail;
    if (!dynamic && bummer(set(ICAP_THRESHOLD, TWTY_FIX32, int64_t{pinfo->Threshold} * 255 / 100))) return kFail;
  }
  // 9. Pixel type.
  if (ULONG s = MapTwainStatus(set(ICAP_PIXELTYPE, TWTY_UINT16, autoColor ? TWPT_RGB : kind))) return s;
  // 10. Compression.
  const bool jpeg = (pinfo->Compression & 0xFFFF) == 1;
  int64_t quality = std::min<int64_t>((static_cast<ULONG>(pinfo->Compression) >> 16) & 0xFFFF, 100);
  if (dud && quality == 0) quality = 80;
  const bool jpegSettings = jpeg || (pinfo->Compression & 4) != 0;
  if (ULONG s = MapTwainStatus(set(ICAP_COMPRESSION, TWTY_UINT16, jpeg ? TWCP_JPEG : TWCP_NONE))) return s;
  if (jpegSettings) {
    auto tolerated = [](TW_UINT32 result) {
      const TW_UINT32 cc = result >> 16;
      return (result & kRcMask) == TWRC_FAILURE && (cc == TWCC_CAPUNSUPPORTED || cc == TWCC_CAPSEQERROR);
    };
    TW_UINT32 result = set(PXDS_CAP_JPEGSETTINGS, TWTY_BOOL, 1);
    if (!tolerated(result))
      if (ULONG s = MapTwainStatus(result)) return s;
    result = set(ICAP_JPEGQUALITY, TWTY_INT16, quality);
    if (!tolerated(result))
      if (ULONG s = MapTwainStatus(result)) return s;
  }
  // 11. Resolution: the nearest offered above, else below.
  const TwainValue resolution(pinfo->Xresolution);
  TW_UINT32 result = set(ICAP_XRESOLUTION, TWTY_FIX32, resolution);
  if (result == kTwainBadValue) {
    std::vector<TwainValue> offered;
    TW_UINT16 type = 0;
    if (ULONG s = MapTwainStatus(session->GetCapabilityValues(ICAP_XRESOLUTION, &offered, &type))) return s;
    for (const TwainValue& v : offered)
      if (v > resolution) {
        result = set(ICAP_XRESOLUTION, TWTY_FIX32, v);
        break;
      }
    if (result != 0) {
      for (auto it = offered.rbegin(); it != offered.rend(); ++it)
        if (*it <= resolution && !(*it == resolution)) {
          result = set(ICAP_XRESOLUTION, TWTY_FIX32, *it);
          break;
        }
    }
  }
  if (ULONG s = MapTwainStatus(result)) return s;
  // 12. Brightness and contrast basis.
  LONG basisBrightness = pinfo->Intensity, basisContrast = pinfo->Contrast;
  if (dud) {
    basisBrightness = basisContrast = 50;
    if (bummer(set(PXDS_CAP_TONEBASIS, TWTY_UINT16, 2))) return kFail;
    if (bummer(set(PXDS_CAP_OWNTONETABLES, TWTY_BOOL, 1))) return kFail;
  }
  // 13. Page height against the longest page the source takes.
  {
    const TwainValue height = TwainValue::Fixed(int64_t{pinfo->Window.yExtent} * 65536 / pinfo->Yresolution);
    TW_UINT16 type = 0;
    TwainValue physical;
    if (ULONG s = MapTwainStatus(session->GetCapability(ICAP_PHYSICALHEIGHT, &type, &physical))) return s;
    if (height > physical) {
      if (bummer(set(PXDS_CAP_LONGDOCUMENT, TWTY_BOOL, 1))) return kFail;
      if (bummer(set(PXDS_CAP_PAGELENGTHLIMIT, TWTY_BOOL, 0))) return kFail;
    }
  }
  // 14-16. Row bytes and the smallest window the source scans.
  pinfo->WidthBytes = static_cast<LONG>((int64_t{pinfo->WidthBytes} + 3) / 4 * 4);
  {
    TW_UINT16 type = 0;
    TwainValue minimum;
    if (session->GetCapability(ICAP_MINIMUMWIDTH, &type, &minimum) == 0) {
      const int64_t mw = Truncate(minimum * TwainValue(pinfo->Xresolution));
      if (int64_t{pinfo->Window.xExtent} - pinfo->Window.xPos < mw && mw <= 0x7FFFFFFF) {
        pinfo->Window.xExtent = static_cast<LONG>(pinfo->Window.xPos + mw);
        pinfo->WidthBytes = static_cast<LONG>(((mw * pinfo->PixelBits + 7) / 8 + 3) / 4 * 4);
        pinfo->WidthPixels = static_cast<LONG>(mw);
      }
    }
    if (session->GetCapability(ICAP_MINIMUMHEIGHT, &type, &minimum) == 0) {
      const int64_t mh = Truncate(minimum * TwainValue(pinfo->Yresolution));
      if (int64_t{pinfo->Window.yExtent} - pinfo->Window.yPos < mh && mh <= 0x7FFFFFFF) {
        pinfo->Window.yExtent = static_cast<LONG>(pinfo->Window.yPos + mh);
        pinfo->Lines = static_cast<LONG>(mh);
      }
    }
  }
  // 17. The window moved to the origin, sent in inches.
  pinfo->Window.yExtent -= pinfo->Window.yPos;
  pinfo->Window.xExtent -= pinfo->Window.xPos;
  pinfo->Window.xPos = pinfo->Window.yPos = 0;
  {
    TW_IMAGELAYOUT layout{};
    layout.Frame.Right = (TwainValue(pinfo->Window.xExtent) / TwainValue(pinfo->Xresolution)).ToFix32();
    layout.Frame.Bottom = (TwainValue(pinfo->Window.yExtent) / TwainValue(pinfo->Yresolution)).ToFix32();
    layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
    if (bummer(session->SetImageLayout(layout))) return kFail;
  }
  // 18-20.
  if (bummer(set(PXDS_CAP_MIRROR, TWTY_BOOL, pinfo->Mirror != 0))) return kFail;
  if (pinfo->AutoBack & 0x300) {
    if (bummer(set(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWDF_ULTRASONIC))) return kFail;
    if (bummer(set(CAP_DOUBLEFEEDDETECTIONRESPONSE, TWTY_UINT16, pinfo->ScanDirection != 0 ? TWDP_STOPANDWAIT : TWDP_STOP)))
      return kFail;
  } else if (bummer(session->SetCapability(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, true, 0))) {
    return kFail;
  }
  if (pinfo->Endorser != 0) {
    if (bummer(set(CAP_AUTOFEED, TWTY_BOOL, !IsFeeder(pinfo->ScanHardware)))) return kFail;
    if (bummer(set(PXDS_CAP_MANUALFEEDPAGES, TWTY_UINT16, pinfo->Endorser))) return kFail;
  }
  // 21-28. Image processing in the source.
  if (bummer(set(ICAP_AUTOMATICBORDERDETECTION, TWTY_BOOL, autoCrop))) return kFail;
  if (bummer(set(ICAP_AUTOMATICLENGTHDETECTION, TWTY_BOOL, autoCrop || dud))) return kFail;
  if (bummer(set(ICAP_AUTOMATICDESKEW, TWTY_BOOL, autoDeskew))) return kFail;
  if (bummer(set(ICAP_AUTOMATICCOLORENABLED, TWTY_BOOL, autoColor))) return kFail;
  if (bummer(set(ICAP_AUTODISCARDBLANKPAGES, TWTY_INT32, blankRemoval ? TWBP_AUTO : TWBP_DISABLE))) return kFail;
  if (bummer(set(PXDS_CAP_EDGECLEANUP, TWTY_INT32, edgeCleanup))) return kFail;
  if (bummer(set(ICAP_FILTER, TWTY_UINT16, dropout))) return kFail;
  if (rotate == 4) {
    if (bummer(set(ICAP_AUTOMATICROTATE, TWTY_BOOL, 1))) return kFail;
  } else {
    const int degrees = rotate == 1 ? 90 : rotate == 2 ? 180 : rotate == 3 ? 270 : 0;
    if (bummer(set(ICAP_ROTATION, TWTY_FIX32, degrees))) return kFail;
    if (flip >= 0 && bummer(set(PXDS_CAP_FLIPBACKSIDE, TWTY_BOOL, flip != 0))) return kFail;
  }
  // 29. Brightness and contrast, -1000 ... 1000.
  if (!(dynamic && kind == TWPT_BW && !autoColor)) {
    if (bummer(set(ICAP_BRIGHTNESS, TWTY_FIX32, int64_t{basisBrightness} * 20 - 1000))) return kFail;
    if (bummer(set(ICAP_CONTRAST, TWTY_FIX32, int64_t{basisContrast} * 20 - 1000))) return kFail;
  }
  // 30. The launcher's own tone tables.
  if (dud) {
    if (bummer(set(ICAP_OVERSCAN, TWTY_UINT16, (pinfo->AutoBack >> 11) & 1))) return kFail;
    const int channels = kind == TWPT_GRAY ? 1 : kind == TWPT_RGB ? 3 : 0;
    if (channels) {
      BYTE tables[3][256] = {};
      for (int i = 0; i < channels; ++i) {
        BuildToneTable(channels == 1 ? 0 : i + 1, pinfo, tables[i], sizeof tables[i]);
        ApplyGammaTweak(tables[i], pinfo->Intensity, pinfo->Contrast);
      }
      TW_ELEMENT8 response[256];
      for (int i = 0; i < 256; ++i) {
        const BYTE red = tables[0][i];
        response[i] = TW_ELEMENT8{static_cast<TW_UINT8>(i), red, channels == 1 ? red : tables[1][i],
                                  channels == 1 ? red : tables[2][i]};
      }
      result = channels == 1 ? session->SetGrayResponse(response) : session->SetRgbResponse(response);
      if (bummer(result)) return kFail;
    }
  }
  // 31.
  return bummer(set(CAP_FEEDERENABLED, TWTY_BOOL, feeder)) ? kFail : KFHARDWARE_STATUS_OK;
}

ULONG CTWAINwrap::ConfigureDSData(KFSCANINFO* pinfo) {
  TwainSession* session = Session();
  if (!pinfo || !session) return KFHARDWARE_STATUS_FAIL;
  constexpr ULONG kFail = KFHARDWARE_STATUS_FAIL;
  auto set = [session](TW_UINT16 cap, TW_UINT16 type, TwainValue value) {
    return session->SetCapability(cap, type, TWON_ONEVALUE, false, value);
  };
  // A read: the value when it reads as a number of the type (any type for
  // 0), false otherwise; a bummer is reported through *bummer.
  auto read = [session](TW_UINT16 cap, TwainValue* value, bool* bummer) {
    TW_UINT16 type = 0;
    const TW_UINT32 result = session->GetCapability(cap, &type, value);
    if (bummer) *bummer = result == kTwainBummer;
    return result == 0;
  };

  // 1-2. The settings block.
  pinfo->Endorser = 0;
  const LONG kindOfBlock = pinfo->Value;
  if (kindOfBlock == 0x4477 || kindOfBlock == 0x4478) {
    pinfo->Value = 0;
    HGLOBAL block = RecordHandle(pinfo->Mirror);
    if (pinfo->Negative != 0 && block) {
      // The source reads Negative bytes of the block: never more than it has.
      if (pinfo->Negative < 0 || static_cast<SIZE_T>(pinfo->Negative) > GlobalSize(block)) return kFail;
      if (ULONG s = MapTwainStatus(session->SetCustomDsData(static_cast<TW_UINT32>(pinfo->Negative), block))) return s;
    }
  }
  // 3.
  if (ULONG s = MapTwainStatus(set(CAP_INDICATORS, TWTY_BOOL, 0))) return s;
  if (ULONG s = MapTwainStatus(set(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY))) return s;
  if (ULONG s = MapTwainStatus(set(CAP_XFERCOUNT, TWTY_INT16, -1))) return s;

  // 4. Which way the paper comes in.
  if (pinfo->ADF != 0 || pinfo->Sheetfed != 0) {
    bool bummer = false;
    bool switchedOn = false;
    bool feederOn = true;
    TwainValue v;
    bool checkFeeder = true;
    if (pinfo->Flatbed != 0) {
      const bool ok = read(CAP_AUTOMATICSENSEMEDIUM, &v, &bummer);
      if (bummer) return kFail;
      if (ok && v.Number() != 0) {
        set(CAP_FEEDERENABLED, TWTY_BOOL, 1);
        switchedOn = true;
        checkFeeder = false;
      }
    }
    if (checkFeeder) {
      const bool ok = read(CAP_FEEDERENABLED, &v, &bummer);
      if (bummer) return kFail;
      feederOn = ok && v.Number() != 0;
    }
    if (feederOn) {
      std::string name;
      TW_UINT16 nameType = 0;
      if (session->GetSourceName(&name, &nameType) == 0 && nameType == TWTY_STR255 &&
          name.find("Flatbed") != std::string::npos) {
        std::vector<std::string> names;
        session->GetSourceNames(&names);
        for (const auto& other : names) {
          if (other.find("Flatbed") != std::string::npos) continue;
          session->SetStringCapability(PXDS_CAP_SOURCENAME, other, TWTY_STR255);
          if (read(CAP_CAMERAENABLED, &v, nullptr) && v.Number() != 0) break;
        }
      }
      const bool loadedRead = read(CAP_FEEDERLOADED, &v, &bummer);
      if (bummer) return kFail;
      if (loadedRead && v.Number() != 0) {
        pinfo->ScanHardware = pinfo->Sheetfed != 0 ? KFSCANHRDW_SHEETFED : KFSCANHRDW_ADF;
      } else if (loadedRead) {
        if (read(CAP_AUTOFEED, &v, nullptr) && v.Number() == 0) {
          // Manual feeding: the pages the source takes one by one.
          if (read(PXDS_CAP_MANUALFEEDPAGES, &v, nullptr)) pinfo->Endorser = static_cast<LONG>(v.ToInt64());
        } else if (switchedOn) {
          pinfo->ScanHardware = KFSCANHRDW_FLATBED;
        } else {
          return KFHARDWARE_STATUS_ADF_EMPTY;
        }
      }
    }
  }
  // 5. A block of the second kind brings duplex into line with the record.
  if (kindOfBlock == 0x4478 && IsFeeder(pinfo->ScanHardware)) {
    bool bummer = false;
    TwainValue v;
    const bool ok = read(CAP_DUPLEXENABLED, &v, &bummer);
    if (bummer) return kFail;
    const bool wanted = pinfo->Duplex != 0;
    if (ok && (v.Number() != 0) != wanted) set(CAP_DUPLEXENABLED, TWTY_BOOL, wanted);
  }
  // 6. Duplex read back.
  if (!IsFeeder(pinfo->ScanHardware)) {
    pinfo->Duplex = 0;
  } else if (pinfo->ADF > 1 || pinfo->Sheetfed > 1) {
    TwainValue v;
    if (read(CAP_DUPLEXENABLED, &v, nullptr)) pinfo->Duplex = v.Number() != 0;
  }
  // 7. Double-feed detection read back.
  pinfo->AutoBack &= ~0x300;
  pinfo->ScanDirection = 0;
  if (pinfo->ScanHardware == KFSCANHRDW_ADF) {
    TwainValue v;
    if (read(CAP_DOUBLEFEEDDETECTION, &v, nullptr) && v.Number() == TWDF_ULTRASONIC) pinfo->AutoBack |= 0x100;
    if (read(CAP_DOUBLEFEEDDETECTIONRESPONSE, &v, nullptr) && v.Number() == 1) pinfo->ScanDirection = 1;
  }
  // 8. Compression for every source that is not the bi-level one.
  {
    const bool jpeg = (pinfo->Compression & 0xFFFF) == 1;
    const bool jpegSettings = jpeg || (pinfo->Compression & 4) != 0;
    std::string original;
    TW_UINT16 nameType = 0;
    int configured = 0;
    if (session->GetSourceName(&original, &nameType) == 0 && nameType == TWTY_STR255) {
      std::vector<std::string> names;
      session->GetSourceNames(&names);
      for (const auto& name : names) {
        if (name.find("Mono") != std::string::npos) continue;
        if (ULONG s = MapTwainStatus(session->SetStringCapability(PXDS_CAP_SOURCENAME, name, TWTY_STR255))) return s;
        if (ULONG s = MapTwainStatus(set(ICAP_COMPRESSION, TWTY_UINT16, jpeg ? TWCP_JPEG : TWCP_NONE))) return s;
        if (jpegSettings) {
          const TW_UINT32 result = set(PXDS_CAP_JPEGSETTINGS, TWTY_BOOL, 1);
          const TW_UINT32 cc = result >> 16;
          const bool tolerated =
              (result & kRcMask) == TWRC_FAILURE && (cc == TWCC_CAPUNSUPPORTED || cc == TWCC_CAPSEQERROR);
          if (!tolerated)
            if (ULONG s = MapTwainStatus(result)) return s;
        }
        ++configured;
      }
      session->SetStringCapability(PXDS_CAP_SOURCENAME, original, TWTY_STR255);
    }
    if (configured == 0) pinfo->Compression &= ~1;
  }
  // 9. Resolution, window and geometry read back.
  {
    bool bummer = false;
    TwainValue v;
    if (read(ICAP_XRESOLUTION, &v, &bummer)) pinfo->Xresolution = pinfo->Yresolution = v.ToInt32();
    if (bummer) return kFail;
    TW_IMAGELAYOUT layout{};
    const TW_UINT32 result = session->GetImageLayout(&layout);
    if (result == kTwainBummer) return kFail;
    if (result == 0) {
      const TwainValue r(pinfo->Xresolution);
      auto pixels = [&r](TW_FIX32 edge) { return static_cast<LONG>(Truncate(TwainValue(edge) * r)); };
      pinfo->Window.xPos = pixels(layout.Frame.Left);
      pinfo->Window.yPos = pixels(layout.Frame.Top);
      pinfo->Window.xExtent = pixels(layout.Frame.Right);
      pinfo->Window.yExtent = pixels(layout.Frame.Bottom);
      pinfo->WidthPixels = pinfo->Window.xExtent - pinfo->Window.xPos;
      pinfo->Lines = pinfo->Window.yExtent - pinfo->Window.yPos;
    }
    const bool typeRead = read(ICAP_PIXELTYPE, &v, &bummer);
    if (bummer) return kFail;
    if (typeRead) pinfo->PixelBits = v.Number() == TWPT_GRAY ? 8 : v.Number() == TWPT_RGB ? 24 : 1;
    const int64_t width = pinfo->WidthPixels > 0 ? pinfo->WidthPixels : 0;
    pinfo->WidthBytes = static_cast<LONG>(((width * pinfo->PixelBits + 7) / 8 + 3) / 4 * 4);
  }
  return KFHARDWARE_STATUS_OK;
}
