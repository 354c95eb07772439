/*
 * Writes device data into the Hexlor settings document and holds model constants that the driver
 * object sets. ApplyNvData visits every HardwareSettings element and writes the sleep and
 * power-off time-outs with their ranges, the usage counters the element already carries, and the
 * identity texts; most failed writes stop it with false. After all elements are written, the
 * owner, when there is one, gets the document to adjust. SetLineCounts converts the current
 * settings again when the counts change after settings were taken.
 */
#include "CScannerSettings_HX.h"

#include <cstdio>

#include "SettingsXml.h"

namespace {

// Gamma tables hold one byte per entry only on scanners with this shading
// table type; all others take two bytes, high byte first.
bool IsByteGammaShading(BYTE type) { return type == 0x80 || type == 0x81; }

// A text field of a device record: up to its first zero byte and at most
// `size` bytes.  Anything outside printable ASCII is shown as '?', so that
// a damaged NVRAM cannot put control characters into the document.
std::wstring RecordText(const char* field, size_t size) {
  // For example, the field "AB", then byte 0x01, then "C" gives "AB?C". A field with no zero byte
  // is read for all `size` bytes.
  std::wstring text;
  for (size_t i = 0; i < size && field[i] != 0; ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    text.push_back(c >= 0x20 && c < 0x7F ? static_cast<WCHAR>(c) : L'?');
  }
  return text;
}

// A time-out's range as the driver established it, and the device's value;
// the store is at the HardwareSettings element and comes back there.
bool ApplyTimeout(MSXML6StoreBSTR& doc, const WCHAR* path, WORD wMin, WORD wMax, WORD wDefault, WORD wValue) {
  // The guard saves the HardwareSettings position. SelectNodes moves onto the Value node so the
  // range attributes land there. Restore goes back so that SetElementInt resolves the same path
  // from HardwareSettings. When the path is missing, no range is written, and the value write is
  // still tried and its result answered.
  ContextGuard hardware(doc);
  if (doc.SelectNodes(path)) {
    doc.SetAttributeInt(L"Minimum", wMin);
    doc.SetAttributeInt(L"Maximum", wMax);
    doc.SetAttributeInt(L"Default", wDefault);
  }
  hardware.Restore();
  return doc.SetElementInt(path, wValue);
}

std::wstring FormatDate(unsigned year, unsigned month, unsigned day) {
  WCHAR text[32];
  // Each part is zero-padded to at least four, two and two digits and separated by spaces; for
  // example, (5, 3, 7) gives "0005 03 07".
  std::swprintf(text, 32, L"%4.4u %2.2u %2.2u", year, month, day);
  return text;
}

}  // namespace

CScannerSettings_HX::CScannerSettings_HX() { SetLogFeature(L"CScannerSettings_HX LLD settings"); }

void CScannerSettings_HX::SetWindowConstants(DWORD dwVSPLength, DWORD dwHalftoneNum) {
  m_dwVSPLength = dwVSPLength;
  m_dwHalftoneNum = dwHalftoneNum;
}

void CScannerSettings_HX::SetLineCounts(DWORD dwDuplexLinesPerSide, DWORD dwSimplexLineGranule) {
  // The change is judged against the old counts, before they are overwritten.
  const bool changed =
      dwDuplexLinesPerSide != m_dwDuplexLinesPerSide || dwSimplexLineGranule != m_dwSimplexLineGranule;
  m_dwDuplexLinesPerSide = dwDuplexLinesPerSide;
  m_dwSimplexLineGranule = dwSimplexLineGranule;
  // Windows already converted were rounded with the old counts; the device
  // must never be sent a line count off its granule.
  if (changed && m_bHaveCurrent) ConvertXmlToSettings(m_strCurrent.c_str());
}

HexlorWindow* CScannerSettings_HX::GetWindowDescription() {
  CFuncTraceHolder trace(CreateFuncTrace(L"GetWindowDescription"));
  // Index 1 is the second document source's window, which ConvertXmlToSettings fills only when two
  // sources convert.
  return &m_Window[m_bUseSecondSource ? 1 : 0];
}

bool CScannerSettings_HX::IsNvDataValid() {
  // The data counts as valid only when both the inquiry's product qualifier and the NVRAM's
  // manufacture day are nonzero.
  return m_DeviceData.Inquiry().ProductQualifier != 0 && m_DeviceData.Nvm().BornDay != 0;
}

bool CScannerSettings_HX::HasWideGammaEntries() {
  return !IsByteGammaShading(m_DeviceData.Inquiry().ASICShadingTableType);
}

void CScannerSettings_HX::StorePowerSavingTime(WORD wMinutes) { m_DeviceData.StorePowerSavingTime(wMinutes); }

void CScannerSettings_HX::StorePowerOffTime(WORD wMinutes) { m_DeviceData.StorePowerOffTime(wMinutes); }

// Empty here. ConvertGeometry calls it with the finished window whenever vertical overscan is on,
// so a subclass can change that window.
void CScannerSettings_HX::ReservedHook(HexlorWindow*) {}

bool CScannerSettings_HX::ApplyNvData() {
  return TracedBool(L"ApplyNvData", [this] { return ApplyNvDataBody(); });
}

bool CScannerSettings_HX::ApplyNvDataBody() {
  MSXML6StoreBSTR& doc = *m_pFullForm;
  const HexlorInq inq = m_DeviceData.Inquiry();
  const HexlorNVMData nvm = m_DeviceData.Nvm();
  const PowerTimeoutRanges ranges = PowerRanges();

  // Starts from the root for the absolute selection; every selected HardwareSettings element is
  // written in turn.
  doc.MoveToRoot();
  if (doc.SelectNodes(L"//HardwareSettings")) {
    do {
      // Each pass keeps its HardwareSettings node, so that all the relative paths below start from
      // it.
      ContextGuard hardware(doc);

      // A failed sleep time-out write is fatal; the power-off write that follows only logs.
      if (!ApplyTimeout(doc, L"SleepTimeout/Range/Value", ranges.wSleepMin, ranges.wSleepMax, ranges.wSleepDefault,
                        nvm.PowerSavingTime)) {
        PXLOG_ERROR(L"ApplyNvData failed to set PowerSavingTime = %d", nvm.PowerSavingTime);
        return false;
      }
      // A power-off time the document cannot take is reported, not fatal.
      if (!ApplyTimeout(doc, L"OffTimeout/Range/Value", ranges.wOffMin, ranges.wOffMax, ranges.wOffDefault,
                        nvm.PowerOffTime)) {
        PXLOG_ERROR(L"ApplyNvData failed to set PowerOffTime = %d", nvm.PowerOffTime);
      }

      // Counters go only into the elements the document carries.
      struct Counter {
        const WCHAR* element;
        DWORD value;
        const wchar_t* failure;  // null: a failed write is not reported
        bool fatal;
      };
      // Every counter except the flatbed count stops the method when its write fails. ADFCount is
      // the sum of the simplex and duplex counts, and its failure is not logged.
      const Counter counters[] = {
          {L"PadScanCount", nvm.PadScanCount, L"ApplyNvData failed to set PadScanCount = %d", true},
          {L"SeparationRollerScanCount", nvm.PadScanCount,
           L"ApplyNvData failed to set SeparationRollerScanCount = %d", true},
          {L"RollerScanCount", nvm.RollerCount, L"ApplyNvData failed to set RollerCount = %d", true},
          {L"ADFCount", nvm.ADFSingleModeScanCount + nvm.ADFDuplexModeScanCount, nullptr, true},
          {L"ADFSimplexCount", nvm.ADFSingleModeScanCount, L"ApplyNvData failed to set ADFSingleModeScanCount = %d",
           true},
          {L"ADFDuplexCount", nvm.ADFDuplexModeScanCount, L"ApplyNvData failed to set ADFDuplexModeScanCount = %d",
           true},
          {L"ADFMultifeedCount", nvm.MultifeedCount, L"ApplyNvData failed to set MultifeedCount = %d", true},
          {L"ADFJamCount", nvm.JamCount, L"ApplyNvData failed to set JamCount = %d", true},
          {L"FlatbedScanCount", nvm.FlatbedScanCount, L"ApplyNvData failed to set FlatbedScanCount = %d", false},
      };
      for (const Counter& c : counters) {
        // A counter whose element reads as -1, whether absent or holding -1, is skipped rather
        // than created.
        if (doc.GetElementInt(c.element, -1) == -1) continue;
        if (!doc.SetElementInt(c.element, static_cast<int>(c.value))) {
          if (c.failure) PXLOG_ERROR(c.failure, static_cast<int>(c.value));
          if (c.fatal) return false;
        }
      }

      struct Identity {
        const WCHAR* element;
        std::wstring value;
        const wchar_t* failure;
      };
      // The product and vendor ids are written as unsigned decimal text.
      WCHAR number[16];
      std::swprintf(number, 16, L"%u", static_cast<unsigned>(m_dwProductId));
      std::wstring productId = number;
      std::swprintf(number, 16, L"%u", static_cast<unsigned>(m_dwVendorId));
      std::wstring vendorId = number;
      const Identity identity[] = {
          {L"ProductName", m_strProductName, L"ApplyNvData failed to set ProductName = %s"},
          {L"VendorName", m_strVendorName, L"ApplyNvData failed to set VendorName = %s"},
          {L"ModelID", productId, nullptr},
          {L"VendorID", vendorId, L"ApplyNvData failed to set VendorID = %s"},
          {L"ScannerModel", m_strModelName, L"ApplyNvData failed to set ModelName = %s"},
          {L"SerialNumber", RecordText(nvm.SerialNumber, sizeof(nvm.SerialNumber)),
           L"ApplyNvData failed to set SerialNumber = %s"},
          {L"FirmwareVersion", RecordText(inq.ProductReversion, sizeof(inq.ProductReversion)),
           L"ApplyNvData failed to set FirmwareVersion = %s"},
          {L"DriverVersion", m_strDriverVersion, L"ApplyNvData failed to set DriverVersion = %s"},
          {L"TWAINDSVersion", m_strTwainDSVersion, L"ApplyNvData failed to set TWAINDSVersion = %s"},
          {L"DateOfManufacture", FormatDate(nvm.BornYear, nvm.BornMonth, nvm.BornDay),
           L"ApplyNvData failed to set DateOfManufacture = %s"},
          {L"DateOfFirstScan", FormatDate(nvm.FirstScanYear, nvm.FirstScanMonth, nvm.FirstScanDay),
           L"ApplyNvData failed to set DateOfFirstScan = %s"},
      };
      // Every identity write is fatal on failure; only the ModelID failure goes unlogged.
      for (const Identity& item : identity) {
        if (!doc.SetElementText(item.element, item.value.c_str())) {
          if (item.failure) PXLOG_ERROR(item.failure, item.value.c_str());
          return false;
        }
      }

      // Cleared first, so that a document without the element leaves it empty rather than keeping
      // an earlier value.
      m_strDefaultFirmwareVersion.clear();
      GetText(doc, L"DefaultFirmwareVersion", m_strDefaultFirmwareVersion);
      // The result of this write is not checked.
      doc.SetElementInt(L"CanUpdateFirmware", m_bCanUpdateFirmware ? 1 : 0);

      // Returns to the HardwareSettings node before moving on to the next selected one.
      hardware.Restore();
    } while (doc.MoveToNextSelected());
  }
  // Called once, after all HardwareSettings elements are written, and only when an owner is set.
  if (m_pOwner) m_pOwner->AdjustSettingsDocument(m_pFullForm.get());
  return true;
}
