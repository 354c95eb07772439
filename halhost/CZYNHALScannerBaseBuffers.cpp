// ZYNHAL_CC_ALLOCATE_RBLOCKS, ZYNHAL_CC_RELEASE_RBLOCKS,
// ZYNHAL_CC_ALLOCATEVBUFF and ZYNHAL_CC_RELEASEVBUFF: the framework's raster
// blocks this object makes for a read, and the clients' file mappings the host
// keeps open while it needs them.
#include "CZYNHALScannerBase.h"
#include "platform/mapping.h"
#include "zyn/ZYNFramework.h"

#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

namespace {

std::wstring XmlEscaped(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

HRESULT LastErrorResult(HRESULT whenNone) {
  const DWORD error = GetLastError();
  return error != 0 ? HRESULT_FROM_WIN32(error) : whenNone;
}

}  // namespace

// ZYNHAL_CC_ALLOCATE_RBLOCKS: new raster blocks; their buffer's name goes back
// to the client.
HRESULT CZYNHALScannerBase::ControlAllocateRasterBlocks(BSTR strXMLIn, BSTR* strXMLOut) {
  ControlReleaseRasterBlocks();
  // The sizes are the client's word: checked against what a scan can use,
  // and the memory counted against the client's share, before any block
  // exists.

  px::Held<IZYNRasterBlocks> blocks;
  HRESULT hr = CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_ALL, IID_IZYNRasterBlocks, blocks.Out());
  if (FAILED(hr)) return hr;
  // The object keeps the blocks from here on, whatever follows; a client
  // allocating from two threads at once keeps the later ones.
  IUnknown* previous = nullptr;
  {
    px::MutexLock hold(m_mappedFilesLock);
    previous = m_pRasterBlocks;
    blocks->AddRef();
    m_pRasterBlocks = blocks.p;
  }
  if (previous != nullptr) previous->Release();

  MSXML6StoreSTL store(1);
  if (strXMLIn == nullptr || !store.LoadXml(strXMLIn) || !store.MoveToRoot()) {
    PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATE_RBLOCKS problem with strXMLIn");
    return E_INVALIDARG;
  }
  std::wstring text;
  const bool hasMem = store.GetElementText(L"/Allocate/MemSize", text);
  const bool hasBlock = store.GetElementText(L"/Allocate/BlockSize", text);
  if (!hasMem || !hasBlock) return S_OK;  // nothing to allocate yet; the object stays
  const LONG memSize = store.GetElementInt(L"/Allocate/MemSize", -1);
  const LONG blockSize = store.GetElementInt(L"/Allocate/BlockSize", -1);
  // The block count divides by the block size; a block smaller than the
  // shortest line holds no image of any page, and a count of them past
  // what a scan uses is only bookkeeping.
  if (blockSize < kMinRasterBlockBytes || memSize < 0 || memSize / blockSize > kMaxRasterBlocks) {
    PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATE_RBLOCKS invalid sizes: MemSize %d, BlockSize %d", memSize, blockSize);
    return E_INVALIDARG;
  }
  const LONG count = memSize / blockSize;
  // The buffer's bytes (the blocks, their records and header: a page more
  // than the blocks at most) and its descriptor.
  px::PeerCharge charge;
  hr = px::CoChargeCaller(static_cast<uint64_t>(count) * static_cast<uint64_t>(blockSize) + kRasterBlocksOverhead, 1,
                          &charge);
  if (FAILED(hr)) {
    PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATE_RBLOCKS refused: MemSize %d is past the client's share", memSize);
    return hr;
  }
  hr = blocks->AllocateBlocks(blockSize, count);
  if (hr != S_OK) return hr;
  {
    px::MutexLock hold(m_mappedFilesLock);
    // Still the blocks this call made (another thread's call may have
    // replaced them): their charge is kept with them.
    if (m_pRasterBlocks == blocks.p) m_rasterBlocksCharge = std::move(charge);
  }

  IUnknown* unknown = nullptr;
  IZYNVBuffer* buffer = nullptr;
  BSTR name = nullptr;
  SetLastError(0);
  hr = blocks->GetBuffer(&unknown);
  if (SUCCEEDED(hr) && unknown != nullptr)
    hr = unknown->QueryInterface(IID_IZYNVBuffer, reinterpret_cast<void**>(&buffer));
  if (SUCCEEDED(hr) && buffer != nullptr) hr = buffer->get_Name(&name);
  if (unknown != nullptr) unknown->Release();
  if (buffer != nullptr) buffer->Release();
  if (FAILED(hr) || name == nullptr) {
    PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATE_RBLOCKS failed to extract VBuffer name");
    SysFreeString(name);
    return FAILED(hr) ? hr : LastErrorResult(E_FAIL);
  }
  const std::wstring blocksName(name, SysStringLen(name));
  SysFreeString(name);
  {
    px::MutexLock hold(m_mappedFilesLock);
    m_strRasterBlocksName = blocksName;
  }
  const std::wstring answer = L"<Buffer><Name>" + XmlEscaped(blocksName) + L"</Name></Buffer>";
  *strXMLOut = SysAllocStringLen(answer.data(), static_cast<UINT>(answer.size()));
  return S_OK;
}

// ZYNHAL_CC_RELEASE_RBLOCKS: lets the raster blocks of
// ZYNHAL_CC_ALLOCATE_RBLOCKS go.
HRESULT CZYNHALScannerBase::ControlReleaseRasterBlocks() {
  IUnknown* blocks = nullptr;
  {
    px::MutexLock hold(m_mappedFilesLock);
    blocks = m_pRasterBlocks;
    m_pRasterBlocks = nullptr;
    m_strRasterBlocksName.clear();
    m_rasterBlocksCharge.Release();
  }
  if (blocks != nullptr) blocks->Release();
  return S_OK;
}

// ZYNHAL_CC_ALLOCATEVBUFF: keeps a client's named buffer open while the host
// needs it.
HRESULT CZYNHALScannerBase::ControlAllocateVBuffer(BSTR strXMLIn) {
  HRESULT hr = E_INVALIDARG;
  MSXML6StoreSTL store(1);
  std::wstring name, reqSize;
  if (strXMLIn != nullptr && store.LoadXml(strXMLIn) && store.MoveToRoot() &&
      store.GetElementText(L"/Parameters/MMFName", name) && store.GetElementText(L"/Parameters/ReqSize", reqSize)) {
    px::MutexLock hold(m_mappedFilesLock);
    if (m_mappedFiles.count(name) != 0) {
      PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATEVBUFF VBuffer already exists: \"%s\"", name.c_str());
      return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    }
    // Only the caller's own buffers, and the one this object's
    // ZYNHAL_CC_ALLOCATE_RBLOCKS made: the host runs with rights the client may
    // not have.
    if (!MayOpenBuffer(name)) {
      PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATEVBUFF refused: \"%s\" is not the caller's", name.c_str());
      return E_ACCESSDENIED;
    }
    if (m_mappedFiles.size() >= kMaxMappedFiles) {
      PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATEVBUFF refused: %u buffers kept already",
                      static_cast<unsigned>(m_mappedFiles.size()));
      return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
    }
    SetLastError(0);
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
    if (mapping != nullptr) {
      // Kept open, the client's memory lives as long as the host keeps it:
      // its size and its descriptor count against the client's share.
      KeptMapping kept;
      kept.handle = mapping;
      hr = px::CoChargeCaller(px::MappingSize(mapping), 1, &kept.charge);
      if (SUCCEEDED(hr)) {
        m_mappedFiles.emplace(name, std::move(kept));
      } else {
        CloseHandle(mapping);
        PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATEVBUFF refused: \"%s\" is past the client's share (0x%08X)", name.c_str(),
                        static_cast<DWORD>(hr));
      }
    } else {
      hr = LastErrorResult(E_OUTOFMEMORY);
      PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATEVBUFF Failed to create VBuffer: \"%s\", Result=0x%08X", name.c_str(),
                      static_cast<DWORD>(hr));
    }
  }
  if (hr == E_INVALIDARG)
    PXLOGDATA_ERROR(L"ZYNHAL_CC_ALLOCATEVBUFF Unable to parse XMLIn: \"%s\"", strXMLIn ? strXMLIn : L"NULL");
  return hr;
}

// ZYNHAL_CC_RELEASEVBUFF: closes a buffer ZYNHAL_CC_ALLOCATEVBUFF kept.
HRESULT CZYNHALScannerBase::ControlReleaseVBuffer(BSTR strXMLIn) {
  MSXML6StoreSTL store(1);
  std::wstring name;
  if (strXMLIn == nullptr || !store.LoadXml(strXMLIn) || !store.MoveToRoot() ||
      !store.GetElementText(L"/Parameters/MMFName", name)) {
    PXLOGDATA_ERROR(L"ZYNHAL_CC_RELEASEVBUFF Unable to parse XMLIn: \"%s\"", strXMLIn ? strXMLIn : L"NULL");
    return E_INVALIDARG;
  }
  HANDLE mapping = nullptr;
  {
    px::MutexLock hold(m_mappedFilesLock);
    auto it = m_mappedFiles.find(name);
    if (it == m_mappedFiles.end()) {
      PXLOGDATA_ERROR(L"ZYNHAL_CC_RELEASEVBUFF VBuffer not found: \"%s\"", name.c_str());
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    mapping = it->second.handle;
    m_mappedFiles.erase(it);
  }
  if (mapping != nullptr)
    CloseHandle(mapping);
  else
    PXLOGDATA_WARN(L"ZYNHAL_CC_RELEASEVBUFF NULL VBuffer found: \"%s\"", name.c_str());
  return S_OK;
}
