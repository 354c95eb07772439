// The image-processing thread fed packets through its input pipes: packets
// in order, a pipeline error, the duplex padding, cancel, and device JPEG
// pages passed untouched or processed with padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "CImageProcess.h"
#include "HXThread.h"
#include "ImageProcessThread.h"
#include "JfifWriter.h"
#include "DebugLog.h"
#include "JpegTestSupport.h"
#include "LogTestSupport.h"
#include "Pipe.h"
#include "px_test_jpeg.h"

namespace {

using jpegtest::Bytes;

// One packet as it travels through a pipe: the fixed header, then exactly h.dwSize payload bytes,
// which is the pair that Send writes and Receive reads back.
struct Packet {
  PacketHeader h{};
  Bytes payload;
};

// Zeroes every field and sets only the type and both sizes. Send replaces dwSize with the
// payload's length anyway, so tests pass 0 here and let the payload decide the size.
PacketHeader Header(uint32_t type, uint32_t size) {
  PacketHeader h{};
  h.Type = type;
  h.dwSize = size;
  h.dwEffectiveSize = size;
  return h;
}

// Every test creates the four pipes and wires the front pair into the job. The rear pair is wired
// only when UseRear is called. The pipelines must be created before Start, because the thread
// reads them through the job's pointers. TearDown closes every pipe before the join, so the thread
// is not left waiting on one of them.
class ImagingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const PipeSettings s{2, INT64_MAX};
    // All four pipes exist in every test, even when the rear pair stays unused, so TearDown can
    // close each one without checking.
    for (auto* p : {&fi, &fo, &ri, &ro}) p->reset(new Pipe(s, 1 << 20, 64 << 20));
    job.frontIn = fi.get();
    job.frontOut = fo.get();
    job.frontPipeline = &front;
  }
  void TearDown() override {
    for (auto* p : {&fi, &fo, &ri, &ro}) (*p)->Close();
    HXJoinThread(&thread);
  }
  // Call this before Start, so that the rear pointers are already set when the thread begins
  // reading the job.
  void UseRear() {
    job.rearIn = ri.get();
    job.rearOut = ro.get();
    job.rearPipeline = &rear;
  }
  void Start() { ASSERT_TRUE(HXStartThread(&thread, ImageProcesingThread, &job)); }
  // Writes the header and the payload as two separate writes, with no payload write when the
  // payload is empty. For an image packet whose effective size is still 0, the effective size is
  // set to the length. For example, Header(kPacketImage, 0) sent with 300 bytes goes out with
  // dwSize 300 and dwEffectiveSize 300. Other packet types keep whatever effective size they were
  // given.
  static void Send(Pipe* p, PacketHeader h, const Bytes& payload = {}) {
    h.dwSize = static_cast<uint32_t>(payload.size());
    if (h.Type == kPacketImage && h.dwEffectiveSize == 0) h.dwEffectiveSize = h.dwSize;
    ASSERT_TRUE(p->Write(sizeof h, &h));
    if (!payload.empty()) {
      ASSERT_TRUE(p->Write(h.dwSize, payload.data()));
    }
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions that
  // return void. After a failed read the test therefore goes on with whatever was read.
  static Packet Receive(Pipe* p) {
    Packet r;
    EXPECT_TRUE(p->Read(sizeof r.h, &r.h));
    r.payload.resize(r.h.dwSize);
    if (r.h.dwSize) {
      EXPECT_TRUE(p->Read(r.h.dwSize, r.payload.data()));
    }
    return r;
  }
  // Every test ends its input with this packet, and it is always the last packet the output pipe
  // gives back.
  void Finish() {
    PacketHeader end = Header(kPacketEndOfJob, 0);
    end.blJobFinished = 1;
    Send(fi.get(), end);
  }

  // The thread reaches the pipes and pipelines only through this struct. All of these members must
  // therefore outlive the thread, and the join in TearDown makes sure they do.
  DeviceJobState job;
  std::unique_ptr<Pipe> fi, fo, ri, ro;
  CImageProcess front, rear;
  HXThreadHolder thread;
};

// Each header carries its index in lMessageStatusLong, so a failure names the packet involved.
// Headers are compared byte for byte, so the thread must pass every field unchanged, bADFStatus
// included. The sequence also covers an empty image packet, a MICR packet, an information packet
// and an end of file.
TEST_F(ImagingThreadTest, NoProcessingPassesEveryPacketInOrder) {
  IPPixelParam copy{10};
  IPStageItem item{IP_NO_PROCESSING, &copy};
  ASSERT_TRUE(front.Create(1, &item));
  Start();
  std::vector<Packet> sent;
  auto add = [&](uint32_t type, Bytes payload) {
    Packet p;
    p.h = Header(type, static_cast<uint32_t>(payload.size()));
    p.h.bADFStatus = 1;
    p.h.lMessageStatusLong = static_cast<int32_t>(sent.size());
    p.payload = std::move(payload);
    sent.push_back(p);
    Send(fi.get(), p.h, p.payload);
  };
  add(kPacketImage, Bytes(300, 1));
  add(kPacketMicr, Bytes(92, 'm'));
  add(kPacketImage, Bytes(600, 2));
  add(kPacketImage, {});
  add(kPacketImageInfo, Bytes(150, 5));
  add(kPacketEndOfPage, {});
  add(kPacketImage, Bytes(30, 3));
  add(kPacketEndOfFile, {});
  add(kPacketEndOfPage, {});
  Packet last;
  last.h = Header(kPacketEndOfJob, 0);
  last.h.blJobFinished = 1;
  sent.push_back(last);
  Send(fi.get(), last.h);
  for (const Packet& want : sent) {
    Packet got = Receive(fo.get());
    EXPECT_EQ(0, std::memcmp(&got.h, &want.h, sizeof got.h)) << want.h.lMessageStatusLong;
    EXPECT_EQ(got.payload, want.payload) << want.h.lMessageStatusLong;
  }
  // There are two end-of-page packets in the input, so the output pipe counts two pages.
  EXPECT_EQ(fo->PageCount(), 2u);
}

TEST_F(ImagingThreadTest, PipelineErrorDropsTheJobsLaterImagesButKeepsTheEndPackets) {
  // One byte a line becomes 64 KiB: the second packet cannot grow that far.
  IPPixelParam copy{1};
  IPWidthParam width{1, 0x10000, 0, {}};
  IPStageItem items[] = {{IP_NO_PROCESSING, &copy}, {IP_MODIFY_WIDTH, &width}};
  ASSERT_TRUE(front.Create(2, items));
  Start();
  // This 2-byte packet is two lines, so it becomes 2 × 0x10000 = 131,072 bytes. The next packet
  // holds 1 << 20 lines, which would grow to 2^36 bytes and fails.
  Send(fi.get(), Header(kPacketImage, 0), Bytes(2, 1));
  Send(fi.get(), Header(kPacketImage, 0), Bytes(1 << 20, 2));
  Send(fi.get(), Header(kPacketEndOfPage, 0));
  // This image belongs to the next page, but it follows the failure in the same job, so it never
  // comes out.
  Send(fi.get(), Header(kPacketImage, 0), Bytes(2, 3));
  Send(fi.get(), Header(kPacketEndOfPage, 0));
  Finish();
  Packet a = Receive(fo.get());
  EXPECT_EQ(a.h.Type, kPacketImage);
  EXPECT_EQ(a.payload.size(), 2u * 0x10000);
  Packet b = Receive(fo.get());
  EXPECT_EQ(b.h.Type, kPacketImage);
  // The failed packet is replaced by an empty image packet whose lStatusLong carries the
  // pipeline's error.
  EXPECT_EQ(b.h.dwSize, 0u);
  EXPECT_EQ(b.h.lStatusLong, HX_ERR_MEMORY);
  for (uint32_t type : {kPacketEndOfPage, kPacketEndOfPage, kPacketEndOfJob})
    EXPECT_EQ(Receive(fo.get()).h.Type, type);
  // Nothing is left queued, which shows the later image was dropped rather than delayed.
  EXPECT_EQ(fo->Data(), 0);
}

TEST_F(ImagingThreadTest, CancelDropsImagesButPassesTheOtherPackets) {
  IPPixelParam copy{10};
  IPStageItem item{IP_NO_PROCESSING, &copy};
  ASSERT_TRUE(front.Create(1, &item));
  Start();
  Send(fi.get(), Header(kPacketImage, 0), Bytes(100, 1));
  Send(fi.get(), Header(kPacketEndOfPage, 0));
  // Both packets are received before RequestCancel, so the first page has certainly been handled
  // before the cancel can affect it.
  EXPECT_EQ(Receive(fo.get()).payload.size(), 100u);
  EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfPage);
  job.RequestCancel();
  // Once cancelled, the MICR payload and the end packets still come through. Only the image packet
  // between them is missing.
  Send(fi.get(), Header(kPacketMicr, 0), Bytes(92, 'x'));
  Send(fi.get(), Header(kPacketImage, 0), Bytes(100, 2));
  Send(fi.get(), Header(kPacketEndOfPage, 0));
  Finish();
  EXPECT_EQ(Receive(fo.get()).payload, Bytes(92, 'x'));
  EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfPage);
  EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfJob);
  EXPECT_EQ(fo->Data(), 0);
}

TEST_F(ImagingThreadTest, StageDumpsOnlyFromLevelThree) {
  IPPixelParam copy{10};
  IPStageItem item{IP_NO_PROCESSING, &copy};
  ASSERT_TRUE(front.Create(1, &item));
  job.dumpPrefix = "job";
  // For each level, the log is taken down, the debug key is written and the log is set up again.
  // The dump file is removed first, so its existence can only come from this run.
  for (uint32_t level : {2u, 3u}) {
    LogTakeDown();
    classic_test::WriteDebugKey({.debugLevel = level, .buffered = 0});
    LogSetup();
    const std::string dump = classic_test::PrivateFolder() + "job-IPRaw00-001.raw";
    std::filesystem::remove(dump);
    // Uses its own thread holder, joined inside the loop, so each level runs a fresh thread
    // against the same pipes. The fixture's holder is never started here.
    HXThreadHolder t;
    ASSERT_TRUE(HXStartThread(&t, ImageProcesingThread, &job));
    Send(fi.get(), Header(kPacketImage, 0), Bytes(100, 1));
    Send(fi.get(), Header(kPacketEndOfPage, 0));
    Finish();
    // The three packets are the image, the end of page and the end of job.
    for (int i = 0; i < 3; ++i) Receive(fo.get());
    HXJoinThread(&t);
    EXPECT_EQ(std::filesystem::exists(dump), level >= 3) << level;
  }
  // Removes the debug key, so later tests do not run with dumping enabled.
  LogTakeDown();
  classic_test::DeleteDebugKey();
}

TEST_F(ImagingThreadTest, DuplexShortRearSideGetsZeroBytesWithoutHeader) {
  UseRear();
  // The 100 zero bytes therefore arrive in at least two pieces.
  job.ioBlockSize = 64;  // zeros go in pieces of at most this
  IPPixelParam copy{10};
  IPStageItem frontItem{IP_NO_PROCESSING, &copy};
  IPWidthParam width{10, 9, 0, {}};  // the rear loses a byte a line: 100 over 1,000
  IPStageItem rearItems[] = {{IP_NO_PROCESSING, &copy}, {IP_MODIFY_WIDTH, &width}};
  ASSERT_TRUE(front.Create(1, &frontItem));
  ASSERT_TRUE(rear.Create(2, rearItems));
  Start();
  PacketHeader h = Header(kPacketImage, 0);
  h.blLastImagePacket = 1;
  // The front side is one 1,000-byte packet with a header. The rear side is written below as 1,000
  // bare bytes with no header at all.
  Send(fi.get(), h, Bytes(1000, 7));
  Bytes rearData(1000, 9);
  ASSERT_TRUE(ri->Write(1000, rearData.data()));
  Send(fi.get(), Header(kPacketEndOfPage, 0));
  Finish();
  Packet f = Receive(fo.get());
  EXPECT_EQ(f.payload, Bytes(1000, 7));
  Bytes got(1000);
  // The rear output is read raw as well. The first 900 bytes are the 100 lines shortened to 9
  // bytes each, and the last 100 are zero fill, which brings the rear back to the front's 1,000
  // bytes.
  ASSERT_TRUE(ro->Read(1000, got.data()));
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 900, [](uint8_t v) { return v == 9; }));
  EXPECT_TRUE(std::all_of(got.begin() + 900, got.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfPage);
  EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfJob);
  // Exactly 1,000 bytes reached the rear output, so no header packet was added on that side.
  EXPECT_EQ(ro->Data(), 0);
}

// A device JPEG page: a colour 160 x 64 side, entropy data only.
class JpegThreadTest : public ImagingThreadTest {
 protected:
  static constexpr int W = 160, H = 64;
  // Window and request start out identical. With padding, the request asks for extraLines more
  // lines than the device's 64 and sets CtrlMode, so the page asked for is taller than the data
  // sent. The entropy data is sent in two image packets, then the information payload with the
  // quantisation tables, then the end of page and the end of job.
  void SetUpJob(bool padding, int extraLines = 16) {
    ScanParameter p{};
    p.PixelNum = W;
    p.LineNum = H;
    p.BytesPerLine = W * 3;
    p.ScanMode = 0x5000004;
    p.BitsPerPixel = 24;
    p.XRes = p.YRes = 300;
    job.window = p;
    job.request = p;
    if (padding) {
      job.request.CtrlMode = 0x02;
      job.request.LineNum = H + extraLines;
    }
    job.deviceSendsJpeg = true;
    // floor(400 / 160) = 2, so each piece is 4 × 160 × 2 = 1,280 bytes.
    job.transferSize = 400;  // pieces of 4 x 160 x 2 bytes
    // Padded lines are filled with this colour. ProcessedPageIsPaddedWithTheBackground checks them
    // against 0xFF bytes.
    job.background[0] = job.background[1] = job.background[2] = 0xFF;
    copy = IPPixelParam{W};
    item = IPStageItem{IP_NO_PROCESSING, &copy};
    ASSERT_TRUE(front.Create(1, &item));
    image = jpegtest::SmoothImage(W, H, 3, 3);
    // The same tables used for encoding are carried in the information packet below, next to the
    // size and geometry.
    ASSERT_EQ(JfifQuantTables(3, 3, 0, W, H, info.lumaTable, info.chromaTable), 1);
    // Only the entropy-coded data is kept, so no JPEG headers go into the image packets.
    Bytes entropy = jpegtest::EntropyData(jpegtest::EncodeJpeg(image, W, H, 3, 0, info.lumaTable, info.chromaTable));
    info.width = W;
    info.height = H;
    info.imageSize = static_cast<uint32_t>(entropy.size());
    info.bytesPerLine = W * 3;
    info.scanMode = 0x5000004;
    Start();
    // Two image packets, then the information and the page's end.
    size_t half = entropy.size() / 2;
    Send(fi.get(), Header(kPacketImage, 0), Bytes(entropy.begin(), entropy.begin() + static_cast<long>(half)));
    Send(fi.get(), Header(kPacketImage, 0), Bytes(entropy.begin() + static_cast<long>(half), entropy.end()));
    Bytes infoBytes(sizeof info);
    std::memcpy(infoBytes.data(), &info, sizeof info);
    Send(fi.get(), Header(kPacketImageInfo, 0), infoBytes);
    Send(fi.get(), Header(kPacketEndOfPage, 0));
    Finish();
  }
  // Collects the page's image packets and its information.
  Bytes ReceivePage(ImageInfoPayload* got) {
    Bytes jpeg;
    for (;;) {
      Packet p = Receive(fo.get());
      if (p.h.Type != kPacketImage) {
        EXPECT_EQ(p.h.Type, kPacketImageInfo);
        EXPECT_EQ(p.payload.size(), sizeof *got);
        if (p.payload.size() == sizeof *got) std::memcpy(got, p.payload.data(), sizeof *got);
        break;
      }
      pieces.push_back(p.h.dwSize);
      lastFlags.push_back(p.h.blLastImagePacket);
      jpeg.insert(jpeg.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfPage);
    EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfJob);
    return jpeg;
  }

  // The image packets' sizes and last-packet marks.
  std::vector<uint32_t> pieces;
  std::vector<uint8_t> lastFlags;
  IPPixelParam copy{};
  IPStageItem item{};
  ImageInfoPayload info{};
  Bytes image;
};

#ifndef PX_WITHOUT_PIXMEND
TEST_F(JpegThreadTest, UntouchedPageIsTheDevicesDataAsAFile) {
  SetUpJob(false);
  ImageInfoPayload got{};
  Bytes jpeg = ReceivePage(&got);
  // The information's imageSize is rewritten to the length of the complete file that was sent, not
  // the entropy data's length.
  EXPECT_EQ(got.imageSize, jpeg.size());
  // Pieces of 4 x 160 x floor(400 / 160) bytes, the last shorter and the
  // only one marked.
  ASSERT_GE(pieces.size(), 2u);
  // Every piece except the last is exactly 1,280 bytes and carries no last-packet mark.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i], 4u * W * 2);
    EXPECT_EQ(lastFlags[i], 0);
  }
  EXPECT_LE(pieces.back(), 4u * W * 2);
  EXPECT_EQ(lastFlags.back(), 1);
  auto decoded = px::test::DecodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.warnings, 0);
  EXPECT_LT(jpegtest::MeanAbsDiff(decoded.pixels, image), 6.0);
}

TEST_F(JpegThreadTest, FullPaddedPageGetsNoBackground) {
  // With extraLines 0, the request's line count equals H even though CtrlMode is set, so no
  // background rows are added.
  SetUpJob(true, 0);
  ImageInfoPayload got{};
  Bytes jpeg = ReceivePage(&got);
  auto decoded = px::test::DecodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.height, static_cast<uint32_t>(H));
  EXPECT_LT(jpegtest::MeanAbsDiff(decoded.pixels, image), 8.0);
}

TEST_F(JpegThreadTest, ProcessedPageIsPaddedWithTheBackground) {
  SetUpJob(true);
  ImageInfoPayload got{};
  Bytes jpeg = ReceivePage(&got);
  EXPECT_EQ(got.imageSize, jpeg.size());
  // Both the information packet and the decoded image are 64 + 16 = 80 lines high.
  EXPECT_EQ(got.height, static_cast<uint32_t>(H + 16));
  auto decoded = px::test::DecodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.warnings, 0);
  ASSERT_EQ(decoded.height, static_cast<uint32_t>(H + 16));
  Bytes top(decoded.pixels.begin(), decoded.pixels.begin() + static_cast<long>(image.size()));
  EXPECT_LT(jpegtest::MeanAbsDiff(top, image), 8.0);
  // The bottom check skips two rows (160 × 3 × 2 = 960 bytes) after the source's 64 rows and
  // compares the last 14 rows, 6,720 bytes, with 0xFF.
  Bytes bottom(decoded.pixels.begin() + static_cast<long>(image.size()) + W * 3 * 2, decoded.pixels.end());
  EXPECT_LT(jpegtest::MeanAbsDiff(bottom, Bytes(bottom.size(), 0xFF)), 3.0);
}

#else
// Built into a folder without the library: pages that need it fail with
// the library's code; pages that do not need it pass.
TEST_F(JpegThreadTest, MissingLibraryFailsOnlyThePagesThatNeedIt) {
  // The padded page needs the library, so it becomes an empty image packet carrying
  // HX_ERR_UNKNOWN. No information packet follows it.
  SetUpJob(true);
  Packet e = Receive(fo.get());
  EXPECT_EQ(e.h.Type, kPacketImage);
  EXPECT_EQ(e.h.dwSize, 0u);
  EXPECT_EQ(e.h.lStatusLong, HX_ERR_UNKNOWN);
  EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfPage);
  EXPECT_EQ(Receive(fo.get()).h.Type, kPacketEndOfJob);
  EXPECT_EQ(fo->Data(), 0);
}

TEST_F(JpegThreadTest, MissingLibraryLeavesUnprocessedPagesWhole) {
  // Without padding, the device data passes through whole even when the library is missing.
  SetUpJob(false);
  ImageInfoPayload got{};
  Bytes jpeg = ReceivePage(&got);
  auto decoded = px::test::DecodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_LT(jpegtest::MeanAbsDiff(decoded.pixels, image), 6.0);
}
#endif

}  // namespace
