// The framework stand-in: virtual buffers shared between processes, raster
// blocks with their shared header, descriptors, the option query.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZynTestSupport.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "zyn/ZYNRasterLayout.h"

namespace {

using zyn::test::Make;
using zyn::test::NameOf;
using zyn::test::Text;

class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(zyn::test::RegisterFramework(), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  static int RunChild(const char* entry, const std::vector<std::string>& args) {
    return px::test::WaitChild(px::test::StartChild(entry, args));
  }
  // A RasterBlocks over a fresh buffer of count blocks.
  static IZYNRasterBlocks* Blocks(LONGLONG size, LONG count) {
    auto* b = Make<IZYNRasterBlocks>(CLSID_RasterBlocks, IID_IZYNRasterBlocks);
    EXPECT_EQ(b->AllocateBlocks(size, count), S_OK);
    return b;
  }
  static IZYNVBuffer* BufferOf(IZYNRasterBlocks* blocks) {
    IUnknown* unk = nullptr;
    EXPECT_EQ(blocks->GetBuffer(&unk), S_OK);
    IZYNVBuffer* buffer = nullptr;
    EXPECT_EQ(unk->QueryInterface(IID_IZYNVBuffer, reinterpret_cast<void**>(&buffer)), S_OK);
    unk->Release();
    return buffer;
  }
};

int ChildInit() { return FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) ? 90 : 0; }

// ---- Virtual buffers ---------------------------------------------------------------
// Opens the parent's buffer, checks its bytes, answers in it, and writes the
// real name of its own "Meta" buffer there too.
PX_TEST_CHILD(VBufferPeer) {
  // The child expects exactly one argument, the buffer's full name as UTF-8, and returns 90 if COM
  // fails to start or the count is wrong.
  if (ChildInit() || args.size() != 1) return 90;
  IZYNVBuffer* b = nullptr;
  if (FAILED(CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer,
                              reinterpret_cast<void**>(&b))))
    return 91;
  Text name(px::Utf8ToWide(args[0]).c_str());
  LONGLONG size = 0;
  BYTE* view = nullptr;
  // The size must match the 8192 bytes the parent passed to Create, so a child that opened some
  // other object fails here with 92.
  if (b->Open(name) != S_OK || b->get_Size(&size) != S_OK || size != 8192) return 92;
  // Maps only the first 4096 bytes and checks that byte i holds i % 251. For example, byte 300
  // must hold 49.
  if (b->MapView(0, 4096, &view) != S_OK) return 93;
  for (int i = 0; i < 4096; ++i)
    if (view[i] != static_cast<BYTE>(i % 251)) return 94;
  // Writes at 5000, past the checked range but inside the 8192-byte buffer. The parent reads it
  // through its own view after this process has exited.
  std::memcpy(view + 5000, "peer", 4);
  IZYNVBuffer* own = nullptr;
  // Creates a buffer with the same short name the parent used. Its full name is copied at 6000
  // with its terminating null, since the count is size + 1 wide characters, so the parent can read
  // it back as a C string.
  CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer, reinterpret_cast<void**>(&own));
  if (!own || own->Create(4096, Text(L"Meta")) != S_OK) return 95;
  std::wstring mine = NameOf(own);
  std::memcpy(view + 6000, mine.c_str(), (mine.size() + 1) * sizeof(wchar_t));
  own->Release();
  b->Release();
  return 0;
}

// The parent creates and fills the buffer and hands its name to a child. It then checks the
// child's answer and that the name is unique per process and per object.
TEST_F(Framework, ABufferWrittenByOneProcessIsReadByAnotherThroughItsName) {
  IZYNVBuffer* b = Make<IZYNVBuffer>(CLSID_VBuffer, IID_IZYNVBuffer);
  ASSERT_EQ(b->Create(8192, Text(L"Meta")), S_OK);
  BYTE* view = nullptr;
  // A length of 0 gives a view from the offset to the end. The loop then writes 4096 bytes through
  // it.
  ASSERT_EQ(b->MapView(0, 0, &view), S_OK);
  for (int i = 0; i < 4096; ++i) view[i] = static_cast<BYTE>(i % 251);
  const std::wstring name = NameOf(b);
  // rfind with position 0 tests for a prefix. The name must start with Global\ZYNVBuffer. followed
  // by the current user id, then the process id, then a dot.
  EXPECT_EQ(name.rfind(L"Global\\ZYNVBuffer." + std::to_wstring(px::CurrentUserId()) + L"." +
                           std::to_wstring(GetCurrentProcessId()) + L".",
                       0),
            0u)
      << px::WideToUtf8(name);
  EXPECT_TRUE(name.ends_with(L".Meta"));

  // The child's exit code is its result: 0 when every check passed, 90 to 95 for the step that
  // failed.
  ASSERT_EQ(RunChild("VBufferPeer", {px::WideToUtf8(name)}), 0);
  EXPECT_EQ(std::memcmp(view + 5000, "peer", 4), 0);
  // Another process's "Meta" is another buffer.
  std::wstring peers(reinterpret_cast<const wchar_t*>(view + 6000));
  EXPECT_TRUE(peers.ends_with(L".Meta"));
  EXPECT_NE(peers, name);

  // So is a second "Meta" of this process; a view at an offset points into
  // the same bytes.
  IZYNVBuffer* second = Make<IZYNVBuffer>(CLSID_VBuffer, IID_IZYNVBuffer);
  // A second Create with the same short name in the same process must still yield a different full
  // name.
  ASSERT_EQ(second->Create(8192, Text(L"Meta")), S_OK);
  EXPECT_NE(NameOf(second), name);
  BYTE* at = nullptr;
  // A view at an offset must be the same address as the whole-buffer view plus that offset, not a
  // separate mapping.
  ASSERT_EQ(b->MapView(5000, 4, &at), S_OK);
  EXPECT_EQ(at, view + 5000);
  EXPECT_EQ(b->UnmapView(at), S_OK);
  second->Release();
  b->Release();
}

TEST_F(Framework, ViewsOutsideTheBufferAndBadNamesAreRefused) {
  IZYNVBuffer* b = Make<IZYNVBuffer>(CLSID_VBuffer, IID_IZYNVBuffer);
  BYTE* view = nullptr;
  // Every use before Create or Open is refused with E_UNEXPECTED, not E_INVALIDARG.
  EXPECT_EQ(b->MapView(0, 0, &view), E_UNEXPECTED);  // nothing created yet
  // Empty names and names holding control characters, such as newline, tab or 0x7f, are refused.
  for (const wchar_t* bad : {L"", L"a\nb", L"tab\there", L"\x7f"}) EXPECT_EQ(b->Create(4096, Text(bad)), E_INVALIDARG);
  EXPECT_EQ(b->Create(4096, nullptr), E_INVALIDARG);
  // The length limit is inclusive: kZynMaxBufferNameLength characters are accepted below, and one
  // more is refused.
  EXPECT_EQ(b->Create(4096, Text(std::wstring(kZynMaxBufferNameLength + 1, L'x').c_str())), E_INVALIDARG);
  EXPECT_EQ(b->Create(0, Text(L"Meta")), E_INVALIDARG);
  ASSERT_EQ(b->Create(4096, Text(std::wstring(kZynMaxBufferNameLength, L'x').c_str())), S_OK);
  // For a 4096-byte buffer, offset and length must both be non-negative with offset + length at
  // most 4096. So 4096+0 is an empty view at the end, and 4096+1 is one byte past it. The
  // INT64_MAX rows have sums beyond the 64-bit signed range: 2 + INT64_MAX exceeds it by one.
  struct {
    LONGLONG offset, length;
    HRESULT hr;
  } const cases[] = {
      {0, 4096, S_OK},         {4095, 1, S_OK},        {4096, 0, S_OK},          {4096, 1, E_INVALIDARG},
      {0, 4097, E_INVALIDARG}, {-1, 1, E_INVALIDARG},  {1, -1, E_INVALIDARG},
      {INT64_MAX, INT64_MAX, E_INVALIDARG},            {2, INT64_MAX, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    // The view is reset every time so the next check can see that a refused call leaves it null
    // and a successful one sets it.
    view = nullptr;
    EXPECT_EQ(b->MapView(c.offset, c.length, &view), c.hr) << c.offset << "+" << c.length;
    EXPECT_EQ(view != nullptr, c.hr == S_OK);
  }
  IZYNVBuffer* other = Make<IZYNVBuffer>(CLSID_VBuffer, IID_IZYNVBuffer);
  // A well-formed name with no object behind it gives the Win32 not-found code. A name with a
  // control character gives E_INVALIDARG before any lookup.
  EXPECT_EQ(other->Open(Text(L"Global\\ZYNVBuffer.0.1.2.none")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(other->Open(Text(L"Global\\bad\x01name")), E_INVALIDARG);
  other->Release();
  b->Release();
}

TEST_F(Framework, TheHostsCheckTiesABufferNameToItsCreatorsUser) {
  IZYNVBuffer* b = Make<IZYNVBuffer>(CLSID_VBuffer, IID_IZYNVBuffer);
  ASSERT_EQ(b->Create(4096, Text(L"Meta")), S_OK);
  const std::wstring name = NameOf(b);
  const DWORD me = px::CurrentUserId();
  // The check passes only for the user id embedded by Create, here the current one, and fails for
  // any other id.
  EXPECT_TRUE(zyn::VBufferNameBelongsTo(name.c_str(), me));
  EXPECT_FALSE(zyn::VBufferNameBelongsTo(name.c_str(), me + 1));
  // A name claiming another user, or not made by Create, or gone.
  const std::wstring forged = L"Global\\ZYNVBuffer." + std::to_wstring(me + 1) + L".1.1.Meta";
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, forged.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(zyn::VBufferNameBelongsTo(forged.c_str(), me + 1));  // owned by us, not by that user
  // The forged name also fails for the current user, because the id in the name is me + 1.
  EXPECT_FALSE(zyn::VBufferNameBelongsTo(forged.c_str(), me));
  CloseHandle(h);
  // Refused inputs: a bare short name, the prefix alone, and a user field of 12345678901, which
  // exceeds the largest DWORD, 4294967295.
  for (const wchar_t* n : {L"Meta", L"Global\\ZYNVBuffer.", L"Global\\ZYNVBuffer.12345678901.1.1.x"})
    EXPECT_FALSE(zyn::VBufferNameBelongsTo(n, me)) << px::WideToUtf8(n);
  EXPECT_FALSE(zyn::VBufferNameBelongsTo(nullptr, me));
  b->Release();
  // Once the only reference is released, the same name fails the check. The result depends on the
  // object existing, not on the string alone.
  EXPECT_FALSE(zyn::VBufferNameBelongsTo(name.c_str(), me));
}

// ---- Raster blocks ---------------------------------------------------------------
TEST_F(Framework, BlocksIterateToTheEndAndAllocationChecksItsSizes) {
  IZYNRasterBlocks* b = Make<IZYNRasterBlocks>(CLSID_RasterBlocks, IID_IZYNRasterBlocks);
  // Begin before any allocation gives E_UNEXPECTED.
  EXPECT_EQ(b->Begin(), E_UNEXPECTED);
  // The rows cover zero and negative sizes, a negative count, and INT64_MAX × 2, whose product
  // overflows. They also cover INT64_MAX - 10 for one block. 1 << 50 is a well-formed request too
  // large to back, so it gives E_OUTOFMEMORY rather than E_INVALIDARG. 2^40 × 0x7FFFFFFF is about
  // 2^71, past the 64-bit range, so it is invalid.
  struct {
    LONGLONG size;
    LONG count;
    HRESULT hr;
  } const sizes[] = {
      {0, 1, E_INVALIDARG},         {-5, 1, E_INVALIDARG},         {100, -1, E_INVALIDARG},
      {INT64_MAX, 2, E_INVALIDARG}, {INT64_MAX - 10, 1, E_INVALIDARG},
      {1LL << 50, 1, E_OUTOFMEMORY}, {1LL << 40, 0x7FFFFFFF, E_INVALIDARG},
  };
  for (const auto& s : sizes) EXPECT_EQ(b->AllocateBlocks(s.size, s.count), s.hr) << s.size << " x " << s.count;

  // Zero blocks is a valid allocation. Begin and NextBlock then both report S_FALSE, meaning there
  // is no block.
  ASSERT_EQ(b->AllocateBlocks(1000, 0), S_OK);
  EXPECT_EQ(b->Begin(), S_FALSE);
  EXPECT_EQ(b->NextBlock(), S_FALSE);

  ASSERT_EQ(b->AllocateBlocks(1000, 3), S_OK);
  ASSERT_EQ(b->Begin(), S_OK);
  // The count starts at 1 for the block Begin selects and grows by one only while fewer than 3
  // views are stored. Traced: 1→2 on the first pass, 2→3 on the second, then it stays 3.
  int blocks = 1;
  std::vector<BYTE*> starts;
  // NextBlock returns S_OK while it moves to another block and S_FALSE past the last, which ends
  // the loop.
  for (HRESULT hr = S_OK; hr == S_OK; hr = b->NextBlock()) {
    BYTE* view = nullptr;
    ASSERT_EQ(b->MapView(0, 0, &view), S_OK);
    starts.push_back(view);
    LONGLONG size = 0;
    EXPECT_EQ(b->get_BlockSize(&size), S_OK);
    EXPECT_EQ(size, 1000);
    // UsedSize must lie in 0..BlockSize inclusive: 1001 and -1 are refused, and 1000 is accepted.
    EXPECT_EQ(b->put_UsedSize(1001), E_INVALIDARG);
    EXPECT_EQ(b->put_UsedSize(-1), E_INVALIDARG);
    EXPECT_EQ(b->put_UsedSize(1000), S_OK);
    // Views here are bounded by the current block: 999 + 2 = 1001 exceeds its 1000 bytes.
    EXPECT_EQ(b->MapView(999, 2, &view), E_INVALIDARG);
    blocks += starts.size() < 3;
  }
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(b->NextBlock(), S_FALSE);  // and stays so
  // Blocks do not overlap and keep their alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(starts[0]) % zyn::kZynBlockAlignment, 0u);
  // The block stride is at least the block size and is the same between each pair of blocks.
  EXPECT_GE(starts[1] - starts[0], 1000);
  EXPECT_EQ(starts[2] - starts[1], starts[1] - starts[0]);
  // Begin clears what the blocks held.
  IZYNRasterBlockDescriptor* current = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_IZYNRasterBlockDescriptor, reinterpret_cast<void**>(&current)), S_OK);
  ASSERT_EQ(current->SetErrorCode(9), S_OK);
  ASSERT_EQ(b->Begin(), S_OK);
  for (HRESULT hr = S_OK; hr == S_OK; hr = b->NextBlock()) {
    // The outputs start at -1, so a value left unwritten throws the sum off. Each block must read
    // UsedSize 0, error 0 and boundary 0 after Begin, although UsedSize was set to 1000 on every
    // block and error 9 on the last.
    LONGLONG used = -1;
    LONG error = -1, level = -1;
    EXPECT_EQ(b->get_UsedSize(&used), S_OK);
    EXPECT_EQ(current->GetErrorCode(&error), S_OK);
    EXPECT_EQ(b->GetBoundary(&level), S_OK);
    EXPECT_EQ(used + error + level, 0);
  }
  current->Release();
  b->Release();
}

TEST_F(Framework, DescriptorsRoundTripThroughTheBlocks) {
  IZYNRasterBlocks* blocks = Blocks(256, 2);
  auto* d = Make<IZYNRasterBlockDescriptor>(CLSID_RasterBlockDescriptor, IID_IZYNRasterBlockDescriptor);
  LONG v = 0;
  // Property indexes run from 0 to ZYN_DESC_PROPERTY_COUNT - 1. The count itself and -1 are
  // refused.
  EXPECT_EQ(d->GetProperty(ZYN_DESC_PROPERTY_COUNT, &v), E_INVALIDARG);
  EXPECT_EQ(d->SetProperty(-1, 0), E_INVALIDARG);
  // Each index gets a distinct value, 1000 + p·7 - 50 (p = 2 gives 964), so a copy shifted by one
  // index would show.
  for (LONG p = 0; p < ZYN_DESC_PROPERTY_COUNT; ++p) ASSERT_EQ(d->SetProperty(p, 1000 + p * 7 - 50), S_OK);
  ASSERT_EQ(d->SetBoundary(3), S_OK);
  // Begin then NextBlock makes the second block, index 1, current.
  ASSERT_EQ(blocks->Begin(), S_OK);
  ASSERT_EQ(blocks->NextBlock(), S_OK);
  IZYNRasterBlockDescriptor* current = nullptr;
  ASSERT_EQ(blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, reinterpret_cast<void**>(&current)), S_OK);
  ASSERT_EQ(current->CopyDescriptor(d), S_OK);
  EXPECT_EQ(current->CopyDescriptor(nullptr), E_POINTER);
  auto* back = Make<IZYNRasterBlockDescriptor>(CLSID_RasterBlockDescriptor, IID_IZYNRasterBlockDescriptor);
  // The blocks object itself serves as the copy source and yields the current block's descriptor.
  ASSERT_EQ(back->CopyDescriptor(blocks), S_OK);
  for (LONG p = 0; p < ZYN_DESC_PROPERTY_COUNT; ++p) {
    ASSERT_EQ(back->GetProperty(p, &v), S_OK);
    EXPECT_EQ(v, 1000 + p * 7 - 50) << p;
  }
  ASSERT_EQ(back->GetBoundary(&v), S_OK);
  EXPECT_EQ(v, 3);
  // The first block was left alone.
  ASSERT_EQ(blocks->SelectBlock(0), S_OK);
  ASSERT_EQ(current->GetProperty(ZYN_DESC_SIDE, &v), S_OK);
  EXPECT_EQ(v, ZYN_VALUE_UNKNOWN);
  // SelectBlock accepts 0..count-1, so index 2 is refused for 2 blocks.
  EXPECT_EQ(blocks->SelectBlock(2), E_INVALIDARG);
  // Metadata text and background data stay in the payload object.
  ASSERT_EQ(current->StoreMetadataText(Text(L"<Operation/>")), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(current->get_MetadataText(&text), S_OK);
  EXPECT_STREQ(text, L"<Operation/>");
  SysFreeString(text);
  BYTE data[3] = {1, 2, 3};
  VARIANT front, rear;
  ASSERT_EQ(blocks->StoreFrontSideData(data, 3), S_OK);
  // Null data with a non-zero length is refused.
  EXPECT_EQ(blocks->StoreBackSideData(nullptr, 2), E_INVALIDARG);
  ASSERT_EQ(blocks->get_FrontSideData(&front), S_OK);
  // No back-side data was stored, so the getter reports S_FALSE.
  EXPECT_EQ(blocks->get_BackSideData(&rear), S_FALSE);
  // Side data comes back as a one-dimensional SAFEARRAY of bytes holding a copy. VariantClear
  // frees it.
  ASSERT_EQ(front.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(front.parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(std::memcmp(front.parray->pvData, data, 3), 0);
  VariantClear(&front);
  back->Release();
  current->Release();
  d->Release();
  blocks->Release();
}

// ---- Across processes: the host's side and a damaging peer -------------------------------
IZYNRasterBlocks* AttachByName(const std::string& name, HRESULT* hr) {
  // hr ends as E_FAIL if either object could not be created, otherwise as the Open result, then
  // the AttachBuffer result. The blocks pointer is returned even when attaching failed, so callers
  // can probe it, and the caller releases it.
  IZYNVBuffer* buffer = nullptr;
  IZYNRasterBlocks* blocks = nullptr;
  CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer, reinterpret_cast<void**>(&buffer));
  CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks,
                   reinterpret_cast<void**>(&blocks));
  *hr = buffer && blocks ? buffer->Open(Text(px::Utf8ToWide(name).c_str())) : E_FAIL;
  if (SUCCEEDED(*hr)) *hr = blocks->AttachBuffer(buffer);
  // Only the local reference is dropped. BufferOf(reader) later still reaches the buffer through
  // the attached blocks.
  if (buffer) buffer->Release();
  return blocks;
}

// Writes every block as the host's Read does.
PX_TEST_CHILD(HostWriter) {
  // The single argument is the buffer name.
  if (ChildInit() || args.size() != 1) return 90;
  HRESULT hr = E_FAIL;
  IZYNRasterBlocks* blocks = AttachByName(args[0], &hr);
  if (hr != S_OK) return 91;
  IZYNRasterBlockDescriptor* d = nullptr;
  CoCreateInstance(CLSID_RasterBlockDescriptor, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlockDescriptor,
                   reinterpret_cast<void**>(&d));
  IZYNRasterBlockDescriptor* current = nullptr;
  blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, reinterpret_cast<void**>(&current));
  if (!d || !current || blocks->Begin() != S_OK) return 92;
  int i = 0;
  // i advances with NextBlock, so it counts the blocks visited. Block i gets 100·(i+1) bytes of
  // value i+1, properties i·100 + p, boundary 3 on the third block and 1 otherwise, and error code
  // i·10. Block 1, for example, gets 200 bytes of 2 and error 10.
  for (hr = S_OK; hr == S_OK; hr = blocks->NextBlock(), ++i) {
    BYTE* view = nullptr;
    if (blocks->MapView(0, 100 * (i + 1), &view) != S_OK) return 93;
    std::memset(view, i + 1, 100 * (i + 1));
    blocks->UnmapView(view);
    blocks->put_UsedSize(100 * (i + 1));
    for (LONG p = 0; p < ZYN_DESC_PROPERTY_COUNT; ++p) d->SetProperty(p, i * 100 + p);
    d->SetBoundary(i == 2 ? 3 : 1);
    if (current->CopyDescriptor(d) != S_OK) return 94;
    current->SetErrorCode(i * 10);
  }
  // The walk must end with S_FALSE after exactly 3 blocks.
  if (hr != S_FALSE || i != 3) return 95;
  current->Release();
  d->Release();
  blocks->Release();
  return 0;
}

// The host side runs in a child attached by name. The parent then reads each block through
// SelectBlock and expects the formulas HostWriter used.
TEST_F(Framework, WhatTheHostWroteInAnotherProcessIsReadByTheConsumer) {
  IZYNRasterBlocks* blocks = Blocks(1000, 3);
  IZYNVBuffer* buffer = BufferOf(blocks);
  ASSERT_EQ(RunChild("HostWriter", {px::WideToUtf8(NameOf(buffer))}), 0);
  LONG count = 0;
  ASSERT_EQ(blocks->get_BlockCount(&count), S_OK);
  ASSERT_EQ(count, 3);
  IZYNRasterBlockDescriptor* current = nullptr;
  ASSERT_EQ(blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, reinterpret_cast<void**>(&current)), S_OK);
  for (LONG i = 0; i < count; ++i) {
    ASSERT_EQ(blocks->SelectBlock(i), S_OK);
    LONGLONG used = 0;
    LONG level = 0, error = 0, value = 0;
    ASSERT_EQ(blocks->get_UsedSize(&used), S_OK);
    ASSERT_EQ(blocks->GetBoundary(&level), S_OK);
    ASSERT_EQ(current->GetErrorCode(&error), S_OK);
    EXPECT_EQ(used, 100 * (i + 1));
    EXPECT_EQ(level, i == 2 ? 3 : 1);
    EXPECT_EQ(error, i * 10);
    for (LONG p = 0; p < ZYN_DESC_PROPERTY_COUNT; ++p) {
      ASSERT_EQ(current->GetProperty(p, &value), S_OK);
      EXPECT_EQ(value, i * 100 + p);
    }
    BYTE* view = nullptr;
    ASSERT_EQ(blocks->MapView(0, used, &view), S_OK);
    // The first and last used bytes of block i hold i + 1.
    EXPECT_EQ(view[0], i + 1);
    EXPECT_EQ(view[used - 1], i + 1);
  }
  current->Release();
  buffer->Release();
  blocks->Release();
}

// Writes "offset=value" pairs (decimal offset, hexadecimal value of 8 bytes,
// or 4 with a "w" suffix on the offset) into the named buffer.
PX_TEST_CHILD(Damager) {
  // The first argument is the buffer name. Each later one is offset=value, with a decimal offset
  // and a hexadecimal value.
  if (ChildInit() || args.empty()) return 90;
  IZYNVBuffer* b = nullptr;
  CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer, reinterpret_cast<void**>(&b));
  BYTE* view = nullptr;
  if (!b || b->Open(Text(px::Utf8ToWide(args[0]).c_str())) != S_OK || b->MapView(0, 0, &view) != S_OK) return 91;
  for (size_t i = 1; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    // A "w" just before "=" selects a 4-byte write. It is cut from the offset text by taking eq -
    // word characters.
    bool word = args[i][eq - 1] == 'w';
    uint64_t offset = std::stoull(args[i].substr(0, eq - word)), value = std::stoull(args[i].substr(eq + 1), nullptr, 16);
    std::memcpy(view + offset, &value, word ? 4 : 8);
  }
  b->Release();
  return 0;
}

// Formats one Damager argument. For example, At(16, 255, true) gives "16w=ff" and At(16, 255)
// gives "16=ff".
std::string At(uint32_t offset, uint64_t value, bool word = false) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(value));
  return std::to_string(offset) + (word ? "w=" : "=") + hex;
}

TEST_F(Framework, AHeaderDamagedByAnotherProcessFailsAttach) {
  using namespace zyn;
  // Each row sets one header field, or the size and stride pair together, to a value that a fresh
  // attach must refuse. The values include a wrong magic, version and record size, block counts
  // far above and just above 3, zero and maximal sizes, a stride of 1, and record and block
  // offsets too low, too high or at 4096 + 4096·3 = 16384.
  const std::vector<std::vector<std::string>> damage = {
      {At(kHdrMagic, 0x11111111, true)},
      {At(kHdrVersion, 2, true)},
      {At(kHdrRecordSize, 64, true)},
      {At(kHdrBlockCount, 0xFFFFFFFF, true)},
      {At(kHdrBlockCount, 0x7FFFFFFF, true)},
      {At(kHdrBlockCount, 4, true)},
      {At(kHdrBlockSize, 0)},
      {At(kHdrBlockSize, UINT64_MAX)},
      {At(kHdrBlockSize, 0x7FFFFFFFFFFFFFFF), At(kHdrBlockStride, 0x7FFFFFFFFFFFFFFF)},
      {At(kHdrBlockStride, 1)},
      {At(kHdrBlockStride, 0x8000000000000000)},
      {At(kHdrRecordsOffset, 8)},
      {At(kHdrRecordsOffset, 0xFFFFFFFFFFFFFFF8)},
      {At(kHdrFirstBlockOffset, 64)},
      {At(kHdrFirstBlockOffset, 0xFFFFFFFFFFFFF000)},
      {At(kHdrFirstBlockOffset, 4096 + 4096 * 3)},
  };
  for (const auto& d : damage) {
    IZYNRasterBlocks* blocks = Blocks(4096, 3);
    IZYNVBuffer* buffer = BufferOf(blocks);
    const std::string name = px::WideToUtf8(NameOf(buffer));
    std::vector<std::string> args{name};
    args.insert(args.end(), d.begin(), d.end());
    // The damage is written by another process through the buffer name, then a new reader attaches
    // by the same name.
    ASSERT_EQ(RunChild("Damager", args), 0);
    HRESULT hr = S_OK;
    IZYNRasterBlocks* reader = AttachByName(name, &hr);
    // A refused attach must leave the reader unattached, so Begin still gives E_UNEXPECTED. d[0]
    // names the first damaged field in the failure message.
    EXPECT_EQ(hr, E_INVALIDARG) << d[0];
    EXPECT_EQ(reader->Begin(), E_UNEXPECTED);
    reader->Release();
    buffer->Release();
    blocks->Release();
  }
}

TEST_F(Framework, ValuesChangedAfterAttachNeverMoveAReaderOutsideTheBuffer) {
  using namespace zyn;
  IZYNRasterBlocks* blocks = Blocks(4096, 3);
  IZYNVBuffer* buffer = BufferOf(blocks);
  const std::string name = px::WideToUtf8(NameOf(buffer));
  HRESULT hr = E_FAIL;
  // This reader attaches while the header is intact. The damage is written only afterwards.
  IZYNRasterBlocks* reader = AttachByName(name, &hr);
  ASSERT_EQ(hr, S_OK);
  std::vector<std::string> args{name, At(kHdrBlockCount, 0xFFFFFFFF, true), At(kHdrBlockSize, UINT64_MAX),
                                At(kHdrFirstBlockOffset, 0xFFFFFFFFFFFFF000), At(kHdrBlockStride, 1)};
  for (uint32_t i = 0; i < 3; ++i)
    args.push_back(At(kZynRasterHeaderSize + i * kZynBlockRecordSize + kRecUsedSize, i ? UINT64_MAX : 4097));
  ASSERT_EQ(RunChild("Damager", args), 0);

  // The reader's own mapping of the buffer.
  IZYNVBuffer* readers = BufferOf(reader);
  LONGLONG total = 0;
  BYTE* base = nullptr;
  ASSERT_EQ(readers->get_Size(&total), S_OK);
  ASSERT_EQ(readers->MapView(0, 0, &base), S_OK);
  readers->Release();
  LONG count = 0;
  EXPECT_EQ(reader->get_BlockCount(&count), S_OK);
  // Count, size and used values must remain those that fit the buffer. Each block reads size 4096
  // and used 4096 despite the written 0xFFFFFFFF, UINT64_MAX and 4097.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(reader->SelectBlock(3), E_INVALIDARG);
  for (LONG i = 0; i < 3; ++i) {
    ASSERT_EQ(reader->SelectBlock(i), S_OK);
    LONGLONG used = 0, size = 0;
    ASSERT_EQ(reader->get_UsedSize(&used), S_OK);
    ASSERT_EQ(reader->get_BlockSize(&size), S_OK);
    EXPECT_EQ(used, 4096);
    EXPECT_EQ(size, 4096);
    BYTE* view = nullptr;
    ASSERT_EQ(reader->MapView(0, used, &view), S_OK);
    EXPECT_GE(view, base);
    EXPECT_LE(view + used, base + total);
    // Writing every byte of each view would fault if a view reached outside the mapping.
    std::memset(view, 0xAB, static_cast<size_t>(used));
  }
  reader->Release();
  buffer->Release();
  blocks->Release();
}

// ---- Registration -------------------------------------------------------------------------
std::wstring ReadText(const std::wstring& key, const wchar_t* value) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return L"<none>";
  return buffer;
}

// Runs the registration command on the framework module.
int RunRegsvr(const std::string& args) {
  // Both paths are quoted and /s keeps the command silent. The system() status is returned, and 0
  // means success.
  std::string command = std::string("\"") + PX_REGSVR + "\" /s " + args + " \"" + ZYN_FRAMEWORK_MODULE + "\"";
  return std::system(command.c_str());
}

TEST(FrameworkRegistration, TheRegistrationCommandWritesAndRemovesEveryClassAndTheMarshaller) {
  ASSERT_EQ(RunRegsvr(""), 0);
  const std::wstring module = px::Utf8ToWide(ZYN_FRAMEWORK_MODULE);
  // Each class must be registered in-process with this module and ThreadingModel Both, and IZYNHAL
  // must name the proxy-stub class.
  for (const CLSID* c : {&CLSID_VBuffer, &CLSID_RasterBlocks, &CLSID_RasterBlockDescriptor, &CLSID_ZYNJob,
                         &CLSID_ZYNFrameworkModule, &CLSID_ZYNHALProxyStub}) {
    const std::wstring key = L"CLSID\\" + px::GuidToString(*c) + L"\\InprocServer32";
    EXPECT_EQ(ReadText(key, nullptr), module);
    EXPECT_EQ(ReadText(key, L"ThreadingModel"), L"Both");
  }
  EXPECT_EQ(ReadText(L"Interface\\" + px::GuidToString(IID_IZYNHAL) + L"\\ProxyStubClsid32", nullptr),
            px::GuidToString(CLSID_ZYNHALProxyStub));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT,
                          (L"CLSID\\" + px::GuidToString(CLSID_ZYNFrameworkModule) + L"\\Implemented Categories\\" +
                           kZynModuleCategoryText)
                              .c_str(),
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  CLSID found{};
  EXPECT_EQ(CLSIDFromProgID(L"ZYN.RasterBlocks", &found), S_OK);
  EXPECT_TRUE(IsEqualCLSID(found, CLSID_RasterBlocks));

  // After /u the class keys, the proxy-stub entry and the ProgID must all be gone.
  ASSERT_EQ(RunRegsvr("/u"), 0);
  EXPECT_EQ(ReadText(L"CLSID\\" + px::GuidToString(CLSID_VBuffer) + L"\\InprocServer32", nullptr), L"<none>");
  EXPECT_EQ(ReadText(L"Interface\\" + px::GuidToString(IID_IZYNHAL) + L"\\ProxyStubClsid32", nullptr), L"<none>");
  EXPECT_NE(CLSIDFromProgID(L"ZYN.RasterBlocks", &found), S_OK);
}

// ---- The framework module's option query --------------------------------------------------
TEST_F(Framework, TheOptionQueryAnswersFromTheConfiguration) {
  auto* module = Make<IZYNModule>(CLSID_ZYNFrameworkModule, IID_IZYNModule);
  // The result starts as VT_BOOL false. If Control leaves another type, the answer is 7, which
  // equals neither VARIANT_TRUE nor VARIANT_FALSE, so the checks fail. The output string is freed
  // either way.
  auto ask = [&](LONG code, const wchar_t* option, VARIANT_BOOL* answer) {
    BSTR out = nullptr;
    VARIANT in, result;
    VariantInit(&in);
    VariantInit(&result);
    result.vt = VT_BOOL;
    result.boolVal = VARIANT_FALSE;
    HRESULT hr = module->Control(code, Text(option), &out, &in, &result);
    *answer = result.vt == VT_BOOL ? result.boolVal : 7;
    SysFreeString(out);
    return hr;
  };
  auto set = [](const wchar_t* option, DWORD value) {
    // Writes a DWORD under HKEY_LOCAL_MACHINE, so the test needs write access there.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\ZYN\\Options", option, REG_DWORD, &value,
                              sizeof value),
              ERROR_SUCCESS);
  };
  VARIANT_BOOL yes = 0;
  // Unconfigured, OEM1 answers true and OEM2 false. A written 0 or 1 then overrides each.
  EXPECT_EQ(ask(ZYN_CC_QUERY_OPTION, L"OEM1", &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);  // shipped unless configured otherwise
  EXPECT_EQ(ask(ZYN_CC_QUERY_OPTION, L"OEM2", &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_FALSE);
  set(L"OEM1", 0);
  EXPECT_EQ(ask(ZYN_CC_QUERY_OPTION, L"OEM1", &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_FALSE);
  set(L"OEM2", 1);
  EXPECT_EQ(ask(ZYN_CC_QUERY_OPTION, L"OEM2", &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  // Other control codes give E_NOTIMPL, and an empty option name gives E_INVALIDARG.
  EXPECT_EQ(ask(0x80000024, L"OEM1", &yes), E_NOTIMPL);
  EXPECT_EQ(ask(14, L"OEM1", &yes), E_NOTIMPL);
  EXPECT_EQ(ask(ZYN_CC_QUERY_OPTION, L"", &yes), E_INVALIDARG);
  EXPECT_EQ(module->Configure(nullptr, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  module->Release();

  // The job's cancel flag, as modules read it.
  auto* job = Make<IZYNJob>(CLSID_ZYNJob, IID_IZYNJob);
  // The output starts as true so the getter must overwrite it. A new job reads false, and after
  // put_Cancel it reads true.
  VARIANT_BOOL cancel = VARIANT_TRUE;
  EXPECT_EQ(job->get_Cancel(&cancel), S_OK);
  EXPECT_EQ(cancel, VARIANT_FALSE);
  EXPECT_EQ(job->put_Cancel(VARIANT_TRUE), S_OK);
  EXPECT_EQ(job->get_Cancel(&cancel), S_OK);
  EXPECT_EQ(cancel, VARIANT_TRUE);
  job->Release();
}

}  // namespace
