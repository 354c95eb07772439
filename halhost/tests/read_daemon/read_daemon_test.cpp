// Reads through the host daemon into a client's framework buffers: the
// emulated scanner is served from this test process, the host reads it with
// the real lldcore, and the client finds every sheet's sides in its raster
// blocks, described, with the meta-data block in its meta buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "HostReadSupport.h"
#include "platform/guid.h"
#include "platform/sync.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

using namespace hostread;

namespace {

constexpr HRESULT kNotLocked = static_cast<HRESULT>(0xE0010001u);
constexpr HRESULT kBadLevel = static_cast<HRESULT>(0xE0010007u);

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
  // The connect answers busy while the other client reads (a job may take
  // long on a loaded machine).
  if (ConnectOnceFree(hal, std::chrono::minutes(2)) != S_OK) return 12;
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

// ---- A member of the scanner group and the device's lock -------------------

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
