// IZYNHAL::Read: image lines from lldcore straight into the client's
// framework buffers.  The host maps a view of the current raster block of
// the client's shared buffer and hands it to lldcore's Read, so the image
// bytes go from lldcore into the client's memory without a copy here; only
// the call crosses the socket.  Every block is described from lldcore's
// metadata document, and at the end one meta-data block (the read's
// documents, the background data and the side code) goes to the meta
// buffer.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "CZYNHALScannerBase.h"
#include "HALControlCodes.h"
#include "lldcore/LLDControlCodes.h"
#include "platform/com.h"
#include "platform/textconv.h"
#include "zyn/ZYNFramework.h"

namespace {

constexpr wchar_t kNoMetaBuffer[] = L"None";
constexpr uint64_t kMetaHeaderSize = 40;

// Each field is the element /Result/<group>/<leaf> of a metadata document.
struct TextField {
  std::wstring_view group;
  std::wstring_view leaf;
  LONG property;
  const wchar_t* const* values;  // the texts of the values 0, 1, ...
  LONG otherwise;                // a text not in the list
};

constexpr const wchar_t* kCompression[] = {L"None", L"JPG", L"Group4", nullptr};
constexpr const wchar_t* kPixels[] = {L"RGB", L"BGR", L"SingleChannel", nullptr};
constexpr const wchar_t* kInterleave[] = {L"Pixel", L"Line", nullptr};
constexpr const wchar_t* kLineOrder[] = {L"TopDown", L"BottomUp", nullptr};
constexpr const wchar_t* kPixelOrder[] = {L"LeftRight", L"RightLeft", nullptr};
constexpr const wchar_t* kPixelGender[] = {L"BlackIsZero", L"WhiteIsZero", nullptr};
constexpr const wchar_t* kBitOrder[] = {L"MSBFirst", L"LSBFirst", nullptr};
constexpr const wchar_t* kSide[] = {L"Front", L"Back", L"Both", nullptr};

// In this order; the first one missing ends the copy.
constexpr TextField kTextFields[] = {
    {L"Format", L"Compression", ZYN_DESC_COMPRESSION, kCompression, -1},
    {L"Format", L"Pixels", ZYN_DESC_PIXELS, kPixels, -1},
    {L"Format", L"Interleave", ZYN_DESC_INTERLEAVE, kInterleave, ZYN_INTERLEAVE_OTHER},
    {L"Format", L"LineOrder", ZYN_DESC_LINE_ORDER, kLineOrder, -1},
    {L"Format", L"PixelOrder", ZYN_DESC_PIXEL_ORDER, kPixelOrder, -1},
    {L"Format", L"PixelGender", ZYN_DESC_PIXEL_GENDER, kPixelGender, -1},
    {L"Format", L"BitOrder", ZYN_DESC_BIT_ORDER, kBitOrder, -1},
    {L"Address", L"Side", ZYN_DESC_SIDE, kSide, -1},
};

struct IntField {
  std::wstring_view group;
  std::wstring_view leaf;
  LONG property;
  LONG fallback;
};

constexpr IntField kIntFields[] = {
    {L"Address", L"LinesPerSide", ZYN_DESC_LINES_PER_SIDE, 0},
    {L"Address", L"SideOrder", ZYN_DESC_SIDE_ORDER, 0},
    {L"Format", L"Alignment", ZYN_DESC_ALIGNMENT, -1},
    {L"Format", L"BytesPerLine", ZYN_DESC_BYTES_PER_LINE, -1},
    {L"Address", L"Page", ZYN_DESC_PAGE, -1},
    {L"Address", L"Image", ZYN_DESC_IMAGE, -1},
    {L"ImageDimensions", L"Left", ZYN_DESC_LEFT, 0},
    {L"ImageDimensions", L"Top", ZYN_DESC_TOP, 0},
    {L"ImageDimensions", L"Width", ZYN_DESC_WIDTH, 0},
    {L"ImageDimensions", L"Length", ZYN_DESC_LENGTH, 0},
    {L"Resolutions", L"X", ZYN_DESC_X_RESOLUTION, 0},
    {L"Resolutions", L"Y", ZYN_DESC_Y_RESOLUTION, 0},
    {L"Format", L"BitsPerPixel", ZYN_DESC_BITS_PER_PIXEL, -1},
    // Read apart: the offset and lines only on a block's first read (later
    // reads add their lines), ImageFromTheStream by the read itself.
    {L"Address", L"LineOffset", ZYN_DESC_LINE_OFFSET, -1},
    {L"Address", L"NumberOfLines", ZYN_DESC_NUMBER_OF_LINES, -1},
    {L"Address", L"ImageFromTheStream", -1, 1},
};
// The integer fields the descriptor takes as they are: the first 13.
constexpr size_t kDescriptorIntFields = 13;
enum IntFieldIndex : size_t {
  kLinesPerSideField = 0,
  kLineOffsetField = kDescriptorIntFields,
  kNumberOfLinesField,
  kImageFromTheStreamField
};

LONG ValueOf(const TextField& field, const std::wstring& text) {
  for (LONG i = 0; field.values[i] != nullptr; ++i)
    if (text == field.values[i]) return i;
  return field.otherwise;
}

constexpr size_t kTextFieldCount = sizeof kTextFields / sizeof kTextFields[0];
constexpr size_t kIntFieldCount = sizeof kIntFields / sizeof kIntFields[0];

// The fields of a metadata document, found in one walk of it: for each the
// first element at its path in document order, its text (text fields) or
// its integer reading (integer fields).  An XPath evaluation a field would
// cost more than lldcore's whole Read of the block.
class MetaLeaves {
 public:
  explicit MetaLeaves(MSXML6StoreSTL& meta) {
    XmlStoreContext* saved = meta.SaveContext();
    std::wstring name, group;
    if (meta.MoveToRoot() && meta.GetNodeName(name) && name == L"Result" && meta.MoveToFirstChild()) {
      do {
        if (meta.GetNodeName(group) && meta.MoveToFirstChild()) {
          do {
            if (meta.GetNodeName(name)) Take(meta, group, name);
          } while (meta.MoveToNextSibling());
          meta.MoveToParent();
        }
      } while (meta.MoveToNextSibling());
    }
    meta.RestoreContext(saved);
    meta.FreeContext(saved);
  }

  bool HasText(size_t i) const { return m_hasText[i]; }
  const std::wstring& Text(size_t i) const { return m_texts[i]; }
  LONG Int(size_t i) const { return m_hasInt[i] ? m_ints[i] : kIntFields[i].fallback; }
  LONG Int(size_t i, LONG fallback) const { return m_hasInt[i] ? m_ints[i] : fallback; }

 private:
  // The cursor stands on /Result/<group>/<leaf>.
  void Take(MSXML6StoreSTL& meta, std::wstring_view group, std::wstring_view leaf) {
    for (size_t i = 0; i < kTextFieldCount; ++i) {
      if (!m_hasText[i] && leaf == kTextFields[i].leaf && group == kTextFields[i].group) {
        m_hasText[i] = meta.GetText(m_texts[i]);
        return;
      }
    }
    for (size_t i = 0; i < kIntFieldCount; ++i) {
      if (!m_hasInt[i] && leaf == kIntFields[i].leaf && group == kIntFields[i].group) {
        m_ints[i] = meta.GetTextInt(kIntFields[i].fallback);
        m_hasInt[i] = true;
        return;
      }
    }
  }

  bool m_hasText[kTextFieldCount] = {};
  std::wstring m_texts[kTextFieldCount];
  bool m_hasInt[kIntFieldCount] = {};
  LONG m_ints[kIntFieldCount] = {};
};

}  // namespace

// A framework operation that failed: its HRESULT, logged with its name.
HRESULT CZYNHALScannerBase::ReadOperationFailed(HRESULT hr, const wchar_t* operation) {
  PXLOGDATA_ERROR(L"raw_Read %s failed: 0x%08X", operation, static_cast<DWORD>(hr));
  return hr;
}

CZYNHALScannerBase::CopyResult CZYNHALScannerBase::CopyMetaToRasterBlock(MSXML6StoreSTL& meta,
                                                                         IZYNRasterBlockDescriptor* descriptor,
                                                                         bool first) {
  const MetaLeaves leaves(meta);
  CopyResult result{false, S_OK};
  result.linesPerSide = leaves.Int(kLinesPerSideField, 16);
  result.imageFromTheStream = leaves.Int(kImageFromTheStreamField);
  for (size_t i = 0; i < kTextFieldCount; ++i) {
    const TextField& field = kTextFields[i];
    if (!leaves.HasText(i)) {
      PXLOGDATA_ERROR(L"CopyMetaToRasterBlock failed to read %s", field.leaf.data());
      return result;
    }
    result.hr = descriptor->SetProperty(field.property, ValueOf(field, leaves.Text(i)));
    if (FAILED(result.hr)) return result;
  }
  for (size_t i = 0; i < kDescriptorIntFields; ++i) {
    result.hr = descriptor->SetProperty(kIntFields[i].property, leaves.Int(i));
    if (FAILED(result.hr)) return result;
  }
  HRESULT hr = S_OK;
  if (first) {
    hr = descriptor->SetProperty(ZYN_DESC_LINE_OFFSET, leaves.Int(kLineOffsetField));
    if (SUCCEEDED(hr)) hr = descriptor->SetProperty(ZYN_DESC_NUMBER_OF_LINES, leaves.Int(kNumberOfLinesField));
  } else {
    // A later read of the same block adds its lines to the block's.
    LONG lines = 0;
    hr = descriptor->GetProperty(ZYN_DESC_NUMBER_OF_LINES, &lines);
    if (SUCCEEDED(hr))
      hr = descriptor->SetProperty(ZYN_DESC_NUMBER_OF_LINES, lines + leaves.Int(kNumberOfLinesField, 0));
  }
  result.complete = SUCCEEDED(hr);
  result.hr = SUCCEEDED(hr) ? S_OK : hr;
  return result;
}

int64_t CZYNHALScannerBase::RoomAfterBothSides(int64_t room, LONG linesPerSide, LONG bytesPerLine) {
  // Both sides interleave in one block: another read only when a pair of
  // LinesPerSide lines still fits.  Sizes that do not describe a line end
  // the block.
  if (linesPerSide <= 0 || bytesPerLine <= 0) return 0;
  const int64_t pair = static_cast<int64_t>(linesPerSide) * bytesPerLine * 2;
  return room < pair ? 0 : room;
}

// The side code of the meta-data block: 0 simplex front, 1 simplex back, 2
// otherwise (duplex, or no ScanMode at all).
uint64_t CZYNHALScannerBase::ReadDocuments::SideCode() const {
  if (!haveScanMode || scanMode != L"Simplex") return 2;
  return haveSide && side == L"Back" ? 1 : 0;
}

// Parses a document lldcore returned and, when the read writes a meta-data
// block, adds it to the read's operation document; false when it does not
// parse.  The operation document is the Results one after the other, each
// written as the store writes a document (what a copy into an Operation
// store would write, without the copy); the first ScanMode and Side they
// name are taken here, so the operation document is never parsed again.
bool CZYNHALScannerBase::AppendResult(const std::wstring& document) {
  if (!m_pResultStore->LoadXml(document.c_str()) || !m_pResultStore->MoveToRoot()) return false;
  ReadDocuments& read = m_readDocuments;
  if (!read.haveScanMode) read.haveScanMode = m_pResultStore->GetElementText(L"/Result/Address/ScanMode", read.scanMode);
  if (!read.haveSide) read.haveSide = m_pResultStore->GetElementText(L"/Result/Address/Side", read.side);
  if (!read.keepOperation) return true;
  std::wstring text;
  if (!m_pResultStore->GetXml(text)) return false;
  read.results += text;
  return true;
}

// lldcore's failure: its result document goes to the operation document and
// its error code to the raster blocks.
HRESULT CZYNHALScannerBase::RecordLLDFailure(const std::wstring& document, IZYNRasterBlockDescriptor* blocks) {
  LONG error = 1;
  std::wstring description;
  if (AppendResult(document)) {
    error = m_pResultStore->GetElementInt(L"/Result/ErrorCode", 1);
    m_pResultStore->GetElementText(L"/Result/Description", description);
  }
  HRESULT hr = blocks->SetErrorCode(error);
  if (SUCCEEDED(hr)) hr = blocks->GetErrorCode(&error);
  if (FAILED(hr)) return ReadOperationFailed(hr, L"set error code");
  PXLOGDATA_ERROR(L"raw_Read failed to read from the LLD: Error=0x%08X Description=%s", static_cast<DWORD>(error),
                  description.c_str());
  return E_FAIL;
}

HRESULT CZYNHALScannerBase::FetchBackgroundData(std::vector<BYTE>& data, IZYNRasterBlockDescriptor* blocks) {
  SIZE_T size = 0;
  BSTR text = nullptr;
  // The first call only asks for the size; its result does not matter.
  CallLLD(LLD_CC_GET_BACKGROUND_DATA, true, nullptr, &text, nullptr, 0, nullptr, &size);
  SysFreeString(text);
  text = nullptr;
  if (size == 0) return S_OK;
  std::vector<BYTE> fetched;
  try {
    fetched.resize(size);
  } catch (const std::bad_alloc&) {
    PXLOGDATA_ERROR(L"raw_Read cannot hold %zu bytes of background data", static_cast<size_t>(size));
    return E_OUTOFMEMORY;
  }
  LLDAnswer answer = CallLLD(LLD_CC_GET_BACKGROUND_DATA, true, nullptr, &text, nullptr, 0, fetched.data(), &size);
  SysFreeString(text);
  if (!answer.ok) return RecordLLDFailure(answer.hasResult ? answer.result : std::wstring(), blocks);
  fetched.resize(size < fetched.size() ? size : fetched.size());
  data = std::move(fetched);
  return S_OK;
}

// The meta-data block: header, the operation document as UTF-16LE with its
// null, the background data.  Nothing is written when it does not fit.
HRESULT CZYNHALScannerBase::WriteMetaBlock(IZYNVBuffer* metaBuffer, const std::vector<BYTE>& background) {
  const std::wstring& results = m_readDocuments.results;
  const std::wstring xml = results.empty() ? L"<Operation/>" : L"<Operation>" + results + L"</Operation>";
  std::string text = px::WideToUtf16Le(xml);
  text.append(2, '\0');
  const uint64_t header[5] = {kMetaHeaderSize, text.size(), kMetaHeaderSize + text.size(), background.size(),
                              m_readDocuments.SideCode()};
  const uint64_t total = kMetaHeaderSize + text.size() + background.size();
  LONGLONG capacity = 0;
  HRESULT hr = metaBuffer->get_Size(&capacity);
  if (FAILED(hr)) return ReadOperationFailed(hr, L"meta buffer size");
  if (capacity < 0 || total > static_cast<uint64_t>(capacity)) {
    PXLOGDATA_ERROR(L"raw_Read meta buffer too small: %lld bytes for %llu", static_cast<long long>(capacity),
                    static_cast<unsigned long long>(total));
    return E_OUTOFMEMORY;
  }
  BYTE* view = nullptr;
  hr = metaBuffer->MapView(0, static_cast<LONGLONG>(total), &view);
  if (FAILED(hr) || view == nullptr) return ReadOperationFailed(FAILED(hr) ? hr : E_OUTOFMEMORY, L"meta buffer view");
  std::memcpy(view, header, sizeof header);
  std::memcpy(view + kMetaHeaderSize, text.data(), text.size());
  if (!background.empty()) std::memcpy(view + kMetaHeaderSize + text.size(), background.data(), background.size());
  hr = metaBuffer->UnmapView(view);
  return FAILED(hr) ? ReadOperationFailed(hr, L"unmap meta buffer") : S_OK;
}

// A raster and a meta buffer: what one client reads into.
constexpr size_t kKeptReadBuffers = 2;

IZYNVBuffer* CZYNHALScannerBase::KeptReadBuffer(const std::wstring& name) {
  px::MutexLock hold(m_readBuffersLock);
  for (auto it = m_readBuffers.begin(); it != m_readBuffers.end(); ++it) {
    if (it->first != name) continue;
    IZYNVBuffer* buffer = it->second;
    buffer->AddRef();
    std::rotate(it, it + 1, m_readBuffers.end());  // the newest goes last
    return buffer;
  }
  return nullptr;
}

void CZYNHALScannerBase::KeepReadBuffer(const std::wstring& name, IZYNVBuffer* buffer) {
  IZYNVBuffer* oldest = nullptr;
  {
    px::MutexLock hold(m_readBuffersLock);
    // An unlock drops the kept buffers after it clears the flag: a read
    // ending after that keeps nothing.
    if (!m_bLocked) return;
    buffer->AddRef();
    m_readBuffers.emplace_back(name, buffer);
    if (m_readBuffers.size() > kKeptReadBuffers) {
      oldest = m_readBuffers.front().second;
      m_readBuffers.erase(m_readBuffers.begin());
    }
  }
  if (oldest != nullptr) oldest->Release();
}

void CZYNHALScannerBase::DropReadBuffers() {
  std::vector<std::pair<std::wstring, IZYNVBuffer*>> kept;
  {
    px::MutexLock hold(m_readBuffersLock);
    kept.swap(m_readBuffers);
  }
  for (auto& entry : kept) entry.second->Release();
}

// ---- The read, step by step ------------------------------------------------------------

// What one read carries from block to block.
struct CZYNHALScannerBase::ReadState {
  IZYNRasterBlocks* blocks = nullptr;
  IZYNRasterBlockDescriptor* blocksDesc = nullptr;  // the raster blocks' own descriptor interface
  PVOID device = nullptr;                           // lldcore's handle, as the read began
  px::Held<IZYNRasterBlockDescriptor> descriptor;   // made at the first read, reused
  std::vector<BYTE> background;
  bool backgroundFetched = false;
  LONG boundary = -1;  // lldcore's, from read to read
  HRESULT hr = S_OK;   // the read's answer so far
  // The current block.
  LONGLONG blockSize = 0;
  int64_t room = 0;
  bool first = true;
};

// One read at a time on the object, and what a read kept of lldcore's
// documents (the operation document's Results, the first ScanMode and
// Side, the last document in the result store) goes when it returns,
// whichever way: a refusal, a framework operation that failed, or the end.
class SCOPED_CAPABILITY CZYNHALScannerBase::ReadCall {
 public:
  explicit ReadCall(CZYNHALScannerBase& scanner) ACQUIRE(scanner.m_readCall) : m_scanner(scanner) {
    scanner.m_readCall.lock();
  }
  // The lock the constructor took is handed to here, which the analysis
  // does not follow.
  ~ReadCall() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    m_scanner.ForgetReadDocuments();
    m_scanner.m_readCall.unlock();
  }
  ReadCall(const ReadCall&) = delete;
  ReadCall& operator=(const ReadCall&) = delete;

 private:
  CZYNHALScannerBase& m_scanner;
};

void CZYNHALScannerBase::ForgetReadDocuments() {
  m_readDocuments = ReadDocuments{};
  m_pResultStore->LoadXml(L"<Result/>");
}

bool CZYNHALScannerBase::HoldsReadDocuments() {
  px::MutexLock hold(m_readCall);
  const ReadDocuments& read = m_readDocuments;
  if (!read.results.empty() || read.haveScanMode || read.haveSide) return true;
  // The store's own empty document has no child.
  return m_pResultStore->CountNodes(L"/Result/*") != 0;
}

HRESULT CZYNHALScannerBase::raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  if (m_hLibrary == nullptr || m_pfnRead == nullptr) return E_FAIL;
  ReadCall call(*this);

  if (!m_bLocked) {
    PXLOGDATA_ERROR(L"raw_Read HAL is not locked");
    return HAL_E_NOT_LOCKED;
  }
  if (lSessionBoundary < 1 || lSessionBoundary > 6) {
    PXLOGDATA_ERROR(L"raw_Read Unknown session level 0x%08X", static_cast<DWORD>(lSessionBoundary));
    return HAL_E_UNKNOWN_SESSION_LEVEL;
  }
  const std::wstring rasterName = strMMRasterName != nullptr ? strMMRasterName : L"";
  const bool wantsMeta = strMMMetaData == nullptr || std::wcscmp(strMMMetaData, kNoMetaBuffer) != 0;
  const std::wstring metaName = strMMMetaData != nullptr ? strMMMetaData : L"";
  // Without a meta-data block nobody reads the operation document.
  m_readDocuments.keepOperation = wantsMeta;
  // The host writes where these names point, with rights the client may
  // not have: only the caller's own buffers and this object's raster
  // blocks.
  bool mayOpen = false;
  {
    px::MutexLock hold(m_mappedFilesLock);
    mayOpen = MayOpenBuffer(rasterName) && (!wantsMeta || MayOpenBuffer(metaName));
  }
  if (!mayOpen) {
    PXLOGDATA_ERROR(L"raw_Read refused: a buffer named is not the caller's");
    return E_ACCESSDENIED;
  }

  px::Held<IZYNVBuffer> rasterBuffer, metaBuffer;
  HRESULT hr = OpenReadBuffers(rasterName, wantsMeta ? &metaName : nullptr, rasterBuffer, metaBuffer);
  if (FAILED(hr)) return hr;
  px::Held<IZYNRasterBlocks> blocks;
  px::Held<IZYNRasterBlockDescriptor> blocksDesc;
  hr = CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_ALL, IID_IZYNRasterBlocks, blocks.Out());
  if (FAILED(hr)) {
    PXLOGDATA_ERROR(L"raw_Read failed to create RasterBlocks");
    return hr;
  }

  // Until the owner unlocks, no other client connects.
  ScanInProgress::Set(m_dwOwnerProcessId.load());

  hr = blocks->AttachBuffer(reinterpret_cast<IUnknown*>(rasterBuffer.p));
  if (FAILED(hr)) return ReadOperationFailed(hr, L"attach");
  hr = blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, blocksDesc.Out());
  if (FAILED(hr)) return ReadOperationFailed(hr, L"descriptor interface");
  hr = blocks->Begin();
  if (hr != S_OK) return hr;  // S_FALSE (no block) travels as 1

  ReadState read;
  read.blocks = blocks.p;
  read.blocksDesc = blocksDesc.p;
  read.device = reinterpret_cast<PVOID>(static_cast<uintptr_t>(m_hDevice.load()));
  if (ReadBlocks(read, lSessionBoundary) == ReadStep::kAbort) return read.hr;

  hr = read.hr;
  if (wantsMeta) {
    const HRESULT written = WriteMetaBlock(metaBuffer.p, read.background);
    if (FAILED(written) && SUCCEEDED(hr)) hr = written;
  }
  if (hr == S_FALSE) hr = S_OK;
  return hr;
}

// The client's raster buffer and, when it wants one (metaName), its meta
// buffer: kept from an earlier read of the same names or opened anew.  A
// read without a meta buffer still gets an unopened one, as it always has.
HRESULT CZYNHALScannerBase::OpenReadBuffers(const std::wstring& rasterName, const std::wstring* metaName,
                                            px::Held<IZYNVBuffer>& rasterBuffer, px::Held<IZYNVBuffer>& metaBuffer) {
  rasterBuffer.p = KeptReadBuffer(rasterName);
  if (rasterBuffer.p == nullptr) {
    HRESULT hr = CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_ALL, IID_IZYNVBuffer, rasterBuffer.Out());
    if (FAILED(hr)) {
      PXLOGDATA_ERROR(L"raw_Read failed to create VBuffer");
      return hr;
    }
    CComBSTR rasterBstr(rasterName.c_str());
    hr = rasterBuffer->Open(rasterBstr.m_str);
    if (FAILED(hr)) return ReadOperationFailed(hr, L"open of the raster buffer");
    KeepReadBuffer(rasterName, rasterBuffer.p);
  }
  if (metaName != nullptr) metaBuffer.p = KeptReadBuffer(*metaName);
  if (metaBuffer.p != nullptr) return S_OK;
  HRESULT hr = CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_ALL, IID_IZYNVBuffer, metaBuffer.Out());
  if (FAILED(hr)) {
    PXLOGDATA_ERROR(L"raw_Read failed to create Meta VBuffer");
    return hr;
  }
  if (metaName == nullptr) return S_OK;
  CComBSTR metaBstr(metaName->c_str());
  hr = metaBuffer->Open(metaBstr.m_str);
  if (FAILED(hr)) return ReadOperationFailed(hr, L"open of the meta buffer");
  KeepReadBuffer(*metaName, metaBuffer.p);
  return S_OK;
}

// Block after block until lldcore reports the client's boundary or the
// blocks are used up: kEnd, or kAbort when the read answers at once
// (read.hr) without its meta-data block.
CZYNHALScannerBase::ReadStep CZYNHALScannerBase::ReadBlocks(ReadState& read, LONG sessionBoundary) {
  for (;;) {
    const ReadStep step = FillBlock(read);
    if (step != ReadStep::kBlockFull) return step;
    if (read.boundary >= sessionBoundary) return ReadStep::kEnd;
    read.hr = read.blocks->NextBlock();
    if (read.hr != S_OK) {
      if (FAILED(read.hr)) ReadOperationFailed(read.hr, L"next block");
      return ReadStep::kEnd;
    }
  }
}

// One block: reads into it until it is full for this scan (kBlockFull), or
// the read ends.
CZYNHALScannerBase::ReadStep CZYNHALScannerBase::FillBlock(ReadState& read) {
  read.hr = read.blocks->get_BlockSize(&read.blockSize);
  if (FAILED(read.hr) || read.blockSize < 0) {
    PXLOGDATA_ERROR(L"raw_Read failed to get the size of the current RasterBlock");
    read.hr = E_OUTOFMEMORY;
    return ReadStep::kAbort;
  }
  read.hr = read.blocks->put_UsedSize(0);
  if (FAILED(read.hr)) return Abort(read, read.hr, L"used size");
  read.room = read.blockSize;
  read.first = true;
  ReadStep step = ReadStep::kSameBlock;
  while (step == ReadStep::kSameBlock) step = ReadIntoBlock(read);
  return step;
}

// One lldcore read straight into the block's free room.
CZYNHALScannerBase::ReadStep CZYNHALScannerBase::ReadIntoBlock(ReadState& read) {
  BYTE* view = nullptr;
  const HRESULT mapped = read.blocks->MapView(read.blockSize - read.room, read.room, &view);
  if (FAILED(mapped) || view == nullptr) {
    PXLOGDATA_ERROR(L"raw_Read failed to map the current RasterBlock");
    read.hr = E_OUTOFMEMORY;
    return ReadStep::kEnd;
  }
  SIZE_T size = static_cast<SIZE_T>(read.room);
  BSTR metaOut = nullptr;
  DWORD lldBoundary = static_cast<DWORD>(read.boundary);
  const uint64_t turns = m_notificationTurns.load();
  BOOL ok = m_pfnRead(read.device, view, &size, &metaOut, &lldBoundary);
  if (!ok && metaOut != nullptr && WaitedForOwnNotification(turns, std::wstring(metaOut, SysStringLen(metaOut)))) {
    // The handle was in the host's own notification: the read again.
    SysFreeString(metaOut);
    metaOut = nullptr;
    size = static_cast<SIZE_T>(read.room);
    lldBoundary = static_cast<DWORD>(read.boundary);
    ok = m_pfnRead(read.device, view, &size, &metaOut, &lldBoundary);
  }
  AfterHandleCall();
  read.boundary = static_cast<LONG>(lldBoundary);
  std::wstring metaText;
  if (metaOut != nullptr) metaText.assign(metaOut, SysStringLen(metaOut));
  SysFreeString(metaOut);
  if (!ok) {
    read.hr = RecordLLDFailure(metaText, read.blocksDesc);
    HRESULT set = read.blocksDesc->SetBoundary(read.boundary);
    if (SUCCEEDED(set)) set = read.blocks->SetBoundary(read.boundary);
    read.blocks->UnmapView(view);
    if (FAILED(set)) read.hr = ReadOperationFailed(set, L"set boundary");
    return ReadStep::kEnd;
  }
  // A block whose file another process cut short lost what was read into it.
  const HRESULT unmapped = read.blocks->UnmapView(view);
  if (FAILED(unmapped)) return Abort(read, unmapped, L"raster block");
  // A size beyond the room would put the next view past the block.
  if (size > static_cast<uint64_t>(read.room)) {
    PXLOGDATA_ERROR(L"raw_Read the LLD reported %zu bytes read into %lld bytes of room", static_cast<size_t>(size),
                    static_cast<long long>(read.room));
    read.hr = E_FAIL;
    return ReadStep::kEnd;
  }
  LONGLONG used = 0;
  read.hr = read.blocks->get_UsedSize(&used);
  if (SUCCEEDED(read.hr)) read.hr = read.blocks->put_UsedSize(used + static_cast<LONGLONG>(size));
  if (FAILED(read.hr)) return Abort(read, read.hr, L"used size");
  return DescribeRead(read, metaText, size);
}

// The read's metadata: into the operation document and the block's
// descriptor; the room left, the boundary, and the background data once.
CZYNHALScannerBase::ReadStep CZYNHALScannerBase::DescribeRead(ReadState& read, const std::wstring& metaText,
                                                              SIZE_T size) {
  if (!AppendResult(metaText)) {
    PXLOGDATA_ERROR(L"raw_Read failed to parse LLD meta data");
    read.hr = E_FAIL;
    return ReadStep::kEnd;
  }
  if (read.descriptor.p == nullptr) {
    read.hr = CoCreateInstance(CLSID_RasterBlockDescriptor, nullptr, CLSCTX_ALL, IID_IZYNRasterBlockDescriptor,
                               read.descriptor.Out());
    if (FAILED(read.hr)) {
      PXLOGDATA_ERROR(L"raw_Read failed to create RasterBlock Descriptor");
      return ReadStep::kEnd;
    }
  }
  // The result store still holds this read's metadata.
  const CopyResult copied = CopyMetaToRasterBlock(*m_pResultStore, read.descriptor.p, read.first);
  if (FAILED(copied.hr)) return Abort(read, copied.hr, L"descriptor property");
  if (!copied.complete) {
    PXLOGDATA_ERROR(L"raw_Read failed to copy the meta data to a RasterBlock Descriptor");
    read.hr = E_FAIL;
  }
  read.first = false;
  read.room -= static_cast<int64_t>(size);
  LONG side = -1;
  HRESULT got = read.descriptor->GetProperty(ZYN_DESC_SIDE, &side);
  if (FAILED(got)) return Abort(read, got, L"descriptor property");
  if (side == ZYN_SIDE_BOTH) {
    LONG bytesPerLine = -1;
    got = read.descriptor->GetProperty(ZYN_DESC_BYTES_PER_LINE, &bytesPerLine);
    if (FAILED(got)) return Abort(read, got, L"descriptor property");
    read.room = RoomAfterBothSides(read.room, copied.linesPerSide, bytesPerLine);
  }
  HRESULT set = read.descriptor->SetBoundary(read.boundary);
  if (FAILED(set)) return Abort(read, set, L"set boundary");
  set = read.blocksDesc->CopyDescriptor(reinterpret_cast<IUnknown*>(read.descriptor.p));
  if (set != S_OK) {
    PXLOGDATA_ERROR(L"raw_Read failed to copy the RasterBlock Descriptor");
    read.hr = set;
    return ReadStep::kEnd;
  }
  set = read.blocks->SetBoundary(read.boundary);
  if (FAILED(set)) return Abort(read, set, L"set boundary");
  if (read.hr == S_OK && !read.backgroundFetched && copied.imageFromTheStream == 1) {
    read.backgroundFetched = true;
    read.hr = FetchBackgroundData(read.background, read.blocksDesc);
  }
  if (read.hr != S_OK) return ReadStep::kEnd;
  // Both sides share a block: lldcore fills it with more reads while a
  // pair of lines still fits and the image goes on.
  const bool more = read.boundary == 1 && side == ZYN_SIDE_BOTH && read.room != 0;
  return more ? ReadStep::kSameBlock : ReadStep::kBlockFull;
}

// A framework operation failed: the read answers its HRESULT at once.
CZYNHALScannerBase::ReadStep CZYNHALScannerBase::Abort(ReadState& read, HRESULT hr, const wchar_t* operation) {
  read.hr = ReadOperationFailed(hr, operation);
  return ReadStep::kAbort;
}
