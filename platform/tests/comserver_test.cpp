#include "platform/comserver.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "../src/access.h"
#include "comtest.h"
#include "comtest_support.h"
#include "platform/atlcom.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/guid.h"
#include "platform/root.h"
#include "px_test.h"
#include "px_test_layout.h"

namespace {

// ---- The test server program ------------------------------------------------------
// Started by activation with "-Embedding"; writes what happens to a log in
// the root, serves CLSID_TestServer until idle for 2 s of the platform clock.
std::filesystem::path LogPath() { return px::RootFolder() / "com-server.log"; }

void Log(const std::string& line) {
  std::ofstream(LogPath(), std::ios::app) << line << std::endl;
}

std::vector<std::string> LogLines() {
  std::ifstream in(LogPath());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

size_t CountLines(const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : LogLines()) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Waits (real time, bounded) until the log holds `prefix` `count` times.
bool WaitForLog(const std::string& prefix, size_t count = 1, int ms = 10000) {
  return px::test::WaitUntil([&] { return CountLines(prefix) >= count; }, std::chrono::milliseconds(ms),
                             std::chrono::milliseconds(5));
}

std::atomic<LONG> g_serverLive{0};
// Set by a client's call: the server ends its service (ComTestServer endserved).
HANDLE g_endService = nullptr;

class CTestServerObject : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CTestServerObject, &CLSID_TestServer>,
                          public ITestArgs {
 public:
  DECLARE_NOT_AGGREGATABLE(CTestServerObject)
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CTestServerObject)
  COM_INTERFACE_ENTRY(ITestArgs)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    px::ComCallerIdentity who{};
    // The factory runs with the caller known.
    if (px::CoGetCallerIdentity(&who) == S_OK) {
      creator_ = who.processId;
      CloseHandle(who.process);
    }
    ++g_serverLive;
    Log("created " + std::to_string(creator_));
    return S_OK;
  }
  void FinalRelease() {
    --g_serverLive;
    Log("released " + std::to_string(creator_));
  }

  HRESULT STDMETHODCALLTYPE Ping() override { return S_OK; }

  HRESULT STDMETHODCALLTYPE Control(LONG code, BSTR in, BSTR* out, VARIANT* bufIn, VARIANT* bufOut) override {
    switch (code) {
      case 1:  // echo both ways
        if (out) *out = in ? SysAllocStringLen(in, SysStringLen(in)) : nullptr;
        if (bufOut && bufIn) VariantCopy(bufOut, bufIn);
        return S_OK;
      case 2:  // the data field written without the type
        if (bufOut) bufOut->llVal = 0x1122334455667788LL;
        return 12;
      case 3:  // nothing written
        return 170;
      case 4:
        if (out) *out = SysAllocString(L"");
        return S_FALSE;
      case 5: {  // what the server saw
        std::wostringstream s;
        s << (in ? L"text " + std::to_wstring(SysStringLen(in)) : std::wstring(L"null")) << L";";
        s << (out ? L"out" : L"no-out") << L";";
        for (VARIANT* v : {bufIn, bufOut}) {
          if (!v) {
            s << L"null;";
            continue;
          }
          s << L"vt " << v->vt << L" data " << std::hex << v->ullVal << std::dec;
          if (v->vt == (VT_ARRAY | VT_UI1) && v->parray) {
            SAFEARRAY* a = v->parray;
            s << L" dims " << a->cDims << L" cb " << a->cbElements << L" fixed "
              << ((a->fFeatures & FADF_FIXEDSIZE) ? 1 : 0);
            size_t cells = 1;
            for (USHORT i = 0; i < a->cDims; ++i) {
              s << L" [" << a->rgsabound[i].lLbound << L"+" << a->rgsabound[i].cElements << L"]";
              cells *= a->rgsabound[i].cElements;
            }
            unsigned sum = 0;
            for (size_t i = 0; i < cells; ++i) sum += static_cast<BYTE*>(a->pvData)[i];
            s << L" sum " << sum;
          }
          s << L";";
        }
        if (out) *out = SysAllocString(s.str().c_str());
        return S_OK;
      }
      case 6:  // a new array in place of the one given, the old not freed
        if (bufOut) {
          bufOut->vt = VT_ARRAY | VT_UI1;
          bufOut->parray = SafeArrayCreateVector(VT_UI1, 0, 3);
          static_cast<BYTE*>(bufOut->parray->pvData)[2] = 9;
        }
        return S_OK;
      default:
        return E_INVALIDARG;
    }
  }

  HRESULT STDMETHODCALLTYPE Add(LONG a, LONGLONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = static_cast<LONG>(a + b);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Info(LONG what, LONG* value) override {
    if (!value) return E_POINTER;
    switch (what) {
      case 0:
        *value = static_cast<LONG>(getpid());
        return S_OK;
      case 1: {
        px::ComCallerIdentity who{};
        HRESULT hr = px::CoGetCallerIdentity(&who);
        if (FAILED(hr)) return hr;
        // The handle is the caller's process: alive while it calls.
        bool alive = WaitForSingleObject(who.process, 0) == WAIT_TIMEOUT;
        CloseHandle(who.process);
        *value = alive && who.user == geteuid() ? static_cast<LONG>(who.processId) : -1;
        return S_OK;
      }
      case 2:
        *value = g_serverLive.load();
        return S_OK;
      case 3:
        Log("waiting");
        Sleep(static_cast<DWORD>(*value));
        Log("returned");
        *value = 0;
        return S_OK;
      case 4: {  // waits until the test sets the release event
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxComTestRelease");
        Log("waiting");
        WaitForSingleObject(release, INFINITE);
        CloseHandle(release);
        Log("returned");
        return S_OK;
      }
      case 5:  // the server's clock runs *value times faster than real time
        px::SetTimeScale(*value);
        return S_OK;
      case 6:  // the server ends its service
        if (!g_endService) return E_UNEXPECTED;
        SetEvent(g_endService);
        return S_OK;
      default:
        return E_INVALIDARG;
    }
  }

 private:
  DWORD creator_ = 0;
};

OBJECT_ENTRY_AUTO(CLSID_TestServer, CTestServerObject)

class CTestServerModule : public CAtlExeModuleT<CTestServerModule> {};

PX_TEST_CHILD(ComTestServer) {
  bool embedding = false;
  for (const auto& a : args) {
    if (a == "-Embedding") embedding = true;
    if (a == "refuse") px::SetForeignPeersForTests(true);
    if (a == "bysession") px::SetPeerUserBySessionForTests(true);
    // "limits=<per user>,<in all>,<activation ms>[,<frame ms>,<reply ms>]"
    px::LocalServerLimits limits;
    if (std::sscanf(a.c_str(), "limits=%u,%u,%u,%u,%u", &limits.connectionsPerUser, &limits.connectionsInAll,
                    &limits.activationMs, &limits.frameMs, &limits.replyMs) >= 3)
      px::SetLocalServerLimitsForTests(limits);
    // "quota=<bytes>,<descriptors>[,<bytes in all>,<kept for others>,<each
    // user has>]": each peer user's share, and the memory of all.
    px::PeerQuotaLimits quota;
    unsigned long long bytes = 0, inAll = 0, kept = 0, each = 0;
    const int quotaFields = std::sscanf(a.c_str(), "quota=%llu,%u,%llu,%llu,%llu", &bytes, &quota.descriptorsPerUser,
                                        &inAll, &kept, &each);
    if (quotaFields >= 2) {
      quota.bytesPerUser = bytes;
      if (quotaFields == 5) {
        quota.bytesInAll = inAll;
        quota.bytesKeptForOthers = kept;
        quota.bytesEachUserHas = each;
      }
      px::SetPeerQuotaLimitsForTests(quota);
    }
    // "nofile=<n>": a process that may not open more than n files.
    unsigned nofile = 0;
    if (std::sscanf(a.c_str(), "nofile=%u", &nofile) == 1) {
      const rlimit limit{nofile, nofile};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  if (!embedding) return 3;
  const bool endServed = std::find(args.begin(), args.end(), "endserved") != args.end();
  if (endServed) g_endService = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Log("start " + std::to_string(getpid()));
  CTestServerModule module;
  if (FAILED(module.RegisterClassObjects())) return 5;
  if (endServed) {
    // As a service ends: its classes revoked, then its connections.
    WaitForSingleObject(g_endService, INFINITE);
    module.RevokeClassObjects();
    px::EndServedConnections();
    Log("ended");
    return 0;
  }
  module.WaitForIdle(2000);
  module.RevokeClassObjects();
  Log("exit " + std::to_string(getpid()));
  return 0;
}

// A client in its own process that calls a long wait and gets killed in it.
PX_TEST_CHILD(ComTestClient) {
  ITestArgs* object = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestArgs,
                              reinterpret_cast<void**>(&object))))
    return 2;
  LONG wait = 60000;
  object->Info(3, &wait);
  return 0;
}

const std::wstring kServerKey = L"CLSID\\{6A0C1D21-3E55-4B6E-9A10-2F41770C5114}\\LocalServer32";

std::wstring SelfPath() {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return px::Utf8ToWide(std::string(self, n > 0 ? static_cast<size_t>(n) : 0));
}

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2 s of idle time pass in 100 ms.
    px::SetTimeScale(20);
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::test::ComTestModule() + L"\""), 0u);
    SetServer(L"");
  }
  void SetServer(const std::wstring& extra) {
    px::test::SetDefaultValue(HKEY_CLASSES_ROOT, kServerKey,
                              L"\"" + SelfPath() + L"\" --px-child=ComTestServer" + extra);
  }
  static ITestArgs* Activate(HRESULT* hr) {
    void* p = nullptr;
    *hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestArgs, &p);
    return static_cast<ITestArgs*>(p);
  }
  static LONG ServerPid(ITestArgs* a) {
    LONG pid = 0;
    EXPECT_EQ(a->Info(0, &pid), S_OK);
    return pid;
  }
};

TEST_F(LocalServer, ConcurrentActivationsStartOneServerThatEndsWhenIdle) {
  // The server started for the third activation waits 2 s of the clock
  // for it before it ends idle.  At 20 times that was 100 ms, less than an
  // activation may take under load from its start of the server (a fork of
  // a sanitized process and its end) to its connect: the server ended
  // first and the activation failed, or started a server again.  At 4
  // times it is 0.5 s, and the start has 7.5 s.
  px::SetTimeScale(4);
  ITestArgs* first = nullptr;
  ITestArgs* second = nullptr;
  HRESULT hr1 = E_FAIL, hr2 = E_FAIL;
  std::thread a([&] { first = Activate(&hr1); });
  std::thread b([&] { second = Activate(&hr2); });
  a.join();
  b.join();
  ASSERT_EQ(hr1, S_OK);
  ASSERT_EQ(hr2, S_OK);
  LONG pid = ServerPid(first);
  EXPECT_NE(pid, static_cast<LONG>(getpid()));
  EXPECT_EQ(ServerPid(second), pid);
  EXPECT_EQ(CountLines("start"), 1u);
  // The folder and the class's socket are closed to others.
  namespace fs = std::filesystem;
  const fs::path folder = px::RootFolder() / "com";
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0770));
  EXPECT_EQ(fs::status(folder / px::GuidToUtf8(CLSID_TestServer)).permissions() & fs::perms::all, fs::perms(0660));
  // Two objects, one connection each; the caller is known to the server.
  LONG live = 0, caller = 0;
  EXPECT_EQ(first->Info(2, &live), S_OK);
  EXPECT_EQ(live, 2);
  EXPECT_EQ(first->Info(1, &caller), S_OK);
  EXPECT_EQ(caller, static_cast<LONG>(getpid()));
  EXPECT_EQ(CountLines("created " + std::to_string(getpid())), 2u);

  // Other interfaces: IUnknown is the proxy's identity; one without a
  // marshaller is refused here.
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
  ITestArgs* again = nullptr;
  ASSERT_EQ(u1->QueryInterface(IID_ITestArgs, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, first);
  ASSERT_EQ(again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
  EXPECT_EQ(u1, u2);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(first->QueryInterface(IID_ITestUnmarshalled, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  u1->Release();
  u2->Release();
  again->Release();

  // The final releases end the connections; the idle server ends.
  first->Release();
  EXPECT_TRUE(WaitForLog("released", 1));
  second->Release();
  ASSERT_TRUE(WaitForLog("exit"));

  // The next activation starts a fresh server.
  HRESULT hr;
  ITestArgs* third = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_NE(ServerPid(third), pid);
  EXPECT_EQ(CountLines("start"), 2u);
  third->Release();
}

TEST_F(LocalServer, ActivationFailures) {
  // A program in a folder any user may write: whoever activates the class
  // would run what another user put there.
  const std::filesystem::path open = px::test::Root() / "open";
  std::filesystem::create_directories(open);
  std::filesystem::copy_file("/bin/true", open / "px_server");
  chmod(open.c_str(), 0777);
  const std::wstring planted = px::Utf8ToWide((open / "px_server").string());
  struct Row {
    const char* name;
    const wchar_t* command;  // null: no LocalServer32 key
    const IID* iid;
    HRESULT expected;
  };
  const Row rows[] = {
      {"no LocalServer32", nullptr, &IID_ITestArgs, REGDB_E_CLASSNOTREG},
      {"missing program", L"/nonexistent/px_server", &IID_ITestArgs, CO_E_SERVER_EXEC_FAILURE},
      {"relative program", L"px_server", &IID_ITestArgs, CO_E_SERVER_EXEC_FAILURE},
      {"program that ends without registering", L"/bin/true", &IID_ITestArgs, CO_E_SERVER_EXEC_FAILURE},
      // 30 s of the clock at 20 times: 1.5 s.
      {"program that never registers", L"/bin/sh -c \"sleep 2\"", &IID_ITestArgs, CO_E_SERVER_EXEC_FAILURE},
      {"interface without a marshaller", L"/bin/true", &IID_ITestUnmarshalled, E_NOINTERFACE},
      {"program another user could have placed", planted.c_str(), &IID_ITestArgs, E_ACCESSDENIED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kServerKey.c_str());
    if (row.command) px::test::SetDefaultValue(HKEY_CLASSES_ROOT, kServerKey, row.command);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, *row.iid, &p), row.expected);
    EXPECT_EQ(p, nullptr);
  }
  // CLSCTX_ALL reaches the local server when no module serves the class.
  SetServer(L"");
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_ALL, IID_ITestArgs, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
}

// Texts: NULL and "" stay apart, embedded NULs and characters beyond the
// BMP survive, both ways.
void TextsTravelEachWay(ITestArgs* a) {
  const std::wstring withNul(L"a\0b\U0001F600c", 5);
  struct TextRow {
    const char* name;
    BSTR in;
  };
  CComBSTR empty(L"");
  CComBSTR nul(static_cast<int>(withNul.size()), withNul.c_str());
  const TextRow texts[] = {{"null", nullptr}, {"empty", empty.m_str}, {"embedded NUL", nul.m_str}};
  for (const TextRow& row : texts) {
    SCOPED_TRACE(row.name);
    BSTR out = reinterpret_cast<BSTR>(0);
    VARIANT vin, vout;
    VariantInit(&vin);
    VariantInit(&vout);
    ASSERT_EQ(a->Control(1, row.in, &out, &vin, &vout), S_OK);
    EXPECT_EQ(out == nullptr, row.in == nullptr);
    EXPECT_EQ(SysStringLen(out), SysStringLen(row.in));
    if (out && row.in) {
      EXPECT_EQ(std::wmemcmp(out, row.in, SysStringLen(out)), 0);
    }
    SysFreeString(out);
  }
}

// VARIANTs: every kind both ways; the data field travels whatever the
// type says.
void VariantsOfEveryKindTravelEachWay(ITestArgs* a) {
  struct VariantRow {
    const char* name;
    VARTYPE vt;
    LONGLONG data;
  };
  const VariantRow variants[] = {{"empty with data", VT_EMPTY, 0x0102030405060708LL},
                                 {"I4", VT_I4, -5},
                                 {"UI4", VT_UI4, 0xFFFFFFF0LL},
                                 {"I8", VT_I8, -0x123456789ALL},
                                 {"BOOL", VT_BOOL, static_cast<SHORT>(VARIANT_TRUE)}};
  for (const VariantRow& row : variants) {
    SCOPED_TRACE(row.name);
    VARIANT vin, vout;
    VariantInit(&vin);
    VariantInit(&vout);
    vin.vt = row.vt;
    vin.llVal = row.data;
    BSTR out = nullptr;
    ASSERT_EQ(a->Control(1, nullptr, &out, &vin, &vout), S_OK);
    EXPECT_EQ(vout.vt, row.vt);
    EXPECT_EQ(vout.llVal, row.data);
    // Written without its type: the type stays, the data arrives.
    VARIANT typed;
    VariantInit(&typed);
    typed.vt = VT_UI4;
    typed.llVal = 0;
    EXPECT_EQ(a->Control(2, nullptr, nullptr, &vin, &typed), 12);
    EXPECT_EQ(typed.vt, VT_UI4);
    EXPECT_EQ(typed.llVal, 0x1122334455667788LL);
  }
}

// Arrays reach the server as sent: lower bound 1, two dimensions, the
// fixed-size flag; then back.
void ArraysTravelAsSentAndBack(ITestArgs* a) {
  SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, -4}};
  SAFEARRAY* two = SafeArrayCreate(VT_UI1, 2, bounds);
  two->fFeatures |= FADF_FIXEDSIZE;
  for (int i = 0; i < 6; ++i) static_cast<BYTE*>(two->pvData)[i] = static_cast<BYTE>(i + 1);
  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY | VT_UI1;
  arr.parray = two;
  VARIANT vec;
  VariantInit(&vec);
  vec.vt = VT_ARRAY | VT_UI1;
  vec.parray = SafeArrayCreateVector(VT_UI1, 1, 4);
  BSTR seen = nullptr;
  ASSERT_EQ(a->Control(5, nullptr, &seen, &arr, &vec), S_OK);
  std::wstring expect = L"null;out;vt 8209 data ";
  ASSERT_NE(seen, nullptr);
  std::wstring text(seen);
  EXPECT_NE(text.find(L"dims 2 cb 1 fixed 1 [" + std::to_wstring(two->rgsabound[0].lLbound) + L"+" +
                      std::to_wstring(two->rgsabound[0].cElements) + L"] [" +
                      std::to_wstring(two->rgsabound[1].lLbound) + L"+" +
                      std::to_wstring(two->rgsabound[1].cElements) + L"] sum 21"),
            std::wstring::npos)
      << text;
  EXPECT_NE(text.find(L"dims 1 cb 1 fixed 0 [1+4] sum 0"), std::wstring::npos) << text;
  SysFreeString(seen);
  // Echoed back into the caller's VARIANT, replacing (and freeing) its array.
  seen = nullptr;
  ASSERT_EQ(a->Control(1, nullptr, &seen, &arr, &vec), S_OK);
  ASSERT_EQ(vec.vt, VT_ARRAY | VT_UI1);
  ASSERT_EQ(vec.parray->cDims, 2);
  EXPECT_EQ(vec.parray->rgsabound[0].lLbound, two->rgsabound[0].lLbound);
  EXPECT_EQ(std::memcmp(vec.parray->pvData, two->pvData, 6), 0);
  // The server replaces an array without freeing ours: nothing leaks.
  ASSERT_EQ(a->Control(6, nullptr, nullptr, &arr, &vec), S_OK);
  ASSERT_EQ(vec.parray->cDims, 1);
  EXPECT_EQ(static_cast<BYTE*>(vec.parray->pvData)[2], 9);
  VariantClear(&arr);
  VariantClear(&vec);
}

// Results pass unchanged; unwritten outs stay as they were; null out
// pointers reach the server as null.
void ResultsAndUnwrittenOutsPassUnchanged(ITestArgs* a) {
  BSTR kept = SysAllocString(L"mine");
  BSTR before = kept;
  VARIANT untouched;
  VariantInit(&untouched);
  untouched.vt = VT_I4;
  untouched.lVal = 77;
  EXPECT_EQ(a->Control(3, nullptr, &kept, &untouched, &untouched), 170);
  EXPECT_EQ(kept, before);
  EXPECT_EQ(untouched.lVal, 77);
  SysFreeString(kept);
  BSTR emptyOut = nullptr;
  EXPECT_EQ(a->Control(4, nullptr, &emptyOut, nullptr, nullptr), S_FALSE);
  ASSERT_NE(emptyOut, nullptr);
  EXPECT_EQ(SysStringLen(emptyOut), 0u);
  SysFreeString(emptyOut);
  BSTR where = nullptr;
  ASSERT_EQ(a->Control(5, nullptr, &where, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(where), L"null;out;null;null;");
  SysFreeString(where);
}

// A call with plain numbers, and one with no place for its result.
void NumbersAndANullResult(ITestArgs* a) {
  LONG sum = 0;
  EXPECT_EQ(a->Add(40, 0x100000002LL, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(a->Add(1, 2, nullptr), E_POINTER);
}

TEST_F(LocalServer, ArgumentKindsTravelEachWay) {
  HRESULT hr;
  ITestArgs* a = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  const struct {
    const char* name;
    void (*step)(ITestArgs*);
  } steps[] = {
      {"texts", TextsTravelEachWay},
      {"VARIANTs", VariantsOfEveryKindTravelEachWay},
      {"arrays", ArraysTravelAsSentAndBack},
      {"results and unwritten outs", ResultsAndUnwrittenOutsPassUnchanged},
      {"numbers", NumbersAndANullResult},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.step(a);
    if (HasFatalFailure()) break;
  }
  a->Release();
}

TEST_F(LocalServer, ClientKilledDuringCallReleasesTheObjectOnceTheCallReturns) {
  pid_t client = px::test::StartChild("ComTestClient");
  ASSERT_TRUE(WaitForLog("waiting"));
  kill(client, SIGKILL);
  px::test::WaitChild(client);
  // 60 s of the clock at 20 times pass in 3 s.
  ASSERT_TRUE(WaitForLog("released " + std::to_string(client), 1, 20000));
  std::vector<std::string> lines = LogLines();
  size_t returned = 0, released = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "returned") returned = i;
    if (lines[i] == "released " + std::to_string(client)) released = i;
  }
  EXPECT_GT(returned, 0u);
  EXPECT_GT(released, returned);
}

// The end of a service waits for every connection's thread to let go of
// its objects, a call in flight first returning: the objects reach the
// server's own, which go once the service has ended (a host stopped in the
// middle of a scan released its clients' scanners into a module already
// destroyed, and died of it).  A call that waits longer than the end's
// bound (a lock asked for with a client's larger time-out) has its wait
// cut off by the end, and returns in time too.
TEST_F(LocalServer, TheEndOfAServiceWaitsForItsConnectionsToReleaseTheirObjects) {
  SetServer(L" endserved");
  struct Row {
    const char* name;
    LONG what;  // the call in flight: 3 sleeps *value ms, 4 waits for an event nobody sets
    LONG value;
  };
  const Row rows[] = {
      {"a call that sleeps within the bound", 3, 4000},  // 200 ms of real time
      {"a call that waits without end", 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(LogPath());
    HRESULT hr = S_OK;
    ITestArgs* busy = Activate(&hr);
    ASSERT_EQ(hr, S_OK);
    ITestArgs* stopper = Activate(&hr);
    ASSERT_EQ(hr, S_OK);
    std::thread call([busy, row] {
      LONG value = row.value;
      busy->Info(row.what, &value);  // its reply goes nowhere
    });
    ASSERT_TRUE(WaitForLog("waiting"));
    LONG none = 0;
    // The end may come before this call's own reply has gone.
    const HRESULT asked = stopper->Info(6, &none);
    EXPECT_TRUE(asked == S_OK || asked == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)) << std::hex << asked;
    ASSERT_TRUE(WaitForLog("ended"));
    call.join();
    busy->Release();
    stopper->Release();
    const std::vector<std::string> lines = LogLines();
    const auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const std::string released = "released " + std::to_string(getpid());
    EXPECT_LT(at("returned"), at("ended")) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.begin() + at("ended"), released), 2) << ::testing::PrintToString(lines);
  }
}

TEST_F(LocalServer, OneClientsLongCallDoesNotHoldUpAnother) {
  HRESULT hr;
  ITestArgs* slow = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxComTestRelease");
  std::atomic<bool> slowDone{false};
  std::thread waiter([&] {
    LONG unused = 0;
    slow->Info(4, &unused);
    slowDone = true;
  });
  ASSERT_TRUE(WaitForLog("waiting"));
  ITestArgs* quick = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  LONG sum = 0;
  EXPECT_EQ(quick->Add(1, 2, &sum), S_OK);
  EXPECT_EQ(quick->Ping(), S_OK);
  // The second client was answered while the first still waits.
  EXPECT_FALSE(slowDone.load());
  quick->Release();
  SetEvent(release);
  waiter.join();
  CloseHandle(release);
  EXPECT_TRUE(slowDone.load());
  slow->Release();
}

TEST_F(LocalServer, ServerKilledDuringCallFailsTheCallThenDisconnects) {
  HRESULT hr;
  ITestArgs* a = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  LONG pid = ServerPid(a);
  std::atomic<HRESULT> inCall{S_FALSE};
  std::thread caller([&] {
    LONG wait = 10000000;
    inCall = a->Info(3, &wait);
  });
  ASSERT_TRUE(WaitForLog("waiting"));
  kill(pid, SIGKILL);
  // Bounded: the call must come back by itself.
  for (int i = 0; i < 2000 && inCall.load() == S_FALSE; ++i) usleep(5000);
  EXPECT_EQ(inCall.load(), static_cast<HRESULT>(0x800706BAu));
  caller.join();
  EXPECT_EQ(a->Ping(), RPC_E_DISCONNECTED);
  a->Release();
}

TEST_F(LocalServer, ServerGoneBetweenCallsFailsTheNextCallWithoutSigpipe) {
  HRESULT hr;
  ITestArgs* a = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  HANDLE server = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(ServerPid(a)));
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(TerminateProcess(server, 9));
  ASSERT_EQ(WaitForSingleObject(server, INFINITE), WAIT_OBJECT_0);
  CloseHandle(server);
  // Writing to the closed connection raises no SIGPIPE here.
  CComBSTR big(100000);
  EXPECT_EQ(a->Control(1, big, nullptr, nullptr, nullptr), static_cast<HRESULT>(0x800706BAu));
  EXPECT_EQ(a->Ping(), RPC_E_DISCONNECTED);
  a->Release();
}

TEST_F(LocalServer, CallsFromManyThreadsOnOneProxyGoOneAfterAnother) {
  HRESULT hr;
  ITestArgs* a = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        LONG sum = -1;
        if (a->Add(t * 1000, i, &sum) != S_OK || sum != t * 1000 + i) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  a->Release();
}

TEST_F(LocalServer, PeerRefusedByTheCredentialCheckGetsNoObject) {
  SetServer(L" refuse");
  HRESULT hr;
  ITestArgs* a = Activate(&hr);
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_EQ(a, nullptr);
  ASSERT_TRUE(WaitForLog("start"));
  EXPECT_EQ(CountLines("created"), 0u);
}

// A raw socket speaking to the test server.
int RawConnect() {
  std::string path = (px::RootFolder() / "com" / px::GuidToUtf8(CLSID_TestServer)).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendRaw(int fd, uint32_t method, const std::vector<uint8_t>& payload, uint32_t length = UINT32_MAX) {
  px::ComFrameHeader h{length == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length, method, 7, 0};
  send(fd, &h, sizeof h, MSG_NOSIGNAL);
  if (!payload.empty()) send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
}

// Reads one reply's HRESULT; 0xDEAD for a closed connection.
uint32_t ReadResult(int fd) {
  px::ComFrameHeader h{};
  if (recv(fd, &h, sizeof h, MSG_WAITALL) != sizeof h) return 0xDEAD;
  std::vector<uint8_t> payload(h.length);
  if (h.length && recv(fd, payload.data(), h.length, MSG_WAITALL) != static_cast<ssize_t>(h.length)) return 0xDEAD;
  uint32_t hr = 0;
  if (payload.size() >= 4) std::memcpy(&hr, payload.data(), 4);
  return hr;
}

std::vector<uint8_t> ActivationPayload() {
  std::vector<uint8_t> p(32);
  std::memcpy(p.data(), &CLSID_TestServer, 16);
  std::memcpy(p.data() + 16, &IID_ITestArgs, 16);
  return p;
}

TEST_F(LocalServer, MalformedFramesNeverHurtTheServerOrOtherConnections) {
  HRESULT hr;
  ITestArgs* good = Activate(&hr);
  ASSERT_EQ(hr, S_OK);

  // A client that connects and says nothing, and one that stops half-way
  // through a frame: neither holds up anyone.
  int silent = RawConnect();
  int halfway = RawConnect();
  ASSERT_GE(silent, 0);
  ASSERT_GE(halfway, 0);
  px::ComFrameHeader partial{32, px::kComMethodActivate, 1, 0};
  send(halfway, &partial, 10, MSG_NOSIGNAL);
  ITestArgs* other = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(other->Ping(), S_OK);
  other->Release();

  struct Row {
    const char* name;
    uint32_t method;
    std::vector<uint8_t> args;
    uint32_t length;  // UINT32_MAX: the payload's
    uint32_t expected;  // 0xDEAD: the connection closes
  };
  // Control's arguments with an odd BSTR length, one that runs past the
  // frame, an unknown VARIANT type, and array sizes that overflow.
  auto control = [](std::vector<uint8_t> tail) {
    std::vector<uint8_t> a = {px::kComArgI32, 1, 0, 0, 0};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const Row rows[] = {
      {"odd BSTR length", 1, control({px::kComArgBstr, 1, 3, 0, 0, 0, 'a', 0, 'b'}), UINT32_MAX, 0x800706F7u},
      {"BSTR past the frame", 1, control({px::kComArgBstr, 1, 0x00, 0x10, 0, 0, 'a', 0}), UINT32_MAX, 0x800706F7u},
      {"unknown VARIANT type", 1,
       control({px::kComArgBstr, 0, px::kComArgNullPtr, px::kComArgVariantPtr, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                px::kComArgNullPtr}),
       UINT32_MAX, 0x800706F7u},
      {"array sizes that overflow", 1,
       control({px::kComArgBstr, 0, px::kComArgNullPtr, px::kComArgVariantPtr, 0x11, 0x20, 1, 2, 0, 0, 0, 1, 0, 0,
                0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, px::kComArgNullPtr}),
       UINT32_MAX, 0x800706F7u},
      {"unknown method", 99, {}, UINT32_MAX, 0xDEAD},
      {"unknown interface", 0x00050000u, {}, UINT32_MAX, 0xDEAD},
      {"frame over the cap", 0, {}, px::kComFrameCap + 1, 0xDEAD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = RawConnect();
    ASSERT_GE(fd, 0);
    SendRaw(fd, px::kComMethodActivate, ActivationPayload());
    ASSERT_EQ(ReadResult(fd), 0u);
    SendRaw(fd, row.method, row.args, row.length);
    EXPECT_EQ(ReadResult(fd), row.expected);
    if (row.expected != 0xDEAD) {
      // The connection goes on after bad arguments.
      SendRaw(fd, 0, {});
      EXPECT_EQ(ReadResult(fd), 0u);
    }
    close(fd);
  }
  // A frame cut short closes only its own connection.
  int cut = RawConnect();
  SendRaw(cut, px::kComMethodActivate, ActivationPayload());
  ASSERT_EQ(ReadResult(cut), 0u);
  px::ComFrameHeader h{100, 0, 1, 0};
  send(cut, &h, sizeof h, MSG_NOSIGNAL);
  shutdown(cut, SHUT_WR);
  EXPECT_EQ(ReadResult(cut), 0xDEADu);
  close(cut);

  EXPECT_EQ(good->Ping(), S_OK);
  close(silent);
  close(halfway);
  good->Release();
}

// Connections that end together, the first ends a fresh server process
// sees: each gives back to the system what its calls freed as it goes, and
// the server lives on to end when idle.  (Two threads making the
// allocator's first trim at once took a sanitized server down.)
TEST_F(LocalServer, ConnectionsEndingTogetherOnAFreshServerLeaveItRunning) {
  constexpr int kServers = 6;
  constexpr int kConnections = 16;
  for (int round = 0; round < kServers; ++round) {
    SCOPED_TRACE(round);
    HRESULT hr;
    ITestArgs* keep = Activate(&hr);
    ASSERT_EQ(hr, S_OK);
    const LONG pid = ServerPid(keep);
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = RawConnect();
      ASSERT_GE(fd, 0);
      SendRaw(fd, px::kComMethodActivate, ActivationPayload());
      ASSERT_EQ(ReadResult(fd), 0u);
      fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    keep->Release();
    // A server that died on the way never says it ends.
    ASSERT_TRUE(WaitForLog("exit " + std::to_string(pid)));
  }
}

// A process in a session of its own, until killed.
PX_TEST_CHILD(ComOwnSession) {
  setsid();
  for (;;) pause();
  return 0;
}

// ---- What peers may hold -------------------------------------------------------------
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A frame's memory is taken as its bytes come: peers that announce the
// largest frame and send a little of it cost the server that little, and
// before its activation a connection announcing more than an activation
// holds is closed at the header.
TEST_F(LocalServer, AnnouncedFramesCostOnlyTheBytesSent) {
  // The activation time (30 s here) far out of the way: only the size of
  // the first frame may close the connection early.
  SetServer(L" limits=64,256,600000");
  HRESULT hr;
  ITestArgs* keep = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  const pid_t server = static_cast<pid_t>(ServerPid(keep));
  const long base = ResidentKiB(server);
  ASSERT_GT(base, 0);

  int early = RawConnect();
  ASSERT_GE(early, 0);
  SendRaw(early, px::kComMethodActivate, {}, px::kComFrameCap);
  pollfd closed{early, POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, 10000), 1) << "still open";
  EXPECT_EQ(ReadResult(early), 0xDEADu);
  close(early);

  constexpr int kAnnouncers = 8;
  const std::vector<uint8_t> some(1 << 20, 0x5A);
  std::vector<int> announcers;
  for (int i = 0; i < kAnnouncers; ++i) {
    const int fd = RawConnect();
    ASSERT_GE(fd, 0);
    SendRaw(fd, px::kComMethodActivate, ActivationPayload());
    ASSERT_EQ(ReadResult(fd), 0u);
    // A call announcing the largest frame, of which 1 MiB comes.
    const px::ComFrameHeader h{px::kComFrameCap, 1, 9, 0};
    ASSERT_EQ(send(fd, &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(send(fd, some.data(), some.size(), MSG_NOSIGNAL), static_cast<ssize_t>(some.size()));
    announcers.push_back(fd);
  }
  // 8 MiB and change came; taking every announced frame would be 512 MiB.
  // A sanitizer's shadow of those bytes and of the eight threads' stacks
  // comes on top (ThreadSanitizer's took the server past 64 MiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kRoomKiB = 160 * 1024;
#else
  constexpr long kRoomKiB = 64 * 1024;
#endif
  EXPECT_LT(ResidentKiB(server) - base, kRoomKiB);
  for (int fd : announcers) close(fd);
  EXPECT_EQ(keep->Ping(), S_OK);
  keep->Release();
}

// Another user of the scanner group, played by a session of its own: it
// connects `args[0]` times and says nothing, tries an activation while
// those are held, lets the test activate, then sees how each of its
// connections ended and activates again.
PX_TEST_CHILD(ComSilentPeer) {
  setsid();
  std::vector<int> silent;
  for (int i = 0; i < std::stoi(args.at(0)); ++i) silent.push_back(RawConnect());
  void* kept = nullptr;
  const HRESULT whileHeld = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestArgs, &kept);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxSilentPeerHolds");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxSilentPeerGo");
  SetEvent(held);
  if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 2;
  // Refused at once ("too busy"), or closed without a word once the time
  // to activate was up; still open after 30 s (real) is neither.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int busy = 0, closed = 0, open = 0;
  for (int fd : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{fd, POLLIN, 0};
    if (poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1) {
      ++open;
    } else {
      const uint32_t result = ReadResult(fd);
      busy += result == static_cast<uint32_t>(px::kComServerTooBusy);
      closed += result == 0xDEAD;
    }
    close(fd);
  }
  void* p = nullptr;
  const HRESULT afterwards = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestArgs, &p);
  for (void* o : {kept, p})
    if (o) static_cast<IUnknown*>(o)->Release();
  char line[128];
  std::snprintf(line, sizeof line, "silent peer busy=%d closed=%d open=%d while=0x%08X after=0x%08X", busy, closed,
                open, static_cast<unsigned>(whileHeld), static_cast<unsigned>(afterwards));
  Log(line);
  CloseHandle(held);
  CloseHandle(go);
  return 0;
}

// Silent peers hold no more than their user's share, and only until their
// time to activate is up or their user needs the room: past its share a
// user's longest silent connection is answered "too busy" to let its next
// one in, so its own silence never locks it out.  Another user activates
// meanwhile, up to the server's bound in all, where nobody holds two more
// than it and so nothing makes room.
TEST_F(LocalServer, SilentPeersHoldTheirShareOnlyUntilTheirTimeIsUp) {
  // Three connections a user, five in all, 600 s to activate; each session
  // a user.  The server starts on the real-time clock, so that no step
  // below races the silent connections' time; once the shares are shown
  // its clock is made fast and their time runs out in well under a second.
  SetServer(L" limits=3,5,600000 bysession");
  px::SetTimeScale(1);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxSilentPeerHolds");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxSilentPeerGo");
  HRESULT hr;
  ITestArgs* first = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  const pid_t peer = px::test::StartChild("ComSilentPeer", {"10"});
  ASSERT_EQ(WaitForSingleObject(held, 600000), WAIT_OBJECT_0);
  ITestArgs* second = Activate(&hr);
  EXPECT_EQ(hr, S_OK);
  ITestArgs* third = Activate(&hr);
  EXPECT_EQ(hr, px::kComServerTooBusy);
  EXPECT_EQ(third, nullptr);
  LONG scale = 2000;
  EXPECT_EQ(first->Info(5, &scale), S_OK);
  SetEvent(go);
  EXPECT_EQ(px::test::WaitChild(peer), 0);
  ASSERT_TRUE(WaitForLog("silent peer"));
  EXPECT_EQ(CountLines("silent peer busy=8 closed=2 open=0 while=0x00000000 after=0x00000000"), 1u) << LogLines().back();
  // The peer's connections are gone: the bound in all has room again.
  third = Activate(&hr);
  EXPECT_EQ(hr, S_OK);
  // The lines are written by a thread of their own: waited for a while.
  std::stringstream text;
  for (int i = 0; i < 1000; ++i) {
    std::ifstream events(px::EventLogPath());
    text.str("");
    text << events.rdbuf();
    if (text.str().find("the server holds the most connections it takes") != std::string::npos &&
        text.str().find("Refused a connection") != std::string::npos)
      break;
    usleep(10000);
  }
  EXPECT_NE(text.str().find("DCOM"), std::string::npos);
  EXPECT_NE(text.str().find("Closed the longest idle unactivated connection"), std::string::npos);
  EXPECT_NE(text.str().find("that user holds the most connections one user may hold"), std::string::npos);
  EXPECT_NE(text.str().find("Refused a connection"), std::string::npos);
  EXPECT_NE(text.str().find("the server holds the most connections it takes"), std::string::npos);
  for (ITestArgs* a : {first, second, third})
    if (a) a->Release();
  CloseHandle(held);
  CloseHandle(go);
}

// A user at its share makes room from its own idle connections, the
// longest idle first: its client of that connection is told at its next
// call, and every later one, that the server closed it to make room (not
// that the server is gone).  A connection in a call is never taken.
TEST_F(LocalServer, AUsersOwnIdleConnectionsMakeRoomForItsNext) {
  SetServer(L" limits=3,10,600000");
  HRESULT hr;
  ITestArgs* a = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  ITestArgs* b = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  ITestArgs* c = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  // b waits in a call until the test lets it return.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxComTestRelease");
  HRESULT inCall = E_FAIL;
  std::thread caller([&] {
    LONG v = 0;
    inCall = b->Info(4, &v);
  });
  ASSERT_TRUE(WaitForLog("waiting"));
  ITestArgs* d = Activate(&hr);
  EXPECT_EQ(hr, S_OK) << "the oldest idle, a, makes room";
  ITestArgs* e = Activate(&hr);
  EXPECT_EQ(hr, S_OK) << "b is in a call: c makes room";
  EXPECT_EQ(a->Ping(), px::kComServerTooBusy);
  EXPECT_EQ(c->Ping(), px::kComServerTooBusy);
  EXPECT_EQ(a->Ping(), px::kComServerTooBusy);
  SetEvent(release);
  caller.join();
  EXPECT_EQ(inCall, S_OK);
  for (ITestArgs* o : {b, d, e}) {
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Ping(), S_OK);
  }
  for (ITestArgs* o : {a, b, c, d, e})
    if (o) o->Release();
  CloseHandle(release);
}

// Another user of the scanner group, played by a session of its own: it
// activates `args[0]` objects and holds them idle until the test lets it
// go, then calls each once and logs the results in order.
PX_TEST_CHILD(ComIdleHolder) {
  setsid();
  const std::string who = args.at(1);
  std::vector<ITestArgs*> held;
  for (int i = 0; i < std::stoi(args.at(0)); ++i) {
    void* p = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestArgs, &p))) return 2;
    held.push_back(static_cast<ITestArgs*>(p));
  }
  const std::wstring name = px::Utf8ToWide(who);
  HANDLE holds = CreateEventW(nullptr, TRUE, FALSE, (L"Global\\PxIdleHolds" + name).c_str());
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxIdleGo");
  SetEvent(holds);
  if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 3;
  std::string line = "holder " + who;
  for (ITestArgs* o : held) {
    char result[16];
    std::snprintf(result, sizeof result, " %08X", static_cast<unsigned>(o->Ping()));
    line += result;
    o->Release();
  }
  Log(line);
  CloseHandle(holds);
  CloseHandle(go);
  return 0;
}

// Users holding idle connections fill the server: another user still gets
// in, taking the room of the longest idle connection of the user holding
// the most; nobody is brought below the newcomer, so once no user holds two
// more than it the newcomer is refused, and an application holding its
// connection open while its user works keeps it throughout.
TEST_F(LocalServer, IdleConnectionsOfTheBiggestHolderMakeRoomForAnotherUser) {
  SetServer(L" limits=3,6,600000 bysession");
  HRESULT hr;
  ITestArgs* app = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxIdleGo");
  HANDLE holdsA = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxIdleHoldsA");
  HANDLE holdsB = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxIdleHoldsB");
  const pid_t a = px::test::StartChild("ComIdleHolder", {"3", "A"});
  ASSERT_EQ(WaitForSingleObject(holdsA, 600000), WAIT_OBJECT_0);
  const pid_t b = px::test::StartChild("ComIdleHolder", {"2", "B"});
  ASSERT_EQ(WaitForSingleObject(holdsB, 600000), WAIT_OBJECT_0);
  // Six of six: the application's one, A's three, B's two.
  ITestArgs* second = Activate(&hr);
  EXPECT_EQ(hr, S_OK) << "A's longest idle connection makes room";
  ITestArgs* third = Activate(&hr);
  EXPECT_EQ(hr, px::kComServerTooBusy) << "nobody holds two more than this user";
  EXPECT_EQ(app->Ping(), S_OK);
  if (second) {
    EXPECT_EQ(second->Ping(), S_OK);
  }
  SetEvent(go);
  EXPECT_EQ(px::test::WaitChild(a), 0);
  EXPECT_EQ(px::test::WaitChild(b), 0);
  EXPECT_EQ(CountLines("holder A 800706BB 00000000 00000000"), 1u);
  EXPECT_EQ(CountLines("holder B 00000000 00000000"), 1u);
  for (ITestArgs* o : {app, second, third})
    if (o) o->Release();
  for (HANDLE h : {go, holdsA, holdsB}) CloseHandle(h);
}

// Waits (real time, at most `ms`) until the server has closed `fd`, without
// reading what it sent (which would let a server stuck sending go on).
// False while it is open.
bool ClosedByTheServer(int fd, int ms) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Another user of the scanner group, played by a session of its own: it
// activates `args[0]` raw connections and sends each small calls until the
// server stops taking them (it is stuck sending replies nobody reads), says
// so, and once let go sees whether the server ended each connection.
PX_TEST_CHILD(ComNeverReads) {
  setsid();
  std::vector<int> fds;
  for (int i = 0; i < std::stoi(args.at(0)); ++i) {
    const int fd = RawConnect();
    if (fd < 0) return 2;
    SendRaw(fd, px::kComMethodActivate, ActivationPayload());
    if (ReadResult(fd) != 0) return 3;
    fds.push_back(fd);
  }
  const px::ComFrameHeader ping{0, 0, 7, 0};
  for (int fd : fds) {
    // Calls go until none has gone for 200 ms: the server reads no more.
    int stuck = 0;
    for (int calls = 0; calls < 100000 && stuck < 200; ++calls) {
      if (send(fd, &ping, sizeof ping, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof ping)) {
        stuck = 0;
      } else {
        ++stuck;
        usleep(1000);
      }
    }
    if (stuck < 200) return 4;
  }
  HANDLE holds = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"Global\\PxNeverReadsHolds");
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxNeverReadsGo");
  if (!holds || !go || !SetEvent(holds)) return 5;
  if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 6;
  int closed = 0;
  for (int fd : fds) closed += ClosedByTheServer(fd, 20000);
  Log("never reads closed=" + std::to_string(closed));
  for (int fd : fds) close(fd);
  return 0;
}

// A peer that sends calls and never reads their replies leaves the server's
// threads stuck sending: such a connection counts as idle, so another user
// still gets in (the stuck one of the biggest holder makes room), and a
// reply the peer has not taken when its time (here 600 s of the platform
// clock) is up ends its connection.
TEST_F(LocalServer, PeersThatNeverReadTheirRepliesKeepNobodyOut) {
  // Four connections in all: this user's first, and the peer's three.
  SetServer(L" limits=3,4,600000,600000,600000 bysession");
  px::SetTimeScale(1);
  HRESULT hr;
  ITestArgs* first = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  HANDLE holds = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxNeverReadsHolds");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxNeverReadsGo");
  const pid_t peer = px::test::StartChild("ComNeverReads", {"3"});
  ASSERT_EQ(WaitForSingleObject(holds, 120000), WAIT_OBJECT_0);
  ITestArgs* second = Activate(&hr);
  EXPECT_EQ(hr, S_OK) << "the peer's connections are all stuck sending";
  LONG scale = 2000;  // the 600 s to take a reply pass in 0.3 s
  EXPECT_EQ(first->Info(5, &scale), S_OK);
  SetEvent(go);
  EXPECT_EQ(px::test::WaitChild(peer), 0);
  EXPECT_EQ(CountLines("never reads closed=3"), 1u) << LogLines().back();
  EXPECT_EQ(first->Ping(), S_OK);
  ITestArgs* third = Activate(&hr);
  EXPECT_EQ(hr, S_OK);
  for (ITestArgs* o : {first, second, third})
    if (o) o->Release();
  CloseHandle(holds);
  CloseHandle(go);
}

// Another user of the scanner group, played by a session of its own, that
// sends a call of args[1] bytes to Control: "hold" sends all but its last
// byte, says so and once let go sees whether the server ended the
// connection; "whole" sends it all (bytes no stub would take) and logs the
// answer.
PX_TEST_CHILD(ComLargeFrame) {
  setsid();
  const std::string who = args.at(0);
  const uint32_t size = static_cast<uint32_t>(std::stoul(args.at(2)));
  const int fd = RawConnect();
  if (fd < 0) return 2;
  SendRaw(fd, px::kComMethodActivate, ActivationPayload());
  if (ReadResult(fd) != 0) return 3;
  const std::vector<uint8_t> junk(size, 0xEE);
  const px::ComFrameHeader h{size, 1, 9, 0};
  if (send(fd, &h, sizeof h, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h)) return 4;
  const size_t sending = args.at(1) == "hold" ? size - 1 : size;
  if (send(fd, junk.data(), sending, MSG_NOSIGNAL) != static_cast<ssize_t>(sending)) return 5;
  if (args.at(1) == "whole") {
    char line[64];
    std::snprintf(line, sizeof line, "frame %s 0x%08X", who.c_str(), ReadResult(fd));
    Log(line);
    close(fd);
    return 0;
  }
  const std::wstring name = px::Utf8ToWide(who);
  HANDLE holds = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (L"Global\\PxFrameHolds" + name).c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxFrameGo");
  if (!holds || !go || !SetEvent(holds)) return 6;
  if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 7;
  Log("frame " + who + (ClosedByTheServer(fd, 20000) ? " closed" : " open"));
  close(fd);
  return 0;
}

// All peers together hold a bounded part of the server's memory: users at
// their whole shares (two frames of 4 MiB less a byte, each within its
// user's 8 MiB) leave room kept for the first bytes of others, so a third
// user's small call still runs while a fourth user's larger one, within its
// own share, is refused;
// and the rest of a frame that has begun must come in time (here 600 s of
// the platform clock), or its connection ends and gives its share back.
TEST_F(LocalServer, AllPeersTogetherHoldABoundedPartOfTheServer) {
  // 8 MiB a user, 12 MiB in all of which 4 MiB are kept for users within
  // their first 2 MiB.
  SetServer(L" limits=64,256,600000,600000,600000 quota=8388608,64,12582912,4194304,2097152 bysession");
  px::SetTimeScale(1);
  constexpr uint32_t kFrame = 4 * 1024 * 1024 - 1;
  HRESULT hr;
  ITestArgs* mine = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxFrameGo");
  std::vector<pid_t> holders;
  std::vector<HANDLE> holding;
  for (const char* who : {"A", "B"}) {
    holding.push_back(CreateEventW(nullptr, TRUE, FALSE, (L"Global\\PxFrameHolds" + px::Utf8ToWide(who)).c_str()));
    holders.push_back(px::test::StartChild("ComLargeFrame", {who, "hold", std::to_string(kFrame)}));
    ASSERT_EQ(WaitForSingleObject(holding.back(), 120000), WAIT_OBJECT_0) << who;
  }
  // A scan's call: within this user's first 2 MiB (three times 256 KiB,
  // then its reply).
  std::wstring text(128 * 1024, L's');
  CComBSTR in(text.c_str());
  BSTR out = nullptr;
  VARIANT bufIn, bufOut;
  VariantInit(&bufIn);
  VariantInit(&bufOut);
  EXPECT_EQ(mine->Control(1, in.m_str, &out, &bufIn, &bufOut), S_OK);
  EXPECT_EQ(SysStringLen(out), text.size());
  SysFreeString(out);
  // A fourth user's large frame (2.5 MiB, three times that within its own
  // share) finds no room beyond its first bytes.
  const pid_t large = px::test::StartChild("ComLargeFrame", {"D", "whole", std::to_string(5u << 19)});
  EXPECT_EQ(px::test::WaitChild(large), 0);
  EXPECT_EQ(CountLines("frame D 0x80070718"), 1u) << LogLines().back();
  LONG scale = 2000;  // the 600 s for the rest of a frame pass in 0.3 s
  EXPECT_EQ(mine->Info(5, &scale), S_OK);
  SetEvent(go);
  for (pid_t holder : holders) EXPECT_EQ(px::test::WaitChild(holder), 0);
  EXPECT_EQ(CountLines("frame A closed"), 1u);
  EXPECT_EQ(CountLines("frame B closed"), 1u);
  EXPECT_EQ(mine->Ping(), S_OK);
  mine->Release();
  for (HANDLE h : holding) CloseHandle(h);
  CloseHandle(go);
}

// How peers are counted is this process's test setting alone: a server
// never reads it from its environment, which its starter (of a service
// too) hands it.
TEST(PeerUsers, TheEnvironmentNeverSplitsAUserBySession) {
  const pid_t other = px::test::StartChild("ComOwnSession");
  ASSERT_GT(other, 0);
  // The child's own session is set by the time it can be asked.
  for (int i = 0; i < 2000 && getsid(other) != other; ++i) usleep(1000);
  ASSERT_EQ(getsid(other), other);
  const px::PeerIdentity who{other, geteuid(), getegid()};
  setenv("PX_PEER_USER_BY_SESSION", "1", 1);
  EXPECT_EQ(px::PeerUserKey(who), geteuid());
  unsetenv("PX_PEER_USER_BY_SESSION");
  px::SetPeerUserBySessionForTests(true);
  EXPECT_NE(px::PeerUserKey(who), geteuid());
  px::SetPeerUserBySessionForTests(false);
  kill(other, SIGKILL);
  px::test::WaitChild(other);
}

// ---- Who serves the class ------------------------------------------------------------
std::string ClassSocket() {
  return (px::SharedRootSubfolder("com") / px::GuidToUtf8(CLSID_TestServer)).string();
}

int ListenAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listener of this user that takes the activation and never answers: the
// activation fails once its time is up, with an error of its own, instead
// of holding its caller for good.
TEST_F(LocalServer, AnActivationNobodyAnswersFailsAtItsDeadline) {
  px::SetTimeScale(300);  // the 30 s to answer pass in 0.1 s
  const int listener = ListenAt(ClassSocket());
  ASSERT_GE(listener, 0);
  std::atomic<bool> done{false};
  std::thread taker([&] {
    std::vector<int> held;
    // Bounded, so that a caller that waits for good is still seen to fail:
    // after a minute the name is given up and the real server started.
    for (int i = 0; i < 3000 && !done; ++i) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) held.push_back(accept(listener, nullptr, nullptr));
    }
    close(listener);
    for (int fd : held) close(fd);
  });
  HRESULT hr;
  ITestArgs* o = Activate(&hr);
  EXPECT_EQ(hr, RPC_E_TIMEOUT);
  EXPECT_EQ(o, nullptr);
  done = true;
  taker.join();
  if (o) o->Release();
  EXPECT_EQ(CountLines("start"), 0u);
}

// ---- Another member of the scanner group --------------------------------------------
// Played by a child started as the superuser that becomes the user nobody,
// with the group the root's shared folders carry (the scanner group, or the
// superuser's own where the system has none) as its group: what a member
// may do in those folders, without a second account on the machine.
constexpr uid_t kNobody = 65534;

bool PlayingAnotherMemberIsPossible() { return geteuid() == 0; }

// The scanner group, which the shared folders carry; the root given it and
// opened to it as an installation's root is.
gid_t LetMembersIn() {
  px::SharedRootSubfolder("com");
  return px::test::LetMembersIntoTheRoot(0770);
}

// args: the group, then "remove <another's socket> <another's object> <a
// file of its own>" (answers a mask of what it could do that it should not,
// or could not do that it should), or "squat <class socket>" (serves the
// class's name until a caller says "END"; answers the bytes callers sent).
PX_TEST_CHILD(ComOtherMember) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(0)));
  if (!px::test::BecomeMember(kNobody, group)) return 100;
  if (args.at(1) == "remove") {
    int wrong = 0;
    if (unlink(args.at(2).c_str()) == 0) wrong |= 1;
    if (rename(args.at(3).c_str(), (args.at(3) + ".moved").c_str()) == 0) wrong |= 2;
    // The folder stays shared: a member still makes and removes its own.
    const int own = open(args.at(4).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (own < 0) {
      wrong |= 4;
    } else {
      close(own);
      if (unlink(args.at(4).c_str()) != 0) wrong |= 8;
    }
    return wrong;
  }
  if (args.at(1) == "hold") {
    // Makes each file named after "hold" (or opens the one there), locks it
    // and holds the locks until the test sets Global\PxMemberLet.
    std::vector<int> held;
    for (size_t i = 2; i < args.size(); ++i) {
      const int fd = open(args[i].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 110 + static_cast<int>(i);
      held.push_back(fd);
    }
    HANDLE holds = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"Global\\PxMemberHolds");
    HANDLE let = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\PxMemberLet");
    if (!holds || !let || !SetEvent(holds)) return 120;
    if (WaitForSingleObject(let, 60000) != WAIT_OBJECT_0) return 121;
    for (int fd : held) close(fd);
    return 0;
  }
  if (args.at(1) == "open") {
    // A mask of the files named after "open" that it could open.
    int opened = 0;
    for (size_t i = 2; i < args.size(); ++i) {
      const int fd = open(args[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        opened |= 1 << (i - 2);
        close(fd);
      }
    }
    return opened;
  }
  const std::string path = args.at(2), temp = path + ".member";
  // Put in place whole, listening already.
  const int listener = ListenAt(temp);
  if (listener < 0 || rename(temp.c_str(), path.c_str()) != 0) return 101;
  int received = 0;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return 102;
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    char buffer[256];
    ssize_t n = 0;
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, 500) == 1) n = recv(c, buffer, sizeof buffer, 0);
    close(c);
    if (n == 3 && std::memcmp(buffer, "END", 3) == 0) break;
    if (n > 0) received += static_cast<int>(n);
  }
  unlink(path.c_str());
  return std::min(received, 99);
}

// The shared folders carry the sticky bit: a member of the group can make
// files there, but neither remove nor rename another's, so it cannot take
// a server's class socket or a named object and put its own in their place.
TEST_F(LocalServer, AnotherMemberCannotRemoveTheServersSocketOrObjects) {
  if (!PlayingAnotherMemberIsPossible()) GTEST_SKIP() << "playing another user takes the superuser";
  HRESULT hr;
  ITestArgs* keep = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxMemberTest");
  ASSERT_NE(event, nullptr);
  const std::filesystem::path root = px::test::Root();
  for (const auto& folder : {root / "com", root / "kernel", root / "kernel" / "global"}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01770u) << folder;
  }
  const gid_t group = LetMembersIn();
  const pid_t member = px::test::StartChild(
      "ComOtherMember", {std::to_string(group), "remove", ClassSocket(), (root / "kernel" / "global" / "PxMemberTest").string(),
                         (root / "com" / "member-file").string()});
  EXPECT_EQ(px::test::WaitChild(member), 0) << "1: removed the socket, 2: moved the object, 4/8: its own file";
  EXPECT_EQ(keep->Ping(), S_OK);
  ITestArgs* again = Activate(&hr);
  EXPECT_EQ(hr, S_OK);
  for (ITestArgs* o : {keep, again})
    if (o) o->Release();
  CloseHandle(event);
}

// A client checks who listens at the class's name before it sends a byte:
// another member's socket there (put while no server ran) is refused at
// once with its own error, learns nothing of the caller and starts no
// server.
TEST_F(LocalServer, AnotherMembersSocketAtTheClassNameIsSentNothing) {
  if (!PlayingAnotherMemberIsPossible()) GTEST_SKIP() << "playing another user takes the superuser";
  const gid_t group = LetMembersIn();
  const std::string path = ClassSocket();
  const pid_t member = px::test::StartChild("ComOtherMember", {std::to_string(group), "squat", path});
  struct stat st {};
  for (int i = 0; i < 60000 && !(stat(path.c_str(), &st) == 0 && st.st_uid == kNobody); ++i) usleep(1000);
  ASSERT_EQ(st.st_uid, kNobody);
  HRESULT hr;
  ITestArgs* o = Activate(&hr);
  EXPECT_EQ(hr, CO_E_WRONG_SERVER_IDENTITY);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(CountLines("start"), 0u);
  const int end = RawConnect();
  ASSERT_GE(end, 0);
  send(end, "END", 3, MSG_NOSIGNAL);
  close(end);
  EXPECT_EQ(px::test::WaitChild(member), 0) << "bytes the member was sent";
}

// The log folder is shared by the members, who append to the event log:
// sticky, so none removes or replaces another's file.  A FIFO put at the
// event log's name (where none was yet) holds up nobody: logs are opened
// only as plain files and without waiting, and the server writes its lines
// about refused connections on a thread of their own, never on the one that
// accepts the next activation.
TEST_F(LocalServer, AFifoAtTheEventLogHoldsUpNoActivation) {
  SetServer(L" limits=1,1,600000");
  HRESULT hr;
  ITestArgs* first = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  const std::filesystem::path log = px::EventLogPath();
  std::filesystem::create_directories(log.parent_path());
  std::filesystem::remove(log);
  ASSERT_EQ(mkfifo(log.c_str(), 0660), 0);
  std::atomic<bool> opened{false}, gaveUp{false};
  std::thread tryLog([&] {
    const int fd = px::OpenRootLogFile(log.filename().string());
    opened = fd >= 0;
    if (fd >= 0) close(fd);
    gaveUp = true;
  });
  // A minute at most: a reader lets an open that waits go on.
  for (int i = 0; i < 6000 && !gaveUp; ++i) usleep(10000);
  const bool waited = !gaveUp;
  if (waited) close(open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  tryLog.join();
  EXPECT_FALSE(waited) << "the open waited for a reader of the FIFO";
  EXPECT_FALSE(opened.load()) << "a FIFO taken for a log";
  struct stat folder {};
  ASSERT_EQ(stat(log.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 01770u);

  // The server is full while the first connection is in its call: the
  // next is refused, and the line about it goes to the FIFO's name.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxComTestRelease");
  std::thread caller([&] {
    LONG v = 0;
    first->Info(4, &v);
  });
  ASSERT_TRUE(WaitForLog("waiting"));
  ITestArgs* refused = Activate(&hr);
  EXPECT_EQ(hr, px::kComServerTooBusy);
  SetEvent(release);
  caller.join();
  ITestArgs* next = Activate(&hr);
  EXPECT_EQ(hr, S_OK) << "the accept thread is held up";
  const int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::filesystem::remove(log);
  if (reader >= 0) close(reader);
  for (ITestArgs* o : {first, refused, next})
    if (o) o->Release();
  CloseHandle(release);
}

// A class's lock files are its server's and its starters' account's alone:
// a member that made them first and holds locks on them keeps neither the
// server from registering nor an activation from starting it, and cannot
// open the files the server made, so it can queue for no lock of the class
// (one it held when the server stopped would keep every restart out).
TEST_F(LocalServer, TheClassLockFilesAreTheServersAccountsAlone) {
  if (!PlayingAnotherMemberIsPossible()) GTEST_SKIP() << "playing another user takes the superuser";
  const gid_t group = LetMembersIn();
  const std::string lock = ClassSocket() + ".lock", start = ClassSocket() + ".start";
  HANDLE holds = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxMemberHolds");
  HANDLE let = CreateEventW(nullptr, TRUE, FALSE, L"Global\\PxMemberLet");
  const gid_t eventGroup = [] {
    struct stat st {};
    stat((px::test::Root() / "kernel" / "global").c_str(), &st);
    return st.st_gid;
  }();
  ASSERT_EQ(eventGroup, group);
  const pid_t holder = px::test::StartChild("ComOtherMember", {std::to_string(group), "hold", lock, start});
  ASSERT_EQ(WaitForSingleObject(holds, 60000), WAIT_OBJECT_0);
  HRESULT hr;
  ITestArgs* o = Activate(&hr);
  EXPECT_EQ(hr, S_OK);
  for (const std::string& file : {lock, start}) {
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, geteuid()) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  SetEvent(let);
  EXPECT_EQ(px::test::WaitChild(holder), 0);
  const pid_t opener = px::test::StartChild("ComOtherMember", {std::to_string(group), "open", lock, start});
  EXPECT_EQ(px::test::WaitChild(opener), 0) << "1: opened the server's lock, 2: the start lock";
  if (o) o->Release();
  CloseHandle(holds);
  CloseHandle(let);
}

// The start lock is only tried: an activation that finds another starter
// holding it for good ends at its deadline (30 s of the platform clock),
// not when that starter lets go.
TEST_F(LocalServer, AnActivationWaitsForTheStartLockOnlyUntilItsDeadline) {
  px::SetTimeScale(300);
  const int held = open((ClassSocket() + ".start").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<bool> done{false}, released{false};
  std::thread letGo([&] {
    // A minute at most, so that a caller that waits for good still ends.
    for (int i = 0; i < 6000 && !done; ++i) usleep(10000);
    released = true;
    close(held);
  });
  HRESULT hr;
  ITestArgs* o = Activate(&hr);
  EXPECT_FALSE(released.load()) << "the activation waited for the starter to let go";
  done = true;
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
  letGo.join();
  if (o) o->Release();
  EXPECT_EQ(CountLines("start"), 0u);
}

// Each peer user's share of memory: a call that would take more is answered
// "not enough quota" before the server sees it, and the connection goes on;
// a call within the share runs, and its share comes back when it ends.
TEST_F(LocalServer, ACallPastItsUsersShareIsRefusedAndTheConnectionGoesOn) {
  // 1 MiB a user: a request counts three times its bytes while it runs.
  SetServer(L" quota=1048576,16");
  HRESULT hr;
  ITestArgs* a = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  for (const auto& [chars, expected] : {std::pair<UINT, HRESULT>{64 * 1024, S_OK}, {512 * 1024, px::kComQuotaExceeded},
                                        {64 * 1024, S_OK}}) {
    SCOPED_TRACE(chars);
    std::wstring text(chars, L'q');
    CComBSTR in(text.c_str());
    BSTR out = SysAllocString(L"unchanged");
    VARIANT bufIn, bufOut;
    VariantInit(&bufIn);
    VariantInit(&bufOut);
    EXPECT_EQ(a->Control(1, in.m_str, &out, &bufIn, &bufOut), expected);
    // Refused: nothing written back.
    EXPECT_EQ(SysStringLen(out), expected == S_OK ? chars : 9u);
    SysFreeString(out);
    EXPECT_EQ(a->Ping(), S_OK);
  }
  a->Release();
}

// A server out of descriptors says so to the peers it cannot take, at
// accept or when it cannot hold the peer's process, rather than leaving them
// waiting or closing as if it refused them.
TEST_F(LocalServer, AServerOutOfDescriptorsSaysSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UndefinedBehaviorSanitizer opens a pipe to look at memory it reports
  // on, and takes a process without descriptors for one with broken objects.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  SetServer(L" nofile=40");
  HRESULT hr;
  ITestArgs* keep = Activate(&hr);
  ASSERT_EQ(hr, S_OK);
  std::vector<int> held;
  uint32_t last = 0;
  for (int i = 0; i < 40 && last != static_cast<uint32_t>(px::kComOutOfDescriptors); ++i) {
    const int fd = RawConnect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    SendRaw(fd, px::kComMethodActivate, ActivationPayload());
    pollfd answered{fd, POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 30000), 1) << "no answer to activation " << i;
    last = ReadResult(fd);
    ASSERT_TRUE(last == 0 || last == static_cast<uint32_t>(px::kComOutOfDescriptors)) << std::hex << last;
  }
  EXPECT_EQ(last, static_cast<uint32_t>(px::kComOutOfDescriptors));
  // A client is told the same.  The server's own use of descriptors comes
  // and goes, so one may still find room: it is held, and the next tries.
  std::vector<ITestArgs*> taken;
  for (int i = 0; i < 20; ++i) {
    ITestArgs* more = Activate(&hr);
    if (hr != S_OK) break;
    taken.push_back(more);
  }
  EXPECT_EQ(hr, px::kComOutOfDescriptors);
  // Once peers leave, the server takes new ones again.
  for (ITestArgs* t : taken) t->Release();
  for (int fd : held) close(fd);
  EXPECT_EQ(keep->Ping(), S_OK);
  keep->Release();
}

// ---- The frame decoder without sockets --------------------------------------------
// A stub that records what reached it.
class RecordingStub : public px::ComStub {
 public:
  uint16_t MethodCount() const override { return 2; }
  // Method 0 takes nothing, method 1 a text and a VARIANT.
  px::ComMethodShape Shape(uint16_t method) const override {
    return {static_cast<uint16_t>(method == 0 ? 0 : 2), 1024 * 1024};
  }
  HRESULT Invoke(uint16_t method, px::ComStubArgs& args) override {
    ++calls;
    if (method == 1) {
      BSTR s;
      VARIANT* v;
      if (!args.Bstr(&s) || !args.VariantPtr(&v) || !args.End()) return px::kComBadStubData;
      if (v) v->lVal = static_cast<LONG>(SysStringLen(s));
    }
    return S_OK;
  }
  int calls = 0;
};

std::vector<uint8_t> Frame(uint32_t method, std::vector<uint8_t> args, uint32_t length = UINT32_MAX) {
  px::ComFrameHeader h{length == UINT32_MAX ? static_cast<uint32_t>(args.size()) : length, method, 1, 0};
  std::vector<uint8_t> f(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
  f.insert(f.end(), args.begin(), args.end());
  return f;
}

TEST(ComFrames, EveryFrameIsCheckedBeforeTheStubSeesIt) {
  const std::vector<uint8_t> goodArgs = {px::kComArgBstr, 1, 2, 0, 0, 0, 'x', 0, px::kComArgVariantPtr, 3, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0};
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool open;
    int calls;
    uint32_t result;  // of the last reply, when there is one
  };
  std::vector<uint8_t> tooManyDims = {px::kComArgBstr, 0, px::kComArgVariantPtr, 0x11, 0x20, 1, 9, 0, 0, 0, 1, 0, 0, 0};
  const Row rows[] = {
      {"sound call", Frame(1, goodArgs), true, 1, 0},
      {"header cut short", {1, 2, 3}, false, 0, 0},
      {"payload cut short", Frame(1, goodArgs, 40), false, 0, 0},
      {"over the cap", Frame(1, {}, px::kComFrameCap + 1), false, 0, 0},
      {"unknown method", Frame(2, {}), false, 0, 0},
      {"reply flag from a client",
       [] {
         auto f = Frame(0, {});
         f[12] = 1;
         return f;
       }(),
       false, 0, 0},
      {"unknown tag", Frame(1, {0x77}), true, 0, 0x800706F7u},
      {"wrong argument kinds", Frame(1, {px::kComArgI32, 0, 0, 0, 0}), true, 1, 0x800706F7u},
      {"BSTR null flag out of range", Frame(1, {px::kComArgBstr, 2}), true, 0, 0x800706F7u},
      {"more than eight dimensions", Frame(1, tooManyDims), true, 0, 0x800706F7u},
      {"more arguments than the method takes",
       [&] {
         auto args = goodArgs;
         args.push_back(px::kComArgNullPtr);
         return Frame(1, args);
       }(),
       true, 0, 0x800706F7u},
      // Drained unread: nothing is decoded from it.
      // Not malformed: too large, which is what the caller is told.
      {"larger than the method takes", Frame(0, std::vector<uint8_t>(1024 * 1024 + 1, px::kComArgNullPtr)), true, 0,
       0x800710F0u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingStub stub;
    std::vector<uint8_t> replies;
    EXPECT_EQ(px::ComServeBytesForTests(row.bytes.data(), row.bytes.size(), &stub, &replies), row.open);
    EXPECT_EQ(stub.calls, row.calls);
    if (!replies.empty()) {
      uint32_t hr = 0;
      std::memcpy(&hr, replies.data() + sizeof(px::ComFrameHeader), 4);
      EXPECT_EQ(hr, row.result);
    }
  }
}

long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A request costs what its method can take: a frame of a megabyte of
// one-byte arguments for a method of two makes nothing for the ones past
// the second (each argument decoded costs a few hundred bytes).
TEST(ComFrames, ARequestCostsWhatItsMethodTakes) {
  std::vector<uint8_t> args = {px::kComArgBstr, 0, px::kComArgNullPtr};
  args.resize(1024 * 1024 - 64, px::kComArgNullPtr);
  const std::vector<uint8_t> frame = Frame(1, args);
  // The peak resident size starts again from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = PeakResidentKiB();
  ASSERT_GT(before, 0);
  RecordingStub stub;
  std::vector<uint8_t> replies;
  EXPECT_TRUE(px::ComServeBytesForTests(frame.data(), frame.size(), &stub, &replies));
  EXPECT_EQ(stub.calls, 0);
  EXPECT_LT(PeakResidentKiB() - before, 32 * 1024);
}

// A stub that runs out of memory.
class ExhaustedStub : public px::ComStub {
 public:
  uint16_t MethodCount() const override { return 2; }
  px::ComMethodShape Shape(uint16_t) const override { return {0, 64}; }
  HRESULT Invoke(uint16_t method, px::ComStubArgs&) override {
    if (method == 1) throw std::bad_alloc();
    return S_OK;
  }
};

// A failure to allocate ends its call with E_OUTOFMEMORY; the connection
// serves the next call.
TEST(ComFrames, RunningOutOfMemoryEndsTheCallNotTheConnection) {
  std::vector<uint8_t> bytes = Frame(1, {});
  const std::vector<uint8_t> next = Frame(0, {});
  bytes.insert(bytes.end(), next.begin(), next.end());
  ExhaustedStub stub;
  std::vector<uint8_t> replies;
  ASSERT_TRUE(px::ComServeBytesForTests(bytes.data(), bytes.size(), &stub, &replies));
  constexpr size_t kReply = sizeof(px::ComFrameHeader) + 4;
  ASSERT_EQ(replies.size(), 2 * kReply);
  uint32_t first = 0, second = 1;
  std::memcpy(&first, replies.data() + sizeof(px::ComFrameHeader), 4);
  std::memcpy(&second, replies.data() + kReply + sizeof(px::ComFrameHeader), 4);
  EXPECT_EQ(first, static_cast<uint32_t>(E_OUTOFMEMORY));
  EXPECT_EQ(second, 0u);
}

}  // namespace
