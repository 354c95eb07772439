/*
 * Keeps the scanner's settings as an XML full form, copied at each reset from a defaults document
 * parsed once from the owner's resource. It derives a reduced current form from the full form and
 * hands that to the derived class's ConvertXmlToSettings, which fills the gamma, matrix, source
 * and overscan values of parameter sets 0 and 1. The required call order is model data first, then
 * Init, which stores the device records and calls Reset. Reset runs the source pruning,
 * ApplyNvData and UpdateCurrent. The readers at the end pick set 0 or 1 through
 * m_bUseSecondSource, and the helpers parse the hex tables and locale-free numbers used by the
 * conversion.
 */
#include "CZYNScannerSettingsBase.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SettingsXml.h"

namespace {

// Revisions are counted across all settings objects of the process, so a
// number never names two different texts.
uint64_t NextCurrentRevision() {
  // Pre-increment makes the first revision 1, so CurrentRevision's 0 can mean that no current form
  // exists yet.
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

// A decimal number that a double cannot hold: its magnitude decides whether it
// is too large (infinite, so that a range check finds it above the maximum)
// or too small (zero).  "1e400" or a million nines must not read as 0 and
// slip under a minimum.
double OutOfRangeNumber(const char* first, const char* last) {
  // Only called after from_chars reported the text out of range, so a result of infinity or a
  // signed zero is enough.
  const bool negative = first < last && *first == '-';
  const char* p = negative ? first + 1 : first;
  // The decimal exponent of the first significant digit, roughly.
  int64_t magnitude = 0;
  bool significant = false;
  for (; p < last && *p >= '0' && *p <= '9'; ++p) {
    if (*p != '0') significant = true;
    // Each integer digit from the first nonzero one raises the decimal exponent by one, for
    // example "123" gives 3; the cap keeps a run of millions of digits from overflowing.
    if (significant && magnitude < INT32_MAX) ++magnitude;
  }
  if (p < last && *p == '.') {
    for (++p; p < last && *p >= '0' && *p <= '9'; ++p) {
      // Once a significant digit has been seen, fraction digits no longer move the exponent;
      // before that, each leading zero lowers it, for example "0.001" gives -2.
      if (significant) continue;
      if (*p != '0') {
        significant = true;
      } else if (magnitude > INT32_MIN) {
        --magnitude;
      }
    }
  }
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negativeExponent = p < last && *p == '-';
    if (p < last && (*p == '-' || *p == '+')) ++p;
    int64_t exponent = 0;
    for (; p < last && *p >= '0' && *p <= '9'; ++p) {
      // Stops growing at the cap, but the int64 still holds the last multiplication, so the sum
      // below cannot overflow.
      if (exponent < INT32_MAX) exponent = exponent * 10 + (*p - '0');
    }
    magnitude += negativeExponent ? -exponent : exponent;
  }
  // For example "1e400" gives 1 + 400 = 401, which is positive and yields HUGE_VAL; "0.001e-400"
  // gives -2 - 400, which yields 0; text made only of zeros also yields 0.
  const double size = significant && magnitude > 0 ? HUGE_VAL : 0.0;
  return negative ? -size : size;
}

}  // namespace

// ---- Construction ----------------------------------------------------------

CZYNScannerSettingsBase::CZYNScannerSettingsBase()
    : CLogClient(L"ZYN ScannerSettingsBase"), m_pFullForm(std::make_unique<MSXML6StoreBSTR>()) {
  // The store is usable before Init, so GetSupported and FullFormStore never see an uninitialised
  // document.
  m_pFullForm->Initialize();
}

CZYNScannerSettingsBase::~CZYNScannerSettingsBase() = default;

void CZYNScannerSettingsBase::SetModelNames(const std::wstring& strProductName,
                                            const std::wstring& strVendorName,
                                            const std::wstring& strModelName) {
  m_strProductName = strProductName;
  m_strVendorName = strVendorName;
  m_strModelName = strModelName;
}

void CZYNScannerSettingsBase::SetUsbIds(DWORD dwProductId, DWORD dwVendorId) {
  m_dwProductId = dwProductId;
  m_dwVendorId = dwVendorId;
}

void CZYNScannerSettingsBase::SetOverscan(DWORD dwSide, DWORD dwTop, DWORD dwBottom) {
  m_dwSideOverscan = dwSide;
  m_dwTopOverscan = dwTop;
  m_dwBottomOverscan = dwBottom;
}

// The base class has no network data to add.
bool CZYNScannerSettingsBase::SetNetworkData(MSXML6StoreBSTR*) { return false; }

// The base class uses one byte per gamma entry: ParseGamma fills 256 bytes and GetGammaTable
// reports 256.
bool CZYNScannerSettingsBase::HasWideGammaEntries() { return false; }

// ---- Initialisation ----------------------------------------------------------

bool CZYNScannerSettingsBase::Init(const HexlorInq* pInquiry, const HexlorNVMData* pNvm,
                                   const std::wstring& strTwainDSVersion,
                                   const std::wstring& strDriverVersion, ISettingsOwner* pOwner) {
  bool ok = false;
  CFuncTraceHolder trace(CreateFuncTrace(L"Init"));
  // Both records are dereferenced below, so a null one fails before any state changes.
  if (!pInquiry || !pNvm) {
    PXLOG_ERROR(L"Init failed because of missing device records");
    return false;
  }
  if (trace) {
    trace->SetReturnBool(&ok, L"HexlorInq.ProductQualifier = 0x%X,  HexlorNVMData.BornDay = %d",
                         pInquiry->ProductQualifier, pNvm->BornDay);
  }
  m_pOwner = pOwner;
  m_strTwainDSVersion = strTwainDSVersion;
  m_strDriverVersion = strDriverVersion;
  m_DeviceData.SetRecords(*pInquiry, *pNvm);
  // Dropping the parsed defaults makes the following Reset read the resource again from the owner
  // that was just stored.
  m_pDefaults.reset();
  if (!Reset()) {
    PXLOG_ERROR(L"Init failed because Reset() failed");
    return false;
  }
  // The device data is marked as initialised only after Reset has fully succeeded.
  m_DeviceData.MarkSettingsInitialised();
  ok = true;
  return ok;
}

// ---- The document --------------------------------------------------------------

BSTR CZYNScannerSettingsBase::GetSupported() {
  CFuncTraceHolder trace(CreateFuncTrace(L"GetSupported"));
  // The returned BSTR belongs to the caller, who frees it with SysFreeString.
  if (!IsNvDataValid()) return nullptr;
  std::wstring xml;
  if (!DocumentXml(*m_pFullForm, xml)) return nullptr;
  return SysAllocString(xml.c_str());
}

BSTR CZYNScannerSettingsBase::GetCurrent() {
  if (!m_bHaveCurrent) return nullptr;
  return SysAllocString(m_strCurrent.c_str());
}

bool CZYNScannerSettingsBase::UpdateCurrent() {
  return TracedBool(L"UpdateCurrent", [this] { return UpdateCurrentBody(); });
}

bool CZYNScannerSettingsBase::UpdateCurrentBody() {
  if (!IsNvDataValid()) return false;
  // Works on a copy so that the full form keeps every choice, range and limit.
  MSXML6StoreBSTR store;
  if (!store.CopyDocumentFrom(*m_pFullForm)) {
    PXLOG_ERROR(L"UpdateCurrent failed because the settings document is empty");
    return false;
  }
  // Makes the root element the context, which RemoveNonCurrentItems treats as the parent whose
  // children it walks.
  if (!store.SelectNodes(L"/*")) {
    PXLOG_ERROR(L"UpdateCurrent failed to parse the settings document");
    return false;
  }
  if (!RemoveNonCurrentItems(&store)) return false;
  while (store.SelectNodes(L"//Limits")) {
    // One Limits element is removed per pass; the loop stops if a deletion fails, so it cannot
    // spin on an undeletable node.
    if (!store.DeleteNode()) break;
  }
  std::wstring current;
  if (!DocumentXml(store, current)) return false;
  // The conversion runs before m_strCurrent is replaced, so on failure the previous text and
  // revision stay in force.
  if (!ConvertXmlToSettings(current.c_str())) {
    PXLOG_ERROR(L"UpdateCurrent failed because ConvertXmlToSettings failed");
    return false;
  }
  m_strCurrent = std::move(current);
  m_bHaveCurrent = true;
  m_ullCurrentRevision = NextCurrentRevision();
  return true;
}

namespace {

// Document source kinds, for telling a feeder-and-flatbed scanner.
int SourceKind(const std::wstring& type) {
  // The kinds are bit flags: an ADF item ORed with a Flatbed or Transparency item gives 3.
  if (type == L"ADF") return 1;
  if (type == L"Flatbed" || type == L"Transparency") return 2;
  return 0;
}

}  // namespace

bool CZYNScannerSettingsBase::Reset() {
  return TracedBool(L"Reset", [this] { return ResetBody(); });
}

bool CZYNScannerSettingsBase::ResetBody() {
  // The compiled defaults are read and parsed at the first reset after Init;
  // every reset starts from a copy of that document.
  if (!m_pDefaults) {
    std::wstring resource;
    // m_pDefaults is null only at the first reset after Init, so the resource is loaded and parsed
    // once per Init.
    if (!LoadSettingsResource(resource)) {
      PXLOG_ERROR(L"Reset failed because CZYNBaseLLD::GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
      return false;
    }
    auto defaults = std::make_unique<MSXML6StoreBSTR>();
    if (!defaults->LoadXml(resource.c_str())) {
      // On a parse failure the full form is emptied and m_pDefaults stays null, so the next reset
      // tries the resource again.
      m_pFullForm->Uninitialize();
      m_pFullForm->Initialize();
      m_bAdfAndFlatbed = false;
      PXLOG_ERROR(L"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s", resource.c_str());
      return false;
    }
    m_pDefaults = std::move(defaults);
  }
  MSXML6StoreBSTR& doc = *m_pFullForm;
  m_bAdfAndFlatbed = false;
  // Every reset starts from a fresh copy, which discards any earlier merges and NVRAM edits.
  bool parsed = doc.CopyDocumentFrom(*m_pDefaults);

  if (parsed) {
    // A scanner with a feeder and a flatbed can have the buttons of one of
    // them switched off; that source then disappears from the document.
    DWORD d = IsButtonsDisabled();
    // IsButtonsDisabled keeps only the bits 0x8000 and 0x4000, and pruning happens only when at
    // least two sources exist.
    if (d != 0 && doc.CountNodes(L"//Item[@Name=\"DocumentSource\"]") >= 2) {
      bool deleted = false;
      // 0x8000 takes precedence, so both 0xC000 and 0x8000 remove the ADF item; 0x4000 alone
      // removes the Flatbed item, or the Tray item when there is no flatbed.
      if (d & 0x8000) {
        deleted = doc.SelectNodes(L"//Item[@Name=\"DocumentSource\"][@Type=\"ADF\"]") && doc.DeleteNode();
      } else if (doc.SelectNodes(L"//Item[@Name=\"DocumentSource\"][@Type=\"Flatbed\"]")) {
        deleted = doc.DeleteNode();
      } else if (doc.SelectNodes(L"//Item[@Name=\"DocumentSource\"][@Type=\"Tray\"]")) {
        deleted = doc.DeleteNode();
      }
      if (deleted) {
        // With one source left, the multi-source mode is removed and SingleSource becomes both
        // current and default.
        if (doc.SelectNodes(L"//DocumentSourceModes//Value[.=\"FixedMultiSource\"]")) doc.DeleteNode();
        if (doc.SelectNodes(L"//DocumentSourceModes//Value[.=\"SingleSource\"]")) {
          doc.SetAttribute(L"IsCurrent", L"true");
          doc.SetAttribute(L"IsDefault", L"true");
        }
      }
    }

    parsed = false;
    // Only the first two DocumentSource items are examined; the first must carry a Type attribute,
    // and a second one without Type also fails.
    if (doc.SelectNodes(L"//Item[@Name=\"DocumentSource\"]")) {
      std::wstring firstType, secondType;
      if (GetAttr(doc, L"Type", firstType)) {
        int kinds = SourceKind(firstType);
        parsed = true;
        if (doc.MoveToNextSelected()) {
          if (GetAttr(doc, L"Type", secondType)) {
            kinds |= SourceKind(secondType);
          } else {
            parsed = false;
          }
        }
        // For example ADF plus Flatbed gives 1|2 = 3, while Flatbed plus Transparency gives 2, and
        // a single source cannot reach 3.
        m_bAdfAndFlatbed = parsed && kinds == 3;
      }
    }
  }
  if (!parsed) {
    std::wstring resource;
    DocumentXml(*m_pDefaults, resource);
    PXLOG_ERROR(L"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s", resource.c_str());
    return false;
  }
  // The NVRAM data must go into the full form before UpdateCurrent derives the current form from
  // it.
  if (!ApplyNvData()) {
    PXLOG_ERROR(L"Reset failed because ApplyNvData() failed");
    return false;
  }
  if (!UpdateCurrent()) {
    PXLOG_ERROR(L"Reset failed because UpdateCurrent() failed");
    return false;
  }
  return true;
}

DWORD CZYNScannerSettingsBase::IsButtonsDisabled() {
  std::wstring keyName = L"Software\\Tolvane\\" + m_strModelName;
  HKEY hKey = nullptr;
  // The model's key is read under HKLM in the 32-bit registry view.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &hKey) !=
      ERROR_SUCCESS) {
    // A missing key means no button is disabled.
    return 0;
  }
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD type = 0;
  // The value's type is not checked; a failed read also counts as nothing disabled.
  if (RegQueryValueExW(hKey, L"DisableButtons", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    value = 0;
  }
  RegCloseKey(hKey);
  return value & 0xC000;
}

bool CZYNScannerSettingsBase::LoadSettingsResource(std::wstring& strXml) {
  // Without an owner there is no resource, so the reset that needs it reports failure.
  if (!m_pOwner) return false;
  CComBSTR xml;
  // CComBSTR frees the owner's BSTR on leaving scope, and a null BSTR counts as failure.
  if (!m_pOwner->GetXmlResource(kSettingsResourceId, &xml.m_str) || !xml.m_str) return false;
  strXml.assign(xml.m_str);
  return true;
}

PowerTimeoutRanges CZYNScannerSettingsBase::PowerRanges() {
  // Without an owner the ranges are value-initialised.
  return m_pOwner ? m_pOwner->GetPowerRanges() : PowerTimeoutRanges{};
}

// ---- Element paths -------------------------------------------------------------

BSTR CZYNScannerSettingsBase::GetNodeXPath(MSXML6StoreBSTR* pStore) {
  std::wstring path;
  if (!pStore || !NodeXPath(*pStore, path)) return nullptr;
  return SysAllocString(path.c_str());
}

// ---- Current form --------------------------------------------------------------

namespace {

// Children of a List or Enum that the current form keeps.
bool IsKeptChoice(MSXML6StoreBSTR& store) {
  std::wstring value;
  // A child is kept when any one of IsCurrent="true", Usage="Setup" or IsSet="true" holds.
  if (GetAttr(store, L"IsCurrent", value) && value == L"true") return true;
  if (GetAttr(store, L"Usage", value) && value == L"Setup") return true;
  if (GetAttr(store, L"IsSet", value) && value == L"true") return true;
  return false;
}

// Moves from the context element to its child number `index`.
bool MoveToChild(MSXML6StoreBSTR& store, int index) {
  // Index 0 is the first child; on failure the context is left wherever the walk stopped, so
  // callers restore it.
  if (!store.MoveToFirstChild()) return false;
  for (int i = 0; i < index; ++i) {
    if (!store.MoveToNextSibling()) return false;
  }
  return true;
}

bool HasChildren(MSXML6StoreBSTR& store, ContextGuard& here) {
  // Probing moves the context, and the restore puts it back on the guarded element, so the store
  // is left unchanged.
  bool has = store.MoveToFirstChild();
  here.Restore();
  return has;
}

}  // namespace

// Keeps the chosen children of a List or Enum (the context) and walks them.
bool CZYNScannerSettingsBase::FilterChoices(MSXML6StoreBSTR& store) {
  ContextGuard list(store);
  int index = 0;
  for (;;) {
    // Each pass starts again from the list element, because deletion and the recursive filtering
    // move the context.
    list.Restore();
    if (!MoveToChild(store, index)) break;
    if (IsKeptChoice(store)) {
      bool emptied = false;
      // A kept choice stays even when all of its own items were removed; the emptied flag is not
      // used here.
      if (!RemoveNonCurrentItems(&store, &emptied)) return false;
      ++index;
    } else {
      store.DeleteNode();
      // Restarting from the first child means the kept choices before it are filtered again on the
      // way back.
      index = 0;  // start again at the first remaining child
    }
  }
  list.Restore();
  return true;
}

bool CZYNScannerSettingsBase::RemoveNonCurrentItems(MSXML6StoreBSTR* pStore, bool* pbEmptied) {
  if (!pStore) return false;
  MSXML6StoreBSTR& store = *pStore;
  if (pbEmptied) *pbEmptied = false;
  // The guard remembers the context element, which is the parent of the children visited below.
  ContextGuard parent(store);
  int index = 0;
  for (;;) {
    parent.Restore();
    if (!MoveToChild(store, index)) break;
    std::wstring name;
    if (!NodeName(store, name)) {
      std::wstring path;
      parent.Restore();
      NodeXPath(store, path);
      // The path logged is the parent's, since the failing child has no readable name.
      PXLOG_ERROR(L"RemoveNonCurrentItems failed because GetCurrentNodeName(%s)", path.c_str());
      return false;
    }
    bool deleted = false;
    if (name == L"List" || name == L"Enum") {
      // A List or Enum with no choice left is removed as a whole.
      if (!FilterChoices(store)) return false;
      ContextGuard list(store);
      if (!HasChildren(store, list)) {
        store.DeleteNode();
        deleted = true;
      }
    } else {
      bool emptied = false;
      // A child counts as emptied only when it had children and all of them were removed; a leaf
      // element has none to visit and is kept.
      if (!RemoveNonCurrentItems(&store, &emptied)) return false;
      if (emptied) {
        store.DeleteNode();
        deleted = true;
      }
    }
    if (deleted) {
      parent.Restore();
      // For example, a group whose only child is an Enum with no current choice loses the Enum,
      // reports itself emptied, and is then deleted by its caller.
      if (!HasChildren(store, parent)) {
        if (pbEmptied) *pbEmptied = true;
        return true;
      }
    } else {
      // After a deletion the index is not advanced, because the next sibling now sits at the same
      // position.
      ++index;
    }
  }
  parent.Restore();
  return true;
}

// ---- Gamma and matrix texts ------------------------------------------------------

namespace {

int HexDigit(WCHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Line breaks become blanks and runs of blanks one blank; the table texts of
// the document are laid out over several indented lines.
std::wstring CollapseBlanks(const WCHAR* text) {
  std::wstring out;
  bool lastBlank = false;
  for (const WCHAR* p = text; *p; ++p) {
    WCHAR c = (*p == L'\r' || *p == L'\n' || *p == L'\t') ? L' ' : *p;
    if (c == L' ') {
      // For example "  0x01\r\n  0x02 " becomes "0x01 0x02 "; a single trailing blank remains.
      if (lastBlank || out.empty()) continue;  // leading blanks go too
      lastBlank = true;
    } else {
      lastBlank = false;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool CZYNScannerSettingsBase::ParseHexTokens(const WCHAR* strText, size_t nMinLength, int nTokens,
                                             int nDigits, WORD* pValues) {
  std::wstring text = CollapseBlanks(strText ? strText : L"");
  if (text.size() < nMinLength) return false;
  // Tokens sit at fixed offsets: with 2 digits, token i starts at 5*i, as in "0x1F 0x20".
  const size_t stride = static_cast<size_t>(nDigits) + 3;  // "0x", the digits, one blank
  for (int i = 0; i < nTokens; ++i) {
    const WCHAR* tok = text.c_str() + stride * static_cast<size_t>(i);
    // Each token must be "0x" followed by exactly nDigits hex digits, so "0x1 " fails because a
    // blank is not a digit.
    if (tok[0] != L'0' || (tok[1] != L'x' && tok[1] != L'X')) return false;
    unsigned value = 0;
    for (int d = 0; d < nDigits; ++d) {
      int digit = HexDigit(tok[2 + d]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    // A token ends at a blank or at the end of the text.
    WCHAR after = tok[2 + nDigits];
    // The minimum length guarantees that this position is inside the text or on its terminator;
    // any text after the last token is ignored.
    if (after != L' ' && after != 0) return false;
    pValues[i] = static_cast<WORD>(value);
  }
  return true;
}

bool CZYNScannerSettingsBase::ParseGamma(const WCHAR* strText, BYTE* pbyData) {
  CFuncTraceHolder trace(CreateFuncTrace(L"ParseGamma"));
  if (!pbyData) {
    PXLOG_ERROR(L"ParseGamma failed because of invalid pbyData");
    return false;
  }
  constexpr size_t kMinLength = 256 * 5 - 1;
  // Checked here as well so that a short text gets its own log message; 256 tokens of 5 characters
  // minus the final blank need 1279 characters.
  if (CollapseBlanks(strText ? strText : L"").size() < kMinLength) {
    PXLOG_ERROR(L"ParseGamma failed because of wrong string length");
    return false;
  }
  WORD values[256];
  if (!ParseHexTokens(strText, kMinLength, 256, 2, values)) {
    PXLOG_ERROR(L"ParseGamma failed because of bad value");
    return false;
  }
  BYTE table[kGammaTableBytes] = {};
  bool wide = HasWideGammaEntries();
  for (int i = 0; i < 256; ++i) {
    if (wide) {
      table[2 * i] = 0;
      // In wide mode each entry takes two bytes with the value in the second: value 0x80 at entry
      // 1 gives bytes 2 and 3 as 00 80.
      table[2 * i + 1] = static_cast<BYTE>(values[i]);
    } else {
      table[i] = static_cast<BYTE>(values[i]);
    }
  }
  // All kGammaTableBytes bytes are copied, so pbyData must hold 512 bytes even in byte mode, where
  // the upper 256 stay zero.
  std::memcpy(pbyData, table, sizeof(table));
  return true;
}

bool CZYNScannerSettingsBase::ParseMatrix(const WCHAR* strText, WORD* pMatrix) {
  CFuncTraceHolder trace(CreateFuncTrace(L"ParseMatrix"));
  if (!pMatrix) {
    PXLOG_ERROR(L"ParseMatrix failed because of invalid pMatrix");
    return false;
  }
  // Nine tokens of "0x", three digits and a blank, minus the final blank, need 53 characters; each
  // value is at most 0xFFF.
  constexpr size_t kMinLength = kMatrixEntries * 6 - 1;
  if (CollapseBlanks(strText ? strText : L"").size() < kMinLength) {
    PXLOG_ERROR(L"ParseMatrix failed because of wrong string length");
    return false;
  }
  WORD values[kMatrixEntries];
  if (!ParseHexTokens(strText, kMinLength, kMatrixEntries, 3, values)) {
    PXLOG_ERROR(L"ParseMatrix failed because of bad value");
    return false;
  }
  std::memcpy(pMatrix, values, sizeof(values));
  return true;
}

// ---- Tone curve and numbers -------------------------------------------------------

int CZYNScannerSettingsBase::ComputeToneCurvePoint(int nLevel, int nBrightness, int nContrast,
                                                   double dGamma) {
  double x = nLevel / 255.0;
  // 0.0078125 is 1/128, so 128 is neutral and inputs 0..255 map to -1..127/128.
  const double db = (nBrightness - 128) * 0.0078125;
  const double dc = (nContrast - 128) * 0.0078125;
  if (db < 0) {
    // Negative brightness scales the level towards 0; positive brightness moves it towards 1 by
    // the same fraction.
    x = x * (db + 1);
  } else {
    x = x + (1 - x) * db;
  }
  // Contrast bends each half symmetrically about 0.5, working on the distance t to the nearer end.
  double t = x > 0.5 ? 1 - x : x;
  if (t < 0) t = 0;
  double h;
  if (dc < 0) {
    h = std::pow(2 * t, dc + 1);
  } else {
    // An exponent below 1 flattens the curve and one above 1 steepens it; dc equal to 1 would
    // divide by zero, so it is capped at 127.
    const double p = dc == 1.0 ? 127.0 : 1.0 / (1.0 - dc);
    h = std::pow(2 * t, p);
  }
  h *= 0.5;
  const double y = x > 0.5 ? 1 - h : h;
  // For example level 64, brightness 128, contrast 192 and gamma 1 give x 0.251, p 2, h 0.126 and
  // out 32.1, which truncates to 32.
  const double out = std::pow(y, 1.0 / dGamma) * 255.0;
  // A gamma outside the document's range must not produce a level outside
  // 0..255 (or no number at all).
  if (!(out > 0)) return 0;
  if (out >= 255) return 255;
  return static_cast<int>(out);
}

double CZYNScannerSettingsBase::ParseNumberC(const WCHAR* strText) {
  if (!strText) return 0;
  const WCHAR* p = strText;
  while (*p == L' ' || *p == L'\t' || *p == L'\r' || *p == L'\n') ++p;
  // Only ASCII can form a number; the conversion is locale-free.
  std::string narrow;
  // Copying stops at the first non-ASCII character; trailing text is left to from_chars, so
  // "12abc" reads as 12.
  for (; *p && *p < 0x80; ++p) narrow.push_back(static_cast<char>(*p));
  const char* first = narrow.c_str();
  // from_chars does not accept a leading '+', so a single one is skipped.
  if (*first == '+') ++first;
  double value = 0;
  auto [end, ec] = std::from_chars(first, narrow.c_str() + narrow.size(), value);
  // On this error end points past the whole number, so OutOfRangeNumber sees all of its digits and
  // exponent.
  if (ec == std::errc::result_out_of_range) return OutOfRangeNumber(first, end);
  if (ec != std::errc()) return 0;
  return value;
}

// ---- Readers of the parameter set in use ---------------------------------------------

void CZYNScannerSettingsBase::GetGammaTable(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue,
                                            WORD* pwSize) {
  CFuncTraceHolder trace(CreateFuncTrace(L"GetGammaTable"));
  const int set = SelectedSet();
  // The pointers lead into this object's storage: tables 0, 1 and 2 of the selected set are red,
  // green and blue.
  if (ppbyRed) *ppbyRed = m_Gamma[set][0];
  if (ppbyGreen) *ppbyGreen = m_Gamma[set][1];
  if (ppbyBlue) *ppbyBlue = m_Gamma[set][2];
  // The size is 512 in wide mode, matching the byte layout ParseGamma writes.
  if (pwSize) *pwSize = HasWideGammaEntries() ? 512 : 256;
}

const WORD* CZYNScannerSettingsBase::GetMartix() {
  CFuncTraceHolder trace(CreateFuncTrace(L"GetMartix"));
  // Points at the kMatrixEntries words of the selected set.
  return m_Matrix[SelectedSet()];
}

std::wstring CZYNScannerSettingsBase::GetSelectedSourceID() const { return m_strSourceID[SelectedSet()]; }

// Index 0 of each set holds the top amount and index 1 the bottom amount.
DWORD CZYNScannerSettingsBase::GetTopOverscanAmount() const { return m_dwOverscanAmount[SelectedSet()][0]; }

DWORD CZYNScannerSettingsBase::GetBottomOverscanAmount() const {
  return m_dwOverscanAmount[SelectedSet()][1];
}
