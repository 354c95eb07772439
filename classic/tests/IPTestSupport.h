// Helpers for the image-stage tests: run one stage over a packet or over a
// page split into packets, and make reproducible random lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "CImageProcess.h"

namespace iptest {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

struct StageResult {
  int error = 0;
  Bytes out;
  std::vector<size_t> packetLengths;
};

// The plain per-pixel path of every stage, and the fast paths this machine
// has.
inline uint32_t PlainFlags() { return 0; }
inline uint32_t FastFlags() { return ReadProcessorFlags(); }

// Runs a page through one stage in packets of `packetBytes` (0: one packet).
template <typename Param>
StageResult RunStage(uint32_t id, const Param& param, const Bytes& in, size_t packetBytes = 0,
                     uint32_t flags = FastFlags()) {
  StageResult r;
  IPStageItem item{id, &param};
  CImageProcess pipe;
  if (!pipe.CreateWithFlags(1, &item, flags) || !pipe.ResetAll()) {
    r.error = pipe.GetError();
    return r;
  }
  if (packetBytes == 0) packetBytes = in.size();
  size_t pos = 0;
  do {
    const size_t len = std::min(packetBytes, in.size() - pos);
    const uint8_t* out = nullptr;
    size_t outLen = 0;
    if (!pipe.Process(in.data() + pos, len, &out, &outLen)) {
      r.error = pipe.GetError();
      return r;
    }
    r.out.insert(r.out.end(), out, out + outLen);
    r.packetLengths.push_back(outLen);
    pos += len;
  } while (pos < in.size());
  return r;
}

template <typename Param>
int CreateError(uint32_t id, const Param& param) {
  IPStageItem item{id, &param};
  CImageProcess pipe;
  pipe.Create(1, &item);
  return pipe.GetError();
}

}  // namespace iptest
