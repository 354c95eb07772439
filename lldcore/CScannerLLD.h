// The PX480n model: the Hexlor driver logic with this scanner's constants.
#pragma once

#include <string>

#include "CZYNHexlorLLD.h"

class CScannerLLD : public CZYNHexlorLLD {
 public:
  explicit CScannerLLD(const std::wstring& devicePath);
  ~CScannerLLD() override;

  LLDError Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                DWORD* pdwBoundary) override;
  bool ReadBackgroundRaster(BYTE* buffer, DWORD size) override;
};
