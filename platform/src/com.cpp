// COM in one process: initialisation bookkeeping, the class table,
// activation of in-process servers through HKCR and the module unloading.
#include "platform/com.h"

#include <map>
#include <mutex>
#include <vector>

#include "com_internal.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

extern "C" {
const IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumConnectionPoints{0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumConnections{0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
}

namespace px {
namespace {

// ---- Initialisation per thread ----------------------------------------------
struct ThreadInit {
  // Nesting depth of CoInitializeEx on this thread; 0 means the thread is not initialised, and
  // CoUninitialize never takes it below 0.
  int count = 0;
  // The apartment bit recorded by the first call; it is only compared while count is above 0.
  DWORD model = 0;
};
// thread_local, so each thread keeps its own depth and model, and one thread's CoUninitialize
// leaves the others untouched.
thread_local ThreadInit t_init;

// ---- The class table ----------------------------------------------------------
struct ClassEntry {
  CLSID clsid;
  // Holds one reference, taken at registration and released by CoRevokeClassObject or by a failed
  // listen.
  IUnknown* object;
  DWORD context;
  DWORD flags;
};

struct ComState {
  std::mutex lock;
  // Keyed by cookie and ordered, so lookups meet the entries in the order they were registered.
  std::map<DWORD, ClassEntry> classes;
  // Pre-incremented before use, so the first cookie is 1 and 0, the value a failed registration
  // leaves in *lpdwRegister, is never handed out.
  DWORD nextCookie = 0;
  // Modules loaded for activation, by the path the registry named.
  struct Loaded {
    HMODULE module;
    // Null when the module exports no DllCanUnloadNow; CoFreeUnusedLibraries then keeps that
    // module loaded.
    LPFNCANUNLOADNOW canUnload;
  };
  std::map<std::wstring, Loaded> modules;
  bool securitySet = false;
};

ComState& State() {
  // Never deleted, so the state stays valid for code that runs after other statics are destroyed.
  static auto* state = new ComState();
  return *state;
}

// The class object registered in this process for one of the contexts.
IUnknown* FindRegistered(REFCLSID clsid, DWORD context) {
  ComState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  for (auto& [cookie, e] : s.classes) {
    // A match needs the same CLSID and at least one shared context bit; the entry is AddRef'd
    // under the lock, and the caller must Release it.
    if (IsEqualCLSID(e.clsid, clsid) && (e.context & context) != 0) {
      e.object->AddRef();
      return e.object;
    }
  }
  return nullptr;
}

std::wstring ClassKeyPath(REFCLSID clsid) { return L"CLSID\\" + GuidToString(clsid); }

// The default value of HKCR\CLSID\{clsid}\<server>; nullopt for no key.
std::optional<std::wstring> ReadServerPath(REFCLSID clsid, const wchar_t* server) {
  std::wstring path = ClassKeyPath(clsid) + L"\\" + server;
  HKEY key = nullptr;
  // nullopt only when the key cannot be opened; a key with no string default value gives an empty
  // string.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  std::wstring value;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and only learns the type and the size in bytes.
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
    // The zero-filled buffer has one element more than the value needs, so the last element stays
    // 0 even if the value was stored unterminated; for example, 10 bytes give 5 + 1 = 6 elements.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
        ERROR_SUCCESS)
      value.assign(buffer.data());
  }
  RegCloseKey(key);
  return value;
}

HRESULT InprocClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  std::optional<std::wstring> path = ReadServerPath(clsid, L"InprocServer32");
  if (!path) return REGDB_E_CLASSNOTREG;
  // Only a full path is loaded: a relative name would be searched for along
  // the module path, where a look-alike could stand.
  if (path->empty() || (*path)[0] != L'/') return CO_E_DLLNOTFOUND;

  ComState& s = State();
  LPFNGETCLASSOBJECT get = nullptr;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.modules.find(*path);
    HMODULE module = it != s.modules.end() ? it->second.module : nullptr;
    if (!module) {
      // Loaded under the lock, so concurrent activations of the same path load the module once and
      // later ones reuse the cached handle.
      module = LoadLibraryW(path->c_str());
      if (!module) return CO_E_DLLNOTFOUND;
      auto fn = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
      if (!fn) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
      }
      auto can = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
      // Cached even without DllCanUnloadNow; only CoFreeUnusedLibraries removes entries.
      s.modules[*path] = ComState::Loaded{module, can};
    }
    // Looked up again so that a cached module and a freshly loaded one both reach this point with
    // the entry point.
    get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  }
  // Called outside the lock, so a DllGetClassObject that calls COM does not block on the state
  // mutex.
  return get(clsid, riid, ppv);
}

}  // namespace

size_t ComLoadedModuleCountForTests() {
  std::lock_guard<std::mutex> hold(State().lock);
  return State().modules.size();
}

}  // namespace px

extern "C" HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

extern "C" HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  // Only the apartment bit is kept, so calls that differ in other flags count as the same model.
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  auto& init = px::t_init;
  if (init.count > 0) {
    // A mismatched nested call is refused without being counted, so the thread needs no
    // CoUninitialize for it.
    if (init.model != model) return RPC_E_CHANGED_MODE;
    ++init.count;
    return S_FALSE;
  }
  init.model = model;
  init.count = 1;
  return S_OK;
}

extern "C" void CoUninitialize() {
  if (px::t_init.count > 0) --px::t_init.count;
}

extern "C" HRESULT CoInitializeSecurity(void* pSecDesc, LONG, void*, void*, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                        void*, DWORD, void*) {
  px::ComState& s = px::State();
  std::lock_guard<std::mutex> hold(s.lock);
  // Only the first call is recorded; every later one returns RPC_E_TOO_LATE, whatever its
  // arguments.
  if (s.securitySet) return RPC_E_TOO_LATE;
  s.securitySet = true;
  // Recorded only: who may call a local server is decided by its peer rule
  // (comserver.h), which no descriptor widens.
  px::detail::RecordSecurity(pSecDesc != nullptr, dwAuthnLevel, dwImpLevel);
  return S_OK;
}

extern "C" HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The class table comes before the registry, for any context.
  if (IUnknown* registered = px::FindRegistered(rclsid, dwClsContext)) {
    HRESULT hr = registered->QueryInterface(riid, ppv);
    registered->Release();
    return hr;
  }
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (dwClsContext & CLSCTX_INPROC_SERVER) {
    hr = px::InprocClassObject(rclsid, riid, ppv);
    // Falls through only when the registry has no in-process server and a local server was also
    // asked for. The result is then still REGDB_E_CLASSNOTREG, because no class object of a local
    // server is reached here.
    if (hr != REGDB_E_CLASSNOTREG || !(dwClsContext & CLSCTX_LOCAL_SERVER)) return hr;
  }
  // A class served by another process is reached object by object (one
  // connection each, CoCreateInstance); it hands out no class object here.
  return hr;
}

extern "C" HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Aggregation is accepted only when IUnknown is asked for.
  if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  // Ask in process first: the class table, then the registry's module.
  DWORD inproc = dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER);
  IClassFactory* factory = nullptr;
  if (IUnknown* registered = px::FindRegistered(rclsid, dwClsContext)) {
    hr = registered->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    registered->Release();
  } else if (inproc) {
    // Reached only when the class table has no match. The registry is consulted only for
    // in-process contexts.
    hr = px::InprocClassObject(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  }
  if (factory) {
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
  }
  // The local server is tried only when no class was found in process. Other failures return as
  // they are, such as a DLL that cannot be loaded or a registered object without IClassFactory.
  if ((dwClsContext & CLSCTX_LOCAL_SERVER) && hr == REGDB_E_CLASSNOTREG) {
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return px::detail::CreateLocalInstance(rclsid, riid, ppv);
  }
  return hr;
}

extern "C" HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                                         LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  px::ComState& s = px::State();
  DWORD cookie;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (auto& [c, e] : s.classes) {
      // Any overlap of context bits with an existing registration of the same CLSID is refused.
      if (IsEqualCLSID(e.clsid, rclsid) && (e.context & dwClsContext) != 0) return CO_E_OBJISREG;
    }
    // The entry goes in before the listener opens, because ListenLocalClass expects the table to
    // already hold it under this cookie.
    cookie = ++s.nextCookie;
    pUnk->AddRef();
    s.classes[cookie] = px::ClassEntry{rclsid, pUnk, dwClsContext, flags};
  }
  if (dwClsContext & CLSCTX_LOCAL_SERVER) {
    HRESULT hr = px::detail::ListenLocalClass(rclsid, pUnk, cookie);
    // Undoes the registration: the entry is erased, its reference is dropped, and *lpdwRegister
    // stays 0.
    if (FAILED(hr)) {
      std::lock_guard<std::mutex> hold(s.lock);
      s.classes.erase(cookie);
      pUnk->Release();
      return hr;
    }
  }
  *lpdwRegister = cookie;
  return S_OK;
}

extern "C" HRESULT CoRevokeClassObject(DWORD dwRegister) {
  px::ComState& s = px::State();
  IUnknown* object = nullptr;
  DWORD context = 0;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.classes.find(dwRegister);
    if (it == s.classes.end()) return CO_E_OBJNOTREG;
    object = it->second.object;
    context = it->second.context;
    // Erased under the lock, but the listener is stopped and the reference released after the lock
    // is dropped. A Release that re-entered COM would otherwise deadlock on the non-recursive
    // mutex.
    s.classes.erase(it);
  }
  if (context & CLSCTX_LOCAL_SERVER) px::detail::StopLocalClass(dwRegister);
  object->Release();
  return S_OK;
}

extern "C" void CoFreeUnusedLibraries() {
  px::ComState& s = px::State();
  std::vector<std::pair<std::wstring, px::ComState::Loaded>> loaded;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // A snapshot, so the unload answers can be asked without the lock.
    loaded.assign(s.modules.begin(), s.modules.end());
  }
  // Asked without the lock: a module's answer may itself call COM.
  for (const auto& [path, m] : loaded) {
    if (!m.canUnload || m.canUnload() != S_OK) continue;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      // Erased before FreeLibrary, so no activation is handed a module that is being freed.
      s.modules.erase(path);
    }
    FreeLibrary(m.module);
  }
}

extern "C" void CoFreeUnusedLibrariesEx(DWORD, DWORD) { CoFreeUnusedLibraries(); }

extern "C" HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = GUID_NULL;
  std::wstring path = std::wstring(lpszProgID) + L"\\CLSID";
  wchar_t buffer[64] = {};
  // The size is in bytes: 64 wide characters are 128 bytes. A longer value makes RegGetValueW
  // fail, which is answered with CO_E_CLASSSTRING.
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return CO_E_CLASSSTRING;
  // Any parse result other than S_OK becomes CO_E_CLASSSTRING, and *lpclsid stays GUID_NULL.
  return CLSIDFromString(buffer, lpclsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
}
