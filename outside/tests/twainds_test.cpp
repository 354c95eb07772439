// The data source's TWAIN side, driven triplet by triplet as an
// application would, over a scanner whose sheets and failures the test
// sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "DataSource.h"
#include "TwainContainer.h"
#include "platform/globalmem.h"

namespace {

struct FakeScanner : ScanBackend {
  struct Step {
    TW_UINT16 cc = TWCC_SUCCESS;
    bool end = false;
    DsSide side;
    // A slow side: its data begins, and the rest waits for the test.
    bool slow = false;
    uint32_t slowRows = 0;  // of a slow side, handed on before the wait
    size_t slowBytes = 0;   // of a slow JPEG stream, likewise
  };
  // A slow side whose first `rows` rows come at once.
  static Step Slow(TW_UINT16 cc, DsSide side, uint32_t rows) {
    Step step{cc, false, std::move(side)};
    step.slow = true;
    step.slowRows = rows;
    return step;
  }
  TW_UINT16 Open() override {
    ++opens;
    return openCc;
  }
  void Close() override { ++closes; }
  TW_UINT16 PaperLoaded(bool* loaded) override {
    *loaded = !steps.empty() && !steps.front().end;
    return TWCC_SUCCESS;
  }
  std::vector<uint32_t> Resolutions() override { return {200, 300, 600}; }
  TW_UINT16 StartJob(const DsScanSettings& s) override {
    started = s;
    ++jobs;
    return startCc;
  }
  TW_UINT16 NextSide(DsSide* side, bool* endOfJob, SideProgress* progress) override {
    readerThread = std::this_thread::get_id();
    if (steps.empty()) {
      *endOfJob = true;
      return TWCC_SUCCESS;
    }
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.slow) {
      // Its layout and its first `slowRows` rows come at once, the rest
      // once the test lets them.
      DsSide layout = step.side;
      layout.data.clear();
      if (progress) progress->Begins(layout);
      const size_t first = std::min(step.side.data.size(),
                                    step.side.jpeg ? step.slowBytes : size_t{step.slowRows} * step.side.bytesPerRow);
      if (progress && first != 0) {
        progress->Rows(step.side.data.data(), first);
        step.side.data.erase(step.side.data.begin(), step.side.data.begin() + static_cast<std::ptrdiff_t>(first));
      }
      // A reader that gives the side up is heard between the scanner's
      // blocks, as the host's backend hears it.
      std::unique_lock<std::mutex> hold(slowLock);
      while (!sideReleased) {
        if (progress && progress->Stopped()) {
          ++stoppedReads;
          return TWCC_OPERATIONERROR;
        }
        slowDone.wait_for(hold, std::chrono::milliseconds(1));
      }
    }
    *side = std::move(step.side);
    *endOfJob = step.end;
    return step.cc;
  }
  // The scanner looks at its feeder as a page ends: an empty one (the
  // script's end) is known without another read.
  bool SideMayFollow() override { return !steps.empty() && !steps.front().end; }
  void EndJob() override { ++ends; }

  TW_UINT16 openCc = TWCC_SUCCESS, startCc = TWCC_SUCCESS;
  int opens = 0, closes = 0, jobs = 0, ends = 0;
  std::atomic<int> stoppedReads{0};  // slow sides given up by the reader
  DsScanSettings started;
  std::deque<Step> steps;
  std::thread::id readerThread;
  // Lets a slow side end.
  void ReleaseSide() {
    std::lock_guard<std::mutex> hold(slowLock);
    sideReleased = true;
    slowDone.notify_all();
  }
  std::mutex slowLock;
  std::condition_variable slowDone;
  bool sideReleased = false;
};

// A side of `width` RGB pixels whose bytes count up, so rows can be told apart.
DsSide RgbSide(uint32_t width, uint32_t lines, uint32_t document, bool back) {
  DsSide s;
  s.width = width;
  s.lines = lines;
  s.bitsPerPixel = 24;
  s.bytesPerRow = width * 3;
  s.pixelType = TWPT_RGB;
  s.xResolution = s.yResolution = 300;
  s.document = document;
  s.back = back;
  s.data.resize(size_t{s.bytesPerRow} * lines);
  for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = static_cast<uint8_t>(i * 7 + document);
  return s;
}

// The application's side: its identity and the source-manager entry the
// source reports to.
struct App {
  static App* current;
  App() { current = this; }
  ~App() { current = nullptr; }
  static TW_UINT16 Dsm(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
    std::lock_guard<std::mutex> hold(current->lock);
    current->messages.push_back(msg);
    current->from = std::this_thread::get_id();
    current->destId = dest ? dest->Id : 0;
    current->originOk = origin != nullptr;
    current->changed.notify_all();
    return TWRC_SUCCESS;
  }
  static TW_HANDLE Alloc(TW_UINT32 n) { return GlobalAlloc(GHND, n); }
  static void Free(TW_HANDLE h) { GlobalFree(h); }
  static TW_MEMREF Lock(TW_HANDLE h) { return GlobalLock(h); }
  static void Unlock(TW_HANDLE h) { GlobalUnlock(h); }
  bool WaitMessage(TW_UINT16 msg) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] {
      return std::find(messages.begin(), messages.end(), msg) != messages.end();
    });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TW_UINT16> messages;
  std::thread::id from;
  TW_UINT32 destId = 0;
  bool originOk = false;
};
App* App::current = nullptr;

class DataSourceTest : public ::testing::Test {
 protected:
  DataSourceTest() {
    auto backend = std::make_unique<FakeScanner>();
    scanner = backend.get();
    ds = std::make_unique<PX480nDataSource>(std::move(backend));
    identity.Id = 7;
    std::strcpy(identity.ProductName, "KF4onTWAIN7");
  }

  TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return ds->Entry(&identity, dg, dat, msg, data);
  }
  TW_UINT16 Condition() {
    TW_STATUS status{};
    ds->Entry(&identity, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    return status.ConditionCode;
  }
  void Open() {
    TW_IDENTITY self{};
    ASSERT_EQ(ds->Entry(nullptr, DG_CONTROL, DAT_IDENTITY, PXDS_MSG_GETIDENTITY, &self), TWRC_SUCCESS);
    TW_ENTRYPOINT entry{sizeof(TW_ENTRYPOINT), &App::Dsm, &App::Alloc, &App::Free, &App::Lock, &App::Unlock};
    ASSERT_EQ(Call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry), TWRC_SUCCESS);
    self.Id = 7;
    ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_SUCCESS);
  }
  // A source of its own over a scanner of its own, opened: the scanner.
  FakeScanner* OpenAnew() {
    auto backend = std::make_unique<FakeScanner>();
    FakeScanner* fake = backend.get();
    ds = std::make_unique<PX480nDataSource>(std::move(backend));
    Open();
    return fake;
  }
  TW_UINT16 Set(TW_UINT16 cap, TW_UINT16 conType, TW_UINT16 type, std::vector<uint8_t> items, uint32_t count = 1) {
    // Byte by byte: gcc's bounds check in optimised sanitizer builds misreads
    // ranges inserted into a short vector.
    std::vector<uint8_t> bytes;
    auto put = [&bytes](const void* p, size_t n) {
      for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<const uint8_t*>(p)[i]);
    };
    put(&type, 2);
    if (conType != TWON_ONEVALUE) put(&count, 4);
    const uint32_t indexes[2] = {0, 0};
    if (conType == TWON_ENUMERATION) put(indexes, sizeof indexes);
    put(items.data(), items.size());
    if (bytes.size() < sizeof(TW_ONEVALUE)) bytes.resize(sizeof(TW_ONEVALUE));
    HGLOBAL h = GlobalAlloc(GHND, bytes.size());
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    TW_CAPABILITY c{cap, conType, h};
    TW_UINT16 rc = Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    GlobalFree(h);
    return rc;
  }
  // The current value as the number its item holds (16.16 for FIX32).
  bool Get(TW_UINT16 cap, TW_UINT16* type, int64_t* value, TW_UINT16 msg = MSG_GETCURRENT) {
    TW_CAPABILITY c{cap, TWON_DONTCARE, nullptr};
    if (Call(DG_CONTROL, DAT_CAPABILITY, msg, &c) != TWRC_SUCCESS) return false;
    TwainContainer container;
    const auto* p = static_cast<const uint8_t*>(GlobalLock(c.hContainer));
    TW_UINT32 read = ReadTwainContainer(c.ConType, p, GlobalSize(c.hContainer), &container);
    GlobalUnlock(c.hContainer);
    GlobalFree(c.hContainer);
    TwainValue v;
    if (read != 0 || TwainContainerCurrent(container, &v) != 0) return false;
    *type = container.itemType;
    *value = v.Number();
    return true;
  }

  App app;
  FakeScanner* scanner = nullptr;
  std::unique_ptr<PX480nDataSource> ds;
  TW_IDENTITY identity{};
};

std::vector<uint8_t> U16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::vector<uint8_t> Fix32(int whole) { return {static_cast<uint8_t>(whole), static_cast<uint8_t>(whole >> 8), 0, 0}; }
std::vector<uint8_t> I32(int32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST_F(DataSourceTest, IdentityOpenAndASecondApplication) {
  TW_IDENTITY self{};
  ASSERT_EQ(ds->Entry(nullptr, DG_CONTROL, DAT_IDENTITY, PXDS_MSG_GETIDENTITY, &self), TWRC_SUCCESS);
  EXPECT_TRUE(self.SupportedGroups & DF_DS2);
  EXPECT_STREQ(self.ProductName, "PX480n");
  // Nothing but the identity before the source is open.
  EXPECT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &self), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_SEQERROR);
  Open();
  EXPECT_EQ(ds->State(), 4);
  EXPECT_EQ(scanner->opens, 1);
  TW_IDENTITY other{};
  other.Id = 8;
  EXPECT_EQ(ds->Entry(&other, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_MAXCONNECTIONS);
  TW_UINT16 type = 0;
  int64_t value = 0;
  TW_CAPABILITY c{ICAP_PIXELTYPE, TWON_DONTCARE, nullptr};
  EXPECT_EQ(ds->Entry(&other, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c), TWRC_FAILURE) << "not its session";
  EXPECT_TRUE(Get(ICAP_PIXELTYPE, &type, &value));
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self), TWRC_SUCCESS);
  EXPECT_EQ(scanner->closes, 1);
  EXPECT_EQ(ds->State(), 3);
}

TEST_F(DataSourceTest, AScannerThatCannotBeOpenedSaysWhy) {
  for (TW_UINT16 cc : {TW_UINT16{TWCC_MAXCONNECTIONS}, TW_UINT16{TWCC_CHECKDEVICEONLINE}}) {
    scanner->openCc = cc;
    TW_IDENTITY self{};
    EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_FAILURE);
    EXPECT_EQ(Condition(), cc);
    EXPECT_EQ(ds->State(), 3);
  }
}

TEST_F(DataSourceTest, CapabilitiesAppliedKeptAndRefused) {
  Open();
  struct Row {
    const char* name;
    TW_UINT16 cap, conType, type;
    std::vector<uint8_t> item;
    TW_UINT16 rc, cc;
  } rows[] = {
      {"resolution offered", ICAP_XRESOLUTION, TWON_ONEVALUE, TWTY_FIX32, Fix32(300), TWRC_SUCCESS, 0},
      {"resolution not offered", ICAP_XRESOLUTION, TWON_ONEVALUE, TWTY_FIX32, Fix32(250), TWRC_FAILURE, TWCC_BADVALUE},
      {"pixel type", ICAP_PIXELTYPE, TWON_ONEVALUE, TWTY_UINT16, U16(TWPT_RGB), TWRC_SUCCESS, 0},
      {"pixel type unknown", ICAP_PIXELTYPE, TWON_ONEVALUE, TWTY_UINT16, U16(9), TWRC_FAILURE, TWCC_BADVALUE},
      {"duplex", CAP_DUPLEXENABLED, TWON_ONEVALUE, TWTY_BOOL, U16(1), TWRC_SUCCESS, 0},
      {"feeder on", CAP_FEEDERENABLED, TWON_ONEVALUE, TWTY_BOOL, U16(1), TWRC_SUCCESS, 0},
      {"feeder off: there is nothing else", CAP_FEEDERENABLED, TWON_ONEVALUE, TWTY_BOOL, U16(0), TWRC_FAILURE, TWCC_BADVALUE},
      {"JPEG", ICAP_COMPRESSION, TWON_ONEVALUE, TWTY_UINT16, U16(TWCP_JPEG), TWRC_SUCCESS, 0},
      {"JPEG quality", ICAP_JPEGQUALITY, TWON_ONEVALUE, TWTY_INT16, U16(90), TWRC_SUCCESS, 0},
      {"JPEG quality beyond 100", ICAP_JPEGQUALITY, TWON_ONEVALUE, TWTY_INT16, U16(101), TWRC_FAILURE, TWCC_BADVALUE},
      {"threshold", ICAP_THRESHOLD, TWON_ONEVALUE, TWTY_FIX32, Fix32(200), TWRC_SUCCESS, 0},
      {"brightness", ICAP_BRIGHTNESS, TWON_ONEVALUE, TWTY_FIX32, Fix32(-300), TWRC_SUCCESS, 0},
      {"contrast", ICAP_CONTRAST, TWON_ONEVALUE, TWTY_FIX32, Fix32(400), TWRC_SUCCESS, 0},
      {"double feed off: an empty array", CAP_DOUBLEFEEDDETECTION, TWON_ARRAY, TWTY_UINT16, {}, TWRC_SUCCESS, 0},
      {"double feed by length: not this scanner", CAP_DOUBLEFEEDDETECTION, TWON_ONEVALUE, TWTY_UINT16, U16(TWDF_BYLENGTH), TWRC_FAILURE, TWCC_BADVALUE},
      {"inches", ICAP_UNITS, TWON_ONEVALUE, TWTY_UINT16, U16(TWUN_INCHES), TWRC_SUCCESS, 0},
      {"centimetres", ICAP_UNITS, TWON_ONEVALUE, TWTY_UINT16, U16(TWUN_CENTIMETERS), TWRC_FAILURE, TWCC_BADVALUE},
      {"indicators kept", CAP_INDICATORS, TWON_ONEVALUE, TWTY_BOOL, U16(0), TWRC_SUCCESS, 0},
      {"native transfer kept", ICAP_XFERMECH, TWON_ONEVALUE, TWTY_UINT16, U16(TWSX_NATIVE), TWRC_SUCCESS, 0},
      {"file transfer refused", ICAP_XFERMECH, TWON_ONEVALUE, TWTY_UINT16, U16(TWSX_FILE), TWRC_FAILURE, TWCC_BADVALUE},
      {"transfer count -1", CAP_XFERCOUNT, TWON_ONEVALUE, TWTY_INT16, U16(0xFFFF), TWRC_SUCCESS, 0},
      {"transfer count 0", CAP_XFERCOUNT, TWON_ONEVALUE, TWTY_INT16, U16(0), TWRC_FAILURE, TWCC_BADVALUE},
      {"blank pages kept", ICAP_AUTODISCARDBLANKPAGES, TWON_ONEVALUE, TWTY_INT32, I32(TWBP_AUTO), TWRC_SUCCESS, 0},
      {"a kept capability of the wrong type", ICAP_AUTOMATICDESKEW, TWON_ONEVALUE, TWTY_UINT16, U16(1), TWRC_FAILURE, TWCC_BADVALUE},
      {"the launcher's session switch", PXDS_CAP_LAUNCHERSESSION, TWON_ONEVALUE, TWTY_BOOL, U16(1), TWRC_SUCCESS, 0},
      {"camera: no such thing", CAP_CAMERAENABLED, TWON_ONEVALUE, TWTY_BOOL, U16(1), TWRC_FAILURE, TWCC_CAPUNSUPPORTED},
      {"source names: no flatbed", PXDS_CAP_SOURCENAME, TWON_ONEVALUE, TWTY_STR32, std::vector<uint8_t>(34, 'A'), TWRC_FAILURE, TWCC_CAPUNSUPPORTED},
      {"read-only", ICAP_PHYSICALHEIGHT, TWON_ONEVALUE, TWTY_FIX32, Fix32(5), TWRC_FAILURE, TWCC_CAPBADOPERATION},
      {"an enumeration sets its current item", ICAP_PIXELTYPE, TWON_ENUMERATION, TWTY_UINT16, U16(TWPT_GRAY), TWRC_SUCCESS, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Set(row.cap, row.conType, row.type, row.item, row.item.empty() ? 0 : 1), row.rc);
    if (row.rc != TWRC_SUCCESS) {
      EXPECT_EQ(Condition(), row.cc);
    }
  }
  const DsScanSettings s = ds->Settings();
  EXPECT_EQ(s.resolution, 300u);
  EXPECT_EQ(s.pixelType, TWPT_GRAY);
  EXPECT_TRUE(s.duplex);
  EXPECT_TRUE(s.jpeg);
  EXPECT_EQ(s.jpegQuality, 90);
  EXPECT_EQ(s.threshold, 200);
  EXPECT_EQ(s.brightness, -300);
  EXPECT_EQ(s.contrast, 400);
  EXPECT_FALSE(s.doubleFeedDetection);
  TW_UINT16 type = 0;
  int64_t value = 0;
  ASSERT_TRUE(Get(CAP_INDICATORS, &type, &value));
  EXPECT_EQ(type, TWTY_BOOL);
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(Get(ICAP_XFERMECH, &type, &value));
  EXPECT_EQ(value, TWSX_NATIVE);
  ASSERT_TRUE(Get(ICAP_XRESOLUTION, &type, &value, MSG_GET));
  EXPECT_EQ(type, TWTY_FIX32);
  EXPECT_EQ(value, int64_t{300} << 16);
  ASSERT_TRUE(Get(ICAP_PHYSICALHEIGHT, &type, &value));
  EXPECT_EQ(value, int64_t{36} << 16);
  // A container that lies about its count is refused.
  EXPECT_EQ(Set(ICAP_PIXELTYPE, TWON_ARRAY, TWTY_UINT16, U16(TWPT_BW), 200), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(ds->Settings().pixelType, TWPT_GRAY);
}

TEST_F(DataSourceTest, ASheetBothSidesThenTheEmptyFeeder) {
  Open();
  ASSERT_EQ(Set(CAP_DUPLEXENABLED, TWON_ONEVALUE, TWTY_BOOL, U16(1)), TWRC_SUCCESS);
  scanner->steps.push_back({TWCC_SUCCESS, false, RgbSide(10, 5, 1, false)});
  scanner->steps.push_back({TWCC_SUCCESS, false, RgbSide(10, 5, 1, true)});
  TW_USERINTERFACE ui{FALSE, FALSE, nullptr};
  ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_TRUE(scanner->started.duplex);
  ASSERT_TRUE(app.WaitMessage(MSG_XFERREADY));
  EXPECT_NE(app.from, std::this_thread::get_id()) << "reported from the source's own thread";
  EXPECT_EQ(app.destId, 7u);
  EXPECT_EQ(ds->State(), 6);

  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    TW_IMAGEINFO info{};
    ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(info.ImageWidth, 10);
    EXPECT_EQ(info.ImageLength, 5);
    EXPECT_EQ(info.BitsPerPixel, 24);
    EXPECT_EQ(info.PixelType, TWPT_RGB);
    // Rows of 30 bytes padded to 32; a buffer of 70 bytes takes two rows.
    const DsSide expected = RgbSide(10, 5, 1, side == 1);
    std::vector<uint8_t> got;
    TW_UINT16 rc = TWRC_SUCCESS;
    int blocks = 0;
    while (rc == TWRC_SUCCESS) {
      uint8_t buffer[70];
      std::memset(buffer, 0xEE, sizeof buffer);
      TW_IMAGEMEMXFER xfer{};
      xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, sizeof buffer, buffer};
      rc = Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
      ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE);
      // Copies: the record is packed.
      const TW_UINT32 bytesPerRow = xfer.BytesPerRow, written = xfer.BytesWritten, rows = xfer.Rows;
      EXPECT_EQ(bytesPerRow, 32u);
      EXPECT_EQ(written, rows * 32);
      for (uint32_t r = 0; r < rows; ++r) {
        got.insert(got.end(), buffer + r * 32, buffer + r * 32 + 30);
        EXPECT_EQ(buffer[r * 32 + 30], 0);
        EXPECT_EQ(buffer[r * 32 + 31], 0);
      }
      ++blocks;
    }
    EXPECT_EQ(rc, TWRC_XFERDONE);
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(got, expected.data);
    struct {
      TW_UINT32 NumInfos;
      PXDS_PAGEINFO_ENTRY Info[3];
    } block{3, {{TWEI_PAGENUMBER, 0, 0, 0, 0}, {TWEI_PAGESIDE, 0, 0, 0, 0}, {TWEI_PATCHCODE, 0, 0, 0, 0}}};
    ASSERT_EQ(Call(DG_IMAGE, PXDS_DAT_PAGEINFO, MSG_GET, &block), TWRC_SUCCESS);
    EXPECT_EQ(block.Info[0].Item, 1u);
    EXPECT_EQ(block.Info[1].Item, side == 0 ? TWCS_TOP : TWCS_BOTTOM);
    EXPECT_EQ(block.Info[2].NumItems, 0);
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count != 0, side == 0) << "the back side follows; then the feeder is empty";
    const TW_UINT32 eoj = pending.EOJ;  // a copy: the record is packed
    EXPECT_EQ(eoj, 0u);
  }
  EXPECT_EQ(ds->State(), 5);
  ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(scanner->ends, 1) << "the scanner is unlocked";
  EXPECT_EQ(ds->State(), 4);
}

// A side is transferred as it arrives.  A scanner that takes longer over a
// side than the application waits for the transfer (the launcher's plug-in
// gives up after 30 s) still delivers it: the source says the transfer is
// ready once the side's data begins.  Its information then tells no length
// (-1); the rows that have come are transferred at once, and a transfer
// with none waits for the next or for the side's end, which tells whether
// the side came whole.  A JPEG stream goes the same way, described once its
// header has told its lines.
TEST_F(DataSourceTest, ASideIsTransferredAsItArrives) {
  struct Row {
    const char* name;
    TW_UINT16 cc;      // how the side's read ends
    bool second;       // the slow side is the job's second
    bool jpeg;
  } rows[] = {
      {"the side comes whole", TWCC_SUCCESS, false, false},
      {"the sheet jams half-way", TWCC_PAPERJAM, false, false},
      {"the next sheet's side comes whole", TWCC_SUCCESS, true, false},
      {"the next sheet jams half-way", TWCC_PAPERJAM, true, false},
      {"a JPEG stream", TWCC_SUCCESS, false, true},
  };
  constexpr size_t kJpegHeader = 15;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    App rowApp;
    FakeScanner* fake = OpenAnew();
    if (row.second) fake->steps.push_back({TWCC_SUCCESS, false, RgbSide(10, 5, 1, false)});
    FakeScanner::Step slow = FakeScanner::Slow(row.cc, RgbSide(10, 5, 2, false), 2);
    if (row.jpeg) {
      // A stream of 10 x 5 pixels: its start, its frame header, its data.
      // Its width, as the scanner's blocks have it, only in its header.
      slow.side.jpeg = true;
      slow.side.width = 0;
      slow.side.lines = 5;
      slow.side.data.assign({0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 5, 0, 10, 1, 1, 0x11, 0, 1, 2, 3, 0xFF, 0xD9});
      slow.slowBytes = kJpegHeader;
    }
    const std::vector<uint8_t> whole = slow.side.data;
    fake->steps.push_back(std::move(slow));
    TW_USERINTERFACE ui{FALSE, FALSE, nullptr};
    ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_TRUE(rowApp.WaitMessage(MSG_XFERREADY)) << "no transfer-ready before the side was whole";
    TW_UINT32 columns = 0;
    auto transfer = [&](TW_UINT32* rowsGot, std::vector<uint8_t>* got) {
      uint8_t buffer[256];
      TW_IMAGEMEMXFER xfer{};
      xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, sizeof buffer, buffer};
      const TW_UINT16 rc = Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
      // Copies: the record is packed.
      const TW_UINT32 n = xfer.Rows, perRow = xfer.BytesPerRow, written = xfer.BytesWritten;
      columns = xfer.Columns;
      *rowsGot = n;
      if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
        if (perRow == 0) got->insert(got->end(), buffer, buffer + written);
        for (uint32_t r = 0; r < n; ++r) got->insert(got->end(), buffer + r * perRow, buffer + r * perRow + 30);
      }
      return rc;
    };
    if (row.second) {
      // The first sheet, whole, and its end: the slow side is read when
      // the application asks for it.
      std::vector<uint8_t> first;
      TW_UINT32 n = 0;
      ASSERT_EQ(transfer(&n, &first), TWRC_XFERDONE);
      TW_PENDINGXFERS pending{};
      ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
      ASSERT_NE(pending.Count, 0);
    }
    std::vector<uint8_t> got;
    TW_UINT32 n = 0;
    TW_IMAGEINFO info{};
    {
      // The side described, and the two rows (the JPEG stream's header)
      // that came, before it is whole.  (A source that waits for the whole
      // side would wait for ever: the side is let go after a while, and
      // the row fails.)
      TW_UINT16 described = TWRC_FAILURE;
      auto early = std::async(std::launch::async, [&] {
        described = Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
        return described == TWRC_SUCCESS ? transfer(&n, &got) : described;
      });
      if (early.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fake->ReleaseSide();
        early.wait();
        ADD_FAILURE() << "the side's information or its first rows waited for its end";
        EXPECT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
        continue;
      }
      ASSERT_EQ(described, TWRC_SUCCESS);
      EXPECT_EQ(info.ImageLength, row.jpeg ? 5 : -1) << "no length before the side's end, but a JPEG header's";
      EXPECT_EQ(info.ImageWidth, 10);
      ASSERT_EQ(early.get(), TWRC_SUCCESS);
      EXPECT_EQ(columns, 10u);
      EXPECT_EQ(row.jpeg ? got.size() : n, row.jpeg ? kJpegHeader : 2u);
      // The next transfer waits for the rest, which comes meanwhile.
      std::thread rest([fake] { fake->ReleaseSide(); });
      const TW_UINT16 rc = transfer(&n, &got);
      rest.join();
      if (row.cc == TWCC_SUCCESS) {
        EXPECT_EQ(rc, TWRC_XFERDONE);
        EXPECT_EQ(n, row.jpeg ? 0u : 3u);
        EXPECT_EQ(got, whole);
        ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
        EXPECT_EQ(info.ImageLength, 5) << "the length, once whole";
      } else {
        EXPECT_EQ(rc, TWRC_FAILURE);
        EXPECT_EQ(Condition(), row.cc);
      }
    }
    EXPECT_EQ(std::count(rowApp.messages.begin(), rowApp.messages.end(), MSG_XFERREADY), 1)
        << "one transfer-ready for the job";
    EXPECT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
  }
}

// The application ends the transfer, or the job, while its side still
// comes, as the launcher's plug-in does when it stops mid-page (a page it
// cannot write): the source stops reading there and the job ends, so the
// scanner ejects the sheet in hand and draws no other in; no transfer
// follows.  Before, the side was read to its end first, and the scanner
// drew the next sheet in meanwhile.
TEST_F(DataSourceTest, ASideGivenUpWhileItComesIsNotReadOn) {
  struct Row {
    const char* name;
    TW_UINT16 dat, msg;
    int state;  // after
  } rows[] = {
      {"its transfer ended", DAT_PENDINGXFERS, MSG_ENDXFER, 5},
      {"the source disabled", DAT_USERINTERFACE, MSG_DISABLEDS, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    App rowApp;
    FakeScanner* fake = OpenAnew();
    fake->steps.push_back(FakeScanner::Slow(TWCC_SUCCESS, RgbSide(10, 5, 1, false), 2));
    fake->steps.push_back({TWCC_SUCCESS, false, RgbSide(10, 5, 2, false)});
    TW_USERINTERFACE ui{FALSE, FALSE, nullptr};
    ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_TRUE(rowApp.WaitMessage(MSG_XFERREADY));
    TW_IMAGEINFO info{};
    ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    uint8_t buffer[256];
    TW_IMAGEMEMXFER xfer{};
    xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, sizeof buffer, buffer};
    ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer), TWRC_SUCCESS);
    TW_PENDINGXFERS pending{};
    pending.Count = 7;
    TW_MEMREF data = row.dat == DAT_PENDINGXFERS ? static_cast<TW_MEMREF>(&pending) : &ui;
    auto given = std::async(std::launch::async, [&] { return Call(DG_CONTROL, row.dat, row.msg, data); });
    if (given.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      fake->ReleaseSide();
      ADD_FAILURE() << "the side was read to its end first";
    }
    EXPECT_EQ(given.get(), TWRC_SUCCESS);
    EXPECT_EQ(fake->stoppedReads, 1);
    EXPECT_EQ(fake->ends, 1) << "the job ended at once";
    EXPECT_EQ(fake->steps.size(), 1u) << "the next sheet was drawn in";
    EXPECT_EQ(ds->State(), row.state);
    if (row.dat == DAT_PENDINGXFERS) {
      EXPECT_EQ(pending.Count, 0) << "no transfer follows a job ended";
      EXPECT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
      EXPECT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
      EXPECT_EQ(fake->ends, 1);
    }
  }
}

TEST_F(DataSourceTest, FeederConditionsCarryTheirCodes) {
  struct Row {
    const char* name;
    TW_UINT16 startCc;        // the job's start
    TW_UINT16 firstCc;        // the first side's read
    TW_UINT16 secondCc;       // the next side's read, at the end of the first
    TW_UINT16 expected;
  } rows[] = {
      {"empty feeder at the start", TWCC_NOMEDIA, 0, 0, TWCC_NOMEDIA},
      {"held by another client", TWCC_MAXCONNECTIONS, 0, 0, TWCC_MAXCONNECTIONS},
      {"jam on the first sheet", 0, TWCC_PAPERJAM, 0, TWCC_PAPERJAM},
      {"multifeed on the first sheet", 0, TWCC_PAPERDOUBLEFEED, 0, TWCC_PAPERDOUBLEFEED},
      {"cover open", 0, TWCC_INTERLOCK, 0, TWCC_INTERLOCK},
      {"the host gone on the next sheet", 0, 0, TWCC_CHECKDEVICEONLINE, TWCC_CHECKDEVICEONLINE},
      {"jam on the next sheet", 0, 0, TWCC_PAPERJAM, TWCC_PAPERJAM},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    App rowApp;
    FakeScanner* fake = OpenAnew();
    fake->startCc = row.startCc;
    fake->steps.push_back({row.firstCc, false, RgbSide(4, 2, 1, false)});
    fake->steps.push_back({row.secondCc, false, RgbSide(4, 2, 2, false)});
    TW_USERINTERFACE ui{FALSE, FALSE, nullptr};
    TW_UINT16 rc = Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    if (row.startCc != 0) {
      EXPECT_EQ(rc, TWRC_FAILURE);
      EXPECT_EQ(Condition(), row.expected);
      EXPECT_EQ(ds->State(), 4);
      continue;
    }
    ASSERT_EQ(rc, TWRC_SUCCESS);
    ASSERT_TRUE(rowApp.WaitMessage(MSG_XFERREADY));
    TW_IMAGEINFO info{};
    rc = Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    if (row.firstCc != 0) {
      EXPECT_EQ(rc, TWRC_FAILURE);
      EXPECT_EQ(Condition(), row.expected);
    } else {
      // The next sheet's failure is its side's: the transfer before it
      // ends well, and the side's information tells the failure.
      ASSERT_EQ(rc, TWRC_SUCCESS);
      TW_PENDINGXFERS pending{};
      EXPECT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
      EXPECT_NE(pending.Count, 0);
      EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
      EXPECT_EQ(Condition(), row.expected);
    }
    EXPECT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(fake->ends, 1);
  }
}

TEST_F(DataSourceTest, TheSettingsBlockRoundTripsAndBadBlocksChangeNothing) {
  Open();
  ASSERT_EQ(Set(ICAP_XRESOLUTION, TWON_ONEVALUE, TWTY_FIX32, Fix32(600)), TWRC_SUCCESS);
  ASSERT_EQ(Set(CAP_DUPLEXENABLED, TWON_ONEVALUE, TWTY_BOOL, U16(1)), TWRC_SUCCESS);
  TW_CUSTOMDSDATA saved{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &saved), TWRC_SUCCESS);
  ASSERT_GT(saved.InfoLength, 0u);
  ASSERT_EQ(Set(ICAP_XRESOLUTION, TWON_ONEVALUE, TWTY_FIX32, Fix32(200)), TWRC_SUCCESS);
  ASSERT_EQ(Set(CAP_DUPLEXENABLED, TWON_ONEVALUE, TWTY_BOOL, U16(0)), TWRC_SUCCESS);
  ASSERT_EQ(Call(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &saved), TWRC_SUCCESS);
  EXPECT_EQ(ds->Settings().resolution, 600u);
  EXPECT_TRUE(ds->Settings().duplex);
  GlobalFree(saved.hData);

  for (const char* bad : {"resolution=250\n", "colour=1\n", "resolution=abc\n", "left=9000\n", "noequals\n"}) {
    SCOPED_TRACE(bad);
    HGLOBAL h = GlobalAlloc(GHND, std::strlen(bad));
    std::memcpy(GlobalLock(h), bad, std::strlen(bad));
    GlobalUnlock(h);
    TW_CUSTOMDSDATA block{static_cast<TW_UINT32>(std::strlen(bad)), h};
    EXPECT_EQ(Call(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &block), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_BADVALUE);
    GlobalFree(h);
  }
  // A length beyond the block is read only to the block's end.
  HGLOBAL h = GlobalAlloc(GHND, 15);
  std::memcpy(GlobalLock(h), "resolution=300\n", 15);
  GlobalUnlock(h);
  TW_CUSTOMDSDATA block{1u << 30, h};
  EXPECT_EQ(Call(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &block), TWRC_SUCCESS);
  GlobalFree(h);
  EXPECT_EQ(ds->Settings().resolution, 300u);
  EXPECT_TRUE(ds->Settings().duplex);
}

TEST_F(DataSourceTest, LayoutAndToneTables) {
  Open();
  TW_IMAGELAYOUT layout{{{0, 0}, {1, 0}, {8, 0x8000}, {11, 0}}, 1, 1, 1};
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS);
  DsScanSettings s = ds->Settings();
  EXPECT_EQ(s.top, 1000u);
  EXPECT_EQ(s.right, 8500u);
  EXPECT_EQ(s.bottom, 11000u);
  layout.Frame.Right = {12, 0};  // wider than the feeder: clipped
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_CHECKSTATUS);
  TW_IMAGELAYOUT back{};
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &back), TWRC_SUCCESS);
  EXPECT_EQ(back.Frame.Right.Whole, 8);
  EXPECT_EQ(back.Frame.Right.Frac, 0x8000);
  layout.Frame.Left = {9, 0};  // left of right edge no more
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_FAILURE);

  TW_ELEMENT8 table[256];
  for (int i = 0; i < 256; ++i)
    table[i] = {static_cast<TW_UINT8>(i), static_cast<TW_UINT8>(255 - i), static_cast<TW_UINT8>(i / 2), 7};
  ASSERT_EQ(Call(DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, table), TWRC_SUCCESS);
  ASSERT_EQ(Call(DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, table), TWRC_SUCCESS);
  s = ds->Settings();
  ASSERT_EQ(s.grayResponse.size(), 256u);
  EXPECT_EQ(s.grayResponse[10], 245);
  EXPECT_EQ(s.rgbResponse[1][10], 5);
  EXPECT_EQ(s.rgbResponse[2][10], 7);
}

}  // namespace
