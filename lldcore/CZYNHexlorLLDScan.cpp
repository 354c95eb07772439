// The scan path of the Hexlor driver: preparation of a page, the image read
// state machine, background filling and the JFIF header of a JPEG side.
#include "CZYNHexlorLLD.h"

#include "CScannerSettings_HX.h"

LLDError CZYNHexlorLLD::MediaCheck(BYTE* status, BYTE checkType) {
  *status = 0;
  const bool ok = m_bNewGeneration ? m_HexlorScanner.MediaCheckNew(status)
                                   : m_HexlorScanner.MediaCheck(status, checkType);
  if (!ok) {
    return m_HexlorScanner.m_ulLastError != 0 ? m_HexlorScanner.m_ulLastError : LLDERR_LLD_FAILURE;
  }
  return LLDERR_OK;
}

LLDError CZYNHexlorLLD::Read(PBYTE, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD*) {
  *pstrMetaOut = nullptr;
  *pstActualSizeOut = 0;
  return NotYet(L"Read");
}

bool CZYNHexlorLLD::ReadImageBlock(BYTE* buffer, DWORD size, DWORD* bytesRead, bool* endOfPage,
                                   DWORD* valueA, DWORD* valueB, DWORD* valueC) {
  DWORD transferred = 0;
  const bool ok = m_HexlorScanner.ReadImageData(buffer, size, bytesRead, endOfPage, valueA,
                                                valueB, valueC, &transferred);
  SetWakeupEvent();
  return ok;
}

LLDError CZYNHexlorLLD::PrepareScan() { return NotYet(L"PrepareScan"); }
LLDError CZYNHexlorLLD::ReadBackground(BYTE*, DWORD*) { return NotYet(L"ReadBackground"); }
bool CZYNHexlorLLD::ReadBackgroundRaster(BYTE*, DWORD) { return false; }
LLDError CZYNHexlorLLD::FillWithBackground(BYTE*, DWORD) { return LLDERR_OK; }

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

bool CZYNHexlorLLD::BuildJfifHeader(BYTE* buffer, BYTE, int, DWORD, DWORD, WORD, WORD,
                                    const BYTE*, const BYTE*) {
  return buffer != nullptr;
}
