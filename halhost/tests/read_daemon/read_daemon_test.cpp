// Reads through the host daemon into a client's framework buffers: the
// emulated scanner is served from this test process, the host reads it with
// the real lldcore, and the client finds every sheet's sides in its raster
// blocks, described, with the meta-data block in its meta buffer.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "ScanTestSupport.h"
#include "comtest_support.h"
#include "common/StackIdentifiers.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "platform/guid.h"
#include "platform/mapping.h"
#include "platform/sharedlock.h"
#include "platform/sync.h"
#include "HostProgram.h"
#include "px_test.h"
#include "px_test_layout.h"
#include "zyn/ZYNFramework.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
constexpr LONG kConnect = 14, kSetCurrent = 8, kSetProcessId = 35;
constexpr HRESULT kNotLocked = static_cast<HRESULT>(0xE0010001u);
constexpr HRESULT kBadLevel = static_cast<HRESULT>(0xE0010007u);
constexpr HRESULT kBusy = 170;

template <class T>
struct Obj {
  T* p = nullptr;
  Obj() = default;
  Obj(const Obj&) = delete;
  ~Obj() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** Out() { return reinterpret_cast<void**>(&p); }
};

HRESULT Control(IZYNHAL* hal, LONG code, DWORD value = 0, const std::wstring& textIn = L"") {
  return hosttest::ControlCode(hal, code, value, textIn.c_str());
}

// The client's side of a read: raster blocks and a meta buffer it made.
struct ClientBuffers {
  Obj<IZYNRasterBlocks> blocks;
  Obj<IZYNVBuffer> raster, meta;
  std::wstring rasterName, metaName;
  BYTE* metaView = nullptr;
  LONG count = 0;

  void Make(LONGLONG blockSize, LONG blockCount, LONGLONG metaSize = 256 * 1024) {
    ASSERT_EQ(TryMake(blockSize, blockCount, metaSize), S_OK);
  }
  // The same, answering the first failure (a full file system's, a held
  // lock's) without an assertion: what a client process of its own does.
  HRESULT TryMake(LONGLONG blockSize, LONG blockCount, LONGLONG metaSize = 256 * 1024) {
    count = blockCount;
    HRESULT hr =
        CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks, blocks.Out());
    if (hr == S_OK) hr = blocks->AllocateBlocks(blockSize, blockCount);
    IUnknown* unknown = nullptr;
    if (hr == S_OK) hr = blocks->GetBuffer(&unknown);
    if (hr == S_OK) {
      hr = unknown->QueryInterface(IID_IZYNVBuffer, raster.Out());
      unknown->Release();
    }
    if (hr != S_OK) return hr;
    rasterName = NameOf(raster.p);
    if ((hr = CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer, meta.Out())) != S_OK)
      return hr;
    CComBSTR name(L"Meta");
    if ((hr = meta->Create(metaSize, name.m_str)) != S_OK) return hr;
    metaName = NameOf(meta.p);
    return meta->MapView(0, 0, &metaView);
  }
  static std::wstring NameOf(IZYNVBuffer* b) {
    BSTR name = nullptr;
    EXPECT_EQ(b->get_Name(&name), S_OK);
    std::wstring s(name ? name : L"", name ? SysStringLen(name) : 0);
    SysFreeString(name);
    return s;
  }
  HRESULT Read(IZYNHAL* hal, LONG level, bool withMeta = true) {
    CComBSTR r(rasterName.c_str()), m(withMeta ? metaName.c_str() : L"None");
    return hal->Read(r.m_str, m.m_str, level);
  }
  // The blocks the last read filled, as lldcore's blocks (the metadata
  // carries the descriptor's side).
  std::vector<scantest::Block> Filled() {
    std::vector<scantest::Block> out;
    Obj<IZYNRasterBlockDescriptor> d;
    EXPECT_EQ(blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, d.Out()), S_OK);
    for (LONG i = 0; i < count; ++i) {
      EXPECT_EQ(blocks->SelectBlock(i), S_OK);
      LONG boundary = 0, side = -1, error = 0;
      blocks->GetBoundary(&boundary);
      if (boundary == 0) break;
      LONGLONG used = 0;
      EXPECT_EQ(blocks->get_UsedSize(&used), S_OK);
      BYTE* view = nullptr;
      EXPECT_EQ(blocks->MapView(0, 0, &view), S_OK);
      d->GetProperty(ZYN_DESC_SIDE, &side);
      d->GetErrorCode(&error);
      scantest::Block b;
      b.ok = error == 0;
      b.error = static_cast<LLDError>(error);
      b.boundary = static_cast<DWORD>(boundary);
      b.data.assign(view, view + used);
      blocks->UnmapView(view);
      const wchar_t* names[] = {L"Front", L"Back", L"Both"};
      b.meta = L"<Result><Address><Side>" + std::wstring(side >= 0 && side <= 2 ? names[side] : L"?") +
               L"</Side></Address></Result>";
      LONG bytesPerLine = 0, lines = 0, compression = -1;
      d->GetProperty(ZYN_DESC_BYTES_PER_LINE, &bytesPerLine);
      d->GetProperty(ZYN_DESC_NUMBER_OF_LINES, &lines);
      d->GetProperty(ZYN_DESC_COMPRESSION, &compression);
      if (b.ok && compression == ZYN_COMPRESSION_NONE) {
        EXPECT_EQ(used, LONGLONG{bytesPerLine} * lines) << "block " << i;
      }
      out.push_back(std::move(b));
    }
    return out;
  }
  uint64_t Header(int i) const {
    uint64_t v = 0;
    std::memcpy(&v, metaView + 8 * i, 8);
    return v;
  }
  std::wstring MetaXml() const { return px::Utf16LeToWide(metaView + Header(0), Header(1) - 2); }
};

class HostRead : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::PrepareHostProcesses();
    // The host's device commands time out on its clock (500 ms for most):
    // scaled tenfold they became 50 ms, which the answer of the emulated
    // scanner, crossing from the host to this process and back, misses on
    // a loaded machine.  The reads here wait out no long time-out, so the
    // host and the emulator run on the real clock, as in use (and lldcore's
    // wait for a slow block outlasts a kill).
    px::SetTimeScale(1);
    m_scanner = std::make_unique<scantest::EmulatedScanner>();
    const std::wstring& path = m_scanner->Path();
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kClassKey, L"SymbolicName", REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    ASSERT_TRUE(hosttest::InstallHostCopy(2));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    hosttest::EndHostCopies();
    m_scanner.reset();
    px::SetTimeScale(1);
  }
  // A host object, connected, owned by this process.
  IZYNHAL* Connected() {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
    auto* hal = static_cast<IZYNHAL*>(p);
    if (hal == nullptr) return nullptr;
    EXPECT_EQ(Control(hal, kConnect), S_OK);
    EXPECT_EQ(Control(hal, kSetProcessId, GetCurrentProcessId()), S_OK);
    return hal;
  }
  static void Lock(IZYNHAL* hal) {
    LONG status = 0;
    ASSERT_EQ(hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 10000), S_OK);
  }
  // A new client of the host connects (answered busy while a dead client's
  // call still runs there, for at most `seconds`), locks the scanner and lets
  // it go.
  static void NextClientLocksOnceFree(int seconds) {
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
    auto* next = static_cast<IZYNHAL*>(p);
    HRESULT hr = kBusy;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while ((hr = Control(next, kConnect)) == kBusy && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(hr, S_OK);
    if (hr == S_OK) {
      EXPECT_EQ(Control(next, kSetProcessId, GetCurrentProcessId()), S_OK);
      Lock(next);
      LONG status = 0;
      EXPECT_EQ(next->UnlockScanner(&status), S_OK);
    }
    next->Release();
  }

  std::unique_ptr<scantest::EmulatedScanner> m_scanner;
};

struct Row {
  const char* name;
  scantest::ScanSetup setup;
  uint8_t duplexMode = 5;
  LONG level = 3;
  uint32_t sheets = 2;
  LONGLONG blockSize = 64 * 1024;
  LONG blocks = 16;
  uint64_t sideCode = 0;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class HostReadJobs : public HostRead, public ::testing::WithParamInterface<Row> {};

TEST_P(HostReadJobs, EverySideOfEverySheetInTheClientsBlocks) {
  const Row& row = GetParam();
  m_scanner->Engine().SetDuplexTransferMode(row.duplexMode, 32);
  m_scanner->Engine().StackTestSheets(row.sheets);
  IZYNHAL* hal = Connected();
  ASSERT_NE(hal, nullptr);
  Lock(hal);
  ASSERT_EQ(Control(hal, kSetCurrent, 0, scantest::SettingsDocument(row.setup)), S_OK);
  ClientBuffers client;
  client.Make(row.blockSize, row.blocks);

  std::vector<scantest::Block> job;
  for (int reads = 0; reads < 400; ++reads) {
    const HRESULT hr = client.Read(hal, row.level);
    ASSERT_EQ(hr, S_OK) << "read " << reads;
    std::vector<scantest::Block> filled = client.Filled();
    ASSERT_FALSE(filled.empty());
    // A read ends at the level asked for, or when the client's blocks
    // are full.
    const DWORD last = filled.back().boundary;
    EXPECT_TRUE(last >= DWORD(row.level) || filled.size() == size_t(row.blocks)) << last;
    if (reads == 0) {
      EXPECT_EQ(client.Header(0), 40u);
      EXPECT_EQ(client.Header(2), 40u + client.Header(1));
      EXPECT_EQ(client.Header(4), row.sideCode);
      EXPECT_EQ(client.MetaXml().rfind(L"<Operation><Result>", 0), 0u);
    }
    job.insert(job.end(), filled.begin(), filled.end());
    if (last == 6) break;
  }
  const auto window = m_scanner->Engine().Window();
  ASSERT_TRUE(window.has_value());
  const uint32_t lineBytes = window->bytesPerLine;
  const double left = double(window->raw.XStart) / window->unit;
  const std::vector<scantest::Page> pages = scantest::Assemble(job, lineBytes, 32);
  ASSERT_EQ(pages.size(), row.sheets);
  for (size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    ASSERT_EQ(pages[p].sides.size(), row.setup.duplex ? 2u : 1u);
    for (const scantest::SideImage& side : pages[p].sides) {
      const int code = int(2 * (p + 1) + (side.side == L"Back" ? 1 : 0));
      if (row.setup.jpeg) {
        const scantest::Decoded image = scantest::DecodeJpeg(side.bytes);
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(scantest::FindMark(image.pixels.data(), image.width * image.components, image.height,
                                     8 * int(image.components), row.setup.dpi, left),
                  code);
      } else {
        const int bpp = row.setup.mode == "Color" ? 24 : row.setup.mode == "Gray" ? 8 : 1;
        EXPECT_EQ(side.bytes.size(), size_t{window->sideLines} * lineBytes);
        EXPECT_EQ(scantest::FindMark(side.bytes.data(), lineBytes, window->sideLines, bpp, row.setup.dpi, left),
                  code);
      }
    }
  }
  LONG status = 0;
  EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
  hal->Release();
}

scantest::ScanSetup Job(const char* mode, bool duplex, bool jpeg = false) {
  scantest::ScanSetup s;
  s.mode = mode;
  s.duplex = duplex;
  s.jpeg = jpeg;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, HostReadJobs,
    ::testing::Values(Row{.name = "simplex_front_grey", .setup = Job("Gray", false)},
                      Row{.name = "duplex_separate_sides", .setup = Job("Gray", true), .sideCode = 2},
                      Row{.name = "duplex_both_sides_in_a_block", .setup = Job("Gray", true), .duplexMode = 3,
                          .sideCode = 2},
                      Row{.name = "colour_jpeg", .setup = Job("Color", true, true), .sideCode = 2},
                      Row{.name = "level_1", .setup = Job("Gray", false), .level = 1},
                      Row{.name = "level_6_three_sheets", .setup = Job("Gray", false), .level = 6, .sheets = 3,
                          .blocks = 64},
                      Row{.name = "level_3_small_buffer", .setup = Job("Gray", true), .blocks = 2,
                          .sideCode = 2}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

TEST_F(HostRead, RefusalsAndTheScanInProgressMark) {
  m_scanner->Engine().StackTestSheets(1);
  IZYNHAL* hal = Connected();
  ASSERT_NE(hal, nullptr);
  ClientBuffers client;
  client.Make(64 * 1024, 8);
  EXPECT_EQ(client.Read(hal, 3), kNotLocked);
  Lock(hal);
  EXPECT_EQ(client.Read(hal, 0), kBadLevel);
  EXPECT_EQ(client.Read(hal, 7), kBadLevel);
  // Nothing was read, so nothing is marked in progress: a connect, which
  // the mark refuses before it opens anything, goes through.  The reader's
  // own connect shows it without waiting: another client's open would wait
  // out the 10 s the scanner's holder keeps it.
  EXPECT_EQ(Control(hal, kConnect), S_OK);
  EXPECT_EQ(Control(hal, kSetProcessId, GetCurrentProcessId()), S_OK);
  Lock(hal);
  ASSERT_EQ(Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
  std::memset(client.metaView, 0xEE, 64);
  EXPECT_EQ(client.Read(hal, 3, false), S_OK);
  EXPECT_EQ(client.metaView[0], 0xEE);  // "None": no meta-data block
  EXPECT_FALSE(client.Filled().empty());

  // While the reader holds on, no other client connects.
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
  auto* other = static_cast<IZYNHAL*>(p);
  EXPECT_EQ(Control(other, kConnect), kBusy);
  LONG status = 0;
  EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
  EXPECT_EQ(Control(other, kConnect), S_OK);
  other->Release();
  hal->Release();

  // A client without a block: begin's S_FALSE, nothing read.
  IZYNHAL* third = Connected();
  Lock(third);
  ClientBuffers none;
  none.Make(64 * 1024, 0);
  EXPECT_EQ(none.Read(third, 3), S_FALSE);
  EXPECT_EQ(third->UnlockScanner(&status), S_OK);
  third->Release();
}

}  // namespace

namespace {

// The scanner gone inside a block: the read fails, the client finds
// lldcore's result in the meta-data block and the error in the block.
TEST_F(HostRead, ScannerGoneDuringARead) {
  m_scanner->Engine().StackTestSheets(1);
  IZYNHAL* hal = Connected();
  ASSERT_NE(hal, nullptr);
  Lock(hal);
  ASSERT_EQ(Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
  px::emu::Fault gone = px::emu::Fault::On(px::emu::Fault::Kind::kVanish, 0xA8, 0x00, 3);
  gone.bytes = 3 * 500;
  m_scanner->Device().ArmFault(gone);
  ClientBuffers client;
  client.Make(32 * 1024, 4);
  HRESULT hr = S_OK;
  for (int reads = 0; reads < 20 && hr == S_OK; ++reads) hr = client.Read(hal, 3);
  EXPECT_EQ(hr, E_FAIL);
  const std::wstring xml = client.MetaXml();
  const size_t result = xml.find(L"<Operation><Result>");
  EXPECT_NE(result, std::wstring::npos) << px::WideToUtf8(xml);
  EXPECT_NE(xml.find(L"<ErrorCode>", result), std::wstring::npos);
  EXPECT_NE(xml.find(L"<Description>", result), std::wstring::npos);
  Obj<IZYNRasterBlockDescriptor> d;
  ASSERT_EQ(client.blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, d.Out()), S_OK);
  LONG failed = 0;
  for (LONG i = 0; i < client.count; ++i) {
    LONG error = 0;
    client.blocks->SelectBlock(i);
    d->GetErrorCode(&error);
    if (error != 0) ++failed;
  }
  EXPECT_EQ(failed, 1);
  LONG status = 0;
  hal->UnlockScanner(&status);
  hal->Release();
}

}  // namespace

namespace {

// Until the scanner has taken `count` image reads (Read of data type 0),
// the last one the read a fault holds back: the host's read is then
// inside lldcore, waiting for that answer.  False when it has not within a
// minute.
bool ScannerTookImageReads(px::emu::Px480nDevice& device, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    size_t reads = 0;
    for (const px::emu::CommandRecord& c : device.CommandLog()) reads += c.block[0] == 0xA8 && c.dataType == 0;
    if (reads >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// This test's host copy's process.
DWORD HostProcessId() {
  const std::vector<DWORD> hosts = hosttest::HostCopyProcesses("JW_PX480n_0000_2");
  return hosts.empty() ? 0 : hosts.front();
}

// The host ends during a read: the client's call fails at once with its
// buffers intact, and a new host serves the next client.
TEST_F(HostRead, HostKilledDuringARead) {
  m_scanner->Engine().StackTestSheets(2);
  IZYNHAL* hal = Connected();
  ASSERT_NE(hal, nullptr);
  Lock(hal);
  ASSERT_EQ(Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
  px::emu::Fault slow = px::emu::Fault::On(px::emu::Fault::Kind::kSlow, 0xA8, 0x00, 2);
  slow.delayMs = 600000;
  m_scanner->Device().ArmFault(slow);
  ClientBuffers client;
  client.Make(32 * 1024, 4);
  ASSERT_EQ(client.Read(hal, 1), S_OK);
  const std::vector<uint8_t> first = client.Filled().at(0).data;
  ASSERT_FALSE(first.empty());
  const DWORD host = HostProcessId();
  ASSERT_NE(host, 0u);

  std::atomic<HRESULT> result{S_OK};
  std::thread reader([&] { result = client.Read(hal, 1); });
  EXPECT_TRUE(ScannerTookImageReads(m_scanner->Device(), 2));
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, host);
  ASSERT_NE(process, nullptr);
  TerminateProcess(process, 9);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  reader.join();
  EXPECT_EQ(result.load(), static_cast<HRESULT>(0x800706BAu));
  BYTE* view = nullptr;
  ASSERT_EQ(client.blocks->SelectBlock(0), S_OK);
  ASSERT_EQ(client.blocks->MapView(0, 0, &view), S_OK);
  EXPECT_EQ(std::memcmp(view, first.data(), first.size()), 0);
  client.blocks->UnmapView(view);
  hal->Release();

  m_scanner->Device().ClearFaults();
  IZYNHAL* next = Connected();
  ASSERT_NE(next, nullptr);
  Lock(next);
  LONG status = 0;
  EXPECT_EQ(next->UnlockScanner(&status), S_OK);
  next->Release();
}

}  // namespace

namespace {

constexpr wchar_t kReading[] = L"Global\\HalTestClientReading";
constexpr DWORD kChildReadyMs = 300000;

// A client that starts a read and is killed in it.
PX_TEST_CHILD(HalReadingClient) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* p = nullptr;
  if (CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p) != S_OK) return 2;
  auto* hal = static_cast<IZYNHAL*>(p);
  if (Control(hal, kConnect) != S_OK || Control(hal, kSetProcessId, GetCurrentProcessId()) != S_OK) return 3;
  LONG status = 0;
  if (hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 10000) != S_OK) return 4;
  scantest::ScanSetup setup;
  if (Control(hal, kSetCurrent, 0, scantest::SettingsDocument(setup)) != S_OK) return 5;
  ClientBuffers client;
  client.Make(32 * 1024, 4);
  HANDLE reading = CreateEventW(nullptr, TRUE, FALSE, kReading);
  SetEvent(reading);
  client.Read(hal, 3);
  for (;;) Sleep(60000);
}

// A client killed during a read: the host ends that read, lets the object
// go and the next client gets the scanner.
TEST_F(HostRead, ClientKilledDuringARead) {
  m_scanner->Engine().StackTestSheets(2);
  px::emu::Fault slow = px::emu::Fault::On(px::emu::Fault::Kind::kSlow, 0xA8, 0x00, 2);
  slow.delayMs = 2000;
  m_scanner->Device().ArmFault(slow);
  HANDLE reading = CreateEventW(nullptr, TRUE, FALSE, kReading);
  const pid_t child = px::test::StartChild("HalReadingClient");
  // The child starts the host, connects, locks and sets up its buffers
  // before it reads: seconds of real time under ThreadSanitizer, which the
  // scaled clock would make a fraction of.
  ASSERT_EQ(WaitForSingleObject(reading, kChildReadyMs), WAIT_OBJECT_0);
  CloseHandle(reading);
  ASSERT_TRUE(ScannerTookImageReads(m_scanner->Device(), 2));
  kill(child, SIGKILL);
  px::test::WaitChild(child);

  // Busy while the dead client's read is still running, then free.
  NextClientLocksOnceFree(20);
}

// ---- What a dead client costs in sheets --------------------------------------

constexpr wchar_t kPageRead[] = L"Global\\HalTestClientPageRead";

// A client that scans a continuous job page by page, a host read to the
// page's end at a time, and counts each whole page it has on the test's
// semaphore.  "pause" holds on after the first page, outside any call.
PX_TEST_CHILD(HalPagesClient) {
  const bool pause = !args.empty() && args[0] == "pause";
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* p = nullptr;
  if (CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p) != S_OK) return 2;
  auto* hal = static_cast<IZYNHAL*>(p);
  if (Control(hal, kConnect) != S_OK || Control(hal, kSetProcessId, GetCurrentProcessId()) != S_OK) return 3;
  LONG status = 0;
  if (hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 10000) != S_OK) return 4;
  if (Control(hal, kSetCurrent, 0, scantest::SettingsDocument(scantest::ScanSetup{})) != S_OK) return 5;
  // Room for a whole page: one host read goes to the page's end.
  ClientBuffers client;
  client.Make(64 * 1024, 8);
  HANDLE pages = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, kPageRead);
  for (;;) {
    if (client.Read(hal, 3) != S_OK) return 6;
    const std::vector<scantest::Block> filled = client.Filled();
    const DWORD last = filled.empty() ? 0 : filled.back().boundary;
    if (last < 3) continue;
    ReleaseSemaphore(pages, 1, nullptr);
    if (pause || last == 6) break;
  }
  for (;;) Sleep(60000);
}

// A client killed while its call runs in the host, at moments the test
// holds the scanner's answer in, or between two of its calls: the host
// stops the job where it is, and the client costs the sheet it had in the
// scanner and no other, but at the end of a page after the next sheet's
// reservation: that page's sheet and the next.  The pages the client had
// and the sheets the scanner drew in are counted for each moment.
TEST_F(HostRead, AClientKilledCostsOnlyItsOwnSheet) {
  // Every process on a slower clock: a held answer outlasts the kill by
  // far before lldcore would give up on it.
  px::SetTimeScale(0.1);
  constexpr uint8_t kRead = 0xA8, kSetWindow = 0xE4, kReserve = 0xE6, kRelease = 0xE7, kMediaCheck = 0xE8;
  struct Moment {
    const char* name;
    int opcode;        // the command whose answer is held at the kill; -1: none
    int dataType;
    uint32_t nth;
    uint32_t pages;    // the pages the client had
    uint32_t fed;      // the sheets drawn in
  };
  const Moment moments[] = {
      {"in the job's set-up, before a sheet is drawn", kSetWindow, -1, 1, 0, 0},
      {"in the middle of the first page's read", kRead, 0x00, 2, 0, 1},
      {"at the first page's end (its release)", kRelease, -1, 2, 0, 1},
      {"in the feeder check after the first page", kMediaCheck, -1, 2, 0, 1},
      // The job's reservation, the first page's, then the second's, in the
      // call that ends the first page: the page never reaches the client,
      // and the next sheet is ejected unread.  Two sheets, which the
      // README owns to: drawing the next sheet in only when the client asks
      // for it would cost a launcher's press its sheets a minute.
      {"after the next sheet's reservation, before the client has the page", kReserve, -1, 3, 0, 2},
      {"between two pages, outside a call", -1, -1, 0, 1, 2},
  };
  constexpr uint32_t kSheets = 4;
  HANDLE pages = CreateSemaphoreW(nullptr, 0, 100, kPageRead);
  ASSERT_NE(pages, nullptr);
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    m_scanner->Device().ClearFaults();
    m_scanner->Engine().StackTestSheets(kSheets);
    if (moment.opcode >= 0) {
      m_scanner->Device().ArmFault(
          px::emu::Fault::On(px::emu::Fault::Kind::kHold, moment.opcode, moment.dataType, moment.nth));
    }
    const pid_t child = px::test::StartChild("HalPagesClient", {moment.opcode < 0 ? "pause" : "go"});
    ASSERT_GT(child, 0);
    uint32_t had = 0;
    if (moment.opcode >= 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildReadyMs);
      while (m_scanner->Device().HeldAnswers() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(m_scanner->Device().HeldAnswers(), 1u);
    } else {
      ASSERT_EQ(WaitForSingleObject(pages, kChildReadyMs), WAIT_OBJECT_0);
      ++had;
    }
    kill(child, SIGKILL);
    px::test::WaitChild(child);
    // The client's end is over (its socket closed) before the host hears
    // the scanner's answer.
    m_scanner->Device().ReleaseHeldAnswers();
    while (WaitForSingleObject(pages, 0) == WAIT_OBJECT_0) ++had;

    // The host has let the job go once the next client has the scanner.
    NextClientLocksOnceFree(60);

    const uint32_t fed = kSheets - static_cast<uint32_t>(m_scanner->Engine().DescribeFeeder().size());
    std::printf("[ client killed %s: %u page(s) had, %u sheet(s) drawn in ]\n", moment.name, had, fed);
    EXPECT_EQ(had, moment.pages);
    EXPECT_EQ(fed, moment.fed);
  }
  CloseHandle(pages);
}

}  // namespace

namespace {

// ---- Contention: two clients scanning while the service polls the buttons ----

constexpr wchar_t kModelKey[] = L"Software\\Tolvane\\PX480n";

// The pages of every job a client scans: one simplex grey side each.
std::vector<std::vector<uint8_t>> ScanJob(IZYNHAL* hal, ClientBuffers& client, HRESULT* failure) {
  std::vector<scantest::Block> job;
  *failure = S_OK;
  for (int reads = 0; reads < 400; ++reads) {
    const HRESULT hr = client.Read(hal, 3);
    if (hr != S_OK) {
      *failure = hr;
      return {};
    }
    std::vector<scantest::Block> filled = client.Filled();
    if (filled.empty()) break;
    const DWORD last = filled.back().boundary;
    job.insert(job.end(), filled.begin(), filled.end());
    if (last == 6) break;
  }
  std::vector<std::vector<uint8_t>> pages;
  for (const scantest::Page& page : scantest::Assemble(job, 1, 32))
    for (const scantest::SideImage& side : page.sides) pages.push_back(side.bytes);
  return pages;
}

HRESULT SetJobSettings(IZYNHAL* hal) {
  return Control(hal, kSetCurrent, 0, scantest::SettingsDocument(scantest::ScanSetup{}));
}

// A client asks for the sheet of its job; the test answers once it lies in
// the feeder.
constexpr wchar_t kWantSheet[] = L"Global\\HalContentionWantSheet";
constexpr wchar_t kSheetReady[] = L"Global\\HalContentionSheetReady";

// One client process: scans jobs, one lock each, until it has `pages` pages,
// each compared with the reference page; exits 0 when all were identical.
PX_TEST_CHILD(contention_client) {
  const fs::path reference = args.at(0);
  const size_t wanted = std::stoul(args.at(1));
  std::ifstream in(reference, std::ios::binary);
  const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (expected.empty()) return 10;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* p = nullptr;
  if (CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p) != S_OK) return 11;
  auto* hal = static_cast<IZYNHAL*>(p);
  // Code 14 answers 170 while the other client reads (a job may take long
  // on a loaded machine).
  HRESULT connected = E_FAIL;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (connected != S_OK && std::chrono::steady_clock::now() < deadline) {
    connected = Control(hal, kConnect);
    if (connected != S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (connected != S_OK) return 12;
  if (Control(hal, kSetProcessId, GetCurrentProcessId()) != S_OK) return 13;
  ClientBuffers client;
  client.Make(64 * 1024, 16);
  HANDLE want = OpenEventW(EVENT_MODIFY_STATE, FALSE, kWantSheet);
  HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, kSheetReady);
  if (want == nullptr || ready == nullptr) return 18;
  size_t pages = 0;
  int mismatches = 0;
  for (int jobs = 0; jobs < 200 && pages < wanted; ++jobs) {
    LONG status = 0;
    if (hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 30000) != S_OK) continue;
    if (SetJobSettings(hal) != S_OK) return 14;
    // The sheet of this job, put in the feeder while this client holds the
    // scanner.
    SetEvent(want);
    if (WaitForSingleObject(ready, 600000) != WAIT_OBJECT_0) return 17;
    HRESULT failure = S_OK;
    for (const std::vector<uint8_t>& page : ScanJob(hal, client, &failure)) {
      ++pages;
      if (page != expected) ++mismatches;
    }
    if (failure != S_OK) {
      std::fprintf(stderr, "contention client %u: job %d's read failed with 0x%08X after %zu pages\n",
                   static_cast<unsigned>(GetCurrentProcessId()), jobs, static_cast<unsigned>(failure), pages);
      return 19;
    }
    hal->UnlockScanner(&status);
    // A real client does not take the scanner back at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  hal->Release();
  if (pages < wanted) return 15;
  return mismatches == 0 ? 0 : 16;
}

// The host copy of class 2 registered as its service (-Service): an
// activation then starts it through the service manager, as in use.
::testing::AssertionResult RegisterHostService() {
  const fs::path copy = hosttest::HostFolder() / "JW_PX480n_0000_2";
  std::wstring command = L"\"" + px::Utf8ToWide(copy.string()) + L"\" -Service";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return ::testing::AssertionFailure() << "the host copy did not start";
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (code != 0) return ::testing::AssertionFailure() << "-Service answered " << code;
  return ::testing::AssertionSuccess();
}

void StopHostService() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (SC_HANDLE s = OpenServiceW(scm, L"JW_PX480n_0000_2", SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS st{};
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    for (int i = 0; i < 3000 && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i) Sleep(10);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
}

class HostContention : public HostRead {
 protected:
  void SetUp() override {
    HostRead::SetUp();
    // The copy registered as a service: its own scanner object polls the
    // buttons, and keep-awake runs.
    ASSERT_TRUE(RegisterHostService());
    for (const auto& [name, value] : {std::pair{L"ExtendedSleepTime", 60u}, {L"Max", 15u}, {L"Min", 15u}}) {
      DWORD v = value;
      ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (std::wstring(kModelKey) + L"\\SleepTime").c_str(), name,
                                REG_DWORD, &v, sizeof v),
                ERROR_SUCCESS);
    }
    wchar_t friendly[260] = {};
    DWORD size = sizeof friendly;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kClassKey, L"FriendlyName", RRF_RT_REG_SZ, nullptr, friendly, &size),
              ERROR_SUCCESS);
    m_friendly = friendly;
  }
  void TearDown() override {
    m_feeding = false;
    if (m_feeder.joinable()) m_feeder.join();
    for (HANDLE h : {m_want, m_ready})
      if (h != nullptr) CloseHandle(h);
    StopHostService();
    HostRead::TearDown();
  }
  // The launcher's event for a press, as btnhal's launcher names it.
  std::wstring ButtonEvent(const wchar_t* side, int function, int event) const {
    return L"Global\\" + px::GuidToString(pxids::kButtonPluginClass) + L"!" + m_friendly + L"!" + side + L":F" +
           std::to_wstring(function) + L"!" + std::to_wstring(event);
  }
  // Puts one sheet in the feeder for each client that asks.
  void StartFeeding() {
    m_want = CreateEventW(nullptr, FALSE, FALSE, kWantSheet);
    m_ready = CreateEventW(nullptr, FALSE, FALSE, kSheetReady);
    m_feeding = true;
    m_feeder = std::thread([this] {
      while (m_feeding) {
        if (WaitForSingleObject(m_want, 10) != WAIT_OBJECT_0) continue;
        m_scanner->Engine().StackTestSheets(1);
        SetEvent(m_ready);
      }
    });
  }

  std::wstring m_friendly;
  HANDLE m_want = nullptr, m_ready = nullptr;
  std::atomic<bool> m_feeding{false};
  std::thread m_feeder;
};

TEST_F(HostContention, TwoClientsScanWhileTheButtonsAreServed) {
  // The reference page: sheet 1 scanned alone, its mark checked.
  m_scanner->Engine().StackTestSheets(1);
  IZYNHAL* hal = Connected();
  ASSERT_NE(hal, nullptr);
  Lock(hal);
  ASSERT_EQ(SetJobSettings(hal), S_OK);
  ClientBuffers client;
  client.Make(64 * 1024, 16);
  HRESULT failure = S_OK;
  const std::vector<std::vector<uint8_t>> reference = ScanJob(hal, client, &failure);
  ASSERT_EQ(failure, S_OK);
  ASSERT_EQ(reference.size(), 1u);
  const auto window = m_scanner->Engine().Window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(scantest::FindMark(reference[0].data(), window->bytesPerLine, window->sideLines, 8, 200,
                               double(window->raw.XStart) / window->unit),
            2);
  LONG status = 0;
  ASSERT_EQ(hal->UnlockScanner(&status), S_OK);
  hal->Release();
  const fs::path referenceFile = px::test::Root() / "reference.raw";
  std::ofstream(referenceFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(reference[0].data()), std::streamsize(reference[0].size()));

  // Two clients scan against each other; the feeder never runs dry.
  StartFeeding();
  const pid_t a = px::test::StartChild("contention_client", {referenceFile.string(), "4"});
  const pid_t b = px::test::StartChild("contention_client", {referenceFile.string(), "4"});

  // Presses meanwhile reach the launcher, one after the other.
  struct Press {
    uint8_t button;
    bool longPress;
    int function;
    const wchar_t* side;
    int event;
  };
  const Press presses[] = {{2, false, 1, L"SIMPLEX", 9}, {3, true, 2, L"DUPLEX", 1}, {2, false, 3, L"SIMPLEX", 11}};
  HANDLE configure = CreateEventW(
      nullptr, TRUE, FALSE,
      (L"Global\\" + px::GuidToString(pxids::kButtonPluginClass) + L"!" + m_friendly + L"!Configure").c_str());
  for (const Press& press : presses) {
    SCOPED_TRACE(px::WideToUtf8(ButtonEvent(press.side, press.function, press.event)));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ButtonEvent(press.side, press.function, press.event).c_str());
    m_scanner->Device().PressButton(press.button, press.longPress, press.function);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WaitForSingleObject(event, 0) != WAIT_OBJECT_0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(configure, 0) == WAIT_OBJECT_0, press.longPress);
    ResetEvent(configure);
    CloseHandle(event);
  }
  CloseHandle(configure);
  EXPECT_EQ(px::test::WaitChild(a), 0);
  EXPECT_EQ(px::test::WaitChild(b), 0);
}

}  // namespace

namespace {

// ---- A member of the scanner group and the client's buffers ----------------

// The host's reads on both layouts: the test process is the owner of the
// superuser's root or of a plain owner's (where the test may switch users),
// and members are other users of the root's group.
class HostReadLayouts : public HostRead, public ::testing::WithParamInterface<px::test::Layout> {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      m_owner.emplace(GetParam(), m_base);
      ASSERT_TRUE(m_owner->ok());
    } else if (GetParam() != px::test::Layout::kSuperuser) {
      GTEST_SKIP() << "playing a plain owner takes the superuser";
    }
    HostRead::SetUp();
  }
  void TearDown() override {
    HostRead::TearDown();
    m_owner.reset();
  }
  // Has a member (user 5201, where the test may switch users) do `step`;
  // its answer.
  int AsMember(const std::function<int()>& step) {
    return m_owner ? px::test::AsUser(5201, m_owner->MemberGroups(5201), step) : step();
  }
  // Has a member cut `file` short to `size`.  True when done.
  bool CutAsMember(const fs::path& file, off_t size) {
    return AsMember([&] { return truncate(file.c_str(), size) == 0 ? 0 : 1; }) == 0;
  }
  // The owner's next job in this process: connected, locked and read
  // through to its end in whole pages; the host still process `host`.
  void NextJobReadsWholePages(DWORD host);

  // The folder the root is (superuser) or is made in (plain owner); empty:
  // the layout's own.
  fs::path m_base;
  std::optional<px::test::LayoutOwner> m_owner;
};

// The file of a named mapping of the global namespace.
fs::path FileOfBuffer(const std::wstring& name) {
  return px::RootFolder() / "kernel" / "global" / px::WideToUtf8(name.substr(name.find(L'\\') + 1));
}

// Reads a job through to its end into fresh buffers: its pages.
// Its blocks, empty when a read failed or the buffers could not be made.
std::vector<scantest::Block> ReadBlocksOfJob(IZYNHAL* hal) {
  ClientBuffers client;
  if (client.TryMake(64 * 1024, 16) != S_OK) return {};
  std::vector<scantest::Block> job;
  for (int reads = 0; reads < 400; ++reads) {
    if (client.Read(hal, 3) != S_OK) return {};
    std::vector<scantest::Block> filled = client.Filled();
    if (filled.empty()) return {};
    job.insert(job.end(), filled.begin(), filled.end());
    if (filled.back().boundary == 6) break;
  }
  return job;
}

std::vector<scantest::Page> ReadJob(IZYNHAL* hal, scantest::EmulatedScanner& scanner) {
  const std::vector<scantest::Block> job = ReadBlocksOfJob(hal);
  const auto window = scanner.Engine().Window();
  return window && !job.empty() ? scantest::Assemble(job, window->bytesPerLine, 32) : std::vector<scantest::Page>{};
}

void HostReadLayouts::NextJobReadsWholePages(DWORD host) {
  IZYNHAL* next = Connected();
  ASSERT_NE(next, nullptr);
  Lock(next);
  ASSERT_EQ(Control(next, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
  const std::vector<scantest::Page> pages = ReadJob(next, *m_scanner);
  EXPECT_GE(pages.size(), 1u);
  const auto window = m_scanner->Engine().Window();
  ASSERT_TRUE(window.has_value());
  for (const scantest::Page& page : pages) {
    ASSERT_EQ(page.sides.size(), 1u);
    EXPECT_EQ(page.sides[0].bytes.size(), size_t{window->sideLines} * window->bytesPerLine);
  }
  LONG status = 0;
  EXPECT_EQ(next->UnlockScanner(&status), S_OK);
  next->Release();
  EXPECT_EQ(HostProcessId(), host) << "the host ended";
}

}  // namespace

namespace {

// The file of lldcore's per-device lock ("Global\PX480nLLD_" and the
// device's instance) in the global namespace.
fs::path FileOfDeviceLock() {
  for (const auto& e : fs::directory_iterator(px::RootFolder() / "kernel" / "global")) {
    if (e.path().filename().string().rfind("PX480nLLD_", 0) == 0) return e.path();
  }
  return {};
}

// The file of the host's device-present event ("Global\ZYN_" ... "_ON").
fs::path FileOfDevicePresentEvent() {
  for (const auto& e : fs::directory_iterator(px::RootFolder() / "kernel" / "global")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ZYN_", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, "_ON") == 0) return e.path();
  }
  return {};
}

// A member cuts the device's lock short while a client holds the scanner:
// no process faults, the host is the same process, and the next client
// locks the scanner and reads whole pages.
TEST_P(HostReadLayouts, AMemberCuttingTheDevicesLockShortCostsNoScan) {
  m_scanner->Engine().StackTestSheets(2);
  IZYNHAL* hal = Connected();
  ASSERT_NE(hal, nullptr);
  Lock(hal);
  ASSERT_EQ(Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
  ClientBuffers client;
  client.Make(32 * 1024, 4);
  ASSERT_EQ(client.Read(hal, 1), S_OK);
  const DWORD host = HostProcessId();
  ASSERT_NE(host, 0u);

  const fs::path file = FileOfDeviceLock();
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(CutAsMember(file, 0));

  LONG status = 0;
  hal->UnlockScanner(&status);
  hal->Release();
  EXPECT_EQ(HostProcessId(), host) << "the host ended";

  NextJobReadsWholePages(host);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostReadLayouts, ::testing::ValuesIn(px::test::kLayouts),
                         [](const auto& layout) { return std::string(px::test::LayoutName(layout.param)); });

}  // namespace

namespace {

// ---- Hostile members, one step after another --------------------------------
// Each hostile step a member of the scanner group can take with what the
// stack shares as files, then a whole-page scan of the root's owner and one
// of another member, each in a process of its own, with the host started
// through the service manager the same process throughout.

constexpr uid_t kHostileMember = 5201, kScanningMember = 5202, kNewMember = 5203;
constexpr wchar_t kTakerPlacesHeld[] = L"Global\\HalTablePlacesHeld";
constexpr wchar_t kDeviceLockTaken[] = L"Global\\HalTableDeviceLockTaken";

// One scan as the user it was started as: the host's class activated,
// connected (while another client reads it answers busy), the scanner
// locked, a simplex grey job read through to the feeder's end into fresh
// buffers.  args: the bytes of a whole side; "hkcu" to keep a value of its
// own in HKEY_CURRENT_USER first.  Answers the pages read, each whole
// (1-99), or 100 + the step that failed.
PX_TEST_CHILD(ScanAsAUser) {
  const size_t sideBytes = std::stoul(args.at(0));
  if (args.size() > 1 && args[1] == "hkcu") {
    const DWORD one = 1;
    DWORD back = 0, size = sizeof back;
    if (RegSetKeyValueW(HKEY_CURRENT_USER, kModelKey, L"Scanned", REG_DWORD, &one, sizeof one) != ERROR_SUCCESS ||
        RegGetValueW(HKEY_CURRENT_USER, kModelKey, L"Scanned", RRF_RT_REG_DWORD, nullptr, &back, &size) !=
            ERROR_SUCCESS ||
        back != 1)
      return 110;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* p = nullptr;
  if (CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p) != S_OK) return 101;
  auto* hal = static_cast<IZYNHAL*>(p);
  HRESULT hr = kBusy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((hr = Control(hal, kConnect)) == kBusy && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int answer = 0;
  LONG status = 0;
  if (hr != S_OK) {
    answer = 102;
  } else if (Control(hal, kSetProcessId, GetCurrentProcessId()) != S_OK) {
    answer = 103;
  } else if (hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 60000) != S_OK) {
    answer = 104;
  } else if (Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))) != S_OK) {
    answer = 105;
  } else {
    const std::vector<scantest::Block> job = ReadBlocksOfJob(hal);
    const std::vector<scantest::Page> pages = scantest::Assemble(job, 1, 32);
    answer = job.empty() ? 106 : pages.empty() ? 107 : static_cast<int>(std::min<size_t>(pages.size(), 99));
    for (const scantest::Page& page : pages)
      if (page.sides.size() != 1 || page.sides[0].bytes.size() != sideBytes) answer = 108;
    hal->UnlockScanner(&status);
  }
  hal->Release();
  return answer;
}

// A member that holds every taker place of its own of the device's lock
// (args: the lock's name) and lives on.
PX_TEST_CHILD(HoldTakerPlaces) {
  HANDLE lock = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, px::Utf8ToWide(args.at(0)).c_str());
  if (lock == nullptr || !px::HoldTakerPlacesForTests(lock, 256)) return 2;
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, kTakerPlacesHeld);
  if (held == nullptr || !SetEvent(held)) return 3;
  for (;;) Sleep(60000);
}

// A process of the owner that takes the device's lock as lldcore does
// (args: the lock's name) and holds it until it is killed.
PX_TEST_CHILD(TakeDeviceLock) {
  HANDLE lock = CreateSemaphoreW(nullptr, 1, 1, px::Utf8ToWide(args.at(0)).c_str());
  if (lock == nullptr || !px::GiveBackWhenTakerEnds(lock) || WaitForSingleObject(lock, 600000) != WAIT_OBJECT_0)
    return 2;
  HANDLE taken = OpenEventW(EVENT_MODIFY_STATE, FALSE, kDeviceLockTaken);
  if (taken == nullptr || !SetEvent(taken)) return 3;
  for (;;) Sleep(60000);
}

// The exit code of a child that ends within a minute; -1 (the child
// killed) when it hangs.
int WaitChildWithin(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      px::test::WaitChild(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Until `child` sets `event`: true; false when the child ended first (its
// exit code in *ended) or a minute went by.
bool ChildSet(pid_t child, HANDLE event, int* ended) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  *ended = -1;
  while (WaitForSingleObject(event, 10) != WAIT_OBJECT_0) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      *ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

class HostileMembers : public HostReadLayouts {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
    // The root on a small file system of its own, which a member can fill:
    // room for the host's copy and 48 MiB.  Taken first, while this
    // process has one thread.
    const std::string size = std::to_string(fs::file_size(HALHOST_PROGRAM) / 1024 + 48 * 1024) + "k";
    m_small.emplace(size.c_str());
    if (m_small->mounted()) m_base = m_small->folder();
    HostReadLayouts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(RegisterHostService());
    // The host's diagnostics, off until a row turns them on: the service
    // takes the configuration's name from this process.
    m_diagnostics = px::RootFolder() / "diagnostics.conf";
    Diagnostics(false);
    setenv("PX480N_DIAG_CONFIG", m_diagnostics.c_str(), 1);
    unsetenv("PX480N_LOG_FILE");
    // The owner's first use makes its own folders (Users/).
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kModelKey, L"Used", REG_DWORD, &one, sizeof one), ERROR_SUCCESS);
    // A job of the owner's in this process: the service starts, and the
    // size of a whole side.
    m_scanner->Engine().StackTestSheets(1);
    IZYNHAL* hal = Connected();
    ASSERT_NE(hal, nullptr);
    Lock(hal);
    ASSERT_EQ(Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
    ASSERT_EQ(ReadJob(hal, *m_scanner).size(), 1u);
    LONG status = 0;
    EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
    hal->Release();
    const auto window = m_scanner->Engine().Window();
    ASSERT_TRUE(window.has_value());
    m_sideBytes = std::to_string(size_t{window->sideLines} * window->bytesPerLine);
    m_host = HostProcessId();
    ASSERT_NE(m_host, 0u);
  }
  void TearDown() override {
    StopHostService();
    unsetenv("PX480N_DIAG_CONFIG");
    HostReadLayouts::TearDown();
    m_small.reset();
  }

 public:
  // What the rows' steps use: functions of their own, below the fixture.
  using HostReadLayouts::AsMember;
  using HostReadLayouts::CutAsMember;
  using HostReadLayouts::NextJobReadsWholePages;
  using HostRead::m_scanner;

  // Writes the diagnostics configuration: the host's records to the log
  // writer, which writes them to log/px480n.log, or none.
  void Diagnostics(bool on) {
    std::ofstream(m_diagnostics.string() + ".new")
        << (on ? std::string("emitter = ") + PX_LOGWRITER + "\n[PX480nHAL]\n* = 7\n" : std::string("# off\n"));
    fs::rename(m_diagnostics.string() + ".new", m_diagnostics);
  }
  // Whether the host loaded the log writer (it does once it sees the
  // configuration that names it).
  bool HostLoadedTheLogWriter() const {
    std::ifstream maps("/proc/" + std::to_string(m_host) + "/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(fs::path(PX_LOGWRITER).filename().string()) != std::string::npos;
  }
  // Turns the host's diagnostics on and waits until the host has the log
  // writer loaded (or, off, no longer has it): it looks at the
  // configuration once a second.
  bool HostDiagnostics(bool on) {
    Diagnostics(on);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (HostLoadedTheLogWriter() != on && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return HostLoadedTheLogWriter() == on;
  }
  // The hostile member's groups: its own, the scanner group added.
  std::vector<gid_t> Group() const { return m_owner->MemberGroups(kHostileMember); }
  // A scan of the owner in a new process of its own, and one of `member`:
  // each reads the sheet put in the feeder for it, whole.
  void ScansFollow(uid_t member) {
    m_scanner->Engine().StackTestSheets(1);
    const int owner = WaitChildWithin(px::test::StartChild("ScanAsAUser", {m_sideBytes, "hkcu"}));
    EXPECT_TRUE(owner >= 1 && owner <= 99) << "the owner's scan: " << owner;
    m_scanner->Engine().StackTestSheets(1);
    const int other = WaitChildWithin(px::test::StartChildAs(member, m_owner->MemberGroups(member), "ScanAsAUser", {m_sideBytes, "hkcu"}));
    EXPECT_TRUE(other >= 1 && other <= 99) << "member " << member << "'s scan: " << other;
    EXPECT_EQ(HostProcessId(), m_host) << "the host is not the same process";
  }
  // A client of the owner's in the middle of a job: connected, locked,
  // one read done into its buffers.
  struct Reading {
    IZYNHAL* hal = nullptr;
    ClientBuffers client;
    ~Reading() {
      if (!hal) return;
      LONG status = 0;
      hal->UnlockScanner(&status);
      hal->Release();
    }
    // Lets the scanner go and ends the client's object.
    void Finish() {
      if (!hal) return;
      LONG status = 0;
      EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
      hal->Release();
      hal = nullptr;
    }
  };
  void StartReading(Reading& r) {
    m_scanner->Engine().StackTestSheets(2);
    r.hal = Connected();
    ASSERT_NE(r.hal, nullptr);
    Lock(r.hal);
    ASSERT_EQ(Control(r.hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
    r.client.Make(32 * 1024, 4);
    ASSERT_EQ(r.client.Read(r.hal, 1), S_OK);
  }
  // The device lock's name, from the scanner's path.
  std::wstring DeviceLockName() const {
    const std::wstring& path = m_scanner->Path();
    const size_t start = path.find(L'#', path.find(L"pid_")) + 1;
    return L"Global\\PX480nLLD_" + path.substr(start, path.find(L'#', start) - start);
  }

  std::optional<px::test::SmallFileSystem> m_small;
  fs::path m_diagnostics;
  std::string m_sideBytes;
  DWORD m_host = 0;
};

// What a member held, let go of by the row after its checks.
using Release = std::function<void()>;

// args: the host service's supervisor socket, a file to make once the
// flood is on.
PX_TEST_CHILD(FloodSupervisor) { return px::test::FloodSocket(args.at(0), args.at(1)); }

// A member that keeps the host service's supervisor socket full of
// connections that never say a word, until let go.
Release FloodTheSupervisor(const std::vector<gid_t>& group) {
  // The service's records folder: its name upper-cased, as names compare
  // without case.
  const fs::path socket = px::RootFolder() / "services" / "JW_PX480N_0000_2" / "supervisor.sock";
  // Made by the member where it may write.
  const fs::path ready = px::RootFolder() / "log" / "flooding";
  const pid_t flooder = px::test::StartChildAs(kHostileMember, group, "FloodSupervisor", {socket, ready});
  EXPECT_GT(flooder, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (flooder > 0 && !fs::exists(ready) && std::chrono::steady_clock::now() < deadline &&
         waitpid(flooder, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(ready)) << "the member's flood did not start: " << status;
  return [flooder, ready] {
    // Another user's process: ended by the superuser.
    px::test::AsUser(0, {0}, [flooder] { return kill(flooder, SIGKILL); });
    px::test::WaitChild(flooder);
    std::error_code ec;
    fs::remove(ready, ec);
  };
}

// The owner's host killed while a member floods its supervisor: it is back
// within its restart's second or so (it once came back only when the flood
// ended), and the owner's scan reads a whole page from the new host, which
// is the one the scans after find.
void KillTheHostUnderAFlood(scantest::EmulatedScanner& scanner, const std::string& sideBytes, DWORD* host) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *host);
  ASSERT_NE(process, nullptr);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(TerminateProcess(process, 9));
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  CloseHandle(process);
  DWORD next = 0;
  while (((next = HostProcessId()) == 0 || next == *host) &&
         std::chrono::steady_clock::now() < killed + std::chrono::minutes(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("from the host's kill to its restart under a flood: %.2f s (its restart's delay 1 s)\n", took);
  EXPECT_LT(took, 20.0) << "the host came back only after " << took << " s";
  scanner.Engine().StackTestSheets(1);
  const int scan = WaitChildWithin(px::test::StartChild("ScanAsAUser", {sideBytes}));
  EXPECT_TRUE(scan >= 1 && scan <= 99) << "the owner's scan after the kill: " << scan;
  *host = HostProcessId();
}

// The row's steps: the flood as the member's step, the kill while it
// floods.
Release FloodTheHostsSupervisor(HostileMembers& t) { return FloodTheSupervisor(t.Group()); }
void KillTheHostWhileTheMemberFloods(HostileMembers& t) { KillTheHostUnderAFlood(*t.m_scanner, t.m_sideBytes, &t.m_host); }

// A row of the table: the member's step (its answer: what the member holds
// on to, let go of after the row's checks), what is checked while the
// member holds on (then let go of before the scans; without it the scans
// run while the member holds on), and the member whose scan follows the
// owner's.  A new row is its steps as functions of their own near the
// others and one line in kHostileRows.
struct HostileRow {
  const char* name;
  Release (*step)(HostileMembers&);
  void (*whileHeld)(HostileMembers&) = nullptr;
  uid_t member = kScanningMember;
};

// A member cuts a client's raster blocks or meta buffer short, to `size`,
// while the host holds them between two reads: that client's read answers
// ERROR_FILE_CORRUPT, the client's own look at its buffers (as after every
// read) does not fault, the host is the same process, and the client's
// next job in the same process reads whole pages.
Release CutABufferInAJob(HostileMembers& t, bool meta, off_t size) {
  constexpr HRESULT kCorrupt = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
  HostileMembers::Reading r;
  t.StartReading(r);
  if (::testing::Test::HasFatalFailure()) return {};
  EXPECT_TRUE(t.CutAsMember(FileOfBuffer(meta ? r.client.metaName : r.client.rasterName), size));
  EXPECT_EQ(r.client.Read(r.hal, 1), kCorrupt);
  EXPECT_EQ(HostProcessId(), t.m_host) << "the host ended";
  if (meta) {
    unsigned sum = 0;
    for (size_t at = 0; at < 256 * 1024; at += 4096) sum += r.client.metaView[at] + r.client.metaView[at + 100];
    EXPECT_EQ(sum, 0u) << "zero pages in place of the cut ones";
    EXPECT_FALSE(px::CheckMappedView(r.client.metaView));
  } else {
    LONGLONG used = 0;
    EXPECT_EQ(r.client.blocks->SelectBlock(0), S_OK);
    EXPECT_EQ(r.client.blocks->get_UsedSize(&used), kCorrupt);
  }
  r.Finish();
  t.NextJobReadsWholePages(t.m_host);
  return {};
}
Release CutRasterBlocksToNothing(HostileMembers& t) { return CutABufferInAJob(t, false, 0); }
Release CutRasterBlocksInsideTheBlocks(HostileMembers& t) { return CutABufferInAJob(t, false, 4096 + 3 * 4096); }
Release CutMetaBufferToNothing(HostileMembers& t) { return CutABufferInAJob(t, true, 0); }

Release CutTheDeviceLockWhileAClientHoldsIt(HostileMembers& t) {
  HostileMembers::Reading r;
  t.StartReading(r);
  if (::testing::Test::HasFatalFailure()) return {};
  const fs::path lock = FileOfDeviceLock();
  EXPECT_FALSE(lock.empty());
  EXPECT_TRUE(t.CutAsMember(lock, 0));
  return {};
}

Release FillTheRootsFileSystem(HostileMembers& t) {
  if (!t.m_small->mounted()) return {};
  const fs::path filler = px::RootFolder() / "log" / "filler";
  EXPECT_EQ(t.AsMember([&] {
              const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
              if (fd < 0) return 1;
              static char block[64 * 1024];
              while (write(fd, block, sizeof block) > 0) {
              }
              const int error = errno;
              close(fd);
              return error == ENOSPC ? 0 : 2;
            }),
            0);
  return [&t, filler] { EXPECT_EQ(t.AsMember([&] { return unlink(filler.c_str()); }), 0); };
}
// A scan of the owner's on the full file system ends with an error of its
// own; the host goes on.
void OwnersScanOnTheFullFileSystemEndsWithAnError(HostileMembers& t) {
  t.m_scanner->Engine().StackTestSheets(1);
  const int full = WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes}));
  EXPECT_TRUE(full >= 0 && full < 128) << "the owner's scan on a full file system: " << full;
  EXPECT_EQ(HostProcessId(), t.m_host);
}

Release PlantAProgramOrALinkWhereTheHostRuns(HostileMembers& t) {
  const fs::path root = px::RootFolder();
  const fs::path host = hosttest::HostFolder() / "JW_PX480n_0000_2";
  EXPECT_EQ(t.AsMember([&] {
              int planted = 0;
              const int fd = open(host.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
              if (fd >= 0) {
                planted |= 1;
                close(fd);
              }
              if (rename(host.c_str(), (host.string() + ".old").c_str()) == 0) planted |= 2;
              if (symlink("/bin/sh", (host.string() + ".exe").c_str()) == 0) planted |= 4;
              if (rename((root / "Program Files").c_str(), (root / "Program Files.old").c_str()) == 0)
                planted |= 8;
              if (mkdir((root / "services.new").c_str(), 0777) == 0) planted |= 16;
              return planted;
            }),
            0)
      << "1: wrote over the host, 2: moved it, 4: a link beside it, 8: moved its folder, 16: a folder in "
         "the root";
  return {};
}

// A member's process that did `step` and holds on to what it took until
// the row lets go.
Release HeldByTheMember(HostileMembers& t, const std::function<int()>& step) {
  auto held = std::make_shared<px::test::HeldByUser>(kHostileMember, t.Group(), step);
  EXPECT_EQ(held->answer(), 0);
  return [held] { EXPECT_EQ(held->Release(), 0); };
}

Release HoldReadLocksOnTheRegistrysFiles(HostileMembers& t) {
  std::vector<fs::path> files;
  for (const char* name : {"registry.db", "registry.db-shm", "registry.db-wal", "registry.members.db"})
    files.push_back(px::RootFolder() / name);
  return HeldByTheMember(t, [files] { return px::test::ReadLockFiles(files) > 0 ? 0 : 1; });
}

// The guard of earlier versions, made by the member where none is.
Release HoldTheGuardOfTheNamedObjects(HostileMembers& t) {
  const fs::path guard = px::RootFolder() / "kernel" / ".guard";
  return HeldByTheMember(t, [guard] {
    const int fd = open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
}
// Nothing of the owner's waits for that file any more: a new process of
// the owner scans whole pages while the member holds it (before, each of
// its object calls gave up after 5 s and the scan failed).
void OwnersScanWhileTheGuardIsHeldReadsWholePages(HostileMembers& t) {
  t.m_scanner->Engine().StackTestSheets(1);
  const int held = WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes}));
  EXPECT_TRUE(held >= 1 && held <= 99) << "the owner's scan while the guard is held: " << held;
  EXPECT_EQ(HostProcessId(), t.m_host);
}

// A member cuts the host's device-present event short: its state is lost
// for every holder, and lldcore's open would find the scanner absent
// until the service started again.  The host makes it anew before the
// next open.
Release CutTheDevicePresentEvent(HostileMembers& t) {
  const fs::path file = FileOfDevicePresentEvent();
  EXPECT_FALSE(file.empty());
  EXPECT_TRUE(t.CutAsMember(file, 0));
  return {};
}

Release PutAFifoAtTheLogsName(HostileMembers& t) {
  const fs::path log = px::RootFolder() / "log" / "px480n.log";
  EXPECT_EQ(t.AsMember([&] { return mkfifo(log.c_str(), 0666); }), 0);
  // The owner turns the host's diagnostics on; the host writes a record at
  // every call from then on.
  EXPECT_TRUE(t.HostDiagnostics(true));
  return [&t, log] {
    // Off again: the host's records stop once it has read the
    // configuration.  Whether the loader then unmaps the writer is its own
    // business (under ThreadSanitizer it was still mapped a minute later).
    t.Diagnostics(false);
    EXPECT_EQ(t.AsMember([&] { return unlink(log.c_str()); }), 0);
  };
}

Release PutALinkAtTheLogsNameToAFileOfTheOwners(HostileMembers& t) {
  const fs::path log = px::RootFolder() / "log" / "px480n.log", victim = px::RootFolder() / "log" / "owners.log";
  std::ofstream(victim) << "the owner's\n";
  EXPECT_EQ(t.AsMember([&] { return symlink(victim.c_str(), log.c_str()); }), 0);
  EXPECT_TRUE(t.HostDiagnostics(true));
  return [&t, log, victim] {
    t.Diagnostics(false);
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the owner's\n") << "the host's records went where the member's link leads";
    EXPECT_EQ(t.AsMember([&] { return unlink(log.c_str()); }), 0);
  };
}

Release SquatTheFolderOfANewUser(HostileMembers& t) {
  const fs::path folder = px::RootFolder() / "Users" / std::to_string(kNewMember);
  EXPECT_EQ(t.AsMember([&] { return mkfifo(folder.c_str(), 0666); }), 0);
  return {};
}

Release HoldEveryTakerPlaceThenAHolderDies(HostileMembers& t) {
  HANDLE placesHeld = CreateEventW(nullptr, TRUE, FALSE, kTakerPlacesHeld);
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, kDeviceLockTaken);
  // Kept open here, so that the lock outlives its holder whatever else has
  // it open (the host's lldcore, between two jobs, may not).
  HANDLE kept = CreateSemaphoreW(nullptr, 1, 1, t.DeviceLockName().c_str());
  EXPECT_NE(kept, nullptr);
  const std::string lock = px::WideToUtf8(t.DeviceLockName());
  const pid_t hoarder = px::test::StartChildAs(kHostileMember, t.Group(), "HoldTakerPlaces", {lock});
  int ended = 0;
  EXPECT_TRUE(ChildSet(hoarder, placesHeld, &ended)) << "the member ended with " << ended;
  const pid_t holder = px::test::StartChild("TakeDeviceLock", {lock});
  EXPECT_TRUE(ChildSet(holder, taken, &ended)) << "the owner's holder ended with " << ended;
  kill(holder, SIGKILL);
  px::test::WaitChild(holder);
  CloseHandle(placesHeld);
  CloseHandle(taken);
  return [hoarder, kept] {
    // Another user's process: ended by the superuser.
    px::test::AsUser(0, {0}, [hoarder] { return kill(hoarder, SIGKILL); });
    px::test::WaitChild(hoarder);
    if (kept) CloseHandle(kept);
  };
}

const HostileRow kHostileRows[] = {
    {"cut a client's raster blocks to nothing in its job", CutRasterBlocksToNothing},
    {"cut a client's raster blocks inside the blocks in its job", CutRasterBlocksInsideTheBlocks},
    {"cut a client's meta buffer in its job", CutMetaBufferToNothing},
    {"cut the device's lock while a client holds it", CutTheDeviceLockWhileAClientHoldsIt},
    {"fill the root's file system, then free it", FillTheRootsFileSystem,
     OwnersScanOnTheFullFileSystemEndsWithAnError},
    {"plant a program or a link where the owner runs the host from", PlantAProgramOrALinkWhereTheHostRuns},
    {"hold read locks on the registry's files", HoldReadLocksOnTheRegistrysFiles},
    {"hold the guard of the named objects", HoldTheGuardOfTheNamedObjects,
     OwnersScanWhileTheGuardIsHeldReadsWholePages},
    {"put a FIFO at the log's name before the host logs", PutAFifoAtTheLogsName},
    {"put a link at the log's name to a file of the owner's", PutALinkAtTheLogsNameToAFileOfTheOwners},
    {"squat the folder of a user who has not used the stack yet", SquatTheFolderOfANewUser, nullptr, kNewMember},
    {"flood the host's supervisor, then the host is killed", FloodTheHostsSupervisor, KillTheHostWhileTheMemberFloods},
    {"hold every taker place of the device's lock, then a holder dies", HoldEveryTakerPlaceThenAHolderDies},
    {"cut the device-present event", CutTheDevicePresentEvent},
};

// Lets go of what the member held.
void LetGo(const Release& release) {
  SCOPED_TRACE("letting go of what the member held");
  if (release) release();
}

TEST_P(HostileMembers, NoStepOfAMemberCostsTheOwnerOrAnotherMemberAPage) {
  for (const HostileRow& row : kHostileRows) {
    SCOPED_TRACE(row.name);
    std::printf("%s\n", row.name);
    Release release;
    {
      SCOPED_TRACE("the member's step");
      release = row.step(*this);
    }
    if (row.whileHeld) {
      {
        SCOPED_TRACE("checked while the member holds on");
        row.whileHeld(*this);
      }
      LetGo(release);
    }
    {
      SCOPED_TRACE(row.whileHeld ? "the scans after the member let go" : "the scans while the member holds on");
      ScansFollow(row.member);
    }
    if (!row.whileHeld) LetGo(release);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostileMembers, ::testing::ValuesIn(px::test::kLayouts),
                         [](const auto& layout) { return std::string(px::test::LayoutName(layout.param)); });

}  // namespace
