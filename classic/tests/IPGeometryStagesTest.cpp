// Cropping and line-geometry stages.
#include <gtest/gtest.h>

#include <numeric>

#include "IPTestSupport.h"

using namespace iptest;

namespace {

// Lines of `width` bytes, every byte of line i holding i.
Bytes NumberedLines(size_t lines, size_t width) {
  // Integer division by width gives the line index. The cast wraps past 255 lines, so callers stay
  // under that.
  Bytes b(lines * width);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i / width);
  return b;
}

// In `counting`, byte i holds i. In the gray cut with a line of 4, one byte off the left and two
// lines off the top, bytes 0 to 7 go, then the first byte of each remaining line: 9, 10, 11, 13,
// 14, 15, and so on. Width 12 to 10 keeps bytes 0 to 9 and 12 to 21.
TEST(GeometryStages, Cases) {
  Bytes counting(24);
  std::iota(counting.begin(), counting.end(), 0);
  struct Row {
    const char* name;
    StageResult result;
    Bytes expected;
  } rows[] = {
      {"width 10 to 12 pads with the value", RunStage(35, IPWidthParam{10, 12, 0, {}}, Bytes(20, 9)),
       {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0}},
      {"width 12 to 10 drops the last bytes", RunStage(35, IPWidthParam{12, 10, 0, {}}, counting),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {"width: a partial line is dropped", RunStage(35, IPWidthParam{4, 2, 0, {}}, {1, 2, 3, 4, 5}), {1, 2}},
      {"padding", RunStage(34, IPPaddingParam{2, 1, 2, 0xEE, {}}, {1, 2, 3, 4}),
       {0xEE, 1, 2, 0xEE, 0xEE, 0xEE, 3, 4, 0xEE, 0xEE}},
      {"mirror one-byte pixels", RunStage(33, IPMirrorParam{4, 1}, {1, 2, 3, 4, 5, 6, 7, 8}),
       {4, 3, 2, 1, 8, 7, 6, 5}},
      {"mirror three-byte pixels", RunStage(33, IPMirrorParam{2, 3}, {1, 2, 3, 4, 5, 6}), {4, 5, 6, 1, 2, 3}},
      {"mirror: a partial line is cleared", RunStage(33, IPMirrorParam{2, 1}, {1, 2, 3}), {2, 1, 0}},
      {"cut colour margins", RunStage(22, IPCutParam{1, 0, {}, 3, 1, 1, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
       {4, 5, 6}},
      {"cut gray margins and two top lines", RunStage(22, IPCutParam{0, 0, {}, 4, 1, 0, 2}, counting),
       {9, 10, 11, 13, 14, 15, 17, 18, 19, 21, 22, 23}},
      {"cut: margins as wide as the line", RunStage(22, IPCutParam{0, 0, {}, 4, 2, 2, 0}, counting), {}},
      {"copy", RunStage(0xFFFE, IPPixelParam{0}, counting), counting},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.error, 0);
    EXPECT_EQ(row.result.out, row.expected);
  }
}

TEST(GeometryStages, CutTopInPacketsOfTwoLines) {
  const Bytes page = NumberedLines(8, 4);
  const StageResult r = RunStage(22, IPCutParam{0, 0, {}, 4, 0, 0, 3}, page, 2 * 4);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.packetLengths, (std::vector<size_t>{0, 4, 8, 8}));
  EXPECT_EQ(r.out, Bytes(page.begin() + 3 * 4, page.end()));
}

// Dropping the top lines gives the page from line 3; keeping them back
// gives its first 7 lines, the last 3 staying in the ring.  Either way the
// split into packets does not matter.
TEST(GeometryStages, CutTopOverATenLinePageInAnyPackets) {
  // Ten 6-byte lines lose 1 byte on the left and 2 on the right, leaving 3 bytes per line, which
  // matches the 3 copies in `expected`.
  const Bytes page = NumberedLines(10, 6);
  for (uint8_t delay : {0, 1}) {
    Bytes expected;
    // With delay 0 the expected lines are 3 to 9; with delay 1 they are 0 to 6.
    for (uint8_t line = delay ? 0 : 3; line < (delay ? 7 : 10); ++line) expected.insert(expected.end(), 3, line);
    for (size_t packet : {0u, 1u, 2u, 7u, 64u}) {
      SCOPED_TRACE(testing::Message() << "delay " << int{delay} << ", packets of " << packet);
      const StageResult r = RunStage(22, IPCutParam{0, delay, {}, 6, 1, 2, 3}, page, packet * 6);
      ASSERT_EQ(r.error, 0);
      EXPECT_EQ(r.out, expected);
    }
  }
}

// A sensor whose colour rows see page line p at device line p + skip[c].
Bytes SkewedPage(size_t width, size_t pageLines, const uint32_t skip[3]) {
  // The device page is `most` lines longer than the page. Slots that hold no page line stay 0xEE,
  // so a misaligned read shows up.
  const size_t most = std::max({skip[0], skip[1], skip[2]});
  Bytes device((pageLines + most) * 3 * width, 0xEE);
  // Channel c of device line t holds page line t - skip[c], written as line × 4 + c. Every byte
  // therefore names its own page line and channel; 20 lines stay below 80.
  for (size_t t = 0; t < pageLines + most; ++t)
    for (int c = 0; c < 3; ++c)
      if (t >= skip[c] && t - skip[c] < pageLines)
        for (size_t x = 0; x < width; ++x)
          device[t * 3 * width + 3 * x + c] = static_cast<uint8_t>((t - skip[c]) * 4 + c);
  return device;
}

// The skips cover rising, falling, mixed and equal orders, so no channel order is assumed.
TEST(GeometryStages, LineDifferenceKeepsThePageLinesChannelsTogether) {
  const uint32_t skips[][3] = {{0, 2, 4}, {4, 2, 0}, {3, 0, 1}, {0, 0, 0}};
  const size_t width = 5, pageLines = 20;
  for (const auto& skip : skips) {
    const Bytes device = SkewedPage(width, pageLines, skip);
    const IPLineDiffParam p{width, {skip[0], skip[1], skip[2]}};
    const StageResult whole = RunStage(23, p, device);
    ASSERT_EQ(whole.error, 0);
    const size_t most = std::max({skip[0], skip[1], skip[2]});
    // The device's lines minus the delay; each output line is one page line.
    ASSERT_EQ(whole.out.size(), (device.size() / (3 * width) - most) * 3 * width);
    for (size_t line = 0; line < pageLines; ++line)
      for (size_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(whole.out[line * 3 * width + 3 * x + c], line * 4 + c)
              << skip[0] << skip[1] << skip[2] << " line " << line;
    // Packets of 7 or 64 lines do not divide the 24 device lines or more, so the rows held back
    // must carry across packet ends.
    for (size_t packet : {1u, 7u, 64u}) {
      EXPECT_EQ(RunStage(23, p, device, packet * 3 * width).out, whole.out) << packet;
    }
  }
}

// Pixel sizes of 1 to 4 bytes and odd counts up to 2481 exercise every tail the fast path may
// leave.
TEST(GeometryStages, MirrorFastPathGivesThePlainBytes) {
  for (uint32_t pixelBytes : {1u, 2u, 3u, 4u}) {
    for (uint32_t pixels : {1u, 5u, 6u, 17u, 33u, 2481u}) {
      SCOPED_TRACE(testing::Message() << pixels << " pixels of " << pixelBytes);
      // Five whole lines plus one spare byte, so a partial line is also compared.
      const Bytes page = RandomBytes(pixels * pixelBytes * 5 + 1, pixels);
      const IPMirrorParam p{pixels, pixelBytes};
      const StageResult fast = RunStage(33, p, page, 0, FastFlags());
      const StageResult plain = RunStage(33, p, page, 0, PlainFlags());
      EXPECT_EQ(fast.out, plain.out);
      // the plain path against the definition, on the first line
      for (uint32_t x = 0; x < pixels; ++x)
        for (uint32_t b = 0; b < pixelBytes; ++b)
          ASSERT_EQ(plain.out[x * pixelBytes + b], page[(pixels - 1 - x) * pixelBytes + b]);
    }
  }
}

// In the wrapping case, 0xFFFFFFFF + 2 overflows to 1 in 32 bits, which is under 100, yet it must
// still be refused. In the first row, 60 + 41 is 101, one more than the line.
TEST(GeometryStages, RecordsThatCannotRun) {
  struct Row {
    const char* name;
    int error;
  } rows[] = {
      {"cut margins wider than the line", CreateError(22, IPCutParam{1, 0, {}, 100, 60, 41, 0})},
      {"cut margins that wrap", CreateError(22, IPCutParam{0, 0, {}, 100, 0xFFFFFFFFu, 2, 0})},
      {"cut Pixel 0", CreateError(22, IPCutParam{0, 0, {}, 0, 0, 0, 0})},
      {"line difference Pixel 0", CreateError(23, IPLineDiffParam{0, {0, 1, 2}})},
      {"mirror 0 pixels", CreateError(33, IPMirrorParam{0, 3})},
      {"mirror 0 bytes per pixel", CreateError(33, IPMirrorParam{10, 0})},
      {"padding 0 source bytes", CreateError(34, IPPaddingParam{0, 1, 1, 0, {}})},
      {"width 0 source bytes", CreateError(35, IPWidthParam{0, 10, 0, {}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error, HX_ERR_PARAMETER);
  }
}

}  // namespace
