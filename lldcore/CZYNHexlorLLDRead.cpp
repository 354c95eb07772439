// The image read: one block per call (image lines of one side, the JFIF
// header of a JPEG side, or background filling for the rest of a short
// side), with its metadata document and the boundary that tells the host
// what follows.  The first call of a job prepares the scanner; the end of a
// page releases it and, in a continuous job, prepares the next one.
#include <algorithm>
#include <cstring>
#include <new>

#include "CScannerSettings_HX.h"
#include "CZYNHexlorLLD.h"
#include "HexlorScanBits.h"
#include "JpegTables.h"
#include "platform/oleauto.h"

using namespace hexlor_scan;

namespace {

constexpr BYTE kEndOfImage[2] = {0xFF, 0xD9};

}  // namespace

LLDError CZYNHexlorLLD::Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                             DWORD* pdwBoundary) {
  // A capacity beyond 32 bits counts as the largest 32-bit one, never as
  // its low bits.
  const DWORD capacity = static_cast<DWORD>(std::min<SIZE_T>(*pstActualSizeOut, 0xFFFFFFFFu));
  ReadCall call{pbyBufferOut, capacity, pstActualSizeOut, pstrMetaOut, pdwBoundary};
  *pstrMetaOut = nullptr;
  if (m_ulStatus < LLD_STATUS_LOCKED) {
    PXLOG_ERROR(L"Read failed because m_ulStatus is %d", m_ulStatus);
    return LLDERR_WRONG_SEQUENCE;
  }

  LLDError result = LLDERR_OK;
  try {
    ReadBlock(call);
  } catch (const ScanFailure& failure) {
    result = failure.code;
  } catch (const std::bad_alloc&) {
    // Memory for a metadata document or a scratch raster: the job ends
    // like any failed one, and nothing is thrown at the host.
    PXLOG_ERROR(L"Read failed because memory ran out");
    result = LLDERR_OUT_OF_MEMORY;
  }
  if (result != LLDERR_OK) {
    m_dwBoundary = kBoundaryJobEnd;
    m_nJobPages = 0;
    *pstActualSizeOut = 0;
    SysFreeString(*pstrMetaOut);
    *pstrMetaOut = nullptr;
    // A page reserved for this job is given back, also when the call failed
    // before its first device read (a buffer too small for a line or for the
    // JPEG header) or after it had released one page and reserved the next.
    if ((m_ulStatus > LLD_STATUS_LOCKED && !call.pageReleased) || m_Read.pageReserved) {
      ScopedCommandTimeout release(m_HexlorScanner, m_dwReleaseTimeout);
      CmdReleaseUnit(kReservePage);
    }
    m_Read.pageReserved = 0;
    m_ulStatus = result == LLDERR_LAMP_WARMING_UP ? LLD_STATUS_WARMING_UP : LLD_STATUS_LOCKED;
    *pdwBoundary = kBoundaryJobEnd;
  }

  // The job is over: end the outer reservation of the New generation.
  if (*pdwBoundary == kBoundaryJobEnd && m_bNewGeneration) {
    ScopedCommandTimeout release(m_HexlorScanner, m_dwReleaseTimeout);
    if (!m_HexlorScanner.ReleaseUnitNew(kReserveJob)) {
      result = m_HexlorScanner.m_ulLastError != 0 ? m_HexlorScanner.m_ulLastError : LLDERR_LLD_FAILURE;
    }
  }
  return result;
}

bool CZYNHexlorLLD::ReadImageBlock(BYTE* buffer, DWORD size, DWORD* bytesRead, bool* endOfPage,
                                   DWORD* valueA, DWORD* valueB, DWORD* valueC) {
  DWORD transferred = 0;
  const bool ok = m_HexlorScanner.ReadImageData(buffer, size, bytesRead, endOfPage, valueA, valueB, valueC,
                                                &transferred);
  SetWakeupEvent();
  return ok;
}

LLDError CZYNHexlorLLD::PageReadError() {
  const LLDError error = LastDeviceError();
  const HexlorSense& sense = m_HexlorScanner.LastSense();
  // Illegal request, command sequence error: the scanner has no page (or no
  // window) for this read, though the job reserved one.
  const bool outOfSequence = sense.Key() == 0x05 && sense.ASC == 0x2C && sense.ASCQ == 0x00;
  if (m_Read.pageReserved && outOfSequence) {
    PXLOG_ERROR(L"Read found the reserved page gone: the scanner lost power or was reset");
    return kErrDeviceReset;
  }
  return error;
}

CZYNHexlorLLD::ReadWindow CZYNHexlorLLD::CurrentReadWindow() {
  ReadWindow w;
  w.desc = m_pSettings->GetWindowDescription()->Desc;
  w.lineBytes = w.desc.BytesPerLine();
  w.pageLines = w.desc.Lines();
  w.jpeg = w.desc.CompressType != 0;
  w.duplex = w.desc.SetCapEx1 & kCapDuplex;
  // Uncompressed duplex data in interleaved blocks travels as one stream.
  w.split = w.duplex && !(m_bBlockInterleave && !w.jpeg);
  w.sideLines = w.split ? w.pageLines / 2 : w.pageLines;
  w.fillShort = w.desc.Reserved2[0] & kFixedLength;
  w.blockLimit = w.desc.ImageComp > kImageCompGrey ? m_dwMaxReadBytesColor : m_dwMaxReadBytes;
  // The end of a page may switch to the second source before the page's
  // last block is described: that block still belongs to this window.
  w.sourceId = m_pSettings->GetSelectedSourceID();
  return w;
}

void CZYNHexlorLLD::CountBlock(DWORD bytes, DWORD lines) {
  SideReadState& side = m_Read.Current();
  side.bytes += bytes;
  side.lines += lines;
  ++side.blocks;
}

void CZYNHexlorLLD::Describe(ReadCall& call, const ReadWindow& w, DWORD lines, DWORD bytes,
                             bool endOfImage, DWORD valueA, DWORD valueB, DWORD valueC) {
  if (!GenerateMetaData(w.desc, lines, bytes, endOfImage, call.meta, w.sourceId, valueA,
                        valueB, valueC)) {
    SCAN_FAIL(LLDERR_LLD_FAILURE, L"Read failed because GenerateMetaData() failed");
  }
}

void CZYNHexlorLLD::ReadBlock(ReadCall& call) {
  // Before every device read: the rest of a page whose client has gone is
  // read by nobody, and the failure's release ejects its sheet.
  StopIfCallerGone(L"Read");
  if (m_dwBoundary == kBoundaryJobEnd) {
    m_Read = ReadState{};
    if (const LLDError e = PrepareScan()) SCAN_FAIL(e, L"Read failed because PrepareScan() failed");
  }
  if (m_dwBoundary != kBoundaryMore && m_dwBoundary != kBoundarySideEnd && m_Read.deferredError) {
    m_Read.deferredError = 0;
    throw ScanFailure{m_Read.deferredErrorCode};
  }

  const ReadWindow w = CurrentReadWindow();
  if (StartSide(call, w)) return;

  const DWORD n = DataBlockSize(call, w);
  if (w.fillShort && m_Read.filling && !w.jpeg) {
    DeliverFillingBlock(call, w, n);
    return;
  }
  DataBlock block = ReadDataBlock(call, w, n);
  *call.actualSize = block.bytes;

  const int side = m_Read.backSide ? 1 : 0;
  // With alternating sides the device hands out the rest of one side only
  // after the other one ended; that block ends its side too.
  if (w.split && m_bAlternateSides && !w.jpeg && m_Read.side[1 - side].ended) block.end = true;

  // Compressed bytes are no lines: a JPEG side ends only when the device
  // says so.
  block.lines = w.jpeg ? 0 : block.bytes / w.lineBytes;
  CountBlock(block.bytes, block.lines);
  if (w.jpeg) m_Read.side[side].jpegStreamTotal += block.bytes;
  if (!w.jpeg && m_Read.side[side].lines >= w.sideLines) block.end = true;

  if (block.end) {
    EndSide(call, w, side, block.bytes);
  } else {
    m_dwBoundary = kBoundaryMore;
  }
  DescribeDataBlock(call, w, side, block);
}

bool CZYNHexlorLLD::StartSide(ReadCall& call, const ReadWindow& w) {
  const bool pageStart = m_dwBoundary == kBoundaryPageEnd || m_dwBoundary == kBoundaryJobEnd;
  bool sideStart = pageStart;
  if (m_dwBoundary == kBoundaryMore || m_dwBoundary == kBoundarySideEnd) {
    if (w.duplex && m_Read.backSide && m_dwBoundary == kBoundarySideEnd && !m_bAlternateSides) sideStart = true;
    // With alternating sides the back header follows the front header at
    // once: nothing, not even a header, has been delivered for the back.
    if (w.jpeg && w.split && m_bAlternateSides && m_Read.backSide && m_Read.side[1].bytes == 0) sideStart = true;
  }
  if (!sideStart) return false;
  if (pageStart) {
    m_Read.StartPage();
    // Every page begins with the side the window starts with.
    m_Read.backSide = (w.desc.SetCapEx1 & kCapBackOnly) ? 1 : 0;
  }
  if (w.jpeg) {
    DeliverJpegHeader(call, w);
    return true;
  }
  if (!(m_bAlternateSides && m_Read.side[0].blocks != m_Read.side[1].blocks && !m_bBlockInterleave)) {
    m_Read.RestartLineCounts();
  }
  return false;
}

CZYNHexlorLLD::DataBlock CZYNHexlorLLD::ReadDataBlock(ReadCall& call, const ReadWindow& w, DWORD n) {
  DataBlock block;
  if (n == 0) {
    // The side already has all its lines: nothing more to ask of the device.
    block.end = true;
    return block;
  }
  m_ulStatus = LLD_STATUS_SCANNING;
  // A JPEG block keeps room for the end-of-image marker.
  const DWORD ask = w.jpeg ? n - sizeof kEndOfImage : n;
  bool ok;
  {
    ScopedCommandTimeout dataRead(m_HexlorScanner, m_dwDataReadTimeout);
    ok = ReadImageBlock(call.buffer, ask, &block.bytes, &block.end, &block.valueA, &block.valueB, &block.valueC);
  }
  if (!ok) SCAN_FAIL(PageReadError(), L"Read failed because ReadImageData() failed");
  block.bytes = std::min(block.bytes, ask);
  if (!w.jpeg && block.bytes % w.lineBytes != 0) {
    // A transfer that stops inside a line: at the end of the page the
    // broken line is dropped; before it, everything after would be out of
    // line, so the page cannot go on.
    if (!block.end) {
      SCAN_FAIL(LLDERR_LLD_FAILURE, L"Read failed because ReadImageData() returned %d bytes, not whole lines",
                static_cast<int>(block.bytes));
    }
    block.bytes -= block.bytes % w.lineBytes;
  }
  if (block.end && w.jpeg) {
    // The side's width and lines as the scanner reports them at its end
    // go to the host, which sizes the picture by them: never more than
    // the window holds.
    const DWORD width = w.desc.ImageComp == kImageCompColour ? w.lineBytes / 3 : w.lineBytes;
    block.valueA = std::min(block.valueA, width);
    block.valueB = std::min(block.valueB, w.sideLines);
  }
  return block;
}

void CZYNHexlorLLD::EndSide(ReadCall& call, const ReadWindow& w, int side, DWORD bytes) {
  if (w.jpeg) {
    std::memcpy(call.buffer + bytes, kEndOfImage, sizeof kEndOfImage);
    m_Read.side[side].jpegStreamTotal += sizeof kEndOfImage;
    m_Read.side[side].bytes = static_cast<DWORD>(m_Read.side[side].jpegStreamTotal);
    *call.actualSize += sizeof kEndOfImage;
  }
  bool pageEnd = true;
  if (w.split) {
    if (!m_bNewGeneration && !w.jpeg) {
      pageEnd = side == 1;
    } else {
      pageEnd = m_Read.side[1 - side].ended != 0;
    }
    if (!pageEnd) m_dwBoundary = kBoundarySideEnd;
  }
  if (pageEnd) EndPage(call, w);
}

void CZYNHexlorLLD::DescribeDataBlock(ReadCall& call, const ReadWindow& w, int side, const DataBlock& block) {
  bool sideEnd = block.end;
  if (w.fillShort && !w.jpeg && sideEnd && m_Read.side[side].lines < w.sideLines) {
    // A fixed-length page that the paper ended early: background follows
    // until the side has its lines.
    m_Read.fillBoundary = m_dwBoundary;
    m_dwBoundary = kBoundaryMore;
    m_Read.filling = 1;
    sideEnd = false;
    if (block.bytes == 0) {
      *call.actualSize = call.requested;
      DeliverFillingBlock(call, w, DataBlockSize(call, w));
      return;
    }
  }

  Describe(call, w, block.lines, block.bytes + (w.jpeg && sideEnd ? sizeof kEndOfImage : 0), sideEnd,
           block.valueA, block.valueB, block.valueC);
  if (*call.meta != nullptr) {
    SysFreeString(m_bstrLastMetadata);
    m_bstrLastMetadata = SysAllocStringLen(*call.meta, SysStringLen(*call.meta));
  }
  if (sideEnd && m_dwBoundary >= kBoundaryPageEnd) AdvancePage();
  if (m_dwBoundary < kBoundaryPageEnd && sideEnd && w.split) m_Read.side[side].ended = 1;
  if (w.split && m_bAlternateSides && !m_Read.filling) {
    if (!w.jpeg || !m_Read.side[1 - side].ended) m_Read.backSide = !m_Read.backSide;
  }
  if (sideEnd && w.split && !m_bAlternateSides) m_Read.backSide = !m_Read.backSide;
  *call.boundary = m_dwBoundary;
}

DWORD CZYNHexlorLLD::DataBlockSize(const ReadCall& call, const ReadWindow& w) {
  DWORD n = std::min(call.requested, w.blockLimit);
  if (n < w.lineBytes || w.lineBytes == 0) {
    SCAN_FAIL(LLDERR_INVALID_PARAMETER, L"Read failed because buffer size(%d) is less then 1 line",
              static_cast<int>(n));
  }
  if (w.jpeg) {
    if (n <= sizeof kEndOfImage) {
      SCAN_FAIL(LLDERR_INVALID_PARAMETER, L"Read failed because buffer size(%d) is less then 1 line",
                static_cast<int>(n));
    }
    return n;
  }
  DWORD lines = n / w.lineBytes;
  // Duplex data comes in pairs of lines where the buffer holds two.
  if (w.duplex && lines >= 2) lines &= ~DWORD{1};
  const DWORD done = m_Read.Current().lines;
  const DWORD left = w.sideLines > done ? w.sideLines - done : 0;
  lines = std::min(lines, left);
  return lines * w.lineBytes;
}

void CZYNHexlorLLD::DeliverJpegHeader(ReadCall& call, const ReadWindow& w) {
  if (m_dwBoundary >= kBoundaryPageEnd) m_Read.backSide = (w.desc.SetCapEx1 & kCapBackOnly) ? 1 : 0;
  SideReadState& side = m_Read.Current();
  m_Read.RestartLineCounts();
  // Each side is a JPEG stream of its own, counted from its header on.
  side.jpegStreamTotal = 0;
  side.bytes = 0;

  const bool colour = w.desc.ImageComp == kImageCompColour;
  const int bitsPerPixel = colour ? 24 : 8;
  const DWORD size = JfifHeaderSize(w.desc.CompressArg, bitsPerPixel);
  if (size > call.requested) {
    SCAN_FAIL(LLDERR_LLD_FAILURE, L"Read failed because Actual size is less then header size.");
  }
  const BYTE* luminance = nullptr;
  const BYTE* chrominance = nullptr;
  GetLuminanceQuantTable(&luminance);
  GetChrominanceQuantTable(&chrominance);
  // The side's own lines and the full width.
  const DWORD width = colour ? w.lineBytes / 3 : w.lineBytes;
  const DWORD height = std::min<DWORD>(w.sideLines, 0xFFFF);
  BuildJfifHeader(call.buffer, w.desc.CompressArg, bitsPerPixel, width, height, w.desc.XRes.get(),
                  w.desc.YRes.get(), luminance, chrominance);
  *call.actualSize = size;
  side.jpegStreamTotal = size;
  side.bytes = size;

  Describe(call, w, w.lineBytes ? size / w.lineBytes : 0, size, false, 0, 0, 0);
  if (w.split && m_bAlternateSides) m_Read.backSide = !m_Read.backSide;
  m_dwBoundary = kBoundaryMore;
  *call.boundary = kBoundaryMore;
}

void CZYNHexlorLLD::DeliverFillingBlock(ReadCall& call, const ReadWindow& w, DWORD n) {
  if (w.duplex && m_bBlockInterleave) {
    const DWORD group = 2 * w.lineBytes * m_dwInterleaveLines;
    if (n > group) n -= n % group;
  }
  if (w.duplex && !w.split) {
    FillInterleaved(call.buffer, n, w);
  } else {
    FillWithBackground(call.buffer, n);
  }
  CountBlock(n, n / w.lineBytes);
  const DWORD lines = m_Read.Current().lines;
  const bool done = lines >= w.sideLines;
  if (done) {
    m_Read.filling = 0;
    m_dwBoundary = m_Read.fillBoundary;
  } else {
    m_dwBoundary = kBoundaryMore;
  }
  *call.boundary = m_dwBoundary;
  *call.actualSize = n;
  Describe(call, w, n / w.lineBytes, n, done, 0, 0, 0);
  if (done) {
    // The filled side is over: the page ends when the other side has too.
    if (w.split && m_dwBoundary < kBoundaryPageEnd) m_Read.Current().ended = 1;
    if (w.split && (m_bAlternateSides || m_dwBoundary == kBoundarySideEnd)) m_Read.backSide = !m_Read.backSide;
    if (m_dwBoundary >= kBoundaryPageEnd) {
      m_Read.ClearSideEnds();
      AdvancePage();
    }
  }
}

// Both sides travel as one stream, a chunk of front lines and then as many
// back lines: each filled line takes the background of the side it belongs
// to.
void CZYNHexlorLLD::FillInterleaved(BYTE* buffer, DWORD n, const ReadWindow& w) {
  const BYTE value[2] = {BackgroundFillValue(false), BackgroundFillValue(true)};
  const uint64_t chunk = std::max<DWORD>(1, m_dwInterleaveLines);
  const uint64_t perSide = w.pageLines / 2;
  const uint64_t first = m_Read.side[0].lines;  // stream lines delivered so far
  for (DWORD i = 0; i < n / w.lineBytes; ++i) {
    const uint64_t k = first + i;
    const uint64_t pair = k / (2 * chunk);
    const uint64_t linesInChunk = perSide > pair * chunk ? std::min(chunk, perSide - pair * chunk) : chunk;
    const int side = k - pair * 2 * chunk < linesInChunk ? 0 : 1;
    std::memset(buffer + size_t{i} * w.lineBytes, value[side], w.lineBytes);
  }
}

void CZYNHexlorLLD::EndPage(ReadCall& call, const ReadWindow& w) {
  m_Read.ClearSideEnds();
  const BYTE feederPage = m_Read.feederPage;
  const DWORD feederPages = m_Read.feederPages;
  if (m_Read.feederPage) ++m_Read.feederPages;
  m_dwBoundary = kBoundaryPageEnd;
  // The page's data is complete and leaves with this call.  What fails from
  // here on (its release, the look at the feeder, the next page) is
  // reported by the next call, as two sheets fed are, so that the host
  // never loses the end of a page it has scanned.
  try {
    FinishPage(call, w);
  } catch (const ScanFailure& failure) {
    m_dwBoundary = kBoundaryPageEnd;
    m_Read.deferredError = 1;
    m_Read.deferredErrorCode = failure.code;
  }
  // The page's last block, and the filling that may follow it, are still
  // described as this page: turned over if it was a feeder page, and
  // counted among the stream's images.  The next page's view takes over
  // when the page number moves on.
  m_Read.nextFeederPage = m_Read.feederPage;
  m_Read.nextFeederPages = m_Read.feederPages;
  m_Read.nextPagePending = 1;
  m_Read.feederPage = feederPage;
  m_Read.feederPages = feederPages;
}

void CZYNHexlorLLD::AdvancePage() {
  ++m_Read.pageNumber;
  if (m_Read.nextPagePending) {
    m_Read.feederPage = m_Read.nextFeederPage;
    m_Read.feederPages = m_Read.nextFeederPages;
    m_Read.nextPagePending = 0;
  }
}

void CZYNHexlorLLD::FinishPage(ReadCall& call, const ReadWindow& w) {
  {
    ScopedCommandTimeout release(m_HexlorScanner, m_dwReleaseTimeout);
    if (!CmdReleaseUnit(kReservePage)) {
      SCAN_FAIL(m_HexlorScanner.m_ulLastError != 0 ? m_HexlorScanner.m_ulLastError : LLDERR_LLD_FAILURE,
                L"Read failed because ReleaseUnit() failed");
    }
  }
  call.pageReleased = true;
  m_Read.pageReserved = 0;
  ++m_nJobPages;

  // The page is over and released; a client that has gone wants no look
  // at the feeder and no next sheet.
  StopIfCallerGone(L"The end of a page");
  bool paper = true;
  if (w.desc.ADF & kAdfFeeder) {
    BYTE media = 0;
    LLDError e = MediaCheck(&media, 0);
    // "No paper" from the check itself is the normal end of a continuous
    // job, not a failure that would lose this block.
    if (e == kErrNoPaper) {
      e = LLDERR_OK;
      media = 0;
    }
    if (e != LLDERR_OK) SCAN_FAIL(e, L"PrepareScan failed because MediaCheck() failed");
    if (!(media & kMediaPaper)) {
      m_nJobPages = 0;
      paper = false;
    }
  }
  if (m_Read.pageNumber == 1 && m_pSettings->m_bTwoSources && !m_pSettings->m_bAdfAndFlatbed) {
    m_pSettings->m_bUseSecondSource = true;
  }

  if (w.desc.PagesPerJob != 0 || !paper) {
    // A single-page job, or the feeder ran empty.
    m_dwBoundary = kBoundaryJobEnd;
    m_ulStatus = LLD_STATUS_LOCKED;
    return;
  }
  const LLDError e = PrepareScan();
  m_dwBoundary = kBoundaryPageEnd;
  if (e == LLDERR_OK) return;
  if (e == kErrNoPaper) {
    m_dwBoundary = kBoundaryJobEnd;
    m_ulStatus = LLD_STATUS_LOCKED;
    return;
  }
  if (e == kErrMultifeed) throw ScanFailure{e};
  SCAN_FAIL(e, L"Read failed because PrepareScan() failed");
}
