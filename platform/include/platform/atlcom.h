// Support classes for our own COM classes, in the manner of ATL: the object
// root with its reference count, the interface map, the object wrappers for
// plain and aggregated objects, the class factory, the module with its lock
// count and object map, a minimal connection-point container and IDispatch
// answering E_NOTIMPL for dual interfaces.
//
// What it promises:
// - Reference counts are atomic for every object, whatever threading model
//   the class names (CComSingleThreadModel is accepted and counts
//   atomically too): a host object is reached from its connection thread,
//   the purge and the service thread.  An object is deleted exactly once,
//   by the Release that brings its count to zero.
// - QueryInterface answers IUnknown with the first entry of the interface
//   map, so every request for IUnknown gives the same pointer (identity);
//   an interface the map lacks answers E_NOINTERFACE and a NULL pointer.
// - An aggregated object hands its outer object an inner IUnknown whose
//   count is its own; every other interface delegates to the outer object.
// - Each live object and each LockServer(TRUE) holds one lock on the module
//   the class is compiled into (_pAtlModule), which DllCanUnloadNow and a
//   local server's idle shutdown read.
// - Connection points are bookkeeping: Advise keeps the sink and answers a
//   cookie, Unadvise drops it.  Events are called in process only.
//
// Not provided: tear-offs, blind aggregation, type-information dispatch,
// the registrar's resource macros (see registrar.h).
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com.h"
#include "platform/comserver.h"
#include "platform/module.h"
#include "platform/registrar.h"
#include "platform/wcrt.h"

// ---- Threading models ----------------------------------------------------------
// Both count atomically: see above.
struct CComMultiThreadModel {
  static ULONG Increment(std::atomic<LONG>* p) { return static_cast<ULONG>(p->fetch_add(1) + 1); }
  static ULONG Decrement(std::atomic<LONG>* p) { return static_cast<ULONG>(p->fetch_sub(1) - 1); }
};
struct CComSingleThreadModel : CComMultiThreadModel {};
typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;

// ---- The module -----------------------------------------------------------------
// The lock count of one module (a DLL or a server program): live objects and
// client locks.
class CAtlModule {
 public:
  CAtlModule();
  virtual ~CAtlModule();
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  virtual LONG Lock() { return m_nLockCnt.fetch_add(1) + 1; }
  virtual LONG Unlock() { return m_nLockCnt.fetch_sub(1) - 1; }
  LONG GetLockCount() const { return m_nLockCnt.load(); }

  // Replacements every registry script of this module gets (ATL adds
  // "APPID" this way); the default adds nothing.
  virtual HRESULT AddCommonRGSReplacements(px::Registrar* /*registrar*/) { return S_OK; }

  // Runs registry script `resourceId` of this module with the replacements
  // given and those of AddCommonRGSReplacements.
  HRESULT UpdateRegistryFromResource(UINT resourceId, BOOL bRegister,
                                     const std::vector<std::pair<std::wstring, std::wstring>>& replacements = {});

  // The registrar sends HKCR to HKCU\Software\Classes while this is set
  // (ATL's per-user registration).
  bool m_bPerUserRegistration = false;

 protected:
  std::atomic<LONG> m_nLockCnt{0};
};

namespace px::detail {
// One per module (shared object or program): hidden, as ATL's global is.
[[gnu::visibility("hidden")]] inline CAtlModule* atl_module = nullptr;
}  // namespace px::detail

inline CAtlModule::CAtlModule() { px::detail::atl_module = this; }
inline CAtlModule::~CAtlModule() {
  if (px::detail::atl_module == this) px::detail::atl_module = nullptr;
}
inline HRESULT CAtlModule::UpdateRegistryFromResource(
    UINT resourceId, BOOL bRegister, const std::vector<std::pair<std::wstring, std::wstring>>& replacements) {
  px::Registrar registrar;
  registrar.SetPerUser(m_bPerUserRegistration);
  // As ATL does: MODULE is the file of the module the script belongs to,
  // in double quotes when the module is the program (a local server's
  // command line, where a path with blanks must stay one word; a library's
  // path is loaded as it stands), and MODULE_RAW the file as it stands.
  wchar_t path[4096];
  DWORD n = GetModuleFileNameW(px::ThisModule(), path, 4096);
  if (n > 0 && n < 4096) {
    const std::wstring file(path, n);
    const bool program = px::ThisModule() == GetModuleHandleW(nullptr);
    registrar.AddReplacement(L"MODULE", program ? L"\"" + file + L"\"" : file);
    registrar.AddReplacement(L"MODULE_RAW", file);
  }
  HRESULT hr = AddCommonRGSReplacements(&registrar);
  if (FAILED(hr)) return hr;
  for (const auto& [key, value] : replacements) registrar.AddReplacement(key, value);
  HMODULE module = px::ThisModule();
  return bRegister ? registrar.ResourceRegister(module, resourceId) : registrar.ResourceUnregister(module, resourceId);
}

namespace px::detail {
inline void ModuleLock() {
  if (atl_module) atl_module->Lock();
}
inline void ModuleUnlock() {
  if (atl_module) atl_module->Unlock();
}
}  // namespace px::detail

// ---- The interface map ---------------------------------------------------------
// One row per interface: its identifier and the cast from the object to it.
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  IUnknown* (*cast)(void* object);
};

// BEGIN_COM_MAP(CMyClass)
//   COM_INTERFACE_ENTRY(IMyInterface)          // IID_IMyInterface names it
//   COM_INTERFACE_ENTRY2(IDispatch, IMyInterface)
//   COM_INTERFACE_ENTRY_IID(IID_Other, IOther)
// END_COM_MAP()
// The first row is the object's IUnknown.
#define BEGIN_COM_MAP(x)                                                        \
 public:                                                                        \
  typedef x _ComMapClass;                                                       \
  IUnknown* _GetRawUnknown() { return _GetEntries()[0].cast(this); }            \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {               \
    return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject);   \
  }                                                                             \
  static const _ATL_INTMAP_ENTRY* _GetEntries() {                               \
    static const _ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY_IID(iid, itf)                                                              \
  {&(iid), [](void* p) -> IUnknown* { return static_cast<itf*>(static_cast<_ComMapClass*>(p)); }},
#define COM_INTERFACE_ENTRY(itf) COM_INTERFACE_ENTRY_IID(IID_##itf, itf)
#define COM_INTERFACE_ENTRY2_IID(iid, itf, via)                                                              \
  {&(iid), [](void* p) -> IUnknown* {                                                                        \
     return static_cast<itf*>(static_cast<via*>(static_cast<_ComMapClass*>(p)));                            \
   }},
#define COM_INTERFACE_ENTRY2(itf, via) COM_INTERFACE_ENTRY2_IID(IID_##itf, itf, via)
#define END_COM_MAP()   \
  {nullptr, nullptr}};  \
  return _entries;      \
  }

// ---- The object root ---------------------------------------------------------------
class CComObjectRootBase {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  // Set by the aggregated wrapper before FinalConstruct.
  void SetOuterUnknown(IUnknown* outer) { m_pOuterUnknown = outer; }
  IUnknown* GetControllingUnknown() { return m_pOuterUnknown; }

  static HRESULT InternalQueryInterface(void* object, const _ATL_INTMAP_ENTRY* entries, REFIID iid,
                                        void** ppvObject) {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      IUnknown* unk = entries[0].cast(object);
      unk->AddRef();
      *ppvObject = unk;
      return S_OK;
    }
    for (const _ATL_INTMAP_ENTRY* e = entries; e->piid; ++e) {
      if (IsEqualIID(iid, *e->piid)) {
        IUnknown* unk = e->cast(object);
        unk->AddRef();
        *ppvObject = unk;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

 protected:
  std::atomic<LONG> m_dwRef{0};
  IUnknown* m_pOuterUnknown = nullptr;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  // A lock for the object's own state, for classes that want one.
  void Lock() { m_objectLock.lock(); }
  void Unlock() { m_objectLock.unlock(); }

 private:
  std::recursive_mutex m_objectLock;
};
typedef CComObjectRootEx<CComObjectThreadModel> CComObjectRoot;

// ---- Object wrappers ------------------------------------------------------------------
// A plain object: the most derived class, owning its count.
template <class Base>
class CComObject final : public Base {
 public:
  CComObject() { px::detail::ModuleLock(); }
  ~CComObject() {
    this->FinalRelease();
    px::detail::ModuleUnlock();
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = this->InternalRelease();
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  // A new object with a count of 0, FinalConstruct run.
  static HRESULT CreateInstance(CComObject<Base>** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComObject<Base>();
    if (!p) return E_OUTOFMEMORY;
    p->InternalAddRef();
    HRESULT hr = p->FinalConstruct();
    p->InternalRelease();
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
};

// The class inside an aggregate: IUnknown goes to the outer object.
template <class Base>
class CComContainedObject final : public Base {
 public:
  explicit CComContainedObject(IUnknown* outer) { this->SetOuterUnknown(outer); }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->m_pOuterUnknown->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->m_pOuterUnknown->Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    return this->m_pOuterUnknown->QueryInterface(iid, ppvObject);
  }
};

// An aggregated object: this wrapper is the inner, non-delegating IUnknown
// the outer object holds.
template <class Base>
class CComAggObject final : public IUnknown {
 public:
  explicit CComAggObject(IUnknown* outer) : m_contained(outer) { px::detail::ModuleLock(); }
  virtual ~CComAggObject() {
    m_contained.FinalRelease();
    px::detail::ModuleUnlock();
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(m_dwRef.fetch_add(1) + 1); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = m_dwRef.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppvObject);
  }
  HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
  Base* Contained() { return &m_contained; }

 private:
  std::atomic<LONG> m_dwRef{0};
  CComContainedObject<Base> m_contained;
};

// ---- Creators and the class factory -------------------------------------------------------
typedef HRESULT (*_ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);

template <class T>
struct CComCreator;

template <class Base>
struct CComCreator<CComObject<Base>> {
  static HRESULT CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pv) return CLASS_E_NOAGGREGATION;
    CComObject<Base>* p = nullptr;
    HRESULT hr = CComObject<Base>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
};

template <class Base>
struct CComCreator<CComAggObject<Base>> {
  static HRESULT CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pv) return CLASS_E_NOAGGREGATION;
    // The outer object may ask only for the inner IUnknown.
    if (!IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    auto* p = new (std::nothrow) CComAggObject<Base>(static_cast<IUnknown*>(pv));
    if (!p) return E_OUTOFMEMORY;
    p->AddRef();
    HRESULT hr = p->FinalConstruct();
    if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
};

template <HRESULT hr>
struct CComFailCreator {
  static HRESULT CreateInstance(void*, REFIID, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

// Plain when there is no outer object, aggregated when there is.
template <class Plain, class Aggregated>
struct CComCreator2 {
  static HRESULT CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    return pv ? Aggregated::CreateInstance(pv, riid, ppv) : Plain::CreateInstance(nullptr, riid, ppv);
  }
};

#define DECLARE_AGGREGATABLE(x) \
 public:                        \
  typedef CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>> _CreatorClass;
#define DECLARE_NOT_AGGREGATABLE(x) \
 public:                            \
  typedef CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>> _CreatorClass;
#define DECLARE_ONLY_AGGREGATABLE(x) \
 public:                             \
  typedef CComCreator2<CComFailCreator<E_FAIL>, CComCreator<CComAggObject<x>>> _CreatorClass;

// The class object of a class: makes its objects through the creator.
class CComClassFactory : public CComObjectRootEx<CComMultiThreadModel>, public IClassFactory {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  void SetVoid(void* creator) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC>(creator); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (!m_pfnCreateInstance) return E_FAIL;
    if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObject);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    if (fLock)
      px::detail::ModuleLock();
    else
      px::detail::ModuleUnlock();
    return S_OK;
  }

 private:
  _ATL_CREATORFUNC m_pfnCreateInstance = nullptr;
};

// The class object itself does not lock the module (as in ATL), so a module
// whose only reference is its cached class object can still unload.
template <class Base>
class CComObjectNoLock final : public Base {
 public:
  ~CComObjectNoLock() { this->FinalRelease(); }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = this->InternalRelease();
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
};

// A COM class: its class identifier, its creator (aggregatable unless the
// class says otherwise) and its class factory.
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
 public:
  DECLARE_AGGREGATABLE(T)
  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  // A fresh class factory for T, asked for riid.
  static HRESULT GetClassObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* factory = new (std::nothrow) CComObjectNoLock<CComClassFactory>();
    if (!factory) return E_OUTOFMEMORY;
    factory->SetVoid(reinterpret_cast<void*>(&T::_CreatorClass::CreateInstance));
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
};

// ---- The object map and the DLL module ---------------------------------------------------
// One row per class a module serves.  OBJECT_ENTRY_AUTO adds a row at load.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT (*pfnGetClassObject)(REFIID riid, void** ppv);
  // Registers or unregisters the class (its registry script); may be null.
  HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
  // Cleared to take a class out of the map for this process (a host copy
  // serves only its own class).
  bool enabled = true;
};

namespace px::detail {
[[gnu::visibility("hidden")]] inline std::vector<_ATL_OBJMAP_ENTRY>& ObjectMap() {
  static std::vector<_ATL_OBJMAP_ENTRY> map;
  return map;
}
struct ObjectMapAdder {
  explicit ObjectMapAdder(_ATL_OBJMAP_ENTRY entry) { ObjectMap().push_back(entry); }
};
template <class T>
HRESULT UpdateRegistryOf(BOOL bRegister) {
  return T::UpdateRegistry(bRegister);
}
}  // namespace px::detail

// The class must declare `static HRESULT WINAPI UpdateRegistry(BOOL)`
// (DECLARE_REGISTRY_RESOURCEID does).
#define OBJECT_ENTRY_AUTO(clsid, class)                                                       \
  [[gnu::used]] static ::px::detail::ObjectMapAdder PxObjectMapEntry_##class(_ATL_OBJMAP_ENTRY{ \
      &(clsid), &class ::GetClassObject, &::px::detail::UpdateRegistryOf<class>});

// The class's registry script is resource `id` of its module.
#define DECLARE_REGISTRY_RESOURCEID(id)                                                         \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                                       \
    return ::px::detail::atl_module ? ::px::detail::atl_module->UpdateRegistryFromResource(id, bRegister) \
                                    : E_UNEXPECTED;                                             \
  }
#define DECLARE_NO_REGISTRY() \
  static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }

// The module of an in-process server: the exports' work.
template <class T>
class CAtlDllModuleT : public CAtlModule {
 public:
  HRESULT DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const auto& e : px::detail::ObjectMap()) {
      if (e.enabled && IsEqualCLSID(*e.pclsid, rclsid)) return e.pfnGetClassObject(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  // Every class's script; the type library keys when the module names one
  // (SetTypeLib).
  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) { return RegisterServer(bRegTypeLib); }
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) { return UnregisterServer(bUnRegTypeLib); }
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    for (const auto& e : px::detail::ObjectMap()) {
      if (pCLSID && !IsEqualCLSID(*pCLSID, *e.pclsid)) continue;
      if (!e.pfnUpdateRegistry) continue;
      HRESULT hr = e.pfnUpdateRegistry(TRUE);
      if (FAILED(hr)) return hr;
    }
    if (bRegTypeLib && m_typeLib != GUID_NULL) return RegisterTypeLibKeys(TRUE);
    return S_OK;
  }
  HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    HRESULT result = S_OK;
    for (const auto& e : px::detail::ObjectMap()) {
      if (pCLSID && !IsEqualCLSID(*pCLSID, *e.pclsid)) continue;
      if (!e.pfnUpdateRegistry) continue;
      HRESULT hr = e.pfnUpdateRegistry(FALSE);
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    if (bUnRegTypeLib && m_typeLib != GUID_NULL) {
      HRESULT hr = RegisterTypeLibKeys(FALSE);
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
  }
  // DllInstall's work: "user" (as a whole, without case) registers for the
  // calling user only; a failed install takes back what it wrote.  The
  // module class gives `Register()` and `Unregister()`.
  HRESULT Install(BOOL bInstall, LPCWSTR pszCmdLine) {
    T& self = static_cast<T&>(*this);
    m_bPerUserRegistration = pszCmdLine != nullptr && _wcsicmp(pszCmdLine, L"user") == 0;
    HRESULT hr = bInstall ? self.Register() : self.Unregister();
    if (bInstall && FAILED(hr)) self.Unregister();
    m_bPerUserRegistration = false;
    return hr;
  }
  // The type library this module would register: its identifier, version
  // and name, written as TypeLib keys only (no type-library files exist).
  void SetTypeLib(const GUID& libid, const std::wstring& version, const std::wstring& name) {
    m_typeLib = libid;
    m_typeLibVersion = version;
    m_typeLibName = name;
  }

 private:
  HRESULT RegisterTypeLibKeys(BOOL bRegister) {
    std::wstring path;
    wchar_t buffer[4096];
    DWORD n = GetModuleFileNameW(px::ThisModule(), buffer, 4096);
    if (n > 0 && n < 4096) path.assign(buffer, n);
    return bRegister ? px::RegisterTypeLibKeys(m_typeLib, m_typeLibVersion, m_typeLibName, path,
                                               m_bPerUserRegistration)
                     : px::UnregisterTypeLibKeys(m_typeLib, m_typeLibVersion, m_bPerUserRegistration);
  }
  GUID m_typeLib = GUID_NULL;
  std::wstring m_typeLibVersion = L"1.0";
  std::wstring m_typeLibName;
};

// The module of a local server program.  Its lock count is the process's
// server count (CoAddRefServerProcess): objects, LockServer locks and the
// live connections all keep the program running.
template <class T>
class CAtlExeModuleT : public CAtlModule {
 public:
  LONG Lock() override {
    CAtlModule::Lock();
    return static_cast<LONG>(CoAddRefServerProcess());
  }
  LONG Unlock() override {
    CAtlModule::Unlock();
    return static_cast<LONG>(CoReleaseServerProcess());
  }
  // Serves every enabled class of the object map to other processes.
  HRESULT RegisterClassObjects(DWORD dwClsContext = CLSCTX_LOCAL_SERVER, DWORD dwFlags = REGCLS_MULTIPLEUSE) {
    for (const auto& e : px::detail::ObjectMap()) {
      if (!e.enabled) continue;
      IUnknown* factory = nullptr;
      HRESULT hr = e.pfnGetClassObject(IID_IUnknown, reinterpret_cast<void**>(&factory));
      DWORD cookie = 0;
      if (SUCCEEDED(hr)) hr = CoRegisterClassObject(*e.pclsid, factory, dwClsContext, dwFlags, &cookie);
      if (factory) factory->Release();
      if (FAILED(hr)) {
        RevokeClassObjects();
        return hr;
      }
      m_cookies.push_back(cookie);
    }
    return S_OK;
  }
  HRESULT RevokeClassObjects() {
    for (DWORD cookie : m_cookies) CoRevokeClassObject(cookie);
    m_cookies.clear();
    return S_OK;
  }
  // The idle shutdown's wait: true once nothing has held the program for
  // idleMs of the platform clock, false when stop (may be NULL) is set.
  bool WaitForIdle(DWORD idleMs, HANDLE stop = nullptr) { return px::WaitForServerProcessIdle(idleMs, stop); }

 private:
  std::vector<DWORD> m_cookies;
};

// ---- IDispatch for dual interfaces ------------------------------------------------------------
// Dual interfaces are called through their own methods; the dispatch half
// answers E_NOTIMPL since no type information exists.
template <class T, const IID* piid = &IID_NULL>
class IDispatchImpl : public T {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo) *pctinfo = 0;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

// ---- Connection points ------------------------------------------------------------------------
struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct IConnectionPoint : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

namespace px {

// One connection point of a container: its sinks, by cookie.  It lives
// inside the container object and shares its reference count.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* container, const IID& iid) : m_container(container), m_iid(iid) {}
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;
  ~ConnectionPoint() {
    for (auto& s : m_sinks) s.second->Release();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return m_container->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return m_container->Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override {
    if (!pIID) return E_POINTER;
    *pIID = m_iid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    if (!ppCPC) return E_POINTER;
    *ppCPC = m_container;
    m_container->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    if (!pUnkSink || !pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    IUnknown* sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(m_iid, reinterpret_cast<void**>(&sink))) || !sink)
      return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> hold(m_lock);
    DWORD cookie = ++m_nextCookie;
    m_sinks.emplace_back(cookie, sink);
    *pdwCookie = cookie;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override {
    IUnknown* sink = nullptr;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
        if (it->first == dwCookie) {
          sink = it->second;
          m_sinks.erase(it);
          break;
        }
      }
    }
    if (!sink) return CONNECT_E_NOCONNECTION;
    sink->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }

  const IID& iid() const { return m_iid; }
  // The sinks now advised, each with a reference the caller releases; for
  // firing an event in process.
  std::vector<IUnknown*> Sinks() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<IUnknown*> out;
    for (auto& s : m_sinks) {
      s.second->AddRef();
      out.push_back(s.second);
    }
    return out;
  }

 private:
  IConnectionPointContainer* m_container;
  IID m_iid;
  std::mutex m_lock;
  DWORD m_nextCookie = 0;
  std::vector<std::pair<DWORD, IUnknown*>> m_sinks;
};

}  // namespace px

// The container side: T lists its points with
//   BEGIN_CONNECTION_POINT_MAP(T) CONNECTION_POINT_ENTRY(DIID_Events) END_CONNECTION_POINT_MAP()
// and puts COM_INTERFACE_ENTRY(IConnectionPointContainer) in its map.
#define BEGIN_CONNECTION_POINT_MAP(x)               \
 public:                                            \
  static const IID* const* _GetConnectionPoints() { \
    static const IID* const _points[] = {
#define CONNECTION_POINT_ENTRY(iid) &(iid),
#define END_CONNECTION_POINT_MAP() \
  nullptr                          \
  }                                \
  ;                                \
  return _points;                  \
  }

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  ~IConnectionPointContainerImpl() {
    for (auto* p : m_points) delete p;
  }
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    px::ConnectionPoint* point = Point(riid);
    if (!point) return CONNECT_E_NOCONNECTION;
    point->AddRef();
    *ppCP = point;
    return S_OK;
  }
  // The point for iid, or null when T lists none.
  px::ConnectionPoint* Point(REFIID riid) {
    std::call_once(m_made, [this] {
      for (const IID* const* p = T::_GetConnectionPoints(); *p; ++p)
        m_points.push_back(new px::ConnectionPoint(this, **p));
    });
    for (auto* p : m_points) {
      if (IsEqualIID(p->iid(), riid)) return p;
    }
    return nullptr;
  }

 private:
  std::once_flag m_made;
  std::vector<px::ConnectionPoint*> m_points;
};
