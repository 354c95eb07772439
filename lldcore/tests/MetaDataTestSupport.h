// A driver object without a device for the metadata generation: the
// settings are the model's defaults with a few edits, and the scan state the
// image read would keep is set directly.  Shared by the tests and the
// benchmarks.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CScannerLLD.h"
#include "CScannerSettings_HX.h"
#include "model/px480n.h"
#include "SettingsTestSupport.h"

namespace metadata_test {

using namespace settings_test;

// The settings a test scans with, as edits of the model's defaults.
struct ScanSetup {
  enum Mode { kMono, kGray, kColor } mode = kColor;
  bool duplex = false;
  const wchar_t* frameLeft = L"0";
  const wchar_t* frameTop = L"0";
  bool zeroBitDepth = false;
  bool overscanAbility = false;
  bool topOverscan = false;
};

inline std::wstring SettingsText(const ScanSetup& setup) {
  std::wstring xml = SupportedSettings();
  // Only one stream of each side is set: Mono by default.
  xml = ReplaceAll(xml, L"BitDepth=\"1\" IsSet=\"true\"", L"BitDepth=\"1\"");
  const wchar_t* prefix = setup.mode == ScanSetup::kColor ? L"Color" : setup.mode == ScanSetup::kGray ? L"Gray" : L"Mono";
  for (const wchar_t* n : {L"1", L"2"}) {
    const std::wstring id = std::wstring(L"ID=\"") + prefix + n + L"\"";
    xml = Replace(xml, id, id + L" IsSet=\"true\"");
  }
  if (setup.duplex) xml = Replace(xml, L"ID=\"Back1\" Type=\"Back\"", L"ID=\"Back1\" Type=\"Back\" IsSet=\"true\"");
  xml = ReplaceAll(xml, L"<Left Default=\"0\">0</Left>", std::wstring(L"<Left Default=\"0\">") + setup.frameLeft + L"</Left>");
  xml = ReplaceAll(xml, L"<Top Default=\"0\">0</Top>",
                   std::wstring(L"<Top Default=\"0\"") + (setup.topOverscan ? L" OverScan=\"On\"" : L"") + L">" +
                       setup.frameTop + L"</Top>");
  if (setup.zeroBitDepth) xml = ReplaceAll(xml, L"BitDepth=\"24\"", L"BitDepth=\"0\"");
  return xml;
}

// Settings whose current form is kept even where the window cannot be made
// from it, to reach the generation with what the device would refuse.
class LenientSettings : public CScannerSettings_HX {
 public:
  bool ConvertXmlToSettings(const WCHAR* strCurrentSettings) override {
    CScannerSettings_HX::ConvertXmlToSettings(strCurrentSettings);
    return true;
  }
};

// A driver object without a device: the test sets the scan state the read
// would have kept.
class MetaDataDriver : public CScannerLLD {
 public:
  explicit MetaDataDriver(const ScanSetup& setup) : CScannerLLD(px::model::DevicePath(L"META0001")) {
    if (setup.zeroBitDepth) m_pSettings = std::make_unique<LenientSettings>();
    m_owner.resource = SettingsText(setup);
    HexlorInq inq = Inquiry();
    if (setup.overscanAbility) inq.AbilityEx5 = 0x04;
    m_bInit = InitSettings(*Settings(), m_owner, inq);
  }

  using CZYNHexlorLLD::m_Read;
  using CZYNHexlorLLD::m_bBlockInterleave;
  using CZYNHexlorLLD::m_bPageSideOrder;
  using CZYNHexlorLLD::m_dwInterleaveLines;
  using CZYNHexlorLLD::m_MetaDataCache;

  bool m_bInit = false;

 private:
  Owner m_owner;
};

inline HexlorWindowDescriptor Window(uint16_t dpi, uint32_t bytesPerLine, uint32_t lines, bool duplex,
                              uint8_t compressType = 0) {
  HexlorWindowDescriptor w;
  std::memset(&w, 0, sizeof(w));
  w.XRes = dpi;
  w.YRes = dpi;
  w.PixelNum = static_cast<uint16_t>(bytesPerLine & 0xFFFF);
  w.HiBytePixelNum = static_cast<uint8_t>(bytesPerLine >> 16);
  w.LineNum = static_cast<uint16_t>(lines & 0xFFFF);
  w.HiByteLineNum = static_cast<uint8_t>(lines >> 16);
  w.SetCapEx1 = duplex ? 0x10 : 0;
  w.ADF = 0x80;
  w.CompressType = compressType;
  return w;
}

// The scan state of one block, as the read keeps it.
struct BlockState {
  DWORD page = 1;
  bool feederPage = false;
  DWORD feederPages = 0;
  bool back = false;
  DWORD frontLines = 0, frontBytes = 0, backLines = 0, backBytes = 0;
  bool blockInterleave = false;
  bool pageSideOrder = false;
};

inline void Apply(MetaDataDriver& d, const BlockState& s) {
  d.m_Read.pageNumber = s.page;
  d.m_Read.feederPage = s.feederPage;
  d.m_Read.feederPages = s.feederPages;
  d.m_Read.backSide = s.back;
  d.m_Read.side[0].lines = s.frontLines;
  d.m_Read.side[0].bytes = s.frontBytes;
  d.m_Read.side[1].lines = s.backLines;
  d.m_Read.side[1].bytes = s.backBytes;
  d.m_bBlockInterleave = s.blockInterleave;
  d.m_dwInterleaveLines = 32;
  d.m_bPageSideOrder = s.pageSideOrder;
}

inline constexpr DWORD kA4Lines = 3508;    // 11.69" at 300 dpi
inline constexpr DWORD kColorLine = 7500;  // 2500 pixels of 24 bits

// A job's blocks as the read produces them: page by page, side by side.
struct JobBlock {
  BlockState state;
  DWORD lines, bytes;
  bool end;
  DWORD a, b;
};

inline std::vector<JobBlock> Job(const ScanSetup& setup, bool interleaved, uint8_t compressType, int pages,
                                 DWORD blockLines = 69) {
  std::vector<JobBlock> blocks;
  for (int page = 1; page <= pages; ++page) {
    BlockState s{.page = DWORD(page), .feederPage = true, .feederPages = DWORD(page - 1),
                 .blockInterleave = interleaved};
    const int sides = setup.duplex && !interleaved ? 2 : 1;
    const DWORD sideLines = interleaved ? 2 * kA4Lines : kA4Lines;
    for (DWORD done = 0; done < sideLines;) {
      for (int side = 0; side < sides; ++side) {
        const DWORD n = std::min(blockLines, sideLines - done);
        s.back = side == 1;
        DWORD& lines = side ? s.backLines : s.frontLines;
        DWORD& bytes = side ? s.backBytes : s.frontBytes;
        const DWORD blockBytes = compressType ? 1000 + n : n * kColorLine;
        lines += n;
        bytes += blockBytes;
        const bool end = done + n == sideLines;
        blocks.push_back({s, n, blockBytes, end, compressType ? 2500u : 0u, end ? kA4Lines - 7 : 0u});
      }
      done += std::min(blockLines, sideLines - done);
    }
  }
  return blocks;
}

}  // namespace metadata_test
