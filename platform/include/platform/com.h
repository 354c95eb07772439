// COM in one process: class factories, activation through the registry's
// HKEY_CLASSES_ROOT, the class table, task memory and the texts of HRESULTs.
//
// What it promises:
// - CoInitializeEx/CoUninitialize are bookkeeping per thread: a repeat
//   answers S_FALSE, a thread asking for the other model RPC_E_CHANGED_MODE.
//   There are no apartments: an in-process object is called on the caller's
//   thread whatever threading model its class registered, so objects reached
//   from several threads must lock for themselves (the support classes of
//   atlcom.h count references atomically for every object).
// - CoCreateInstance/CoGetClassObject for CLSCTX_INPROC_SERVER ask this
//   process's class table first (CoRegisterClassObject), then read
//   HKCR\CLSID\{clsid}\InprocServer32 (the user's classes before the
//   machine's), load that module and call its DllGetClassObject.  The module
//   path must be a full path: a relative or empty one is not searched for.
//   A module stays loaded until CoFreeUnusedLibraries finds its
//   DllCanUnloadNow answering S_OK.
// - CLSCTX_LOCAL_SERVER (and CLSCTX_ALL after the in-process attempt) reach
//   a class served by another process: see comserver.h.
//
// Not provided: apartments and message pumping, monikers, the global
// interface table, running object table, type information.
#pragma once

#include <string>

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/wintypes.h"

// ---- Contexts, registration flags, initialisation --------------------------
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
typedef DWORD CLSCTX;

#define REGCLS_SINGLEUSE 0u
#define REGCLS_MULTIPLEUSE 1u
#define REGCLS_MULTI_SEPARATE 2u
#define REGCLS_SUSPENDED 4u
#define REGCLS_SURROGATE 8u

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

// Security levels CoInitializeSecurity takes (recorded, see comserver.h).
#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5u
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_ANONYMOUS 1u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_IMP_LEVEL_DELEGATE 4u
#define EOAC_NONE 0u

// ---- Result codes ------------------------------------------------------------
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define REGDB_E_READREGDB ((HRESULT)0x80040150L)
#define REGDB_E_WRITEREGDB ((HRESULT)0x80040151L)
#define REGDB_E_KEYMISSING ((HRESULT)0x80040152L)
#define REGDB_E_IIDNOTREG ((HRESULT)0x80040155L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define CO_E_OBJNOTREG ((HRESULT)0x800401FBL)
#define CO_E_OBJISREG ((HRESULT)0x800401FCL)
#define CO_E_SERVER_EXEC_FAILURE ((HRESULT)0x80080005L)
#define CO_E_SERVER_STOPPING ((HRESULT)0x80004008L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define RPC_E_TOO_LATE ((HRESULT)0x80010119L)
#define RPC_E_DISCONNECTED ((HRESULT)0x80010108L)
#define RPC_E_CALL_CANCELED ((HRESULT)0x80010002L)
#define RPC_E_TIMEOUT ((HRESULT)0x8001011FL)
#define CO_E_WRONG_SERVER_IDENTITY ((HRESULT)0x80004015L)
#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200L)
#define CONNECT_E_ADVISELIMIT ((HRESULT)0x80040201L)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202L)
#define SELFREG_E_TYPELIB ((HRESULT)0x80040200L)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802BL)
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif
#ifndef RPC_X_BAD_STUB_DATA
#define RPC_X_BAD_STUB_DATA 1783L
#endif
#define RPC_E_SERVER_UNAVAILABLE_HR ((HRESULT)0x800706BAL)

// ---- Interfaces --------------------------------------------------------------
// Identifiers of the interfaces every COM implementation shares.
extern "C" const IID IID_IUnknown;
extern "C" const IID IID_IClassFactory;
extern "C" const IID IID_IDispatch;
extern "C" const IID IID_IConnectionPointContainer;
extern "C" const IID IID_IConnectionPoint;
extern "C" const IID IID_IEnumConnections;
extern "C" const IID IID_IEnumConnectionPoints;
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};
typedef IClassFactory* LPCLASSFACTORY;

// The function types of an in-process module's exports.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*LPFNCANUNLOADNOW)();

extern "C" {
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();
// Accepted and recorded; it never widens who may call a local server.
HRESULT CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, void* asAuthSvc, void* pReserved1, DWORD dwAuthnLevel,
                             DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities, void* pReserved3);

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
// In process (CLSCTX_INPROC_SERVER) the object answers this process's
// CoGetClassObject; with CLSCTX_LOCAL_SERVER it serves other processes too.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
// Unloads every module loaded for activation whose DllCanUnloadNow answers
// S_OK.
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

// The lock count of a local server process: live connections and module
// locks.  CoReleaseServerProcess answers the count left.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
}

namespace px {

// A short English text for an HRESULT, for messages of the tools and logs:
// "E_FAIL (0x80004005): Unspecified error".  A plain number the host
// answers (12, 170) and HRESULTs made from Win32 errors are named too;
// anything else reads "0x%08X".
std::wstring HResultText(HRESULT hr);

// Tests only: the modules CoFreeUnusedLibraries has not yet unloaded.
size_t ComLoadedModuleCountForTests();

// Holds one reference to an interface and releases it when the holder goes,
// whichever way a function leaves.  `Out()` is the `void**` that
// CoCreateInstance and QueryInterface fill.
template <class T>
struct Held {
  T* p = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Reset(); }
  void Reset() {
    if (p != nullptr) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  void** Out() { return reinterpret_cast<void**>(&p); }
};

}  // namespace px
