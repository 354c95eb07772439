// The conversion of the current settings into what the scanner is sent:
// one window, three gamma tables, a colour matrix and the overscan amounts
// for every set document source.  It is also the last check of a settings
// change: a document it cannot convert never becomes the current one.
#include <algorithm>
#include <cstring>
#include <optional>

#include "CScannerSettings_HX.h"
#include "SettingsXml.h"

namespace {

// Image compositions of the window.
constexpr BYTE kCompLineArt = 0;
constexpr BYTE kCompHalftone = 1;
constexpr BYTE kCompGray = 2;
constexpr BYTE kCompColor = 5;

// Compression types of the window. The fixed-length JPEG type replaces plain JPEG when neither
// length detection nor vertical overscan is on.
constexpr BYTE kCompressNone = 0;
constexpr BYTE kCompressJpeg = 2;
constexpr BYTE kCompressJpegFixedLength = 3;

// SetCapEx1 bits.
constexpr BYTE kCapContinuous = 0x80;
constexpr BYTE kCapNoStopOnMultifeed = 0x40;
constexpr BYTE kCapDuplex = 0x10;
constexpr BYTE kCapBackOnly = 0x08;

// MFDenable bits.
constexpr BYTE kMfdOn = 0x10;
constexpr BYTE kMfdStopAndContinue = 0x08;

// Paper flags (Reserved2[3]) and the fixed-length flag (Reserved2[0]).
constexpr size_t kFixedLengthByte = 0;
// Indexes into Reserved2: byte 0 holds the fixed-length flag and byte 3 the paper flags.
constexpr size_t kPaperFlagsByte = 3;
constexpr BYTE kPaperLongDocument = 0x20;
constexpr BYTE kPaperweight = 0x08;

// ADF byte.
constexpr BYTE kAdfBase = 0x40;
constexpr BYTE kAdfFeeder = 0x80;
constexpr BYTE kAdfColor = 0x20;

constexpr BYTE kRifDefault = 3;
constexpr BYTE kRifInvert = 0x80;

constexpr BYTE kVendorSP = 0xFF;

// Frame lengths are thousandths of an inch, the window counts 1/1200 inch
// and the inquiry's sizes 1/300 inch.
int64_t ThousandthsToWindow(int64_t v) { return v * 12 / 10; }
// Truncates, so 10201 window units gives 8500.
int64_t WindowToThousandths(int64_t v) { return v * 10 / 12; }
// For example, 2550 inquiry units gives 8500 thousandths.
int64_t InquiryToThousandths(int64_t v) { return v * 40 / 12; }

// Rounds up to a multiple of the granule; for example, 1001 with granule 16 gives 1008. A granule
// of 1 or less leaves the value unchanged.
int64_t RoundUp(int64_t value, int64_t granule) {
  if (granule <= 1) return value;
  return (value + granule - 1) / granule * granule;
}

// The selections of one conversion: every path is searched below the item
// the conversion is at (document source, image source or stream).
class SourceReader {
 public:
  // The base is the XPath of the item being converted. Relative paths are appended to it, so a
  // path starting with "//" searches every descendant of that item.
  explicit SourceReader(MSXML6StoreBSTR& store) : m_store(store) {}

  void At(const std::wstring& itemPath) { m_base = itemPath; }
  const std::wstring& Base() const { return m_base; }
  std::wstring Path(const WCHAR* rel) const { return m_base + rel; }

  bool Text(const WCHAR* rel, std::wstring& out) { return GetText(m_store, Path(rel).c_str(), out); }
  // An element counts as present when its text can be read.
  bool Exists(const WCHAR* rel) {
    std::wstring dummy;
    return Text(rel, dummy);
  }
  bool Int(const WCHAR* rel, int64_t& out) {
    std::wstring text;
    if (!Text(rel, text)) return false;
    out = ParseIntText(text);
    return true;
  }
  // The fallback is answered only when the element is missing; a present element is always parsed.
  int64_t IntOr(const WCHAR* rel, int64_t fallback) {
    int64_t v;
    return Int(rel, v) ? v : fallback;
  }
  bool Number(const WCHAR* rel, double& out) {
    std::wstring text;
    if (!Text(rel, text)) return false;
    out = CZYNScannerSettingsBase::ParseNumberC(text.c_str());
    return true;
  }

 private:
  MSXML6StoreBSTR& m_store;
  std::wstring m_base;
};

struct ChannelTone {
  int brightness = 128;
  int contrast = 128;
  double gamma = 1.0;
};

}  // namespace

// Runs the body through TracedBool.
bool CScannerSettings_HX::ConvertXmlToSettings(const WCHAR* strCurrentSettings) {
  return TracedBool(L"ConvertXmlToSettings", [&] { return ConvertBody(strCurrentSettings); });
}

bool CScannerSettings_HX::ConvertBody(const WCHAR* strCurrentSettings) {
  // Cleared before anything else, so a failed conversion leaves both flags false while the
  // windows, tables and ids keep their previous values.
  m_bUseSecondSource = false;
  m_bTwoSources = false;
  MSXML6StoreBSTR store;
  // A null text is passed on as empty text.
  if (!store.LoadXml(strCurrentSettings ? strCurrentSettings : L"")) {
    PXLOG_ERROR(L"ConvertXmlToSettings failed to parse strCurrentSettings");
    return false;
  }
  // Every set DocumentSource item is selected, but only the first two are used.
  if (!store.SelectNodes(L"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]")) {
    PXLOG_ERROR(L"ConvertXmlToSettings cannot find current DocumentSource");
    return false;
  }
  // The guards record the position of each selected item. The second is built only when a second
  // item exists, so Restore can return to either item later.
  std::optional<ContextGuard> firstItem(std::in_place, store);
  std::optional<ContextGuard> secondItem;
  ContextGuard* primary = &*firstItem;
  ContextGuard* secondary = nullptr;
  if (store.MoveToNextSelected()) {
    secondItem.emplace(store);
    std::wstring type;
    // The type is read at the second item. When it is "Feeder", the second item becomes primary;
    // for example, Flatbed then Feeder fills window 0 from the Feeder.
    if (!GetAttr(store, L"Type", type)) {
      PXLOG_ERROR(L"ConvertXmlToSettings cannot find DocumentSource type");
      return false;
    }
    // A feeder set beside another source is the one scanned first.
    if (type == L"Feeder") {
      primary = &*secondItem;
      secondary = &*firstItem;
    } else {
      secondary = &*secondItem;
    }
  }

  HexlorWindow window[2];
  // Windows start all zero, so fields that no step sets, such as the MFD fields when there is no
  // DFD sensor, are sent as zero.
  std::memset(window, 0, sizeof(window));
  for (HexlorWindow& w : window) {
    w.Desc.VendorSP = kVendorSP;
    w.Desc.VSPLength = static_cast<BYTE>(m_dwVSPLength);
  }
  // Two sets of gamma tables are built on the heap, one per source.
  auto gamma = std::make_unique<BYTE[][kGammaTablesPerSet][kGammaTableBytes]>(2);
  WORD matrix[2][kMatrixEntries] = {};
  DWORD overscan[2][2] = {};
  std::wstring id[2];

  // Returns the store to the primary item, so its ID attribute and its conversion are read there.
  primary->Restore();
  GetAttr(store, L"ID", id[0]);
  bool ok = ConvertXmlToSettingsForSource(&store, &window[0], gamma[0], matrix[0], &overscan[0][0],
                                          &overscan[0][1]);
  bool two = false;
  if (ok && secondary) {
    secondary->Restore();
    GetAttr(store, L"ID", id[1]);
    ok = ConvertXmlToSettingsForSource(&store, &window[1], gamma[1], matrix[1], &overscan[1][0],
                                       &overscan[1][1]);
    // The second source counts only when it converted; its failure fails the whole call.
    two = ok;
  }
  if (!ok) return false;

  // With one source, only set 0 is copied; set 1 keeps what an earlier conversion left.
  const int sets = two ? 2 : 1;
  for (int s = 0; s < sets; ++s) {
    m_Window[s] = window[s];
    std::memcpy(m_Gamma[s], gamma[s], sizeof(m_Gamma[s]));
    std::memcpy(m_Matrix[s], matrix[s], sizeof(m_Matrix[s]));
    m_dwOverscanAmount[s][0] = overscan[s][0];
    m_dwOverscanAmount[s][1] = overscan[s][1];
    m_strSourceID[s] = id[s];
  }
  m_bTwoSources = two;
  return true;
}

bool CScannerSettings_HX::ConvertXmlToSettingsForSource(MSXML6StoreBSTR* pStore, HexlorWindow* pWindow,
                                                        BYTE (*pGamma)[kGammaTableBytes], WORD* pMatrix,
                                                        DWORD* pdwTopOverscan, DWORD* pdwBottomOverscan) {
  return TracedBool(L"ConvertXmlToSettingsForSource", [&] {
    return ConvertSourceBody(*pStore, *pWindow, pGamma, pMatrix, pdwTopOverscan, pdwBottomOverscan);
  });
}

// What the steps of one source's conversion share: the document, the
// window they fill and what earlier steps found out.
struct CScannerSettings_HX::SourceConversion {
  // The inquiry is held as a copy for the whole conversion; the reader shares the same document.
  SourceConversion(MSXML6StoreBSTR& document, HexlorWindowDescriptor& window, const HexlorInq& inquiry)
      : store(document), w(window), inq(inquiry), r(document) {}

  MSXML6StoreBSTR& store;
  HexlorWindowDescriptor& w;
  const HexlorInq inq;
  SourceReader r;
  std::wstring text;  // scratch for one value at a time
  bool isFlatbed = false;
  bool isADF = false;
  bool lengthDetection = true;
  bool duplex = false;
  bool color = false;
  bool vOver = false;
  bool compressed = false;
  int64_t resolution = 0;
  // The frame width in thousandths times the resolution, which is pixels times 1000; for example,
  // 8500 × 300 = 2550000, or 2550 pixels.
  int64_t pixelsTimes1000 = 0;
  // Set from the window length converted back to thousandths, so it carries that conversion's
  // truncation.
  int64_t linesTimes1000 = 0;
  ChannelTone tone[3];
  BYTE white = 255;
  BYTE black = 0;
};

// Logs the message and answers false, so each step can fail in one statement.
bool CScannerSettings_HX::ConvertFailed(const wchar_t* text) {
  PXLOG_ERROR(L"%s", text);
  return false;
}

bool CScannerSettings_HX::ConvertSourceBody(MSXML6StoreBSTR& store, HexlorWindow& window,
                                            BYTE (*pGamma)[kGammaTableBytes], WORD* pMatrix,
                                            DWORD* pdwTopOverscan, DWORD* pdwBottomOverscan) {
  SourceConversion c(store, window.Desc, m_DeviceData.Inquiry());
  std::wstring path;
  // The item's XPath becomes the base for every relative read that follows.
  if (!NodeXPath(store, path)) return ConvertFailed(L"ConvertXmlToSettings cannot find current DocumentSource");
  c.r.At(path);
  // The order matters. The image source and stream steps each move the reader's base deeper, and
  // later steps read flags set earlier: composition, duplex, resolution, overscan, compression.
  if (!ConvertDocumentSource(c) || !ConvertImageSource(c) || !ConvertStream(c)) return false;
  if (!ConvertGeometry(c, window, pdwTopOverscan, pdwBottomOverscan)) return false;
  if (!ConvertGammaAndMatrix(c, pGamma, pMatrix) || !ConvertCompression(c) || !ConvertTone(c)) return false;
  ConvertCounts(c);
  TransformGamma(c, pGamma);
  return ConvertBitDepthReduction(c);
}

bool CScannerSettings_HX::ConvertDocumentSource(SourceConversion& c) {
  MSXML6StoreBSTR& store = c.store;
  HexlorWindowDescriptor& w = c.w;
  SourceReader& r = c.r;
  std::wstring& text = c.text;
  auto fail = [this](const wchar_t* message) { return ConvertFailed(message); };
  std::wstring sourceType;
  // The type is read at the store's current node, which ConvertBody left at the document source
  // item.
  if (!GetAttr(store, L"Type", sourceType)) return fail(L"ConvertXmlToSettings cannot find DocumentSource type");
  c.isFlatbed = sourceType == L"Flatbed";
  c.isADF = sourceType == L"ADF";

  if (!r.Text(L"/OperatingModes/Enum/Value[@IsCurrent=\"true\"]", text)) {
    return fail(L"ConvertXmlToSettings cannot find current Operation mode for main source");
  }
  // SetCapEx1 is reset here; later steps only OR bits into it.
  w.SetCapEx1 = 0;
  // Continuous mode sends 0 pages per job; any other mode sends 1.
  if (text == L"Continuous") {
    w.PagesPerJob = 0;
    w.SetCapEx1 |= kCapContinuous;
  } else {
    w.PagesPerJob = 1;
  }

  if (r.Exists(L"/Sensors/List/Item[@Type=\"DFD\"]")) {
    const std::wstring dfd = L"/Sensors/List/Item[@Type=\"DFD\"]";
    // A missing sensitivity counts as 1. Sensitivity 0, 1 and 2 give MFD levels -128, 0 and 127,
    // and any other value fails the conversion.
    int64_t sensitivity = r.IntOr((dfd + L"/Sensitivities/Range/Value").c_str(), 1);
    switch (sensitivity) {
      case 0: w.MFDlevel = -128; break;
      case 1: w.MFDlevel = 0; break;
      case 2: w.MFDlevel = 127; break;
      default: return fail(L"ConvertXmlToSettings cannot find DFD sensitivity");
    }
    if (!r.Text((dfd + L"/IsEnabled").c_str(), text)) return fail(L"ConvertXmlToSettings cannot find DFD state");
    w.MFDenable = text == L"On" ? kMfdOn : 0;
    if (!r.Text((dfd + L"/Action").c_str(), text)) return fail(L"ConvertXmlToSettings cannot find DFD action mode");
    // StopAndContinue adds its bit to MFDenable. Any action other than Stop or StopAndContinue
    // sets the no-stop-on-multifeed capability bit instead.
    if (text == L"StopAndContinue") {
      w.MFDenable |= kMfdStopAndContinue;
    } else if (text != L"Stop") {
      w.SetCapEx1 |= kCapNoStopOnMultifeed;
    }
  }

  // Length detection stays on when the element is missing; only the value "Off" turns it off.
  if (r.Text(L"//LengthDetection/Enum/Value[@IsCurrent=\"true\"]", text)) c.lengthDetection = text != L"Off";

  BYTE paperFlags = 0;
  // A missing LongDocumentMode is logged as information and leaves the flag clear.
  if (r.Text(L"//LongDocumentMode/Enum/Value[@IsCurrent=\"true\"]", text)) {
    if (text == L"On") paperFlags |= kPaperLongDocument;
  } else {
    PXLOG_INFO(L"ConvertXmlToSettings failed to find current LongDocumentMode value");
  }
  // The paperweight flag is honoured only for a source of type "ADF".
  if (c.isADF && r.Text(L"//Paperweight/Enum/Value[@IsCurrent=\"true\"]", text) && text == L"On") {
    paperFlags |= kPaperweight;
  }
  w.Reserved2[kPaperFlagsByte] = paperFlags;

  return true;
}

bool CScannerSettings_HX::ConvertImageSource(SourceConversion& c) {
  MSXML6StoreBSTR& store = c.store;
  HexlorWindowDescriptor& w = c.w;
  SourceReader& r = c.r;
  std::wstring& text = c.text;
  auto fail = [this](const wchar_t* message) { return ConvertFailed(message); };
  // Selects the set ImageSource items below the document source; the first one's path is kept as
  // the main one.
  if (!store.SelectNodes(r.Path(L"//Item[@Name=\"ImageSource\"][@IsSet=\"true\"]").c_str())) {
    return fail(L"ConvertXmlToSettings cannot find current image source");
  }
  std::wstring imagePath;
  NodeXPath(store, imagePath);
  // A second selected image source means duplex. If its type is not "Back", its path becomes the
  // main one; for example, Back then Front makes Front the main source.
  c.duplex = store.MoveToNextSelected();
  if (c.duplex) {
    if (!GetAttr(store, L"Type", text)) return fail(L"ConvertXmlToSettings cannot find second image source type");
    if (text != L"Back") NodeXPath(store, imagePath);
  }
  // Selects the main image source again to read its type.
  if (!store.SelectNodes(imagePath.c_str()) || !GetAttr(store, L"Type", text)) {
    return fail(L"ConvertXmlToSettings cannot find main image source type");
  }
  if (c.duplex) {
    w.SetCapEx1 |= kCapDuplex;
  } else if (text == L"Back") {
    w.SetCapEx1 |= kCapBackOnly;
  }
  // From here on, every read searches below the main image source.
  r.At(imagePath);

  return true;
}

bool CScannerSettings_HX::ConvertStream(SourceConversion& c) {
  MSXML6StoreBSTR& store = c.store;
  HexlorWindowDescriptor& w = c.w;
  SourceReader& r = c.r;
  auto fail = [this](const wchar_t* message) { return ConvertFailed(message); };
  if (!store.SelectNodes(r.Path(L"//Item[@Name=\"Stream\"][@IsSet=\"true\"]").c_str())) {
    return fail(L"ConvertXmlToSettings cannot find current stream");
  }
  // A missing or zero BitDepth fails the conversion.
  const int bitDepth = store.GetAttributeInt(L"BitDepth", 0);
  if (bitDepth == 0) return fail(L"ConvertXmlToSettings cannot find current bit depth");
  std::wstring streamPath;
  NodeXPath(store, streamPath);
  r.At(streamPath);
  // 24 bits means colour and 8 means grey; every other depth is treated as line art.
  w.ImageComp = bitDepth == 24 ? kCompColor : bitDepth == 8 ? kCompGray : kCompLineArt;
  if (w.ImageComp == kCompLineArt) {
    w.BitsPerChannel = 1;
    w.HalftoneNum = 0;
  } else {
    w.BitsPerChannel = 8;
    w.HalftoneNum = static_cast<uint16_t>(m_dwHalftoneNum);
  }
  c.color = w.ImageComp == kCompColor;

  // The resolution must fit the 16-bit XRes and YRes fields, so only 1 to 65535 is accepted.
  if (!r.Int(L"//Resolutions/Enum/Value[@IsCurrent=\"true\"]", c.resolution) || c.resolution < 1 ||
      c.resolution > 0xFFFF) {
    return fail(L"ConvertXmlToSettings cannot find current resolution");
  }
  w.XRes = static_cast<uint16_t>(c.resolution);
  w.YRes = static_cast<uint16_t>(c.resolution);

  return true;
}

bool CScannerSettings_HX::ConvertGeometry(SourceConversion& c, HexlorWindow& window, DWORD* pdwTopOverscan,
                                          DWORD* pdwBottomOverscan) {
  MSXML6StoreBSTR& store = c.store;
  HexlorWindowDescriptor& w = c.w;
  const HexlorInq& inq = c.inq;
  SourceReader& r = c.r;
  auto fail = [this](const wchar_t* message) { return ConvertFailed(message); };
  if (!r.Exists(L"/Frame")) return fail(L"ConvertXmlToSettings cannot find Frame");
  bool hOver = false;
  bool& vOver = c.vOver;
  {
    struct Edge {
      const WCHAR* name;
      bool horizontal;
    };
    const Edge edges[] = {{L"Left", true}, {L"Width", true}, {L"Top", false}, {L"Length", false}};
    for (const Edge& e : edges) {
      // Frame edges without an element are skipped. "Auto" on any edge turns on both axes, and
      // "On" turns on only its own axis.
      if (!store.SelectNodes(r.Path(L"/Frame/").append(e.name).c_str())) continue;
      std::wstring over;
      GetAttr(store, L"OverScan", over);
      if (over == L"Auto") {
        hOver = vOver = true;
      } else if (over == L"On") {
        (e.horizontal ? hOver : vOver) = true;
      }
    }
  }
  // The amounts are written to the caller before the frame is checked, so they change even when
  // this step fails later.
  const DWORD topAmount = vOver ? m_dwTopOverscan : 0;
  const DWORD bottomAmount = vOver ? m_dwBottomOverscan : 0;
  *pdwTopOverscan = topAmount;
  *pdwBottomOverscan = bottomAmount;

  int64_t left = -1, top = -1;
  if (!r.Int(L"/Frame/Left", left) || left < 0) return fail(L"ConvertXmlToSettings cannot find Frame.Left");
  if (!r.Int(L"/Frame/Top", top) || top < 0) return fail(L"ConvertXmlToSettings cannot find Frame.Top");
  // For example, a left edge of 500 thousandths gives xStart 600.
  int64_t xStart = ThousandthsToWindow(left);
  int64_t yStart = ThousandthsToWindow(top);

  int64_t width = 0;
  if (!r.Int(L"/Frame/Width", width) || width < 1) return fail(L"ConvertXmlToSettings cannot find Frame.Width");
  // Horizontal overscan widens the frame by the side overscan on each side.
  if (hOver) width += 2 * static_cast<int64_t>(m_dwSideOverscan);
  const int64_t maxWidth = InquiryToThousandths(inq.ADFMaxWidth);
  // A frame wider than the feeder's maximum is cut to that width and moved to the left edge, which
  // then centres it below for a source that is not a flatbed.
  if (width > maxWidth) {
    width = maxWidth;
    xStart = 0;
  }
  int64_t windowWidth = ThousandthsToWindow(width);
  // ADFMaxWidth × 4 turns 1/300 inch into window units. For example, a maximum of 2550 gives
  // 10200, and a window width of 9600 gives xStart (10200 - 9600) / 2 = 300.
  if (!c.isFlatbed && xStart == 0) {
    // A frame at the left edge is centred on the feeder's width.
    xStart = static_cast<uint32_t>(static_cast<uint32_t>(inq.ADFMaxWidth * 4) -
                                   static_cast<uint32_t>(windowWidth)) >> 1;
  }

  int64_t length = 0;
  if (!r.Int(L"/Frame/Length", length) || length < 1) return fail(L"ConvertXmlToSettings cannot find Frame.Length");
  // Vertical overscan lengthens the frame by (top + bottom) × 10 / 6; for example, 200 + 200 adds
  // 666.
  if (vOver) length += (static_cast<int64_t>(topAmount) + bottomAmount) * 10 / 6;
  // Only non-ADF sources are cut to the flatbed's maximum length, which also resets yStart to 0.
  if (!c.isADF) {
    // Feeder pages have no length limit here: long documents.
    const int64_t maxLength = InquiryToThousandths(inq.FlatbedMaxLength);
    if (length > maxLength) {
      length = maxLength;
      yStart = 0;
    }
  }
  int64_t windowLength = ThousandthsToWindow(length);
  w.XStart = static_cast<uint32_t>(xStart);
  w.YStart = static_cast<uint32_t>(yStart);
  w.Width = static_cast<uint32_t>(windowWidth);
  w.Length = static_cast<uint32_t>(windowLength);
  // The hook gets the whole window after its position and size are set, and before ConvertCounts
  // rewrites Width and Length.
  if (vOver) ReservedHook(&window);
  c.pixelsTimes1000 = width * c.resolution;
  // For example, a length of 11000 gives window length 13200, back to 11000, and then 3300000 at
  // 300 dpi.
  c.linesTimes1000 = WindowToThousandths(windowLength) * c.resolution;

  return true;
}

bool CScannerSettings_HX::ConvertGammaAndMatrix(SourceConversion& c, BYTE (*pGamma)[kGammaTableBytes],
                                                WORD* pMatrix) {
  SourceReader& r = c.r;
  std::wstring& text = c.text;
  auto fail = [this](const wchar_t* message) { return ConvertFailed(message); };
  struct GammaText {
    const WCHAR* path;
    int table;
    const wchar_t* missing;
    const wchar_t* bad;
  };
  const GammaText colorTables[] = {
      {L"//Gamma/EightBit/Red", 0, L"ConvertXmlToSettings cannot find red gamma table",
       L"ConvertXmlToSettings failed to parse red gamma table"},
      {L"//Gamma/EightBit/Green", 1, L"ConvertXmlToSettings cannot find green gamma table",
       L"ConvertXmlToSettings failed to parse green gamma table"},
      {L"//Gamma/EightBit/Blue", 2, L"ConvertXmlToSettings cannot find blue gamma table",
       L"ConvertXmlToSettings failed to parse blue gamma table"},
  };
  // Colour reads three tables. Grey and line art read one table and copy it into all three, so
  // TransformGamma always processes three.
  if (c.color) {
    for (const GammaText& g : colorTables) {
      if (!r.Text(g.path, text)) return fail(g.missing);
      if (!ParseGamma(text.c_str(), pGamma[g.table])) return fail(g.bad);
    }
  } else {
    if (!r.Text(L"//Gamma/EightBit/Gray", text)) return fail(L"ConvertXmlToSettings cannot find gray gamma table");
    if (!ParseGamma(text.c_str(), pGamma[0])) return fail(L"ConvertXmlToSettings failed to parse gray gamma table");
    std::memcpy(pGamma[1], pGamma[0], kGammaTableBytes);
    std::memcpy(pGamma[2], pGamma[0], kGammaTableBytes);
  }
  // The matrix is required for every composition.
  if (!r.Text(L"//Matrix/TwelveBitMatrix", text)) return fail(L"ConvertXmlToSettings failed to find 3x3 matrix");
  if (!ParseMatrix(text.c_str(), pMatrix)) return fail(L"ConvertXmlToSettings failed to parse 3x3 matrix");

  return true;
}

bool CScannerSettings_HX::ConvertCompression(SourceConversion& c) {
  HexlorWindowDescriptor& w = c.w;
  SourceReader& r = c.r;
  std::wstring& text = c.text;
  auto fail = [this](const wchar_t* message) { return ConvertFailed(message); };
  const bool jpeg = r.Text(L"//JPEGTransfer/Enum/Value[@IsCurrent=\"true\"]", text) && text == L"On";
  // A missing ratio reads as -1, which is fatal only when JPEG is on.
  const int64_t ratio = r.IntOr(L"//CompressionRatio/Range/Value", -1);
  if (jpeg && ratio == -1) return fail(L"ConvertXmlToSettings failed to find current CompressionRatio value");
  int quality;
  {
    const int rb = static_cast<int>(ratio & 0xFF);
    const int high = m_byJpegQualityHigh;
    const int low = m_byJpegQualityLow;
    // Uses the ratio's low byte. Above 50 it maps onto 50 up to the high quality, otherwise onto
    // the low quality up to 50. With the defaults, 75 gives 42 × 25 / 50 + 50 = 71, and 25 gives
    // 26 × 25 / 50 + 24 = 37; the result is then clamped to the low and high qualities.
    quality = rb > 50 ? (high - 50) * (rb - 50) / 50 + 50 : (50 - low) * rb / 50 + low;
    quality = std::clamp(quality, low, high);
  }
  const int64_t subsampling = r.IntOr(L"//CompressionSubSamping/Enum/Value[@IsCurrent=\"true\"]", -1);
  if (jpeg && c.color && subsampling == -1) {
    return fail(L"ConvertXmlToSettings failed to find current CompressionSubSamping value");
  }
  w.CompressArg = 0;
  w.CompressType = kCompressNone;
  // Line art is never JPEG-compressed, even with JPEGTransfer on.
  if (jpeg && w.ImageComp != kCompLineArt) {
    w.CompressType = kCompressJpeg;
    w.JPEGQuality = static_cast<BYTE>(quality);
    // For colour, subsampling 1 gives argument 3, 2 gives 2 and anything else gives 1; grey always
    // uses 4.
    w.CompressArg = c.color ? (subsampling == 1 ? 3 : subsampling == 2 ? 2 : 1) : 4;
  }
  // With neither length detection nor vertical overscan, a fixed length is requested: JPEG
  // switches to the fixed-length type, and uncompressed data sets the fixed-length byte.
  if (!c.lengthDetection && !c.vOver) {
    if (w.CompressType == kCompressJpeg) {
      w.CompressType = kCompressJpegFixedLength;
    } else if (w.CompressType == kCompressNone) {
      w.Reserved2[kFixedLengthByte] = 1;
    }
  }
  // Read by ConvertCounts to choose the line and pixel rounding.
  c.compressed = w.CompressType != kCompressNone;

  return true;
}

bool CScannerSettings_HX::ConvertTone(SourceConversion& conv) {
  HexlorWindowDescriptor& w = conv.w;
  SourceReader& r = conv.r;
  std::wstring& text = conv.text;
  ChannelTone (&tone)[3] = conv.tone;
  auto fail = [this](const wchar_t* message) { return ConvertFailed(message); };
  if (!r.Text(L"//Invert/Enum/Value[@IsCurrent=\"true\"]", text)) {
    return fail(L"ConvertXmlToSettings failed to find current Invert value");
  }
  // Inversion is set in RIF only for line art. For other compositions, the Invert value must exist
  // but has no effect here.
  w.RIF = kRifDefault | (text == L"On" && w.ImageComp == kCompLineArt ? kRifInvert : 0);

  // The qualifier is appended to each element name, such as "[@DependsOnValue='Red']", so one
  // lambda reads either per-channel or shared values.
  auto readTone = [&](const std::wstring& qualifier, int64_t& b, int64_t& c, double& g) {
    if (!r.Int((L"//Brightness" + qualifier + L"/Range/Value").c_str(), b)) {
      return fail(L"ConvertXmlToSettings failed to find current Brightness value");
    }
    if (!r.Int((L"//Contrast" + qualifier + L"/Range/Value").c_str(), c)) {
      return fail(L"ConvertXmlToSettings failed to find current Contrast value");
    }
    if (!r.Number((L"//GammaCorrection" + qualifier + L"/Range/Value").c_str(), g)) {
      return fail(L"ConvertXmlToSettings failed to find current Gamma value");
    }
    return true;
  };
  // Per-channel values apply only to colour with an RGBChannel element. Each channel combines with
  // Main as b[ch] + b[Main] - 128, clamped to 0..255; for example, Main 140 and Red 100 give 112.
  // Gammas multiply, so 1.2 × 0.9 = 1.08.
  if (conv.color && r.Exists(L"//RGBChannel/Enum/Value")) {
    const WCHAR* names[] = {L"Main", L"Red", L"Green", L"Blue"};
    int64_t b[4], c[4];
    double g[4];
    for (int n = 0; n < 4; ++n) {
      if (!readTone(std::wstring(L"[@DependsOnValue='") + names[n] + L"']", b[n], c[n], g[n])) return false;
    }
    for (int ch = 0; ch < 3; ++ch) {
      tone[ch].brightness = static_cast<int>(std::clamp<int64_t>(b[ch + 1] + b[0] - 128, 0, 255));
      tone[ch].contrast = static_cast<int>(std::clamp<int64_t>(c[ch + 1] + c[0] - 128, 0, 255));
      tone[ch].gamma = g[ch + 1] * g[0];
    }
  } else {
    int64_t b, c;
    double g;
    if (!readTone(L"", b, c, g)) return false;
    for (ChannelTone& t : tone) {
      t.brightness = static_cast<int>(std::clamp<int64_t>(b, 0, 255));
      t.contrast = static_cast<int>(std::clamp<int64_t>(c, 0, 255));
      t.gamma = g;
    }
  }
  // The window's own brightness and contrast are zero; tone goes into the gamma tables through
  // TransformGamma.
  w.Brightness = 0;
  w.Contrast = 0;
  // Missing levels default to 255 and 0; values read are truncated to a byte.
  conv.white = static_cast<BYTE>(r.IntOr(L"//WhiteLevel/Range/Value", 255));
  conv.black = static_cast<BYTE>(r.IntOr(L"//BlackLevel/Range/Value", 0));

  int64_t value = 0;
  // Exposure, highlight and shadow are required and are truncated to the width of their fields.
  if (!r.Int(L"//Exposure/Red/Range/Value", value)) return fail(L"ConvertXmlToSettings failed to find current Exposure Red value");
  w.RExposure = static_cast<uint16_t>(value);
  if (!r.Int(L"//Exposure/Green/Range/Value", value)) return fail(L"ConvertXmlToSettings failed to find current Exposure Green value");
  w.GExposure = static_cast<uint16_t>(value);
  if (!r.Int(L"//Exposure/Blue/Range/Value", value)) return fail(L"ConvertXmlToSettings failed to find current Exposure Blue value");
  w.BExposure = static_cast<uint16_t>(value);
  if (!r.Int(L"//Highlight/Range/Value", value)) return fail(L"ConvertXmlToSettings failed to find current Highlight value");
  w.Highlight = static_cast<BYTE>(value);
  if (!r.Int(L"//Shadow/Range/Value", value)) return fail(L"ConvertXmlToSettings failed to find current Shadow value");
  w.Shadow = static_cast<BYTE>(value);

  // 128 is sent for every composition except line art, which reads its threshold; a threshold of 0
  // is sent as 1.
  w.Threshold = 128;
  if (w.ImageComp == kCompLineArt) {
    if (!r.Int(L"//Threshold/Range/Value", value)) return fail(L"ConvertXmlToSettings failed to find current Threshold value");
    w.Threshold = value == 0 ? 1 : static_cast<BYTE>(value);
  }

  if (!r.Text(L"//Filters/Enum/Value[@IsCurrent=\"true\"]", text)) {
    return fail(L"ConvertXmlToSettings failed to find current Filter value");
  }
  // The feeder bit is set for every source except the flatbed. Colour sets the colour bit and
  // ignores the filter. Otherwise the filter text chooses the added value, and any text other than
  // Red, Green or Blue gets 0x30.
  w.ADF = kAdfBase | (conv.isFlatbed ? 0 : kAdfFeeder);
  if (conv.color) {
    w.ADF |= kAdfColor;
  } else if (text == L"Red") {
    w.ADF |= 0x08;
  } else if (text == L"Green") {
    w.ADF |= 0x10;
  } else if (text == L"Blue") {
    w.ADF |= 0x18;
  } else {
    w.ADF |= 0x30;
  }

  return true;
}

void CScannerSettings_HX::ConvertCounts(SourceConversion& c) {
  HexlorWindowDescriptor& w = c.w;
  const HexlorInq& inq = c.inq;
  const bool color = c.color;
  const bool duplex = c.duplex;
  const bool compressed = c.compressed;
  const int64_t resolution = c.resolution;
  // The pixel granule comes from the inquiry's bound for the composition. Compressed data on a
  // driver that is not new-generation, or that has no owner, uses 8 instead.
  int64_t granule = color ? inq.ColorPixelBound : w.ImageComp == kCompGray ? inq.GrayPixelBound : inq.LineartPixelBound;
  const bool newGeneration = m_pOwner && m_pOwner->IsNewGeneration();
  if (compressed && !newGeneration) granule = 8;

  // Duplex counts the lines of both sides; for example, 3300000 × 2 / 1000 = 6600.
  int64_t lines = c.linesTimes1000 * (duplex ? 2 : 1) / 1000;
  if (!compressed) {
    if (duplex && m_dwDuplexLinesPerSide > 1) {
      // Uncompressed duplex rounds up to whole pairs of per-side groups; for example, 6600 lines
      // with 32 per side gives a multiple of 64, which is 6656. Compressed data rounds to 16 lines
      // for duplex and 8 for simplex.
      lines = RoundUp(lines, 2 * static_cast<int64_t>(m_dwDuplexLinesPerSide));
    } else if (!duplex && m_dwSimplexLineGranule > 1) {
      lines = RoundUp(lines, m_dwSimplexLineGranule);
    }
  } else {
    lines = RoundUp(lines, duplex ? 16 : 8);
  }
  // For example, 2550 pixels with granule 8 gives 2552.
  const int64_t pixels = RoundUp(c.pixelsTimes1000 / 1000, granule);
  // Width is recomputed from the rounded pixels: 2552 × 1200 / 300 = 10208.
  w.Width = static_cast<uint32_t>(pixels * 1200 / resolution);
  // Colour takes 3 bytes per pixel, grey 1, and line art 8 pixels per byte rounded up: 2552
  // line-art pixels give 319 bytes.
  const int64_t bytesPerLine = color ? pixels * 3 : w.ImageComp == kCompLineArt ? (pixels + 7) / 8 : pixels;
  // Byte and line counts are split into a low word and a high byte, so only 24 bits of each are
  // sent.
  w.PixelNum = static_cast<uint16_t>(bytesPerLine & 0xFFFF);
  w.HiBytePixelNum = static_cast<BYTE>((bytesPerLine >> 16) & 0xFF);
  w.LineNum = static_cast<uint16_t>(lines & 0xFFFF);
  w.HiByteLineNum = static_cast<BYTE>((lines >> 16) & 0xFF);
  w.BackgroundLines = 0;
  // Length is recomputed per side from the rounded lines: 6656 × 1200 / 300 / 2 = 13312.
  w.Length = static_cast<uint32_t>(lines * 1200 / resolution / (duplex ? 2 : 1));

}

void CScannerSettings_HX::TransformGamma(const SourceConversion& c, BYTE (*pGamma)[kGammaTableBytes]) {
  // With two-byte entries only the value byte is a level; the leading zero
  // byte must stay zero.
  const bool wide = HasWideGammaEntries();
  // Every level passes through the channel's tone curve. Results below the black level become 0
  // and results above the white level become 255.
  for (int ch = 0; ch < 3; ++ch) {
    BYTE* table = pGamma[ch];
    // Wide tables step two bytes at a time from index 1, so only the value bytes change.
    for (int i = wide ? 1 : 0; i < kGammaTableBytes; i += wide ? 2 : 1) {
      const ChannelTone& tone = c.tone[ch];
      int v = ComputeToneCurvePoint(table[i], tone.brightness, tone.contrast, tone.gamma);
      if (v < c.black) v = 0;
      if (v > c.white) v = 255;
      table[i] = static_cast<BYTE>(v);
    }
  }

}

bool CScannerSettings_HX::ConvertBitDepthReduction(SourceConversion& c) {
  HexlorWindowDescriptor& w = c.w;
  const HexlorInq& inq = c.inq;
  std::wstring& text = c.text;
  // Only line art reads a bit-depth reduction; other compositions keep what the earlier steps set.
  if (w.ImageComp != kCompLineArt) return true;
  if (!c.r.Text(L"//BitDepthReductions/Enum/Value[@IsCurrent=\"true\"]", text)) {
    return ConvertFailed(L"ConvertXmlToSettings failed to find current Bitdepth reduction value");
  }
  if (text == L"Threshold") {
    // nothing more
  } else if (text == L"ErrorDiffusion") {
    // Error diffusion becomes halftone composition with the inquiry's HalftoneNum.
    w.ImageComp = kCompHalftone;
    w.HalftoneNum = inq.HalftoneNum;
  } else if (text.compare(0, 8, L"Halftone") == 0) {
    // The text after the first 8 characters is the pattern number; for example, "Halftone3" gives
    // 3, which must be at least 0 and below the inquiry's HalftoneNum.
    const int64_t pattern = ParseIntText(text.substr(8));
    if (pattern < 0 || pattern >= inq.HalftoneNum) {
      PXLOG_ERROR(L"ConvertXmlToSettings failed because of bad HalftoneNum=%d", static_cast<int>(pattern));
      return false;
    }
    w.ImageComp = kCompHalftone;
    w.HalftoneNum = static_cast<uint16_t>(pattern);
  } else {
    return ConvertFailed(L"ConvertXmlToSettings failed because of unsupported Bitdepth reduction");
  }
  return true;
}
