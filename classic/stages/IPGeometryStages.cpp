// Cropping and line-geometry stages: Cut Image, Line Difference, Horizontal
// Mirror, Left Right Padding, Modify Width and No Processing.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "stages/IPBits.h"
#include "stages/IPStages.h"

namespace ipstage {

// ---------------------------------------------------------------------------
// Cut Image: margins left and right, lines at the top.

namespace {

struct CutState : IPStageState {
  uint64_t lineCounter = 0;
  size_t left = 0, right = 0, kept = 0, source = 0;  // bytes
  uint64_t cutTop = 0;
  bool delay = false;
  std::vector<uint8_t> ring;  // the last cutTop kept lines in delay mode, page line p in slot p % cutTop
};

}  // namespace

void CutInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPCutParam>(ctx);
  // Margins wider than the line would leave a negative width.
  if (p.Pixel == 0 || uint64_t{p.dwCutLeft} + p.dwCutRight > p.Pixel) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<CutState>(ctx);
  if (!s) return;
  const size_t bytes = p.blColor ? 3 : 1;
  s->left = size_t{p.dwCutLeft} * bytes;
  s->right = size_t{p.dwCutRight} * bytes;
  s->source = size_t{p.Pixel} * bytes;
  s->kept = s->source - s->left - s->right;
  s->cutTop = p.dwCutTop;
  s->delay = p.blDelayCutTop && p.dwCutTop != 0;
  if (s->delay) Guarded(ctx, [&] { s->ring.assign(size_t{p.dwCutTop} * s->kept, 0); });
}

void CutReset(IPStageContext* ctx) {
  auto& s = *StateOf<CutState>(ctx);
  s.lineCounter = 0;
}

void CutFree(IPStageContext* ctx) {
  if (auto* s = StateOf<CutState>(ctx)) std::vector<uint8_t>().swap(s->ring);
}

void CutProcess(IPStageContext* ctx) {
  auto& s = *StateOf<CutState>(ctx);
  const uint64_t n = ctx->inLen / s.source;
  // Page lines below cutTop give no output, in both modes: dropped, or
  // held back in the ring while the lines after them come out delayed.
  const uint64_t skipped = s.lineCounter >= s.cutTop ? 0 : std::min<uint64_t>(n, s.cutTop - s.lineCounter);
  const uint64_t lines = n - skipped;
  if (!BeginOutput(ctx, lines * s.kept)) return;
  uint8_t* out = ctx->out;
  if (!s.delay) {
    for (uint64_t i = skipped; i < n; ++i) {
      std::memcpy(out, ctx->in + i * s.source + s.left, s.kept);
      out += s.kept;
    }
  } else {
    // Page line p comes out when line p + cutTop arrives: from this packet
    // when it is in it, else from the ring, whose slot p % cutTop holds it.
    const uint64_t first = s.lineCounter;
    for (uint64_t i = skipped; i < n; ++i) {
      const uint64_t p = first + i - s.cutTop;
      const uint8_t* src = p >= first ? ctx->in + (p - first) * s.source + s.left
                                      : s.ring.data() + (p % s.cutTop) * s.kept;
      std::memcpy(out, src, s.kept);
      out += s.kept;
    }
    for (uint64_t i = n - std::min<uint64_t>(n, s.cutTop); i < n; ++i) {
      std::memcpy(s.ring.data() + ((first + i) % s.cutTop) * s.kept, ctx->in + i * s.source + s.left, s.kept);
    }
  }
  s.lineCounter += n;
}

// ---------------------------------------------------------------------------
// Line Difference: colour rows of a sensor that see a page line at
// different times, brought back together by delaying the early channels.

namespace {

struct LineDiffState : IPStageState {
  bool primed = false;
  uint32_t countdown[3] = {};
  size_t ringLines[3] = {};  // max skip - the channel's skip
  size_t stored[3] = {};     // lines stored while priming
  size_t position[3] = {};
  size_t ringStart[3] = {};  // offsets in the buffer, in samples
  std::vector<uint8_t> rings;
};

}  // namespace

void LineDiffInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPLineDiffParam>(ctx);
  if (p.Pixel == 0) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<LineDiffState>(ctx);
  if (!s) return;
  const uint32_t most = std::max({p.dwSkipLines[0], p.dwSkipLines[1], p.dwSkipLines[2]});
  size_t total = 0;
  for (int c = 0; c < 3; ++c) {
    s->ringLines[c] = most - p.dwSkipLines[c];
    s->ringStart[c] = total;
    total += s->ringLines[c] * p.Pixel;
  }
  Guarded(ctx, [&] { s->rings.assign(total, 0); });
  LineDiffReset(ctx);
}

void LineDiffReset(IPStageContext* ctx) {
  auto& s = *StateOf<LineDiffState>(ctx);
  const auto& p = ParamOf<IPLineDiffParam>(ctx);
  s.primed = false;
  for (int c = 0; c < 3; ++c) {
    s.countdown[c] = p.dwSkipLines[c];
    s.stored[c] = 0;
    s.position[c] = 0;
  }
}

void LineDiffFree(IPStageContext* ctx) {
  if (auto* s = StateOf<LineDiffState>(ctx)) std::vector<uint8_t>().swap(s->rings);
}

void LineDiffProcess(IPStageContext* ctx) {
  auto& s = *StateOf<LineDiffState>(ctx);
  const size_t width = ParamOf<IPLineDiffParam>(ctx).Pixel;
  const size_t lineBytes = 3 * width;
  const size_t n = ctx->inLen / lineBytes;
  if (!BeginOutput(ctx, n * lineBytes)) return;
  auto allCounted = [&] { return s.countdown[0] == 0 && s.countdown[1] == 0 && s.countdown[2] == 0; };
  size_t produced = 0;
  for (size_t line = 0; line < n; ++line) {
    const uint8_t* in = ctx->in + line * lineBytes;
    // With nothing left to count down the line belongs to the output, so
    // that channels without a delay pass their first line through.
    if (!s.primed && allCounted()) s.primed = true;
    if (!s.primed) {
      for (int c = 0; c < 3; ++c) {
        if (s.countdown[c] != 0) {
          --s.countdown[c];
        } else if (s.stored[c] < s.ringLines[c]) {
          uint8_t* ring = s.rings.data() + s.ringStart[c] + s.stored[c] * width;
          for (size_t x = 0; x < width; ++x) ring[x] = in[3 * x + c];
          ++s.stored[c];
        }
      }
      if (allCounted()) s.primed = true;
      continue;
    }
    // The line as it came, then the delayed channels swapped with their rings.
    uint8_t* out = ctx->out + produced * lineBytes;
    std::memcpy(out, in, lineBytes);
    for (int c = 0; c < 3; ++c) {
      if (s.ringLines[c] == 0) continue;
      uint8_t* ring = s.rings.data() + s.ringStart[c] + s.position[c] * width;
      for (size_t x = 0; x < width; ++x) {
        out[3 * x + c] = ring[x];
        ring[x] = in[3 * x + c];
      }
      s.position[c] = (s.position[c] + 1) % s.ringLines[c];
    }
    ++produced;
  }
  ctx->outLen = produced * lineBytes;
}

// ---------------------------------------------------------------------------
// Horizontal Mirror: the pixels of each line in reverse order.

namespace {

// Output pixels 0 .. count - 1 of a mirrored line.
void MirrorLinePlain(const uint8_t* in, uint8_t* out, size_t pixels, size_t pixelBytes, size_t count) {
  for (size_t x = 0; x < count; ++x) {
    const uint8_t* src = in + (pixels - 1 - x) * pixelBytes;
    for (size_t b = 0; b < pixelBytes; ++b) out[x * pixelBytes + b] = src[b];
  }
}

// Shuffle masks that reverse sixteen three-byte pixels (48 bytes, three
// vectors): output vector k takes from input vector v the bytes its mask
// names, 0x80 leaving a byte clear for the other vectors to fill.
struct Mirror48Masks {
  uint8_t m[3][3][16];
  constexpr Mirror48Masks() : m() {
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 16; ++i) {
        const int o = 16 * k + i;
        const int src = 3 * (15 - o / 3) + o % 3;
        for (int v = 0; v < 3; ++v) m[k][v][i] = static_cast<uint8_t>(src / 16 == v ? src % 16 : 0x80);
      }
  }
};
constexpr Mirror48Masks kMirror48{};
constexpr bool EmptyMask(const uint8_t (&m)[16]) {
  for (uint8_t b : m)
    if (b != 0x80) return false;
  return true;
}
static_assert(EmptyMask(kMirror48.m[0][0]) && EmptyMask(kMirror48.m[2][2]));

// Reverses whole groups of sixteen one-byte or three-byte pixels, reading
// the source line upwards so that the reads stream; returns the output
// pixels left at the line's start.  Loads stay inside the line.
__attribute__((target("ssse3"))) size_t MirrorLineSsse3(const uint8_t* in, uint8_t* out, size_t pixels,
                                                       size_t pixelBytes) {
  size_t x = 0;
  if (pixelBytes == 1) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (; x + 16 <= pixels; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pixels - 16 - x), _mm_shuffle_epi8(v, reverse));
    }
  } else if (pixelBytes == 3) {
    __m128i mask[3][3];
    for (int k = 0; k < 3; ++k)
      for (int v = 0; v < 3; ++v) mask[k][v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMirror48.m[k][v]));
    for (; x + 16 <= pixels; x += 16) {
      const uint8_t* src = in + x * 3;
      uint8_t* dst = out + (pixels - 16 - x) * 3;
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
      const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
      // Output vector 0 takes from input vectors 1 and 2, vector 1 from all
      // three, vector 2 from 0 and 1; the other masks are empty.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                       _mm_or_si128(_mm_shuffle_epi8(v1, mask[0][1]), _mm_shuffle_epi8(v2, mask[0][2])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16),
                       _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, mask[1][0]), _mm_shuffle_epi8(v1, mask[1][1])),
                                    _mm_shuffle_epi8(v2, mask[1][2])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32),
                       _mm_or_si128(_mm_shuffle_epi8(v0, mask[2][0]), _mm_shuffle_epi8(v1, mask[2][1])));
    }
  }
  return pixels - x;
}

}  // namespace

void MirrorInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPMirrorParam>(ctx);
  if (p.dwPixelPerLine == 0 || p.dwBytePerPixel == 0) Fail(ctx, HX_ERR_PARAMETER);
}

void MirrorProcess(IPStageContext* ctx) {
  const auto& p = ParamOf<IPMirrorParam>(ctx);
  const size_t pixels = p.dwPixelPerLine;
  const size_t pixelBytes = p.dwBytePerPixel;
  const size_t lineBytes = pixels * pixelBytes;
  const size_t lines = ctx->inLen / lineBytes;
  if (!BeginOutput(ctx, ctx->inLen)) return;
  const bool fast = (ctx->cpuFlags & IP_CPU_SSSE3) != 0;
  for (size_t line = 0; line < lines; ++line) {
    const uint8_t* in = ctx->in + line * lineBytes;
    uint8_t* out = ctx->out + line * lineBytes;
    const size_t left = fast ? MirrorLineSsse3(in, out, pixels, pixelBytes) : pixels;
    MirrorLinePlain(in, out, pixels, pixelBytes, left);
  }
  ClearTail(ctx->out, lines * lineBytes, ctx->outLen);
}

// ---------------------------------------------------------------------------
// Left Right Padding and Modify Width.

void PaddingInit(IPStageContext* ctx) {
  if (ParamOf<IPPaddingParam>(ctx).dwSourceBytesPerLine == 0) Fail(ctx, HX_ERR_PARAMETER);
}

void PaddingProcess(IPStageContext* ctx) {
  const auto& p = ParamOf<IPPaddingParam>(ctx);
  const size_t src = p.dwSourceBytesPerLine;
  const size_t left = p.dwLeftPaddingBytes, right = p.dwRightPaddingBytes;
  const size_t outLine = left + src + right;
  const size_t lines = ctx->inLen / src;
  if (!BeginOutput(ctx, lines * outLine)) return;
  for (size_t line = 0; line < lines; ++line) {
    uint8_t* out = ctx->out + line * outLine;
    std::memset(out, p.bPaddingValue, left);
    std::memcpy(out + left, ctx->in + line * src, src);
    std::memset(out + left + src, p.bPaddingValue, right);
  }
}

void WidthInit(IPStageContext* ctx) {
  if (ParamOf<IPWidthParam>(ctx).dwSrcBytesPerLine == 0) Fail(ctx, HX_ERR_PARAMETER);
}

void WidthProcess(IPStageContext* ctx) {
  const auto& p = ParamOf<IPWidthParam>(ctx);
  const size_t src = p.dwSrcBytesPerLine, dst = p.dwDstBytesPerLine;
  const size_t lines = ctx->inLen / src;
  if (!BeginOutput(ctx, lines * dst)) return;
  const size_t copy = std::min(src, dst);
  for (size_t line = 0; line < lines; ++line) {
    uint8_t* out = ctx->out + line * dst;
    std::memcpy(out, ctx->in + line * src, copy);
    std::memset(out + copy, p.bPaddingValue, dst - copy);
  }
}

// ---------------------------------------------------------------------------
// No Processing: the client's data always come from a pipeline buffer.

void CopyProcess(IPStageContext* ctx) {
  if (!BeginOutput(ctx, ctx->inLen)) return;
  if (ctx->inLen) std::memcpy(ctx->out, ctx->in, ctx->inLen);
}

}  // namespace ipstage
