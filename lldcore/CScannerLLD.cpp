#include "CScannerLLD.h"

#include <utility>
#include <vector>

#include "CScannerSettings_HX.h"
#include "HexlorScanBits.h"
#include "LLDNames.h"
#include "common/CFuncTrace.h"
#include "model/px480n.h"

namespace {

constexpr DWORD kModelCommandTimeout = 10000;
constexpr DWORD kModelReleaseTimeout = 60000;
// Block-interleaved duplex transfer in groups of 32 lines per side.
constexpr DWORD kModelInterleaveLines = 32;
// A page's data may wait for the paper to travel the whole feeder.
constexpr DWORD kModelDataReadTimeout = 60000;

// Overscan in thousandths of an inch around the document, and the window
// constants of this model.
constexpr DWORD kOverscanWidth = 500;
constexpr DWORD kOverscanTop = 200;
constexpr DWORD kOverscanBottom = 200;
constexpr DWORD kVSPLength = 29;
constexpr DWORD kHalftoneNum = 127;

}  // namespace

CScannerLLD::CScannerLLD(const std::wstring& devicePath) : CZYNHexlorLLD(devicePath) {
  SetLogFeature(L"ZYN 48xn LLD");
  CScannerSettings_HX* settings = Settings();
  settings->SetModelNames(L"Quenby Pellix 480n", L"Quenby Incorporated", L"PX480n");
  settings->SetUsbIds(px::model::kProductId, px::model::kVendorId);
  settings->SetOverscan(kOverscanWidth, kOverscanTop, kOverscanBottom);
  settings->SetWindowConstants(kVSPLength, kHalftoneNum);

  m_bNewGeneration = 1;
  m_bWindowLength71 = 0;
  m_bWindowLength66 = 0;
  m_bBlockInterleave = 1;
  m_bAlternateSides = 1;
  m_dwInterleaveLines = kModelInterleaveLines;
  m_dwInterleaveLines2 = kModelInterleaveLines;
  m_dwCommandTimeout = kModelCommandTimeout;
  m_dwReleaseTimeout = kModelReleaseTimeout;
  m_strSemaphorePrefix = kSemaphorePrefix;
  m_strOldLockPrefix = kDeviceLockPrefix;
  m_wSlaveFirmwareId = 0;  // the PX480n's firmware has no slave part
}

CScannerLLD::~CScannerLLD() = default;

LLDError CScannerLLD::Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                           DWORD* pdwBoundary) {
  m_dwDataReadTimeout = kModelDataReadTimeout;
  DWORD result = 0;
  CFuncTraceHolder trace(CreateFuncTrace(L"CScannerLLD::Read"));
  if (trace) trace->SetReturnDword(&result);
  result = CZYNHexlorLLD::Read(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  return result;
}

// The device returns one raster per side, front first.
bool CScannerLLD::ReadBackgroundRaster(BYTE* buffer, DWORD size) {
  const HexlorWindowDescriptor& window = Settings()->GetWindowDescription()->Desc;
  const DWORD half = size / 2;
  if (window.SetCapEx1 & hexlor_scan::kCapDuplex) {
    return CZYNHexlorLLD::ReadBackgroundRaster(buffer, half) &&
           CZYNHexlorLLD::ReadBackgroundRaster(buffer + half, size - half);
  }
  // Simplex: keep the raster of the side being scanned, drop the other.
  std::vector<BYTE> scratch(size, 0);
  BYTE* first = buffer;
  BYTE* second = scratch.data();
  if (window.SetCapEx1 & hexlor_scan::kCapBackOnly) std::swap(first, second);
  return CZYNHexlorLLD::ReadBackgroundRaster(first, size) && CZYNHexlorLLD::ReadBackgroundRaster(second, size);
}
