// The in-process object as a framework source module, memory manager and UI
// module: Configure, Produce with the meta-data block the host leaves, the
// parameter blocks of codes 20 and 21, and the panel's path.
#include <cstring>
#include <vector>

#include "InProcTestSupport.h"
#include "platform/atlcom.h"

namespace inproctest {
namespace {

using fakehost::Calls;
using fakehost::CallsWith;

// A meta-data block as the host writes it: the header's five fields, then
// what the test puts at the offsets.
std::vector<unsigned char> MetaBlock(uint64_t xmlOffset, uint64_t xmlSize, uint64_t bgOffset, uint64_t bgSize,
                                     uint64_t side, size_t total = 4096) {
  // The buffer starts zero-filled, and the header's five 64-bit fields are copied in host byte
  // order into its first 40 bytes. Whatever a test places in the block therefore starts at offset
  // 40 or later.
  std::vector<unsigned char> bytes(total, 0);
  const uint64_t header[5] = {xmlOffset, xmlSize, bgOffset, bgSize, side};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

// "<Operation/>" as UTF-16LE with its terminator at 40, background bytes
// 1, 2, 3, ... after it.
std::vector<unsigned char> GoodBlock(uint64_t bgSize, uint64_t side) {
  const std::wstring xml = L"<Operation/>";
  // The size counts the terminator. "<Operation/>" has 12 characters, so the size is (12 + 1) * 2
  // = 26 bytes, covering offsets 40 to 65, and the background starts at 66.
  const uint64_t xmlSize = (xml.size() + 1) * 2;
  std::vector<unsigned char> bytes = MetaBlock(40, xmlSize, 40 + xmlSize, bgSize, side);
  // Only the low byte of each character is written; the high bytes and the two terminator bytes
  // stay zero from MetaBlock. That gives UTF-16LE for this ASCII text.
  for (size_t i = 0; i < xml.size(); ++i) bytes[40 + 2 * i] = static_cast<unsigned char>(xml[i]);
  // The background counts up from 1, and the cast wraps the values past 255.
  for (uint64_t i = 0; i < bgSize; ++i) bytes[40 + xmlSize + i] = static_cast<unsigned char>(i + 1);
  return bytes;
}

std::vector<unsigned char> Bytes(const VARIANT& v) {
  std::vector<unsigned char> out;
  // Anything but a byte SAFEARRAY, or a null array, yields an empty vector, so the tests compare
  // against empty for "no side data". Only the first dimension's element count is read.
  if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return out;
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  // The bytes are copied between access and unaccess, so the returned vector stays valid after
  // VariantClear frees the array.
  out.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + v.parray->rgsabound[0].cElements);
  SafeArrayUnaccessData(v.parray);
  return out;
}

class InProcFramework : public InProcTest {
 protected:
  void SetUp() override {
    InProcTest::SetUp();
    m_hal.p = Create();
    ASSERT_NE(m_hal.p, nullptr);
    ASSERT_EQ(m_hal->QueryInterface(IID_IZYNModule, m_module.Out()), S_OK);
    // Every test starts with its own object and a two-block payload that is already current.
    NewPayload();
  }
  // A fresh payload of two blocks, the first current.
  void NewPayload() {
    // Each row loop calls this, so no row sees metadata or side data a previous Produce stored.
    m_payload.Reset();
    ASSERT_EQ(CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks,
                               m_payload.Out()),
              S_OK);
    // Without this allocation the payload has no virtual buffer, and Produce answers E_UNEXPECTED,
    // as PayloadsThatCannotTakeABlock checks.
    ASSERT_EQ(m_payload->AllocateBlocks(4096, 2), S_OK);
    ASSERT_EQ(m_payload->Begin(), S_OK);
  }
  void Open() {
    // Produce needs the scanner lock. Without it Produce answers kNotLocked and never reaches the
    // host's Read, as ReadRefusedStillCopiesTheBlockLeft shows.
    ASSERT_EQ(Connect(m_hal.p), S_OK);
    LONG status = 0;
    ASSERT_EQ(m_hal->LockScanner(Pid(), &status, 100), S_OK);
  }
  HRESULT Configure(IUnknown* job = nullptr, const wchar_t* settings = L"<Scanner/>") {
    // A null settings pointer passes a null BSTR, which Configure refuses with E_INVALIDARG. The
    // string is freed right after the call, so the module gets no ownership of it.
    BSTR text = settings != nullptr ? SysAllocString(settings) : nullptr;
    // The job goes in the fourth argument and the settings in the fifth. A non-null second
    // argument is the precursor that ConfigureAnswers expects to be refused.
    const HRESULT hr = m_module->Configure(nullptr, nullptr, nullptr, job, text);
    SysFreeString(text);
    return hr;
  }
  HRESULT Produce() { return m_module->Produce(reinterpret_cast<IUnknown*>(m_payload.p)); }
  std::wstring MetadataText() {
    Obj<IZYNRasterBlockDescriptor> d;
    // The metadata text is read through the descriptor interface. A payload that hides this
    // interface cannot hold the text, as PayloadWithoutDescriptorKeepsTheBackground checks.
    EXPECT_EQ(m_payload->QueryInterface(IID_IZYNRasterBlockDescriptor, d.Out()), S_OK);
    BSTR text = nullptr;
    d->get_MetadataText(&text);
    const std::wstring s = Wide(text);
    SysFreeString(text);
    return s;
  }
  std::vector<unsigned char> Front() { return Side(true); }
  std::vector<unsigned char> Back() { return Side(false); }
  std::vector<unsigned char> Side(bool front) {
    VARIANT v;
    VariantInit(&v);
    // The getters must succeed even when nothing was stored; an empty result then comes from
    // Bytes.
    EXPECT_TRUE(SUCCEEDED(front ? m_payload->get_FrontSideData(&v) : m_payload->get_BackSideData(&v)));
    std::vector<unsigned char> out = Bytes(v);
    VariantClear(&v);
    return out;
  }

  Obj<IZYNHAL> m_hal;
  Obj<IZYNModule> m_module;
  Obj<IZYNRasterBlocks> m_payload;
};

// Before any Configure there is no meta buffer. The Read therefore names no meta buffer, and
// nothing from the good block the host holds reaches the payload.
TEST_F(InProcFramework, ProduceBeforeConfigureReadsWithoutMeta) {
  Open();
  fakehost::SetMetaBlock(GoodBlock(8, 2));
  EXPECT_EQ(Produce(), S_OK);
  // back() takes the fake host's most recent Read record.
  const std::string read = CallsWith("Read").back();
  EXPECT_NE(read.find("meta=None level=3"), std::string::npos) << read;
  EXPECT_NE(read.find("raster=Global\\ZYNVBuffer."), std::string::npos) << read;
  EXPECT_EQ(MetadataText(), L"");
  EXPECT_TRUE(Front().empty());
  EXPECT_TRUE(Back().empty());
}

TEST_F(InProcFramework, BackgroundGoesToItsSides) {
  Open();
  ASSERT_EQ(Configure(), S_OK);
  struct Row {
    uint64_t size, side;
    std::vector<unsigned char> front, back;
  };
  // Side code 2 splits the background into halves rounded down. With 7 bytes, 7 / 2 = 3 go to the
  // front ({1, 2, 3}) and 3 to the back ({4, 5, 6}), and the seventh byte is dropped. Code 0 sends
  // everything to the front, code 1 everything to the back, and another code such as 9 or a size
  // of 0 stores nothing.
  const Row rows[] = {
      {7, 2, {1, 2, 3}, {4, 5, 6}},
      {4, 0, {1, 2, 3, 4}, {}},
      {4, 1, {}, {1, 2, 3, 4}},
      {4, 9, {}, {}},
      {0, 2, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.size << " bytes, side code " << row.side);
    ASSERT_NO_FATAL_FAILURE(NewPayload());
    fakehost::SetMetaBlock(GoodBlock(row.size, row.side));
    EXPECT_EQ(Produce(), S_OK);
    EXPECT_EQ(MetadataText(), L"<Operation/>");
    EXPECT_EQ(Front(), row.front);
    EXPECT_EQ(Back(), row.back);
    // Once Configure has run, every Read names the meta buffer.
    EXPECT_NE(CallsWith("Read").back().find("meta=Global\\ZYNVBuffer."), std::string::npos);
  }
}

TEST_F(InProcFramework, DamagedHeadersStoreNothing) {
  Open();
  ASSERT_EQ(Configure(), S_OK);
  // The row names treat kBuffer as the size of the meta buffer. Text of that length starting at 40
  // ends past it, and 4 background bytes at kBuffer - 2 overrun it by 2.
  const uint64_t kBuffer = 0x100000;
  struct Row {
    const char* name;
    std::vector<unsigned char> block;
  };
  std::vector<unsigned char> noTerminator = GoodBlock(4, 2);
  // Offset 40 + 24 is the first byte of the UTF-16 terminator (12 characters * 2), so writing 'x'
  // there leaves the text without a zero character.
  noTerminator[40 + 24] = 'x';
  // Rows that wrap overflow 64 bits when offset and size are added: ~0 - 1 + 4 and 200 + ~0 - 100.
  // The size 25 is not a whole number of UTF-16 units. The size 26 is a proper text size, so only
  // the background is at fault in those rows.
  const Row rows[] = {
      {"text past the buffer", MetaBlock(40, kBuffer, 200, 4, 2)},
      {"text offset wraps", MetaBlock(~uint64_t(0) - 1, 4, 200, 4, 2)},
      {"odd text size", MetaBlock(40, 25, 200, 4, 2)},
      {"empty text", MetaBlock(40, 0, 200, 4, 2)},
      {"text without terminator", noTerminator},
      {"background past the buffer", MetaBlock(40, 26, kBuffer - 2, 4, 2)},
      {"background size wraps", MetaBlock(40, 26, 200, ~uint64_t(0) - 100, 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(NewPayload());
    fakehost::SetMetaBlock(row.block);
    // The read's answer stands.
    fakehost::Script(L"Read", 1);
    EXPECT_EQ(Produce(), 1);
    EXPECT_EQ(MetadataText(), L"");
    EXPECT_TRUE(Front().empty());
    EXPECT_TRUE(Back().empty());
  }
  // The log is checked once after the loop, so it only shows that at least one row reported a
  // damaged header.
  EXPECT_NE(LogText().find("damaged meta-data header"), std::string::npos);
}

TEST_F(InProcFramework, ReadRefusedStillCopiesTheBlockLeft) {
  Open();
  ASSERT_EQ(Configure(), S_OK);
  // Side code 0 sends the two background bytes, {1, 2}, to the front.
  fakehost::SetMetaBlock(GoodBlock(2, 0));
  ASSERT_EQ(Produce(), S_OK);
  LONG status = 0;
  ASSERT_EQ(m_hal->UnlockScanner(&status), S_OK);
  // Without the lock the read never reaches the host; the block the last
  // read left in the meta buffer still goes with the payload.
  ASSERT_NO_FATAL_FAILURE(NewPayload());
  EXPECT_EQ(Produce(), kNotLocked);
  EXPECT_EQ(CallsWith("Read").size(), 1u);
  // The new payload still receives the metadata and front bytes that the first Read left in the
  // meta buffer.
  EXPECT_EQ(MetadataText(), L"<Operation/>");
  EXPECT_EQ(Front(), (std::vector<unsigned char>{1, 2}));
}

TEST_F(InProcFramework, CancelledJobEndsTheProduce) {
  Open();
  Obj<IZYNJob> job;
  ASSERT_EQ(CoCreateInstance(CLSID_ZYNJob, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNJob, job.Out()), S_OK);
  ASSERT_EQ(Configure(reinterpret_cast<IUnknown*>(job.p)), S_OK);
  EXPECT_EQ(Produce(), S_OK);
  // The host call with code 0x0000000B is made only when the job is cancelled. Each cancelled
  // Produce makes it once and then answers E_ABORT.
  EXPECT_TRUE(CallsWith("cc=0x0000000B").empty());
  ASSERT_EQ(job->put_Cancel(VARIANT_TRUE), S_OK);
  EXPECT_EQ(Produce(), E_ABORT);
  EXPECT_EQ(CallsWith("cc=0x0000000B").size(), 1u);
  LONG boundary = 0;
  ASSERT_EQ(m_payload->GetBoundary(&boundary), S_OK);
  EXPECT_EQ(boundary, 6);
  // A Configure without a job drops it: nothing is cancelled any more.
  ASSERT_EQ(Configure(nullptr), S_OK);
  EXPECT_EQ(Produce(), S_OK);
  EXPECT_EQ(CallsWith("cc=0x0000000B").size(), 1u);
}

TEST_F(InProcFramework, ConfigureAnswers) {
  Open();
  // The fake host answers 12 to every control call with code 8.
  fakehost::Script(L"Control.8", 12);
  // The call that creates the meta buffer answers the buffer's result; a
  // later one the settings' result.
  EXPECT_EQ(Configure(), S_OK);
  EXPECT_EQ(Configure(), 12);
  // Both Configure calls reach the host with code 8. The first carries the settings text, and the
  // failure of the second is logged.
  const std::vector<std::string> sets = CallsWith("cc=0x00000008");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_NE(sets[0].find("in=<Scanner/>"), std::string::npos);
  EXPECT_NE(LogText().find("Failed setting current HAL Configuration"), std::string::npos);
  // Refusals: a precursor, no settings.
  Obj<IUnknown> precursor;
  ASSERT_EQ(m_hal->QueryInterface(IID_IUnknown, precursor.Out()), S_OK);
  BSTR text = SysAllocString(L"<Scanner/>");
  // The refusals happen before any host call, so the count of code 8 calls is still 2 below.
  EXPECT_EQ(m_module->Configure(nullptr, precursor.p, nullptr, nullptr, text), E_INVALIDARG);
  SysFreeString(text);
  EXPECT_EQ(Configure(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(CallsWith("cc=0x00000008").size(), 2u);
  const std::string log = LogText();
  EXPECT_NE(log.find("Source module with a Precursor is not a valid configuration"), std::string::npos);
  EXPECT_NE(log.find("No configuration information provided"), std::string::npos);
}

TEST_F(InProcFramework, PayloadsThatCannotTakeABlock) {
  Open();
  ASSERT_EQ(Configure(), S_OK);
  // A null payload and an object that is not raster blocks both answer E_INVALIDARG; raster blocks
  // without a buffer answer E_UNEXPECTED. None of the three reaches the host's Read.
  EXPECT_EQ(m_module->Produce(nullptr), E_INVALIDARG);
  Obj<IZYNJob> notBlocks;
  ASSERT_EQ(CoCreateInstance(CLSID_ZYNJob, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNJob, notBlocks.Out()), S_OK);
  EXPECT_EQ(m_module->Produce(reinterpret_cast<IUnknown*>(notBlocks.p)), E_INVALIDARG);
  // Raster blocks never allocated have no buffer.
  Obj<IZYNRasterBlocks> empty;
  ASSERT_EQ(CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks, empty.Out()),
            S_OK);
  EXPECT_EQ(m_module->Produce(reinterpret_cast<IUnknown*>(empty.p)), E_UNEXPECTED);
  EXPECT_TRUE(CallsWith("Read").empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("The Payload is invalid"), std::string::npos);
  EXPECT_NE(log.find("The Payload contains an invalid virtual buffer"), std::string::npos);
}

// Raster blocks seen through IZYNRasterBlocks alone: no descriptor to
// hold the metadata.
class BlocksOnly : public IUnknown {
 public:
  // The inner pointer is held without a reference; m_payload must outlive this wrapper.
  explicit BlocksOnly(IZYNRasterBlocks* inner) : m_inner(inner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    // Only IZYNRasterBlocks is forwarded to the inner object. Every other IID, including IUnknown
    // and the descriptor, gets a null pointer and E_NOINTERFACE.
    if (IsEqualIID(iid, IID_IZYNRasterBlocks)) return m_inner->QueryInterface(iid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release do no counting. The wrapper lives on the stack, so a Release never deletes
  // it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

 private:
  IZYNRasterBlocks* m_inner;
};

TEST_F(InProcFramework, PayloadWithoutDescriptorKeepsTheBackground) {
  Open();
  ASSERT_EQ(Configure(), S_OK);
  fakehost::SetMetaBlock(GoodBlock(4, 0));
  BlocksOnly payload(m_payload.p);
  EXPECT_EQ(m_module->Produce(&payload), S_OK);
  // The descriptor query fails, so the text is not stored, yet the front still gets the background
  // and Produce still answers S_OK.
  EXPECT_EQ(MetadataText(), L"");
  EXPECT_EQ(Front(), (std::vector<unsigned char>{1, 2, 3, 4}));
  EXPECT_NE(LogText().find("The Payload has no descriptor"), std::string::npos);
}

TEST_F(InProcFramework, BufferRequestsGoToTheHostAsParameterBlocks) {
  // The test connects without taking the lock, so memory requests do not need the scanner lock.
  ASSERT_EQ(Connect(m_hal.p), S_OK);
  Obj<IZYNMemMgr> memory;
  ASSERT_EQ(m_hal->QueryInterface(IID_IZYNMemMgr, memory.Out()), S_OK);
  struct Row {
    const wchar_t* name;
    LONG size;
    const char* create;
    const char* release;
  };
  // Code 0x14 (20) carries the name and the requested size, while code 0x15 (21) carries only the
  // name. In the second row, each of the five XML special characters becomes its entity.
  const Row rows[] = {
      {L"A", 4096, "<Parameters><MMFName>A</MMFName><ReqSize>4096</ReqSize></Parameters>",
       "<Parameters><MMFName>A</MMFName></Parameters>"},
      // A name cannot add elements or break the block.
      {L"a<b>&\"c'", 16, "<Parameters><MMFName>a&lt;b&gt;&amp;&quot;c&apos;</MMFName><ReqSize>16</ReqSize></Parameters>",
       "<Parameters><MMFName>a&lt;b&gt;&amp;&quot;c&apos;</MMFName></Parameters>"},
  };
  // CreateMMFile hands back the host's answer of 170 unchanged. ReleaseMMFile still answers S_OK
  // because code 21 is not scripted.
  fakehost::Script(L"Control.20", 170);
  for (const Row& row : rows) {
    SCOPED_TRACE(px::WideToUtf8(row.name));
    BSTR name = SysAllocString(row.name);
    EXPECT_EQ(memory->CreateMMFile(name, row.size), 170);
    EXPECT_EQ(memory->ReleaseMMFile(name), S_OK);
    SysFreeString(name);
    // The expected block must be followed directly by " buf=0:" in the record, so the check also
    // shows nothing is appended to the block.
    EXPECT_NE(CallsWith("cc=0x00000014").back().find(std::string("in=") + row.create + " buf=0:"), std::string::npos);
    EXPECT_NE(CallsWith("cc=0x00000015").back().find(std::string("in=") + row.release + " buf=0:"), std::string::npos);
  }
  // Without a host, the host's absence answers.
  Obj<IZYNHAL> lone;
  // This object is never connected, so it has no host to send the request to.
  lone.p = Create();
  Obj<IZYNMemMgr> loneMemory;
  ASSERT_EQ(lone->QueryInterface(IID_IZYNMemMgr, loneMemory.Out()), S_OK);
  CComBSTR name(L"A");
  EXPECT_EQ(loneMemory->CreateMMFile(name.m_str, 1), E_NOTIMPL);
}

TEST_F(InProcFramework, PanelPathIsBesideTheModuleCopy) {
  Obj<IZYNUIModule> ui;
  ASSERT_EQ(m_hal->QueryInterface(IID_IZYNUIModule, ui.Out()), S_OK);
  // A null out-pointer is refused with E_FAIL before any path is built.
  EXPECT_EQ(ui->DLLPath(nullptr), E_FAIL);
  BSTR path = nullptr;
  ASSERT_EQ(ui->DLLPath(&path), S_OK);
  // The panel path is the folder of the loaded module joined with cfgpanel.dll.
  EXPECT_EQ(Wide(path), px::Utf8ToWide((std::filesystem::path(HALINPROC_MODULE).parent_path() / "cfgpanel.dll").string()));
  SysFreeString(path);

  // A copy under another name in another folder names its own folder.
  const std::filesystem::path folder = px::test::Root() / "X";
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "libinproc-copy.so";
  // The copy has a different file name, so a match below shows the path comes from where the
  // module was loaded, not from a fixed name.
  std::filesystem::copy_file(HALINPROC_MODULE, copy);
  HMODULE module = LoadLibraryW(px::Utf8ToWide(copy.string()).c_str());
  ASSERT_NE(module, nullptr) << px::LastLoadError();
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  ASSERT_NE(getClassObject, nullptr);
  Obj<IClassFactory> factory;
  // The class object comes straight from the copy's export rather than through the registry, so
  // the instance is the copy's own.
  ASSERT_EQ(getClassObject(pxids::kInProcClass, IID_IClassFactory, factory.Out()), S_OK);
  Obj<IZYNUIModule> copied;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IZYNUIModule, copied.Out()), S_OK);
  ASSERT_EQ(copied->DLLPath(&path), S_OK);
  EXPECT_EQ(Wide(path), px::Utf8ToWide((folder / "cfgpanel.dll").string()));
  SysFreeString(path);
  // The instance and the factory are released first; DllCanUnloadNow answers S_OK only when no
  // objects remain.
  copied.Reset();
  factory.Reset();
  // As COM does before it unloads a module: the copy stops its diagnostics.
  auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_OK);
  FreeLibrary(module);
}

}  // namespace
}  // namespace inproctest
