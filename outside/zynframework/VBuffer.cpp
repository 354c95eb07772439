// Virtual buffers: named memory mappings in the global namespace, mapped
// whole once per object.
#include <atomic>
#include <string>

#include "FrameworkObjects.h"
#include "platform/mapping.h"
#include "platform/process.h"

namespace zyn {
namespace {

// Tells creations of one process apart.
std::atomic<uint32_t> g_counter{0};

HRESULT LastErrorResult(HRESULT fallback) {
  DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : fallback;
}

}  // namespace

HRESULT CheckBufferName(BSTR name, size_t maxLength) {
  size_t n = SysStringLen(name);
  if (n == 0 || n > maxLength) return E_INVALIDARG;
  for (size_t i = 0; i < n; ++i)
    if (name[i] < 0x20 || (name[i] >= 0x7F && name[i] < 0xA0)) return E_INVALIDARG;
  return S_OK;
}

CVBuffer::~CVBuffer() {
  if (base_) UnmapViewOfFile(base_);
  if (mapping_) CloseHandle(mapping_);
}

HRESULT CVBuffer::Adopt(HANDLE mapping, const std::wstring& name) {
  uint64_t size = px::MappingSize(mapping);
  void* base = size ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (!base) {
    HRESULT hr = LastErrorResult(E_OUTOFMEMORY);
    CloseHandle(mapping);
    return hr;
  }
  mapping_ = mapping;
  base_ = static_cast<BYTE*>(base);
  size_ = size;
  name_ = name;
  return S_OK;
}

HRESULT CVBuffer::Create(LONGLONG llSize, BSTR strName) {
  if (llSize <= 0) return E_INVALIDARG;
  HRESULT hr = CheckBufferName(strName, kZynMaxBufferNameLength);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> hold(lock_);
  if (mapping_) return E_UNEXPECTED;
  const std::wstring prefix = kVBufferNamePrefix + std::to_wstring(px::CurrentUserId()) + L"." +
                              std::to_wstring(GetCurrentProcessId()) + L".";
  const std::wstring given(strName, SysStringLen(strName));
  // What a client puts here is a person's pages: open to the client's
  // account and the host's, never to the other members of the scanner
  // group.
  SECURITY_ATTRIBUTES access{sizeof(SECURITY_ATTRIBUTES), px::CreatorAndHostDescriptor(), FALSE};
  // A name still held by a process that had our id before us is skipped.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring name = prefix + std::to_wstring(g_counter.fetch_add(1)) + L"." + given;
    SetLastError(0);
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, &access, PAGE_READWRITE,
                                  static_cast<DWORD>(static_cast<uint64_t>(llSize) >> 32),
                                  static_cast<DWORD>(static_cast<uint64_t>(llSize)), name.c_str());
    if (!h) return LastErrorResult(E_OUTOFMEMORY);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(h);
      continue;
    }
    return Adopt(h, name);
  }
  return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
}

HRESULT CVBuffer::Open(BSTR strRealName) {
  HRESULT hr = CheckBufferName(strRealName, MAX_PATH);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> hold(lock_);
  if (mapping_) return E_UNEXPECTED;
  std::wstring name(strRealName, SysStringLen(strRealName));
  HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (!h) return LastErrorResult(E_FAIL);
  return Adopt(h, name);
}

HRESULT CVBuffer::get_Name(BSTR* pstrRealName) {
  if (!pstrRealName) return E_POINTER;
  *pstrRealName = nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  if (!mapping_) return E_UNEXPECTED;
  *pstrRealName = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
  return *pstrRealName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVBuffer::get_Size(LONGLONG* pllSize) {
  if (!pllSize) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *pllSize = static_cast<LONGLONG>(size_);
  return mapping_ ? S_OK : E_UNEXPECTED;
}

HRESULT CVBuffer::MapView(LONGLONG llOffset, LONGLONG llLength, BYTE** ppView) {
  if (!ppView) return E_POINTER;
  *ppView = nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  if (!mapping_) return E_UNEXPECTED;
  if (llOffset < 0 || llLength < 0 || static_cast<uint64_t>(llOffset) > size_ ||
      static_cast<uint64_t>(llLength) > size_ - static_cast<uint64_t>(llOffset))
    return E_INVALIDARG;
  // Another process may have cut the mapping's file short.
  if (!px::CheckMappedView(base_)) return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
  *ppView = base_ + llOffset;
  return S_OK;
}

HRESULT CVBuffer::UnmapView(BYTE* pView) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!mapping_) return E_UNEXPECTED;
  // Views are pointers into the one mapping, which lives with the object.
  if (pView < base_ || pView > base_ + size_) return E_INVALIDARG;
  // What was written through the view is lost when another process cut
  // the mapping's file short.
  return px::CheckMappedView(base_) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
}

}  // namespace zyn
