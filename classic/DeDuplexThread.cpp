// The de-duplex thread: splits the device's interleaved duplex stream (front
// chunk, rear chunk, ...) read from the front IO pipe into a front stream
// with packet headers and a rear stream of data only.
#include <algorithm>
#include <cstring>
#include <vector>

#include "DebugLog.h"
#include "DeviceContext.h"
#include "JobEngine.h"
#include "platform/thread.h"

SplitResult SplitInterleaved(const uint8_t* data, uint32_t size, uint32_t chunk, bool gapForTail, uint8_t* front,
                             uint8_t* rear) {
  SplitResult r;
  if (!chunk) return r;
  const uint32_t half = size / 2;
  uint32_t at = 0;
  while (at < size && r.front < half) {
    const uint32_t left = half - r.front;
    uint32_t b = chunk, gap = 0;
    if (left < chunk) {
      // The last, short pair: in the padded form the rear piece starts
      // after the front piece filled up to a whole chunk.
      b = left;
      if (gapForTail) gap = chunk - b;
    }
    const uint32_t f = std::min(b, size - at);
    std::memcpy(front + r.front, data + at, f);
    r.front += f;
    at += f;
    // A tail the device did not pad holds its rear piece right behind the
    // front one: skipping a gap there would leave the rear side short of
    // the front's bytes, and its reader waiting for them for ever.
    if (gap && size - at < uint64_t(gap) + std::min(b, half - r.rear)) gap = 0;
    at = std::min(size, at + gap);
    const uint32_t k = std::min({b, size - at, half - r.rear});
    std::memcpy(rear + r.rear, data + at, k);
    r.rear += k;
    at += k;
    if (f < b) break;
  }
  return r;
}

namespace {

class DeDuplexRun {
 public:
  explicit DeDuplexRun(DeviceContext& c) : j_(c.job) {}

  void Run() {
    LogMessage(1, "=>DeDuplexThread()");
    const DWORD self = GetCurrentThreadId();
    LogRegisterThread(self);
    Pipe* in = j_.frontIO.get();
    Pipe* front = j_.deDuplexFrontOut;
    Pipe* rear = j_.deDuplexRearOut;
    const uint32_t chunk = j_.duplexChunk;
    const bool tailPadding = j_.duplexTransferMode == DuplexTransfer::kInterleavedMarkCarries ||
                             j_.duplexTransferMode == DuplexTransfer::kInterleavedGap;
    const bool gapForTail = j_.duplexTransferMode == DuplexTransfer::kInterleavedGap;
    bool rearFailed = false;
    bool cancelSeen = false;
    uint32_t previousType = kPacketEndOfPage;
    std::vector<uint8_t> payload, frontBytes, rearBytes;
    PacketHeader h{};
    bool finished = false;
    while (in && in->Read(sizeof h, &h)) {
      if (h.dwSize == 0 || h.Type != kPacketImage) {
        LogMessage(1, "DeMuxThread: Forward Packet (Type=%d)", int(h.Type));
        if (h.Type == kPacketEndOfPage && previousType == kPacketImage) {
          in->DecreasePageCount();
        }
        if (!Forward(in, front, h)) break;
        if (h.Type == kPacketEndOfPage && previousType == kPacketImage) front->IncreasePageCount();
        previousType = h.Type;
        if (h.Type == kPacketEndOfJob) {
          cancelSeen = j_.Cancelled();
          if (h.blJobFinished) {
            finished = true;
            break;
          }
        }
        continue;
      }
      previousType = h.Type;
      LogMessage(1, "DeMuxThread: Get Image Packet size=%d", int(h.dwSize));
      LogMessage(1, "DeMuxThread: Is Last Image Packet=%d", int(h.blLastImagePacket));
      LogMessage(1, "DeMuxThread: Effective size=%d", int(h.dwEffectiveSize));
      if (cancelSeen) {
        if (!in->Read(h.dwSize, nullptr)) break;
        continue;
      }
      payload.resize(h.dwSize);
      if (!in->Read(h.dwSize, payload.data())) break;
      // Only a padded tail pairs short pieces with a gap; without tail
      // padding every pair is a whole chunk, the last one included.
      const SplitResult r = SplitInterleaved(payload.data(), h.dwSize, chunk, tailPadding && gapForTail,
                                             Grow(frontBytes, h.dwSize / 2), Grow(rearBytes, h.dwSize / 2));
      // An open-ended page lets the rear output grow beyond its size.
      if (j_.endless && !rearFailed) {
        while (rear->IsBufferFull(r.rear)) {
          if (!rear->Enlarge()) {
            // A full ring waits for its reader; only a pipe that can hold
            // the piece no more fails it.
            if (r.rear > rear->Total()) rearFailed = true;
            break;
          }
        }
      }
      PacketHeader out = h;
      out.dwSize = r.front;
      out.dwEffectiveSize = std::min(h.dwEffectiveSize / 2, r.front);
      if (rearFailed) out.dwEffectiveSize = uint32_t(HX_ERR_MEMORY);
      if (!front->Write(sizeof out, &out)) break;
      if (r.front && !front->Write(r.front, frontBytes.data())) break;
      if (!rearFailed && r.rear && !rear->Write(r.rear, rearBytes.data())) break;
    }
    // Stopped before the job's end: the readers must not wait for packets
    // that will never come.
    if (!finished) {
      if (front) front->Close();
      if (rear) rear->Close();
    }
    LogMessage(1, "<=DeDuplexThread()");
    LogUnregisterThread(self);
  }

 private:
  static uint8_t* Grow(std::vector<uint8_t>& v, size_t size) {
    if (v.size() < size) v.resize(size);
    return v.data();
  }
  bool Forward(Pipe* in, Pipe* out, const PacketHeader& h) {
    if (!out->Write(sizeof h, &h)) return false;
    if (!h.dwSize) return true;
    std::vector<uint8_t> data(h.dwSize);
    return in->Read(h.dwSize, data.data()) && out->Write(h.dwSize, data.data());
  }

  ScanJob& j_;
};

}  // namespace

unsigned WINAPI DeDuplexThread(void* arg) {
  DeDuplexRun run(*static_cast<DeviceContext*>(arg));
  run.Run();
  return 0;
}
