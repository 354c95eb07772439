// Preparation of a page: the device is brought to a known state (ready,
// paper present, lamp lit, unit reserved), then the window, JPEG tables,
// matrix, gamma tables and trunc lengths go out and the background raster
// is captured.  Also the background filling of short sides.
#include <algorithm>
#include <cstring>
#include <new>

#include "CScannerSettings_HX.h"
#include "CZYNHexlorLLD.h"
#include "HexlorScanBits.h"
#include "JpegTables.h"
#include "platform/comserver.h"

using namespace hexlor_scan;

namespace {

// The device's window descriptor length of this model family.
WORD DescriptorLength(BYTE length71, BYTE length66) {
  return length71 ? kWindowDescriptorLength71 : length66 ? kWindowDescriptorLength66 : kWindowDescriptorLength62;
}

// Bytes of one background line across the whole feeder at the window's
// resolution and composition.
DWORD FeederLineBytes(const HexlorInq& inq, const HexlorWindowDescriptor& d) {
  DWORD bytes = DWORD{inq.ADFMaxWidth.get()} * d.XRes.get() / 300;
  bytes &= ~DWORD{7};
  if (d.ImageComp == kImageCompColour) return bytes * 3;
  // Halftone and error diffusion have one bit per pixel too.
  if (d.ImageComp == kImageCompLineArt || d.ImageComp == kImageCompHalftone) return (bytes + 7) / 8;
  return bytes;
}

// Generation-independent forms of the commands the scan path sends.
struct Commands {
  CHexlorInterface& d;
  bool n;
  bool SetWindow(HexlorWindow w) { return n ? d.SetWindowNew(w) : d.SetWindow(w); }
  bool Reserve(BYTE c) { return n ? d.ReserveUnitNew(c) : d.ReserveUnit(c); }
  bool Release(BYTE c) { return n ? d.ReleaseUnitNew(c) : d.ReleaseUnit(c); }
  bool Reset() { return n ? d.ResetFWNew() : d.ResetUnit(); }
  bool LampStatus(BYTE* s) { return n ? d.ReadLampStatusNew(s) : d.ReadLampStatus(s); }
  bool Calibration(HexlorCalibrationFormat& f) { return n ? d.ReadCalibrationFormatNew(f) : d.ReadCalibrationFormat(f); }
  bool Matrix(const WORD* m) { return n ? d.SendMatrixNew(m) : d.SendMatrix(m); }
  bool Gamma(const BYTE* r, const BYTE* g, const BYTE* b, WORD len) {
    return n ? d.SendGammaTablesNew(r, g, b, len) : d.SendGammaTables(r, g, b, len);
  }
  bool Trunc(bool head, DWORD len) { return n ? d.SendTruncLenNew(head, len) : d.SendTruncLen(head, len); }
  bool Quant(const BYTE* t) { return n ? d.SendJPEGQuantizationTablesNew(t) : d.SendJPEGQuantizationTables(t); }
  bool Raster(BYTE* b, DWORD len) { return n ? d.ReadBackgroundRasterNew(b, len) : d.ReadBackgroundRaster(b, len); }
};

}  // namespace

DWORD CZYNHexlorLLD::GetLuminanceQuantTable(const BYTE** table) {
  *table = m_LuminanceQuant;
  return sizeof(m_LuminanceQuant);
}

DWORD CZYNHexlorLLD::GetChrominanceQuantTable(const BYTE** table) {
  *table = m_ChrominanceQuant;
  return sizeof(m_ChrominanceQuant);
}

void CZYNHexlorLLD::GetGammaTables(BYTE** red, BYTE** green, BYTE** blue, WORD* size) {
  m_pSettings->GetGammaTable(red, green, blue, size);
}

// ---- Media check ----------------------------------------------------------------

LLDError CZYNHexlorLLD::MediaCheck(BYTE* status, BYTE checkType) {
  *status = 0;
  const bool ok = m_bNewGeneration ? m_HexlorScanner.MediaCheckNew(status)
                                   : m_HexlorScanner.MediaCheck(status, checkType);
  if (!ok) {
    return m_HexlorScanner.m_ulLastError != 0 ? m_HexlorScanner.m_ulLastError : LLDERR_LLD_FAILURE;
  }
  return LLDERR_OK;
}

// ---- Preparation ------------------------------------------------------------------

HexlorWindow CZYNHexlorLLD::ScanWindowCopy() {
  HexlorWindow window;
  std::memset(&window, 0, sizeof window);
  window.Data.Length = DescriptorLength(m_bWindowLength71, m_bWindowLength66);
  window.Desc = m_pSettings->GetWindowDescription()->Desc;
  // The fixed-length flag is the driver's business: the device fills nothing.
  window.Desc.Reserved2[0] = 0;
  return window;
}

void CZYNHexlorLLD::AllocateBackground(DWORD size) {
  m_BackgroundData.clear();
  m_BackgroundData.shrink_to_fit();
  try {
    m_BackgroundData.resize(size);
  } catch (const std::bad_alloc&) {
    SCAN_FAIL(LLDERR_OUT_OF_MEMORY, L"ReadBackground failed because malloc(%d) failed", static_cast<int>(size));
  }
}

void CZYNHexlorLLD::StopIfCallerGone(const wchar_t* step) {
  if (px::CoTestCancel() == RPC_E_CALL_CANCELED) {
    SCAN_FAIL(kErrScanCanceled, L"%ls stopped: the client of this call has gone", step);
  }
}

LLDError CZYNHexlorLLD::PrepareScan() {
  try {
    StopIfCallerGone(L"PrepareScan");
    if (m_dwBoundary == kBoundaryJobEnd) {
      m_Read.deferredError = 0;
      m_Read.deferredErrorCode = 0;
      m_pSettings->m_bUseSecondSource = false;
    }
    HexlorWindow window = ScanWindowCopy();
    const BYTE media = BringDeviceToScan(window);
    ChoosePageWindow(window, media);
    SendPageWindow(window);
    SendPageTables();
    StartPageScan(window);
    return LLDERR_OK;
  } catch (const ScanFailure& failure) {
    return failure.code;
  }
}

BYTE CZYNHexlorLLD::BringDeviceToScan(const HexlorWindow& window) {
  CScannerSettings_HX& settings = *m_pSettings;
  CHexlorInterface& dev = m_HexlorScanner;
  const HexlorInq& inq = dev.m_Inquiry;
  Commands cmd{dev, m_bNewGeneration != 0};
  const bool jobStart = m_dwBoundary == kBoundaryJobEnd;

  if (const DWORD e = dev.WaitForUnitReady()) {
    SCAN_FAIL(e, L"PrepareScan failed because WaitForUnitReady() failed");
  }

  if (jobStart) {
    // The scanner keeps a page reserved until someone releases it, and it
    // knows nothing of the client that reserved it: a client that died in
    // the middle of a page leaves the sheet half read, and this job's
    // reservation would carry on with the rest of it as if it were a page.
    // Releasing first ejects such a sheet, so every job starts from whole
    // sheets; with nothing reserved the release changes nothing.
    ScopedCommandTimeout release(dev, m_dwReleaseTimeout);
    if (!cmd.Release(kReservePage)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ReleaseUnit() failed");
  }

  BYTE media = 0;
  if (window.Desc.ADF & kAdfFeeder) {
    LLDError e = MediaCheck(&media, 0);
    // A missing ADF cable, and a device that answers an empty feeder with
    // "no paper", both mean: nothing to feed.
    if (e == LLDERR_ADF_CABLE || e == kErrNoPaper) {
      e = LLDERR_OK;
      media = 0;
    }
    if (e != LLDERR_OK) SCAN_FAIL(e, L"PrepareScan failed because MediaCheck() failed");
    if (!(media & kMediaPaper) && !(jobStart && settings.m_bAdfAndFlatbed && settings.m_bTwoSources)) {
      m_nJobPages = 0;
      SCAN_FAIL(kErrNoPaper, L"PrepareScan failed because ADF is empty");
    }
    if (settings.m_bAdfAndFlatbed) {
      m_Read.feederPage = media & kMediaPaper;
    } else {
      m_Read.feederPage = (media & kMediaPositionMask) == kMediaAtFeeder && m_nJobPages == 0;
    }
  }
  if (!jobStart) return media;

  if ((inq.AbilityEx1 & kAbility1LampControl) && !m_bNewGeneration) {
    if (!dev.LampControl(true)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because LampControl() failed");
  }
  ScopedCommandTimeout shortCommands(dev, m_dwShortCommandTimeout);
  BYTE lamp = 0;
  if (!cmd.LampStatus(&lamp)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ReadLampStatus() failed");
  if (lamp == kLampOff || lamp == kLampWarming) {
    SCAN_FAIL(LLDERR_LAMP_WARMING_UP, L"PrepareScan failed because lamp is warming up");
  }
  if (lamp != kLampReady) {
    SCAN_FAIL(kErrLampStatus, L"PrepareScan failed because ReadLampStatus returned byStatus = %d", lamp);
  }
  if (m_bNewGeneration) {
    if (!cmd.Reserve(kReserveJob)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ReserveUnit() failed");
    const bool wantsIP = std::any_of(std::begin(inq.ImageProcessing), std::end(inq.ImageProcessing),
                                     [](BYTE b) { return b != 0; });
    if (wantsIP) {
      BYTE parameters[36] = {};
      if (!dev.SendIPNew(parameters)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because SendIP() failed");
    }
  }
  return media;
}

void CZYNHexlorLLD::ChoosePageWindow(HexlorWindow& window, BYTE media) {
  CScannerSettings_HX& settings = *m_pSettings;
  const HexlorInq& inq = m_HexlorScanner.m_Inquiry;
  Commands cmd{m_HexlorScanner, m_bNewGeneration != 0};
  auto atJobStart = [&] { return m_dwBoundary == kBoundaryJobEnd; };

  // The sheet waiting at the feeder position goes through the other way
  // round: its other side faces the front sensor, and it is a job of its own.
  if (atJobStart() && m_Read.feederPage && !settings.m_bAdfAndFlatbed) {
    BYTE& cap = window.Desc.SetCapEx1;
    if (!(cap & (kCapDuplex | kCapBackOnly))) {
      cap |= kCapBackOnly;
    } else if (cap & kCapBackOnly) {
      cap &= static_cast<BYTE>(~kCapBackOnly);
    }
    cap &= static_cast<BYTE>(~kCapContinuous);
    window.Desc.PagesPerJob = 1;
  }

  if (settings.m_bTwoSources &&
      ((atJobStart() && !m_Read.feederPage) ||
       (m_dwBoundary == kBoundaryPageEnd && m_nJobPages != 0 && !settings.m_bAdfAndFlatbed))) {
    settings.m_bUseSecondSource = true;
    window = ScanWindowCopy();
  }

  const BackgroundKey key{window.Desc.XRes.get(), window.Desc.ImageComp,
                          static_cast<BYTE>(window.Desc.SetCapEx1 & kCapSideBits)};
  if (m_dwBoundary == kBoundaryPageEnd && (media & kMediaPositionMask) == kMediaAtFeeder && m_nJobPages == 1 &&
      !(key == m_BackgroundKey)) {
    // The first page was a feeder page with another window: start over
    // as a job of its own.
    if (!cmd.Reset()) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ResetUnit() failed");
    ScopedCommandTimeout release(m_HexlorScanner, m_dwReleaseTimeout);
    if (!cmd.Release(kReservePage)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ReleaseUnit() failed");
    m_Read.pageReserved = 0;
    if (m_bNewGeneration && !cmd.Release(kReserveJob)) throw ScanFailure{LastDeviceError()};
    m_dwBoundary = kBoundaryJobEnd;
  }

  if (atJobStart() && !(inq.AbilityEx6 & kAbility6Raster) && !(key == m_BackgroundKey)) {
    const DWORD lineBytes = FeederLineBytes(inq, window.Desc);
    AllocateBackground(2 * lineBytes);
    DWORD size = static_cast<DWORD>(m_BackgroundData.size());
    if (const LLDError e = ReadBackground(m_BackgroundData.data(), &size)) {
      SCAN_FAIL(e, L"PrepareScan failed because ReadBackground() failed");
    }
  }
  m_BackgroundKey = key;
}

void CZYNHexlorLLD::SendPageWindow(HexlorWindow& window) {
  CHexlorInterface& dev = m_HexlorScanner;
  const HexlorInq& inq = dev.m_Inquiry;
  Commands cmd{dev, m_bNewGeneration != 0};
  // The window stays with the device from page to page where it can keep it.
  if (m_dwBoundary != kBoundaryJobEnd && (inq.AbilityEx1 & kAbility1KeepsWindow)) return;

  window.Desc.BackgroundLines = (inq.AbilityEx6 & kAbility6Raster) && (window.Desc.ADF & kAdfFeeder) ? 1 : 0;
  const bool jpeg = window.Desc.CompressType != 0;
  const int quality = window.Desc.JPEGQuality;
  if (jpeg) window.Desc.JPEGQuality = 0x80;
  if (!cmd.SetWindow(window)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because SetWindow() failed");
  if (jpeg) {
    BYTE tables[128];
    ComputeQuantTables(quality, tables, tables + 64);
    if (!cmd.Quant(tables)) {
      SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ChrominanceQuantizationTable() failed");
    }
    std::memcpy(m_LuminanceQuant, tables, 64);
    std::memcpy(m_ChrominanceQuant, tables + 64, 64);
  }
  if (m_bNewGeneration) ReadDuplexMode();
}

void CZYNHexlorLLD::ReadDuplexMode() {
  HexlorDuplexTransferMode mode;
  std::memset(&mode, 0, sizeof mode);
  if (!m_HexlorScanner.ReadDuplexTransferMode(mode)) {
    SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ReadDuplexTransferMode() failed");
  }
  std::memcpy(m_DuplexTransferMode, &mode, sizeof m_DuplexTransferMode);
  m_dwInterleaveLines = 1;
  switch (mode.TransferMode) {
    case kDuplexAlternate:
    case kDuplexAlternate7:
      m_bBlockInterleave = 0;
      m_bAlternateSides = 1;
      m_bPageSideOrder = 0;
      break;
    case kDuplexInterleaved:
      m_bBlockInterleave = 1;
      // A chunk of no lines would stall the filling arithmetic.
      m_dwInterleaveLines = std::max<DWORD>(1, mode.Parameter.get());
      m_bPageSideOrder = 0;
      break;
    case kDuplexSequential:
      m_bBlockInterleave = 0;
      m_bAlternateSides = 0;
      m_bPageSideOrder = 0;
      break;
    default: break;
  }
}

void CZYNHexlorLLD::SendPageTables() {
  CScannerSettings_HX& settings = *m_pSettings;
  CHexlorInterface& dev = m_HexlorScanner;
  const HexlorInq& inq = dev.m_Inquiry;
  Commands cmd{dev, m_bNewGeneration != 0};

  // The calibration format is read for the device's sake only.
  HexlorCalibrationFormat calibration;
  if (!cmd.Calibration(calibration)) {
    SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ReadCalibrationFormat() failed");
  }

  ScopedCommandTimeout shortCommands(dev, m_dwShortCommandTimeout);
  const WORD* matrix = settings.GetMartix();
  const bool sendsMatrix = inq.AbilityEx3 & kAbility3Matrix;
  if (sendsMatrix && !cmd.Matrix(matrix)) {
    SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because SendMatrix() failed");
  }
  if (m_dwBoundary != kBoundaryJobEnd) return;

  BYTE *red = nullptr, *green = nullptr, *blue = nullptr;
  WORD length = 0;
  GetGammaTables(&red, &green, &blue, &length);
  if (!cmd.Gamma(red, green, blue, length)) {
    SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because SendGammaTables() failed");
  }
  if (inq.AbilityEx5 & kAbility5TruncLengths) {
    if (!cmd.Trunc(false, settings.GetBottomOverscanAmount() & 0xFFFF)) {
      SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because SendTruncLen(false) failed");
    }
    if (!cmd.Trunc(true, settings.GetTopOverscanAmount() & 0xFFFF)) {
      SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because SendTruncLen(true) failed");
    }
  }
  if (sendsMatrix && !cmd.Matrix(matrix)) {
    SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because SendMatrix() failed");
  }
}

void CZYNHexlorLLD::StartPageScan(const HexlorWindow& window) {
  CHexlorInterface& dev = m_HexlorScanner;
  Commands cmd{dev, m_bNewGeneration != 0};
  if ((dev.m_Inquiry.AbilityEx6 & kAbility6Raster) && m_dwBoundary == kBoundaryJobEnd) {
    const DWORD size = window.Desc.BytesPerLine() * ((window.Desc.SetCapEx1 & kCapDuplex) ? 2 : 1);
    AllocateBackground(size);
    if (!ReadBackgroundRaster(m_BackgroundData.data(), size)) {
      SCAN_FAIL(LastDeviceError(), L"ReadBackground failed because ReadImageData() failed");
    }
  }

  // The reservation draws the sheet in: the last moment a client that
  // went away during the preparation costs none.
  StopIfCallerGone(L"PrepareScan");
  {
    ScopedCommandTimeout shortCommand(dev, m_dwShortCommandTimeout);
    if (!cmd.Reserve(kReservePage)) SCAN_FAIL(LastDeviceError(), L"PrepareScan failed because ReserveUnit() failed");
  }
  m_Read.pageReserved = 1;

  if (!m_bNewGeneration && !dev.Scan(false, true)) {
    const LLDError e = LastDeviceError();
    cmd.Release(kReservePage);
    m_Read.pageReserved = 0;
    SCAN_FAIL(e, L"PrepareScan failed because Scan() failed");
  }
}

// ---- Background ---------------------------------------------------------------------

LLDError CZYNHexlorLLD::ReadBackground(BYTE* buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) {
    PXLOG_ERROR(L"ReadBackground failed because of invalid parameter.");
    return kErrBadArgument;
  }
  CHexlorInterface& dev = m_HexlorScanner;
  const HexlorInq& inq = dev.m_Inquiry;
  Commands cmd{dev, m_bNewGeneration != 0};
  HexlorWindow window = ScanWindowCopy();
  const DWORD lineBytes = FeederLineBytes(inq, window.Desc);
  if (lineBytes > *size / 2) {
    PXLOG_ERROR(L"ReadBackground failed because buffer size is not enough");
    return kErrBadArgument;
  }
  HexlorWindowDescriptor& d = window.Desc;
  d.Width = static_cast<uint32_t>(inq.ADFMaxWidth.get()) * 4;
  d.XStart = 0;
  d.YStart = 0;
  d.PixelNum = static_cast<uint16_t>(lineBytes & 0xFFFF);
  d.HiBytePixelNum = static_cast<BYTE>(lineBytes >> 16);
  d.LineNum = 1;
  d.HiByteLineNum = 0;
  d.BackgroundLines = 0;
  d.PagesPerJob = 1;
  d.MFDenable = 0x40;
  d.SetCapEx1 = static_cast<BYTE>((d.SetCapEx1 & 0x67) | kCapDuplex);
  d.Reserved2[0] = 0;
  // The line is averaged byte by byte: it must come raw, also for a JPEG
  // job, whose raster a later uncompressed job with the same key reuses.
  d.CompressType = 0;
  d.CompressArg = 0;
  d.JPEGQuality = 0;

  LLDError result = LLDERR_OK;
  auto step = [&](bool ok, const wchar_t* text) {
    if (result == LLDERR_OK && !ok) {
      PXLOG_ERROR(L"%ls", text);
      result = dev.m_ulLastError != 0 ? dev.m_ulLastError : LLDERR_LLD_FAILURE;
    }
    return result == LLDERR_OK;
  };
  if (step(cmd.SetWindow(window), L"ReadBackground failed because SetWindow() failed")) {
    HexlorCalibrationFormat calibration;
    step(cmd.Calibration(calibration), L"ReadBackground failed because ReadCalibrationFormat() failed");
  }
  {
    ScopedCommandTimeout shortCommands(dev, m_dwShortCommandTimeout);
    if (result == LLDERR_OK && (inq.AbilityEx3 & kAbility3Matrix)) {
      step(cmd.Matrix(m_pSettings->GetMartix()), L"ReadBackground failed because SendMatrix() failed");
    }
    if (result == LLDERR_OK) {
      BYTE *red = nullptr, *green = nullptr, *blue = nullptr;
      WORD length = 0;
      GetGammaTables(&red, &green, &blue, &length);
      step(cmd.Gamma(red, green, blue, length), L"ReadBackground failed because SendGammaTables() failed");
    }
    if (result == LLDERR_OK) step(cmd.Reserve(kReservePage), L"ReadBackground failed because ReserveUnit() failed");
    if (result == LLDERR_OK && !m_bNewGeneration) {
      step(dev.Scan(false, true), L"ReadBackground failed because Scan() failed");
    }
  }
  if (result == LLDERR_OK) {
    DWORD got = 0;
    bool end = false;
    DWORD a = 0, b = 0, c = 0;
    if (step(ReadImageBlock(buffer, lineBytes, &got, &end, &a, &b, &c),
             L"ReadBackground failed because ReadImageData() failed")) {
      end = false;
      step(ReadImageBlock(buffer + lineBytes, lineBytes, &got, &end, &a, &b, &c),
           L"ReadBackground failed because back side ReadImageData() failed");
    }
  }
  ScopedCommandTimeout release(dev, m_dwReleaseTimeout);
  if (!cmd.Release(kReservePage)) {
    PXLOG_ERROR(L"ReadBackground failed because ReleaseUnit() failed");
    return dev.m_ulLastError != 0 ? dev.m_ulLastError : LLDERR_LLD_FAILURE;
  }
  return result;
}

bool CZYNHexlorLLD::ReadBackgroundRaster(BYTE* buffer, DWORD size) {
  return Commands{m_HexlorScanner, m_bNewGeneration != 0}.Raster(buffer, size);
}

BYTE CZYNHexlorLLD::BackgroundFillValue(bool backSide) {
  const HexlorWindowDescriptor& d = m_pSettings->GetWindowDescription()->Desc;
  const DWORD n = d.BytesPerLine();
  const bool duplex = d.SetCapEx1 & kCapDuplex;
  // The raster holds the front line and, behind it, the back line: two
  // lines of the window when the device read it, two lines across the
  // feeder after the mini-scan.  A simplex window's device raster is the
  // scanned side alone.
  const size_t stored = m_BackgroundData.size();
  const bool oneSide = (m_HexlorScanner.m_Inquiry.AbilityEx6 & kAbility6Raster) && !duplex;
  const size_t lineEnd = oneSide ? stored : stored / 2;
  const size_t first = backSide && !oneSide ? lineEnd : 0;
  const size_t last = std::min<size_t>(first + n, backSide && !oneSide ? stored : lineEnd);
  const BYTE* line = m_BackgroundData.data() + first;
  const size_t count = last > first ? last - first : 0;
  if (d.ImageComp == kImageCompLineArt || d.ImageComp == kImageCompHalftone) {
    uint64_t bits = 0;
    for (size_t i = 0; i < count; ++i) bits += static_cast<unsigned>(__builtin_popcount(line[i]));
    return bits > uint64_t{4} * count ? 0xFF : 0x00;
  }
  if (count == 0) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += line[i];
  return static_cast<BYTE>(sum / count);
}

LLDError CZYNHexlorLLD::FillWithBackground(BYTE* buffer, DWORD length) {
  if (buffer != nullptr) std::memset(buffer, BackgroundFillValue(m_Read.backSide != 0), length);
  return LLDERR_OK;
}
