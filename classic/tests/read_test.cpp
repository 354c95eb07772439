// Scans through the classic driver's C API against the emulated scanner, in
// process: the pages the callback receives, the status lists, the client's
// ways of stopping a page or a job, and the scan set-up exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CScanner.h"
#include "ScanFixture.h"
#include "DeviceManager.h"
#include "JobEngine.h"
#include "PX480n.h"
#include "ReadPath.h"
#include "ScanExports.h"
#include "DebugLog.h"
#include "LogTestSupport.h"
#include "common/ByteOrder.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/TestPageSide.h"
#include "px_test_jpeg.h"

namespace {

using classic_test::MarkOf;
using classic_test::Request;
using classic_test::ReturnsWithin;
using Bytes = std::vector<uint8_t>;
namespace scan = px::emu::scan;

// ---- Pieces without a scan ----

struct ClientPageCall {
  uint32_t size;
  int32_t lines;
  std::vector<int32_t> codes;
};

// A callback that records each call into the vector its client data names.
int32_t HXAPI RecordingCallback(uintptr_t data, int32_t*, void*, uint32_t size, int32_t lines, int32_t,
                                const HXStatusList* status) {
  ClientPageCall call{size, lines, {}};
  for (int32_t code : status->Codes)
    if (code) call.codes.push_back(code);
  reinterpret_cast<std::vector<ClientPageCall>*>(data)->push_back(call);
  return 0;
}

TEST(StatusList, CodesInOrderWithCombinedCodesExpanded) {
  struct Row {
    int32_t status, message;
    bool eop, eof;
    std::vector<int32_t> codes;
  };
  const Row rows[] = {
      {0, 0, false, false, {}},
      {0, 0, true, false, {-2022}},
      {-2013, 0, false, false, {-2013}},
      {0, -60000, true, false, {-2022, -3101, -2022}},
      {-60001, -3101, true, true, {-2022, -2039, -3101, -2038, -2022}},
      {-60000, -60000, true, true, {-2022, -3101, -2022, -3101, -2038, -2022}},
      {0, -60999, true, false, {-2022}},  // not in the table: nothing
  };
  for (const Row& r : rows) {
    HXStatusList list = BuildStatusList(r.status, r.message, r.eop, r.eof);
    EXPECT_EQ(list.Version, 200);
    EXPECT_EQ(list.Size, 48);
    std::vector<int32_t> got;
    for (int32_t c : list.Codes)
      if (c) got.push_back(c);
    EXPECT_EQ(got, r.codes) << r.status << " " << r.message;
  }
  // Six slots full: a late expansion moves back so that both its codes fit.
  HXStatusList list = BuildStatusList(-60000, -60000, true, true);
  EXPECT_EQ(list.Codes[5], -2022);
}

TEST(ImageInfoDeviceForm, ModeCodesAndImageBytes) {
  struct Row {
    uint32_t mode;
    uint8_t bits;
    uint32_t code;
  };
  const Row rows[] = {{0, 1, 1}, {3, 1, 1}, {1, 1, 2}, {2, 8, 0x10}, {2, 16, 0x20}, {2, 12, 0},
                      {4, 24, 0x80}, {4, 48, 0x200}, {4, 8, 0x40}, {5, 1, 4}};
  for (const Row& r : rows) {
    ImageInfo info{};
    info.Version = 200;
    info.Size = sizeof info;
    info.ImageMode = r.mode;
    info.ImageWidth = 100;
    info.ImageHeight = 50;
    info.BitsPerPixel = r.bits;
    uint8_t form[36];
    BuildImageInfoDeviceForm(info, form);
    EXPECT_EQ(form[2], 100);
    EXPECT_EQ(form[3], 36);
    EXPECT_EQ(ReadBE32(form + 4), r.code) << r.mode << "/" << int(r.bits);
    EXPECT_EQ(ReadBE32(form + 8), 100u);
    EXPECT_EQ(ReadBE32(form + 12), 50u);
    EXPECT_EQ(ReadBE32(form + 16), uint32_t(r.bits * 100 / 8 * 50));
  }
}

// The AP thread over packets written by hand: the device never cuts a page
// with an end of file itself, so the page accounting around one is shown
// here.  Each row: the first page is cut after `cutLines` lines by an end
// of file, the next page brings the lines still owed and ends with an end
// of page.
TEST(ApThread, PageCutByEndOfFileOwesTheRestToTheNextPage) {
  struct Row {
    const char* name;
    uint32_t mode;
    uint16_t ctrlMode;
    bool packetMode;
    int32_t infoLines;  // the image information's lines before each end (compressed pages); -1: none
    int32_t lastLines;  // the lines the second page reports
  };
  const Row rows[] = {
      {"packets", kModeGray, 0, true, -1, 6},
      {"whole size", kModeGray, 0x02, false, -1, 6},
      // Compressed: the device's page information counts, except that a
      // device padding its pages (CtrlMode bit 1) owes exactly the rest.
      {"compressed", kModeJpegGray, 0, true, 99, 99},
      {"compressed padded", kModeJpegGray, 0x02, true, 99, 6},
  };
  constexpr uint32_t kLines = 10, kBpl = 4, kCutLines = 4;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceContext c;
    c.model = std::make_unique<CHQ300>();
    ScanJob& j = c.job;
    j.client.ScanMode = row.mode;
    j.client.ScanMethod = 1;
    j.client.CtrlMode = row.ctrlMode;
    j.client.PixelNum = kBpl;
    j.client.BitsPerPixel = 8;
    j.client.BytesPerLine = kBpl;
    j.client.LineNum = kLines;
    j.apBufferSize = 4096;
    j.apBuffer = std::make_unique<uint8_t[]>(j.apBufferSize);
    Pipe pipe(PipeSettings{}, 1 << 20, 1 << 21);
    j.frontReadPipe = &pipe;
    auto put = [&](uint32_t type, uint32_t lines, int32_t infoLines) {
      std::vector<uint8_t> payload;
      if (type == kPacketImage) payload.assign(size_t(lines) * kBpl, uint8_t(0x40 + lines));
      if (type == kPacketImageInfo) {
        ImageInfoPayload info{};
        info.width = kBpl;
        info.height = uint32_t(infoLines);
        payload.resize(sizeof info);
        std::memcpy(payload.data(), &info, sizeof info);
      }
      PacketHeader h{};
      h.Type = type;
      h.bADFStatus = 1;
      h.dwSize = h.dwEffectiveSize = uint32_t(payload.size());
      ASSERT_TRUE(pipe.Write(sizeof h, &h));
      if (!payload.empty()) {
        ASSERT_TRUE(pipe.Write(uint32_t(payload.size()), payload.data()));
      }
      if (type == kPacketEndOfPage || type == kPacketEndOfFile) pipe.IncreasePageCount();
    };
    put(kPacketImage, kCutLines, 0);
    if (row.infoLines >= 0) put(kPacketImageInfo, 0, int32_t(kCutLines));
    put(kPacketEndOfFile, 0, 0);
    put(kPacketImage, kLines - kCutLines, 0);
    if (row.infoLines >= 0) put(kPacketImageInfo, 0, row.infoLines);
    put(kPacketEndOfPage, 0, 0);

    std::vector<ClientPageCall> pages[2];
    for (auto& calls : pages) {
      ResetReadStateForPage(c, false);
      c.read.packetMode = row.packetMode;
      c.read.callback = RecordingCallback;
      c.read.clientData = reinterpret_cast<uintptr_t>(&calls);
      ApReadThread(&c);
      ASSERT_FALSE(calls.empty());
    }
    const ClientPageCall& cut = pages[0].back();
    EXPECT_EQ(cut.codes, std::vector<int32_t>{HX_ERR_END_OF_FILE});
    EXPECT_EQ(cut.lines, int32_t(kCutLines));
    const ClientPageCall& rest = pages[1].back();
    EXPECT_EQ(rest.codes, std::vector<int32_t>{HX_ERR_END_OF_PAGE});
    EXPECT_EQ(rest.lines, row.lastLines);
    // Whole size: the second page is exactly the lines still owed.
    uint32_t bytes = 0;
    for (const ClientPageCall& call : pages[1]) bytes += call.size;
    EXPECT_EQ(bytes, (kLines - kCutLines) * kBpl);
    EXPECT_FALSE(c.read.partial);
    EXPECT_EQ(c.read.linesDelivered, 0u);
  }
}

// The restart interval a JPEG file's header carries (its DRI segment before
// the scan), 0 without one.
uint32_t FileRestartInterval(const Bytes& file) {
  for (size_t at = 2; at + 4 <= file.size() && file[at] == 0xFF;) {
    const uint8_t marker = file[at + 1];
    if (marker == 0xDA) break;
    const size_t length = size_t(file[at + 2]) << 8 | file[at + 3];
    if (marker == 0xDD && at + 6 <= file.size()) return uint32_t(file[at + 4]) << 8 | file[at + 5];
    at += 2 + length;
  }
  return 0;
}

// ---- Scans through the C API ----

// A whole letter page of gray at 300 dpi (8.5 by 11 inch): long enough that
// a test can act while its IO thread is still reading it.
ScanParameter LetterPage() {
  ScanParameter p = Request(kModeGray, 8, 1, 300);
  p.Width = 2550, p.Length = 3300;
  p.PixelNum = 2550, p.LineNum = 3300, p.BytesPerLine = 2550;
  return p;
}

// What the callback saw of one page.
struct Call {
  uint32_t size;
  int32_t lines, pixels;
  std::vector<int32_t> codes;
  bool hasBuffer;
};
struct ClientPage {
  Bytes data;
  std::vector<Call> calls;
  ImageInformation info{};  // HXRequestImageInfo after the page
  bool Ended() const {
    for (const Call& c : calls)
      for (int32_t code : c.codes)
        if (code == HX_ERR_END_OF_PAGE) return true;
    return false;
  }
  int32_t FirstError() const {
    for (const Call& c : calls)
      for (int32_t code : c.codes)
        if (code != HX_ERR_END_OF_PAGE && code != HX_ERR_END_OF_FILE) return code;
    return 0;
  }
};

// The client of a scan: collects the pages, answers as told.
struct Client {
  ClientPage page;
  std::atomic<int32_t> answer{0};
  std::atomic<int> answerAfter{0};  // calls answered 0 before `answer`
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;  // the page ended, or the client stopped it
  bool called = false;
  // The driver's reader of the page: a page that failed ends with it.
  static inline const ReadState* reader = nullptr;
  int32_t stopScanFromCallback = 1;  // the result of HXStopScan(0) inside the callback
  bool callStopScan = false;
  bool cancelInCallback = false;  // the first call cancels the job (HXStopScan control 1)
  // A client that asked for multi-feeds and skews as errors: any code but
  // the page's end ends the page (no call follows an error).
  bool errorsEndThePage = false;

  static int32_t HXAPI Callback(uintptr_t data, int32_t* h, void* buffer, uint32_t size, int32_t lines,
                                int32_t pixels, const HXStatusList* status) {
    Client& self = *reinterpret_cast<Client*>(data);
    Call call{size, lines, pixels, {}, buffer != nullptr};
    for (int32_t c : status->Codes)
      if (c) call.codes.push_back(c);
    if (buffer && size) self.page.data.insert(self.page.data.end(), static_cast<uint8_t*>(buffer),
                                              static_cast<uint8_t*>(buffer) + size);
    self.page.calls.push_back(call);
    if (self.callStopScan) self.stopScanFromCallback = HXStopScan(0, h, 0);
    if (self.cancelInCallback && self.page.calls.size() == 1) {
      EXPECT_EQ(HXStopScan(0, h, 1), 0);
    }
    int32_t answer = self.answer;
    if (self.answerAfter > 0) {
      --self.answerAfter;
      answer = 0;
    }
    // The page's end, or the client's own stop; a message may come in the
    // middle of a page, and after an error no call follows (the driver's
    // read thread ends).
    bool last = answer != 0;
    for (int32_t c : call.codes)
      last = last || c == HX_ERR_END_OF_PAGE || c == HX_ERR_END_OF_FILE || self.errorsEndThePage;
    std::lock_guard guard(self.lock);
    self.called = true;
    if (last) self.done = true;
    self.changed.notify_all();
    return answer;
  }
  // Waits for the page's last call, as a client does before HXStopScan.
  bool WaitDone() {
    std::unique_lock guard(lock);
    for (int i = 0; i < 6000 && !done; ++i) {
      if (called && reader && !errorsEndThePage && reader->apThread.load() == std::thread::id{}) return true;
      changed.wait_for(guard, std::chrono::milliseconds(10));
    }
    return done;
  }
};

class ReadTest : public classic_test::ScanFixture {
 protected:
  using ScanFixture::ScanFixture;
  void SetUp() override {
    ScanFixture::SetUp();
    if (context) Client::reader = &context->read;
  }
  void TearDown() override {
    HXStopJob(0, &handle);
    if (context) {
      EXPECT_FALSE(context->job.ioThread.handle);
      EXPECT_FALSE(context->io->LockHeld());
    }
    ScanFixture::TearDown();
  }

  // The scanner opened anew on the running driver: its handle, its context
  // and the reader the test's client looks at.
  void OpenDeviceAgain() {
    ASSERT_EQ(HXInitializeDevice(0, nullptr, &handle), 0);
    context = g_pDeviceManager->FindContext(handle);
    ASSERT_NE(context, nullptr);
    Client::reader = &context->read;
  }

  // One page: its start, its last call and its HXStopScan (answer in *stopped).
  ClientPage ReadOnePage(uint32_t block, int32_t answer = 0, int32_t* stopped = nullptr) {
    Client client;
    client.answer = answer;
    EXPECT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, block), 0);
    EXPECT_TRUE(client.WaitDone());
    const int32_t r = HXStopScan(0, &handle, 0);
    if (stopped) *stopped = r;
    client.page.info = RequestImageInfo();
    return std::move(client.page);
  }

  // Gray pages of `sheets` test sheets stacked anew, in the client's page
  // mode and count (0: until the feeder is empty): the parameters set.
  ScanParameter FeederJob(uint32_t sheets, uint16_t ctrlMode, uint32_t jobPages) {
    Engine().ClearFeeder();
    Engine().StackTestSheets(sheets);
    ScanParameter p = Request(kModeGray, 8, 1);
    p.CtrlMode = ctrlMode;
    p.JobPages = jobPages;
    EXPECT_EQ(HXSetParameter(0, &handle, &p), 0);
    return p;
  }

  // The image information the driver hands out now.
  ImageInformation RequestImageInfo() {
    ImageInformation* info = nullptr;
    EXPECT_EQ(HXRequestImageInfo(0, &handle, &info), 0);
    return info ? *info : ImageInformation{};
  }

  // Scans pages until the driver reports the end; each page is one side.
  std::vector<ClientPage> Scan(const ScanParameter& p, uint32_t block, int32_t* end, size_t limit = 12) {
    std::vector<ClientPage> pages;
    EXPECT_EQ(HXSetParameter(0, &handle, &p), 0);
    *end = 0;
    for (size_t n = 0; n < limit; ++n) {
      Client client;
      int32_t r = HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, block);
      if (r != 0) {
        *end = r;
        break;
      }
      EXPECT_TRUE(client.WaitDone());
      r = HXStopScan(0, &handle, 0);
      client.page.info = RequestImageInfo();
      pages.push_back(std::move(client.page));
      if (r != 0) {
        *end = r;
        break;
      }
    }
    return pages;
  }
};

struct ScenarioRow {
  const char* name;
  uint32_t mode;
  uint8_t bpp;
  uint16_t method;
  int duplexMode;  // -1: simplex
  uint16_t ctrlMode;
  uint32_t block;  // the client's block size; 0: whole pages
  uint32_t jobPages;  // 0: continuous feeding of `sides` sheets until the feeder is empty
  size_t sides;
  uint16_t dpi = 200;
  uint32_t length = 0;  // the window's length in 1/300 inch; 0: the default
};

// Rows print as their names in failure messages.
void PrintTo(const ScenarioRow& row, std::ostream* os) { *os << row.name; }

// Peak signal-to-noise ratio of two images of the same size, in dB.
double Psnr(const uint8_t* a, const uint8_t* b, size_t size) {
  double sum = 0;
  for (size_t i = 0; i < size; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (size == 0) return 0;
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(size)));
}

class Scenarios : public ReadTest, public ::testing::WithParamInterface<ScenarioRow> {};

TEST_P(Scenarios, PagesShowTheirSheets) {
  const ScenarioRow& row = GetParam();
  if (row.duplexMode >= 0) Engine().SetDuplexTransferMode(uint8_t(row.duplexMode), 32);
  ScanParameter p = Request(row.mode, row.bpp, row.method, row.dpi);
  p.JobPages = row.jobPages;
  p.CtrlMode = row.ctrlMode;
  if (row.length) {
    p.Length = row.length;
    p.LineNum = row.length * row.dpi / 300;
  }
  const bool jpeg = IsCompressed(row.mode);
  const size_t sheets = row.method == kMethodDuplex ? row.sides / 2 : row.sides;
  if (row.jobPages == 0 || jpeg) {
    Engine().ClearFeeder();
    Engine().StackTestSheets(uint32_t(sheets));
  }
  int32_t end = 0;
  std::vector<ClientPage> pages = Scan(p, row.block, &end, row.jobPages ? row.sides : row.sides + 1);
  // A job without a page count ends with the feeder: the next start finds no paper.
  EXPECT_EQ(end, row.jobPages ? 0 : HX_ERR_NO_PAPER);
  EXPECT_FALSE(context->jobActive);  // the job's pages are all there
  ASSERT_EQ(pages.size(), row.sides);
  if (jpeg) {
    // The same sheets raw: each JPEG page decodes to its raw page within a
    // bound on the compression's loss.
    ScanParameter raw = p;
    raw.ScanMode = row.bpp == 24 ? kModeColor : kModeGray;
    Engine().ClearFeeder();
    Engine().StackTestSheets(uint32_t(sheets));
    int32_t rawEnd = 0;
    std::vector<ClientPage> rawPages = Scan(raw, 0, &rawEnd, row.sides);
    ASSERT_EQ(rawPages.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "JPEG side " << i + 1);
      const px::test::JpegImage image = px::test::DecodeJpeg(pages[i].data.data(), pages[i].data.size());
      ASSERT_TRUE(image.ok) << image.error;
      EXPECT_EQ(image.width, p.PixelNum);
      ASSERT_GE(image.height, p.LineNum);  // padded to whole JPEG blocks at most
      EXPECT_LT(image.height, p.LineNum + 16);
      EXPECT_EQ(image.components, uint32_t(row.bpp / 8));
      const size_t bytes = size_t(p.BytesPerLine) * p.LineNum;
      ASSERT_EQ(rawPages[i].data.size(), bytes);
      ASSERT_GE(image.pixels.size(), bytes);
      const double psnr = Psnr(image.pixels.data(), rawPages[i].data.data(), bytes);
      EXPECT_GT(psnr, 30.0);
      RecordProperty("psnr" + std::to_string(i + 1), std::to_string(psnr));
      // The image information describes the file the client got; a page
      // padded to its length (CtrlMode bit 1) has the lines it asked for.
      const ImageInformation& info = pages[i].info;
      EXPECT_EQ(+info.Width, image.width);
      EXPECT_EQ(+info.Height, (row.ctrlMode & 0x02) ? p.LineNum : image.height);
      EXPECT_EQ(+info.ImageSize, pages[i].data.size());
      EXPECT_EQ(+info.BytesPerLine, image.width * image.components);
      EXPECT_EQ(+info.ScanMode, row.bpp == 24 ? 4u : 2u);
      // The file's restart interval: the scanner's, or the driver's encoder's
      // where it encoded the page again.
      EXPECT_EQ(+info.JPEGDRI, FileRestartInterval(pages[i].data));
    }
  }
  const bool duplex = row.method == kMethodDuplex;
  const size_t pageBytes = size_t(p.BytesPerLine) * p.LineNum;
  for (size_t i = 0; i < pages.size(); ++i) {
    const ClientPage& page = pages[i];
    SCOPED_TRACE(testing::Message() << "side " << i + 1);
    ASSERT_FALSE(page.calls.empty());
    EXPECT_TRUE(page.Ended());
    EXPECT_EQ(page.FirstError(), 0);
    const Call& last = page.calls.back();
    if (jpeg) {
      ASSERT_EQ(page.calls.size(), 1u);  // a compressed page comes whole
      ASSERT_GT(page.data.size(), 4u);
      EXPECT_EQ(page.data[0], 0xFF);
      EXPECT_EQ(page.data[1], 0xD8);
      continue;
    }
    EXPECT_EQ(last.pixels, int32_t(p.PixelNum));
    if (!(row.ctrlMode & 0x02)) {
      EXPECT_EQ(last.lines, int32_t(p.LineNum));
    }
    ASSERT_EQ(page.data.size(), pageBytes);
    // The image information describes the page in the client's mode (the
    // rows hold no dither, which it names as line art).
    EXPECT_EQ(+page.info.Width, p.PixelNum);
    EXPECT_EQ(+page.info.Height, p.LineNum);
    EXPECT_EQ(+page.info.ImageSize, pageBytes);
    EXPECT_EQ(+page.info.BytesPerLine, p.BytesPerLine);
    EXPECT_EQ(+page.info.ScanMode, row.mode);
    EXPECT_EQ(+page.info.JPEGDRI, 0);
    const uint32_t sheet = uint32_t(duplex ? i / 2 + 1 : i + 1);
    EXPECT_EQ(MarkOf(page.data, p), int(scan::TestPageSide::MarkCode(sheet, duplex && i % 2 == 1)));
    if (row.block) {
      for (const Call& c : page.calls) {
        EXPECT_LE(c.size, row.block);
      }
    }
  }
}

const ScenarioRow kScenarios[] = {
    {"SimplexGrey", kModeGray, 8, 1, -1, 0, 0, 1, 1},
    {"SimplexColourInBlocks", kModeColor, 24, 1, -1, 0, 0x4000, 1, 1},
    {"SimplexLineArt", kModeLineart, 1, 1, -1, 0, 0, 1, 1},
    {"SimplexTwoSheets", kModeGray, 8, 1, -1, 0, 0, 2, 2},
    {"DuplexMode0", kModeGray, 8, 4, 0, 0, 0, 2, 2},
    {"DuplexMode3", kModeGray, 8, 4, 3, 0, 0x3000, 2, 2},
    {"DuplexMode7Colour", kModeColor, 24, 4, 7, 0, 0, 2, 2},
    {"WholeSizeGrey", kModeGray, 8, 1, -1, 0x02, 0, 1, 1},
    {"WholeSizeInBlocks", kModeGray, 8, 1, -1, 0x02, 0x2000, 1, 1},
    {"JpegSimplex", kModeJpegColor1, 24, 1, -1, 0, 0x4000, 1, 1},
    {"JpegGrey", kModeJpegGray, 8, 1, -1, 0, 0, 1, 1},
    {"JpegDuplex", kModeJpegColor1, 24, 4, 3, 0, 0, 2, 2},
    {"JpegScaledFrom300", kModeJpegColor1, 24, 1, -1, 0, 0, 1, 1, 250},
    {"JpegPaddedToThePage", kModeJpegGray, 8, 1, -1, 0x02, 0, 1, 1},
    {"GreyScaledFrom300", kModeGray, 8, 1, -1, 0, 0x4000, 1, 1, 250},
    {"SimplexHalftone", kModeHalftone, 1, 1, -1, 0, 0, 1, 1},
    {"SimplexErrorDiffusion", kModeErrorDiffusion, 1, 1, -1, 0, 0, 1, 1},
    {"ContinuousFeeding", kModeGray, 8, 1, -1, 0x04, 0x8000, 0, 3},
    // Duplex with continuous feeding: every rear side comes as the page
    // after its front, whether the rear travels as bare bytes beside the
    // front, as packets of its own, or interleaved with the front.
    {"ContinuousDuplex", kModeGray, 8, 4, 0, 0x04, 0x8000, 0, 4},
    {"ContinuousDuplexColourRearPackets", kModeColor, 24, 4, 7, 0x04, 0, 0, 4},
    // Sheets whose interleaved sides fill the last read exactly: each page
    // still ends on its own sheet.
    {"ContinuousDuplexInterleaved", kModeGray, 8, 4, 3, 0x04, 0x3000, 0, 6},
    {"PagedStart", kModeGray, 8, 1, -1, 0x01, 0, 2, 2},
    {"PagedStartDuplex", kModeGray, 8, 4, 0, 0x01, 0, 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Read, Scenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<ScenarioRow>& row) { return std::string(row.param.name); });

TEST_F(ReadTest, CallbackStoppingAndCancelling) {
  ScanParameter p = Request(kModeGray, 8, 1);
  p.JobPages = 2;
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  // 1: this page stops; the job goes on with the next sheet.
  {
    Client client;
    client.answer = HX_CALLBACK_STOP_PAGE;
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x1000), 0);
    ASSERT_TRUE(client.WaitDone());
    EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
    EXPECT_EQ(client.page.calls.size(), 1u);
    EXPECT_TRUE(context->jobActive);
  }
  // 2: the job is cancelled and ends.
  {
    Client client;
    client.answer = HX_CALLBACK_CANCEL_JOB;
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x1000), 0);
    ASSERT_TRUE(client.WaitDone());
    HXStopScan(0, &handle, 0);
    EXPECT_EQ(client.page.calls.size(), 1u);
    EXPECT_FALSE(context->jobActive);
    EXPECT_FALSE(context->job.ioThread.handle);
  }
}

TEST_F(ReadTest, StopScanInsideTheCallbackIsRefused) {
  ScanParameter p = Request(kModeGray, 8, 1);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  Client client;
  client.callStopScan = true;
  client.answer = HX_CALLBACK_STOP_PAGE;
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x1000), 0);
  ASSERT_TRUE(client.WaitDone());
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  EXPECT_EQ(client.stopScanFromCallback, HX_ERR_PARAMETER);
}

TEST_F(ReadTest, CancelFromASecondThreadDuringARead) {
  ScanParameter p = LetterPage();
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  Client client;
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x1000), 0);
  std::thread canceller([&] { EXPECT_EQ(HXStopScan(0, &handle, 1), 0); });
  canceller.join();
  ASSERT_TRUE(client.WaitDone());
  HXStopScan(0, &handle, 0);
  EXPECT_FALSE(context->jobActive);
  EXPECT_LT(client.page.data.size(), size_t(2550) * 3300);
  EXPECT_EQ(client.page.FirstError(), HX_ERR_READ_ABORTED);
  // A new job on the same handle scans.
  int32_t end = 0;
  auto pages = Scan(Request(kModeGray, 8, 1), 0, &end, 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].Ended());
}

// A cancel between two pages (HXStopScan control 1 from another thread
// after one page's end, before the next page's start) cancels the job: the
// next page ends as a cancelled page does and the job with it, whether the
// IO thread took the cancel before that page started (paged start: it waits
// for the start and the cancel wakes it) or while it read ahead.
TEST_F(ReadTest, ACancelBetweenPagesEndsTheJobAtTheNextPage) {
  struct Row {
    const char* name;
    uint16_t ctrlMode;
    uint32_t jobPages;  // 0: until the feeder is empty
  };
  const Row rows[] = {{"paged start", 0x01, 3}, {"read ahead", 0x00, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t fedBefore = Engine().Stats().sheetsFed;
    ScanParameter p{};
    ASSERT_NO_FATAL_FAILURE(p = FeederJob(4, row.ctrlMode, row.jobPages));
    int32_t stopped = -1;
    const ClientPage first = ReadOnePage(0, 0, &stopped);
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(first.Ended());
    ASSERT_TRUE(context->jobActive);
    std::thread([&] { EXPECT_EQ(HXStopScan(0, &handle, 1), 0); }).join();

    const ClientPage second = ReadOnePage(0, 0, &stopped);
    EXPECT_EQ(stopped, 0);  // a cancelled page reports no error
    EXPECT_FALSE(context->jobActive);
    EXPECT_FALSE(context->job.ioThread.handle);
    if (row.ctrlMode & 0x01) {
      // The IO thread fed no sheet after the cancel.
      EXPECT_EQ(second.FirstError(), HX_ERR_READ_ABORTED);
      EXPECT_EQ(Engine().Stats().sheetsFed - fedBefore, 1u);
    }
  }
}

// A page ends once.  A second end of the same page (HXStopScan control 0
// or HXStopRead, by the same thread, or by the reader after another
// thread's stop) answers as between jobs and touches nothing: the sheet the
// IO thread read ahead is the next page, and in paged start, where no sheet
// comes before the next HXStartScan, the second end returns.
TEST_F(ReadTest, APageEndedTwiceLosesNoSheet) {
  struct Row {
    const char* name;
    uint16_t ctrlMode;
    uint32_t jobPages;  // 0: until the feeder is empty
    uint32_t pages;     // the sheets the job gives
  };
  const Row rows[] = {
      {"read ahead, until the feeder is empty", 0x00, 0, 3},
      {"paged start", 0x01, 0, 3},
      {"read ahead, two pages", 0x00, 2, 2},
  };
  enum class First { kSameThread, kOtherThread };
  for (const Row& row : rows) {
    for (First first : {First::kSameThread, First::kOtherThread}) {
      for (bool stopRead : {false, true}) {
        SCOPED_TRACE(testing::Message() << row.name << (first == First::kOtherThread ? ", another thread first" : "")
                                        << (stopRead ? ", HXStopRead second" : ", HXStopScan second"));
        const uint32_t fedBefore = Engine().Stats().sheetsFed;
        ScanParameter p{};
        ASSERT_NO_FATAL_FAILURE(p = FeederJob(3, row.ctrlMode, row.jobPages));
        std::vector<int> marks;
        int32_t end = 0;
        for (int n = 0; n < 5 && end == 0; ++n) {
          Client client;
          end = HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0);
          if (end != 0) break;
          ASSERT_TRUE(client.WaitDone());
          marks.push_back(MarkOf(client.page.data, p));
          if (n == 0) {
            // The first page is ended twice.
            const int32_t stopped = first == First::kSameThread
                                        ? HXStopScan(0, &handle, 0)
                                        : ReturnsWithin("the other thread's page end",
                                                        [&] { return HXStopScan(0, &handle, 0); });
            EXPECT_EQ(stopped, 0);
            EXPECT_EQ(ReturnsWithin("the second page end",
                                    [&] { return stopRead ? HXStopRead(0, &handle) : HXStopScan(0, &handle, 0); }),
                      0);
          } else {
            end = HXStopScan(0, &handle, 0);
          }
          if (!context->jobActive) break;
        }
        EXPECT_EQ(end, 0);
        std::vector<int> expected;
        for (uint32_t sheet = 1; sheet <= row.pages; ++sheet)
          expected.push_back(int(scan::TestPageSide::MarkCode(sheet, false)));
        EXPECT_EQ(marks, expected);
        EXPECT_EQ(Engine().Stats().sheetsFed - fedBefore, row.pages);
        EXPECT_FALSE(context->jobActive);
      }
    }
  }
}

TEST_F(ReadTest, StartReadWithoutACallbackAndStopRead) {
  ScanParameter p = Request(kModeGray, 8, 1);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  ASSERT_EQ(HXStartRead(0, &handle, nullptr, 0x1000), 0);
  EXPECT_EQ(HXStopRead(0, &handle), 0);
  EXPECT_FALSE(context->read.noCallback);
  EXPECT_FALSE(context->jobActive);
}

TEST_F(ReadTest, JamEndsTheJobWithItsCodeAndTheNextJobScans) {
  Engine().ClearFeeder();
  std::string out;
  ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", "jam=100"}, &out)) << out;
  ASSERT_TRUE(scanner.device->Control("load-sheet", {"test"}, &out)) << out;
  ScanParameter p = Request(kModeGray, 8, 1);
  int32_t end = 0;
  auto pages = Scan(p, 0, &end, 1);
  EXPECT_EQ(end, HX_ERR_PAPER_JAM);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].FirstError(), HX_ERR_PAPER_JAM);
  EXPECT_FALSE(context->jobActive);
  EXPECT_FALSE(context->io->LockHeld());
  pages = Scan(p, 0, &end, 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].Ended());
  EXPECT_EQ(pages[0].FirstError(), 0);
}

TEST_F(ReadTest, SetupExports) {
  ScanParameter p = Request(kModeGray, 8, 1);
  // A size field larger than the record is not followed.
  p.Size = 0xFFFF;
  EXPECT_EQ(HXSetParameter(0, &handle, &p), 0);
  p.Size = sizeof p;
  ScanParameter old = p;
  old.Version = 100;
  EXPECT_EQ(HXSetParameter(0, &handle, &old), HX_ERR_PARAMETER);
  EXPECT_EQ(HXStopJob(0, &handle), 0);  // no job
  EXPECT_EQ(HXStartJob(0, &handle), 0);

  // The image a read-back job sends, collected in order.
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t twenty[20];
  std::memset(twenty, 0x55, sizeof twenty);
  EXPECT_EQ(HXStartSend(0, &handle), 0);
  EXPECT_EQ(HXSendImageData(0, &handle, ten, 10), 0);
  EXPECT_EQ(HXSendImageData(0, &handle, twenty, 20), 0);
  EXPECT_EQ(HXSendImageData(0, &handle, ten, -1), HX_ERR_PARAMETER);
  EXPECT_EQ(HXSendImageData(0, &handle, nullptr, 5), HX_ERR_PARAMETER);
  ASSERT_EQ(context->job.readBackData.size(), 30u);
  EXPECT_EQ(0, std::memcmp(context->job.readBackData.data(), ten, 10));
  EXPECT_EQ(0, std::memcmp(context->job.readBackData.data() + 10, twenty, 20));
  EXPECT_EQ(HXStopSend(0, &handle), 0);
  EXPECT_EQ(HXStartSend(0, &handle), 0);
  EXPECT_TRUE(context->job.readBackData.empty());

  ImageInfo info{};
  info.Version = 200;
  info.Size = sizeof info;
  info.ImageMode = 6;
  EXPECT_EQ(HXSendImageInfo(0, &handle, &info), HX_ERR_PARAMETER);
  info.ImageMode = 4, info.BitsPerPixel = 24, info.ImageWidth = 10, info.ImageHeight = 2;
  EXPECT_EQ(HXSendImageInfo(0, &handle, &info), 0);
  context->job.readBackInfo.clear();  // no read-back job here

  // During a job the setters compare only.
  p.JobPages = 2;
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  Client client;
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0), 0);
  EXPECT_EQ(HXSetParameter(0, &handle, &p), 0);
  ScanParameter other = p;
  other.XRes = 300;
  EXPECT_EQ(HXSetParameter(0, &handle, &other), 0);
  EXPECT_EQ(context->model->ClientParameters().XRes, p.XRes);
  EXPECT_EQ(HXDeviceStatus(0, &handle), HX_ERR_SCANNER_BUSY);
  EXPECT_EQ(HXStopJob(0, &handle), 0);
  EXPECT_FALSE(context->jobActive);
}

// The read-back job through the C API: the image the client sent comes
// back as its page, and no sheet is fed.
TEST_F(ReadTest, ReadBackJobGivesTheSentImageBack) {
  const ScanParameter p = Request(kModeGray, 8, 1);
  Bytes image(size_t(p.BytesPerLine) * p.LineNum);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 ^ i >> 8);
  ImageInfo info{};
  info.Version = 200;
  info.Size = sizeof info;
  info.ImageMode = 2;
  info.ImageWidth = p.PixelNum;
  info.ImageHeight = p.LineNum;
  info.BitsPerPixel = 8;
  ASSERT_EQ(HXStartJob(0, &handle), 0);
  ASSERT_EQ(HXSendImageInfo(0, &handle, &info), 0);
  ASSERT_EQ(HXStartSend(0, &handle), 0);
  const size_t half = image.size() / 2;
  ASSERT_EQ(HXSendImageData(0, &handle, image.data(), int32_t(half)), 0);
  ASSERT_EQ(HXSendImageData(0, &handle, image.data() + half, int32_t(image.size() - half)), 0);
  ASSERT_EQ(HXStopSend(0, &handle), 0);
  int32_t end = 0;
  std::vector<ClientPage> pages = Scan(p, 0, &end, 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(end, 0);
  EXPECT_TRUE(pages[0].Ended());
  EXPECT_EQ(pages[0].FirstError(), 0);
  EXPECT_TRUE(pages[0].data == image);
  EXPECT_EQ(Engine().Stats().sheetsFed, 0u);
}

// ---- Reliability ----

// This scanner's model hands no multi-feed on (mode 0) and reports a
// multi-feed error at the release; others do otherwise.
struct ModelSeam : CHQ300 {
  static void SetDuplexMultifeedMode(CScanner& model, uint8_t mode) { model.*&ModelSeam::m_multifeedMode = mode; }
  static void SetCapability(CScanner& model, int n) { (model.*&ModelSeam::m_caps).set(size_t(n)); }
};

// A fault on the job's second sheet (or, unplugged, in its first page).
struct FaultRow {
  const char* name;
  const char* sheetOption;  // load-sheet option of the second sheet
  uint32_t extParam0;
  enum Action { kSheet, kCancel, kNoPaper, kUnplug } action;
  int32_t pageCode;  // the code the faulty page's callback reports
  int32_t stopCode;  // HXStopScan's answer after the faulty page
  enum Data { kAny, kWhole, kBefore } data = kAny;  // the faulty page: whole, with its end; or
                                                  // its bytes before the fault, of its sheet
  std::vector<int32_t> codes = {};  // the faulty page's codes over all its calls, in order; empty: any
  bool releaseForwarding = false;   // a model that hands a multi-feed error on to the release
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class Reliability : public ReadTest, public ::testing::WithParamInterface<FaultRow> {
 protected:
  // Waits until no thread of the job is left.
  bool ThreadsGone() {
    const ScanJob& j = context->job;
    for (int i = 0; i < 2000; ++i) {
      if (!j.ioThread.handle && !j.deDuplexThread.handle && !j.imageThread.handle && !j.readThread.handle)
        return true;
      Sleep(5);
    }
    return false;
  }
};

TEST_P(Reliability, JobEndsWithItsCodeAndTheNextJobScans) {
  const FaultRow& row = GetParam();
  std::string out;
  Engine().ClearFeeder();
  uint32_t pagesBefore = 1;
  ScanParameter p = Request(kModeGray, 8, 1);
  p.ExtParam0 = row.extParam0;
  p.JobPages = 2;
  if (row.releaseForwarding) ModelSeam::SetCapability(*context->model, 34);
  switch (row.action) {
    case FaultRow::kNoPaper: pagesBefore = 0; break;
    case FaultRow::kUnplug: {
      // A large page: the scanner vanishes while it is read.
      pagesBefore = 0;
      ASSERT_TRUE(scanner.device->Control("load-sheet", {"test"}, &out)) << out;
      p = LetterPage();
      p.JobPages = 1;
      px::emu::Fault vanish = px::emu::Fault::On(px::emu::Fault::Kind::kVanish, 0xA8, 0, 3);
      vanish.bytes = 1000;
      scanner.device->ArmFault(vanish);
      break;
    }
    default:
      ASSERT_TRUE(scanner.device->Control("load-sheet", {"test"}, &out)) << out;
      ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", row.sheetOption}, &out)) << out;
      break;
  }
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  // The pages before the fault come whole.
  for (uint32_t n = 0; n < pagesBefore; ++n) {
    Client client;
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x4000), 0);
    ASSERT_TRUE(client.WaitDone());
    EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
    EXPECT_EQ(client.page.FirstError(), 0);
    EXPECT_EQ(client.page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
    EXPECT_GE(MarkOf(client.page.data, p), 0);
  }
  Client client;
  client.cancelInCallback = row.action == FaultRow::kCancel;
  const int32_t started = HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x4000);
  if (row.action == FaultRow::kNoPaper) {
    EXPECT_EQ(started, HX_ERR_NO_PAPER);
  } else {
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(client.WaitDone());
    const int32_t stopped = HXStopScan(0, &handle, 0);
    if (row.action == FaultRow::kUnplug) {
      EXPECT_NE(client.page.FirstError(), 0);
      EXPECT_NE(stopped, 0);
    } else if (row.action == FaultRow::kCancel && client.page.FirstError() == 0) {
      // The cancel came after the device had handed over the whole page:
      // the page stands, the job still ends.
      EXPECT_TRUE(client.page.Ended());
      EXPECT_EQ(client.page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
    } else {
      EXPECT_EQ(client.page.FirstError(), row.pageCode);
      EXPECT_EQ(stopped, row.stopCode);
      // The sheet's mark decodes only from the sheet's own bytes.
      if (row.data == FaultRow::kWhole) {
        EXPECT_TRUE(client.page.Ended());
        EXPECT_EQ(client.page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
        EXPECT_GE(MarkOf(client.page.data, p), 0);
      } else if (row.data == FaultRow::kBefore) {
        EXPECT_LT(client.page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
        EXPECT_GE(MarkOf(client.page.data, p), 0);
      }
      if (!row.codes.empty()) {
        std::vector<int32_t> codes;
        for (const Call& c : client.page.calls) codes.insert(codes.end(), c.codes.begin(), c.codes.end());
        EXPECT_EQ(codes, row.codes);
      }
    }
  }
  EXPECT_EQ(HXStopJob(0, &handle), 0);
  EXPECT_FALSE(context->jobActive);
  EXPECT_TRUE(ThreadsGone());
  EXPECT_FALSE(context->io->LockHeld());

  if (row.action == FaultRow::kUnplug) {
    scanner.Unplug();
    ASSERT_TRUE(scanner.Replug());
    // The client opens the scanner again, as after any removal.
    ASSERT_EQ(HXTerminateDriver(0), 0);
    ASSERT_EQ(HXInitializeDriver(0x0102), 0);
    ASSERT_NO_FATAL_FAILURE(OpenDeviceAgain());
  }
  Engine().ClearFeeder();
  Engine().StackTestSheets(1);
  int32_t end = 0;
  auto pages = Scan(Request(kModeGray, 8, 1), 0, &end, 1);
  EXPECT_EQ(end, 0);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].Ended());
  EXPECT_EQ(pages[0].FirstError(), 0);
  EXPECT_EQ(MarkOf(pages[0].data, Request(kModeGray, 8, 1)), int(scan::TestPageSide::MarkCode(1, false)));
}

const FaultRow kFaultRows[] = {
    {"Jam", "jam=100", 0x10, FaultRow::kSheet, HX_ERR_PAPER_JAM, HX_ERR_PAPER_JAM},
    {"MultifeedAsError", "multifeed-read=100", 0x10, FaultRow::kSheet, HX_ERR_MULTIFEED, HX_ERR_MULTIFEED},
    // A message: the page comes whole, its status list and HXStopScan say what happened.
    {"MultifeedAsMessage", "multifeed-read=100", 0x00, FaultRow::kSheet, HX_ERR_MULTIFEED, HX_ERR_MULTIFEED},
    // The device reports the page's end and a multi-feed at once.
    {"MultifeedAtTheEndAsMessage", "multifeed-end", 0x00, FaultRow::kSheet, HX_ERR_MULTIFEED, HX_ERR_MULTIFEED,
     FaultRow::kWhole, {HX_ERR_MULTIFEED, HX_ERR_END_OF_PAGE}},
    {"MultifeedAtTheEndAsError", "multifeed-end", 0x10, FaultRow::kSheet, HX_ERR_MULTIFEED, HX_ERR_MULTIFEED,
     FaultRow::kBefore},
    // Reported at once rather than deferred: an error ends the page where
    // it stands, or, with a model that hands it on to the release, after the
    // page's last block.
    {"MultifeedAtTheEndAtOnce", "multifeed-end", 0x20, FaultRow::kSheet, HX_ERR_MULTIFEED, HX_ERR_MULTIFEED,
     FaultRow::kBefore, {HX_ERR_MULTIFEED}},
    {"MultifeedAtTheEndAtOnceHandedOn", "multifeed-end", 0x20, FaultRow::kSheet, 0, HX_ERR_MULTIFEED, FaultRow::kWhole,
     {HX_ERR_END_OF_PAGE}, true},
    // The last read of the page reports a skew: as a message the page comes
    // whole and carries it; as an error the page ends there.
    {"SkewAtTheEndAsMessage", "skew-end", 0x50, FaultRow::kSheet, HX_ERR_SKEW, HX_ERR_SKEW, FaultRow::kWhole,
     {HX_ERR_SKEW, HX_ERR_END_OF_PAGE}},
    {"SkewAtTheEndAsError", "skew-end", 0x10, FaultRow::kSheet, HX_ERR_SKEW, HX_ERR_SKEW, FaultRow::kBefore},
    {"CancelledInAPage", "", 0x10, FaultRow::kCancel, HX_ERR_READ_ABORTED, 0},
    {"NoPaper", "", 0x10, FaultRow::kNoPaper, 0, 0},
    {"UnpluggedMidPage", "", 0x10, FaultRow::kUnplug, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Read, Reliability, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

// A client that feeds until the feeder is empty and takes a multi-feed as an
// error, as px480n-scan does: the multi-feed - found when the sheet is
// taken, during its read or with its end - ends the page and the job at
// once with -3101, the pages before it whole; the client learns it from
// the status list alone, and the handle ends and scans as before.
TEST_F(ReadTest, MultifeedEndsTheFeedersJobAtItsSheet) {
  struct Row {
    const char* name;
    const char* sheetOption;
    bool bytesBefore;  // the faulty sheet gives its bytes before the fault
  } rows[] = {{"taken", "multifeed", false}, {"read", "multifeed-read=200", true}, {"end", "multifeed-end", true}};
  int lastSheet = -1;  // the mark of the sheet each job leaves in the feeder
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    Engine().ClearFeeder();
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test"}, &out)) << out;
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", row.sheetOption}, &out)) << out;
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test"}, &out)) << out;
    ScanParameter p = Request(kModeGray, 8, 1);
    p.JobPages = 0;
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    std::vector<ClientPage> pages;
    int32_t stopped = 0;
    for (int n = 0; n < 3 && stopped == 0; ++n) {
      Client client;
      client.errorsEndThePage = true;
      ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x4000), 0);
      ASSERT_TRUE(client.WaitDone()) << "page " << n + 1 << " never ended";
      stopped = HXStopScan(0, &handle, 0);
      pages.push_back(std::move(client.page));
    }
    EXPECT_EQ(stopped, HX_ERR_MULTIFEED);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(pages[0].Ended());
    EXPECT_EQ(pages[0].FirstError(), 0);
    EXPECT_EQ(pages[0].data.size(), size_t(p.BytesPerLine) * p.LineNum);
    // Sheets are numbered as they are loaded: the marks go up by two a sheet.
    const int first = MarkOf(pages[0].data, p);
    EXPECT_GE(first, 0);
    lastSheet = first + 4;
    const ClientPage& faulty = pages[1];
    ASSERT_FALSE(faulty.calls.empty());
    EXPECT_FALSE(faulty.Ended());
    EXPECT_EQ(faulty.calls.back().codes, std::vector<int32_t>{HX_ERR_MULTIFEED});
    if (row.bytesBefore) {
      EXPECT_EQ(MarkOf(faulty.data, p), first + 2);
    } else {
      EXPECT_TRUE(faulty.data.empty());
      EXPECT_FALSE(faulty.calls.back().hasBuffer);
    }
    EXPECT_FALSE(context->jobActive);
    EXPECT_EQ(HXStopJob(0, &handle), 0);
    EXPECT_FALSE(context->io->LockHeld());
  }
  // The handle ends normally and a new one scans the sheet left in the feeder.
  EXPECT_EQ(HXTerminateDevice(0, &handle), 0);
  ASSERT_NO_FATAL_FAILURE(OpenDeviceAgain());
  int32_t end = 0;
  auto pages = Scan(Request(kModeGray, 8, 1), 0, &end, 1);
  EXPECT_EQ(end, 0);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].FirstError(), 0);
  EXPECT_EQ(MarkOf(pages[0].data, Request(kModeGray, 8, 1)), lastSheet);
}

// A client that gives up on a side the driver ended with an error (it
// cancels, then stops the scan, the job and the device, as a client that
// waited in vain does): every call after the error still finds its handle.
TEST_F(ReadTest, ACancelAfterAMultifeedLeavesTheHandleToEnd) {
  for (const char* option : {"multifeed", "multifeed-read=200", "multifeed-end"}) {
    SCOPED_TRACE(option);
    std::string out;
    Engine().ClearFeeder();
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", option}, &out)) << out;
    ScanParameter p = Request(kModeGray, 8, 1);
    p.JobPages = 0;
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    Client client;
    client.errorsEndThePage = true;
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x4000), 0);
    ASSERT_TRUE(client.WaitDone());
    EXPECT_EQ(client.page.calls.back().codes, std::vector<int32_t>{HX_ERR_MULTIFEED});
    EXPECT_EQ(HXStopScan(0, &handle, 1), 0);
    // The cancel makes the page a cancelled one, whenever it comes before
    // the page's stop: the multi-feed reached the client in the callback,
    // and the stop answers 0, as for every cancelled page.  (Without the
    // cancel the stop answers -3101: MultifeedEndsTheFeedersJobAtItsSheet.)
    EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
    EXPECT_EQ(HXStopJob(0, &handle), 0);
    EXPECT_FALSE(context->io->LockHeld());
  }
  EXPECT_EQ(HXTerminateDevice(0, &handle), 0);
  ASSERT_NO_FATAL_FAILURE(OpenDeviceAgain());
}

// A multi-feed or skew on a duplex sheet's front side is the sheet's: the
// front side ends as far as it came, the rear side follows with as many
// bytes and carries the code at its end.  Sheets of the interleaved duplex
// mode; the fault is on the first of two sheets.
struct ForwardRow {
  const char* name;
  const char* sheetOption;  // the first sheet's load-sheet option; null: its last read reports a skew
  uint32_t extParam0;
  uint8_t multifeedMode;         // the model's duplex multi-feed mode
  int32_t frontMessage;          // the message among the front side's calls; 0: none
  int32_t frontStop;             // HXStopScan after the front side
  std::vector<int32_t> rearEnd;  // the codes of the rear side's last call
  int32_t rearStop;              // HXStopScan after the rear side
  bool jobGoesOn;                // the second sheet follows in the same job
};

void PrintTo(const ForwardRow& row, std::ostream* os) { *os << row.name; }

class DuplexForwarding : public ReadTest, public ::testing::WithParamInterface<ForwardRow> {};

TEST_P(DuplexForwarding, TheRearSideCarriesTheFrontSidesCode) {
  const ForwardRow& row = GetParam();
  Engine().SetDuplexTransferMode(3, 32);
  Engine().ClearFeeder();
  std::string out;
  if (row.sheetOption) {
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", row.sheetOption}, &out)) << out;
  } else {
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test"}, &out)) << out;
    px::emu::Fault skew = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, 0xA8, 0, 5);
    skew.sense = *px::emu::SenseByName("skew");
    scanner.device->ArmFault(skew);
  }
  ASSERT_TRUE(scanner.device->Control("load-sheet", {"test"}, &out)) << out;
  ModelSeam::SetDuplexMultifeedMode(*context->model, row.multifeedMode);
  ScanParameter p = Request(kModeGray, 8, 4);
  p.ExtParam0 = row.extParam0;
  p.JobPages = 4;
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  auto side = [&](ClientPage* page) {
    int32_t stopped = -1;
    *page = ReadOnePage(0x4000, 0, &stopped);
    return stopped;
  };
  ClientPage front, rear;
  EXPECT_EQ(side(&front), row.frontStop);
  int32_t message = 0;
  for (const Call& c : front.calls)
    for (int32_t code : c.codes)
      if (code != HX_ERR_END_OF_PAGE) message = code;
  EXPECT_EQ(message, row.frontMessage);
  EXPECT_TRUE(front.Ended());
  EXPECT_EQ(side(&rear), row.rearStop);
  ASSERT_FALSE(rear.calls.empty());
  EXPECT_EQ(rear.calls.back().codes, row.rearEnd);
  // Both sides as far as the device read them, each its own.
  EXPECT_GT(front.data.size(), 0u);
  EXPECT_EQ(rear.data.size(), front.data.size());
  const int frontMark = MarkOf(front.data, p);
  EXPECT_GE(frontMark, 0);
  EXPECT_EQ(MarkOf(rear.data, p), frontMark + 1);
  EXPECT_EQ(context->jobActive, row.jobGoesOn);
  if (row.jobGoesOn) {
    // The next sheet comes whole, without the code.
    ClientPage nextFront, nextRear;
    EXPECT_EQ(side(&nextFront), 0);
    EXPECT_EQ(side(&nextRear), 0);
    EXPECT_EQ(nextFront.FirstError(), 0);
    EXPECT_EQ(nextRear.FirstError(), 0);
    EXPECT_EQ(nextRear.data.size(), size_t(p.BytesPerLine) * p.LineNum);
    EXPECT_EQ(MarkOf(nextRear.data, p), MarkOf(nextFront.data, p) + 1);
  }
  EXPECT_EQ(HXStopJob(0, &handle), 0);
  EXPECT_FALSE(context->jobActive);
}

const ForwardRow kForwardRows[] = {
    // A skew the read reports ends both sides there; the message goes with
    // the sheet's pages, and the rear side's HXStopScan hands it out.
    {"SkewAsMessage", nullptr, 0x50, 0, HX_ERR_SKEW, 0, {HX_ERR_SKEW, HX_ERR_END_OF_PAGE}, HX_ERR_SKEW, true},
    // Mode 0: a multi-feed message stays with the front side.
    {"MultifeedMessageStaysWithTheFront", "multifeed-read=200", 0x00, 0, HX_ERR_MULTIFEED, HX_ERR_MULTIFEED,
     {HX_ERR_END_OF_PAGE}, 0, true},
    // Mode 2: the message goes with both sides.
    {"MultifeedMessageToBothSides", "multifeed-read=200", 0x00, 2, HX_ERR_MULTIFEED, HX_ERR_MULTIFEED,
     {HX_ERR_MULTIFEED, HX_ERR_END_OF_PAGE}, HX_ERR_MULTIFEED, true},
    // Mode 1: the rear side alone carries it, as a message or as the error
    // that ends the job.
    {"MultifeedMessageToTheRear", "multifeed-read=200", 0x00, 1, 0, 0, {HX_ERR_MULTIFEED, HX_ERR_END_OF_PAGE},
     HX_ERR_MULTIFEED, true},
    {"MultifeedErrorToTheRear", "multifeed-read=200", 0x10, 1, 0, 0, {HX_ERR_MULTIFEED}, HX_ERR_MULTIFEED, false},
};

INSTANTIATE_TEST_SUITE_P(Read, DuplexForwarding, ::testing::ValuesIn(kForwardRows),
                         [](const ::testing::TestParamInfo<ForwardRow>& row) { return std::string(row.param.name); });

// The device fails a rear read of a duplex sheet whose rear side travels
// as bare bytes beside the front: no error can follow those bytes, yet the
// page ends with one instead of waiting for bytes that never come.
TEST_F(ReadTest, ARearReadTheDeviceFailsEndsTheJob) {
  Engine().SetDuplexTransferMode(0, 32);
  Engine().ClearFeeder();
  Engine().StackTestSheets(2);
  ScanParameter p = Request(kModeGray, 8, 4);
  p.JobPages = 4;
  // Front and rear are read in turn: the fourth read is the rear's second.
  px::emu::Fault jam = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, 0xA8, 0, 4);
  jam.sense = *px::emu::SenseByName("jam");
  scanner.device->ArmFault(jam);
  int32_t end = 0;
  std::vector<ClientPage> pages = Scan(p, 0x4000, &end, 4);
  EXPECT_EQ(end, HX_ERR_PAPER_JAM);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].FirstError(), 0);
  EXPECT_FALSE(context->jobActive);
  // The scanner scans again.
  Engine().ClearFeeder();
  Engine().StackTestSheets(1);
  pages = Scan(p, 0, &end, 2);
  EXPECT_EQ(end, 0);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages[1].Ended());
  EXPECT_EQ(MarkOf(pages[1].data, p), int(scan::TestPageSide::MarkCode(1, true)));
}

// An open-ended page (no line count) comes until the paper ends, in pieces
// of the client's block size or of 4 MiB, whether or not the client asked
// for pages padded to their size (CtrlMode bit 1).
struct OpenEndedRow {
  const char* name;
  uint16_t ctrlMode;
  uint32_t block;  // the client's block size; 0: whole pages
};

// Rows print as their names in test listings.
void PrintTo(const OpenEndedRow& row, std::ostream* os) { *os << row.name; }

class OpenEndedPage : public ReadTest, public ::testing::WithParamInterface<OpenEndedRow> {};

TEST_P(OpenEndedPage, ComesUntilThePaperEnds) {
  const OpenEndedRow& row = GetParam();
  Engine().ClearFeeder();
  Engine().StackTestSheets(1);
  ScanParameter p = Request(kModeGray, 8, 1);
  p.Length = p.LineNum = kOpenEndedLines;
  p.CtrlMode = row.ctrlMode;
  int32_t end = 0;
  std::vector<ClientPage> pages = Scan(p, row.block, &end, 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].Ended());
  EXPECT_EQ(pages[0].FirstError(), 0);
  EXPECT_EQ(pages[0].data.size(), size_t(p.BytesPerLine) * 2200);  // 11 inches of paper at 200 dpi
  EXPECT_EQ(MarkOf(pages[0].data, p), int(scan::TestPageSide::MarkCode(1, false)));
  for (const Call& c : pages[0].calls) EXPECT_LE(c.size, row.block ? row.block : 4u << 20);
  HXStopJob(0, &handle);
}

const OpenEndedRow kOpenEndedRows[] = {
    {"PiecesOf4MiB", 0, 0},
    {"PiecesOf32KiB", 0, 0x8000},
    {"PaddingAskedPiecesOf4MiB", 0x02, 0},
    {"PaddingAskedPiecesOf32KiB", 0x02, 0x8000},
};

INSTANTIATE_TEST_SUITE_P(Read, OpenEndedPage, ::testing::ValuesIn(kOpenEndedRows),
                         [](const ::testing::TestParamInfo<OpenEndedRow>& row) { return std::string(row.param.name); });

// A client that stops reading a duplex sheet's front side (callback answer
// 1) ends that sheet: its rear side leaves with it, and the next two pages
// are the next sheet's sides, each its own.
TEST_F(ReadTest, AFrontSideLeftEarlyTakesItsRearSideWithIt) {
  for (const uint8_t mode : {uint8_t(0), uint8_t(3), uint8_t(7)}) {
    SCOPED_TRACE(testing::Message() << "duplex transfer mode " << int(mode));
    Engine().SetDuplexTransferMode(mode, 32);
    Engine().ClearFeeder();
    Engine().StackTestSheets(2);
    ScanParameter p = Request(kModeGray, 8, 4);
    p.JobPages = 4;
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    int32_t stopped = -1;
    EXPECT_EQ(ReadOnePage(0x4000, HX_CALLBACK_STOP_PAGE, &stopped).calls.size(), 1u);
    EXPECT_EQ(stopped, 0);
    for (const bool back : {false, true}) {
      const ClientPage page = ReadOnePage(0x4000, 0, &stopped);
      EXPECT_EQ(stopped, 0);
      EXPECT_TRUE(page.Ended());
      EXPECT_EQ(page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
      EXPECT_EQ(MarkOf(page.data, p), int(scan::TestPageSide::MarkCode(2, back)));
    }
    EXPECT_FALSE(context->jobActive);
  }
}

// Cancelling a continuous duplex job on either side of a sheet: the job
// winds down (the rear read pipe drained with the front) and the next job
// scans.
TEST_F(ReadTest, CancellingAContinuousDuplexJob) {
  Engine().SetDuplexTransferMode(0, 32);
  for (const size_t cancelOn : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(cancelOn ? "on a rear side" : "on a front side");
    Engine().ClearFeeder();
    Engine().StackTestSheets(4);
    ScanParameter p = Request(kModeGray, 8, 4);
    p.JobPages = 0;
    p.CtrlMode = 0x04;
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    for (size_t side = 0; side <= cancelOn; ++side)
      ReadOnePage(0x4000, side == cancelOn ? HX_CALLBACK_CANCEL_JOB : 0);
    EXPECT_FALSE(context->jobActive);
    EXPECT_FALSE(context->job.ioThread.handle);
    EXPECT_FALSE(context->io->LockHeld());
    Engine().ClearFeeder();
    Engine().StackTestSheets(1);
    int32_t end = 0;
    std::vector<ClientPage> pages = Scan(p, 0x4000, &end, 3);
    EXPECT_EQ(end, HX_ERR_NO_PAPER);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(MarkOf(pages[1].data, p), int(scan::TestPageSide::MarkCode(1, true)));
  }
}

// A page cut by the scanner's loss reports the device lost (-2023), to the
// callback and as HXStopScan's answer, wherever in the page the loss lands:
// gone in the middle of a block read (the read fails), or power lost and
// back at once between two commands (the next read finds a scanner that
// holds no page and refuses it as out of sequence).  The next job scans.
TEST_F(ReadTest, APageCutByTheScannersLossReportsTheDeviceLost) {
  using px::emu::Fault;
  struct Row {
    const char* name;
    Fault fault;
    bool replug;  // the scanner stays gone until it is plugged in again
  };
  Fault vanish = Fault::On(Fault::Kind::kVanish, 0xA8, 0, 3);
  vanish.bytes = 1000;
  const Row rows[] = {
      {"gone in the middle of a block read", vanish, true},
      {"power lost between two block reads", Fault::On(Fault::Kind::kPowerCycle, 0xA8, 0, 3), false},
      {"power lost once the page is reserved", Fault::On(Fault::Kind::kPowerCycle, 0xE6, -1, 2), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine().ClearFeeder();
    Engine().StackTestSheets(2);
    ScanParameter p = LetterPage();
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    scanner.device->ArmFault(row.fault);
    int32_t stopped = 0;
    const ClientPage page = ReadOnePage(0x10000, 0, &stopped);
    EXPECT_EQ(page.FirstError(), HX_ERR_SYSTEM);
    EXPECT_EQ(stopped, HX_ERR_SYSTEM);
    EXPECT_LT(page.data.size(), size_t(2550) * 3300);
    EXPECT_FALSE(context->jobActive);
    EXPECT_FALSE(context->io->LockHeld());
    scanner.device->ClearFaults();
    if (row.replug) {
      scanner.Unplug();
      ASSERT_TRUE(scanner.Replug());
    }
    int32_t end = 0;
    const std::vector<ClientPage> pages = Scan(Request(kModeGray, 8, 1), 0, &end, 1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].Ended());
    EXPECT_EQ(pages[0].FirstError(), 0);
  }
}

// What the device's duplex transfer mode decides, as a client sees it: two
// sheets scanned duplex until the feeder is empty give each sheet's front
// and then its back as the next page, however the device sends the rear
// side; a mode the driver does not know gives no rear side (one page a
// sheet, its front).  Mode 6, whose rear side nothing takes from the
// front stream, is refused at the job's start.
TEST_F(ReadTest, DuplexTransferModesGiveEachSheetsSides) {
  struct Side {
    uint32_t sheet;
    bool back;
  };
  struct Row {
    uint8_t mode;
    std::vector<Side> pages;
  };
  const std::vector<Side> bothSides = {{1, false}, {1, true}, {2, false}, {2, true}};
  const std::vector<Side> frontsOnly = {{1, false}, {2, false}};
  const Row rows[] = {
      {0, bothSides},  // the rear in the front's read, into its own area
      {1, bothSides},  // interleaved chunk by chunk
      {2, bothSides},  // interleaved, an end mark may fall inside a block
      {3, bothSides},  // interleaved, a short last pair after a gap
      {4, bothSides},  // the reads alternate, front then rear
      {5, bothSides},
      {7, bothSides},  // the rear in the front's read, in packets of its own
      {8, frontsOnly},
      {200, frontsOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "duplex transfer mode " << int(row.mode));
    Engine().ClearFeeder();
    Engine().StackTestSheets(2);
    Engine().SetDuplexTransferMode(row.mode, 32);
    const uint32_t fedBefore = Engine().Stats().sheetsFed;
    ScanParameter p = Request(kModeGray, 8, kMethodDuplex);
    p.JobPages = 0;  // until the feeder is empty
    int32_t end = 0;
    const std::vector<ClientPage> pages = Scan(p, 0, &end, 6);
    EXPECT_EQ(end, HX_ERR_NO_PAPER);
    EXPECT_EQ(Engine().Stats().sheetsFed - fedBefore, 2u);
    ASSERT_EQ(pages.size(), row.pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "page " << i + 1);
      EXPECT_TRUE(pages[i].Ended());
      EXPECT_EQ(pages[i].FirstError(), 0);
      EXPECT_EQ(MarkOf(pages[i].data, p), int(scan::TestPageSide::MarkCode(row.pages[i].sheet, row.pages[i].back)));
    }
    EXPECT_FALSE(context->jobActive);
  }

  // A device that sends the rear side in the front stream, in packets of
  // its own (mode 6), is one the driver cannot split: the job is refused
  // at its start as unsupported, before a sheet is fed, and gives the
  // device back; the next job scans.
  Engine().ClearFeeder();
  Engine().StackTestSheets(2);
  Engine().SetDuplexTransferMode(6, 32);
  ScanParameter p = Request(kModeGray, 8, kMethodDuplex);
  p.JobPages = 0;
  int32_t end = 0;
  const uint32_t fedBefore = Engine().Stats().sheetsFed;
  std::vector<ClientPage> pages = Scan(p, 0, &end, 6);
  EXPECT_EQ(end, HX_ERR_PARAMETER);
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(Engine().Stats().sheetsFed, fedBefore);
  EXPECT_FALSE(context->jobActive);
  EXPECT_FALSE(context->io->LockHeld());
  Engine().ClearFeeder();
  Engine().StackTestSheets(1);
  Engine().SetDuplexTransferMode(7, 32);
  pages = Scan(p, 0, &end, 6);
  EXPECT_EQ(end, HX_ERR_NO_PAPER);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].FirstError(), 0);
}

// Exports a client calls while a job runs: they answer at once and leave
// the job, its lock and its pages as they were.
TEST_F(ReadTest, ExportsDuringAJob) {
  Engine().ClearFeeder();
  Engine().StackTestSheets(2);
  ScanParameter p = Request(kModeGray, 8, 1);
  p.JobPages = 2;
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  Client first;
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&first), &handle, Client::Callback, 0), 0);
  ASSERT_TRUE(first.WaitDone());

  PushButtonData* buttons = nullptr;
  EXPECT_EQ(HXReadPushButton(0, &handle, &buttons), 0);
  ASSERT_NE(buttons, nullptr);
  const uint8_t zeros[sizeof(PushButtonData)] = {};
  EXPECT_EQ(std::memcmp(buttons, zeros, sizeof zeros), 0);
  EXPECT_EQ(HXDeviceStatus(0, &handle), HX_ERR_SCANNER_BUSY);
  int32_t sensor = 0;
  char status = 0x55;
  EXPECT_EQ(HXSensorStatus(0, &handle, &sensor, &status, 0), 0);
  EXPECT_EQ(status, char(context->lastAdfStatus));
  void* nvm = nullptr;
  EXPECT_EQ(HXReadNVMData(0, &handle, &nvm, 0, 0), HX_ERR_DRIVER_BUSY);
  EXPECT_TRUE(context->io->LockHeld());  // still the job's

  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  EXPECT_EQ(first.page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
  Client second;
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&second), &handle, Client::Callback, 0), 0);
  ASSERT_TRUE(second.WaitDone());
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  EXPECT_TRUE(second.page.Ended());
  EXPECT_EQ(MarkOf(second.page.data, p), int(scan::TestPageSide::MarkCode(2, false)));
  EXPECT_FALSE(context->jobActive);
  EXPECT_FALSE(context->io->LockHeld());
}

// The scanner's image reads timed on a clock the test holds: while it is
// held, a read waits for the test where it would wait for the paper and
// the bus, so a test knows where the IO thread stands.
class HeldClock : public scan::ScanClock {
 public:
  uint64_t NowMicros() override {
    std::lock_guard guard(lock_);
    return now_;
  }
  void SleepUntil(uint64_t micros) override {
    std::unique_lock guard(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_ || passes_ > 0; });
    if (held_) --passes_;
    --waiting_;
    now_ = std::max(now_, micros);
    changed_.notify_all();
  }
  void Hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void Release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a read is held (false after a minute without one).
  bool WaitHeld() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return waiting_ > 0; });
  }
  // Lets the read held now go on; returns once it has.
  void Step() {
    std::unique_lock guard(lock_);
    ++passes_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return passes_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t now_ = 0;
  bool held_ = false;
  int waiting_ = 0;
  int passes_ = 0;
};

class HeldClockReadTest : public ReadTest {
 protected:
  HeldClockReadTest() : ReadTest(clock) {}
  void SetUp() override {
    // The driver logs each step: the log tells where a stop stands.
    classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0});
    ReadTest::SetUp();
    // Every image read takes bus time, so every one asks the clock.
    Engine().SetTiming(0, 1e6);
  }
  void TearDown() override {
    clock.Release();
    ReadTest::TearDown();
    classic_test::DeleteDebugKey();
  }
  bool Called(Client& client) {
    std::lock_guard guard(client.lock);
    return client.called;
  }
  // Lets the scanner's reads go one at a time until the client's first call
  // has come: the IO thread then waits in a later read of the same page.
  void StepUntilCalled(Client& client) {
    for (;;) {
      ASSERT_TRUE(clock.WaitHeld());
      if (Called(client)) return;
      clock.Step();
    }
  }
  bool IoThreadFinished() {
    px::MutexLock guard(context->job.backgroundLock);
    return context->job.ioThreadFinished;
  }
  // The log's lines that end with `text`.
  static size_t LogLinesEnding(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : classic_test::ReadLines(LogFilePath()))
      n += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    return n;
  }

  static inline HeldClock clock;
};

// A continuous job cancelled while the IO thread reads a page: HXStopScan
// ends the job and answers what the job's end says (0: it ended as asked),
// whether the IO thread has ended before the stop (the page's reader read
// on to the cancel's mark, -2010) or still reads when the stop comes (the
// client had stopped reading the page).
TEST_F(HeldClockReadTest, AContinuousPageCancelledEndsTheJobWithOneAnswer) {
  struct Row {
    const char* name;
    bool ioThreadEndsFirst;
  };
  const Row rows[] = {{"the IO thread has ended", true}, {"the IO thread still scans", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine().ClearFeeder();
    Engine().StackTestSheets(4);
    ScanParameter p = LetterPage();
    p.JobPages = 0;
    p.CtrlMode = 0x04;  // continuous
    ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
    clock.Hold();
    Client client;
    // Reads on to the cancel's mark, or stops at its first call.
    client.answer = row.ioThreadEndsFirst ? 0 : HX_CALLBACK_STOP_PAGE;
    ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x1000), 0);
    StepUntilCalled(client);
    // The IO thread waits in a read of the page when the cancel comes.
    ASSERT_EQ(HXStopScan(0, &handle, 1), 0);
    int32_t stopped = -1;
    if (row.ioThreadEndsFirst) {
      clock.Release();
      ASSERT_TRUE(client.WaitDone());
      ASSERT_EQ(client.page.FirstError(), HX_ERR_READ_ABORTED);
      for (int i = 0; i < 60000 && !IoThreadFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(IoThreadFinished());
      stopped = HXStopScan(0, &handle, 0);
    } else {
      ASSERT_TRUE(client.WaitDone());
      // The stop finds the IO thread in its read and waits for the job's
      // end; the read goes on only after that.
      const char* withdraw = "  EndJob continuous scan withdraw image data in pipe.";
      const size_t before = LogLinesEnding(withdraw);
      std::thread stopper([&] { stopped = HXStopScan(0, &handle, 0); });
      bool waiting = false;
      for (int i = 0; i < 60000 && !waiting; ++i) {
        waiting = LogLinesEnding(withdraw) > before;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(waiting);
      EXPECT_FALSE(IoThreadFinished());
      clock.Release();
      stopper.join();
      EXPECT_EQ(client.page.FirstError(), 0);
    }
    EXPECT_EQ(stopped, 0);
    EXPECT_FALSE(context->jobActive);
    EXPECT_FALSE(context->job.ioThread.handle);
    // The next job scans.
    Engine().ClearFeeder();
    Engine().StackTestSheets(1);
    int32_t end = 0;
    std::vector<ClientPage> pages = Scan(Request(kModeGray, 8, 1), 0, &end, 1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].Ended());
  }
}

// A scanner that processes images itself.
class ProcessingReadTest : public ReadTest {
 protected:
  ProcessingReadTest() : ReadTest(Options()) {}
  static px::emu::Px480nOptions Options() {
    px::emu::Px480nOptions o;
    o.imageProcessing = true;
    return o;
  }
  static HWImageProcParam Process(uint8_t autoColor) {
    HWImageProcParam r{};
    r.Version = 200;
    r.Size = sizeof r;
    r.AutoColor = autoColor;
    return r;
  }
};

// HXStartJob between the pages of a running job, on a scanner that
// processes images: refused as the device lock refuses it (the job holds
// the lock), and the job keeps its error, its hardware processing and its
// next page.
TEST_F(ProcessingReadTest, StartJobBetweenPagesLeavesTheJobAlone) {
  Engine().ClearFeeder();
  Engine().StackTestSheets(2);
  ASSERT_EQ(HXStartJob(0, &handle), 0);
  const HWImageProcParam off = Process(0);
  ASSERT_EQ(HXSetHWProcess(0, &handle, &off, 0), 0);
  ScanParameter p = Request(kModeGray, 8, 1);
  p.JobPages = 2;
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  const size_t pageBytes = size_t(p.BytesPerLine) * p.LineNum;
  int32_t stopped = 1;
  const ClientPage first = ReadOnePage(0x4000, 0, &stopped);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(first.data.size(), pageBytes);
  ASSERT_TRUE(context->jobActive);

  EXPECT_EQ(HXStartJob(0, &handle), HX_ERR_DRIVER_BUSY);
  EXPECT_EQ(context->lastError, 0);
  EXPECT_TRUE(context->model->HWImageProcParamSet());

  const ClientPage second = ReadOnePage(0x4000, 0, &stopped);
  EXPECT_EQ(stopped, 0);
  EXPECT_TRUE(second.Ended());
  EXPECT_EQ(second.FirstError(), 0);
  EXPECT_EQ(second.data.size(), pageBytes);
  EXPECT_EQ(MarkOf(second.data, p), int(scan::TestPageSide::MarkCode(2, false)));
  EXPECT_FALSE(context->jobActive);
  // The next job starts as before.
  EXPECT_EQ(HXStartJob(0, &handle), 0);
  EXPECT_FALSE(context->model->HWImageProcParamSet());
}

TEST_F(ReadTest, SetHWProcessNeedsTheScannersAbility) {
  HWImageProcParam r{};
  r.Version = 200;
  r.Size = sizeof r;
  EXPECT_EQ(HXSetHWProcess(0, &handle, &r, 0), HX_ERR_PARAMETER);
}

TEST_F(ProcessingReadTest, SetHWProcessBySideAndDuringAJob) {
  ASSERT_TRUE(context->asicImageProcessing);
  struct Row {
    uint32_t side;
    uint8_t front, rear;  // AutoColor of the front and rear records after the call
  };
  const Row rows[] = {{0, 1, 1}, {1, 2, 1}, {2, 2, 3}};
  for (const Row& row : rows) {
    const HWImageProcParam r = Process(uint8_t(row.side + 1));
    EXPECT_EQ(HXSetHWProcess(0, &handle, &r, row.side), 0);
    EXPECT_EQ(context->model->GetHWImageProcParam(1).AutoColor, row.front) << row.side;
    EXPECT_EQ(context->model->GetHWImageProcParam(2).AutoColor, row.rear) << row.side;
  }
  HWImageProcParam bad = Process(0);
  EXPECT_EQ(HXSetHWProcess(0, &handle, &bad, 3), HX_ERR_PARAMETER);
  bad.Version = 100;
  EXPECT_EQ(HXSetHWProcess(0, &handle, &bad, 0), HX_ERR_PARAMETER);

  // A page with the processing on: it comes whole; during the job the
  // records are only compared.
  const HWImageProcParam off = Process(0);
  ASSERT_EQ(HXSetHWProcess(0, &handle, &off, 0), 0);
  ScanParameter p = Request(kModeGray, 8, 1);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  Client client;
  ASSERT_EQ(HXStartScan(reinterpret_cast<uintptr_t>(&client), &handle, Client::Callback, 0x4000), 0);
  const HWImageProcParam other = Process(7);
  EXPECT_EQ(HXSetHWProcess(0, &handle, &off, 0), 0);
  EXPECT_EQ(HXSetHWProcess(0, &handle, &other, 2), 0);
  EXPECT_EQ(context->model->GetHWImageProcParam(2).AutoColor, 0);
  ASSERT_TRUE(client.WaitDone());
  EXPECT_EQ(HXStopScan(0, &handle, 0), 0);
  EXPECT_TRUE(client.page.Ended());
  EXPECT_EQ(client.page.FirstError(), 0);
  EXPECT_EQ(client.page.data.size(), size_t(p.BytesPerLine) * p.LineNum);
  // Pieces before the end carry no counts: the device may change the image.
  for (size_t i = 0; i + 1 < client.page.calls.size(); ++i) EXPECT_EQ(client.page.calls[i].lines, -1);
}

// The scanner's own processing makes the page: here it found no colour on
// the sheet and cut the page to the paper, a gray page of 400 x 100 pixels
// from a colour window of 500 x 320.  The end of the page says so, and the
// callback's last call and the image information tell that page, not the
// one the client asked for.
TEST_F(ProcessingReadTest, ThePagesImageIsWhatTheScannerMadeOfIt) {
  ASSERT_EQ(HXStartJob(0, &handle), 0);
  const HWImageProcParam autoColor = Process(1);
  ASSERT_EQ(HXSetHWProcess(0, &handle, &autoColor, 0), 0);
  const ScanParameter p = Request(kModeColor, 24, 1);
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  constexpr uint32_t kWidth = 400, kLines = 100, kBytes = kWidth * kLines;
  namespace sense = px::emu::sense;
  px::emu::Fault end = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, 0xA8, 0x00);
  end.bytes = kBytes;
  end.sense.key = sense::kKeyMediumError | sense::kIncorrectLength;
  end.sense.asc = sense::kAscVendor;
  end.sense.ascq = sense::kAscqEndOfPage;
  end.sense.information = kBytes;
  end.sense.vendorA = kWidth;
  end.sense.vendorB = kLines;
  end.sense.vendorC = kBytes;
  end.sense.vendorE = kWidth;  // bytes per line
  end.sense.vendorF = 0x10;    // 8-bit gray
  scanner.device->ArmFault(end);

  int32_t stopped = -1;
  const ClientPage page = ReadOnePage(0, 0, &stopped);
  EXPECT_EQ(stopped, 0);
  ASSERT_TRUE(page.Ended());
  EXPECT_EQ(page.FirstError(), 0);
  EXPECT_EQ(page.data.size(), size_t(kBytes));
  EXPECT_EQ(page.calls.back().pixels, int32_t(kWidth));
  EXPECT_EQ(page.calls.back().lines, int32_t(kLines));
  EXPECT_EQ(+page.info.Width, kWidth);
  EXPECT_EQ(+page.info.Height, kLines);
  EXPECT_EQ(+page.info.ImageSize, kBytes);
  EXPECT_EQ(+page.info.BytesPerLine, kWidth);
  EXPECT_EQ(+page.info.ScanMode, 2u);
}

}  // namespace

