// The scanner's settings document: its full form (every choice, range and
// limit, the current choices marked), the reduced current form that scans
// are derived from, the merge of client documents, the reset to the compiled
// defaults and the per-source device parameters (gamma tables, matrix) that
// the conversion of the current form fills.
//
// A driver object owns one settings object per open scanner and calls it
// from one control or read call at a time; the object has no lock of its
// own.  Its device data (CSettingsDeviceData) is its own scanner's, never
// shared with another settings object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CSettingsDeviceData.h"
#include "lldcore/LLDError.h"
#include "common/CFuncTrace.h"
#include "common/CLogClient.h"
#include "platform/windows.h"

class MSXML6StoreBSTR;
class ISettingsOwner;

// Resource identifier of the supported-settings document compiled into lldcore.
inline constexpr WORD kSettingsResourceId = 110;

// The gamma tables of one parameter set: red, green and blue first; the
// other seven are kept for the layout but never filled.
inline constexpr int kGammaTablesPerSet = 10;
inline constexpr int kGammaTableBytes = 512;
inline constexpr int kMatrixEntries = 9;

class CZYNScannerSettingsBase : public CLogClient {
 public:
  CZYNScannerSettingsBase();
  ~CZYNScannerSettingsBase() override;
  CZYNScannerSettingsBase(const CZYNScannerSettingsBase&) = delete;
  CZYNScannerSettingsBase& operator=(const CZYNScannerSettingsBase&) = delete;

  // ---- Model data, set by the driver object before Init -----------------
  void SetModelNames(const std::wstring& strProductName, const std::wstring& strVendorName,
                     const std::wstring& strModelName);
  void SetUsbIds(DWORD dwProductId, DWORD dwVendorId);
  // Overscan in thousandths of an inch: per side of the width, and the top
  // and bottom amounts sent to the device.
  void SetOverscan(DWORD dwSide, DWORD dwTop, DWORD dwBottom);
  const std::wstring& ProductName() const { return m_strProductName; }
  const std::wstring& VendorName() const { return m_strVendorName; }
  const std::wstring& ModelName() const { return m_strModelName; }
  DWORD ProductId() const { return m_dwProductId; }
  DWORD VendorId() const { return m_dwVendorId; }

  // Takes the device's records (they become this object's device data),
  // remembers the owner and the version texts, and resets the document to
  // the defaults.  pOwner may be null.
  bool Init(const HexlorInq* pInquiry, const HexlorNVMData* pNvm, const std::wstring& strTwainDSVersion,
            const std::wstring& strDriverVersion, ISettingsOwner* pOwner);

  // ---- The document ------------------------------------------------------
  // New BSTR with the full form, or null while the device data is invalid.
  BSTR GetSupported();
  // New BSTR with the current form, or null before the first update.
  BSTR GetCurrent();
  // The current form without a copy, or null before the first update; valid
  // until the next update, reset or merge.
  const std::wstring* CurrentText() const { return m_bHaveCurrent ? &m_strCurrent : nullptr; }
  // A number that names the current form's text: it changes whenever the
  // text is replaced and no other settings object's text ever has it, so a
  // reader can tell "the same text" without comparing it.  0 before the
  // first update.
  uint64_t CurrentRevision() const { return m_bHaveCurrent ? m_ullCurrentRevision : 0; }
  // Re-derives the current form and the device parameters from the full form.
  bool UpdateCurrent();
  // Full form := compiled defaults plus device data.  The owner's resource
  // is read at the first reset after Init and kept for the later ones.
  bool Reset();
  // Merges a client document; answers 0, LLDERR_SETTINGS_ADJUSTED or a failure.
  LLDError SetCurrent(const WCHAR* strSettings);
  // The full-form store, for item look-ups by the driver object.
  MSXML6StoreBSTR* FullFormStore() { return m_pFullForm.get(); }

  // ---- Helpers shared with the conversion and the metadata ----------------
  // The registry value DisableButtons of the model's key, masked with 0xC000.
  DWORD IsButtonsDisabled();
  // XPath of the store's context element, items told apart by ID and
  // DependsOnValue.
  static BSTR GetNodeXPath(MSXML6StoreBSTR* pStore);
  bool RemoveNonCurrentItems(MSXML6StoreBSTR* pStore, bool* pbEmptied = nullptr);
  bool ParseGamma(const WCHAR* strText, BYTE* pbyData);
  bool ParseMatrix(const WCHAR* strText, WORD* pMatrix);
  static int ComputeToneCurvePoint(int nLevel, int nBrightness, int nContrast, double dGamma);
  // Decimal text in the "C" locale; 0 when the text is not a number.  A
  // number too large for a double is infinite, one too small is 0.
  static double ParseNumberC(const WCHAR* strText);

  // ---- Readers of the parameter set in use --------------------------------
  void GetGammaTable(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize);
  const WORD* GetMartix();
  std::wstring GetSelectedSourceID() const;
  // Top and bottom overscan amounts of the set in use (0 without overscan).
  DWORD GetTopOverscanAmount() const;
  DWORD GetBottomOverscanAmount() const;

  // The inquiry and NVRAM records of this object's scanner.
  CSettingsDeviceData& DeviceData() { return m_DeviceData; }
  const CSettingsDeviceData& DeviceData() const { return m_DeviceData; }

  bool m_bTwoSources = false;
  bool m_bAdfAndFlatbed = false;
  bool m_bUseSecondSource = false;

  // ---- Virtual operations -------------------------------------------------
  virtual bool IsNvDataValid() = 0;
  virtual bool ConvertXmlToSettings(const WCHAR* strCurrentSettings) = 0;
  virtual bool SetNetworkData(MSXML6StoreBSTR* pStore);
  virtual void StorePowerSavingTime(WORD wMinutes) = 0;
  virtual void StorePowerOffTime(WORD wMinutes) = 0;
  virtual bool ApplyNvData() = 0;
  virtual bool HasWideGammaEntries();

 protected:
  // The bodies of the traced operations.
  bool ResetBody();
  bool UpdateCurrentBody();
  LLDError SetCurrentBody(const WCHAR* strSettings);
  // A trace of a call returning a boolean, under the operation's name.
  template <class Body>
  bool TracedBool(const wchar_t* name, Body&& body) {
    bool ok = false;
    CFuncTraceHolder trace(CreateFuncTrace(name));
    if (trace) trace->SetReturnBool(&ok);
    ok = body();
    return ok;
  }

  // The supported-settings resource, from the owner when there is one.
  bool LoadSettingsResource(std::wstring& strXml);
  PowerTimeoutRanges PowerRanges();

  std::wstring m_strProductName;
  std::wstring m_strVendorName;
  std::wstring m_strModelName;
  DWORD m_dwProductId = 0;
  DWORD m_dwVendorId = 0;
  DWORD m_dwSideOverscan = 500;
  DWORD m_dwTopOverscan = 400;
  DWORD m_dwBottomOverscan = 200;

  // Parameter sets 0 and 1, filled by the conversion.
  BYTE m_Gamma[2][kGammaTablesPerSet][kGammaTableBytes] = {};
  WORD m_Matrix[2][kMatrixEntries] = {};
  std::wstring m_strSourceID[2];

  std::wstring m_strDriverVersion = L"X, X, X, X";
  std::wstring m_strTwainDSVersion = L"X, X, X, X";

  std::unique_ptr<MSXML6StoreBSTR> m_pFullForm;
  // The owner's supported-settings resource as parsed at the first reset
  // after Init; null until then.
  std::unique_ptr<MSXML6StoreBSTR> m_pDefaults;
  std::wstring m_strCurrent;  // the current form; empty until the first update
  bool m_bHaveCurrent = false;
  uint64_t m_ullCurrentRevision = 0;

  // Top and bottom overscan amounts per parameter set.
  DWORD m_dwOverscanAmount[2][2] = {};

  ISettingsOwner* m_pOwner = nullptr;
  CSettingsDeviceData m_DeviceData;

 private:
  bool FilterChoices(MSXML6StoreBSTR& store);
  int SelectedSet() const { return m_bUseSecondSource ? 1 : 0; }
  bool ParseHexTokens(const WCHAR* strText, size_t nMinLength, int nTokens, int nDigits,
                      WORD* pValues);
};

// What the settings object needs of the driver object that owns it.
class ISettingsOwner {
 public:
  // An XML resource of the library (UTF-16LE with byte-order mark), as a
  // new BSTR without the mark.
  virtual bool GetXmlResource(WORD wResourceId, BSTR* pstrXml) = 0;
  // The process-wide sleep and power-off time-out ranges.
  virtual PowerTimeoutRanges GetPowerRanges() = 0;
  // Called with the full form after the device data went in.
  virtual void AdjustSettingsDocument(MSXML6StoreBSTR* pStore) = 0;
  // The driver speaks the New command generation.
  virtual bool IsNewGeneration() = 0;

 protected:
  ~ISettingsOwner() = default;
};
