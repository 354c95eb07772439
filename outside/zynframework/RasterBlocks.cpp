// Raster blocks over a virtual buffer, and block descriptors.
//
// The buffer's header and block records are shared with another process
// that may change them at any moment: attach copies and checks the layout
// once, and every later bound comes from that copy.
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "FrameworkObjects.h"
#include "platform/environment.h"
#include "platform/mapping.h"
#include "zyn/ZYNRasterLayout.h"

namespace zyn {
namespace {

// Load and Store read each field with the machine's own integer layout, so this check keeps the
// build from quietly misreading the buffer's little-endian fields on a big-endian target.
static_assert(std::endian::native == std::endian::little, "the buffer's fields are little-endian");
// ReadLayout only checks that mapSize reaches kZynRasterHeaderSize before it loads fields, so
// every header field up to the 8-byte stride must lie inside that size.
static_assert(kZynRasterHeaderSize >= kHdrBlockStride + 8);
// Property p of a record sits at kRecProperties + 4 * p, so the last property slot ends at
// kRecProperties + 4 * ZYN_DESC_PROPERTY_COUNT, which must fit in one record.
static_assert(kZynBlockRecordSize >= kRecProperties + 4 * ZYN_DESC_PROPERTY_COUNT);

// Fields are naturally aligned (the mapping starts on a page); the other
// process may write them at any time, so each access is one atomic access.
uint64_t Load64(const BYTE* p) {
  // atomic_ref needs a non-const object, hence the const_cast. Relaxed order makes each field one
  // indivisible read but gives no ordering between two fields.
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(const_cast<BYTE*>(p))).load(std::memory_order_relaxed);
}
uint32_t Load32(const BYTE* p) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<BYTE*>(p))).load(std::memory_order_relaxed);
}
void Store64(BYTE* p, uint64_t v) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(v, std::memory_order_relaxed);
}
void Store32(BYTE* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, std::memory_order_relaxed);
}

// Rounds v up to a multiple of to, and returns false when v + to - 1 overflows; to must be
// nonzero. For example, v = 1000 and to = 512 give sum 1511, then 1511 / 512 * 512 = 1024.
bool RoundUp(uint64_t v, uint64_t to, uint64_t* out) {
  uint64_t sum;
  if (__builtin_add_overflow(v, to - 1, &sum)) return false;
  *out = sum / to * to;
  return true;
}

// Guards both the properties array of a descriptor and the property slots of a record: a negative
// or too large index is rejected before any offset is formed.
bool ValidProperty(LONG p) { return p >= 0 && p < ZYN_DESC_PROPERTY_COUNT; }

}  // namespace

// ---- Shared pieces ---------------------------------------------------------------
HRESULT MetadataText::Store(BSTR text) {
  // The stored copy takes SysStringLen characters, so embedded nulls are kept. A null BSTR clears
  // the text, and Get then answers S_FALSE.
  std::lock_guard<std::mutex> hold(lock_);
  try {
    if (text)
      text_.emplace(text, SysStringLen(text));
    else
      text_.reset();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MetadataText::Get(BSTR* text) {
  if (!text) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *text = nullptr;
  // S_FALSE with a null BSTR means nothing was stored. A stored empty string still gives S_OK with
  // a zero-length BSTR, so callers can tell the two apart.
  if (!text_) return S_FALSE;
  *text = SysAllocStringLen(text_->data(), static_cast<UINT>(text_->size()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Reads through the public interface rather than fields, so any object that exposes
// IZYNRasterBlockDescriptor can be the source, including a CRasterBlocks. On a failure values may
// be partly filled; both callers copy only on success.
HRESULT ReadDescriptor(IUnknown* from, DescriptorValues* values) {
  if (!from) return E_POINTER;
  Ref<IZYNRasterBlockDescriptor> d;
  HRESULT hr = from->QueryInterface(IID_IZYNRasterBlockDescriptor, d.out());
  // A source without the interface is reported as a bad argument, not E_NOINTERFACE.
  if (FAILED(hr)) return E_INVALIDARG;
  for (LONG i = 0; i < ZYN_DESC_PROPERTY_COUNT; ++i) {
    hr = d->GetProperty(i, &values->properties[i]);
    if (FAILED(hr)) return hr;
  }
  return d->GetBoundary(&values->boundary);
}

// ---- Descriptor ----------------------------------------------------------------------
CRasterBlockDescriptor::CRasterBlockDescriptor() {
  // A new descriptor reports every property as unknown and boundary 0 until it is set or copied.
  for (LONG& v : values_.properties) v = ZYN_VALUE_UNKNOWN;
  values_.boundary = 0;
}

HRESULT CRasterBlockDescriptor::GetProperty(LONG lProperty, LONG* plValue) {
  if (!plValue) return E_POINTER;
  if (!ValidProperty(lProperty)) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  *plValue = values_.properties[lProperty];
  return S_OK;
}

HRESULT CRasterBlockDescriptor::SetProperty(LONG lProperty, LONG lValue) {
  if (!ValidProperty(lProperty)) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  values_.properties[lProperty] = lValue;
  return S_OK;
}

HRESULT CRasterBlockDescriptor::GetBoundary(LONG* plLevel) {
  if (!plLevel) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *plLevel = values_.boundary;
  return S_OK;
}

HRESULT CRasterBlockDescriptor::SetBoundary(LONG lLevel) {
  std::lock_guard<std::mutex> hold(lock_);
  values_.boundary = lLevel;
  return S_OK;
}

HRESULT CRasterBlockDescriptor::GetErrorCode(LONG* plError) {
  if (!plError) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *plError = error_;
  return S_OK;
}

HRESULT CRasterBlockDescriptor::SetErrorCode(LONG lError) {
  std::lock_guard<std::mutex> hold(lock_);
  error_ = lError;
  return S_OK;
}

HRESULT CRasterBlockDescriptor::CopyDescriptor(IUnknown* pFrom) {
  DescriptorValues v;
  HRESULT hr = ReadDescriptor(pFrom, &v);  // outside the lock: pFrom may be this
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> hold(lock_);
  // One assignment under the lock, so a concurrent reader sees either the old set of values or the
  // new set, never a mix.
  values_ = v;
  return S_OK;
}

// ---- Raster blocks ------------------------------------------------------------------
CRasterBlocks::~CRasterBlocks() { Drop(); }

// Resets every layout value and the cursor to -1, so each per-block accessor answers E_UNEXPECTED
// until Hold runs again. Callers hold lock_, except the destructor.
void CRasterBlocks::Drop() {
  if (buffer_) buffer_->Release();
  buffer_ = nullptr;
  base_ = nullptr;
  mapSize_ = 0;
  layout_ = Layout{};
  current_ = -1;
}

void CRasterBlocks::Hold(IZYNVBuffer* buffer, BYTE* base, uint64_t mapSize, const Layout& layout) {
  // The new buffer gets its reference before Drop releases the old one. If both are the same
  // object, releasing first could drop its last reference.
  buffer->AddRef();
  Drop();
  buffer_ = buffer;
  base_ = base;
  mapSize_ = mapSize;
  // The cursor stays at -1 from Drop, so a caller must run Begin or SelectBlock before any
  // per-block call.
  layout_ = layout;
}

bool CRasterBlocks::ReadLayout(const BYTE* base, uint64_t mapSize, Layout* out) {
  if (!base || mapSize < kZynRasterHeaderSize) return false;
  // Each field once, into the copy; only the copy is checked and used.
  Layout l;
  uint32_t magic = Load32(base + kHdrMagic), version = Load32(base + kHdrVersion);
  uint32_t headerSize = Load32(base + kHdrHeaderSize), recordSize = Load32(base + kHdrRecordSize);
  l.count = Load32(base + kHdrBlockCount);
  l.blockSize = Load64(base + kHdrBlockSize);
  l.recordsOffset = Load64(base + kHdrRecordsOffset);
  l.firstBlockOffset = Load64(base + kHdrFirstBlockOffset);
  l.stride = Load64(base + kHdrBlockStride);
  // The header and record sizes must equal the compiled constants, because Record, ReadField and
  // the kRec offsets assume exactly that layout.
  if (magic != kZynRasterMagic || version != kZynRasterVersion || headerSize != kZynRasterHeaderSize ||
      recordSize != kZynBlockRecordSize)
    return false;
  // blockSize up to INT64_MAX keeps get_BlockSize's LONGLONG non-negative. stride >= blockSize
  // keeps neighbouring blocks from overlapping.
  if (l.blockSize == 0 || l.blockSize > static_cast<uint64_t>(INT64_MAX) || l.stride < l.blockSize) return false;
  // Keeps get_BlockCount's LONG and SelectBlock's index in range.
  if (l.count > static_cast<uint32_t>(INT32_MAX)) return false;
  // Records: aligned, after the header, inside the mapping.
  if (l.recordsOffset < kZynRasterHeaderSize || l.recordsOffset % 8 != 0 || l.recordsOffset > mapSize) return false;
  uint64_t recordBytes = uint64_t{l.count} * kZynBlockRecordSize;  // < 2^38
  // This subtraction cannot wrap, because recordsOffset <= mapSize was checked just above.
  if (recordBytes > mapSize - l.recordsOffset) return false;
  // Blocks: after the records, inside the mapping.
  if (l.firstBlockOffset < l.recordsOffset + recordBytes || l.firstBlockOffset > mapSize) return false;
  // With no blocks, count - 1 would wrap, so the end check is skipped. Otherwise the last block
  // ends at (count - 1) * stride + blockSize. For example, count 3, stride 4096 and blockSize 4000
  // give 12192, which must fit after firstBlockOffset.
  if (l.count > 0) {
    uint64_t span, end;
    if (__builtin_mul_overflow(uint64_t{l.count - 1}, l.stride, &span) ||
        __builtin_add_overflow(span, l.blockSize, &end) || end > mapSize - l.firstBlockOffset)
      return false;
  }
  *out = l;
  return true;
}

// The layout is the header, then count records rounded up to kZynBlockAlignment, then count blocks
// spaced stride apart. The stride is blockSize rounded up to kZynBlockStrideAlignment. A count of
// zero is allowed and gives a buffer of header and padding only.
HRESULT CRasterBlocks::AllocateBlocks(LONGLONG llBlockSize, LONG lCount) {
  if (llBlockSize <= 0 || lCount < 0) return E_INVALIDARG;
  Layout l;
  l.count = static_cast<uint32_t>(lCount);
  l.blockSize = static_cast<uint64_t>(llBlockSize);
  l.recordsOffset = kZynRasterHeaderSize;
  uint64_t total = 0, span = 0;
  // total = firstBlockOffset + count * stride is at least the end ReadLayout demands,
  // firstBlockOffset + (count - 1) * stride + blockSize. So a buffer built here passes ReadLayout
  // when it is attached elsewhere.
  if (!RoundUp(l.blockSize, kZynBlockStrideAlignment, &l.stride) ||
      !RoundUp(l.recordsOffset + uint64_t{l.count} * kZynBlockRecordSize, kZynBlockAlignment, &l.firstBlockOffset) ||
      __builtin_mul_overflow(uint64_t{l.count}, l.stride, &span) ||
      __builtin_add_overflow(l.firstBlockOffset, span, &total) || total > static_cast<uint64_t>(INT64_MAX))
    return E_INVALIDARG;
  // More than the machine has is memory that cannot be had.
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  // If GlobalMemoryStatusEx fails, the check is skipped and creation is still tried.
  if (GlobalMemoryStatusEx(&memory) && total > memory.ullTotalPhys) return E_OUTOFMEMORY;

  CComObject<CVBuffer>* created = nullptr;
  // ATL's CreateInstance returns the object with a reference count of zero.
  if (FAILED(CComObject<CVBuffer>::CreateInstance(&created))) return E_OUTOFMEMORY;
  Ref<IZYNVBuffer> buffer(created);
  created->AddRef();
  BSTR name = SysAllocString(L"RasterBlocks");
  // Create puts a prefix of user id, process id and counter before this name, so many objects can
  // share the same tail.
  HRESULT hr = name ? buffer->Create(static_cast<LONGLONG>(total), name) : E_OUTOFMEMORY;
  SysFreeString(name);
  // A refusal of the blocks' file (a file under the root this user may not
  // open) and a full file system are told as such: no memory would help.
  if (FAILED(hr)) {
    const bool told = hr == E_INVALIDARG || hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    return told ? hr : E_OUTOFMEMORY;
  }
  BYTE* base = nullptr;
  hr = buffer->MapView(0, 0, &base);
  // A mapping failure is reported as lack of memory; the new buffer is released with buffer.
  if (FAILED(hr)) return E_OUTOFMEMORY;
  // These are exactly the values ReadLayout checks, written in the same field order.
  Store32(base + kHdrMagic, kZynRasterMagic);
  Store32(base + kHdrVersion, kZynRasterVersion);
  Store32(base + kHdrHeaderSize, kZynRasterHeaderSize);
  Store32(base + kHdrRecordSize, kZynBlockRecordSize);
  Store32(base + kHdrBlockCount, l.count);
  Store64(base + kHdrBlockSize, l.blockSize);
  Store64(base + kHdrRecordsOffset, l.recordsOffset);
  Store64(base + kHdrFirstBlockOffset, l.firstBlockOffset);
  Store64(base + kHdrBlockStride, l.stride);
  // Only the properties are set here; Begin clears used size, boundary and error code.
  for (uint32_t i = 0; i < l.count; ++i) {
    BYTE* r = base + l.recordsOffset + uint64_t{i} * kZynBlockRecordSize;
    for (uint32_t p = 0; p < ZYN_DESC_PROPERTY_COUNT; ++p)
      Store32(r + kRecProperties + 4 * p, static_cast<uint32_t>(ZYN_VALUE_UNKNOWN));
  }
  // The lock is held only for the swap. Until then concurrent calls still see the previously held
  // buffer, if any.
  std::lock_guard<std::mutex> hold(lock_);
  Hold(buffer.get(), base, total, l);
  return S_OK;
}

HRESULT CRasterBlocks::GetBuffer(IUnknown** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *ppBuffer = buffer_;
  if (!buffer_) return E_UNEXPECTED;
  buffer_->AddRef();
  return S_OK;
}

HRESULT CRasterBlocks::AttachBuffer(IUnknown* pBuffer) {
  if (!pBuffer) return E_POINTER;
  Ref<IZYNVBuffer> buffer;
  if (FAILED(pBuffer->QueryInterface(IID_IZYNVBuffer, buffer.out()))) return E_INVALIDARG;
  LONGLONG size = 0;
  BYTE* base = nullptr;
  if (FAILED(buffer->get_Size(&size)) || size <= 0) return E_INVALIDARG;
  const HRESULT mapped = buffer->MapView(0, 0, &base);
  // Truncation is passed through as such; any other mapping failure means the argument was not a
  // usable buffer.
  if (FAILED(mapped)) return mapped == HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT) ? mapped : E_INVALIDARG;
  Layout l;
  // get_Size is taken as the mapping's extent, so every bound ReadLayout checks is measured
  // against it.
  const bool laid = ReadLayout(base, static_cast<uint64_t>(size), &l);
  // A header read from a file cut short under it says nothing.
  if (!px::CheckMappedView(base)) return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
  if (!laid) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  // Hold releases any buffer held before and leaves the cursor at -1.
  Hold(buffer.get(), base, static_cast<uint64_t>(size), l);
  return S_OK;
}

// Clears used size, boundary and error code of every record, but keeps properties and flags. It
// then places the cursor on block 0. With no blocks it answers S_FALSE and leaves the cursor at
// -1, so per-block calls fail.
HRESULT CRasterBlocks::Begin() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!buffer_) return E_UNEXPECTED;
  for (uint32_t i = 0; i < layout_.count; ++i) {
    BYTE* r = Record(i);
    Store64(r + kRecUsedSize, 0);
    Store32(r + kRecBoundary, 0);
    Store32(r + kRecErrorCode, 0);
  }
  current_ = layout_.count ? 0 : -1;
  return layout_.count ? S_OK : S_FALSE;
}

HRESULT CRasterBlocks::NextBlock() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!buffer_) return E_UNEXPECTED;
  // Both before Begin and at the last block the cursor is left where it is. For example, count 3
  // and current 2 give 3 >= 3, so S_FALSE is returned.
  if (current_ < 0 || current_ + 1 >= static_cast<int64_t>(layout_.count)) return S_FALSE;
  ++current_;
  return S_OK;
}

HRESULT CRasterBlocks::get_BlockCount(LONG* plCount) {
  if (!plCount) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *plCount = static_cast<LONG>(layout_.count);
  return buffer_ ? S_OK : E_UNEXPECTED;
}

HRESULT CRasterBlocks::SelectBlock(LONG lIndex) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!buffer_) return E_UNEXPECTED;
  if (lIndex < 0 || static_cast<uint32_t>(lIndex) >= layout_.count) return E_INVALIDARG;
  current_ = lIndex;
  return S_OK;
}

HRESULT CRasterBlocks::get_BlockSize(LONGLONG* pllSize) {
  if (!pllSize) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *pllSize = static_cast<LONGLONG>(layout_.blockSize);
  return buffer_ ? S_OK : E_UNEXPECTED;
}

// The caller must hold lock_. On failure it returns null and puts the reason in hr.
BYTE* CRasterBlocks::CurrentRecord(HRESULT* hr) const {
  if (!buffer_ || current_ < 0) {
    *hr = E_UNEXPECTED;
    return nullptr;
  }
  // The blocks lie in a mapping that every member of the scanner group may
  // write, and so cut short: what was there is lost, for every user.
  if (!px::CheckMappedView(base_)) {
    *hr = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    return nullptr;
  }
  *hr = S_OK;
  return Record(static_cast<uint32_t>(current_));
}

HRESULT CRasterBlocks::get_UsedSize(LONGLONG* pllSize) {
  if (!pllSize) return E_POINTER;
  *pllSize = 0;
  std::lock_guard<std::mutex> hold(lock_);
  HRESULT hr;
  BYTE* r = CurrentRecord(&hr);
  if (!r) return hr;
  uint64_t used = Load64(r + kRecUsedSize);
  *pllSize = static_cast<LONGLONG>(used > layout_.blockSize ? layout_.blockSize : used);
  return S_OK;
}

HRESULT CRasterBlocks::put_UsedSize(LONGLONG llSize) {
  std::lock_guard<std::mutex> hold(lock_);
  HRESULT hr;
  BYTE* r = CurrentRecord(&hr);
  if (!r) return hr;
  if (llSize < 0 || static_cast<uint64_t>(llSize) > layout_.blockSize) return E_INVALIDARG;
  Store64(r + kRecUsedSize, static_cast<uint64_t>(llSize));
  return S_OK;
}

// field is a byte offset inside the current record. value is 0 whenever no record is available,
// and the result is CurrentRecord's.
HRESULT CRasterBlocks::ReadField(uint32_t field, LONG* value) {
  if (!value) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  HRESULT hr;
  BYTE* r = CurrentRecord(&hr);
  *value = r ? static_cast<LONG>(Load32(r + field)) : 0;
  return hr;
}

HRESULT CRasterBlocks::WriteField(uint32_t field, LONG value) {
  std::lock_guard<std::mutex> hold(lock_);
  HRESULT hr;
  BYTE* r = CurrentRecord(&hr);
  if (r) Store32(r + field, static_cast<uint32_t>(value));
  return hr;
}

HRESULT CRasterBlocks::GetBoundary(LONG* plLevel) { return ReadField(kRecBoundary, plLevel); }
HRESULT CRasterBlocks::SetBoundary(LONG lLevel) { return WriteField(kRecBoundary, lLevel); }
HRESULT CRasterBlocks::GetErrorCode(LONG* plError) { return ReadField(kRecErrorCode, plError); }
HRESULT CRasterBlocks::SetErrorCode(LONG lError) { return WriteField(kRecErrorCode, lError); }

HRESULT CRasterBlocks::GetProperty(LONG lProperty, LONG* plValue) {
  if (!ValidProperty(lProperty)) return E_INVALIDARG;
  // The index was checked above, so the offset stays inside the record's property slots.
  return ReadField(kRecProperties + 4 * static_cast<uint32_t>(lProperty), plValue);
}

HRESULT CRasterBlocks::SetProperty(LONG lProperty, LONG lValue) {
  if (!ValidProperty(lProperty)) return E_INVALIDARG;
  return WriteField(kRecProperties + 4 * static_cast<uint32_t>(lProperty), lValue);
}

// Copies properties and boundary into the current block's record and ORs in the described flag,
// keeping the other flag bits. The record's error code is left as it was.
HRESULT CRasterBlocks::CopyDescriptor(IUnknown* pFrom) {
  DescriptorValues v;
  HRESULT hr = ReadDescriptor(pFrom, &v);  // outside the lock: pFrom may be this
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> hold(lock_);
  BYTE* r = CurrentRecord(&hr);
  if (!r) return hr;
  for (LONG i = 0; i < ZYN_DESC_PROPERTY_COUNT; ++i)
    Store32(r + kRecProperties + 4 * i, static_cast<uint32_t>(v.properties[i]));
  Store32(r + kRecBoundary, static_cast<uint32_t>(v.boundary));
  Store32(r + kRecFlags, Load32(r + kRecFlags) | kRecFlagDescribed);
  return S_OK;
}

// Offsets are relative to the current block, and a length of 0 means up to the block's end. For
// example, with blockSize 4000 and offset 1000, length 0 becomes 3000, while 3001 is refused. No
// new mapping is made: the pointer lies in the one held view.
HRESULT CRasterBlocks::MapView(LONGLONG llOffset, LONGLONG llLength, BYTE** ppView) {
  if (!ppView) return E_POINTER;
  *ppView = nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  HRESULT hr;
  if (!CurrentRecord(&hr)) return hr;
  const uint64_t size = layout_.blockSize;
  if (llOffset < 0 || llLength < 0 || static_cast<uint64_t>(llOffset) > size) return E_INVALIDARG;
  uint64_t length = llLength ? static_cast<uint64_t>(llLength) : size - static_cast<uint64_t>(llOffset);
  if (length > size - static_cast<uint64_t>(llOffset)) return E_INVALIDARG;
  *ppView = base_ + layout_.firstBlockOffset + static_cast<uint64_t>(current_) * layout_.stride + llOffset;
  return S_OK;
}

HRESULT CRasterBlocks::UnmapView(BYTE* pView) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!buffer_) return E_UNEXPECTED;
  // Nothing is unmapped here. The pointer only has to fall within the held mapping, and the answer
  // reports whether the file was cut short.
  if (pView < base_ || pView > base_ + mapSize_) return E_INVALIDARG;
  // What was written through the view is lost when its file was cut short.
  return px::CheckMappedView(base_) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
}

HRESULT CRasterBlocks::Store(std::vector<BYTE>* to, BYTE* data, LONGLONG length) {
  // Null data is accepted only for zero length, which stores an empty side that still counts as
  // stored.
  if (length < 0 || (length > 0 && !data)) return E_INVALIDARG;
  try {
    to->assign(data, data + length);
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CRasterBlocks::Hand(const std::vector<BYTE>& from, bool stored, VARIANT* to) {
  if (!to) return E_POINTER;
  VariantInit(to);
  // A side never stored gives S_FALSE and VT_EMPTY. A stored empty side gives S_OK with a
  // zero-element byte array.
  if (!stored) return S_FALSE;
  // A SafeArray's element count is a ULONG.
  if (from.size() > 0xFFFFFFFFu) return E_OUTOFMEMORY;
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(from.size()));
  if (!a) return E_OUTOFMEMORY;
  if (!from.empty()) std::memcpy(a->pvData, from.data(), from.size());
  to->vt = VT_ARRAY | VT_UI1;
  to->parray = a;
  return S_OK;
}

HRESULT CRasterBlocks::StoreFrontSideData(BYTE* pData, LONGLONG llLength) {
  std::lock_guard<std::mutex> hold(lock_);
  HRESULT hr = Store(&front_, pData, llLength);
  // Once set, the flag is never cleared: a later failed store keeps it. Drop does not touch either
  // side, so both survive AllocateBlocks and AttachBuffer.
  frontStored_ = frontStored_ || SUCCEEDED(hr);
  return hr;
}

HRESULT CRasterBlocks::StoreBackSideData(BYTE* pData, LONGLONG llLength) {
  std::lock_guard<std::mutex> hold(lock_);
  HRESULT hr = Store(&back_, pData, llLength);
  backStored_ = backStored_ || SUCCEEDED(hr);
  return hr;
}

HRESULT CRasterBlocks::get_FrontSideData(VARIANT* pvData) {
  std::lock_guard<std::mutex> hold(lock_);
  return Hand(front_, frontStored_, pvData);
}

HRESULT CRasterBlocks::get_BackSideData(VARIANT* pvData) {
  std::lock_guard<std::mutex> hold(lock_);
  return Hand(back_, backStored_, pvData);
}

}  // namespace zyn
