// The scalers: Bilinear Scale, Nearest Scale and High Quality Scale up.
// A page reaches them packet by packet; the bilinear and nearest scalers
// count source and output lines from the page start, so that the page's
// output line count is the one asked for however the page is split.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "stages/IPBits.h"
#include "stages/IPStages.h"

namespace ipstage {

namespace {

constexpr int kWeightBits = 23;
constexpr double kWeightOne = 8388608.0;  // 2^23

size_t ChannelsOf(const IPScaleParam& p) { return p.blColor ? 3 : 1; }

// Output lines of a packet of `n` source lines.  The totals since the page
// start give them, so that no fraction of a line is lost between packets.
uint64_t OutputLines(const IPScaleParam& p, uint64_t n, uint64_t* srcTotal, uint64_t* outTotal, bool atLeastOne) {
  *srcTotal += n;
  uint64_t total = p.blYByRate ? *srcTotal * p.dwYRateFraction[0] / p.dwYRateFraction[1]
                               : *srcTotal * p.dwDestLength / p.dwSrcLength;
  if (atLeastOne && !p.blYByRate && n != 0 && total == 0) total = 1;
  const uint64_t lines = total > *outTotal ? total - *outTotal : 0;
  *outTotal = std::max(*outTotal, total);
  return lines;
}

// The record's vertical step: source lines per output line.
double VerticalStep(const IPScaleParam& p, bool bilinear) {
  if (p.blYByRate) return static_cast<double>(p.dwYRateFraction[1]) / p.dwYRateFraction[0];
  if (!bilinear) return static_cast<double>(p.dwSrcLength) / p.dwDestLength;
  // One output line takes source line 0.
  if (p.dwDestLength == 1) return 0.0;
  return static_cast<double>(p.dwSrcLength - 1) / (p.dwDestLength - 1);
}

// The checks all scalers share: nothing that divides by zero.
bool ScaleRecordUsable(const IPScaleParam& p) {
  if (p.dwSrcWidth == 0 || p.dwDestWidth == 0) return false;
  if (p.blYByRate) return p.dwYRateFraction[0] != 0 && p.dwYRateFraction[1] != 0;
  return p.dwSrcLength != 0 && p.dwDestLength != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bilinear Scale: separable two-tap interpolation.

namespace {

// Two taps per output sample: source index and weight.
struct Taps {
  std::vector<int64_t> index[2];
  std::vector<int32_t> weight[2];  // x 2^23
  std::vector<float> weightF[2];
  void Resize(size_t n) {
    for (int t = 0; t < 2; ++t) {
      index[t].resize(n);
      weight[t].resize(n);
      weightF[t].resize(n);
    }
  }
};

// Taps for `dst` output samples over `src` source samples of `channels`
// channels.  The position starts at -carry; an index below 0 names a line of
// an earlier packet.  Returns the carry into the next packet.
double ComputeTaps(Taps& taps, size_t src, size_t dst, size_t channels, double step, double carry,
                   bool* firstLine) {
  taps.Resize(dst * channels);
  if (dst == 0) return carry;
  const int64_t lastSrc = static_cast<int64_t>(src) - 1;
  double pos = -carry;
  bool ended = false;
  for (size_t i = 0; i < dst; ++i) {
    int64_t x0, x1;
    double w0, w1;
    if (*firstLine) {
      *firstLine = false;
      x0 = x1 = 0;
      w0 = 1.0;
      w1 = 0.0;
      pos += step;
    } else if (pos > static_cast<double>(lastSrc)) {
      x0 = x1 = lastSrc;
      w0 = 1.0;
      w1 = 0.0;
      pos = static_cast<double>(lastSrc);
      ended = true;
    } else {
      x0 = static_cast<int64_t>(std::floor(pos));
      x1 = x0 + 1;
      w0 = 1.0 - (pos - static_cast<double>(x0));
      w1 = 1.0 - (static_cast<double>(x1) - pos);
      if (x1 > lastSrc) x1 = x0;  // its weight is 0: never read past the end
      pos += step;
    }
    for (size_t c = 0; c < channels; ++c) {
      const size_t j = i * channels + c;
      taps.index[0][j] = x0 * static_cast<int64_t>(channels) + static_cast<int64_t>(c);
      taps.index[1][j] = x1 * static_cast<int64_t>(channels) + static_cast<int64_t>(c);
      taps.weight[0][j] = static_cast<int32_t>(w0 * kWeightOne);
      taps.weight[1][j] = static_cast<int32_t>(w1 * kWeightOne);
      taps.weightF[0][j] = static_cast<float>(w0);
      taps.weightF[1][j] = static_cast<float>(w1);
    }
  }
  return ended ? 0.0 : static_cast<double>(src) - pos;
}

struct BilinearState : IPStageState {
  bool floatMode = false;
  size_t channels = 1;
  size_t srcLine = 0;  // bytes
  size_t outLine = 0;
  uint64_t srcTotal = 0, outTotal = 0;
  uint64_t pageLines = 0;  // source lines of the page before this packet
  bool firstLine = true;
  double carry = 0.0;
  double step = 0.0;
  Taps horizontal;
  Taps vertical;
  std::vector<int32_t> lineAcc, outAcc;
  std::vector<float> lineAccF, outAccF;
  int64_t lastFiltered = INT64_MIN;  // page line held in the line accumulator
  bool wide = false;                 // AVX2 paths
  std::vector<int32_t> hIndex32[2];  // the horizontal taps' indices for gathers
  size_t gatherSamples = 0;          // leading samples whose 4-byte loads stay in the line
  size_t histLines = 0;
  std::vector<uint8_t> history;  // the page's last histLines source lines, oldest first
};

// Eight samples at a time: each tap's byte fetched with a 4-byte gather
// and masked, then the same 32-bit products and sum as the plain loop.
__attribute__((target("avx2"))) size_t FilterLineAvx2(const BilinearState& s, const uint8_t* src, int32_t* acc) {
  const int32_t* i0 = s.hIndex32[0].data();
  const int32_t* i1 = s.hIndex32[1].data();
  const int32_t* w0 = s.horizontal.weight[0].data();
  const int32_t* w1 = s.horizontal.weight[1].data();
  const __m256i low = _mm256_set1_epi32(0xFF);
  const int* base = reinterpret_cast<const int*>(src);
  size_t j = 0;
  for (; j + 8 <= s.gatherSamples; j += 8) {
    const __m256i a = _mm256_and_si256(
        _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i0 + j)), 1), low);
    const __m256i b = _mm256_and_si256(
        _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i1 + j)), 1), low);
    const __m256i sum =
        _mm256_add_epi32(_mm256_mullo_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + j))),
                         _mm256_mullo_epi32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + j))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + j), sum);
  }
  return j;
}

void FilterLine(BilinearState& s, const uint8_t* src) {
  const size_t n = s.outLine;
  const int64_t* i0 = s.horizontal.index[0].data();
  const int64_t* i1 = s.horizontal.index[1].data();
  if (s.floatMode) {
    const float* w0 = s.horizontal.weightF[0].data();
    const float* w1 = s.horizontal.weightF[1].data();
    float* acc = s.lineAccF.data();
    for (size_t j = 0; j < n; ++j) acc[j] = src[i0[j]] * w0[j] + src[i1[j]] * w1[j];
  } else {
    const int32_t* w0 = s.horizontal.weight[0].data();
    const int32_t* w1 = s.horizontal.weight[1].data();
    int32_t* acc = s.lineAcc.data();
    const size_t done = s.wide ? FilterLineAvx2(s, src, acc) : 0;
    for (size_t j = done; j < n; ++j) acc[j] = src[i0[j]] * w0[j] + src[i1[j]] * w1[j];
  }
}

// The vertical sum and the output bytes, written plainly for the
// vectoriser; the AVX2 copies multiply eight 32-bit lanes at once.
void AccumulateLine(int32_t* out, const int32_t* line, int32_t weight, size_t n) {
  for (size_t j = 0; j < n; ++j) out[j] += (line[j] >> kWeightBits) * weight;
}
__attribute__((target("avx2"))) void AccumulateLineAvx2(int32_t* out, const int32_t* line, int32_t weight,
                                                        size_t n) {
  for (size_t j = 0; j < n; ++j) out[j] += (line[j] >> kWeightBits) * weight;
}
void StoreLine(uint8_t* out, const int32_t* acc, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    const int32_t v = acc[j] >> kWeightBits;
    out[j] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}
__attribute__((target("avx2"))) void StoreLineAvx2(uint8_t* out, const int32_t* acc, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    const int32_t v = acc[j] >> kWeightBits;
    out[j] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

}  // namespace

void BilinearInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPScaleParam>(ctx);
  if (!ScaleRecordUsable(p)) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<BilinearState>(ctx);
  if (!s) return;
  s->floatMode = (ctx->cpuFlags & IP_CPU_SSE) && !(ctx->cpuFlags & IP_CPU_SSE2);
  s->channels = ChannelsOf(p);
  s->srcLine = size_t{p.dwSrcWidth} * s->channels;
  s->outLine = size_t{p.dwDestWidth} * s->channels;
  s->step = VerticalStep(p, true);
  s->histLines = p.blYByRate ? p.dwYRateFraction[1] / p.dwYRateFraction[0] + 1 : p.dwSrcLength / p.dwDestLength + 1;
  Guarded(ctx, [&] {
    // The accumulators keep the row stride of whole 16-byte groups.
    const size_t stride = (s->outLine + 4) / 4 * 4;
    if (s->floatMode) {
      s->lineAccF.assign(stride, 0.0f);
      s->outAccF.assign(stride, 0.0f);
    } else {
      s->lineAcc.assign(stride, 0);
      s->outAcc.assign(stride, 0);
    }
    s->history.assign(s->histLines * s->srcLine, 0);
    bool first = true;
    ComputeTaps(s->horizontal, p.dwSrcWidth, p.dwDestWidth, s->channels,
                static_cast<double>(p.dwSrcWidth) / p.dwDestWidth, 0.0, &first);
    s->wide = !s->floatMode && (ctx->cpuFlags & IP_CPU_AVX2) && s->srcLine <= 0x7FFFFFFF;
    if (s->wide) {
      // The taps' indices only grow, so the samples whose loads stay in
      // the line are a leading run.
      for (int t = 0; t < 2; ++t) {
        s->hIndex32[t].assign(s->horizontal.index[t].begin(), s->horizontal.index[t].end());
      }
      while (s->gatherSamples < s->outLine && s->horizontal.index[0][s->gatherSamples] + 4 <= int64_t(s->srcLine) &&
             s->horizontal.index[1][s->gatherSamples] + 4 <= int64_t(s->srcLine)) {
        ++s->gatherSamples;
      }
    }
  });
}

void BilinearReset(IPStageContext* ctx) {
  auto& s = *StateOf<BilinearState>(ctx);
  s.srcTotal = s.outTotal = s.pageLines = 0;
  s.carry = 0.0;
  s.firstLine = true;
  s.lastFiltered = INT64_MIN;
  std::fill(s.history.begin(), s.history.end(), uint8_t{0});
}

void BilinearFree(IPStageContext* ctx) {
  if (auto* s = StateOf<BilinearState>(ctx)) {
    s->horizontal = Taps();
    s->vertical = Taps();
    std::vector<uint8_t>().swap(s->history);
  }
}

void BilinearProcess(IPStageContext* ctx) {
  auto& s = *StateOf<BilinearState>(ctx);
  const auto& p = ParamOf<IPScaleParam>(ctx);
  const size_t n = ctx->inLen / s.srcLine;
  const uint64_t lines = OutputLines(p, n, &s.srcTotal, &s.outTotal, true);
  if (!BeginOutput(ctx, lines * s.outLine)) return;

  if (lines == 0) {
    s.carry += static_cast<double>(n);  // the position moves on by the packet's lines
  } else {
    Guarded(ctx, [&] { s.carry = ComputeTaps(s.vertical, n, lines, 1, s.step, s.carry, &s.firstLine); });
    if (ctx->error) return;
  }

  const int64_t hist = static_cast<int64_t>(s.histLines);
  auto sourceLine = [&](int64_t index) -> const uint8_t* {
    if (index >= 0) return ctx->in + static_cast<size_t>(index) * s.srcLine;
    // Lines before the packet come from the history, as far back as it goes.
    const int64_t back = std::min(-index, hist);
    return s.history.data() + static_cast<size_t>(hist - back) * s.srcLine;
  };

  for (uint64_t k = 0; k < lines; ++k) {
    uint8_t* out = ctx->out + k * s.outLine;
    if (s.floatMode) {
      std::fill(s.outAccF.begin(), s.outAccF.end(), 0.0f);
    } else {
      std::fill(s.outAcc.begin(), s.outAcc.end(), 0);
    }
    for (int t = 0; t < 2; ++t) {
      const int32_t w = s.vertical.weight[t][k];
      const float wf = s.vertical.weightF[t][k];
      if (s.floatMode ? wf == 0.0f : w == 0) continue;
      int64_t index = s.vertical.index[t][k];
      if (index < -hist) index = -hist;
      const int64_t pageLine = static_cast<int64_t>(s.pageLines) + index;
      if (pageLine != s.lastFiltered) {
        FilterLine(s, sourceLine(index));
        s.lastFiltered = pageLine;
      }
      if (s.floatMode) {
        for (size_t j = 0; j < s.outLine; ++j) s.outAccF[j] += s.lineAccF[j] * wf;
      } else if (s.wide) {
        AccumulateLineAvx2(s.outAcc.data(), s.lineAcc.data(), w, s.outLine);
      } else {
        AccumulateLine(s.outAcc.data(), s.lineAcc.data(), w, s.outLine);
      }
    }
    if (s.floatMode) {
      for (size_t j = 0; j < s.outLine; ++j) {
        const float v = s.outAccF[j];
        out[j] = v > 255.0f ? 255 : static_cast<uint8_t>(v);
      }
    } else if (s.wide) {
      StoreLineAvx2(out, s.outAcc.data(), s.outLine);
    } else {
      StoreLine(out, s.outAcc.data(), s.outLine);
    }
  }

  // Keep the page's last source lines for the next packet's first taps.
  const size_t keep = s.histLines;
  if (keep != 0 && n != 0) {
    if (n >= keep) {
      std::memcpy(s.history.data(), ctx->in + (n - keep) * s.srcLine, keep * s.srcLine);
    } else {
      std::memmove(s.history.data(), s.history.data() + n * s.srcLine, (keep - n) * s.srcLine);
      std::memcpy(s.history.data() + (keep - n) * s.srcLine, ctx->in, n * s.srcLine);
    }
  }
  s.pageLines += n;
}

// ---------------------------------------------------------------------------
// Nearest Scale: sample selection through a column map.

namespace {

struct NearestState : IPStageState {
  bool bilevel = false;
  size_t srcLine = 0, outLine = 0;  // bytes
  uint64_t srcTotal = 0, outTotal = 0;
  std::vector<uint32_t> columns;  // source byte, or source bit for bi-level lines
};

void NearestLine(const NearestState& s, const uint8_t* src, uint8_t* out) {
  const uint32_t* map = s.columns.data();
  if (!s.bilevel) {
    for (size_t j = 0; j < s.outLine; ++j) out[j] = src[map[j]];
    return;
  }
  std::memset(out, 0, s.outLine);
  for (size_t j = 0; j < s.columns.size(); ++j) {
    const uint32_t bit = map[j];
    if (src[bit / 8] & (0x80u >> (bit % 8))) out[j / 8] |= static_cast<uint8_t>(0x80u >> (j % 8));
  }
}

}  // namespace

void NearestInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPScaleParam>(ctx);
  if (!ScaleRecordUsable(p)) return Fail(ctx, HX_ERR_PARAMETER);
  const size_t bits = p.blColor ? 24 : (p.blBilevel ? 1 : 8);
  const size_t channels = p.blColor ? 3 : 1;
  const size_t srcLine = size_t{p.dwSrcWidth} * bits / 8;
  if (srcLine == 0) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<NearestState>(ctx);
  if (!s) return;
  s->bilevel = !p.blColor && p.blBilevel;
  s->srcLine = srcLine;
  s->outLine = size_t{p.dwDestWidth} * bits / 8;
  Guarded(ctx, [&] {
    // Bi-level lines map only the bits that whole bytes hold.
    const size_t entries = s->bilevel ? s->outLine * 8 : s->outLine;
    const uint64_t srcLimit = s->bilevel ? s->srcLine * 8 : s->srcLine;
    s->columns.resize(entries);
    for (size_t j = 0; j < entries; ++j) {
      const uint64_t i = j / channels, c = j % channels;
      uint64_t src = uint64_t{p.dwSrcWidth} * i / p.dwDestWidth * channels + c;
      if (src >= srcLimit) src = srcLimit - 1;
      s->columns[j] = static_cast<uint32_t>(src);
    }
  });
}

void NearestReset(IPStageContext* ctx) {
  auto& s = *StateOf<NearestState>(ctx);
  s.srcTotal = s.outTotal = 0;
}

void NearestFree(IPStageContext* ctx) {
  if (auto* s = StateOf<NearestState>(ctx)) std::vector<uint32_t>().swap(s->columns);
}

void NearestProcess(IPStageContext* ctx) {
  auto& s = *StateOf<NearestState>(ctx);
  const auto& p = ParamOf<IPScaleParam>(ctx);
  const size_t n = ctx->inLen / s.srcLine;
  const uint64_t lines = OutputLines(p, n, &s.srcTotal, &s.outTotal, false);
  if (!BeginOutput(ctx, lines * s.outLine)) return;
  if (lines == 0) return;
  const double step = VerticalStep(p, false);
  int64_t previous = -1;
  for (uint64_t k = 0; k < lines; ++k) {
    uint64_t src;
    if (lines > n) {
      src = k * n / lines;
    } else {
      src = std::min<uint64_t>(static_cast<uint64_t>(static_cast<double>(k) * step + 0.5), n - 1);
    }
    uint8_t* out = ctx->out + k * s.outLine;
    if (lines > n && static_cast<int64_t>(src) == previous) {
      std::memcpy(out, out - s.outLine, s.outLine);
    } else {
      NearestLine(s, ctx->in + src * s.srcLine, out);
    }
    previous = static_cast<int64_t>(src);
  }
}

// ---------------------------------------------------------------------------
// High Quality Scale up: sample selection per packet, without counters.

namespace {

struct HighQualityState : IPStageState {
  size_t channels = 1;
  size_t srcLine = 0, outLine = 0;
  std::vector<uint32_t> columns;  // source byte of each output byte
};

}  // namespace

void HighQualityInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPScaleParam>(ctx);
  if (p.dwSrcWidth == 0 || p.dwDestWidth == 0 || p.dwSrcLength == 0 || p.dwDestLength == 0) {
    return Fail(ctx, HX_ERR_PARAMETER);
  }
  auto* s = MakeState<HighQualityState>(ctx);
  if (!s) return;
  s->channels = ChannelsOf(p);
  s->srcLine = size_t{p.dwSrcWidth} * s->channels;
  s->outLine = size_t{p.dwDestWidth} * s->channels;
  Guarded(ctx, [&] {
    s->columns.resize(s->outLine);
    for (size_t j = 0; j < s->outLine; ++j) {
      const uint64_t x = j / s->channels;
      s->columns[j] = static_cast<uint32_t>(x * p.dwSrcWidth / p.dwDestWidth * s->channels + j % s->channels);
    }
  });
}

void HighQualityProcess(IPStageContext* ctx) {
  const auto& s = *StateOf<HighQualityState>(ctx);
  const auto& p = ParamOf<IPScaleParam>(ctx);
  const uint64_t n = ctx->inLen / s.srcLine;
  const uint64_t lines = n * p.dwDestLength / p.dwSrcLength;
  if (!BeginOutput(ctx, lines * s.outLine)) return;
  uint64_t previous = UINT64_MAX;
  for (uint64_t y = 0; y < lines; ++y) {
    const uint64_t line = y * p.dwSrcLength / p.dwDestLength;
    uint8_t* out = ctx->out + y * s.outLine;
    if (line == previous) {  // the same source line: the same output line
      std::memcpy(out, out - s.outLine, s.outLine);
      continue;
    }
    previous = line;
    const uint8_t* src = ctx->in + line * s.srcLine;
    for (size_t j = 0; j < s.outLine; ++j) out[j] = src[s.columns[j]];
  }
}

}  // namespace ipstage
