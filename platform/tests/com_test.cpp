/*
 * Checks how the platform's in-process COM layer registers, activates, aggregates, unloads and
 * describes the classes of a test module. Most activation tests use the ComActivation fixture,
 * which registers the module per machine before each test and asks COM to free unused libraries
 * after it. The hand-written IUnknown helpers count references but never delete themselves,
 * because they live on the stack. That lets a test read their counts after the code under test has
 * taken and returned references.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comtest.h"
#include "comtest_support.h"
#include "platform/atlcom.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace {

using px::test::RunRegsvr;
// Compared verbatim with the registered InprocServer32 value, so this must be the exact string
// that registration writes.
const std::wstring kModule = px::test::ComTestModule();
// These CLSID paths are relative to a classes root: Classes() prefixes them for HKLM or HKCU, and
// HKEY_CLASSES_ROOT takes them as they stand.
const std::wstring kWidgetKey = L"CLSID\\{6A0C1D21-3E55-4B6E-9A10-2F41770C5111}";
const std::wstring kCounterKey = L"CLSID\\{6A0C1D21-3E55-4B6E-9A10-2F41770C5112}";

// Opened for reading only to probe. Any failure, not just a missing key, counts as absent.
bool KeyExists(HKEY hive, const std::wstring& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// For example, Classes(L"CLSID") gives Software\Classes\CLSID under whichever hive the caller
// opens.
std::wstring Classes(const std::wstring& path) { return L"Software\\Classes\\" + path; }

// The byte count includes the terminating NUL, so an empty path still writes one wide character.
// ASSERT_EQ in a void helper returns only from the helper, and the calling test goes on.
void SetInproc(const std::wstring& classKey, const std::wstring& path) {
  std::wstring key = classKey + L"\\InprocServer32";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, path.c_str(),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// The HRESULT comes back through hr and the pointer as the result, so callers can assert both.
// Tests expect the pointer to be null on failure.
template <class T>
T* Create(REFCLSID clsid, REFIID iid, HRESULT* hr, IUnknown* outer = nullptr) {
  void* p = nullptr;
  *hr = CoCreateInstance(clsid, outer, CLSCTX_INPROC_SERVER, iid, &p);
  return static_cast<T*>(p);
}

// Order matters: machine registration, then the user's, then machine unregistration. That must
// leave the user's keys, so activation still succeeds from HKCU alone before the user's own
// unregistration.
TEST(ComRegistration, CommandRegistersPerMachineAndPerUserAndUnregisters) {
  ASSERT_EQ(RunRegsvr(L"\"" + kModule + L"\""), 0u);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Classes(kWidgetKey + L"\\InprocServer32")));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Classes(kCounterKey + L"\\InprocServer32")));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Classes(L"PxComTest.Widget.1")));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Classes(L"TypeLib\\{6A0C1D21-3E55-4B6E-9A10-2F41770C5121}\\1.0")));
  wchar_t path[1024] = {};
  // RegGetValueW takes the buffer size in bytes, not in characters.
  DWORD size = sizeof path;
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, (kWidgetKey + L"\\InprocServer32").c_str(), nullptr, RRF_RT_REG_SZ,
                         nullptr, path, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(path, kModule);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(L"PxComTest.Widget.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestWidget);

  // DllInstall with "USER" registers for the user only.
  ASSERT_EQ(RunRegsvr(L"/n /i:USER \"" + kModule + L"\""), 0u);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Classes(kWidgetKey + L"\\InprocServer32")));

  ASSERT_EQ(RunRegsvr(L"/u \"" + kModule + L"\""), 0u);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Classes(kWidgetKey)));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Classes(L"PxComTest.Widget.1")));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Classes(L"TypeLib\\{6A0C1D21-3E55-4B6E-9A10-2F41770C5121}")));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Classes(L"CLSID")));  // NoRemove
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Classes(kWidgetKey)));
  // The user's registration alone activates the class.
  void* widget = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget, &widget), S_OK);
  static_cast<IUnknown*>(widget)->Release();
  // The only widget is released, so this lets the module go before the user's registration is
  // removed.
  CoFreeUnusedLibraries();
  ASSERT_EQ(RunRegsvr(L"/u /n /i:user \"" + kModule + L"\""), 0u);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Classes(kWidgetKey)));

  // A module without the export, and one that is not there, fail.
  EXPECT_NE(RunRegsvr(L"\"" + px::Utf8ToWide(PX_TESTMODULE) + L"\""), 0u);
  EXPECT_NE(RunRegsvr(L"/nonexistent/libnothing.so"), 0u);
}

// An outer object that aggregates the widget.
class Outer : public IUnknown {
 public:
  // Answers IUnknown itself and forwards every other IID to the inner object, so inner must be set
  // before any other query.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Starts at 1 for the test's own hold. Release never deletes, so the count can be read after the
  // inner object borrows references.
  std::atomic<ULONG> refs{1};
  IUnknown* inner = nullptr;
};

class ComActivation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RunRegsvr(L"\"" + kModule + L"\""), 0u); }
  // Objects released during a test then do not keep their module loaded into the next test.
  void TearDown() override { CoFreeUnusedLibraries(); }
};

TEST_F(ComActivation, PlainObjectAnswersItsInterfaceMap) {
  HRESULT hr;
  ITestWidget* widget = Create<ITestWidget>(CLSID_TestWidget, IID_ITestWidget, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(widget, nullptr);
  ASSERT_EQ(widget->SetValue(7), S_OK);
  LONG v = 0;
  EXPECT_EQ(widget->GetValue(&v), S_OK);
  EXPECT_EQ(v, 7);

  IUnknown* identity = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  struct Row {
    const char* name;
    const IID* iid;
    HRESULT expected;
  };
  const Row rows[] = {
      {"ITestWidget", &IID_ITestWidget, S_OK},
      {"IDispatch", &IID_IDispatch, S_OK},
      {"IConnectionPointContainer", &IID_IConnectionPointContainer, S_OK},
      {"IUnknown", &IID_IUnknown, S_OK},
      {"ITestCounter", &IID_ITestCounter, E_NOINTERFACE},
      {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Seeded with 1 so the null check proves a refused QueryInterface wrote null rather than
    // leaving the pointer alone.
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(widget->QueryInterface(*row.iid, reinterpret_cast<void**>(&p)), row.expected);
    if (row.expected != S_OK) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    // Every interface leads back to the one IUnknown.
    IUnknown* back = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, identity);
    back->Release();
    p->Release();
  }
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  UINT count = 9;
  // IDispatch is in the interface map but has no type information behind it.
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), E_NOTIMPL);
  dispatch->Release();
  identity->Release();
  // The count reaches 0 only if every reference taken above, identity, dispatch and each looped
  // interface, was released.
  EXPECT_EQ(widget->Release(), 0u);
}

TEST_F(ComActivation, AggregatedObjectDelegatesToItsOuterObject) {
  Outer outer;
  HRESULT hr;
  // With an outer object only IID_IUnknown may be asked for. The result is the inner object's own
  // nondelegating IUnknown, which Outer forwards to.
  IUnknown* inner = Create<IUnknown>(CLSID_TestWidget, IID_IUnknown, &hr, &outer);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(inner, nullptr);
  outer.inner = inner;

  ITestWidget* widget = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_ITestWidget, reinterpret_cast<void**>(&widget)), S_OK);
  EXPECT_EQ(outer.refs.load(), 2u);  // the interface's reference is the outer object's
  IUnknown* identity = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  // Through the delegating widget interface, IUnknown resolves to the outer object, not to the
  // inner.
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  widget->Release();
  // Trace: 1, then 2 from the widget's QueryInterface, 3 from the identity, and two releases bring
  // it back to 1, so both references landed on Outer.
  EXPECT_EQ(outer.refs.load(), 1u);

  // Asking the class for anything but IUnknown with an outer object fails.
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, &outer, CLSCTX_INPROC_SERVER, IID_ITestWidget, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // The widget dies with this release; it never held a reference on Outer.
  EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(ComActivation, UnusedModuleUnloadsOnlyWhenNoObjectLives) {
  HRESULT hr;
  ITestCounter* counter = Create<ITestCounter>(CLSID_TestCounter, IID_ITestCounter, &hr);
  ASSERT_EQ(hr, S_OK);
  LONG n = 0;
  // Two calls to Next leave n at 2, so the counter starts from zero in a fresh object.
  counter->Next(&n);
  counter->Next(&n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(px::ComLoadedModuleCountForTests(), 1u);
  // This export of the test module reports its live objects. It is found through the
  // already-loaded handle, so the lookup loads nothing.
  auto live = reinterpret_cast<PxComTestLiveObjectsFn>(
      GetProcAddress(GetModuleHandleW(kModule.c_str()), "PxComTestLiveObjects"));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live(), 1);

  CoFreeUnusedLibraries();
  EXPECT_EQ(px::ComLoadedModuleCountForTests(), 1u);
  EXPECT_NE(GetModuleHandleW(kModule.c_str()), nullptr);

  // A LockServer lock keeps it too.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // After the factory and the counter are released, this lock alone must keep the module loaded.
  factory->LockServer(TRUE);
  factory->Release();
  counter->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(px::ComLoadedModuleCountForTests(), 1u);
  // A second class object is needed to drop the lock; getting it works because the module is still
  // loaded.
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory->Release();

  CoFreeUnusedLibraries();
  // The module unloads only now, with no live object and no lock, and its handle disappears with
  // it.
  EXPECT_EQ(px::ComLoadedModuleCountForTests(), 0u);
  EXPECT_EQ(GetModuleHandleW(kModule.c_str()), nullptr);
}

TEST_F(ComActivation, FailuresAnswerTheirCodes) {
  const CLSID probe = *px::ParseGuid(L"{6A0C1D21-3E55-4B6E-9A10-2F41770C51FF}");
  const std::wstring probeKey = L"CLSID\\{6A0C1D21-3E55-4B6E-9A10-2F41770C51FF}";
  struct Row {
    const char* name;
    const wchar_t* path;  // null: no InprocServer32 key
    HRESULT expected;
  };
  const std::wstring testModule = px::Utf8ToWide(PX_TESTMODULE);
  // Only the real module's file name: even a name that exists is refused when it is not an
  // absolute path.
  const std::wstring relative = std::filesystem::path(PX_COMTEST_MODULE).filename().wstring();
  const Row rows[] = {
      {"no key", nullptr, REGDB_E_CLASSNOTREG},
      {"empty path", L"", CO_E_DLLNOTFOUND},
      {"relative path", relative.c_str(), CO_E_DLLNOTFOUND},
      {"missing file", L"/nonexistent/libpx_nothing.so", CO_E_DLLNOTFOUND},
      {"module without DllGetClassObject", testModule.c_str(), CO_E_ERRORINDLL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from no key, so it inherits nothing from the row before. A null path leaves
    // the key absent.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, probeKey.c_str());
    if (row.path) SetInproc(probeKey, row.path);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), row.expected);
    EXPECT_EQ(p, nullptr);
  }
  // The counter refuses aggregation.
  Outer outer;
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // The refused aggregation took no reference on Outer and left none behind.
  EXPECT_EQ(outer.refs.load(), 1u);
}

TEST_F(ComActivation, ConnectionPointKeepsSinksAndFiresInProcess) {
  // The connection point's AddRef on Advise and its Release on Unadvise show in refs; ending at 1
  // shows they balance.
  struct Sink : ITestWidgetEvents {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
      if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITestWidgetEvents)) {
        *ppv = this;
        AddRef();
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Changed(LONG value) override {
      seen.push_back(value);
      return S_OK;
    }
    ULONG refs = 1;
    std::vector<LONG> seen;
  } sink;

  HRESULT hr;
  ITestWidget* widget = Create<ITestWidget>(CLSID_TestWidget, IID_ITestWidget, &hr);
  ASSERT_EQ(hr, S_OK);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(IID_ITestCounter, &point), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID_ITestWidgetEvents, &point), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  // Fires Changed(3) while advised. SetValue(4) comes after Unadvise and must reach nobody, so
  // seen holds only 3.
  widget->SetValue(3);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // A cookie stops being valid once it has been unadvised.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  widget->SetValue(4);
  EXPECT_EQ(sink.seen, std::vector<LONG>{3});
  EXPECT_EQ(sink.refs, 1u);
  point->Release();
  container->Release();
  EXPECT_EQ(widget->Release(), 0u);
}

// A class object registered in this process answers before the registry.
class LocalFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Always fails with a distinctive code and counts its calls, so the test can tell that this
  // factory answered rather than the module.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** ppv) override {
    ++created;
    *ppv = nullptr;
    return E_ABORT;  // recognisable
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  std::atomic<ULONG> refs{1};
  int created = 0;
};

TEST_F(ComActivation, ClassTableAnswersFirstUntilRevoked) {
  LocalFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestWidget, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  DWORD second = 0;
  // While the first registration stands, the same CLSID cannot be registered again, even with the
  // same factory.
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestWidget, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &second),
            CO_E_OBJISREG);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget, &p), E_ABORT);
  EXPECT_EQ(factory.created, 1);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  // Revoking returned whatever references the class table took on registration.
  EXPECT_EQ(factory.refs.load(), 1u);
  // With the local factory revoked, activation falls back to the registry and the module.
  ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
}

// Trace: the first MTA init returns S_OK, the repeat S_FALSE, and the switch to STA
// RPC_E_CHANGED_MODE. Only the two successful inits are balanced by the two CoUninitialize calls.
TEST(ComInitialize, RepeatAndModeChangeAreCounted) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  // Another thread chooses its own model.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            S_OK);
}

// Reference counts reached from many threads at once end at zero exactly once.
std::atomic<int> g_destroyed{0};
class Shared : public CComObjectRootEx<CComSingleThreadModel>, public ITestCounter {
 public:
  // Counts destructions; the test resets the counter each round and expects exactly one.
  ~Shared() { ++g_destroyed; }
  BEGIN_COM_MAP(Shared)
  COM_INTERFACE_ENTRY(ITestCounter)
  END_COM_MAP()
  HRESULT STDMETHODCALLTYPE Next(LONG*) override { return S_OK; }
};

TEST(ComRefCount, ManyThreadsEndAtZeroExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    g_destroyed = 0;
    CComObject<Shared>* object = nullptr;
    // ATL's CreateInstance leaves the count at 0, so the eight AddRefs make it 8. Each thread's
    // final Release takes one away, and the eighth reaches 0 and deletes the object.
    ASSERT_EQ(CComObject<Shared>::CreateInstance(&object), S_OK);
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) object->AddRef();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([object] {
        for (int j = 0; j < 2000; ++j) {
          ITestCounter* c = nullptr;
          object->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&c));
          // Each QueryInterface and Release pair leaves the count where it was, but it races with
          // the other threads' changes.
          c->Release();
        }
        object->Release();  // each thread drops its own reference; the last deletes
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_destroyed.load(), 1);
  }
}

TEST(ComText, HResultTextNamesTheCodesTheSystemShows) {
  struct Row {
    HRESULT hr;
    const wchar_t* text;
  };
  // Named codes give name, hex and text. Small positive codes print in decimal first. Codes known
  // only by their text print hex then text, and codes with no text print hex alone.
  const Row rows[] = {
      {E_FAIL, L"E_FAIL (0x80004005): Unspecified error"},
      {E_NOTIMPL, L"E_NOTIMPL (0x80004001): Not implemented"},
      {REGDB_E_CLASSNOTREG, L"REGDB_E_CLASSNOTREG (0x80040154): Class not registered"},
      {CO_E_CLASSSTRING, L"CO_E_CLASSSTRING (0x800401F3): Invalid class string"},
      {12, L"12 (0x0000000C): The host control code failed"},
      {170, L"170 (0x000000AA): The scanner is in use by another application"},
      {static_cast<HRESULT>(0xE0010001u), L"0xE0010001: The scanner is not locked by this client"},
      {HRESULT_FROM_WIN32(2), L"0x80070002: Windows error 2"},
      // What the scanner host answers a client past its bounds says what
      // happened and what to do, not a number.
      {static_cast<HRESULT>(0x80070718u),
       L"ERROR_NOT_ENOUGH_QUOTA (0x80070718): This user's share of the server's memory is used up; close other "
       L"applications of this user that use it, or ask for less at a time, and try again"},
      {static_cast<HRESULT>(0x80070004u),
       L"ERROR_TOO_MANY_OPEN_FILES (0x80070004): The server has no file or connection left to give; try again when "
       L"other applications have finished"},
      {static_cast<HRESULT>(0x800710F0u),
       L"ERROR_MESSAGE_EXCEEDS_MAX_SIZE (0x800710F0): The request is larger than the server takes for this call; ask "
       L"for less at a time"},
      {static_cast<HRESULT>(0x12345678), L"0x12345678"},
  };
  for (const Row& row : rows) EXPECT_EQ(px::HResultText(row.hr), row.text);
}

}  // namespace
