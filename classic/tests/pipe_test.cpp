// The buffering pipes in memory and in file mode: rounding, wrap, blocking
// and non-blocking reads, growth rules, page counts, the private scratch
// file, closing, and a long two-thread run checked by checksum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "px_test.h"

#include "Pipe.h"
#include "platform/privatefiles.h"
#include "px_test.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;

PipeSettings MemorySettings() { return PipeSettings{2, INT64_MAX}; }
// A hard limit of one byte sends every pipe to its scratch file.
PipeSettings FileSettings() { return PipeSettings{2, 1}; }

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Until `done` is set: false when it is not within the test library's bound.
bool EventuallyTrue(const std::atomic<bool>& done) {
  return px::test::WaitUntil([&] { return done.load(); });
}

TEST(PipeTest, RoundingGainsABlockOnExactMultiples) {
  struct Case {
    int64_t minimum, maximum, wantMinimum, wantMaximum;
  } cases[] = {
      {2 * MiB, 4 * MiB, 4 * MiB, 6 * MiB},
      {1, 3 * MiB, 2 * MiB, 4 * MiB},
      {0, 0, 2 * MiB, 2 * MiB},
      {8 * MiB, 1 * MiB, 10 * MiB, 10 * MiB},  // maximum raised to the minimum
  };
  for (const Case& c : cases) {
    Pipe pipe(MemorySettings(), c.minimum, c.maximum);
    EXPECT_EQ(pipe.MinimumSize(), c.wantMinimum) << c.minimum;
    EXPECT_EQ(pipe.MaximumSize(), c.wantMaximum) << c.maximum;
    EXPECT_FALSE(pipe.IsFileMode());
    // Two blocks at least, then whole blocks up to the minimum.
    EXPECT_EQ(pipe.Total(), std::max<int64_t>(4 * MiB, c.wantMinimum));
    EXPECT_EQ(pipe.Free(), pipe.Total());
  }
}

TEST(PipeTest, FileModeIsExactlyTheRoundedMaximumAndWraps) {
  Pipe pipe(FileSettings(), 1 * MiB, 4 * MiB);
  ASSERT_TRUE(pipe.IsFileMode());
  EXPECT_EQ(pipe.Total(), 6 * MiB);
  EXPECT_EQ(pipe.MinimumSize(), 6 * MiB);
  // Fill 5 MiB, read 4, then write 4 more: the write wraps at the file's end.
  auto a = Pattern(5 * MiB, 1), b = Pattern(4 * MiB, 2);
  std::vector<uint8_t> out(5 * MiB);
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(a.size()), a.data()));
  ASSERT_TRUE(pipe.Read(4 * MiB, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4 * MiB, a.begin()));
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(b.size()), b.data()));
  EXPECT_EQ(pipe.Data(), 5 * MiB);
  ASSERT_TRUE(pipe.Read(1 * MiB, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1 * MiB, a.begin() + 4 * MiB));
  ASSERT_TRUE(pipe.Read(4 * MiB, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4 * MiB, b.begin()));
  EXPECT_EQ(pipe.Free(), pipe.Total());
}

class PipeModeTest : public ::testing::TestWithParam<bool> {
 protected:
  PipeSettings Settings() const { return GetParam() ? FileSettings() : MemorySettings(); }
};

TEST_P(PipeModeTest, BlockedReaderGetsExactlyWhatItAskedFor) {
  Pipe pipe(Settings(), 1 * MiB, 8 * MiB);
  auto a = Pattern(3000, 3);
  std::vector<uint8_t> got(2000);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_TRUE(pipe.Read(2000, got.data()));
    done = true;
  });
  ASSERT_TRUE(pipe.Write(1000, a.data()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done) << "the reader must wait for all 2000 bytes";
  ASSERT_TRUE(pipe.Write(2000, a.data() + 1000));
  EXPECT_TRUE(EventuallyTrue(done));
  reader.join();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin()));
  EXPECT_EQ(pipe.Data(), 1000);
}

TEST_P(PipeModeTest, NonBlockingMissLeavesThePipeUnchanged) {
  Pipe pipe(Settings(), 1 * MiB, 4 * MiB);
  auto a = Pattern(100, 4);
  ASSERT_TRUE(pipe.Write(100, a.data()));
  pipe.SetNonBlockingRead(true);
  std::vector<uint8_t> got(100, 0xEE);
  int64_t total = pipe.Total();
  EXPECT_FALSE(pipe.Read(101, got.data()));
  EXPECT_EQ(pipe.Data(), 100);
  EXPECT_EQ(pipe.Free(), total - 100);
  EXPECT_EQ(got[0], 0xEE);
  EXPECT_TRUE(pipe.Read(100, got.data()));
  EXPECT_EQ(got, a);
}

TEST_P(PipeModeTest, NullBuffersMoveCountersWithoutCopying) {
  Pipe pipe(Settings(), 1 * MiB, 4 * MiB);
  auto a = Pattern(64, 5);
  ASSERT_TRUE(pipe.Write(10, nullptr));  // reserved, not copied
  ASSERT_TRUE(pipe.Write(64, a.data()));
  EXPECT_EQ(pipe.Data(), 74);
  ASSERT_TRUE(pipe.Read(10, nullptr));  // discarded
  std::vector<uint8_t> got(64);
  ASSERT_TRUE(pipe.Read(64, got.data()));
  EXPECT_EQ(got, a);
  EXPECT_EQ(pipe.Data(), 0);
}

TEST_P(PipeModeTest, CloseReleasesABlockedReaderAndABlockedWriter) {
  Pipe in(Settings(), 1 * MiB, 1 * MiB), out(Settings(), 1 * MiB, 1 * MiB);
  std::atomic<bool> readerDone{false}, writerDone{false};
  bool readResult = true, writeResult = true;
  std::thread reader([&] {
    uint8_t b[16];
    readResult = in.Read(16, b);
    readerDone = true;
  });
  // Fill the other pipe, then ask for more than is free.
  int64_t total = out.Total();
  ASSERT_TRUE(out.Write(static_cast<uint32_t>(total), nullptr));
  std::thread writer([&] {
    writeResult = out.Write(16, nullptr);
    writerDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(readerDone);
  EXPECT_FALSE(writerDone);
  in.Close();
  out.Close();
  EXPECT_TRUE(EventuallyTrue(readerDone));
  EXPECT_TRUE(EventuallyTrue(writerDone));
  reader.join();
  writer.join();
  EXPECT_FALSE(readResult);
  EXPECT_FALSE(writeResult);
  // Reset opens the pipe again.
  out.Reset();
  EXPECT_TRUE(out.Write(16, nullptr));
}

TEST_P(PipeModeTest, WriteLargerThanThePipeCanEverHoldFailsAtOnce) {
  Pipe pipe(Settings(), 1 * MiB, 4 * MiB);
  EXPECT_FALSE(pipe.Write(static_cast<uint32_t>(pipe.MaximumSize() + 1), nullptr));
  EXPECT_EQ(pipe.Data(), 0);
  EXPECT_TRUE(pipe.Write(static_cast<uint32_t>(pipe.MaximumSize()), nullptr));
}

TEST_P(PipeModeTest, TwoThreadsMove200MBOfRandomPackets) {
  Pipe pipe(Settings(), 2 * MiB, 6 * MiB);
  constexpr int64_t kTotal = 200'000'000;
  uint64_t sentSum = 0, gotSum = 0;
  std::thread producer([&] {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(600 * 1024);
    int64_t left = kTotal;
    uint8_t value = 0;
    while (left > 0) {
      uint32_t n = static_cast<uint32_t>(std::min<int64_t>(left, 1 + rng() % buf.size()));
      for (uint32_t i = 0; i < n; ++i) {
        buf[i] = value;
        sentSum = sentSum * 31 + (value ^ (i & 0xFF));
        value = static_cast<uint8_t>(value * 5 + 1);
      }
      PacketHeader h{};
      h.Type = kPacketImage;
      h.dwSize = n;
      ASSERT_TRUE(pipe.Write(sizeof h, &h));
      ASSERT_TRUE(pipe.Write(n, buf.data()));
      left -= n;
    }
    PacketHeader end{};
    end.Type = kPacketEndOfJob;
    end.blJobFinished = 1;
    ASSERT_TRUE(pipe.Write(sizeof end, &end));
  });
  std::vector<uint8_t> buf(600 * 1024);
  int64_t received = 0;
  for (;;) {
    PacketHeader h;
    ASSERT_TRUE(pipe.Read(sizeof h, &h));
    if (h.Type == kPacketEndOfJob) break;
    ASSERT_EQ(h.Type, kPacketImage);
    ASSERT_LE(h.dwSize, buf.size());
    ASSERT_TRUE(pipe.Read(h.dwSize, buf.data()));
    for (uint32_t i = 0; i < h.dwSize; ++i) gotSum = gotSum * 31 + (buf[i] ^ (i & 0xFF));
    received += h.dwSize;
  }
  producer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(gotSum, sentSum);
  EXPECT_LE(pipe.Total(), pipe.MaximumSize() + Pipe::kBlockSize);
}

INSTANTIATE_TEST_SUITE_P(Modes, PipeModeTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "File" : "Memory"; });

TEST(PipeTest, PageCountNeverGoesBelowZeroAndHighUsageFollowsIt) {
  Pipe pipe(MemorySettings(), 1 * MiB, 64 * MiB);
  pipe.DecreasePageCount();
  EXPECT_EQ(pipe.PageCount(), 0u);
  EXPECT_FALSE(pipe.IsHighUsage());
  pipe.SetMaximumPageCount(2);
  pipe.IncreasePageCount();
  EXPECT_FALSE(pipe.IsHighUsage());
  pipe.IncreasePageCount();
  EXPECT_TRUE(pipe.IsHighUsage());
  pipe.DecreasePageCount();
  EXPECT_EQ(pipe.PageCount(), 1u);
  EXPECT_FALSE(pipe.IsHighUsage());
}

// A call on a thread of its own, and whether it has returned.
class Waiter {
 public:
  explicit Waiter(std::function<void()> call) : thread_([this, call = std::move(call)] {
    call();
    done_ = true;
  }) {}
  ~Waiter() { thread_.join(); }
  // Still blocked after a moment in which the pipe could have let it go (a
  // short real pause: a pipe's wait gives no other sign).
  bool StillWaiting() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !done_;
  }
  bool Returns() { return EventuallyTrue(done_); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A fixed pipe of 6 MiB holding 5: 1 MiB free.
struct FullPipe {
  FullPipe() : pipe(MemorySettings(), 4 * MiB, 4 * MiB) {
    EXPECT_EQ(pipe.Total(), 6 * MiB);
    EXPECT_EQ(pipe.MaximumSize(), 6 * MiB);
    EXPECT_TRUE(pipe.Write(static_cast<uint32_t>(5 * MiB), nullptr));
  }
  Pipe pipe;
};

TEST(PipeWaitTest, WaitFreeHoldsTheWriterUntilTheReaderHasFreedEnough) {
  FullPipe full;
  Pipe& pipe = full.pipe;
  // Nothing to wait for: no bytes, bytes already free, or a pipe without
  // data (no reader could free any).
  pipe.WaitFree(0);
  pipe.WaitFree(1 * MiB);
  Pipe empty(MemorySettings(), 1 * MiB, 1 * MiB);
  empty.WaitFree(64 * MiB);

  Waiter writer([&] { pipe.WaitFree(3 * MiB); });
  EXPECT_TRUE(writer.StillWaiting());
  ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(1 * MiB), nullptr));
  EXPECT_TRUE(writer.StillWaiting()) << "2 MiB free of the 3 asked for";
  ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(1 * MiB), nullptr));
  EXPECT_TRUE(writer.Returns());
}

// The writer goes on when either the room is there or the pipe holds no
// more than the pages it names.
TEST(PipeWaitTest, WaitFreeAndPageCountGoesOnWithRoomOrWithFewPages) {
  for (const bool byPages : {true, false}) {
    SCOPED_TRACE(byPages ? "pages read" : "bytes read");
    FullPipe full;
    Pipe& pipe = full.pipe;
    for (int i = 0; i < 3; ++i) pipe.IncreasePageCount();
    pipe.WaitFreeAndPageCount(0, 0);
    pipe.WaitFreeAndPageCount(3 * MiB, 3);  // no more than 3 pages held
    pipe.WaitFreeAndPageCount(1 * MiB, 0);  // the room is there

    Waiter writer([&] { pipe.WaitFreeAndPageCount(3 * MiB, 1); });
    EXPECT_TRUE(writer.StillWaiting());
    if (byPages) {
      pipe.DecreasePageCount();
      EXPECT_TRUE(writer.StillWaiting()) << "2 pages held";
      pipe.DecreasePageCount();
    } else {
      ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(1 * MiB), nullptr));
      EXPECT_TRUE(writer.StillWaiting()) << "2 MiB free";
      ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(1 * MiB), nullptr));
    }
    EXPECT_TRUE(writer.Returns());
  }
}

// What the IO thread does before each page: a pipe in high usage (it cannot
// grow to its minimum any more, or holds its page limit) holds the thread
// until usage is low again.  Low is min(max(maximum - minimum, minimum),
// total) bytes free, or, at the page limit, one page held.
TEST(PipeWaitTest, HighUsageWaitsForLowUsageByBytesOrAtThePageLimitByPages) {
  {
    SCOPED_TRACE("bytes");
    Pipe pipe(MemorySettings(), 1 * MiB, 3 * MiB);  // 2 MiB .. 4 MiB, two blocks: low is 2 MiB free
    ASSERT_EQ(pipe.Total(), 4 * MiB);
    ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(2 * MiB), nullptr));
    EXPECT_FALSE(pipe.IsHighUsage());
    pipe.WaitLowUsage();
    ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(2 * MiB), nullptr));
    EXPECT_TRUE(pipe.IsHighUsage());
    Waiter io([&] { pipe.WaitLowUsage(); });
    EXPECT_TRUE(io.StillWaiting());
    ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(1 * MiB), nullptr));
    EXPECT_TRUE(io.StillWaiting()) << "1 MiB free";
    ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(1 * MiB), nullptr));
    EXPECT_TRUE(io.Returns());
    EXPECT_FALSE(pipe.IsHighUsage());
  }
  {
    SCOPED_TRACE("page limit");
    FullPipe full;
    Pipe& pipe = full.pipe;
    pipe.SetMaximumPageCount(3);
    for (int i = 0; i < 3; ++i) pipe.IncreasePageCount();
    EXPECT_TRUE(pipe.IsHighUsage());
    Waiter io([&] { pipe.WaitLowUsage(); });
    EXPECT_TRUE(io.StillWaiting());
    pipe.DecreasePageCount();
    EXPECT_TRUE(io.StillWaiting()) << "2 pages held";
    pipe.DecreasePageCount();
    EXPECT_TRUE(io.Returns()) << "1 page held, though no byte was read";
    EXPECT_EQ(pipe.Free(), 1 * MiB);
  }
}

// The de-duplex thread asks whether a piece fits while the reader frees
// bytes: the answer follows the free bytes, and the question is asked under
// the pipe's lock (ThreadSanitizer watches the two threads here).
TEST(PipeWaitTest, BufferFullFollowsTheFreeBytesWhileTheReaderReads) {
  Pipe pipe(MemorySettings(), 1 * MiB, 1 * MiB);  // 2 MiB at most, but a ring of two blocks: 4 MiB
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(3 * MiB), nullptr));
  EXPECT_FALSE(pipe.IsBufferFull(1 * MiB));
  EXPECT_TRUE(pipe.IsBufferFull(1 * MiB + 1));
  constexpr uint32_t kPiece = 4096;
  std::thread reader([&] {
    for (int64_t left = 3 * MiB; left > 0; left -= kPiece) EXPECT_TRUE(pipe.Read(kPiece, nullptr));
  });
  for (int64_t seen = 0; seen < 4 * MiB;) {
    if (!pipe.IsBufferFull(seen + 1)) seen += kPiece;
  }
  reader.join();
  EXPECT_FALSE(pipe.IsBufferFull(4 * MiB));
  EXPECT_TRUE(pipe.IsBufferFull(4 * MiB + 1));
}

TEST(PipeTest, WriterDoesNotGrowOverUnreadDataInItsBlock) {
  // Two blocks, ring full once, then the reader frees the start of the first
  // block: the write block now holds unread bytes ahead of the writer.
  Pipe pipe(MemorySettings(), 1 * MiB, 64 * MiB);
  ASSERT_EQ(pipe.Total(), 4 * MiB);
  auto a = Pattern(4 * MiB, 9);
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(4 * MiB), a.data()));
  std::vector<uint8_t> got(4 * MiB);
  ASSERT_TRUE(pipe.Read(1 * MiB, got.data()));
  // A 2 MiB write does not fit in the 1 MiB free; growing here would cut off
  // the unread bytes, so the writer waits for the reader instead.
  std::atomic<bool> written{false};
  auto b = Pattern(2 * MiB, 10);
  std::thread writer([&] {
    EXPECT_TRUE(pipe.Write(static_cast<uint32_t>(b.size()), b.data()));
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written);
  EXPECT_EQ(pipe.Total(), 4 * MiB);
  EXPECT_FALSE(pipe.Enlarge()) << "no block may go in front of unread bytes";
  ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(3 * MiB), got.data() + 1 * MiB));
  EXPECT_TRUE(EventuallyTrue(written));
  writer.join();
  EXPECT_EQ(got, a);
  std::vector<uint8_t> tail(2 * MiB);
  ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(tail.size()), tail.data()));
  EXPECT_EQ(tail, b);
}

TEST(PipeTest, WriterGrowsInWholeBlocksUpToTheMaximumAndEnlargeGoesPast) {
  Pipe pipe(MemorySettings(), 1 * MiB, 7 * MiB);  // 2 MiB .. 8 MiB
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(5 * MiB), nullptr));
  EXPECT_EQ(pipe.Total(), 6 * MiB);
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(3 * MiB), nullptr));
  EXPECT_EQ(pipe.Total(), 8 * MiB);
  EXPECT_EQ(pipe.Free(), 0);
  // The data now fills the ring right to the read position, which sits in
  // the write block: a new block there would cut the data in two.
  EXPECT_FALSE(pipe.Enlarge());
  ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(8 * MiB), nullptr));
  ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(1 * MiB), nullptr));
  EXPECT_TRUE(pipe.Enlarge());
  EXPECT_EQ(pipe.Total(), 10 * MiB);
}

TEST(PipeTest, ScratchFileIsInvisiblePrivateAndFollowsNoLink) {
  std::filesystem::path dir = px::UserPrivateFolder();
  ASSERT_FALSE(dir.empty());
  // A link planted at a name a scratch file might take leads nowhere.
  std::filesystem::path target = px::test::Root() / "px_pipe_link_target";
  std::filesystem::remove(target);
  for (const char* name : {"pxpipeAAAAAA", "EPM0.tmp"})
    std::filesystem::create_symlink(target, dir / name);
  size_t before = std::distance(std::filesystem::directory_iterator(dir), {});
  Pipe pipe(FileSettings(), 1 * MiB, 1 * MiB);
  ASSERT_TRUE(pipe.IsFileMode());
  ASSERT_TRUE(pipe.Write(1000, nullptr));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), static_cast<long>(before));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The open file itself: mode 0600, owned by us, no name left.
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto where = std::filesystem::read_symlink(e.path(), ec);
    if (ec || where.string().rfind(dir.string(), 0) != 0) continue;
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    if (!S_ISREG(st.st_mode)) continue;
    found = true;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 2 * MiB);
  }
  EXPECT_TRUE(found);
}

}  // namespace
