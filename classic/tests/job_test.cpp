// Scan jobs of the classic driver against the emulated scanner, in process:
// the job start, the IO and de-duplex threads, the pages' packets in the
// read pipes, page and job ends, cancel and unplug.  Until the read path
// exists the tests read the read pipes themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "ScanFixture.h"
#include "LldcoreLockChild.h"
#include "LogTestSupport.h"
#include "DeviceManager.h"
#include "JobEngine.h"
#include "NVMData.h"
#include "PX480n.h"
#include "ScanChecks.h"
#include "common/ByteOrder.h"
#include "emulator/scan/Px480nScanEngine.h"
#include "emulator/scan/TestPageSide.h"
#include "platform/clock.h"
#include "px_test.h"

namespace {

using classic_test::ClassicScanner;
using classic_test::MarkOf;
using classic_test::Request;
using Bytes = std::vector<uint8_t>;
namespace scan = px::emu::scan;

// ---- Pipe sizing, computed without a scan ----

TEST(JobPipeSizing, CacheSettingsFollowTheClientsCacheRecord) {
  struct Row {
    uint8_t mode;
    uint32_t size;
    bool rear;
    int64_t limit;
    uint32_t divider;
  };
  const Row rows[] = {
      {0, 0x20000001, false, 0x8000000, 2},   // too large: the 128 MiB default
      {0, 0x20000000, true, 0x10000000, 4},   // halved for the rear side
      {0, 0x20000000, false, 0x20000000, 2},
      {0, 0, false, 0x8000000, 2},
      {1, 0x1000000, false, 0x8000000, 2},    // cache mode 1 counts pages, not bytes
      {0, 0x80000, false, 0x80000, 2},        // under 1 MiB: the threshold is the limit
  };
  for (const Row& r : rows) {
    JobPipeSettings s = ComputePipeSettings(r.mode, r.size, r.rear);
    EXPECT_EQ(s.hardLimit, r.limit) << r.size;
    EXPECT_EQ(s.memoryDivider, r.divider);
    EXPECT_EQ(s.disableThreshold, r.limit > 0x100000 ? r.limit - 0x100000 : r.limit);
    EXPECT_EQ(s.pageRangeLow, 2u);
    EXPECT_EQ(s.pageRangeHigh, 4u);
  }
}

TEST(JobPipeSizing, BatchJobsCacheTwoToFourPagesUnderTheThreshold) {
  const JobPipeSettings s = ComputePipeSettings(0, 0, false);  // 128 MiB, threshold 127 MiB
  constexpr int64_t MiB = 1 << 20;
  constexpr uint32_t block = 0x10000;
  // m = page + 28 per block + 578: pick pages whose m is the round figure.
  auto pageFor = [](int64_t m) {
    int64_t page = m - 578;
    while (page + 28 * (page / block) + 578 > m) --page;
    return page;
  };
  struct Row {
    int64_t m;
    uint32_t pages;
    int64_t M;
  };
  const Row rows[] = {
      {10 * MiB, 4, 40 * MiB},
      {50 * MiB, 4, 127 * MiB},
      {600 * MiB, 3, 600 * MiB},
  };
  for (const Row& r : rows) {
    const int64_t page = pageFor(r.m);
    PipeSizes z = ComputePipeSizes(page, page, block, true, false, s);
    ASSERT_EQ(z.m, r.m);
    EXPECT_EQ(z.cachePages, r.pages) << r.m;
    EXPECT_EQ(z.M, r.M) << r.m;
    EXPECT_EQ(z.S, page + page / 2);
    EXPECT_EQ(z.d, (block + 28) * 12);
    EXPECT_EQ(z.D, (block + 28) * 20);
  }
  // Paged start or an open-ended page: one page, the larger of m and S.
  PipeSizes z = ComputePipeSizes(MiB, 4 * MiB, block, false, false, s);
  EXPECT_EQ(z.M, 6 * MiB);
  EXPECT_EQ(z.cachePages, 0u);
  // De-duplexed: both doubled before the threshold.
  z = ComputePipeSizes(pageFor(10 * MiB), 0, block, true, true, s);
  EXPECT_EQ(z.m, 20 * MiB);
  EXPECT_EQ(z.M, 80 * MiB);
  // Pages past the job limit are sized at the limit, in 64 bits.
  z = ComputePipeSizes(kJobByteLimit + 1, kJobByteLimit + 1, block, true, false, s);
  EXPECT_EQ(z.m, kJobByteLimit);
  EXPECT_EQ(z.S, kJobByteLimit);
  EXPECT_EQ(z.M, kJobByteLimit);  // no page count fits 2 GiB
}

// ---- The de-duplex split ----

TEST(DeDuplexSplit, PiecesStayInsideThePayload) {
  // Front chunks hold 'F'+n, rear chunks 'R'+n.
  auto stream = [](uint32_t chunk, uint32_t pairs, uint32_t tail) {
    Bytes s;
    for (uint32_t p = 0; p < pairs; ++p) {
      s.insert(s.end(), chunk, uint8_t(0x10 + p));
      s.insert(s.end(), chunk, uint8_t(0x80 + p));
    }
    if (tail) {
      s.insert(s.end(), tail, uint8_t(0x10 + pairs));
      s.insert(s.end(), tail, uint8_t(0x80 + pairs));
    }
    return s;
  };
  struct Row {
    uint32_t chunk, pairs, tail;
    bool gap;
    uint32_t size;  // 0: the whole stream
  };
  const Row rows[] = {
      {4, 3, 0, false, 0}, {4, 3, 2, false, 0}, {4, 3, 0, true, 0},
      {4, 2, 0, false, 15},  // an odd size: nothing read past it
      {4, 2, 3, true, 0},    // a tail without its padding: the rear piece follows the front one
      {8, 0, 0, false, 0},
  };
  for (const Row& r : rows) {
    Bytes s = stream(r.chunk, r.pairs, r.tail);
    const uint32_t size = r.size ? r.size : uint32_t(s.size());
    Bytes front(size + 16, 0xEE), rear(size + 16, 0xEE);
    SplitResult out = SplitInterleaved(s.data(), size, r.chunk, r.gap, front.data(), rear.data());
    EXPECT_LE(out.front, size / 2);
    EXPECT_LE(out.rear, size / 2);
    if ((!r.gap || r.tail) && size % 2 == 0) {
      ASSERT_EQ(out.front, size / 2);
      ASSERT_EQ(out.rear, size / 2);
      for (uint32_t i = 0; i < out.front; ++i) ASSERT_LT(front[i], 0x80) << i;
      for (uint32_t i = 0; i < out.rear; ++i) ASSERT_GE(rear[i], 0x80) << i;
    }
    EXPECT_EQ(front[out.front], 0xEE);
    EXPECT_EQ(rear[out.rear], 0xEE);
  }
}

// ---- Padding colours from a background line ----

TEST(BackgroundPadding, MeanOfTheMiddleHalfOfEachRow) {
  // Gray: quarters 10 | 100 100 | 10 of an 8-pixel row, then a planar
  // colour line (red, green, blue rows of 4 pixels).
  const Bytes gray = {10, 10, 100, 100, 100, 104, 10, 10};
  const Bytes colour = {0, 50, 60, 0, 0, 120, 120, 0, 9, 200, 202, 9};
  struct Row {
    const char* name;
    const Bytes* line;
    size_t size;
    uint32_t width, rows;
    bool ok;
    uint8_t want[3];
  };
  const Row rows[] = {
      {"gray", &gray, gray.size(), 8, 1, true, {101, 101, 101}},
      {"colour", &colour, colour.size(), 4, 3, true, {55, 120, 201}},
      {"two pixels", &gray, 2, 2, 1, true, {10, 10, 10}},
      {"one pixel", &gray, 1, 1, 1, false, {}},  // no middle half: the gamma rule
      {"no pixels", &gray, 0, 0, 1, false, {}},
      {"line shorter than its rows", &colour, 11, 4, 3, false, {}},
  };
  for (const Row& r : rows) {
    uint8_t out[3] = {1, 2, 3};
    EXPECT_EQ(PaddingFromBackground(r.line->data(), r.size, r.width, r.rows, out), r.ok) << r.name;
    if (r.ok) {
      EXPECT_EQ(Bytes(out, out + 3), Bytes(r.want, r.want + 3)) << r.name;
    }
  }
}

// ---- Jobs against the emulator ----

struct PageRead {
  Bytes front, rear;
  std::vector<PacketHeader> packets;  // the front packets, end of page included
  std::vector<PacketHeader> rearPackets;
  bool endOfPage = false;
  int32_t status = 0;
  int32_t message = 0;
  size_t Count(uint32_t type) const {
    size_t n = 0;
    for (const PacketHeader& h : packets) n += h.Type == type;
    return n;
  }
};

// The front read pipe up to its end of page; then the rear side: packets
// of their own (rear headers), else as many bytes as the front had.
PageRead ReadPage(ScanJob& j) {
  PageRead r;
  PacketHeader h{};
  while (j.frontReadPipe->Read(sizeof h, &h)) {
    r.packets.push_back(h);
    if (h.lStatusLong) r.status = h.lStatusLong;
    if (h.lMessageStatusLong) r.message = h.lMessageStatusLong;
    Bytes data(h.dwSize);
    if (h.dwSize && !j.frontReadPipe->Read(h.dwSize, data.data())) break;
    if (h.Type == kPacketImage) r.front.insert(r.front.end(), data.begin(), data.end());
    if (h.Type == kPacketEndOfPage) {
      r.endOfPage = true;
      // The continuous reader learns from the page end whether paper follows.
      if (j.continuous) j.paperStatus = h.bADFStatus;
      j.frontReadPipe->DecreasePageCount();
      break;
    }
    if (h.Type == kPacketEndOfJob) break;
  }
  if (!j.rearPresent || !j.rearReadPipe || r.status) return r;
  if ((RearInOwnPackets(j.duplexTransferMode) && !j.frontPipeline) || j.jpeg) {
    while (j.rearReadPipe->Read(sizeof h, &h)) {
      r.rearPackets.push_back(h);
      Bytes data(h.dwSize);
      if (h.dwSize && !j.rearReadPipe->Read(h.dwSize, data.data())) break;
      if (h.Type == kPacketImage) r.rear.insert(r.rear.end(), data.begin(), data.end());
      if (h.Type == kPacketEndOfPage || h.Type == kPacketEndOfJob) break;
    }
  } else if (!r.front.empty()) {
    r.rear.resize(r.front.size());
    EXPECT_TRUE(j.rearReadPipe->Read(uint32_t(r.rear.size()), r.rear.data()));
  }
  return r;
}

class JobTest : public classic_test::ScanFixture {
 protected:
  using ScanFixture::ScanFixture;
  void TearDown() override {
    if (context && context->job.ioThread.handle) EndJob(*context);
    ScanFixture::TearDown();
  }
  ScanJob& Job() { return context->job; }

  // A job whose only page fails: the page ends with its error, the job
  // with it.
  void RunFailedPage(const ScanParameter& p) {
    ASSERT_TRUE(Start(p));
    PageRead r = ReadPage(Job());
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.endOfPage);
    EndPage(*context);
    EXPECT_FALSE(context->jobActive);
    EndJob(*context);
  }

  bool Start(const ScanParameter& p) {
    context->model->SetClientParameters(p);
    bool ok = BatchScan(*context);
    if (ok) StartPage(*context);
    return ok;
  }
  // Runs a whole job: the pages it gives until its end.
  std::vector<PageRead> RunJob(const ScanParameter& p, int32_t* endError = nullptr) {
    std::vector<PageRead> pages;
    EXPECT_TRUE(Start(p)) << context->lastError;
    if (!Job().jobStarted) {
      EndJob(*context);
      return pages;
    }
    for (int n = 0; n < 20; ++n) {
      pages.push_back(ReadPage(Job()));
      EndPage(*context);
      if (!context->jobActive) break;
      StartPage(*context);
    }
    int32_t error = context->lastError;
    EndJob(*context);
    if (endError) *endError = error;
    return pages;
  }
};

struct ScanRow {
  const char* name;
  uint32_t mode;
  uint8_t bpp;
  uint16_t method;
  int duplexMode;  // -1: simplex
  uint16_t interleaveLines;
  uint32_t jobPages;
  size_t pages;      // pages the job delivers
  bool rear;         // each page has a rear side
  uint16_t compression;
  uint16_t dpi = 200;
};

// Rows print as their names in test listings.
void PrintTo(const ScanRow& row, std::ostream* os) { *os << row.name; }

class ScanKinds : public JobTest, public ::testing::WithParamInterface<ScanRow> {};

TEST_P(ScanKinds, PagesArriveWholeAndShowTheirSheet) {
  const ScanRow& row = GetParam();
  if (row.duplexMode >= 0) Engine().SetDuplexTransferMode(uint8_t(row.duplexMode), row.interleaveLines);
  ScanParameter p = Request(row.mode, row.bpp, row.method, row.dpi);
  p.JobPages = row.jobPages;
  p.Compression = row.compression;
  int32_t error = 0;
  std::vector<PageRead> pages = RunJob(p, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(pages.size(), row.pages);
  // The read pipes carry the client's image, whatever the device scanned.
  const ScanParameter& a = p;
  const size_t pageBytes = size_t(a.BytesPerLine) * a.LineNum;
  const bool jpeg = IsCompressed(row.mode);
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageRead& r = pages[i];
    SCOPED_TRACE(testing::Message() << row.name << " page " << i + 1);
    EXPECT_TRUE(r.endOfPage);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Count(kPacketEndOfPage), 1u);
    if (jpeg) {
      ASSERT_GT(r.front.size(), 4u);
      EXPECT_EQ(r.front[0], 0xFF);
      EXPECT_EQ(r.front[1], 0xD8);
      EXPECT_EQ(r.Count(kPacketImageInfo), 1u);
      if (row.rear) {
        ASSERT_GT(r.rear.size(), 4u);
        EXPECT_EQ(r.rear[0], 0xFF);
        EXPECT_EQ(r.rear[1], 0xD8);
      }
      continue;
    }
    EXPECT_EQ(r.front.size(), pageBytes);
    uint32_t sheet = row.method == kMethodDuplex && row.duplexMode == 5 ? uint32_t(i / 2 + 1) : uint32_t(i + 1);
    bool back = row.method == kMethodDuplex && row.duplexMode == 5 && i % 2 == 1;
    EXPECT_EQ(MarkOf(r.front, a), int(scan::TestPageSide::MarkCode(sheet, back)));
    if (row.rear) {
      EXPECT_EQ(r.rear.size(), pageBytes);
      EXPECT_EQ(MarkOf(r.rear, a), int(scan::TestPageSide::MarkCode(sheet, true)));
    }
  }
}

const ScanRow kScanRows[] = {
    {"SimplexGray", kModeGray, 8, 1, -1, 0, 1, 1, false, 0},
    {"SimplexColour", kModeColor, 24, 1, -1, 0, 1, 1, false, 0},
    {"SimplexBilevel", kModeLineart, 1, 1, -1, 0, 1, 1, false, 0},
    {"SimplexTwoPages", kModeGray, 8, 1, -1, 0, 2, 2, false, 0},
    {"DuplexMode0", kModeGray, 8, 4, 0, 0, 2, 1, true, 0},
    {"DuplexMode1", kModeGray, 8, 4, 1, 30, 2, 1, true, 0},  // a short last chunk pair
    {"DuplexMode3", kModeGray, 8, 4, 3, 32, 2, 1, true, 0},
    {"DuplexMode3Colour", kModeColor, 24, 4, 3, 16, 2, 1, true, 0},
    {"DuplexMode5", kModeGray, 8, 4, 5, 0, 2, 2, false, 0},
    {"DuplexMode7", kModeGray, 8, 4, 7, 0, 2, 1, true, 0},
    {"DuplexMode0JobPages3EndsAfterTwo", kModeGray, 8, 4, 0, 0, 3, 2, true, 0},
    {"JpegSimplexTablesRead", kModeJpegColor1, 24, 1, -1, 0, 1, 1, false, 0},
    {"JpegSimplexTablesSent", kModeJpegColor1, 24, 1, -1, 0, 1, 1, false, 132},
    {"JpegGraySimplex", kModeJpegGray, 8, 1, -1, 0, 1, 1, false, 0},
    {"JpegDuplex", kModeJpegColor1, 24, 4, 3, 32, 2, 1, true, 132},
    // Scaled down by the image-processing thread.
    {"SimplexGrayScaled", kModeGray, 8, 1, -1, 0, 1, 1, false, 0, 100},
    {"DuplexMode0Scaled", kModeGray, 8, 4, 0, 0, 2, 1, true, 0, 100},
    {"DuplexMode3Scaled", kModeGray, 8, 4, 3, 32, 2, 1, true, 0, 100},
    {"DuplexMode7Scaled", kModeColor, 24, 4, 7, 0, 2, 1, true, 0, 100},
};

INSTANTIATE_TEST_SUITE_P(Jobs, ScanKinds, ::testing::ValuesIn(kScanRows),
                         [](const ::testing::TestParamInfo<ScanRow>& row) { return std::string(row.param.name); });

// Every job starts by reading the device's counters (the NVM record): the
// copy the driver keeps is the one of the job's start, not the device's
// opening.
TEST_F(JobTest, JobStartReadsTheDevicesCounters) {
  CScanner& model = *context->model;
  const size_t padScanCount = model.NvmFormat() == 1 ? 4 : 5;
  auto pads = [&] {
    uint32_t v;
    std::memcpy(&v, model.NvmRecord() + padScanCount, sizeof v);
    return v;
  };
  ASSERT_NE(model.NvmFormat(), 0);
  const uint32_t opened = pads();
  for (uint32_t job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    const size_t from = scanner.CommandCount();
    ASSERT_TRUE(Start(Request(kModeGray, 8, 1)));
    // The sheets fed so far, as the device counts them: none at the first
    // job's start, the first job's sheet at the second's.
    EXPECT_EQ(pads(), opened + job);
    const auto log = scanner.device->CommandLog();
    std::vector<uint32_t> reads;
    for (size_t i = from; i < log.size(); ++i)
      if (!log[i].block.empty() && log[i].block[0] == 0xA8 && log[i].dataType == 0x69) reads.push_back(log[i].length);
    const uint32_t record = uint32_t(model.NvmFormat() == 1 ? kNvmRecordLength1 : kNvmRecordLength2);
    EXPECT_EQ(reads, (std::vector<uint32_t>{5, record}));
    ReadPage(Job());
    EndPage(*context);
    EndJob(*context);
  }
}

// Asked once the page has come: until the IO thread has read the device's
// own tables at the job's set-up, the job holds the ones it computed, and
// the two reads below could straddle that change.
TEST_F(JobTest, GeneralOperationReadsTheJobsJpegTables) {
  ASSERT_TRUE(Start(Request(kModeJpegColor1, 24, 1)));
  ReadPage(Job());
  uint8_t luma[64] = {}, chroma[64] = {}, counts[16] = {}, values[162] = {};
  ASSERT_EQ(HXGeneralOperation(0, &handle, 1, 9, 2, 64, luma), 0);
  ASSERT_EQ(HXGeneralOperation(0, &handle, 1, 10, 2, 64, chroma), 0);
  const QuantTables tables = Job().QuantTablesCopy();
  EXPECT_EQ(0, std::memcmp(luma, tables.luma.data(), 64));
  EXPECT_EQ(0, std::memcmp(chroma, tables.chroma.data(), 64));
  EXPECT_NE(luma[0], 0);
  ASSERT_EQ(HXGeneralOperation(0, &handle, 1, 11, 2, 16, counts), 0);  // luminance AC counts
  EXPECT_EQ(counts[15], 0x7D);
  ASSERT_EQ(HXGeneralOperation(0, &handle, 1, 14, 2, 12, values), 0);  // luminance DC values
  EXPECT_EQ(values[11], 11);
  EndPage(*context);
  EndJob(*context);
}

TEST_F(JobTest, TopologyGivesThePipesAndTheirSizes) {
  Engine().SetDuplexTransferMode(3, 32);
  ASSERT_TRUE(Start(Request(kModeGray, 8, 4)));
  ScanJob& j = Job();
  // Every main stage list ends with the plain copy: the image-processing
  // thread always runs, here behind the de-duplex thread.
  EXPECT_EQ(j.topology, 7u);
  ASSERT_TRUE(j.frontIO && j.frontRead && j.rearRead && j.frontDeDuplex && j.rearDeDuplex);
  EXPECT_FALSE(j.rearIO);
  EXPECT_TRUE(j.ioThread.handle && j.deDuplexThread.handle && j.imageThread.handle);
  EXPECT_EQ(j.frontReadPipe, j.frontRead.get());
  EXPECT_EQ(j.shared.frontIn, j.frontDeDuplex.get());
  EXPECT_EQ(j.shared.rearOut, j.rearRead.get());
  const std::array<std::unique_ptr<Pipe>*, 5> order = {&j.frontIO, &j.rearRead, &j.frontRead, &j.rearDeDuplex,
                                                       &j.frontDeDuplex};
  EXPECT_EQ(j.owned, order);
  EXPECT_EQ(j.rearRead->MaximumSize(), j.rearRead->MinimumSize());
  EXPECT_EQ(j.pageBytes, int64_t(500) * 320);
  EXPECT_EQ(j.ioReadUnit % (2 * j.duplexChunk), 0u);
  EXPECT_GE(j.ioBlockSize, j.ioReadUnit);
  EXPECT_EQ(j.ioBuffer.size(), size_t(16) * j.ioBlockSize);
  // A second start in the same job starts nothing again.
  Pipe* before = j.frontIO.get();
  EXPECT_TRUE(BatchScan(*context));
  EXPECT_EQ(j.frontIO.get(), before);
  ReadPage(j);
  EndPage(*context);
  EXPECT_TRUE(EndJob(*context));
  EXPECT_FALSE(j.frontIO);
  EXPECT_EQ(j.owned[0], nullptr);
}

TEST_F(JobTest, RefusalsAtJobStart) {
  // No paper.
  Engine().ClearFeeder();
  EXPECT_FALSE(Start(Request(kModeGray, 8, 1)));
  EXPECT_EQ(context->lastError, HX_ERR_NO_PAPER);
  EndJob(*context);
  Engine().StackTestSheets(3);
  // JPEG with continuous feeding, simplex and duplex.
  for (uint16_t method : {1, 4}) {
    ScanParameter p = Request(kModeJpegColor1, 24, method);
    p.CtrlMode = 0x04;
    EXPECT_FALSE(Start(p)) << method;
    EXPECT_EQ(context->lastError, HX_ERR_PARAMETER);
    EXPECT_FALSE(Job().ioThread.handle);
    EndJob(*context);
  }
  // A page over the job limit: refused before any pipe exists.
  ScanParameter big = Request(kModeGray, 8, 1);
  big.BytesPerLine = 0x7FFFFFFF;  // x 320 lines: 687,194,767,040 bytes
  EXPECT_FALSE(Start(big));
  EXPECT_EQ(context->lastError, HX_ERR_MEMORY);
  EXPECT_FALSE(Job().frontIO);
  EndJob(*context);
  // The lock is given back each time: the next job scans.
  std::vector<PageRead> pages = RunJob(Request(kModeGray, 8, 1));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].front.size(), 500u * 320u);
}

class WarmingJobTest : public JobTest {
 protected:
  static px::emu::Px480nOptions Options() {
    px::emu::Px480nOptions o;
    o.lampWarmupMs = 3600 * 1000;
    return o;
  }
  WarmingJobTest() : JobTest(Options()) {}
};

TEST_F(WarmingJobTest, LampWarmingRefusesTheJob) {
  EXPECT_FALSE(Start(Request(kModeGray, 8, 1)));
  EXPECT_EQ(context->lastError, HX_ERR_WARMING_UP);
  EndJob(*context);
  EXPECT_FALSE(context->io->LockHeld());
}

class NoCalibrationJobTest : public JobTest {
 protected:
  static px::emu::Px480nOptions Options() {
    px::emu::Px480nOptions o;
    o.calibrationNotNeeded = true;
    return o;
  }
  NoCalibrationJobTest() : JobTest(Options()) {}
};

size_t CountCommands(const std::vector<px::emu::CommandRecord>& log, size_t from, uint8_t op, int type = -1) {
  size_t n = 0;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].block.size() > 0 && log[i].block[0] == op && (type < 0 || log[i].dataType == type)) ++n;
  return n;
}

TEST_F(JobTest, CalibrationSendsShadingForEveryChannel) {
  const size_t from = scanner.CommandCount();
  auto pages = RunJob(Request(kModeColor, 24, 1));
  ASSERT_EQ(pages.size(), 1u);
  auto log = scanner.device->CommandLog();
  EXPECT_EQ(CountCommands(log, from, 0xA8, 0x60), 1u);
  EXPECT_EQ(CountCommands(log, from, 0xA8, 0x62), 1u);
  EXPECT_EQ(CountCommands(log, from, 0xAA, 0x82), 3u);
  Bytes last = scanner.device->LastSent(0x82);
  ASSERT_GE(last.size(), 7u + 2 * 5100);
  EXPECT_EQ(last[5], 2);  // blue
  // The plate reads about 208; the target level is 0x80: about half gain.
  const uint32_t shade = ReadBE16(&last[7]);
  EXPECT_GT(shade, 0x2700u * 1);
  EXPECT_LE(shade, 0x4000u);
  // The gamma tables: three for colour.
  EXPECT_EQ(CountCommands(log, from, 0xAA, 0x81), 3u);
}

TEST_F(NoCalibrationJobTest, CalibrationNotNeededReadsNoRaster) {
  const size_t from = scanner.CommandCount();
  auto pages = RunJob(Request(kModeGray, 8, 1));
  ASSERT_EQ(pages.size(), 1u);
  auto log = scanner.device->CommandLog();
  EXPECT_EQ(CountCommands(log, from, 0xA8, 0x60), 1u);
  EXPECT_EQ(CountCommands(log, from, 0xA8, 0x61), 0u);
  EXPECT_EQ(CountCommands(log, from, 0xAA, 0x82), 0u);
  EXPECT_EQ(CountCommands(log, from, 0xAA, 0x81), 1u);  // one gray table
}

// The window, reserve and release commands the device saw since `from`.
std::vector<std::string> PageCommands(ClassicScanner& scanner, size_t from) {
  auto log = scanner.device->CommandLog();
  std::vector<std::string> seq;
  for (size_t i = from; i < log.size(); ++i) {
    const Bytes& b = log[i].block;
    if (b.empty()) continue;
    char text[32];
    switch (b[0]) {
      case 0xE4: seq.push_back("window"); break;
      case 0xE6: std::snprintf(text, sizeof text, "reserve %d", b.size() > 11 ? b[11] : -1), seq.push_back(text); break;
      case 0xE7: std::snprintf(text, sizeof text, "release %d", b.size() > 11 ? b[11] : -1), seq.push_back(text); break;
      default: break;
    }
  }
  return seq;
}

TEST_F(JobTest, CommandSequenceOfFirstAndLaterPages) {
  const size_t from = scanner.CommandCount();
  ScanParameter p = Request(kModeGray, 8, 1);
  p.JobPages = 2;
  auto pages = RunJob(p);
  ASSERT_EQ(pages.size(), 2u);
  const std::vector<std::string> want = {"reserve 2", "window",  "reserve 0", "release 0",
                                         "window",    "reserve 0", "release 0", "release 2"};
  EXPECT_EQ(PageCommands(scanner, from), want);
}

// Continuous feeding: the device goes on with the next sheet by itself; the
// job ends when the feeder is empty after a page.
TEST_F(JobTest, ContinuousFeedingScansEverySheetInOneReservation) {
  Engine().ClearFeeder();
  Engine().StackTestSheets(3);
  const size_t from = scanner.CommandCount();
  ScanParameter p = Request(kModeGray, 8, 1);
  p.CtrlMode = 0x04;
  p.JobPages = 0;
  int32_t error = -1;
  std::vector<PageRead> pages = RunJob(p, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(pages.size(), 3u);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "page " << i + 1);
    EXPECT_TRUE(pages[i].endOfPage);
    EXPECT_EQ(pages[i].status, 0);
    EXPECT_EQ(pages[i].Count(kPacketEndOfPage), 1u);
    EXPECT_EQ(pages[i].front.size(), size_t(500) * 320);
    EXPECT_EQ(MarkOf(pages[i].front, p), int(scan::TestPageSide::MarkCode(uint32_t(i + 1), false)));
  }
  EXPECT_EQ(Engine().Stats().sheetsFed, 3u);
  const std::vector<std::string> want = {"reserve 2", "window", "reserve 0", "release 0", "release 2"};
  EXPECT_EQ(PageCommands(scanner, from), want);
  EXPECT_FALSE(context->io->LockHeld());
}

// A sheet with a fault the scan engine reports while the page is read.
struct EventRow {
  const char* name;
  const char* fault;  // a load-sheet option, or the named sense of the second block's read
  uint32_t extParam0;
  int32_t status;   // the page's error
  int32_t pending;  // the code held for the client
};

void PrintTo(const EventRow& row, std::ostream* os) { *os << row.name; }

class DeviceEvents : public JobTest, public ::testing::WithParamInterface<EventRow> {};

TEST_P(DeviceEvents, DuringAPage) {
  const EventRow& row = GetParam();
  if (std::strchr(row.fault, '=') || std::strcmp(row.fault, "blank") == 0 || std::strcmp(row.fault, "multifeed") == 0) {
    Engine().ClearFeeder();
    std::string out;
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", row.fault}, &out)) << out;
  } else {
    px::emu::Fault f = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, 0xA8, 0, 2);
    f.sense = *px::emu::SenseByName(row.fault);
    scanner.device->ArmFault(f);
  }
  ScanParameter p = Request(kModeGray, 8, 1);
  p.ExtParam0 = row.extParam0;
  ASSERT_TRUE(Start(p));
  PageRead r = ReadPage(Job());
  EXPECT_TRUE(r.endOfPage);
  EXPECT_EQ(r.status, row.status);
  EndPage(*context);
  EXPECT_EQ(context->lastError, row.status);
  // A message rides on the page's packets or on its end-of-job packet.
  const int32_t message = r.message ? r.message : context->pendingCode.load();
  EXPECT_EQ(row.pending ? message : 0, row.pending);
  EXPECT_FALSE(context->jobActive);
  EndJob(*context);
  EXPECT_FALSE(context->io->LockHeld());
}

const EventRow kEventRows[] = {
    {"MultifeedAsError", "multifeed-read=100", 0x10, HX_ERR_MULTIFEED, 0},
    {"MultifeedAsMessage", "multifeed-read=100", 0x00, 0, HX_ERR_MULTIFEED},
    // Found when the sheet is fed; the window without the immediate-report
    // bit holds it for the first image read.
    {"MultifeedDeferredFromTheWindowAsError", "multifeed", 0x10, HX_ERR_MULTIFEED, 0},
    {"MultifeedDeferredFromTheWindowAsMessage", "multifeed", 0x00, 0, HX_ERR_MULTIFEED},
    {"Jam", "jam=100", 0x10, HX_ERR_PAPER_JAM, 0},
    {"SkewAsMessage", "skew", 0x50, 0, HX_ERR_SKEW},
    {"SkewAsError", "skew", 0x10, HX_ERR_SKEW, 0},
    {"BlankPage", "blank", 0x10, 0, HX_ERR_CONDITION_8021},
};

INSTANTIATE_TEST_SUITE_P(Jobs, DeviceEvents, ::testing::ValuesIn(kEventRows),
                         [](const ::testing::TestParamInfo<EventRow>& row) { return std::string(row.param.name); });

TEST_F(JobTest, PagedStartWaitsForEachPagesStart) {
  ScanParameter p = Request(kModeGray, 8, 1);
  p.CtrlMode = 0x01;
  p.JobPages = 2;
  ASSERT_TRUE(Start(p));
  PageRead first = ReadPage(Job());
  EXPECT_TRUE(first.endOfPage);
  EndPage(*context);
  ASSERT_TRUE(context->jobActive);
  // The second page is not fed before its start.
  Sleep(50);
  EXPECT_EQ(Engine().Stats().sheetsFed, 1u);
  StartPage(*context);
  PageRead second = ReadPage(Job());
  EXPECT_EQ(second.front.size(), 500u * 320u);
  EXPECT_EQ(MarkOf(second.front, p), int(scan::TestPageSide::MarkCode(2, false)));
  EndPage(*context);
  EXPECT_FALSE(context->jobActive);
  EXPECT_TRUE(EndJob(*context));
}

TEST_F(JobTest, CancelBetweenPagedStartsWakesTheIoThread) {
  ScanParameter p = Request(kModeGray, 8, 1);
  p.CtrlMode = 0x01;
  p.JobPages = 3;
  ASSERT_TRUE(Start(p));
  ReadPage(Job());
  EndPage(*context);
  ASSERT_TRUE(context->jobActive);
  CancelJob(*context);
  // The IO thread ends the job without feeding another sheet.
  PacketHeader h{};
  ASSERT_TRUE(Job().frontReadPipe->Read(sizeof h, &h));
  EXPECT_EQ(h.Type, uint32_t(kPacketEndOfJob));
  EXPECT_EQ(h.blJobFinished, 1);
  EndJob(*context);
  EXPECT_FALSE(Job().ioThread.handle);
  EXPECT_EQ(Engine().Stats().sheetsFed, 1u);
}

TEST_F(JobTest, EndOfPageInsideABlockEndsThePageAtWholeLines) {
  Engine().ClearFeeder();
  std::string out;
  ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", "length=1.0"}, &out)) << out;
  ScanParameter p = Request(kModeGray, 8, 1);
  ASSERT_TRUE(Start(p));
  PageRead r = ReadPage(Job());
  EXPECT_TRUE(r.endOfPage);
  EXPECT_EQ(r.status, 0);
  // One inch of paper at 200 dpi, whole lines of 500 bytes.
  EXPECT_EQ(r.front.size(), size_t(500) * 200);
  const int mark = MarkOf(r.front, p);
  EXPECT_GE(mark, 0);
  EXPECT_EQ(mark % 2, 0);  // a front side
  EndPage(*context);
  EXPECT_EQ(context->lastError, 0);
  EndJob(*context);
}

// Mode 2 sends the next sheet's first data in the block that ended a page;
// the next page opens with those bytes.
TEST_F(JobTest, DuplexMode2CarriesTheRestOfABlockIntoTheNextPage) {
  Engine().SetDuplexTransferMode(2, 32);
  Engine().ClearFeeder();
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_TRUE(scanner.device->Control("load-sheet", {"test", "length=1.0"}, &out)) << out;
  }
  ScanParameter p = Request(kModeGray, 8, 4);
  p.JobPages = 4;
  int32_t error = -1;
  std::vector<PageRead> pages = RunJob(p, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(Engine().Stats().sheetsFed, 2u);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "page " << i + 1);
    const PageRead& r = pages[i];
    EXPECT_TRUE(r.endOfPage);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.front.empty());
    EXPECT_EQ(r.front.size() % 500, 0u);
    EXPECT_EQ(r.rear.size(), r.front.size());
    const uint32_t sheet = 1001 + uint32_t(i);  // the emulator numbers loaded test sheets from 1001
    EXPECT_EQ(MarkOf(r.front, p), int(scan::TestPageSide::MarkCode(sheet, false)));
    EXPECT_EQ(MarkOf(r.rear, p), int(scan::TestPageSide::MarkCode(sheet, true)));
  }
  EXPECT_EQ(pages[0].front.size(), pages[1].front.size());
}

TEST_F(JobTest, OpenEndedPageEndsWithThePaper) {
  ScanParameter p = Request(kModeGray, 8, 1);
  p.Length = kOpenEndedLines;
  p.LineNum = kOpenEndedLines;
  ASSERT_TRUE(Start(p));
  EXPECT_TRUE(Job().endless);
  EXPECT_EQ(Job().pageBytes, 0x400000);
  PageRead r = ReadPage(Job());
  EXPECT_TRUE(r.endOfPage);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.front.size(), size_t(500) * 2200);  // 11 inches of paper at 200 dpi
  EXPECT_EQ(MarkOf(r.front, p), int(scan::TestPageSide::MarkCode(1, false)));
  EndPage(*context);
  EXPECT_TRUE(EndJob(*context));
}

// Open-ended duplex sheets whose sides come interleaved: the de-duplex
// thread lets the rear side's pipe grow, asking whether a piece fits while
// the client reads the sheet before; every side comes whole.
TEST_F(JobTest, OpenEndedInterleavedDuplexSheetsComeWhole) {
  Engine().SetDuplexTransferMode(3, 32);
  Engine().ClearFeeder();
  Engine().StackTestSheets(2);
  ScanParameter p = Request(kModeGray, 8, 4);
  p.Length = kOpenEndedLines;
  p.LineNum = kOpenEndedLines;
  p.JobPages = 4;  // both sides count
  std::vector<PageRead> pages = RunJob(p);
  ASSERT_EQ(pages.size(), 2u);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sheet " << i + 1);
    const PageRead& r = pages[i];
    EXPECT_TRUE(r.endOfPage);
    EXPECT_EQ(r.status, 0);
    // 11 inches of paper at 200 dpi, and the rest of the 32-line chunk the
    // scanner had begun.
    EXPECT_EQ(r.front.size(), size_t(500) * 2208);
    EXPECT_EQ(r.rear.size(), r.front.size());
    EXPECT_EQ(MarkOf(r.front, p), int(scan::TestPageSide::MarkCode(uint32_t(i + 1), false)));
    EXPECT_EQ(MarkOf(r.rear, p), int(scan::TestPageSide::MarkCode(uint32_t(i + 1), true)));
  }
}

TEST_F(JobTest, ShortCalibrationRasterFailsTheJob) {
  px::emu::Fault shortRaster = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, 0xA8, 0x61);
  shortRaster.sense = *px::emu::SenseByName("invalid");
  shortRaster.bytes = 1000;
  scanner.device->ArmFault(shortRaster);
  RunFailedPage(Request(kModeGray, 8, 1));
  auto log = scanner.device->CommandLog();
  EXPECT_EQ(CountCommands(log, 0, 0xAA, 0x82), 0u);  // no shading from a part of a raster
}

TEST_F(JobTest, CancelMidPageEndsThePageAndTheJob) {
  ScanParameter p = Request(kModeGray, 8, 1, 300);
  p.Width = 2550, p.Length = 3300;
  p.PixelNum = 2550, p.LineNum = 3300, p.BytesPerLine = 2550;
  ASSERT_TRUE(Start(p));
  CancelJob(*context);
  PageRead r = ReadPage(Job());
  EXPECT_EQ(r.status, HX_ERR_READ_ABORTED);
  EXPECT_TRUE(r.endOfPage);
  EXPECT_LT(r.front.size(), size_t(2550) * 3300);
  EndPage(*context);
  EXPECT_FALSE(context->jobActive);
  EndJob(*context);
  EXPECT_FALSE(context->io->LockHeld());
  // The next job scans.
  auto pages = RunJob(Request(kModeGray, 8, 1));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 0);
}

// A cancel (HXStopScan control 1) from a second thread is ordered after
// the client's thread by nothing but the driver's cancel lock: the test's
// signal to it orders nothing (a relaxed store), so ThreadSanitizer reports
// whatever the cancel reads that the client's thread wrote outside that
// lock - the job's flags at its start, the count of a page's start.
TEST_F(JobTest, CancelFromASecondThreadReadsOnlyWhatTheCancelLockOrders) {
  for (const bool pageStarted : {false, true}) {
    SCOPED_TRACE(pageStarted ? "after a page's start" : "after the job's start, before a page");
    ScanParameter p = Request(kModeGray, 8, 1);
    p.CtrlMode = 0x01;  // paged start: a cancel sets the start-scan event
    p.JobPages = 2;
    context->model->SetClientParameters(p);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
      EXPECT_EQ(HXStopScan(0, &handle, 1), 0);
    });
    const bool started = BatchScan(*context);
    if (started && pageStarted) StartPage(*context);
    go.store(true, std::memory_order_relaxed);
    canceller.join();
    ASSERT_TRUE(started);
    // Before a page there is nothing to cancel.
    EXPECT_EQ(Job().Cancelled(), pageStarted);
    if (pageStarted) {
      EXPECT_EQ(ReadPage(Job()).status, HX_ERR_READ_ABORTED);
      EndPage(*context);
    }
    EndJob(*context);
    EXPECT_FALSE(context->jobActive);
  }
}

TEST_F(JobTest, UnplugMidPageReachesThePacketsAndReplugScansAgain) {
  ScanParameter p = Request(kModeGray, 8, 1, 300);
  p.Width = 2550, p.Length = 3300;
  p.PixelNum = 2550, p.LineNum = 3300, p.BytesPerLine = 2550;
  px::emu::Fault vanish = px::emu::Fault::On(px::emu::Fault::Kind::kVanish, 0xA8, 0, 3);
  vanish.bytes = 1000;
  scanner.device->ArmFault(vanish);
  ASSERT_TRUE(Start(p));
  PageRead r = ReadPage(Job());
  EXPECT_NE(r.status, 0);
  EndPage(*context);
  EXPECT_FALSE(context->jobActive);
  EndJob(*context);
  EXPECT_FALSE(context->io->LockHeld());
  EXPECT_FALSE(Job().ioThread.handle);
  scanner.Unplug();
  ASSERT_TRUE(scanner.Replug());
  // The job left the lock free: lldcore, as the host service runs it,
  // gets it at once.
  setenv("PX_SESSION_ID", "0", 1);
  const pid_t child = px::test::StartChild("lldcore_lock", {scanner.path, "try"});
  unsetenv("PX_SESSION_ID");
  EXPECT_EQ(px::test::WaitChild(child), 0);
  // The client opens the scanner again, as after any removal.
  ASSERT_EQ(HXTerminateDriver(0), 0);
  ASSERT_EQ(HXInitializeDriver(0x0102), 0);
  ASSERT_EQ(HXInitializeDevice(0, nullptr, &handle), 0);
  context = g_pDeviceManager->FindContext(handle);
  ASSERT_NE(context, nullptr);
  auto pages = RunJob(Request(kModeGray, 8, 1));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 0);
  EXPECT_EQ(pages[0].front.size(), 500u * 320u);
}

// The read-back job: the device hands the client's own image back as the
// page, with no sheet fed, and then tells its image information.
class ReadBackJob : public JobTest {
 protected:
  Bytes Image() const {
    Bytes image(size_t(500) * 320);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 ^ i >> 9);
    return image;
  }
  // The client sends its image as a client does: its information, then
  // its data in two pieces.
  void SendImage(const Bytes& image) {
    ImageInfo info{};
    info.Version = 200;
    info.Size = sizeof info;
    info.ImageMode = 2;
    info.ImageWidth = 500;
    info.ImageHeight = 320;
    info.BitsPerPixel = 8;
    ASSERT_EQ(HXSendImageInfo(0, &handle, &info), 0);
    ASSERT_EQ(HXStartSend(0, &handle), 0);
    const int32_t half = int32_t(image.size() / 2);
    ASSERT_EQ(HXSendImageData(0, &handle, image.data(), half), 0);
    ASSERT_EQ(HXSendImageData(0, &handle, image.data() + half, int32_t(image.size()) - half), 0);
    ASSERT_EQ(HXStopSend(0, &handle), 0);
  }
};

TEST_F(ReadBackJob, TheSentImageComesBackAsThePage) {
  const Bytes image = Image();
  SendImage(image);
  const size_t from = scanner.CommandCount();
  int32_t error = -1;
  std::vector<PageRead> pages = RunJob(Request(kModeGray, 8, 1), &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].endOfPage);
  EXPECT_EQ(pages[0].status, 0);
  EXPECT_TRUE(pages[0].front == image);
  EXPECT_EQ(Engine().Stats().sheetsFed, 0u);
  EXPECT_TRUE(Job().readBackData.empty());
  const std::vector<std::string> want = {"reserve 2", "window", "reserve 3", "release 3", "release 2"};
  EXPECT_EQ(PageCommands(scanner, from), want);
  EXPECT_TRUE(scanner.device->LastSent(0) == image);
  const Bytes info = scanner.device->LastSent(0x9A);
  ASSERT_EQ(info.size(), 36u);
  EXPECT_EQ(ReadBE32(&info[8]), 500u);
  EXPECT_EQ(ReadBE32(&info[16]), 160000u);
  // The device tells the image's information after the release.
  uint8_t result[36] = {};
  ASSERT_EQ(Engine().Read(scan::kDataReadBackResult, result).bytes, sizeof result);
  EXPECT_EQ(ReadBE32(result + 4), 500u);
  EXPECT_EQ(ReadBE32(result + 8), 320u);
  EXPECT_EQ(ReadBE32(result + 12), 160000u);
  EXPECT_EQ(ReadBE32(result + 20), 500u);  // bytes per line
  // The next job without an image scans paper again.
  pages = RunJob(Request(kModeGray, 8, 1), &error);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(MarkOf(pages[0].front, Request(kModeGray, 8, 1)), int(scan::TestPageSide::MarkCode(1, false)));
}

// A read-back job whose set-up fails: the image is withdrawn with control 3
// and its information read back into the context.
TEST_F(ReadBackJob, AFailedSetupWithdrawsTheImageAndTakesItsInformation) {
  SendImage(Image());
  px::emu::Fault fault = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, 0xAA, 0x81);
  fault.sense = *px::emu::SenseByName("invalid");
  scanner.device->ArmFault(fault);
  const size_t from = scanner.CommandCount();
  RunFailedPage(Request(kModeGray, 8, 1));
  const std::vector<std::string> want = {"reserve 2", "window", "release 3", "release 2"};
  EXPECT_EQ(PageCommands(scanner, from), want);
  px::MutexLock guard(Job().shared.lock);
  EXPECT_EQ(context->pageImage.width, 500u);
  EXPECT_EQ(context->pageImage.height, 320u);
  EXPECT_EQ(context->pageImage.size, 160000u);
}

// The background raster: read once per geometry, its middle half gives the
// padding colour of each side (the emulator's backing plate), in the
// client's format.
TEST_F(JobTest, BackgroundRasterGivesThePaddingColours) {
  struct Row {
    const char* name;
    uint32_t mode;
    uint8_t bpp;
    uint16_t method;
    uint8_t front[3], rear[3];
  };
  const Row rows[] = {
      {"gray simplex", kModeGray, 8, 1, {208, 208, 208}, {208, 208, 208}},
      {"colour duplex", kModeColor, 24, 4, {208, 208, 208}, {200, 202, 206}},
  };
  Engine().SetDuplexTransferMode(0, 32);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int run = 0; run < 2; ++run) {
      Engine().StackTestSheets(2);
      const size_t from = scanner.CommandCount();
      std::vector<PageRead> pages = RunJob(Request(r.mode, r.bpp, r.method));
      ASSERT_EQ(pages.size(), 1u);
      EXPECT_EQ(Bytes(Job().padding[0], Job().padding[0] + 3), Bytes(r.front, r.front + 3));
      EXPECT_EQ(Bytes(Job().padding[1], Job().padding[1] + 3), Bytes(r.rear, r.rear + 3));
      // The second job of the same geometry keeps the raster.
      EXPECT_EQ(CountCommands(scanner.device->CommandLog(), from, 0xA8, 0x9B), run == 0 ? 1u : 0u);
    }
  }
  // Bi-level: the gamma rule in the client's format (level 220 is light:
  // white, 0 in the client's bi-level bytes).
  std::vector<PageRead> pages = RunJob(Request(kModeLineart, 1, 1));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(Job().padding[0][0], 0);
}

// At debug level 1 the set-up exports and the job's start log every field
// of the records they take, in the fields' own formats.
class LoggingJobTest : public JobTest {
 protected:
  LoggingJobTest() : JobTest(WithImageProcessing()) { classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0}); }
  ~LoggingJobTest() override { classic_test::DeleteDebugKey(); }
  static px::emu::Px480nOptions WithImageProcessing() {
    px::emu::Px480nOptions o;
    o.imageProcessing = true;
    return o;
  }
};

TEST_F(LoggingJobTest, SetupExportsAndTheJobLogEveryField) {
  ScanParameter p = Request(kModeGray, 8, 1);
  p.Threshold = 77;
  ASSERT_EQ(HXSetParameter(0, &handle, &p), 0);
  ASSERT_TRUE(Start(p));
  ReadPage(Job());
  EndPage(*context);
  EndJob(*context);
  HWImageProcParam hw{};
  hw.Version = 200;
  hw.Size = sizeof hw;
  hw.BlurLevel = 2;
  hw.CropDeskewMarginLeft.Value = 0x83;  // -3
  hw.ImageWidthResize = 1234;
  ASSERT_EQ(HXSetHWProcess(0, &handle, &hw, 0), 0);
  const auto lines = classic_test::ReadLines(classic_test::PrivateFolder() + "HXDrv.txt");
  auto has = [&](const std::string& text) { return classic_test::HasLineEnding(lines, text); };
  auto count = [&](const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(prefix) != std::string::npos;
    return n;
  };
  // The client's record, and the device's parameters at the job's start.
  EXPECT_EQ(count("AP.ScanParameter."), 39u);
  EXPECT_TRUE(has("AP.ScanParameter.Threshold = 77"));
  EXPECT_TRUE(has("AP.ScanParameter.ScanMode = 0x00000002"));
  EXPECT_TRUE(has("AP.ScanParameter.ExtParam0 = 0x00000010"));
  EXPECT_EQ(count("IO.ScanParameter."), 39u);
  EXPECT_TRUE(has("IO.ScanParameter.Threshold = 77"));
  EXPECT_TRUE(has("IO.ScanParameter.Compression = 0x0000"));
  EXPECT_EQ(count("AP.HWImageProcParam."), 22u);
  EXPECT_TRUE(has("AP.HWImageProcParam.BlurLevel              = 2"));
  EXPECT_TRUE(has("AP.HWImageProcParam.CropDeskewMarginLeft   = -3"));
  EXPECT_TRUE(has("AP.HWImageProcParam.ImageWidthResize       = 1234"));
}

// At debug level 3 the calibration, background and raw IO dumps land in the
// private dump folder, readable by the user only.
class DumpingJobTest : public JobTest {
 protected:
  DumpingJobTest() { classic_test::WriteDebugKey({.debugLevel = 3, .buffered = 0}); }
  ~DumpingJobTest() override { classic_test::DeleteDebugKey(); }
};

TEST_F(DumpingJobTest, CalibrationAndBackgroundDumpsArePrivate) {
  std::vector<PageRead> pages = RunJob(Request(kModeGray, 8, 1));
  ASSERT_EQ(pages.size(), 1u);
  const std::string folder = classic_test::PrivateFolder();
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"CaliRaw.txt", "Cali.Raw", "CaliH.Raw", "CaliF.Raw", "ReadBackground.txt",
                           "ReadBackground_Front.raw", "ReadBackgroundDe_Front.raw", "ReadBackgroundOut_Front.raw",
                           "ReadBackgroundOut.txt", "-IORawFront001.raw"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::stat((folder + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);
  }
  const std::vector<std::string> text = classic_test::ReadLines(folder + "CaliRaw.txt");
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text[0], "CaliRaw");
  EXPECT_EQ(text[1], "byte per pixel = 1");
  // The background raster: one line of 500 gray pixels, kept as processed.
  EXPECT_EQ(classic_test::ReadLines(folder + "ReadBackgroundOut.txt"), std::vector<std::string>{"500 x 1"});
  ASSERT_EQ(::stat((folder + "ReadBackgroundOut_Front.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 500);
}

// The PX480n scans a bi-level page in 8-bit gray (its model's capability
// 30): the device gets a gray window and one gamma table, and the
// image-processing thread makes the client's bi-level lines from the gray
// ones.  (No model of this driver scans a gray page in colour.)
TEST_F(JobTest, BilevelFromAGrayWindow) {
  struct Row {
    const char* name;
    uint32_t mode;
  };
  const Row rows[] = {{"line art", kModeLineart}, {"halftone", kModeHalftone}, {"error diffusion", kModeErrorDiffusion}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine().ClearFeeder();
    Engine().StackTestSheets(1);
    const size_t from = scanner.CommandCount();
    const ScanParameter p = Request(row.mode, 1, 1);
    int32_t error = -1;
    std::vector<PageRead> pages = RunJob(p, &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_TRUE(Engine().Window());
    EXPECT_EQ(Engine().Window()->bytesPerLine, p.PixelNum);
    EXPECT_EQ(CountCommands(scanner.device->CommandLog(), from, 0xAA, 0x81), 1u);
    EXPECT_EQ(pages[0].status, 0);
    EXPECT_EQ(pages[0].front.size(), size_t(p.BytesPerLine) * p.LineNum);
    EXPECT_EQ(MarkOf(pages[0].front, p), int(scan::TestPageSide::MarkCode(1, false)));
  }
}

// A scanner whose inquiry offers YCC 4:2:0 (byte 93 bit 7) and scans RGB
// for it (byte 52 bit 2 clear).
class Ycc420FromRgbJobTest : public JobTest {
 protected:
  Ycc420FromRgbJobTest() : JobTest(Ycc420Inquiry()) {}
  static px::emu::Px480nOptions Ycc420Inquiry() {
    px::emu::Px480nOptions o;
    o.classicInquiry.ycc420 = true;
    return o;
  }
};

// A client's YCC 4:2:0 from a scanner that scans RGB in its place: the
// driver makes the client's blocks of two lines from the RGB lines, also
// where a read of the device holds an odd count of lines (504 pixels: 173
// lines a read), so that every block pairs the page's own lines.
TEST_F(Ycc420FromRgbJobTest, Ycc420FromAnRgbWindow) {
  std::string out;
  ASSERT_TRUE(scanner.device->Control("stack-sheets", {"2", "same"}, &out)) << out;
  ScanParameter p = Request(kModeYcc420, 12, 1);
  p.PixelNum = 504;
  p.Width = 756;
  p.BytesPerLine = 756;
  ASSERT_EQ(FindParameterError(*context->model, p), nullptr);
  int32_t error = -1;
  std::vector<PageRead> ycc = RunJob(p, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(ycc.size(), 1u);
  ASSERT_TRUE(Engine().Window());
  EXPECT_EQ(Engine().Window()->bytesPerLine, 504u * 3);
  ASSERT_EQ(ycc[0].front.size(), size_t(p.LineNum) * p.BytesPerLine);
  // The same sheet again in RGB, made 4:2:0 in one piece: the same blocks.
  ScanParameter rgb = p;
  rgb.ScanMode = kModeColor;
  rgb.BitsPerPixel = 24;
  rgb.BytesPerLine = 504 * 3;
  std::vector<PageRead> colour = RunJob(rgb, &error);
  ASSERT_EQ(colour.size(), 1u);
  ASSERT_EQ(colour[0].front.size(), size_t(p.LineNum) * rgb.BytesPerLine);
  IPRgbToYccParam y{};
  y.Pixel = 504;
  y.fYCCRPart = 0.299;
  y.fYCCGPart = 0.587;
  y.fYCCBPart = 0.114;
  const IPStageItem item{IP_COLOR24_TO_Q5YCC, &y};
  CImageProcess pipeline;
  ASSERT_TRUE(pipeline.Create(1, &item));
  const uint8_t* expected = nullptr;
  size_t expectedLen = 0;
  ASSERT_TRUE(pipeline.Process(colour[0].front.data(), colour[0].front.size(), &expected, &expectedLen));
  ASSERT_EQ(expectedLen, ycc[0].front.size());
  EXPECT_EQ(std::memcmp(ycc[0].front.data(), expected, expectedLen), 0);
}

// The device refuses to hand the image back: the job ends without a page
// and with the device's error, not as a success.
TEST_F(ReadBackJob, ARefusedReservationEndsTheJobWithItsError) {
  SendImage(Image());
  px::emu::Fault fault = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, 0xE6, -1, 2);
  fault.sense = *px::emu::SenseByName("invalid");
  scanner.device->ArmFault(fault);
  ASSERT_TRUE(Start(Request(kModeGray, 8, 1)));
  // The page winds down to the end-of-job packet and takes its error.
  EndPage(*context);
  EXPECT_NE(context->lastError, 0);
  EXPECT_FALSE(context->jobActive);
  EXPECT_FALSE(EndJob(*context));
  EXPECT_EQ(Engine().Stats().sheetsFed, 0u);
  EXPECT_FALSE(context->io->LockHeld());
}

TEST_F(JobTest, TenJobsLeaveNothingBehind) {
  for (int i = 0; i < 10; ++i) {
    Engine().StackTestSheets(2);
    Engine().SetDuplexTransferMode(i % 2 ? 3 : 0, 32);
    auto pages = RunJob(Request(kModeGray, 8, 4));
    ASSERT_EQ(pages.size(), 1u) << i;
    ScanJob& j = Job();
    EXPECT_FALSE(j.ioThread.handle || j.deDuplexThread.handle || j.imageThread.handle);
    EXPECT_FALSE(j.frontIO || j.rearIO || j.frontRead || j.rearRead || j.frontDeDuplex || j.rearDeDuplex);
    EXPECT_EQ(j.startScanEvent, nullptr);
    // The IO and AP buffers stay for the next job, sized for the last one.
    EXPECT_EQ(j.ioBuffer.size(), size_t(16) * j.ioBlockSize) << i;
    EXPECT_TRUE(j.apBuffer && j.apBufferSize == size_t(j.apBytes)) << i;
    EXPECT_FALSE(context->io->LockHeld());
  }
  ReleaseJobBuffers(*context);
  EXPECT_TRUE(Job().ioBuffer.empty());
  EXPECT_FALSE(Job().apBuffer);
}

}  // namespace
