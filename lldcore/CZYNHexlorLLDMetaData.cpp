// The metadata document of an image block: where the block lies in its page
// and side, how its bytes are laid out and what image it belongs to, filled
// into the template the library carries.  The host builds its client's
// raster-block descriptor from nothing else, so every number here must match
// the bytes the read hands over.
#include <cstring>
#include <string>

#include "CMetaDataCache.h"
#include "CScannerSettings_HX.h"
#include "CSettingsDeviceData.h"
#include "CZYNHexlorLLD.h"
#include "common/CFuncTrace.h"
#include "common/MSXML6StoreBSTR.h"

namespace {

constexpr BYTE kSetCapDuplex = 0x10;
constexpr BYTE kAdfScan = 0x80;
constexpr BYTE kAbilityEx5Overscan = 0x04;
constexpr BYTE kCompressNone = 0;
// JPEG of a fixed-length page: the device stops the stream where the paper
// ends and the host makes up the missing lines.
constexpr BYTE kCompressJpegFixedLength = 3;

const wchar_t* const kSideWords[] = {L"Front", L"Back"};

// Exchanges the two words of an order; other texts pass unchanged.
void Turn(std::wstring& text, const wchar_t* one, const wchar_t* other) {
  if (text == one) {
    text = other;
  } else if (text == other) {
    text = one;
  }
}

// Everything one document is made of apart from the settings document.
struct MetaDataInput {
  HexlorWindowDescriptor window;
  DWORD dwLines;
  DWORD dwBytes;
  bool bEndOfImage;
  DWORD valueA;
  DWORD valueB;
  bool both;            // interleaved duplex document
  DWORD bytesPerLine;
  DWORD estimateLines;
  bool duplex;
  bool jpeg;
  BYTE side;            // side word (after a feeder page's reversal)
  bool reversed;        // line and pixel order turned
  bool overscan;
};

// One generation: the template and the settings document in two stores,
// failures logged through the driver object.
class MetaDataBuilder {
 public:
  MetaDataBuilder(CLogClient& log, const MetaDataInput& in) : m_log(log), m_in(in) {}

  bool Fill(const std::wstring& templateText, const std::wstring& settingsText,
            const std::wstring& documentSource, const MetaDataNumbers& numbers,
            std::wstring& document);

 private:
  bool Fail(const wchar_t* format, const wchar_t* what = L"") {
    if ((m_log._getFeatureFlag() & LogEntryError) && m_log.GetLogObject()) {
      m_log._LogFmtError((std::wstring(L"GenerateMetaData failed because ") + format).c_str(), what);
    }
    return false;
  }
  bool SetString(const wchar_t* path, const wchar_t* name, const std::wstring& value) {
    return m_meta.SetElementText(path, value.c_str()) || Fail(L"SetString(%s) failed", name);
  }
  bool SetInt(const wchar_t* path, const wchar_t* name, DWORD value) {
    return m_meta.SetElementInt(path, static_cast<LONG>(value)) || Fail(L"SetInt(%s) failed", name);
  }
  // Moves the settings store to a selection made from its context.
  bool Select(const std::wstring& xpath) {
    return m_settings.SelectNodes(xpath.c_str()) || Fail(L"SetContext(%s) failed", xpath.c_str());
  }
  bool ContextId(const wchar_t* list, std::wstring& id) {
    CComBSTR value;
    if (!m_settings.GetAttribute(L"ID", value) || value.Length() == 0) {
      return Fail(L"strTemp.find(%s) failed", list);
    }
    id.assign(value.m_str, value.Length());
    return true;
  }
  bool CurrentValue(const wchar_t* list, std::wstring& text) {
    CComBSTR value;
    const std::wstring xpath = std::wstring(list) + L"/Enum/Value[@IsCurrent=\"true\"]";
    if (!m_settings.GetElementText(xpath.c_str(), value)) return Fail(L"GetString(%s) failed", xpath.c_str());
    text.assign(value.m_str ? value.m_str : L"", value.Length());
    return true;
  }
  // From a document source item: the set image source of the side and its
  // set stream, which becomes the context.
  bool SelectStream(const wchar_t* sideWord, std::wstring& imageSourceId, std::wstring& streamId);
  // From a stream item: its format, bits per pixel, width and frame position.
  bool WriteStreamFormat();

  CLogClient& m_log;
  const MetaDataInput& m_in;
  MSXML6StoreBSTR m_meta;
  MSXML6StoreBSTR m_settings;
};

bool MetaDataBuilder::SelectStream(const wchar_t* sideWord, std::wstring& imageSourceId,
                                   std::wstring& streamId) {
  return Select(std::wstring(L".//Item[@Name=\"ImageSource\"][@Type=\"") + sideWord +
                L"\"][@IsSet=\"true\"]") &&
         ContextId(L"ImageSources", imageSourceId) &&
         Select(L".//Item[@Name=\"Stream\"][@IsSet=\"true\"]") && ContextId(L"Streams", streamId);
}

bool MetaDataBuilder::WriteStreamFormat() {
  if (!Select(L"Format")) return false;
  std::wstring pixels, text;
  if (!CurrentValue(L"Pixels", pixels) || !SetString(L"Format/Pixels", L"Pixels", pixels)) return false;
  // A single channel has no interleave; the template's word stays.
  if (pixels != L"SingleChannel") {
    if (!CurrentValue(L"Interleaves", text) || !SetString(L"Format/Interleave", L"Interleave", text)) {
      return false;
    }
  }
  const LONG alignment = m_settings.GetElementInt(L"Alignments/Range/Value", 0);
  if (alignment < 1) return Fail(L"GetInt(%s) failed", L"Alignments/Range/Value");
  if (!SetInt(L"Format/Alignment", L"Alignment", static_cast<DWORD>(alignment))) return false;
  if (!SetString(L"Format/Compression", L"Compression", m_in.jpeg ? L"JPG" : L"None")) return false;

  // The first sheet of a feeder job comes out of the paper path turned over.
  if (!CurrentValue(L"LineOrders", text)) return false;
  if (m_in.reversed) Turn(text, L"TopDown", L"BottomUp");
  if (!SetString(L"Format/LineOrder", L"LineOrder", text)) return false;
  if (!CurrentValue(L"PixelOrders", text)) return false;
  if (m_in.reversed) Turn(text, L"LeftRight", L"RightLeft");
  if (!SetString(L"Format/PixelOrder", L"PixelOrder", text)) return false;
  if (!CurrentValue(L"PixelGenders", text) || !SetString(L"Format/PixelGender", L"PixelGender", text)) {
    return false;
  }
  if (!CurrentValue(L"BitOrders", text) || !SetString(L"Format/BitOrder", L"BitOrder", text)) return false;

  if (!m_settings.MoveToParent()) return Fail(L"SeekParent() failed");
  const LONG bitDepth = m_settings.GetAttributeInt(L"BitDepth", -1);
  if (bitDepth < 0) return Fail(L"GetAttributeInt(kBITDEPTH) failed");
  // A stream without bits per pixel cannot describe its lines.
  if (bitDepth == 0) return Fail(L"BitDepth(%s) is 0", L"Stream");
  if (!SetInt(L"Format/BitsPerPixel", L"BitsPerPixel", static_cast<DWORD>(bitDepth))) return false;
  if (!m_in.jpeg &&
      !SetInt(L"ImageDimensions/Width", L"Width", m_in.bytesPerLine * 8 / static_cast<DWORD>(bitDepth))) {
    return false;
  }
  // Frame positions are thousandths of an inch; the document counts pixels.
  const LONG left = m_settings.GetElementInt(L"Frame/Left", -1);
  if (left < 0) return Fail(L"GetInt(%s) failed", L"Frame/Left");
  const LONG top = m_settings.GetElementInt(L"Frame/Top", -1);
  if (top < 0) return Fail(L"GetInt(%s) failed", L"Frame/Top");
  return SetInt(L"ImageDimensions/Left", L"Left",
                static_cast<DWORD>(uint64_t(left) * m_in.window.XRes.get() / 1000)) &&
         SetInt(L"ImageDimensions/Top", L"Top",
                static_cast<DWORD>(uint64_t(top) * m_in.window.YRes.get() / 1000));
}

bool MetaDataBuilder::Fill(const std::wstring& templateText, const std::wstring& settingsText,
                           const std::wstring& documentSource, const MetaDataNumbers& numbers,
                           std::wstring& document) {
  if (!m_meta.LoadXml(templateText.c_str()) || !m_meta.MoveToRoot()) {
    return Fail(L"ParseXML(strMetaData) failed");
  }
  if (!m_settings.LoadXml(settingsText.c_str()) || !m_settings.MoveToRoot()) {
    return Fail(L"ParseXML(strCurrenSet) failed");
  }

  if (!SetInt(L"EstimateLength", L"EstimateLength", m_in.estimateLines) ||
      !SetInt(L"EstimateImageSize", L"EstimateImageSize", m_in.bytesPerLine * m_in.estimateLines) ||
      !SetString(L"Address/Side", L"Side", m_in.both ? L"Both" : kSideWords[m_in.side]) ||
      !SetString(L"Address/ScanMode", L"ScanMode", m_in.duplex ? L"Duplex" : L"Simplex") ||
      !SetString(L"Address/OverScan", L"OverScan", m_in.overscan ? L"On" : L"Off") ||
      !SetInt(L"Format/BytesPerLine", L"BytesPerLine", m_in.bytesPerLine) ||
      !SetInt(L"Resolutions/X", L"X", m_in.window.XRes.get()) ||
      !SetInt(L"Resolutions/Y", L"Y", m_in.window.YRes.get())) {
    return false;
  }

  // The ID becomes part of a selection: one that could end its quoted
  // literal names no document source of ours.
  if (documentSource.find_first_of(L"\"") != std::wstring::npos) {
    return Fail(L"SetContext(%s) failed", documentSource.c_str());
  }
  if (!Select(L"//Item[@Name=\"DocumentSource\"][@ID=\"" + documentSource + L"\"]")) return false;
  std::wstring documentSourceId;
  if (!ContextId(L"DocumentSources", documentSourceId)) return false;
  std::wstring imageSourceId, streamId;
  if (m_in.both) {
    XmlStoreContext* source = m_settings.SaveContext();
    std::wstring backImageSourceId, backStreamId;
    bool ok = SelectStream(L"Back", backImageSourceId, backStreamId);
    if (ok) {
      m_settings.RestoreContext(source);
      ok = SelectStream(L"Front", imageSourceId, streamId);
    }
    m_settings.FreeContext(source);
    if (!ok || !SetString(L"Address/DocumentSource", L"DocumentSource", documentSourceId) ||
        !SetString(L"Address/ImageSource", L"ImageSource", L"") ||
        !SetString(L"Address/Stream", L"Stream", L"") ||
        !SetString(L"Address/ImageSourceBackSide", L"ImageSourceBackSide", backImageSourceId) ||
        !SetString(L"Address/StreamBackSide", L"StreamBackSide", backStreamId) ||
        !SetString(L"Address/ImageSourceFrontSide", L"ImageSourceFrontSide", imageSourceId) ||
        !SetString(L"Address/StreamFrontSide", L"StreamFrontSide", streamId)) {
      return false;
    }
  } else if (!SelectStream(kSideWords[m_in.side], imageSourceId, streamId) ||
             !SetString(L"Address/DocumentSource", L"DocumentSource", documentSourceId) ||
             !SetString(L"Address/ImageSource", L"ImageSource", imageSourceId) ||
             !SetString(L"Address/Stream", L"Stream", streamId)) {
    return false;
  }

  if (!WriteStreamFormat()) return false;

  // A JPEG stream has no lines the host could address: blocks are placed
  // by byte.
  if (m_in.jpeg) {
    for (const wchar_t* path : {L"/Result/Address/NumberOfLines", L"/Result/Format/BytesPerLine"}) {
      if (m_meta.SelectNodes(path) && !m_meta.DeleteNode()) return Fail(L"DeleteNode(%s) failed", path);
    }
    m_meta.MoveToRoot();
  }

  if (m_settings.MoveToRoot() &&
      m_settings.SelectNodes(L"./UseDUDGammaTable/Enum/Value[.='On'][@IsCurrent='true']")) {
    if (!m_meta.SetElementInt(L"GammaApplied", 1)) return Fail(L"SetContext GammaApplied failed  ");
  }

  for (int slot = 0; slot < kMetaSlotCount; ++slot) {
    if (!numbers.Has(slot)) continue;
    const MetaDataSlotInfo& info = MetaDataSlotOf(slot);
    if (!m_meta.SetElementInt(info.path, numbers.value[slot])) {
      // The template has every one of them; only the core numbers matter.
      if (slot == kMetaPage) {
        Fail(L"SetInt(%s) failed", info.name);
      } else if (slot != kMetaAddLines && slot != kMetaByteOffset && slot != kMetaNumberOfBytes) {
        return Fail(L"SetInt(%s) failed", info.name);
      }
    }
  }

  CComBSTR text;
  if (!m_meta.GetXml(text)) return Fail(L"GetXml() failed");
  document.assign(text.m_str ? text.m_str : L"", text.Length());
  return true;
}

// The number of a DWORD count as the document writes it.
LONG Number(DWORD value) { return static_cast<LONG>(value); }

}  // namespace

bool CZYNHexlorLLD::GenerateMetaData(HexlorWindowDescriptor window, DWORD dwLines, DWORD dwBytes,
                                     bool bEndOfImage, BSTR* pstrMetaData,
                                     const std::wstring& strDocumentSource, DWORD valueA,
                                     DWORD valueB, DWORD valueC) {
  const bool duplex = (window.SetCapEx1 & kSetCapDuplex) != 0;
  if (duplex && m_bBlockInterleave && window.CompressType == kCompressNone) {
    return GenerateMetaDataBoth(window, dwLines, dwBytes, bEndOfImage, pstrMetaData,
                                strDocumentSource, valueA, valueB, valueC);
  }
  return BuildMetaData(false, window, dwLines, dwBytes, bEndOfImage, pstrMetaData,
                       strDocumentSource, valueA, valueB);
}

bool CZYNHexlorLLD::GenerateMetaDataBoth(HexlorWindowDescriptor window, DWORD dwLines,
                                         DWORD dwBytes, bool bEndOfImage, BSTR* pstrMetaData,
                                         const std::wstring& strDocumentSource, DWORD valueA,
                                         DWORD valueB, DWORD) {
  return BuildMetaData(true, window, dwLines, dwBytes, bEndOfImage, pstrMetaData,
                       strDocumentSource, valueA, valueB);
}

bool CZYNHexlorLLD::BuildMetaData(bool both, const HexlorWindowDescriptor& window, DWORD dwLines,
                                  DWORD dwBytes, bool bEndOfImage, BSTR* pstrMetaData,
                                  const std::wstring& strDocumentSource, DWORD valueA,
                                  DWORD valueB) {
  bool ok = false;
  const wchar_t* traced = L"";
  CFuncTraceHolder trace(CreateFuncTrace(L"GenerateMetaData"));
  if (trace) {
    trace->SetReturnBool(&ok, L"dwLines = %d, bEndOfImage = %d, pstrMetaData = 0x%X", dwLines,
                         bEndOfImage ? 1 : 0, static_cast<unsigned>(reinterpret_cast<uintptr_t>(pstrMetaData)));
    trace->AddOutputParams({{L"*pstrMetaData = \r\n%s", &traced, CFuncTrace::KindPointer}});
  }
  if (pstrMetaData == nullptr) return false;
  *pstrMetaData = nullptr;

  MetaDataInput in{};
  std::memcpy(&in.window, &window, sizeof(window));
  in.dwLines = dwLines;
  in.dwBytes = dwBytes;
  in.bEndOfImage = bEndOfImage;
  in.valueA = valueA;
  in.valueB = valueB;
  in.both = both;
  in.duplex = both || (window.SetCapEx1 & kSetCapDuplex) != 0;
  in.jpeg = !both && window.CompressType != kCompressNone;
  in.bytesPerLine = window.BytesPerLine();
  const DWORD windowLines = window.Lines();
  in.estimateLines = in.duplex ? windowLines >> 1 : windowLines;

  // The first sheet of a feeder job runs through the paper path the other
  // way round: its sides swap (duplex) and its lines and pixels come
  // reversed, unless the settings describe a flatbed beside the feeder.
  const bool feederTurn = m_Read.pageNumber == 1 && m_Read.feederPage && !m_pSettings->m_bAdfAndFlatbed;
  const BYTE counterSide = both ? 0 : (m_Read.backSide ? 1 : 0);
  in.side = (feederTurn && in.duplex && !both) ? BYTE(counterSide ^ 1) : counterSide;
  in.reversed = feederTurn;
  const bool overscanAbility = (m_pSettings->DeviceData().Inquiry().AbilityEx5 & kAbilityEx5Overscan) != 0;
  in.overscan = overscanAbility && m_pSettings->GetTopOverscanAmount() != 0 &&
                (both || (window.ADF & kAdfScan) != 0);

  const DWORD sideLines = m_Read.side[counterSide].lines;
  const DWORD sideBytes = m_Read.side[counterSide].bytes;
  const DWORD lineOffset = sideLines >= dwLines ? sideLines - dwLines : 0;

  MetaDataNumbers numbers;
  numbers.Set(kMetaPage, Number(m_Read.pageNumber));
  numbers.Set(kMetaImage, Number(m_Read.imageNumber));
  const bool adf = strDocumentSource == L"ADF";
  numbers.Set(kMetaImageFromTheStream, Number(adf ? m_Read.pageNumber - m_Read.feederPages : m_Read.pageNumber));
  if (both) {
    // The read hands both sides over as one stream, m_dwInterleaveLines
    // lines of one side and then of the other; its counters are the front
    // side's.  The host de-interleaves by these numbers.
    numbers.Set(kMetaLineOffset, Number(lineOffset));
    numbers.Set(kMetaNumberOfLines, Number(dwLines));
    numbers.Set(kMetaByteOffset, Number(in.bytesPerLine * lineOffset));
    numbers.Set(kMetaNumberOfBytes, Number(in.bytesPerLine * dwLines));
    numbers.Set(kMetaLinesPerSide, Number(m_dwInterleaveLines));
    numbers.Set(kMetaSideOrder, (m_bPageSideOrder && m_Read.pageNumber % 2 == 0) ? 1 : 0);
    numbers.Set(kMetaLength, bEndOfImage ? Number(m_Read.side[0].lines >> 1) : 0);
    numbers.Set(kMetaAddLines, 0);
    numbers.Set(kMetaImageSize, bEndOfImage ? Number(m_Read.side[0].bytes) : 0);
  } else if (!in.jpeg) {
    numbers.Set(kMetaLineOffset, Number(lineOffset));
    numbers.Set(kMetaNumberOfLines, Number(dwLines));
    numbers.Set(kMetaByteOffset, Number(in.bytesPerLine * lineOffset));
    numbers.Set(kMetaNumberOfBytes, Number(in.bytesPerLine * dwLines));
    numbers.Set(kMetaLength, bEndOfImage ? Number(sideLines) : 0);
    numbers.Set(kMetaAddLines, 0);
    numbers.Set(kMetaImageSize, bEndOfImage ? Number(sideBytes) : 0);
  } else {
    // The side's byte counter holds the JPEG stream delivered so far, this
    // block included (header, data and, at the end, the end marker).
    const DWORD earlier = sideBytes >= dwBytes ? sideBytes - dwBytes : 0;
    numbers.Set(kMetaLineOffset, Number(earlier));
    numbers.Set(kMetaByteOffset, Number(earlier));
    numbers.Set(kMetaNumberOfBytes, Number(dwBytes));
    numbers.Set(kMetaWidth, Number(valueA));
    numbers.Set(kMetaLength, bEndOfImage ? Number(valueB) : 0);
    const bool padded = bEndOfImage && window.CompressType == kCompressJpegFixedLength &&
                        in.estimateLines > valueB;
    numbers.Set(kMetaAddLines, padded ? Number(in.estimateLines - valueB) : 0);
    numbers.Set(kMetaImageSize, bEndOfImage ? Number(sideBytes) : 0);
  }

  const std::wstring* settings = m_pSettings->CurrentText();
  if (settings == nullptr) {
    PXLOG_ERROR(L"GenerateMetaData failed because GetCurrent() failed");
    return false;
  }
  MetaDataKey key;
  std::memcpy(&key.window, &window, sizeof(window));
  key.documentSource = strDocumentSource;
  key.mask = numbers.mask;
  key.both = both;
  key.side = in.side;
  key.reversed = in.reversed;
  key.overscan = in.overscan;

  const uint64_t revision = m_pSettings->CurrentRevision();
  *pstrMetaData = m_MetaDataCache.Render(revision, key, numbers);
  if (*pstrMetaData == nullptr) {
    CComBSTR templateText;
    if (!GetXmlResource(IDR_XML_METADATA, &templateText.m_str)) {
      PXLOG_ERROR(L"GenerateMetaData failed because GetXMLfromResources() failed");
      return false;
    }
    std::wstring document;
    MetaDataBuilder builder(*this, in);
    if (!builder.Fill(std::wstring(templateText.m_str, templateText.Length()), *settings,
                      strDocumentSource, numbers, document)) {
      return false;
    }
    m_MetaDataCache.Store(revision, key, numbers, document);
    *pstrMetaData = SysAllocStringLen(document.data(), static_cast<UINT>(document.size()));
    if (*pstrMetaData == nullptr) return false;
  }
  traced = *pstrMetaData;
  ok = true;
  return true;
}
