// The classic driver's buffering pipes and its JPEG page rebuild, each
// beside its reference measured in the same run.
//
// Pipe: a producer and a consumer thread move a 300 dpi colour A4 page
// (2480 x 3508 x 3, about 26 MB) in 256 KiB packets through a pipe in
// memory mode and in file mode; beside it memcpy of the same bytes in the
// same packets.  Counter MBps.  Goal: memory mode at least a third of
// memcpy (every byte is copied twice).
//
// JPEG rebuild: the image-processing thread's page build of a device JPEG
// page of that size (bands decoded with Pixmend, No Processing with
// background padding, chunks encoded and joined) beside libjpeg-turbo
// decoding and encoding the same image at the same quality.  Goal: at most
// 1.3 times the reference's time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CImageProcess.h"
#include "HXThread.h"
#include "ImageProcessThread.h"
#include "JfifWriter.h"
#include "JpegTestSupport.h"
#include "Pipe.h"
#include "px_test_jpeg.h"

namespace {

constexpr int kWidth = 2480, kLines = 3508;
constexpr size_t kPage = size_t(kWidth) * kLines * 3;
constexpr size_t kPacket = 256 * 1024;

using jpegtest::Bytes;

const Bytes& Page() {
  static Bytes page = jpegtest::SmoothImage(kWidth, kLines, 3, 11);
  return page;
}

void MovePage(Pipe& pipe, const Bytes& page, Bytes& out) {
  std::thread producer([&] {
    for (size_t at = 0; at < page.size(); at += kPacket) {
      PacketHeader h{};
      h.dwSize = static_cast<uint32_t>(std::min(kPacket, page.size() - at));
      pipe.Write(sizeof h, &h);
      pipe.Write(h.dwSize, page.data() + at);
    }
  });
  size_t at = 0;
  while (at < page.size()) {
    PacketHeader h;
    pipe.Read(sizeof h, &h);
    pipe.Read(h.dwSize, out.data() + at);
    at += h.dwSize;
  }
  producer.join();
}

void BM_PipeMemory(benchmark::State& state) {
  const Bytes& page = Page();
  Bytes out(page.size());
  Pipe pipe(PipeSettings{2, INT64_MAX}, 2 << 20, 16 << 20);
  for (auto _ : state) MovePage(pipe, page, out);
  state.counters["MBps"] = benchmark::Counter(double(page.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipeFile(benchmark::State& state) {
  const Bytes& page = Page();
  Bytes out(page.size());
  Pipe pipe(PipeSettings{2, 1}, 2 << 20, 16 << 20);
  for (auto _ : state) MovePage(pipe, page, out);
  state.counters["MBps"] = benchmark::Counter(double(page.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyPage(benchmark::State& state) {
  const Bytes& page = Page();
  Bytes out(page.size());
  for (auto _ : state) {
    for (size_t at = 0; at < page.size(); at += kPacket)
      std::memcpy(out.data() + at, page.data() + at, std::min(kPacket, page.size() - at));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MBps"] = benchmark::Counter(double(page.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemcpyPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The device's side of a JPEG page: entropy data and its information.
struct DevicePage {
  Bytes entropy;
  ImageInfoPayload info{};
  Bytes file;  // the same as a complete file, for the reference
};

const DevicePage& Device() {
  static DevicePage d = [] {
    DevicePage p;
    JfifQuantTables(3, 3, 0, kWidth, kLines, p.info.lumaTable, p.info.chromaTable);
    p.file = jpegtest::EncodeJpeg(Page(), kWidth, kLines, 3, 0, p.info.lumaTable, p.info.chromaTable);
    p.entropy = jpegtest::EntropyData(p.file);
    p.info.width = kWidth;
    p.info.height = kLines;
    p.info.imageSize = static_cast<uint32_t>(p.entropy.size());
    p.info.bytesPerLine = kWidth * 3;
    p.info.scanMode = 0x5000004;
    return p;
  }();
  return d;
}

void BM_JpegPageRebuild(benchmark::State& state) {
  const DevicePage& d = Device();
  ScanParameter p{};
  p.PixelNum = kWidth;
  p.LineNum = kLines;
  p.BytesPerLine = kWidth * 3;
  p.ScanMode = 0x5000004;
  p.BitsPerPixel = 24;
  p.XRes = p.YRes = 300;
  IPPixelParam copy{kWidth};
  IPStageItem item{IP_NO_PROCESSING, &copy};
  CImageProcess pipeline;
  pipeline.Create(1, &item);
  size_t jpegBytes = 0;
  for (auto _ : state) {
    DeviceJobState job;
    Pipe in(PipeSettings{2, INT64_MAX}, 2 << 20, 64 << 20), out(PipeSettings{2, INT64_MAX}, 2 << 20, 64 << 20);
    job.frontIn = &in;
    job.frontOut = &out;
    job.frontPipeline = &pipeline;
    job.window = p;
    job.request = p;
    job.request.CtrlMode = 0x02;  // fixed length with background padding
    job.deviceSendsJpeg = true;
    job.transferSize = kPacket;
    HXThreadHolder thread;
    HXStartThread(&thread, ImageProcesingThread, &job);
    for (size_t at = 0; at < d.entropy.size(); at += kPacket) {
      PacketHeader h{};
      h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(std::min(kPacket, d.entropy.size() - at));
      in.Write(sizeof h, &h);
      in.Write(h.dwSize, d.entropy.data() + at);
    }
    PacketHeader h{};
    h.Type = kPacketImageInfo;
    h.dwSize = sizeof d.info;
    in.Write(sizeof h, &h);
    in.Write(sizeof d.info, &d.info);
    h = PacketHeader{};
    h.Type = kPacketEndOfPage;
    in.Write(sizeof h, &h);
    h.Type = kPacketEndOfJob;
    h.blJobFinished = 1;
    in.Write(sizeof h, &h);
    jpegBytes = 0;
    Bytes buffer(kPacket * 4 + 4 * kWidth);
    for (;;) {
      PacketHeader r;
      if (!out.Read(sizeof r, &r)) break;
      if (r.dwSize) out.Read(r.dwSize, buffer.data());
      if (r.Type == kPacketImage) jpegBytes += r.dwSize;
      if (r.Type == kPacketEndOfJob) break;
    }
    HXJoinThread(&thread);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpegBytes);
}
BENCHMARK(BM_JpegPageRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg-turbo decoding the same file and encoding it at quality 90
// (Pixmend's level 15), 1x1 sampling.
void BM_LibjpegDecodeEncode(benchmark::State& state) {
  const DevicePage& d = Device();
  for (auto _ : state) {
    auto image = px::test::DecodeJpeg(d.file.data(), d.file.size());
    Bytes again = jpegtest::EncodeJpeg(image.pixels, kWidth, kLines, 3, 0);
    benchmark::DoNotOptimize(again.data());
  }
}
BENCHMARK(BM_LibjpegDecodeEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
