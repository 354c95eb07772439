// IZYNHAL::Read over the fake lldcore and the framework stand-in: the
// descriptor's field table, the rules of a block of both sides, and what a
// misbehaving lldcore or a small meta buffer may not do to the client's
// memory.
#include <cstring>

#include "HALControlCodes.h"
#include "HostTestSupport.h"
#include "lldcore/LLDControlCodes.h"
#include "platform/atlcom.h"
#include "platform/mapping.h"
#include "comtest_support.h"
#include "platform/textconv.h"
#include "zyn/ZYNFramework.h"

namespace {

using haltest::RecordingParent;

constexpr HRESULT kNotLocked = static_cast<HRESULT>(0xE0010001u);
constexpr HRESULT kBadLevel = static_cast<HRESULT>(0xE0010007u);

std::wstring Meta(const std::wstring& side, const std::wstring& extra = L"") {
  return L"<Result><Address><ScanMode>Simplex</ScanMode><Side>" + side +
         L"</Side><Page>1</Page><NumberOfLines>4</NumberOfLines><LineOffset>0</LineOffset>" + extra +
         L"</Address><Format><Compression>None</Compression><Pixels>RGB</Pixels><Interleave>Pixel</Interleave>"
         L"<LineOrder>TopDown</LineOrder><PixelOrder>LeftRight</PixelOrder><PixelGender>BlackIsZero</PixelGender>"
         L"<BitOrder>MSBFirst</BitOrder><BytesPerLine>16</BytesPerLine><BitsPerPixel>24</BitsPerPixel></Format>"
         L"</Result>";
}

// A framework whose block descriptors refuse their boundary: an operation
// of the framework that fails in the middle of a read.  While it lives, the
// process makes these for every descriptor it asks for.
constexpr HRESULT kRefusedBoundary = static_cast<HRESULT>(0x80040155u);

class RefusingDescriptor : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<RefusingDescriptor>,
                           public IDispatchImpl<IZYNRasterBlockDescriptor, &IID_IZYNRasterBlockDescriptor> {
 public:
  DECLARE_NOT_AGGREGATABLE(RefusingDescriptor)
  BEGIN_COM_MAP(RefusingDescriptor)
  COM_INTERFACE_ENTRY(IZYNRasterBlockDescriptor)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNRasterBlockDescriptor)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE GetProperty(LONG, LONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProperty(LONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetBoundary(LONG* level) override {
    *level = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBoundary(LONG) override { return kRefusedBoundary; }
  HRESULT STDMETHODCALLTYPE GetErrorCode(LONG* error) override {
    *error = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetErrorCode(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CopyDescriptor(IUnknown*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE StoreMetadataText(BSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_MetadataText(BSTR* text) override {
    *text = nullptr;
    return S_OK;
  }
};

struct RefusingDescriptors {
  RefusingDescriptors() {
    IUnknown* factory = nullptr;
    EXPECT_EQ(RefusingDescriptor::GetClassObject(IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(CoRegisterClassObject(CLSID_RasterBlockDescriptor, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    factory->Release();
  }
  ~RefusingDescriptors() { CoRevokeClassObject(cookie); }
  DWORD cookie = 0;
};

template <class T>
struct Obj {
  T* p = nullptr;
  ~Obj() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** Out() { return reinterpret_cast<void**>(&p); }
};

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    ScanInProgress::Reset();
    m_scanner = haltest::MakeScanner(&m_parent);
    haltest::Variant a, b;
    BSTR out = nullptr;
    ASSERT_EQ(m_scanner->raw_Control(ZYNHAL_CC_CONNECT, nullptr, &out, &a.v, &b.v), S_OK);
    SysFreeString(out);
  }
  void Lock() {
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    haltest::Variant a = haltest::Variant::UI4(GetCurrentProcessId()), b;
    BSTR out = nullptr;
    ASSERT_EQ(m_scanner->raw_Control(ZYNHAL_CC_SET_PROCESS_ID, nullptr, &out, &a.v, &b.v), S_OK);
    SysFreeString(out);
    LONG status = 0;
    ASSERT_EQ(m_scanner->raw_LockScanner(GetCurrentProcessId(), &status, 100), S_OK);
  }
  void TearDown() override {
    LONG status = 0;
    m_scanner->raw_UnlockScanner(&status);
  }
  // A client's raster buffer of count blocks of blockSize, with guard bytes
  // the client keeps past every block's end (the buffer's last bytes).
  void MakeBuffers(LONGLONG blockSize, LONG count, LONGLONG metaSize) {
    ASSERT_EQ(CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_ALL, IID_IZYNRasterBlocks, m_blocks.Out()), S_OK);
    ASSERT_EQ(m_blocks->AllocateBlocks(blockSize, count), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(m_blocks->GetBuffer(&unknown), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IZYNVBuffer, m_raster.Out()), S_OK);
    unknown->Release();
    BSTR name = nullptr;
    ASSERT_EQ(m_raster->get_Name(&name), S_OK);
    m_rasterName.assign(name, SysStringLen(name));
    SysFreeString(name);
    ASSERT_EQ(CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_ALL, IID_IZYNVBuffer, m_meta.Out()), S_OK);
    CComBSTR metaName(L"meta");
    ASSERT_EQ(m_meta->Create(metaSize, metaName.m_str), S_OK);
    ASSERT_EQ(m_meta->get_Name(&name), S_OK);
    m_metaName.assign(name, SysStringLen(name));
    SysFreeString(name);
    ASSERT_EQ(m_meta->MapView(0, 0, &m_metaView), S_OK);
    std::memset(m_metaView, 0xEE, static_cast<size_t>(metaSize));
    m_metaSize = metaSize;
  }
  HRESULT Read(LONG level, bool withMeta = true) {
    CComBSTR raster(m_rasterName.c_str()), meta(withMeta ? m_metaName.c_str() : L"None");
    return m_scanner->raw_Read(raster.m_str, meta.m_str, level);
  }
  void ScriptRead(BOOL ok, SIZE_T written, DWORD boundary, const std::wstring& meta, SIZE_T reported = 0,
                  BYTE fill = 0x5A) {
    FakeLLDRead r{ok, reported, written, fill, boundary, {}};
    wcsncpy(r.meta, meta.c_str(), 1023);
    auto script = reinterpret_cast<PFN_FAKELLD_SCRIPTREAD>(GetProcAddress(m_lldModule, "FakeLLD_ScriptRead"));
    script(&r);
  }
  // Selects block i of the client's blocks and answers its used size.
  LONGLONG Used(LONG i) {
    LONGLONG used = -1;
    EXPECT_EQ(m_blocks->SelectBlock(i), S_OK);
    EXPECT_EQ(m_blocks->get_UsedSize(&used), S_OK);
    return used;
  }
  LONG Property(LONG property) {
    Obj<IZYNRasterBlockDescriptor> d;
    EXPECT_EQ(m_blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, d.Out()), S_OK);
    LONG v = -99;
    EXPECT_EQ(d->GetProperty(property, &v), S_OK);
    return v;
  }
  std::wstring MetaXml() {
    uint64_t header[5];
    std::memcpy(header, m_metaView, sizeof header);
    return px::Utf16LeToWide(m_metaView + header[0], header[1] - 2);
  }

  haltest::FakeLLD m_lld;
  HMODULE m_lldModule = LoadLibraryW(haltest::kFakeLLD);
  RecordingParent m_parent;
  ScannerRef m_scanner;
  Obj<IZYNRasterBlocks> m_blocks;
  Obj<IZYNVBuffer> m_raster, m_meta;
  std::wstring m_rasterName, m_metaName;
  BYTE* m_metaView = nullptr;
  LONGLONG m_metaSize = 0;
};

TEST_F(ReadTest, RefusedBeforeAnyFrameworkObject) {
  MakeBuffers(256, 2, 4096);
  EXPECT_EQ(Read(3), kNotLocked);
  EXPECT_FALSE(ScanInProgress::IsSet());
  Lock();
  EXPECT_EQ(Read(0), kBadLevel);
  EXPECT_EQ(Read(7), kBadLevel);
  EXPECT_FALSE(ScanInProgress::IsSet());
  // Another user's buffer is never opened.
  CZYNHALScannerBase::SetForeignBuffersForTests(true);
  EXPECT_EQ(Read(3), E_ACCESSDENIED);
  CZYNHALScannerBase::SetForeignBuffersForTests(false);
  EXPECT_EQ(static_cast<unsigned>(m_metaView[0]), 0xEEu);
}

TEST_F(ReadTest, DescriptorFieldTable) {
  struct Row {
    const char* name;
    std::wstring meta;
    bool ok;
    LONG property, value;
  };
  const std::wstring full = Meta(L"Front");
  auto without = [&](const std::wstring& tag) {
    std::wstring m = full;
    const size_t a = m.find(L"<" + tag + L">"), b = m.find(L"</" + tag + L">") + tag.size() + 3;
    return m.erase(a, b - a);
  };
  auto with = [&](const std::wstring& tag, const std::wstring& text) {
    std::wstring m = full;
    const size_t a = m.find(L"<" + tag + L">") + tag.size() + 2, b = m.find(L"</" + tag + L">");
    return m.replace(a, b - a, text);
  };
  const Row rows[] = {
      {"Interleave Plane is other", with(L"Interleave", L"Plane"), true, ZYN_DESC_INTERLEAVE, 2},
      {"Compression JPG", with(L"Compression", L"JPG"), true, ZYN_DESC_COMPRESSION, 1},
      {"Compression unknown", with(L"Compression", L"LZW"), true, ZYN_DESC_COMPRESSION, -1},
      {"Pixels SingleChannel", with(L"Pixels", L"SingleChannel"), true, ZYN_DESC_PIXELS, 2},
      {"Side Both", with(L"Side", L"Both"), true, ZYN_DESC_SIDE, 2},
      {"BitOrder LSBFirst", with(L"BitOrder", L"LSBFirst"), true, ZYN_DESC_BIT_ORDER, 1},
      {"PixelGender WhiteIsZero", with(L"PixelGender", L"WhiteIsZero"), true, ZYN_DESC_PIXEL_GENDER, 1},
      {"missing Alignment is -1", full, true, ZYN_DESC_ALIGNMENT, -1},
      {"missing Width is 0", full, true, ZYN_DESC_WIDTH, 0},
      {"missing LinesPerSide is 0", full, true, ZYN_DESC_LINES_PER_SIDE, 0},
      {"BytesPerLine", full, true, ZYN_DESC_BYTES_PER_LINE, 16},
      {"missing BytesPerLine is -1", without(L"BytesPerLine"), true, ZYN_DESC_BYTES_PER_LINE, -1},
      {"NumberOfLines on the first read", full, true, ZYN_DESC_NUMBER_OF_LINES, 4},
      {"missing Compression fails", without(L"Compression"), false, ZYN_DESC_COMPRESSION, -99},
      {"missing Side fails", without(L"Side"), false, ZYN_DESC_SIDE, -99},
      {"missing BitOrder fails before Side", without(L"BitOrder"), false, ZYN_DESC_SIDE, -99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Obj<IZYNRasterBlockDescriptor> d;
    ASSERT_EQ(CoCreateInstance(CLSID_RasterBlockDescriptor, nullptr, CLSCTX_ALL, IID_IZYNRasterBlockDescriptor,
                               d.Out()),
              S_OK);
    d->SetProperty(row.property, -99);
    MSXML6StoreSTL store(1);
    ASSERT_TRUE(store.LoadXml(row.meta.c_str()));
    store.MoveToRoot();
    const auto copied = m_scanner->CopyMetaToRasterBlock(store, d.p, true);
    EXPECT_EQ(copied.complete, row.ok);
    EXPECT_EQ(copied.hr, S_OK);
    LONG v = 0;
    d->GetProperty(row.property, &v);
    EXPECT_EQ(v, row.value);
    if (row.ok) {
      // A later read adds its lines and keeps the first read's offset.
      d->SetProperty(ZYN_DESC_LINE_OFFSET, 7);
      m_scanner->CopyMetaToRasterBlock(store, d.p, false);
      d->GetProperty(ZYN_DESC_NUMBER_OF_LINES, &v);
      EXPECT_EQ(v, 8);
      d->GetProperty(ZYN_DESC_LINE_OFFSET, &v);
      EXPECT_EQ(v, 7);
    }
  }
}

TEST_F(ReadTest, RoomOfABlockOfBothSides) {
  struct Row {
    int64_t room;
    LONG linesPerSide, bytesPerLine;
    int64_t left;
  };
  const Row rows[] = {
      {1000, 16, 16, 1000}, {512, 16, 16, 512}, {511, 16, 16, 0},
      {1000, 16, -1, 0},  // BytesPerLine missing: the block ends
      {1000, 0, 16, 0},   {1000, -4, 16, 0}, {int64_t{1} << 40, 0x7FFFFFFF, 0x7FFFFFFF, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(CZYNHALScannerBase::RoomAfterBothSides(r.room, r.linesPerSide, r.bytesPerLine), r.left)
        << r.room << " " << r.linesPerSide << " " << r.bytesPerLine;
}

TEST_F(ReadTest, BlocksBoundariesAndMetaBlock) {
  MakeBuffers(256, 3, 8192);
  Lock();
  m_lld.Answer(LLD_CC_GET_BACKGROUND_DATA, TRUE, 0, 0, 5);
  ScriptRead(TRUE, 64, 1, Meta(L"Back"));
  ScriptRead(TRUE, 32, 3, Meta(L"Back"));  // a new block: level 3 ends the read at 3
  EXPECT_EQ(Read(3), S_OK);
  EXPECT_TRUE(ScanInProgress::IsSet());
  EXPECT_EQ(Used(0), 64);
  LONG b = 0;
  m_blocks->GetBoundary(&b);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(Property(ZYN_DESC_SIDE), 1);
  EXPECT_EQ(Used(1), 32);
  m_blocks->GetBoundary(&b);
  EXPECT_EQ(b, 3);
  uint64_t header[5];
  std::memcpy(header, m_metaView, sizeof header);
  EXPECT_EQ(header[0], 40u);
  EXPECT_EQ(header[2], 40u + header[1]);
  EXPECT_EQ(header[3], 5u);
  EXPECT_EQ(header[4], 1u);  // simplex back
  const std::wstring xml = MetaXml();
  EXPECT_EQ(xml.rfind(L"<Operation><Result>", 0), 0u) << px::WideToUtf8(xml);
  EXPECT_EQ(m_metaView[header[2]], 0xAB);
  EXPECT_EQ(m_metaView[header[2] + 5], 0xEE);
  // The background data was fetched once: a size query and the fetch.
  int fetches = 0;
  for (DWORD code : m_lld.Codes()) fetches += code == LLD_CC_GET_BACKGROUND_DATA;
  EXPECT_EQ(fetches, 2);

  // "Both": reads fill one block until a pair of LinesPerSide lines no
  // longer fits (2 x 4 x 16 = 128 bytes).
  for (int i = 0; i < 3; ++i) ScriptRead(TRUE, 64, 1, Meta(L"Both", L"<LinesPerSide>4</LinesPerSide>"));
  ScriptRead(TRUE, 64, 3, Meta(L"Both", L"<LinesPerSide>4</LinesPerSide>"));
  EXPECT_EQ(Read(3, false), S_OK);
  EXPECT_EQ(Used(0), 192);
  EXPECT_EQ(Property(ZYN_DESC_NUMBER_OF_LINES), 12);
  EXPECT_EQ(Used(1), 64);
}

TEST_F(ReadTest, FailuresLeaveTheClientsMemory) {
  MakeBuffers(256, 2, 64);
  Lock();
  // The client's guard: the second block's bytes.
  BYTE* raster = nullptr;
  ASSERT_EQ(m_raster->MapView(0, 0, &raster), S_OK);
  LONGLONG total = 0;
  m_raster->get_Size(&total);
  std::memset(raster + total - 256, 0xC3, 256);
  // lldcore claims more than the room: refused before the used size moves.
  ScriptRead(TRUE, 200, 1, Meta(L"Front"), 300);
  EXPECT_EQ(Read(3, false), E_FAIL);
  EXPECT_EQ(Used(0), 0);
  EXPECT_EQ(raster[total - 256], 0xC3);
  EXPECT_EQ(raster[total - 1], 0xC3);

  // A meta buffer too small for the block: nothing written, the image stays.
  ScriptRead(TRUE, 100, 3, Meta(L"Front"));
  EXPECT_EQ(Read(3), E_OUTOFMEMORY);
  EXPECT_EQ(Used(0), 100);
  for (LONGLONG i = 0; i < m_metaSize; ++i) ASSERT_EQ(m_metaView[i], 0xEE) << i;

  // lldcore fails: its result in the meta block and its code in the block.
  ScriptRead(FALSE, 0, 6, L"<Result><ErrorCode>7</ErrorCode><Description>jam</Description></Result>");
  EXPECT_EQ(Read(3, false), E_FAIL);
  LONG error = 0;
  Obj<IZYNRasterBlockDescriptor> d;
  ASSERT_EQ(m_blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, d.Out()), S_OK);
  m_blocks->SelectBlock(0);
  d->GetErrorCode(&error);
  EXPECT_EQ(error, 7);
}

TEST_F(ReadTest, LLDFailureInTheMetaBlock) {
  MakeBuffers(256, 2, 4096);
  Lock();
  ScriptRead(FALSE, 0, 6, L"<Result><ErrorCode>7</ErrorCode><Description>jam</Description></Result>");
  EXPECT_EQ(Read(3), E_FAIL);
  const std::wstring xml = MetaXml();
  EXPECT_NE(xml.find(L"<Operation><Result><ErrorCode>7</ErrorCode><Description>jam</Description></Result>"),
            std::wstring::npos)
      << px::WideToUtf8(xml);
  uint64_t header[5];
  std::memcpy(header, m_metaView, sizeof header);
  EXPECT_EQ(header[4], 2u);
  EXPECT_EQ(header[3], 0u);
}

// However a read ends, the object keeps nothing of lldcore's documents
// after it: the Results of its operation document, the ScanMode and Side
// it took from them, the last document in its result store.  A framework
// operation that fails in the middle of the read is answered at once,
// without a meta-data block.
TEST_F(ReadTest, NoDocumentOfAReadOutlivesIt) {
  MakeBuffers(256, 2, 4096);
  Lock();
  {
    RefusingDescriptors refusing;
    ScriptRead(TRUE, 64, 3, Meta(L"Front"));
    EXPECT_EQ(Read(3), kRefusedBoundary);
    EXPECT_EQ(m_metaView[0], 0xEE);
    EXPECT_FALSE(m_scanner->HoldsReadDocuments());
  }
  ScriptRead(FALSE, 0, 6, L"<Result><ErrorCode>7</ErrorCode><Description>jam</Description></Result>");
  EXPECT_EQ(Read(3), E_FAIL);
  EXPECT_FALSE(m_scanner->HoldsReadDocuments());
  ScriptRead(TRUE, 64, 3, Meta(L"Back"));
  EXPECT_EQ(Read(3), S_OK);
  EXPECT_FALSE(m_scanner->HoldsReadDocuments());
  EXPECT_EQ(MetaXml().find(L"Front"), std::wstring::npos) << "the refused read's document is not the next one's";
}

// The client's buffers stay open in the host from one read to the next
// (a buffer opened anew faults every page in again), but only while the
// lock is held: after the unlock the host holds none of the client's memory.
TEST_F(ReadTest, BuffersAreKeptBetweenReadsUntilTheUnlock) {
  MakeBuffers(256, 2, 4096);
  Lock();
  for (int i = 0; i < 2; ++i) {
    ScriptRead(TRUE, 64, 3, Meta(L"Front"));
    ASSERT_EQ(Read(3), S_OK);
    EXPECT_EQ(Used(0), 64);
  }
  const std::wstring raster = m_rasterName, meta = m_metaName;
  m_blocks.p->Release();
  m_blocks.p = nullptr;
  m_raster.p->Release();
  m_raster.p = nullptr;
  m_meta.p->Release();
  m_meta.p = nullptr;
  DWORD owner = 0;
  EXPECT_TRUE(px::GetNamedObjectOwner(raster.c_str(), &owner)) << "the host keeps it while locked";
  EXPECT_TRUE(px::GetNamedObjectOwner(meta.c_str(), &owner));
  LONG status = 0;
  ASSERT_EQ(m_scanner->raw_UnlockScanner(&status), S_OK);
  EXPECT_FALSE(px::GetNamedObjectOwner(raster.c_str(), &owner));
  EXPECT_FALSE(px::GetNamedObjectOwner(meta.c_str(), &owner));
}

}  // namespace
