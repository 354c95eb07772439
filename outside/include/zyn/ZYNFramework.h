// The ZYN scanning framework's interfaces and identifiers, as the scanner
// host, halinproc, btnhal and the scanning program see them.
//
// Every interface is dual: its own methods follow IUnknown's three and
// IDispatch's four (the dispatch half may answer E_NOTIMPL).  Every method
// answers an HRESULT; the host's answers (the plain 12 and 170, S_FALSE,
// 0xE0010001, ...) travel in that position unchanged.
//
// The framework's classes are served by libzynframework.so
// (outside/zynframework), registered with px_regsvr; IZYNHAL's marshaller is
// in the same module.
#pragma once

#include <cstdint>

#include "platform/com.h"
#include "platform/mapping.h"
#include "platform/oleauto.h"

// ---- The scanner interface ---------------------------------------------------
// What a scanner host object (halhost) and the in-process scanner object
// (halinproc) serve.
struct IZYNHAL : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                            VARIANT* pvBufOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) = 0;

 protected:
  ~IZYNHAL() = default;
};

// ---- Pipeline modules ----------------------------------------------------------
// A module of a framework pipeline.  Control takes the arguments of
// IZYNHAL::Control and is the first method after IDispatch's (slot 7).
struct IZYNModule : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                            VARIANT* pvBufOut) = 0;
  // memMgr and uiParent are the pipeline's and may be ignored; a source
  // module refuses a precursor.  job may answer IZYNJob.
  virtual HRESULT STDMETHODCALLTYPE Configure(IUnknown* memMgr, IUnknown* modPrecursor, IUnknown* uiParent,
                                              IUnknown* job, BSTR strSettings) = 0;
  // plData: the payload, a RasterBlocks object (IZYNRasterBlocks and
  // IZYNRasterBlockDescriptor).
  virtual HRESULT STDMETHODCALLTYPE Produce(IUnknown* plData) = 0;

 protected:
  ~IZYNModule() = default;
};

// The pipeline's requests to create and release named virtual buffers.
struct IZYNMemMgr : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE CreateMMFile(BSTR strName, LONG lReqSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseMMFile(BSTR strName) = 0;

 protected:
  ~IZYNMemMgr() = default;
};

// The module's configuration user interface: the full path of its panel.
struct IZYNUIModule : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE DLLPath(BSTR* strDLLPath) = 0;

 protected:
  ~IZYNUIModule() = default;
};

// A job of the pipeline; modules read its cancel flag.
struct IZYNJob : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(VARIANT_BOOL* pbCancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(VARIANT_BOOL bCancel) = 0;

 protected:
  ~IZYNJob() = default;
};

// ---- Virtual buffers ------------------------------------------------------------
// A named buffer in memory shared between processes.
//
// Create makes a new buffer under a real name unique to its creator,
// "Global\ZYNVBuffer.<user id>.<process id>.<counter>.<name>", so two
// creators asking for one name never share a buffer; get_Name answers that
// real name, which a client hands to the host, and Open takes it.  A given
// name holds at most kZynMaxBufferNameLength characters and no control
// character (E_INVALIDARG).  Each process maps the whole buffer once; a view
// is a pointer into that mapping, valid while the object lives.
struct IZYNVBuffer : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Create(LONGLONG llSize, BSTR strName) = 0;
  virtual HRESULT STDMETHODCALLTYPE Open(BSTR strRealName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pstrRealName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(LONGLONG* pllSize) = 0;
  // llLength 0 maps to the end.  A view outside the buffer: E_INVALIDARG.
  virtual HRESULT STDMETHODCALLTYPE MapView(LONGLONG llOffset, LONGLONG llLength, BYTE** ppView) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnmapView(BYTE* pView) = 0;

 protected:
  ~IZYNVBuffer() = default;
};

inline constexpr size_t kZynMaxBufferNameLength = 64;

// ---- Raster blocks and their descriptors -----------------------------------------
// Descriptor properties, 32-bit each (IZYNRasterBlockDescriptor's
// GetProperty/SetProperty).
enum ZYNDescriptorProperty : LONG {
  ZYN_DESC_COMPRESSION = 0,
  ZYN_DESC_PIXELS,
  ZYN_DESC_INTERLEAVE,
  ZYN_DESC_LINE_ORDER,
  ZYN_DESC_PIXEL_ORDER,
  ZYN_DESC_PIXEL_GENDER,
  ZYN_DESC_BIT_ORDER,
  ZYN_DESC_SIDE,
  ZYN_DESC_LINES_PER_SIDE,
  ZYN_DESC_SIDE_ORDER,
  ZYN_DESC_ALIGNMENT,
  ZYN_DESC_BYTES_PER_LINE,
  ZYN_DESC_PAGE,
  ZYN_DESC_IMAGE,
  ZYN_DESC_LEFT,
  ZYN_DESC_TOP,
  ZYN_DESC_WIDTH,
  ZYN_DESC_LENGTH,
  ZYN_DESC_X_RESOLUTION,
  ZYN_DESC_Y_RESOLUTION,
  ZYN_DESC_BITS_PER_PIXEL,
  ZYN_DESC_LINE_OFFSET,
  ZYN_DESC_NUMBER_OF_LINES,
  ZYN_DESC_PROPERTY_COUNT  // 23
};

// Property values.
enum : LONG {
  ZYN_COMPRESSION_NONE = 0, ZYN_COMPRESSION_JPG = 1, ZYN_COMPRESSION_GROUP4 = 2,
  ZYN_PIXELS_RGB = 0, ZYN_PIXELS_BGR = 1, ZYN_PIXELS_SINGLE_CHANNEL = 2,
  ZYN_INTERLEAVE_PIXEL = 0, ZYN_INTERLEAVE_LINE = 1, ZYN_INTERLEAVE_OTHER = 2,
  ZYN_LINE_ORDER_TOP_DOWN = 0, ZYN_LINE_ORDER_BOTTOM_UP = 1,
  ZYN_PIXEL_ORDER_LEFT_RIGHT = 0, ZYN_PIXEL_ORDER_RIGHT_LEFT = 1,
  ZYN_PIXEL_GENDER_BLACK_IS_ZERO = 0, ZYN_PIXEL_GENDER_WHITE_IS_ZERO = 1,
  ZYN_BIT_ORDER_MSB_FIRST = 0, ZYN_BIT_ORDER_LSB_FIRST = 1,
  ZYN_SIDE_FRONT = 0, ZYN_SIDE_BACK = 1, ZYN_SIDE_BOTH = 2,
  ZYN_VALUE_UNKNOWN = -1,
};

// The description of one block: the 23 properties and a boundary level.
// A RasterBlocks object answers this interface too, for its current block
// (its error code lives there; a plain descriptor keeps one of its own).
struct IZYNRasterBlockDescriptor : IDispatch {
  // A code outside the table: E_INVALIDARG.
  virtual HRESULT STDMETHODCALLTYPE GetProperty(LONG lProperty, LONG* plValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProperty(LONG lProperty, LONG lValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBoundary(LONG* plLevel) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundary(LONG lLevel) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetErrorCode(LONG* plError) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetErrorCode(LONG lError) = 0;
  // Takes every property and the boundary of pFrom (a descriptor or a
  // RasterBlocks object's current block); S_OK when taken.
  virtual HRESULT STDMETHODCALLTYPE CopyDescriptor(IUnknown* pFrom) = 0;
  virtual HRESULT STDMETHODCALLTYPE StoreMetadataText(BSTR strText) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MetadataText(BSTR* pstrText) = 0;

 protected:
  ~IZYNRasterBlockDescriptor() = default;
};

// Equal raster blocks over one IZYNVBuffer.  The buffer starts with a header
// (zyn/ZYNRasterLayout.h) that another process attaching the same buffer
// reads; what one process writes (used sizes, boundaries, error codes,
// descriptors) the other sees after the call.
struct IZYNRasterBlocks : IDispatch {
  // A new buffer of count blocks of llBlockSize bytes each.  Count 0 is
  // allowed; size 0, a negative count or sizes that overflow: E_INVALIDARG;
  // memory that cannot be had: E_OUTOFMEMORY.
  virtual HRESULT STDMETHODCALLTYPE AllocateBlocks(LONGLONG llBlockSize, LONG lCount) = 0;
  // The IZYNVBuffer the blocks lie over (E_UNEXPECTED before allocate or
  // attach).
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(IUnknown** ppBuffer) = 0;
  // Lays the blocks over a buffer another object allocated; a header that
  // does not check against the buffer: E_INVALIDARG.
  virtual HRESULT STDMETHODCALLTYPE AttachBuffer(IUnknown* pBuffer) = 0;
  // The first block becomes current and every block's used size, boundary
  // and error code are cleared.  S_FALSE when there is no block.
  virtual HRESULT STDMETHODCALLTYPE Begin() = 0;
  // S_OK: the next block is current; S_FALSE: none is left.
  virtual HRESULT STDMETHODCALLTYPE NextBlock() = 0;
  // For a consumer: makes a block current without clearing anything.
  virtual HRESULT STDMETHODCALLTYPE get_BlockCount(LONG* plCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectBlock(LONG lIndex) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BlockSize(LONGLONG* pllSize) = 0;
  // Never above the block size: a larger value is refused (E_INVALIDARG),
  // and one found in the buffer reads as the block size.
  virtual HRESULT STDMETHODCALLTYPE get_UsedSize(LONGLONG* pllSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UsedSize(LONGLONG llSize) = 0;
  // The current block's boundary level (the same field as
  // IZYNRasterBlockDescriptor's).
  virtual HRESULT STDMETHODCALLTYPE GetBoundary(LONG* plLevel) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundary(LONG lLevel) = 0;
  // A view inside the current block (llLength 0: to its end).
  virtual HRESULT STDMETHODCALLTYPE MapView(LONGLONG llOffset, LONGLONG llLength, BYTE** ppView) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnmapView(BYTE* pView) = 0;
  // The payload's background data, kept in this object.
  virtual HRESULT STDMETHODCALLTYPE StoreFrontSideData(BYTE* pData, LONGLONG llLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE StoreBackSideData(BYTE* pData, LONGLONG llLength) = 0;
  // A copy as VT_ARRAY | VT_UI1 (VT_EMPTY when nothing was stored).
  virtual HRESULT STDMETHODCALLTYPE get_FrontSideData(VARIANT* pvData) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BackSideData(VARIANT* pvData) = 0;

 protected:
  ~IZYNRasterBlocks() = default;
};

// ---- Identifiers ---------------------------------------------------------------
inline constexpr IID IID_IZYNHAL{0xCAE24B69, 0x12F3, 0x4F3A, {0x94, 0xAE, 0xD1, 0x0F, 0xCE, 0x6B, 0x71, 0xD8}};
inline constexpr IID IID_IZYNModule{0xD4B34323, 0x37F6, 0x4580, {0x94, 0xBC, 0x42, 0x10, 0x5C, 0xEE, 0x3F, 0x48}};
inline constexpr IID IID_IZYNMemMgr{0x5FA627DF, 0x6BFD, 0x4578, {0xAC, 0x03, 0xFE, 0x87, 0x0E, 0xFF, 0x24, 0x78}};
inline constexpr IID IID_IZYNUIModule{0x4B1B5886, 0x76DC, 0x4DFB, {0x97, 0x38, 0x5D, 0x83, 0x43, 0xA7, 0xE3, 0x14}};
inline constexpr IID IID_IZYNJob{0x137D67AA, 0x954E, 0x41CF, {0xAC, 0xDC, 0xEC, 0x25, 0x20, 0xBA, 0xDB, 0x2C}};
inline constexpr IID IID_IZYNVBuffer{0x372F01FB, 0x81D7, 0x4DA6, {0x82, 0x0E, 0xA3, 0xE0, 0x52, 0x3D, 0x45, 0x7C}};
inline constexpr IID IID_IZYNRasterBlocks{
    0xDFD8B6BE, 0xA3EE, 0x4023, {0xAC, 0xF8, 0xF0, 0x84, 0x80, 0x3B, 0x85, 0x04}};
inline constexpr IID IID_IZYNRasterBlockDescriptor{
    0x7D158873, 0x9476, 0x46C6, {0x8A, 0xBE, 0x97, 0x3D, 0x08, 0x63, 0x2D, 0x20}};

// Classes of libzynframework.so (threading model "Both").
inline constexpr CLSID CLSID_VBuffer{0x3EC9CC40, 0xEDF4, 0x4696, {0xB1, 0xC3, 0xA1, 0xE8, 0x8C, 0xB9, 0x74, 0x03}};
inline constexpr CLSID CLSID_RasterBlocks{
    0x3D7F4B3B, 0x0B8A, 0x42D6, {0x85, 0xBD, 0x09, 0x5D, 0x43, 0xDF, 0x25, 0xF1}};
inline constexpr CLSID CLSID_RasterBlockDescriptor{
    0xCB4D7098, 0x4985, 0x4A59, {0x81, 0x3D, 0xC0, 0xDC, 0x41, 0xF0, 0x52, 0xB4}};
inline constexpr CLSID CLSID_ZYNJob{0x05F17585, 0xAC39, 0x443F, {0x8A, 0xBB, 0x14, 0x42, 0xD6, 0xFC, 0x3D, 0x40}};
// The framework module btnhal asks about options (IZYNModule::Control,
// code ZYN_CC_QUERY_OPTION).
inline constexpr CLSID CLSID_ZYNFrameworkModule{
    0x46DD9C9B, 0x26FC, 0x49C4, {0xA1, 0x85, 0x6F, 0x0B, 0x23, 0xFB, 0x7B, 0xB2}};
// IZYNHAL's proxy and stub (HKCR\Interface\{IID_IZYNHAL}\ProxyStubClsid32).
inline constexpr CLSID CLSID_ZYNHALProxyStub{
    0x7DA1EE1B, 0x840F, 0x4706, {0xA8, 0x63, 0xCB, 0x14, 0xC6, 0x66, 0xA0, 0x5B}};
// The component category of framework modules.
inline constexpr GUID CATID_ZYNModules{0xE63A99A6, 0xB868, 0x40B3, {0xBC, 0x75, 0x44, 0xEA, 0xA5, 0x13, 0xA7, 0x31}};
inline constexpr wchar_t kZynModuleCategoryText[] = L"{E63A99A6-B868-40B3-BC75-44EAA513A731}";

// IZYNModule::Control code of the option query: input the option's name
// ("OEM1"), output VT_BOOL.
inline constexpr LONG ZYN_CC_QUERY_OPTION = static_cast<LONG>(0x80000023u);

// ---- The host's check of a client's buffer name -----------------------------------
namespace zyn {

// True when realName is a buffer name Create made for userId: its user part
// is userId and the named mapping exists and is owned by that user.  The host
// asks it with the caller's identity (px::CoGetCallerIdentity) before it
// opens a buffer a client names, so a member of the scanner group cannot
// have the host open another user's buffer.
inline constexpr wchar_t kVBufferNamePrefix[] = L"Global\\ZYNVBuffer.";

inline bool VBufferNameBelongsTo(LPCWSTR realName, DWORD userId) {
  if (!realName) return false;
  const wchar_t* p = realName;
  for (const wchar_t* q = kVBufferNamePrefix; *q; ++q, ++p)
    if (*p != *q) return false;
  uint64_t uid = 0;
  int digits = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    if (++digits > 10) return false;
    uid = uid * 10 + static_cast<uint64_t>(*p - L'0');
  }
  if (digits == 0 || *p != L'.' || uid != userId) return false;
  DWORD owner = 0;
  return px::GetNamedObjectOwner(realName, &owner) && owner == userId;
}

}  // namespace zyn
