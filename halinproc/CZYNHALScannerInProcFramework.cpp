// The object as a framework source module, memory manager and UI module.
// Every request reaches the host through the object's own Control and Read,
// so the rules of an open host and a requested lock hold here as well.
#include <cstdint>
#include <cstring>
#include <string>

#include "CZYNHALScannerInProc.h"
#include "HALControlCodes.h"
#include "common/CFuncTrace.h"
#include "common/Utilities.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/textconv.h"

namespace {

// Passed to the buffer's Create. Produce later sends the name the buffer reports, not this text.
constexpr wchar_t kMetaBufferName[] = L"Meta";
// The buffer's size, 0x100000 bytes. StoreMetaBlock maps whatever size the buffer reports and
// checks the header against that.
constexpr LONGLONG kMetaBufferSize = 0x100000;
// The meta name sent to Read when Configure never created a meta buffer.
constexpr wchar_t kNoMetaBuffer[] = L"None";
// The boundary a cancelled Produce leaves on the payload: the job's end.
constexpr LONG kJobBoundary = 6;
// The boundary Produce asks Read for; it lies within raw_Read's 1 to 6 range.
constexpr LONG kProduceBoundary = 3;

// Keeps only the low 32 bits of a pointer. Where pointers are 64-bit, the high half is dropped
// from the trace.
DWORD PtrWord(const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// Replaces the five XML special characters with entities, and null becomes empty. For example, a&b
// becomes a&amp;b.
std::wstring EscapeXml(const wchar_t* text) {
  std::wstring out;
  for (const wchar_t* c = text != nullptr ? text : L""; *c != L'\0'; ++c) {
    switch (*c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&apos;"; break;
      default: out += *c;
    }
  }
  return out;
}

// The get_Name result comes back through *hr, which the caller must check. The BSTR is copied into
// the string and then freed.
std::wstring NameOf(IZYNVBuffer* buffer, HRESULT* hr) {
  BSTR name = nullptr;
  *hr = buffer->get_Name(&name);
  std::wstring text = name != nullptr ? std::wstring(name, SysStringLen(name)) : std::wstring();
  SysFreeString(name);
  return text;
}

// The meta-data block's header as the host writes it: five 64-bit fields.
struct MetaHeader {
  // Offsets count from the start of the mapped buffer, not from the end of the header.
  uint64_t xmlOffset;
  uint64_t xmlSize;  // bytes of UTF-16LE text with its terminating zero
  uint64_t backgroundOffset;
  uint64_t backgroundSize;
  uint64_t sideCode;  // 0 simplex front, 1 simplex back, 2 otherwise
};
// The header is copied byte for byte with memcpy, so its size must stay exactly 40.
static_assert(sizeof(MetaHeader) == 40, "the meta-data header is five 64-bit fields");

// offset is checked first, so bufferSize - offset can't wrap below zero. The sum offset + size is
// never formed, so a huge offset can't overflow into a small value. Example: offset
// 0xFFFFFFFFFFFFFFF0 with size 0x20 fails here, where the sum would wrap to 0x10.
bool Inside(uint64_t offset, uint64_t size, uint64_t bufferSize) {
  return offset <= bufferSize && size <= bufferSize - offset;
}

// The header describes what lies inside the buffer: a text of whole UTF-16
// units ending in its terminator, and the background data.
bool HeaderChecks(const MetaHeader& h, const BYTE* view, uint64_t bufferSize) {
  if (!Inside(h.xmlOffset, h.xmlSize, bufferSize) || !Inside(h.backgroundOffset, h.backgroundSize, bufferSize))
    return false;
  // The size must be even and at least 2, so the text is whole UTF-16 units with room for the
  // terminator. For example, 6 bytes means two characters plus the zero.
  if (h.xmlSize < 2 || h.xmlSize % 2 != 0) return false;
  const BYTE* end = view + h.xmlOffset + h.xmlSize;
  // end[-2] lies inside the checked range because xmlSize is at least 2.
  return end[-1] == 0 && end[-2] == 0;
}

}  // namespace

// Example: name a<b with size 64 gives
// <Parameters><MMFName>a&lt;b</MMFName><ReqSize>64</ReqSize></Parameters>.
std::wstring CZYNHALScannerInProc::CreateBlock(const wchar_t* name, LONG size) {
  return L"<Parameters><MMFName>" + EscapeXml(name) + L"</MMFName><ReqSize>" + std::to_wstring(size) +
         L"</ReqSize></Parameters>";
}

std::wstring CZYNHALScannerInProc::ReleaseBlock(const wchar_t* name) {
  return L"<Parameters><MMFName>" + EscapeXml(name) + L"</MMFName></Parameters>";
}

// Goes through raw_Control rather than the host, so the same dispatch rules apply, such as
// E_NOTIMPL for a standard code with no host. Only the HRESULT survives; all outputs are
// discarded.
HRESULT CZYNHALScannerInProc::SendHALControl(LONG lControlCode, const wchar_t* strXMLIn) {
  HRESULT hr = E_FAIL;
  BSTR out = nullptr;
  CFuncTraceHolder trace(CreateFuncTrace(L"SendHALControl"));
  if (trace) {
    trace->SetReturnHResult(&hr, L"lControlCode = [0x%08X], strXMLIn=%s, pstrXMLOut=[0x%08X], pvBufIn=[0x%08X], "
                                 L"pvBufOut=[0x%08X]",
                            static_cast<DWORD>(lControlCode), strXMLIn != nullptr ? strXMLIn : L"NULL", 0u, 0u, 0u);
    trace->AddOutputParams({{L"*pstrXMLOut=[0x%08X]", &out, CFuncTrace::KindPointer}});
  }
  VARIANT in, result;
  VariantInit(&in);
  VariantInit(&result);
  // Null XML travels as a null BSTR. Only a failed copy of non-null text gives E_OUTOFMEMORY.
  BSTR text = strXMLIn != nullptr ? SysAllocString(strXMLIn) : nullptr;
  if (strXMLIn != nullptr && text == nullptr) return hr = E_OUTOFMEMORY;
  try {
    hr = raw_Control(lControlCode, text, &out, &in, &result);
  } catch (...) {
    // Nothing below throws; should it, the failure stays in this call.
    PXLOG_ERROR(L"SendHALControl Exception caught. Error = 0x%08X, Description: %s",
                static_cast<DWORD>(E_UNEXPECTED), L"unexpected exception");
    hr = E_UNEXPECTED;
  }
  SysFreeString(text);
  // Clears whatever the host put into the variants, so nothing it returned is kept.
  VariantClear(&in);
  VariantClear(&result);
  if (out != nullptr) {
    PXLOG_WARN(L"SendHALControl losing orphaned XML output: %s", out);
    SysFreeString(out);
    out = nullptr;
  }
  return hr;
}

HRESULT CZYNHALScannerInProc::CreateMMFile(BSTR strName, LONG lReqSize) {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(CreateFuncTrace(L"CreateMMFile"));
  if (trace)
    trace->SetReturnHResult(&hr, L"strName = %s, lReqSize = %d", strName != nullptr ? strName : L"NULL", lReqSize);
  // The request travels as code ZYNHAL_CC_ALLOCATEVBUFF with the escaped name and size in its
  // block.
  return hr = SendHALControl(ZYNHAL_CC_ALLOCATEVBUFF, CreateBlock(strName, lReqSize).c_str());
}

HRESULT CZYNHALScannerInProc::ReleaseMMFile(BSTR strName) {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(CreateFuncTrace(L"ReleaseMMFile"));
  if (trace) trace->SetReturnHResult(&hr, L"strName = %s", strName != nullptr ? strName : L"NULL");
  // Sends ZYNHAL_CC_RELEASEVBUFF with just the escaped name.
  return hr = SendHALControl(ZYNHAL_CC_RELEASEVBUFF, ReleaseBlock(strName).c_str());
}

HRESULT CZYNHALScannerInProc::raw_DLLPath(BSTR* strDLLPath) {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(CreateFuncTrace(L"raw_DLLPath"));
  if (trace) trace->SetReturnHResult(&hr, L"strDLLPath = 0x%08X", PtrWord(strDLLPath));
  if (strDLLPath == nullptr) return hr = E_FAIL;
  // This module's own file, whatever it was named when copied, and a path
  // built for this call alone.
  wchar_t path[4096];
  const DWORD length = GetModuleFileNameW(px::ThisModule(), path, 4096);
  // A length of 4096 means the path was cut short, so it counts as a failure.
  if (length == 0 || length >= 4096) return hr = E_FAIL;
  std::wstring folder(path, length);
  const size_t slash = folder.find_last_of(L"\\/");
  folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
  const std::wstring panel = folder + m_strPanelName;
  *strDLLPath = SysAllocStringLen(panel.data(), static_cast<UINT>(panel.size()));
  return hr = *strDLLPath != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Steps run in order: the job is taken, a precursor is rejected, settings are required,
// SET_CURRENT is sent, and the meta buffer is created once. When the buffer is created in this
// call, its result replaces SET_CURRENT's answer. Otherwise SET_CURRENT's answer is returned.
HRESULT CZYNHALScannerInProc::Configure(IUnknown* /*memMgr*/, IUnknown* modPrecursor, IUnknown* /*uiParent*/,
                                        IUnknown* job, BSTR strSettings) {
  HRESULT hr = E_INVALIDARG;
  CFuncTraceHolder trace(CreateFuncTrace(L"Configure"));
  if (trace)
    trace->SetReturnHResult(&hr, L"modPrecursor = 0x%08X, strSettings = 0x%08X", PtrWord(modPrecursor),
                            PtrWord(strSettings));
  // Every Configure takes the job it is given, even one that fails below.
  if (reinterpret_cast<IUnknown*>(m_pJob) != job) {
    IZYNJob* old = m_pJob;
    m_pJob = nullptr;
    // The new job is obtained before the old one is released. A job lacking IZYNJob leaves m_pJob
    // null.
    if (job != nullptr && FAILED(job->QueryInterface(IID_IZYNJob, reinterpret_cast<void**>(&m_pJob))))
      m_pJob = nullptr;
    if (old != nullptr) old->Release();
  }
  if (modPrecursor != nullptr) {
    PXLOG_ERROR(L"Source module with a Precursor is not a valid configuration");
    return hr = E_INVALIDARG;
  }
  if (strSettings == nullptr) {
    PXLOG_ERROR(L"No configuration information provided");
    return hr = E_INVALIDARG;
  }
  // Without an open host this gives E_NOTIMPL, which is logged but does not stop buffer creation.
  hr = SendHALControl(ZYNHAL_CC_SET_CURRENT, strSettings);
  if (hr != S_OK) PXLOG_ERROR(L"Failed setting current HAL Configuration");
  // The buffer is made once per object and kept for every later Configure and Produce.
  if (m_pMetaBuffer == nullptr) {
    IZYNVBuffer* buffer = nullptr;
    hr = CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_ALL, IID_IZYNVBuffer, reinterpret_cast<void**>(&buffer));
    if (FAILED(hr) || buffer == nullptr) {
      PXLOG_ERROR(L"Problem creating Meta Data Buffer");
      return hr = FAILED(hr) ? hr : E_NOINTERFACE;
    }
    // The framework gives the buffer a real name of its own, unique to this
    // process, so two clients' "Meta" never meet in the host.
    BSTR name = SysAllocString(kMetaBufferName);
    hr = name != nullptr ? buffer->Create(kMetaBufferSize, name) : E_OUTOFMEMORY;
    SysFreeString(name);
    // Only S_OK keeps the buffer; any other answer releases it and is returned.
    if (hr != S_OK) {
      PXLOG_ERROR(L"Problem allocating buffer");
      buffer->Release();
      return hr;
    }
    m_pMetaBuffer = buffer;
  }
  return hr;
}

// Requires a non-null m_pMetaBuffer, which Produce checks. The method maps the whole buffer,
// checks the header, stores the text, then the background, and unmaps on every path.
HRESULT CZYNHALScannerInProc::StoreMetaBlock(IZYNRasterBlocks* blocks, IZYNRasterBlockDescriptor* descriptor) {
  LONGLONG size = 0;
  HRESULT hr = m_pMetaBuffer->get_Size(&size);
  if (FAILED(hr)) return hr;
  BYTE* view = nullptr;
  hr = m_pMetaBuffer->MapView(0, size, &view);
  if (FAILED(hr)) return hr;
  if (view == nullptr) return E_UNEXPECTED;
  // A negative size counts as zero, which then fails the header-size check.
  const uint64_t bufferSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  MetaHeader header{};
  if (bufferSize >= sizeof header) std::memcpy(&header, view, sizeof header);
  if (bufferSize < sizeof header || !HeaderChecks(header, view, bufferSize)) {
    // Offsets or sizes that lie outside the buffer: nothing is taken from it.
    PXLOG_ERROR(L"Produce found a damaged meta-data header in %lld bytes", size);
    m_pMetaBuffer->UnmapView(view);
    // S_OK lets the read's answer stand in Produce even though nothing was stored.
    return S_OK;
  }
  if (descriptor == nullptr) {
    PXLOG_ERROR(L"The Payload has no descriptor for the meta data");
  } else {
    const std::wstring text =
        px::Utf16LeToWide(view + header.xmlOffset, header.xmlSize - 2, /*skipBom=*/false);
    BSTR metadata = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    hr = metadata != nullptr ? descriptor->StoreMetadataText(metadata) : E_OUTOFMEMORY;
    SysFreeString(metadata);
  }
  // Code 2 splits the data into halves. For example, n = 5 stores bytes 0 to 1 as front and 2 to 3
  // as back, leaving the last byte unused. A code above 2 stores nothing, and a failed text store
  // skips this step.
  const LONGLONG n = static_cast<LONGLONG>(header.backgroundSize);
  BYTE* background = view + header.backgroundOffset;
  if (SUCCEEDED(hr) && n != 0) {
    switch (header.sideCode) {
      case 2:
        hr = blocks->StoreFrontSideData(background, n / 2);
        if (SUCCEEDED(hr)) hr = blocks->StoreBackSideData(background + n / 2, n / 2);
        break;
      case 1: hr = blocks->StoreBackSideData(background, n); break;
      case 0: hr = blocks->StoreFrontSideData(background, n); break;
      default: break;
    }
  }
  const HRESULT unmapped = m_pMetaBuffer->UnmapView(view);
  // An earlier failure wins over the unmap result.
  return FAILED(hr) ? hr : unmapped;
}

// The payload must supply raster blocks and a virtual buffer. The read fills that buffer by its
// name, the meta block is copied, and a cancel request then decides the result.
HRESULT CZYNHALScannerInProc::Produce(IUnknown* plData) {
  HRESULT hr = E_FAIL;
  CFuncTraceHolder trace(CreateFuncTrace(L"Produce"));
  if (trace) trace->SetReturnHResult(&hr, L"plData = 0x%08X", PtrWord(plData));
  px::Held<IZYNRasterBlocks> blocks;
  px::Held<IZYNRasterBlockDescriptor> descriptor;
  if (plData == nullptr || FAILED(plData->QueryInterface(IID_IZYNRasterBlocks, blocks.Out())) || blocks.p == nullptr) {
    PXLOG_ERROR(L"The Payload is invalid");
    return hr = E_INVALIDARG;
  }
  // The descriptor is optional; StoreMetaBlock logs its absence and still stores the background.
  if (FAILED(plData->QueryInterface(IID_IZYNRasterBlockDescriptor, descriptor.Out()))) descriptor.p = nullptr;

  px::Held<IUnknown> unknown;
  px::Held<IZYNVBuffer> buffer;
  const HRESULT got = blocks->GetBuffer(&unknown.p);
  if (FAILED(got) || unknown.p == nullptr ||
      FAILED(unknown->QueryInterface(IID_IZYNVBuffer, buffer.Out())) || buffer.p == nullptr) {
    PXLOG_ERROR(L"The Payload contains an invalid virtual buffer");
    return hr = FAILED(got) ? got : E_INVALIDARG;
  }
  const std::wstring rasterName = NameOf(buffer.p, &hr);
  if (FAILED(hr)) return hr;
  std::wstring metaName = kNoMetaBuffer;
  if (m_pMetaBuffer != nullptr) {
    metaName = NameOf(m_pMetaBuffer, &hr);
    if (FAILED(hr)) return hr;
  }

  BSTR raster = SysAllocStringLen(rasterName.data(), static_cast<UINT>(rasterName.size()));
  BSTR meta = SysAllocStringLen(metaName.data(), static_cast<UINT>(metaName.size()));
  // raw_Read applies its lock and host checks. Without a lock, Produce gets HAL_E_NOT_LOCKED but
  // still copies the meta block.
  hr = raster != nullptr && meta != nullptr ? raw_Read(raster, meta, kProduceBoundary) : E_OUTOFMEMORY;
  SysFreeString(raster);
  SysFreeString(meta);

  // Whatever the read answered, the meta-data block it left goes with the
  // payload; the read's answer stands unless the copy itself fails.
  if (m_pMetaBuffer != nullptr) {
    const HRESULT stored = StoreMetaBlock(blocks.p, descriptor.p);
    if (FAILED(stored)) hr = stored;
  }
  if (m_pJob != nullptr) {
    VARIANT_BOOL cancel = VARIANT_FALSE;
    const HRESULT asked = m_pJob->get_Cancel(&cancel);
    if (FAILED(asked)) {
      // A failed cancel query replaces the read's answer with its own error.
      hr = asked;
    } else if (cancel != VARIANT_FALSE) {
      // The answers of the cancel code and of SetBoundary are ignored; a cancelled Produce always
      // returns E_ABORT.
      SendHALControl(ZYNHAL_CC_CANCEL_OPERATION, nullptr);
      blocks->SetBoundary(kJobBoundary);
      hr = E_ABORT;
    }
  }
  return hr;
}
