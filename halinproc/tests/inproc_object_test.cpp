// The in-process object's scanner operations against the fake host: the
// host list, the connect, the codes it keeps to itself, and lock, unlock
// and read passed on with the host's answers unchanged.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <thread>
#include <vector>

#include "InProcTestSupport.h"

namespace inproctest {
namespace {

using fakehost::Calls;
using fakehost::CallsWith;

class InProcObject : public InProcTest {};

TEST_F(InProcObject, HostListNamesTheTenClassesWithoutAHost) {
  // No host is asked, and none need be running.
  m_host.reset();
  Obj<IZYNHAL> hal;
  hal.p = Create();
  std::wstring list;
  ASSERT_EQ(Control(hal.p, 0, nullptr, &list), S_OK);
  const std::string utf8 = px::WideToUtf8(list);
  xmlDoc* doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr) << utf8;
  xmlNode* root = xmlDocGetRootElement(doc);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "HALIDList");
  xmlChar* model = xmlGetProp(root, BAD_CAST "ScannerModel");
  EXPECT_STREQ(reinterpret_cast<const char*>(model), "PX480n");
  xmlFree(model);
  int index = 0;
  for (xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    ASSERT_LT(index, 10);
    EXPECT_STREQ(reinterpret_cast<const char*>(n->name), "HALGUID");
    xmlChar* id = xmlGetProp(n, BAD_CAST "ID");
    xmlChar* text = xmlNodeGetContent(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id)), std::to_string(index));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)), px::GuidToUtf8(pxids::kHostClasses[index]));
    xmlFree(id);
    xmlFree(text);
    ++index;
  }
  EXPECT_EQ(index, 10);
  xmlFreeDoc(doc);
}

TEST_F(InProcObject, EveryListedClassOpensItsHost) {
  Obj<IZYNHAL> lister;
  lister.p = Create();
  std::wstring list;
  ASSERT_EQ(Control(lister.p, 0, nullptr, &list), S_OK);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // The text of the HALGUID entry, as it stands in the list.
    const std::wstring open = L"<HALGUID ID=\"" + std::to_wstring(i) + L"\">";
    const size_t start = list.find(open) + open.size();
    const std::wstring text = list.substr(start, list.find(L"</HALGUID>", start) - start);
    Obj<IZYNHAL> hal;
    hal.p = Create();
    EXPECT_EQ(Control(hal.p, 14, ConnectDocument(text).c_str()), S_OK);
    EXPECT_EQ(CallsWith("create ").back(), "create " + std::to_string(i + 1) + " " + std::to_string(i));
  }
  // Each new host heard first who its client is (code 35 with this
  // process's id), then the connect with the client's own document.
  const std::vector<std::string> calls = Calls();
  const std::string pid = std::to_string(Pid());
  EXPECT_EQ(calls[1], "1 Control cc=0x00000023 in=NULL buf=19:" + pid);
  EXPECT_EQ(calls[2], "1 Control cc=0x0000000E in=<HAL_CLSID>" + px::GuidToUtf8(pxids::kHostClasses[0]) +
                          "</HAL_CLSID> buf=19:0");
  EXPECT_NE(LogText().find("HAL Service Opened - \"" + px::GuidToUtf8(pxids::kHostClasses[9]) + "\""),
            std::string::npos);
}

TEST_F(InProcObject, NullArgumentsAreRefused) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  BSTR text = nullptr;
  for (LONG code : {0, 14, 7}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(hal->Control(code, nullptr, nullptr, &in, &out), E_FAIL);
    EXPECT_EQ(hal->Control(code, nullptr, &text, nullptr, &out), E_FAIL);
    EXPECT_EQ(hal->Control(code, nullptr, &text, &in, nullptr), E_FAIL);
  }
  EXPECT_EQ(text, nullptr);
  LONG status = 0;
  EXPECT_EQ(hal->LockScanner(0, &status, 100), E_INVALIDARG);
  EXPECT_EQ(hal->LockScanner(Pid(), nullptr, 100), E_INVALIDARG);
  EXPECT_EQ(hal->UnlockScanner(nullptr), E_INVALIDARG);
  EXPECT_NE(LogText().find("NULL argument error"), std::string::npos);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(InProcObject, ConnectFailuresLeaveNoHost) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  struct Row {
    const char* name;
    const wchar_t* document;
    HRESULT result;
    const char* log;
  };
  const Row rows[] = {
      {"no document", nullptr, E_FAIL, "Couldn't seek to XML root"},
      {"not XML", L"<HAL_CLSID>", E_FAIL, "Couldn't seek to XML root"},
      {"no class", L"<HAL_CLSID>scanner</HAL_CLSID>", E_FAIL, "Couldn't parse a CLSID from XML"},
      {"unregistered class", L"<HAL_CLSID>{01234567-89AB-CDEF-0123-456789ABCDEF}</HAL_CLSID>", REGDB_E_CLASSNOTREG,
       "Couldn't CoCreate a \"{01234567-89AB-CDEF-0123-456789ABCDEF}\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Control(hal.p, 14, row.document), row.result);
    EXPECT_NE(LogText().find(row.log), std::string::npos);
    // No host: standard codes answer E_NOTIMPL, the others E_FAIL.
    EXPECT_EQ(Control(hal.p, 7), E_NOTIMPL);
    EXPECT_EQ(Control(hal.p, static_cast<LONG>(0x80000005u)), E_FAIL);
  }
  EXPECT_NE(LogText().find("No HAL Service opened"), std::string::npos);
  EXPECT_TRUE(Calls().empty());
  // A later good connect still works.
  EXPECT_EQ(Connect(hal.p, 3), S_OK);
  EXPECT_EQ(CallsWith("create ").size(), 1u);
}

// The panel's connect document sets the class on a line of its own.
TEST_F(InProcObject, ConnectDocumentWithBlanksAroundTheClass) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  const std::wstring document =
      L"<HAL_CLSID>\r\n\t" + px::GuidToString(pxids::kHostClasses[2]) + L"\r\n</HAL_CLSID>";
  EXPECT_EQ(Control(hal.p, 14, document.c_str()), S_OK);
  EXPECT_EQ(CallsWith("create ").size(), 1u);
  EXPECT_EQ(Control(hal.p, 14, L"<HAL_CLSID> \r\n\t </HAL_CLSID>"), E_FAIL);
}

TEST_F(InProcObject, SecondConnectReusesTheHost) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  ASSERT_EQ(Connect(hal.p, 0), S_OK);
  // Another client reads: the host answers the connect with busy.
  fakehost::Script(L"Control.14", 170);
  EXPECT_EQ(Connect(hal.p, 5), 170);
  EXPECT_EQ(CallsWith("create ").size(), 1u);
  EXPECT_EQ(CallsWith("cc=0x00000023").size(), 1u);
  EXPECT_EQ(CallsWith("1 Control cc=0x0000000E").size(), 2u);
  // Code 15 is forwarded and does not drop the host.
  EXPECT_EQ(Control(hal.p, 15), S_OK);
  EXPECT_EQ(Control(hal.p, 7), S_OK);
  EXPECT_EQ(CallsWith("1 Control cc=0x00000007").size(), 1u);
}

// A host that refuses code 35 would refuse every lock for good: it is let
// go, and each connect makes a new host and tells it again until one takes
// it.  Only that one hears code 14.
TEST_F(InProcObject, AHostThatRefusesCode35IsLetGo) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  fakehost::Script(L"Control.35", static_cast<DWORD>(E_INVALIDARG));
  EXPECT_EQ(Connect(hal.p, 0), E_INVALIDARG);
  EXPECT_EQ(Control(hal.p, 7), E_NOTIMPL) << "no host is kept";
  EXPECT_EQ(Connect(hal.p, 0), E_INVALIDARG);
  fakehost::Script(L"Control.35", 0);
  EXPECT_EQ(Connect(hal.p, 0), S_OK);
  EXPECT_EQ(CallsWith("create ").size(), 3u);
  EXPECT_EQ(CallsWith("cc=0x00000023").size(), 3u);
  EXPECT_EQ(CallsWith("Control cc=0x0000000E").size(), 1u);
  EXPECT_EQ(CallsWith("3 Control cc=0x0000000E").size(), 1u);
  LONG status = 0;
  EXPECT_EQ(hal->LockScanner(Pid(), &status, 100), S_OK);
  EXPECT_EQ(CallsWith("3 Lock").size(), 1u);
  // The hosts that refused are released (on their connections' threads).
  for (int i = 0; i < 500 && CallsWith("release").size() < 2; ++i) Sleep(10);
  EXPECT_EQ(CallsWith("1 release").size(), 1u);
  EXPECT_EQ(CallsWith("2 release").size(), 1u);
}

TEST_F(InProcObject, CodesTheObjectKeepsToItself) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  ASSERT_EQ(Connect(hal.p), S_OK);
  struct Row {
    DWORD code;
    HRESULT result;
    bool forwarded;
  };
  const Row rows[] = {
      {35, E_NOTIMPL, false},          // the object's own code
      {36, E_NOTIMPL, false},          // above the standard commands
      {0x01FF, E_NOTIMPL, false},      // command 0xFF with a value
      {0x00010103, S_OK, true},        // command 3 with flags and a value
      {0x80000005u, S_OK, true},       // not standard: forwarded unchanged
      {0xC0000005u, E_NOTIMPL, false}, // not standard with bit 30: never
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const size_t before = Calls().size();
    EXPECT_EQ(Control(hal.p, static_cast<LONG>(row.code)), row.result);
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), before + (row.forwarded ? 1 : 0));
    if (row.forwarded) {
      char cc[16];
      std::snprintf(cc, sizeof cc, "0x%08X", row.code);
      EXPECT_NE(calls.back().find(std::string("cc=") + cc), std::string::npos);
    }
  }
  // A host failure comes back as it is, and is logged.
  fakehost::Script(L"Control.4", static_cast<DWORD>(E_ACCESSDENIED));
  EXPECT_EQ(Control(hal.p, 4), E_ACCESSDENIED);
  EXPECT_NE(LogText().find("HAL Service threw exception 0x80070005 on Control"), std::string::npos);
  fakehost::Script(L"Control.4", 12);
  EXPECT_EQ(Control(hal.p, 4), 12);
}

TEST_F(InProcObject, LockUnlockAndRead) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  LONG status = 0x55;
  // No host yet: nothing to lock, *lpStatus untouched.
  EXPECT_EQ(hal->LockScanner(Pid(), &status, 100), E_NOTIMPL);
  EXPECT_EQ(status, 0x55);
  ASSERT_EQ(Connect(hal.p), S_OK);
  CComBSTR raster(L"R"), meta(L"None");
  // Read before any lock, whatever the host would say.
  EXPECT_EQ(hal->Read(raster.m_str, meta.m_str, 3), kNotLocked);
  // Unlock without lock: E_FAIL, nothing written.
  EXPECT_EQ(hal->UnlockScanner(&status), E_FAIL);
  EXPECT_EQ(status, 0x55);
  EXPECT_TRUE(CallsWith("Read").empty());
  EXPECT_TRUE(CallsWith("Unlock").empty());

  // The host refuses the lock with busy: the answer and its status come
  // back, and the object still counts the lock as asked for.
  fakehost::Script(L"Lock", 170);
  fakehost::Script(L"LockStatus", 7);
  EXPECT_EQ(hal->LockScanner(Pid(), &status, 2500), 170);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(CallsWith("Lock pid=").back(), "1 Lock pid=" + std::to_string(Pid()) + " timeout=2500");
  for (LONG level : {0, 7, -1}) EXPECT_EQ(hal->Read(raster.m_str, meta.m_str, level), kBadLevel) << level;
  fakehost::Script(L"Read", 1);
  EXPECT_EQ(hal->Read(raster.m_str, meta.m_str, 6), 1);
  EXPECT_EQ(CallsWith("Read").back(), "1 Read raster=R meta=None level=6");
  // The unlock goes to the host; its status comes back.
  fakehost::Script(L"UnlockStatus", 3);
  EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(hal->Read(raster.m_str, meta.m_str, 3), kNotLocked);
  // A failing unlock keeps the mark: the next unlock goes to the host again.
  fakehost::Script(L"Lock", 0);
  ASSERT_EQ(hal->LockScanner(Pid(), &status, 100), S_OK);
  fakehost::Script(L"Unlock", static_cast<DWORD>(E_UNEXPECTED));
  EXPECT_EQ(hal->UnlockScanner(&status), E_UNEXPECTED);
  fakehost::Script(L"Unlock", 0);
  EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
  EXPECT_EQ(CallsWith("Unlock").size(), 3u);
  const std::string log = LogText();
  EXPECT_NE(log.find("LockScanner Exit. [0x00000007]"), std::string::npos);
  EXPECT_NE(log.find("raw_UnlockScanner HAL Service threw exception 0x8000FFFF on UnlockScanner"), std::string::npos);
}

TEST_F(InProcObject, ConcurrentConnectsMakeOneHost) {
  Obj<IZYNHAL> hal;
  hal.p = Create();
  std::vector<std::thread> threads;
  std::vector<HRESULT> results(8, E_FAIL);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = Connect(hal.p, 1); });
  }
  for (std::thread& t : threads) t.join();
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(CallsWith("create ").size(), 1u);
  EXPECT_EQ(CallsWith("cc=0x00000023").size(), 1u);
  EXPECT_EQ(CallsWith("cc=0x0000000E").size(), 8u);
  hal.Reset();
  // The one host is released with the object (the host ends its object
  // when the connection closes, on its own thread).
  for (int i = 0; i < 500 && CallsWith("release").empty(); ++i) Sleep(10);
  EXPECT_EQ(CallsWith("release").size(), 1u);
}

TEST_F(InProcObject, AnswersItsInterfaces) {
  // The object answers its interfaces in the class's order; IDispatch is
  // the IZYNHAL view.
  Obj<IZYNHAL> hal;
  hal.p = Create();
  Obj<IDispatch> dispatch;
  ASSERT_EQ(hal->QueryInterface(IID_IDispatch, dispatch.Out()), S_OK);
  EXPECT_EQ(static_cast<void*>(dispatch.p), static_cast<void*>(hal.p));
  for (const IID* iid : {&IID_IZYNModule, &IID_IZYNMemMgr, &IID_IZYNUIModule}) {
    Obj<IUnknown> view;
    EXPECT_EQ(hal->QueryInterface(*iid, view.Out()), S_OK);
  }
  Obj<IUnknown> none;
  EXPECT_EQ(hal->QueryInterface(IID_IZYNJob, none.Out()), E_NOINTERFACE);
}

// An object that aggregates the in-process object: its identity is the
// outer's, its interfaces the inner's.
class Outer : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  IUnknown* inner = nullptr;
  ULONG refs = 1;
};

TEST_F(InProcObject, Aggregated) {
  Outer outer;
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(pxids::kInProcClass, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
  outer.inner = static_cast<IUnknown*>(p);
  IZYNHAL* hal = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IZYNHAL, reinterpret_cast<void**>(&hal)), S_OK);
  IUnknown* identity = nullptr;
  ASSERT_EQ(hal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  std::wstring list;
  EXPECT_EQ(Control(hal, 0, nullptr, &list), S_OK);
  EXPECT_NE(list.find(L"HALIDList"), std::wstring::npos);
  hal->Release();
  EXPECT_EQ(outer.refs, 1u);
  outer.inner->Release();
}

}  // namespace
}  // namespace inproctest
