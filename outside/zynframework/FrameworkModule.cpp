// The framework module btnhal asks about options, and the job class.
#include <atomic>
#include <string>

#include "FrameworkObjects.h"
#include "platform/winreg.h"

namespace zyn {
namespace {

// Where the stand-in's options live: one REG_DWORD per option name.
constexpr wchar_t kOptionsKey[] = L"Software\\Tolvane\\ZYN\\Options";

// The configured answer for an option; without a value only "OEM1", the
// option this installation ships, is available.
bool OptionAvailable(const std::wstring& name) {
  // Every field here is filled in by the query. The value is read only when the call succeeds and
  // returns a REG_DWORD of exactly four bytes; anything else falls through to the default.
  DWORD value = 0, size = sizeof value, type = 0;
  HKEY key = nullptr;
  // When the key cannot be opened, `status` keeps that failure, the query is skipped, and the
  // name-based default below decides.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOptionsKey, 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
  }
  // A stored 0 turns an option off, even "OEM1". A larger value, such as a REG_QWORD, does not fit
  // the four-byte buffer, so the query fails and the default applies.
  if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) return value != 0;
  return name == L"OEM1";
}

// Serves only the option query; Configure and Produce return E_NOTIMPL.
class CZYNFrameworkModule : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CZYNFrameworkModule, &CLSID_ZYNFrameworkModule>,
                            public IDispatchImpl<IZYNModule, &IID_IZYNModule> {
 public:
  DECLARE_REGISTRY_RESOURCEID(305)
  BEGIN_COM_MAP(CZYNFrameworkModule)
  COM_INTERFACE_ENTRY(IZYNModule)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNModule)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* /*strXMLOut*/, VARIANT* /*pvBufIn*/,
                                    VARIANT* pvBufOut) override {
    // Any control code other than the option query is refused before the arguments are looked at.
    if (lCC != ZYN_CC_QUERY_OPTION) return E_NOTIMPL;
    if (!pvBufOut) return E_POINTER;
    // The option name has to pass the same check as a buffer name before the options key is read.
    if (FAILED(CheckBufferName(strXMLIn, kZynMaxBufferNameLength))) return E_INVALIDARG;
    // The length is taken from SysStringLen, so the name is built from the BSTR's own length.
    bool yes = OptionAvailable(std::wstring(strXMLIn, SysStringLen(strXMLIn)));
    // Frees whatever the caller's VARIANT held before it is overwritten with a VT_BOOL.
    VariantClear(pvBufOut);
    pvBufOut->vt = VT_BOOL;
    pvBufOut->boolVal = yes ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Configure(IUnknown*, IUnknown*, IUnknown*, IUnknown*, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Produce(IUnknown*) override { return E_NOTIMPL; }
};

// Holds only a cancel flag that any client thread may set or read.
class CZYNJob : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CZYNJob, &CLSID_ZYNJob>,
                public IDispatchImpl<IZYNJob, &IID_IZYNJob> {
 public:
  DECLARE_REGISTRY_RESOURCEID(304)
  BEGIN_COM_MAP(CZYNJob)
  COM_INTERFACE_ENTRY(IZYNJob)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNJob)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE get_Cancel(VARIANT_BOOL* pbCancel) override {
    if (!pbCancel) return E_POINTER;
    *pbCancel = cancel_.load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(VARIANT_BOOL bCancel) override {
    // Any nonzero VARIANT_BOOL counts as cancel, not only VARIANT_TRUE.
    cancel_.store(bCancel != VARIANT_FALSE);
    return S_OK;
  }

 private:
  // Atomic because the object is multithreaded and the getter and setter take no lock; starts
  // uncancelled.
  std::atomic<bool> cancel_{false};
};

OBJECT_ENTRY_AUTO(CLSID_ZYNFrameworkModule, CZYNFrameworkModule)
OBJECT_ENTRY_AUTO(CLSID_ZYNJob, CZYNJob)

}  // namespace
}  // namespace zyn
