#include "CTWAINwrap.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/globalmem.h"
#include "platform/message.h"
#include "platform/sync.h"

namespace {

// The application identity of a launcher session.
TW_IDENTITY LauncherIdentity(TW_UINT32 number) {
  TW_IDENTITY id{};
  id.Id = number;
  id.Version.MajorNum = 5;
  id.Version.MinorNum = 1;
  id.Version.Language = TWLG_ENGLISH_USA;
  id.Version.Country = TWCY_USA;
  std::snprintf(id.Version.Info, sizeof id.Version.Info, "%s", "5.1 KF4onTWAIN");
  id.ProtocolMajor = 2;
  id.ProtocolMinor = 2;
  id.SupportedGroups = DF_APP2 | DG_IMAGE | DG_CONTROL;
  std::snprintf(id.Manufacturer, sizeof id.Manufacturer, "%s", "Tolvane");
  std::snprintf(id.ProductFamily, sizeof id.ProductFamily, "%s", "KF4onTWAIN");
  std::snprintf(id.ProductName, sizeof id.ProductName, "%s%d", "KF4onTWAIN", static_cast<int>(number));
  return id;
}

// Row bytes padded to 4; 0 for a width or depth that gives no row or more
// than a record field holds.
LONG PaddedRowBytes(int64_t pixels, int64_t bits) {
  if (pixels <= 0 || bits <= 0) return 0;
  const int64_t bytes = ((bits * pixels + 7) / 8 + 3) / 4 * 4;
  return bytes > 0x7FFFFFFF ? 0 : static_cast<LONG>(bytes);
}

// The source's RGB rows turned into the launcher's BGR in place: red and
// blue exchange in every 3-byte pixel, or every 6-byte pixel of 16-bit
// samples.
void SwapRedBlue(BYTE* rows, size_t count, size_t rowBytes, bool wide) {
  const size_t pixelBytes = wide ? 6 : 3;
  const size_t pixels = rowBytes / pixelBytes;
  for (size_t r = 0; r < count; ++r) {
    BYTE* p = rows + r * rowBytes;
    if (wide) {
      for (size_t i = 0; i < pixels; ++i, p += 6) {
        BYTE r0 = p[0], r1 = p[1];
        p[0] = p[4];
        p[1] = p[5];
        p[4] = r0;
        p[5] = r1;
      }
    } else {
      for (size_t i = 0; i < pixels; ++i, p += 3) {
        BYTE red = p[0];
        p[0] = p[2];
        p[2] = red;
      }
    }
  }
}

constexpr TW_UINT32 kPageInfoIds[] = {TWEI_DOCUMENTNUMBER, TWEI_PAPERCOUNT,  TWEI_PAGENUMBER, TWEI_PAGESIDE,
                                      TWEI_FRAMENUMBER,    TWEI_PIXELFLAVOR, TWEI_PATCHCODE};
constexpr size_t kPageInfoFields = sizeof kPageInfoIds / sizeof kPageInfoIds[0];

}  // namespace

HGLOBAL RecordHandle(LONG field) {
  if (field == 0) return nullptr;
  HGLOBAL handle = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(static_cast<ULONG>(field)));
  if (GlobalFlags(handle) == GMEM_INVALID_HANDLE) return nullptr;
  return handle;
}

CTWAINwrap::CTWAINwrap() : CLogClient(L"CTWAINwrap Interface") {
  // The plug-in never attaches a log object: its blocks write nothing.
  SetLogObject2(nullptr);
}

CTWAINwrap::~CTWAINwrap() { Close(nullptr); }

TwainSession* CTWAINwrap::Session() const {
  return m_nSession ? TwainSessionTable::Instance().Find(m_nSession) : nullptr;
}

ULONG CTWAINwrap::Open(KFSCANINFO* pinfo, const wchar_t* dsPath) {
  // A session still open would hold the source (and the scanner) for good.
  Close(pinfo);
  auto& table = TwainSessionTable::Instance();
  m_nSession = table.FreeNumber();
  auto session = std::make_unique<TwainSession>();
  if (!session->TransferEvent()) {
    m_nSession = 0;
    return KFHARDWARE_STATUS_OUT_OF_MEMORY;
  }
  const TW_UINT32 n = m_nSession;
  auto fail = [this](ULONG status) {
    m_nSession = 0;
    return status;
  };
  if (session->SetAppIdentity(LauncherIdentity(n), n) != 0) return fail(KFHARDWARE_STATUS_FAIL);
  TW_UINT32 result = session->OpenDataSource(dsPath);
  if (result != 0) {
    session->CloseDsm();
    const TW_UINT32 cc = result >> 16;
    if ((result & 0xFFFF) == TWRC_FAILURE && cc == TWCC_MAXCONNECTIONS) return fail(KFHARDWARE_STATUS_DRIVERBUSY);
    if ((result & 0xFFFF) == TWRC_FAILURE && cc == TWCC_CHECKDEVICEONLINE) return fail(KFHARDWARE_STATUS_NOTFOUND);
    return fail(KFHARDWARE_STATUS_FAIL);
  }
  auto closeAll = [&session, &fail](ULONG status) {
    session->CloseDataSource();
    session->CloseDsm();
    return fail(status);
  };
  if (session->SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, false, TwainValue(1)) == kTwainBummer)
    return closeAll(KFHARDWARE_STATUS_FAIL);
  session->SetCapability(CAP_AUTOMATICSENSEMEDIUM, TWTY_BOOL, TWON_ONEVALUE, false, TwainValue(1));
  if (pinfo && pinfo->Demoire != 0) {
    result = session->SendUserInterfaceMessage(PXDS_MSG_DEMOIRE, 0);
    if (result == kTwainBummer) return closeAll(KFHARDWARE_STATUS_FAIL);
    // A cancel or a busy scanner ends the open; a source without moire
    // reduction scans without it.
    const bool cancelled = (result & 0xFFFF) == TWRC_CANCEL;
    const bool busy = (result & 0xFFFF) == TWRC_FAILURE && (result >> 16) == TWCC_MAXCONNECTIONS;
    if (cancelled || busy) return closeAll(MapTwainStatus(result));
  }
  session->SetCapability(PXDS_CAP_LAUNCHERSESSION, TWTY_BOOL, TWON_ONEVALUE, false, TwainValue(1));
  if (!table.Insert(n, std::move(session))) return closeAll(KFHARDWARE_STATUS_FAIL);
  return KFHARDWARE_STATUS_OK;
}

void CTWAINwrap::CloseSession(bool closeSource) {
  TwainSession* session = Session();
  if (!session) return;
  if (closeSource) {
    bool more = false;
    TW_UINT32 eoj = 0;
    session->EndTransfer(&more, &eoj);
    session->ResetTransfers();
    session->DisableDataSource();
  }
  session->CloseDataSource();
  session->CloseDsm();
  // Out of the table first: a late message from the source then finds no
  // session.  The number goes with it, so this wrapper never reaches a
  // session that a later wrapper opened under the same number.
  TwainSessionTable::Instance().Remove(m_nSession);
  m_nSession = 0;
}

ULONG CTWAINwrap::Close(KFSCANINFO*) {
  m_bEnabled = false;
  m_bBatchEnded = false;
  m_bMorePending = false;
  CloseSession(true);
  return 0;
}

ULONG CTWAINwrap::Cancel() {
  if (TwainSession* session = Session()) {
    bool more = false;
    TW_UINT32 eoj = 0;
    session->EndTransfer(&more, &eoj);
    session->ResetTransfers();
    session->DisableDataSource();
  }
  m_bEnabled = false;
  m_bBatchEnded = true;
  m_bMorePending = false;
  return 0;
}

ULONG CTWAINwrap::GetADFStatus() {
  if (m_bEnabled) return m_bMorePending ? KFHARDWARE_STATUS_ADF_PAGE : KFHARDWARE_STATUS_ADF_EMPTY;
  if (m_bBatchEnded) return KFHARDWARE_STATUS_ADF_EMPTY;
  TwainSession* session = Session();
  if (!session) return KFHARDWARE_STATUS_ADF_PAGE;
  TW_UINT16 type = 0;
  TwainValue value;
  TW_UINT32 result = session->GetCapability(CAP_FEEDERENABLED, &type, &value);
  if (result == kTwainBummer) return MapTwainStatus(result);
  if (result == 0 && type == TWTY_BOOL && value.Number() != 0) {
    result = session->GetCapability(CAP_FEEDERLOADED, &type, &value);
    if (result == kTwainBummer) return MapTwainStatus(result);
    if (result == 0 && type == TWTY_BOOL && value.Number() == 0) return KFHARDWARE_STATUS_ADF_EMPTY;
  }
  return KFHARDWARE_STATUS_ADF_PAGE;
}

ULONG CTWAINwrap::WaitForTransfer(TwainSession* session, HANDLE event) {
  // The event tells what the source reported through the source-manager
  // entry: transfer-ready ends the wait, anything else (a close request) is
  // the user's cancel.
  auto reported = [session]() -> ULONG {
    return session->PendingMessage() == MSG_XFERREADY ? ULONG{KFHARDWARE_STATUS_OK} : ULONG{KFHARDWARE_STATUS_USERCANCEL};
  };
  DWORD idle = 0;
  for (;;) {
    MSG msg{};
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The launcher's own loop ends on it: it goes back in the queue.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return 0;
      }
      bool isSourceEvent = false;
      TW_UINT16 twMessage = MSG_NULL;
      if (session->ProcessEvent(&msg, &isSourceEvent, &twMessage) != 0) return 0;
      if (!isSourceEvent) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      const DWORD wait = WaitForSingleObject(event, 0);
      if (wait == WAIT_OBJECT_0) return reported();
      if (wait != WAIT_TIMEOUT) return KFHARDWARE_STATUS_USERCANCEL;
      continue;
    }
    // A quiet queue: the source may still report from its own thread, so
    // the step waits for its event and for a message together.
    const DWORD wait = MsgWaitForMultipleObjects(1, &event, FALSE, kWaitStepMs, QS_ALLINPUT);
    if (wait == WAIT_OBJECT_0) return reported();
    if (wait == WAIT_OBJECT_0 + 1) continue;
    if (wait != WAIT_TIMEOUT) return KFHARDWARE_STATUS_USERCANCEL;
    idle += kWaitStepMs;
    if (idle > kIdleLimitMs) return KFHARDWARE_STATUS_USERCANCEL;
  }
}

ULONG CTWAINwrap::Start(KFSCANINFO* pinfo) {
  TwainSession* session = Session();
  if (!pinfo || !session) return KFHARDWARE_STATUS_FAIL;
  if (!m_bEnabled) {
    auto closeOnBummer = [session](TW_UINT32 result) {
      if (result != kTwainBummer) return false;
      session->CloseDataSource();
      session->CloseDsm();
      return true;
    };
    if (closeOnBummer(session->SendUserInterfaceMessage(PXDS_MSG_DOUBLEFEEDRESPONSE,
                                                        static_cast<TW_UINTPTR>(static_cast<ULONG>(pinfo->ScanDirection)))))
      return KFHARDWARE_STATUS_FAIL;
    if (pinfo->RawDataFormat != 0 &&
        closeOnBummer(session->SendUserInterfaceMessage(PXDS_MSG_RAWFORMAT,
                                                        static_cast<TW_UINTPTR>(static_cast<ULONG>(pinfo->RawDataFormat)))))
      return KFHARDWARE_STATUS_FAIL;
    HANDLE event = nullptr;
    const TW_UINT32 enabled = session->EnableDataSource(&event);
    if (ULONG status = MapTwainStatus(enabled)) return status;
    // Enabled only once the source took it, so a refused enable is tried
    // again by the next Start.  An enable the source answered with a
    // condition it does not count as failure (TWRC_CHECKSTATUS: values it
    // changed) leaves it enabled, so its transfer-ready is waited for too.
    m_bEnabled = true;
    if (ULONG status = WaitForTransfer(session, event)) return status;
    TW_SETUPMEMXFER setup{};
    session->GetSetupMemXfer(&setup);
    m_bEnabled = true;
  }

  TW_IMAGEINFO info{};
  ULONG status = MapTwainStatus(session->GetImageInfo(&info));
  if (status == 0) {
    // Copies: the record is packed.
    const int64_t width = info.ImageWidth, length = info.ImageLength, bits = info.BitsPerPixel;
    const TW_INT16 pixelType = info.PixelType;
    const LONG rowBytes = PaddedRowBytes(width, bits);
    // Without a row there is nothing to read into and nothing to divide by.
    if (rowBytes == 0) return KFHARDWARE_STATUS_FAIL;
    pinfo->WidthBytes = rowBytes;
    pinfo->WidthPixels = static_cast<LONG>(width);
    pinfo->Lines = static_cast<LONG>(length);
    pinfo->PixelBits = static_cast<LONG>(bits);
    if (pixelType == TWPT_BW) pinfo->DataType = KFSCANMODE_BITONAL;
    else if (pixelType == TWPT_GRAY) pinfo->DataType = bits <= 8 ? KFSCANMODE_GREY : KFSCANMODE_GREY16;
    else if (pixelType == TWPT_RGB) pinfo->DataType = bits <= 24 ? KFSCANMODE_COLOR : KFSCANMODE_COLOR48;
    if (info.Compression == TWCP_JPEG) pinfo->Compression |= 1;
    else pinfo->Compression = 0;
  }
  pinfo->LinesScanned = 0;
  if (pinfo->PagesScanned != 0 && pinfo->Duplex != 0) pinfo->ActiveSide = pinfo->ActiveSide ? 0 : 1;
  ReadPageInfo(pinfo);
  m_ulBytesSoFar = 0;
  // A length the source does not know yet (-1) leaves the end of the page
  // to its transfer-done; so does a JPEG stream, whose bytes are not its
  // lines' (a stream larger than the rows would be cut short).
  const bool jpeg = (pinfo->Compression & 0xFFFF) == 1;
  const int64_t expected = pinfo->Lines < 0 || jpeg ? int64_t{0xFFFFFFFF}
                                            : int64_t{pinfo->Lines} * (pinfo->WidthBytes > 0 ? pinfo->WidthBytes : 0);
  m_ulExpectedBytes = expected > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<ULONG>(expected);
  return status;
}

void CTWAINwrap::ReadPageInfo(KFSCANINFO* pinfo) {
  TwainSession* session = Session();
  if (!session) return;
  struct {
    TW_UINT32 NumInfos;
    PXDS_PAGEINFO_ENTRY Info[kPageInfoFields];
  } block{};
  const bool full = (pinfo->SupportedDataTypes & KFSCANMODE_SUPPORT_DSDATA) != 0;
  if (full) {
    block.NumInfos = kPageInfoFields;
    for (size_t i = 0; i < kPageInfoFields; ++i) block.Info[i].InfoID = static_cast<TW_UINT16>(kPageInfoIds[i]);
  } else {
    block.NumInfos = 2;
    block.Info[0].InfoID = TWEI_PAGENUMBER;
    block.Info[1].InfoID = TWEI_PAGESIDE;
  }
  const TW_UINT32 result = session->GetPageInfo(reinterpret_cast<PXDS_PAGEINFO*>(&block));
  auto item = [&block](TW_UINT16 id) -> TW_UINT32 {
    for (TW_UINT32 i = 0; i < block.NumInfos && i < kPageInfoFields; ++i)
      if (block.Info[i].InfoID == id) return block.Info[i].Item;
    return 0;
  };
  if (result == 0) {
    pinfo->PagesScanned = static_cast<LONG>(item(TWEI_PAGENUMBER));
    pinfo->ActiveSide = item(TWEI_PAGESIDE) == TWCS_BOTTOM ? 1 : 0;
  }
  if (!full) return;
  // The launcher's block of seven 32-bit fields, written only into memory
  // that holds them.
  HGLOBAL handle = RecordHandle(pinfo->Value);
  if (!handle || GlobalSize(handle) < kPageInfoFields * sizeof(LONG)) return;
  auto* fields = static_cast<BYTE*>(GlobalLock(handle));
  if (!fields) return;
  const TW_UINT32 values[kPageInfoFields] = {item(TWEI_DOCUMENTNUMBER),
                                             item(TWEI_PAPERCOUNT),
                                             item(TWEI_PAGENUMBER),
                                             item(TWEI_PAGESIDE) == TWCS_BOTTOM ? 1u : 0u,
                                             item(TWEI_FRAMENUMBER),
                                             item(TWEI_PIXELFLAVOR) == TWPF_VANILLA ? 1u : 0u,
                                             item(TWEI_PATCHCODE)};
  std::memcpy(fields, values, sizeof values);
  GlobalUnlock(handle);
}

ULONG CTWAINwrap::ReadBuffer(KFSCANINFO* pinfo, BYTE* pBuf, ULONG size, LONG* status, bool* endOfPage) {
  if (endOfPage) *endOfPage = false;
  TwainSession* session = Session();
  if (!pinfo || !status || !endOfPage || !session) {
    if (status) *status = static_cast<LONG>(KFHARDWARE_STATUS_FAIL);
    return 0;
  }
  if (m_ulBytesSoFar >= m_ulExpectedBytes) {
    *endOfPage = true;
    return 0;
  }
  const LONG rowBytes = pinfo->WidthBytes;
  // Whole rows only: a buffer without room for one row would ask the source
  // for nothing, over and over.
  const ULONG length = rowBytes > 0 ? size / static_cast<ULONG>(rowBytes) * static_cast<ULONG>(rowBytes) : 0;
  if (length == 0 || !pBuf) {
    m_ulLastReadStatus = KFHARDWARE_STATUS_FAIL;
    *status = static_cast<LONG>(KFHARDWARE_STATUS_FAIL);
    return 0;
  }
  TW_IMAGEMEMXFER xfer{};
  xfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
  xfer.Memory.Length = length;
  xfer.Memory.TheMem = pBuf;
  const TW_UINT32 result = session->TransferMemoryBlock(&xfer);
  ULONG s = MapTwainStatus(result);
  const ULONG written = xfer.BytesWritten;
  ULONG count = 0;
  if (session->LastTransferOverran()) {
    // The source wrote, or claims it wrote, past what it was given: nothing
    // of it is trusted.
    s = KFHARDWARE_STATUS_FAIL;
  } else {
    m_ulBytesSoFar += written;
    if (s == 0) {
      count = written;
      if ((pinfo->Compression & 0xFFFF) != 1 && pinfo->PixelBits >= 24)
        SwapRedBlue(pBuf, written / static_cast<ULONG>(rowBytes), static_cast<size_t>(rowBytes), pinfo->PixelBits >= 48);
    }
  }
  pinfo->LinesScanned = static_cast<LONG>(m_ulBytesSoFar / static_cast<ULONG>(rowBytes));
  if (result == TWRC_XFERDONE && s == 0) {
    m_ulBytesSoFar = m_ulExpectedBytes;
    *endOfPage = true;
    ReadPageInfo(pinfo);
  }
  m_ulLastReadStatus = s;
  *status = static_cast<LONG>(s);
  return count;
}

ULONG CTWAINwrap::FinishPage(KFSCANINFO* pinfo) {
  if (!pinfo) return KFHARDWARE_STATUS_FAIL;
  pinfo->Value = 0;
  TwainSession* session = Session();
  if (!session) return 0;
  if (pinfo->ScanDirection > 100 &&
      session->SendUserInterfaceMessage(PXDS_MSG_DOUBLEFEEDRESPONSE, static_cast<TW_UINTPTR>(pinfo->ScanDirection)) ==
          kTwainBummer) {
    session->CloseDataSource();
    session->CloseDsm();
    return KFHARDWARE_STATUS_FAIL;
  }
  bool more = false;
  TW_UINT32 eoj = 0;
  const ULONG s = MapTwainStatus(session->EndTransfer(&more, &eoj));
  pinfo->Endorser = static_cast<LONG>(eoj);
  m_bMorePending = more;
  if (more && s == 0) return 0;
  m_bEnabled = false;
  if (s == 0 && m_ulLastReadStatus == 0) {
    m_bBatchEnded = true;
    pinfo->Value = 1;
  }
  session->DisableDataSource();
  return s;
}

ULONG CTWAINwrap::MapTwainStatus(TW_UINT32 code) {
  const TW_UINT32 rc = code & 0xFFFF;
  const TW_UINT32 cc = code >> 16;
  switch (rc) {
    case TWRC_SUCCESS:
    case TWRC_CHECKSTATUS:
    case TWRC_XFERDONE:
      return KFHARDWARE_STATUS_OK;
    case TWRC_CANCEL:
      return KFHARDWARE_STATUS_USERCANCEL;
    case TWRC_FAILURE:
      break;
    default:
      return KFHARDWARE_STATUS_FAIL;
  }
  switch (cc) {
    case TWCC_LOWMEMORY:
    case TWCC_NODS:
      return KFHARDWARE_STATUS_OUT_OF_MEMORY;
    case TWCC_MAXCONNECTIONS:
      return KFHARDWARE_STATUS_DRIVERBUSY;
    case TWCC_PAPERJAM:
      return KFHARDWARE_STATUS_PAPERJAM;
    case TWCC_PAPERDOUBLEFEED:
      return KFHARDWARE_STATUS_DOUBLE_FEED;
    case TWCC_CHECKDEVICEONLINE:
      return KFHARDWARE_STATUS_NOTFOUND;
    case TWCC_INTERLOCK:
      return KFHARDWARE_STATUS_LIDOPEN;
    case TWCC_NOMEDIA:
      return KFHARDWARE_STATUS_ADF_EMPTY;
    case PXDS_TWCC_DOCSKEW:
      return KFHARDWARE_STATUS_DOCSKEW;
    case PXDS_TWCC_SHIPLOCK:
      return KFHARDWARE_STATUS_SHIPLOCK;
    case PXDS_TWCC_BLANKPAGE:
      return KFHARDWARE_STATUS_BLANK_PAGE;
    // The source's own code for a scanner that did not answer in time: a
    // person is told so, not that the scanner failed.
    case PXDS_TWCC_TIMEOUT:
      return KFHARDWARE_STATUS_TIMEOUT;
    default:
      return KFHARDWARE_STATUS_FAIL;
  }
}
