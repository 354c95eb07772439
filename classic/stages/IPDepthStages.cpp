// Depth, gray and bi-level conversion stages: 8-bit samples widened to 16
// bits, 24-bit colour to 16- or 8-bit gray, and 8-bit gray to one bit per
// pixel by threshold, halftone matrix or error diffusion.  Bit 1 is dark;
// bits are packed over the whole packet, most significant bit first.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "stages/IPBits.h"
#include "stages/IPStages.h"

namespace ipstage {

// ---------------------------------------------------------------------------
// Color 24 to Color 48 and Gray 8 to Gray 16: every byte written twice, so
// each 16-bit sample holds value x 257.

namespace {

void DuplicatePlain(const uint8_t* in, size_t len, uint8_t* out) {
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = in[i];
  }
}

size_t DuplicateSse2(const uint8_t* in, size_t len, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, v));
  }
  return i;
}

__attribute__((target("avx2"))) size_t DuplicateAvx2(const uint8_t* in, size_t len, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    v = _mm256_permute4x64_epi64(v, 0xD8);  // 64-bit quarters 0, 2, 1, 3
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_unpacklo_epi8(v, v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), _mm256_unpackhi_epi8(v, v));
  }
  return i;
}

}  // namespace

void DuplicateBytesProcess(IPStageContext* ctx) {
  const size_t len = ctx->inLen;
  if (!BeginOutput(ctx, 2 * len)) return;
  size_t done = 0;
  if (ctx->cpuFlags & IP_CPU_AVX2) {
    done = DuplicateAvx2(ctx->in, len, ctx->out);
  } else if (ctx->cpuFlags & IP_CPU_SSE2) {
    done = DuplicateSse2(ctx->in, len, ctx->out);
  }
  DuplicatePlain(ctx->in + done, len - done, ctx->out + 2 * done);
}

// ---------------------------------------------------------------------------
// Color 24 to Gray 16 and Color 24 to Gray 8.

namespace {

struct ColorToGrayState : IPStageState {
  uint8_t useWeights = 0;
  uint8_t channel = 0;
  uint32_t divisor = 10000;
  uint32_t weightR = 0, weightG = 0, weightB = 0;
};

// A weight in fixed point (x 10000, truncated toward zero), kept in the
// unsigned arithmetic the conversion runs in.
bool FixedWeight(double coefficient, uint32_t* weight) {
  const double scaled = coefficient * 10000.0;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 4294967296.0) return false;
  *weight = static_cast<uint32_t>(static_cast<int64_t>(scaled));
  return true;
}

// The gray value of one pixel, before its low 8 bits are taken.
inline uint32_t GrayOf(const ColorToGrayState& s, const uint8_t* px) {
  if (!s.useWeights) return px[s.channel];
  return (px[0] * s.weightR + px[1] * s.weightG + px[2] * s.weightB) / 10000u;
}

}  // namespace

void ColorToGrayInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPColorToGrayParam>(ctx);
  // A filter names one of the three samples; anything else would read
  // beyond the pixel.
  if (p.ColorFilter > 3) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<ColorToGrayState>(ctx);
  if (!s) return;
  if (p.ColorFilter == 0) {
    s->useWeights = 1;
    s->divisor = 10000;
    if (!FixedWeight(p.CofficientR, &s->weightR) || !FixedWeight(p.CofficientG, &s->weightG) ||
        !FixedWeight(p.CofficientB, &s->weightB)) {
      return Fail(ctx, HX_ERR_PARAMETER);
    }
  } else {
    s->useWeights = 0;
    s->channel = static_cast<uint8_t>(p.ColorFilter - 1);
  }
}

void ColorToGray16Process(IPStageContext* ctx) {
  const auto& s = *StateOf<ColorToGrayState>(ctx);
  const size_t pixels = ctx->inLen / 3;
  if (!BeginOutput(ctx, ctx->inLen * 2 / 3)) return;
  const uint8_t* in = ctx->in;
  uint8_t* out = ctx->out;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t g = static_cast<uint8_t>(GrayOf(s, in + 3 * i));
    out[2 * i] = g;
    out[2 * i + 1] = g;
  }
  ClearTail(out, 2 * pixels, ctx->outLen);
}

void ColorToGray8Process(IPStageContext* ctx) {
  const auto& s = *StateOf<ColorToGrayState>(ctx);
  const size_t pixels = ctx->inLen / 3;
  if (!BeginOutput(ctx, pixels)) return;
  const uint8_t* in = ctx->in;
  uint8_t* out = ctx->out;
  if (s.useWeights) {
    // Each sample's share looked up once per value; the sum is the same
    // unsigned sum as the per-pixel formula.
    uint32_t tr[256], tg[256], tb[256];
    for (uint32_t v = 0; v < 256; ++v) {
      tr[v] = v * s.weightR;
      tg[v] = v * s.weightG;
      tb[v] = v * s.weightB;
    }
    for (size_t i = 0; i < pixels; ++i) {
      out[i] = static_cast<uint8_t>((tr[in[3 * i]] + tg[in[3 * i + 1]] + tb[in[3 * i + 2]]) / 10000u);
    }
  } else {
    for (size_t i = 0; i < pixels; ++i) out[i] = in[3 * i + s.channel];
  }
}

// ---------------------------------------------------------------------------
// Gray 8 to Lineart.

namespace {

// Compares 16 samples with their thresholds; a set bit in the result is a
// sample above its threshold (white).
inline unsigned AboveMask(__m128i samples, __m128i thresholds) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_xor_si128(samples, bias), _mm_xor_si128(thresholds, bias))));
}

// Two output bytes from a 16-bit "white" mask.
inline void StoreDarkBits(uint8_t* out, unsigned white) {
  out[0] = static_cast<uint8_t>(~kReverseBits.v[white & 0xFF]);
  out[1] = static_cast<uint8_t>(~kReverseBits.v[white >> 8]);
}

}  // namespace

void LineartProcess(IPStageContext* ctx) {
  const uint8_t threshold = ParamOf<IPThresholdParam>(ctx).bThreshold;
  const size_t len = ctx->inLen;
  if (!BeginOutput(ctx, len / 8)) return;
  const uint8_t* in = ctx->in;
  uint8_t* out = ctx->out;
  size_t i = 0;
  if (ctx->cpuFlags & IP_CPU_SSE2) {
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
    for (; i + 16 <= len; i += 16) {
      StoreDarkBits(out + i / 8, AboveMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), t));
    }
  }
  // The rest bit by bit; the bits of a last partial byte land in the spare
  // bytes after the output.
  for (; i < len; i += 8) {
    uint8_t byte = 0xFF;
    for (size_t b = 0; b < 8 && i + b < len; ++b) {
      if (in[i + b] > threshold) byte &= static_cast<uint8_t>(~(0x80u >> b));
    }
    out[i / 8] = byte;
  }
}

// ---------------------------------------------------------------------------
// Gray 8 to Halftone: an 8 x 8 threshold matrix; the row follows the page
// line, the column the bit position in the output byte.

namespace {

struct HalftoneState : IPStageState {
  uint64_t lineCounter = 0;
  uint8_t matrix[64] = {};
};

}  // namespace

void HalftoneInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPHalftoneParam>(ctx);
  if (p.Pixel == 0) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<HalftoneState>(ctx);
  if (!s) return;
  std::memcpy(s->matrix, p.blCustomHalftoneTable ? p.bCustomTable : HalftonePattern(p.bTableIndex), 64);
}

void HalftoneReset(IPStageContext* ctx) { StateOf<HalftoneState>(ctx)->lineCounter = 0; }

void HalftoneProcess(IPStageContext* ctx) {
  auto& s = *StateOf<HalftoneState>(ctx);
  const size_t width = ParamOf<IPHalftoneParam>(ctx).Pixel;
  const size_t len = ctx->inLen;
  const size_t lines = len / width;
  if (!BeginOutput(ctx, len / 8)) return;
  const uint8_t* in = ctx->in;
  uint8_t* out = ctx->out;
  // A trailing partial line is not read; its bits stay 1.
  std::memset(out, 0xFF, len / 8 + 1);
  const bool fast = (ctx->cpuFlags & IP_CPU_SSE2) != 0;
  size_t i = 0;
  for (size_t line = 0; line < lines; ++line) {
    const uint8_t* row = s.matrix + ((s.lineCounter + line) % 8) * 8;
    const size_t end = (line + 1) * width;
    if (fast) {
      // Whole pairs of output bytes inside the line, against the row twice.
      int64_t row64;
      std::memcpy(&row64, row, 8);
      const __m128i t = _mm_set1_epi64x(row64);
      for (; i < end && i % 8 != 0; ++i) {
        if (in[i] > row[i % 8]) out[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
      }
      for (; i + 16 <= end; i += 16) {
        StoreDarkBits(out + i / 8, AboveMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), t));
      }
    }
    for (; i < end; ++i) {
      if (in[i] > row[i % 8]) out[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
    }
  }
  s.lineCounter += lines;
}

// ---------------------------------------------------------------------------
// Gray 8 to Error Diffusion: Floyd-Steinberg weights gathered from the
// neighbours, with the carried error dropped at edges so they stay sharp.

namespace {

struct ErrorDiffusionState : IPStageState {
  uint64_t lineCounter = 0;
  // Two rows of Pixel + 2 entries: entry 0 stands for a virtual pixel left
  // of the line, entry x + 1 for pixel x.  Each row has its own entries, so
  // the last error of one line never reaches the start of another.
  std::vector<int16_t> rows;
};

}  // namespace

void ErrorDiffusionInit(IPStageContext* ctx) {
  const uint32_t width = ParamOf<IPPixelParam>(ctx).Pixel;
  if (width == 0) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<ErrorDiffusionState>(ctx);
  if (!s) return;
  Guarded(ctx, [&] { s->rows.assign(2 * (size_t{width} + 2), -1); });
}

void ErrorDiffusionReset(IPStageContext* ctx) { StateOf<ErrorDiffusionState>(ctx)->lineCounter = 0; }

void ErrorDiffusionFree(IPStageContext* ctx) {
  if (auto* s = StateOf<ErrorDiffusionState>(ctx)) std::vector<int16_t>().swap(s->rows);
}

namespace {

// One line of error diffusion in progress.
struct DiffusionLine {
  const int16_t* prev;  // the row the line above wrote
  int16_t* cur;         // the row this line writes
  const uint8_t* px;
  size_t bit;  // the line's first bit in the packet
  int left;    // the error stored by the pixel on the left
};

inline void DiffusePixel(DiffusionLine& l, size_t x, size_t width, uint8_t* out) {
  const int16_t* prev = l.prev;
  // At the line's end the row above has nothing further right, and the
  // pixel itself stands for its right neighbour.
  const bool last = x + 1 == width;
  const int above = last ? prev[x] : prev[x + 1];
  const int aboveRight = last ? prev[x] : prev[x + 2];
  int e = (7 * l.left + 5 * above + 3 * aboveRight + 1 * prev[x]) / 16;
  // The edge test looks at the pixel's own line for the neighbours below
  // (|d - dB| + |d - dR| + |dBR - dB| + |dBR - dR| with dB = d and
  // dBR = dR), so a page gives the same bits however it is split into
  // packets.
  const int d = 255 - l.px[x];
  const int dR = last ? d : 255 - l.px[x + 1];
  e &= -static_cast<int>(2 * std::abs(d - dR) <= 70);
  // Dark from 128 on; the stored error is n, or n - 255 when dark, and 0
  // outside 0..255.  Written with masks, not branches: the bits of a
  // scanned page follow no pattern the processor could predict.
  const int n = d + e;
  const int dark = n >= 128;
  const int stored = (n - 255 * dark) & -static_cast<int>(static_cast<unsigned>(n) <= 255u);
  l.cur[x + 1] = static_cast<int16_t>(stored);
  l.left = stored;
  const size_t bit = l.bit + x;
  out[bit / 8] &= static_cast<uint8_t>(~((0x80u >> (bit % 8)) & (static_cast<unsigned>(dark) - 1u)));
}

}  // namespace

void ErrorDiffusionProcess(IPStageContext* ctx) {
  auto& s = *StateOf<ErrorDiffusionState>(ctx);
  const size_t width = ParamOf<IPPixelParam>(ctx).Pixel;
  const size_t len = ctx->inLen;
  const size_t lines = len / width;
  if (!BeginOutput(ctx, len / 8)) return;
  uint8_t* out = ctx->out;
  std::memset(out, 0xFF, len / 8 + 1);
  const size_t stride = width + 2;
  if (s.lineCounter == 0) std::fill(s.rows.begin(), s.rows.end(), int16_t{-1});

  auto lineAt = [&](size_t line) {
    // Even page lines write the second row, odd ones the first.
    const bool even = ((s.lineCounter + line) % 2) == 0;
    int16_t* cur = s.rows.data() + (even ? stride : 0);
    return DiffusionLine{s.rows.data() + (even ? 0 : stride), cur, ctx->in + line * width, line * width, cur[0]};
  };
  // Each pixel's error feeds the next: a serial chain along the line.
  for (size_t line = 0; line < lines; ++line) {
    DiffusionLine l = lineAt(line);
    for (size_t x = 0; x < width; ++x) DiffusePixel(l, x, width, out);
  }
  s.lineCounter += lines;
}

}  // namespace ipstage
