// The launcher plug-in's scan engine: see CKF4ZYNHAL.h.
#include "CKF4ZYNHAL.h"

#include <cstring>

#include "platform/textconv.h"
#include "platform/winreg.h"

CKF4ZYNHAL::CKF4ZYNHAL() : CLogClient(L"KF4ZYNHAL Interface") {
  // The plug-in never attaches a log object: its blocks write nothing.
  SetLogObject2(nullptr);
}

CKF4ZYNHAL::~CKF4ZYNHAL() = default;

std::unique_ptr<CTWAINwrap> CKF4ZYNHAL::CreateWrapper() { return std::make_unique<CTWAINwrap>(); }

ULONG CKF4ZYNHAL::Initialize(KFSCANINFO* pinfo) {
  // One wrapper for the object's life: a new one would strand the session
  // and data source of the old.  Open closes a session still open.
  if (!m_pWrapper) m_pWrapper = CreateWrapper();
  // CreateWrapper is virtual, so an override can hand back no wrapper; that case reports out of
  // memory rather than opening.
  if (!m_pWrapper) return KFHARDWARE_STATUS_OUT_OF_MEMORY;
  return m_pWrapper->Open(pinfo, m_strTwainDsPath.c_str());
}

ULONG CKF4ZYNHAL::Uninitialize(KFSCANINFO* pinfo) {
  return m_pWrapper ? m_pWrapper->Close(pinfo) : static_cast<ULONG>(KFHARDWARE_STATUS_FAIL);
}

ULONG CKF4ZYNHAL::GetADFStatus() {
  return m_pWrapper ? m_pWrapper->GetADFStatus() : static_cast<ULONG>(KFHARDWARE_STATUS_FAIL);
}

ULONG CKF4ZYNHAL::Configure(KFSCANINFO* pinfo) {
  if (!m_pWrapper || !pinfo) return KFHARDWARE_STATUS_FAIL;
  // A hand-off left from an earlier page must not turn the next scan's first read into an empty
  // end-of-page read.
  m_bEndOfPagePending = false;
  pinfo->PagesScanned = 0;
  // A settings-block record takes its geometry from what the source reads back, so the window
  // arithmetic below is skipped.
  if (static_cast<ULONG>(pinfo->DataType) == KFSCANMODE_DSDATA) return m_pWrapper->ConfigureDSData(pinfo);
  m_bDuplexPage = pinfo->Duplex != 0;
  pinfo->Lines = pinfo->Window.yExtent - pinfo->Window.yPos;
  pinfo->WidthPixels = pinfo->Window.xExtent - pinfo->Window.xPos;
  switch (pinfo->DataType) {
    case KFSCANMODE_GREY:
      pinfo->PixelBits = 8;
      break;
    case KFSCANMODE_COLOR:
      pinfo->PixelBits = 24;
      break;
    default:
      pinfo->PixelBits = 1;
      break;
  }
  // Rounded up to whole bytes: 1001 pixels at 1 bit gives (1001 + 7) / 8 = 126, at 24 bits 3003.
  // ConfigureFromScanInfo later pads this to a multiple of 4.
  pinfo->WidthBytes = (pinfo->WidthPixels * pinfo->PixelBits + 7) / 8;
  return m_pWrapper->ConfigureFromScanInfo(pinfo);
}

ULONG CKF4ZYNHAL::Start(KFSCANINFO* pinfo) {
  if (!m_pWrapper) return KFHARDWARE_STATUS_FAIL;
  m_bEndOfPagePending = false;
  return m_pWrapper->Start(pinfo);
}

ULONG CKF4ZYNHAL::Read(KFSCANINFO* pinfo, BYTE* pBuf, ULONG size, LONG* status) {
  *status = 0;
  // The read after a page's last block delivers nothing with status 0, so the launcher sees the
  // page end.
  if (m_bEndOfPagePending) {
    m_bEndOfPagePending = false;
    m_ulLastStatus = 0;
    return 0;
  }
  if (!m_pWrapper) {
    *status = static_cast<LONG>(KFHARDWARE_STATUS_FAIL);
    m_ulLastStatus = KFHARDWARE_STATUS_FAIL;
    return 0;
  }
  bool endOfPage = false;
  const ULONG n = m_pWrapper->ReadBuffer(pinfo, pBuf, size, status, &endOfPage);
  // An end-of-page with no bytes already serves as the empty read, so nothing is queued for it.
  if (endOfPage && n != 0) m_bEndOfPagePending = true;
  // A back-side status goes to the caller but leaves the last recorded failure as it was.
  if (*status != 0 && *status != KFHARDWARE_STATUS_BACKSIDE) m_ulLastStatus = static_cast<ULONG>(*status);
  return n;
}

ULONG CKF4ZYNHAL::Finish(KFSCANINFO* pinfo) {
  if (!m_pWrapper) return KFHARDWARE_STATUS_FAIL;
  if (pinfo) pinfo->LinesScanned = 0;
  m_bEndOfPagePending = false;
  return m_pWrapper->FinishPage(pinfo);
}

ULONG CKF4ZYNHAL::Cancel() { return m_pWrapper ? m_pWrapper->Cancel() : 0; }

ULONG CKF4ZYNHAL::CustomizeEvent(const char* eventName, KFSCANINFO* pinfo) {
  if (!eventName || !pinfo) return 0;
  if (std::strcmp(eventName, "DUPLEX") == 0) {
    // An existing nonzero Duplex, such as 2, is kept.
    if (pinfo->Duplex == 0) pinfo->Duplex = 1;
  } else if (std::strcmp(eventName, "SIMPLEX") == 0) {
    pinfo->Duplex = 0;
  }
  return 0;
}

std::string CKF4ZYNHAL::GetNetworkName() {
  HKEY key = nullptr;
  if (m_strClassKeyPath.empty() ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strClassKeyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  wchar_t value[261] = {};
  DWORD type = 0;
  // One element short of the array, so the last element stays a terminator.
  DWORD bytes = 260 * sizeof(wchar_t);
  const LSTATUS rc = RegQueryValueExW(key, L"Net_Name", nullptr, &type, reinterpret_cast<LPBYTE>(value), &bytes);
  RegCloseKey(key);
  // Values of any other type, such as REG_EXPAND_SZ, count as missing.
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  value[260] = L'\0';
  return px::WideToUtf8(value);
}
