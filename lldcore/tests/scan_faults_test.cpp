// A scanner that answers image reads badly, in the middle of a job: data
// phases cut inside a line or longer than asked, an early end of page with
// counts that make no sense, unknown sense, a stalled or silent pipe, a
// device that goes away.  Each job ends with a clear code or goes on, the
// blocks delivered before the fault stay exactly what a clean job delivers,
// and the scanner takes the next job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HexlorErrors.h"
#include "lldcore/LLDError.h"
#include "ScanTestSupport.h"
#include "platform/clock.h"

namespace {

using px::emu::Fault;
using scantest::Block;
using scantest::EmulatedScanner;
using scantest::ScanSetup;

constexpr int kOpRead = 0xA8;
constexpr int kTypeImage = 0x00;
// Grey at 200 dpi on a 2.5 x 2 inch frame: 500-byte lines, 400 per side,
// 32 lines a block.
constexpr uint32_t kLineBytes = 500;
constexpr uint32_t kSideLines = 400;
constexpr size_t kCapacity = 32 * kLineBytes;
// The image read that goes wrong.
constexpr uint32_t kFaultyRead = 3;

Fault ImageFault(Fault::Kind kind, uint32_t bytes = 0) {
  Fault f = Fault::On(kind, kOpRead, kTypeImage, kFaultyRead);
  f.bytes = bytes;
  return f;
}

// The end of the page, early, with what the scanner says about it.
Fault EarlyEnd(uint32_t bytes, uint32_t information, uint32_t width, uint32_t lines) {
  Fault f = ImageFault(Fault::Kind::kCheckCondition, bytes);
  f.sense.key = px::emu::sense::kKeyMediumError;
  f.sense.asc = px::emu::sense::kAscVendor;
  f.sense.ascq = px::emu::sense::kAscqEndOfPage;
  f.sense.information = information;
  f.sense.vendorA = width;
  f.sense.vendorB = lines;
  return f;
}

Fault Sensed(uint8_t key, uint8_t asc, uint8_t ascq) {
  Fault f = ImageFault(Fault::Kind::kCheckCondition);
  f.sense.key = key;
  f.sense.asc = asc;
  f.sense.ascq = ascq;
  return f;
}

ScanSetup JobSetup(bool jpeg) {
  ScanSetup s;
  s.jpeg = jpeg;
  return s;
}

long Number(const std::wstring& doc, const wchar_t* name) {
  const std::wstring text = scantest::Element(doc, name);
  return text.empty() ? -1 : std::stol(text);
}

// Reads a whole job; the call that meets the fault runs at `scale` so that a
// silent scanner's minute passes quickly.
std::vector<Block> ReadJob(EmulatedScanner& scanner, uint64_t handle, size_t faultyCall, int scale) {
  std::vector<Block> blocks;
  for (size_t call = 1; call < 200; ++call) {
    if (call == faultyCall) px::SetTimeScale(scale);
    blocks.push_back(scanner.Read(handle, kCapacity));
    px::SetTimeScale(1);
    if (!blocks.back().ok || blocks.back().boundary == 6) break;
  }
  return blocks;
}

size_t Pages(const std::vector<Block>& blocks) {
  size_t pages = 0;
  for (const Block& b : blocks) pages += b.ok && b.boundary >= 3;
  return pages;
}

struct Row {
  const char* name;
  Fault fault;
  LLDError error;  // 0: the job goes on to its end
  bool jpeg = false;
  bool gone = false;  // the scanner went away: no next job on it
  int scale = 1;
  uint32_t faultyRead = kFaultyRead;  // the image read of the job that goes wrong
  uint32_t failsLater = 0;  // the read that fails comes this many reads after the fault
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ScanFaults : public ::testing::TestWithParam<Row> {};

TEST_P(ScanFaults, BlocksBeforeTheFaultStayAndTheJobEndsClearly) {
  const Row& row = GetParam();
  // The job as a sound scanner delivers it.
  std::vector<Block> clean;
  {
    EmulatedScanner scanner;
    scanner.Engine().StackTestSheets(2);
    const uint64_t handle = scanner.Open();
    ASSERT_TRUE(scanner.Lock(handle).ok);
    ASSERT_EQ(scanner.Configure(handle, JobSetup(row.jpeg)), 0u);
    clean = ReadJob(scanner, handle, 0, 1);
    ASSERT_TRUE(clean.back().ok);
    ASSERT_EQ(Pages(clean), 2u);
    scanner.Close(handle);
  }

  EmulatedScanner scanner;
  scanner.Engine().StackTestSheets(2);
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  ASSERT_EQ(scanner.Configure(handle, JobSetup(row.jpeg)), 0u);
  Fault fault = row.fault;
  fault.nth = row.faultyRead;
  scanner.Device().ArmFault(fault);
  // A JPEG side opens with its header, which costs no device read.
  const size_t faultyCall = row.faultyRead + row.failsLater + (row.jpeg ? 1 : 0);
  const std::vector<Block> blocks = ReadJob(scanner, handle, faultyCall, row.scale);
  ASSERT_GE(blocks.size(), faultyCall);

  for (size_t i = 0; i + 1 < faultyCall; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    ASSERT_TRUE(blocks[i].ok);
    EXPECT_EQ(blocks[i].data, clean[i].data);
    EXPECT_EQ(blocks[i].boundary, clean[i].boundary);
    EXPECT_EQ(blocks[i].meta, clean[i].meta);
  }
  const Block& hit = blocks[faultyCall - 1];
  if (row.error != 0) {
    EXPECT_EQ(blocks.size(), faultyCall) << "the job ends with the call that met the fault";
    EXPECT_FALSE(hit.ok);
    EXPECT_EQ(hit.error, row.error);
    EXPECT_EQ(hit.boundary, 6u);
    EXPECT_TRUE(hit.data.empty());
  } else {
    EXPECT_TRUE(blocks.back().ok) << blocks.back().error;
    EXPECT_EQ(blocks.back().boundary, 6u);
    EXPECT_EQ(Pages(blocks), 2u);
    if (row.jpeg) {
      // The scanner's counts at the side's end reach the host, never beyond
      // the window.
      EXPECT_EQ(hit.boundary, 3u);
      EXPECT_LE(Number(hit.meta, L"Width"), long{kLineBytes});
      EXPECT_LE(Number(hit.meta, L"Length"), long{kSideLines});
    } else {
      EXPECT_EQ(hit.data.size() % kLineBytes, 0u) << "whole lines only";
      EXPECT_EQ(Number(hit.meta, L"NumberOfLines") * long{kLineBytes}, long(hit.data.size()));
    }
  }
  if (row.gone) {
    scanner.Close(handle);
    return;
  }

  // The scanner takes the next job as if nothing had happened.
  scanner.Device().ClearFaults();
  scanner.Engine().ClearFeeder();
  scanner.Engine().StackTestSheets(1);
  const std::vector<Block> next = ReadJob(scanner, handle, 0, 1);
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(next.back().ok) << next.back().error;
  EXPECT_EQ(next.back().boundary, 6u);
  EXPECT_EQ(Pages(next), 1u);
  scanner.Close(handle);
}

const Row kRows[] = {
    // Data phases with good status that do not carry what was asked.
    {"CutInsideALine", ImageFault(Fault::Kind::kShortData, 700), LLDERR_LLD_FAILURE},
    {"CutAfterWholeLines", ImageFault(Fault::Kind::kShortData, 2 * kLineBytes), 0},
    {"EmptyDataPhase", ImageFault(Fault::Kind::kShortData, 0), kHexlorUnknownError},
    {"MoreThanAsked", ImageFault(Fault::Kind::kLongData, 100), kHexlorUnknownError},
    // The page ends early, with counts that do not fit what arrived.
    {"EarlyEndInsideALine", EarlyEnd(700, 700, 0xFFFFFFFFu, 0xFFFFFFFFu), 0},
    {"EarlyEndResidueBeyondTheRead", EarlyEnd(1000, 0xFFFFFFFFu, 0, 0), 0},
    {"EarlyEndNothingDelivered", EarlyEnd(0, 0, 0, 0), 0},
    {"JpegEndWithAbsurdCounts", EarlyEnd(600, 600, 0xFFFFFFFFu, 0xFFFFFFFFu), 0, true, false, 1, 1},
    // Sense the driver knows, and sense it does not.
    {"Jam", Sensed(px::emu::sense::kKeyMediumError, 0x80, px::emu::sense::kAscqJam), 8},
    {"UnknownSense", Sensed(0xE, 0x55, 0x66), kHexlorUnknownError},
    // A scanner that lost power (or was reset) since it took the page holds
    // none, and refuses the page's next read as out of sequence: the job
    // says the scanner was reset, not that a parameter was bad.
    {"PageLostToAReset", Sensed(px::emu::sense::kKeyIllegalRequest, 0x2C, 0x00), kHexlorReset},
    {"PowerLostBetweenReads", ImageFault(Fault::Kind::kPowerCycle), kHexlorReset, false, false, 1, kFaultyRead - 1, 1},
    // Pipes that stop answering.
    {"Stall", ImageFault(Fault::Kind::kStall), kHexlorCannotConnect},
    {"Silent", ImageFault(Fault::Kind::kNoAnswer), kHexlorTimeoutExpired, false, false, 200},
    {"GoneInsideTheBlock", ImageFault(Fault::Kind::kVanish, 3 * kLineBytes), kHexlorCannotConnect, false, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScanFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& test) { return std::string(test.param.name); });

// The duplex transfer mode's chunk of lines as the scanner reports it: none
// at all in one job, the most a page could hold in the next.  The chunk the
// host is told never drops to zero, and both jobs end sound.
TEST(ScanFaultsDuplex, ChunkLinesOfNoneOrAllChangingBetweenJobs) {
  EmulatedScanner scanner;
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  ScanSetup setup = JobSetup(false);
  setup.duplex = true;
  ASSERT_EQ(scanner.Configure(handle, setup), 0u);
  constexpr int kTypeDuplexMode = 0xB2;
  for (const uint16_t lines : {uint16_t{0}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(lines);
    scanner.Engine().ClearFeeder();
    scanner.Engine().StackTestSheets(1);
    Fault f = Fault::On(Fault::Kind::kPatch, kOpRead, kTypeDuplexMode);
    f.patchAt = 5;
    f.patch = {uint8_t(lines >> 8), uint8_t(lines)};
    scanner.Device().ArmFault(f);
    const std::vector<Block> blocks = ReadJob(scanner, handle, 0, 1);
    ASSERT_FALSE(blocks.empty());
    EXPECT_TRUE(blocks.back().ok) << blocks.back().error;
    EXPECT_EQ(blocks.back().boundary, 6u);
    EXPECT_EQ(Pages(blocks), 1u);
    EXPECT_EQ(Number(blocks.front().meta, L"LinesPerSide"), lines == 0 ? 1 : long{lines});
  }
  scanner.Close(handle);
}

}  // namespace
