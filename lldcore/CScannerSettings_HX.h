// Settings of the Hexlor scanners: the device data written into the
// document, and the conversion of the current settings into the scan window,
// gamma tables, matrix and overscan amounts of each set document source.
#pragma once

#include "CZYNScannerSettingsBase.h"
#include "HexlorWindow.h"

class CScannerSettings_HX : public CZYNScannerSettingsBase {
 public:
  CScannerSettings_HX();

  // ---- Model constants, set by the driver object --------------------------
  // VSPLength of the window (bytes after that field) and the HalftoneNum
  // word for grey and colour.
  void SetWindowConstants(DWORD dwVSPLength, DWORD dwHalftoneNum);
  // Lines per side of interleaved duplex data and the simplex line granule.
  // Best set before Init, which converts the defaults already; a change
  // after it converts the current settings again.
  void SetLineCounts(DWORD dwDuplexLinesPerSide, DWORD dwSimplexLineGranule);
  void SetCanUpdateFirmware(bool bCanUpdate) { m_bCanUpdateFirmware = bCanUpdate; }
  bool CanUpdateFirmware() const { return m_bCanUpdateFirmware; }
  const std::wstring& DefaultFirmwareVersion() const { return m_strDefaultFirmwareVersion; }

  // The window of the parameter set in use; valid for the object's life.
  HexlorWindow* GetWindowDescription();

  bool IsNvDataValid() override;
  bool ConvertXmlToSettings(const WCHAR* strCurrentSettings) override;
  void StorePowerSavingTime(WORD wMinutes) override;
  void StorePowerOffTime(WORD wMinutes) override;
  bool ApplyNvData() override;
  bool HasWideGammaEntries() override;
  virtual void ReservedHook(HexlorWindow* pWindow);
  virtual bool ConvertXmlToSettingsForSource(MSXML6StoreBSTR* pStore, HexlorWindow* pWindow,
                                             BYTE (*pGamma)[kGammaTableBytes], WORD* pMatrix,
                                             DWORD* pdwTopOverscan, DWORD* pdwBottomOverscan);

 private:
  bool ApplyNvDataBody();
  bool ConvertBody(const WCHAR* strCurrentSettings);
  bool ConvertSourceBody(MSXML6StoreBSTR& store, HexlorWindow& window, BYTE (*pGamma)[kGammaTableBytes],
                         WORD* pMatrix, DWORD* pdwTopOverscan, DWORD* pdwBottomOverscan);
  // The steps of one source's conversion, in this order; each logs what it
  // misses and answers false.
  struct SourceConversion;
  bool ConvertFailed(const wchar_t* text);
  bool ConvertDocumentSource(SourceConversion& c);
  bool ConvertImageSource(SourceConversion& c);
  bool ConvertStream(SourceConversion& c);
  bool ConvertGeometry(SourceConversion& c, HexlorWindow& window, DWORD* pdwTopOverscan,
                       DWORD* pdwBottomOverscan);
  bool ConvertGammaAndMatrix(SourceConversion& c, BYTE (*pGamma)[kGammaTableBytes], WORD* pMatrix);
  bool ConvertCompression(SourceConversion& c);
  bool ConvertTone(SourceConversion& c);
  void ConvertCounts(SourceConversion& c);
  void TransformGamma(const SourceConversion& c, BYTE (*pGamma)[kGammaTableBytes]);
  bool ConvertBitDepthReduction(SourceConversion& c);

  DWORD m_dwVSPLength = 24;
  DWORD m_dwHalftoneNum = 127;
  BYTE m_byJpegQualityHigh = 92;
  BYTE m_byJpegQualityLow = 24;
  DWORD m_dwDuplexLinesPerSide = 1;
  DWORD m_dwSimplexLineGranule = 1;
  HexlorWindow m_Window[2] = {};
  std::wstring m_strDefaultFirmwareVersion;
  bool m_bCanUpdateFirmware = false;
};
