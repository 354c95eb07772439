/*
 * Builds the ZYNScanner information document and maps its counter element names back onto NVRAM
 * record fields. BuildScannerInfoDocument takes the identity texts and the NVRAM record. It writes
 * every element on its own tab-indented, CR LF ended line. Texts go through CDataSafeText inside
 * CDATA sections, and counters and flags go in as plain decimal text. SetNVRAMCounter is the
 * reverse path for the counter elements: an element name in, one record field set.
 */
#include "ScannerInfoDocument.h"

#include <cwchar>

namespace {

// These are the character ranges XML 1.0 allows. Anything else, such as control characters below
// 0x20 other than tab, LF and CR, is dropped from CDATA text.
bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The text passes through CDataSafeText, so a device string holding "<" or "&" needs no escaping
// and cannot end the section early.
void AppendCData(std::wstring& doc, const wchar_t* element, const std::wstring& text) {
  doc += L"\t<";
  doc += element;
  doc += L"><![CDATA[";
  doc += CDataSafeText(text);
  doc += L"]]></";
  doc += element;
  doc += L">\r\n";
}

// The text goes in unchanged, so only callers with markup-free text, numbers or fixed values use
// this.
void AppendText(std::wstring& doc, const wchar_t* element, const std::wstring& text) {
  doc += L"\t<";
  doc += element;
  doc += L">";
  doc += text;
  doc += L"</";
  doc += element;
  doc += L">\r\n";
}

// Counters are unsigned on the device; a count above 2^31 must not turn
// negative in the document.
void AppendCount(std::wstring& doc, const wchar_t* element, uint32_t value) {
  AppendText(doc, element, std::to_wstring(value));
}

std::wstring Hex4(uint16_t value) {
  wchar_t buf[8];
  // "%.4X" gives at least four upper-case hex digits, so 0x4B0 becomes "04B0".
  std::swprintf(buf, 8, L"%.4X", static_cast<unsigned>(value));
  return buf;
}

std::wstring Date(uint16_t year, uint16_t month, uint16_t day) {
  wchar_t buf[32];
  // Each part is zero-padded and separated by spaces: year 5, month 3, day 7 become "0005 03 07".
  std::swprintf(buf, 32, L"%4.4d %2.2d %2.2d", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day));
  return buf;
}

}  // namespace

std::wstring CDataSafeText(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t ch : text) {
    // A dropped character is skipped before the "]]>" check, so the check sees the kept text only.
    // A "]]" and ">" that end up adjacent are still split.
    if (!IsXmlChar(static_cast<uint32_t>(ch))) continue;
    out += ch;
    // "]]>" would end the section early: close it after "]]" and open a new
    // one for the ">".
    size_t n = out.size();
    // For "a]]>b", out is "a]]>" when '>' arrives, n is 4, and the insert at index 3 gives
    // "a]]]]><![CDATA[>". The first section then ends after "a]]", and a new one begins with ">b".
    if (ch == L'>' && n >= 3 && out[n - 2] == L']' && out[n - 3] == L']') {
      out.insert(n - 1, L"]]><![CDATA[");
    }
  }
  return out;
}

// The elements always come in this order. PowerOffTimeout is the only one that can be missing.
std::wstring BuildScannerInfoDocument(const ScannerInfoIdentity& id, const HexlorNVMData& nvm) {
  std::wstring doc = L"<ZYNScanner>\r\n";
  AppendCData(doc, L"ProductName", id.ProductName);
  AppendCData(doc, L"VendorName", id.VendorName);
  AppendCData(doc, L"ModelID", Hex4(id.ModelID));
  AppendCData(doc, L"VendorID", Hex4(id.VendorID));
  AppendCData(doc, L"ScannerModel", id.ScannerModel);
  AppendCData(doc, L"SerialNumber", id.SerialNumber);
  AppendCData(doc, L"FirmwareVersion", id.FirmwareVersion);
  AppendCData(doc, L"DriverVersion", id.DriverVersion);
  AppendCData(doc, L"TWAINDSVersion", id.TWAINDSVersion);
  AppendCData(doc, L"DateOfManufacture", Date(nvm.BornYear, nvm.BornMonth, nvm.BornDay));
  AppendCData(doc, L"DateOfFirstScan",
              Date(nvm.FirstScanYear, nvm.FirstScanMonth, nvm.FirstScanDay));
  AppendCount(doc, L"PowerSaveTimeout", nvm.PowerSavingTime);
  // The power-off element appears only for models whose inquiry record reports that timer. Other
  // documents go straight from PowerSaveTimeout to PadScanCount.
  if (id.HasPowerOffTime) AppendCount(doc, L"PowerOffTimeout", nvm.PowerOffTime);
  AppendCount(doc, L"PadScanCount", nvm.PadScanCount);
  AppendCount(doc, L"RollerScanCount", nvm.RollerCount);
  AppendCount(doc, L"ADFSimplexCount", nvm.ADFSingleModeScanCount);
  AppendCount(doc, L"ADFDuplexCount", nvm.ADFDuplexModeScanCount);
  AppendCount(doc, L"ADFMultifeedCount", nvm.MultifeedCount);
  AppendCount(doc, L"ADFJamCount", nvm.JamCount);
  AppendCount(doc, L"FlatbedScanCount", nvm.FlatbedScanCount);
  // The flag is written as the counter 1 or 0, not as true or false.
  AppendCount(doc, L"CanUpdateFirmware", id.CanUpdateFirmware ? 1 : 0);
  // The default firmware version goes in as plain element text, not through CDataSafeText.
  AppendText(doc, L"DefaultFirmwareVersion", id.DefaultFirmwareVersion);
  doc += L"</ZYNScanner>\r\n";
  return doc;
}

// Names match exactly and case-sensitively. An unmatched name returns false before any field is
// touched.
bool SetNVRAMCounter(HexlorNVMData& nvm, const std::wstring& name, uint32_t value) {
  // Two element names set the same field: SeparationRollerScanCount is another name for
  // PadScanCount.
  if (name == L"PadScanCount" || name == L"SeparationRollerScanCount") {
    nvm.PadScanCount = value;
  } else if (name == L"RollerScanCount") {
    nvm.RollerCount = value;
  } else if (name == L"ADFSimplexCount") {
    nvm.ADFSingleModeScanCount = value;
  } else if (name == L"ADFDuplexCount") {
    nvm.ADFDuplexModeScanCount = value;
  } else if (name == L"ADFMultifeedCount") {
    nvm.MultifeedCount = value;
  } else if (name == L"ADFJamCount") {
    nvm.JamCount = value;
  } else if (name == L"FlatbedScanCount") {
    nvm.FlatbedScanCount = value;
  } else {
    return false;
  }
  return true;
}
