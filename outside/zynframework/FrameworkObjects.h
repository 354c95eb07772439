// The classes of the ZYN framework stand-in (libzynframework.so).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/atlcom.h"
#include "zyn/ZYNFramework.h"

namespace zyn {

// Releases an interface pointer at the end of a scope.
template <class T>
class Ref {
 public:
  // Holds at most one interface reference and gives it up exactly once; copying is deleted so two
  // Refs never release the same pointer.
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Takes `p` without AddRef, so the caller hands over a reference it already owns. The old
  // pointer is released before it is replaced.
  void Reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases the held pointer first, so a call that writes a new pointer through this slot does
  // not leak the old one.
  void** out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }

 private:
  T* p_ = nullptr;
};

// S_OK for a name a client may give a buffer: 1 to maxLength characters, no
// control character.
HRESULT CheckBufferName(BSTR name, size_t maxLength);

// The properties and boundary level of a block's description.
struct DescriptorValues {
  // One slot for each of the ZYN_DESC_PROPERTY_COUNT properties; the boundary level is kept apart
  // from them.
  LONG properties[ZYN_DESC_PROPERTY_COUNT];
  LONG boundary;
};
// Reads every value of a descriptor interface (a descriptor, or a
// RasterBlocks object's current block).
HRESULT ReadDescriptor(IUnknown* from, DescriptorValues* values);

// The metadata text a payload or descriptor keeps (null and "" apart).
class MetadataText {
 public:
  // Store and Get share `lock_`. `text_` being empty is how a null text is kept apart from a
  // stored "".
  HRESULT Store(BSTR text);
  HRESULT Get(BSTR* text);

 private:
  std::mutex lock_;
  std::optional<std::wstring> text_;
};

// `lock_` guards the mapping handle, the view base, the size and the name that Create or Open set
// through Adopt.
class CVBuffer : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CVBuffer, &CLSID_VBuffer>,
                                public IDispatchImpl<IZYNVBuffer, &IID_IZYNVBuffer> {
 public:
  ~CVBuffer();
  DECLARE_REGISTRY_RESOURCEID(301)
  BEGIN_COM_MAP(CVBuffer)
  COM_INTERFACE_ENTRY(IZYNVBuffer)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNVBuffer)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE Create(LONGLONG llSize, BSTR strName) override;
  HRESULT STDMETHODCALLTYPE Open(BSTR strRealName) override;
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* pstrRealName) override;
  HRESULT STDMETHODCALLTYPE get_Size(LONGLONG* pllSize) override;
  HRESULT STDMETHODCALLTYPE MapView(LONGLONG llOffset, LONGLONG llLength, BYTE** ppView) override;
  HRESULT STDMETHODCALLTYPE UnmapView(BYTE* pView) override;

 private:
  // Maps the whole of a mapping handle; takes the handle.
  HRESULT Adopt(HANDLE mapping, const std::wstring& name);
  std::mutex lock_;
  HANDLE mapping_ = nullptr;
  BYTE* base_ = nullptr;
  uint64_t size_ = 0;
  std::wstring name_;
};

class CRasterBlockDescriptor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CRasterBlockDescriptor, &CLSID_RasterBlockDescriptor>,
      public IDispatchImpl<IZYNRasterBlockDescriptor, &IID_IZYNRasterBlockDescriptor> {
 public:
  // Error code 0 is set by its initializer; `values_` has none, so the constructor is what gives
  // it its starting values.
  CRasterBlockDescriptor();
  DECLARE_REGISTRY_RESOURCEID(303)
  BEGIN_COM_MAP(CRasterBlockDescriptor)
  COM_INTERFACE_ENTRY(IZYNRasterBlockDescriptor)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNRasterBlockDescriptor)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE GetProperty(LONG lProperty, LONG* plValue) override;
  HRESULT STDMETHODCALLTYPE SetProperty(LONG lProperty, LONG lValue) override;
  HRESULT STDMETHODCALLTYPE GetBoundary(LONG* plLevel) override;
  HRESULT STDMETHODCALLTYPE SetBoundary(LONG lLevel) override;
  HRESULT STDMETHODCALLTYPE GetErrorCode(LONG* plError) override;
  HRESULT STDMETHODCALLTYPE SetErrorCode(LONG lError) override;
  HRESULT STDMETHODCALLTYPE CopyDescriptor(IUnknown* pFrom) override;
  HRESULT STDMETHODCALLTYPE StoreMetadataText(BSTR strText) override { return text_.Store(strText); }
  HRESULT STDMETHODCALLTYPE get_MetadataText(BSTR* pstrText) override { return text_.Get(pstrText); }

 private:
  std::mutex lock_;
  DescriptorValues values_;
  LONG error_ = 0;
  MetadataText text_;
};

// Serves the block interface and the descriptor interface on one object; descriptor calls act on
// the fields of the current block's record inside the attached buffer.
class CRasterBlocks : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CRasterBlocks, &CLSID_RasterBlocks>,
                                     public IDispatchImpl<IZYNRasterBlocks, &IID_IZYNRasterBlocks>,
                                     public IDispatchImpl<IZYNRasterBlockDescriptor, &IID_IZYNRasterBlockDescriptor> {
 public:
  ~CRasterBlocks();
  DECLARE_REGISTRY_RESOURCEID(302)
  BEGIN_COM_MAP(CRasterBlocks)
  COM_INTERFACE_ENTRY(IZYNRasterBlocks)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNRasterBlocks)
  COM_INTERFACE_ENTRY(IZYNRasterBlockDescriptor)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE AllocateBlocks(LONGLONG llBlockSize, LONG lCount) override;
  HRESULT STDMETHODCALLTYPE GetBuffer(IUnknown** ppBuffer) override;
  HRESULT STDMETHODCALLTYPE AttachBuffer(IUnknown* pBuffer) override;
  HRESULT STDMETHODCALLTYPE Begin() override;
  HRESULT STDMETHODCALLTYPE NextBlock() override;
  HRESULT STDMETHODCALLTYPE get_BlockCount(LONG* plCount) override;
  HRESULT STDMETHODCALLTYPE SelectBlock(LONG lIndex) override;
  HRESULT STDMETHODCALLTYPE get_BlockSize(LONGLONG* pllSize) override;
  HRESULT STDMETHODCALLTYPE get_UsedSize(LONGLONG* pllSize) override;
  HRESULT STDMETHODCALLTYPE put_UsedSize(LONGLONG llSize) override;
  HRESULT STDMETHODCALLTYPE GetBoundary(LONG* plLevel) override;
  HRESULT STDMETHODCALLTYPE SetBoundary(LONG lLevel) override;
  HRESULT STDMETHODCALLTYPE MapView(LONGLONG llOffset, LONGLONG llLength, BYTE** ppView) override;
  HRESULT STDMETHODCALLTYPE UnmapView(BYTE* pView) override;
  HRESULT STDMETHODCALLTYPE StoreFrontSideData(BYTE* pData, LONGLONG llLength) override;
  HRESULT STDMETHODCALLTYPE StoreBackSideData(BYTE* pData, LONGLONG llLength) override;
  HRESULT STDMETHODCALLTYPE get_FrontSideData(VARIANT* pvData) override;
  HRESULT STDMETHODCALLTYPE get_BackSideData(VARIANT* pvData) override;

  HRESULT STDMETHODCALLTYPE GetProperty(LONG lProperty, LONG* plValue) override;
  HRESULT STDMETHODCALLTYPE SetProperty(LONG lProperty, LONG lValue) override;
  HRESULT STDMETHODCALLTYPE GetErrorCode(LONG* plError) override;
  HRESULT STDMETHODCALLTYPE SetErrorCode(LONG lError) override;
  HRESULT STDMETHODCALLTYPE CopyDescriptor(IUnknown* pFrom) override;
  HRESULT STDMETHODCALLTYPE StoreMetadataText(BSTR strText) override { return text_.Store(strText); }
  HRESULT STDMETHODCALLTYPE get_MetadataText(BSTR* pstrText) override { return text_.Get(pstrText); }

 private:
  // What attach copied from the header, checked against the mapping.
  struct Layout {
    uint32_t count = 0;
    uint64_t blockSize = 0;
    uint64_t recordsOffset = 0;
    uint64_t firstBlockOffset = 0;
    uint64_t stride = 0;
  };
  static bool ReadLayout(const BYTE* base, uint64_t mapSize, Layout* layout);
  // Takes a buffer whose layout checked; releases the one held.
  void Hold(IZYNVBuffer* buffer, BYTE* base, uint64_t mapSize, const Layout& layout);
  void Drop();
  // The current block's record, or null (answering E_UNEXPECTED).
  BYTE* Record(uint32_t index) const { return base_ + layout_.recordsOffset + uint64_t{index} * 128u; }
  BYTE* CurrentRecord(HRESULT* hr) const;
  // A 32-bit field of the current block's record.
  HRESULT ReadField(uint32_t field, LONG* value);
  HRESULT WriteField(uint32_t field, LONG value);
  static HRESULT Store(std::vector<BYTE>* to, BYTE* data, LONGLONG length);
  static HRESULT Hand(const std::vector<BYTE>& from, bool stored, VARIANT* to);

  std::mutex lock_;
  // Raw pointer whose reference is owned here: Hold releases the previous buffer before taking a
  // new one.
  IZYNVBuffer* buffer_ = nullptr;
  BYTE* base_ = nullptr;
  uint64_t mapSize_ = 0;
  Layout layout_;
  // -1 while no block is current; 64 bits hold that -1 as well as any 32-bit block index.
  int64_t current_ = -1;
  std::vector<BYTE> front_, back_;
  // Kept apart from the vectors so that a side stored with zero length can be told from a side
  // never stored; Hand receives the flag together with the bytes.
  bool frontStored_ = false, backStored_ = false;
  MetadataText text_;
};

}  // namespace zyn
