// A stand-in in-process scanner object for the panel host's tests: it
// answers the panel's information requests with a fixed scanner and writes
// every call, one line each, to "<root>/fakeinproc.log" (the panel host is
// another process).
#include <atomic>
#include <fstream>
#include <string>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/wintypes.h"
#include "zyn/ZYNFramework.h"

namespace {

// Live FakeScanner objects; DllCanUnloadNow answers S_OK only while this is zero.
std::atomic<LONG> g_objects{0};

// The log is reopened in append mode on each call, so every line reaches the file at once and
// lines from successive objects and runs accumulate.
void Record(const std::string& line) {
  std::ofstream log(px::RootFolder() / "fakeinproc.log", std::ios::app);
  log << line << "\n";
}

// Keeps a BSTR on one log line: carriage return, line feed and tab become two-character escapes,
// and a null BSTR logs as nothing.
std::string Escape(BSTR text) {
  std::string s = text ? px::WideToUtf8(text) : "";
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : c == '\t' ? "\\t" : std::string(1, c);
  return out;
}

// The one document Control hands out, and only for code 4.
const wchar_t kInfo[] =
    L"<ZYNScanner><SerialNumber><![CDATA[QP480NFAKE0001]]></SerialNumber><FirmwareVersion>9.99</FirmwareVersion>"
    L"<DriverVersion>1, 0, 0, 1</DriverVersion><TWAINDSVersion>1, 0, 0, 2</TWAINDSVersion>"
    L"<PowerSaveTimeout>15</PowerSaveTimeout><PowerOffTimeout>0</PowerOffTimeout><PadScanCount>777</PadScanCount>"
    L"<RollerScanCount>888</RollerScanCount><ADFSimplexCount>12</ADFSimplexCount><ADFDuplexCount>3</ADFDuplexCount>"
    L"<ADFJamCount>1</ADFJamCount></ZYNScanner>";

// Logs the IZYNHAL calls the panel host makes; Lock, Unlock and Control succeed, while Read and
// the IDispatch methods answer E_NOTIMPL.
class FakeScanner : public IZYNHAL {
 public:
  FakeScanner() { ++g_objects; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown, IDispatch and IZYNHAL all resolve to the same IZYNHAL pointer.
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) && !IsEqualIID(iid, IID_IZYNHAL)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IZYNHAL*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    // When the last reference goes, Released is logged before the delete, so it is the last line
    // this object writes.
    const LONG left = --m_refs;
    if (left == 0) {
      Record("Released");
      --g_objects;
      delete this;
    }
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LockScanner(LONG, LONG*, DWORD) override {
    Record("Lock");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG*) override {
    Record("Unlock");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Control(LONG code, BSTR in, BSTR* out, VARIANT*, VARIANT*) override {
    Record("Control " + std::to_string(code) + " " + Escape(in));
    // Only code 4 with an out pointer gets a document; for other codes *out is left untouched, and
    // every code answers S_OK.
    if (out && code == 4) *out = SysAllocString(kInfo);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR, BSTR, LONG) override { return E_NOTIMPL; }

 private:
  // Private so that only Release can delete the object.
  virtual ~FakeScanner() = default;
  // Starts at 1 for the creator's reference.
  std::atomic<LONG> m_refs{1};
};

class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // g_factory is a static object, so no count is kept: AddRef and Release answer fixed numbers and
  // never free it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // The new object holds 1 reference; a successful QueryInterface makes 2 and the Release below
    // leaves 1 for the caller. If QueryInterface fails, Release drops it to 0, deleting it and
    // logging Released.
    auto* scanner = new FakeScanner;
    const HRESULT hr = scanner->QueryInterface(iid, ppv);
    scanner->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

// Any class id gets the one factory; only the interface asked for is checked.
extern "C" PX_EXPORT HRESULT DllGetClassObject(REFCLSID, REFIID iid, LPVOID* ppv) {
  return g_factory.QueryInterface(iid, ppv);
}

extern "C" PX_EXPORT HRESULT DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
