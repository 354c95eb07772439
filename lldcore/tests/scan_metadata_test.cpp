// The metadata of every block of real jobs, read as the host reads it: each
// block placed where its offsets say, its counts matching the bytes it
// carries, and the last block of each side giving the side's whole size.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ScanTestSupport.h"
#include "platform/textconv.h"

namespace {

using scantest::Block;
using scantest::Element;
using scantest::EmulatedScanner;
using scantest::ScanSetup;

// Returns -1 when the element is missing or empty, so a test can assert that an element is absent,
// such as NumberOfLines for JPEG. Text that std::stol cannot parse throws and fails the test.
long Number(const std::wstring& doc, const wchar_t* name) {
  const std::wstring text = Element(doc, name);
  return text.empty() ? -1 : std::stol(text);
}

// duplexMode is handed to SetDuplexTransferMode with 32 chunk lines; capacity is the buffer size
// offered to every read of the job.
struct JobRow {
  const char* name;
  ScanSetup setup;
  uint8_t duplexMode;
  size_t capacity;
};

void PrintTo(const JobRow& row, std::ostream* os) { *os << row.name; }

class BlockMetaData : public ::testing::TestWithParam<JobRow> {};

TEST_P(BlockMetaData, PlacesEveryBlockOfTheJob) {
  const JobRow& row = GetParam();
  EmulatedScanner scanner;
  scanner.Engine().SetDuplexTransferMode(row.duplexMode, 32);
  scanner.Engine().StackTestSheets(2);
  const uint64_t handle = scanner.Open();
  ASSERT_TRUE(scanner.Lock(handle).ok);
  ASSERT_EQ(scanner.Configure(handle, row.setup), 0u);
  const std::vector<Block> blocks = scanner.ReadJob(handle, row.capacity);
  ASSERT_FALSE(blocks.empty());
  ASSERT_TRUE(blocks.back().ok) << blocks.back().error;
  ASSERT_EQ(blocks.back().boundary, 6u);
  const auto window = scanner.Engine().Window();
  ASSERT_TRUE(window.has_value());

  // Only uncompressed duplex in transfer mode 3 sends both sides in one stream. Its blocks name
  // the side "Both" and carry front and back lines together, which is why the length check below
  // halves the line count.
  const bool interleaved = row.setup.duplex && !row.setup.jpeg && row.duplexMode == 3;
  long page = 1;
  // Per side word: lines and bytes so far on this page, and whether its
  // last block went by.
  struct SideSoFar {
    long lines = 0, bytes = 0;
    bool ended = false;
  };
  // Keyed by the Side text and cleared at each page boundary, so offsets and counts restart at
  // zero for every side of every page.
  std::map<std::wstring, SideSoFar> sides;
  size_t n = 0;
  for (const Block& b : blocks) {
    SCOPED_TRACE("block " + std::to_string(n++));
    const std::wstring& doc = b.meta;
    const std::wstring side = Element(doc, L"Side");
    EXPECT_EQ(Number(doc, L"Page"), page);
    EXPECT_EQ(Element(doc, L"ScanMode"), row.setup.duplex ? L"Duplex" : L"Simplex");
    EXPECT_EQ(side == L"Both", interleaved) << px::WideToUtf8(side);
    SideSoFar& so = sides[side];
    EXPECT_FALSE(so.ended) << "a block after the side's last one";
    const long size = static_cast<long>(b.data.size());
    EXPECT_EQ(Number(doc, L"NumberOfBytes"), size);
    // A block's ByteOffset must equal the bytes already delivered for the same side on this page,
    // so no block overlaps or leaves a gap.
    EXPECT_EQ(Number(doc, L"ByteOffset"), so.bytes);
    if (row.setup.jpeg) {
      EXPECT_EQ(Element(doc, L"Compression"), L"JPG");
      EXPECT_EQ(Number(doc, L"NumberOfLines"), -1);
      EXPECT_EQ(Number(doc, L"BytesPerLine"), -1);
      // JPEG blocks have no lines, so LineOffset counts bytes, the same as ByteOffset.
      EXPECT_EQ(Number(doc, L"LineOffset"), so.bytes);
    } else {
      const long lineBytes = Number(doc, L"BytesPerLine");
      EXPECT_EQ(lineBytes, long{window->bytesPerLine});
      EXPECT_EQ(Number(doc, L"NumberOfLines") * lineBytes, size);
      EXPECT_EQ(Number(doc, L"LineOffset"), so.lines);
      // Width is in pixels: for example, 500 bytes at 8 bits per pixel gives 500, and 1500 bytes
      // at 24 bits also gives 500.
      EXPECT_EQ(Number(doc, L"Width"), lineBytes * 8 / Number(doc, L"BitsPerPixel"));
      so.lines += Number(doc, L"NumberOfLines");
    }
    if (interleaved) {
      EXPECT_EQ(Number(doc, L"LinesPerSide"), 32);
      EXPECT_EQ(Element(doc, L"StreamFrontSide"), L"Color1");
      EXPECT_EQ(Element(doc, L"StreamBackSide"), L"Color2");
    }
    so.bytes += size;

    // A nonzero Length marks a side's last block; every earlier block must report ImageSize 0.
    const long length = Number(doc, L"Length");
    if (length != 0) {
      // The side's last block: its whole extent.
      so.ended = true;
      EXPECT_EQ(Number(doc, L"ImageSize"), so.bytes);
      if (row.setup.jpeg) {
        // The device reports the coded image's width with the end of the side.
        EXPECT_EQ(Number(doc, L"Width"), long{window->pixels});
      } else {
        EXPECT_EQ(length, interleaved ? so.lines / 2 : so.lines);
      }
      EXPECT_EQ(length, long{window->sideLines});
    } else {
      EXPECT_EQ(Number(doc, L"ImageSize"), 0);
    }
    // Boundary 3 or above ends a page; 6 also ends the job. Alternating duplex must have shown two
    // side names, while interleaved or simplex shows one.
    if (b.boundary >= 3) {
      for (const auto& [word, s] : sides) EXPECT_TRUE(s.ended) << px::WideToUtf8(word) << " never ended";
      EXPECT_EQ(sides.size(), interleaved || !row.setup.duplex ? 1u : 2u);
      sides.clear();
      ++page;
    }
  }
  // Two sheets were stacked, so two page ends take the counter from 1 to 3.
  EXPECT_EQ(page, 3);
  scanner.Close(handle);
}

// Only mode, duplex and JPEG vary between rows; every other setting keeps ScanSetup's defaults.
ScanSetup Setup(const char* mode, bool duplex, bool jpeg) {
  ScanSetup s;
  s.mode = mode;
  s.duplex = duplex;
  s.jpeg = jpeg;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, BlockMetaData,
    ::testing::Values(JobRow{"simplex_grey", Setup("Gray", false, false), 3, 64 * 1024},
                      JobRow{"duplex_colour_interleaved", Setup("Color", true, false), 3, 64 * 1024},
                      JobRow{"duplex_colour_alternating", Setup("Color", true, false), 0, 64 * 1024},
                      JobRow{"duplex_colour_jpeg_alternating", Setup("Color", true, true), 0, 16 * 1024},
                      JobRow{"simplex_grey_jpeg", Setup("Gray", false, true), 3, 16 * 1024}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
