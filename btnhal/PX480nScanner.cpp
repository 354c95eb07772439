// The PX480n's launcher plug-in object: see PX480nScanner.h.
#include "PX480nScanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/px480n.h"
#include "platform/globalmem.h"
#include "platform/module.h"
#include "platform/picture.h"

namespace {

// Gives the caller a new BSTR, which the caller then frees. It returns E_POINTER without
// allocating when there is no out slot, and E_OUTOFMEMORY when SysAllocString returns null.
HRESULT CopyText(const wchar_t* text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocString(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

CPX480n_Scanner::CPX480n_Scanner() {
  m_strBaseFriendlyName = kBaseFriendlyName;
  m_bstrImageCaps = kImageCaps;
  wchar_t id[64];
  // Each ID is printed as at least four uppercase hex digits. For example, vendor 0x04A9 would
  // give "USB\VID_04A9&PID_" followed by the product digits.
  std::swprintf(id, 64, L"USB\\VID_%04X&PID_%04X", px::model::kVendorId, px::model::kProductId);
  m_strHardwareId = id;
  m_lMinWidth = 250;
  m_lMinHeight = 200;
  m_lLongDocLimit = 14000;

  KFSCANINFO& d = m_defaults;
  d.ADF = 2;
  d.OpticalXResolution = d.OpticalYResolution = 600;
  d.MaxBitDepthPerPixel = 16;
  d.BedWidth = 8500;
  d.BedHeight = 14000;
  d.ADFBedWidth = 8500;
  d.ADFBedHeight = 36000;
  d.ADFMaxPages = 50;
  d.SupportedCompressionType = KFSCANMODE_SUPPORT_JPEG;
  d.SupportedDataTypes = static_cast<LONG>(0x28220407);
  d.WidthPixels = 2550;
  // At one bit per pixel, 2550 pixels need 318.75 bytes, which is rounded up to 319 bytes per
  // line.
  d.WidthBytes = 319;
  d.Lines = 3300;
  d.DataType = KFSCANMODE_BITONAL;
  d.PixelBits = 1;
  d.Intensity = d.Contrast = d.Threshold = 50;
  d.Xresolution = d.Yresolution = 300;
  d.RedGamma = d.GreenGamma = d.BlueGamma = 185;
  // The window covers the whole default page in pixels, the same 2550 by 3300 as WidthPixels and
  // Lines.
  d.Window = {0, 0, 2550, 3300};
  d.ScanHardware = KFSCANHRDW_ADF;
  d.RawPixelOrder = 1;
  d.bNeedDataAlignment = 1;
  d.MaxBufferSize = 64000;
  // The flag is read once per object, and get_SupportedResolutions picks its list from it for the
  // object's whole life.
  m_bOem = QueryOemFeature(L"OEM1");
  // This model is multi-scanner: discovery waits for the launcher's first
  // IsInstalled or KFSCAN_SET_FRIENDLY_NUMBER.
}

// The wrapper goes before the engine's own members.
CPX480n_Scanner::~CPX480n_Scanner() = default;

// The CTWAINwrapOver variant's BuildToneTable (ToneTables.cpp) hands back the model's fixed curve
// in place of the computed brightness and contrast table.
std::unique_ptr<CTWAINwrap> CPX480n_Scanner::CreateWrapper() { return std::make_unique<CTWAINwrapOver>(); }

// Both ISIS queries return E_NOTIMPL and leave their out value untouched.
HRESULT CPX480n_Scanner::get_HasISISSupport(long*) { return E_NOTIMPL; }
HRESULT CPX480n_Scanner::get_ISISDriverName(BSTR*) { return E_NOTIMPL; }

HRESULT CPX480n_Scanner::get_FriendlyName(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  // Until SetFriendlyNumber has run, the name may be unset, and an empty string is returned rather
  // than a null BSTR.
  return CopyText(m_bstrFriendlyName.m_str ? m_bstrFriendlyName.m_str : L"", pVal);
}

// The engine's discovery runs here. After a friendly-number change, SET_FRIENDLY_NUMBER runs it
// again with a null status.
HRESULT CPX480n_Scanner::IsInstalled(long* Status) {
  return FindInstalledDevices(Status);
}

HRESULT CPX480n_Scanner::get_EventCount(short* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 9;
  return S_OK;
}

HRESULT CPX480n_Scanner::get_EventNames(BSTR* pVal) { return CopyText(kEventNames, pVal); }

HRESULT CPX480n_Scanner::get_SupportedResolutions(BSTR* pVal) {
  return CopyText(m_bOem ? L"100,150,200,300,400,500,600" : L"200,300,600", pVal);
}

// Indexes 0 and 1 pick a button from the strip, and 2 picks the large icon. An index above 2 fails
// before *picon is touched.
HRESULT CPX480n_Scanner::GetPresentation(ULONG index, IPicture** picon) {
  if (index > 2) return E_INVALIDARG;
  if (!picon) return E_POINTER;
  *picon = nullptr;
  HMODULE module = px::ThisModule();
  HICON icon = nullptr;
  if (index == 2) {
    icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 48, 48,
                                         LR_DEFAULTCOLOR));
  } else {
    // The two buttons side by side, white their mask colour.
    HBITMAP strip = static_cast<HBITMAP>(
        LoadImageW(module, MAKEINTRESOURCEW(kButtonsResource), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (!strip) return E_FAIL;
    // The list's 36 by 36 size cuts the 72-pixel-wide strip into two images. The white mask colour
    // makes white pixels transparent.
    HIMAGELIST list = ImageList_Create(36, 36, ILC_COLOR24 | ILC_MASK, 2, 2);
    if (list) {
      ImageList_AddMasked(list, strip, RGB(255, 255, 255));
      icon = ImageList_GetIcon(list, static_cast<int>(index), ILD_TRANSPARENT);
      // ImageList_GetIcon creates its own icon, so the list and the strip can be destroyed right
      // after.
      ImageList_Destroy(list);
    }
    DeleteObject(strip);
  }
  if (!icon) return E_FAIL;
  PICTDESC description{};
  description.cbSizeofstruct = sizeof description;
  description.picType = PICTYPE_ICON;
  description.icon.hicon = icon;
  // The picture does not own the icon: the launcher destroys it.
  const HRESULT hr = OleCreatePictureIndirect(&description, IID_IPicture, FALSE, reinterpret_cast<void**>(picon));
  // With no picture made, nothing else holds the icon, so it is destroyed here.
  if (FAILED(hr)) {
    DestroyIcon(icon);
    *picon = nullptr;
  }
  return hr;
}

HRESULT CPX480n_Scanner::GetInterface(GUID* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = pxids::kButtonPluginClass;
  return S_OK;
}

HRESULT CPX480n_Scanner::GetDevicePoperties(GUID* guid) { return GetInterface(guid); }

// The caller gets its own CoTaskMemAlloc copy of the defaults and must free it with CoTaskMemFree.
HRESULT CPX480n_Scanner::GetDefaults(KFSCANINFO** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = static_cast<KFSCANINFO*>(CoTaskMemAlloc(sizeof(KFSCANINFO)));
  if (!*pVal) return E_OUTOFMEMORY;
  std::memcpy(*pVal, &m_defaults, sizeof(KFSCANINFO));
  return S_OK;
}

// When no message has been recorded, *errormsg is null and the call still returns S_OK.
HRESULT CPX480n_Scanner::GetLastError(long* error, BSTR* errormsg) {
  if (!error || !errormsg) return E_POINTER;
  *error = static_cast<long>(m_ulLastStatus);
  *errormsg = m_bstrErrorMessage.m_str ? SysAllocString(m_bstrErrorMessage.m_str) : nullptr;
  return S_OK;
}

HRESULT CPX480n_Scanner::get_HasMFButton(long* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  return S_OK;
}

HRESULT CPX480n_Scanner::get_SupportedImageCaps(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  return CopyText(m_bstrImageCaps.m_str ? m_bstrImageCaps.m_str : L"", pVal);
}

HRESULT CPX480n_Scanner::get_ShortName(BSTR* pVal) { return CopyText(kShortName, pVal); }

// The HRESULT is always S_OK, and the outcome is only in Status, which may be null.
// DispatchScanCommand also stores the outcome for GetLastError.
HRESULT CPX480n_Scanner::ScanCommand(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, KFSTATUS* Status) {
  const ULONG status = DispatchScanCommand(cmd, pinfo);
  if (Status) *Status = static_cast<KFSTATUS>(status);
  return S_OK;
}

HRESULT CPX480n_Scanner::Scan(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, long size, BYTE* pBuf, long* written) {
  return DispatchScan(cmd, pinfo, size, pBuf, written);
}

// Number 0 keeps the bare base name, and number 2 appends " #2". The 128-character buffer
// truncates longer names.
void CPX480n_Scanner::SetFriendlyNumber(LONG number) {
  m_lFriendlyNumber = number;
  if (number == 0) {
    m_bstrFriendlyName = m_strBaseFriendlyName.c_str();
  } else {
    wchar_t name[128];
    std::swprintf(name, 128, L"%ls #%i", m_strBaseFriendlyName.c_str(), static_cast<int>(number));
    m_bstrFriendlyName = name;
  }
}

// Unknown commands, and commands that succeed, leave status at 0.
ULONG CPX480n_Scanner::DispatchScanCommand(KFSCANCOMMAND cmd, KFSCANINFO* pinfo) {
  ULONG status = 0;
  // The commands that read or write the record need one.
  auto value = [&](LONG v) {
    if (pinfo)
      pinfo->Value = v;
    else
      status = KFHARDWARE_STATUS_FAIL;
  };
  switch (cmd) {
    case KFSCAN_INITIALIZE:
      status = Initialize(pinfo);
      break;
    case KFSCAN_UNINITIALIZE:
      status = Uninitialize(pinfo);
      break;
    case KFSCAN_GETADFSTATUS:
    case KFSCAN_GETADFSTATUSEX:
      status = GetADFStatus();
      break;
    case KFSCAN_CANCELSCAN:
      status = Cancel();
      break;
    case KFSCAN_CUSTOMIZE_EVENT: {
      if (!pinfo) {
        status = KFHARDWARE_STATUS_FAIL;
        break;
      }
      // The event text, NUL-terminated within its block; a missing or
      // unterminated text changes nothing.
      HGLOBAL handle = RecordHandle(pinfo->Value);
      if (!handle) break;
      const SIZE_T bytes = GlobalSize(handle);
      auto* text = static_cast<const char*>(GlobalLock(handle));
      // memchr checks that a terminator lies inside the block's GlobalSize bytes before
      // CustomizeEvent reads the text as a C string.
      if (text && std::memchr(text, 0, bytes) != nullptr) CustomizeEvent(text, pinfo);
      if (text) GlobalUnlock(handle);
      break;
    }
    case KFSCAN_GETBORDERFILLSUPPORT:
    case KFSCAN_ISBORDERFILLENABLED:
    case KFSCAN_CONTROLBORDERFILL:
      // Border fill is always reported as 0.
      value(0);
      break;
    case KFSCAN_GETMINHEIGHT:
      value(m_lMinHeight);
      break;
    case KFSCAN_GETMINWIDTH:
      value(m_lMinWidth);
      break;
    case KFSCAN_GET_MIN_ADF_LONG_DOC_LIMIT:
      value(m_lLongDocLimit);
      break;
    case KFSCAN_GET_SCANNER_TYPE:
      // 2 when the device was found by its alternative ID, otherwise 1.
      value(m_bFoundByAltId ? 2 : 1);
      break;
    case KFSCAN_PUT_LIST_IN_FRIENDLY_NAME:
      CopyProfilesForFriendlyNames();
      break;
    case KFSCAN_SET_FRIENDLY_NUMBER:
      // A null record is ignored and reports success. With a record, the name is renamed first,
      // then discovery runs again.
      if (pinfo) {
        SetFriendlyNumber(pinfo->Value);
        FindInstalledDevices(nullptr);
      }
      break;
    case KFSCAN_GET_NETWORKNAME: {
      if (!pinfo) {
        status = KFHARDWARE_STATUS_FAIL;
        break;
      }
      HGLOBAL handle = RecordHandle(pinfo->Value);
      if (!handle) break;
      // A block larger than 14 bytes is still written only up to 14 bytes, and a zero-size block
      // is left unwritten.
      const SIZE_T room = std::min<SIZE_T>(GlobalSize(handle), kNetworkNameBytes);
      auto* buffer = static_cast<char*>(GlobalLock(handle));
      if (buffer && room > 0) {
        // At most 13 characters and the terminator: the launcher's buffer
        // holds 14 bytes.
        const std::string name = GetNetworkName();
        // For example, a 20-character name with room 14 copies 13 characters and puts the
        // terminator at buffer[13].
        const size_t n = std::min(name.size(), room - 1);
        std::memcpy(buffer, name.data(), n);
        buffer[n] = '\0';
      }
      if (buffer) GlobalUnlock(handle);
      break;
    }
    default:
      break;
  }
  m_ulLastStatus = status;
  return status;
}

HRESULT CPX480n_Scanner::DispatchScan(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, long size, BYTE* pBuf, long* written) {
  switch (cmd) {
    case KFSCAN_CONFIG: {
      if (!pinfo || !written) return E_POINTER;
      m_ulLastScanStatus = 0;
      const ULONG s = Configure(pinfo);
      *written = static_cast<long>(s);
      // A lamp warm-up still returns S_OK, with the raw status left in *written.
      return IsKFFailure(s) && s != KFHARDWARE_STATUS_LAMPWARMUP ? E_FAIL : S_OK;
    }
    case KFSCAN_START: {
      if (!pinfo || !pBuf || !written) return E_POINTER;
      m_ulLastScanStatus = 0;
      // A successful start falls through to the first read, so one START call both starts the scan
      // and returns data.
      const ULONG s = Start(pinfo);
      if (IsKFFailure(s)) {
        m_ulLastScanStatus = s;
        return static_cast<HRESULT>(s);
      }
      [[fallthrough]];
    }
    case KFSCAN_SCAN: {
      if (!pinfo || !pBuf || !written) return E_POINTER;
      LONG s = 0;
      *written = static_cast<long>(Read(pinfo, pBuf, size > 0 ? static_cast<ULONG>(size) : 0, &s));
      if (IsKFFailure(static_cast<ULONG>(s))) {
        m_ulLastScanStatus = static_cast<ULONG>(s);
        return static_cast<HRESULT>(s);
      }
      return S_OK;
    }
    case KFSCAN_FINISH: {
      if (!pinfo || !written) return E_POINTER;
      *written = 0;
      const ULONG s = Finish(pinfo);
      if (!IsKFFailure(s)) return S_OK;
      // A skew recorded by an earlier failed start or read is reported in place of Finish's own
      // failure status.
      return static_cast<HRESULT>(m_ulLastScanStatus == KFHARDWARE_STATUS_DOCSKEW
                                      ? static_cast<ULONG>(KFHARDWARE_STATUS_DOCSKEW)
                                      : s);
    }
    default:
      // Unknown commands succeed without touching their arguments.
      return S_OK;
  }
}
