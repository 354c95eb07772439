/*
 * Finds installed scanner drivers in the registry and drives their COM objects for the client.
 * HalClient holds a driver's IZYNHAL and IZYNModule interfaces from Create. It sends Control
 * commands to list hosts, connect and disconnect, and locks the scanner for this process; its
 * destructor undoes the lock, then the connection. HalJob uses the client's module: Allocate
 * creates the raster block payload, Configure creates a job and applies settings, and each Produce
 * fills the blocks. PlaceBlocks then matches each Result of the payload's operation document to
 * the next bytes in the blocks and hands them to the assembler, which returns finished pages.
 */
#include "HalClient.h"

#include "BlockMetadata.h"
#include "SettingsEditor.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/usbids.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace pxscan {

namespace {

// Command codes sent through IZYNHAL::Control by ListHosts, Connect and Disconnect.
constexpr LONG kGetScanners = 0, kConnect = 14, kDisconnect = 15;
// A block whose boundary is at least this value closes a page in PlaceBlocks.
constexpr LONG kPageEnded = 3;

// The length comes from SysStringLen, so embedded NULs are kept; a null BSTR becomes an empty
// string.
std::wstring Wide(BSTR b) { return b == nullptr ? std::wstring() : std::wstring(b, SysStringLen(b)); }

// RegGetValueW takes the size in bytes. A missing value, a non-string value, or one longer than
// the 512-character buffer yields an empty string.
std::wstring ReadString(HKEY key, const wchar_t* name) {
  wchar_t text[512] = {};
  DWORD size = sizeof text;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) return {};
  return text;
}

template <class T>
void ReleaseAndClear(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

std::string DescribeHResult(HRESULT hr) { return px::WideToUtf8(px::HResultText(hr)); }

// The open status of the class key is stored only when status is non-null. Subkeys are enumerated
// until RegEnumKeyExW fails. A subkey that cannot be opened is skipped, and only subkeys with a
// HAL_CLSID are returned.
std::vector<ScannerClassKey> FindScannerClassKeys(LSTATUS* status) {
  std::vector<ScannerClassKey> found;
  HKEY classes = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, px::kImageClassKey, 0, KEY_READ, &classes);
  if (status) *status = opened;
  if (opened != ERROR_SUCCESS) return found;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Reset on every pass because RegEnumKeyExW overwrites it with the length of the name it read.
    DWORD length = 256;
    if (RegEnumKeyExW(classes, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(classes, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    ScannerClassKey key;
    key.index = name;
    key.path = std::wstring(px::kImageClassKey) + L"\\" + name;
    key.friendlyName = ReadString(sub, L"FriendlyName");
    key.halClass = ReadString(sub, L"HAL_CLSID");
    key.inprocClass = ReadString(sub, L"INPROC_CLSID");
    RegCloseKey(sub);
    if (!key.halClass.empty()) found.push_back(std::move(key));
  }
  RegCloseKey(classes);
  return found;
}

// ---- HalClient ---------------------------------------------------------------------

HalClient::~HalClient() {
  // Unlock runs before Disconnect; the module interface is released before the HAL it was queried
  // from.
  if (m_locked) Unlock();
  if (m_connected) Disconnect();
  ReleaseAndClear(m_module);
  ReleaseAndClear(m_hal);
}

HRESULT HalClient::Create(const CLSID& inprocClass) {
  ReleaseAndClear(m_module);
  ReleaseAndClear(m_hal);
  HRESULT hr = CoCreateInstance(inprocClass, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNHAL,
                                reinterpret_cast<void**>(&m_hal));
  if (FAILED(hr)) return hr;
  // If IZYNModule is missing, the HAL is released too, so both interfaces are either set or null.
  hr = m_hal->QueryInterface(IID_IZYNModule, reinterpret_cast<void**>(&m_module));
  if (FAILED(hr)) ReleaseAndClear(m_hal);
  return hr;
}

HRESULT HalClient::Control(LONG code, const std::wstring* in, std::wstring* out) {
  if (m_hal == nullptr) return E_UNEXPECTED;
  VARIANT bufIn, bufOut;
  VariantInit(&bufIn);
  VariantInit(&bufOut);
  // The request is copied with its length; a null in sends no text.
  BSTR text = in != nullptr ? SysAllocStringLen(in->data(), static_cast<UINT>(in->size())) : nullptr;
  BSTR answer = nullptr;
  const HRESULT hr = m_hal->Control(code, text, &answer, &bufIn, &bufOut);
  // The driver's answer is copied before it is freed, and is copied even when the call failed.
  if (out != nullptr) *out = Wide(answer);
  SysFreeString(text);
  SysFreeString(answer);
  VariantClear(&bufOut);
  return hr;
}

HRESULT HalClient::ListHosts(std::vector<std::wstring>* classes) {
  std::wstring list;
  const HRESULT hr = Control(kGetScanners, nullptr, &list);
  // S_FALSE counts as failure here, and in that case the caller's list is left untouched.
  if (hr != S_OK) return hr;
  classes->clear();
  // <HALGUID ID="n">{...}</HALGUID>, in instance order.
  for (size_t at = list.find(L"<HALGUID"); at != std::wstring::npos; at = list.find(L"<HALGUID", at)) {
    const size_t start = list.find(L'>', at);
    const size_t end = list.find(L"</HALGUID>", at);
    // Parsing stops at the first malformed entry, yet still returns S_OK with the hosts found so
    // far. For <HALGUID ID="0">{A}</HALGUID><HALGUID ID="1">{B}</HALGUID>, the result is {A} then
    // {B}.
    if (start == std::wstring::npos || end == std::wstring::npos || end < start) break;
    classes->push_back(list.substr(start + 1, end - start - 1));
    at = end;
  }
  return S_OK;
}

HRESULT HalClient::Connect(const std::wstring& halClass) {
  const std::wstring doc = L"<HAL_CLSID>" + halClass + L"</HAL_CLSID>";
  const HRESULT hr = Control(kConnect, &doc, nullptr);
  // Only a full success marks the connection, so the destructor disconnects only what was
  // connected.
  if (hr == S_OK) m_connected = true;
  return hr;
}

HRESULT HalClient::Disconnect() {
  // The flag is cleared before the call, so a failed disconnect is not retried by the destructor.
  m_connected = false;
  return Control(kDisconnect, nullptr, nullptr);
}

HRESULT HalClient::Lock(DWORD timeoutMs) {
  if (m_hal == nullptr) return E_UNEXPECTED;
  LONG status = 0;
  // The current process id identifies the holder of the lock.
  const HRESULT hr = m_hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, timeoutMs);
  if (hr == S_OK) m_locked = true;
  return hr;
}

HRESULT HalClient::Unlock() {
  if (m_hal == nullptr) return E_UNEXPECTED;
  // The flag is cleared before the call, so the destructor does not unlock a second time.
  m_locked = false;
  LONG status = 0;
  return m_hal->UnlockScanner(&status);
}

// ---- HalJob ------------------------------------------------------------------------

HalJob::~HalJob() {
  // The job is released before the payload.
  ReleaseAndClear(m_job);
  ReleaseAndClear(m_payload);
}

HRESULT HalJob::Allocate(LONGLONG blockSize, LONG count) {
  // Any earlier payload is dropped. If allocation fails the payload is released as well, so
  // Produce then returns E_UNEXPECTED.
  ReleaseAndClear(m_payload);
  HRESULT hr = CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks,
                                reinterpret_cast<void**>(&m_payload));
  if (FAILED(hr)) return hr;
  hr = m_payload->AllocateBlocks(blockSize, count);
  if (FAILED(hr)) ReleaseAndClear(m_payload);
  return hr;
}

HRESULT HalJob::Configure(const std::wstring& settings) {
  if (m_client.Module() == nullptr) return E_UNEXPECTED;
  // Each call builds a new job, and the settings are applied to the module together with that job.
  ReleaseAndClear(m_job);
  HRESULT hr = CoCreateInstance(CLSID_ZYNJob, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNJob,
                                reinterpret_cast<void**>(&m_job));
  if (FAILED(hr)) return hr;
  // The page's length as asked: no side is longer (PageAssembler).
  m_assembler.SetPageLines(SettingsEditor::PageLines(px::WideToUtf8(settings)));
  BSTR text = SysAllocStringLen(settings.data(), static_cast<UINT>(settings.size()));
  hr = m_client.Module()->Configure(nullptr, nullptr, nullptr, reinterpret_cast<IUnknown*>(m_job), text);
  SysFreeString(text);
  return hr;
}

void HalJob::Cancel() {
  if (m_job != nullptr) m_job->put_Cancel(VARIANT_TRUE);
}

HalJob::Step HalJob::Produce() {
  Step step;
  if (m_client.Module() == nullptr || m_payload == nullptr) {
    step.hr = E_UNEXPECTED;
    return step;
  }
  // Every block empty, the first current: what the read does not fill
  // stays without a boundary, and a cancel marks the first.
  m_payload->Begin();
  step.hr = m_client.Module()->Produce(reinterpret_cast<IUnknown*>(m_payload));
  // PlaceBlocks runs even when Produce failed, so the driver's error description still reaches the
  // step. A placing failure turns a successful hr into E_FAIL, while a failed hr is kept
  // unchanged.
  if (!PlaceBlocks(&step) && SUCCEEDED(step.hr)) step.hr = E_FAIL;
  return step;
}

// The blocks the last Produce filled, in order, and the operation document
// beside them: each Result describes the next NumberOfBytes bytes of the
// blocks, which never straddle two blocks.
bool HalJob::PlaceBlocks(Step* step) {
  IZYNRasterBlockDescriptor* descriptor = nullptr;
  if (FAILED(m_payload->QueryInterface(IID_IZYNRasterBlockDescriptor, reinterpret_cast<void**>(&descriptor)))) {
    step->error = "the raster blocks have no descriptor";
    return false;
  }
  BSTR text = nullptr;
  descriptor->get_MetadataText(&text);
  const std::string operation = px::WideToUtf8(Wide(text));
  SysFreeString(text);
  descriptor->Release();

  std::vector<OperationResult> results;
  if (!operation.empty() && !ParseOperationMetadata(operation, &results, &step->error)) return false;
  for (const OperationResult& r : results) {
    // When several Results report failures, the last one's code and description win.
    if (r.errorCode != 0) {
      step->errorCode = static_cast<LONG>(r.errorCode);
      step->error = r.description;
    }
  }
  // After a failed Produce, no bytes are placed, only the errors are reported.
  if (FAILED(step->hr)) return true;

  LONG count = 0;
  m_payload->get_BlockCount(&count);
  size_t next = 0;
  for (LONG i = 0; i < count; ++i) {
    if (m_payload->SelectBlock(i) != S_OK) break;
    LONG boundary = 0;
    LONGLONG used = 0;
    m_payload->GetBoundary(&boundary);
    // Begin left every block with boundary 0, so the first unfilled block ends the walk.
    if (boundary == 0) break;  // not filled by this Produce
    m_payload->get_UsedSize(&used);
    BYTE* view = nullptr;
    if (FAILED(m_payload->MapView(0, 0, &view)) || view == nullptr) {
      step->error = "a raster block cannot be mapped";
      return false;
    }
    uint64_t offset = 0, remaining = static_cast<uint64_t>(used);
    bool placed = true;
    // next carries over from block to block, so Results continue where the previous block left
    // off. A zero-byte Result is placed even when no bytes remain, and a Result carrying an error
    // code stops the walk.
    while (placed && next < results.size() && results[next].errorCode == 0 &&
           (remaining != 0 || results[next].meta.numberOfBytes == 0)) {
      const BlockMetadata& meta = results[next].meta;
      // For example, with 300 used bytes, Results of 100 and 200 bytes land at offsets 0 and 100,
      // leaving 0 remaining; a single Result of 400 bytes would fail here.
      if (meta.numberOfBytes > remaining) {
        step->error = "a block's metadata names more bytes than the raster block holds";
        placed = false;
        break;
      }
      placed = m_assembler.AddBlock(meta, view + offset, static_cast<size_t>(meta.numberOfBytes), &step->error);
      offset += meta.numberOfBytes;
      remaining -= meta.numberOfBytes;
      ++next;
    }
    // The view is unmapped before any failure return, so no block is left mapped.
    m_payload->UnmapView(view);
    if (!placed) return false;
    if (remaining != 0) {
      step->error = "a raster block holds bytes no metadata describes";
      return false;
    }
    step->bytes += static_cast<uint64_t>(used);
    step->boundary = boundary;
    // The sides assembled so far are taken as one page; an empty set adds no page.
    if (boundary >= kPageEnded) {
      std::vector<SideImage> sides = m_assembler.TakeSides();
      if (!sides.empty()) step->pages.push_back(std::move(sides));
    }
  }
  return true;
}

}  // namespace pxscan
